#pragma once
// MD5 message digest (RFC 1321), computed by libcrypto's EVP interface.
#include <cstddef>
#include <cstdint>
#include <memory>

constexpr int MD5HashSize = 16;

struct evp_md_ctx_st;

// A running MD5 computation; owns its libcrypto context (movable, not copyable).
struct MD5Context {
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> evp;
    bool failed = false;  // libcrypto refused a step: MD5Final then writes zeros
};

// Puts the context into its starting state.
void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const std::uint8_t* input, std::size_t length);
// Writes the digest, then puts the context back into its starting state.
void MD5Final(MD5Context* context, std::uint8_t digest[MD5HashSize]);

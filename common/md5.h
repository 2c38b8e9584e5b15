#pragma once
// MD5 message digest (RFC 1321).
#include <cstddef>
#include <cstdint>

constexpr int MD5HashSize = 16;

struct MD5Context {
    std::uint32_t state[4];    // A, B, C, D
    std::uint32_t count[2];    // message length in bits, low word first
    std::uint8_t buffer[64];   // pending input
    std::uint8_t padding[64];  // 0x80 followed by zeros
};

// Puts the context into its starting state.
void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const std::uint8_t* input, std::size_t length);
// Writes the digest, then puts the context back into its starting state.
void MD5Final(MD5Context* context, std::uint8_t digest[MD5HashSize]);

#pragma once
// SHA-1 (FIPS 180-1) with the RFC 3174 sample interface.
//
// The context is plain data, so a running computation can be saved and resumed later
// (SHA1SaveState / SHA1LoadState, a fixed 100-byte form).
#include <cstddef>
#include <cstdint>

enum {
    shaSuccess = 0,
    shaNull,          // a null pointer argument
    shaInputTooLong,  // the message length overflowed 2^64 bits
    shaStateError     // input after the result was taken
};

constexpr int SHA1HashSize = 20;

struct SHA1Context {
    std::uint32_t Intermediate_Hash[SHA1HashSize / 4];  // H0..H4
    std::uint32_t Length_Low;                           // message length in bits
    std::uint32_t Length_High;
    std::int32_t Message_Block_Index;  // bytes held in Message_Block (0..63)
    std::uint8_t Message_Block[64];
    int Computed;   // the digest has been produced
    int Corrupted;  // shaSuccess, or the error that spoiled the context
};

// The name under which the saved state is known to its users.
using Sha1Digest = SHA1Context;

int SHA1Reset(SHA1Context* context);
// Adds length bytes. After SHA1Result, or when the bit count would pass 2^64, the context is
// marked corrupted and the error is returned; a corrupted context ignores further input.
int SHA1Input(SHA1Context* context, const std::uint8_t* message_array, std::size_t length);
// Pads the message the first time it is called and writes the digest (big-endian words).
// Later calls write the same digest. A corrupted context writes nothing and returns its error.
int SHA1Result(SHA1Context* context, std::uint8_t Message_Digest[SHA1HashSize]);

// Saved form of a context, 100 bytes, integers little-endian:
//   0   20  running context: H0..H4 as five little-endian words;
//           computed context: the 20 digest bytes in output order
//   20  4   message length in bits, low word
//   24  4   message length in bits, high word
//   28  64  the pending message block
//   92  4   bytes in the pending block (signed 32-bit, 0..63)
//   96  1   computed flag (0 or 1)
//   97  1   corrupted flag (shaSuccess or the error code)
//   98  2   zero padding (ignored when loading)
constexpr std::size_t SHA1StateSize = 100;

void SHA1SaveState(const SHA1Context* context, std::uint8_t out[SHA1StateSize]);
// Restores a context saved by SHA1SaveState. Returns false (context untouched) when the bytes
// cannot be a saved context: a block index outside 0..63 or a flag out of range.
bool SHA1LoadState(SHA1Context* context, const std::uint8_t in[SHA1StateSize]);

/*
 * Computes SHA-1 over input that arrives in pieces of varying size, and can freeze a half-done
 * computation as bytes and pick it up again. SHA1Reset must come first; SHA1Input then compresses
 * full 64-byte blocks and keeps the remainder in Message_Block, and SHA1Result pads that remainder
 * and writes the digest. The chaining words, the bit count and the pending bytes together are the
 * whole state, which is what the save and load functions carry. Errors stick in Corrupted until
 * the next reset.
 */
#include "common/sha1.h"

#include <cstring>

// The block compression comes from libcrypto's SHA-1 block function (hardware-accelerated
// where the CPU allows). Its low-level entry points are deprecated in OpenSSL 3 but remain
// the only ones that expose the chaining state, which this context keeps as plain data.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace {

const std::uint32_t kInitialHash[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                       0xC3D2E1F0u};

// Runs count whole 64-byte blocks through the compression function.
void CompressBlocks(std::uint32_t h[5], const std::uint8_t* blocks, std::size_t count) {
    SHA_CTX c;
    // Zeroing leaves num at 0, meaning no buffered bytes, so SHA1_Update, given a multiple of 64,
    // consumes everything and holds nothing back. Its own length count is dropped with c; the real
    // one lives in SHA1Context.
    std::memset(&c, 0, sizeof(c));
    c.h0 = h[0];
    c.h1 = h[1];
    c.h2 = h[2];
    c.h3 = h[3];
    c.h4 = h[4];
    SHA1_Update(&c, blocks, count * 64);
    h[0] = c.h0;
    h[1] = c.h1;
    h[2] = c.h2;
    h[3] = c.h3;
    h[4] = c.h4;
}

// Appends 0x80, zeros and the 64-bit length, which must end exactly on a block boundary. The
// length takes bytes 56..63, so with 55 pending bytes the marker makes 56 and one block is enough,
// while 56 pending bytes make 57 and force a second block. Needs Message_Block_Index in 0..63, or
// the marker would land outside the block.
void PadMessage(SHA1Context* ctx) {
    std::size_t index = static_cast<std::size_t>(ctx->Message_Block_Index);
    ctx->Message_Block[index++] = 0x80;
    if (index > 56) {
        std::memset(ctx->Message_Block + index, 0, 64 - index);
        CompressBlocks(ctx->Intermediate_Hash, ctx->Message_Block, 1);
        index = 0;
    }
    std::memset(ctx->Message_Block + index, 0, 56 - index);
    // The length is stored big-endian, high word first, and must still be the full message length
    // here; SHA1Result clears it only afterwards.
    const std::uint32_t hi = ctx->Length_High;
    const std::uint32_t lo = ctx->Length_Low;
    for (int i = 0; i < 4; ++i) {
        ctx->Message_Block[56 + i] = static_cast<std::uint8_t>(hi >> (24 - 8 * i));
        ctx->Message_Block[60 + i] = static_cast<std::uint8_t>(lo >> (24 - 8 * i));
    }
    CompressBlocks(ctx->Intermediate_Hash, ctx->Message_Block, 1);
    ctx->Message_Block_Index = 0;
}

// Shifting byte by byte keeps the saved form the same whatever the machine's byte order.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t GetBe32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

int SHA1Reset(SHA1Context* context) {
    if (!context) return shaNull;
    std::memcpy(context->Intermediate_Hash, kInitialHash, sizeof(kInitialHash));
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Message_Block_Index = 0;
    std::memset(context->Message_Block, 0, sizeof(context->Message_Block));
    context->Computed = 0;
    context->Corrupted = shaSuccess;
    return shaSuccess;
}

int SHA1Input(SHA1Context* context, const std::uint8_t* message_array, std::size_t length) {
    // An empty piece succeeds before any other check, even with null pointers or after the digest
    // was taken.
    if (!length) return shaSuccess;
    if (!context || !message_array) return shaNull;
    if (context->Computed) {
        context->Corrupted = shaStateError;
        return shaStateError;
    }
    if (context->Corrupted) return context->Corrupted;

    // The bit count must stay below 2^64.
    const std::uint64_t bits_before =
        (static_cast<std::uint64_t>(context->Length_High) << 32) | context->Length_Low;
    // The first test guards the shift in the second: a length above 2^61 - 1 would lose bits when
    // multiplied by 8.
    if (length > (UINT64_MAX >> 3) ||
        bits_before > UINT64_MAX - (static_cast<std::uint64_t>(length) << 3)) {
        context->Corrupted = shaInputTooLong;
        return shaInputTooLong;
    }
    const std::uint64_t bits = bits_before + (static_cast<std::uint64_t>(length) << 3);
    context->Length_Low = static_cast<std::uint32_t>(bits);
    context->Length_High = static_cast<std::uint32_t>(bits >> 32);

    std::size_t index = static_cast<std::size_t>(context->Message_Block_Index);
    // Tops up the pending block first, since blocks must be compressed in message order. With 60
    // bytes pending and 200 arriving, 4 complete the block, 192 go through as three whole blocks
    // and the last 4 become the new pending bytes.
    if (index) {
        const std::size_t take = length < 64 - index ? length : 64 - index;
        std::memcpy(context->Message_Block + index, message_array, take);
        index += take;
        message_array += take;
        length -= take;
        if (index < 64) {
            context->Message_Block_Index = static_cast<std::int32_t>(index);
            return shaSuccess;
        }
        CompressBlocks(context->Intermediate_Hash, context->Message_Block, 1);
        index = 0;
    }
    const std::size_t whole = length / 64;
    if (whole) {
        // Whole blocks are compressed directly from the caller's memory, without a copy through
        // Message_Block.
        CompressBlocks(context->Intermediate_Hash, message_array, whole);
        message_array += whole * 64;
        length -= whole * 64;
    }
    if (length) std::memcpy(context->Message_Block, message_array, length);
    context->Message_Block_Index = static_cast<std::int32_t>(length);
    return shaSuccess;
}

int SHA1Result(SHA1Context* context, std::uint8_t Message_Digest[SHA1HashSize]) {
    if (!context || !Message_Digest) return shaNull;
    if (context->Corrupted) return context->Corrupted;
    // Padding changes the chaining words, so it may run only once; Computed guards it, and later
    // calls just write the words again.
    if (!context->Computed) {
        PadMessage(context);
        std::memset(context->Message_Block, 0, sizeof(context->Message_Block));
        context->Length_Low = 0;
        context->Length_High = 0;
        context->Computed = 1;
    }
    for (int i = 0; i < SHA1HashSize / 4; ++i) PutBe32(Message_Digest + 4 * i, context->Intermediate_Hash[i]);
    return shaSuccess;
}

void SHA1SaveState(const SHA1Context* context, std::uint8_t out[SHA1StateSize]) {
    std::memset(out, 0, SHA1StateSize);
    for (int i = 0; i < 5; ++i) {
        // The words of a finished context are written big-endian so that the first 20 bytes are
        // the digest itself. SHA1LoadState must pick the same order from the flag at byte 96.
        if (context->Computed)
            PutBe32(out + 4 * i, context->Intermediate_Hash[i]);
        else
            PutLe32(out + 4 * i, context->Intermediate_Hash[i]);
    }
    PutLe32(out + 20, context->Length_Low);
    PutLe32(out + 24, context->Length_High);
    std::memcpy(out + 28, context->Message_Block, 64);
    PutLe32(out + 92, static_cast<std::uint32_t>(context->Message_Block_Index));
    out[96] = context->Computed ? 1 : 0;
    out[97] = static_cast<std::uint8_t>(context->Corrupted);
}

bool SHA1LoadState(SHA1Context* context, const std::uint8_t in[SHA1StateSize]) {
    if (!context || !in) return false;
    // All checks come before the first write, which is what leaves the context untouched on
    // refusal. The index range matters most: SHA1Input and PadMessage use it as an offset into the
    // 64-byte block.
    const std::int32_t index = static_cast<std::int32_t>(GetLe32(in + 92));
    if (index < 0 || index > 63) return false;
    if (in[96] > 1 || in[97] > shaStateError) return false;
    const bool computed = in[96] == 1;
    for (int i = 0; i < 5; ++i)
        context->Intermediate_Hash[i] = computed ? GetBe32(in + 4 * i) : GetLe32(in + 4 * i);
    context->Length_Low = GetLe32(in + 20);
    context->Length_High = GetLe32(in + 24);
    std::memcpy(context->Message_Block, in + 28, 64);
    context->Message_Block_Index = index;
    context->Computed = computed ? 1 : 0;
    context->Corrupted = in[97];
    return true;
}

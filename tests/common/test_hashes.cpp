/*
 * Runs the MD5 and SHA-1 code against published digests and pins how their contexts behave at the
 * edges. Two helpers carry a string through start, input and result and return hex text, so the
 * tables can compare whole and split input by plain string equality. The later tests drive a
 * context directly, because they need to look at it between calls: after a result, at an overflow,
 * and before and after its state is saved as bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "common/md5.h"
#include "common/sha1.h"

namespace {

// The pointer borrows the string's storage. In a call such as Bytes("abc") the temporary string
// lives until the end of the full statement, so the result may be passed on at once but not kept
// in a variable.
const std::uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A piece of 0 means the whole input in one update. Otherwise the last piece is cut to what is
// left: 80 bytes with a piece of 55 go in as 55 and 25. Empty input skips the loop, so its digest
// comes from starting and finishing alone.
std::string Md5Hex(const std::string& data, std::size_t piece = 0) {
    MD5Context ctx;
    MD5Init(&ctx);
    if (piece == 0) piece = data.size() ? data.size() : 1;
    for (std::size_t off = 0; off < data.size(); off += piece)
        MD5Update(&ctx, Bytes(data) + off, std::min(piece, data.size() - off));
    std::uint8_t digest[MD5HashSize];
    MD5Final(&ctx, digest);
    return BytesToHexStringA(digest, sizeof(digest));
}

// Failures are recorded with EXPECT because ASSERT needs a function returning void; the caller
// still gets a string to compare.
std::string Sha1Hex(const std::string& data, std::size_t piece = 0) {
    SHA1Context ctx;
    EXPECT_EQ(shaSuccess, SHA1Reset(&ctx));
    if (piece == 0) piece = data.size() ? data.size() : 1;
    for (std::size_t off = 0; off < data.size(); off += piece)
        EXPECT_EQ(shaSuccess, SHA1Input(&ctx, Bytes(data) + off, std::min(piece, data.size() - off)));
    std::uint8_t digest[SHA1HashSize];
    EXPECT_EQ(shaSuccess, SHA1Result(&ctx, digest));
    return BytesToHexStringA(digest, sizeof(digest));
}

struct Vector {
    std::string input;
    const char* digest;
};

TEST(Md5, Rfc1321TestSuite) {
    const Vector cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    // The sizes sit around the 64-byte block: 55 bytes is the longest tail that still leaves room
    // for the padding byte and the 8-byte length (55 + 1 + 8 = 64), and 65 spills one byte into
    // the next block. The trace is cut to 40 characters so the million-byte case doesn't flood a
    // failure message.
    for (const Vector& v : cases) {
        SCOPED_TRACE(v.input.substr(0, 40));
        EXPECT_EQ(v.digest, Md5Hex(v.input));
        // Any split of the input gives the same digest.
        for (std::size_t piece : {1u, 55u, 63u, 64u, 65u, 1000u}) EXPECT_EQ(v.digest, Md5Hex(v.input, piece));
    }
}

TEST(Md5, FinalPutsTheContextBackToItsStart) {
    MD5Context ctx;
    MD5Init(&ctx);
    const std::string first = "something else first";
    MD5Update(&ctx, Bytes(first), first.size());
    std::uint8_t digest[MD5HashSize];
    MD5Final(&ctx, digest);
    // No second MD5Init comes before this message, so anything MD5Final left behind from the first
    // one, in the hash words or the length, would change the digest.
    MD5Update(&ctx, Bytes("abc"), 3);
    MD5Final(&ctx, digest);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", BytesToHexStringA(digest, sizeof(digest)));
}

TEST(Sha1, Fips180AndRfc3174Vectors) {
    // The 56-byte message has no room for its padding in the first block (56 + 1 + 8 = 65), so it
    // needs a second one. The repeated 64-byte text makes 640 bytes, exactly ten blocks, and its
    // padding fills an eleventh.
    const Vector cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    for (const Vector& v : cases) {
        SCOPED_TRACE(v.input.substr(0, 40));
        EXPECT_EQ(v.digest, Sha1Hex(v.input));
        // 65536 joins the sizes here: a length narrowed to 16 bits would turn it into 0.
        for (std::size_t piece : {1u, 55u, 63u, 64u, 65u, 1000u, 65536u}) EXPECT_EQ(v.digest, Sha1Hex(v.input, piece));
    }
}

TEST(Sha1, ResultIsStableAndInputAfterResultCorruptsTheContext) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, Bytes("abc"), 3);
    std::uint8_t first[SHA1HashSize];
    std::uint8_t again[SHA1HashSize];
    ASSERT_EQ(shaSuccess, SHA1Result(&ctx, first));
    ASSERT_EQ(shaSuccess, SHA1Result(&ctx, again));
    EXPECT_EQ(0, std::memcmp(first, again, sizeof(first)));

    EXPECT_EQ(shaStateError, SHA1Input(&ctx, Bytes("d"), 1));
    EXPECT_EQ(shaStateError, ctx.Corrupted);
    std::uint8_t untouched[SHA1HashSize];
    // The fill pattern shows that a refused result leaves the output buffer alone.
    std::memset(untouched, 0x5A, sizeof(untouched));
    EXPECT_EQ(shaStateError, SHA1Result(&ctx, untouched));
    for (std::uint8_t b : untouched) EXPECT_EQ(0x5A, b);

    EXPECT_EQ(shaNull, SHA1Input(nullptr, Bytes("a"), 1));
    EXPECT_EQ(shaNull, SHA1Result(nullptr, first));
}

TEST(Sha1, LengthOverflowCorruptsTheContext) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    // The bit count is set by hand, since reaching it through input would take 2^61 bytes. The
    // error stays in the context, and the later result call reports it again.
    ctx.Length_High = 0xFFFFFFFFu;
    ctx.Length_Low = 0xFFFFFFF8u;  // one more byte reaches 2^64 bits
    EXPECT_EQ(shaInputTooLong, SHA1Input(&ctx, Bytes("a"), 1));
    EXPECT_EQ(shaInputTooLong, ctx.Corrupted);
    std::uint8_t digest[SHA1HashSize];
    EXPECT_EQ(shaInputTooLong, SHA1Result(&ctx, digest));
}

TEST(Sha1, SavedStateResumesMidStream) {
    std::string data;
    // The step 131 is odd, so the bytes run through all 256 values before repeating and
    // neighbouring blocks differ; a lost or doubled block would show in the digest.
    for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 131 + 7));
    const std::string expected = Sha1Hex(data);
    // Splits fall at both ends and around block edges. At 1000, 15 blocks are hashed and 40 bytes
    // are still pending, so the pending bytes must travel with the saved state.
    for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 1000u, 4999u, 5000u}) {
        SCOPED_TRACE(split);
        SHA1Context first;
        SHA1Reset(&first);
        SHA1Input(&first, Bytes(data), split);
        std::uint8_t saved[SHA1StateSize];
        SHA1SaveState(&first, saved);

        SHA1Context resumed;
        // Garbage goes in first to prove that loading sets the fields it relies on, with no reset
        // before it.
        std::memset(&resumed, 0xEE, sizeof(resumed));
        ASSERT_TRUE(SHA1LoadState(&resumed, saved));
        SHA1Input(&resumed, Bytes(data) + split, data.size() - split);
        std::uint8_t digest[SHA1HashSize];
        ASSERT_EQ(shaSuccess, SHA1Result(&resumed, digest));
        EXPECT_EQ(expected, BytesToHexStringA(digest, sizeof(digest)));
    }
}

// The saved bytes are a fixed format: hash words at 0, the bit count at 20, the 64-byte block at
// 28, the pending count at 92 and flags at 96 and 97.
TEST(Sha1, SavedStateByteForm) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, Bytes("abc"), 3);
    std::uint8_t saved[SHA1StateSize];
    SHA1SaveState(&ctx, saved);
    // Running context: H0 = 0x67452301 little-endian, 24 bits, 3 pending bytes, no flags.
    const std::uint8_t h0[] = {0x01, 0x23, 0x45, 0x67};
    EXPECT_EQ(0, std::memcmp(saved, h0, 4));
    const std::uint8_t bits[] = {24, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(saved + 20, bits, 8));
    EXPECT_EQ(0, std::memcmp(saved + 28, "abc", 3));
    const std::uint8_t index[] = {3, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(saved + 92, index, 4));
    EXPECT_EQ(0, saved[96]);
    EXPECT_EQ(0, saved[97]);

    // Finished context: the first 20 bytes are the digest in output order.
    std::uint8_t digest[SHA1HashSize];
    SHA1Result(&ctx, digest);
    // The byte order of the words flips once the context is finished. The digest of "abc" starts
    // a9 99 3e 36, while the running form would store that word as 36 3e 99 a9, so byte 96 tells a
    // reader which form it has.
    SHA1SaveState(&ctx, saved);
    EXPECT_EQ(0, std::memcmp(saved, digest, SHA1HashSize));
    EXPECT_EQ(1, saved[96]);
    SHA1Context restored;
    ASSERT_TRUE(SHA1LoadState(&restored, saved));
    std::uint8_t again[SHA1HashSize];
    ASSERT_EQ(shaSuccess, SHA1Result(&restored, again));
    EXPECT_EQ(0, std::memcmp(digest, again, SHA1HashSize));
    EXPECT_EQ(shaStateError, SHA1Input(&restored, Bytes("x"), 1));
}

TEST(Sha1, LoadRejectsImpossibleStates) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    std::uint8_t saved[SHA1StateSize];
    SHA1SaveState(&ctx, saved);
    struct Case {
        std::size_t offset;
        std::uint8_t value;
    };
    // Each row spoils one byte of a valid state: a pending count of 64, one past the last position
    // in a block; a count with its top bit set, since byte 95 is the high byte; and flag values 2
    // and 9.
    for (const Case c : {Case{92, 64}, Case{95, 0x80}, Case{96, 2}, Case{97, 9}}) {
        std::uint8_t bad[SHA1StateSize];
        std::memcpy(bad, saved, sizeof(bad));
        bad[c.offset] = c.value;
        SHA1Context target;
        SHA1Reset(&target);
        // Four pending bytes give the target something to lose: the count still being 4 shows that
        // a refused load leaves it as it was.
        SHA1Input(&target, Bytes("keep"), 4);
        EXPECT_FALSE(SHA1LoadState(&target, bad)) << c.offset;
        EXPECT_EQ(4, target.Message_Block_Index);
    }
}

}  // namespace

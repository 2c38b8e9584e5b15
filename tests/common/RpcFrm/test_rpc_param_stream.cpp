/*
 * Checks the stream's byte format and its readers in memory, with no server or pipe involved.
 * Values are appended or pushed in front, compared with literal bytes and read back; malformed
 * fields are loaded as raw bytes, since the append methods would write correct counts. The reading
 * tests also check how much is left, because a reader must take exactly its own field or, on a bad
 * count, nothing.
 */
#include "common/RpcFrm/RpcParamStream.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/RpcFrm/rpc_test_server.h"

using rpc_test::U32;

namespace {

// Looks at the unread bytes without taking them, so a test can still read the values afterwards.
std::string Bytes(const RpcParamStream& s) {
    const std::uint8_t* data = nullptr;
    std::size_t n = s.Contiguous(&data);
    return std::string(reinterpret_cast<const char*>(data), n);
}

RpcParamStream FromBytes(const std::string& bytes) {
    RpcParamStream s;
    s.Assign(bytes.data(), bytes.size());
    return s;
}

// Relies on a wchar_t of 32 bits. On the wire it becomes a surrogate pair: 0x1F600 - 0x10000 =
// 0xF600, which gives 0xD83D and 0xDE00.
std::wstring NonBmp() { return std::wstring(1, static_cast<wchar_t>(0x1F600)); }

TEST(RpcParamStream, WritesTheWireFormByteForByte) {
    // The literals hold zero bytes, so each needs its explicit length. "A" has count 4, two bytes
    // of text and two of terminator, which makes 8 bytes in all.
    struct Case {
        std::wstring text;
        std::string wire;
    } cases[] = {
        {L"", std::string("\x02\0\0\0" "\0\0", 6)},
        {L"A", std::string("\x04\0\0\0" "A\0" "\0\0", 8)},
        {L"\u6F9C", std::string("\x04\0\0\0" "\x9C\x6F" "\0\0", 8)},
        {NonBmp(), std::string("\x06\0\0\0" "\x3D\xD8\x00\xDE" "\0\0", 10)},
    };
    for (const auto& c : cases) {
        RpcParamStream s;
        s.AppendWString(c.text);
        EXPECT_EQ(Bytes(s), c.wire);
        EXPECT_EQ(s.ReadWString(), c.text);
        EXPECT_TRUE(s.Empty());
    }

    RpcParamStream s;
    s.AppendUInt32(0x80010107);
    s.PushFrontName(L"/m");
    // A name ends in a single zero byte, unlike a string: count 2 * 2 + 1 = 5, then 4 + 5 + 4 = 13
    // bytes in all.
    EXPECT_EQ(Bytes(s), std::string("\x05\0\0\0" "/\0m\0" "\0" "\x07\x01\x01\x80", 13));
    EXPECT_EQ(s.ReadName(), L"/m");
    s.PushFrontUInt32(1);  // reuses the room of what was read
    EXPECT_EQ(Bytes(s), U32(1) + U32(0x80010107));

    RpcParamStream empty;
    empty.PushFrontName(L"");
    EXPECT_EQ(Bytes(empty), std::string("\x01\0\0\0\0", 5));
    EXPECT_EQ(empty.ReadName(), L"");
}

TEST(RpcParamStream, ReadersStopAtTheFirstZeroUnit) {
    // Counted bytes beyond the first zero unit are skipped; a name may also use the even count.
    auto s = FromBytes(std::string("\x08\0\0\0" "a\0\0\0b\0\0\0" "\x06\0\0\0" "/\0x\0\0\0", 22));
    // The whole field of 4 + 8 bytes must be taken, or the name's count would be read from the
    // skipped "b".
    EXPECT_EQ(s.ReadWString(), L"a");
    EXPECT_EQ(s.ReadName(), L"/x");
    EXPECT_TRUE(s.Empty());
    // A name field without its zero byte ends with the field.
    auto n = FromBytes(std::string("\x03\0\0\0" "/\0x", 7));
    // The third byte is only the low half of a unit; it is read as "x".
    EXPECT_EQ(n.ReadName(), L"/x");
}

TEST(RpcParamStream, BadCountsThrowBeforeAnythingIsTaken) {
    const std::string cases[] = {
        "",                                       // nothing at all
        std::string("\x02\0\0", 3),               // a truncated count
        std::string("\x04\0\0\0" "a\0", 6),       // a count past the end
        std::string("\x03\0\0\0" "a\0\0", 7),     // an odd count
        std::string("\xFF\xFF\xFF\xFF" "a\0", 6), // a huge count
    };
    for (const auto& bytes : cases) {
        auto s = FromBytes(bytes);
        EXPECT_THROW(s.ReadWString(), CParamStreamException) << testing::PrintToString(bytes);
        // Not even the count may be consumed: the third case still has all its 6 bytes.
        EXPECT_EQ(s.Size(), bytes.size());
    }
    // All announced bytes are present here, so it is the name limit that makes this throw.
    auto name = FromBytes(U32(kRpcMaxMethodNameBytes + 1) + std::string(kRpcMaxMethodNameBytes + 1, 'a'));
    EXPECT_THROW(name.ReadName(), CParamStreamException);
    auto blob = FromBytes(U32(3) + "abc");
    // One byte too small for the blob, which must throw instead of writing past the buffer.
    char buf[2];
    EXPECT_THROW(blob.ReadBlob(buf, sizeof buf), CParamStreamException);

    auto s = FromBytes("abc");
    EXPECT_THROW(s.ReadUInt32(), CParamStreamException);
    try {
        s.ReadUInt32();
    } catch (const CParamStreamException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
    }
    char out[4] = {};
    // Read reports a shortage by its return value, not by throwing, and takes nothing, so the next
    // read still gets all three bytes.
    EXPECT_EQ(s.Read(out, 4), E_FAIL);
    EXPECT_EQ(s.Read(out, 3), S_OK);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_TRUE(s.Empty());
    const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(1);
    EXPECT_EQ(s.Contiguous(&data), 0u);
}

}  // namespace

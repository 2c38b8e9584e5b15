/*
 * Pins the exact results of the string helpers for encodings, letter case, replacing, formatting,
 * numbers, splitting and Base64. Most groups run a small table against literal results, and no
 * test depends on another. Several look-alike functions are held to different rules: some
 * conversions stop at a zero character while others keep it, and the wide and narrow replace
 * functions scan differently. Swapping one for the other therefore changes results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/StrHelper.h"

namespace {

using namespace std::string_literals;

// --- encoding conversions ---------------------------------------------------------------

TEST(StrHelperConvert, EmptyInputGivesEmptyOutput) {
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(Utf8ToAnsi(""), "");
    EXPECT_EQ(UnicodeToUtf8(L""), "");
    EXPECT_EQ(Utf8ToUnicode(""), L"");
    EXPECT_EQ(AnsiToUnicode(""), L"");
    EXPECT_EQ(UnicodeToAnsi(L""), "");
    EXPECT_EQ(ToUtf8(L""), "");
    EXPECT_EQ(FromUtf8(""), L"");
}

// "Ansi" text is expected to be UTF-8 here: AnsiToUtf8 and Utf8ToAnsi must return the same bytes,
// and the four-byte emoji has to survive both directions.
TEST(StrHelperConvert, RoundTripsChineseAndAstralText) {
    const std::string utf8 = "同步盘 a/b \xF0\x9F\x98\x80";  // U+1F600
    const std::wstring wide = L"同步盘 a/b \U0001F600";
    EXPECT_EQ(Utf8ToUnicode(utf8), wide);
    EXPECT_EQ(AnsiToUnicode(utf8), wide);
    EXPECT_EQ(UnicodeToUtf8(wide), utf8);
    EXPECT_EQ(UnicodeToAnsi(wide), utf8);
    EXPECT_EQ(AnsiToUtf8(utf8), utf8);
    EXPECT_EQ(Utf8ToAnsi(utf8), utf8);
    EXPECT_EQ(ToUtf8(wide), utf8);
    EXPECT_EQ(FromUtf8(utf8), wide);
}

// These conversions treat their input as a C string, so of the five characters in "ab\0cd" two
// remain. The s suffix matters: without it the literal would already be cut at the zero while the
// std::string is built.
TEST(StrHelperConvert, CodePageConversionsStopAtEmbeddedZero) {
    EXPECT_EQ(UnicodeToUtf8(L"ab\0cd"s), "ab");
    EXPECT_EQ(UnicodeToAnsi(L"ab\0cd"s), "ab");
    EXPECT_EQ(Utf8ToUnicode("ab\0cd"s), L"ab");
    EXPECT_EQ(AnsiToUnicode("ab\0cd"s), L"ab");
    EXPECT_EQ(AnsiToUtf8("ab\0cd"s), "ab");
    EXPECT_EQ(Utf8ToAnsi("ab\0cd"s), "ab");
    EXPECT_EQ(UnicodeToUtf8(L"\0x"s), "");
}

// ToUtf8 and FromUtf8 go by the length of the string instead, so they are the pair to use for text
// that may hold zeros.
TEST(StrHelperConvert, WholeStringConversionsKeepEmbeddedZero) {
    EXPECT_EQ(ToUtf8(L"ab\0cd"s), "ab\0cd"s);
    EXPECT_EQ(FromUtf8("ab\0cd"s), L"ab\0cd"s);
}

// One U+FFFD stands for a whole broken sequence: the truncated E4 B8 gives one, and so does the
// overlong pair C0 AF. The text is returned in any case; only the optional flag tells that
// something was replaced.
TEST(StrHelperConvert, InvalidInputIsSubstitutedNotThrown) {
    struct Case {
        std::string narrow;
        std::wstring wide;
    };
    const Case cases[] = {
        {"a\xFF" "b", L"a\uFFFDb"},             // stray byte
        {"a\xE4\xB8", L"a\uFFFD"},              // truncated sequence
        {"\xC0\xAF", L"\uFFFD"},                // overlong "/"
    };
    for (const Case& c : cases) {
        // Preset to true, so the check below passes only if FromUtf8 clears it.
        bool ok = true;
        EXPECT_EQ(FromUtf8(c.narrow, &ok), c.wide);
        EXPECT_FALSE(ok);
        EXPECT_EQ(Utf8ToUnicode(c.narrow), c.wide);
        // Going from UTF-8 to UTF-8 is not a plain copy: broken bytes come out as an encoded
        // U+FFFD.
        EXPECT_EQ(AnsiToUtf8(c.narrow), ToUtf8(c.wide));
    }
    bool ok = true;
    std::wstring lone_surrogate = L"x";
    lone_surrogate.push_back(static_cast<wchar_t>(0xD800));
    EXPECT_EQ(ToUtf8(lone_surrogate, &ok), "x\xEF\xBF\xBD");
    EXPECT_FALSE(ok);
    EXPECT_EQ(UnicodeToUtf8(lone_surrogate), "x\xEF\xBF\xBD");
    // Preset to the opposite value again: a clean conversion must set the flag, not merely leave
    // it alone.
    ok = false;
    ToUtf8(L"fine", &ok);
    EXPECT_TRUE(ok);
}

// --- case folding -----------------------------------------------------------------------

TEST(StrHelperCase, FoldsAsciiLettersOnly) {
    std::wstring text = L"AbZ-ÄÖ-Σ-09";
    EXPECT_EQ(ToLowerW(text), L"abz-ÄÖ-Σ-09");
    EXPECT_EQ(text, L"AbZ-ÄÖ-Σ-09");  // copy only
    MakeLowerW(text);
    EXPECT_EQ(text, L"abz-ÄÖ-Σ-09");
    // The characters @, [, ` and { are the direct neighbours of the letter ranges in ASCII, so a
    // range bound that is off by one would show here.
    std::wstring upper = L"abz-äö-σ-@[`{";
    MakeUpperW(upper);
    EXPECT_EQ(upper, L"ABZ-äö-σ-@[`{");
}

// --- replacing --------------------------------------------------------------------------

TEST(StrHelperReplace, WideRestartsFromStartSoRunsCollapse) {
    struct Case {
        std::wstring text, search, replacement, expected;
    };
    const Case cases[] = {
        {L"\\\\\\\\", L"\\\\", L"\\", L"\\"},
        {L"a\\\\\\b\\\\c", L"\\\\", L"\\", L"a\\b\\c"},
        {L"aaa", L"aa", L"a", L"a"},
        {L"x/y/z", L"/", L"\\", L"x\\y\\z"},
        {L"none", L"q", L"r", L"none"},
        {L"abc", L"", L"r", L"abc"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        ReplaceAllW(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected) << std::wstring(c.text).size();
    }
}

// The inserted "%%P" itself contains "%P", so a plain restart from the front would find it for
// ever. The call has to end with each "%P" expanded exactly once.
TEST(StrHelperReplace, WideWithReplacementHoldingSearchEnds) {
    std::wstring text = L"a%Pb%P";
    ReplaceAllW(text, L"%P", L"%%P");
    EXPECT_EQ(text, L"a%%Pb%%P");
}

// Text just inserted is not searched again. Four backslashes therefore become two here, where the
// wide function goes down to one.
TEST(StrHelperReplace, NarrowResumesBehindInsertedText) {
    struct Case {
        std::string text, search, replacement, expected;
    };
    const Case cases[] = {
        {"%P%P", "%P", "%%P", "%%P%%P"},
        {"x%Dy", "%D", "%%D", "x%%Dy"},
        {"\\\\\\\\", "\\\\", "\\", "\\\\"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"abc", "", "z", "abc"},
        {"abcabc", "bc", "", "aa"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        ReplaceAllA(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

// --- formatting and numbers ---------------------------------------------------------------

TEST(StrHelperFormat, NarrowFormatsAnyLength) {
    // 2.25 is exact in binary, so one decimal is a tie and rounds to the even digit, 2.2. The
    // width of five then pads it to 002.2.
    EXPECT_EQ(FormatStringA("%s-%d-%05.1f", "ab", -7, 2.25), "ab--7-002.2");
    const std::string big(100000, 'x');
    EXPECT_EQ(FormatStringA("[%s]", big.c_str()), "[" + big + "]");
    EXPECT_EQ(FormatStringA("%s", ""), "");
    EXPECT_EQ(FormatStringA("同步%s", "盘"), "同步盘");
}

// Standard wide formatting only reports failure when a buffer is too small, not the length it
// needs, so long output is a case of its own.
TEST(StrHelperFormat, WideFormatsAnyLength) {
    EXPECT_EQ(FormatStringW(L"%ls=%d", L"同步盘", 42), L"同步盘=42");
    const std::wstring big(70000, L'y');  // beyond the first buffers
    EXPECT_EQ(FormatStringW(L"<%ls>", big.c_str()), L"<" + big + L">");
    EXPECT_EQ(FormatStringW(L"%lld", static_cast<long long>(-1)), L"-1");
}

// A failed format comes back as an empty string, not as partial text or an exception. Wide
// arguments need "%ls", as in the test above.
TEST(StrHelperFormat, WideFormatOfUnconvertibleNarrowArgumentIsEmpty) {
    // "%s" in a wide format reads a multibyte text through the C locale.
    EXPECT_EQ(FormatStringW(L"%s", "\xE4\xB8\xAD"), L"");
}

TEST(StrHelperNumbers, DecimalTexts) {
    EXPECT_EQ(IntToStringA(-5), "-5");
    // The smallest value has no positive counterpart in its type, so code that negates first and
    // then prints digits would overflow.
    EXPECT_EQ(IntToStringA(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(Int64ToStringA(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(Int64ToStringA(1234567890123LL), "1234567890123");
    EXPECT_EQ(UInt64ToStringA(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(UInt64ToStringA(0), "0");
}

TEST(StrHelperNumbers, HexDump) {
    const unsigned char two[] = {0x0A, 0xFF};
    EXPECT_EQ(BytesToHexStringA(two, 2), "0aff");
    unsigned char digest[20];
    // The largest value is 19 * 13 = 247, which still fits a byte. The first three are 0, 13 and
    // 26, giving 00, 0d and 1a, so leading zeros must be kept.
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(i * 13);
    const std::string hex = BytesToHexStringA(digest, sizeof digest);
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.substr(0, 6), "000d1a");
    EXPECT_EQ(BytesToHexStringA(two, 0), "");
}

// --- splitting ----------------------------------------------------------------------------

TEST(StrHelperSplit, SlashPieces) {
    struct Case {
        std::wstring text;
        std::vector<std::wstring> pieces;
    };
    const Case cases[] = {
        {L"", {L""}},
        {L"a/b", {L"a", L"b"}},
        {L"/a", {L"", L"a"}},
        {L"a/", {L"a", L""}},
        {L"a//b", {L"a", L"", L"b"}},
        {L"/", {L"", L""}},
        {L"同步/盘", {L"同步", L"盘"}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> out;
        SplitBySlashW(c.text, out);
        EXPECT_EQ(out, c.pieces) << c.text.size();
    }
}

// The output vector is added to, so a caller who reuses one must clear it. The three colons in
// "a::b:" add four pieces, two of them empty.
TEST(StrHelperSplit, ColonPiecesAppendWithoutClearing) {
    std::vector<std::string> out = {"keep"};
    SplitByColonA("no colon", out);
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "no colon"}));
    SplitByColonA("a::b:", out);
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "no colon", "a", "", "b", ""}));
}

// --- Base64 -------------------------------------------------------------------------------

std::string Bytes(std::size_t n, unsigned start = 0) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((start + i * 7) & 0xFF));
    return s;
}

TEST(StrHelperBase64, RfcVectors) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE\x80", "//6A"}, {"\xFB\xFF", "+/8="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size()), c.text) << c.text;
        // The decoder must replace old content in the output string, while the count is added to
        // and so has to start at zero here.
        std::string decoded = "stale";
        std::size_t count = 0;
        Base64Decode(c.text.c_str(), c.text.size(), decoded, count);
        EXPECT_EQ(decoded, c.bytes) << c.text;
        EXPECT_EQ(count, c.bytes.size()) << c.text;
    }
}

// 57 bytes are 19 groups of three, or 76 characters, and the break adds two more to make 78. With
// 58 bytes a padded group of four follows, giving 82. 56 bytes also fill 76 characters, but the
// last group is padded and gets no break. 114 bytes are two full lines, 2 * 78 = 156.
TEST(StrHelperBase64, LineBreaksAfterEvery76Characters) {
    const std::string b57 = Bytes(57);
    const std::string e57 = Base64Encode(b57.data(), b57.size());
    ASSERT_EQ(e57.size(), 78u);
    EXPECT_EQ(e57.substr(76), "\r\n");
    EXPECT_EQ(e57.find('='), std::string::npos);

    const std::string b58 = Bytes(58);
    const std::string e58 = Base64Encode(b58.data(), b58.size());
    ASSERT_EQ(e58.size(), 82u);
    EXPECT_EQ(e58.substr(0, 76), e57.substr(0, 76));
    EXPECT_EQ(e58.substr(76, 2), "\r\n");
    EXPECT_EQ(e58.substr(80), "==");

    const std::string b56 = Bytes(56);
    const std::string e56 = Base64Encode(b56.data(), b56.size());
    EXPECT_EQ(e56.size(), 76u);  // padded group: no break after it
    EXPECT_EQ(e56.substr(75), "=");

    const std::string b114 = Bytes(114);
    const std::string e114 = Base64Encode(b114.data(), b114.size());
    ASSERT_EQ(e114.size(), 156u);
    EXPECT_EQ(e114.substr(76, 2), "\r\n");
    EXPECT_EQ(e114.substr(154), "\r\n");
}

TEST(StrHelperBase64, DecodeSkipsLineBreaksAndAddsToCount) {
    // The sizes cover a text ending in a break, one with a short group right after a break, and
    // longer texts of several lines. Starting at 0x80 puts bytes with the high bit set first.
    for (std::size_t n : {57u, 58u, 200u, 1000u}) {
        const std::string bytes = Bytes(n, 0x80);
        const std::string text = Base64Encode(bytes.data(), bytes.size());
        std::string plain = text;
        plain.erase(std::remove(plain.begin(), plain.end(), '\r'), plain.end());
        plain.erase(std::remove(plain.begin(), plain.end(), '\n'), plain.end());

        std::size_t count = 5;  // counter only rises
        std::string with_breaks;
        Base64Decode(text.c_str(), text.size(), with_breaks, count);
        EXPECT_EQ(with_breaks, bytes) << n;
        EXPECT_EQ(count, 5 + n) << n;

        std::size_t count2 = 0;
        std::string without;
        Base64Decode(plain.c_str(), plain.size(), without, count2);
        EXPECT_EQ(without, bytes) << n;
        EXPECT_EQ(count2, n) << n;
    }
}

// Each character carries six bits and only whole bytes come out: two characters hold 12 bits and
// give one byte, six hold 36 and give four. A single character gives none.
TEST(StrHelperBase64, DecodeNeverReadsPastLength) {
    // The buffer holds more than the given length; only the first characters count.
    const char text[] = "Zm9vYmFy";
    struct Case {
        std::size_t length;
        std::string bytes;
    };
    const Case cases[] = {
        {0, ""}, {1, ""}, {2, "f"}, {3, "fo"}, {4, "foo"}, {6, "foob"}, {7, "fooba"},
    };
    for (const Case& c : cases) {
        std::string decoded;
        std::size_t count = 0;
        Base64Decode(text, c.length, decoded, count);
        EXPECT_EQ(decoded, c.bytes) << c.length;
        EXPECT_EQ(count, c.bytes.size()) << c.length;
    }
    // A heap buffer of exactly the length catches any read beyond it under a sanitizer.
    std::vector<char> exact = {'Z', 'm', '9'};
    std::string decoded;
    std::size_t count = 0;
    Base64Decode(exact.data(), exact.size(), decoded, count);
    EXPECT_EQ(decoded, "fo");
}

// Four zero values of six bits make three zero bytes. Bad input is not reported, so a caller
// cannot tell it from real zeros by the result.
TEST(StrHelperBase64, CharactersOutsideTheAlphabetCountAsZero) {
    std::string decoded;
    std::size_t count = 0;
    Base64Decode("!!!!", 4, decoded, count);
    EXPECT_EQ(decoded, std::string(3, '\0'));
    EXPECT_EQ(count, 3u);
}

}  // namespace

/*
 * Checks the small base services of the platform layer: text conversion, error numbers, GUIDs, the
 * clock, module lookup and debug output. Each test stands alone, but some replace state shared
 * beyond the test, namely the current clock and the debug sink, and must put it back before their
 * locals go away. Expected values are mostly literal bytes and Windows error numbers, so a changed
 * mapping fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/names.h"
#include "platform/text.h"

using namespace platform;

TEST(PlatformText, Utf8RoundTripsAndSubstitutes) {
    // Each row gives the input, its wide form with one wchar_t per code point, and whether the
    // input was valid.
    struct Case {
        std::string in;
        std::wstring wide;
        bool ok;
    } cases[] = {
        {"", L"", true},
        {"abc", L"abc", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", L"\u4E2D\u6587", true},
        {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600)), true},
        {"a\xFF" "b", L"a\uFFFDb", false},                 // stray byte
        {"\xE4\xB8", L"\uFFFD", false},                     // truncated sequence
        {"\xC0\xAF", L"\uFFFD", false},                     // overlong "/"
        {"\xED\xA0\x80", L"\uFFFD", false},                 // encoded surrogate
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so a conversion that fails to write it is
        // caught.
        bool ok = !c.ok;
        EXPECT_EQ(Utf8ToWide(c.in, &ok), c.wide) << c.in;
        EXPECT_EQ(ok, c.ok) << c.in;
        // Substituted input can't come back as the original bytes, so only valid rows are
        // converted in reverse.
        if (c.ok) {
            EXPECT_EQ(WideToUtf8(c.wide), c.in);
        }
    }
    bool ok = true;
    // A surrogate on its own has no UTF-8 form and is written as the three bytes of U+FFFD.
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), &ok), "\xEF\xBF\xBD");
    EXPECT_FALSE(ok);
}

TEST(PlatformText, Utf16LeWireForm) {
    std::wstring s = L"A\u4E2D";
    s.push_back(static_cast<wchar_t>(0x1F600));
    std::string wire = WideToUtf16LE(s);
    // Two characters of 2 bytes each and one surrogate pair of 4 bytes make 8.
    ASSERT_EQ(wire.size(), 8u);
    // The length is given because a plain C string would end at the zero byte.
    EXPECT_EQ(wire.substr(0, 2), std::string("A\0", 2));
    // 0x1F600 - 0x10000 is 0xF600; its top ten bits are 0x3D, giving D83D, and its low ten are
    // 0x200, giving DE00.
    EXPECT_EQ(static_cast<unsigned char>(wire[4]), 0x3D);  // high surrogate D83D, little-endian
    EXPECT_EQ(static_cast<unsigned char>(wire[5]), 0xD8);
    EXPECT_EQ(Utf16LEToWide(wire.data(), wire.size()), s);
    // A lone surrogate on the wire becomes the replacement character.
    std::string lone("\x00\xDC", 2);
    // The bytes 00 DC read as DC00, a low surrogate with no high one before it.
    EXPECT_EQ(Utf16LEToWide(lone.data(), lone.size()), L"\uFFFD");
}

TEST(PlatformText, GbkThroughIconv) {
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // two Han characters
    bool ok = false;
    std::string gbk = Utf8ToGbk(utf8, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(gbk, "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(GbkToUtf8(gbk), utf8);
    GbkToUtf8("\x81", &ok);  // incomplete double-byte character
    EXPECT_FALSE(ok);
}

TEST(PlatformText, CaseFoldingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(AsciiLower(std::wstring(L"AbC\u00C4Z")), L"abc\u00C4z");
    EXPECT_EQ(AsciiUpper(std::wstring(L"abc\u00E4")), L"ABC\u00E4");
    EXPECT_TRUE(AsciiIEquals(std::string("Public_Box"), std::string("public_box")));
    // The two letters differ only in case but lie outside ASCII, so they count as different.
    EXPECT_FALSE(AsciiIEquals(std::wstring(L"\u00C4"), std::wstring(L"\u00E4")));
}

TEST(PlatformErrors, ErrnoMapsToWindowsNumbers) {
    // Several errno values may share one Windows number: EACCES and EPERM both give 5, EPIPE and
    // ECONNRESET both give 109.
    struct Case {
        int err;
        std::uint32_t win;
    } cases[] = {{0, 0},        {ENOENT, 2},       {ENOTDIR, 3},  {EACCES, 5},  {EPERM, 5},
                 {EBUSY, 32},   {EEXIST, 183},     {ENOSPC, 112}, {ENAMETOOLONG, 206},
                 {ENOTEMPTY, 145},  {EPIPE, 109},   {ECONNRESET, 109}, {EMSGSIZE, 234},
                 {ETIMEDOUT, 1460}};
    for (const auto& c : cases) EXPECT_EQ(WinErrorFromErrno(c.err), c.win) << c.err;
    // EPROTO is not in the table; an error must still not turn into 0, which means success.
    EXPECT_NE(WinErrorFromErrno(EPROTO), 0u);
}

TEST(PlatformErrors, LastErrorIsPerThread) {
    SetLastErrorFromErrno(ENOENT);
    // Preset to 99 so that the 0 below must have come from the new thread's own last error.
    std::uint32_t other = 99;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 2u);
    EXPECT_FALSE(WinErrorMessage(2).empty());
    EXPECT_TRUE(WinErrorMessage(123456).empty());
}

TEST(PlatformGuid, NewGuidsAreDistinctAndRoundTrip) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Guid g;
        ASSERT_TRUE(NewGuid(&g));
        std::string s = GuidToString(g);
        // 32 hex digits, 4 dashes and 2 braces.
        ASSERT_EQ(s.size(), 38u);
        // The brace, 8 digits, a dash, 4 digits and a dash fill positions 0 to 14.
        EXPECT_EQ(s[15], '4');  // version nibble
        Guid back;
        ASSERT_TRUE(ParseGuid(s, &back));
        EXPECT_EQ(back, g);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 100u);
    Guid g;
    // The last group has 11 digits instead of 12; the next line has a letter that is not a hex
    // digit.
    EXPECT_FALSE(ParseGuid("{12345678-1234-1234-1234-12345678901}", &g));
    EXPECT_FALSE(ParseGuid("1234567g-1234-1234-1234-123456789012", &g));
    // The braces are optional when parsing.
    EXPECT_TRUE(ParseGuid("0b5e8d1a-1111-2222-3333-444455556666", &g));
    EXPECT_EQ(g.data1, 0x0b5e8d1au);
}

TEST(PlatformClock, ManualClockDrivesSleeps) {
    ManualClock clock(5000);
    {
        ScopedClock scoped(&clock);
        std::uint64_t start = TickCountMs();
        // Under the manual clock a sleep moves the time forward by its length, so two sleeps give
        // 500.
        SleepMs(200);
        SleepMs(300);
        EXPECT_EQ(TickCountMs() - start, 500u);
        clock.Advance(1000);
        EXPECT_EQ(TickCountMs() - start, 1500u);
        // Advance moves the time but is not counted as sleep, so this stays at 500 while 1500 ms
        // have passed.
        EXPECT_EQ(clock.TotalSleptMs(), 500u);
        EXPECT_EQ(clock.SleepCalls(), 2u);
    }
    // The real clock is back.
    EXPECT_NE(&CurrentClock(), static_cast<Clock*>(&clock));
}

TEST(PlatformModule, FindsProgramAndLoadedLibraries) {
    std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    // The directory must end in its separator for the two parts to join into the full path.
    EXPECT_EQ(ExecutableDir() + ExecutableFileName(), exe);
    EXPECT_EQ(LoadedModulePath(ExecutableFileName()), exe);
    EXPECT_TRUE(LoadedModulePath(CORVEXT_MODULE_NAME).empty());  // not loaded here
    EXPECT_TRUE(LoadedModulePath("").empty());
    // The platform layer is a shared library of its own.
    const std::string platform_lib = ModulePathOfAddress(reinterpret_cast<const void*>(&ExecutablePath));
    // The address of a function leads to the library that holds it, not to the test program.
    EXPECT_EQ(platform_lib.substr(platform_lib.find_last_of('/') + 1), "libcorvplatform.so");
    EXPECT_EQ(LoadedModulePath("libcorvplatform.so"), platform_lib);
    EXPECT_FALSE(OsVersionText().empty());
}

TEST(PlatformDebugOutput, FormattedLinesReachTheInstalledSink) {
    std::vector<std::string> lines;
    auto old = SetDebugOutputSink([&lines](const std::string& s) { lines.push_back(s); });
    OutputDebugFormat("IPC: Invoke %s Exception!", "/m");
    OutputDebugText("plain");
    // The installed sink refers to lines, so the old one must return before lines is destroyed.
    SetDebugOutputSink(old);
    EXPECT_EQ(lines, (std::vector<std::string>{"IPC: Invoke /m Exception!", "plain"}));
}

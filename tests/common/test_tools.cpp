/*
 * Tests the file hashes, whole-file reading, GUID, size and time texts and path checks of Tools on
 * files in temporary directories. The SHA-1 tests install a manual clock, so pauses between chunks
 * are counted instead of waited for, and a recorder collects the progress reports. Digests are
 * compared with Sha1Hex from the test support code or with fixed texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/clock.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using corvane_test::Sha1Hex;
using corvane_test::TempDir;
using corvane_test::WriteFile;

using corvane_test::W;

// Makes repeatable data whose 65536-byte blocks differ from each other. A simple counter would
// repeat every 256 bytes, and hashing one block twice or in the wrong order would go unnoticed.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
}

struct Report {
    int kind;
    double total;
    double done;
    double speed;
};

struct Recorder {
    std::vector<Report> reports;
    // The returned callback holds a pointer to this recorder, so the recorder must outlive it.
    ProgressDelegate Progress() {
        return [this](ProgressType kind, double total, double done, double speed) {
            reports.push_back({static_cast<int>(kind), total, done, speed});
            return false;  // the answer is not looked at
        };
    }
};

class GetFileSha1Test : public ::testing::Test {
protected:
    TempDir dir_{"sha1"};
    platform::ManualClock clock_;
    // Declared after clock_ because it takes that clock's address and has to be destroyed first.
    platform::ScopedClock scoped_{&clock_};
};

// A report of 0 comes first, then one for each chunk of up to 65536 bytes. 200000 bytes make three
// full chunks and one of 3392, so five reports. A file of exactly 65536 bytes gives one chunk,
// with no empty one after it.
TEST_F(GetFileSha1Test, ReportsEachChunkAndPausesAfterIt) {
    struct Case {
        std::size_t size;
        std::vector<double> done;  // progress amounts in order
    };
    const Case cases[] = {
        {3, {0, 3}},
        {65536, {0, 65536}},
        {200000, {0, 65536, 131072, 196608, 200000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = Pattern(c.size);
        const std::string path = dir_.sub("f" + std::to_string(c.size));
        WriteFile(path, data);
        Recorder rec;
        int cancel_asks = 0;
        // The clock is shared by all rows, so only the difference from these starting values
        // belongs to the current one.
        const std::uint64_t sleeps_before = clock_.SleepCalls();
        const std::uint64_t slept_before = clock_.TotalSleptMs();
        std::string hex;
        ASSERT_TRUE(Tools::GetFileSha1(hex, W(path), [&] { ++cancel_asks; return false; }, rec.Progress()));
        EXPECT_EQ(Sha1Hex(data), hex);
        ASSERT_EQ(c.done.size(), rec.reports.size());
        for (std::size_t i = 0; i < c.done.size(); ++i) {
            EXPECT_EQ(1, rec.reports[i].kind);
            EXPECT_EQ(static_cast<double>(c.size), rec.reports[i].total);
            EXPECT_EQ(c.done[i], rec.reports[i].done);
            EXPECT_EQ(0, rec.reports[i].speed);
        }
        // The opening report of 0 belongs to no chunk. Every chunk, the last included, brings one
        // cancel question and one pause.
        const std::uint64_t chunks = c.done.size() - 1;
        EXPECT_EQ(static_cast<int>(chunks), cancel_asks);
        EXPECT_EQ(chunks, clock_.SleepCalls() - sleeps_before);
        EXPECT_EQ(chunks * Tools::kFileSha1ChunkPauseMs, clock_.TotalSleptMs() - slept_before);
    }
}

TEST_F(GetFileSha1Test, EmptyFileGivesLowerCaseConstantWithoutCallbacks) {
    const std::string path = dir_.sub("empty");
    WriteFile(path, "");
    Recorder rec;
    bool asked = false;
    std::string hex;
    // The cancel callback would answer yes, so success also shows that it was not consulted.
    ASSERT_TRUE(Tools::GetFileSha1(hex, W(path), [&] { asked = true; return true; }, rec.Progress()));
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex);
    EXPECT_EQ(Sha1Hex(""), hex);
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_FALSE(asked);
    EXPECT_EQ(0u, clock_.SleepCalls());
}

TEST_F(GetFileSha1Test, CancelAfterFirstChunkLeavesHexUnchanged) {
    const std::string path = dir_.sub("big");
    WriteFile(path, Pattern(3 * 65536));
    Recorder rec;
    std::string hex = "unchanged";
    EXPECT_FALSE(Tools::GetFileSha1(hex, W(path), [] { return true; }, rec.Progress()));
    EXPECT_EQ("unchanged", hex);
    // The question comes after the chunk's report and before its pause: 0 and 65536 are reported,
    // but nothing has slept.
    ASSERT_EQ(2u, rec.reports.size());
    EXPECT_EQ(65536, rec.reports[1].done);
    EXPECT_EQ(0u, clock_.SleepCalls());
}

TEST_F(GetFileSha1Test, FailuresLeaveHexUnchanged) {
    WriteFile(dir_.sub("folder/x"), "x");
    // A folder is a case of its own because POSIX lets it be opened for reading and fails only at
    // the read. Both callbacks may be null.
    for (const std::string& p : {dir_.sub("missing"), dir_.sub("folder")}) {
        std::string hex = "unchanged";
        EXPECT_FALSE(Tools::GetFileSha1(hex, W(p), nullptr, nullptr)) << p;
        EXPECT_EQ("unchanged", hex);
    }
}

TEST_F(GetFileSha1Test, BackslashSeparatedPathIsFound) {
    WriteFile(dir_.sub("sub/abc.txt"), "abc");
    std::string hex;
    ASSERT_TRUE(Tools::GetFileSha1(hex, W(dir_.path() + "\\sub\\abc.txt"), nullptr, nullptr));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex);
}

TEST(ToolsFiles, GetFileMd5AndReadWholeFile) {
    TempDir dir("md5");
    WriteFile(dir.sub("abc"), "abc");
    WriteFile(dir.sub("empty"), "");
    std::string hex;
    ASSERT_TRUE(Tools::GetFileMd5(hex, W(dir.sub("abc"))));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex);
    ASSERT_TRUE(Tools::GetFileMd5(hex, W(dir.sub("empty"))));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hex);
    hex = "unchanged";
    EXPECT_FALSE(Tools::GetFileMd5(hex, W(dir.sub("missing"))));
    EXPECT_FALSE(Tools::GetFileMd5(hex, W(dir.path())));
    EXPECT_EQ("unchanged", hex);

    const std::string data = Pattern(200000);
    WriteFile(dir.sub("big"), data);
    // File content is added behind the text already in the string, so a caller who reuses one must
    // clear it.
    std::string content = "head:";
    ASSERT_TRUE(Tools::ReadWholeFile(content, W(dir.sub("big"))));
    EXPECT_EQ("head:" + data, content);
    EXPECT_FALSE(Tools::ReadWholeFile(content, W(dir.sub("missing"))));
}

TEST(ToolsText, CreateGuidFormat) {
    // Third group in lower-case hex digits, the others upper case.
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    const std::string a = Tools::CreateGuidA();
    const std::string b = Tools::CreateGuidA();
    EXPECT_EQ(36u, a.size());
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    // Two calls in a row must not give the same value.
    EXPECT_NE(a, b);
    const std::string w = ToUtf8(Tools::CreateGuidW());
    EXPECT_TRUE(std::regex_match(w, form)) << w;
}

// The unit is chosen from the byte count before rounding, so 1048575 bytes, 1023.999 KB, print as
// 1024.00KB and not as 1.00MB. Zero has its own text without decimals. T is the largest unit, so 5
// * 2^50 bytes become 5120.00T.
TEST(ToolsText, FormatFileSize) {
    const struct {
        std::uint64_t size;
        const char* text;
    } cases[] = {
        {0, "0KB"},
        {1, "0.00KB"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {1048575, "1024.00KB"},
        {1048576, "1.00MB"},
        {1073741823, "1024.00MB"},
        {1610612736, "1.50GB"},
        {1099511627775ULL, "1024.00GB"},
        {1099511627776ULL, "1.00T"},
        {5ULL << 50, "5120.00T"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, Tools::FormatFileSize(c.size)) << c.size;
}

TEST(ToolsText, FormatTimeUsesLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    setenv("TZ", "CST-8", 1);  // UTC+8 without a zone database
    tzset();
    EXPECT_EQ("1970/01/01 08:00", Tools::FormatTime(0));
    // In UTC this is 22:13:20 on 14 November, so eight hours more also move the date on. The
    // seconds are dropped, not rounded.
    EXPECT_EQ("2023/11/15 06:13", Tools::FormatTime(1700000000));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps the zone it has read, so it must be read again or later tests could
    // still run at UTC+8.
    tzset();
}

// Both checks accept slashes, backslashes, doubled separators and closing ones. They differ only
// for a regular file, which exists but is no directory. An empty path is neither.
TEST(ToolsPaths, PathIsDirectoryAndPathExists) {
    TempDir dir("isdir");
    WriteFile(dir.sub("sub/file.txt"), "x");
    const std::string sub = dir.sub("sub");
    std::string backslashed = sub;
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    const struct {
        std::string path;
        bool is_dir;
        bool exists;
    } cases[] = {
        {sub, true, true},
        {sub + "/", true, true},
        {backslashed, true, true},
        {backslashed + "\\\\", true, true},
        {dir.path() + "//sub", true, true},
        {sub + "/file.txt", false, true},
        {backslashed + "\\file.txt", false, true},
        {sub + "/missing", false, false},
        {"", false, false},
        {"/", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.is_dir, Tools::PathIsDirectoryW(W(c.path))) << c.path;
        EXPECT_EQ(c.exists, PathExistsW(W(c.path))) << c.path;
    }
}

}  // namespace

TEST(GetBufferSha1Test, KnownDigests) {
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Tools::GetBufferSha1("abc", 3));
    // A null pointer is allowed when the length is zero and gives the digest of empty input.
    EXPECT_EQ(kEmptySha1Hex, Tools::GetBufferSha1(nullptr, 0));
}

/*
 * Checks the file record of common/xfile.h from three sides: how it is filled from a path on disk,
 * how it is filled from a server's JSON, and how it is written out, named and ordered. Disk tests
 * build real files in a temporary folder and compare the record with what was written there. JSON
 * tests feed short texts through one parsing helper and look at single fields. The last tests
 * cover the role tables and the path order, both given as tables of input and expected result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <json/reader.h>

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/xfile.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using corvane_test::TempDir;
using corvane_test::WriteFile;
using tessary::filesystem::make_local_xfile;
using tessary::filesystem::role_level;
using tessary::filesystem::role_level_name;
using tessary::filesystem::sha1_text;
using tessary::filesystem::xfile;
using tessary::filesystem::xfile_path_less;

using corvane_test::W;

// A text that does not parse is reported through EXPECT_TRUE, so the calling test goes on with
// whatever value the reader left. The builder hands out a raw pointer that the caller must delete,
// hence the unique_ptr.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

// Reports failure by its return value instead of failing the test, so one caller can assert on it
// and another can skip. With AT_SYMLINK_NOFOLLOW a link would get the time itself, not the file it
// points to.
bool SetMtime(const std::string& path, time_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST(Xfile, Defaults) {
    xfile r;
    EXPECT_TRUE(r.name.empty());
    EXPECT_TRUE(r.path.empty());
    EXPECT_TRUE(r.sha1.empty());
    EXPECT_EQ(0u, r.size);
    EXPECT_EQ(0u, r.mtime);
    EXPECT_EQ(0, r.version);
    EXPECT_EQ(0u, r.opver);
    EXPECT_EQ(0u, r.xid);
    EXPECT_EQ(0u, r.pxid);
    EXPECT_EQ(0, r.type);
    // -1 rather than 0, because 0 is a real level in the role table below.
    EXPECT_EQ(-1, r.role);
    EXPECT_EQ(0, r.locked);
}

// Every text reads back as assigned, through copies and moves; equality is exact and
// SameSha1Hex folds A-Z, whichever way each side is kept.
TEST(Xfile, Sha1TextKeepsEveryTextExactly) {
    const std::string lower = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    const std::string upper = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    const std::string mixed = "Da39a3ee5e6b4b0d3255bfef95601890afd80709";
    const std::string digits = "0123456789012345678901234567890123456789";
    // The list mixes plain 40-digit texts with near misses: 39 and 41 digits, 40 characters ending
    // in "g", and three bytes with a NUL inside. Forty hex digits of one case fit in 20 bytes; the
    // others need something more to come back unchanged, so each must still read back byte for
    // byte.
    const std::vector<std::string> texts = {"",    lower, upper, mixed, digits, lower.substr(1), lower + "0",
                                            "zz",  "da39a3ee5e6b4b0d3255bfef95601890afd8070g", std::string("a\0b", 3)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        sha1_text kept(text);
        EXPECT_EQ(text, kept.str());
        EXPECT_EQ(text.size(), kept.size());
        EXPECT_EQ(text.empty(), kept.empty());
        sha1_text copy(kept);
        sha1_text assigned;
        assigned = copy;
        // Assigning an object to itself must not lose the text; the check on assigned.str() below
        // would show it.
        assigned = assigned;
        sha1_text moved(std::move(copy));
        EXPECT_EQ(text, moved.str());
        EXPECT_EQ(text, assigned.str());
        // Stricter than the standard library's promise for a moved-from string, which may hold
        // anything: here the source must be empty.
        EXPECT_TRUE(copy.empty());
        // Moves onto an object that already holds a text, so the old content has to be replaced
        // whatever form it had.
        moved = sha1_text(lower);
        EXPECT_EQ(lower, moved.str());
        // Takes all pairs of the ten texts, with plain string comparison and the string form of
        // SameSha1Hex as the reference. For lower against upper, == must be false although both
        // spell the same digits.
        for (const std::string& other : texts) {
            EXPECT_EQ(text == other, kept == other) << other;
            EXPECT_EQ(text == other, kept == sha1_text(other)) << other;
            EXPECT_EQ(SameSha1Hex(text, other), SameSha1Hex(kept, sha1_text(other))) << other;
            EXPECT_EQ(SameSha1Hex(text, other), SameSha1Hex(kept, other)) << other;
        }
    }
    // A cleared object must be usable again, here with a text of another case than before.
    sha1_text cleared(mixed);
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ("", cleared.str());
    cleared.assign(upper.data(), upper.size());
    EXPECT_EQ(upper, std::string(cleared));
    // The record keeps it in place: no larger than the text's 20 bytes and its kind.
    EXPECT_LE(sizeof(sha1_text), 21u);
}

TEST(Xfile, FromLocalPath) {
    TempDir dir("xfile");
    const std::string file = dir.sub("文件夹/报告.txt");
    WriteFile(file, "hello");
    ASSERT_TRUE(SetMtime(file, 1600000000));
    const std::string folder = dir.sub("文件夹");

    std::string text;
    auto f = make_local_xfile(W(file), text);
    // ASSERT, not EXPECT, since the next lines dereference the result; text holds the error
    // message when there is none.
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(1, f->type);
    EXPECT_EQ(5u, f->size);
    EXPECT_EQ(1600000000u, f->mtime);
    EXPECT_EQ(W(file), f->path);
    EXPECT_EQ(L"报告.txt", f->name);
    EXPECT_EQ(0u, f->xid);
    EXPECT_EQ(-1, f->role);

    // "\\" separators give the same record with a generic path.
    std::string backslashed = file;
    // On Linux a backslash is an ordinary character in a file name, so the file is found only if
    // the separators are turned around before the lookup.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    auto b = xfile::from_local_path(W(backslashed), text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(W(file), b->path);
    EXPECT_EQ(L"报告.txt", b->name);

    auto d = make_local_xfile(W(folder), text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(0, d->type);
    // A folder's size is 0 in the record, whatever size the file system reports for the directory
    // itself.
    EXPECT_EQ(0u, d->size);
    EXPECT_EQ(L"文件夹", d->name);
}

TEST(Xfile, LocalTimeBefore1970BecomesZero) {
    TempDir dir("old");
    const std::string file = dir.sub("old.txt");
    WriteFile(file, "x");
    // -86400 is one day before the epoch. Read as an unsigned 64-bit number it would be
    // 18446744073709465216, a date far in the future, so the record has to hold 0 instead.
    if (!SetMtime(file, -86400)) GTEST_SKIP() << "file system refuses times before 1970";
    std::string text;
    auto f = make_local_xfile(W(file), text);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(0u, f->mtime);
}

TEST(Xfile, FromLocalPathFailures) {
    TempDir dir("bad");
    WriteFile(dir.sub("target"), "t");
    // The link's target exists and is a regular file, so following the link would succeed; the
    // refusal below shows that the link itself is judged.
    boost::filesystem::create_symlink(dir.sub("target"), dir.sub("link"));
    ::mkfifo(dir.sub("fifo").c_str(), 0600);
    for (const std::string& p : {dir.sub("missing"), dir.sub("link"), dir.sub("fifo")}) {
        std::string text;
        EXPECT_FALSE(xfile::from_local_path(W(p), text)) << p;
        EXPECT_EQ("路径过长或文件系统错误,无法处理:" + p, text);
    }
    // Other errors carry the library's own message.
    std::string text;
    // 300 characters are more than the 255 bytes that common Linux file systems allow in a name,
    // so this is a different error from a missing file and must not use the fixed message.
    EXPECT_FALSE(xfile::from_local_path(W(dir.sub(std::string(300, 'n'))), text));
    EXPECT_EQ(std::string::npos, text.find("无法处理"));
    EXPECT_FALSE(text.empty());
}

TEST(Xfile, FromServerJson) {
    // Each row gives a JSON text, the space type set beforehand and the fields expected after it.
    // A non-empty sha1 makes type 1 and lets the size through; without one, xsize 100 still gives
    // size 0. Role 17 is 0x11, which reads as level 1 in space type 1 but as 5 in space type 0.
    // Members of the wrong kind fall back to 0, while a number in quotes is still read.
    const struct {
        const char* json;
        int space_type;
        int type;
        std::uint64_t size;
        int role;
        int locked;
    } cases[] = {
        {R"({"sha1":"","xsize":100})", 1, 0, 0, 0, 0},  // a missing role reads as mask 0
        {R"({"xsize":100})", 1, 0, 0, 0, 0},
        {R"({"sha1":"abc","xsize":100,"role":17})", 0, 1, 100, 5, 0},
        {R"({"sha1":"abc","xsize":100,"role":17})", 1, 1, 100, 1, 0},
        {R"({"role":1118481})", 1, 0, 0, -1, 0},     // 0x111111
        {R"({"role":286331153})", 1, 0, 0, 5, 0},    // 0x11111111
        {R"({"role":4294967313})", 1, 0, 0, -1, 0},  // 0x11 with bit 32
        {R"({"role":0})", 1, 0, 0, 0, 0},
        {R"({"locked":true})", 1, 0, 0, 0, 1},
        {R"({"locked":false})", 1, 0, 0, 0, 0},
        {R"({"locked":3})", 1, 0, 0, 0, 3},
        {R"({"xsize":"oops","sha1":"abc","locked":"x","role":"17"})", 1, 1, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " space " + std::to_string(c.space_type));
        xfile r;
        // Has to be set before the call, since it decides how the role is read.
        r.space_type = c.space_type;
        xfile::from_server_json(r, Parse(c.json));
        EXPECT_EQ(c.type, r.type);
        EXPECT_EQ(c.size, r.size);
        EXPECT_EQ(c.role, r.role);
        EXPECT_EQ(c.locked, r.locked);
    }

    xfile r;
    r.space_type = 7;
    r.role = 3;
    r.path = L"/kept";
    // op_version is the largest unsigned 64-bit number, which a signed or floating-point step on
    // the way would spoil. parent_xid comes as a string and must still give 34.
    xfile::from_server_json(r, Parse(R"({"name":"计划.xlsx","mtime":1700000000,"file_version":-2,
        "op_version":18446744073709551615,"xid":12,"parent_xid":"34","sha1":"0a1b","status":4,"role":17})"));
    EXPECT_EQ(L"计划.xlsx", r.name);
    EXPECT_EQ(1700000000u, r.mtime);
    EXPECT_EQ(-2, r.version);
    EXPECT_EQ(18446744073709551615ull, r.opver);
    EXPECT_EQ(12u, r.xid);
    EXPECT_EQ(34u, r.pxid);
    EXPECT_EQ("0a1b", r.sha1);
    EXPECT_EQ(4, r.status);
    EXPECT_EQ(3, r.role);  // other space types leave the role alone
    EXPECT_EQ(L"/kept", r.path);
}

TEST(Xfile, JsonTextAndRoundTrip) {
    xfile r;
    r.name = L"报告.txt";
    r.path = L"/根/报告.txt";
    r.size = 18446744073709551615ull;
    r.mtime = 1600000000;
    r.version = -5;
    r.opver = 9;
    r.xid = 77;
    r.pxid = 3;
    r.type = 1;
    r.sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    r.status = 0;
    r.role = 4;
    r.space_type = 1;
    r.locked = 1;

    // The text is fixed to the byte: members in alphabetical order, no spaces, UTF-8 left
    // unescaped and one newline at the end.
    EXPECT_EQ(
        "{\"locked\":1,\"mtime\":1600000000,\"name\":\"报告.txt\",\"opver\":9,\"path\":\"/根/报告.txt\","
        "\"pxid\":3,\"role\":4,\"sha1\":\"a9993e364706816aba3e25717850c26c9cd0d89d\","
        "\"size\":18446744073709551615,\"space_type\":1,\"status\":0,\"type\":1,\"version\":-5,\"xid\":77}\n",
        r.to_json_string());

    const Json::Value v = Parse(r.to_json_string());
    xfile back;
    back.name = FromUtf8(v["name"].asString());
    back.path = FromUtf8(v["path"].asString());
    back.size = v["size"].asUInt64();
    back.mtime = v["mtime"].asUInt64();
    back.version = v["version"].asInt64();
    back.opver = v["opver"].asUInt64();
    back.xid = v["xid"].asUInt64();
    back.pxid = v["pxid"].asUInt64();
    back.type = v["type"].asInt();
    back.sha1 = v["sha1"].asString();
    back.status = v["status"].asInt();
    back.role = v["role"].asInt();
    back.space_type = v["space_type"].asInt();
    back.locked = v["locked"].asInt();
    EXPECT_EQ(r.to_json_string(), back.to_json_string());
    // Ties the field list above to the output: a member added to the JSON breaks this count until
    // it is copied back here too.
    EXPECT_EQ(14u, v.size());

    EXPECT_EQ("报告.txt", r.utf8_name());
    EXPECT_EQ("/根/报告.txt", r.utf8_path());
}

TEST(Xfile, Describe) {
    xfile r;
    r.path = L"/r/x.txt";
    r.name = L"x.txt";
    r.xid = 7;
    r.pxid = 3;
    EXPECT_EQ(L"path:/r/x.txt, name:x.txt, xid:7 pxid:3", r.describe());
}

TEST(Xfile, RoleTables) {
    // A valid mask has the digit 1 in every hex place it uses. Two to five such digits give levels
    // 1 to 4 and eight give 5, while one, six or seven give -1. 0x100000011 would pass for 0x11 if
    // the mask were cut to 32 bits.
    const struct {
        std::uint64_t mask;
        int level;
    } masks[] = {
        {0, 0}, {0x11, 1}, {0x111, 2}, {0x1111, 3}, {0x11111, 4}, {0x11111111, 5},
        {0x111111, -1}, {0x1111111, -1}, {0x1, -1}, {0x100000011ULL, -1}, {~0ULL, -1},
    };
    for (const auto& m : masks) EXPECT_EQ(m.level, role_level(m.mask)) << std::hex << m.mask;

    // Levels outside 0 to 5 share one fallback name on both sides of the range.
    const struct {
        int level;
        const wchar_t* name;
    } names[] = {
        {0, L"不可见"}, {1, L"查看者"}, {2, L"编辑者"}, {3, L"操作者"},
        {4, L"管理者"}, {5, L"所有者"}, {-1, L"未知角色"}, {6, L"未知角色"},
    };
    for (const auto& n : names) EXPECT_EQ(n.name, role_level_name(n.level)) << n.level;
}

TEST(Xfile, PathOrdering) {
    auto rec = [](const std::wstring& p) {
        xfile r;
        r.path = p;
        return r;
    };
    // The two rows with /ABC and /abc are false in both directions, so these paths count as equal
    // in order. U+1F600 is D83D DE00 in UTF-16 and so comes before FF01, though its code point is
    // higher; comparing 32-bit wide characters directly would turn that row around.
    const struct {
        std::wstring a;
        std::wstring b;
        bool less;
    } cases[] = {
        {L"/A/b", L"/a/c", true},
        {L"/a/c", L"/A/b", false},
        {L"/a", L"/a/b", true},
        {L"/a b", L"/a/b", true},
        {L"/ABC", L"/abc", false},
        {L"/abc", L"/ABC", false},
        {L"/Ä", L"/ä", true},  // only A-Z fold
        {L"/\U0001F600", L"/\uFF01", true},  // surrogate pairs sort below U+E000..U+FFFF
        {L"/\uD7FF", L"/\U0001F600", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.less, xfile_path_less(rec(c.a), rec(c.b))) << ToUtf8(c.a) << " < " << ToUtf8(c.b);

    // Sorts through the overload for shared pointers. /B comes last because it folds to /b;
    // without folding it would be first.
    std::vector<std::shared_ptr<xfile>> rows;
    for (const wchar_t* p : {L"/a/b", L"/B", L"/a", L"/a b"}) rows.push_back(std::make_shared<xfile>(rec(p)));
    std::sort(rows.begin(), rows.end(),
              [](const std::shared_ptr<xfile>& x, const std::shared_ptr<xfile>& y) { return xfile_path_less(x, y); });
    std::vector<std::wstring> order;
    for (const auto& r : rows) order.push_back(r->path);
    EXPECT_EQ((std::vector<std::wstring>{L"/a", L"/a b", L"/a/b", L"/B"}), order);
}

}  // namespace

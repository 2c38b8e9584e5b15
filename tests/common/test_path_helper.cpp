/*
 * Checks path helpers first as pure text functions, then file operations against real files. The
 * text tests are tables of inputs and results and touch no disk. The file tests build a small tree
 * in a temporary folder of their own, make the call, and look at the disk as well as the returned
 * values. Failures are reported in three shapes: a text, a record whose code is 70000, or a system
 * error number with a message.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/module.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = boost::filesystem;
using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

using corvane_test::W;

// Gives a path its Windows form, mostly to show that a function turns the separators back before
// it reaches the disk; Linux would otherwise take a backslash as part of a name.
std::string Backslashed(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Folder listings come in no fixed order, so results are sorted before comparing. The argument is
// taken by value, and the caller's list stays in its own order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Paths of records relative to a root, in record order.
std::vector<std::string> Relative(const std::vector<xfile_ptr>& records, const std::string& root) {
    std::vector<std::string> out;
    // The slash after the root stays, giving "/d1/b.txt", so the number of slashes tells the
    // depth.
    for (const xfile_ptr& r : records) out.push_back(ToUtf8(GetRelativePath(W(root), r->path)));
    return out;
}

TEST(PathParts, Table) {
    // The last dot starts the extension: c.tar.gz has the stem c.tar. Parents come back with
    // forward slashes even when the input had backslashes, and a bare name has an empty parent.
    const struct {
        const wchar_t* path;
        const wchar_t* file_name;
        const wchar_t* extension;
        const wchar_t* stem;
        const wchar_t* parent;
    } cases[] = {
        {L"/a/b/c.txt", L"c.txt", L".txt", L"c", L"/a/b"},
        {L"C:\\a\\b\\c.tar.gz", L"c.tar.gz", L".gz", L"c.tar", L"C:/a/b"},
        {L"/a\\mixed/d", L"d", L"", L"d", L"/a/mixed"},
        {L"name", L"name", L"", L"name", L""},
        {L"/a/.hidden", L".hidden", L".hidden", L"", L"/a"},  // the library takes a leading dot as an extension
        {L"", L"", L"", L"", L""},
    };
    // GetGenericFileName and ParentPathOf share a column with GetPathFileName and GetParentPath,
    // so each pair must agree on these inputs.
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.path));
        EXPECT_EQ(c.file_name, GetPathFileName(c.path));
        EXPECT_EQ(c.file_name, GetGenericFileName(c.path));
        EXPECT_EQ(c.extension, GetPathExtension(c.path));
        EXPECT_EQ(c.stem, GetPathStem(c.path));
        EXPECT_EQ(c.parent, GetParentPath(c.path));
        EXPECT_EQ(c.parent, ParentPathOf(c.path));
    }
    // Three degrees of clean-up: the native form leaves mixed separators alone, the generic form
    // turns backslashes, and the single-slash form also joins runs of separators, including the
    // leading pair, while keeping one at the end.
    EXPECT_EQ(L"C:\\a/b", GetNativePathString(L"C:\\a/b"));
    EXPECT_EQ(L"C:/a/b", GetGenericPath(L"C:\\a/b"));
    EXPECT_EQ(L"/Sync/a/B/", GetSingleSlashPath(L"\\\\Sync//\\a\\/B\\"));
    EXPECT_EQ(L"", GetSingleSlashPath(L""));
    EXPECT_EQ("/文件/a", ToUtf8GenericPath(L"\\文件\\a"));
    // Base and path may use different separators. A path shorter than its base has nothing left
    // over and gives an empty string.
    EXPECT_EQ(L"/x/y.txt", GetRelativePath(L"C:\\root", L"C:/root/x\\y.txt"));
    EXPECT_EQ(L"", GetRelativePath(L"/long/base", L"/short"));
    // The match is on the stem, so the extension is ignored; letter case counts, and the ending in
    // a folder's name doesn't.
    EXPECT_TRUE(IsStemEndWith(L"_nopermission", L"/a/report_nopermission.docx"));
    EXPECT_FALSE(IsStemEndWith(L"_nopermission", L"/a/report_NoPermission.docx"));
    EXPECT_FALSE(IsStemEndWith(L"_nopermission", L"/a_nopermission/report.docx"));
}

TEST(PathTests, IsSubPathOf) {
    // Containment goes by whole components: Data isn't a parent of Database though the text begins
    // the same. Letter case, separator kind and repeated or trailing separators make no
    // difference, a folder contains itself, and an empty side gives false.
    const struct {
        const wchar_t* base;
        const wchar_t* path;
        bool inside;
    } cases[] = {
        {L"C:\\Data", L"c:/data/x.txt", true},
        {L"C:\\Data", L"C:\\Database", false},
        {L"C:\\Data", L"C:\\Data", true},
        {L"/home/u/Sync", L"/home/u/sync/", true},
        {L"/home/u/Sync/", L"/home/u/Sync", true},
        {L"/home/u/Sync", L"/home/u/Sync2/a", false},
        {L"/home/u/Sync", L"/home/u", false},
        {L"C:\\\\Data\\\\", L"C:\\Data\\\\\\sub", true},
        {L"", L"/a", false},
        {L"/a", L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.inside, IsSubPathOf(c.base, c.path)) << ToUtf8(c.base) << " | " << ToUtf8(c.path);
}

TEST(PathTests, CombineAndAppend) {
    const struct {
        const wchar_t* folder;
        const wchar_t* name;
        const wchar_t* combined;
    } cases[] = {
        {L"C:\\a\\", L"\\b", L"C:\\a\\b"},
        {L"", L"b", L"b"},
        {L"C:\\a", L"b", L"C:\\a/b"},
        {L"/a", L"", L"/a"},
        {L"/a/", L"/b", L"/a/b"},
        {L"/a", L"/b", L"/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.combined, CombinePath(c.folder, c.name)) << ToUtf8(c.folder);

    const struct {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* appended;
    } appends[] = {
        {L"/a", L"b", L"/a/b"},
        {L"/a/", L"b", L"/a/b"},
        {L"/a", L"/b", L"/a/b"},
        {L"/a", L"", L"/a"},
        {L"", L"b", L"b"},
    };
    for (const auto& c : appends) {
        // AppendPath changes its first argument, so each row works on fresh copies, one for the
        // wide string overload and one for the library path overload; both must give the same
        // text.
        std::wstring p = c.path;
        AppendPath(p, c.name);
        EXPECT_EQ(c.appended, p);
        fs::path lib(ToUtf8(c.path));
        AppendPath(lib, c.name);
        EXPECT_EQ(ToUtf8(c.appended), lib.string());
    }
}

TEST(PathTests, ParentCloudPath) {
    // A parent that isn't empty starts with a slash even if the input had none: a/b gives /a. For
    // an entry directly under the root the parent is empty, not a slash, which callers have to
    // expect.
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/a/b/c", "/a/b"}, {"/a/b", "/a"}, {"/a", ""}, {"a", ""}, {"x", ""}, {"a/b", "/a"}, {"/a\\b", "/a"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parent, GetParentCloudPathA(c.path)) << c.path;
        EXPECT_EQ(W(c.parent), GetParentCloudPathW(W(c.path))) << c.path;
    }
    EXPECT_EQ(L"/共享/项目", GetParentCloudPathW(L"/共享/项目/计划.xlsx"));
}

TEST(FileSystem, FindFilesByExtension) {
    TempDir dir("find");
    // The fixture holds the traps: an upper-case ending, a file one level down, and, added next, a
    // folder whose name ends in .dmp. A.DMP alone may match .dmp, so the search ignores case,
    // stays in one folder and skips folders.
    for (const char* f : {"A.DMP", "b.log", "c.log.1", "e.txt", "sub/inner.dmp"}) WriteFile(dir.sub(f), "x");
    fs::create_directory(dir.sub("folder.dmp"));
    auto names = [&](const std::vector<std::wstring>& found) {
        std::vector<std::string> out;
        for (const std::wstring& f : found) out.push_back(ToUtf8(GetPathFileName(f)));
        return Sorted(out);
    };
    // Endings are compared with the end of the whole name, so .log doesn't take in c.log.1, and
    // .log.1 has to be asked for. An empty list of endings means all files.
    const struct {
        std::vector<std::wstring> endings;
        std::vector<std::string> expected;
    } cases[] = {
        {{L".dmp"}, {"A.DMP"}},
        {{L".log", FromUtf8(FormatStringA(".log.%d", 1))}, {"b.log", "c.log.1"}},
        {{L".LOG"}, {"b.log"}},
        {{}, {"A.DMP", "b.log", "c.log.1", "e.txt"}},
        {{L".zip"}, {}},
    };
    for (const auto& c : cases) {
        // The stale entry must vanish, so a search that runs replaces the list. The return value
        // says whether anything was found, which makes false with an empty list a normal outcome.
        std::vector<std::wstring> found = {L"stale"};
        EXPECT_EQ(!c.expected.empty(), FindFilesByExtension(c.endings, W(dir.path()), found));
        EXPECT_EQ(c.expected, names(found));
        for (const std::wstring& f : found) EXPECT_EQ(0u, f.find(W(dir.path() + "/")));
    }
    // If the folder is missing, is a file or is an empty path, the list keeps what it had.
    std::vector<std::wstring> untouched = {L"keep"};
    EXPECT_FALSE(FindFilesByExtension({}, W(dir.sub("missing")), untouched));
    EXPECT_FALSE(FindFilesByExtension({}, W(dir.sub("e.txt")), untouched));
    EXPECT_FALSE(FindFilesByExtension({}, L"", untouched));
    EXPECT_EQ(std::vector<std::wstring>{L"keep"}, untouched);
}

TEST(FileSystem, ListLocalTreeIsBreadthFirst) {
    TempDir dir("tree");
    const std::string root = dir.sub("root");
    WriteFile(root + "/a.txt", "12345");
    WriteFile(root + "/d1/b.txt", "b");
    WriteFile(root + "/d1/d11/c.txt", "c");
    WriteFile(root + "/d1/d11/d111/deep.txt", "d");
    WriteFile(root + "/d2/e.txt", "e");
    fs::create_directory(root + "/d2/empty");
    WriteFile(dir.sub("outside/secret.txt"), "s");
    // Neither this link nor the file link may appear in the result. Following a folder link would
    // bring in files from outside the root, and could loop where a link points upwards.
    fs::create_directory_symlink(dir.sub("outside"), root + "/link_to_outside");
    fs::create_symlink(dir.sub("outside/secret.txt"), root + "/d1/link_to_file");
    const std::string not_utf8 = root + "/d1/\xff\xfe.txt";  // skipped and logged
    WriteFile(not_utf8, "n");

    std::vector<xfile_ptr> records;
    std::string text;
    ASSERT_TRUE(ListLocalTree(records, W(root), text, nullptr)) << text;
    const std::vector<std::string> rel = Relative(records, root);
    EXPECT_EQ(Sorted(rel), Sorted({"/a.txt", "/d1", "/d2", "/d1/b.txt", "/d1/d11", "/d2/e.txt", "/d2/empty",
                                   "/d1/d11/c.txt", "/d1/d11/d111", "/d1/d11/d111/deep.txt"}));

    // Depth never decreases, and children come in the order their folders were listed.
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < rel.size(); ++i) position[rel[i]] = i;
    for (std::size_t i = 1; i < rel.size(); ++i) EXPECT_LE(depth(rel[i - 1]), depth(rel[i])) << rel[i];
    // Which of d1 and d2 comes first is up to the file system, so the test compares two orderings:
    // if d1 was listed before d2, its children must come before those of d2 too.
    EXPECT_EQ(position["/d1"] < position["/d2"], position["/d1/b.txt"] < position["/d2/e.txt"]);

    for (const xfile_ptr& r : records) {
        const std::string p = ToUtf8(GetRelativePath(W(root), r->path));
        // In this tree the files end in .txt and the folders don't, so the name tells which type
        // to expect: 1 for a file, 0 for a folder.
        const bool is_file = p.find(".txt") != std::string::npos;
        EXPECT_EQ(is_file ? 1 : 0, r->type) << p;
        EXPECT_EQ(GetPathFileName(r->path), r->name);
    }
    EXPECT_EQ(5u, records[position["/a.txt"]]->size);
    // The skipped name doesn't fail the listing, so the program's default log is where it can be
    // seen. The name's raw bytes are written there unchanged.
    const std::string log = ReadFile(platform::ExecutableDir() + "LogZOzada/LogZOzada_" +
                                     platform::ExecutableFileName() + ".log");
    EXPECT_NE(std::string::npos, log.find("跳过名称不是UTF-8的文件:" + not_utf8));
}

TEST(FileSystem, ListLocalTreeStopsAndFails) {
    TempDir dir("tree2");
    WriteFile(dir.sub("r/d1/x"), "x");
    WriteFile(dir.sub("r/d2/y"), "y");
    WriteFile(dir.sub("file"), "f");

    std::vector<xfile_ptr> records;
    std::string text;
    int asked = 0;
    // The callback answers whether to stop, and says yes the first time. Stopping gives false with
    // an empty text, so a caller can tell it from a failure, and what was gathered so far stays in
    // the list.
    EXPECT_FALSE(ListLocalTree(records, W(dir.sub("r")), text, [&] { return ++asked == 1; }));
    EXPECT_EQ(1, asked);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(3u, records.size());  // the two folders and the children of the first

    const struct {
        std::string root;
        std::string ending;
    } failures[] = {{dir.sub("missing"), "不是一个合法的路径"}, {dir.sub("file"), "不是一个目录"}};
    for (const auto& f : failures) {
        // Cleared so that what is checked afterwards comes from this call.
        records.clear();
        text.clear();
        EXPECT_FALSE(ListLocalTree(records, W(f.root), text, nullptr));
        EXPECT_EQ(f.root + f.ending, text);
        EXPECT_TRUE(records.empty());
    }
}

TEST(FileSystem, ListLocalDirectoryVariants) {
    TempDir dir("list");
    WriteFile(dir.sub("f1"), "1");
    WriteFile(dir.sub("sub/f2"), "2");
    std::string backslashed = Backslashed(dir.path());

    // The folder lands in both lists: the records get the file and the folder, while the queue
    // gets just the folder still to be entered, with its path in forward slashes even though the
    // input had backslashes.
    std::deque<xfile_ptr> to_visit;
    std::vector<xfile_ptr> records;
    std::string text;
    ASSERT_TRUE(ListLocalDirectory(to_visit, W(backslashed), records, text)) << text;
    EXPECT_EQ(2u, records.size());
    ASSERT_EQ(1u, to_visit.size());
    EXPECT_EQ(W(dir.sub("sub")), to_visit.front()->path);

    records.clear();
    // The predicate names what to leave out, not what to keep: with IsFileEntry the file f1 is
    // dropped and the folder remains.
    ASSERT_TRUE(ListLocalDirectoryEx(W(dir.path()), records, text, IsFileEntry));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"sub", records[0]->name);

    records.clear();
    EXPECT_FALSE(ListLocalDirectory(to_visit, W(dir.sub("f1")), records, text));
    EXPECT_EQ(dir.sub("f1") + "不是一个目录", text);
}

TEST(FileSystem, RemoveFolderExceptImplKeepsTopLevelPaths) {
    TempDir dir("keep");
    const std::string folder = dir.sub("Private");
    WriteFile(folder + "/Desktop.ini", "keep me");
    WriteFile(folder + "/x.txt", "x");
    WriteFile(folder + "/sub/Desktop.ini", "not kept: below the top level");
    WriteFile(folder + "/sub/deeper/y.txt", "y");
    WriteFile(dir.sub("outside/z.txt"), "z");
    fs::create_directory_symlink(dir.sub("outside"), folder + "/link");

    FsErrorInfo error;
    // Entries to keep are looked up as text in backslash form among the direct children; the file
    // of the same name inside sub goes with its folder. The emptied folder itself stays, unlike
    // with RemoveFolderExcept.
    const std::set<std::wstring> keep = {W(Backslashed(folder + "/Desktop.ini"))};
    ASSERT_TRUE(RemoveFolderExceptImpl(W(folder), &error, keep)) << error.message;
    std::vector<std::string> left;
    for (fs::directory_iterator it(folder), end; it != end; ++it) left.push_back(it->path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"Desktop.ini"}, left);
    EXPECT_EQ("keep me", ReadFile(folder + "/Desktop.ini"));
    EXPECT_EQ("z", ReadFile(dir.sub("outside/z.txt")));  // the link went, not its target

    // A kept path written with "/" does not match.
    ASSERT_TRUE(RemoveFolderExceptImpl(W(folder), &error, {W(folder + "/Desktop.ini")}));
    EXPECT_FALSE(fs::exists(folder + "/Desktop.ini"));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(FileSystem, RemoveFolderExcept) {
    TempDir dir("rm");
    const std::string folder = dir.sub("tree");
    // On Linux, deleting a file depends on the rights of its folder, so the read-only mode of
    // ro.txt is no obstacle by itself. The folder locked is: without write permission an ordinary
    // user can't delete inner.txt, and the removal has to deal with that first.
    WriteFile(folder + "/ro.txt", "r");
    ::chmod((folder + "/ro.txt").c_str(), 0444);
    WriteFile(folder + "/locked/inner.txt", "i");
    ::chmod((folder + "/locked").c_str(), 0555);
    WriteFile(dir.sub("outside/z.txt"), "z");
    fs::create_directory_symlink(dir.sub("outside"), folder + "/link");

    FsErrorInfo error;
    // Old values are planted to show that success clears the record.
    error.code = 99;
    error.message = "stale";
    ASSERT_TRUE(RemoveFolderExcept(W(folder), &error)) << error.message;
    EXPECT_EQ(0, error.code);
    EXPECT_EQ("", error.message);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ("z", ReadFile(dir.sub("outside/z.txt")));

    // A failing removal reports the system's error number.
    const std::string too_long = dir.sub(std::string(300, 'n'));
    // A name of 300 characters is over the usual limit of 255, so the system refuses the path
    // itself. The error pointer may be left out, as the last call shows.
    EXPECT_FALSE(RemoveFolderExcept(W(too_long), &error));
    EXPECT_EQ(ENAMETOOLONG, error.code);
    EXPECT_FALSE(error.message.empty());
    EXPECT_FALSE(RemoveFolderExcept(W(too_long)));
}

TEST(FileSystem, Wrappers) {
    TempDir dir("wrap");
    std::string text;
    TessaryError record;

    EXPECT_TRUE(CreateDirs(W(dir.sub("a/b/c")), text));
    EXPECT_TRUE(fs::is_directory(dir.sub("a/b/c")));
    // Folders that already exist count as success, so callers may repeat the call.
    EXPECT_TRUE(CreateDirs(W(dir.sub("a/b/c")), text));
    EXPECT_TRUE(CreateDirsEx(W(Backslashed(dir.sub("x\\y"))), record));
    EXPECT_TRUE(fs::is_directory(dir.sub("x/y")));

    WriteFile(dir.sub("file"), "content");
    // A plain file stands where a folder is needed, so these calls can't succeed whatever rights
    // the user has.
    EXPECT_FALSE(CreateDirs(W(dir.sub("file/sub")), text));
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(CreateDirsEx(W(dir.sub("file/sub")), record));
    EXPECT_EQ(70000, record.code);
    EXPECT_FALSE(record.message.empty());

    // The answer has three values: 1 for present, 0 for absent and -1 when the check itself fails.
    // Compare it with a number, because -1 is true as a condition.
    EXPECT_EQ(1, IsPathExist(text, W(dir.sub("file"))));
    EXPECT_EQ(0, IsPathExist(text, W(dir.sub("nothing"))));
    EXPECT_EQ(-1, IsPathExist(text, W(dir.sub(std::string(300, 'n')))));
    EXPECT_TRUE(PathExists(W(dir.sub("a"))));
    EXPECT_FALSE(PathExists(W(dir.sub("nothing"))));
    // The link's target is missing, so a check that follows links would say no; PathExists looks
    // at the link itself.
    fs::create_symlink(dir.sub("nothing"), dir.sub("dangling"));
    EXPECT_TRUE(PathExists(W(dir.sub("dangling"))));  // the name is taken

    EXPECT_TRUE(RemoveAllPath(text, W(dir.sub("a"))));
    EXPECT_FALSE(fs::exists(dir.sub("a")));
    EXPECT_TRUE(RemoveAllPathEx(record, W(dir.sub("x"))));
    EXPECT_FALSE(fs::exists(dir.sub("x")));
    // The record may still hold 70000 from the failed CreateDirsEx, so it is reset to prove that
    // this call sets the code.
    record = TessaryError();
    EXPECT_FALSE(RemoveAllPathEx(record, W(dir.sub(std::string(300, 'n')))));
    EXPECT_EQ(70000, record.code);

    FILE* f = OpenLocalFile(W(Backslashed(dir.sub("file"))), "rb");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    // fopen in read mode can open a folder on Linux without complaint, so the refusal has to come
    // from the helper.
    EXPECT_EQ(nullptr, OpenLocalFile(W(dir.path()), "rb"));
    EXPECT_EQ(nullptr, OpenLocalFile(W(dir.sub("nothing")), "rb"));
}

TEST(FileSystem, RenameInPlace) {
    TempDir dir("rename");
    WriteFile(dir.sub("d/old.txt"), "old");
    WriteFile(dir.sub("d/taken.txt"), "taken");
    TessaryError record;

    // The second argument is a bare name, joined to the folder of the first.
    ASSERT_TRUE(RenameInPlace(W(dir.sub("d/old.txt")), L"新.txt", record));
    EXPECT_EQ("old", ReadFile(dir.sub("d/新.txt")));
    // A file already at the new name is replaced.
    ASSERT_TRUE(RenameInPlace(W(dir.sub("d/新.txt")), L"taken.txt", record));
    EXPECT_EQ("old", ReadFile(dir.sub("d/taken.txt")));
    EXPECT_EQ(0, record.code);

    // A new name may not lead out of the folder: both kinds of separator, the dot names and the
    // empty name are refused, and the disk stays as it was.
    for (const wchar_t* bad : {L"../escaped.txt", L"sub/x", L"a\\b", L"..", L".", L""}) {
        record = TessaryError();
        EXPECT_FALSE(RenameInPlace(W(dir.sub("d/taken.txt")), bad, record)) << ToUtf8(bad);
        EXPECT_EQ(70000, record.code);
        EXPECT_FALSE(record.message.empty());
    }
    EXPECT_EQ("old", ReadFile(dir.sub("d/taken.txt")));
    EXPECT_FALSE(fs::exists(dir.sub("escaped.txt")));

    record = TessaryError();
    EXPECT_FALSE(RenameInPlace(W(dir.sub("d/missing")), L"y", record));
    EXPECT_EQ(70000, record.code);
}

TEST(FileSystem, CopyFileFailIfExists) {
    TempDir dir("copy");
    WriteFile(dir.sub("src"), "data");
    WriteFile(dir.sub("dst_taken"), "taken");
    TessaryError record;
    // The target comes before the source in the argument list.
    ASSERT_TRUE(CopyFileFailIfExists(record, W(dir.sub("dst")), W(dir.sub("src"))));
    EXPECT_EQ("data", ReadFile(dir.sub("dst")));

    EXPECT_FALSE(CopyFileFailIfExists(record, W(dir.sub("dst_taken")), W(dir.sub("src"))));
    EXPECT_EQ(70000, record.code);
    EXPECT_EQ("taken", ReadFile(dir.sub("dst_taken")));

    // A link as the source is refused even though it leads to a readable file, and no target is
    // left behind.
    fs::create_symlink(dir.sub("src"), dir.sub("link"));
    record = TessaryError();
    EXPECT_FALSE(CopyFileFailIfExists(record, W(dir.sub("via_link")), W(dir.sub("link"))));
    EXPECT_EQ(70000, record.code);
    EXPECT_FALSE(fs::exists(dir.sub("via_link")));
}

TEST(FileSystem, CalcFileSha1) {
    TempDir dir("calc");
    std::string data(70000, '\0');
    // 251 is prime, so the pattern doesn't line up with blocks of a power-of-two size, and a block
    // read twice or out of place would change the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    WriteFile(dir.sub("f70000"), data);
    WriteFile(dir.sub("empty"), "");

    std::string hex;
    std::string text;
    ASSERT_TRUE(CalcFileSha1(W(dir.sub("f70000")), hex, text)) << text;
    EXPECT_EQ(corvane_test::Sha1Hex(data), hex);
    ASSERT_TRUE(CalcFileSha1(W(dir.sub("empty")), hex, text));
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex);

    // The output is written on success alone: neither a missing path nor a folder may alter it.
    hex = "unchanged";
    EXPECT_FALSE(CalcFileSha1(W(dir.sub("missing")), hex, text));
    EXPECT_EQ("路径过长或文件系统错误,无法处理:" + dir.sub("missing"), text);
    EXPECT_FALSE(CalcFileSha1(W(dir.path()), hex, text));
    EXPECT_EQ("unchanged", hex);
}

}  // namespace

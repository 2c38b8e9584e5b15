/*
 * Checks reading and writing of INI files, comparing returned values as well as the exact bytes on
 * disk. Lookups ignore case, trim blanks and fall back to a default, and results are cut to a
 * buffer size given by the caller. Writes must leave unrelated lines, line endings and the file's
 * encoding as they were.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace ini = platform::ini;

namespace {

// "dir" is declared before "path" because members are initialized in that order and the path is
// built from the folder. The default "DEF" lets a test tell a missing key from an empty value.
class IniTest : public ::testing::Test {
protected:
    corvane_test::TempDir dir{"ini"};
    std::string path = dir.sub("a.ini");
    std::wstring Read(const std::wstring& s, const std::wstring& k, const std::wstring& def = L"DEF",
                      std::size_t size = ini::kDefaultBufferSize) {
        return ini::ReadString(s, k, def, size, path);
    }
};

TEST_F(IniTest, ReadSemantics) {
    corvane_test::WriteFile(path,
                            "; comment=1\r\n"
                            "top=before any section\r\n"
                            "[ Main ]\r\n"
                            "  Name  =  padded value \t\r\n"
                            "quoted=\"  kept  \"\r\n"
                            "single='x'\r\n"
                            "half=\"open\r\n"
                            "empty=\r\n"
                            "novalue\r\n"
                            "name=second one ignored\r\n"
                            "[Other]\n"
                            "k=v\n"
                            "[main]\n"
                            "late=in a repeated section\n");
    // The first match wins, both for the doubled "name" key and for the repeated [main] section,
    // so "late" is not found. One matching pair of quotes is removed and protects the blanks
    // inside, but a lone quote stays. A line without "=" counts as missing, and an empty section
    // name does not reach keys above the first section.
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* expected;
    } cases[] = {
        {L"main", L"NAME", L"padded value"},
        {L"Main", L"quoted", L"  kept  "},
        {L"Main", L"single", L"x"},
        {L"Main", L"half", L"\"open"},
        {L"Main", L"empty", L""},
        {L"Main", L"novalue", L"DEF"},
        {L"Main", L"missing", L"DEF"},
        {L"Main", L"late", L"DEF"},
        {L"Missing", L"k", L"DEF"},
        {L"", L"top", L"DEF"},
        {L"other", L"K", L"v"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, Read(c.section, c.key)) << c.section << L"/" << c.key;
    EXPECT_EQ(L"x", Read(L"Main", L"missing", L"x  \t"));  // the default loses trailing blanks
    EXPECT_EQ(L"  x", Read(L"Main", L"missing", L"  x"));
    EXPECT_EQ(L"DEF", ini::ReadString(L"s", L"k", L"DEF", 260, dir.sub("none.ini")));
}

TEST_F(IniTest, BufferSizeLimitsTheResult) {
    std::wstring long_value(300, L'字');
    ASSERT_TRUE(ini::WriteString(L"S", L"k", long_value, path));
    // The size counts a terminator: the default leaves 259 of the 300 characters, 3 leaves two,
    // and 1 or 0 leave none. Defaults are cut the same way, so "DEF" becomes "DE".
    EXPECT_EQ(259u, Read(L"S", L"k").size());
    EXPECT_EQ(L"字字", Read(L"S", L"k", L"", 3));
    EXPECT_EQ(L"", Read(L"S", L"k", L"", 1));
    EXPECT_EQ(L"", Read(L"S", L"k", L"", 0));
    EXPECT_EQ(L"DE", Read(L"S", L"missing", L"DEF", 3));
}

TEST_F(IniTest, WriteKeepsOtherLinesAndReplacesInPlace) {
    corvane_test::WriteFile(path, "; mine\n[A]\nx=1\n\n[B]\ny=2\n");
    // Section and key match without regard to case, and the line keeps its old spelling: the
    // result is "x=10", not "X=10".
    ASSERT_TRUE(ini::WriteString(L"a", L"X", L"10", path));
    // A new key goes behind the last key of its section, before the blank line, whereas a new
    // section goes to the end of the file.
    ASSERT_TRUE(ini::WriteString(L"A", L"z", L"3", path));
    ASSERT_TRUE(ini::WriteString(L"C", L"w", L" 4 ", path));
    EXPECT_EQ("; mine\n[A]\nx=10\nz=3\n\n[B]\ny=2\n[C]\nw= 4 \n", corvane_test::ReadFile(path));
    EXPECT_EQ(L"4", Read(L"C", L"w"));
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B", L"C"}), ini::SectionNames(path));
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"z"}), ini::KeyNames(L"A", path));

    ASSERT_TRUE(ini::DeleteKey(L"A", L"x", path));
    ASSERT_TRUE(ini::DeleteSection(L"B", path));
    // Deleting from a section that does not exist succeeds and changes nothing.
    ASSERT_TRUE(ini::DeleteKey(L"Nope", L"x", path));
    EXPECT_EQ("; mine\n[A]\nz=3\n\n[C]\nw= 4 \n", corvane_test::ReadFile(path));
}

TEST_F(IniTest, NewFileIsUtf8WithCrLfAndUtf16FilesStayUtf16) {
    ASSERT_TRUE(ini::WriteString(L".ShellClassInfo", L"IconFile", L"/opt/程序", path));
    EXPECT_EQ("[.ShellClassInfo]\r\nIconFile=/opt/程序\r\n", corvane_test::ReadFile(path));

    std::string wide_path = dir.sub("w.ini");
    std::string utf16("\xFF\xFE", 2);
    // Builds UTF-16 little-endian text by hand: each ASCII character is followed by a zero byte,
    // after the FF FE mark.
    for (char c : std::string("[S]\r\nk=v\r\n")) utf16 += std::string(1, c) + std::string(1, '\0');
    corvane_test::WriteFile(wide_path, utf16);
    EXPECT_EQ(L"v", ini::ReadString(L"S", L"k", L"", 260, wide_path));
    ASSERT_TRUE(ini::WriteString(L"S", L"k", L"w", wide_path));
    std::string bytes = corvane_test::ReadFile(wide_path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(std::string("\xFF\xFE", 2), bytes.substr(0, 2));
    EXPECT_EQ(L"w", ini::ReadString(L"S", L"k", L"", 260, wide_path));
}

TEST_F(IniTest, WriteFailures) {
    EXPECT_FALSE(ini::WriteString(L"S", L"k", L"v", dir.sub("no/such/dir/a.ini")));
    // Written as is, the line break would start a new section in the file. Likewise "]" would end
    // a section name early and "=" would split a key.
    EXPECT_FALSE(ini::WriteString(L"S", L"k", L"line\n[Injected]", path));
    EXPECT_FALSE(ini::WriteString(L"S]", L"k", L"v", path));
    EXPECT_FALSE(ini::WriteString(L"S", L"a=b", L"v", path));
    EXPECT_EQ("", corvane_test::ReadFile(path));
}

}  // namespace

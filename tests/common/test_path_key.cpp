/*
 * Checks path comparison through one table whose rows give a folder, a path and the two expected
 * relations, equal and strictly below. A single loop puts every row through PathKey objects and
 * through the static calls on raw text, so both ways in must agree. Rows of pure ASCII run again
 * through PathKeyA, and a last test pins the key text itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/PathKey.h"

namespace {

struct Case {
    const wchar_t* folder;
    const wchar_t* path;
    // No row sets both flags. Both are false for /a/b and /a/bc, which share a text prefix but not
    // a folder.
    bool equals;
    bool under;  // path strictly below folder
};

// Generic form, A-Z folding only, separator runs and a closing "/" ignored, the root "/" holds
// every absolute path.
const Case kCases[] = {
    {L"/a/b", L"/a/b", true, false},
    {L"/a/b", L"/A/B", true, false},
    {L"/a/b/", L"/a/b", true, false},
    {L"/a/b", L"/a/b//", true, false},
    {L"\\a\\b", L"/a/b", true, false},
    {L"/a/b", L"/a/b/c", false, true},
    {L"/A/b/", L"/a/B/c/d", false, true},
    {L"\\a\\b", L"/a/b/c", false, true},
    {L"/a/b", L"/a/bc", false, false},
    {L"/a/b", L"/a", false, false},
    {L"/a/b/c", L"/a/b", false, false},
    {L"/", L"/", true, false},
    {L"/", L"/a", false, true},
    {L"//", L"/a/b", false, true},
    {L"/", L"a", false, false},
    {L"", L"", true, false},
    {L"", L"/a", false, false},
    {L"/a", L"", false, false},
    {L"/\u00c4", L"/\u00e4", false, false},  // only A-Z fold
    {L"/\u00c4", L"/\u00c4/x", false, true},
    {L"/a//b", L"/a/b", true, false},        // a run of separators is one
    {L"C:\\\\Data\\\\", L"C:\\Data\\\\\\sub", false, true},
};

TEST(PathKey, TableOfRelations) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::wstring(c.folder) + L" | " + c.path);
        const PathKey folder(c.folder);
        const PathKey path(c.path);
        EXPECT_EQ(c.equals, path.equals(folder));
        EXPECT_EQ(c.equals, PathKey::Equals(c.folder, c.path));
        EXPECT_EQ(c.under, path.under(folder));
        EXPECT_EQ(c.under, PathKey::Under(c.folder, c.path));
        // An empty folder holds nothing, not even the empty path: that row has equals true, yet
        // at_or_below must be false.
        const bool at_or_below = !folder.empty() && (c.equals || c.under);
        EXPECT_EQ(at_or_below, path.at_or_below(folder));
        EXPECT_EQ(at_or_below, PathKey::AtOrBelow(c.folder, c.path));
        // Narrow texts follow the same rules.
        std::string nf, np;
        // 0x7F marks a character outside ASCII, and a row holding one skips the narrow checks.
        for (const wchar_t* p = c.folder; *p; ++p) nf.push_back(*p < 0x80 ? char(*p) : '\x7f');
        for (const wchar_t* p = c.path; *p; ++p) np.push_back(*p < 0x80 ? char(*p) : '\x7f');
        if (nf.find('\x7f') == std::string::npos && np.find('\x7f') == std::string::npos) {
            EXPECT_EQ(c.equals, PathKeyA::Equals(nf, np));
            EXPECT_EQ(c.under, PathKeyA::Under(nf, np));
        }
    }
}

TEST(PathKey, KeyTextIsGenericFoldedWithoutClosingSlash) {
    EXPECT_EQ(L"/docs/a b/x.txt", PathKey(L"\\Docs\\A b\\\\X.TXT\\").text());
    // The root keeps its slash; without it, its key would match that of the empty path.
    EXPECT_EQ(L"/", PathKey(L"///").text());
    EXPECT_EQ(L"", PathKey(L"").text());
}

}  // namespace

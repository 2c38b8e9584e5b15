// Markup parsing and escaping, validator rules, attribute values: tables of cases.
#include <gtest/gtest.h>

#include "platform/skin/controls.h"
#include "platform/skin/markup.h"
#include "tests/support/wide_text.h"

using namespace skin;
using corvane_test::W;

namespace {

// Builds the run a case expects. A link index of 0 or more also sets underline, so Text(L"here",
// 0, 0) stands for link 0, underlined, in the default colour; -1 means no link.
MarkupRun Text(const std::wstring& t, ARGB color = 0, int link = -1, bool underline = false) {
    MarkupRun r;
    r.text = t;
    r.color = color;
    r.link = link;
    r.underline = underline || link >= 0;
    return r;
}
// The width of a gap sits in its own field and the text stays empty, so gaps never mix with the
// characters around them.
MarkupRun Gap(int n) {
    MarkupRun r;
    r.kind = MarkupRun::kGap;
    r.gap = n;
    return r;
}

// Whole runs are compared, so a case also fails on a stray colour, link or style. A colour of six
// digits gets full alpha, #0000ff giving 0xFF0000FF. Only a doubled opening bracket collapses:
// "<<a>>" becomes "<a>>", with both closing brackets kept.
TEST(SkinMarkup, ParsesTheTags) {
    struct Case {
        std::wstring in;
        std::vector<MarkupRun> runs;
    } cases[] = {
        {L"plain", {Text(L"plain")}},
        {L"a<x 10>b", {Text(L"a"), Gap(10), Text(L"b")}},
        {L"{x 4}b", {Gap(4), Text(L"b")}},
        {L"<c #ff0000ff>blue</c> x", {Text(L"blue", 0xFF0000FF), Text(L" x")}},
        {L"<c #0000ff>blue</c>", {Text(L"blue", 0xFF0000FF)}},
        {L"go <a>here</a>", {Text(L"go "), Text(L"here", 0, 0)}},
        {L"<b>B</b>", {[] { auto r = Text(L"B"); r.bold = true; return r; }()}},
        // Unknown or malformed tags stay text.
        {L"<q>x</q>", {Text(L"<q>x</q>")}},
        {L"<x ab>", {Text(L"<x ab>")}},
        {L"a < b", {Text(L"a < b")}},
        {L"</c>", {Text(L"</c>")}},
        // Escaped brackets are literal.
        {L"<<a>>", {Text(L"<a>>")}},
        {L"{{c #fff}}", {Text(L"{c #fff}}")}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseMarkup(c.in).runs, c.runs) << c.in;
}

// An <a> with nothing after its name uses its own text as the target, so the first link gives
// "one". Targets are stored in order of appearance, and a run's link field is the index into that
// list.
TEST(SkinMarkup, LinksCarryTheirTargets) {
    MarkupText m = ParseMarkup(L"<a>one</a> and <a http://x/>two</a>");
    ASSERT_EQ(m.links.size(), 2u);
    EXPECT_EQ(m.links[0], L"one");
    EXPECT_EQ(m.links[1], L"http://x/");
}

TEST(SkinMarkup, EscapedOutsideTextShowsLiterally) {
    // Names and messages from outside never become links or colours.
    const std::wstring outside[] = {L"<a>", L"report <c #ff0000>x</c>.txt", L"{a}b{/a}", L"<<", L"a<x 10>b",
                                    W("文件<i logo.png>")};
    // The bold tag around the text is real markup, so the parser is at work. One single run
    // holding exactly t then proves that nothing inside t was taken as a tag, since any tag would
    // split the run or drop characters.
    for (const auto& t : outside) {
        MarkupText m = ParseMarkup(L"<b>" + EscapeMarkup(t) + L"</b>");
        EXPECT_TRUE(m.links.empty()) << t;
        ASSERT_EQ(m.runs.size(), 1u) << t;
        EXPECT_EQ(m.runs[0].kind, MarkupRun::kText);
        EXPECT_EQ(m.runs[0].text, t);
        EXPECT_EQ(m.runs[0].color, 0u);
        EXPECT_EQ(MarkupPlainText(EscapeMarkup(t)), t);
    }
}

TEST(SkinMarkup, ParagraphsBreakLines) {
    // Each closing p adds a line break, the last one included, so two paragraphs give two breaks
    // and the text ends in one.
    EXPECT_EQ(MarkupPlainText(W("{p}请输入6-32位{/p}{p}不包含空字符{/p}")), W("请输入6-32位\n不包含空字符\n"));
}

// Bounds are doubles, so one kind of rule covers both whole hours and a fraction such as 0.0001.
ValidationRule Range(double min, double max) {
    ValidationRule r;
    r.kind = ValidationRule::kRange;
    r.min = min;
    r.max = max;
    return r;
}

// The flags default to off, so a plain pattern is case-sensitive and has no separate check for
// empty text.
ValidationRule Pattern(const std::wstring& pattern, bool ignore_case = false, bool required = false) {
    ValidationRule r;
    r.kind = ValidationRule::kRegex;
    r.pattern = pattern;
    r.ignore_case = ignore_case;
    r.required = required;
    return r;
}

// The lower bound belongs to the range and the upper one does not: with 0 to 24, "0" passes and
// "24" is refused. Text that is not wholly a number, such as "1x" or the empty string, is reported
// apart from a number out of range.
TEST(SkinValidator, RangesRefuseExactlyAtTheirBounds) {
    // The rules are locals outside the table because the cases hold pointers to them, and they
    // must outlive the loop.
    ValidationRule hours = Range(0, 24);
    ValidationRule speed = Range(0.0001, 1e12);
    struct Case {
        const ValidationRule* rule;
        std::wstring text;
        ValidationResult want;
    } cases[] = {
        {&hours, L"0", ValidationResult::kOk},          {&hours, L"23", ValidationResult::kOk},
        {&hours, L"24", ValidationResult::kOutOfRange}, {&hours, L"-1", ValidationResult::kOutOfRange},
        {&hours, L"", ValidationResult::kNotNumber},    {&hours, L"1x", ValidationResult::kNotNumber},
        {&speed, L"0", ValidationResult::kOutOfRange},  {&speed, L"0.0001", ValidationResult::kOk},
        {&speed, L"5", ValidationResult::kOk},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidateText(*c.rule, c.text), c.want) << c.text;
}

TEST(SkinValidator, PatternsAndRequiredText) {
    // Accepts text containing an @ or a dot, or eleven digits starting with 1 and then 3 to 8.
    // "13812345678" passes the second branch; "12345678901" fails on its second digit. As the text
    // is required, empty input gives kEmpty, not kNoMatch.
    ValidationRule user = Pattern(L"^[\\s\\S]*[@.]+[\\s\\S]*$|^[1][3-8]{1}[0-9]{9}$", true, true);
    // Both ends of the length count: 5 and 33 characters fail, 6 pass. "123 456" is long enough
    // but fails on its space.
    ValidationRule pwd = Pattern(L"^[^\\s]{6,32}$");
    // An unclosed group and set do not compile as a regex; the validator has to report that as a
    // result of its own.
    ValidationRule broken = Pattern(L"([");
    struct Case {
        const ValidationRule* rule;
        std::wstring text;
        ValidationResult want;
    } cases[] = {
        {&user, L"", ValidationResult::kEmpty},          {&user, L"a@b.cn", ValidationResult::kOk},
        {&user, L"13812345678", ValidationResult::kOk},  {&user, L"12345678901", ValidationResult::kNoMatch},
        {&user, L"bob", ValidationResult::kNoMatch},     {&pwd, L"12345", ValidationResult::kNoMatch},
        {&pwd, L"123456", ValidationResult::kOk},        {&pwd, L"123 456", ValidationResult::kNoMatch},
        {&pwd, std::wstring(33, L'a'), ValidationResult::kNoMatch},
        {&broken, L"x", ValidationResult::kBadPattern},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidateText(*c.rule, c.text), c.want) << c.text;
}

// Covers the accepted spellings: leading blanks, a # or 0x prefix, and six digits without alpha,
// which become opaque. A rectangle with three numbers gets 0 for the fourth, and attribute values
// may stand in single or double quotes.
TEST(SkinAttributes, ValuesParse) {
    EXPECT_EQ(ParseColor(L"#ff1899eb"), 0xFF1899EBu);
    EXPECT_EQ(ParseColor(L"  #1899eb"), 0xFF1899EBu);
    EXPECT_EQ(ParseColor(L"0x801899eb"), 0x801899EBu);
    EXPECT_EQ(ParseColor(L"none"), 0u);
    EXPECT_EQ(ParseRect(L"1,2,3"), CDuiRect(1, 2, 3, 0));
    std::vector<std::pair<CDuiString, CDuiString>> attrs;
    ASSERT_TRUE(ParseAttributeList(L"file='a b.png' corner=\"1,2,3,4\"", &attrs));
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].second, L"a b.png");
    attrs.clear();
    EXPECT_FALSE(ParseAttributeList(L"file='unclosed", &attrs));
}

TEST(SkinEdit, InputFilterKeepsDigitsAndLength) {
    CEditUI e;
    e.SetNumberOnly(true);
    e.SetMaxChar(2);
    // Letters go before the length is cut: "1a2b3" becomes "123" and then "12". Cutting to two
    // first would leave only "1".
    EXPECT_EQ(e.FilterInput(L"1a2b3"), L"12");
    e.SetNumberOnly(false);
    // Here 0 means no limit, as both letters survive; the line break is dropped because of the
    // edit, not the length.
    e.SetMaxChar(0);
    EXPECT_EQ(e.FilterInput(L"a\nb"), L"ab");
    e.SetPasswordMode(true);
    e.SetText(L"abc");
    // The masked text keeps one character for each typed one, but shows none of the password.
    EXPECT_EQ(e.GetDisplayText().size(), 3u);
    EXPECT_EQ(e.GetDisplayText().find(L'a'), std::wstring::npos);
}

}  // namespace

/*
 * Checks small helpers against tables of inputs and expected results: the icon path for a file
 * extension, the tests for e-mail addresses and mobile numbers, and the pixel buffer of an alpha
 * bitmap. The icon test passes Lookup in as its string table, so no skin has to be loaded. The
 * tests share no changing state and can run in any order. Most rows sit at the edge of a rule, so
 * a changed row means a changed rule for callers.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "corvane/ui/helpers/AlphaBitmap.h"
#include "corvane/ui/helpers/FileTypeIcon.h"

namespace {

// The string table's icon entries.
std::wstring Lookup(const std::wstring& id) {
    // Folder entries end in a slash because the helper's result is the folder text followed
    // directly by the file name.
    static const std::map<std::wstring, std::wstring> table = {
        {L"ICON_SMALL", L"image/SmallIcon/"},        {L"ICON_LARGER", L"image/LargerIcon/"},
        {L"ICON_SMALL_NEW", L"image_new/SmallIconNew/"}, {L"ICON_LARGER_NEW", L"image_new/LargerIconNew/"},
        {L"ICON_TEXT", L"icon_text.png"},   {L"ICON_WORD", L"icon_word.png"},   {L"ICON_EXCEL", L"icon_excel.png"},
        {L"ICON_PPT", L"icon_ppt.png"},     {L"ICON_ZIP", L"icon_zip.png"},     {L"ICON_IMAGE", L"icon_image.png"},
        {L"ICON_VIDEO", L"icon_video.png"}, {L"ICON_MUSIC", L"icon_music.png"}, {L"ICON_PDF", L"icon_pdf.png"},
        {L"ICON_HTML", L"icon_html.png"},   {L"ICON_EXE", L"icon_exe.png"},     {L"ICON_IPA", L"icon_ipa.png"},
        {L"ICON_APK", L"icon_apk.png"},     {L"ICON_OTHER", L"icon_other.png"},
    };
    // An unknown id gives an empty string, which the icon helper has to take as a missing entry.
    auto it = table.find(id);
    return it == table.end() ? std::wstring() : it->second;
}

}  // namespace

// The kind picks the folder: 0 small, 1 larger, 2 new small, 3 new larger. The extension picks the
// file, ignoring ASCII case. So kind 2 with ".DOCX" joins "image_new/SmallIconNew/" and
// "icon_word.png". An unknown extension falls back to the general icon, while an unknown kind
// gives an empty path.
TEST(FileTypeIcon, KindFolderAndTypeImage) {
    const struct {
        int kind;
        const wchar_t* ext;
        const wchar_t* icon;
    } cases[] = {
        {2, L".DOCX", L"image_new/SmallIconNew/icon_word.png"},
        {2, L".docx", L"image_new/SmallIconNew/icon_word.png"},
        {0, L".txt", L"image/SmallIcon/icon_text.png"},
        {1, L".Log", L"image/LargerIcon/icon_text.png"},
        {3, L".xlsb", L"image_new/LargerIconNew/icon_excel.png"},
        {0, L".pps", L"image/SmallIcon/icon_ppt.png"},
        {0, L".7z", L"image/SmallIcon/icon_zip.png"},
        {0, L".PSD", L"image/SmallIcon/icon_image.png"},
        {0, L".dat", L"image/SmallIcon/icon_video.png"},
        {0, L".ape", L"image/SmallIcon/icon_music.png"},
        {0, L".pdf", L"image/SmallIcon/icon_pdf.png"},
        {0, L".xml", L"image/SmallIcon/icon_html.png"},
        {0, L".exe", L"image/SmallIcon/icon_exe.png"},
        {0, L".ipa", L"image/SmallIcon/icon_ipa.png"},
        {0, L".apk", L"image/SmallIcon/icon_apk.png"},
        // The other office suite's documents.
        {0, L".wps", L"image/SmallIcon/icon_word.png"},
        {0, L".et", L"image/SmallIcon/icon_excel.png"},
        // Anything else, an empty extension, one without its dot, a non-ASCII capital.
        {0, L".unknown", L"image/SmallIcon/icon_other.png"},
        {0, L"", L"image/SmallIcon/icon_other.png"},
        {0, L"txt", L"image/SmallIcon/icon_other.png"},
        {0, L".TXT\u0130", L"image/SmallIcon/icon_other.png"},
        // Unknown kinds give nothing.
        {4, L".docx", L""},
        {-1, L".docx", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.icon, GetFileTypeIcon(c.kind, c.ext, Lookup)) << c.kind << " " << c.ext;
    }
    // Without the size's folder in the string table there is no image.
    EXPECT_EQ(L"", GetFileTypeIcon(0, L".txt", [](const std::wstring&) { return std::wstring(); }));
    // A default-constructed lookup must give an empty path too, so the helper cannot call it
    // unchecked.
    EXPECT_EQ(L"", GetFileTypeIcon(0, L".txt", UiStringLookup()));
}

// The whole text has to be an address: surrounding spaces are refused, not trimmed. Dots may not
// lead, trail or double on either side of the "@", and the last domain label needs at least two
// characters and may not be all digits.
TEST(InputChecks, EmailAddresses) {
    const struct {
        const wchar_t* text;
        bool email;
    } cases[] = {
        {L"user_01@example.cn", true},
        {L"user@example.com", true},
        {L"USER@EXAMPLE.NET", true},
        // Refused by the older, narrower rule, which users do have:
        {L"first.last@example.com", true},         // a dot before "@"
        {L"first-last@example.com", true},         // a hyphen before "@"
        {L"name+tag@example.com", true},           // a plus sign
        {L"user@mail.example.com.cn", true},       // sub-domains
        {L"user@example.photography", true},       // a long top-level domain
        {L"user@example.io", true},                // another top-level domain
        {L"user@my-company.org", true},            // a hyphen in the domain
        {L"o'brien@example.ie", true},
        {L"张三@例子.中国", true},                 // internationalised names
        {L"user@example.xn--fiqs8s", true},
        {L"", false},
        {L"plainaddress", false},
        {L"@example.com", false},
        {L"user@", false},
        {L"user@example", false},
        {L"user@.example.com", false},
        {L"user@example..com", false},
        {L"user@example.com.", false},
        {L".user@example.com", false},
        {L"user.@example.com", false},
        {L"us..er@example.com", false},
        {L"user@-example.com", false},
        {L"user@example-.com", false},
        {L"user@exa mple.com", false},
        {L" user@example.com", false},
        {L"user@example.com ", false},
        {L"user@@example.com", false},
        {L"us@er@example.com", false},
        {L"user@example.c", false},
        {L"user@example.123", false},
        {L"user@127.0.0.1", false},
        {L"user@[127.0.0.1]", false},
        {L"a\"b@example.com", false},
        {L"user@example_x.com", false},
        {L"user\u3000@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.email, IsEmailAddress(c.text)) << c.text;

    // The longest legal parts pass together: 64 characters before the "@" and a label of 63. One
    // more character in either is refused.
    const std::wstring label63(63, L'a');
    EXPECT_TRUE(IsEmailAddress(std::wstring(64, L'a') + L"@" + label63 + L".com"));
    EXPECT_FALSE(IsEmailAddress(std::wstring(65, L'a') + L"@example.com"));
    EXPECT_FALSE(IsEmailAddress(L"user@" + label63 + L"a.com"));
    // Four labels of 63 with their dots make 256 characters, and "u@" and "com" bring the text to
    // 261. Each label is legal by itself, so only the total length can refuse it.
    std::wstring long_domain;
    for (int i = 0; i < 4; ++i) long_domain += label63 + L".";
    EXPECT_FALSE(IsEmailAddress(L"u@" + long_domain + L"com"));  // over 254 in all
}

// A number is exactly eleven ASCII digits starting with 1. The second digit is free, as
// "10000000000" shows; country prefixes, spaces and full-width digits are refused.
TEST(InputChecks, MobileNumbers) {
    const struct {
        const wchar_t* text;
        bool mobile;
    } cases[] = {
        {L"13812345678", true},
        {L"19900000000", true},
        {L"10000000000", true},
        {L"1381234567", false},
        {L"138123456789", false},
        {L"23812345678", false},
        {L"+8613812345678", false},
        {L"8613812345678", false},
        {L"138 1234 5678", false},
        {L" 13812345678", false},
        {L"1381234567a", false},
        {L"１３８１２３４５６７８", false},
        {L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.mobile, IsMobileNumber(c.text)) << c.text;
}

TEST(AlphaBitmap, BottomUpThirtyTwoBitPixels) {
    std::uint32_t* bits = nullptr;
    auto bitmap = CreateAlphaBitmap(10, 5, &bits);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(50u, bitmap->pixel_count());
    // The out pointer refers to the bitmap's own storage, not a copy, so it is valid only while
    // the bitmap lives.
    ASSERT_EQ(bitmap->bits(), bits);
    for (std::size_t i = 0; i < bitmap->pixel_count(); ++i) EXPECT_EQ(0u, bits[i]);
    // The first pixel in memory is the bottom-left one; the last the top-right one.
    EXPECT_EQ(&bits[0], &bitmap->at(0, 4));
    // Row y starts at (height - 1 - y) * width. For (9, 0) that is 4 * 10 + 9 = 49, and for (0, 3)
    // it is 1 * 10 = 10.
    EXPECT_EQ(&bits[49], &bitmap->at(9, 0));
    EXPECT_EQ(&bits[10], &bitmap->at(0, 3));

    // Zero and negative sides are refused, and so are overlong ones, even where the pixel count is
    // modest: 16385 by 1 fails.
    for (auto [w, h] : {std::pair{0, 5}, {10, 0}, {-1, 5}, {10, -3}, {16385, 1}, {1, 1 << 20}}) {
        // A non-null start value, never dereferenced, proves that a refused size clears the out
        // pointer instead of leaving it alone.
        bits = reinterpret_cast<std::uint32_t*>(1);
        EXPECT_EQ(nullptr, CreateAlphaBitmap(w, h, &bits)) << w << "x" << h;
        EXPECT_EQ(nullptr, bits);
    }
}

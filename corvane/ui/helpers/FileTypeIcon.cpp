/*
 * Builds the skin image path for a file type and checks whether typed text has the form of an
 * e-mail address or a mobile number. The icon path joins two strings from the caller's lookup, one
 * for the size and one for the type. The address check splits the text at "@", runs both halves
 * through DotRuns and then applies the stricter domain rules. Nothing here keeps state between
 * calls.
 */
#include "corvane/ui/helpers/FileTypeIcon.h"

#include <cstddef>
#include <cstdint>

namespace {

// Each extension list ends with nullptr, which stops the search. Entries must be lower-case and
// carry the dot, since only the extension being looked up is folded.
struct TypeRow {
    const wchar_t* string_id;
    const wchar_t* const* extensions;
};

// Rows are tried in order; the first match wins. The other office suite's documents (.wps,
// .wpt, .et, .ett) go with Word and Excel.
const wchar_t* const kText[] = {L".txt", L".chm", L".csv", L".php", L".cpp", L".h", L".cs", L".css",
                                L".js", L".py", L".pyc", L".jsp", L".java", L".c", L".theme", L".log",
                                nullptr};
const wchar_t* const kWord[] = {L".doc", L".docx", L".rtf", L".docm", L".dotm", L".dotx", L".dot",
                                L".wps", L".wpt", nullptr};
const wchar_t* const kExcel[] = {L".xls", L".xlsx", L".xlsm", L".xltx", L".xltm", L".xlsb", L".xlam",
                                 L".xlt", L".et", L".ett", nullptr};
const wchar_t* const kPpt[] = {L".ppt", L".pptx", L".pptm", L".ppsx", L".ppsm", L".potx", L".potm",
                               L".ppam", L".pps", nullptr};
const wchar_t* const kZip[] = {L".zip", L".7z", L".gz", L".rar", nullptr};
const wchar_t* const kImage[] = {L".bmp", L".jpg", L".jpeg", L".png", L".gif", L".ai", L".psd", nullptr};
const wchar_t* const kVideo[] = {L".wmv", L".rm", L".rmvb", L".avi", L".mpg", L".mpe", L".mpeg",
                                 L".mp4", L".3gp", L".3gpp", L".m4v", L".mkv", L".mov", L".dat",
                                 L".asf", L".asx", L".vob", L".flv", nullptr};
const wchar_t* const kMusic[] = {L".wav", L".mp3", L".wma", L".mid", L".midi", L".amr", L".amb",
                                 L".acc", L".ogg", L".flac", L".ape", nullptr};
const wchar_t* const kPdf[] = {L".pdf", nullptr};
const wchar_t* const kHtml[] = {L".xml", L".html", L".htm", nullptr};
const wchar_t* const kExe[] = {L".exe", nullptr};
const wchar_t* const kIpa[] = {L".ipa", nullptr};
const wchar_t* const kApk[] = {L".apk", nullptr};

const TypeRow kTypes[] = {
    {L"ICON_TEXT", kText},   {L"ICON_WORD", kWord},   {L"ICON_EXCEL", kExcel}, {L"ICON_PPT", kPpt},
    {L"ICON_ZIP", kZip},     {L"ICON_IMAGE", kImage}, {L"ICON_VIDEO", kVideo}, {L"ICON_MUSIC", kMusic},
    {L"ICON_PDF", kPdf},     {L"ICON_HTML", kHtml},   {L"ICON_EXE", kExe},     {L"ICON_IPA", kIpa},
    {L"ICON_APK", kApk},
};

// Indexed directly by the icon kind, so the order must follow the constants 0 to 3.
const wchar_t* const kKindStrings[] = {L"ICON_SMALL", L"ICON_LARGER", L"ICON_SMALL_NEW",
                                       L"ICON_LARGER_NEW"};

// Changes A-Z only and leaves other characters alone, whatever the locale.
std::wstring FoldAscii(std::wstring s) {
    for (wchar_t& c : s) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return s;
}

// ".DOCX" folds to ".docx" and matches the Word row. An empty or unlisted extension gets the
// fallback id.
const wchar_t* TypeStringId(const std::wstring& extension) {
    const std::wstring ext = FoldAscii(extension);
    for (const TypeRow& row : kTypes) {
        for (const wchar_t* const* e = row.extensions; *e; ++e) {
            if (ext == *e) return row.string_id;
        }
    }
    return L"ICON_OTHER";
}

bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
// Letters of other scripts: any code point above ASCII but the controls and blanks of Latin-1,
// the byte-order mark and the Unicode line and paragraph separators.
bool IsOtherLetter(wchar_t c) {
    // As an unsigned value, a negative wchar_t becomes a huge number and fails the 0x10FFFF limit.
    const auto cp = static_cast<std::uint32_t>(c);
    return cp > 0xA0 && cp != 0xFEFF && cp != 0x2028 && cp != 0x2029 && !(cp >= 0x2000 && cp <= 0x200B) &&
           cp != 0x3000 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}
bool IsLocalChar(wchar_t c) {
    static const std::wstring kSpecials = L"!#$%&'*+/=?^_`{|}~-";
    return IsAsciiLetter(c) || IsAsciiDigit(c) || IsOtherLetter(c) || kSpecials.find(c) != std::wstring::npos;
}
bool IsLabelChar(wchar_t c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || IsOtherLetter(c) || c == L'-'; }

// Dot-separated runs, none empty, of characters `ok` accepts.
template <typename Pred>
bool DotRuns(const std::wstring& s, Pred ok, std::size_t max_run, std::size_t* runs, std::wstring* last) {
    *runs = 0;
    // "a.b" yields two runs with last "b". Empty text, ".a", "a." and "a..b" all fail, because
    // each produces an empty run.
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find(L'.', start);
        std::wstring run = s.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        if (run.empty() || run.size() > max_run) return false;
        for (wchar_t c : run) {
            if (!ok(c)) return false;
        }
        ++*runs;
        *last = run;
        if (dot == std::wstring::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::wstring GetFileTypeIcon(int kind, const std::wstring& extension, const UiStringLookup& lookup) {
    // The range check also protects the index into kKindStrings below.
    if (kind < kIconSmall || kind > kIconLargerNew || !lookup) return {};
    std::wstring result = lookup(kKindStrings[kind]);
    // Without the size's folder the type's image name alone would be an incomplete path, so
    // nothing is returned.
    if (result.empty()) return result;
    return result + lookup(TypeStringId(extension));
}

bool IsEmailAddress(const std::wstring& text) {
    if (text.size() > 254) return false;
    const std::size_t at = text.find(L'@');
    // A second "@" anywhere refuses the text, so the split below is unambiguous.
    if (at == std::wstring::npos || text.find(L'@', at + 1) != std::wstring::npos) return false;
    const std::wstring local = text.substr(0, at);
    const std::wstring domain = text.substr(at + 1);
    std::size_t runs = 0;
    std::wstring last;
    if (local.size() > 64 || !DotRuns(local, IsLocalChar, 64, &runs, &last)) return false;
    if (!DotRuns(domain, IsLabelChar, 63, &runs, &last) || runs < 2) return false;
    // Labels neither start nor end with a hyphen.
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = domain.find(L'.', start);
        std::size_t end = dot == std::wstring::npos ? domain.size() : dot;
        // Both indexes are in range because DotRuns has already refused empty labels.
        if (domain[start] == L'-' || domain[end - 1] == L'-') return false;
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    // The top-level domain is a name (or its ASCII form "xn--…"), not a number.
    if (last.size() < 2) return false;
    // Such a label may hold digits and hyphens, which the letter loop below would refuse, so it is
    // accepted first. A bare "xn--" goes on to that loop and fails on its hyphen.
    if (FoldAscii(last.substr(0, 4)) == L"xn--" && last.size() > 4) return true;
    for (wchar_t c : last) {
        if (!IsAsciiLetter(c) && !IsOtherLetter(c)) return false;
    }
    return true;
}

bool IsMobileNumber(const std::wstring& text) {
    // The length is tested first, so reading the first character is valid even for empty text.
    if (text.size() != 11 || text[0] != L'1') return false;
    for (wchar_t c : text) {
        if (!IsAsciiDigit(c)) return false;
    }
    return true;
}

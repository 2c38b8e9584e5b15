/*
 * Converts, formats, splits and encodes text; the helpers share no state and can be called in any
 * order. The Ansi and Unicode conversions cut their input at the first zero character, while
 * ToUtf8 and FromUtf8 hand on the whole text and report whether it converted well. The variadic
 * formatters are thin wrappers over the va_list forms, and the split functions differ only in the
 * separator they give AppendPieces. Base64Decode accepts the line breaks that Base64Encode
 * inserts.
 */
#include "common/StrHelper.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <utility>

#include "platform/text.h"

namespace {

// Conversions read their input as a zero-terminated text.
template <typename String>
String UpToZero(const String& s) {
    std::size_t zero = s.find(typename String::value_type());
    return zero == String::npos ? s : s.substr(0, zero);
}

template <typename String>
void AppendPieces(const String& text, typename String::value_type separator, std::vector<String>& pieces) {
    String work = text;
    // The added separator ends the last piece like the others, so find always succeeds in the
    // loop. "a:b" gives a and b, "a:" gives a and an empty piece, and an empty text gives one
    // empty piece. Pieces already in the vector are kept.
    work.push_back(separator);
    std::size_t pos = 0;
    while (pos < work.size()) {
        std::size_t sep = work.find(separator, pos);
        pieces.push_back(work.substr(pos, sep - pos));
        pos = sep + 1;
    }
}

// Upper bound for one wide formatting, in characters; beyond it the text is given up.
constexpr std::size_t kMaxWideFormatChars = std::size_t(1) << 26;
// Doubling from here reaches kMaxWideFormatChars exactly, since both are powers of two. The
// terminator needs a place too, so 255 characters fit the first buffer and 256 need the second.
constexpr std::size_t kFirstWideFormatChars = 256;

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBase64LineChars = 76;

// Any character outside the alphabet counts as 0, the same as A, so the decoder does not reject
// bad input.
unsigned Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

}  // namespace

std::string AnsiToUtf8(const std::string& ansi) {
    if (ansi.empty()) return std::string();
    return platform::WideToUtf8(platform::Utf8ToWide(UpToZero(ansi)));
}

// The system code page is UTF-8, so the "Ansi" forms are the UTF-8 ones.
std::string Utf8ToAnsi(const std::string& utf8) {
    return AnsiToUtf8(utf8);
}

std::string UnicodeToUtf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    return platform::WideToUtf8(UpToZero(wide));
}

std::wstring Utf8ToUnicode(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    return platform::Utf8ToWide(UpToZero(utf8));
}

std::wstring AnsiToUnicode(const std::string& ansi) {
    return Utf8ToUnicode(ansi);
}

std::string UnicodeToAnsi(const std::wstring& wide) {
    return UnicodeToUtf8(wide);
}

// ok may be null when the caller does not need to know whether the conversion succeeded.
std::string ToUtf8(const std::wstring& wide, bool* ok) {
    bool good = true;
    std::string out = platform::WideToUtf8(wide, &good);
    if (ok) *ok = good;
    return out;
}

std::wstring FromUtf8(const std::string& utf8, bool* ok) {
    bool good = true;
    std::wstring out = platform::Utf8ToWide(utf8, &good);
    if (ok) *ok = good;
    return out;
}

void MakeLowerW(std::wstring& text) {
    text = platform::AsciiLower(std::move(text));
}

std::wstring ToLowerW(const std::wstring& text) {
    return platform::AsciiLower(text);
}

void MakeUpperW(std::wstring& text) {
    text = platform::AsciiUpper(std::move(text));
}

void ReplaceAllW(std::wstring& text, const std::wstring& search, const std::wstring& replacement) {
    if (search.empty()) return;
    // Restarting at 0 would never end when the replacement holds the search text.
    const bool restart = replacement.find(search) == std::wstring::npos;
    std::size_t pos = text.find(search);
    while (pos != std::wstring::npos) {
        text.replace(pos, search.size(), replacement);
        // A restart also catches matches that a replacement has just formed: replacing aa by a
        // turns aaaa into aaa, aa and finally a.
        pos = text.find(search, restart ? 0 : pos + replacement.size());
    }
}

void ReplaceAllA(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty()) return;
    std::size_t pos = text.find(search);
    while (pos != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Goes on behind the inserted text, so matches formed across its edge stay: replacing aa
        // by a turns aaaa into aa, unlike in ReplaceAllW.
        pos = text.find(search, pos + replacement.size());
    }
}

std::string FormatStringVA(const char* format, va_list args) {
    if (!format) return std::string();
    // Formatting uses up a va_list, so the measuring and the writing pass each work on a copy and
    // the caller's args stay usable.
    va_list measure;
    va_copy(measure, args);
    int len = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (len <= 0) return std::string();
    // The measured length leaves out the terminator, hence the extra character.
    std::vector<char> buf(static_cast<std::size_t>(len) + 1);
    va_list attempt;
    va_copy(attempt, args);
    int written = std::vsnprintf(buf.data(), buf.size(), format, attempt);
    va_end(attempt);
    // Copying up to the first zero means that a zero character printed by %c ends the result
    // early.
    return written > 0 ? std::string(buf.data()) : std::string();
}

// vswprintf cannot measure: try growing buffers until the text fits. An encoding error
// or an oversized text gives an empty result.
std::wstring FormatStringVW(const wchar_t* format, va_list args) {
    if (!format) return std::wstring();
    const int saved_errno = errno;
    std::wstring out;
    for (std::size_t size = kFirstWideFormatChars; size <= kMaxWideFormatChars; size *= 2) {
        std::vector<wchar_t> buf(size);
        va_list attempt;
        va_copy(attempt, args);
        // Cleared so that the check after a failure sees the error of this attempt and not an
        // older one; the caller's value is put back at the end.
        errno = 0;
        int len = std::vswprintf(buf.data(), buf.size(), format, attempt);
        va_end(attempt);
        if (len >= 0) {
            out.assign(buf.data());
            break;
        }
        // A larger buffer cannot cure these two errors, so the loop stops; other failures are
        // taken as a buffer that was too small.
        if (errno == EILSEQ || errno == EINVAL) break;
    }
    errno = saved_errno;
    return out;
}

std::string FormatStringA(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatStringVA(format, args);
    va_end(args);
    return out;
}

std::wstring FormatStringW(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring out = FormatStringVW(format, args);
    va_end(args);
    return out;
}

std::string Int64ToStringA(std::int64_t value) {
    return std::to_string(value);
}

std::string UInt64ToStringA(std::uint64_t value) {
    return std::to_string(value);
}

std::string IntToStringA(int value) {
    return std::to_string(value);
}

std::string BytesToHexStringA(const void* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    if (!bytes) return out;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high half comes first, so the byte 0x0A becomes 0a.
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0x0F]);
    }
    return out;
}

void SplitByColonA(const std::string& text, std::vector<std::string>& pieces) {
    AppendPieces(text, ':', pieces);
}

void SplitBySlashW(const std::wstring& text, std::vector<std::wstring>& pieces) {
    AppendPieces(text, L'/', pieces);
}

void SplitByColonW(const std::wstring& text, std::vector<std::wstring>& pieces) {
    AppendPieces(text, L':', pieces);
}

std::wstring TrimBlanksW(const std::wstring& text) {
    const std::size_t begin = text.find_first_not_of(L" \t\r\n");
    // A text of blanks alone has to leave here, because the length computed below needs a last
    // character that is not blank.
    if (begin == std::wstring::npos) return std::wstring();
    return text.substr(begin, text.find_last_not_of(L" \t\r\n") - begin + 1);
}

std::string Base64Encode(const void* bytes, std::size_t length) {
    std::string out;
    if (!bytes || length == 0) return out;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // Four characters for each started group of three bytes, plus two for each line break, a full
    // line holding 57 bytes. For 100 bytes this reserves 136 + 4, and 138 are used.
    out.reserve((length + 2) / 3 * 4 + (length / 57 + 1) * 2);
    std::size_t line = 0;
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[v & 0x3F]);
        line += 4;
        // The break follows each line filled by whole groups, even at the end of the text: 57
        // bytes give 76 characters and a break. A padded last group adds none, so 56 bytes give 76
        // characters alone.
        if (line == kBase64LineChars) {
            out += "\r\n";
            line = 0;
        }
    }
    std::size_t rest = length - i;
    if (rest == 1) {
        // Eight bits fill one character and a third of the next; the missing bits are zero, so the
        // single byte M becomes TQ==.
        unsigned v = unsigned(p[i]) << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out += "==";
    } else if (rest == 2) {
        unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

// decoded is replaced, but byte_count is only added to, so the caller has to start it at 0 to get
// the size of this text.
void Base64Decode(const char* text, std::size_t length, std::string& decoded, std::size_t& byte_count) {
    decoded.clear();
    if (!text) return;
    std::size_t i = 0;
    while (i < length) {
        char c = text[i];
        // Breaks are skipped only between groups of four; inside a group they would be read as 0.
        // The encoder's lines of 76 characters keep to that.
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        // A group cut short by the end of the text is read as if padded.
        std::size_t avail = length - i < 4 ? length - i : 4;
        // One leftover character carries 6 bits, too few for a byte, and is dropped.
        if (avail < 2) break;
        const char c2 = avail > 2 ? text[i + 2] : '=';
        const char c3 = avail > 3 ? text[i + 3] : '=';
        unsigned v = (Base64Value(static_cast<unsigned char>(text[i])) << 18) |
                     (Base64Value(static_cast<unsigned char>(text[i + 1])) << 12);
        decoded.push_back(static_cast<char>((v >> 16) & 0xFF));
        ++byte_count;
        // Padding decides how many bytes a group yields: TWE= gives 0x4D from the first two
        // characters and 0x61 with the third, then stops at the fourth. With = in third place, the
        // fourth is not looked at.
        if (c2 != '=') {
            v |= Base64Value(static_cast<unsigned char>(c2)) << 6;
            decoded.push_back(static_cast<char>((v >> 8) & 0xFF));
            ++byte_count;
            if (c3 != '=') {
                v |= Base64Value(static_cast<unsigned char>(c3));
                decoded.push_back(static_cast<char>(v & 0xFF));
                ++byte_count;
            }
        }
        // A padded group does not end the loop, so encoded texts placed one after another decode
        // in sequence.
        i += avail;
    }
}

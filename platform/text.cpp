/*
 * Converts text between wide strings, UTF-8, UTF-16LE and the charsets iconv knows, and adds
 * ASCII-only case mapping and percent-encoding. A wide string holds one code point per wchar_t,
 * also above 0xFFFF, so the code relies on a 32-bit wchar_t. Malformed input does not stop a
 * conversion: a substitute goes into the result and decoding resumes behind it. The UTF-8 and
 * charset conversions report this through `ok`, which may be null; the UTF-16 ones substitute
 * silently. The functions share no state.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

std::wstring Utf8ToWide(const std::string& in, bool* ok) {
    std::wstring out;
    out.reserve(in.size());
    bool good = true;
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        int len;
        char32_t cp;
        // Smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to
        // 0, which is below 0x80 and is rejected.
        char32_t min;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
        else { out.push_back(kReplacementChar); good = false; ++i; continue; }
        // Counts the bytes accepted so far, lead byte included; it stays below `len` when the
        // input ends or a non-continuation byte comes too early.
        int k = 1;
        for (; k < len && i + k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (k != len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacementChar);
            good = false;
            // Skips only the accepted bytes, so the one that broke the sequence is decoded afresh:
            // E4 BD 41 gives one replacement and then 'A'.
            i += (k > 1 ? k : 1);
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    if (ok) *ok = good;
    return out;
}

// Expects a code point up to 0x10FFFF; the caller has to check that first. For example 0x20AC
// takes the three-byte branch and becomes E2 82 AC.
static void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string WideToUtf8(const std::wstring& in, bool* ok) {
    std::string out;
    out.reserve(in.size());
    bool good = true;
    for (wchar_t wc : in) {
        auto cp = static_cast<char32_t>(wc);
        // Surrogates have no UTF-8 form. A negative wchar_t turns into a huge value in the cast
        // and is caught here too.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = kReplacementChar;
            good = false;
        }
        AppendUtf8(out, cp);
    }
    if (ok) *ok = good;
    return out;
}

// Decodes the whole text and drops the result. It relies on the flag, not on finding replacement
// characters, so one properly encoded in the text is still valid; so is empty text.
bool IsValidUtf8(const std::string& text) {
    bool ok = true;
    Utf8ToWide(text, &ok);
    return ok;
}

std::string WideToUtf16LE(const std::wstring& wide) {
    std::string out;
    out.reserve(wide.size() * 2);
    auto put = [&out](char16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (wchar_t wc : wide) {
        auto cp = static_cast<char32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
        if (cp >= 0x10000) {
            // The remaining 20 bits are split into two halves of 10: 0x1F600 leaves 0xF600, giving
            // the units D83D and DE00, stored as 3D D8 00 DE.
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::wstring Utf16LEToWide(const char* bytes, std::size_t byte_count) {
    std::wstring out;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    // An odd last byte is ignored.
    const std::size_t units = byte_count / 2;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        char16_t u = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
        // Without a low surrogate after it, a high one falls through and is replaced alone; the
        // next unit is then read on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            char16_t v = static_cast<char16_t>(b[2 * i + 2] | (b[2 * i + 3] << 8));
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(kReplacementChar);
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

// Empty input succeeds before the charset names are looked at. An unsupported pair gives an empty
// string and false.
std::string ConvertCharset(const std::string& in, const char* from, const char* to, bool* ok) {
    if (ok) *ok = true;
    if (in.empty()) return std::string();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        if (ok) *ok = false;
        return std::string();
    }
    std::string out;
    std::vector<char> buf(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    bool good = true;
    while (src_left > 0) {
        char* dst = buf.data();
        std::size_t dst_left = buf.size();
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buf.data(), buf.size() - dst_left);
        if (r == static_cast<std::size_t>(-1)) {
            // The output buffer was full. Its content is already appended and `src` has advanced,
            // so the loop goes on with the buffer emptied.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: substitute one input byte and go on.
            good = false;
            out.push_back('?');
            ++src;
            --src_left;
        }
    }
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    // A null input makes iconv write what returns a stateful encoding, such as ISO-2022-JP, to its
    // initial state; without it the text could end in a shifted state.
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    iconv_close(cd);
    if (ok) *ok = good;
    return out;
}

// Works on a copy and leaves everything outside A-Z alone, so the bytes of multibyte UTF-8
// characters survive.
template <class S>
static S LowerAscii(S s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<typename S::value_type>(c - 'A' + 'a');
    return s;
}

std::wstring AsciiLower(std::wstring s) { return LowerAscii(std::move(s)); }
std::string AsciiLower(std::string s) { return LowerAscii(std::move(s)); }

std::wstring AsciiUpper(std::wstring s) {
    for (auto& c : s)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return s;
}

bool AsciiIEquals(const std::wstring& a, const std::wstring& b) {
    // Case mapping keeps the length, so unequal sizes settle the answer without making copies.
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}
bool AsciiIEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string PercentEncode(const std::string& text, const char* keep) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        // `keep` lists further characters to leave as they are. The test for zero is needed
        // because strchr also finds the terminator, which would let a NUL byte through instead of
        // giving %00.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || (c && std::strchr(keep, c));
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // `c` is unsigned, which keeps both indexes within 0 to 15 for bytes from 0x80 up; a
            // character of several UTF-8 bytes yields one escape per byte.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace platform

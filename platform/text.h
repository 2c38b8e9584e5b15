#pragma once
// Text conversions at the platform boundary. Narrow text is UTF-8 (the system code page here);
// wide text holds Unicode code points (UTF-32 on Linux). Nothing here depends on the C locale.
#include <cstddef>
#include <string>

namespace platform {

constexpr wchar_t kReplacementChar = 0xFFFD;

// UTF-8 -> code points. Invalid or truncated sequences become U+FFFD; *ok is set false then.
std::wstring Utf8ToWide(const std::string& utf8, bool* ok = nullptr);
// Code points -> UTF-8. Surrogates and values above U+10FFFF become U+FFFD; *ok is set false then.
std::string WideToUtf8(const std::wstring& wide, bool* ok = nullptr);
bool IsValidUtf8(const std::string& text);

// UTF-16LE wire form (pipe streams, fixed path records).
std::string WideToUtf16LE(const std::wstring& wide);
std::wstring Utf16LEToWide(const char* bytes, std::size_t byte_count);

// Charset conversion through iconv ("UTF-8", "GBK", ...). Unconvertible input is replaced
// ('?' or the target's substitute); *ok is set false when anything was replaced or iconv failed.
std::string ConvertCharset(const std::string& in, const char* from, const char* to, bool* ok = nullptr);
inline std::string Utf8ToGbk(const std::string& s, bool* ok = nullptr) { return ConvertCharset(s, "UTF-8", "GBK", ok); }
inline std::string GbkToUtf8(const std::string& s, bool* ok = nullptr) { return ConvertCharset(s, "GBK", "UTF-8", ok); }

// Case folding of A-Z only, as keys and comparisons need it.
std::wstring AsciiLower(std::wstring s);
std::string AsciiLower(std::string s);
std::wstring AsciiUpper(std::wstring s);
bool AsciiIEquals(const std::wstring& a, const std::wstring& b);
bool AsciiIEquals(const std::string& a, const std::string& b);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and those in `keep`.
std::string PercentEncode(const std::string& text, const char* keep = "");

}  // namespace platform

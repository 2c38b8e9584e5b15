#pragma once
// Text encoding conversions and small string chores shared by every module.
//
// Narrow strings are UTF-8 or "system code page" text (UTF-8 here too); wide strings hold
// Unicode code points. Conversions never use the C locale. Invalid input is replaced by
// U+FFFD instead of failing.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define STRHELPER_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define STRHELPER_PRINTF_FORMAT(fmt, first)
#endif

// Encoding conversions. An empty input gives an empty result; the result is cut at the first
// zero character; invalid sequences become U+FFFD.
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);
std::string UnicodeToUtf8(const std::wstring& wide);
std::wstring Utf8ToUnicode(const std::string& utf8);
std::wstring AnsiToUnicode(const std::string& ansi);
std::string UnicodeToAnsi(const std::wstring& wide);

// Whole-string conversions (embedded zeros are kept). Never throw: invalid input becomes
// U+FFFD and *ok, when given, is set to false (true otherwise).
std::string ToUtf8(const std::wstring& wide, bool* ok = nullptr);
std::wstring FromUtf8(const std::string& utf8, bool* ok = nullptr);

// Case folding of A-Z only, independent of the locale.
void MakeLowerW(std::wstring& text);
std::wstring ToLowerW(const std::wstring& text);
void MakeUpperW(std::wstring& text);

// Replaces every occurrence in place. The wide form searches again from the start after each
// replacement (runs collapse; the replacement must not contain the search text). The narrow
// form resumes behind the inserted text. An empty search text changes nothing.
void ReplaceAllW(std::wstring& text, const std::wstring& search, const std::wstring& replacement);
void ReplaceAllA(std::string& text, const std::string& search, const std::string& replacement);

// printf-style formatting of any length.
std::string FormatStringA(const char* format, ...) STRHELPER_PRINTF_FORMAT(1, 2);
std::wstring FormatStringW(const wchar_t* format, ...);
// The same with a va_list (left untouched: it is copied before use). An encoding error or a
// null format gives an empty text.
std::string FormatStringVA(const char* format, va_list args) STRHELPER_PRINTF_FORMAT(1, 0);
std::wstring FormatStringVW(const wchar_t* format, va_list args);

std::string Int64ToStringA(std::int64_t value);
std::string UInt64ToStringA(std::uint64_t value);
std::string IntToStringA(int value);

// Each byte as two lower-case hex digits, in input order.
std::string BytesToHexStringA(const void* bytes, std::size_t length);

// Appends the pieces between separators (empty pieces included) to pieces; pieces is not
// cleared first. An empty text gives one empty piece.
void SplitByColonA(const std::string& text, std::vector<std::string>& pieces);
void SplitBySlashW(const std::wstring& text, std::vector<std::wstring>& pieces);
void SplitByColonW(const std::wstring& text, std::vector<std::wstring>& pieces);

// The text without blanks, tabs and line breaks at both ends.
std::wstring TrimBlanksW(const std::wstring& text);

// Base64 (RFC 4648 alphabet). The encoder breaks lines with "\r\n" after every 76 characters
// of full groups. The decoder skips "\r" and "\n", reads at most length characters, clears
// decoded first and adds the number of bytes produced to byte_count.
std::string Base64Encode(const void* bytes, std::size_t length);
void Base64Decode(const char* text, std::size_t length, std::string& decoded, std::size_t& byte_count);

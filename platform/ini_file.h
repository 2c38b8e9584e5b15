#pragma once
// INI ("profile") files with the semantics of the Windows private-profile functions:
// - section and key names compare without regard to A-Z case;
// - names and values are trimmed of blanks and tabs; a value enclosed in a matching pair of
//   double or single quotes loses the quotes;
// - a missing file, section or key (or a key line without "=") gives the default, whose
//   trailing blanks are dropped;
// - the result fits a buffer of `size` characters: at most size - 1 characters are returned;
// - lines starting with ";" are comments; a write keeps every other line of the file as it is,
//   replaces the first matching key in place, or appends the key to its section, or appends a
//   new section at the end.
// Files are read as UTF-8 (a UTF-8 byte-order mark is skipped) or UTF-16LE when they begin
// with its byte-order mark, and written back in the same form; new files are UTF-8 with "\r\n"
// line ends. Writes replace the file atomically (temporary file and rename).
#include <cstddef>
#include <string>
#include <vector>

namespace platform {
namespace ini {

constexpr std::size_t kDefaultBufferSize = 260;

// The value of key in section, or def.
std::wstring ReadString(const std::wstring& section, const std::wstring& key, const std::wstring& def,
                        std::size_t size, const std::string& path);
// Writes key=value into section, creating the file and the section as needed. False (with the
// thread's last error set) when the file cannot be read or written.
bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                 const std::string& path);
// Removes the key (no error when it is missing).
bool DeleteKey(const std::wstring& section, const std::wstring& key, const std::string& path);
// Removes the section with all its lines (no error when it is missing).
bool DeleteSection(const std::wstring& section, const std::string& path);
// Section names in file order; key names of a section in file order.
std::vector<std::wstring> SectionNames(const std::string& path);
std::vector<std::wstring> KeyNames(const std::wstring& section, const std::string& path);

}  // namespace ini
}  // namespace platform

/*
 * Reads and edits INI files by loading the whole file into a list of lines, working on that list
 * and writing all of it back. Load notes the encoding and line ends so that Save can reproduce
 * them; FindSection and FindKey locate lines by index for both reads and writes. Nothing is cached
 * between calls, so each call sees the file as it is then. The writing calls hold one mutex from
 * Load to Save, while the reading calls take no lock and count on Save replacing the file in one
 * step.
 */
#include "platform/ini_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace platform {
namespace ini {

namespace {

std::mutex g_write_mutex;  // one writer at a time within the process

enum class Encoding { kUtf8, kUtf8Bom, kUtf16LE };

// The defaults are what a file that does not exist yet is created with, since Load leaves them
// alone in that case.
struct IniText {
    std::vector<std::wstring> lines;  // without line ends
    Encoding encoding = Encoding::kUtf8;
    bool crlf = true;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

std::wstring Trim(const std::wstring& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::wstring TrimRight(const std::wstring& s) {
    std::size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1])) --e;
    return s.substr(0, e);
}

// Reads the file; false with the last error set when it exists but cannot be read.
bool Load(const std::string& path, IniText* out, bool* exists) {
    *exists = false;
    std::string bytes;
    if (int err = ReadFileBytes(path, &bytes)) {
        // A missing file is a success with *exists false, so that WriteString can go on and create
        // it.
        if (err == ENOENT) return true;
        SetLastErrorFromErrno(err);
        return false;
    }
    *exists = true;
    std::wstring text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        out->encoding = Encoding::kUtf16LE;
        text = Utf16LEToWide(bytes.data() + 2, bytes.size() - 2);
    } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        out->encoding = Encoding::kUtf8Bom;
        text = Utf8ToWide(bytes.substr(3));
    } else {
        text = Utf8ToWide(bytes);
    }
    // One "\r\n" anywhere makes Save end every line that way; a file without any gets "\n".
    out->crlf = bytes.empty() || text.find(L"\r\n") != std::wstring::npos;
    std::size_t start = 0;
    // A final line end adds no empty line: "a\n\nb\n" gives "a", "" and "b". Save ends every line,
    // so a last line without an end gains one.
    while (start < text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        out->lines.push_back(line);
        start = end + 1;
    }
    return true;
}

bool Save(const std::string& path, const IniText& ini, bool existed) {
    std::wstring text;
    for (const auto& line : ini.lines) {
        text += line;
        text += ini.crlf ? L"\r\n" : L"\n";
    }
    std::string bytes;
    switch (ini.encoding) {
        case Encoding::kUtf16LE: bytes = "\xFF\xFE" + WideToUtf16LE(text); break;
        case Encoding::kUtf8Bom: bytes = "\xEF\xBB\xBF" + WideToUtf8(text); break;
        default: bytes = WideToUtf8(text); break;
    }
    mode_t mode = 0644;
    struct stat st;
    // The existing permission bits are passed on, because the file is replaced rather than written
    // in place.
    if (existed && stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (int err = ReplaceFileBytes(path, bytes, mode, false)) {
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

// "[name]" -> name (trimmed); false for other lines.
bool SectionOf(const std::wstring& line, std::wstring* name) {
    std::wstring t = Trim(line);
    if (t.empty() || t[0] != L'[') return false;
    // Text after the first "]" is ignored, and without a "]" the rest of the line is the name:
    // both "[ab] x" and "[ab" give "ab".
    std::size_t close = t.find(L']');
    *name = Trim(t.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
    return true;
}

// "key = value" -> key and (when there is a "=") value; false for blank and comment lines.
bool KeyOf(const std::wstring& line, std::wstring* key, std::wstring* value, bool* has_value) {
    // Section headers are not recognised here, so callers pass only lines from a range found by
    // FindSection. Without "=" the whole line is the key and *value keeps its former content.
    std::wstring t = Trim(line);
    if (t.empty() || t[0] == L';') return false;
    std::size_t eq = t.find(L'=');
    *has_value = eq != std::wstring::npos;
    *key = Trim(t.substr(0, eq));
    if (*has_value) {
        std::wstring v = Trim(t.substr(eq + 1));
        // One matching pair is removed after trimming, so blanks inside the quotes survive: "' a
        // '" gives " a ". A lone quote stays, because two characters are needed.
        if (v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
        *value = v;
    }
    return true;
}

// Line range [begin, end) of the body of the first section named name; begin is the line after
// the header. false when there is no such section.
bool FindSection(const IniText& ini, const std::wstring& name, std::size_t* header, std::size_t* end) {
    std::wstring cur;
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        if (SectionOf(ini.lines[i], &cur) && AsciiIEquals(cur, name)) {
            *header = i;
            // The body runs to the next header or the end of the file: for "[a]", "k=1", "", "[b]"
            // the header is 0 and the end 3. A later section of the same name is never reached.
            std::size_t j = i + 1;
            std::wstring other;
            while (j < ini.lines.size() && !SectionOf(ini.lines[j], &other)) ++j;
            *end = j;
            return true;
        }
    }
    return false;
}

// A key line of a section body.
struct KeyLine {
    std::size_t index = 0;  // line number
    std::wstring key;       // as written in the file
    std::wstring value;
    bool has_value = false;
};

// The first line in [begin, end) holding key (A-Z case ignored); false when there is none.
bool FindKey(const IniText& ini, std::size_t begin, std::size_t end, const std::wstring& key, KeyLine* found) {
    for (std::size_t i = begin; i < end; ++i) {
        // Each key line scanned overwrites *found, so its content means something only when true
        // is returned.
        if (KeyOf(ini.lines[i], &found->key, &found->value, &found->has_value) && AsciiIEquals(found->key, key)) {
            found->index = i;
            return true;
        }
    }
    return false;
}

bool HasLineBreak(const std::wstring& s) { return s.find_first_of(L"\r\n") != std::wstring::npos; }

}  // namespace

std::wstring ReadString(const std::wstring& section, const std::wstring& key, const std::wstring& def,
                        std::size_t size, const std::string& path) {
    // The default stays in place when the file cannot be loaded, and also when the first matching
    // key line has no "=", even if a later duplicate has a value.
    std::wstring result = TrimRight(def);
    IniText ini;
    bool exists = false;
    std::size_t header = 0, end = 0;
    KeyLine line;
    if (Load(path, &ini, &exists) && exists && FindSection(ini, section, &header, &end) &&
        FindKey(ini, header + 1, end, key, &line) && line.has_value)
        result = line.value;
    // Must come before the next test, where size - 1 would wrap round for 0. With size 4, "abcdef"
    // is cut to "abc"; the default is cut in the same way.
    if (size == 0) return std::wstring();
    if (result.size() > size - 1) result.resize(size - 1);
    return result;
}

bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                 const std::string& path) {
    // These characters would change how the line is read back: "]" ends a section name early, "="
    // ends a key early, and a line break makes extra lines.
    if (HasLineBreak(section) || section.find(L']') != std::wstring::npos || HasLineBreak(key) ||
        key.find(L'=') != std::wstring::npos || Trim(key).empty() || HasLineBreak(value)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // Held over both Load and Save; otherwise two threads could load the same text and the later
    // Save would drop the other's change.
    std::lock_guard<std::mutex> lock(g_write_mutex);
    IniText ini;
    bool exists = false;
    // Stopping here keeps an existing file that could not be read from being overwritten with just
    // the new key.
    if (!Load(path, &ini, &exists)) return false;
    std::size_t header = 0, end = 0;
    if (FindSection(ini, section, &header, &end)) {
        KeyLine line;
        if (FindKey(ini, header + 1, end, key, &line)) {
            // The key keeps its spelling in the file, but blanks around "=" go: "Key = 1" set to 2
            // becomes "Key=2".
            ini.lines[line.index] = line.key + L"=" + value;
            return Save(path, ini, exists);
        }
        // After the section's last non-blank line.
        std::size_t at = end;
        while (at > header + 1 && Trim(ini.lines[at - 1]).empty()) --at;
        ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(at), key + L"=" + value);
    } else {
        ini.lines.push_back(L"[" + section + L"]");
        ini.lines.push_back(key + L"=" + value);
    }
    return Save(path, ini, exists);
}

bool DeleteKey(const std::wstring& section, const std::wstring& key, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    IniText ini;
    bool exists = false;
    if (!Load(path, &ini, &exists)) return false;
    std::size_t header = 0, end = 0;
    KeyLine line;
    if (!exists || !FindSection(ini, section, &header, &end) || !FindKey(ini, header + 1, end, key, &line))
        return true;
    // Only the first match goes; a later duplicate in the section then becomes the one that reads
    // find.
    ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(line.index));
    return Save(path, ini, exists);
}

bool DeleteSection(const std::wstring& section, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    IniText ini;
    bool exists = false;
    if (!Load(path, &ini, &exists)) return false;
    std::size_t header = 0, end = 0;
    if (!exists || !FindSection(ini, section, &header, &end)) return true;
    // Comments and blank lines up to the next header go too. Only the first section of that name
    // is removed.
    ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(header),
                    ini.lines.begin() + static_cast<std::ptrdiff_t>(end));
    return Save(path, ini, exists);
}

// A name that occurs twice is listed twice. A file that cannot be read gives an empty list, like a
// missing one.
std::vector<std::wstring> SectionNames(const std::string& path) {
    std::vector<std::wstring> names;
    IniText ini;
    bool exists = false;
    if (!Load(path, &ini, &exists)) return names;
    std::wstring name;
    for (const auto& line : ini.lines)
        if (SectionOf(line, &name)) names.push_back(name);
    return names;
}

std::vector<std::wstring> KeyNames(const std::wstring& section, const std::string& path) {
    std::vector<std::wstring> names;
    IniText ini;
    bool exists = false;
    std::size_t header = 0, end = 0;
    // exists needs no test, as a missing file has no lines and so no section.
    if (!Load(path, &ini, &exists) || !FindSection(ini, section, &header, &end)) return names;
    std::wstring k, v;
    bool has_value = false;
    for (std::size_t i = header + 1; i < end; ++i)
        if (KeyOf(ini.lines[i], &k, &v, &has_value)) names.push_back(k);
    return names;
}

}  // namespace ini
}  // namespace platform

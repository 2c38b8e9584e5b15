#pragma once
// The record of one file or folder, as found on the local disk, in a snapshot table row or in
// the server's snapshot pages.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <json/value.h>

namespace tessary {
namespace filesystem {

// A SHA-1 text kept in 21 bytes: 40 hex digits of one case as their 20 bytes, any other text
// on the heap. Reads back exactly as it was assigned.
class sha1_text {
public:
    sha1_text() noexcept : kind_(kEmpty) {}
    sha1_text(const std::string& text) { set(text.data(), text.size()); }
    sha1_text(const char* text);
    sha1_text(const sha1_text& other);
    sha1_text(sha1_text&& other) noexcept;
    ~sha1_text() { release(); }
    sha1_text& operator=(const sha1_text& other);
    sha1_text& operator=(sha1_text&& other) noexcept;
    sha1_text& operator=(const std::string& text);
    sha1_text& operator=(const char* text);

    void assign(const char* text, std::size_t size) { set(text, size); }
    std::string str() const;
    operator std::string() const { return str(); }
    bool empty() const { return kind_ == kEmpty; }
    std::size_t size() const;
    void clear() { release(); }
    // Equal with A-Z folded.
    bool same_folded(const sha1_text& other) const;

    friend bool operator==(const sha1_text& a, const sha1_text& b);

private:
    enum : unsigned char { kEmpty, kLower, kUpper, kOther };
    void set(const char* text, std::size_t size);
    void release() noexcept;
    const std::string* other() const;

    unsigned char bytes_[20];
    unsigned char kind_;
};

bool operator==(const sha1_text& a, const sha1_text& b);
inline bool operator!=(const sha1_text& a, const sha1_text& b) { return !(a == b); }
inline bool operator==(const sha1_text& a, const std::string& b) { return a == sha1_text(b); }
inline bool operator==(const std::string& a, const sha1_text& b) { return sha1_text(a) == b; }
inline bool operator!=(const sha1_text& a, const std::string& b) { return !(a == b); }
inline bool operator!=(const std::string& a, const sha1_text& b) { return !(a == b); }
inline bool operator==(const sha1_text& a, const char* b) { return a == sha1_text(b); }
inline bool operator!=(const sha1_text& a, const char* b) { return !(a == sha1_text(b)); }
inline bool operator==(const char* a, const sha1_text& b) { return sha1_text(a) == b; }
inline bool operator!=(const char* a, const sha1_text& b) { return !(sha1_text(a) == b); }
std::ostream& operator<<(std::ostream& out, const sha1_text& text);

struct xfile {
    std::wstring name;          // last path component
    std::wstring path;          // "/"-separated
    std::uint64_t size = 0;     // bytes; 0 for folders
    std::uint64_t mtime = 0;    // local records: seconds since 1970 UTC
    std::int64_t version = 0;   // "file_version"
    std::uint64_t opver = 0;    // "op_version"
    std::uint64_t xid = 0;      // 0 when unknown
    std::uint64_t pxid = 0;     // parent's xid; 0 for a root record
    std::int32_t type = 0;      // 0 folder, 1 file
    sha1_text sha1;             // 40 hex digits as the service reports them; empty for folders
    std::int32_t status = 0;    // 0 exists; anything else: removed on the service
    std::int32_t role = -1;     // role level 0..5, -1 unknown
    std::int32_t space_type = 0;  // 0 personal space, 1 shared space
    std::int32_t locked = 0;

    // Record of a local path (links are not followed). Empty pointer on failure, with the
    // reason in error_text. Never throws.
    static std::shared_ptr<xfile> from_local_path(const std::wstring& full_path, std::string& error_text);
    // Fills the record from one item of a snapshot page. Set space_type first: the role rule
    // depends on it. Missing keys, and values of another kind, read as 0 or empty.
    static void from_server_json(xfile& record, const Json::Value& item);

    Json::Value to_json() const;
    // Compact JSON on one line ending with "\n", keys in ascending order.
    std::string to_json_string() const;
    std::string utf8_name() const;
    std::string utf8_path() const;
    // "path:<path>, name:<name>, xid:<xid> pxid:<pxid>"
    std::wstring describe() const;
};

// SHA-1 texts equal with A-Z folded.
bool SameSha1Hex(const sha1_text& a, const sha1_text& b);
bool SameSha1Hex(const sha1_text& a, const std::string& b);
bool SameSha1Hex(const std::string& a, const sha1_text& b);

// Ordering by path with A-Z folded, compared by UTF-16 code unit.
bool xfile_path_less(const xfile& a, const xfile& b);
bool xfile_path_less(const std::shared_ptr<xfile>& a, const std::shared_ptr<xfile>& b);

// Role level of a role bit mask: 0..5 for the six known masks, -1 for anything else.
std::int32_t role_level(std::uint64_t mask);
// Display name of a role level.
std::wstring role_level_name(std::int32_t level);

// The record of a local path (same as xfile::from_local_path).
std::shared_ptr<xfile> make_local_xfile(const std::wstring& full_path, std::string& error_text);

}  // namespace filesystem
}  // namespace tessary

#pragma once
// The record of one file or folder, as found on the local disk, in a snapshot table row or in
// the server's snapshot pages.
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

namespace tessary {
namespace filesystem {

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
    std::string sha1;           // 40 hex digits as the service reports them; empty for folders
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

#pragma once
// Checks that keep names from the server from becoming paths outside their folder.
#include <string>

namespace tessary {
namespace filesystem {

// true when the name can be one local path component: not empty, not "." or "..", no "/",
// "\\", NUL or control character, at most 255 bytes in UTF-8.
bool is_safe_server_name(const std::wstring& name);

// folder joined with an item path ("/a/b/c"); false, leaving out untouched, when a component
// of the item path is not a safe name (the result then could leave folder).
bool join_item_path(const std::wstring& folder, const std::wstring& item_path, std::wstring& out);

}  // namespace filesystem
}  // namespace tessary

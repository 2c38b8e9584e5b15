/*
 * Builds a local path from a server path one component at a time: each must pass
 * is_safe_server_name before it is appended, and the result reaches out only after the last one
 * has passed.
 */
#include "corvane/scan/server_name.h"

#include "common/StrHelper.h"

namespace tessary {
namespace filesystem {

bool is_safe_server_name(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name) {
        if (c == L'/' || c == L'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    bool ok = true;
    const std::string utf8 = ToUtf8(name, &ok);
    return ok && utf8.size() <= 255;
}

bool join_item_path(const std::wstring& folder, const std::wstring& item_path, std::wstring& out) {
    // A folder of "/" becomes empty below, so joining "/a" gives "/a".
    std::wstring joined = folder;
    while (!joined.empty() && joined.back() == L'/') joined.pop_back();
    std::size_t pos = 0;
    if (item_path.empty() || item_path[0] != L'/') return false;
    while (pos < item_path.size()) {
        ++pos;  // the separator
        // A doubled or trailing slash yields an empty part, so "/a//b" and "/a/" are refused.
        std::size_t end = item_path.find(L'/', pos);
        if (end == std::wstring::npos) end = item_path.size();
        const std::wstring part = item_path.substr(pos, end - pos);
        if (!is_safe_server_name(part)) return false;
        joined += L'/';
        joined += part;
        pos = end;
    }
    out.swap(joined);
    return true;
}

}  // namespace filesystem
}  // namespace tessary

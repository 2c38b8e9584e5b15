#pragma once
// Small builders of records and trees for the scan tests.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/scan/directory_tree.h"

namespace scan_test {

using tessary::filesystem::directory_tree;
using tessary::filesystem::directory_tree_ptr;
using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

inline xfile_ptr Rec(const std::string& path, int type = 1, std::uint64_t size = 0, std::uint64_t mtime = 0) {
    auto r = std::make_shared<xfile>();
    r->path = FromUtf8(path);
    const std::size_t slash = path.find_last_of('/');
    r->name = FromUtf8(path.substr(slash + 1));
    r->type = type;
    r->size = size;
    r->mtime = mtime;
    return r;
}

inline xfile_ptr Folder(const std::string& path) { return Rec(path, 0); }

// A tree of the given records, added in order; throws when one is refused.
inline directory_tree_ptr Tree(const std::vector<xfile_ptr>& records) {
    auto tree = std::make_shared<directory_tree>();
    for (const xfile_ptr& r : records) {
        TessaryError error;
        if (!directory_tree::add_node(error, tree, r)) throw std::runtime_error(ToUtf8(error.message));
    }
    return tree;
}

// A server item.
inline xfile_ptr Item(std::uint64_t xid, std::uint64_t pxid, const std::string& name, int type = 1,
                      std::uint64_t opver = 1) {
    auto r = std::make_shared<xfile>();
    r->xid = xid;
    r->pxid = pxid;
    r->name = FromUtf8(name);
    r->type = type;
    r->opver = opver;
    if (type == 1) r->sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    return r;
}

// Paths of records, as UTF-8.
inline std::vector<std::string> Paths(const std::vector<xfile_ptr>& records) {
    std::vector<std::string> out;
    for (const xfile_ptr& r : records) out.push_back(ToUtf8(r->path));
    return out;
}

}  // namespace scan_test

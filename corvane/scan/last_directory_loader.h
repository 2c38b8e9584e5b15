#pragma once
// The last synchronised tree of one root, read from its snapshot table.
#include "corvane/scan/directory_loader.h"
#include "corvane/scan/remote_directory_loader.h"

namespace tessary {
namespace filesystem {

class last_directory_loader : public directory_tree_loader {
public:
    using directory_tree_loader::directory_tree_loader;
    ~last_directory_loader() override;

    // Fills out, or leaves it empty with the error filled. With items (an incremental pass)
    // every row is also entered under its xid; the server load copies a row before it changes
    // its path, so the rows themselves are entered.
    void load(directory_tree_ptr& out, xfile_map* items, TessaryError& error);
    directory_tree_ptr make_root_tree(TessaryError& error);
};

// Enters each record under its xid where items has none yet, the first of equal xids winning.
void add_by_xid(xfile_map& items, const std::vector<xfile_ptr>& records);

}  // namespace filesystem
}  // namespace tessary

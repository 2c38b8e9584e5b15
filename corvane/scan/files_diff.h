#pragma once
// Difference of a current tree (local disk or server) against the last synchronised tree.
#include <functional>
#include <memory>
#include <vector>

#include "common/TessaryError.h"
#include "corvane/scan/directory_tree.h"

namespace tessary {
namespace filesystem {

struct change_xfiles {
    std::vector<xfile_ptr> add_files;
    std::vector<xfile_ptr> add_folders;
    std::vector<xfile_ptr> update_files;
    std::vector<xfile_ptr> update_folders;
    std::vector<xfile_ptr> delete_files;
    std::vector<xfile_ptr> delete_folders;
    // Server items kept out of sync because a link or special file holds their local place,
    // first seen in this pass (no task is made of them).
    std::vector<xfile_ptr> left_alone;

    void add(const xfile_ptr& record) { (record->type == 0 ? add_folders : add_files).push_back(record); }
    void update(const xfile_ptr& record) { (record->type == 0 ? update_folders : update_files).push_back(record); }
    void remove(const xfile_ptr& record) { (record->type == 0 ? delete_folders : delete_files).push_back(record); }
};
typedef std::shared_ptr<change_xfiles> change_xfiles_ptr;

class files_diff {
public:
    files_diff(const directory_tree_ptr& current, const directory_tree_ptr& base);
    virtual ~files_diff();

    void set_stop_check(const std::function<bool()>& check) { stop_check_ = check; }
    // Appends the differences to result; false with the error filled when a walk ended early.
    virtual bool diff(const change_xfiles_ptr& result, TessaryError& error);
    virtual bool visit_current_node(const directory_node_ptr& node, change_xfiles& result) = 0;
    virtual bool visit_base_node(const directory_node_ptr& node, change_xfiles& result) = 0;

protected:
    bool stopped() const { return stop_check_ && stop_check_(); }
    // The namesake of node in the other tree, empty when none.
    directory_node_ptr counterpart(const directory_tree_ptr& other, const directory_node_ptr& node) const;
    // One visit: false when stopped, else rule(the node's record, its namesake in other_tree
    // or an empty pointer) and true.
    template <class Rule>
    bool visit(const directory_node_ptr& node, const directory_tree_ptr& other_tree, Rule rule) const {
        if (stopped()) return false;
        directory_node_ptr other = counterpart(other_tree, node);
        rule(node->record, other ? other->record : xfile_ptr());
        return true;
    }

    directory_tree_ptr current_;
    directory_tree_ptr base_;
    std::function<bool()> stop_check_;

private:
    // The walks visit the children of one folder one after another: their parent's node in the
    // other tree is looked up once for them.
    mutable path_lookup lookup_;
};

class local_files_diff : public files_diff {
public:
    using files_diff::files_diff;
    bool visit_current_node(const directory_node_ptr& node, change_xfiles& result) override;
    bool visit_base_node(const directory_node_ptr& node, change_xfiles& result) override;
};

class remote_files_diff : public files_diff {
public:
    using files_diff::files_diff;
    bool visit_current_node(const directory_node_ptr& node, change_xfiles& result) override;
    bool visit_base_node(const directory_node_ptr& node, change_xfiles& result) override;
};

}  // namespace filesystem
}  // namespace tessary

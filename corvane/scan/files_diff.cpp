/*
 * Turns two directory trees into lists of additions, updates and deletions by walking both. The
 * walk over the current tree yields additions and updates, the walk over the base tree yields
 * deletions, and each visited node is matched with its namesake in the other tree. An item
 * replaced by another kind therefore shows up twice, as an addition and as a deletion.
 */
#include "corvane/scan/files_diff.h"

#include "common/PathHelper.h"

namespace tessary {
namespace filesystem {

files_diff::files_diff(const directory_tree_ptr& current, const directory_tree_ptr& base)
    : current_(current), base_(base) {}

files_diff::~files_diff() = default;

directory_node_ptr files_diff::counterpart(const directory_tree_ptr& other, const directory_node_ptr& node) const {
    // The cached lookup serves one tree at a time, so it is rebound when the second walk starts
    // asking about the other one.
    if (lookup_.tree() != other) lookup_.reset(other);
    return lookup_.find(*node->record);
}

bool files_diff::diff(const change_xfiles_ptr& result, TessaryError& error) {
    bool completed = false;
    struct guard {
        files_diff* self;
        bool& completed;
        TessaryError& error;
        // Runs on every way out of diff. The stop check is asked again here to tell a user's stop
        // from another failure, so it has to keep answering true once it has.
        ~guard() {
            self->lookup_.reset(directory_tree_ptr());  // nothing of the trees is kept past a difference
            if (completed) return;
            if (self->stopped()) {
                error.code = kTessaryUserQuit;
                error.message = L"用户退出";
            } else {
                error.code = kTessaryUnknown;
                error.message = L"未知错误";
            }
        }
    } on_exit{this, completed, error};
    // A missing tree or result counts as a finished comparison with nothing added.
    if (!current_ || !base_ || !result) {
        completed = true;
        return true;
    }
    change_xfiles& changes = *result;
    if (!directory_tree::walk(current_, [&](const directory_node_ptr& n) { return visit_current_node(n, changes); }))
        return false;
    if (!directory_tree::walk(base_, [&](const directory_node_ptr& n) { return visit_base_node(n, changes); }))
        return false;
    completed = true;
    return true;
}

bool local_files_diff::visit_current_node(const directory_node_ptr& node, change_xfiles& result) {
    return visit(node, base_, [&](const xfile_ptr& c, const xfile_ptr& b) {
        if (!b || (c->type == 0) != (b->type == 0)) {
            result.add(c);
        } else if (c->type != 0 && (c->size != b->size || c->mtime != b->mtime)) {
            // The base's lock state is written into the current tree's own record before it is
            // reported.
            c->locked = b->locked;
            result.update(c);
        }
    });
}

bool local_files_diff::visit_base_node(const directory_node_ptr& node, change_xfiles& result) {
    return visit(node, current_, [&](const xfile_ptr& b, const xfile_ptr& c) {
        if (!c || (c->type == 0) != (b->type == 0)) result.remove(b);
    });
}

bool remote_files_diff::visit_current_node(const directory_node_ptr& node, change_xfiles& result) {
    return visit(node, base_, [&](const xfile_ptr& c, const xfile_ptr& b) {
        // A different xid at the same path is a new item: base 7 against current 9 adds 9 here,
        // and visit_base_node removes 7. Both conditions must stay alike, or one half is lost.
        if (!b || (c->type == 0) != (b->type == 0) || c->xid != b->xid || c->name != b->name) {
            result.add(c);
        } else if (c->type == 0) {
            if (c->role != b->role || c->opver != b->opver) result.update(c);
        } else if (c->version != b->version || c->locked != b->locked || !SameSha1Hex(c->sha1, b->sha1) ||
                   c->opver != b->opver) {
            result.update(c);
        }
    });
}

bool remote_files_diff::visit_base_node(const directory_node_ptr& node, change_xfiles& result) {
    return visit(node, current_, [&](const xfile_ptr& b, const xfile_ptr& c) {
        if (!c || (c->type == 0) != (b->type == 0) || c->xid != b->xid || c->name != b->name) result.remove(b);
    });
}

}  // namespace filesystem
}  // namespace tessary

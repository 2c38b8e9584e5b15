#include "corvane/scan/files_diff.h"

#include "common/PathHelper.h"

namespace tessary {
namespace filesystem {

files_diff::files_diff(const directory_tree_ptr& current, const directory_tree_ptr& base)
    : current_(current), base_(base) {}

files_diff::~files_diff() = default;

directory_node_ptr files_diff::counterpart(const directory_tree_ptr& other, const directory_node_ptr& node) const {
    const std::wstring& path = node->record->path;
    if (path.empty() || path[0] != L'/' || path.back() == L'/') return directory_tree::find_node(other, path);
    // The lookup of the parent depends only on the path before the last component.
    const std::wstring_view last = last_path_part(path);
    const std::wstring_view parent_path = std::wstring_view(path).substr(0, path.size() - last.size());
    if (cached_tree_ != other.get() || cached_parent_path_ != parent_path) {
        cached_parent_ = directory_tree::find_parent_node(other, *node->record);
        cached_parent_path_.assign(parent_path.data(), parent_path.size());
        cached_tree_ = other.get();
    }
    return cached_parent_ ? directory_tree::find_child(cached_parent_, last) : directory_node_ptr();
}

void files_diff::forget_parent() const {
    cached_tree_ = nullptr;
    cached_parent_.reset();
}

bool files_diff::diff(const change_xfiles_ptr& result, TessaryError& error) {
    bool completed = false;
    struct guard {
        files_diff* self;
        bool& completed;
        TessaryError& error;
        ~guard() {
            self->forget_parent();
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
    forget_parent();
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

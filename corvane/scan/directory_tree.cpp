/*
 * Holds records in two kinds of tree: a path tree, whose children are ordered by case-folded name,
 * and a server tree, whose children are keyed by xid. Server records arrive as a map linked only
 * by pxid; their paths are worked out from the chain of ancestors, either while a server tree is
 * built or with plain index arrays. Both ways yield the records level by level, folders before
 * their contents and siblings together. The path tree needs parents first and takes such sibling
 * runs in one step.
 */
#include "corvane/scan/directory_tree.h"

#include <deque>

namespace tessary {
namespace filesystem {

namespace {

// Only the ASCII letters are folded: "A" and "a" are one name, while accented letters in two cases
// stay two names.
inline wchar_t fold(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Sort key of a code point that orders like UTF-16 code units.
inline std::uint32_t utf16_order(wchar_t c) {
    // UTF-16 writes code points above 0xFFFF with surrogates from 0xD800 to 0xDFFF, which sort
    // below 0xE000. Lifting 0xE000 to 0xFFFF past 0x10FFFF gives the same order: U+FF01 becomes
    // 0x20FF01 and sorts after U+1F600.
    const std::uint32_t cp = static_cast<std::uint32_t>(c);
    return (cp >= 0xE000 && cp <= 0xFFFF) ? cp + 0x200000 : cp;
}

// Walks the components of an absolute path from root. With parent_only the last component is
// not followed but handed out in last. Empty path: the root. A path that does not begin with
// "/" or that ends with one finds nothing.
directory_node_ptr descend(const directory_node_ptr& root, std::wstring_view path, bool parent_only,
                           std::wstring_view* last) {
    // The root has no parent, so an empty path with parent_only finds nothing.
    if (path.empty()) return parent_only ? directory_node_ptr() : root;
    if (path[0] != L'/' || path.back() == L'/') return directory_node_ptr();
    directory_node_ptr node = root;
    std::size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == L'/') ++pos;
        std::size_t end = path.find(L'/', pos);
        if (end == std::wstring_view::npos) end = path.size();
        const std::wstring_view part = path.substr(pos, end - pos);
        // For "/a/b" the node of "a" is returned and last becomes "b", whether or not "b" exists.
        // last is a view into path, so the caller's string must outlive it.
        if (parent_only && end == path.size()) {
            if (last) *last = part;
            return node;
        }
        auto it = node->children.find(part);
        if (it == node->children.end()) return directory_node_ptr();
        node = *it;
        pos = end;
    }
    return node;
}

// The node of a child entry: path-tree children are nodes, xid-tree children pairs.
inline const directory_node_ptr& node_of(const directory_node_ptr& child) { return child; }
template <class Key, class Node>
const std::shared_ptr<Node>& node_of(const std::pair<Key, std::shared_ptr<Node>>& child) {
    return child.second;
}

// Cuts the parent links of all descendants, so that a node still held elsewhere does not point
// back into a tree that is gone. The link of start itself is left to the caller. A queue replaces
// recursion, so a deep tree costs no call stack.
template <class Node>
void reset_parents(const std::shared_ptr<Node>& start) {
    std::deque<Node*> queue{start.get()};
    while (!queue.empty()) {
        Node* node = queue.front();
        queue.pop_front();
        for (auto& child : node->children) {
            node_of(child)->parent.reset();
            queue.push_back(node_of(child).get());
        }
    }
}

// Visits the descendants of start level by level, children in key order; false when start
// is a file, when stop answers true before a node is expanded, or when the visitor says so.
template <class Node>
bool breadth_first(const std::shared_ptr<Node>& start, const std::function<bool()>& stop,
                   const std::function<bool(const std::shared_ptr<Node>&)>& visitor) {
    if (!start || start->record->type != 0) return false;
    std::deque<std::shared_ptr<Node>> queue{start};
    while (!queue.empty()) {
        if (stop && stop()) return false;
        std::shared_ptr<Node> node = std::move(queue.front());
        queue.pop_front();
        // The visitor must not change this child list while it is being run through. It may change
        // the children of the node it is given, as that node is expanded later.
        for (auto& child : node->children) {
            const std::shared_ptr<Node>& next = node_of(child);
            if (next->record->type == 0) queue.push_back(next);
            if (!visitor(next)) return false;
        }
    }
    return true;
}

// A tree built into a fresh error record: handed out when ok, else cleared, with the record
// copied into the caller's error.
directory_tree_ptr finish_new_tree(bool ok, const directory_tree_ptr& tree, const TessaryError& local,
                                   TessaryError& error) {
    if (ok) return tree;
    directory_tree::clear(tree);
    error.code = local.code;
    error.detail = local.detail;
    error.message = local.message;
    return directory_tree_ptr();
}

// Type 0 is a folder. A folder against a non-folder gets one code, two entries on the same side
// the other, so callers can tell the cases apart.
void fill_clash(TessaryError& error, const xfile& existing, const xfile& added) {
    if ((existing.type == 0) != (added.type == 0)) {
        error.code = kTessaryTreeConflictOther;
        error.message = L"构建树冲突:" + added.path + L"文件和文件夹同名";
    } else {
        error.code = kTessaryTreeConflict;
        error.message = L"构建树冲突:" + existing.describe() + L"****" + added.describe();
    }
}

// Places node under parent at its record's last path component, by the name-clash rules.
bool place_child(const directory_node_ptr& parent, TessaryError& error, const directory_node_ptr& node) {
    // On a clash the entry already there stays and the new node is not linked in.
    auto placed = parent->children.emplace(node);
    if (placed.second) return true;
    fill_clash(error, *(*placed.first)->record, *node->record);
    return false;
}

}  // namespace

// ---------------------------------------------------------------- node arena

namespace {
// Blocks double in size until they hold this many nodes, so small trees stay small and large ones
// need few allocations.
const std::size_t kArenaBlockNodesMax = 4096;
}

node_arena::node_arena(std::size_t node_size, std::size_t node_align) {
    // Every node starts at a multiple of the alignment and can hold the free-list link.
    const std::size_t align = node_align < alignof(void*) ? alignof(void*) : node_align;
    const std::size_t size = node_size < sizeof(void*) ? sizeof(void*) : node_size;
    // Rounds up to a multiple of the alignment: size 20 with alignment 8 gives (20 + 7) / 8 * 8 =
    // 24.
    node_size_ = (size + align - 1) / align * align;
}

node_arena::~node_arena() {
    // Releases raw memory and runs no node destructors, so the nodes must have been destroyed
    // before the arena goes.
    for (void* block : blocks_) ::operator delete(block);
}

// Hands out uninitialised memory for one node: first a returned one, then the next unused place of
// the newest block, and a new block only when both have run out.
void* node_arena::take() {
    if (free_) {
        void* node = free_;
        free_ = *static_cast<void**>(node);
        return node;
    }
    if (next_ == end_) {
        // Room in the list is made before the block is allocated; otherwise a throwing push_back
        // would lose the block.
        blocks_.reserve(blocks_.size() + 1);
        char* block = static_cast<char*>(::operator new(block_nodes_ * node_size_));
        blocks_.push_back(block);
        next_ = block;
        end_ = block + block_nodes_ * node_size_;
        // Doubled only after end_ is set, since end_ must match the size just allocated.
        if (block_nodes_ < kArenaBlockNodesMax) block_nodes_ *= 2;
    }
    void* node = next_;
    next_ += node_size_;
    return node;
}

// The link to the next free node is written into the node's own bytes, so the object there must
// already be destroyed. The memory is reused by take and goes back to the system only with the
// arena.
void node_arena::give_back(void* node) noexcept {
    *static_cast<void**>(node) = free_;
    free_ = node;
}

// Orders by the first folded character that differs; a name that is the start of another comes
// first, as "ab" before "abc". Names for which neither is less must be those that folded_equal
// accepts, or look-ups and clash checks would disagree.
bool folded_name_less::operator()(std::wstring_view a, std::wstring_view b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t ca = fold(a[i]);
        const wchar_t cb = fold(b[i]);
        if (ca != cb) return utf16_order(ca) < utf16_order(cb);
    }
    return a.size() < b.size();
}

bool folded_equal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------- path tree

directory_tree::directory_tree() : root(std::make_shared<directory_tree_node>()) {
    // The root gets a blank record because walks read the type of the node they start from.
    root->record = std::make_shared<xfile>();
}

directory_tree::~directory_tree() {
    if (root) reset_parents(root);
}

// The parent must already be in the tree, so callers add folders before their contents. A missing
// parent, an empty path and a path ending in "/" all give the parent-missing error.
bool directory_tree::add_node(TessaryError& error, const directory_tree_ptr& tree, const xfile_ptr& record) {
    std::wstring_view last;
    directory_node_ptr parent = descend(tree->root, record->path, true, &last);
    if (!parent || last.empty()) {
        error.code = kTessaryParentMissing;
        error.message = L"没有找到父节点:" + record->describe();
        return false;
    }
    auto node = std::make_shared<directory_tree_node>();
    node->record = record;
    node->parent = parent;
    return place_child(parent, error, node);
}

namespace {

// The part of a path before its last "/" (the whole path without one).
std::wstring_view parent_part(const std::wstring& path) {
    // "/a/b" gives "/a", and "/a" gives the empty path, which stands for the root.
    const std::size_t slash = path.rfind(L'/');
    return std::wstring_view(path).substr(0, slash == std::wstring::npos ? path.size() : slash);
}

// Places the records [first, last), siblings under one parent that has no children yet, as
// add_node one after another would: on a clash of two names the first error is the one of the
// earliest record whose name an earlier record already holds.
bool add_siblings(TessaryError& error, const directory_node_ptr& parent, const xfile_ptr* first, const xfile_ptr* last) {
    struct pending {
        // A view into the record's path, so the records must stay alive and keep their paths
        // during the sort.
        std::wstring_view key;
        std::size_t order;
    };
    std::vector<pending> sorted;
    sorted.reserve(static_cast<std::size_t>(last - first));
    for (const xfile_ptr* r = first; r != last; ++r) {
        sorted.push_back({last_path_part((*r)->path), static_cast<std::size_t>(r - first)});
    }
    // The sort has to be stable: in a run of equal names the earliest record then comes first and
    // the second earliest right after it, which the clash search relies on.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const pending& a, const pending& b) { return folded_name_less()(a.key, b.key); });
    // The full size stands for "no clash", as no record has that position.
    std::size_t clash = sorted.size();
    std::size_t held = 0;
    std::size_t head = 0;  // first entry of the present run of equal names
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (folded_name_less()(sorted[i - 1].key, sorted[i].key)) {
            // Names b, A, a, B at positions 0 to 3 sort to A(1), a(2), b(0), B(3). Both runs
            // clash, at positions 2 and 3; the smaller wins, so the error names A and a, just as
            // adding one by one would.
            head = i;
        } else if (head + 1 == i && sorted[i].order < clash) {
            // The first record of a run of equal names is placed; the second one fails.
            clash = sorted[i].order;
            held = sorted[head].order;
        }
    }
    // Tested before any node is made, so a clash leaves the parent without children.
    if (clash != sorted.size()) {
        fill_clash(error, *first[held], *first[clash]);
        return false;
    }
    directory_node_list::vector_type children;
    children.reserve(sorted.size());
    for (const pending& p : sorted) {
        auto node = std::make_shared<directory_tree_node>();
        node->record = first[p.order];
        node->parent = parent;
        children.push_back(std::move(node));
    }
    // Replaces the whole child list with one already in key order and without duplicates; this is
    // why the parent must have no children yet.
    parent->children.assign(directory_node_list(std::move(children)));
    return true;
}

}  // namespace

// Takes runs of neighbouring records with the same parent path: "/a", "/b", "/a/x", "/a/y" makes
// two runs, one under the root and one under "/a". Siblings that lie apart also work, through
// add_node. Parents must come before their contents.
bool directory_tree::add_nodes(TessaryError& error, const directory_tree_ptr& tree, const std::vector<xfile_ptr>& records,
                               const std::function<bool()>& stop) {
    const xfile_ptr* data = records.data();
    std::size_t i = 0;
    while (i < records.size()) {
        // A stop returns false without filling error, and the nodes placed so far remain; the
        // caller has to clear the tree.
        if (stop && stop()) return false;
        const std::wstring_view group = parent_part(data[i]->path);
        std::size_t end = i + 1;
        // The length test keeps a path without a last name, such as "/a/", out of the run. It
        // starts a run of its own and is refused by add_node.
        while (end < records.size() && parent_part(data[end]->path) == group && data[end]->path.size() > group.size() + 1)
            ++end;
        std::wstring_view last;
        directory_node_ptr parent = descend(tree->root, data[i]->path, true, &last);
        // A missing parent also takes the other branch, so that add_node fills in the error.
        if (end - i > 1 && parent && !last.empty() && parent->children.empty()) {
            if (!add_siblings(error, parent, data + i, data + end)) return false;
        } else {
            for (std::size_t k = i; k < end; ++k)
                if (!add_node(error, tree, data[k])) return false;
        }
        i = end;
    }
    return true;
}

directory_node_ptr directory_tree::find_node(const directory_tree_ptr& tree, const std::wstring& path) {
    return descend(tree->root, path, false, nullptr);
}

directory_node_ptr directory_tree::find_parent_node(const directory_tree_ptr& tree, const xfile& record) {
    std::wstring_view last;
    directory_node_ptr parent = descend(tree->root, record.path, true, &last);
    return last.empty() ? directory_node_ptr() : parent;
}

// The key is a single name, matched without regard to ASCII case, not a path.
directory_node_ptr directory_tree::find_child(const directory_node_ptr& node, std::wstring_view key) {
    auto it = node->children.find(key);
    return it == node->children.end() ? directory_node_ptr() : *it;
}

bool directory_tree::insert_child(const directory_node_ptr& parent, const std::wstring& key, TessaryError& error,
                                  const directory_node_ptr& node) {
    // The list is ordered by the name in the node's own record, so a key that differs from it by
    // more than case cannot be honoured.
    if (!folded_equal(key, node_path_key::of(node))) {
        error.code = kTessaryTreeConflict;
        error.message = L"构建树冲突:" + key + L"****" + node->record->describe();
        return false;
    }
    return place_child(parent, error, node);
}

// Takes out the entry with everything below it; a record that is not in the tree is passed over
// silently.
void directory_tree::remove_node(const directory_tree_ptr& tree, const xfile& record) {
    std::wstring_view last;
    directory_node_ptr parent = descend(tree->root, record.path, true, &last);
    if (!parent || last.empty()) return;
    auto it = parent->children.find(last);
    if (it == parent->children.end()) return;
    // Own copy of the pointer, as the erase below drops the list's hold on the node.
    directory_node_ptr node = *it;
    reset_parents(node);
    node->parent.reset();
    parent->children.erase(it);
}

// Unlike remove_node this leaves all parent links in place, so restore_node can put the subtree
// back as it was. When nothing is found, out is not touched.
bool directory_tree::detach_node(const directory_tree_ptr& tree, const std::wstring& path, detached& out) {
    std::wstring_view last;
    directory_node_ptr parent = descend(tree->root, path, true, &last);
    if (!parent || last.empty()) return false;
    auto it = parent->children.find(last);
    if (it == parent->children.end()) return false;
    out.parent = parent;
    out.node = *it;
    parent->children.erase(it);
    return true;
}

void directory_tree::restore_node(const detached& taken) {
    // If an entry of the same name was added in the meantime, that entry stays and the detached
    // one is not put back.
    if (taken.parent && taken.node) taken.parent->children.emplace(taken.node);
}

// The root itself is not handed to the visitor. False can mean that the visitor refused or that
// the tree's stop check answered true.
bool directory_tree::walk(const directory_tree_ptr& tree, const std::function<bool(const directory_node_ptr&)>& visitor) {
    return walk_from(tree, tree->root, visitor);
}

bool directory_tree::walk_from(const directory_tree_ptr& tree, const directory_node_ptr& start,
                               const std::function<bool(const directory_node_ptr&)>& visitor) {
    // Without a tree there is no stop check, and the walk ends only by itself or by the visitor.
    return breadth_first(start, tree ? tree->stop_check : std::function<bool()>(), visitor);
}

// Swaps in a new root instead of emptying the old one. Node pointers taken earlier remain valid
// but no longer belong to the tree, so a path_lookup on it needs a reset.
void directory_tree::clear(const directory_tree_ptr& tree) {
    reset_parents(tree->root);
    tree->root = std::make_shared<directory_tree_node>();
    tree->root->record = std::make_shared<xfile>();
}

// Also needed after the tree's folders have changed, because find keeps the last parent it found,
// or that there was none.
void path_lookup::reset(directory_tree_ptr tree) {
    tree_ = std::move(tree);
    parent_.reset();
    parent_known_ = false;
}

directory_node_ptr path_lookup::find(const xfile& record) {
    const std::wstring& path = record.path;
    if (!tree_) return directory_node_ptr();
    if (path.empty() || path[0] != L'/' || path.back() == L'/') return directory_tree::find_node(tree_, path);
    // The parent's node depends only on the path before the last component.
    const std::wstring_view parent_path = parent_part(path);
    // Records that come folder by folder descend from the root once per folder. parent_known_ is
    // kept apart from parent_ so that a missing folder is remembered as well and its contents are
    // answered at once.
    if (!parent_known_ || parent_path != parent_path_) {
        parent_ = directory_tree::find_parent_node(tree_, record);
        parent_path_.assign(parent_path.data(), parent_path.size());
        parent_known_ = true;
    }
    return parent_ ? directory_tree::find_child(parent_, last_path_part(path)) : directory_node_ptr();
}

// Copies each record, so later changes to the copy do not reach the source. This works because the
// walk gives a folder before its contents. A walk cut short by the source's stop check yields
// null, not a partial tree.
directory_tree_ptr to_directory_tree(const directory_tree_ptr& source, TessaryError& error) {
    auto copy = std::make_shared<directory_tree>();
    TessaryError local;
    const bool ok = directory_tree::walk(source, [&](const directory_node_ptr& node) {
        return directory_tree::add_node(local, copy, std::make_shared<xfile>(*node->record));
    });
    return finish_new_tree(ok, copy, local, error);
}

void graft_subtrees(const directory_tree_ptr& tree, const directory_tree_ptr& from,
                    const std::vector<std::wstring>& folder_paths) {
    for (const std::wstring& path : folder_paths) {
        directory_node_ptr target = directory_tree::find_node(tree, path);
        directory_node_ptr source = directory_tree::find_node(from, path);
        // Both sides must have a folder at this path; otherwise the path is skipped.
        if (!target || !source || target->record->type != 0 || source->record->type != 0) continue;
        TessaryError ignored;
        directory_tree::walk_from(directory_tree_ptr(), source, [&](const directory_node_ptr& node) {
            // Clashes are ignored on purpose of the merge: with "/d/a" in tree and "/d/a", "/d/b"
            // in from, only "/d/b" is added. The records are shared between both trees, not
            // copied.
            directory_tree::add_node(ignored, tree, node->record);
            return true;
        });
    }
}

// ---------------------------------------------------------------- server tree

server_directory_tree::server_directory_tree() : root(std::make_shared<server_tree_node>()) {
    root->record = std::make_shared<xfile>();
}

server_directory_tree::~server_directory_tree() {
    if (root) reset_parents(root);
}

server_node_ptr server_directory_tree::find_child(const server_node_ptr& node, std::uint64_t xid) {
    auto it = node->children.find(xid);
    return it == node->children.end() ? server_node_ptr() : it->second;
}

// Does not enter the node in placed; a caller that wants build and remove_subtree to know it must
// do so itself, as build does.
bool server_directory_tree::insert_child(const server_node_ptr& parent, std::uint64_t xid, TessaryError& error,
                                         const server_node_ptr& node) {
    auto found = parent->children.find(xid);
    if (found == parent->children.end()) {
        parent->children.emplace_hint(found, xid, node);
        return true;
    }
    fill_clash(error, *found->second->record, *node->record);
    return false;
}

bool server_directory_tree::walk(const server_node_ptr& start, const std::function<bool(const server_node_ptr&)>& visitor) {
    return breadth_first(start, std::function<bool()>(), visitor);
}

bool server_directory_tree::remove_subtree(const server_tree_ptr& tree, std::uint64_t xid) {
    auto it = tree->placed.find(xid);
    if (it == tree->placed.end()) return false;
    server_node_ptr node = it->second;
    server_node_ptr parent = node->parent.lock();
    // The walk leaves out its start, so the list begins with the start's own xid. For a file the
    // walk visits nothing and this one entry is enough.
    std::vector<std::uint64_t> gone{xid};
    server_directory_tree::walk(node, [&](const server_node_ptr& n) {
        gone.push_back(n->record->xid);
        return true;
    });
    reset_parents(node);
    node->parent.reset();
    if (parent) parent->children.erase(xid);
    // placed holds nodes of its own accord; an entry left behind would keep the node alive, and
    // build would take it for placed and hang children below it.
    for (std::uint64_t x : gone) tree->placed.erase(x);
    return true;
}

void server_directory_tree::clear(const server_tree_ptr& tree) {
    reset_parents(tree->root);
    // Emptied together with the root, since it would otherwise keep the old nodes and their xids.
    tree->placed.clear();
    tree->root = std::make_shared<server_tree_node>();
    tree->root->record = std::make_shared<xfile>();
}

namespace {

// The test comes before a further ancestor is added, so a chain may hold 129 records when the last
// has pxid 0. The limit also ends a loop of pxid links, which would otherwise never reach a top.
const std::size_t kMaxChain = 128;

std::wstring describe_chain(const std::vector<xfile_ptr>& chain) {
    std::wstring text;
    for (const xfile_ptr& r : chain) text += r->describe();
    return text;
}

}  // namespace

namespace {

// Fills chain from record upward until a record with pxid 0 or, when placed is given, until
// the first ancestor already placed (handed out in anchor).
bool climb(TessaryError& error, const xfile_map& items, std::vector<xfile_ptr>& chain,
           const xfile_ptr& record, const std::unordered_map<std::uint64_t, server_node_ptr>* placed,
           server_node_ptr* anchor) {
    // The chain runs from the record at the front to its highest ancestor at the back.
    chain.assign(1, record);
    while (chain.back()->pxid != 0) {
        // When the climb reaches a top record instead, anchor is left as the caller preset it.
        if (placed) {
            auto found = placed->find(chain.back()->pxid);
            if (found != placed->end()) {
                *anchor = found->second;
                return true;
            }
        }
        if (chain.size() > kMaxChain) {
            error.code = kTessaryPathTooDeep;
            error.message = L"路径深度超过限制:" + describe_chain(chain);
            return false;
        }
        auto it = items.find(chain.back()->pxid);
        if (it == items.end()) {
            error.code = kTessaryParentMissing;
            error.message = L"提取路径出错没有找到父节点：" + chain.back()->describe();
            return false;
        }
        chain.push_back(it->second);
    }
    return true;
}

}  // namespace

// Gives the full chain up to the top record, with no regard to what a tree already holds. After a
// failure chain holds the part climbed so far.
bool collect_ancestors(TessaryError& error, const xfile_map& items,
                       std::vector<xfile_ptr>& chain, const xfile_ptr& record) {
    return climb(error, items, chain, record, nullptr, nullptr);
}

void assign_chain_paths(const std::vector<xfile_ptr>& chain) {
    std::wstring path;
    // Runs from the top down: a chain of c, b, a gives "/a", "/a/b" and "/a/b/c". The paths are
    // written into the records themselves, so other holders of them see the change.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += L'/';
        path += (*it)->name;
        (*it)->path = path;
    }
}

// Places each record below its pxid ancestors and sets its path on the way. Every key of items
// must be its record's xid. On failure the records placed so far stay in the tree, and the caller
// has to clear it.
bool server_directory_tree::build(const server_tree_ptr& tree, xfile_map& items,
                                  TessaryError& error, const std::vector<const xfile*>* borrowed) {
    tree->placed.reserve(tree->placed.size() + items.size());
    std::vector<xfile_ptr> chain;
    for (const auto& entry : items) {
        if (tree->placed.count(entry.first)) continue;
        // Climb until the top record or the first ancestor already placed: the placed part
        // of the chain already carries its paths.
        server_node_ptr anchor = tree->root;
        if (!climb(error, items, chain, entry.second, &tree->placed, &anchor)) return false;
        // climb counted only the part not yet placed, so the total is tested here: an anchor at
        // depth 100 with a chain of 30 makes 130, above the limit of 129.
        if (anchor != tree->root && anchor->depth + chain.size() > kMaxChain + 1) {
            // The whole chain up to the top, for the message.
            std::vector<xfile_ptr> full = chain;
            for (server_node_ptr n = anchor; n && n != tree->root && full.size() <= kMaxChain; n = n->parent.lock())
                full.push_back(n->record);
            error.code = kTessaryPathTooDeep;
            error.message = L"路径深度超过限制:" + describe_chain(full);
            return false;
        }
        std::wstring path = anchor == tree->root ? std::wstring() : anchor->record->path;
        server_node_ptr node = anchor;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            path += L'/';
            path += (*it)->name;
            // A record whose path is already right is not written, so it can go on being shared.
            if ((*it)->path != path) {
                // borrowed must be sorted by pointer for the binary search. Its records also
                // belong to another holder, so a changed path goes into a copy.
                if (borrowed && std::binary_search(borrowed->begin(), borrowed->end(), it->get())) {
                    *it = std::make_shared<xfile>(**it);
                    // Replaces the value of an existing key and inserts nothing, so the loop over
                    // items stays valid; later chains then climb through the copy.
                    items[(*it)->xid] = *it;
                }
                (*it)->path = path;
            }
            server_node_ptr child = find_child(node, (*it)->xid);
            if (!child) {
                child = std::make_shared<server_tree_node>();
                child->record = *it;
                child->parent = node;
                child->depth = node->depth + 1;
                if (!insert_child(node, (*it)->xid, error, child)) return false;
                tree->placed.emplace((*it)->xid, child);
            }
            node = child;
        }
    }
    return true;
}

// Sets paths by the same rules as build, but with index arrays instead of nodes, and appends the
// records to order as a walk of the server tree would give them. Refused records and everything
// below them are left out. Nothing may be inserted into items meanwhile, as entries points into
// it.
bool place_server_records(xfile_map& items, const std::vector<const xfile*>* borrowed,
                          const std::vector<xfile_ptr>& refused, std::vector<xfile_ptr>& left_out,
                          std::vector<xfile_ptr>& order, TessaryError& error) {
    // Entries by ascending xid; a record's index is its entry's position.
    std::vector<std::pair<std::uint64_t, xfile_ptr*>> entries;
    entries.reserve(items.size());
    for (auto& entry : items) entries.emplace_back(entry.first, &entry.second);
    const std::int32_t n = static_cast<std::int32_t>(entries.size());
    auto index_of = [&](std::uint64_t xid) -> std::int32_t {
        // Binary search, which needs the entries in ascending xid order; -1 means that the xid is
        // not there.
        auto it = std::lower_bound(entries.begin(), entries.end(), xid,
                                   [](const std::pair<std::uint64_t, xfile_ptr*>& e, std::uint64_t x) { return e.first < x; });
        return it != entries.end() && it->first == xid ? static_cast<std::int32_t>(it - entries.begin()) : -1;
    };
    auto record = [&](std::int32_t i) -> xfile_ptr& { return *entries[static_cast<std::size_t>(i)].second; };
    std::vector<std::int32_t> parent(entries.size(), -1);  // -1: a top record
    std::vector<std::uint32_t> depth(entries.size(), 0);   // records from the top down; 0: not placed
    auto records_of = [&](const std::vector<std::int32_t>& indexes) {
        std::vector<xfile_ptr> chain;
        for (std::int32_t i : indexes) chain.push_back(record(i));
        return chain;
    };
    std::vector<std::int32_t> chain;
    for (std::int32_t i = 0; i < n; ++i) {
        if (depth[static_cast<std::size_t>(i)]) continue;
        // Up to the top record or the first ancestor already placed, as climb goes.
        chain.assign(1, i);
        std::int32_t anchor = -1;
        while (record(chain.back())->pxid != 0) {
            const std::int32_t up = index_of(record(chain.back())->pxid);
            // Depth 0 marks a record not yet placed, so only a placed ancestor ends the climb
            // here.
            if (up >= 0 && depth[static_cast<std::size_t>(up)]) {
                anchor = up;
                break;
            }
            if (chain.size() > kMaxChain) {
                error.code = kTessaryPathTooDeep;
                error.message = L"路径深度超过限制:" + describe_chain(records_of(chain));
                return false;
            }
            if (up < 0) {
                error.code = kTessaryParentMissing;
                error.message = L"提取路径出错没有找到父节点：" + record(chain.back())->describe();
                return false;
            }
            chain.push_back(up);
        }
        // The same limit as in build: 129 records from the top down.
        if (anchor >= 0 && depth[static_cast<std::size_t>(anchor)] + chain.size() > kMaxChain + 1) {
            std::vector<std::int32_t> full = chain;
            for (std::int32_t a = anchor; a >= 0 && full.size() <= kMaxChain; a = parent[static_cast<std::size_t>(a)])
                full.push_back(a);
            error.code = kTessaryPathTooDeep;
            error.message = L"路径深度超过限制:" + describe_chain(records_of(full));
            return false;
        }
        std::wstring path = anchor >= 0 ? record(anchor)->path : std::wstring();
        std::int32_t above = anchor;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            xfile_ptr& r = record(*it);
            path += L'/';
            path += r->name;
            if (r->path != path) {
                if (borrowed && std::binary_search(borrowed->begin(), borrowed->end(), r.get()))
                    r = std::make_shared<xfile>(*r);
                r->path = path;
            }
            parent[static_cast<std::size_t>(*it)] = above;
            depth[static_cast<std::size_t>(*it)] = above >= 0 ? depth[static_cast<std::size_t>(above)] + 1 : 1;
            above = *it;
        }
    }
    std::vector<char> removed(entries.size(), 0);
    for (const xfile_ptr& r : refused) {
        const std::int32_t i = index_of(r->xid);
        // Compared by pointer: a refused record counts only while the map still holds that very
        // object.
        if (i < 0 || record(i) != r) continue;
        bool below_removed = false;
        // Starts at the record itself, so duplicates are skipped too. With parents listed before
        // their contents, left_out names just the topmost record of each refused subtree.
        for (std::int32_t a = i; a >= 0 && !below_removed; a = parent[static_cast<std::size_t>(a)])
            below_removed = removed[static_cast<std::size_t>(a)] != 0;
        if (below_removed) continue;
        // Only this record is marked; its descendants drop out because its bucket is never
        // visited.
        removed[static_cast<std::size_t>(i)] = 1;
        left_out.push_back(r);
    }
    // Swapping with an empty vector frees the memory before the next arrays are allocated.
    std::vector<std::uint32_t>().swap(depth);
    // Children by ascending xid, grouped by parent: bucket 0 holds the top records, bucket
    // i + 1 the children of record i. After the filling, bucket b ends at end[b] and begins
    // where bucket b - 1 ends.
    std::vector<std::int32_t> end(entries.size() + 2, 0);
    // Counted one slot above the bucket, so that after the summing end[b] is where bucket b
    // begins. Parents -1, 0, 0 give counts 0, 1, 2, 0, 0 and sums 0, 1, 3, 3, 3.
    for (std::int32_t p : parent) ++end[static_cast<std::size_t>(p + 2)];
    for (std::size_t k = 1; k < end.size(); ++k) end[k] += end[k - 1];
    std::vector<std::int32_t> children(entries.size());
    // Each placement moves its bucket's begin forward until it is the end: the sums 0, 1, 3 of
    // that example become 1, 3, 3. Going through i in ascending order keeps siblings sorted by
    // xid.
    for (std::int32_t i = 0; i < n; ++i)
        children[static_cast<std::size_t>(end[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)] + 1)]++)] = i;
    std::vector<std::int32_t>().swap(parent);
    std::vector<std::int32_t> queue;
    order.reserve(order.size() + entries.size());
    auto visit_children = [&](std::size_t bucket) {
        const std::size_t last = static_cast<std::size_t>(end[bucket]);
        for (std::size_t k = bucket ? static_cast<std::size_t>(end[bucket - 1]) : 0; k < last; ++k) {
            const std::int32_t c = children[k];
            if (removed[static_cast<std::size_t>(c)]) continue;
            // Only folders are queued, so records whose parent is a file do not reach order.
            if (record(c)->type == 0) queue.push_back(c);
            order.push_back(record(c));
        }
    };
    visit_children(0);
    // Goes by index because visit_children appends to the queue during the loop, which may move
    // its storage.
    for (std::size_t q = 0; q < queue.size(); ++q) visit_children(static_cast<std::size_t>(queue[q]) + 1);
    return true;
}

// Level order puts each folder before its contents and keeps siblings together, the form in which
// add_nodes can place whole runs.
std::vector<xfile_ptr> server_tree_records(const server_tree_ptr& tree) {
    std::vector<xfile_ptr> records;
    records.reserve(tree->placed.size());
    server_directory_tree::walk(tree->root, [&](const server_node_ptr& node) {
        records.push_back(node->record);
        return true;
    });
    return records;
}

// The records must carry their paths and come parents first. On failure the partial tree is
// cleared and null returned.
directory_tree_ptr build_path_tree(const std::vector<xfile_ptr>& records, TessaryError& error) {
    auto paths = std::make_shared<directory_tree>();
    TessaryError local;
    const bool ok = directory_tree::add_nodes(local, paths, records);
    return finish_new_tree(ok, paths, local, error);
}

// Siblings whose names differ only in ASCII case can live side by side under their xids but clash
// here, so a server tree that built well can still fail at this step.
directory_tree_ptr build_path_tree(const server_tree_ptr& tree, TessaryError& error) {
    return build_path_tree(server_tree_records(tree), error);
}

}  // namespace filesystem
}  // namespace tessary

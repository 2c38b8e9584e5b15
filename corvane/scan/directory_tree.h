#pragma once
// Trees of xfile records of one sync root: the path-keyed tree (local disk, last state, server)
// and the xid-keyed tree that turns the server's parent links into paths.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/TessaryError.h"
#include "common/xfile.h"

namespace tessary {
namespace filesystem {

typedef std::shared_ptr<xfile> xfile_ptr;

// Memory for the nodes of one map: cut from blocks of growing size, reused through a free list
// and released all at once when the last allocator that shares it goes. A map of many records
// then costs no allocation per node, and once dropped leaves whole free blocks behind instead of
// chunks scattered between longer-lived ones.
class node_arena {
public:
    node_arena(std::size_t node_size, std::size_t node_align);
    ~node_arena();
    node_arena(const node_arena&) = delete;
    node_arena& operator=(const node_arena&) = delete;

    void* take();
    void give_back(void* node) noexcept;

private:
    std::size_t node_size_;
    std::size_t block_nodes_ = 16;  // nodes of the next block
    std::vector<void*> blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    void* free_ = nullptr;  // given-back nodes, linked through their first bytes
};

// A node-based container's allocator over a node_arena of its own (made at the first node).
// Moves and swaps of the container take the arena along; a copy gets a new one.
template <class T>
class arena_allocator {
public:
    typedef T value_type;
    typedef std::true_type propagate_on_container_move_assignment;
    typedef std::true_type propagate_on_container_swap;
    typedef std::false_type is_always_equal;

    arena_allocator() noexcept = default;
    template <class U>
    arena_allocator(const arena_allocator<U>& other) noexcept : arena_(other.arena_) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "nodes are cut from blocks of plain new");
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
        if (!arena_) arena_ = std::make_shared<node_arena>(sizeof(T), alignof(T));
        return static_cast<T*>(arena_->take());
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n != 1)
            ::operator delete(p);
        else
            arena_->give_back(p);
    }
    arena_allocator select_on_container_copy_construction() const { return arena_allocator(); }

    template <class U>
    bool operator==(const arena_allocator<U>& other) const noexcept {
        return arena_ == other.arena_;
    }
    template <class U>
    bool operator!=(const arena_allocator<U>& other) const noexcept {
        return arena_ != other.arena_;
    }

private:
    template <class U>
    friend class arena_allocator;
    std::shared_ptr<node_arena> arena_;
};

// Records by xid.
typedef std::map<std::uint64_t, xfile_ptr, std::less<std::uint64_t>,
                 arena_allocator<std::pair<const std::uint64_t, xfile_ptr>>>
    xfile_map;

// Orders names with A-Z folded, by UTF-16 code unit; transparent so that lookups take views.
struct folded_name_less {
    typedef void is_transparent;
    bool operator()(std::wstring_view a, std::wstring_view b) const;
};

// Compares two texts with A-Z folded.
bool folded_equal(std::wstring_view a, std::wstring_view b);

// A map kept as a vector sorted by key: one block per node instead of one per entry. KeyOf
// names the entry type and reads an entry's key. Inserting past the last key appends;
// inserting elsewhere moves the later entries, so large runs of unsorted keys go through
// directory_tree::add_nodes.
template <class KeyOf, class Compare>
class flat_map {
public:
    typedef typename KeyOf::key_type key_type;
    typedef typename KeyOf::mapped_type mapped_type;
    typedef typename KeyOf::value_type value_type;
    typedef std::vector<value_type> vector_type;
    typedef typename vector_type::iterator iterator;
    typedef typename vector_type::const_iterator const_iterator;

    flat_map() = default;
    explicit flat_map(vector_type&& sorted) : items_(std::move(sorted)) {}

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const_iterator cbegin() const { return items_.cbegin(); }
    const_iterator cend() const { return items_.cend(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    template <class K>
    iterator find(const K& key) {
        iterator it = lower(key);
        return it != items_.end() && !Compare()(key, KeyOf::of(*it)) ? it : items_.end();
    }
    template <class K>
    const_iterator find(const K& key) const {
        return const_cast<flat_map*>(this)->find(key);
    }
    template <class K>
    std::size_t count(const K& key) const {
        return find(key) == end() ? 0 : 1;
    }
    // Places the entry made of args at its key; an entry of the same key stays (second: false).
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        value_type entry(std::forward<Args>(args)...);
        const key_type key = KeyOf::of(entry);
        if (items_.empty() || Compare()(KeyOf::of(items_.back()), key)) {
            items_.push_back(std::move(entry));
            return {items_.end() - 1, true};
        }
        iterator it = lower(key);
        if (it != items_.end() && !Compare()(key, KeyOf::of(*it))) return {it, false};
        return {items_.insert(it, std::move(entry)), true};
    }
    template <class... Args>
    iterator emplace_hint(const_iterator, Args&&... args) {
        return emplace(std::forward<Args>(args)...).first;
    }
    iterator erase(const_iterator it) { return items_.erase(it); }
    std::size_t erase(const key_type& key) {
        iterator it = find(key);
        if (it == items_.end()) return 0;
        items_.erase(it);
        return 1;
    }

private:
    template <class K>
    iterator lower(const K& key) {
        return std::lower_bound(items_.begin(), items_.end(), key,
                                [](const value_type& entry, const K& k) { return Compare()(KeyOf::of(entry), k); });
    }
    vector_type items_;
};

// Entries that are pairs of key and value.
template <class Key, class T>
struct pair_key {
    typedef Key key_type;
    typedef T mapped_type;
    typedef std::pair<Key, T> value_type;
    static const Key& of(const value_type& entry) { return entry.first; }
};

// Children of a tree node. Most nodes are files and have none, so the map is allocated with
// the first child and released with the last; an absent map reads as an empty one.
template <class Map>
class child_map {
public:
    typedef typename Map::key_type key_type;
    typedef typename Map::mapped_type mapped_type;
    typedef typename Map::value_type value_type;
    typedef typename Map::iterator iterator;
    typedef typename Map::const_iterator const_iterator;

    iterator begin() { return map_ ? map_->begin() : none().begin(); }
    iterator end() { return map_ ? map_->end() : none().end(); }
    const_iterator begin() const { return map_ ? map_->cbegin() : none().cbegin(); }
    const_iterator end() const { return map_ ? map_->cend() : none().cend(); }
    std::size_t size() const { return map_ ? map_->size() : 0; }
    bool empty() const { return !map_ || map_->empty(); }

    template <class Key>
    iterator find(const Key& key) {
        return map_ ? map_->find(key) : end();
    }
    template <class Key>
    const_iterator find(const Key& key) const {
        return map_ ? map_->find(key) : end();
    }
    template <class Key>
    std::size_t count(const Key& key) const {
        return map_ ? map_->count(key) : 0;
    }
    // The hint counts only when the map already exists.
    template <class... Args>
    iterator emplace_hint(const_iterator hint, Args&&... args) {
        if (!map_) {
            map_.reset(new Map);
            return map_->emplace(std::forward<Args>(args)...).first;
        }
        return map_->emplace_hint(hint, std::forward<Args>(args)...);
    }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        if (!map_) map_.reset(new Map);
        return map_->emplace(std::forward<Args>(args)...);
    }
    iterator erase(const_iterator it) {
        iterator next = map_->erase(it);
        if (map_->empty()) {
            map_.reset();
            return end();
        }
        return next;
    }
    std::size_t erase(const key_type& key) {
        if (!map_) return 0;
        const std::size_t n = map_->erase(key);
        if (map_->empty()) map_.reset();
        return n;
    }
    void clear() { map_.reset(); }
    // Takes a whole map at once (empty: none).
    void assign(Map&& map) {
        if (map.empty())
            map_.reset();
        else
            map_.reset(new Map(std::move(map)));
    }

private:
    static Map& none() {
        static Map empty;  // never changed: only its begin and end are handed out
        return empty;
    }
    std::unique_ptr<Map> map_;
};

struct directory_tree_node;

// The last component of a "/"-separated path (all of it without a "/").
inline std::wstring_view last_path_part(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring_view(path) : std::wstring_view(path).substr(slash + 1);
}

// Entries that are path-tree nodes, keyed by the last component of their record's path. The
// key is read from the record, not kept apart, so a record placed in a path tree keeps the last
// component of its path while it is placed (a rename takes the node out and places a record of
// the new path).
struct node_path_key {
    typedef std::wstring_view key_type;
    typedef std::shared_ptr<directory_tree_node> mapped_type;
    typedef mapped_type value_type;
    static std::wstring_view of(const value_type& node);
};
typedef flat_map<node_path_key, folded_name_less> directory_node_list;

// One node of a path tree. Children are ordered by their last path component with A-Z folded,
// which is the order of their full paths with A-Z folded.
struct directory_tree_node {
    xfile_ptr record;
    child_map<directory_node_list> children;
    std::weak_ptr<directory_tree_node> parent;
};
typedef std::shared_ptr<directory_tree_node> directory_node_ptr;

inline std::wstring_view node_path_key::of(const value_type& node) {
    return last_path_part(node->record->path);
}

class directory_tree;
typedef std::shared_ptr<directory_tree> directory_tree_ptr;

class directory_tree {
public:
    directory_tree();
    ~directory_tree();

    // Inserts the record as a leaf under the node of its parent path.
    static bool add_node(TessaryError& error, const directory_tree_ptr& tree, const xfile_ptr& record);
    // add_node for each record in turn, with the same outcome and first error; the children of
    // one parent that come one after another are sorted at once. stop is asked between parents;
    // true leaves the tree partly built and returns false with error untouched.
    static bool add_nodes(TessaryError& error, const directory_tree_ptr& tree, const std::vector<xfile_ptr>& records,
                          const std::function<bool()>& stop = nullptr);
    static directory_node_ptr find_node(const directory_tree_ptr& tree, const std::wstring& path);
    static directory_node_ptr find_parent_node(const directory_tree_ptr& tree, const xfile& record);
    static directory_node_ptr find_child(const directory_node_ptr& node, std::wstring_view key);
    // key: the last component of the node's record path, where the node is placed; any other
    // key is refused as a clash.
    static bool insert_child(const directory_node_ptr& parent, const std::wstring& key, TessaryError& error,
                             const directory_node_ptr& node);
    // Removes the node at the record's path with its subtree; nothing when absent.
    static void remove_node(const directory_tree_ptr& tree, const xfile& record);
    // A subtree taken out whole (links kept), so that it can be put back where it was.
    struct detached {
        directory_node_ptr parent;
        directory_node_ptr node;
    };
    // Takes out the node at path with its subtree; false when absent.
    static bool detach_node(const directory_tree_ptr& tree, const std::wstring& path, detached& out);
    // Puts a detached subtree back under its parent.
    static void restore_node(const detached& taken);
    // Breadth-first walk; the visitor returns false to stop, which makes the walk return false.
    static bool walk(const directory_tree_ptr& tree, const std::function<bool(const directory_node_ptr&)>& visitor);
    static bool walk_from(const directory_tree_ptr& tree, const directory_node_ptr& start,
                          const std::function<bool(const directory_node_ptr&)>& visitor);
    static void clear(const directory_tree_ptr& tree);

    directory_node_ptr root;
    std::function<bool()> stop_check;
};

// Finds the nodes of one tree at the paths of records, keeping the parent folder of the last
// look-up: records of one folder looked up one after another descend the tree once.
class path_lookup {
public:
    explicit path_lookup(directory_tree_ptr tree = directory_tree_ptr()) : tree_(std::move(tree)) {}
    // Looks up in tree from now on (nothing is kept from before).
    void reset(directory_tree_ptr tree);
    const directory_tree_ptr& tree() const { return tree_; }
    // The node at the record's path (as directory_tree::find_node), empty when absent.
    directory_node_ptr find(const xfile& record);

private:
    directory_tree_ptr tree_;
    std::wstring parent_path_;
    directory_node_ptr parent_;
    bool parent_known_ = false;
};

// A copy of the tree with copies of its records; empty with the error filled on failure.
directory_tree_ptr to_directory_tree(const directory_tree_ptr& source, TessaryError& error);

// Adds the subtrees below each folder path of from (shared records) to tree, where tree holds
// the folder but nothing below it. Used for folders that could not be listed.
void graft_subtrees(const directory_tree_ptr& tree, const directory_tree_ptr& from,
                    const std::vector<std::wstring>& folder_paths);

// Node of the xid-keyed tree.
struct server_tree_node {
    xfile_ptr record;
    child_map<flat_map<pair_key<std::uint64_t, std::shared_ptr<server_tree_node>>, std::less<std::uint64_t>>> children;
    std::weak_ptr<server_tree_node> parent;
    std::uint32_t depth = 0;  // records from the top record down to this one
};
typedef std::shared_ptr<server_tree_node> server_node_ptr;

class server_directory_tree;
typedef std::shared_ptr<server_directory_tree> server_tree_ptr;

class server_directory_tree {
public:
    server_directory_tree();
    ~server_directory_tree();

    // Places every record of the map, ascending xid, and assigns each record's path. A record
    // in borrowed (shared with another tree; sorted by address) whose path must change is
    // replaced in items by a copy first, so that the other tree keeps its paths.
    static bool build(const server_tree_ptr& tree, xfile_map& items, TessaryError& error,
                      const std::vector<const xfile*>* borrowed = nullptr);
    static server_node_ptr find_child(const server_node_ptr& node, std::uint64_t xid);
    static bool insert_child(const server_node_ptr& parent, std::uint64_t xid, TessaryError& error,
                             const server_node_ptr& node);
    static bool walk(const server_node_ptr& start, const std::function<bool(const server_node_ptr&)>& visitor);
    // Detaches the node of xid with its subtree; false when it is not placed.
    static bool remove_subtree(const server_tree_ptr& tree, std::uint64_t xid);
    static void clear(const server_tree_ptr& tree);

    server_node_ptr root;
    // Placed records by xid, so that a chain stops at the first ancestor already placed.
    std::unordered_map<std::uint64_t, server_node_ptr> placed;
};

// Collects the chain from record up to its topmost ancestor (at most 128 ancestors).
bool collect_ancestors(TessaryError& error, const xfile_map& items,
                       std::vector<xfile_ptr>& chain, const xfile_ptr& record);
// Sets the path of every chain record (chain ordered from the record up to the top).
void assign_chain_paths(const std::vector<xfile_ptr>& chain);

// What server_directory_tree::build, the removal of refused subtrees and server_tree_records
// give, without the xid tree: every record of items gets its path (a borrowed record, sorted
// by address, is copied first when its path changes); each record of refused that is the live
// one in items, and not already below one left out, goes to left_out with its subtree left out
// of order; order receives the remaining records breadth-first, children by ascending xid,
// below folders only. False with the error filled when a parent is missing or a path too deep.
bool place_server_records(xfile_map& items, const std::vector<const xfile*>* borrowed,
                          const std::vector<xfile_ptr>& refused, std::vector<xfile_ptr>& left_out,
                          std::vector<xfile_ptr>& order, TessaryError& error);

// Path tree sharing the server tree's records; empty with the error filled on failure.
directory_tree_ptr build_path_tree(const server_tree_ptr& tree, TessaryError& error);
// The same from the server tree's records taken out beforehand, so that the server tree can be
// released before the path tree is built.
std::vector<xfile_ptr> server_tree_records(const server_tree_ptr& tree);
directory_tree_ptr build_path_tree(const std::vector<xfile_ptr>& records, TessaryError& error);

}  // namespace filesystem
}  // namespace tessary

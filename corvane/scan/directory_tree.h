#pragma once
// Trees of xfile records of one sync root: the path-keyed tree (local disk, last state, server)
// and the xid-keyed tree that turns the server's parent links into paths.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/TessaryError.h"
#include "common/xfile.h"

namespace tessary {
namespace filesystem {

typedef std::shared_ptr<xfile> xfile_ptr;

// Orders names with A-Z folded, by UTF-16 code unit; transparent so that lookups take views.
struct folded_name_less {
    typedef void is_transparent;
    bool operator()(std::wstring_view a, std::wstring_view b) const;
};

// Compares two texts with A-Z folded.
bool folded_equal(std::wstring_view a, std::wstring_view b);

// A map kept as a vector sorted by key: one block per node instead of one per entry. Inserting
// past the last key appends; inserting elsewhere moves the later entries, so large runs of
// unsorted keys go through directory_tree::add_nodes.
template <class Key, class T, class Compare>
class flat_map {
public:
    typedef Key key_type;
    typedef T mapped_type;
    typedef std::pair<Key, T> value_type;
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
        return it != items_.end() && !Compare()(key, it->first) ? it : items_.end();
    }
    template <class K>
    const_iterator find(const K& key) const {
        return const_cast<flat_map*>(this)->find(key);
    }
    template <class K>
    std::size_t count(const K& key) const {
        return find(key) == end() ? 0 : 1;
    }
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        if (items_.empty() || Compare()(items_.back().first, key)) {
            items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
            return {items_.end() - 1, true};
        }
        iterator it = lower(key);
        if (it != items_.end() && !Compare()(key, it->first)) return {it, false};
        return {items_.emplace(it, std::forward<K>(key), std::forward<V>(value)), true};
    }
    template <class K, class V>
    iterator emplace_hint(const_iterator, K&& key, V&& value) {
        return emplace(std::forward<K>(key), std::forward<V>(value)).first;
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
                                [](const value_type& entry, const K& k) { return Compare()(entry.first, k); });
    }
    vector_type items_;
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

// One node of a path tree. Children are keyed by their last path component and ordered with
// A-Z folded, which is the order of their full paths with A-Z folded.
struct directory_tree_node {
    xfile_ptr record;
    child_map<flat_map<std::wstring, std::shared_ptr<directory_tree_node>, folded_name_less>> children;
    std::weak_ptr<directory_tree_node> parent;
};
typedef std::shared_ptr<directory_tree_node> directory_node_ptr;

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
    static bool insert_child(const directory_node_ptr& parent, const std::wstring& key, TessaryError& error,
                             const directory_node_ptr& node);
    // Removes the node at the record's path with its subtree; nothing when absent.
    static void remove_node(const directory_tree_ptr& tree, const xfile& record);
    // A subtree taken out whole (links kept), so that it can be put back where it was.
    struct detached {
        directory_node_ptr parent;
        std::wstring key;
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

// A copy of the tree with copies of its records; empty with the error filled on failure.
directory_tree_ptr to_directory_tree(const directory_tree_ptr& source, TessaryError& error);

// Adds the subtrees below each folder path of from (shared records) to tree, where tree holds
// the folder but nothing below it. Used for folders that could not be listed.
void graft_subtrees(const directory_tree_ptr& tree, const directory_tree_ptr& from,
                    const std::vector<std::wstring>& folder_paths);

// Node of the xid-keyed tree.
struct server_tree_node {
    xfile_ptr record;
    child_map<flat_map<std::uint64_t, std::shared_ptr<server_tree_node>, std::less<std::uint64_t>>> children;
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
    static bool build(const server_tree_ptr& tree, std::map<std::uint64_t, xfile_ptr>& items, TessaryError& error,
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
bool collect_ancestors(TessaryError& error, const std::map<std::uint64_t, xfile_ptr>& items,
                       std::vector<xfile_ptr>& chain, const xfile_ptr& record);
// Sets the path of every chain record (chain ordered from the record up to the top).
void assign_chain_paths(const std::vector<xfile_ptr>& chain);

// What server_directory_tree::build, the removal of refused subtrees and server_tree_records
// give, without the xid tree: every record of items gets its path (a borrowed record, sorted
// by address, is copied first when its path changes); each record of refused that is the live
// one in items, and not already below one left out, goes to left_out with its subtree left out
// of order; order receives the remaining records breadth-first, children by ascending xid,
// below folders only. False with the error filled when a parent is missing or a path too deep.
bool place_server_records(std::map<std::uint64_t, xfile_ptr>& items, const std::vector<const xfile*>* borrowed,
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

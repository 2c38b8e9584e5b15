/*
 * Checks two ways of arranging file records and the passage between them: a tree keyed by path,
 * whose sibling names clash when they differ only in the case of A to Z, and a server tree keyed
 * by xid, whose paths come from following pxid upwards. Server items start without a path;
 * building the xid tree writes one into each placed record, and build_path_tree then makes a path
 * tree from the result. Two shortcuts, add_nodes and place_server_records, are held to the results
 * of the slower ways, errors included. The last test covers the map that carries server items,
 * where records are shared between copies.
 */
#include <gtest/gtest.h>

#include "corvane/scan/directory_tree.h"
#include "tests/corvane/scan/scan_test_util.h"

namespace {

using namespace tessary::filesystem;
using namespace scan_test;

TEST(DirectoryTree, ParentMustExistAndNamesClashIgnoringCase) {
    auto tree = std::make_shared<directory_tree>();
    TessaryError e;
    ASSERT_TRUE(directory_tree::add_node(e, tree, Folder("/R")));
    // Parents are not created on demand: /R/a must be added before /R/a/x.txt, and the same record
    // is accepted once it is.
    EXPECT_FALSE(directory_tree::add_node(e, tree, Rec("/R/a/x.txt")));
    EXPECT_EQ(e.code, 50001);
    EXPECT_EQ(ToUtf8(e.message), "没有找到父节点:path:/R/a/x.txt, name:x.txt, xid:0 pxid:0");
    ASSERT_TRUE(directory_tree::add_node(e, tree, Folder("/R/a")));
    EXPECT_TRUE(directory_tree::add_node(e, tree, Rec("/R/a/x.txt")));

    // The folder /R/a already holds the name, so /R/A is refused for both types. The code tells
    // them apart: 50002 for folder against folder, 50003 for a file against a folder.
    struct Case {
        xfile_ptr second;
        int code;
    } cases[] = {{Folder("/R/A"), 50002}, {Rec("/R/A"), 50003}};
    for (const Case& c : cases) {
        TessaryError clash;
        EXPECT_FALSE(directory_tree::add_node(clash, tree, c.second));
        EXPECT_EQ(clash.code, c.code);
    }
    TessaryError clash;
    directory_tree::add_node(clash, tree, Rec("/R/A"));
    EXPECT_EQ(ToUtf8(clash.message), "构建树冲突:/R/A文件和文件夹同名");
    // Refused additions leave the tree as it was: /R/a still has x.txt as its one child.
    EXPECT_EQ(directory_tree::find_node(tree, L"/R/a")->children.size(), 1u);
}

TEST(DirectoryTree, LookupFoldsCaseAndRefusesTrailingSeparator) {
    auto tree = Tree({Folder("/R"), Folder("/R/a"), Rec("/R/a/Émile.txt")});
    EXPECT_TRUE(directory_tree::find_node(tree, L"/r/A"));
    // An empty component in the middle of a path is skipped, but one at the end makes the lookup
    // fail. The empty path leads to the root node, which stands above /R.
    EXPECT_TRUE(directory_tree::find_node(tree, L"/R//a"));
    EXPECT_FALSE(directory_tree::find_node(tree, L"/R/a/"));
    EXPECT_FALSE(directory_tree::find_node(tree, L"/R/a/émile.txt"));  // only A-Z fold
    EXPECT_EQ(directory_tree::find_node(tree, L""), tree->root);
}

TEST(DirectoryTree, WalkIsBreadthFirstInFoldedOrder) {
    // Records are added out of order on purpose; the only demand is that a parent comes before its
    // children. Siblings are sorted by their folded names, so "A" precedes "a b" and "C.txt"
    // follows "b", and a whole level is visited before the next one. The root node is not passed
    // to the visitor.
    auto tree = Tree({Folder("/R"), Folder("/R/b"), Rec("/R/C.txt"), Rec("/R/a b"), Folder("/R/A"), Rec("/R/b/z"),
                      Rec("/R/A/y")});
    std::vector<std::string> seen;
    EXPECT_TRUE(directory_tree::walk(tree, [&](const directory_node_ptr& n) {
        seen.push_back(ToUtf8(n->record->path));
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"/R", "/R/A", "/R/a b", "/R/b", "/R/C.txt", "/R/A/y", "/R/b/z"}));
    // A walk cannot start at a file, and false is the result even though the visitor would accept
    // each node.
    EXPECT_FALSE(directory_tree::walk_from(tree, directory_tree::find_node(tree, L"/R/C.txt"),
                                           [](const directory_node_ptr&) { return true; }));
    // A walk cut short by stop_check also returns false, so a caller must not take the visited
    // nodes as complete.
    tree->stop_check = [] { return true; };
    EXPECT_FALSE(directory_tree::walk(tree, [](const directory_node_ptr&) { return true; }));
}

// insert_child gets the key separately from the record, and the two must agree: the key has to be
// the last component of the record's path, ignoring case. "B" fits /R/b, while "y" for /R/x, the
// two-component "R/z" and the empty key are refused. A mismatch gives 50002, the code also used
// when two folders clash.
TEST(DirectoryTree, InsertChildPlacesTheNodeAtItsRecordsLastComponentOnly) {
    auto tree = Tree({Folder("/R")});
    const directory_node_ptr parent = directory_tree::find_node(tree, L"/R");
    auto node_of = [](const xfile_ptr& record) {
        auto node = std::make_shared<directory_tree_node>();
        node->record = record;
        return node;
    };
    struct Case {
        const char* path;
        std::wstring key;
        bool placed;
    } cases[] = {{"/R/m", L"m", true},  {"/R/b", L"B", true},  {"/R/x", L"y", false},
                 {"/R/z", L"R/z", false}, {"/R/a", L"", false}, {"/R/C", L"c", true}};
    for (const Case& c : cases) {
        TessaryError e;
        EXPECT_EQ(directory_tree::insert_child(parent, c.key, e, node_of(Rec(c.path))), c.placed) << c.path;
        if (!c.placed) EXPECT_EQ(e.code, 50002) << c.path;
    }
    // The insertions came as m, b, C, yet the children stand in folded order. This order holds
    // although node_path_key returns names in their own case, so "C" sits between "b" and "m".
    std::vector<std::string> keys;
    for (const directory_node_ptr& child : parent->children)
        keys.push_back(ToUtf8(std::wstring(node_path_key::of(child))));
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "C", "m"}));
    EXPECT_EQ(directory_tree::find_child(parent, L"c"), directory_tree::find_node(tree, L"/R/C"));
    // The refused node for /R/x must not have been left behind under its record's name.
    EXPECT_FALSE(directory_tree::find_child(parent, L"x"));
}

TEST(DirectoryTree, RemoveCopyAndClear) {
    auto tree = Tree({Folder("/R"), Folder("/R/a"), Rec("/R/a/x"), Rec("/R/b")});
    TessaryError e;
    // The copy has records of its own, so setting a size in one tree does not show in the other.
    auto copy = to_directory_tree(tree, e);
    ASSERT_TRUE(copy);
    auto original = directory_tree::find_node(tree, L"/R/a/x")->record;
    auto copied = directory_tree::find_node(copy, L"/R/a/x")->record;
    EXPECT_NE(original, copied);
    copied->size = 99;
    EXPECT_EQ(original->size, 0u);

    // Removal goes by path and ignores case, so a record for /R/A takes out /R/a together with x
    // below it. The record passed in is only a description and need not belong to the tree. A path
    // that is not present is ignored.
    directory_tree::remove_node(tree, *Folder("/R/A"));
    EXPECT_FALSE(directory_tree::find_node(tree, L"/R/a/x"));
    EXPECT_TRUE(directory_tree::find_node(tree, L"/R/b"));
    directory_tree::remove_node(tree, *Rec("/R/none"));
    // Only the node is watched. The variables original and copied hold records, not nodes, so they
    // do not keep it alive, and clear has to release it.
    std::weak_ptr<directory_tree_node> node = directory_tree::find_node(copy, L"/R/a/x");
    directory_tree::clear(copy);
    EXPECT_TRUE(copy->root->children.empty());
    EXPECT_TRUE(node.expired());
}

// Nodes that owned each other in a cycle would outlive the tree, and the weak pointer would not
// expire at the end of the block.
TEST(DirectoryTree, DroppedTreeReleasesItsNodes) {
    std::weak_ptr<directory_tree_node> node;
    {
        auto tree = Tree({Folder("/R"), Folder("/R/a"), Rec("/R/a/x")});
        node = directory_tree::find_node(tree, L"/R/a/x");
    }
    EXPECT_TRUE(node.expired());
}

// The local tree has /R/locked without contents because it could not be listed. Grafting takes
// what the last tree had below it, down to s/y. Without that step a diff against the last tree
// would report those files as deleted.
TEST(DirectoryTree, GraftKeepsSubtreesOfFoldersThatCouldNotBeListed) {
    auto last = Tree({Folder("/R"), Folder("/R/locked"), Rec("/R/locked/x"), Folder("/R/locked/s"), Rec("/R/locked/s/y")});
    auto local = Tree({Folder("/R"), Folder("/R/locked")});
    graft_subtrees(local, last, {L"/R/locked"});
    EXPECT_TRUE(directory_tree::find_node(local, L"/R/locked/s/y"));
}

// The outcome of adding records: "ok" or the error, then the paths in walk order.
std::vector<std::string> Outcome(const std::vector<xfile_ptr>& records, bool at_once) {
    auto tree = std::make_shared<directory_tree>();
    TessaryError e;
    bool ok = true;
    if (at_once) {
        ok = directory_tree::add_nodes(e, tree, records);
    } else {
        // Stops at the first refusal, since add_nodes also reports just one error.
        for (const xfile_ptr& r : records)
            if (!(ok = directory_tree::add_node(e, tree, r))) break;
    }
    // After a failure only the code and message are compared. What a failed add_nodes leaves in
    // the tree is not covered, so callers should not rely on it.
    std::vector<std::string> seen{ok ? "ok" : std::to_string(e.code) + " " + ToUtf8(e.message)};
    if (ok) directory_tree::walk(tree, [&](const directory_node_ptr& n) {
        seen.push_back(ToUtf8(n->record->path));
        return true;
    });
    return seen;
}

// add_nodes may group or sort its input, but it has to fail at the record where adding one by one
// would fail. In the second list /R/B meets /R/b before /R/X meets /R/x, so B is the one reported.
// The last two lists return to a folder after leaving it, once through the doubled slash of
// /R//s/b.
TEST(DirectoryTree, AddingAtOnceMatchesAddingOneByOne) {
    const std::vector<std::vector<xfile_ptr>> cases = {
        {Folder("/R"), Rec("/R/c"), Rec("/R/A"), Rec("/R/b"), Folder("/R/a b"), Rec("/R/a b/z"), Rec("/R/a b/Y")},
        // Several clashes: the first one met in order is reported, with the record that holds the name.
        {Folder("/R"), Rec("/R/x"), Rec("/R/b"), Rec("/R/B"), Rec("/R/X"), Rec("/R/b")},
        {Folder("/R"), Rec("/R/d"), Folder("/R/D"), Rec("/R/e")},
        {Folder("/R"), Rec("/R/q/x"), Rec("/R/q/y")},               // parent missing
        {Folder("/R"), Rec("/R/a"), Rec("/R/"), Rec("/R/b")},        // empty last component
        {Folder("/R"), Folder("/R/s"), Rec("/R/s/a"), Rec("/R//s/b"), Rec("/R/s/a")},
        {Folder("/R"), Rec("/R/a"), Folder("/R/s"), Rec("/R/b"), Rec("/R/s/z"), Rec("/R/A")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Outcome(cases[i], true), Outcome(cases[i], false)) << "case " << i;
}

// Entries are kept by xid, so the order of the argument list is lost and a later item with the
// same xid replaces an earlier one.
xfile_map Map(const std::vector<xfile_ptr>& items) {
    xfile_map m;
    for (const xfile_ptr& r : items) m[r->xid] = r;
    return m;
}

TEST(ServerTree, PathsFollowParentsInAnyOrder) {
    // The path of item 9 comes from the climb 9, 4, 1, where pxid 0 ends it: /Root/sub/x.txt.
    auto items = Map({Item(9, 4, "x.txt"), Item(1, 0, "Root", 0), Item(4, 1, "sub", 0), Item(2, 1, "a.txt")});
    auto server = std::make_shared<server_directory_tree>();
    TessaryError e;
    ASSERT_TRUE(server_directory_tree::build(server, items, e));
    EXPECT_EQ(ToUtf8(items[9]->path), "/Root/sub/x.txt");
    EXPECT_EQ(ToUtf8(items[2]->path), "/Root/a.txt");
    auto paths = build_path_tree(server, e);
    ASSERT_TRUE(paths);
    // The path tree refers to the same record objects as the map, so a change through one is seen
    // through the other.
    EXPECT_EQ(directory_tree::find_node(paths, L"/root/SUB/x.txt")->record, items[9]);

    // No item has xid 77, so the climb from 5 breaks off and the build fails as a whole. The
    // message shows an empty path because none was worked out.
    auto missing = Map({Item(1, 0, "Root", 0), Item(5, 77, "lost")});
    auto other = std::make_shared<server_directory_tree>();
    TessaryError e2;
    EXPECT_FALSE(server_directory_tree::build(other, missing, e2));
    EXPECT_EQ(e2.code, 50001);
    EXPECT_EQ(ToUtf8(e2.message), "提取路径出错没有找到父节点：path:, name:lost, xid:5 pxid:77");
}

TEST(ServerTree, AtMost128Ancestors) {
    for (int depth : {128, 129}) {
        std::vector<xfile_ptr> chain{Item(1, 0, "Root", 0)};
        // Item i + 1 has i ancestors. With depth 128 the file is item 129 and has 128 of them,
        // which is still accepted; one level more gives 50000.
        for (int i = 1; i <= depth; ++i) chain.push_back(Item(i + 1, i, "d" + std::to_string(i), i == depth ? 1 : 0));
        // Place a sibling chain first, so that the deep item meets placed ancestors.
        auto items = Map(chain);
        auto server = std::make_shared<server_directory_tree>();
        TessaryError e;
        EXPECT_EQ(server_directory_tree::build(server, items, e), depth == 128) << depth;
        if (depth == 129) {
            EXPECT_EQ(e.code, 50000);
        }

        std::vector<xfile_ptr> chain2;
        TessaryError e3;
        // collect_ancestors makes its own climb from the deepest item and has to keep the same
        // limit as the build.
        EXPECT_EQ(collect_ancestors(e3, items, chain2, items[depth + 1]), depth == 128);
    }
}

// Siblings are told apart by xid in the server tree, so Doc and doc can both be placed. Only the
// path tree folds names, and there the second one is refused. A successful build therefore does
// not promise that build_path_tree will succeed.
TEST(ServerTree, CaseOnlySiblingsBuildButCannotBecomePaths) {
    auto items = Map({Item(1, 0, "Root", 0), Item(2, 1, "Doc"), Item(3, 1, "doc")});
    auto server = std::make_shared<server_directory_tree>();
    TessaryError e;
    ASSERT_TRUE(server_directory_tree::build(server, items, e));
    EXPECT_FALSE(build_path_tree(server, e));
    EXPECT_EQ(e.code, 50002);
}

TEST(ServerTree, RemovedSubtreeLeavesTheRest) {
    auto items = Map({Item(1, 0, "Root", 0), Item(2, 1, "bad", 0), Item(3, 2, "in"), Item(4, 1, "ok")});
    auto server = std::make_shared<server_directory_tree>();
    TessaryError e;
    ASSERT_TRUE(server_directory_tree::build(server, items, e));
    EXPECT_TRUE(server_directory_tree::remove_subtree(server, 2));
    auto paths = build_path_tree(server, e);
    ASSERT_TRUE(paths);
    EXPECT_FALSE(directory_tree::find_node(paths, L"/Root/bad"));
    EXPECT_TRUE(directory_tree::find_node(paths, L"/Root/ok"));
    // The descendant has to leave the placed index too, or its xid would still lead to a node that
    // was removed.
    EXPECT_EQ(server->placed.count(3), 0u);
}

// The xid tree's way (build, refused subtrees removed one after another, breadth-first
// records) and place_server_records on copies of the same items: same outcome, same paths,
// same order, same copies of borrowed records.
TEST(ServerTree, PlacingWithoutTheXidTreeGivesWhatTheXidTreeGives) {
    auto deep = [](int depth) {
        std::vector<xfile_ptr> chain{Item(1, 0, "Root", 0)};
        for (int i = 1; i <= depth; ++i) chain.push_back(Item(i + 1, i, "d" + std::to_string(i), i == depth ? 1 : 0));
        // Item 500 has 60 ancestors, so it stays within the limit even when the chain itself is
        // too long.
        chain.push_back(Item(500, 60, "late"));  // climbs to a placed ancestor
        return chain;
    };
    struct Case {
        std::vector<xfile_ptr> items;
        std::vector<std::uint64_t> refused;
        std::vector<std::uint64_t> borrowed;
    } cases[] = {
        {{Item(9, 4, "x.txt"), Item(1, 0, "Root", 0), Item(4, 1, "sub", 0), Item(2, 1, "a.txt"), Item(5, 1, "f.txt"),
          Item(6, 5, "under"), Item(3, 8, "bad-in", 0), Item(8, 1, "bad", 0), Item(7, 3, "deeper"), Item(11, 1, "ok")},
         {7, 3, 8, 12},
         {4, 9}},
        {{Item(1, 0, "Root", 0), Item(3, 1, "p", 0), Item(2, 3, "c", 0)}, {3, 2}, {}},
        {{Item(1, 0, "Root", 0), Item(5, 77, "lost")}, {}, {}},
        {deep(127), {}, {}},
        {deep(128), {}, {}},
        {deep(129), {}, {}},
        {{Item(2, 3, "a", 0), Item(3, 2, "b", 0)}, {}, {}},
    };
    // The first case refuses 7, 3 and 8 from the inside out, plus 12, which is in no map, and has
    // item 3 under the higher xid 8. The second refuses a parent before its child. In the last one
    // 2 and 3 name each other as parent, so a climb never reaches a top item.
    for (std::size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); ++n) {
        const Case& c = cases[n];
        struct Run {
            xfile_map items;
            std::vector<const xfile*> borrowed;
            std::vector<xfile_ptr> originals, refused, left_out, order;
            TessaryError error;
            bool ok = false;
        } old_way, new_way;
        for (Run* run : {&old_way, &new_way}) {
            // Each run works on its own copies because both ways write paths into the records.
            // "/stale" marks a path that was not written.
            for (const xfile_ptr& r : c.items) {
                run->items[r->xid] = std::make_shared<xfile>(*r);
                run->items[r->xid]->path = L"/stale";
            }
            // Borrowed records are also held in originals, so it can be seen later whether they
            // were written to or replaced in the map.
            for (std::uint64_t x : c.borrowed) {
                run->borrowed.push_back(run->items[x].get());
                run->originals.push_back(run->items[x]);
            }
            std::sort(run->borrowed.begin(), run->borrowed.end());
            for (std::uint64_t x : c.refused)
                run->refused.push_back(run->items.count(x) ? run->items[x] : Item(x, 1, "gone"));
        }
        auto server = std::make_shared<server_directory_tree>();
        old_way.ok = server_directory_tree::build(server, old_way.items, old_way.error, &old_way.borrowed);
        if (old_way.ok) {
            for (const xfile_ptr& r : old_way.refused) {
                auto placed = server->placed.find(r->xid);
                // A record counts as left out only while its own node is still placed. Refusing 3
                // and then 2 gives just 3, because removing 3 has already taken 2 away. Item 12
                // was not placed and is passed over.
                if (placed == server->placed.end() || placed->second->record != r) continue;
                server_directory_tree::remove_subtree(server, r->xid);
                old_way.left_out.push_back(r);
            }
            old_way.order = server_tree_records(server);
        }
        new_way.ok = place_server_records(new_way.items, &new_way.borrowed, new_way.refused, new_way.left_out,
                                          new_way.order, new_way.error);
        ASSERT_EQ(old_way.ok, new_way.ok) << n;
        EXPECT_EQ(old_way.error.code, new_way.error.code) << n;
        EXPECT_EQ(old_way.error.message, new_way.error.message) << n;
        auto xids = [](const std::vector<xfile_ptr>& list) {
            std::vector<std::uint64_t> out;
            for (const xfile_ptr& r : list) out.push_back(r->xid);
            return out;
        };
        // The order of the old way is filled only after a successful build, so the new way must
        // leave its list empty on failure.
        EXPECT_EQ(xids(old_way.order), xids(new_way.order)) << n;
        EXPECT_EQ(xids(old_way.left_out), xids(new_way.left_out)) << n;
        // Paths are compared after failures as well: both ways have to stop with the same records
        // written and the same ones still stale.
        for (const auto& entry : old_way.items) {
            EXPECT_EQ(entry.second->path, new_way.items[entry.first]->path) << n << " " << entry.first;
            EXPECT_EQ(new_way.items[entry.first]->path == L"/stale", entry.second->path == L"/stale") << n;
        }
        for (std::size_t k = 0; k < c.borrowed.size(); ++k) {
            // A borrowed record belongs to someone else too, so it keeps its path. The new one
            // goes into a copy that takes its place in the map.
            EXPECT_EQ(new_way.originals[k]->path, L"/stale") << n;
            EXPECT_EQ(old_way.items[c.borrowed[k]] == old_way.originals[k],
                      new_way.items[c.borrowed[k]] == new_way.originals[k]) << n;
        }
    }
}

}  // namespace

namespace {

// Map contents as "xid:path".
std::vector<std::string> Entries(const xfile_map& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(std::to_string(e.first) + ":" + ToUtf8(e.second->path));
    return out;
}

}  // namespace

TEST(XfileMap, CopiesMovesSwapsAndErasuresKeepEveryRecord) {
    xfile_map a;
    for (std::uint64_t x = 1; x <= 1000; ++x) a.emplace(x, Rec("/R/" + std::to_string(x)));
    // Leaves the 500 odd xids; the 500 added next bring the map back to 1000 entries. Iteration
    // runs by ascending xid, hence 1 in front and 2500 at the back.
    for (std::uint64_t x = 2; x <= 1000; x += 2) a.erase(x);
    for (std::uint64_t x = 2001; x <= 2500; ++x) a[x] = Rec("/R/" + std::to_string(x));  // on the freed nodes
    const std::vector<std::string> expected = Entries(a);
    ASSERT_EQ(expected.size(), 1000u);
    EXPECT_EQ(expected.front(), "1:/R/1");
    EXPECT_EQ(expected.back(), "2500:/R/2500");

    const std::weak_ptr<xfile> watched = a.at(999);
    // Copying the map shares the records instead of duplicating them, which is why one weak
    // pointer can follow 999 through copy, moved and other.
    xfile_map copy = a;
    xfile_map moved = std::move(a);
    a.emplace(5, Rec("/R/5"));  // a moved-from map is usable again
    xfile_map other;
    other.emplace(7, Rec("/R/7"));
    // After the swap, other has the 1000 entries and copy has only 7, which the next assignment
    // drops.
    other.swap(copy);
    copy = moved;  // copy assignment into a map with an arena of its own
    EXPECT_EQ(Entries(other), expected);
    EXPECT_EQ(Entries(moved), expected);
    EXPECT_EQ(Entries(copy), expected);
    EXPECT_EQ(Entries(a), (std::vector<std::string>{"5:/R/5"}));
    // The temporary takes over the entries of moved and lets them go at the end of the statement.
    xfile_map().swap(moved);
    other.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(watched.expired());  // copy still holds it
    copy.clear();
    EXPECT_TRUE(watched.expired());
}

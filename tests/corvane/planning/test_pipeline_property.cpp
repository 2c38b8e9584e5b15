// Random pairs of small local and server change sets through scan differences and the whole
// pipeline: what must hold for every input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "corvane/scan/files_diff.h"
#include "tests/corvane/planning/planning_test_util.h"

using namespace planning_test;

namespace {

// One file or folder of a made-up tree: type 0 is a folder, 1 a file. The path is the sole link
// between an item and its folder, so an edit that moves or deletes a folder has to treat every
// path below it as well. An xid of 0 marks an item created by a local edit.
struct Item {
    std::string path;
    int type = 1;
    std::uint64_t xid = 0;
    std::string content;
    std::uint64_t mtime = 0, opver = 1;
    std::int64_t version = 1;
};
typedef std::vector<Item> World;

// The path must hold a slash: "/R/d1/f2" gives "/R/d1" and "/R" gives an empty string, while a
// text without a slash would come back whole and keep the climbing loop in CheckInvariants from
// ending.
std::string Parent(const std::string& p) { return p.substr(0, p.find_last_of('/')); }
// The slash is part of the comparison, so "/R/d10" is not below "/R/d1", and a folder is not below
// itself. Callers that mean the whole subtree test for equality too.
bool Below(const std::string& folder, const std::string& p) { return p.compare(0, folder.size() + 1, folder + "/") == 0; }

// Makes the base world and both edited copies of one seed. The random engine and both counters run
// on across these calls, so a name or xid given on one side is not given again on the other, and
// the order of the calls is part of what a seed stands for.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    World Base() {
        World w = {{"/R", 0, 1, ""}};
        Fill(w, "/R", 0);
        return w;
    }
    // A few random edits of one side; server edits keep xids, local ones have none.
    void Edit(World& w, bool server) {
        const int ops = Pick(8);
        for (int i = 0; i < ops; ++i) {
            // The local side draws from 0 to 4, so replacing an object in place and moving to
            // another folder happen on the server side only.
            const int op = Pick(server ? 7 : 5);
            // With nothing but the root left there is no target, so just the two additions can go
            // on.
            if (w.size() < 2 && op != 3 && op != 4) continue;
            // Index 0 is the root and must not be picked: with four items Pick(3) gives 0 to 2,
            // hence index 1 to 3. The root keeps that place because erasing preserves order and
            // additions go to the end.
            const std::size_t at = w.size() < 2 ? 0 : 1 + Pick(static_cast<int>(w.size() - 1));
            // A copy, since Move rewrites the paths in w while it still compares them with this
            // text.
            const std::string target = w[at].path;
            switch (op) {
                case 0: w.erase(std::remove_if(w.begin(), w.end(), [&](const Item& it) {
                                    return it.path == target || Below(target, it.path);
                                }),
                                w.end());
                    break;
                case 1:
                    // A folder has no content to change, so picking one here uses up the edit
                    // without effect. For a file the content grows along with the time, which
                    // makes the size differ too.
                    if (w[at].type == 1) {
                        w[at].content += "+";
                        w[at].mtime += 7;
                        w[at].version += 1;
                        w[at].opver += 10;
                    }
                    break;
                case 2: Move(w, target, Parent(target) + "/" + Fresh(w[at].type)); break;
                case 3:
                case 4: {
                    std::vector<std::string> folders;
                    for (const Item& it : w)
                        if (it.type == 0) folders.push_back(it.path);
                    // The root is a folder and is not deleted, so this list has at least one
                    // entry, as Pick requires.
                    const std::string parent = folders[Pick(static_cast<int>(folders.size()))];
                    Item item;
                    item.type = op == 3 ? 0 : 1;
                    item.path = parent + "/" + Fresh(item.type);
                    // Counted up before the content is made, so a server file with xid 13 holds
                    // "new13". A local file leaves the counter alone, and two local additions in a
                    // row can have equal content.
                    item.xid = server ? ++xid_ : 0;
                    item.content = item.type ? "new" + std::to_string(xid_) : "";
                    item.mtime = 500;
                    item.opver = 50;
                    w.push_back(item);
                    break;
                }
                case 6:  // another object of the same kind at the same place
                    for (Item& it : w)
                        if (it.path == target || Below(target, it.path)) {
                            it.xid = ++xid_;
                            it.content += "r";
                            it.opver += 20;
                        }
                    break;
                // The target, its subtree and its present parent are left out: a folder moved into
                // itself would lose its link to the root, and the same parent would be a plain
                // rename as in case 2. For a file directly in /R with no other folder around, the
                // list is empty and nothing moves.
                case 5: {
                    std::vector<std::string> folders;
                    for (const Item& it : w)
                        if (it.type == 0 && it.path != target && !Below(target, it.path) && it.path != Parent(target))
                            folders.push_back(it.path);
                    if (!folders.empty())
                        Move(w, target, folders[Pick(static_cast<int>(folders.size()))] + "/" + Fresh(w[at].type));
                    break;
                }
            }
        }
    }

private:
    // Both bounds of the distribution are inclusive, so Pick(3) gives 0, 1 or 2. n must be at
    // least 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string Fresh(int type) { return (type ? "f" : "d") + std::to_string(++names_); }
    // Depths 0 to 2 may create folders and depth 3 creates files alone, which ends the recursion.
    // Each folder gets at most two files and two subfolders.
    void Fill(World& w, const std::string& folder, int depth) {
        const int files = Pick(3), folders = depth < 3 ? Pick(3) : 0;
        for (int i = 0; i < files; ++i) {
            Item it{folder + "/" + Fresh(1), 1, ++xid_, ""};
            it.content = "c" + std::to_string(xid_);
            it.mtime = 100 + xid_;
            w.push_back(it);
        }
        for (int i = 0; i < folders; ++i) {
            Item it{folder + "/" + Fresh(0), 0, ++xid_, ""};
            w.push_back(it);
            // The path comes from the local item, not from the copy in w, because the push_back
            // calls of the inner call may reallocate w and leave a reference into it dangling.
            Fill(w, it.path, depth + 1);
        }
    }
    // Replaces the leading part of each path: moving "/R/d1" to "/R/d5" turns "/R/d1/f2" into
    // "/R/d5/f2". The new path must not lie below the old one.
    void Move(World& w, const std::string& from, const std::string& to) {
        for (Item& it : w)
            if (it.path == from || Below(from, it.path)) it.path = to + it.path.substr(from.size());
    }

    std::mt19937 rng_;
    int names_ = 0;
    // 1 belongs to the root, so the first item that Fill creates gets 2.
    std::uint64_t xid_ = 1;
};

// Turns the flat list into the tree the scan differences read. A local tree carries no xid, digest
// or version, just path, type, size and time; in a server tree the content text itself serves as
// the digest.
directory_tree_ptr TreeOf(const World& w, bool local) {
    World sorted = w;
    // Fewer slashes first, so each folder is added before what it holds. The order in w does not
    // ensure this, as an item can be moved into a folder that was appended after it.
    std::sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) {
        return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
    });
    std::map<std::string, std::uint64_t> xids;
    for (const Item& it : sorted) xids[it.path] = it.xid;
    auto tree = std::make_shared<directory_tree>();
    for (const Item& it : sorted) {
        auto r = Rec(it.path, it.type, local ? 0 : it.xid);
        // The root's parent is the empty path, which the map does not hold, so the lookup yields
        // 0.
        r->pxid = local ? 0 : xids[Parent(it.path)];
        r->size = it.content.size();
        r->mtime = it.mtime;
        if (!local) {
            r->sha1 = it.type ? it.content : "";
            r->opver = it.opver;
            r->version = it.version;
        } else {
            r->sha1.clear();
        }
        TessaryError error;
        if (!directory_tree::add_node(error, tree, r)) throw std::runtime_error(ToUtf8(error.message));
    }
    return tree;
}

// Besides the plan, keeps the lowercase paths added or updated on each side, which CheckInvariants
// compares with the deletes. Deleted paths are not recorded.
struct Outcome {
    TaskDataList result;
    std::set<std::string> local_changed, server_changed;
};

// Runs one case from end to end in a fixture of its own, so two calls with the same worlds share
// no state. The base world becomes the stored rows, the server world the cached tree and the local
// world the fake disk. A null shuffle keeps the task order as built.
Outcome Plan(const World& base, const World& local, const World& server, std::mt19937* shuffle) {
    Fixture f;
    auto base_tree = TreeOf(base, false), local_tree = TreeOf(local, true), server_tree = TreeOf(server, false);
    auto lc = std::make_shared<tessary::filesystem::change_xfiles>();
    auto sc = std::make_shared<tessary::filesystem::change_xfiles>();
    TessaryError error;
    tessary::filesystem::local_files_diff(local_tree, base_tree).diff(lc, error);
    tessary::filesystem::remote_files_diff(server_tree, base_tree).diff(sc, error);
    f.runner->SetCacheTree(kRoot, tessary::filesystem::to_directory_tree(server_tree, error));
    for (const Item& it : base) f.runner->rows[FakeContext::Key(FromUtf8(it.path))] = Rec(it.path, it.type, it.xid);
    for (const Item& it : local) {
        f.server->entries.insert("/sync/private_box" + it.path);
        // The content text stands in for the digest here as well, so a disk file and a server file
        // agree exactly when their contents do.
        if (it.type) f.server->files["/sync/private_box" + it.path] = {it.content.size(), it.mtime, it.content};
    }
    Outcome out;
    for (const auto* list : {&lc->add_files, &lc->add_folders, &lc->update_files})
        for (const xfile_ptr& r : *list) out.local_changed.insert(ToUtf8(ToLowerW(r->path)));
    for (const auto* list : {&sc->add_files, &sc->add_folders, &sc->update_files, &sc->update_folders})
        for (const xfile_ptr& r : *list) out.server_changed.insert(ToUtf8(ToLowerW(r->path)));
    TaskDataList up, down;
    BuildTasksFromChanges(kRoot, *lc, true, up);
    BuildTasksFromChanges(kRoot, *sc, false, down);
    // One engine serves both lists, so they get different permutations, and the tasks themselves
    // stay the same.
    if (shuffle) {
        std::shuffle(up.begin(), up.end(), *shuffle);
        std::shuffle(down.begin(), down.end(), *shuffle);
    }
    RunTaskHandlers(f.context, up, down);
    f.context.GetResultTasks(out.result);
    return out;
}

// Tasks with the members of batches and the siblings created with a folder.
TaskDataList Flat(const TaskDataList& list) {
    TaskDataList out;
    for (const CTaskDataPtr& t : list) {
        // A batch gives way to its members, while a folder creation stays and its siblings follow
        // it. The subtasks of a folder delete are not listed.
        if (auto b = dynamic_cast<CDelBatch*>(t.get())) {
            out.insert(out.end(), b->tasks.begin(), b->tasks.end());
            continue;
        }
        out.push_back(t);
        if (auto a = dynamic_cast<CAddFolder*>(t.get())) out.insert(out.end(), a->sub_tasks.begin(), a->sub_tasks.end());
    }
    return out;
}

std::string Lower(const std::wstring& p) { return ToUtf8(ToLowerW(p)); }

// A canonical text of a result: each task, with its nested tasks sorted.
std::vector<std::string> Canonical(const TaskDataList& result) {
    std::vector<std::string> out;
    for (const CTaskDataPtr& t : result) {
        std::string line = Describe(t);
        std::string json;
        t->ToJson(json);
        line += " " + json;
        std::vector<std::string> nested;
        if (auto d = dynamic_cast<CDelFolder*>(t.get()))
            for (const CTaskDataPtr& s : d->sub_tasks) nested.push_back(Describe(s));
        if (auto a = dynamic_cast<CAddFolder*>(t.get()))
            for (const CTaskDataPtr& s : a->sub_tasks) nested.push_back(Describe(s));
        // Nested order is levelled out, but the top-level tasks keep theirs, so two plans that run
        // the same tasks in another order compare as different.
        std::sort(nested.begin(), nested.end());
        for (const std::string& s : nested) line += " | " + s;
        out.push_back(line);
    }
    return out;
}

// Checks that a direction writes or deletes a path at most once, that no delete hits something the
// other side changed, and that folders come before their contents. The where text names the seed
// in every message.
void CheckInvariants(const Outcome& o, const std::string& where) {
    const TaskDataList flat = Flat(o.result);
    for (bool up : {true, false}) {
        std::map<std::string, int> creates, deletes;
        for (const CTaskDataPtr& t : flat) {
            if (t->bSyncUp != up) continue;
            // A rename counts as a delete of the old path and a write of the new one, so a
            // separate delete of the old path would bring its count to 2 and fail.
            if (auto r = dynamic_cast<CRenameFile*>(t.get())) {
                ++deletes[Lower(r->old_path)];
                ++creates[Lower(r->new_path)];
            } else if (auto d = dynamic_cast<CRenameDir*>(t.get())) {
                ++deletes[Lower(d->old_path)];
                ++creates[Lower(d->new_path)];
            } else if (IsDeleteKind(t->EnumTaskType)) {
                ++deletes[Lower(t->path)];
            } else {
                ++creates[Lower(t->path)];
            }
        }
        for (const auto& c : creates) EXPECT_EQ(1, c.second) << where << " two writes of " << c.first;
        for (const auto& d : deletes) EXPECT_EQ(1, d.second) << where << " two deletes of " << d.first;
    }
    for (const CTaskDataPtr& t : flat) {
        if (!IsDeleteKind(t->EnumTaskType)) continue;
        const std::string p = Lower(t->path);
        // An upward delete removes something on the server, so it is held against the server's
        // changes, and a downward one against the local changes. A change at "/r/d1/f9" forbids
        // deleting "/r/d1", one at "/r/d10" does not.
        for (const std::string& changed : t->bSyncUp ? o.server_changed : o.local_changed)
            EXPECT_FALSE(changed == p || Below(p, changed))
                << where << " delete of " << p << " whose other side changed at " << changed;
    }
    // Folder creations come before what they hold (siblings created together share a place).
    std::map<std::string, std::size_t> created_at[2];
    // All creations are recorded before the check below starts, otherwise an item placed ahead of
    // its folder would go unnoticed. The index is the place in the result, not in the flattened
    // list.
    for (std::size_t i = 0; i < o.result.size(); ++i) {
        TaskDataList one = Flat({o.result[i]});
        for (const CTaskDataPtr& t : one) {
            if (t->EnumTaskType == TASK_ADD_FOLDER) created_at[t->bSyncUp][Lower(t->path)] = i;
            if (auto d = dynamic_cast<CRenameDir*>(t.get())) created_at[t->bSyncUp][Lower(d->new_path)] = i;
        }
    }
    for (std::size_t i = 0; i < o.result.size(); ++i)
        for (const CTaskDataPtr& t : Flat({o.result[i]})) {
            if (IsDeleteKind(t->EnumTaskType)) continue;
            std::string p = Lower(t->path);
            if (auto d = dynamic_cast<CRenameDir*>(t.get())) p = Lower(d->new_path);
            if (auto r = dynamic_cast<CRenameFile*>(t.get())) p = Lower(r->new_path);
            // Climbs from the item to the top and stops at "/r", whose length is 2. An ancestor
            // that this direction does not create is skipped.
            for (std::string a = Parent(p); a.size() > 2; a = Parent(a)) {
                auto it = created_at[t->bSyncUp].find(a);
                if (it != created_at[t->bSyncUp].end()) {
                    EXPECT_LE(it->second, i) << where << " " << p << " before its folder " << a;
                }
            }
        }
}

}  // namespace

TEST(PipelineProperty, RandomChangeSets) {
    for (unsigned seed = 1; seed <= 600; ++seed) {
        Generator gen(seed);
        const World base = gen.Base();
        World local = base, server = base;
        gen.Edit(local, false);
        gen.Edit(server, true);
        const std::string where = "seed " + std::to_string(seed) + ":";
        const Outcome first = Plan(base, local, server, nullptr);
        CheckInvariants(first, where);
        // Derived from the seed, so a failing case repeats with the same permutations.
        std::mt19937 shuffle(seed * 7919u);
        const Outcome second = Plan(base, local, server, &shuffle);
        EXPECT_EQ(Canonical(first.result), Canonical(second.result)) << where << " result depends on input order";
        // HasFailure stays true once any check has failed, so the loop ends at the first bad seed
        // after printing its plan; going on would blame every later seed.
        if (HasFailure()) {
            ADD_FAILURE() << where << " result:\n" << [&] {
                std::string s;
                for (const std::string& line : Describe(first.result)) s += line + "\n";
                return s;
            }();
            break;
        }
    }
}

/*
 * These helpers let a test run a task handler against scripted inputs and compare the outcome as
 * short text lines. Tasks made by Up and Down go into a Fixture, whose context holds the lists,
 * the stop flag, a map-backed runner and a scripted server. A handler built on that context
 * changes the lists in place, and Describe turns them into strings for the expectations. Answers
 * for locks, snapshots, paths and local files must be filled into the fakes before the handler
 * runs. RunListTable repeats this for each row with a fresh Fixture, so rows share no fake state.
 */
#pragma once
// Task builders, a runner context over an in-memory snapshot table and a scripted server for
// the planning tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/planning/TaskHandlers.h"

namespace planning_test {

using tessary::filesystem::directory_tree;
using tessary::filesystem::directory_tree_ptr;
using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

// The root key is text, not a number, and it forms the first part of a task's unique path:
// "/R/d/f" in this root becomes "/7/r/d/f".
const char kRoot[] = "7";

// Short kind names used in expectations.
inline const char* KindName(int kind) {
    switch (kind) {
        case TASK_DEL_FOLDER: return "del-dir";
        case TASK_DEL_FILE: return "del-file";
        case TASK_DEL_BATCH: return "batch";
        case TASK_ADD_FOLDER: return "add-dir";
        case TASK_ADD_FILE: return "add-file";
        case TASK_RENAME_FOLDER: return "ren-dir";
        case TASK_RENAME_FILE: return "ren-file";
        default: return "?";
    }
}

// "up add-file /R/a" (renames: "down ren-file /R/a>/R/b"; batches list their members).
inline std::string Describe(const CTaskDataPtr& t) {
    // The null test must come first, because the next line already reads through the pointer.
    if (!t) return "null";
    std::string s = std::string(t->bSyncUp ? "up " : "down ") + KindName(t->EnumTaskType) + " ";
    // The old and new paths of a rename exist only in the derived types, so the casts pick the
    // format. Tasks that match none of the three casts fall through to the plain path at the end.
    if (auto r = dynamic_cast<const CRenameFile*>(t.get())) return s + ToUtf8(r->old_path) + ">" + ToUtf8(r->new_path);
    if (auto r = dynamic_cast<const CRenameDir*>(t.get())) return s + ToUtf8(r->old_path) + ">" + ToUtf8(r->new_path);
    if (auto b = dynamic_cast<const CDelBatch*>(t.get())) {
        s += "[";
        for (std::size_t i = 0; i < b->tasks.size(); ++i) s += (i ? "," : "") + ToUtf8(b->tasks[i]->path);
        return s + "]";
    }
    return s + ToUtf8(t->path);
}

// Keeps the list order, so comparing two results also compares the order of the tasks unless the
// caller sorts them.
inline std::vector<std::string> Describe(const TaskDataList& list) {
    std::vector<std::string> out;
    for (const CTaskDataPtr& t : list) out.push_back(Describe(t));
    return out;
}

// A task: kind, direction, item path of root kRoot, xid; files get size 1 and sha1 "s".
inline CTaskDataPtr Task(int kind, bool up, const std::string& path, std::uint64_t xid = 0, std::uint64_t pxid = 0) {
    // Kinds other than the three named below produce a file addition, including TASK_ADD_FILE
    // itself. Renames and batches therefore cannot be made here; tests construct those types
    // directly.
    CTaskDataPtr t;
    const std::wstring p = FromUtf8(path);
    switch (kind) {
        case TASK_DEL_FOLDER: t = std::make_shared<CDelFolder>(); break;
        case TASK_ADD_FOLDER: t = std::make_shared<CAddFolder>(); break;
        case TASK_DEL_FILE: {
            auto f = std::make_shared<CDelFile>();
            f->size = 1;
            f->sha1 = "s";
            t = f;
            break;
        }
        default: {
            auto f = std::make_shared<CAddFile>();
            f->size = 1;
            f->sha1 = "s";
            t = f;
            break;
        }
    }
    // The path is set together with the root key, since the unique path depends on both. A task
    // constructed without this helper has to make the same call itself.
    t->SetPath(p, kRoot);
    t->bSyncUp = up;
    t->xid = xid;
    t->p_xid = pxid;
    t->space_type = 0;
    t->role = 5;
    return t;
}
inline CTaskDataPtr Up(int kind, const std::string& path, std::uint64_t xid = 0, std::uint64_t pxid = 0) {
    return Task(kind, true, path, xid, pxid);
}
inline CTaskDataPtr Down(int kind, const std::string& path, std::uint64_t xid = 0, std::uint64_t pxid = 0) {
    return Task(kind, false, path, xid, pxid);
}

inline xfile_ptr Rec(const std::string& path, int type, std::uint64_t xid = 0, int role = 5) {
    auto r = std::make_shared<xfile>();
    r->path = FromUtf8(path);
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path becomes
    // the name.
    r->name = r->path.substr(r->path.find_last_of(L'/') + 1);
    r->type = type;
    r->xid = xid;
    // The parent id is derived as one less than the id: xid 5 gives pxid 4. Zero is kept as zero
    // because the unsigned subtraction would otherwise wrap to the largest value.
    r->pxid = xid ? xid - 1 : 0;
    r->role = role;
    // Type 1 is a file and gets the same sha1 "s" that Task gives its files, so a record and a
    // task for one file agree by default. Folders keep an empty sha1.
    if (type == 1) r->sha1 = "s";
    return r;
}

// Scripted server and local disk.
class FakeServer : public CPlanningServer {
public:
    LockState QueryLock(std::uint64_t xid) override {
        ++lock_queries;
        auto it = locks.find(xid);
        // An xid without a scripted state counts as free, so tests list only the locks that matter
        // to them.
        return it == locks.end() ? LOCK_FREE : it->second;
    }
    bool QuerySnapshot(std::uint64_t xid, std::uint64_t opver, std::vector<xfile_ptr>& answer) override {
        // The query is recorded before the failure check, so failed attempts are counted as well.
        snapshot_queries.push_back(std::make_pair(xid, opver));
        if (failing_snapshots.count(xid)) return false;
        auto it = snapshots.find(xid);
        // An xid that is not scripted still succeeds and leaves the answer as the caller passed
        // it.
        if (it != snapshots.end()) answer = it->second;
        return true;
    }
    int FetchServerPaths(std::vector<xfile_ptr>& records) override {
        // Without scripted ancestors path_error is returned and the records stay untouched, so
        // paths must already be set in them. With at least one ancestor the base class
        // implementation runs instead.
        return ancestors.empty() ? path_error : CPlanningServer::FetchServerPaths(records);
    }
    std::string FetchAncestorReply(std::uint64_t xid, ErrorNo& err) override {
        auto it = ancestors.find(xid);
        // err is left as the caller set it in this case.
        if (it == ancestors.end()) return std::string();
        err = it->second.first;
        return it->second.second;
    }
    bool LocalFileStat(const std::wstring& path, std::uint64_t& size, std::uint64_t& mtime) override {
        auto it = files.find(ToUtf8(path));
        if (it == files.end()) return false;
        size = it->second.size;
        mtime = it->second.mtime;
        return true;
    }
    bool LocalFileSha1(const std::wstring& path, std::string& sha1) override {
        auto it = files.find(ToUtf8(path));
        if (it == files.end()) return false;
        sha1 = it->second.sha1;
        return true;
    }
    bool LocalEntryExists(const std::wstring& path) override { return entries.count(ToUtf8(path)) != 0; }
    // Does nothing, so waits between retries cost a test no time.
    void Pause(int) override {}

    struct LocalFile {
        std::uint64_t size = 0, mtime = 0;
        std::string sha1;
    };
    std::map<std::uint64_t, LockState> locks;
    std::map<std::uint64_t, std::vector<xfile_ptr>> snapshots;  // records with their server paths set
    std::set<std::uint64_t> failing_snapshots;
    int path_error = 0;
    // When not empty, paths come from these ancestor replies (code and text by xid); an xid
    // missing here gets an empty reply.
    std::map<std::uint64_t, std::pair<ErrorNo, std::string>> ancestors;
    // Matched by exact case, unlike the rows of FakeContext.
    std::map<std::string, LocalFile> files;  // by full local path
    std::set<std::string> entries;
    int lock_queries = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> snapshot_queries;
};

// A runner context whose snapshot table is a map by lower-cased path; root kRoot lies in
// "/sync/private_box" with the root folder "R".
class FakeContext : public CTaskRunnerContext {
public:
    FakeContext() {
        CRootIndex::Root root;
        root.xid = kRoot;
        root.local_path = L"/sync/private_box";
        root.name = L"R";
        AddRoot(root);
        // The tree has to be in place before the root folder is cached, since Cache throws when
        // the item is refused.
        SetCacheTree(kRoot, std::make_shared<directory_tree>());
        Cache(Rec("/R", 0, 1));
    }
    void Cache(const xfile_ptr& r) {
        if (!AddCacheItem(kRoot, r)) throw std::runtime_error("cache refused " + ToUtf8(r->path));
    }
    // Lower-casing makes the table case-insensitive: "/R/Docs" and "/r/docs" share one row, and a
    // later add replaces the earlier one.
    static std::string Key(const std::wstring& p) { return ToUtf8(ToLowerW(p)); }

    xfile_ptr QueryDBItem(const CItemLocator* at) override {
        auto it = rows.find(Key(at->path));
        return it == rows.end() ? xfile_ptr() : it->second;
    }
    bool AddDBItem(const std::string&, const xfile_ptr& item) override {
        rows[Key(item->path)] = item;
        return true;
    }
    bool DelDBFolderTree(const std::string&, const xfile_ptr& item) override {
        const std::string k = Key(item->path);
        // Drops the row itself and those that start with its key plus a slash. For "/r/a" this
        // removes "/r/a/b" but keeps "/r/ab". erase returns the following iterator, so the loop
        // must not advance again after it.
        for (auto it = rows.begin(); it != rows.end();)
            it = (it->first == k || it->first.compare(0, k.size() + 1, k + "/") == 0) ? rows.erase(it) : std::next(it);
        return true;
    }
    bool RenameDBFolderTree(const xfile_ptr& now, const std::string&, const xfile_ptr& before) override {
        const std::string from = Key(before->path), to = Key(now->path);
        // Moved rows are gathered apart so that the walk cannot meet them again under their new
        // keys.
        std::map<std::string, xfile_ptr> moved;
        for (auto it = rows.begin(); it != rows.end();) {
            if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
                // Only the key changes: with "/r/g" renamed to "/r/h", the row "/r/g/a" moves to
                // "/r/h/a". The record below keeps the path stored in it.
                moved[to + it->first.substr(from.size())] = it->second;
                it = rows.erase(it);
            } else {
                ++it;
            }
        }
        // insert keeps a row that already exists under a target key. The renamed item itself is
        // then overwritten with the new record, and is added even if it had no row before.
        rows.insert(moved.begin(), moved.end());
        rows[to] = now;
        return true;
    }
    ErrorNo GetNodeFullPath(std::uint64_t xid, int, std::wstring& out) override {
        auto it = server_paths.find(xid);
        // An xid without a path fails and leaves out unchanged.
        if (it == server_paths.end()) return Err_Failded;
        out = FromUtf8(it->second);
        return Err_None;
    }

    std::map<std::string, xfile_ptr> rows;
    std::map<std::uint64_t, std::string> server_paths;
};

// A pipeline context over a fake runner context and server.
struct Fixture {
    std::shared_ptr<FakeContext> runner = std::make_shared<FakeContext>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    // Declared before the context because members are built in this order and the context is given
    // this flag's address. A test raises the flag by writing 1 to it.
    TaskStopFlag stop{0};
    CTaskHandleContext context{&stop, runner, false};

    Fixture() { context.server = server; }
    void Lists(const TaskDataList& up, const TaskDataList& down) {
        // The lists are copied but their entries are shared pointers, so a test that keeps a task
        // can see what a handler changed in it.
        context.lists.up = up;
        context.lists.down = down;
    }
    template <class H>
    int Run() {
        // The handler gets only the context, so its input and output both pass through
        // context.lists.
        H handler(&context);
        return handler.Handle();
    }
    std::vector<std::string> UpList() const { return Describe(context.lists.up); }
    std::vector<std::string> DownList() const { return Describe(context.lists.down); }
};

// One row of a handler table: input lists and the lists expected after the handler.
struct ListCase {
    const char* name;
    TaskDataList up, down;
    std::vector<std::string> want_up, want_down;
};

inline std::vector<std::string> SortedCopy(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Runs handler H over each row; any_order compares the lists without their order.
template <class H>
void RunListTable(const std::vector<ListCase>& cases, bool any_order = false) {
    for (const ListCase& c : cases) {
        Fixture f;
        f.Lists(c.up, c.down);
        EXPECT_EQ(0, f.Run<H>()) << c.name;
        if (any_order) {
            EXPECT_EQ(SortedCopy(c.want_up), SortedCopy(f.UpList())) << c.name;
            EXPECT_EQ(SortedCopy(c.want_down), SortedCopy(f.DownList())) << c.name;
        } else {
            EXPECT_EQ(c.want_up, f.UpList()) << c.name;
            EXPECT_EQ(c.want_down, f.DownList()) << c.name;
        }
    }
}

}  // namespace planning_test

// One scan of a root of 100,000 files in 1,000 folders: local walk, last-state tree, server
// load (full and incremental without change) and both differences, against a bare walk of the
// same folder and a plain SQLite read of as many rows. Prints wall time, client CPU time and
// resident memory; never fails.
#include <ftw.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "bench/bench_measure.h"
#include "common/StrHelper.h"
#include "corvane/scan/directory_loader.h"
#include "corvane/scan/files_diff.h"
#include "corvane/scan/last_directory_loader.h"
#include "corvane/scan/remote_directory_loader.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "src/user_db/db_functions.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace {

using namespace tessary::filesystem;

const int kFolders = 1000;
const int kFilesPerFolder = 100;

using bench::CpuSeconds;
long RssKb(const char* key) { return bench::StatusKb(key); }

using bench::HeapMb;

// Runs the step once and prints the change it leaves behind, so a step that frees more than it
// allocates shows a negative figure. What a step keeps in variables captured from main counts as
// growth; what it frees before returning does not.
void Measure(const char* what, const std::function<void()>& step) {
    const long before = RssKb("VmRSS:");
    const double heap_before = HeapMb();
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    step();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-58s wall %7.3f s  cpu %7.3f s  rss %6.1f MB (%+.1f MB)  heap in use %+.1f MB\n", what, wall,
                CpuSeconds() - cpu, RssKb("VmRSS:") / 1024.0, (RssKb("VmRSS:") - before) / 1024.0,
                HeapMb() - heap_before);
    // Flushed so that the line appears before the output of a child process and before a long next
    // step.
    std::fflush(stdout);
}

// nftw passes no user pointer to its callback, so the count has to be a global.
long g_walked = 0;
int CountEntry(const char*, const struct stat*, int, struct FTW*) {
    ++g_walked;
    // Zero lets the walk go on; any other value would stop nftw.
    return 0;
}

// Takes the "data" member of a service reply. Text that does not parse throws, so a failed seeding
// request does not go on with made-up ids.
Json::Value Data(const std::string& reply) {
    Json::Value value;
    if (!JsonHlp::ParseStrict(reply, value)) throw std::runtime_error("not JSON: " + reply);
    return value["data"];
}

std::size_t Count(const change_xfiles& c) {
    return c.add_files.size() + c.add_folders.size() + c.update_files.size() + c.update_folders.size() +
           c.delete_files.size() + c.delete_folders.size();
}

// Lets VmHWM start again from the present size.
void ResetPeak() {
    // The temporary stream is closed at the end of the statement, which writes the text out. If
    // the file cannot be opened, nothing is reported and the peak still includes earlier steps.
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main() {
    corvane_test::TempDir dir("bench_scan");
    const std::string box = dir.sub("box");
    std::printf("making %d files in %d folders under %s\n", kFolders * kFilesPerFolder, kFolders, box.c_str());
    // Makes Big/d0/f0 to Big/d999/f99, that is 100,000 files. With the 1,000 folders this gives
    // the 101,000 items named in the steps below; the root itself is not counted.
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f)
            corvane_test::WriteFile(box + "/Big/d" + std::to_string(d) + "/f" + std::to_string(f), "x");

    // Gives the lower bound for the local load: every entry is visited and nothing is kept.
    // FTW_PHYS does not follow symbolic links, and 64 limits the directories nftw holds open at
    // once.
    Measure("bare walk (nftw, lstat of every entry)", [&] {
        g_walked = 0;
        nftw((box + "/Big").c_str(), CountEntry, 64, FTW_PHYS);
    });
    Measure("find -printf '' (separate process)", [&] {
        const std::string cmd = "find '" + box + "/Big' -printf '' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) std::printf("  (find failed)\n");
    });

    sync_path root;
    // A placeholder for the first local load. The service assigns the real xid during seeding, and
    // it is put in before any server load.
    root.xid = "0";
    root.name = L"Big";
    // The local path is the folder that holds Big, not Big itself; the name is kept separately.
    root.local_path = FromUtf8(box);
    root.space_type = 0;
    root.role = 5;

    // Kept beyond its measurement, because the sizes and times on disk are copied from it into the
    // last state.
    directory_tree_ptr local_tree;
    Measure("local load (walk + tree)", [&] {
        local_directory_loader loader(root, nullptr);
        TessaryError e;
        loader.load(local_tree, e);
        if (!local_tree) std::printf("  failed: %s\n", ToUtf8(e.message).c_str());
    });

    std::printf("seeding the stand-in service with the same tree\n");
    corvane_test::StandInService service;
    // The connection settings must be in place before Login, which already talks to the service.
    GLobalData::GetInstance().SetUseHttps(false);
    GLobalData::GetInstance().SetApiAddress(service.api_host());
    CUserContext& session = CUserContext::GetInstance();
    session.setLoginInfo("corvo", "alice", "alice-pw", 0);
    std::string message;
    if (session.Login(service.api_host(), false, message) != Err_None) {
        std::printf("no sign-in\n");
        return 0;
    }
    const std::uint64_t root_xid =
        Data(service.Admin("/items/create", R"({"as":"alice","path":"Big","type":"folder"})"))["xid"].asUInt64();
    // The prefixes "d" and "f" repeat the names used on disk, since the server items are matched
    // with the local tree by path further down.
    const Json::Value folders = Data(service.Admin(
        "/items/bulk", "{\"as\":\"alice\",\"type\":\"folder\",\"prefix\":\"d\",\"count\":" + std::to_string(kFolders) +
                           ",\"parent_xid\":" + std::to_string(root_xid) + "}"))["xids"];
    // One request for each folder, 1,000 in total, each creating 100 files below the xid returned
    // for that folder.
    for (const Json::Value& folder : folders)
        service.Admin("/items/bulk", "{\"as\":\"alice\",\"type\":\"file\",\"content\":\"x\",\"prefix\":\"f\",\"count\":" +
                                         std::to_string(kFilesPerFolder) +
                                         ",\"parent_xid\":" + std::to_string(folder.asUInt64()) + "}");
    // From here on the root carries its xid on the service. The same text is the name of its
    // snapshot table in SQLite.
    root.xid = std::to_string(root_xid);

    // Makes a new record at each call, so that the item maps of different loads do not share one
    // object that a loader might change.
    auto root_record = [&] {
        auto r = std::make_shared<xfile>();
        r->xid = root_xid;
        r->name = root.name;
        r->role = 5;
        return r;
    };

    // A full load; with out, its records with the local sizes and times become the last state
    // of the following passes, kept in SQLite as the snapshot table keeps them.
    std::uint64_t reached = 0;
    std::vector<xfile_ptr> rows;
    directory_tree_ptr full_tree;
    auto full_load = [&] {
        // A full load starts from a map holding just the root and from op version 0, so everything
        // else has to come from the service.
        xfile_map items{{root_xid, root_record()}};
        remote_directory_loader loader(root, nullptr, 0);
        TessaryError e;
        loader.load(&items, full_tree, e);
        // The highest op version seen is kept as the starting point of the incremental load.
        reached = loader.max_opver;
        if (!full_tree) std::printf("  failed: %s\n", ToUtf8(e.message).c_str());
        std::printf("  requests %d, pages read by the general reader %d\n", loader.requests, loader.general_reader_pages);
    };
    // SCAN_BENCH_FULL_LOADS=n repeats the full load n times (for a profiler).
    const char* repeat_text = std::getenv("SCAN_BENCH_FULL_LOADS");
    // The loop stops at 1 because the measured load after it is the last of the n: a value of 3
    // gives two repeats here and one below. Unset, 0 or 1 gives none.
    for (int repeat = repeat_text ? std::atoi(repeat_text) : 1; repeat > 1; --repeat)
        Measure("server load, full (repeat)", full_load);
    Measure("server load, full (101,000 items, 25 pages)", full_load);
    if (full_tree) {
        directory_tree::walk(full_tree, [&](const directory_node_ptr& n) {
            // The records are copied, so that filling in local sizes and times does not touch the
            // tree and the tree can be dropped right after.
            rows.push_back(std::make_shared<xfile>(*n->record));
            return true;
        });
        full_tree.reset();
    }
    if (rows.empty()) return 0;
    for (const xfile_ptr& row : rows) {
        // The last state has to agree with the disk, or the local difference would report files as
        // changed. A row without a local node keeps the values from the service.
        if (auto local = directory_tree::find_node(local_tree, row->path)) {
            row->size = local->record->size;
            row->mtime = local->record->mtime;
        }
    }
    const std::string db_path = dir.sub("Corvane_bench.db");
    {
        std::string error;
        if (open_user_db(user_db_holder::instance(), db_path, error) != 0) {
            std::printf("no account database: %s\n", error.c_str());
            return 0;
        }
        // Registers the root with op version 0. The incremental load below does not read this
        // value; it gets the version from reached.
        sync_path row = root;
        row.opver = 0;
        TessaryError e;
        std::vector<boost::any> any_rows;
        for (const xfile_ptr& r : rows)
            if (r->xid != root_xid) any_rows.push_back(boost::any(r));  // the root has no row
        // The root is registered first and its rows are added afterwards in one transaction. If
        // registering fails, the insert is not tried.
        if (!add_sync_path(row, e) || !insert_rows_in_transaction(row.xid, e, any_rows)) {
            std::printf("rows not written: %s\n", ToUtf8(e.message).c_str());
            return 0;
        }
    }
    // Gives the lower bound for the last-state load: a second connection reads the same table
    // without building any objects.
    Measure("plain SQLite read of the 101,000 rows (all columns)", [&] {
        sqlite3* db = nullptr;
        sqlite3_open(db_path.c_str(), &db);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, ("select * from \"" + root.xid + "\"").c_str(), -1, &select, nullptr);
        long bytes = 0;
        // Asking for the byte count makes SQLite fetch every column, and numbers are converted to
        // text for it, so the read does more than step over the rows.
        while (sqlite3_step(select) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(select); ++c) bytes += sqlite3_column_bytes(select, c);
        // The statement is finalized first, because sqlite3_close refuses to close a connection
        // that still has one.
        sqlite3_finalize(select);
        sqlite3_close(db);
    });
    // Drops the seeding data and hands free heap pages back to the system before the peak is
    // reset. In another order the base size and peak of the pass would include the setup.
    rows.clear();
    local_tree.reset();
    malloc_trim(0);
    ResetPeak();

    std::printf("\none pass without change (incremental):\n");
    const long base_rss = RssKb("VmRSS:");
    const auto pass_start = std::chrono::steady_clock::now();
    const double pass_cpu = CpuSeconds();
    Measure("  local load", [&] {
        local_directory_loader loader(root, nullptr);
        TessaryError e;
        loader.load(local_tree, e);
    });
    directory_tree_ptr last_tree;
    xfile_map last_items;
    auto last_load = [&] {
        // The results of an earlier repeat are freed first, so two trees are not in memory at once
        // and the map starts empty.
        last_tree.reset();
        last_items.clear();
        last_directory_loader loader(root, nullptr);
        TessaryError e;
        loader.load(last_tree, &last_items, e);
        if (!last_tree) std::printf("  failed: %s\n", ToUtf8(e.message).c_str());
    };
    // SCAN_BENCH_LAST_LOADS=n repeats the last-state load n times (for a profiler).
    const char* last_repeat_text = std::getenv("SCAN_BENCH_LAST_LOADS");
    // These repeats lie inside the timed pass, so a value above 1 also raises the pass total
    // printed below.
    for (int repeat = last_repeat_text ? std::atoi(last_repeat_text) : 1; repeat > 1; --repeat)
        Measure("  last-state load (repeat)", last_load);
    Measure("  last-state load (snapshot table, sort, tree, items map)", last_load);
    directory_tree_ptr server_tree;
    Measure("  server load, incremental (one empty page)", [&] {
        // The snapshot table has no row for the root, so it is added by hand before the loader
        // gets the map.
        last_items.emplace(root_xid, root_record());
        sync_path incremental = root;
        // Nothing has changed on the service since the full load reached this version, so the
        // loader receives no new items and builds its tree from last_items.
        incremental.opver = reached;
        remote_directory_loader loader(incremental, nullptr, reached);
        TessaryError e;
        loader.load(&last_items, server_tree, e);
        if (!server_tree) std::printf("  failed: %s\n", ToUtf8(e.message).c_str());
        // Cleared inside the step, so the released map shows up in the memory figures of this
        // step.
        last_items.clear();
    });
    Measure("  both differences", [&] {
        auto local_changes = std::make_shared<change_xfiles>();
        auto server_changes = std::make_shared<change_xfiles>();
        TessaryError e;
        // Both sides are compared with the same last tree. As neither the disk nor the service has
        // changed, counts above zero point to a last state that was not seeded faithfully.
        local_files_diff(local_tree, last_tree).diff(local_changes, e);
        remote_files_diff(server_tree, last_tree).diff(server_changes, e);
        std::printf("    changes found: local %zu, server %zu\n", Count(*local_changes), Count(*server_changes));
    });
    // The three trees are still alive here, so the resident growth includes them. The peak also
    // covers memory that was in use only during a step.
    std::printf("  pass total: wall %.3f s, cpu %.3f s, resident %+.1f MB (peak %.1f MB for the process)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_start).count(),
                CpuSeconds() - pass_cpu, (RssKb("VmRSS:") - base_rss) / 1024.0, RssKb("VmHWM:") / 1024.0);
    // The same cleanup as before the first pass, so the peak of the full pass does not start from
    // the trees of the incremental one.
    local_tree.reset();
    last_tree.reset();
    server_tree.reset();
    malloc_trim(0);
    ResetPeak();

    std::printf("\none full pass (start op version 0):\n");
    const auto full_start = std::chrono::steady_clock::now();
    const double full_cpu = CpuSeconds();
    {
        // The steps share one block without Measure, so the loaders and the item map stay alive
        // until its end and count in the peak.
        local_directory_loader local_loader(root, nullptr);
        TessaryError e;
        local_loader.load(local_tree, e);
        last_directory_loader last_loader(root, nullptr);
        // No items map is asked for, since the server load below starts from the root alone
        // instead of the last state.
        last_loader.load(last_tree, nullptr, e);
        xfile_map items{{root_xid, root_record()}};
        remote_directory_loader loader(root, nullptr, 0);
        loader.load(&items, server_tree, e);
        auto local_changes = std::make_shared<change_xfiles>();
        auto server_changes = std::make_shared<change_xfiles>();
        local_files_diff(local_tree, last_tree).diff(local_changes, e);
        remote_files_diff(server_tree, last_tree).diff(server_changes, e);
        std::printf("  changes found: local %zu, server %zu\n", Count(*local_changes), Count(*server_changes));
    }
    // Read after the block, so the time includes freeing the loaders, the map and the change
    // lists, but not the three trees.
    std::printf("  pass total: wall %.3f s, cpu %.3f s (peak %.1f MB for the process)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - full_start).count(),
                CpuSeconds() - full_cpu, RssKb("VmHWM:") / 1024.0);
    session.Clear();
    return 0;
}

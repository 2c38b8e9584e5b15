// Timed driver of the overlay state query over an account database of 100,000 snapshot rows
// with marked paths in the sets: each query timed alone; prints p50, p99 and the maximum.
// Never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "corvane/OverLayIconMgr/OverLayIconMgr.h"
#include "src/user_db/db_functions.h"
#include "tests/corvane/OverLayIconMgr/overlay_rig.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessary::filesystem::xfile;

constexpr int kRows = 100000;
constexpr int kQueries = 100000;
constexpr int kMarked = 5000;
// Ends in a slash while RelPath starts with one, so code that joins the two drops the last
// character first.
const std::wstring kHolder = L"/home/u/sync/澜舟企业云盘/";

// Shared by the stored rows, the marked paths and the queries, so that one number means the same
// file in all three. The first component matches the root's name set in main.
std::wstring RelPath(int i) {
    return L"/private_box/Folder" + std::to_wstring(i / 100) + L"/File " + std::to_wstring(i) + L".docx";
}

snapshot_row_ptr Row(int i) {
    auto r = std::make_shared<xfile>();
    r->path = RelPath(i);
    r->name = L"File " + std::to_wstring(i) + L".docx";
    r->xid = 1000000 + static_cast<std::uint64_t>(i);
    r->pxid = 999;
    r->type = 1;
    r->role = 5;
    return r;
}

}  // namespace

int main() {
    corvane_test::TempDir dir("benchoverlay");
    std::string error;
    if (open_user_db(user_db_holder::instance(), dir.sub("Corvane_bench.db"), error) != 0) {
        std::printf("open failed: %s\n", error.c_str());
        return 0;
    }
    TessaryError err;
    sync_path root;
    root.xid = "777";
    root.local_path = kHolder;
    root.name = L"private_box";
    std::vector<boost::any> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(Row(i));
    // The root is added first; if that fails, the insert is not attempted.
    if (!add_sync_path(root, err) || !insert_rows_in_transaction("777", err, rows)) {
        std::printf("database setup failed\n");
        return 0;
    }

    OverLayIconMgr mgr(false);
    std::vector<std::wstring> roots;
    // The host is built by a lambda called on the spot. Its filter rule matches nothing, so no
    // query is answered by filtering.
    mgr.SetHost([&] {
        OverlayHost host = overlay_rig::RootsFromDatabase(&roots);
        host.match_filter_rule = [](const std::wstring&) { return false; };
        return host;
    }());
    // The list starts empty and only RootsFromDatabase gets a pointer to it, so this must follow
    // the building of the host.
    mgr.set_power_sync_lists(roots);
    std::vector<std::wstring> marked;
    // Every seventh row from 0 to 34993, all of them present in the database.
    for (int i = 0; i < kMarked; ++i) marked.push_back(kHolder.substr(0, kHolder.size() - 1) + RelPath(i * 7));
    mgr.AddSyncingPaths(marked);
    // Marks 1000 rows from 3 to 10992 as failed. Some are in the syncing set too: i = 1 gives row
    // 14, which is also 2 * 7.
    for (int i = 0; i < kMarked / 5; ++i) mgr.AddFailedPath(kHolder.substr(0, kHolder.size() - 1) + RelPath(i * 11 + 3));

    // Nine in ten queries name a row (in upper case, as an extension may ask), one in ten none.
    std::mt19937 random(42);
    std::vector<double> micros;
    micros.reserve(kQueries);
    int synced = 0;
    for (int q = 0; q < kQueries; ++q) {
        // The range is 100000 + 11111 numbers; those from 100000 up have no row, which makes the
        // tenth that misses.
        const int i = static_cast<int>(random() % (kRows + kRows / 9));
        std::wstring path = kHolder.substr(0, kHolder.size() - 1) + RelPath(i);
        // Only odd-numbered queries are upper-cased, and only their ASCII letters; the rest of the
        // holder's name is unchanged.
        if (q % 2) std::transform(path.begin(), path.end(), path.begin(), [](wchar_t c) {
            return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c;
        });
        // Cleared for each query so that an earlier answer cannot be counted again.
        OverlayFileState state = 0;
        const auto start = Clock::now();
        mgr.GetFileState(path, false, state);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (state == OVERLAY_VALID + OVERLAY_SYNCED) ++synced;
    }
    std::sort(micros.begin(), micros.end());
    // Scaling by size - 1 keeps the index in range up to f = 1: for 100000 samples, 0.99 gives
    // index 98999. The samples must already be sorted.
    auto at = [&](double f) { return micros[static_cast<std::size_t>(f * (micros.size() - 1))]; };
    std::printf("overlay state query, %d rows, %d marked paths, %d queries (%d synced):\n", kRows, kMarked + kMarked / 5,
                kQueries, synced);
    std::printf("  p50 %.1f us, p99 %.1f us (target < 1000 us), max %.1f us\n", at(0.5), at(0.99), micros.back());
    user_db_holder::instance().reset();
    return 0;
}

// Timed driver for the account database: 100,000 snapshot rows inserted in one transaction,
// runner-style writes (look the row up, then insert or update it, each its own commit), and
// lookups by local path. Prints figures; never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "src/user_db/db_functions.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessary::filesystem::xfile;

// Also the boundary between old and new rows: numbers below it are bulk-inserted, and the
// runner-style inserts start at it.
constexpr int kRows = 100000;
constexpr int kRunnerRows = 20000;
constexpr int kLookups = 100000;

// Elapsed seconds up to the moment of the call, so each result is read right after the timed work
// and before any printing.
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Builds everything from the row number, so the same number gives the same path and ids wherever
// it is called. Row(250) is /Reports/folder2/File 250.docx with xid 1000250; a hundred files share
// a folder.
snapshot_row_ptr Row(int i) {
    auto r = std::make_shared<xfile>();
    r->path = L"/Reports/folder" + std::to_wstring(i / 100) + L"/File " + std::to_wstring(i) + L".docx";
    r->name = L"File " + std::to_wstring(i) + L".docx";
    r->xid = 1000000 + static_cast<std::uint64_t>(i);
    r->pxid = 999;
    r->type = 1;
    r->size = 4096 + static_cast<std::uint64_t>(i);
    r->version = 1;
    r->opver = 5;
    r->mtime = 1700000000;
    r->sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    r->role = 5;
    return r;
}

// Changes ASCII letters only; digits, slashes and other characters stay as they are.
std::wstring Upper(std::wstring s) {
    for (auto& c : s) {
        if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
    }
    return s;
}

}  // namespace

int main() {
    corvane_test::TempDir dir("benchdb");
    const std::string path = dir.sub("Corvane_bench_user.db");
    std::string error;
    if (open_user_db(user_db_holder::instance(), path, error) != 0) {
        std::printf("open failed: %s\n", error.c_str());
        return 0;
    }
    TessaryError err;
    sync_path root;
    // This id ties the steps together: the table lookup, the bulk insert and the counting query
    // all pass "777".
    root.xid = "777";
    root.local_path = L"/home/u/sync/";
    root.name = L"Reports";
    if (!add_sync_path(root, err)) {
        std::printf("add_sync_path failed\n");
        return 0;
    }
    auto table = user_db_holder::instance().get()->get_table("777");
    std::printf("database file: %s\n", path.c_str());

    // 1. One transaction of 100,000 rows.
    std::vector<boost::any> rows;
    rows.reserve(kRows);
    // Rows are built before the clock starts, so the figure covers the insert alone.
    for (int i = 0; i < kRows; ++i) rows.push_back(Row(i));
    auto start = Clock::now();
    bool ok = insert_rows_in_transaction("777", err, rows);
    double insert_s = Seconds(start);
    std::printf("insert %d rows in one transaction: %.3f s (%s; target < 1 s)\n", kRows, insert_s,
                ok ? "ok" : "FAILED");

    // 2. Runner-style writes: look the row up, insert when absent, update when present; every
    // statement is its own commit.
    start = Clock::now();
    int failures = 0;
    for (int i = 0; i < kRunnerRows; ++i) {
        // Numbers 100000 to 119999 were not in the bulk insert, so the lookup finds nothing and
        // the insert branch runs. Building the row is inside the timed span here.
        auto row = Row(kRows + i);
        std::vector<boost::any> found;
        // Each comparison adds 0 or 1, so one row can count as two failures, one for the lookup
        // and one for the write.
        failures += table->locked_select_by_key(row, found, error) != 0;
        failures += (found.empty() ? table->locked_insert(row, error) : table->locked_update(row, error)) != 0;
    }
    double runner_s = Seconds(start);
    std::printf("runner-style new rows, one commit each: %.0f rows/s (%d rows, %d failures; target >= 5000)\n",
                kRunnerRows / runner_s, kRunnerRows, failures);

    start = Clock::now();
    failures = 0;
    for (int i = 0; i < kRunnerRows; ++i) {
        // The stride is 100000 / 20000 = 5, so this visits rows 0, 5, up to 99995. All of them
        // came from the bulk insert, which leads to the update branch.
        auto row = Row(i * (kRows / kRunnerRows));
        // The stored version is 1, so the update carries a changed value.
        row->version = 2;
        std::vector<boost::any> found;
        failures += table->locked_select_by_key(row, found, error) != 0;
        failures += (found.empty() ? table->locked_insert(row, error) : table->locked_update(row, error)) != 0;
    }
    runner_s = Seconds(start);
    std::printf("runner-style updates, one commit each: %.0f rows/s (%d rows, %d failures; target >= 5000)\n",
                kRunnerRows / runner_s, kRunnerRows, failures);

    // 3. Lookups by local path, spelled in another case.
    std::mt19937 random(42);
    // Both bounds are inclusive, hence kRows - 1.
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    std::vector<double> micros;
    micros.reserve(kLookups);
    int misses = 0;
    for (int i = 0; i < kLookups; ++i) {
        auto key = Row(pick(random));
        // The stored path is in mixed case, so a lookup that compared case exactly would show up
        // as misses. The key is prepared before the timer starts.
        key->path = Upper(key->path);
        std::vector<boost::any> found;
        auto t = Clock::now();
        table->locked_select_by_key(key, found, error);
        micros.push_back(Seconds(t) * 1e6);
        // Exactly one row is expected; none and several both count as a miss.
        misses += found.size() != 1;
    }
    // Percentiles are read by position, which needs sorted samples: of 100000, p50 is at index
    // 50000 and p99 at 99000.
    std::sort(micros.begin(), micros.end());
    std::printf("lookup by local path: p50 %.1f us, p99 %.1f us, max %.1f us (%d lookups, %d misses; target p99 < 50 us)\n",
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(), kLookups, misses);

    micros.clear();
    for (int i = 0; i < kLookups / 10; ++i) {
        // Here the path keeps its stored case, and the UTF-8 conversion stays outside the timed
        // span.
        const std::string key = Row(pick(random)).get()->utf8_path();
        auto t = Clock::now();
        int n = count_snapshot_by_local_path("777", key, err);
        micros.push_back(Seconds(t) * 1e6);
        misses += n != 1;
    }
    std::sort(micros.begin(), micros.end());
    std::printf("count_snapshot_by_local_path: p50 %.1f us, p99 %.1f us\n", micros[micros.size() / 2],
                micros[micros.size() * 99 / 100]);
    // Resets the holder while the temporary directory still exists; dir is destroyed only when
    // main returns.
    user_db_holder::instance().reset();
    return 0;
}

// Plans mixed task lists (additions, deletions, renames, conflicts, in deep and flat trees)
// through the whole handler pipeline and reports time and peak memory per size.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/corvane/planning/planning_test_util.h"

using namespace planning_test;

namespace {

std::string DeepFolder(int i) {
    std::string p = "/R/deep";
    for (int level = 0; level < i % 12; ++level) p += "/l" + std::to_string(level);
    return p;
}

// About n tasks in ten patterns.
void Build(int n, Fixture& f, TaskDataList& up, TaskDataList& down) {
    std::uint64_t xid = 1000;
    for (int i = 0; static_cast<int>(up.size() + down.size()) < n; ++i) {
        const std::string s = std::to_string(i);
        switch (i % 10) {
            case 0: up.push_back(Up(TASK_ADD_FILE, "/R/flat/u" + s)); break;
            case 1: up.push_back(Up(TASK_ADD_FOLDER, DeepFolder(i) + "/n" + s)); break;
            case 2: down.push_back(Down(TASK_ADD_FILE, "/R/flat/s" + s, ++xid, 2)); break;
            case 3:
                ++xid;
                down.push_back(Down(TASK_DEL_FILE, "/R/flat/r" + s, xid, 2));
                down.push_back(Down(TASK_ADD_FILE, "/R/flat/r" + s + "x", xid, 2));
                break;
            case 4:
                up.push_back(Up(TASK_DEL_FOLDER, "/R/gone" + s, ++xid, 1));
                for (const char* name : {"/a", "/b", "/c"}) up.push_back(Up(TASK_DEL_FILE, "/R/gone" + s + name, ++xid));
                break;
            case 5:
                down.push_back(Down(TASK_DEL_FOLDER, DeepFolder(i) + "/g" + s, ++xid));
                down.push_back(Down(TASK_DEL_FILE, DeepFolder(i) + "/g" + s + "/a", ++xid));
                break;
            case 6:
                up.push_back(Up(TASK_ADD_FILE, "/R/flat/e" + s, ++xid, 2));
                down.push_back(Down(TASK_ADD_FILE, "/R/flat/e" + s, xid, 2));
                f.server->files["/sync/private_box/R/flat/e" + s] = {1, 0, "s"};
                break;
            case 7:
                down.push_back(Down(TASK_DEL_FOLDER, "/R/c" + s, ++xid, 1));
                up.push_back(Up(TASK_ADD_FILE, "/R/c" + s + "/new"));
                break;
            case 8:
                up.push_back(Up(TASK_ADD_FILE, DeepFolder(i) + "/m" + s, ++xid));
                down.push_back(Down(TASK_DEL_FILE, DeepFolder(i) + "/m" + s, xid));
                break;
            default: down.push_back(Down(TASK_ADD_FOLDER, DeepFolder(i) + "/k" + s, ++xid)); break;
        }
    }
}

long PeakKb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// spread > 1: the tasks are built for n * spread and every spread-th is planned, so that a
// small list lies in as much memory as a large one.
double Plan(int n, std::size_t& result_size, int spread = 1) {
    Fixture f;
    TaskDataList up, down;
    Build(n * spread, f, up, down);
    if (spread > 1) {
        TaskDataList u, d;
        for (std::size_t i = 0; i < up.size(); i += spread) u.push_back(up[i]);
        for (std::size_t i = 0; i < down.size(); i += spread) d.push_back(down[i]);
        up.swap(u);
        down.swap(d);
    }
    const auto start = std::chrono::steady_clock::now();
    RunTaskHandlers(f.context, up, down);
    TaskDataList result;
    f.context.GetResultTasks(result);
    const auto end = std::chrono::steady_clock::now();
    result_size = result.size();
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 20000, 50000, 100000};
    if (argc > 1) sizes = {std::atoi(argv[1])};
    double base = 0, last = 0;
    for (int n : sizes) {
        std::size_t result_size = 0;
        double best = 1e9;
        for (int run = 0; run < 3; ++run) best = std::min(best, Plan(n, result_size));
        const double nlogn = n * std::log2(static_cast<double>(n));
        if (base == 0) base = best / nlogn;
        last = best;
        std::printf("tasks %7d  result %7zu  time %8.3f s  per n*log2(n) relative to the first size %5.2f  peak RSS %6.1f MB\n",
                    n, result_size, best, (best / nlogn) / base, PeakKb() / 1024.0);
    }
    if (argc == 1) {
        std::size_t result_size = 0;
        double best = 1e9;
        for (int run = 0; run < 3; ++run) best = std::min(best, Plan(10000, result_size, 10));
        std::printf("tasks   10000 spread over the memory of 100000: time %8.3f s (the 100000 run is %.1f times this; "
                    "n*log2(n) grows %.1f times)\n",
                    best, last / best, 100000 * std::log2(100000.0) / (10000 * std::log2(10000.0)));
    }
    return 0;
}

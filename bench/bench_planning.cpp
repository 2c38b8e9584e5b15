// Plans mixed task lists (additions, deletions, renames, conflicts, in deep and flat trees)
// through the whole handler pipeline and reports time and peak memory per size.
#include <cxxabi.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "tests/corvane/planning/planning_test_util.h"

using namespace planning_test;

namespace {

// The depth follows i % 12, so folders are 0 to 11 levels below /R/deep. For i = 14 the result is
// /R/deep/l0/l1.
std::string DeepFolder(int i) {
    std::string p = "/R/deep";
    for (int level = 0; level < i % 12; ++level) p += "/l" + std::to_string(level);
    return p;
}

// About n tasks in ten patterns.
void Build(int n, Fixture& f, TaskDataList& up, TaskDataList& down) {
    std::uint64_t xid = 1000;
    // The end test looks at the lists and not at i, and one pattern may add up to four tasks, so
    // the total can pass n a little. Ten values of i give 18 tasks: for n = 10000, 555 full rounds
    // make 9990, and patterns 0 to 5 of the next round bring the total to 10001.
    for (int i = 0; static_cast<int>(up.size() + down.size()) < n; ++i) {
        const std::string s = std::to_string(i);
        switch (i % 10) {
            case 0: up.push_back(Up(TASK_ADD_FILE, "/R/flat/u" + s)); break;
            case 1: up.push_back(Up(TASK_ADD_FOLDER, DeepFolder(i) + "/n" + s)); break;
            case 2: down.push_back(Down(TASK_ADD_FILE, "/R/flat/s" + s, ++xid, 2)); break;
            case 3:
                // The xid is raised once for the pair, so the deletion of the old name and the
                // addition of the new one carry the same xid. That shared xid is what marks the
                // two tasks as one renamed item.
                ++xid;
                down.push_back(Down(TASK_DEL_FILE, "/R/flat/r" + s, xid, 2));
                down.push_back(Down(TASK_ADD_FILE, "/R/flat/r" + s + "x", xid, 2));
                break;
            case 4:
                // A folder and three files inside it go away together, each with its own xid, so
                // there is a parent deletion with children to fold into it.
                up.push_back(Up(TASK_DEL_FOLDER, "/R/gone" + s, ++xid, 1));
                for (const char* name : {"/a", "/b", "/c"}) up.push_back(Up(TASK_DEL_FILE, "/R/gone" + s + name, ++xid));
                break;
            case 5:
                down.push_back(Down(TASK_DEL_FOLDER, DeepFolder(i) + "/g" + s, ++xid));
                down.push_back(Down(TASK_DEL_FILE, DeepFolder(i) + "/g" + s + "/a", ++xid));
                break;
            case 6:
                // Both sides add the same path under one xid. The increment happens in this
                // statement and the next one reuses the value, so the order of the two lines
                // matters.
                up.push_back(Up(TASK_ADD_FILE, "/R/flat/e" + s, ++xid, 2));
                down.push_back(Down(TASK_ADD_FILE, "/R/flat/e" + s, xid, 2));
                f.server->files["/sync/private_box/R/flat/e" + s] = {1, 0, "s"};
                break;
            case 7:
                // The server side deletes a folder while the local side adds a new file inside it.
                down.push_back(Down(TASK_DEL_FOLDER, "/R/c" + s, ++xid, 1));
                up.push_back(Up(TASK_ADD_FILE, "/R/c" + s + "/new"));
                break;
            case 8:
                // The same path and xid is an addition on the local side and a deletion on the
                // server side.
                up.push_back(Up(TASK_ADD_FILE, DeepFolder(i) + "/m" + s, ++xid));
                down.push_back(Down(TASK_DEL_FILE, DeepFolder(i) + "/m" + s, xid));
                break;
            default: down.push_back(Down(TASK_ADD_FOLDER, DeepFolder(i) + "/k" + s, ++xid)); break;
        }
    }
}

// Linux gives ru_maxrss in KiB. It is a high-water mark of the whole process and does not fall, so
// the figure printed for one size also covers the sizes run before it; the default sizes therefore
// ascend.
long PeakKb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string HandlerName(const CTaskHandler& handler) {
    const char* raw = typeid(handler).name();
    int status = 0;
    // The demangled text is allocated with malloc and belongs to the caller. It is copied into
    // name before the free, and on failure the raw name is used and free gets a null pointer,
    // which it accepts.
    char* readable = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : raw;
    std::free(readable);
    return name;
}

// FNV-1a over the full text of every task of the result (nested tasks included), of the
// no-permission list and of the snapshot rows written: equal digests mean equal plans.
struct Digest {
    std::uint64_t value = 1469598103934665603ull;
    void Add(const std::string& text) {
        for (unsigned char c : text) value = (value ^ c) * 1099511628211ull;
        // This extra step closes each text, so that "ab" followed by "c" does not feed the same
        // bytes as "a" followed by "bc". The byte 0xff does not occur in valid UTF-8.
        value = (value ^ 0xff) * 1099511628211ull;
    }
    void Add(const TaskDataList& list) {
        std::string json;
        for (const CTaskDataPtr& t : list) {
            Add(Describe(t));
            // A null entry still counts through its Describe text, but has no JSON or nested list
            // to read.
            if (!t) continue;
            t->ToJson(json);
            Add(json);
            if (auto f = dynamic_cast<const CAddFolder*>(t.get())) Add(f->sub_tasks);
            if (auto f = dynamic_cast<const CDelFolder*>(t.get())) Add(f->sub_tasks);
            if (auto b = dynamic_cast<const CDelBatch*>(t.get())) Add(b->tasks);
            if (auto r = dynamic_cast<const CRenameDir*>(t.get())) Add(r->sub_tasks);
        }
        // The end mark makes nesting part of the digest: a folder holding one task differs from an
        // empty folder followed by that task.
        Add("end");
    }
};

// One planning run: the whole time and the time of each handler.
struct Timing {
    // The start value is larger than any real run in seconds, so the first std::min in Best
    // replaces it.
    double total = 1e9;
    std::vector<double> handler;
    std::vector<std::string> names;
    std::size_t result_size = 0;
    std::uint64_t digest = 0;
};

// spread > 1: the tasks are built for n * spread and every spread-th is planned, so that a
// small list lies in as much memory as a large one.
Timing Plan(int n, int spread = 1) {
    // Every run gets a new fixture and new lists, because planning may change them. Building and
    // thinning the lists happens before the clock starts.
    Fixture f;
    TaskDataList up, down;
    Build(n * spread, f, up, down);
    if (spread > 1) {
        // Ten values of i put nine tasks into each list, so with a step of 10 the picks move on by
        // one pattern position each time and keep the mix. Groups pushed next to each other are
        // split up, however. After the swaps u and d hold the full lists and are released at the
        // end of this block, before timing begins.
        TaskDataList u, d;
        for (std::size_t i = 0; i < up.size(); i += spread) u.push_back(up[i]);
        for (std::size_t i = 0; i < down.size(); i += spread) d.push_back(down[i]);
        up.swap(u);
        down.swap(d);
    }
    Timing timing;
    std::chrono::steady_clock::time_point began;
    const auto start = std::chrono::steady_clock::now();
    // The callback runs before and after each handler and passes the start time through began.
    // This works as long as handlers run one after another and are not nested.
    RunTaskHandlers(f.context, up, down, [&](std::size_t i, const CTaskHandler& handler, bool before) {
        if (before) {
            began = std::chrono::steady_clock::now();
            return;
        }
        // The number of handlers is not known here, so the vectors grow when an index first
        // appears.
        if (timing.handler.size() <= i) {
            timing.handler.resize(i + 1, 0);
            timing.names.resize(i + 1);
        }
        timing.handler[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        timing.names[i] = HandlerName(handler);
    });
    TaskDataList result;
    // Collecting the result counts in the total but in no handler, so the handler times add up to
    // less than the whole.
    f.context.GetResultTasks(result);
    timing.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timing.result_size = result.size();
    // The digest is computed after the clock has stopped, since writing every task as JSON would
    // distort the time.
    Digest digest;
    digest.Add(result);
    digest.Add(f.context.lists.no_power);
    for (const auto& row : f.runner->rows) digest.Add(row.first + " " + std::to_string(row.second->xid));
    timing.digest = digest.value;
    return timing;
}

// The best of five runs, whole and per handler.
Timing Best(int n, int spread = 1) {
    Timing best;
    for (int run = 0; run < 5; ++run) {
        Timing t = Plan(n, spread);
        if (best.handler.empty()) {
            best.handler = t.handler;
            best.names = t.names;
        }
        // Each handler keeps its own minimum, which may come from different runs, so the column
        // need not add up to the best total.
        for (std::size_t i = 0; i < t.handler.size() && i < best.handler.size(); ++i)
            best.handler[i] = std::min(best.handler[i], t.handler[i]);
        best.total = std::min(best.total, t.total);
        // Size and digest are those of the last run, not of the fastest one.
        best.result_size = t.result_size;
        best.digest = t.digest;
    }
    return best;
}

// Serves as the yardstick for growth: from 10000 to 20000 tasks it rises about 2.15 times, from
// 10000 to 100000 about 12.5 times.
double NLogN(int n) { return n * std::log2(static_cast<double>(n)); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 20000, 50000, 100000};
    // An argument replaces the whole list with one size, which also turns off the growth table and
    // the spread run below.
    if (argc > 1) sizes = {std::atoi(argv[1])};
    std::vector<Timing> runs;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const int n = sizes[k];
        runs.push_back(Best(n));
        const Timing& t = runs.back();
        std::printf("tasks %7d  result %7zu (digest %016llx)  time %8.3f s  peak RSS %6.1f MB", n, t.result_size,
                    static_cast<unsigned long long>(t.digest), t.total, PeakKb() / 1024.0);
        if (k > 0)
            std::printf("  grew %5.2fx (n*log2(n) %5.2fx)", t.total / runs[k - 1].total,
                        NLogN(n) / NLogN(sizes[k - 1]));
        std::printf("\n");
    }
    if (sizes.size() > 1) {
        const int first = sizes.front(), last = sizes.back();
        std::printf("\ngrowth %d -> %d: n %.1fx, n*log2(n) %.1fx; per handler (ms, then growth per step):\n", first,
                    last, static_cast<double>(last) / first, NLogN(last) / NLogN(first));
        const Timing& a = runs.front();
        for (std::size_t i = 0; i < a.handler.size(); ++i) {
            std::printf("  %2zu %-36s", i + 1, a.names[i].c_str());
            for (const Timing& t : runs) std::printf(" %8.2f", i < t.handler.size() ? 1000 * t.handler[i] : 0.0);
            for (std::size_t k = 1; k < runs.size(); ++k) {
                const double before = runs[k - 1].handler[i], after = runs[k].handler[i];
                // Below half a millisecond a ratio would mostly show timer noise, so a dash is
                // printed instead.
                if (before > 0.0005)
                    std::printf(" %5.1fx", after / before);
                else
                    std::printf("     - ");
            }
            if (a.handler[i] > 0.0005) std::printf("  all %5.1fx", runs.back().handler[i] / a.handler[i]);
            std::printf("\n");
        }
        // The padding of 34 after the seven characters of the label reaches column 41, where the
        // handler rows above begin their times.
        std::printf("  whole%*s", 34, "");
        for (const Timing& t : runs) std::printf(" %8.2f", 1000 * t.total);
        std::printf("  all %5.1fx\n", runs.back().total / a.total);
    }
    if (argc == 1) {
        // Runs only with the default sizes, so runs.back() is the 100000 run. Both sides of the
        // ratio then work on data spread over similar memory, which separates the growth of the
        // algorithm from the cost of cache misses.
        const Timing spread = Best(10000, 10);
        std::printf("\ntasks   10000 spread over the memory of 100000: time %8.3f s (the 100000 run is %.1f times this; "
                    "n*log2(n) grows %.1f times)\n",
                    spread.total, runs.back().total / spread.total, NLogN(100000) / NLogN(10000));
    }
    return 0;
}

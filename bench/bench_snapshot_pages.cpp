// Lists a root of 100,000 items by snapshot pages of 4096 against the stand-in service.
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/service_fixture.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/SnapshotPage.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace {

const int kFolders = 100;
const int kFilesPerFolder = 999;  // with the folders: 100,000 items
// For 100,000 items this makes 25 requests: 24 full pages hold 98,304 items and the last one
// 1,696.
const int kPageMax = 4096;

// Throws when the reply is not JSON. An object without "data" gives a null value, whose size() is
// 0.
Json::Value Data(const std::string& reply) {
    Json::Value value;
    if (!JsonHlp::ParseStrict(reply, value)) throw std::runtime_error("not JSON: " + reply);
    return value["data"];
}

// Starts the service, signs in and fills the root, in that order: the API address must be known
// before the sign-in, and each bulk call needs the xid its parent got from an earlier reply. Any
// failed step throws, so no benchmark runs over a half-made root.
struct BigRoot {
    corvane_test::StandInService service;
    std::uint64_t root = 0;
    std::uint64_t renamed = 0;

    BigRoot() {
        GLobalData::GetInstance().SetUseHttps(false);
        GLobalData::GetInstance().SetApiAddress(service.api_host());
        CUserContext& session = CUserContext::GetInstance();
        session.setLoginInfo("corvo", "alice", "alice-pw", 0);
        std::string message;
        if (session.Login(service.api_host(), false, message) != Err_None) throw std::runtime_error("no sign-in");
        root = Data(service.Admin("/items/create", R"({"as":"alice","path":"Big","type":"folder"})"))["xid"].asUInt64();
        const Json::Value folders = Data(service.Admin(
            "/items/bulk", "{\"as\":\"alice\",\"type\":\"folder\",\"prefix\":\"d\",\"count\":" +
                               std::to_string(kFolders) + ",\"parent_xid\":" + std::to_string(root) + "}"))["xids"];
        // One bulk call per folder, with the folder's xid as parent: 100 calls of 999 files each.
        for (const Json::Value& folder : folders) {
            const Json::Value files = Data(service.Admin(
                "/items/bulk", "{\"as\":\"alice\",\"type\":\"file\",\"content\":\"x\",\"count\":" +
                                   std::to_string(kFilesPerFolder) +
                                   ",\"parent_xid\":" + std::to_string(folder.asUInt64()) + "}"))["xids"];
            // Overwritten for each folder, so it ends as the first file of the last one. The
            // second benchmark renames that file.
            renamed = files[0].asUInt64();
        }
    }
    // The session is a process-wide singleton and would otherwise outlive the service it signed in
    // to.
    ~BigRoot() { CUserContext::GetInstance().Clear(); }
};

// Built on first use and shared by both benchmarks until the program ends, so the slow seeding
// happens once. Callers fetch it before their timed loop.
BigRoot& Root() {
    static std::unique_ptr<BigRoot> root(new BigRoot());
    return *root;
}

// One full listing, page after page as the scan asks for it; returns the item count.
long ListAll(BigRoot& big, long* requests) {
    remote_api::snapshot_page page;
    page.set_url(big.service.base_url() + "/api" + server_api::snapshot_page_list);
    page.xid = big.root;
    page.opVer = 0;
    page.pageMax = kPageMax;
    long items = 0;
    // Each page needs a new request object, built from the page description with the next index.
    for (page.pageIdx = 0;; ++page.pageIdx) {
        remote_api::snapshot_page_request request(page);
        if (request.perform() != Err_None) throw std::runtime_error("page request failed");
        ++*requests;
        const Json::Value data = Data(request.result());
        items += static_cast<long>(data.size());
        // A page with fewer than kPageMax items is the last. A total that is an exact multiple
        // costs one more, empty page: 8,192 items take three requests.
        if (static_cast<int>(data.size()) < kPageMax) return items;
    }
}

// The rate counter is divided by the measured time and the other two by the number of passes: five
// listings of 100,000 items show as 500,000 / 5 = 100,000 items.
void Report(benchmark::State& state, long items, long requests) {
    state.counters["items/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgIterations);
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}

// The service's listing of the root is already made (no change since the last pass).
void BM_SnapshotPagesUnchangedRoot(benchmark::State& state) {
    BigRoot& big = Root();
    long items = 0, requests = 0;
    for (auto _ : state) items += ListAll(big, &requests);
    Report(state, items, requests);
}
// Real time is used because a listing mostly waits for the service, which this thread's CPU time
// would not show. The pass count is fixed at five, as each one is long.
BENCHMARK(BM_SnapshotPagesUnchangedRoot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A rename by another device before each pass: the service lists the root anew.
void BM_SnapshotPagesAfterAChange(benchmark::State& state) {
    BigRoot& big = Root();
    long items = 0, requests = 0;
    int n = 0;
    // The counter gives each pass a name not used before (r1, r2 and so on), so every rename is a
    // real change. Pausing the clock keeps the rename call itself out of the figure.
    for (auto _ : state) {
        state.PauseTiming();
        big.service.Admin("/items/rename", "{\"as\":\"alice\",\"device\":\"bench\",\"xid\":" +
                                               std::to_string(big.renamed) + ",\"name\":\"r" + std::to_string(++n) +
                                               "\"}");
        state.ResumeTiming();
        items += ListAll(big, &requests);
    }
    Report(state, items, requests);
}
BENCHMARK(BM_SnapshotPagesAfterAChange)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

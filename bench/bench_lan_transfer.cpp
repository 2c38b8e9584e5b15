// A 256 MiB file between two Peerhops over the loopback of a network namespace of the bench's
// own: the asking Peerhop searches the file, Corvane's HTTP download fetches it from the serving
// Peerhop, then curl fetches it from the same server. Reports both throughputs, their ratio
// (goal >= 0.8) and the time from search to first byte. Never fails.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "common/StrHelper.h"
#include "common/Tools.h"
#include "netns_guard.h"
#include "peerhop_rig.h"
#include "vaultlink/HttpTransfer.h"

using namespace corvane_test;
using Clock = std::chrono::steady_clock;

namespace {

const std::size_t kSize = 256u << 20;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A search through the asker; the token URL, empty on failure.
std::string Search(Instance& asker, const lan_file& wanted) {
    std::string reply;
    lan_reply answer;
    if (asker.Call(L"/sync/search_file", wanted.to_json(), reply) != 0 || !answer.from_json(reply) ||
        answer.code != 0)
        return std::string();
    return answer.data["url"].asString();
}

}  // namespace

int main() {
    TempDir data("phbench");
    const std::string file = data.path() + "/shared.bin";
    lan_file wanted;
    {
        std::string bytes(kSize, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
        std::ofstream(file, std::ios::binary) << bytes;
        wanted.sha1 = Tools::GetBufferSha1(bytes.data(), bytes.size());
    }
    wanted.root_xid = "5";
    wanted.xid = 7;
    wanted.opver = 10;
    wanted.domain_id = "12";

    Instance asker("12"), server("12");
    CorvaneStandIn corvane(server.pipes.path(), wanted, file);
    std::string reply;
    if (!corvane.started ||
        !WaitFor([&] { return server.Call(L"/sync/update_roots", "{\"5\":10}", reply) == 0; }, 10000) ||
        !WaitFor([&] { return !Search(asker, wanted).empty(); }, 15000)) {
        std::printf("bench_lan_transfer: the peers did not find each other; no figures\n");
        return 0;
    }

    const std::string out = data.path() + "/got.bin";
    const Clock::time_point searched = Clock::now();
    const std::string url = Search(asker, wanted);
    const Clock::time_point found = Clock::now();
    Clock::time_point first_byte{};
    CHttpGetDownload http;
    // The progress delegate answers whether to cancel; it is asked only with a cancel delegate set.
    http.setProgressDelegate([&](ProgressType, double, double done, double) {
        if (done > 0 && first_byte == Clock::time_point{}) first_byte = Clock::now();
        return false;
    });
    http.setCancelDelegate([] { return false; });
    const ErrorNo code = http.downloadFile(url.c_str(), Utf8ToUnicode(out), 300);
    const Clock::time_point done = Clock::now();
    const std::string got = ReadAll(out);
    const bool same = code == Err_None && Tools::GetBufferSha1(got.data(), got.size()) == wanted.sha1;
    const double ours = kSize / Seconds(found, done) / (1 << 20);

    const std::string curl_url = Search(asker, wanted);
    const std::string figures = Sh("curl -s -o '" + out + "' -w '%{time_total} %{time_starttransfer} %{size_download}' '" +
                                   curl_url + "'");
    double curl_total = 0, curl_start = 0, curl_size = 0;
    std::sscanf(figures.c_str(), "%lf %lf %lf", &curl_total, &curl_start, &curl_size);
    const double theirs = curl_total > 0 ? curl_size / curl_total / (1 << 20) : 0;

    std::printf("bench_lan_transfer: %zu MiB, download %s\n", kSize >> 20, same ? "complete, SHA-1 matches" : "FAILED");
    std::printf("  search (pipe call to first answer with URL): %.1f ms\n", Seconds(searched, found) * 1e3);
    std::printf("  search to first byte:                        %.1f ms\n",
                first_byte == Clock::time_point{} ? -1.0 : Seconds(searched, first_byte) * 1e3);
    std::printf("  Corvane HTTP download:                       %.0f MiB/s\n", ours);
    std::printf("  curl from the same server:                   %.0f MiB/s (first byte after %.1f ms)\n", theirs,
                curl_start * 1e3);
    std::printf("  ratio (goal >= 0.8):                         %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    return 0;
}

// Block upload and download of one large file over loopback against the stand-in service, plain
// and encrypted: throughput of each direction, the share of its time spent in the engines'
// pauses (hashing and digest pauses, batch pauses, commit polls, retry waits), and the client's
// own CPU time per MB (user + system of this process, all its threads; the stand-in runs in
// another process). 1000 / cpu_ms_per_MB is the client's MB per CPU second, to set beside
// `openssl speed sha1` and `openssl speed -evp aes-256-cbc`.
//
// BM_Primitives measures, in the same run, the CPU per MB of the work a transfer cannot leave
// out, over 4 MiB blocks in memory: SHA-1, MD5, AES-256-CBC both ways, writing a new 4 MiB file,
// and the sums the transfers are set beside: upload 2 x SHA-1 (+ AES), download SHA-1 (+ AES
// decrypt). The "kept" sums add what the wire and the block cache ask for besides: upload
// 2 x SHA-1 + MD5 (+ AES + the encrypted block file's write); download 2 x SHA-1 (each block's
// and the whole file's) + 2 writes (the cached block and the merge file) (+ AES decrypt).
//
//   bench_block_transfer [--size_mib=N] [benchmark flags]     (N defaults to 1024)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "common/md5.h"
#include "common/sha1.h"
#include "platform/clock.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/TransferKeyFetch.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

namespace {

std::uint64_t g_size_mib = 1024;

// The real clock, with the time spent in sleeps added up.
class PauseMeter : public platform::Clock {
public:
    explicit PauseMeter(platform::Clock& real) : real_(real) {}
    std::uint64_t NowMs() override { return real_.NowMs(); }
    std::int64_t WallMs() override { return real_.WallMs(); }
    void SleepMs(std::uint32_t ms) override {
        const auto start = std::chrono::steady_clock::now();
        real_.SleepMs(ms);
        const auto spent = std::chrono::steady_clock::now() - start;
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ += std::chrono::duration<double>(spent).count();
    }
    double TakePausedSeconds() {
        std::lock_guard<std::mutex> lock(mutex_);
        const double out = paused_;
        paused_ = 0;
        return out;
    }

private:
    platform::Clock& real_;
    std::mutex mutex_;
    double paused_ = 0;
};

// User plus system CPU seconds of this process so far.
double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::wstring W(const std::string& s) { return Utf8ToUnicode(s); }

// A file of pseudo-random bytes, written in pieces.
void WriteRandomFile(const std::string& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t done = 0; done < size;) {
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&piece[i], &x, 8);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
        out.write(piece.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

bool SameFiles(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    return !fa && !fb;
}

void BM_BlockTransfer(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    const std::uint64_t size = g_size_mib * 1024 * 1024;
    corvane_test::StandInOptions options;
    options.admin = false;
    if (encrypted) options.extra_args = {"--crypto", "1"};
    corvane_test::StandInService service(options);
    corvane_test::TempDir dir("bench-blocks");
    const std::string token = service.Login("alice", "alice-pw");
    const std::string info = service.Post("/api/v1/account/info", "{\"token\":" + corvane_test::JsonQuote(token) + "}").body;
    const auto user_xid = static_cast<std::uint64_t>(corvane_test::JsonIntMember(info, "xid"));
    const auto domain_id = static_cast<std::uint64_t>(corvane_test::JsonIntMember(info, "domain_id"));
    const auto home = static_cast<std::uint64_t>(corvane_test::JsonIntMember(info, "cage_home"));

    GLobalData& g = GLobalData::GetInstance();
    g.SetApiAddress(service.api_host());
    g.SetBlockHost("//127.0.0.1:" + std::to_string(service.port()) + "/block");
    g.SetUseHttps(false);
    g.SetCrytoType(encrypted ? 1 : 0);
    if (encrypted && TransferKeyFetch(user_xid, domain_id).FetAndSaveKey(token) != Err_None) {
        state.SkipWithError("transfer-key handshake failed");
        return;
    }

    PauseMeter meter(platform::CurrentClock());
    platform::ScopedClock scoped(&meter);
    double up_seconds = 0, down_seconds = 0, up_paused = 0, down_paused = 0, up_cpu = 0, down_cpu = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const std::string name = "big-" + std::to_string(round) + ".bin";
        const std::string local = dir.sub(name);
        // Different bytes each round: the service would take known content without blocks.
        WriteRandomFile(local, size, static_cast<std::uint64_t>(round) * 2 + (encrypted ? 1 : 0));
        meter.TakePausedSeconds();

        const double cpu_start = ProcessCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        ZQFILE_UPDOWN::CZQFileUpload upload(token, "", home, W(local), W(dir.sub("upcache/")), W(name));
        upload.Encrypt(encrypted);
        const ErrorNo up = upload.perform();
        auto mid = std::chrono::steady_clock::now();
        const double cpu_mid = ProcessCpuSeconds();
        up_paused += meter.TakePausedSeconds();
        if (up != Err_None) {
            state.SkipWithError(("upload failed: " + std::to_string(up)).c_str());
            return;
        }
        std::uint64_t xid = 0, version = 0;
        std::string sha1, mtime;
        upload.getResult(xid, version, sha1, mtime);

        const std::string target = dir.sub("down-" + name);
        ZQFILE_UPDOWN::CZQFileDownload download(token, "", xid, 0, size, W(target),
                                                W(dir.sub("cache-" + std::to_string(round) + "/")));
        download.Encrypt(encrypted);
        const ErrorNo down = download.perform();
        auto end = std::chrono::steady_clock::now();
        const double cpu_end = ProcessCpuSeconds();
        down_paused += meter.TakePausedSeconds();
        if (down != Err_None || !SameFiles(local, target)) {
            state.SkipWithError(("download failed: " + std::to_string(down)).c_str());
            return;
        }
        up_seconds += std::chrono::duration<double>(mid - start).count();
        down_seconds += std::chrono::duration<double>(end - mid).count();
        up_cpu += cpu_mid - cpu_start;
        down_cpu += cpu_end - cpu_mid;
    }
    const double mb = static_cast<double>(size) * round / 1e6;
    state.counters["size_MiB"] = static_cast<double>(g_size_mib);
    state.counters["upload_MBps"] = up_seconds > 0 ? mb / up_seconds : 0;
    state.counters["download_MBps"] = down_seconds > 0 ? mb / down_seconds : 0;
    state.counters["upload_pause_share"] = up_seconds > 0 ? up_paused / up_seconds : 0;
    state.counters["download_pause_share"] = down_seconds > 0 ? down_paused / down_seconds : 0;
    state.counters["upload_cpu_ms_per_MB"] = mb > 0 ? 1000 * up_cpu / mb : 0;
    state.counters["download_cpu_ms_per_MB"] = mb > 0 ? 1000 * down_cpu / mb : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * size * static_cast<std::uint64_t>(round)));
}

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void BM_Primitives(benchmark::State& state) {
    constexpr std::size_t kPiece = 4 << 20;
    const std::uint64_t pieces = std::max<std::uint64_t>(16, g_size_mib / 4);
    std::vector<unsigned char> plain(kPiece);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        plain[i] = static_cast<unsigned char>(x);
    }
    std::vector<unsigned char> cipher(kPiece + KAesFileZQ3::BlockFileCipher::kSlack);
    std::vector<unsigned char> back(cipher.size());
    const std::string key(32, 'k');
    KAesFileZQ3::BlockFileCipher aes;
    std::size_t cipherSize = 0;
    // Runs one step over every piece; its CPU seconds.
    auto timed = [&](const std::function<bool()>& step) {
        const double start = ThreadCpuSeconds();
        for (std::uint64_t n = 0; n < pieces; ++n) {
            if (!step()) state.SkipWithError("primitive failed");
        }
        return ThreadCpuSeconds() - start;
    };
    corvane_test::TempDir files("bench-primitives");
    std::uint64_t written = 0;
    double sha1 = 0, md5 = 0, enc = 0, dec = 0, write = 0;
    for (auto _ : state) {
        sha1 += timed([&] {
            SHA1Context ctx;
            std::uint8_t digest[SHA1HashSize];
            SHA1Reset(&ctx);
            SHA1Input(&ctx, plain.data(), plain.size());
            return SHA1Result(&ctx, digest) == shaSuccess;
        });
        md5 += timed([&] {
            MD5Context ctx;
            std::uint8_t digest[MD5HashSize];
            MD5Init(&ctx);
            MD5Update(&ctx, plain.data(), plain.size());
            MD5Final(&ctx, digest);
            return !ctx.failed;
        });
        enc += timed([&] {
            std::size_t made = 0, last = 0;
            const bool ok = aes.start(true, key) && aes.update(plain.data(), plain.size(), cipher.data(), made) &&
                            aes.finish(cipher.data() + made, last);
            cipherSize = made + last;
            return ok;
        });
        dec += timed([&] {
            std::size_t made = 0, last = 0;
            return aes.start(false, key) && aes.update(cipher.data(), cipherSize, back.data(), made) &&
                   aes.finish(back.data() + made, last) && made + last == plain.size();
        });
        // A new file per piece, as a block cache file is; closed, not synced. Earlier writes
        // are flushed first, so that the pass does not pay for another's dirty pages.
        ::sync();
        write += timed([&] {
            FILE* out = std::fopen(files.sub(std::to_string(written++)).c_str(), "wb");
            if (!out) return false;
            const bool wrote = std::fwrite(plain.data(), 1, plain.size(), out) == plain.size();
            return std::fclose(out) == 0 && wrote;
        });
    }
    const double mb = static_cast<double>(kPiece) * static_cast<double>(pieces) * state.iterations() / 1e6;
    auto perMb = [&](double seconds) { return 1000 * seconds / mb; };
    state.counters["sha1_ms_per_MB"] = perMb(sha1);
    state.counters["md5_ms_per_MB"] = perMb(md5);
    state.counters["aes_enc_ms_per_MB"] = perMb(enc);
    state.counters["aes_dec_ms_per_MB"] = perMb(dec);
    state.counters["up_plain_primitives_ms_per_MB"] = perMb(2 * sha1);
    state.counters["up_encrypted_primitives_ms_per_MB"] = perMb(2 * sha1 + enc);
    state.counters["down_plain_primitives_ms_per_MB"] = perMb(sha1);
    state.counters["down_encrypted_primitives_ms_per_MB"] = perMb(sha1 + dec);
    state.counters["file_write_ms_per_MB"] = perMb(write);
    state.counters["up_plain_kept_ms_per_MB"] = perMb(2 * sha1 + md5);
    state.counters["up_encrypted_kept_ms_per_MB"] = perMb(2 * sha1 + md5 + enc + write);
    state.counters["down_plain_kept_ms_per_MB"] = perMb(2 * sha1 + 2 * write);
    state.counters["down_encrypted_kept_ms_per_MB"] = perMb(2 * sha1 + dec + 2 * write);
}

BENCHMARK(BM_Primitives)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BlockTransfer)->ArgName("encrypted")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const char* flag = "--size_mib=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            g_size_mib = std::strtoull(argv[i] + std::strlen(flag), nullptr, 10);
            if (g_size_mib == 0) g_size_mib = 1;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

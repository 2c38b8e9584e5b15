// SHA-1 throughput: in-memory buffers, the EVP one-shot as a reference point (compare with
// `openssl speed -evp sha1`), and a whole large file hashed without GetFileSha1's pauses.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/sha1.h"

namespace {

// Fills the buffer from a 32-bit xorshift generator with a fixed start value, so every run hashes
// the same bytes. The start value must not be zero: the three shift-and-xor steps would then give
// zero for ever. Each byte is the low eight bits of the state after one round.
std::vector<std::uint8_t> MakeBuffer(std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        buf[i] = static_cast<std::uint8_t>(x);
    }
    return buf;
}

// The argument is the buffer size in bytes. The buffer is filled before the loop, so only reset,
// input and result are timed, and each pass starts from a fresh context.
void BM_Sha1Buffer(benchmark::State& state) {
    const std::vector<std::uint8_t> buf = MakeBuffer(static_cast<std::size_t>(state.range(0)));
    std::uint8_t digest[SHA1HashSize];
    for (auto _ : state) {
        SHA1Context ctx;
        SHA1Reset(&ctx);
        SHA1Input(&ctx, buf.data(), buf.size());
        SHA1Result(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Buffer)->Arg(64 << 10)->Arg(4 << 20);

// The same amount fed in 64 KiB pieces, as the file readers do, with a save of the context
// after every piece (what a resumable hash costs).
void BM_Sha1ChunkedWithSave(benchmark::State& state) {
    const std::vector<std::uint8_t> buf = MakeBuffer(4 << 20);
    std::uint8_t digest[SHA1HashSize];
    std::uint8_t saved[SHA1StateSize];
    for (auto _ : state) {
        SHA1Context ctx;
        SHA1Reset(&ctx);
        // 4 MiB is exactly 64 pieces of 65,536 bytes. The fixed length in the call relies on that:
        // the buffer size must stay a multiple of the piece size, or the last piece would read
        // past the end.
        for (std::size_t off = 0; off < buf.size(); off += 65536) {
            SHA1Input(&ctx, buf.data() + off, 65536);
            SHA1SaveState(&ctx, saved);
        }
        SHA1Result(&ctx, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(saved);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Sha1ChunkedWithSave);

void BM_EvpSha1Reference(benchmark::State& state) {
    const std::vector<std::uint8_t> buf = MakeBuffer(static_cast<std::size_t>(state.range(0)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // The one-shot call sets up and releases its own digest context on each pass, so that cost
        // is part of the reference figure.
        EVP_Digest(buf.data(), buf.size(), digest, &len, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EvpSha1Reference)->Arg(64 << 10)->Arg(4 << 20);

// A 256 MiB temporary file, written once and removed when the program ends.
class LargeFile {
public:
    // 268,435,456 bytes, which is 64 writes of the 4 MiB block; a size that is no multiple of the
    // block would make the file longer than the byte count reported.
    static constexpr std::size_t kSize = 256u << 20;

    LargeFile() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench-sha1-XXXXXX";
        // mkstemp writes the chosen name over the X's in place, hence the pointer into a mutable
        // string.
        const int fd = ::mkstemp(&tmpl[0]);
        if (fd < 0) return;
        const std::vector<std::uint8_t> block = MakeBuffer(4 << 20);
        bool ok = true;
        // A short write counts as a failure, and then the file is removed and path_ stays empty,
        // which is how the benchmark learns of it.
        for (std::size_t done = 0; ok && done < kSize; done += block.size())
            ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        ::close(fd);
        if (ok)
            path_ = tmpl;
        else
            ::unlink(tmpl.c_str());
    }
    ~LargeFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The library may call this function several times while it settles on an iteration count. The
// static file is written on the first call only, before the timed loop, and its destructor removes
// it at program exit.
void BM_Sha1LargeFile(benchmark::State& state) {
    static LargeFile file;
    if (file.path().empty()) {
        state.SkipWithError("could not write the temporary file");
        return;
    }
    const std::wstring path = FromUtf8(file.path());
    std::string hex;
    std::string text;
    for (auto _ : state) {
        if (!CalcFileSha1(path, hex, text)) {
            state.SkipWithError(text.c_str());
            return;
        }
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(LargeFile::kSize));
}
BENCHMARK(BM_Sha1LargeFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

/*
 * Computes file and buffer digests, reads whole files, makes GUID texts, formats times and sizes,
 * and tests what a path refers to. SHA-1 of a file is done in chunks: GetFileSha1 fixes the size,
 * opens the file and passes a callback to GetOpenFileSha1, which drives progress, cancelling and
 * pauses. MD5 instead loads the file through ReadWholeFile. The path tests share StatPath, so they
 * look at the same spelling of a path. The functions keep no state between calls.
 */
#include "common/Tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/md5.h"
#include "common/sha1.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/guid.h"

// The SHA-1 of zero bytes, which lets GetFileSha1 answer for an empty file without opening it.
const char kEmptySha1Hex[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

namespace {

// The form of a path that the file-system calls get: the single-slash generic form, without a
// trailing "/" (except for the root itself).
std::string StatPath(const std::wstring& path) {
    std::wstring copy = GetSingleSlashPath(path);
    // The size check keeps the root "/" intact, while "/a/b/" becomes "/a/b".
    if (copy.size() > 1 && copy.back() == L'/') copy.pop_back();
    return ToUtf8(copy);
}

}  // namespace

namespace Tools {

// The size is read once at the start and sets how many bytes are hashed: data appended later is
// left out, and a file that became shorter fails. hex is written only on success. An empty file
// returns early, without calling progress or cancel.
bool GetFileSha1(std::string& hex, const std::wstring& path, const CancelDelegate& cancel,
                 const ProgressDelegate& progress) {
    std::uint64_t size = 0;
    try {
        size = boost::filesystem::file_size(boost::filesystem::path(ToUtf8(GetGenericPath(path))));
    } catch (const boost::filesystem::filesystem_error& e) {
        LOG_ERROR_REPORT_A(e.what());
        return false;
    }
    if (size == 0) {
        hex = kEmptySha1Hex;
        return true;
    }

    LocalFilePtr file(OpenLocalFile(path, "rb"));
    if (!file) return false;

    const double total = static_cast<double>(size);
    if (progress) progress(Progress_Hash, total, 0, 0);
    return GetOpenFileSha1(file.get(), size,
                           [&](std::uint64_t done) {
                               if (progress) progress(Progress_Hash, total, static_cast<double>(done), 0);
                               // Asked after the last chunk too, so a late cancel still gives
                               // false although all bytes were read.
                               if (cancel && cancel()) return false;
                               platform::SleepMs(kFileSha1ChunkPauseMs);
                               return true;
                           },
                           hex);
}

// Hashes size bytes from the current position of file and leaves it open for the caller.
// after_chunk gets the running total, not the chunk's length, and stops the work by returning
// false.
bool GetOpenFileSha1(std::FILE* file, std::uint64_t size, const std::function<bool(std::uint64_t)>& after_chunk,
                     std::string& hex) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    std::vector<std::uint8_t> buffer(kFileReadChunkBytes);
    std::uint64_t done = 0;
    while (done < size) {
        // The last request is cut to what remains: two and a half chunks are asked for as two full
        // reads and one half.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileReadChunkBytes, size - done));
        const std::size_t got = std::fread(buffer.data(), 1, want, file);
        // A short read is fine, as the loop asks again. Getting nothing before size is reached
        // means an early end or a read error, and no digest is given.
        if (got == 0) return false;
        SHA1Input(&ctx, buffer.data(), got);
        done += got;
        if (after_chunk && !after_chunk(done)) return false;
    }
    std::uint8_t digest[SHA1HashSize];
    if (SHA1Result(&ctx, digest) != shaSuccess) return false;
    hex = BytesToHexStringA(digest, sizeof(digest));
    return true;
}

// Appends to content without clearing it, so callers that want only the file's bytes pass an empty
// string, as GetFileMd5 does.
bool ReadWholeFile(std::string& content, const std::wstring& path) {
    LocalFilePtr file(OpenLocalFile(path, "rb"));
    if (!file) return false;
    content.reserve(kReadWholeFileReserve);
    std::vector<char> buffer(kFileReadChunkBytes);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got == 0) break;
        content.append(buffer.data(), got);
    }
    return true;
}

std::string GetBufferSha1(const void* data, std::size_t size) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    // With size 0 data is not touched and may be null; the result then equals kEmptySha1Hex.
    if (size) SHA1Input(&ctx, static_cast<const std::uint8_t*>(data), size);
    std::uint8_t digest[SHA1HashSize];
    SHA1Result(&ctx, digest);
    return BytesToHexStringA(digest, sizeof(digest));
}

// The whole file is held in memory while it is hashed, so the memory needed grows with the file,
// unlike in GetFileSha1.
bool GetFileMd5(std::string& hex, const std::wstring& path) {
    std::string content;
    if (!ReadWholeFile(content, path)) return false;
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    std::uint8_t digest[MD5HashSize];
    MD5Final(&ctx, digest);
    hex = BytesToHexStringA(digest, sizeof(digest));
    return true;
}

std::string CreateGuidA() {
    platform::Guid g;
    if (!platform::NewGuid(&g)) return std::string();
    // The third group is printed with lower-case digits and the others with upper-case ones, so
    // comparing these texts depends on letter case. The text has 36 characters.
    return FormatStringA("%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.data1),
                         static_cast<unsigned>(g.data2), static_cast<unsigned>(g.data3), g.data4[0], g.data4[1],
                         g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

std::wstring CreateGuidW() {
    return Utf8ToUnicode(CreateGuidA());
}

std::string FormatTime(std::int64_t seconds_since_1970) {
    const std::time_t t = static_cast<std::time_t>(seconds_since_1970);
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::string();
    // A text such as "2024/01/31 09:05" takes 16 characters and the terminator. strftime returns 0
    // when the text does not fit, which gives an empty result.
    char text[20];
    const std::size_t n = std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M", &local);
    return std::string(text, n);
}

std::string FormatFileSize(std::uint64_t size) {
    constexpr std::uint64_t kKB = 1ULL << 10;
    constexpr std::uint64_t kMB = 1ULL << 20;
    constexpr std::uint64_t kGB = 1ULL << 30;
    constexpr std::uint64_t kTB = 1ULL << 40;
    const double value = static_cast<double>(size);
    // Tested from the largest unit down, so the first match is the right one. 1536 gives "1.50KB";
    // rounding happens after the unit is chosen, so 1048575 gives "1024.00KB" and 1048576
    // "1.00MB".
    if (size >= kTB) return FormatStringA("%.2fT", value / static_cast<double>(kTB));
    if (size >= kGB) return FormatStringA("%.2fGB", value / static_cast<double>(kGB));
    if (size >= kMB) return FormatStringA("%.2fMB", value / static_cast<double>(kMB));
    if (size >= 1) return FormatStringA("%.2fKB", value / static_cast<double>(kKB));
    return "0KB";
}

namespace {

// Whether the path's type matches, logging a path that exists but cannot be looked at.
bool PathHasType(const std::wstring& path, bool folder) {
    if (path.empty()) return false;
    const std::string target = StatPath(path);
    struct stat st;
    // Links are followed. A device or socket is neither a folder nor a regular file, so both path
    // tests say false for it.
    if (::stat(target.c_str(), &st) == 0) return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    // Saved at once because the access call below may overwrite errno.
    const int err = errno;
    if (::access(target.c_str(), F_OK) != 0) return false;
    // Must come before the report, whose text is built from the last error.
    platform::SetLastErrorFromErrno(err);
    LOG_ERROR_REPORT_W(L"failed to get path stat information of file:" + path + LogTools::GetLastErrorText());
    return false;
}

}  // namespace

bool PathIsDirectoryW(const std::wstring& path) { return PathHasType(path, true); }

bool PathIsFileW(const std::wstring& path) { return PathHasType(path, false); }

}  // namespace Tools

// Defined outside namespace Tools, so callers use it unqualified. access follows links, so a link
// whose target is gone counts as missing, as does a path that cannot be reached.
bool PathExistsW(const std::wstring& path) {
    if (path.empty()) return false;
    return ::access(StatPath(path).c_str(), F_OK) == 0;
}

/*
 * Checks the hashes, stubs and headers that describe a block, and builds the paths under which
 * blocks are cached and downloaded. The functions keep no state; a rejected hash or path is
 * reported as an empty string, other checks as false. One helper instead sleeps in proportion to a
 * block's size.
 */
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"

#include <cstring>

#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/clock.h"

namespace ZQBlockCache {

namespace {

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating zero, so '\0' needs its own test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsSafeHeaderValue(const std::string& value) {
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

}  // namespace

bool IsValidBlockSha1(const std::string& sha1) {
    if (sha1.size() != 40) return false;
    for (char c : sha1) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool IsValidBlockStub(const std::string& stub) {
    if (stub.empty() || stub[0] != '/') return false;
    for (unsigned char c : stub) {
        if (c <= 0x20 || c == 0x7F || c == '@' || c == '\\') return false;
    }
    return true;
}

// Null means no extra headers and passes. Names must consist of token characters, and values must
// be numbers or strings without CR, LF or NUL.
bool AreValidBlockHeaders(const Json::Value& headers) {
    if (headers.isNull()) return true;
    if (!headers.isObject()) return false;
    for (const std::string& name : headers.getMemberNames()) {
        if (name.empty()) return false;
        for (unsigned char c : name) {
            if (!IsTokenChar(c)) return false;
        }
        const Json::Value& value = headers[name];
        if (value.isString()) {
            if (!IsSafeHeaderValue(value.asString())) return false;
        } else if (!value.isNumeric()) {
            return false;
        }
    }
    return true;
}

// folder must already end in a separator. A hash starting "ab12" gives folder + "ab/" and a name
// starting "12"; name is empty on failure.
std::wstring FormatBlockCachePath(const std::wstring& folder, const std::string& sha1, std::string& name) {
    name.clear();
    if (!IsValidBlockSha1(sha1)) return std::wstring();
    name = sha1.substr(2) + ".sha1";
    return folder + Utf8ToUnicode(sha1.substr(0, 2)) + L"/" + Utf8ToUnicode(name);
}

// Only runs of backslashes collapse into one slash; existing forward slashes are copied unchanged.
std::wstring NormalizeSeparators(const std::wstring& path) {
    std::wstring out;
    out.reserve(path.size());
    bool inRun = false;
    for (wchar_t c : path) {
        if (c == L'\\') {
            if (!inRun) out.push_back(L'/');
            inRun = true;
        } else {
            out.push_back(c);
            inRun = false;
        }
    }
    return out;
}

std::wstring BlockDownloadPath(const std::wstring& cached_block_path) {
    static const std::wstring kEnding = L".sha1";
    if (cached_block_path.size() < kEnding.size() ||
        cached_block_path.compare(cached_block_path.size() - kEnding.size(), kEnding.size(), kEnding) != 0) {
        return std::wstring();
    }
    return cached_block_path.substr(0, cached_block_path.size() - kEnding.size()) + L".d";
}

void PaceBlockHash(std::uint64_t size) {
    // Rounds up: one byte over a chunk makes 2 pieces and two pauses, while size 0 does not sleep.
    const std::uint64_t pieces = (size + Tools::kFileReadChunkBytes - 1) / Tools::kFileReadChunkBytes;
    if (pieces > 0) platform::SleepMs(static_cast<std::uint32_t>(pieces * Tools::kFileSha1ChunkPauseMs));
}

}  // namespace ZQBlockCache

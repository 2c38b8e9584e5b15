#pragma once
// Checks on what the service names for a block (its SHA-1, its stub, its request headers) and
// the paths of blocks in the shared block cache folder. A block whose description fails a
// check is refused: nothing outside the cache folder is ever written or deleted for it.
#include <cstdint>
#include <string>

#include <json/value.h>

#include "vaultlink/VaultlinkApi.h"

namespace ZQBlockCache {

// Exactly 40 lower-case hex digits.
VAULTLINK_API bool IsValidBlockSha1(const std::string& sha1);

// A URL path on a block host: begins with "/", holds no "@", "\\", blank or control character.
VAULTLINK_API bool IsValidBlockStub(const std::string& stub);

// A header object of a block ("m"): null or an object whose member names are HTTP tokens and
// whose values are texts or numbers without CR, LF or NUL.
VAULTLINK_API bool AreValidBlockHeaders(const Json::Value& headers);

// The cached block of a block with this SHA-1: folder + its first two digits + "/" + the rest +
// ".sha1"; name receives the part after the two-digit folder. Empty (name empty) when the SHA-1
// is not valid. folder is expected to end with "/".
VAULTLINK_API std::wstring FormatBlockCachePath(const std::wstring& folder, const std::string& sha1, std::string& name);

// The path with every run of backslashes collapsed into one and then every backslash made "/"
// (nothing else changes): the form of the engines' folders and targets.
VAULTLINK_API std::wstring NormalizeSeparators(const std::wstring& path);

// The download file of a cached block: its ".sha1" ending replaced by ".d"; empty when the
// path has no such ending.
VAULTLINK_API std::wstring BlockDownloadPath(const std::wstring& cached_block_path);

// The pause that hashing a block file of this size in pieces takes (Tools::GetFileSha1's pause
// for each piece), taken at once where the digest came from bytes already at hand.
VAULTLINK_API void PaceBlockHash(std::uint64_t size);

}  // namespace ZQBlockCache

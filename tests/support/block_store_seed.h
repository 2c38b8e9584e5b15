#pragma once
// Puts files into the stand-in's block store the way an upload leaves them (blocks of 4 MiB,
// AES-256-CBC encrypted with a transfer key when asked) and makes transfer-key records whose
// server key opens to a chosen key.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "tests/support/service_fixture.h"
#include "tests/support/sha1_hex.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/ZQ_UPDOWN/BlockCipherParams.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"

namespace block_seed {

constexpr std::uint64_t kBlock = 4194304;

// Deterministic bytes; different seeds give different blocks.
inline std::string MakeBytes(std::uint64_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
    for (std::uint64_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::uint64_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
    }
    return out;
}

using corvane_test::Sha1Hex;

struct TransferKey {
    KAesFileZQ3::UsrEncryptKeyInfo_t info;
    std::string key;  // what the record's serverKey opens to
};

// A record (as the key handshake leaves it) whose serverKey decrypts to key.
inline TransferKey MakeTransferKey(const std::string& key = "Tq7#pL2v9XwZ4mN8rS1uY6bC3dF5gH0j",
                                   std::uint64_t user_xid = 6000000001ull) {
    TransferKey out;
    out.key = key;
    out.info.clientKey = "aB3$dE6&gH9*jK2+mN5-pQ8=sT1?vW4@";
    out.info.clientTime = 1700000123456ull;
    out.info.xid = user_xid;
    out.info.userId = user_xid;
    out.info.domainId = 1;
    const std::string derived = KAesFileZQ3::derive_key_from_key_info(out.info);
    if (derived.size() != 32) throw std::runtime_error("key derivation failed");
    std::string cipher;
    const auto* k = reinterpret_cast<const unsigned char*>(derived.data());
    if (!KAesFileZQ3::aes256cbc_encrypt_buffer(k, k, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                               cipher))
        throw std::runtime_error("key encryption failed");
    out.info.serverKey = BytesToHexStringA(cipher.data(), cipher.size());
    return out;
}

inline void InstallTransferKey(const TransferKey& key) {
    GLobalData::GetInstance().SetEncryptKeyInfo(key.info.clientTime, key.info.clientKey, key.info.xid,
                                                key.info.domainId, key.info.serverKey);
}

// A block as the service stores it: the plain bytes, or their encryption with the transfer key.
inline std::string StoredBlock(const std::string& plain, const std::string& key) {
    if (key.empty()) return plain;
    std::string cipher;
    if (!KAesFileZQ3::aes256cbc_encrypt_buffer(reinterpret_cast<const unsigned char*>(key.data()),
                                               reinterpret_cast<const unsigned char*>(KAesFileZQ3::params::kBlockFileIv),
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               cipher))
        throw std::runtime_error("block encryption failed");
    return cipher;
}

// SHA-1 of each stored block of content (as the diff reply names them).
inline std::vector<std::string> StoredBlockSha1s(const std::string& content, const std::string& key) {
    std::vector<std::string> out;
    for (std::uint64_t at = 0; at < content.size(); at += kBlock)
        out.push_back(Sha1Hex(StoredBlock(content.substr(at, kBlock), key)));
    return out;
}

// Stores content's blocks (encrypted with key when it is not empty) and gives the file at path in
// user's personal space that block list: a new file, or a new version of existing_xid.
// Returns the file's xid.
inline std::uint64_t SeedFile(const corvane_test::StandInService& service, const std::string& user,
                              const std::string& path, const std::string& content, const std::string& key,
                              std::uint64_t existing_xid = 0, const std::string& claimed_sha1 = std::string()) {
    using corvane_test::JsonQuote;
    std::string blocks = "[";
    for (std::uint64_t at = 0; at < content.size(); at += kBlock) {
        const std::string stored = StoredBlock(content.substr(at, kBlock), key);
        corvane_test::HttpReply r = corvane_test::HttpRequest(service.http_port(), "POST", "/_admin/blocks/put", stored);
        const std::string sha1 = corvane_test::JsonStringMember(r.body, "s");
        if (r.status != 200 || sha1.size() != 40) throw std::runtime_error("block store refused: " + r.body);
        blocks += (blocks.size() > 1 ? "," : "") + JsonQuote(sha1);
    }
    blocks += "]";
    const std::string sha1 = claimed_sha1.empty() ? Sha1Hex(content) : claimed_sha1;
    const std::string size = std::to_string(content.size());
    std::uint64_t xid = existing_xid;
    if (xid == 0) {
        xid = static_cast<std::uint64_t>(corvane_test::JsonIntMember(
            service.Admin("/items/create", "{\"as\":" + JsonQuote(user) + ",\"path\":" + JsonQuote(path) +
                                               ",\"sha1\":" + JsonQuote(sha1) + ",\"size\":" + size + "}"),
            "xid"));
    } else {
        service.Admin("/items/edit", "{\"as\":" + JsonQuote(user) + ",\"xid\":" + std::to_string(xid) +
                                         ",\"sha1\":" + JsonQuote(sha1) + ",\"size\":" + size + "}");
    }
    service.Admin("/blocks/manifest", "{\"xid\":" + std::to_string(xid) + ",\"blocks\":" + blocks +
                                          ",\"sha1\":" + JsonQuote(sha1) + ",\"size\":" + size + "}");
    return xid;
}

}  // namespace block_seed

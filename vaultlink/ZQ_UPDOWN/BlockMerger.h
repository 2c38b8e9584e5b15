#pragma once
// Appends the blocks of a download, one after another, to its merge file; encrypted blocks are
// decrypted in memory first.
#include <cstdint>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CBlockMerger {
public:
    // Bytes copied per step.
    static constexpr std::size_t kCopyPieceBytes = 65536;

    CBlockMerger(const std::wstring& folder, std::uint64_t file_size);
    virtual ~CBlockMerger();

    void set_key_info(const KAesFileZQ3::UsrEncryptKeyInfo_t& info);

    // 0, or 10 when the block is missing or a folder, cannot be decrypted (wrong key, damaged
    // padding), or cannot be read, written or closed; 14 when the blocks would hold more than
    // the file size. The block file itself is kept.
    ErrorNo write_block(const std::wstring& block_path, const std::wstring& merge_path, bool encrypted);
    // The same for a block whose stored bytes (those of the file at block_path) are at hand.
    ErrorNo write_block_data(const std::wstring& block_path, const unsigned char* data, std::size_t size,
                             const std::wstring& merge_path, bool encrypted);

    const std::vector<std::wstring>& merged_blocks() const { return m_mergedBlocks; }
    std::uint64_t merged_bytes() const { return m_mergedBytes; }
    // SHA-1 (40 lower-case hex digits) of every byte appended so far by this merger.
    std::string merged_sha1_hex() const;

private:
    bool decrypt_block(const unsigned char* data, std::size_t size);
    bool get_transfer_key(std::string& key, std::string& key16) const;

    std::vector<std::wstring> m_mergedBlocks;
    std::wstring m_folder;
    std::uint64_t m_fileSize = 0;
    std::uint64_t m_mergedBytes = 0;
    KAesFileZQ3::UsrEncryptKeyInfo_t m_keyInfo;
    SHA1Context m_appended;
    std::vector<unsigned char> m_read;   // a block read from its file
    std::vector<unsigned char> m_plain;  // a decrypted block
};

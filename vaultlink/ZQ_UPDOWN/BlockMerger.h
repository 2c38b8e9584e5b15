#pragma once
// Appends the blocks of a download, one after another, to its merge file; encrypted blocks are
// decrypted on the way. A block can be appended while its bytes arrive: a block that then
// fails is taken back, so that the merge file holds only whole, accepted blocks.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"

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

    // The same in steps, for a block whose stored bytes arrive in pieces: begin_block, then
    // add_block_bytes for each piece, then end_block with the block's file. Errors of the steps
    // are kept and given by end_block; an end without keep (or with an error) leaves the merge
    // file, merged_bytes and the SHA-1 as they were before begin_block. Only a kept block is
    // listed in merged_blocks (also when appending it failed).
    void begin_block(const std::wstring& merge_path, bool encrypted);
    void add_block_bytes(const unsigned char* data, std::size_t size);
    ErrorNo end_block(const std::wstring& block_path, bool keep);

    const std::vector<std::wstring>& merged_blocks() const { return m_mergedBlocks; }
    std::uint64_t merged_bytes() const { return m_mergedBytes; }
    // SHA-1 (40 lower-case hex digits) of every byte appended so far by this merger.
    std::string merged_sha1_hex() const;

private:
    bool get_transfer_key(std::string& key, std::string& key16) const;
    void append(const unsigned char* data, std::size_t size);
    void fail(ErrorNo error, const char* condition, const char* message, int line);
    void fail_decrypt(int line);

    std::vector<std::wstring> m_mergedBlocks;
    std::wstring m_folder;
    std::uint64_t m_fileSize = 0;
    std::uint64_t m_mergedBytes = 0;
    KAesFileZQ3::UsrEncryptKeyInfo_t m_keyInfo;
    SHA1Context m_appended;
    // The block being appended.
    FILE* m_dest = nullptr;
    std::wstring m_destPath;
    bool m_encrypted = false;
    ErrorNo m_blockResult = Err_None;
    bool m_cipherBroken = false;
    std::uint64_t m_markFileSize = 0;  // the merge file's size before the block
    std::uint64_t m_markBytes = 0;
    SHA1Context m_markSha1;
    std::unique_ptr<KAesFileZQ3::BlockFileCipher> m_cipher;
    std::vector<unsigned char> m_out;  // decrypted piece
};

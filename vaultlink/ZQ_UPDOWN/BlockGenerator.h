#pragma once
// Block preparation of one source file: the whole-file SHA-1 (resumable through the hash cache
// for large files), the division into 4 MiB blocks and a file on disk for each block sent,
// encrypted when asked.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/PathHelper.h"
#include "common/sha1.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"

struct file_hash_info;

// Digests of one block (only an empty file gets one, with the digests of no bytes).
struct block_digest {
    std::string md5;
    std::string sha1;
    std::uint64_t size = 0;
};

class VAULTLINK_API CBlockGenerator {
public:
    // Files larger than this keep their hashing state in the hash cache.
    static constexpr std::uint64_t kHashCacheMinSize = 125829120;
    // Bytes read per step while hashing and cutting.
    static constexpr std::size_t kReadPieceBytes = 65536;
    // Pause before each piece read while hashing, so that hashing leaves the disk to others.
    static constexpr std::uint32_t kHashPiecePauseMs = 1;
    static constexpr std::uint64_t kSizeUnknown = ~std::uint64_t(0);

    explicit CBlockGenerator(const std::wstring& base_folder);
    CBlockGenerator(const CBlockGenerator& other);
    CBlockGenerator& operator=(const CBlockGenerator& other) = delete;
    ~CBlockGenerator();

    void set_cancel_checker(const CancelDelegate& cancel) { m_cancel = cancel; }
    void set_progress_delegate(const ProgressDelegate& progress) { m_progress = progress; }
    void set_key_info(const KAesFileZQ3::UsrEncryptKeyInfo_t& info) { m_keyInfo = info; }
    // Whether calc_file_sha1 also takes each plain block's digests (not needed when the blocks
    // are sent encrypted); on by default.
    void set_plain_block_digests(bool wanted) { m_plainDigestsWanted = wanted; }

    // A generator serves one source; the owner resets it before giving it another one.
    void set_source_path(const std::wstring& path) { m_sourcePath = path; }
    // The folder below which the source is reached without following any link (a sync root's
    // folder); empty: only a link in the source's own place is refused.
    void set_source_root(const std::wstring& root) { m_sourceRoot = root; }
    const std::wstring& source_path() const { return m_sourcePath; }
    const std::wstring& cache_folder() const { return m_cacheFolder; }

    // Forgets the source and deletes every block file it made (never the source itself).
    void reset();

    // 0, 8 (cancelled), 10 (file error) or the error of reading the file time.
    ErrorNo calc_file_sha1();
    bool is_complete() const { return m_complete; }
    std::string file_sha1_hex() const;
    std::uint64_t file_size() const { return m_fileSize; }
    std::uint64_t hashed_size() const { return m_hashedSize; }
    std::uint64_t hashed_bytes() const { return m_hashedBytes; }
    // Number of blocks (at least 1); 0 while the size is not known.
    std::uint64_t block_count() const;
    std::vector<block_digest> block_digests() const { return m_blockDigests; }
    // Digests of plain block n taken while calc_file_sha1 read it; false when that pass did not
    // read the whole block (a hash resumed from the hash cache).
    bool plain_block_digest(std::uint64_t n, block_digest& out) const;

    // Digests of the encrypted file of block n, taken while generate_block wrote it; false when
    // it has no such file.
    bool made_block_digest(std::uint64_t n, block_digest& out) const;

    // The file of block n (made when first asked for) and its size. With encryption, a block
    // whose encryption failed gives 0 with an empty path and size 0.
    ErrorNo generate_block(std::uint64_t n, bool encrypt, std::wstring& path, std::uint64_t& size);
    // The source opened for sending plain block n in place (no block file): its offset and size.
    ErrorNo open_plain_block(std::uint64_t n, LocalFilePtr& file, std::uint64_t& offset, std::uint64_t& size) const;
    // Copies block n of the source into destination: 0, 8 or 10.
    ErrorNo cut_block(std::uint64_t n, const std::wstring& destination);
    std::wstring make_aesup_path() const;
    bool encrypt_block_file(const std::wstring& source, const std::wstring& destination);
    // Encrypts block n straight from the source into destination, taking its digests on the way.
    ErrorNo encrypt_block(std::uint64_t n, const std::wstring& destination, bool& encrypted);
    bool get_transfer_key(std::string& key, std::string& key16) const;

private:
    ErrorNo load_hash_state(SHA1Context& ctx);
    void save_finished_state(const SHA1Context& finished);
    void save_interrupted_state(const SHA1Context& running);
    // The source opened for reading, and its size and last-write time, never through a link.
    FILE* open_source() const;
    ErrorNo source_stat(std::uint64_t& size, std::uint64_t& mtime) const;

    std::wstring m_cacheFolder;
    std::wstring m_sourcePath;
    std::wstring m_sourceRoot;
    std::uint64_t m_fileSize = kSizeUnknown;
    std::uint8_t m_fileSha1[SHA1HashSize] = {};
    std::vector<block_digest> m_blockDigests;
    std::vector<block_digest> m_plainDigests;  // by block number, from the hashing pass
    std::map<std::uint64_t, std::wstring> m_blockFiles;
    std::map<std::uint64_t, block_digest> m_madeDigests;  // of the encrypted block files
    bool m_plainDigestsWanted = true;
    std::uint64_t m_hashedSize = 0;
    std::uint64_t m_hashedBytes = 0;
    bool m_complete = false;
    CancelDelegate m_cancel;
    ProgressDelegate m_progress;
    KAesFileZQ3::UsrEncryptKeyInfo_t m_keyInfo;
    // The hash cache row of a large source while it is hashed.
    std::shared_ptr<file_hash_info> m_hashRow;
};

// A stored block of the older engine: one header line
// "<prefix>;bid=..;crc=..;weak=..;strong=..;version=..;stub=..;xid=..;size=<hex>\n", then the
// block's bytes.
struct VAULTLINK_API block_record {
    int bid = 0;
    std::uint64_t crc = 0;
    std::string weak;
    std::string strong;
    std::uint64_t version = 0;
    std::string stub;
    std::uint64_t xid = 0;
    std::uint64_t size = 0;
    std::string data;

    // False when the file cannot be opened or its header cannot be read. A size field larger
    // than the bytes present keeps what is there (size then tells the bytes held).
    bool load(const std::wstring& path);
    bool parse(const std::string& content);
    std::string data_sha1() const;
};

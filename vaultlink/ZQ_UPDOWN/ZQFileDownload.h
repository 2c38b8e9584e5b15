#pragma once
// Block download of one version of one file: prepare, batches of block descriptions, blocks from
// the shared block cache or the download block host, merging in the cache folder and the final
// replacement of the target, which a local change made meanwhile refuses.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/ZQ_UPDOWN/ZQBlockInfo.h"

class CBlockMerger;

namespace ZQFILE_UPDOWN {

// Holders and waiters of one cached block path, and the passes handed from one holder to the
// next waiter.
struct _CountSemaphore {
    int refs = 0;
    int available = 0;
    std::mutex mutex;
    std::condition_variable condition;
};

// Process-wide gate over cached block paths: one holder per path at a time; a release lets
// exactly one waiter go on.
// Removes the merge files that downloads cut off mid-way (a killed process) left in a cache
// folder; only regular files named as a download names them. The number removed.
VAULTLINK_API std::size_t RemoveStaleMergeFiles(const std::wstring& cache_folder);

namespace BlockPathGate {
VAULTLINK_API void Acquire(const std::wstring& path);
VAULTLINK_API void Release(const std::wstring& path);
// Paths that have a holder (for checks).
VAULTLINK_API std::size_t HeldPaths();
}  // namespace BlockPathGate

class VAULTLINK_API CZQFileDownload {
public:
    // Block indices asked for per diff request.
    static constexpr int kMaxBundleBlocks = 16;
    // Bundle requests and block GETs are each tried at most this often per batch or block.
    static constexpr unsigned kMaxAttempts = 5;
    // Wait before every further attempt.
    static constexpr std::uint32_t kRetryDelayMs = 500;

    CZQFileDownload(const std::string& token, const std::string& extra_text, std::uint64_t xid,
                    std::uint64_t file_version, std::uint64_t file_size, const std::wstring& target_path,
                    const std::wstring& cache_folder);
    CZQFileDownload(const CZQFileDownload& other);
    CZQFileDownload& operator=(const CZQFileDownload& other) = delete;
    virtual ~CZQFileDownload();

    void setCancelDelegate(CancelDelegate cancel) { cancel_delegate = cancel; }
    void setProgressDelegate(ProgressDelegate progress) { progress_delegate = progress; }
    void setCompletedSize(std::uint64_t size) { completed_size = size; }
    void Encrypt(bool on) { encrypt = on; }
    bool IsEncrypt() const { return encrypt; }
    const std::string& get_request_result() const { return request_result; }

    // What the caller found at the target when it decided to download (FileHelper::stampOf);
    // without it, what is there when perform starts.
    void setExpectedTarget(const FileHelper::FileStamp& stamp) {
        expected_target = stamp;
        expected_set = true;
    }
    // The folder below which no link is followed on the way to the target (a sync root).
    void setRootFolder(const std::wstring& folder) { root_folder = folder; }

    // The whole download. The target is replaced only by a complete file of the expected size
    // (and SHA-1, when the service names one), and only while it is still what was expected:
    // a target changed meanwhile stays as it is and the result is Err_File_Conflict. On any
    // failure the old target stays as it was.
    ErrorNo perform();

    std::uint64_t get_file_version() const { return file_version; }
    const std::wstring& get_target_path() const { return target_path; }
    const std::wstring& get_cache_folder() const { return cache_folder; }

private:
    ErrorNo PreDownload();
    ErrorNo GetDownloadBundleInfo(const std::vector<int>& bids, STORAGE::zq_file_block_info& list);
    ErrorNo DiffZqDownloadBlockInfo(int count, int& next_index, STORAGE::zq_file_block_info& list);
    ErrorNo DownloadZqBlocks(STORAGE::zq_file_block_info& list, CBlockMerger& merger);
    // The block's bytes are hashed and appended to the merge file as they arrive; on success
    // the block stays begun in the merger (the caller ends it), on failure it is taken back.
    ErrorNo DownloadRemoteBlock(const STORAGE::zq_block_info& entry, const std::wstring& download_path,
                                const std::string& name, CBlockMerger& merger, const std::wstring& merge_path);
    ErrorNo UpdateProgress(STORAGE::zq_block_info& entry, bool from_cache, unsigned long start_tick);
    std::wstring GetTempBlockMergeFilePath();
    std::wstring _formatBlockTmpPath(const std::wstring& folder, const std::string& sha1, const std::uint64_t& xid,
                                     const std::string& bid_text, std::string& name);
    bool _useCachedBlock(const std::wstring& path, const std::string& sha1);
    // Compares the SHA-1 taken of a block's bytes as they arrived with the one the service names.
    bool block_check_base_sha1(const std::string& actual, const std::string& sha1, int bid);
    bool _blockProgress(double unused, double done_in_block, double speed);
    bool _cancelCallback();
    bool _checkFreeSpace();
    unsigned CalcRetryDelayTime(unsigned attempt);
    // Checks and moves the finished merge file over the target.
    ErrorNo ReplaceTarget(const std::wstring& merge_path, CBlockMerger& merger);

    CancelDelegate cancel_delegate;
    ProgressDelegate progress_delegate;
    std::string token;
    std::string extra_text;
    std::uint64_t xid = 0;
    std::uint64_t file_version = 0;
    std::uint64_t block_count = 0;
    std::uint64_t completed_size = 0;
    std::wstring target_path;
    std::wstring cache_folder;
    std::uint64_t file_size = 0;
    std::uint64_t finished_bytes = 0;
    std::string request_result;
    bool encrypt = false;
    std::wstring temp_name;
    // Whole-file SHA-1 named by the prepare reply (empty when none).
    std::string file_sha1;
    FileHelper::FileStamp expected_target;
    bool expected_set = false;
    std::wstring root_folder;
};

}  // namespace ZQFILE_UPDOWN

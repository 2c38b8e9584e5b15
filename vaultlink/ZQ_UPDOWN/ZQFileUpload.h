#pragma once
// Block upload of one local file into a server folder: hash, create, diff and send the blocks
// the service lacks in batches of 16, commit (sending again what the commit reports missing).
#include <cstdint>
#include <string>
#include <vector>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/ZQ_UPDOWN/BlockGenerator.h"
#include "vaultlink/ZQ_UPDOWN/ZQBlockInfo.h"

namespace ZQFILE_UPDOWN {

class VAULTLINK_API CZQFileUpload {
public:
    // Blocks per diff request.
    static constexpr std::size_t kBlocksPerBatch = 16;
    // Retries of one block PUT before the version is rolled back.
    static constexpr int kBlockRetryLimit = 4;
    // Wait before every retry of a block PUT after the first one of a call.
    static constexpr std::uint32_t kBlockRetryWaitMs = 500;
    // Pause between batches.
    static constexpr std::uint32_t kBatchPauseMs = 1;
    // Passes of Upload (each ends with a commit) before missing blocks fail the upload.
    static constexpr int kMaxUploadPasses = 8;

    CZQFileUpload(const std::string& token, const std::string& second_text, const std::uint64_t& parent_xid,
                  const std::wstring& local_path, const std::wstring& base_folder, const std::wstring& file_name);
    CZQFileUpload(const CZQFileUpload& other);
    CZQFileUpload& operator=(const CZQFileUpload&) = delete;
    ~CZQFileUpload();

    void setCancelDelegate(const CancelDelegate& cancel) { m_cancel = cancel; }
    void setProgressDelegate(const ProgressDelegate& progress) { m_progress = progress; }
    void Encrypt(bool on) { m_encrypt = on; }
    // The server file this upload may add a version to when the create answers that the name is
    // taken (4010): kAnyFile (the default) any file, 0 none. Another file ends the upload with
    // 4010 and nothing sent, so that a file made meanwhile under the name is not overwritten.
    static constexpr std::uint64_t kAnyFile = ~std::uint64_t(0);
    void setReplacedXid(std::uint64_t xid) { m_replacedXid = xid; }
    // The folder below which the local file is read without following any link (a sync
    // root's folder); without it only a link in the file's own place is refused.
    void setLocalRoot(const std::wstring& root) { m_localRoot = root; }
    bool IsEncrypt() const { return m_encrypt; }

    ErrorNo perform();
    void getResult(std::uint64_t& xid, std::uint64_t& version, std::string& sha1, std::string& mtime) const;
    const std::string& get_request_result() const { return m_lastDiffReply; }
    ErrorNo deal_file_exists(const std::string& reply);
    bool _blockProgress(double type, double bytes, double speed);

private:
    ErrorNo PreUpload(std::uint64_t& xid, std::uint64_t& version);
    ErrorNo Upload(std::uint64_t xid, std::uint64_t version, const std::vector<int>& bids);
    ErrorNo DiffZqUploadBlockInfo(STORAGE::zq_file_block_info& info, const std::vector<int>& bids, std::uint64_t xid,
                                  std::uint64_t version);
    ErrorNo UploadZqBlocks(STORAGE::zq_file_block_info& info, int retry_limit, bool& uploaded);
    ErrorNo Commit(std::uint64_t xid, std::uint64_t version, std::vector<int>& missing);
    std::vector<int> GetUploadBidList(int first, int count) const;
    std::uint64_t CalcWantedUpBlockByteSize(const std::vector<int>& bids) const;
    bool UpdateExistBlockProgress(const std::vector<int>& bids, std::uint64_t start_tick);
    void PacthBreakedProgress() {}
    void ReduceNonCommitBlockProgress() {}

    bool Cancelled() const { return m_cancel && m_cancel(); }
    // Plain blocks of a file larger than one block are sent from the source, not cut into files.
    bool SendsInPlace() const { return !m_encrypt && m_fileSize > STORAGE::kZqBlockSize; }
    void Report(double done, double speed);
    void RemoveBlockFile(const std::wstring& path);

    std::string m_token;
    std::string m_secondText;
    std::wstring m_localPath;
    std::wstring m_localRoot;
    std::uint64_t m_parentXid = 0;
    std::wstring m_fileName;
    std::uint64_t m_resultXid = 0;
    std::uint64_t m_resultVersion = 0;
    std::string m_fileSha1;
    std::string m_mtime;
    std::string m_lastDiffReply;
    std::uint64_t m_fileSize = 0;
    CBlockGenerator m_generator;
    std::uint64_t m_uploadedBytes = 0;
    double m_sizeRatio = 1.0;
    int m_uploadPasses = 0;
    bool m_encrypt = false;
    std::uint64_t m_replacedXid = kAnyFile;
    CancelDelegate m_cancel;
    ProgressDelegate m_progress;
};

}  // namespace ZQFILE_UPDOWN

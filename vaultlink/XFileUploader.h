#pragma once
// The older block upload engine: one local file sent in 4 MiB blocks through the
// "/v2/xfile/file/upload" requests, each needed block posted to one block URL.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/ZQ_UPDOWN/BlockGenerator.h"

// What is to be uploaded, and the identifiers the service gives back.
class VAULTLINK_API CUploadData {
public:
    CUploadData(const std::wstring& localPath, const std::wstring& cacheBase);
    CUploadData(const CUploadData& other) = default;
    CUploadData& operator=(const CUploadData& other) = default;
    ~CUploadData() = default;

    // Both append to what is already there.
    void set_token(const std::string& token) { m_token += token; }
    const std::string& get_token() const { return m_token; }
    void set_fileName(const std::wstring& name) { m_fileName += name; }
    const std::wstring& get_fileName() const { return m_fileName; }

    std::uint64_t m_fileSize = 0;
    std::uint64_t m_fileId = 0;       // 0 for a file the service does not know yet
    std::uint64_t m_parentId = 0;     // the target folder
    std::uint64_t m_fileVersion = 0;
    std::wstring m_localPath;
    std::wstring m_cacheBase;         // block files are made under it
    std::string m_fileSha1;           // 40 lower-case hex digits

private:
    std::string m_token;
    std::wstring m_fileName;
};

// One block the service asked for.
struct upload_block_item {
    int index = 0;        // block number
    std::string stub;     // the service's ticket for the block ("t")
    std::string md5;      // of the block file, filled just before its post
    std::string sha1;
};

// The working record of one upload.
struct block_data_upload {
    std::vector<upload_block_item> items;
    std::int32_t file_version = 0;
    std::uint64_t file_id = 0;
    std::uint64_t block_count = 0;
};

class VAULTLINK_API XFileUploader {
public:
    // Re-upload and re-commit rounds allowed after commits that still list blocks.
    static constexpr int kMaxPartialCommitRounds = 3;
    // Block posts per block in Start beyond the first.
    static constexpr int kBlockRetries = 5;

    explicit XFileUploader(std::shared_ptr<CUploadData> data);
    XFileUploader(const XFileUploader& other);
    XFileUploader& operator=(const XFileUploader& other);
    virtual ~XFileUploader();

    // apiHost is kept only; the JSON requests go to the library's API host. blockUrl is the
    // full URL of every block post.
    void SetUploadUrl(const std::string& apiHost, const std::string& blockUrl);
    void setCancelDelegate(const CancelDelegate& cancel) { m_cancel = cancel; }
    void setProgressDelegate(const ProgressDelegate& progress) { m_progress = progress; }

    // createNew: the file is new to the service (create request); otherwise a new version of
    // the file named by the record's id and version (exists request).
    ErrorNo Start(bool createNew);

    double uploaded_bytes() const { return static_cast<double>(m_uploadedBytes); }

protected:
    ErrorNo GenBlockInfo(block_data_upload& upload, bool createNew);
    void UpdateBreakedProgress(const block_data_upload& upload);
    ErrorNo RollbackUploadBlock(const block_data_upload& upload);
    bool IsBlockDataPartialCommit(const Json::Value& reply);
    void ParseErrCommitBlockInfo(const Json::Value& reply, const block_data_upload& sent, block_data_upload& again);
    ErrorNo uploadBlocks(block_data_upload& upload, int retries, bool& ok);
    ErrorNo commitBlocks(block_data_upload& upload, int attempts, bool& ok);

private:
    ErrorNo commitRound(block_data_upload& upload, int attempts, int round, bool& ok);
    ErrorNo uploadBlock(block_data_upload& upload, int position, std::uint64_t blockFileSize,
                        const std::wstring& blockPath, const std::string& token);
    ErrorNo bad_upload_rollback(const std::string& token, std::uint64_t fileId, std::uint32_t fileVersion);
    bool XFileUploadProgress(double kind, double total, double done);
    bool IsXFileDownCancel();
    std::uint64_t payload_size(int index) const;

    std::shared_ptr<CUploadData> m_data;
    std::unique_ptr<CBlockGenerator> m_generator;
    std::string m_apiHost;
    std::string m_blockUrl;
    double m_sizeRatio = 1.0;
    std::uint64_t m_uploadedBytes = 0;
    CancelDelegate m_cancel;
    ProgressDelegate m_progress;
};

// The JSON requests of the older upload (library-internal).
namespace RequestUploadCreate {
ErrorNo requestNewFile(const std::string& token, std::string& reply, const std::string& nameUtf8,
                       std::uint64_t parentId, std::uint64_t fileSize, const std::string& fileSha1,
                       const std::vector<block_digest>& digests, block_data_upload& upload,
                       std::uint64_t& fileId, std::uint64_t version);
}

namespace RequestUploadUpdate {
ErrorNo request_update(const std::string& token, std::string& reply, std::uint64_t fileId,
                       std::uint64_t fileVersion, const std::string& nameUtf8, std::uint64_t parentId,
                       std::uint64_t fileSize, const std::string& fileSha1,
                       const std::vector<block_digest>& digests, block_data_upload& upload);
}

ErrorNo request_upload_commit(const std::string& fileSha1, std::string& reply, const std::string& token,
                              const block_data_upload& upload, std::uint64_t fileId, std::int64_t fileVersion,
                              Json::Value& replyJson);

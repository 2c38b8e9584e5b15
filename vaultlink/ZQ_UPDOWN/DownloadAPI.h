#pragma once
// The service requests of a block download: prepare (block count and version), diff (the
// description of a batch of blocks) and the GET of one block into a local file.
#include "vaultlink/VaultlinkApi.h"
#include <json/value.h>

#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/ZQ_UPDOWN/ZQBlockInfo.h"

class VAULTLINK_API DownloadAPI {
public:
    // A block GET is abandoned when fewer than 512 bytes per second arrive for this long.
    static constexpr unsigned kBlockLowSpeedSeconds = 300;

    DownloadAPI() = default;
    virtual ~DownloadAPI();

    // file_version: 0 asks for the current version; replaced by the reply's. block_max: index of
    // the last block, -1 for an empty file. file_sha1 (when given) receives the reply's
    // whole-file SHA-1 when it names one (40 lower-case hex digits), else empty.
    ErrorNo Prepare(const std::string& token, std::uint64_t xid, std::uint64_t& file_version, std::int64_t& block_max,
                    std::string* file_sha1 = nullptr);
    // bids: JSON array of the block indices, ascending. The list is filled only on success.
    ErrorNo Diff(const std::string& token, std::uint64_t xid, std::uint64_t file_version, const Json::Value& bids,
                 STORAGE::zq_file_block_info& list);
    // GET of the block's stub on the download block host into destination (created or
    // truncated). The transfer's cancel test asks the progress delegate. sink (when set) sees
    // the body's pieces as they are written.
    ErrorNo DownloadBlock(const STORAGE::zq_block_info& entry, const std::wstring& destination,
                          const ProgressDelegate& progress, const CancelDelegate& cancel,
                          const CHttpGetDownload::BodySink& sink = CHttpGetDownload::BodySink());
    // Longest block body DownloadBlock takes (longer ones give 14).
    void SetBlockBodyLimit(std::uint64_t bytes) { m_blockBodyLimit = bytes; }

private:
    std::string m_replyText;
    std::uint64_t m_blockBodyLimit = UINT64_MAX;
};

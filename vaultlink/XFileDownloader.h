#pragma once
// The older block download engine: one prepare request lists every block of a file; each block
// is fetched into its own cache file (or taken from the cache when its payload still matches),
// and the payloads are joined into the target file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"

// One block of a download.
struct download_block_params {
    std::string token;
    std::uint64_t xid = 0;
    std::uint64_t bid = 0;
    std::string sha1;
    std::string md5;
    std::string stub;
    std::wstring block_path;  // empty until the block is on disk

    const std::wstring& get_block_path() const { return block_path; }
    // {"token", "xid", "bid", "stub", "sha1", "md5"} as compact JSON.
    std::string to_json_string() const;
};

class VAULTLINK_API XFileDownloader {
public:
    XFileDownloader();
    XFileDownloader(const XFileDownloader& other) = default;
    XFileDownloader& operator=(const XFileDownloader& other) = default;
    virtual ~XFileDownloader() = default;

    void SetFileName(const std::wstring& name);
    void SetToken(const std::string& token) { m_strToken = token; }
    void SetBlockUrl(const std::string& url) { m_strBlockUrl = url; }
    // Kept only: the prepare request goes to the library's API host.
    void SetPapareUrl(const std::string& url) { m_strPrepareUrl = url; }
    const std::wstring& GetOutFilePath() const { return m_strOutFile; }
    void setCancelDelegate(const CancelDelegate& cancel) { m_cancel = cancel; }
    void setProgressDelegate(const ProgressDelegate& progress) { m_progress = progress; }

    // Downloads the file into the folder, as the file name set before. A file at the output path
    // is replaced only while it is what was there at the start (else Err_File_Conflict).
    ErrorNo StartDownload(const std::wstring& folder);
    std::string get_Prepare_postData() const;

    const std::vector<std::shared_ptr<download_block_params>>& blocks() const { return m_blocks; }
    double downloaded_bytes() const { return m_downloaded; }

    // Filled by the caller before StartDownload.
    std::uint64_t m_fileId = 0;
    std::uint64_t m_fileVersion = 0;  // 0 asks for the current version
    std::uint64_t m_fileSize = 0;

protected:
    ErrorNo ExcutePrepare();
    ErrorNo ExcuteBlockDownload();
    ErrorNo parse_blocks();
    bool _useCachedBlock(const std::wstring& path, const std::string& sha1);
    // Empty when the block's identity cannot name a cache file.
    std::wstring generate_block_full_pathname(const std::shared_ptr<download_block_params>& block);
    ErrorNo download_block(const std::shared_ptr<download_block_params>& block);
    ErrorNo MergerBlock();

private:
    bool XFileDownProgress(double kind, double total, double done);
    bool IsXFileDownCancel();

    std::wstring m_strFileName;
    std::string m_strToken;
    std::wstring m_strOutFile;
    std::wstring m_strBlockSavePath;
    std::string m_strBlockUrl;
    std::string m_strPrepareUrl;
    std::string m_strPrepareResult;
    std::vector<std::shared_ptr<download_block_params>> m_blocks;
    CancelDelegate m_cancel;
    ProgressDelegate m_progress;
    double m_downloaded = 0;
    // What was at the output path when the download started.
    FileHelper::FileStamp m_outStamp;
};

#pragma once
// Request classes that move files and pages between the service and the disk.
#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"

// POST of a text; the reply body is written to a file.
class VAULTLINK_API CHttpDownload : public CHttpPost {
public:
    explicit CHttpDownload(const std::string& postData);
    ~CHttpDownload() override;

    ErrorNo Download(const std::wstring& path);
    // A body longer than this ends the transfer with 14.
    void setMaxBodyBytes(std::uint64_t bytes) { m_maxBodyBytes = bytes; }
    void setCancelDelegate(const CancelDelegate& cancel);
    void setProgressDelegate(const ProgressDelegate& progress);

    static size_t file_write_callback(void* data, size_t size, size_t count, void* file);

protected:
    CURLcode _curlSetRecvDataFunction() override;

private:
    bool IsCancel();

    static size_t writeBounded(char* data, size_t size, size_t count, void* self);

    std::wstring m_path;
    std::string m_downloadPostData;
    FILE* m_file = nullptr;
    CancelDelegate m_userCancel;
    ProgressDelegate m_progress;
    std::uint64_t m_maxBodyBytes = UINT64_MAX;
    std::uint64_t m_bodyBytes = 0;
    bool m_bodyTooLong = false;
};

// POST of a file (raw body) or of a multipart form with one file part.
class VAULTLINK_API CHttpUpload : public CHttpPost {
public:
    struct block_buffer {
        std::string data;
        std::size_t offset = 0;
    };
    // Identity of one block as set_block_info gives it.
    struct block_info {
        std::uint64_t xid = 0;
        int bid = 0;
        std::string weak;
        std::string strong;
        std::string stub;
        std::uint64_t version = 0;
    };

    CHttpUpload();
    ~CHttpUpload() override;

    ErrorNo uploadFile(const char* url, const std::wstring& path, unsigned lowSpeedTime);
    ErrorNo uploadForm(const char* url, const std::wstring& path, unsigned lowSpeedTime);
    void SetUploadSendHeader(const std::string& headers);
    void set_block_info(std::uint64_t xid, int bid, const std::string& weak, std::string strong,
                        const std::string& stub, std::uint64_t version);
    void setCancelDelegate(const CancelDelegate& cancel);
    void setProgressDelegate(const ProgressDelegate& progress);

    static size_t _readDataFunction(char* buffer, size_t size, size_t count, void* blockBuffer);

protected:
    CURLcode _curlSetDIY() override;
    void _cleanUpCurl() override;

private:
    bool IsCancel();
    bool make_chrunked_buffer(FILE* file, block_buffer& buffer);

    unsigned m_lowSpeedTime = 0;
    FILE* m_file = nullptr;
    std::wstring m_path;
    std::string m_formPath;
    block_info m_block;
    CancelDelegate m_userCancel;
    ProgressDelegate m_progress;
    curl_mime* m_form = nullptr;
    bool m_isForm = false;
    block_buffer m_body;
};

// GET whose reply stays in memory (getRecvData), optionally saved with write_file.
class VAULTLINK_API CHttpGetRequest : public CHttpBase {
public:
    CHttpGetRequest() = default;

    ErrorNo perform() override;
    // 9 for an absent or empty URL; the time-out is in seconds.
    ErrorNo requestURL(const char* url, unsigned timeoutSeconds);
    bool write_file(const std::wstring& path);

protected:
    CURLcode _curlSetDIY() override;
};

// GET whose reply is written to a file.
class VAULTLINK_API CHttpGetDownload : public CHttpBase {
public:
    CHttpGetDownload() = default;
    ~CHttpGetDownload() override;

    void setZqSendHeader(const Json::Value* headers);
    void setBinaryMode(bool binary) { m_binary = binary; }
    void setPostData(std::string& data) {}
    ErrorNo downloadFile(const char* url, const std::wstring& path, unsigned lowSpeedTime);
    // A body longer than this ends the transfer with 14 (the file then holds only a part).
    void setMaxBodyBytes(std::uint64_t bytes) { m_maxBodyBytes = bytes; }
    void setProgressDelegate(const ProgressDelegate& progress) { m_progress = progress; }
    // Cancelling goes through the progress delegate's answer; the function is not kept.
    void setCancelDelegate(const CancelDelegate& cancel);
    // Sees each piece of the body once it is written to the file.
    using BodySink = std::function<void(const char* data, std::size_t size)>;
    void setBodySink(const BodySink& sink) { m_sink = sink; }

protected:
    CURLcode _curlSetRecvDataFunction() override;
    CURLcode _curlSetDIY() override;

private:
    bool _cancelDelegate();

    static size_t writeBounded(char* data, size_t size, size_t count, void* self);

    unsigned m_lowSpeedTime = 0;
    bool m_binary = true;
    FILE* m_file = nullptr;
    ProgressDelegate m_progress;
    BodySink m_sink;
    std::uint64_t m_maxBodyBytes = UINT64_MAX;
    std::uint64_t m_bodyBytes = 0;
    bool m_bodyTooLong = false;
};

// PUT of a file (block engine).
class VAULTLINK_API CHttpPutUpload : public CHttpBase {
public:
    CHttpPutUpload() = default;
    ~CHttpPutUpload() override;

    ErrorNo uploadFile(const char* url, const std::wstring& path);
    // PUT of size bytes of an open file from offset (the caller keeps the file).
    ErrorNo uploadRange(const char* url, FILE* file, std::uint64_t offset, std::uint64_t size);
    void setZqSendHeader(const Json::Value& headers);
    void set_block_info(std::uint64_t xid, int bid, const std::string& weak, std::string strong,
                        const std::string& stub, std::uint64_t version);
    void setProgressDelegate(const ProgressDelegate& progress) { m_progress = progress; }
    void setCancelDelegate(const CancelDelegate& cancel);

protected:
    CURLcode _curlSetProtocols() override;
    CURLcode _curlSetDIY() override;

private:
    bool _cancelDelegate();
    ErrorNo send(const char* url);
    static size_t readRange(char* buffer, size_t size, size_t count, void* self);
    static int seekRange(void* self, curl_off_t offset, int origin);

    unsigned m_lowSpeedTime = 300;
    FILE* m_file = nullptr;
    std::int64_t m_fileSize = 0;
    // The part of a caller's file a range PUT sends.
    FILE* m_range = nullptr;
    std::uint64_t m_rangeStart = 0;
    std::uint64_t m_rangeDone = 0;
    ProgressDelegate m_progress;
    CHttpUpload::block_info m_block;  // kept only: no step sends it
};

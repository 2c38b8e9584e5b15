#pragma once
// One HTTP transfer over libcurl's easy interface: set-up steps, the transfer, the mapping of
// its outcome to ErrorNo, failure logs and clean-up.
#include <curl/curl.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProgressType.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CHttpBase {
public:
    static const int CURL_HTTP_DEFAULT_TIMEOUT;
    // One mutex per OpenSSL lock, for the TLS library's locking callback.
    static std::vector<std::unique_ptr<std::mutex>> m_ssl_mutex_array;

    CHttpBase();
    CHttpBase(const CHttpBase& other);
    CHttpBase& operator=(const CHttpBase& other);
    virtual ~CHttpBase();

    // The transfer; returns 0, a transport code or the reply's non-zero "code".
    virtual ErrorNo perform();

    void setTimeout(int ms);
    void setURL(const char* url);
    // Splits the text at every "\n" and appends each piece as a header line.
    void setSendHeader(const char* headers);
    void setCancelDelegate(const CancelDelegate& cancel);
    const std::string& getRecvData() const { return m_recvData; }
    const std::string& getRecvHeader() const { return m_recvHeader; }
    // HTTP status of the running transfer; 0 once perform has returned.
    ErrorNo getHttpCode() const { return static_cast<ErrorNo>(m_httpCode); }
    // KB/s, for the next transfer only (0 = none).
    void setUploadBandWidth(unsigned kbps);
    void setDownLoadBandWidth(unsigned kbps);
    // The URL names a call whose request body never reaches a log.
    bool IsSecurityCallInterface() const;
    // The (path, code) pairs that are expected answers, kept out of the error log.
    bool IsNotRealErrorCallInterface(const ErrorNo& code) const;

    const std::string& getURL() const { return m_url; }
    int getTimeout() const { return m_timeout; }

    static ErrorNo initGlobal();
    static void uninitGlobal();
    static void init_ssl_mutex();
    static void uiinit_sll_metux();
    static void init_ssl_thread_safer();
    static void locking_function(int mode, int n, const char* file, int line);
    static unsigned long thread_id_function();
    static size_t defaultWriteStreamFunc(void* data, size_t size, size_t count, std::string* target);
    static int progressCallback(void* obj, double dltotal, double dlnow, double ultotal, double ulnow);
    static CURLcode sslctx_function(CURL* curl, void* sslctx, void* parm);

protected:
    virtual ErrorNo _initCurl();
    virtual void _cleanUpCurl();
    virtual bool _isUsingHttps();
    virtual CURLcode _curlSetUrlAddress();
    virtual CURLcode _curlSetUploadSpeed();
    virtual CURLcode _curlSetDownloadSpeed();
    virtual CURLcode _curlSetTimeOutMS();
    virtual CURLcode _curlSetSendHeader();
    virtual CURLcode _curlSetProgressFunction();
    virtual CURLcode _curlSetProxy();
    virtual CURLcode _curlSetRecvDataFunction();
    virtual CURLcode _curlSetRecvHeaderFunction();
    virtual CURLcode _curlSetProtocols();
    virtual CURLcode _curlSetDIY();
    virtual std::string getPostData();
    // The reply body parsed for the look at its "code" (in scratch or a member of the
    // subclass); nullptr when the body is no JSON.
    virtual const Json::Value* parseReplyBody(Json::Value& scratch);

    // Appends one line to the header list (also after the list was handed to the transfer).
    void appendHeaderLine(const char* line);

    CURL* m_curl = nullptr;
    std::string m_url;
    curl_slist* m_headerList = nullptr;
    int m_timeout = 60000;
    std::string m_recvData;
    // false when the caller reads the reply body's "code" itself (perform then skips its parse).
    bool m_readBodyCode = true;
    std::string m_recvHeader;
    int m_httpCode = 0;
    CancelDelegate m_cancelDelegate;
    double m_uploadTotal = 0;
    double m_uploaded = 0;
    double m_downloadTotal = 0;
    double m_downloaded = 0;
    double m_uploadRate = 0;
    double m_downloadRate = 0;
    std::string m_cert;
};

// POST of a text body held in memory.
class VAULTLINK_API CHttpPost : public CHttpBase {
public:
    CHttpPost() = default;
    void SetPostData(const std::string& data) { m_postData = data; }

protected:
    CURLcode _curlSetDIY() override;
    std::string getPostData() override { return m_postData; }

    std::string m_postData;
};

namespace HttpLog {

// Text fit for a log: the values of secret members ("token", passwords, keys) at any depth
// replaced by a mask; the rest unchanged. Works on text that is not valid JSON too.
VAULTLINK_API std::string MaskSecrets(const std::string& body);
// Header text fit for a log: values of credential headers masked.
VAULTLINK_API std::string MaskHeaderSecrets(const std::string& headers);
// A body or header text as a log line carries it: masked as above, then capped
// (LogTools::LogInput), so that a secret across the cut is never half shown.
VAULTLINK_API std::string BodyForLog(const std::string& body);
VAULTLINK_API std::string HeadersForLog(const std::string& headers);
extern VAULTLINK_API const char* const kSecretMask;

}  // namespace HttpLog

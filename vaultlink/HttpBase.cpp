/*
 * Sends one HTTP request with libcurl and turns the outcome into an ErrorNo. Callers set the URL,
 * headers and limits on a CHttpBase and call perform, which takes an easy handle, applies the
 * _curlSet steps, runs the transfer and derives the result from curl's error, the HTTP status and
 * the body's "code". A thread keeps one multi handle and one spare easy handle, so later requests
 * can reuse open connections without a lock. Headers and limits last for one perform, as the
 * clean-up drops them. CHttpPost adds its body through _curlSetDIY. Bodies are masked by HttpLog
 * before they are logged.
 */
#include "vaultlink/HttpBase.h"

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/server_api.h"

const int CHttpBase::CURL_HTTP_DEFAULT_TIMEOUT = 1200000;
// Defined above g_httpGlobalState in this file, so it is constructed earlier and still exists when
// that object's destructor clears it.
std::vector<std::unique_ptr<std::mutex>> CHttpBase::m_ssl_mutex_array;

namespace {

// _cleanUpCurl puts this in m_timeout, so an object used again runs with 60 seconds unless
// setTimeout is called in between.
const int kTimeoutAfterTransferMs = 60000;

// Paths whose request bodies never reach a log.
const char* const kSecurityCalls[] = {
    "/v1/xfile/link/update",       "/v1/xfile/link/verify",      "/v1/xfile/link/create",
    "/v1/account/password/modify", "/v1/account/password/reset", "/v1/account/password/set",
    "/v1/account/login",           "/v1/account/signup",         "/v2/xfile/file/transfer/shakehand",
};

// This thread's multi handle, which keeps the connections of its transfers open for the next
// request to the same host, and a spare easy handle. Freed when the thread ends.
struct ThreadCurl {
    CURLM* multi = nullptr;
    bool multi_busy = false;
    CURL* spare = nullptr;
    bool gone = false;  // destroyed: a later transfer of the thread (a static's destructor) keeps nothing
    ~ThreadCurl() {
        if (spare) curl_easy_cleanup(spare);
        if (multi) curl_multi_cleanup(multi);
        spare = nullptr;
        multi = nullptr;
        gone = true;
    }
};

ThreadCurl& ThisThreadCurl() {
    thread_local ThreadCurl curl;
    return curl;
}

// An easy handle in its initial state: the thread's spare when there is one.
CURL* TakeEasy() {
    ThreadCurl& own = ThisThreadCurl();
    CURL* easy = own.spare;
    // Taken out of the slot, so a transfer started from a callback gets a handle of its own.
    own.spare = nullptr;
    if (!easy) return curl_easy_init();
    // The spare still has the options of the last request, including pointers to that object's
    // buffers; the reset drops them, while open connections stay with the multi handle.
    curl_easy_reset(easy);
    return easy;
}

// Keeps a finished easy handle as the thread's spare (or frees it when there is one).
void GiveBackEasy(CURL* easy) {
    ThreadCurl& own = ThisThreadCurl();
    if (own.spare || own.gone)
        curl_easy_cleanup(easy);
    else
        own.spare = easy;
}

// Gives the easy handle back to the thread and frees the header list, leaving both null.
void FreeCurl(CURL*& curl, curl_slist*& headers) {
    if (curl) {
        GiveBackEasy(curl);
        curl = nullptr;
    }
    if (headers) {
        curl_slist_free_all(headers);
        headers = nullptr;
    }
}

// Only these protocols are ever used, also after a redirect.
const char* const kWebProtocols = "http,https";

// Newer libcurl takes the list as text, older releases take a bit mask. The mask branch knows just
// the exact text "https"; any other text means http and https together.
CURLcode SetProtocols(CURL* curl, const char* protocols) {
#if LIBCURL_VERSION_NUM >= 0x075500
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
#else
    long mask = std::strcmp(protocols, "https") == 0 ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS, mask);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, mask);
#endif
}

size_t WriteToString(char* data, size_t size, size_t count, void* target) {
    return CHttpBase::defaultWriteStreamFunc(data, size, count, static_cast<std::string*>(target));
}

int TransferInfo(void* object, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    return CHttpBase::progressCallback(object, static_cast<double>(dltotal), static_cast<double>(dlnow),
                                       static_cast<double>(ultotal), static_cast<double>(ulnow));
}

CURLcode SslContext(CURL* curl, void* sslctx, void* parm) { return CHttpBase::sslctx_function(curl, sslctx, parm); }

// The reader of reply bodies, made once per thread (its set-up costs more than a small reply).
Json::CharReader& BodyReader() {
    thread_local std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        // A second value after the first makes the parse fail instead of being ignored.
        builder["failIfExtra"] = true;
        // Only "code" is read: comments are skipped, not kept.
        builder["collectComments"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

bool StopRequested() { return GLobalData::GetInstance().IsStopRequests(); }

// How long the transfer loop waits for its socket before it looks at the stop of requests again.
const int kStopPollMs = 100;

// One transfer on the thread's multi handle (a multi of its own when a transfer of this thread
// is already running, e.g. one started from a callback), taken off again when the object goes.
class SingleTransfer {
public:
    explicit SingleTransfer(CURL* easy) : m_easy(easy) {
        ThreadCurl& own = ThisThreadCurl();
        // libcurl does not allow a multi handle to be driven from inside its own callbacks, hence
        // the separate one while multi_busy is set. m_shared remembers which kind is in use, so
        // the destructor frees a private multi but just marks the thread's one as idle.
        if (!own.multi_busy && !own.gone) {
            if (!own.multi) own.multi = curl_multi_init();
            m_multi = own.multi;
            m_shared = m_multi != nullptr;
            own.multi_busy = m_shared;
        } else {
            m_multi = curl_multi_init();
        }
        m_added = m_multi && curl_multi_add_handle(m_multi, m_easy) == CURLM_OK;
    }
    ~SingleTransfer() {
        // An easy handle must leave its multi before it is reused or either of them is freed. This
        // has happened by the time RunTransfer returns, so perform can then give the handle back.
        if (m_added) curl_multi_remove_handle(m_multi, m_easy);
        if (m_shared)
            ThisThreadCurl().multi_busy = false;
        else if (m_multi)
            curl_multi_cleanup(m_multi);
    }
    SingleTransfer(const SingleTransfer&) = delete;
    SingleTransfer& operator=(const SingleTransfer&) = delete;

    // Runs the transfer to its end; a stop of requests ends it within kStopPollMs in any phase
    // (name look-up, connect, TLS handshake, waiting for the answer), as the progress callback
    // alone is called only about once a second while nothing moves.
    CURLcode Run() {
        if (!m_added) return CURLE_OUT_OF_MEMORY;
        int running = 1;
        for (;;) {
            if (StopRequested()) return CURLE_ABORTED_BY_CALLBACK;
            // Comes before the poll, so a transfer that is already finished does not wait for up
            // to 100 ms.
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
            if (running == 0) break;
            if (curl_multi_poll(m_multi, nullptr, 0, kStopPollMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
        }
        int queued = 0;
        // The result sits in the multi's message queue and must be read before the destructor
        // removes the easy handle, as removal discards its message.
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) return msg->data.result;
        }
        return CURLE_FAILED_INIT;
    }

private:
    CURL* m_easy;
    CURLM* m_multi = nullptr;
    bool m_shared = false;
    bool m_added = false;
};

CURLcode RunTransfer(CURL* easy) {
    // A request asked for after the stop sends nothing.
    if (StopRequested()) return CURLE_ABORTED_BY_CALLBACK;
    SingleTransfer transfer(easy);
    return transfer.Run();
}

// Library load: global libcurl and TLS state; unload releases it.
struct HttpGlobalState {
    HttpGlobalState() { CHttpBase::initGlobal(); }
    ~HttpGlobalState() { CHttpBase::uninitGlobal(); }
};
HttpGlobalState g_httpGlobalState;

// Members whose values never reach a log.
const char* const kSecretNames[] = {"token", "userPwd", "password", "oldPwd", "newPwd", "key", "clientKey", "serverKey"};

bool IsSecretName(const std::string& name) {
    for (const char* n : kSecretNames) {
        if (platform::AsciiIEquals(name, n)) return true;
    }
    return false;
}

// End of the JSON string starting at text[pos] == '"' (index after the closing quote).
size_t SkipString(const std::string& text, size_t pos, std::string* content) {
    size_t i = pos + 1;
    while (i < text.size()) {
        char c = text[i];
        // An escape takes two characters, so an escaped quote does not end the string; a lone
        // backslash at the end of the text moves i past the end and the loop stops.
        if (c == '\\') {
            if (content && i + 1 < text.size()) content->push_back(text[i + 1]);
            i += 2;
            continue;
        }
        if (c == '"') return i + 1;
        if (content) content->push_back(c);
        ++i;
    }
    return text.size();
}

size_t SkipBlanks(const std::string& text, size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
        ++pos;
    return pos;
}

// End of the JSON value starting at text[pos].
size_t SkipValue(const std::string& text, size_t pos) {
    if (pos >= text.size()) return pos;
    char c = text[pos];
    if (c == '"') return SkipString(text, pos, nullptr);
    if (c == '{' || c == '[') {
        // One counter serves both bracket kinds, and strings are skipped whole so that brackets
        // inside them do not count. For {"a":[1,2]} it goes 1, 2, 1, 0 and the function returns
        // pos + 11.
        int depth = 0;
        size_t i = pos;
        while (i < text.size()) {
            char d = text[i];
            if (d == '"') {
                i = SkipString(text, i, nullptr);
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return text.size();
    }
    size_t i = pos;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != '\n' &&
           text[i] != '\r')
        ++i;
    return i;
}

}  // namespace

namespace HttpLog {

const char* const kSecretMask = "******";

namespace {

// Secret members written inside a JSON string (escaped quotes): \"token\":\"value\".
std::string MaskEscapedMembers(const std::string& text) {
    std::string out = text;
    for (const char* name : kSecretNames) {
        const std::string needle = std::string("\\\"") + name + "\\\"";
        size_t pos = 0;
        while ((pos = out.find(needle, pos)) != std::string::npos) {
            size_t i = SkipBlanks(out, pos + needle.size());
            if (i >= out.size() || out[i] != ':') {
                pos += needle.size();
                continue;
            }
            i = SkipBlanks(out, i + 1);
            size_t begin = i, end = i;
            // A quoted value is replaced between its escaped quotes, so \"key\":\"abc\" becomes
            // \"key\":\"******\"; a bare value, as in \"key\":12, is replaced without adding
            // quotes. i can equal out.size() here, which compare accepts.
            if (out.compare(i, 2, "\\\"") == 0) {
                begin = i + 2;
                end = out.find("\\\"", begin);
                if (end == std::string::npos) end = out.size();
            } else {
                while (end < out.size() && out[end] != ',' && out[end] != '}' && out[end] != '\\') ++end;
            }
            out.replace(begin, end - begin, HttpLog::kSecretMask);
            pos = begin + std::strlen(HttpLog::kSecretMask);
        }
    }
    return out;
}

}  // namespace

// Copies the body and swaps the value of a secret member for a quoted mask, whatever its type:
// {"token":"ab","n":1} becomes {"token":"******","n":1}, and "key":12 becomes "key":"******".
// Walking from string to string keeps quotes and colons inside values from being taken for
// members. The last pass handles JSON kept as text inside a string.
std::string MaskSecrets(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            out.push_back(body[i++]);
            continue;
        }
        std::string name;
        size_t end = SkipString(body, i, &name);
        out.append(body, i, end - i);
        i = end;
        if (!IsSecretName(name)) continue;
        size_t colon = SkipBlanks(body, i);
        // A string that is not followed by a colon is a value, such as "token" in
        // {"type":"token"}, and was copied already.
        if (colon >= body.size() || body[colon] != ':') continue;
        size_t value = SkipBlanks(body, colon + 1);
        out.append(body, i, value - i);
        if (value >= body.size()) {
            i = value;
            continue;
        }
        size_t valueEnd = SkipValue(body, value);
        out.append("\"").append(kSecretMask).append("\"");
        i = valueEnd;
    }
    return MaskEscapedMembers(out);
}

// Works line by line and keeps the line breaks. "cookie: a=b" becomes "cookie:******", as all text
// after the colon is replaced; "token:" with nothing after it stays.
std::string MaskHeaderSecrets(const std::string& headers) {
    static const char* const kNames[] = {"x-auth-token", "token", "authorization", "cookie"};
    std::string out;
    size_t start = 0;
    while (start <= headers.size()) {
        size_t nl = headers.find('\n', start);
        std::string line = headers.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            for (const char* n : kNames) {
                if (platform::AsciiIEquals(name, n) && colon + 1 < line.size()) {
                    line = line.substr(0, colon + 1) + kSecretMask;
                    break;
                }
            }
        }
        out += line;
        if (nl == std::string::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string BodyForLog(const std::string& body) { return LogTools::LogInput(MaskSecrets(body)); }

std::string HeadersForLog(const std::string& headers) { return LogTools::LogInput(MaskHeaderSecrets(headers)); }

}  // namespace HttpLog

CHttpBase::CHttpBase() {
    // Seconds to milliseconds with a floor of 30: a configured 10 gives 30000 and 45 gives 45000.
    m_timeout = static_cast<int>(std::max<std::uint32_t>(GLobalData::GetInstance().GetDefaultAPITimeOut(), 30) * 1000);
}

// Assignment frees m_curl and m_headerList first, so both have to be null before the body runs.
CHttpBase::CHttpBase(const CHttpBase& other) { *this = other; }

CHttpBase& CHttpBase::operator=(const CHttpBase& other) {
    // Without this test, FreeCurl would free the very list that is copied next.
    if (this == &other) return *this;
    FreeCurl(m_curl, m_headerList);
    // A deep copy, since each object frees its own list. The easy handle is not shared either:
    // m_curl stays null until perform.
    for (curl_slist* item = other.m_headerList; item; item = item->next) m_headerList = curl_slist_append(m_headerList, item->data);
    m_url = other.m_url;
    m_timeout = other.m_timeout;
    m_recvData = other.m_recvData;
    m_recvHeader = other.m_recvHeader;
    m_httpCode = other.m_httpCode;
    m_cancelDelegate = other.m_cancelDelegate;
    m_uploadTotal = other.m_uploadTotal;
    m_uploaded = other.m_uploaded;
    m_downloadTotal = other.m_downloadTotal;
    m_downloaded = other.m_downloaded;
    m_uploadRate = other.m_uploadRate;
    m_downloadRate = other.m_downloadRate;
    m_cert = other.m_cert;
    return *this;
}

CHttpBase::~CHttpBase() { FreeCurl(m_curl, m_headerList); }

void CHttpBase::setTimeout(int ms) { m_timeout = ms; }

void CHttpBase::setURL(const char* url) { m_url = url ? url : ""; }

// Splits at line breaks and skips empty pieces, so "A: 1\nB: 2\n" adds two headers to those
// already set.
void CHttpBase::setSendHeader(const char* headers) {
    if (!headers || !*headers) return;
    std::string text(headers);
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!piece.empty()) appendHeaderLine(piece.c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

void CHttpBase::appendHeaderLine(const char* line) {
    // On failure libcurl returns null and leaves the old list as it was, so m_headerList is not
    // overwritten before the check.
    curl_slist* list = curl_slist_append(m_headerList, line);
    if (!list) return;
    bool fresh = m_headerList == nullptr;
    m_headerList = list;
    // Later lines join the same list, whose head the handle already has, so the option is needed
    // for the first line only.
    if (fresh && m_curl) curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headerList);
}

void CHttpBase::setCancelDelegate(const CancelDelegate& cancel) { m_cancelDelegate = cancel; }

void CHttpBase::setUploadBandWidth(unsigned kbps) { m_uploadRate = kbps; }

void CHttpBase::setDownLoadBandWidth(unsigned kbps) { m_downloadRate = kbps; }

bool CHttpBase::IsSecurityCallInterface() const {
    for (const char* path : kSecurityCalls) {
        if (m_url.find(path) != std::string::npos) return true;
    }
    return false;
}

// These codes are ordinary answers of the two calls: perform still returns them, but reports them
// as errors just when debug logging is on.
bool CHttpBase::IsNotRealErrorCallInterface(const ErrorNo& code) const {
    if (m_url.find(server_api::file_match_api) != std::string::npos && code == Err_Item_Not_Matched) return true;
    if (m_url.find(server_api::file_upload_diff_api) != std::string::npos && code == FILE_BLOCK_EXISTS) return true;
    return false;
}

// The result is settled in stages. A curl error decides alone and the body is not read. Otherwise
// the status gives a first result: 200 means no error, 400 has its own code, other values from 201
// to 599 are a transfer error. With m_readBodyCode set, a non-zero integer "code" in the body then
// replaces it, so status 500 with {"code":7} returns 7, while a code of 0 leaves the status result
// standing.
ErrorNo CHttpBase::perform() {
    ErrorNo result = _initCurl();
    CURLcode code = CURLE_FAILED_INIT;
    if (m_curl) {
        _curlSetUrlAddress();
        _curlSetUploadSpeed();
        _curlSetDownloadSpeed();
        _curlSetTimeOutMS();
        _curlSetRecvDataFunction();
        _curlSetRecvHeaderFunction();
        _curlSetProtocols();
        _curlSetProxy();
        _curlSetProgressFunction();
        _curlSetSendHeader();
        _curlSetDIY();
        // Keeps libcurl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        code = RunTransfer(m_curl);
    }
    // For these paths the request body and the curl error text stay out of the log lines below.
    const bool security = IsSecurityCallInterface();
    if (code != CURLE_OK) {
        LogTools::WriteLogA("CHttpBase::perform执行完毕，请求的URL=【%s】，curl_easy_perform返回值=%d", m_url.c_str(),
                            static_cast<int>(code));
        std::string line = m_url + "  接口发生错误  " + "CURL_ERROR：" + IntToStringA(static_cast<int>(code));
        if (!security) {
            line += std::string("（") + curl_easy_strerror(code) + ")";
            line += ",post data=" + HttpLog::BodyForLog(getPostData());
        }
        line += std::string(",超时时间：") + "time_out_seconds：" + IntToStringA(m_timeout / 1000);
        // Passed as an argument, not as the format, because the URL and body may contain percent
        // signs.
        LogTools::WriteLogA("%s", line.c_str());
        switch (code) {
            case CURLE_ABORTED_BY_CALLBACK:
                result = Err_UserCancel;
                LogTools::WriteLogA("用户取消");
                break;
            case CURLE_COULDNT_CONNECT:
                result = Err_Connect;
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
                result = Err_ResolveHost;
                break;
            case CURLE_OPERATION_TIMEDOUT:
                result = Err_TimeOut;
                break;
            default:
                result = Err_Transfer;
                break;
        }
    } else {
        long status = 0;
        // Has to be asked before _cleanUpCurl gives the handle away.
        CURLcode info = curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        if (info != CURLE_OK) {
            LogTools::WriteLogA("curl_easy_getinfo 返回%d,返回body数据为:【%s】", static_cast<int>(info),
                                HttpLog::BodyForLog(m_recvData).c_str());
            result = Err_NoHttpStatus;
        } else {
            m_httpCode = static_cast<int>(status);
            if (status < 200 || status > 599) {
                // Not a final answer of the service: whatever the body says, the transfer failed.
                LogTools::WriteLogA("CURLINFO_RESPONSE_CODE = %d,返回body数据为:【%s】", static_cast<int>(status),
                                    HttpLog::BodyForLog(m_recvData).c_str());
                // Emptying the body also skips the check of its "code" further down, so
                // Err_Transfer stands.
                m_recvData.clear();
                result = Err_Transfer;
            } else if (status == 400) {
                LogTools::WriteLogA("CURLINFO_RESPONSE_CODE = 400");
                result = Err_HttpStatus400;
            } else if (status != 200) {
                LogTools::WriteLogA("CURLINFO_RESPONSE_CODE = %d,返回body数据为:【%s】", static_cast<int>(status),
                                    HttpLog::BodyForLog(m_recvData).c_str());
                result = Err_Transfer;
            }
        }
        if (m_readBodyCode && !m_recvData.empty()) {
            Json::Value scratch;
            const Json::Value* parsed = parseReplyBody(scratch);
            // A JSON null or an object is acceptable; other JSON, such as an array, is logged, and
            // the result from the status stays.
            if (!parsed || !(parsed->isNull() || parsed->isObject())) {
                LogTools::WriteLogA("接口【%s】返回数据错误 :%s", m_url.c_str(), HttpLog::BodyForLog(m_recvData).c_str());
            } else if (parsed->isObject()) {
                const Json::Value& bodyCode = (*parsed)["code"];
                // A missing member reads as null and fails the type test, as does a text such as
                // "7". isInt keeps asInt from throwing on a number outside the int range.
                if (bodyCode.type() == Json::intValue && bodyCode.isInt() && bodyCode.asInt() != 0) {
                    result = static_cast<ErrorNo>(bodyCode.asInt());
                    if (GLobalData::GetInstance().EnableDebugLog() || !IsNotRealErrorCallInterface(result)) {
                        std::string line = m_url + "  接口返回数据错误  " + HttpLog::BodyForLog(m_recvData);
                        if (!security) line += ",post data=" + HttpLog::BodyForLog(getPostData());
                        line += "\n------------------!!!--------------------";
                        LOG_ERROR_REPORT_A(line);
                    }
                }
            }
        }
    }
    _cleanUpCurl();
    return result;
}

// The pointer may lead into scratch, so the caller must keep scratch alive while using it. Null
// stands for text that does not parse; jsoncpp throws on nesting beyond its limit, and that counts
// the same.
const Json::Value* CHttpBase::parseReplyBody(Json::Value& scratch) {
    std::string errors;
    try {
        if (BodyReader().parse(m_recvData.data(), m_recvData.data() + m_recvData.size(), &scratch, &errors))
            return &scratch;
    } catch (const std::exception&) {
    }
    return nullptr;
}

ErrorNo CHttpBase::_initCurl() {
    m_curl = TakeEasy();
    if (!m_curl) return Err_NoCurlHandle;
    SetProtocols(m_curl, kWebProtocols);
    return Err_None;
}

void CHttpBase::_cleanUpCurl() {
    FreeCurl(m_curl, m_headerList);
    m_uploadTotal = m_uploaded = m_downloadTotal = m_downloaded = 0;
    // After a transfer the rate fields can hold measured speeds, so clearing them keeps those from
    // acting as limits in the next perform.
    m_uploadRate = m_downloadRate = 0;
    m_httpCode = 0;
    m_timeout = kTimeoutAfterTransferMs;
}

bool CHttpBase::_isUsingHttps() { return m_url.compare(0, 8, "https://") == 0; }

CURLcode CHttpBase::_curlSetUrlAddress() { return curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str()); }

CURLcode CHttpBase::_curlSetUploadSpeed() {
    if (m_uploadRate <= 0) return CURLE_OK;
    // The limit is given in units of 1024 bytes per second: 100 becomes 102400. A rate of 0 sets
    // no limit.
    return curl_easy_setopt(m_curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(m_uploadRate * 1024));
}

CURLcode CHttpBase::_curlSetDownloadSpeed() {
    if (m_downloadRate <= 0) return CURLE_OK;
    return curl_easy_setopt(m_curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(m_downloadRate * 1024));
}

CURLcode CHttpBase::_curlSetTimeOutMS() {
    // Limits the whole transfer, from name look-up to the last byte; 0 means no limit to libcurl.
    return curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout));
}

CURLcode CHttpBase::_curlSetSendHeader() { return curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headerList); }

CURLcode CHttpBase::_curlSetProgressFunction() {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    if (rc != CURLE_OK) return rc;
    rc = curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
}

CURLcode CHttpBase::_curlSetProxy() { return CURLE_OK; }

CURLcode CHttpBase::_curlSetRecvDataFunction() {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &WriteToString);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_recvData);
}

CURLcode CHttpBase::_curlSetRecvHeaderFunction() {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &WriteToString);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &m_recvHeader);
}

CURLcode CHttpBase::_curlSetProtocols() {
    if (!_isUsingHttps()) return CURLE_OK;
    // Kept in a member because libcurl stores the CURLOPT_SSL_CTX_DATA pointer as it is; m_cert
    // must not change until the transfer ends.
    m_cert = GLobalData::GetInstance().GetCertFile();
    CURLcode rc;
    if (m_cert.empty()) {
        // The system's trust store.
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK) return rc;
        return curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_SSLCERTTYPE, "PEM")) != CURLE_OK) return rc;
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK) return rc;
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK) return rc;
    if (m_cert.find("-----BEGIN") == std::string::npos) {
        // A path of a PEM file: the CA set of the transfer.
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_cert.c_str())) != CURLE_OK) return rc;
        // Without this, a default certificate folder built into libcurl could add its CAs to the
        // set.
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_CAPATH, nullptr)) != CURLE_OK) return rc;
    } else {
        // The certificate text is the one trusted CA.
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_CAINFO, nullptr)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_CAPATH, nullptr)) != CURLE_OK) return rc;
        // libcurl calls SslContext when it sets up TLS during the transfer, and the text is parsed
        // then.
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_SSL_CTX_FUNCTION, &SslContext)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_SSL_CTX_DATA, m_cert.c_str())) != CURLE_OK) return rc;
    }
    // Narrows what _initCurl allowed, so a redirect cannot lead to plain http.
    return SetProtocols(m_curl, "https");
}

CURLcode CHttpBase::_curlSetDIY() { return CURLE_OK; }

std::string CHttpBase::getPostData() { return std::string(); }

ErrorNo CHttpBase::initGlobal() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return Err_NoCurlHandle;
    init_ssl_thread_safer();
    return Err_None;
}

void CHttpBase::uninitGlobal() {
    // libcurl goes first, while the locks it may still use through OpenSSL exist.
    curl_global_cleanup();
    uiinit_sll_metux();
}

void CHttpBase::init_ssl_mutex() {
    try {
        int count = CRYPTO_num_locks();
        std::vector<std::unique_ptr<std::mutex>> locks;
        for (int i = 0; i < count; ++i) locks.emplace_back(new std::mutex);
        // Filled aside and swapped in whole; if memory runs out the array ends up empty, never
        // half filled, and locking_function then does nothing.
        m_ssl_mutex_array.swap(locks);
    } catch (const std::bad_alloc&) {
        m_ssl_mutex_array.clear();
    }
}

void CHttpBase::uiinit_sll_metux() { m_ssl_mutex_array.clear(); }

void CHttpBase::init_ssl_thread_safer() {
    init_ssl_mutex();
    // OpenSSL 1.1 and later lock by themselves; these are no-ops there.
    CRYPTO_set_locking_callback(locking_function);
    CRYPTO_set_id_callback(thread_id_function);
}

void CHttpBase::locking_function(int mode, int n, const char* file, int line) {
    if (n < 0 || static_cast<size_t>(n) >= m_ssl_mutex_array.size()) return;
    // Bit 0 is OpenSSL's CRYPTO_LOCK flag; a call without it releases the lock.
    if (mode & 1) {
        m_ssl_mutex_array[n]->lock();
    } else {
        m_ssl_mutex_array[n]->unlock();
    }
}

unsigned long CHttpBase::thread_id_function() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

// libcurl takes a return value other than the number of bytes given as a failure and ends the
// transfer. Running out of memory is reported that way because a C++ exception must not pass
// through libcurl's C code.
size_t CHttpBase::defaultWriteStreamFunc(void* data, size_t size, size_t count, std::string* target) {
    size_t bytes = size * count;
    try {
        target->append(static_cast<const char*>(data), bytes);
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which perform turns into
// Err_UserCancel. The stop of all requests is looked at before the object's own delegate. The
// measured speeds, in bytes per second, overwrite the rate fields; the limits taken from them were
// handed to libcurl before the start.
int CHttpBase::progressCallback(void* obj, double dltotal, double dlnow, double ultotal, double ulnow) {
    CHttpBase* self = static_cast<CHttpBase*>(obj);
    self->m_downloadTotal = dltotal;
    self->m_downloaded = dlnow;
    self->m_uploadTotal = ultotal;
    self->m_uploaded = ulnow;
    curl_off_t speed = 0;
    if (self->m_curl && curl_easy_getinfo(self->m_curl, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK)
        self->m_downloadRate = static_cast<double>(speed);
    speed = 0;
    if (self->m_curl && curl_easy_getinfo(self->m_curl, CURLINFO_SPEED_UPLOAD_T, &speed) == CURLE_OK)
        self->m_uploadRate = static_cast<double>(speed);
    if (StopRequested()) return 1;
    if (self->m_cancelDelegate) return self->m_cancelDelegate() ? -1 : 0;
    return 0;
}

CURLcode CHttpBase::sslctx_function(CURL* curl, void* sslctx, void* parm) {
    const char* text = static_cast<const char*>(parm);
    if (!text || !sslctx) return CURLE_SSL_CACERT_BADFILE;
    // Length -1 reads up to the terminating zero. The BIO does not copy the text.
    BIO* bio = BIO_new_mem_buf(text, -1);
    if (!bio) return CURLE_SSL_CACERT_BADFILE;
    // Reads the first certificate of the text; any further ones are not added.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    CURLcode rc = CURLE_SSL_CACERT_BADFILE;
    if (cert) {
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
        // The store takes its own reference, so cert is freed below in either case.
        if (store && X509_STORE_add_cert(store, cert) == 1) rc = CURLE_OK;
        X509_free(cert);
    }
    BIO_free(bio);
    return rc;
}

// CURLOPT_POSTFIELDS does not copy the body, so m_postData must stay unchanged until the transfer
// ends. The explicit size lets it contain zero bytes, which libcurl would otherwise take for its
// end.
CURLcode CHttpPost::_curlSetDIY() {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    if (rc != CURLE_OK) return rc;
    rc = curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_postData.size()));
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_postData.c_str());
}

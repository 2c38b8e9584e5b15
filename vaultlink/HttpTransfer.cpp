/*
 * Moves file contents over HTTP with libcurl: downloads by POST or GET into a file, uploads by
 * POST or PUT from one, and a GET whose reply stays in memory until it is written out. A public
 * call puts its path, limits and counters into members, opens the file where it needs one, and
 * runs perform. The base class's set-up steps reach the overrides here, which register static
 * callbacks with the object or its buffer as context. So that state must be ready before perform
 * and stay untouched until it returns, and one object serves one transfer at a time. Progress is
 * reported from inside the cancel test.
 */
#include "vaultlink/HttpTransfer.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "vaultlink/GLobalData.h"

namespace {

const long kConnectTimeoutSeconds = 10;
const long kLowSpeedBytesPerSecond = 512;
// Receive buffer of a file download (libcurl's default is 16 KiB).
const long kBodyPieceBytes = 256 * 1024;

// The path is converted to UTF-8 for fopen. An empty result, from an empty path for instance,
// gives nullptr just like a failed open, so callers have one case to test.
FILE* OpenFile(const std::wstring& path, const char* mode) {
    std::string narrow = UnicodeToUtf8(path);
    if (narrow.empty()) return nullptr;
    return std::fopen(narrow.c_str(), mode);
}

// Takes the pointer by reference and nulls it, so that the destructors can close again after a
// finished call without closing the same file twice.
void CloseFile(FILE*& file) {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

// Writes a piece of a body to the file unless the body grows past its limit; 0 (which ends
// the transfer) when it would.
size_t WriteWithinLimit(char* data, size_t size, size_t count, FILE* file, std::uint64_t limit,
                        std::uint64_t& written, bool& too_long) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
    // The first test keeps limit - bytes from wrapping, and comparing against that difference
    // avoids the overflow that written + bytes could have. With limit 100 and written 90, a piece
    // of 10 passes (90 > 90 is false) and fills the limit exactly; a piece of 11 is refused (90 >
    // 89) and none of it is written.
    if (bytes > limit || written > limit - bytes) {
        too_long = true;
        return 0;
    }
    if (!file) return 0;
    // A short write, such as on a full disk, returns fewer bytes than libcurl offered, which it
    // takes as a write error. too_long stays false then, so callers can tell this from a body over
    // the limit.
    const size_t done = std::fwrite(data, 1, static_cast<size_t>(bytes), file);
    written += done;
    return done;
}

size_t ReadFromBuffer(char* buffer, size_t size, size_t count, void* source) {
    return CHttpUpload::_readDataFunction(buffer, size, count, source);
}

// Finds the size by seeking to the end and leaves the position at the start, which the callers
// rely on when they read from byte 0 afterwards. A file that cannot be sought gives -1.
std::int64_t FileSize(FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    return size;
}

// The cancel test of the POST transfers: the progress goes to its delegate (answer ignored),
// then the caller's cancel delegate decides.
bool ReportThenAskCancel(const ProgressDelegate& progress, ProgressType kind, double total, double done, double rate,
                         const CancelDelegate& cancel) {
    if (progress) progress(kind, total, done, rate);
    return cancel ? cancel() : false;
}

// Bounds a transfer by its progress rather than its total length: 10 seconds to connect, then
// failure once the speed stays below 512 bytes per second for the given number of seconds. A large
// file on a slow but steady line is not cut off by this. With 0 seconds libcurl makes no speed
// test.
CURLcode SetLowSpeed(CURL* curl, unsigned seconds) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    if (rc != CURLE_OK) return rc;
    rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
}

// Redirects are followed, but only this often: a loop ends long before the time-out.
const long kMaxRedirects = 5;

// With the limit of 5, a sixth redirect makes the transfer fail instead of being followed.
CURLcode FollowRedirects(CURL* curl) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CHttpDownload

CHttpDownload::CHttpDownload(const std::string& postData) : m_downloadPostData(postData) {}

CHttpDownload::~CHttpDownload() { CloseFile(m_file); }

// Takes only the target path, so the URL must be set beforehand; the check that keeps a request
// body out of the log depends on it too. An existing file is emptied on opening, and after a
// failure the bytes received so far remain at the path.
ErrorNo CHttpDownload::Download(const std::wstring& path) {
    m_path = path;
    m_file = OpenFile(path, "w+b");
    if (!m_file) return Err_Local_FileSystem;
    // Both are reset for each call, otherwise a second download with the same object would count
    // on from the first and hit the limit early.
    m_bodyBytes = 0;
    m_bodyTooLong = false;
    SetPostData(m_downloadPostData);
    if (!IsSecurityCallInterface())
        LogTools::WriteLogA("CHttpDownload: PostData=%s", HttpLog::BodyForLog(m_downloadPostData).c_str());
    ErrorNo result = perform();
    CloseFile(m_file);
    // perform sees an oversized body only as a write error caused by the callback's 0, so the flag
    // is read afterwards and replaces that result with Err_DataInvalid.
    if (m_bodyTooLong) {
        LogTools::WriteLogA("CHttpDownload: 返回数据超过%llu字节", static_cast<unsigned long long>(m_maxBodyBytes));
        return Err_DataInvalid;
    }
    return result;
}

size_t CHttpDownload::writeBounded(char* data, size_t size, size_t count, void* self) {
    CHttpDownload* me = static_cast<CHttpDownload*>(self);
    return WriteWithinLimit(data, size, count, me->m_file, me->m_maxBodyBytes, me->m_bodyBytes, me->m_bodyTooLong);
}

// Keeps the caller's delegate aside and installs IsCancel in its place. That is also the way
// progress gets out: setProgressDelegate merely stores its delegate, so a caller who wants
// progress has to call this as well, if need be with an empty delegate.
void CHttpDownload::setCancelDelegate(const CancelDelegate& cancel) {
    m_userCancel = cancel;
    CHttpBase::setCancelDelegate([this]() { return IsCancel(); });
}

void CHttpDownload::setProgressDelegate(const ProgressDelegate& progress) { m_progress = progress; }

bool CHttpDownload::IsCancel() {
    return ReportThenAskCancel(m_progress, Progress_Download, m_downloadTotal, m_downloaded, m_downloadRate,
                               m_userCancel);
}

size_t CHttpDownload::file_write_callback(void* data, size_t size, size_t count, void* file) {
    if (!file) return 0;
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// Sends the reply body to the file instead of to memory. The two options belong together:
// writeBounded casts the WRITEDATA pointer back to CHttpDownload, so it must be this object and
// nothing else.
CURLcode CHttpDownload::_curlSetRecvDataFunction() {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CHttpDownload::writeBounded);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
}

// ---------------------------------------------------------------------------------------------
// CHttpUpload

CHttpUpload::CHttpUpload() = default;

CHttpUpload::~CHttpUpload() {
    CloseFile(m_file);
    if (m_form) curl_mime_free(m_form);
}

// Sends the file as the raw POST body. The whole content is loaded before perform, because
// _curlSetDIY announces the length from m_body and the read callback serves from it. An empty file
// goes out as a body of length 0.
ErrorNo CHttpUpload::uploadFile(const char* url, const std::wstring& path, unsigned lowSpeedTime) {
    m_lowSpeedTime = lowSpeedTime;
    m_path = path;
    m_isForm = false;
    m_file = OpenLocalFileNoFollow(path);
    if (!m_file) {
        LogTools::WriteLogA("uploadFile 出错，源文件【%s】打开失败", UnicodeToUtf8(path).c_str());
        return Err_Local_FileSystem;
    }
    // The body is the file's bytes (a block file of at most 4 MiB), handed out from memory.
    m_body.data.clear();
    m_body.offset = 0;
    std::int64_t size = FileSize(m_file);
    if (size > 0) {
        // A size for which no memory can be had makes resize throw; that is turned into the same
        // error as a file that does not open, so no exception leaves the call.
        try {
            m_body.data.resize(static_cast<size_t>(size));
        } catch (const std::exception&) {
            CloseFile(m_file);
            LogTools::WriteLogA("uploadFile 出错，源文件【%s】打开失败", UnicodeToUtf8(path).c_str());
            return Err_Local_FileSystem;
        }
        size_t got = std::fread(&m_body.data[0], 1, m_body.data.size(), m_file);
        // If the file shrank after it was measured, the buffer is cut to what was really read, so
        // the announced length still matches the bytes held.
        m_body.data.resize(got);
    }
    setURL(url);
    ErrorNo result = perform();
    CloseFile(m_file);
    m_body.data.clear();
    if (result != Err_None) LogTools::WriteLogA("uploadFile 错误，error = %d", static_cast<int>(result));
    return result;
}

// Sends the file as a multipart form. It is not opened or loaded here: libcurl gets the UTF-8 name
// in _curlSetDIY and reads the file itself while sending.
ErrorNo CHttpUpload::uploadForm(const char* url, const std::wstring& path, unsigned lowSpeedTime) {
    m_lowSpeedTime = lowSpeedTime;
    m_path = path;
    m_formPath = UnicodeToUtf8(path);
    m_isForm = true;
    setURL(url);
    return perform();
}

void CHttpUpload::SetUploadSendHeader(const std::string& headers) { setSendHeader(headers.c_str()); }

// Stores the values that make_chrunked_buffer writes into its prefix, so it has to be called
// before that.
void CHttpUpload::set_block_info(std::uint64_t xid, int bid, const std::string& weak, std::string strong,
                                 const std::string& stub, std::uint64_t version) {
    LogTools::WriteLogA("set_block_info调用md5=%s", weak.c_str());
    m_block = {xid, bid, weak, std::move(strong), stub, version};
}

void CHttpUpload::setCancelDelegate(const CancelDelegate& cancel) {
    m_userCancel = cancel;
    CHttpBase::setCancelDelegate([this]() { return IsCancel(); });
}

void CHttpUpload::setProgressDelegate(const ProgressDelegate& progress) { m_progress = progress; }

bool CHttpUpload::IsCancel() {
    return ReportThenAskCancel(m_progress, Progress_Upload, m_uploadTotal, m_uploaded, m_uploadRate, m_userCancel);
}

// Hands out the buffer piece by piece, with offset as the only memory between calls. For 10 bytes
// and room for 4, successive calls return 4, 4, 2 and then 0, which tells libcurl that the body
// has ended.
size_t CHttpUpload::_readDataFunction(char* buffer, size_t size, size_t count, void* blockBuffer) {
    block_buffer* source = static_cast<block_buffer*>(blockBuffer);
    size_t wanted = size * count;
    if (!source || wanted == 0 || source->offset >= source->data.size()) return 0;
    size_t n = std::min(wanted, source->data.size() - source->offset);
    std::memcpy(buffer, source->data.data() + source->offset, n);
    source->offset += n;
    return n;
}

// Builds one text line of block details, ended by CRLF, followed directly by the file's bytes. The
// checksum is written in decimal but the size in hexadecimal without a prefix, so 4096 bytes give
// "size=1000". The buffer is changed only after the whole file has been read; on a null file, a
// failed seek or a short read it keeps its old content.
bool CHttpUpload::make_chrunked_buffer(FILE* file, block_buffer& buffer) {
    if (!file) return false;
    std::int64_t size = FileSize(file);
    if (size < 0) return false;
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0 && std::fread(&bytes[0], 1, bytes.size(), file) != bytes.size()) return false;
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    char hexSize[32];
    std::snprintf(hexSize, sizeof(hexSize), "%" PRIx64, static_cast<std::uint64_t>(size));
    buffer.data = "VANTOR_API_BLOCK;bid=" + IntToStringA(m_block.bid) + ";crc=" + UInt64ToStringA(crc.checksum()) +
                  ";weak=" + m_block.weak + ";strong=" + m_block.strong + ";version=" +
                  UInt64ToStringA(m_block.version) + ";stub=" + m_block.stub + ";xid=" + UInt64ToStringA(m_block.xid) +
                  ";size=" + hexSize + "\r\n" + bytes;
    buffer.offset = 0;
    return true;
}

CURLcode CHttpUpload::_curlSetDIY() {
    CURLcode rc = SetLowSpeed(m_curl, m_lowSpeedTime);
    if (rc != CURLE_OK) return rc;
    if (!m_isForm) {
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_POST, 1L)) != CURLE_OK) return rc;
        // No POSTFIELDS pointer is set, so libcurl pulls the body through the read callback, and
        // this length tells it how much to expect.
        rc = curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.data.size()));
        if (rc != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &ReadFromBuffer)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_READDATA, &m_body)) != CURLE_OK) return rc;
        // A header name with nothing after the colon makes libcurl leave out the header it would
        // add by itself. Here that drops the form content type of a POST, the default Accept, and
        // Expect, which could hold the body back until the server answers 100 Continue.
        appendHeaderLine("Content-Type:");
        appendHeaderLine("Accept:");
        appendHeaderLine("Expect:");
        return CURLE_OK;
    }
    // A form left from an earlier set-up is released first, so that the new handle does not leak
    // it. If curl_mime_init fails, m_form becomes null and the clean-up has nothing to free twice.
    if (m_form) curl_mime_free(m_form);
    m_form = curl_mime_init(m_curl);
    if (!m_form) return CURLE_OUT_OF_MEMORY;
    curl_mimepart* part = curl_mime_addpart(m_form);
    if (!part) return CURLE_OUT_OF_MEMORY;
    if ((rc = curl_mime_name(part, "FileCont")) != CURLE_OK) return rc;
    if ((rc = curl_mime_filedata(part, m_formPath.c_str())) != CURLE_OK) return rc;
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, m_form)) != CURLE_OK) return rc;
    appendHeaderLine("Content-Type: multipart/form-data");
    appendHeaderLine("Accept:");
    appendHeaderLine("Expect:");
    return CURLE_OK;
}

// The form is freed after the base clean-up because libcurl needs it for as long as the transfer
// may use it. Nulling the pointer keeps the destructor from freeing it again.
void CHttpUpload::_cleanUpCurl() {
    CHttpPost::_cleanUpCurl();
    if (m_form) {
        curl_mime_free(m_form);
        m_form = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// CHttpGetRequest

ErrorNo CHttpGetRequest::perform() { return CHttpBase::perform(); }

// The time-out comes in seconds while setTimeout takes milliseconds, so 30 becomes 30000. A null
// or empty URL is refused before any member changes.
ErrorNo CHttpGetRequest::requestURL(const char* url, unsigned timeoutSeconds) {
    if (!url || !*url) return Err_BadParam;
    setURL(url);
    setTimeout(static_cast<int>(timeoutSeconds * 1000));
    return perform();
}

// Saves the reply held in memory from the last request. An empty reply counts as failure and is
// caught before opening, so an existing file at the path is not emptied for it.
bool CHttpGetRequest::write_file(const std::wstring& path) {
    const std::string& body = getRecvData();
    if (body.empty()) {
        LogTools::WriteLogA("CHttpGetRequest::write_file失败,getRecvData返回空字符串");
        return false;
    }
    FILE* file = OpenFile(path, "wb");
    if (!file) {
        LogTools::WriteLogA("%s 创建失败", UnicodeToUtf8(path).c_str());
        return false;
    }
    bool ok = std::fwrite(body.data(), 1, body.size(), file) == body.size();
    // Closing flushes buffered bytes, so a full disk may show up only here and the result has to
    // count. fclose stands before && so that the file is closed even when the write already
    // failed.
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

CURLcode CHttpGetRequest::_curlSetDIY() {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    if (rc != CURLE_OK) return rc;
    return FollowRedirects(m_curl);
}

// ---------------------------------------------------------------------------------------------
// CHttpGetDownload

CHttpGetDownload::~CHttpGetDownload() { CloseFile(m_file); }

void CHttpGetDownload::setZqSendHeader(const Json::Value* headers) {
    if (!headers || !headers->isObject()) return;
    // getMemberNames is in ascending order.
    for (const std::string& name : headers->getMemberNames()) {
        std::string value;
        // asString throws for arrays and objects, which have no text form; such a member becomes a
        // header line with an empty value and the remaining headers are still added.
        try {
            value = (*headers)[name].asString();
        } catch (const std::exception&) {
            value.clear();
        }
        appendHeaderLine((name + ": " + value).c_str());
    }
}

// Works like CHttpDownload::Download, with a GET and the URL given in the call. m_lowSpeedTime
// must be stored before perform, since _curlSetDIY reads it during set-up.
ErrorNo CHttpGetDownload::downloadFile(const char* url, const std::wstring& path, unsigned lowSpeedTime) {
    m_lowSpeedTime = lowSpeedTime;
    m_file = OpenFile(path, "w+b");
    if (!m_file) return Err_Local_FileSystem;
    m_bodyBytes = 0;
    m_bodyTooLong = false;
    setURL(url);
    ErrorNo result = perform();
    CloseFile(m_file);
    if (m_bodyTooLong) {
        LogTools::WriteLogA("CHttpGetDownload: 返回数据超过%llu字节", static_cast<unsigned long long>(m_maxBodyBytes));
        return Err_DataInvalid;
    }
    return result;
}

size_t CHttpGetDownload::writeBounded(char* data, size_t size, size_t count, void* self) {
    CHttpGetDownload* me = static_cast<CHttpGetDownload*>(self);
    const size_t done =
        WriteWithinLimit(data, size, count, me->m_file, me->m_maxBodyBytes, me->m_bodyBytes, me->m_bodyTooLong);
    // The sink gets exactly the bytes that reached the file, in the same order, and nothing of a
    // refused piece. It sees them while the transfer is running, so a transfer that fails later
    // has already fed it part of the body.
    if (done > 0 && me->m_sink) me->m_sink(data, done);
    return done;
}

void CHttpGetDownload::setCancelDelegate(const CancelDelegate& cancel) {
    CHttpBase::setCancelDelegate([this]() { return _cancelDelegate(); });
}

// Here the progress delegate's own answer decides whether to stop, unlike in the POST transfers,
// which ignore it. Without a progress delegate the transfer runs on.
bool CHttpGetDownload::_cancelDelegate() {
    if (!m_progress) return false;
    return m_progress(Progress_Download, m_downloadTotal, m_downloaded, m_downloadRate);
}

CURLcode CHttpGetDownload::_curlSetRecvDataFunction() {
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CHttpGetDownload::writeBounded);
    if (rc != CURLE_OK) return rc;
    return curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
}

CURLcode CHttpGetDownload::_curlSetDIY() {
    CURLcode rc = SetLowSpeed(m_curl, m_lowSpeedTime);
    if (rc != CURLE_OK) return rc;
    // Larger pieces of the body: fewer reads, writes and calls per block.
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, kBodyPieceBytes)) != CURLE_OK) return rc;
    return FollowRedirects(m_curl);
}

// ---------------------------------------------------------------------------------------------
// CHttpPutUpload

CHttpPutUpload::~CHttpPutUpload() { CloseFile(m_file); }

// Sends a whole file. m_range is null on this path, which makes _curlSetDIY let libcurl read from
// m_file, starting at the beginning where FileSize left it.
ErrorNo CHttpPutUpload::uploadFile(const char* url, const std::wstring& path) {
    m_file = OpenLocalFileNoFollow(path);
    if (!m_file) return Err_Local_FileSystem;
    m_fileSize = FileSize(m_file);
    if (m_fileSize < 0) m_fileSize = 0;
    ErrorNo result = send(url);
    CloseFile(m_file);
    return result;
}

// Sends size bytes from offset out of a file that the caller opened and still owns: it is not
// closed here, but its position moves, so nobody else may read from it meanwhile. The size must
// fit the signed m_fileSize. A range reaching past the end of the file is not noticed here but in
// readRange.
ErrorNo CHttpPutUpload::uploadRange(const char* url, FILE* file, std::uint64_t offset, std::uint64_t size) {
    if (!file || size > static_cast<std::uint64_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0)
        return Err_Local_FileSystem;
    m_range = file;
    m_rangeStart = offset;
    m_rangeDone = 0;
    m_fileSize = static_cast<std::int64_t>(size);
    ErrorNo result = send(url);
    // Cleared because _curlSetDIY picks its data source by this pointer; left set, a later
    // uploadFile would read from the caller's file.
    m_range = nullptr;
    return result;
}

// The common end of both uploads; m_fileSize and either m_file or m_range must be set by then. The
// 300 lets a transfer crawl below the minimum speed for five minutes before it is given up.
ErrorNo CHttpPutUpload::send(const char* url) {
    m_lowSpeedTime = 300;
    setURL(url);
    ErrorNo result = perform();
    if (result != Err_None)
        LogTools::WriteLogA("CHttpPutUpload::uploadFile失败，error = 【%d】,请求url=【%s】", static_cast<int>(result),
                            url ? url : "");
    return result;
}

// Stops at the end of the range even if the file goes on. For a range of 300 bytes and room for
// 200, the calls return 200, 100 and 0. m_rangeDone never exceeds m_fileSize, here or in
// seekRange, so the subtraction cannot wrap.
size_t CHttpPutUpload::readRange(char* buffer, size_t size, size_t count, void* self) {
    CHttpPutUpload* me = static_cast<CHttpPutUpload*>(self);
    const std::uint64_t left = static_cast<std::uint64_t>(me->m_fileSize) - me->m_rangeDone;
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size) * count));
    if (want == 0) return 0;
    const size_t got = std::fread(buffer, 1, want, me->m_range);
    // A file shorter than its range cannot give the length announced.
    if (got < want) return CURL_READFUNC_ABORT;
    me->m_rangeDone += got;
    return got;
}

// libcurl calls this when it must send the body again from an earlier point, for example after a
// reused connection broke. Offsets count from the start of the range, not of the file: with
// m_rangeStart 1000 and offset 200, reading resumes at byte 1200.
int CHttpPutUpload::seekRange(void* self, curl_off_t offset, int origin) {
    CHttpPutUpload* me = static_cast<CHttpPutUpload*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > me->m_fileSize) return CURL_SEEKFUNC_CANTSEEK;
    if (fseeko(me->m_range, static_cast<off_t>(me->m_rangeStart + static_cast<std::uint64_t>(offset)), SEEK_SET) != 0)
        return CURL_SEEKFUNC_FAIL;
    // Updated only after the seek succeeded, so the count and the file position stay in step; in a
    // range of 300, offset 200 leaves 100 bytes to send.
    me->m_rangeDone = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void CHttpPutUpload::setZqSendHeader(const Json::Value& headers) {
    if (!headers.isObject()) return;
    for (const std::string& name : headers.getMemberNames()) {
        const Json::Value& v = headers[name];
        std::string value;
        char number[64];
        // Numbers are formatted by type: a real 1.5 becomes "1.500000". Booleans, nulls, arrays
        // and objects fall to the default and give just "name:", as an empty string does, without
        // a space after the colon.
        switch (v.type()) {
            case Json::stringValue:
                value = v.asString();
                break;
            case Json::intValue:
                value = Int64ToStringA(v.asInt64());
                break;
            case Json::uintValue:
                value = UInt64ToStringA(v.asUInt64());
                break;
            case Json::realValue:
                std::snprintf(number, sizeof(number), "%lf", v.asDouble());
                value = number;
                break;
            default:
                break;
        }
        appendHeaderLine((name + ":" + (value.empty() ? std::string() : " " + value)).c_str());
    }
}

void CHttpPutUpload::set_block_info(std::uint64_t xid, int bid, const std::string& weak, std::string strong,
                                    const std::string& stub, std::uint64_t version) {
    m_block = {xid, bid, weak, std::move(strong), stub, version};
}

void CHttpPutUpload::setCancelDelegate(const CancelDelegate& cancel) {
    CHttpBase::setCancelDelegate([this]() { return _cancelDelegate(); });
}

bool CHttpPutUpload::_cancelDelegate() {
    if (!m_progress) return false;
    return m_progress(Progress_Upload, m_uploadTotal, m_uploaded, m_uploadRate);
}

CURLcode CHttpPutUpload::_curlSetProtocols() { return CHttpBase::_curlSetProtocols(); }

namespace {

// libcurl's transfer trace, written while the debug log is on (a transfer started with it off
// makes no trace). Only its own text lines are kept: header and data lines carry the block
// ticket and the block's bytes.
int PutTrace(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT || !GLobalData::GetInstance().EnableDebugLog()) return 0;
    // libcurl's text is not zero-terminated, so its size is needed. The debug flag was read again
    // just before, so switching the log off silences a transfer already under way.
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) LogTools::WriteLogA("CHttpPutUpload trace: %s", line.c_str());
    return 0;
}

}  // namespace

CURLcode CHttpPutUpload::_curlSetDIY() {
    CURLcode rc = SetLowSpeed(m_curl, m_lowSpeedTime);
    if (rc != CURLE_OK) return rc;
    // Makes the request a PUT whose body comes from the read function chosen below.
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L)) != CURLE_OK) return rc;
    if (m_range) {
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CHttpPutUpload::readRange)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_READDATA, this)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_SEEKFUNCTION, &CHttpPutUpload::seekRange)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_SEEKDATA, this)) != CURLE_OK) return rc;
    } else {
        // libcurl's own reader (fread) from the open file.
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, nullptr)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_READDATA, m_file)) != CURLE_OK) return rc;
    }
    // Announces the body length. For a range it is the range's size rather than the file's, and
    // readRange aborts if it cannot deliver that much.
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_fileSize))) != CURLE_OK)
        return rc;
    if (GLobalData::GetInstance().EnableDebugLog()) {
        // The trace function is set before VERBOSE, since without one libcurl prints its trace to
        // stderr.
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, &PutTrace)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L)) != CURLE_OK) return rc;
    }
    // With both decodings off, the reply body is passed on as it came over the wire, with any
    // chunk framing or compression still in it.
    if ((rc = curl_easy_setopt(m_curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L)) != CURLE_OK) return rc;
    return curl_easy_setopt(m_curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

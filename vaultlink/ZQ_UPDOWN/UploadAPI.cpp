/*
 * Builds the JSON requests of a block upload, sends them and checks the replies, and runs one
 * background thread for queued commits. Create or Exists yields the file id and version that Diff
 * then takes; Diff turns its reply into block records, and the PUT and Confirm functions pick one
 * record by index. Commit can be called directly or through the worker: a caller pushes a shared
 * record, the thread pops it, sends the commit and stores the answer in that record, and wait_done
 * returns. One mutex guards the queue, the stop flag and the answer fields of the records.
 */
#include "vaultlink/ZQ_UPDOWN/UploadAPI.h"

#include <chrono>
#include <functional>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/process_workers.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"

namespace {

std::string ApiUrl(const char* path) {
    GLobalData& global = GLobalData::GetInstance();
    return server_api::make_url_string(global.GetApiHost(), path, global.IsUseHttps());
}

// Fills reply and text whatever the outcome, so callers look at the result code first; Create
// reads the id out of a failed reply this way.
ErrorNo PostJson(const char* path, const Json::Value& body, Json::Value& reply, std::string& text) {
    CJsonRequest request(ApiUrl(path), InfoJson::CommonHeaders("2"), body);
    request.setTimeout(static_cast<int>(GLobalData::GetInstance().GetDefaultAPITimeOut() * 1000));
    ErrorNo result = request.perform();
    reply = request.getResult();
    text = request.getStdResult();
    return result;
}

using InfoJson::Member;

// Hands on the reference that Member gives, so a caller keeps the reply alive for as long as it
// reads the data.
const Json::Value& Data(const Json::Value& reply) { return Member(reply, "data"); }

// An id of a reply; 0 when absent or not an unsigned integer.
std::uint64_t ReadU64(const Json::Value& obj, const char* key) {
    const Json::Value& v = Member(obj, key);
    // A number 7 gives 7, while -1, 7.5, "7" and true give 0. The bool test keeps true from being
    // read as the id 1.
    if (v.isIntegral() && !v.isBool() && v.isUInt64()) return v.asUInt64();
    return 0;
}

// A file version of a reply: a non-negative integer; 0 otherwise.
std::uint64_t ReadVersion(const Json::Value& obj) { return ReadU64(obj, "file_version"); }

// The file id and version a successful create or exists reply must name; false (outputs
// untouched) when the id is missing, not a positive integer, or the version is not an integer
// of at least 0.
bool ReadUploadTarget(const Json::Value& data, std::uint64_t& xid, std::uint64_t& file_version) {
    const Json::Value& version = Member(data, "file_version");
    const std::uint64_t id = ReadU64(data, "xid");
    // The version is tested here and not taken from ReadVersion, because that gives 0 for a
    // missing version and 0 is also a valid one. An id of 0 does mean missing.
    if (id == 0 || version.isBool() || !version.isIntegral() || !version.isUInt64()) return false;
    xid = id;
    file_version = version.asUInt64();
    return true;
}

}  // namespace

namespace UploadAPI {

ErrorNo Create(const std::string& token, const std::string& name_utf8, std::uint64_t parent_xid, std::uint64_t size,
               const std::string& sha1, std::uint64_t& xid, std::uint64_t& file_version) {
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(parent_xid);
    body["name"] = name_utf8;
    body["sha1"] = sha1;
    body["size"] = Json::UInt64(size);
    Json::Value reply;
    std::string text;
    ErrorNo result = PostJson(server_api::file_upload_create_api, body, reply, text);
    const Json::Value& data = Data(reply);
    // A file the service already holds has an id and version too, so both codes must name a usable
    // target; without one the code is replaced by Err_DataInvalid.
    if (result == Err_None || result == Err_Upload_Finished) {
        if (!ReadUploadTarget(data, xid, file_version)) {
            LogTools::WriteLogA("UploadAPI::Create返回%d但没有有效的xid", static_cast<int>(result));
            return Err_DataInvalid;
        }
    } else if (result == STORAGE_ENGINE_ERROR) {
        // The id is optional with this error: a reply without one sets xid to 0. The error is
        // still returned and file_version keeps the caller's value.
        xid = ReadU64(data, "xid");
    }
    return result;
}

ErrorNo Exists(const std::string& token, std::uint64_t xid, std::uint64_t size, const std::string& sha1,
               std::uint64_t& out_xid, std::uint64_t& out_version) {
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(xid);
    body["sha1"] = sha1;
    body["size"] = Json::UInt64(size);
    Json::Value reply;
    std::string text;
    ErrorNo result = PostJson(server_api::file_upload_exists_api, body, reply, text);
    // Other result codes pass through with both outputs untouched, unlike Create, which also looks
    // at the reply of two further codes.
    if (result == Err_None && !ReadUploadTarget(Data(reply), out_xid, out_version)) {
        LogTools::WriteLogA("UploadAPI::Exists返回成功但没有有效的xid");
        return Err_DataInvalid;
    }
    return result;
}

// Appends to info.blocks without clearing it first, so the caller hands in an empty list for each
// batch. The records keep the order of the reply's bundle, and that position is the index
// UploadBlock and Confirm take.
ErrorNo Diff(const std::string& token, std::uint64_t xid, std::uint64_t file_version, const Json::Value& block_info,
             const std::map<int, STORAGE::zq_block_info>& own, std::string& reply_text,
             STORAGE::zq_file_block_info& info) {
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(xid);
    body["fileVer"] = Json::UInt64(file_version);
    body["blockInfo"] = block_info;
    Json::Value reply;
    std::string text;
    reply_text.clear();
    ErrorNo result = PostJson(server_api::file_upload_diff_api, body, reply, text);
    if (result != Err_None) return result;
    // Set before the bundle is checked: a reply refused below still leaves its text for the
    // caller, while a failed request leaves it empty.
    reply_text = text;
    const Json::Value& data = Data(reply);
    info.file_version = ReadVersion(data);
    info.xid = ReadU64(data, "xid");
    const Json::Value& bundle = Member(data, "bundle");
    // No bundle: the service needs none of the blocks (the commit tells what it still misses).
    if (bundle.isNull()) return Err_None;
    if (!bundle.isArray()) return Err_DataInvalid;
    for (const Json::Value& item : bundle) {
        STORAGE::zq_block_info block;
        const Json::Value& i = Member(item, "i");
        // A number that is missing or does not fit an int becomes -1, which the lookup below
        // refuses as long as the batch has no block of that number.
        block.bid = (i.isIntegral() && !i.isBool() && i.isInt()) ? i.asInt() : -1;
        // One unknown block refuses the whole reply. With own holding 4 and 5 and a bundle naming
        // 4 and 9, block 4 is already in the list when 9 is met, so the list is emptied again.
        if (own.find(block.bid) == own.end()) {
            LogTools::WriteLogA("UploadAPI::Diff返回未请求的块");
            info.blocks.clear();
            return Err_DataInvalid;
        }
        const Json::Value& t = Member(item, "t");
        if (t.isString()) block.stub = t.asString();
        const Json::Value& m = Member(item, "m");
        // A null "m" keeps the record's default, an empty object, which means no extra headers.
        if (m.isObject()) {
            block.headers = m;
        } else if (!m.isNull()) {
            block.headers = Json::Value(Json::arrayValue);  // refused when sent
        }
        // The digests come from the caller's own records and not from the reply, so the PUT and
        // Confirm name what was computed locally.
        auto mine = own.find(block.bid);
        if (mine != own.end()) {
            block.weak = mine->second.weak;
            block.strong = mine->second.strong;
        }
        info.blocks.push_back(block);
    }
    return Err_None;
}

namespace {

// The PUT of block index of info, its body sent by send.
ErrorNo PutBlock(const STORAGE::zq_file_block_info& info, std::size_t index, const CancelDelegate& cancel,
                 const ProgressDelegate& progress, const std::string& source,
                 const std::function<ErrorNo(CHttpPutUpload&, const char*)>& send) {
    // An index past the end gives Err_BadParam before the block is read; an empty list from Diff
    // therefore has no valid index.
    if (index >= info.blocks.size()) return Err_BadParam;
    const STORAGE::zq_block_info& block = info.blocks[index];
    GLobalData& global = GLobalData::GetInstance();
    // The stub goes into the URL before it is checked, but the URL is not used until the checks
    // below have passed.
    const std::string url = server_api::make_url_string(global.GetUploadHost(), block.stub, global.IsUseHttps());
    if (!ZQBlockCache::IsValidBlockStub(block.stub) || !ZQBlockCache::AreValidBlockHeaders(block.headers)) {
        LogTools::WriteLogA("UploadAPI::UploadBlock块描述无效,块号:%d", block.bid);
        return Err_DataInvalid;
    }
    // Headers, block identity, delegates and limits are set before send runs, because send starts
    // the transfer on this object.
    CHttpPutUpload put;
    put.setZqSendHeader(block.headers);
    put.set_block_info(info.xid, block.bid, block.weak, block.strong, block.stub, info.file_version);
    put.setProgressDelegate(progress);
    put.setCancelDelegate(cancel);
    put.setTimeout(static_cast<int>(global.GetDefaultUploadTimeOut() * 1000));
    put.setUploadBandWidth(global.GetUploadBandWidth());
    ErrorNo result = send(put, url.c_str());
    if (result != Err_None) {
        LogTools::WriteLogA("UploadAPI::UploadBlock调用结束,上传url=【%s】,源文件【%s】,返回值【%d】", url.c_str(),
                            source.c_str(), static_cast<int>(result));
    }
    return result;
}

}  // namespace

ErrorNo UploadBlock(const std::string& /*token*/, const std::wstring& path, const STORAGE::zq_file_block_info& info,
                    std::size_t index, const CancelDelegate& cancel, const ProgressDelegate& progress) {
    // PutBlock does the checks and the setup; the lambda only chooses the body, here a whole file.
    // It captures by reference, which holds because PutBlock calls it before returning.
    return PutBlock(info, index, cancel, progress, UnicodeToAnsi(path),
                    [&](CHttpPutUpload& put, const char* url) { return put.uploadFile(url, path); });
}

ErrorNo UploadBlockRange(const std::string& /*token*/, FILE* file, std::uint64_t offset, std::uint64_t size,
                         const STORAGE::zq_file_block_info& info, std::size_t index, const CancelDelegate& cancel,
                         const ProgressDelegate& progress) {
    // The source serves the log alone: a range starting at the second block shows as "@4194304".
    return PutBlock(info, index, cancel, progress, "@" + std::to_string(offset),
                    [&](CHttpPutUpload& put, const char* url) { return put.uploadRange(url, file, offset, size); });
}

// Takes the same list and index as the PUT of the block, so stub, number and digests match what
// was sent.
ErrorNo Confirm(const std::string& token, const STORAGE::zq_file_block_info& info, std::size_t index) {
    if (index >= info.blocks.size()) return Err_BadParam;
    const STORAGE::zq_block_info& block = info.blocks[index];
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(info.xid);
    body["fileVer"] = Json::UInt64(info.file_version);
    body["stub"] = block.stub;
    body["bid"] = block.bid;
    body["weak"] = block.weak;
    body["strong"] = block.strong;
    Json::Value reply;
    std::string text;
    return PostJson(server_api::file_upload_confirm_api, body, reply, text);
}

// Err_None does not by itself mean that the file is complete: the reply's data can still list
// missing blocks, which CUploadCommitOp::run collects.
ErrorNo Commit(const std::string& token, std::uint64_t xid, std::uint64_t file_version, const std::string& sha1,
               int block_max, std::string& reply_text, Json::Value& reply) {
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(xid);
    body["fileVer"] = Json::UInt64(file_version);
    body["sha1"] = sha1;
    body["blockMax"] = block_max;
    return PostJson(server_api::file_upload_commit_api, body, reply, reply_text);
}

ErrorNo Rollback(const std::string& token, std::uint64_t xid, std::uint64_t file_version) {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = token;
    body["fileVer"] = Json::UInt64(file_version);
    Json::Value reply;
    std::string text;
    return PostJson(server_api::file_upload_rollback_api, body, reply, text);
}

}  // namespace UploadAPI

// CUploadCommitOp

CUploadCommitOp::CUploadCommitOp() { m_thread = std::thread([this] { run(); }); }

CUploadCommitOp::~CUploadCommitOp() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.clear();
        m_stop = true;
    }
    m_wake.notify_all();
    m_answered.notify_all();
    if (m_thread.joinable()) m_thread.detach();
}

// The creation mutex lets the first of several concurrent callers build the worker while the
// others wait for it. The stop function is registered in the same step, so it is added once.
CUploadCommitOp& CUploadCommitOp::instance() {
    static std::mutex creation;
    static CUploadCommitOp* worker = nullptr;
    std::lock_guard<std::mutex> lock(creation);
    // Lives until the process ends.
    if (!worker) {
        worker = new CUploadCommitOp();
        CUploadCommitOp* made = worker;
        platform::AddWorkerStop([made] { made->stop(); });
    }
    return *worker;
}

// Takes the thread out of the member under the lock, so a second call finds nothing to join. A
// commit in progress is finished and answered first, because run tests m_stop between jobs.
void CUploadCommitOp::stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        worker = std::move(m_thread);
    }
    // The worker may be napping on one condition and callers waiting on the other, so both are
    // woken. The lock is already free here; joining while holding it would block, since run needs
    // the mutex to see m_stop.
    m_wake.notify_all();
    m_answered.notify_all();
    if (worker.joinable()) {
        // A thread that joins itself gets an exception from the standard library, so a stop called
        // on the worker's own thread detaches it instead.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

// The record is shared, so the caller reads the answer from the same object. A job pushed after
// stop stays queued, and wait_done gives false for it.
void CUploadCommitOp::push(const std::shared_ptr<upload_commit_record>& job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(job);
    }
    m_wake.notify_all();
}

// Does not wait: an empty queue gives null, and run then naps.
std::shared_ptr<upload_commit_record> CUploadCommitOp::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) return nullptr;
    std::shared_ptr<upload_commit_record> job = m_queue.front();
    m_queue.pop_front();
    return job;
}

bool CUploadCommitOp::is_done(const std::shared_ptr<upload_commit_record>& job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return job && job->answered;
}

// After true, result and missing can be read without the lock: answer wrote them under the mutex
// before setting answered. A job answered just before the stop still gives true.
bool CUploadCommitOp::wait_done(const std::shared_ptr<upload_commit_record>& job) {
    if (!job) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_answered.wait(lock, [this, &job] { return job->answered || m_stop; });
    return job->answered;
}

void CUploadCommitOp::nap(bool until_pushed) {
    // A nap on the worker's own condition, so that the worker never touches a clock that a
    // caller may replace meanwhile; when idle, a push ends it early.
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested again at each wake-up. With until_pushed false a push does not end
    // the nap, so the pause between jobs lasts its full 50 ms unless the worker is stopped.
    m_wake.wait_for(lock, std::chrono::milliseconds(kWorkerNapMs),
                    [this, until_pushed] { return m_stop || (until_pushed && !m_queue.empty()); });
}

void CUploadCommitOp::answer(upload_commit_record& job, ErrorNo result, const std::vector<int>& missing) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        job.result = result;
        job.missing = missing;
        // For a job of xid 0 this leaves done at 0, so answered is the field that waiters test.
        job.done = job.xid;
        job.answered = true;
    }
    m_answered.notify_all();
}

void CUploadCommitOp::run() {
    unsigned handled = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
        }
        std::shared_ptr<upload_commit_record> job = pop();
        if (!job) {
            nap(true);
            continue;
        }
        std::vector<int> missing;
        if (job->xid == 0) {
            // A create reply without "xid": nothing can be committed.
            LogTools::WriteLogA("CUploadCommitOp::run提交任务的文件id为0,不提交");
            answer(*job, Err_DataInvalid, missing);
        } else {
            std::string text;
            Json::Value reply;
            // Sent without holding m_mutex: other threads can push and wait while the request
            // runs.
            ErrorNo result = UploadAPI::Commit(job->token, job->xid, job->file_version, job->sha1, job->block_max,
                                               text, reply);
            if (result == Err_None) {
                const Json::Value& data = Data(reply);
                // Both forms are read: iterating an object visits its member values. Entries that
                // are not ints are skipped, so [3, true, "5", 7] gives 3 and 7.
                if (data.isArray() || data.isObject()) {
                    for (const Json::Value& v : data) {
                        if (v.isIntegral() && !v.isBool() && v.isInt()) missing.push_back(v.asInt());
                    }
                }
            }
            answer(*job, result, missing);
        }
        // Counts answered jobs, refused ones included, and pauses after the 4th, 8th and so on.
        // Idle rounds leave through continue above and do not count.
        if (++handled % kJobsPerPause == 0) nap(false);
    }
}

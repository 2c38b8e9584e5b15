#pragma once
// The requests of a block upload (create, exists, diff, the PUT of one block, confirm, commit,
// rollback) and the process-wide commit worker.
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/ZQ_UPDOWN/ZQBlockInfo.h"

// Create's answer for a file that the service already holds whole: nothing to send.
constexpr ErrorNo Err_Upload_Finished = static_cast<ErrorNo>(4005);

namespace UploadAPI {

VAULTLINK_API ErrorNo Create(const std::string& token, const std::string& name_utf8, std::uint64_t parent_xid, std::uint64_t size,
               const std::string& sha1, std::uint64_t& xid, std::uint64_t& file_version);

VAULTLINK_API ErrorNo Exists(const std::string& token, std::uint64_t xid, std::uint64_t size, const std::string& sha1,
               std::uint64_t& out_xid, std::uint64_t& out_version);

// block_info: the "blockInfo" array; own: the batch's blocks with their digests, by number.
VAULTLINK_API ErrorNo Diff(const std::string& token, std::uint64_t xid, std::uint64_t file_version, const Json::Value& block_info,
             const std::map<int, STORAGE::zq_block_info>& own, std::string& reply_text,
             STORAGE::zq_file_block_info& info);

// PUT of one block file to the upload block host. A stub or header object that fails the
// checks of ZQBlockCache gives 14 without a request.
VAULTLINK_API ErrorNo UploadBlock(const std::string& token, const std::wstring& path, const STORAGE::zq_file_block_info& info,
                    std::size_t index, const CancelDelegate& cancel, const ProgressDelegate& progress);
// The same with the block's bytes read from an open file: size bytes from offset.
VAULTLINK_API ErrorNo UploadBlockRange(const std::string& token, FILE* file, std::uint64_t offset, std::uint64_t size,
                                       const STORAGE::zq_file_block_info& info, std::size_t index,
                                       const CancelDelegate& cancel, const ProgressDelegate& progress);

VAULTLINK_API ErrorNo Confirm(const std::string& token, const STORAGE::zq_file_block_info& info, std::size_t index);

VAULTLINK_API ErrorNo Commit(const std::string& token, std::uint64_t xid, std::uint64_t file_version, const std::string& sha1,
               int block_max, std::string& reply_text, Json::Value& reply);

VAULTLINK_API ErrorNo Rollback(const std::string& token, std::uint64_t xid, std::uint64_t file_version);

}  // namespace UploadAPI

// One commit job. Shared by the waiting caller and the worker's queue.
struct upload_commit_record {
    std::string token;
    std::uint64_t xid = 0;
    std::uint64_t file_version = 0;
    std::string sha1;
    int block_max = 0;
    std::uint64_t done = 0;  // the job's xid once answered
    ErrorNo result = Err_None;
    std::vector<int> missing;
    bool answered = false;  // also set for a job of xid 0, which is refused at once
};

// The one thread that sends the commits of every upload of the process, in the order pushed.
class VAULTLINK_API CUploadCommitOp {
public:
    // Pause of the worker when the queue is empty and after every kJobsPerPause jobs.
    static constexpr unsigned kWorkerNapMs = 50;
    static constexpr unsigned kJobsPerPause = 4;

    CUploadCommitOp();
    virtual ~CUploadCommitOp();
    CUploadCommitOp(const CUploadCommitOp&) = delete;
    CUploadCommitOp& operator=(const CUploadCommitOp&) = delete;

    // The process-wide worker, created on first use; its thread stops before static objects go.
    static CUploadCommitOp& instance();
    // Ends the worker thread; jobs still queued are not sent.
    void stop();

    void push(const std::shared_ptr<upload_commit_record>& job);
    std::shared_ptr<upload_commit_record> pop();
    bool is_done(const std::shared_ptr<upload_commit_record>& job);
    // Blocks until the worker has answered the job; false when the worker stopped first.
    bool wait_done(const std::shared_ptr<upload_commit_record>& job);

private:
    void run();
    void nap(bool until_pushed);
    void answer(upload_commit_record& job, ErrorNo result, const std::vector<int>& missing);

    std::deque<std::shared_ptr<upload_commit_record>> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_answered;
    bool m_stop = false;
    std::thread m_thread;
};

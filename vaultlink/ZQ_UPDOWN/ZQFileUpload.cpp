/*
 * Uploads one local file as a new file or version. perform hashes the file and announces it to the
 * service, then runs the blocks through in batches: each batch is digested, the service answers
 * which blocks it wants, and those are sent and confirmed one by one. A commit ends the pass, and
 * blocks it reports missing start another pass, up to a limit. The block generator holds the
 * source's digests and cuts the blocks, so it is reset only when hashing or creation fails or a
 * pass is over. m_uploadedBytes counts plain bytes across batches and feeds the progress callback.
 */
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

#include <algorithm>
#include <memory>

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/clock.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HashCacheDb.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"
#include "vaultlink/ZQ_UPDOWN/UploadAPI.h"

namespace ZQFILE_UPDOWN {

namespace {

bool DebugLog() { return GLobalData::GetInstance().EnableDebugLog(); }

std::string Narrow(const std::wstring& path) { return UnicodeToAnsi(path); }

}  // namespace

CZQFileUpload::CZQFileUpload(const std::string& token, const std::string& second_text,
                             const std::uint64_t& parent_xid, const std::wstring& local_path,
                             const std::wstring& base_folder, const std::wstring& file_name)
    : m_token(token),
      m_secondText(second_text),
      m_localPath(local_path),
      m_parentXid(parent_xid),
      m_fileName(file_name),
      m_generator(base_folder) {
    // Without an explicit name the file is created under the last part of its local path.
    if (m_fileName.empty()) FileHelper::GetFileName(m_localPath, m_fileName);
}

CZQFileUpload::CZQFileUpload(const CZQFileUpload& other) = default;

// The delegates are cleared here and in the generator before its reset, so nothing in the teardown
// can call back into the caller.
CZQFileUpload::~CZQFileUpload() {
    m_cancel = nullptr;
    m_progress = nullptr;
    m_generator.set_cancel_checker(nullptr);
    m_generator.set_progress_delegate(nullptr);
    m_generator.reset();
}

// The ids are meaningful only after perform returned Err_None. SHA-1 and time are filled by
// PreUpload, so they can be set even when the upload failed later.
void CZQFileUpload::getResult(std::uint64_t& xid, std::uint64_t& version, std::string& sha1, std::string& mtime) const {
    xid = m_resultXid;
    version = m_resultVersion;
    sha1 = m_fileSha1;
    mtime = m_mtime;
}

ErrorNo CZQFileUpload::deal_file_exists(const std::string& /*reply*/) { return Err_None; }

// Turns the outcome of PreUpload into one of three ways on: take the ids as final, stop because
// the name belongs to another file, or send blocks. Any other result falls through to the final
// log and is returned unchanged.
ErrorNo CZQFileUpload::perform() {
    if (DebugLog()) LogTools::WriteLogA("CZQFileUpload::perform开始调用，开始上传文件：%s", Narrow(m_localPath).c_str());
    std::uint64_t xid = 0;
    std::uint64_t version = 0;
    ErrorNo result = PreUpload(xid, version);
    // The service needs no content for this file, so the ids from PreUpload become the result
    // without a block being sent or a commit made.
    if (result == Err_Upload_Finished) {
        m_resultXid = xid;
        m_resultVersion = version;
        // STORAGE_ENGINE_ERROR here means the name is taken, with xid naming the file that holds
        // it. If the caller named a specific file to replace and this is another one, the error is
        // returned as it stands and the other file is not touched. kAnyFile turns this check off.
        result = Err_None;
    } else if (result == STORAGE_ENGINE_ERROR && m_replacedXid != kAnyFile && xid != m_replacedXid) {
        LogTools::WriteLogA("CZQFileUpload::perform: the name is taken by file %llu, not by %llu; nothing is uploaded",
                            static_cast<unsigned long long>(xid), static_cast<unsigned long long>(m_replacedXid));
    } else if (result == Err_None || result == STORAGE_ENGINE_ERROR) {
        // For a taken name that may be replaced, Exists supplies the file id and version that the
        // blocks and the commit must use from here on; those from Create no longer apply.
        if (result == STORAGE_ENGINE_ERROR) {
            std::uint64_t existing = 0;
            std::uint64_t existingVersion = 0;
            result = UploadAPI::Exists(m_token, xid, m_fileSize, m_fileSha1, existing, existingVersion);
            if (result == Err_None) {
                xid = existing;
                version = existingVersion;
            }
        }
        if (result == Err_None) {
            if (m_fileSize > 0) {
                std::vector<int> all = GetUploadBidList(0, static_cast<int>(STORAGE::ZqBlockCount(m_fileSize)));
                result = Upload(xid, version, all);
            } else {
                // An empty file has no bytes to send and goes straight to the commit. There is no
                // block that could be sent later, so a reported missing block counts as failure.
                std::vector<int> missing;
                result = Commit(xid, version, missing);
                if (result == Err_None && !missing.empty()) result = Err_Failded;
                if (result == Err_None) {
                    m_resultXid = xid;
                    m_resultVersion = version;
                }
            }
        }
    }
    // The cached hash is dropped only after a successful upload and only for files above
    // kHashCacheMinSize; a failed upload leaves the cache alone.
    if (result == Err_None && m_fileSize > CBlockGenerator::kHashCacheMinSize) {
        file_hash_cache::instance().remove(m_localPath);
    }
    if (DebugLog() || result != Err_None) {
        LogTools::WriteLogA("CZQFileUpload::perform调用结束,上传文件【%s】，返回值【%d】", Narrow(m_localPath).c_str(),
                            static_cast<int>(result));
    }
    return result;
}

// Hashes the source and registers it with the service. The order matters: the time is read before
// hashing and the size after it, so a change of size during the hashing shows up in the comparison
// with hashed_size.
ErrorNo CZQFileUpload::PreUpload(std::uint64_t& xid, std::uint64_t& version) {
    if (DebugLog()) LogTools::WriteLogA("CZQFileUpload::PreUpload开始调用");
    ErrorNo result = FileHelper::getFileTime(m_localPath, m_mtime);
    if (result == Err_None) {
        // A generator that has already hashed this same path is kept, and calc_file_sha1 is then
        // skipped below. Another path must start from a reset, or the old file's digests would be
        // used for it.
        if (m_generator.source_path() != m_localPath) {
            m_generator.reset();
            m_generator.set_source_path(m_localPath);
        }
        m_generator.set_source_root(m_localRoot);
        // Must be set before calc_file_sha1, since the hashing pass is what takes the per-block
        // digests. Encrypted blocks have other bytes than the plain ones, so plain digests would
        // be of no use for them.
        m_generator.set_plain_block_digests(!m_encrypt);
        m_generator.set_cancel_checker(m_cancel);
        m_generator.set_progress_delegate(m_progress);
        if (!m_generator.is_complete()) result = m_generator.calc_file_sha1();
    }
    if (result == Err_None) {
        std::int64_t ignored = 0;
        // With a root set, the size is taken through statUnder relative to that root; the time it
        // also returns is not needed.
        result = m_localRoot.empty() ? FileHelper::getFileSize(m_localPath, m_fileSize)
                                     : FileHelper::statUnder(m_localRoot, m_localPath, m_fileSize, ignored);
    }
    if (result == Err_None && m_fileSize != m_generator.hashed_size()) {
        // The file changed size while it was hashed: its digest does not describe it.
        LogTools::WriteLogA("CZQFileUpload::PreUpload文件在计算SHA1期间被修改：%s", Narrow(m_localPath).c_str());
        result = Err_Local_FileSystem;
    }
    if (result == Err_None) {
        m_fileSha1 = m_generator.file_sha1_hex();
        result = UploadAPI::Create(m_token, UnicodeToUtf8(m_fileName), m_parentXid, m_fileSize, m_fileSha1, xid,
                                   version);
        // These three results let perform go on, so the generator keeps its digests for the block
        // stage. Any other result resets it.
        if (result == Err_None || result == Err_Upload_Finished || result == STORAGE_ENGINE_ERROR) return result;
    }
    m_generator.reset();
    LogTools::WriteLogA("CZQFileUpload::PreUpload调用结束，返回：%d", static_cast<int>(result));
    return result;
}

// Consecutive indices: first 0 and count 3 give 0, 1, 2. A count of zero or less gives an empty
// list.
std::vector<int> CZQFileUpload::GetUploadBidList(int first, int count) const {
    std::vector<int> bids;
    for (int i = 0; i < count; ++i) bids.push_back(first + i);
    return bids;
}

// Sums plain sizes, not encrypted ones, so that the total can be compared with m_fileSize.
// Negative indices add nothing.
std::uint64_t CZQFileUpload::CalcWantedUpBlockByteSize(const std::vector<int>& bids) const {
    std::uint64_t total = 0;
    for (int bid : bids) {
        if (bid >= 0) total += STORAGE::ZqBlockPlainSize(m_fileSize, static_cast<std::uint64_t>(bid));
    }
    return total;
}

// One pass over the given blocks, ended by a commit. It calls itself with the blocks the commit
// reports missing; m_uploadPasses counts these calls and bounds the recursion. With no bids
// nothing is sent or committed.
ErrorNo CZQFileUpload::Upload(std::uint64_t xid, std::uint64_t version, const std::vector<int>& bids) {
    ++m_uploadPasses;
    ErrorNo result = Err_None;
    bool sentOrSkipped = false;
    bool ended = false;
    for (std::size_t first = 0; first < bids.size() && !ended; first += kBlocksPerBatch) {
        const std::size_t last = std::min(bids.size(), first + kBlocksPerBatch);
        const std::vector<int> batch(bids.begin() + first, bids.begin() + last);
        // Remembered before sending, because UploadZqBlocks adds to m_uploadedBytes itself and the
        // correction after it needs the starting point.
        const std::uint64_t batchStart = m_uploadedBytes;
        const std::uint64_t batchPlain = CalcWantedUpBlockByteSize(batch);
        // The key has to be in the generator before DiffZqUploadBlockInfo makes this batch's
        // blocks.
        if (m_encrypt) m_generator.set_key_info(GLobalData::GetInstance().GetEncryptKeyInfo());
        const std::uint64_t tick = platform::TickCountMs();
        STORAGE::zq_file_block_info info;
        result = DiffZqUploadBlockInfo(info, batch, xid, version);
        // Tested before the request's own result, so a cancel is reported as Err_UserCancel even
        // if the request failed or succeeded.
        if (Cancelled()) {
            result = Err_UserCancel;
            ended = true;
        } else if (result == Err_None && !info.blocks.empty()) {
            bool uploaded = false;
            result = UploadZqBlocks(info, kBlockRetryLimit, uploaded);
            if (!uploaded) {
                ended = true;
            } else {
                sentOrSkipped = true;
                // Counts the blocks the service already had. If it wants 3 blocks of a batch of
                // 10, UploadZqBlocks adds only the plain sizes of those 3, and this moves the
                // count to the end of all 10.
                if (info.blocks.size() < batch.size() && m_uploadedBytes < batchStart + batchPlain)
                    m_uploadedBytes = batchStart + batchPlain;
                platform::SleepMs(kBatchPauseMs);
            }
        } else if (result == FILE_BLOCK_EXISTS || result == Err_None) {
            // The service needs none of the batch's blocks (a success with an empty bundle
            // says the same).
            result = Err_None;
            sentOrSkipped = true;
            if (UpdateExistBlockProgress(batch, tick)) {
                result = Err_UserCancel;
                ended = true;
            }
        } else {
            ended = true;
        }
    }
    // Reached with ended set when a batch failed or was cancelled; such a pass must not be
    // committed.
    if (!ended && sentOrSkipped) {
        std::vector<int> missing;
        result = Commit(xid, version, missing);
        if (result == Err_None) {
            // Recorded even if blocks are still missing, so the ids alone do not prove a complete
            // upload; the returned result does.
            m_resultXid = xid;
            m_resultVersion = version;
            if (!missing.empty()) {
                if (m_uploadPasses >= kMaxUploadPasses) {
                    LogTools::WriteLogA("CZQFileUpload::Upload提交%d次后仍有%d个文件块缺失", m_uploadPasses,
                                        static_cast<int>(missing.size()));
                    result = Err_Failded;
                } else {
                    result = Upload(xid, version, missing);
                }
            }
        }
    }
    // Comes after the recursive call, which still cuts its blocks through the generator.
    m_generator.reset();
    return result;
}

// Describes each block by SHA-1, MD5, index and size and asks the service which ones it wants; the
// answer arrives in info. A cancel or a block that cannot be made returns before any request is
// sent.
ErrorNo CZQFileUpload::DiffZqUploadBlockInfo(STORAGE::zq_file_block_info& info, const std::vector<int>& bids,
                                             std::uint64_t xid, std::uint64_t version) {
    if (DebugLog()) LogTools::WriteLogA("CZQFileUpload::DiffZqUploadBlockInfo开始调用");
    Json::Value items(Json::arrayValue);
    std::map<int, STORAGE::zq_block_info> own;
    for (int bid : bids) {
        if (Cancelled()) return Err_UserCancel;
        const std::uint64_t n = static_cast<std::uint64_t>(bid);
        const std::uint64_t plain = bid < 0 ? 0 : STORAGE::ZqBlockPlainSize(m_fileSize, n);
        block_digest read;
        // A block sent from the source in place needs no block file when the hashing pass
        // digested it.
        const bool inPlace = bid >= 0 && SendsInPlace() && m_generator.plain_block_digest(n, read) && read.size == plain;
        std::wstring path;
        std::uint64_t size = plain;
        ErrorNo rc = Err_None;
        if (!inPlace) rc = bid < 0 ? Err_Local_FileSystem : m_generator.generate_block(n, m_encrypt, path, size);
        if (rc != Err_None) {
            LogTools::WriteLogA("CZQFileUpload::DiffZqUploadBlockInfo generate_block返回结果:%d,结束循环",
                                static_cast<int>(rc));
            return rc;
        }
        m_sizeRatio = plain ? static_cast<double>(size) / static_cast<double>(plain) : 1.0;
        std::string sha1;
        std::string md5;
        // For a block file the digest must fit the way it was made, encrypted or plain, and cover
        // exactly its size. Otherwise the file is hashed below.
        const bool known = inPlace || (!path.empty() && (m_encrypt ? m_generator.made_block_digest(n, read)
                                                                   : m_generator.plain_block_digest(n, read)) &&
                                       read.size == size);
        if (known) {
            // The bytes were digested when they were read or made; only the pace of hashing
            // the block file is kept.
            ZQBlockCache::PaceBlockHash(size);
            sha1 = read.sha1;
            md5 = read.md5;
        } else if (!path.empty()) {
            Tools::GetFileSha1(sha1, path, CancelDelegate(), ProgressDelegate());
            Tools::GetFileMd5(md5, path);
        }
        // A block without both digests cannot be described, for instance when hashing its file
        // gave nothing, so the whole batch stops here.
        if (sha1.empty() || md5.empty()) return Err_Local_FileSystem;
        Json::Value item(Json::objectValue);
        item["s"] = sha1;
        item["w"] = md5;
        // The cast cannot wrap: a negative index has already returned with Err_Local_FileSystem
        // above.
        item["i"] = Json::UInt(static_cast<unsigned>(bid));
        item["z"] = Json::UInt64(size);
        items.append(item);
        STORAGE::zq_block_info mine;
        mine.bid = bid;
        mine.weak = md5;
        mine.strong = sha1;
        own[bid] = mine;
    }
    ErrorNo result = UploadAPI::Diff(m_token, xid, version, items, own, m_lastDiffReply, info);
    if (DebugLog()) {
        LogTools::WriteLogA("CZQFileUpload::DiffZqUploadBlockInfo调用结束：UploadDiff返回结果:%s",
                            HttpLog::BodyForLog(m_lastDiffReply).c_str());
    }
    return result;
}

// A path equal to m_localPath is the user's own file and must stay. An empty path belongs to a
// block sent from the source, where there is nothing to delete.
void CZQFileUpload::RemoveBlockFile(const std::wstring& path) {
    if (!path.empty() && path != m_localPath) FileHelper::remove(path);
}

// Sends the wanted blocks in order. uploaded tells Upload whether it may go on to the next batch;
// it is false on every early return, and with no blocks at all.
ErrorNo CZQFileUpload::UploadZqBlocks(STORAGE::zq_file_block_info& info, int retry_limit, bool& uploaded) {
    if (DebugLog()) {
        LogTools::WriteLogA("CZQFileUpload::UploadZqBlocks开始调用：输入文件块数：%d", static_cast<int>(info.blocks.size()));
    }
    int retries = 0;
    std::uint32_t wait = 0;
    ErrorNo result = Err_None;
    uploaded = false;
    // The block's own total is dropped, since _blockProgress reports against the size of the whole
    // file.
    const ProgressDelegate forward = [this](ProgressType type, double /*total*/, double done, double speed) {
        return _blockProgress(static_cast<double>(type), done, speed);
    };
    for (std::size_t index = 0; index < info.blocks.size(); ++index) {
        const STORAGE::zq_block_info& block = info.blocks[index];
        std::wstring path;
        std::uint64_t size = 0;
        // Plain blocks of a file of several blocks go from the source itself.
        LocalFilePtr source;
        std::uint64_t offset = 0;
        if (block.bid < 0) {
            result = Err_Local_FileSystem;
        } else if (SendsInPlace()) {
            // Sets source, offset and size and leaves path empty; the send below chooses between
            // range and block file by whether source is set.
            result = m_generator.open_plain_block(static_cast<std::uint64_t>(block.bid), source, offset, size);
        } else {
            result = m_generator.generate_block(static_cast<std::uint64_t>(block.bid), m_encrypt, path, size);
            if (result == Err_None && path.empty()) result = Err_Local_FileSystem;
        }
        if (result != Err_None) {
            uploaded = false;
            LogTools::WriteLogW(L"cut block error re cut");
            LogTools::WriteLogA("%s", ("cut block " + IntToStringA(block.bid) + "error re cut : " + IntToStringA(block.bid)).c_str());
            UploadAPI::Rollback(m_token, info.xid, info.file_version);
            return result;
        }
        if (!ZQBlockCache::IsValidBlockStub(block.stub) || !ZQBlockCache::AreValidBlockHeaders(block.headers)) {
            // The service's description of the block cannot be sent as it is.
            LogTools::WriteLogA("CZQFileUpload::UploadZqBlocks块%d的描述无效,不上传", block.bid);
            uploaded = false;
            UploadAPI::Rollback(m_token, info.xid, info.file_version);
            return Err_DataInvalid;
        }
        uploaded = true;
        const std::uint64_t plain = STORAGE::ZqBlockPlainSize(m_fileSize, static_cast<std::uint64_t>(block.bid));
        m_sizeRatio = plain ? static_cast<double>(size) / static_cast<double>(plain) : 1.0;
        // Repeats one block until it is sent, the retries run out or the user cancels. The same
        // source range or block file serves each attempt.
        for (;;) {
            result = source ? UploadAPI::UploadBlockRange(m_token, source.get(), offset, size, info, index, m_cancel,
                                                          forward)
                            : UploadAPI::UploadBlock(m_token, path, info, index, m_cancel, forward);
            // Tested before result, so a cancel rolls the version back even when this block got
            // through.
            if (Cancelled()) {
                RemoveBlockFile(path);
                UploadAPI::Rollback(m_token, info.xid, info.file_version);
                uploaded = false;
                return Err_UserCancel;
            }
            if (result != Err_None) {
                ++retries;
                // retry_limit counts repeats, not attempts: with a limit of 3, failures one to
                // three are retried and the fourth returns. The count starts again at zero after
                // each block that was sent.
                if (retries > retry_limit) {
                    RemoveBlockFile(path);
                    UploadAPI::Rollback(m_token, info.xid, info.file_version);
                    uploaded = false;
                    return result;
                }
                LogTools::WriteLogA("%s", ("block upload error, retry upload : " + IntToStringA(retries)).c_str());
                // The wait is 0 for the first retry in this call and kBlockRetryWaitMs for the
                // later ones.
                if (!GLobalData::GetInstance().sleep(wait)) {
                    LogTools::WriteLogA("user cancel retry");
                    uploaded = false;
                    return result;
                }
                wait = kBlockRetryWaitMs;
                continue;
            }
            result = UploadAPI::Confirm(m_token, info, index);
            // Adds the plain size even for encrypted blocks, to stay in the unit of m_fileSize.
            m_uploadedBytes += plain;
            retries = 0;
            uploaded = true;
            break;
        }
    }
    return result;
}

// Hands the commit to the shared worker and blocks until it is done. The job is shared so that it
// lives as long as either side holds it; missing is filled only when the worker finished the job.
ErrorNo CZQFileUpload::Commit(std::uint64_t xid, std::uint64_t version, std::vector<int>& missing) {
    auto job = std::make_shared<upload_commit_record>();
    job->token = m_token;
    job->xid = xid;
    job->file_version = version;
    job->sha1 = m_fileSha1;
    // The highest block index, not the count: a file of 5 blocks gives 4.
    job->block_max = static_cast<int>(STORAGE::ZqBlockCount(m_fileSize) - 1);
    CUploadCommitOp& worker = CUploadCommitOp::instance();
    worker.push(job);
    // Jobs still queued when the worker stops are never sent.
    if (!worker.wait_done(job)) return Err_UserCancel;
    missing = job->missing;
    return job->result;
}

void CZQFileUpload::Report(double done, double speed) {
    if (!m_progress) return;
    const double total = static_cast<double>(m_fileSize);
    // Capped because blocks sent again in a later pass are counted again, which can lift the sum
    // above the file size.
    m_progress(Progress_Upload, total, std::min(total, done), speed);
}

bool CZQFileUpload::_blockProgress(double /*type*/, double bytes, double speed) {
    // Converts sent bytes back to plain ones. If a plain block of 1000 bytes became 1040
    // encrypted, the ratio is 1.04, and 520 bytes sent count as 500. The returned cancel state
    // tells the sender whether to stop.
    const double ratio = m_sizeRatio > 0 ? m_sizeRatio : 1.0;
    Report(static_cast<double>(m_uploadedBytes) + bytes / ratio, speed / ratio);
    return Cancelled();
}

// Counts a batch the service already had as done. start_tick was taken before the batch was
// digested, so the speed covers digesting and the request. Returns true when the user cancelled.
bool CZQFileUpload::UpdateExistBlockProgress(const std::vector<int>& bids, std::uint64_t start_tick) {
    const std::uint64_t bytes = CalcWantedUpBlockByteSize(bids);
    m_uploadedBytes += bytes;
    const double seconds = static_cast<double>(platform::TickCountMs() - start_tick) / 1000.0;
    // 4000 bytes in 500 ms give 8000 per second. If the clock has not moved, the byte count itself
    // is used to avoid dividing by zero.
    const double speed = seconds > 0 ? static_cast<double>(bytes) / seconds : static_cast<double>(bytes);
    Report(static_cast<double>(m_uploadedBytes), speed);
    return Cancelled();
}

}  // namespace ZQFILE_UPDOWN

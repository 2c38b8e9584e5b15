/*
 * Sends one local file to the service block by block. Start drives the work: GenBlockInfo hashes
 * the file and asks the service which blocks it needs, uploadBlocks cuts and posts those, and
 * commitBlocks turns them into a file version. The block_data_upload record carries the service's
 * file id, version and block tickets from the first reply to the commit, while the shared
 * CUploadData receives the resulting id and version. The order matters, because the commit repeats
 * the block digests that uploadBlocks fills in and the progress figures need the file size that
 * GenBlockInfo stores. A commit reply that still lists blocks leads to a limited number of
 * re-upload and re-commit rounds.
 */
#include "vaultlink/XFileUploader.h"

#include <algorithm>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/UploadForm.h"
#include "vaultlink/ZQ_UPDOWN/ZQBlockInfo.h"

namespace {

const unsigned kBlockLowSpeedSeconds = 300;

using InfoJson::PostJson;

// An empty digest list becomes JSON null rather than an empty array. Otherwise the position in the
// vector is the block number sent as "i", so digests must be in file order. logFormat has to take
// an int and then a string, as both callers' formats do.
Json::Value BlockInfoArray(const std::vector<block_digest>& digests, const char* logFormat) {
    if (digests.empty()) return Json::Value(Json::nullValue);
    Json::Value list(Json::arrayValue);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        Json::Value entry(Json::objectValue);
        entry["s"] = digests[i].sha1;
        entry["w"] = digests[i].md5;
        entry["i"] = Json::UInt64(i);
        list.append(entry);
        LogTools::WriteLogA(logFormat, static_cast<int>(i), digests[i].md5.c_str());
    }
    return list;
}

// Items of the reply's "stub" list, sorted by index; returns the number of list elements.
int ReadStubItems(const Json::Value& data, block_data_upload& upload) {
    const Json::Value& stubs = InfoJson::Member(data, "stub");
    // A missing or non-array "stub" gives 0 and leaves the upload without items, which Start
    // treats as nothing to send.
    if (!stubs.isArray()) return 0;
    for (const Json::Value& e : stubs) {
        upload_block_item item;
        std::string stub;
        // An entry without a readable index or ticket is skipped but still counted in the return
        // value, so the logged count can exceed the number of items. With 3 elements of which one
        // lacks "t", 2 items are stored and 3 is returned.
        if (!e.isObject() || !InfoJson::ReadInt(e, "i", item.index) || !InfoJson::ReadString(e, "t", stub)) continue;
        item.stub = stub;
        upload.items.push_back(item);
    }
    // Blocks are then posted in ascending index order. The stable sort keeps entries with equal
    // indexes in the order of the reply.
    std::stable_sort(upload.items.begin(), upload.items.end(),
                     [](const upload_block_item& a, const upload_block_item& b) { return a.index < b.index; });
    return static_cast<int>(stubs.size());
}

// A field that cannot be read leaves the record's value as it was. For a fresh record that means
// file_id stays 0, which Start rejects before any block is sent.
void ReadIdAndVersion(const Json::Value& data, block_data_upload& upload) {
    std::uint64_t xid = 0;
    int version = 0;
    if (InfoJson::ReadU64(data, "xid", xid)) upload.file_id = xid;
    if (InfoJson::ReadInt(data, "file_version", version)) upload.file_version = version;
}

// A result of 0 stands for "no id in the reply"; Start tests m_fileId against 0 before it relies
// on it.
std::uint64_t ReadDataXid(const Json::Value& reply) {
    std::uint64_t xid = 0;
    InfoJson::ReadU64(InfoJson::Member(reply, "data"), "xid", xid);
    return xid;
}

// What the create and the update call read alike: the block list of a success (countFormat
// logs path and block count) and the log lines of the auto-commit and target-exists answers.
void ReadUploadReply(const char* path, ErrorNo r, const Json::Value& result, block_data_upload& upload,
                     const char* countFormat) {
    if (r == Err_None) {
        const Json::Value& data = InfoJson::Member(result, "data");
        ReadIdAndVersion(data, upload);
        const int count = ReadStubItems(data, upload);
        LogTools::WriteLogA(countFormat, path, count);
    } else if (r == TELMOR_AUTOCOMMIT) {
        LogTools::WriteLogA("%s接口返回值为TELMOR_AUTOCOMMIT", path);
    } else if (r == TELMOR_TARGET_EXISTS) {
        LogTools::WriteLogA("%s接口返回值为TELMOR_TARGET_EXISTS", path);
    }
}

// fileVer is taken as a ready JSON value because one caller passes a signed and the other an
// unsigned number. The reply text is dropped, and uploadBlocks ignores the result too, so the
// error that led to the rollback is the one reported.
ErrorNo PostRollback(const std::string& token, std::uint64_t fileId, const Json::Value& fileVer) {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(fileId);
    body["token"] = token;
    body["fileVer"] = fileVer;
    std::string text;
    return PostJson(server_api::file_upload_rollback_api, body, token, text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CUploadData

CUploadData::CUploadData(const std::wstring& localPath, const std::wstring& cacheBase)
    : m_localPath(localPath), m_cacheBase(cacheBase) {}

// ---------------------------------------------------------------------------------------------
// Requests

namespace RequestUploadCreate {

// fileId is overwritten only for the answers that name an existing file; on plain success it keeps
// its input value and the new id arrives in upload.file_id. Digests may be empty, in which case
// "blockInfo" is null.
ErrorNo requestNewFile(const std::string& token, std::string& reply, const std::string& nameUtf8,
                       std::uint64_t parentId, std::uint64_t fileSize, const std::string& fileSha1,
                       const std::vector<block_digest>& digests, block_data_upload& upload,
                       std::uint64_t& fileId, std::uint64_t version) {
    const char* path = server_api::file_upload_create_api;
    LogTools::WriteLogA("RequestUploadCreate::requestNewFile调用：文件名为：%s,parentId=%llu,fileId=%llu,ver=%llu,输入块数为：%u",
                        nameUtf8.c_str(), static_cast<unsigned long long>(parentId),
                        static_cast<unsigned long long>(fileId), static_cast<unsigned long long>(version),
                        static_cast<unsigned>(digests.size()));
    Json::Value body(Json::objectValue);
    if (digests.empty()) LogTools::WriteLogA("requestNewFile:块数为0");
    body["blockInfo"] = BlockInfoArray(digests, "requestNewFile执行：第%d块，md5=%s");
    body["fileVer"] = UInt64ToStringA(version);
    body["name"] = nameUtf8;
    // Here "xid" carries the parent folder, whereas the update, commit and rollback requests put
    // the file's own id under the same key.
    body["xid"] = Json::UInt64(parentId);
    body["sha1"] = fileSha1;
    body["size"] = UInt64ToStringA(fileSize);
    body["token"] = token;

    Json::Value result;
    const ErrorNo r = PostJson(path, body, token, reply, result);
    ReadUploadReply(path, r, result, upload, "%s接口返回值为Err_None,返回块数为：%d");
    if (r == TELMOR_TARGET_EXISTS) {
        std::uint64_t xid = 0;
        // This answer keeps the existing file's id under "__data__", "file", "fileId" instead of
        // "data", "xid", hence the separate lookup. A missing id yields 0.
        InfoJson::ReadU64(InfoJson::Member(InfoJson::Member(result, "__data__"), "file"), "fileId", xid);
        fileId = xid;
    } else if (r == STORAGE_ENGINE_ERROR) {
        LogTools::WriteLogA("%s接口返回值为STORAGE_ENGINE_ERROR", path);
        fileId = ReadDataXid(result);
    } else if (r == FILE_BLOCK_EXISTS) {
        LogTools::WriteLogA("%s接口返回值为FILE_BLOCK_EXISTS", path);
        fileId = ReadDataXid(result);
    } else if (r == static_cast<ErrorNo>(4005)) {
        // The service holds the file already: its id is the upload's result.
        fileId = ReadDataXid(result);
    }
    return r;
}

}  // namespace RequestUploadCreate

namespace RequestUploadUpdate {

// Unlike the create request this one never changes an id: the caller already knows the file, and
// "xid" names that file rather than its folder.
ErrorNo request_update(const std::string& token, std::string& reply, std::uint64_t fileId,
                       std::uint64_t fileVersion, const std::string& nameUtf8, std::uint64_t parentId,
                       std::uint64_t fileSize, const std::string& fileSha1,
                       const std::vector<block_digest>& digests, block_data_upload& upload) {
    const char* path = server_api::file_upload_exists_api;
    LogTools::WriteLogA("RequestUploadUpdate::request_update调用：文件名为：%s,parentId=%llu,fileId=%llu,ver=%llu,输入块数:%u",
                        nameUtf8.c_str(), static_cast<unsigned long long>(parentId),
                        static_cast<unsigned long long>(fileId), static_cast<unsigned long long>(fileVersion),
                        static_cast<unsigned>(digests.size()));
    Json::Value body(Json::objectValue);
    body["blockInfo"] = BlockInfoArray(digests, "request_update执行：第%d块，md5=%s");
    body["xid"] = Json::UInt64(fileId);
    body["sha1"] = fileSha1;
    body["size"] = UInt64ToStringA(fileSize);
    body["token"] = token;

    Json::Value result;
    const ErrorNo r = PostJson(path, body, token, reply, result);
    ReadUploadReply(path, r, result, upload, "%s接口返回值为Err_None，返回块数为：%d");
    return r;
}

}  // namespace RequestUploadUpdate

ErrorNo request_upload_commit(const std::string& fileSha1, std::string& reply, const std::string& token,
                              const block_data_upload& upload, std::uint64_t fileId, std::int64_t fileVersion,
                              Json::Value& replyJson) {
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(fileId);
    body["fileVer"] = Json::Int64(fileVersion);
    // blockMax is the highest block number, not the count: 3 blocks give 2, and a single block
    // gives 0. block_count must therefore be set before the commit, since 0 would wrap around in
    // the unsigned subtraction.
    body["blockMax"] = Json::UInt64(upload.block_count - 1);
    // No items means no block had to be sent, as when the service already holds them all; the list
    // then goes out as null.
    if (upload.items.empty()) {
        body["blockCommitInfo"] = Json::Value(Json::nullValue);
    } else {
        Json::Value list(Json::arrayValue);
        for (const upload_block_item& item : upload.items) {
            Json::Value e(Json::objectValue);
            e["i"] = item.index;
            // These digests were written by uploadBlocks when it hashed the cut block files, so
            // they describe the posted block file and are not copied from the generator's digest
            // list.
            e["w"] = item.md5;
            e["s"] = item.sha1;
            e["t"] = item.stub;
            list.append(e);
        }
        body["blockCommitInfo"] = list;
    }
    body["sha1"] = fileSha1;
    return PostJson(server_api::file_upload_commit_api, body, token, reply, replyJson);
}

// ---------------------------------------------------------------------------------------------
// XFileUploader

XFileUploader::XFileUploader(std::shared_ptr<CUploadData> data)
    : m_data(std::move(data)),
      m_generator(new CBlockGenerator(m_data ? m_data->m_cacheBase : std::wstring())) {}

// Assignment does all the copying. The members first take their in-class defaults, and m_generator
// starts out null until operator= resets it.
XFileUploader::XFileUploader(const XFileUploader& other) { *this = other; }

// The copy gets its own generator but shares the CUploadData, so an id or version stored by one
// uploader's Start is seen by the other. Dereferencing other.m_generator relies on both
// constructors having created one.
XFileUploader& XFileUploader::operator=(const XFileUploader& other) {
    if (this == &other) return *this;
    m_generator.reset(new CBlockGenerator(*other.m_generator));
    m_data = other.m_data;
    m_apiHost = other.m_apiHost;
    m_blockUrl = other.m_blockUrl;
    m_sizeRatio = other.m_sizeRatio;
    m_uploadedBytes = other.m_uploadedBytes;
    m_cancel = other.m_cancel;
    m_progress = other.m_progress;
    return *this;
}

XFileUploader::~XFileUploader() = default;

void XFileUploader::SetUploadUrl(const std::string& apiHost, const std::string& blockUrl) {
    LogTools::WriteLogA("XFileUploader::SetUploadUrl进入：apihost=%s,blockhost=%s", apiHost.c_str(), blockUrl.c_str());
    m_apiHost = apiHost;
    m_blockUrl = blockUrl;
}

// Gives the plain byte count that a block stands for in progress figures. An unknown or zero file
// size, a negative index or a zero block length falls back to the full block size, so uploadBlocks
// can divide by the result.
std::uint64_t XFileUploader::payload_size(int index) const {
    const std::uint64_t size = m_data->m_fileSize;
    if (size == 0 || index < 0) return STORAGE::kZqBlockSize;
    const std::uint64_t plain = STORAGE::ZqBlockPlainSize(size, static_cast<std::uint64_t>(index));
    return plain == 0 ? STORAGE::kZqBlockSize : plain;
}

// Returns Err_None either after a commit or when the service already has the content and no
// transfer is needed. The record's id and version are replaced by the committed ones only after
// the commit succeeds.
ErrorNo XFileUploader::Start(bool createNew) {
    if (!m_data) return Err_BadParam;
    block_data_upload upload;
    ErrorNo r = GenBlockInfo(upload, createNew);
    LogTools::WriteLogA("GenBlockInfo返回【%d】,返回块数为:%d", static_cast<int>(r), static_cast<int>(upload.items.size()));

    // On this answer GenBlockInfo has stored the id from the reply in m_fileId, 0 if there was
    // none. With an id, the file is sent as a new version of the existing one; the hashes are kept
    // by the generator, so the second call does not compute them again.
    if (createNew && r == STORAGE_ENGINE_ERROR && m_data->m_fileId != 0) {
        LogTools::WriteLogA("GenBlockInfo ,create new 返回文件存在，重新尝试update接口");
        // ReadStubItems appends, so the list has to be empty before the second request.
        upload.items.clear();
        r = GenBlockInfo(upload, false);
    }
    // For a create request the record's m_fileId already holds the existing file's id here, so the
    // caller can look it up after this return.
    if (r == TELMOR_TARGET_EXISTS) return TELMOR_TARGET_EXISTS;
    if (r == static_cast<ErrorNo>(4005) || r == FILE_BLOCK_EXISTS) {
        // Success without a transfer is only reported when there is an id to hand to the caller; a
        // create reply without one has set m_fileId to 0.
        if (m_data->m_fileId == 0) {
            LogTools::WriteLogA("GenBlockInfo返回%d但没有文件xid", static_cast<int>(r));
            return Err_DataInvalid;
        }
        LogTools::WriteLogW(L"GenBlockInfo返回FILE_NOT_MODIFY,文件【%ls】秒传成功", m_data->get_fileName().c_str());
        return Err_None;
    }
    // Without a created upload there is nothing to send blocks for or to commit.
    if (r != Err_None) {
        LogTools::WriteLogA("GenBlockInfo失败【%d】,不上传数据块", static_cast<int>(r));
        return r;
    }
    if (upload.file_id == 0) {
        LogTools::WriteLogA("GenBlockInfo成功但返回数据中没有文件xid,不上传数据块");
        return Err_DataInvalid;
    }

    // Has to follow GenBlockInfo, which sets both the item list and the file size used here, and
    // precede the posts, so that progress starts from what the service already has.
    UpdateBreakedProgress(upload);
    bool ok = true;
    r = uploadBlocks(upload, kBlockRetries, ok);
    // Cancellation is tested before ok because uploadBlocks leaves ok untouched on that path. It
    // can still be true, and the commit would otherwise go ahead with blocks missing.
    if (r == Err_UserCancel) {
        LogTools::WriteLogA("用户取消上传,中断执行XFileUploader::Start,返回Err_UserCancel");
        return Err_UserCancel;
    }
    if (!ok) {
        LogTools::WriteErrorReportA("uploadBlocks失败", "XFileUploader", "XFileUploader::Start", 139);
        return r;
    }
    // commitRound derives blockMax from this count, so it must be in place before the commit.
    upload.block_count = m_generator->block_count();
    r = commitBlocks(upload, 1, ok);
    if (r == Err_None) {
        m_data->m_fileId = upload.file_id;
        m_data->m_fileVersion = static_cast<std::uint64_t>(static_cast<std::int64_t>(upload.file_version));
        LogTools::WriteLogA("上传文件commitBlocks成功,返回新的文件xid=%llu,文件版本=%llu",
                            static_cast<unsigned long long>(m_data->m_fileId),
                            static_cast<unsigned long long>(m_data->m_fileVersion));
        return Err_None;
    }
    LogTools::WriteLogA("commitBlocks返回值【%d】,上传失败", static_cast<int>(r));
    return r;
}

// Makes sure the file is hashed, then sends the create or update request. Hashes are reused while
// the path is unchanged and the generator is complete, which makes a repeated call cheap. On
// success upload holds the id, version and wanted blocks.
ErrorNo XFileUploader::GenBlockInfo(block_data_upload& upload, bool createNew) {
    if (m_generator->source_path() != m_data->m_localPath) {
        m_generator->reset();
        m_generator->set_source_path(m_data->m_localPath);
    }
    if (!m_generator->is_complete()) {
        const ErrorNo r = m_generator->calc_file_sha1();
        if (r != Err_None) return r;
    }
    const std::vector<block_digest> digests = m_generator->block_digests();
    std::uint64_t size = 0;
    ErrorNo r = FileHelper::getFileSize(m_data->m_localPath, size);
    if (r != Err_None) return r;
    // payload_size and the progress callback read the size from the record, so it is stored before
    // any block is handled.
    m_data->m_fileSize = size;
    m_data->m_fileSha1 = m_generator->file_sha1_hex();

    std::string reply;
    const std::string name = UnicodeToUtf8(m_data->get_fileName());
    if (createNew) {
        std::uint64_t fileId = m_data->m_fileId;
        r = RequestUploadCreate::requestNewFile(m_data->get_token(), reply, name, m_data->m_parentId, size,
                                                m_data->m_fileSha1, digests, upload, fileId, 0);
        // These four answers refer to a file the service already has, so its id replaces the
        // record's. After plain success the new id waits in upload.file_id until Start has
        // committed.
        if (r == TELMOR_TARGET_EXISTS || r == STORAGE_ENGINE_ERROR || r == FILE_BLOCK_EXISTS ||
            r == static_cast<ErrorNo>(4005))
            m_data->m_fileId = fileId;
    } else {
        r = RequestUploadUpdate::request_update(m_data->get_token(), reply, m_data->m_fileId, m_data->m_fileVersion,
                                                name, m_data->m_parentId, size, m_data->m_fileSha1, digests, upload);
    }

    // The blocks are already on the service, so only the commit remains, and it needs the file's
    // current version, which is fetched here. As this answer fills no items, Start then counts all
    // blocks as sent, posts none and commits with a null block list.
    if (r == FILE_BLOCK_EXISTS) {
        CFileInfoFetch fetch(m_data->m_fileId, m_data->get_token());
        ErrorNo fetched = Err_None;
        const std::string text = fetch.GetInfo(fetched);
        Json::Value info;
        if (fetched != Err_None || !InfoJson::ParseLenient(text, info)) return Err_Failded;
        std::uint64_t version = 0;
        if (!InfoJson::ReadU64(InfoJson::Member(info, "data"), "file_version", version)) return Err_Failded;
        m_data->m_fileVersion = version;
        // The commit names the file the service already holds.
        upload.file_id = m_data->m_fileId;
        upload.file_version = static_cast<std::int32_t>(version);
        // fetched is Err_None at this point, which lets Start carry on to the commit instead of
        // ending with FILE_BLOCK_EXISTS.
        r = fetched;
    }
    return r;
}

// Blocks the service did not ask for count as already uploaded. With 3 blocks of which only number
// 1 is listed, the payloads of blocks 0 and 2 are added. Indexes outside the file are ignored, so
// they cannot write past the vector.
void XFileUploader::UpdateBreakedProgress(const block_data_upload& upload) {
    const std::uint64_t count = m_generator->block_count();
    std::vector<bool> listed(count, false);
    for (const upload_block_item& item : upload.items) {
        if (item.index >= 0 && static_cast<std::uint64_t>(item.index) < count) listed[item.index] = true;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!listed[i]) m_uploadedBytes += payload_size(static_cast<int>(i));
    }
}

// Cuts, hashes and posts the items in turn. ok becomes false when a block cannot be cut or its
// retries run out, and both paths roll the upload back first. Cancellation returns without a
// rollback and without changing ok, and an empty list returns Err_None with ok as it was.
ErrorNo XFileUploader::uploadBlocks(block_data_upload& upload, int retries, bool& ok) {
    int failures = 0;
    // The position advances only after a successful post, so a plain continue repeats the same
    // block, including cutting and hashing it again.
    for (std::size_t p = 0; p < upload.items.size();) {
        if (m_cancel && m_cancel()) return Err_UserCancel;
        upload_block_item& item = upload.items[p];
        const std::uint64_t payload = payload_size(item.index);

        std::wstring blockPath;
        std::uint64_t blockSize = 0;
        // Only blocks the file has are cut (an empty file is one block).
        const bool inFile = item.index >= 0 && static_cast<std::uint64_t>(item.index) < m_generator->block_count();
        // An index outside the file is given a file error, so it takes the same rollback path as a
        // failed cut.
        ErrorNo r = !inFile ? Err_Local_FileSystem
                            : m_generator->generate_block(static_cast<std::uint64_t>(item.index), false, blockPath,
                                                         blockSize);
        if (r != Err_None) {
            ok = false;
            LogTools::WriteLogA("cut block 【%d】error re cut【%d】", item.index, item.index);
            RollbackUploadBlock(upload);
            return r;
        }
        ok = true;
        // Set before the post because the progress callback uses it during the transfer. It is
        // block file bytes per plain byte: a 5 MiB block file for 4 MiB of data gives 1.25.
        m_sizeRatio = static_cast<double>(blockSize) / static_cast<double>(payload);

        // The item lives on across retries, so a digest that cannot be computed is cleared rather
        // than left over from an earlier attempt.
        if (!Tools::GetFileSha1(item.sha1, blockPath, CancelDelegate(), ProgressDelegate())) item.sha1.clear();
        if (!Tools::GetFileMd5(item.md5, blockPath)) item.md5.clear();
        LogTools::WriteLogA("uploadBlocks执行：第%d块，md5=%s", static_cast<int>(p), item.md5.c_str());
        LogTools::WriteLogW(L"第%d块,block_path=%ls", static_cast<int>(p), blockPath.c_str());

        // Asked again because cutting and hashing a block can take a while.
        if (m_cancel && m_cancel()) return Err_UserCancel;
        r = uploadBlock(upload, static_cast<int>(p), blockSize, blockPath, m_data->get_token());
        if (r == Err_None) {
            m_uploadedBytes += payload;
            // The failure count is per block: after a success the next block gets its full number
            // of retries again.
            failures = 0;
            ++p;
            continue;
        }
        if (r == Err_UserCancel) return r;
        ++failures;
        // With retries 5 a block is posted up to 6 times: failures 1 to 5 repeat it and the sixth
        // gives up. With 0, as in the re-upload after a partial commit, the first failure ends the
        // upload.
        if (failures <= retries) {
            LogTools::WriteLogW(L"block upload error re upload : %d,blockPath=%ls", failures, blockPath.c_str());
            continue;
        }
        // The comparison keeps the user's source file from being deleted should the block path be
        // the source itself.
        if (blockPath != m_data->m_localPath) FileHelper::remove(blockPath);
        bad_upload_rollback(m_data->get_token(), upload.file_id, static_cast<std::uint32_t>(upload.file_version));
        ok = false;
        return r;
    }
    return Err_None;
}

// Posts one block file to m_blockUrl. The item's md5 and sha1 must already describe that file,
// since they are sent along with its ticket. The delegates capture this, which holds because http
// is local and ends before the method returns.
ErrorNo XFileUploader::uploadBlock(block_data_upload& upload, int position, std::uint64_t blockFileSize,
                                   const std::wstring& blockPath, const std::string& token) {
    (void)blockFileSize;
    HttpHlp::KeyValueParams headers;
    make_upload_headers(token, headers, "2");
    CHttpUpload http;
    http.SetUploadSendHeader(headers.text());
    http.setCancelDelegate([this]() { return IsXFileDownCancel(); });
    http.setProgressDelegate([this](ProgressType kind, double total, double done, double) {
        return XFileUploadProgress(static_cast<double>(kind), total, done);
    });
    const upload_block_item& item = upload.items[static_cast<std::size_t>(position)];
    http.set_block_info(upload.file_id, item.index, item.md5, item.sha1, item.stub,
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(upload.file_version)));
    LogTools::WriteLogA("httpUpload上传开始：Url=%s,header=%s,源文件路径=【%s】", m_blockUrl.c_str(),
                        HttpLog::HeadersForLog(headers.text()).c_str(), UnicodeToUtf8(blockPath).c_str());
    ErrorNo r = http.uploadFile(m_blockUrl.c_str(), blockPath, kBlockLowSpeedSeconds);
    LogTools::WriteLogA("httpUpload上传结束,返回值为【%d】", static_cast<int>(r));
    if (r == Err_None) {
        Json::Value reply;
        if (InfoJson::ParseLenient(http.getRecvData(), reply)) {
            int code = 0;
            const Json::Value& value = InfoJson::Member(reply, "code");
            // A transfer that worked can still carry a refusal in its reply, so the reply's code
            // replaces the result. A missing code counts as 0, and one that is not an int becomes
            // Err_DataInvalid, which uploadBlocks handles like any other failed post.
            if (!value.isNull()) code = value.isInt() ? value.asInt() : static_cast<int>(Err_DataInvalid);
            r = static_cast<ErrorNo>(code);
            LogTools::WriteLogA("uploadFile返回ZQ_CODE=【%d】", code);
        } else {
            LogTools::WriteLogA("XFileUploader::uploadBlock，json解析失败,输入字符串=%s",
                                HttpLog::BodyForLog(http.getRecvData()).c_str());
        }
    }
    return r;
}

ErrorNo XFileUploader::commitBlocks(block_data_upload& upload, int attempts, bool& ok) {
    return commitRound(upload, attempts, 0, ok);
}

// Sends the commit up to n times, but at least once because of the do-while. Start passes 1, so
// after a partial commit the next round gets n = 0 and still sends one request. round, not n,
// limits the recursion.
ErrorNo XFileUploader::commitRound(block_data_upload& upload, int n, int round, bool& ok) {
    ErrorNo r = Err_None;
    Json::Value reply;
    int attempts = 0;
    do {
        std::string text;
        // Cleared for each attempt so that the check after the loop cannot read a reply from an
        // earlier one.
        reply = Json::Value();
        r = request_upload_commit(m_data->m_fileSha1, text, m_data->get_token(), upload, upload.file_id,
                                  upload.file_version, reply);
        ++attempts;
        if (r != Err_None) LogTools::WriteLogA("commit error re commit %d times.", attempts);
    } while (r != Err_None && attempts < n);

    if (IsBlockDataPartialCommit(reply)) {
        // Rounds 0, 1 and 2 may re-upload and commit again; a partial reply in round 3 gives up.
        // That makes at most four rounds and three re-uploads.
        if (round >= kMaxPartialCommitRounds) {
            // The service keeps listing blocks: the file is not complete on the service.
            LogTools::WriteLogA("Error: partial commit after %d re-upload rounds, commit given up.", round);
            ok = false;
            r = Err_Failded;
        } else {
            LogTools::WriteLogA("Error: partial commit, it will re-commit :%d  times.", n);
            block_data_upload again;
            // again holds copies of the listed blocks only, while the next commit sends the
            // complete upload once more. If no listed block matches, uploadBlocks has nothing to
            // do and the commit is simply repeated, using up a round.
            ParseErrCommitBlockInfo(reply, upload, again);
            r = uploadBlocks(again, 0, ok);
            if (r == Err_UserCancel) {
                LogTools::WriteLogA("用户取消上传commitBlocks中断执行,返回Err_UserCancel");
                return Err_UserCancel;
            }
            // When the re-upload failed, ok is false and r keeps that error, with the rollback
            // already requested by uploadBlocks.
            if (ok) r = commitRound(upload, n - attempts, round + 1, ok);
        }
    }
    LogTools::WriteLogA("XFileUploader::commitBlocks返回【%d】", static_cast<int>(r));
    return r;
}

// A reply is partial when its code is absent or 0 and "data" is a non-empty array or object. So
// code 0 with an empty "data" is a finished commit, and a nonzero code is an ordinary error.
bool XFileUploader::IsBlockDataPartialCommit(const Json::Value& reply) {
    if (!reply.isObject()) return false;
    const Json::Value& code = InfoJson::Member(reply, "code");
    if (!code.isNull() && !(code.isIntegral() && code.asLargestInt() == 0)) return false;
    const Json::Value& data = InfoJson::Member(reply, "data");
    return (data.isArray() || data.isObject()) && data.size() > 0;
}

void XFileUploader::ParseErrCommitBlockInfo(const Json::Value& reply, const block_data_upload& sent,
                                            block_data_upload& again) {
    const Json::Value& code = InfoJson::Member(reply, "code");
    if (!code.isNull() && !(code.isIntegral() && code.asLargestInt() == 0)) return;
    again.file_id = sent.file_id;
    again.file_version = sent.file_version;
    const Json::Value& data = InfoJson::Member(reply, "data");
    if (!data.isArray() && !data.isObject()) return;
    for (const Json::Value& e : data) {
        int index = 0;
        std::string stub;
        if (!e.isObject() || !InfoJson::ReadInt(e, "i", index) || !InfoJson::ReadString(e, "t", stub)) continue;
        auto found = std::find_if(sent.items.begin(), sent.items.end(),
                                  [index](const upload_block_item& item) { return item.index == index; });
        // Index and ticket must both match a block of this upload; other entries are dropped. The
        // copy carries the ticket that the new post needs.
        if (found != sent.items.end() && found->stub == stub) again.items.push_back(*found);
    }
}

// Used when a block cannot be cut; bad_upload_rollback covers a block whose posts failed. Both
// send the same request.
ErrorNo XFileUploader::RollbackUploadBlock(const block_data_upload& upload) {
    LogTools::WriteLogA("XFileUploader::RollbackUploadBlock函数进入,输入block信息为:xid=%llu,fileVer=%lu",
                        static_cast<unsigned long long>(upload.file_id), static_cast<unsigned long>(upload.file_version));
    return PostRollback(m_data->get_token(), upload.file_id, Json::Int64(upload.file_version));
}

ErrorNo XFileUploader::bad_upload_rollback(const std::string& token, std::uint64_t fileId, std::uint32_t fileVersion) {
    LogTools::WriteLogA("XFileUploader::bad_upload_rollback函数进入,输入参数为：token=%s,xid=%llu,fileVer=%u",
                        HttpLog::kSecretMask, static_cast<unsigned long long>(fileId), fileVersion);
    return PostRollback(token, fileId, Json::UInt(fileVersion));
}

// Converts block file bytes to plain bytes by dividing by m_sizeRatio, then adds the blocks
// already done. At a ratio of 1.25, 2.5 MiB of the block file count as 2 MiB. A ratio of 0, as
// from an empty block file, is replaced by 1 to avoid dividing by zero.
bool XFileUploader::XFileUploadProgress(double kind, double total, double done) {
    (void)kind;
    if (m_progress) {
        const double ratio = m_sizeRatio > 0 ? m_sizeRatio : 1.0;
        m_progress(Progress_Upload, static_cast<double>(m_data->m_fileSize),
                   total / ratio + static_cast<double>(m_uploadedBytes), done / ratio / 1024);
    }
    return true;
}

// Without a delegate the upload counts as not cancelled.
bool XFileUploader::IsXFileDownCancel() { return m_cancel ? m_cancel() : false; }

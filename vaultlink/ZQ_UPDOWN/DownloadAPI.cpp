/*
 * Makes the server calls of a file download. Prepare settles the file version and the block limit,
 * Diff turns block numbers into block entries, and DownloadBlock fetches one such entry using its
 * stub and headers. Prepare and Diff check the reply's structure before they fill in version,
 * limit or list, so a failed call leaves those as they were. Both also keep the raw reply in
 * m_replyText, where the next call replaces it.
 */
#include "vaultlink/ZQ_UPDOWN/DownloadAPI.h"

#include <algorithm>
#include <set>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"
#include "vaultlink/server_api.h"

namespace {

using InfoJson::Member;

// A value of the wrong type, negative or too large gives 0, which the caller cannot tell from a 0
// that was sent.
std::uint64_t ReadUInt64(const Json::Value& object, const char* key) {
    const Json::Value& v = Member(object, key);
    return (v.isIntegral() && v.isUInt64()) ? v.asUInt64() : 0;
}

// The type test matters because asString would also turn numbers and booleans into text.
std::string ReadString(const Json::Value& object, const char* key) {
    const Json::Value& v = Member(object, key);
    return v.isString() ? v.asString() : std::string();
}

std::string ApiUrl(const char* path) {
    GLobalData& global = GLobalData::GetInstance();
    return server_api::make_url_string(global.GetApiHost(), path, global.IsUseHttps());
}

}  // namespace

DownloadAPI::~DownloadAPI() = default;

// file_version goes both ways: a nonzero value is sent as the wanted version, 0 leaves the field
// out, and on success it holds the version the reply names.
ErrorNo DownloadAPI::Prepare(const std::string& token, std::uint64_t xid, std::uint64_t& file_version,
                             std::int64_t& block_max, std::string* file_sha1) {
    // Cleared before the request, so that a failed call cannot leave an older digest behind.
    if (file_sha1) file_sha1->clear();
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = token;
    if (file_version != 0) body["fileVer"] = Json::UInt64(file_version);
    CJsonRequest request(ApiUrl(server_api::file_dow_prepare_api), InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    // Taken before the result is tested, so the reply text is kept for failed calls as well.
    m_replyText = request.getStdResult();
    if (result != Err_None) return result;
    // Both numbers decide how much is fetched: a reply without them cannot be used.
    const Json::Value& data = Member(request.getResult(), "data");
    const Json::Value& max = Member(data, "block_max");
    const Json::Value& version = Member(data, "file_version");
    // A block_max of -1 is accepted and anything lower is refused. So 12 passes, while -2, true
    // and the string "12" all end in Err_DataInvalid.
    if (!data.isObject() || max.isBool() || !max.isIntegral() || !max.isInt64() || max.asInt64() < -1 ||
        version.isBool() || !version.isIntegral() || !version.isUInt64()) {
        LogTools::WriteLogA("DownloadAPI::Prepare返回数据无法解析,文件id=%llu", static_cast<unsigned long long>(xid));
        return Err_DataInvalid;
    }
    block_max = max.asInt64();
    file_version = version.asUInt64();
    const std::string sha1 = ReadString(data, "sha1");
    // The digest is optional: a missing or malformed one leaves file_sha1 empty and the call still
    // succeeds.
    if (file_sha1 && ZQBlockCache::IsValidBlockSha1(sha1)) *file_sha1 = sha1;
    return Err_None;
}

ErrorNo DownloadAPI::Diff(const std::string& token, std::uint64_t xid, std::uint64_t file_version,
                          const Json::Value& bids, STORAGE::zq_file_block_info& list) {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = token;
    body["fileVer"] = Json::UInt64(file_version);
    body["bids"] = bids;
    CJsonRequest request(ApiUrl(server_api::file_down_diff_api), InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    m_replyText = request.getStdResult();
    if (result != Err_None) return result;
    // The bundle must describe every asked block once, and nothing else.
    std::set<int> asked;
    // A set counts a number asked twice only once: for 3, 3, 5 the bundle must have two entries.
    for (const Json::Value& b : bids) {
        if (b.isIntegral() && b.isInt()) asked.insert(b.asInt());
    }
    const Json::Value& data = Member(request.getResult(), "data");
    const Json::Value& bundle = Member(data, "bundle");
    if (!bundle.isArray() || bundle.size() != asked.size()) {
        LogTools::WriteLogA("DownloadAPI::Diff返回的块信息不符,文件id=%llu", static_cast<unsigned long long>(xid));
        return Err_DataInvalid;
    }
    // Entries are gathered here first, so a bad one halfway through the bundle leaves the caller's
    // list unchanged.
    STORAGE::zq_file_block_info fresh;
    fresh.xid = ReadUInt64(data, "xid");
    fresh.file_version = ReadUInt64(data, "file_version");
    std::set<int> named;
    for (const Json::Value& item : bundle) {
        STORAGE::zq_block_info block;
        const Json::Value& bid = Member(item, "i");
        // Equal counts, no unknown number and no repeat together prove that every asked block is
        // present. If 0, 1, 2 were asked and 0, 1, 1 came, the count fits but the second 1 fails
        // the insert. The type tests stand first because asInt must not run on a value that does
        // not fit.
        if (bid.isBool() || !bid.isIntegral() || !bid.isInt() || asked.count(bid.asInt()) == 0 ||
            !named.insert(bid.asInt()).second) {
            LogTools::WriteLogA("DownloadAPI::Diff返回未请求的块,文件id=%llu", static_cast<unsigned long long>(xid));
            return Err_DataInvalid;
        }
        block.bid = bid.asInt();
        // Text fields that are missing become empty strings and do not fail the call here.
        block.stub = ReadString(item, "t");
        block.weak = ReadString(item, "w");
        block.strong = ReadString(item, "s");
        const Json::Value& headers = Member(item, "m");
        // Anything but an object is kept as it came, so that the block's checks refuse it.
        block.headers = headers.isNull() ? Json::Value(Json::objectValue) : headers;
        fresh.blocks.push_back(block);
    }
    // Blocks are merged in the order of their numbers.
    std::sort(fresh.blocks.begin(), fresh.blocks.end(),
              [](const STORAGE::zq_block_info& a, const STORAGE::zq_block_info& b) { return a.bid < b.bid; });
    // The blocks are added behind those already in list, and only this reply's blocks were sorted.
    // A caller asking in batches gets an ordered list only if the batches themselves ascend.
    list.xid = fresh.xid;
    list.file_version = fresh.file_version;
    list.blocks.insert(list.blocks.end(), fresh.blocks.begin(), fresh.blocks.end());
    return Err_None;
}

ErrorNo DownloadAPI::DownloadBlock(const STORAGE::zq_block_info& entry, const std::wstring& destination,
                                   const ProgressDelegate& progress, const CancelDelegate& cancel,
                                   const CHttpGetDownload::BodySink& sink) {
    GLobalData& global = GLobalData::GetInstance();
    const std::string url = server_api::make_url_string(global.GetDownloadHost(), entry.stub, global.IsUseHttps());
    CHttpGetDownload get;
    // Passes the address of the entry's headers, so the entry must stay alive and unchanged during
    // the download.
    get.setZqSendHeader(&entry.headers);
    get.setMaxBodyBytes(m_blockBodyLimit);
    get.setProgressDelegate(progress);
    get.setCancelDelegate(cancel);
    get.setBodySink(sink);
    // The global setting is multiplied by 1000 here: 30 becomes 30000.
    get.setTimeout(static_cast<int>(global.GetDefaultDownloadTimeOut() * 1000));
    get.setDownLoadBandWidth(global.GetDownLoadBandWidth());
    // The result goes back to the caller unchanged; there is no retry at this level.
    ErrorNo result = get.downloadFile(url.c_str(), destination, kBlockLowSpeedSeconds);
    if (result != Err_None) {
        LogTools::WriteLogA("DownloadAPI::DownloadBlock调用结束,下载url=【%s】,存储目标【%s】,返回值【%d】", url.c_str(),
                            UnicodeToUtf8(destination).c_str(), static_cast<int>(result));
    }
    return result;
}

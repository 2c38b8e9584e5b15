#include "vaultlink/ZQ_UPDOWN/DownloadAPI.h"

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

std::int64_t ReadInt64(const Json::Value& object, const char* key) {
    const Json::Value& v = Member(object, key);
    return (v.isIntegral() && v.isInt64()) ? v.asInt64() : 0;
}

std::uint64_t ReadUInt64(const Json::Value& object, const char* key) {
    const Json::Value& v = Member(object, key);
    return (v.isIntegral() && v.isUInt64()) ? v.asUInt64() : 0;
}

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

ErrorNo DownloadAPI::Prepare(const std::string& token, std::uint64_t xid, std::uint64_t& file_version,
                             std::int64_t& block_max, std::string* file_sha1) {
    if (file_sha1) file_sha1->clear();
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = token;
    if (file_version != 0) body["fileVer"] = Json::UInt64(file_version);
    CJsonRequest request(ApiUrl(server_api::file_dow_prepare_api), InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    m_replyText = request.getStdResult();
    if (result != Err_None) return result;
    const Json::Value& data = Member(request.getResult(), "data");
    block_max = ReadInt64(data, "block_max");
    file_version = static_cast<std::uint64_t>(ReadInt64(data, "file_version"));
    const std::string sha1 = ReadString(data, "sha1");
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
    const Json::Value& data = Member(request.getResult(), "data");
    list.xid = ReadUInt64(data, "xid");
    list.file_version = ReadUInt64(data, "file_version");
    const Json::Value& bundle = Member(data, "bundle");
    if (!bundle.isArray()) return Err_None;
    for (const Json::Value& item : bundle) {
        STORAGE::zq_block_info block;
        const Json::Value& bid = Member(item, "i");
        block.bid = (bid.isIntegral() && bid.isInt()) ? bid.asInt() : 0;
        block.stub = ReadString(item, "t");
        block.weak = ReadString(item, "w");
        block.strong = ReadString(item, "s");
        const Json::Value& headers = Member(item, "m");
        // Anything but an object is kept as it came, so that the block's checks refuse it.
        block.headers = headers.isNull() ? Json::Value(Json::objectValue) : headers;
        list.blocks.push_back(block);
    }
    return Err_None;
}

ErrorNo DownloadAPI::DownloadBlock(const STORAGE::zq_block_info& entry, const std::wstring& destination,
                                   const ProgressDelegate& progress, const CancelDelegate& cancel) {
    GLobalData& global = GLobalData::GetInstance();
    const std::string url = server_api::make_url_string(global.GetDownloadHost(), entry.stub, global.IsUseHttps());
    CHttpGetDownload get;
    get.setZqSendHeader(&entry.headers);
    get.setProgressDelegate(progress);
    get.setCancelDelegate(cancel);
    get.setTimeout(static_cast<int>(global.GetDefaultDownloadTimeOut() * 1000));
    get.setDownLoadBandWidth(global.GetDownLoadBandWidth());
    ErrorNo result = get.downloadFile(url.c_str(), destination, kBlockLowSpeedSeconds);
    if (result != Err_None) {
        LogTools::WriteLogA("DownloadAPI::DownloadBlock调用结束,下载url=【%s】,存储目标【%s】,返回值【%d】", url.c_str(),
                            UnicodeToUtf8(destination).c_str(), static_cast<int>(result));
    }
    return result;
}

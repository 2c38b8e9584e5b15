/*
 * Reads the version history of one file and sets the remark on a single version. The fetch posts
 * the request, then has DecodeFileHistoryList turn the reply's "data" into entries, and maps its
 * two kinds of failure to different error codes. Setting a remark is a separate request that
 * leaves the fetched list alone.
 */
#include "vaultlink/Info/FileHistoryInfoFetch.h"

#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

// A changed remark alone makes two entries differ, even when version, time, size and author text
// agree.
bool FileHistoryItemInfo::isEqual(const FileHistoryItemInfo& other) const {
    return file_version == other.file_version && ctime == other.ctime && size == other.size && who == other.who &&
           remark == other.remark;
}

ErrorNo CFileHistoryInfoFetch::GetFileHistoryListInfo(const std::string& token, const std::string& key,
                                                      std::uint64_t& xid) {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = token;
    CJsonRequest request(InfoJson::ApiUrl(server_api::info_xfile_history_list_api), InfoJson::CommonHeaders("2"), body);
    request.setToken(token);
    request.setKey(key);
    ErrorNo result = request.perform();
    if (result != Err_None) return result;
    // Reached only after a successful request, so a failed one leaves the earlier list in place.
    m_vecHistoryInfo.clear();
    bool badData = false;
    if (!DecodeFileHistoryList(InfoJson::Member(request.getResult(), "data"), m_vecHistoryInfo, badData)) {
        // The decoder appends as it goes, so entries read before a bad one have to be removed
        // here.
        m_vecHistoryInfo.clear();
        return badData ? Err_DataInvalid : Err_Transfer;
    }
    return Err_None;
}

// False with badData unset means there was no list or an empty one; false with badData set means
// an element could not be read. The list is not cleared here, so the caller must pass it empty.
bool CFileHistoryInfoFetch::DecodeFileHistoryList(const Json::Value& data, std::vector<FileHistoryItemInfo>& list,
                                                  bool& badData) {
    badData = false;
    if (!data.isArray() || data.empty()) return false;
    for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
        const Json::Value& e = data[i];
        FileHistoryItemInfo item;
        // ReadInt fills an int, so the time passes through this local and is copied once the whole
        // element has been read.
        int ctime = 0;
        if (!e.isObject() || !InfoJson::ReadU64(e, "file_version", item.file_version) ||
            !InfoJson::ReadU64(e, "size", item.size) || !InfoJson::ReadInt(e, "ctime", ctime) ||
            !InfoJson::ReadString(e, "who", item.who) || !InfoJson::ReadString(e, "remark", item.remark)) {
            badData = true;
            return false;
        }
        item.ctime = ctime;
        list.push_back(item);
    }
    return true;
}

// Only the request's result is returned. A list fetched earlier still shows the old remark until
// GetFileHistoryListInfo runs again.
ErrorNo CFileHistoryInfoFetch::SetRemarkToFileHistory(const std::string& token, std::uint64_t& xid,
                                                      std::int64_t fileVersion, const std::string& remark) {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = token;
    body["fileVer"] = Json::Int64(fileVersion);
    body["remark"] = remark;
    CJsonRequest request(InfoJson::ApiUrl(server_api::xfile_history_comment_api), InfoJson::CommonHeaders("2"), body);
    request.setToken(token);
    return request.perform();
}

#pragma once
// The stored versions of a server file, and the remark of one version.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

struct VAULTLINK_API FileHistoryItemInfo {
    std::uint64_t file_version = 0;
    std::int64_t ctime = 0;  // seconds
    std::uint64_t size = 0;
    std::string who;
    std::string remark;

    bool isEqual(const FileHistoryItemInfo& other) const;
    bool operator==(const FileHistoryItemInfo& other) const { return isEqual(other); }
    bool operator!=(const FileHistoryItemInfo& other) const { return !isEqual(other); }
};

class VAULTLINK_API CFileHistoryInfoFetch {
public:
    // 0 with the history list; 3 when the reply lists no version; 14 when a version cannot
    // be read (the list is empty after both); other failures leave the list as it was.
    ErrorNo GetFileHistoryListInfo(const std::string& token, const std::string& key, std::uint64_t& xid);
    ErrorNo SetRemarkToFileHistory(const std::string& token, std::uint64_t& xid, std::int64_t fileVersion,
                                   const std::string& remark);

    std::vector<FileHistoryItemInfo> m_vecHistoryInfo;

private:
    // False when data is not an array or holds nothing; badData is set when an element
    // cannot be read.
    bool DecodeFileHistoryList(const Json::Value& data, std::vector<FileHistoryItemInfo>& list, bool& badData);
};

#pragma once
// Folder creation on the service: one folder, or several folders under one parent.
#include <cstdint>
#include <string>
#include <vector>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CreateFolderItem {
public:
    CreateFolderItem(const std::wstring& name, std::uint64_t parentXid, const std::string& token);

    // 0 with the new folder's xid and mtime; 11 when a folder of that name exists (its xid is
    // taken, the mtime left as it was); 14 when the reply's data cannot be read; any other
    // failure as the request gave it.
    ErrorNo Excute(bool bIsShareSpace);

    std::uint64_t GetParentId() const { return m_parentXid; }
    std::uint64_t GetNewXid() const { return m_newXid; }
    std::uint64_t GetMtime() const { return m_mtime; }
    const std::string& GetStdResult() const { return m_strResult; }

private:
    std::uint64_t m_newXid = 0;
    std::uint64_t m_mtime = 0;
    std::string m_strResult;
    std::wstring m_name;
    std::string m_token;
    std::uint64_t m_parentXid;
};

class VAULTLINK_API BatchCreateFolderItem {
public:
    struct FolderItemInfo {
        std::uint64_t xid = 0;
        std::uint64_t parent_xid = 0;
        std::int64_t op_version = 0;
        std::uint64_t mtime = 0;
        std::uint64_t ctime = 0;
        std::int64_t file_version = 0;
        int status = 0;
        std::string name;
    };

    BatchCreateFolderItem(const std::vector<std::string>& names, std::uint64_t parentXid,
                          const std::string& token);

    // 0 with one record per folder appended to the result list, in reply order; 14 (list
    // unchanged) when an element cannot be read or carries a name that cannot be a local
    // name, or when names were asked for and the reply lists no folder; any other failure as
    // the request gave it.
    ErrorNo Excute(bool bIsShareSpace);

    const std::vector<FolderItemInfo>& GetResult() const { return m_result; }
    const std::string& GetStdResult() const { return m_strResult; }

private:
    std::string m_strResult;
    std::vector<FolderItemInfo> m_result;
    std::vector<std::string> m_names;
    std::string m_token;
    std::uint64_t m_parentXid;
};

#pragma once
// Lists the sub-folders of one server folder.
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

struct DIR_ITEM {
    std::uint64_t xid = 0;
    std::uint64_t user_xid = 0;
    std::uint64_t parent_xid = 0;
    int is_share = 0;
    std::string name;  // UTF-8
    int type = 0;
    std::uint64_t size = 0;
    std::int64_t file_version = 0;
    std::int64_t op_version = 0;
    int status = 0;
    std::uint64_t ctime = 0;
    std::uint64_t mtime = 0;
};

class VAULTLINK_API DirListFetch {
public:
    DirListFetch() = default;
    ~DirListFetch() = default;

    // Replaces the result list by the folder's sub-folders the user may see. 14 (list empty)
    // when the reply's data cannot be read; folders whose names cannot be local names are
    // left out and logged.
    ErrorNo GetDirList(std::uint64_t xid, bool bIsShareSpace);
    const std::vector<DIR_ITEM>& GetResult() const { return m_result; }
    // Asked during the transfer; true stops it (result 8).
    void setCancelHandle(const std::function<bool()>& cancel) { m_cancel = cancel; }

protected:
    ErrorNo ParseDirList(const Json::Value& data, bool& flag);

private:
    std::string m_strResult;
    std::vector<DIR_ITEM> m_result;
    std::function<bool()> m_cancel;
};

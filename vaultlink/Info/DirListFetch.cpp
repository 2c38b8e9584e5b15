/*
 * Fetches the sub-folders of one folder and turns the reply into DIR_ITEM records. GetDirList
 * empties the old list, posts with the token from CUserContext and passes the reply's "data" to
 * ParseDirList, which fills the list. Hidden folders and unusable names are skipped one by one,
 * whereas a single unreadable element discards the whole list.
 */
#include "vaultlink/Info/DirListFetch.h"

#include "common/LogTools.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/Info/ServerName.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace {

// "role" absent or null keeps the element; 0 hides it; anything but an integer is unreadable.
bool ReadHidden(const Json::Value& e, bool& hidden) {
    const Json::Value& role = InfoJson::Member(e, "role");
    hidden = false;
    if (role.isNull()) return true;
    // Booleans are refused by name, so that false cannot pass for role 0.
    if (role.isBool() || !role.isIntegral()) return false;
    // A negative role such as -1 is not a UInt64 and therefore stays visible. The test must
    // precede asUInt64, which fails on negative values.
    hidden = role.isUInt64() ? role.asUInt64() == 0 : false;
    return true;
}

// Stops at the first field its reader refuses, so d is complete only when this returns true.
bool ReadDirItem(const Json::Value& e, DIR_ITEM& d) {
    return e.isObject() && InfoJson::ReadU64(e, "xid", d.xid) && InfoJson::ReadU64(e, "user_xid", d.user_xid) &&
           InfoJson::ReadU64(e, "parent_xid", d.parent_xid) && InfoJson::ReadU64(e, "size", d.size) &&
           InfoJson::ReadU64(e, "ctime", d.ctime) && InfoJson::ReadU64(e, "mtime", d.mtime) &&
           InfoJson::ReadI64(e, "file_version", d.file_version) && InfoJson::ReadI64(e, "op_version", d.op_version) &&
           InfoJson::ReadInt(e, "is_share", d.is_share) && InfoJson::ReadInt(e, "type", d.type) &&
           InfoJson::ReadInt(e, "status", d.status) && InfoJson::ReadString(e, "name", d.name);
}

}  // namespace

ErrorNo DirListFetch::GetDirList(std::uint64_t xid, bool bIsShareSpace) {
    // Cleared before the request, so a failed or cancelled call does not leave the previous
    // folder's entries behind.
    m_result.clear();
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = CUserContext::GetInstance().getToken();
    const char* path = bIsShareSpace ? server_api::xfile_dir_share_dir_list_api : server_api::xfile_dir_cage_dir_list_api;
    CJsonRequest request(InfoJson::ApiUrl(path), InfoJson::CommonHeaders("2"), body);
    if (m_cancel) request.setCancelDelegate(m_cancel);
    ErrorNo result = request.perform();
    m_strResult = request.getStdResult();
    if (result != Err_None) return result;
    bool flag = false;
    return ParseDirList(InfoJson::Member(request.getResult(), "data"), flag);
}

ErrorNo DirListFetch::ParseDirList(const Json::Value& data, bool& flag) {
    flag = false;
    if (!data.isArray() && !data.isNull()) {
        m_result.clear();
        return Err_DataInvalid;
    }
    // Null data means no sub-folders and ends as Err_None with nothing added.
    const Json::ArrayIndex count = data.isArray() ? data.size() : 0;
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value& element = data[i];
        DIR_ITEM item;
        bool hidden = false;
        // The role is read first, and a hidden element skips ReadDirItem, so its other fields
        // cannot spoil the list. For example, an element with role 0, a readable one and one with
        // an unusable name give one record and Err_None.
        if (!element.isObject() || !ReadHidden(element, hidden) || (!hidden && !ReadDirItem(element, item))) {
            LogTools::WriteLogA("DirListFetch::ParseDirList返回数据无法解析:%s", InfoJson::LogSafe(m_strResult).c_str());
            m_result.clear();
            return Err_DataInvalid;
        }
        if (hidden) continue;
        if (!ServerName::IsSyncableName(item.name)) {
            LogTools::WriteLogA("DirListFetch::ParseDirList忽略无法作为本地名称的文件夹:xid=%llu,name=%s",
                                static_cast<unsigned long long>(item.xid), LogTools::LogInput(item.name).c_str());
            continue;
        }
        m_result.push_back(item);
    }
    return Err_None;
}

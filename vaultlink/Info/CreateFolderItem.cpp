/*
 * Asks the service to create one folder or a batch of folders, and takes over values from the
 * reply only after they have been checked. A request that succeeded can still end as
 * Err_DataInvalid when its data lacks what the caller needs. The single form stores the id and
 * time in members, while the batch form gathers records in a local list and hands them over at the
 * end. Both keep the raw reply for GetStdResult and log only while the debug switch is on.
 */
#include "vaultlink/Info/CreateFolderItem.h"

#include <json/value.h>

#include <limits>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/Info/ServerName.h"
#include "vaultlink/JsonRequest.h"

namespace {

// A version the service writes as unsigned, kept in a signed field: false when it does not fit.
bool ReadVersion(const Json::Value& obj, const char* key, std::int64_t& out) {
    std::uint64_t v = 0;
    // The range test comes before the cast: 9223372036854775807 is accepted, while
    // 9223372036854775808 would turn negative in the signed field and is refused. On refusal out
    // keeps its old value.
    if (!InfoJson::ReadU64(obj, key, v) || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// The chain stops at the first field that fails, so f may be half filled on false and the caller
// must drop it. The name check stands last because it needs f.name to have been read.
bool ReadFolder(const Json::Value& e, BatchCreateFolderItem::FolderItemInfo& f) {
    return e.isObject() && InfoJson::ReadId(e, "xid", f.xid) && InfoJson::ReadU64(e, "parent_xid", f.parent_xid) &&
           InfoJson::ReadString(e, "name", f.name) && InfoJson::ReadU64(e, "ctime", f.ctime) &&
           InfoJson::ReadU64(e, "mtime", f.mtime) && ReadVersion(e, "op_version", f.op_version) &&
           ReadVersion(e, "file_version", f.file_version) && InfoJson::ReadInt(e, "status", f.status) &&
           ServerName::IsSyncableName(f.name);
}

}  // namespace

CreateFolderItem::CreateFolderItem(const std::wstring& name, std::uint64_t parentXid, const std::string& token)
    : m_name(name), m_token(token), m_parentXid(parentXid) {}

ErrorNo CreateFolderItem::Excute(bool bIsShareSpace) {
    const bool debug = GLobalData::GetInstance().EnableDebugLog();
    if (debug) {
        LogTools::WriteLogW(L"CreatePrivateFolder::Excuted开始调用:name=%ls,pid=%llu", m_name.c_str(),
                            static_cast<unsigned long long>(m_parentXid));
    }
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    body["xid"] = Json::UInt64(m_parentXid);
    // The name is held as wide text but travels as UTF-8 in the JSON body.
    body["name"] = UnicodeToUtf8(m_name);
    const char* path = bIsShareSpace ? server_api::folder_create_in_share_api : server_api::folder_create_in_person_api;
    Json::Value reply;
    ErrorNo result = InfoJson::PostJson(path, body, m_token, m_strResult, reply);

    // Looked up before the result is tested because both the success and the "exists" branch read
    // from it.
    const Json::Value& data = InfoJson::Member(reply, "data");
    if (result == Err_None) {
        std::uint64_t xid = 0, mtime = 0;
        // Both values go into locals first, so a reply with a good xid but an unreadable mtime
        // changes neither member.
        if (InfoJson::ReadId(data, "xid", xid) && InfoJson::ReadU64(data, "mtime", mtime)) {
            m_newXid = xid;
            m_mtime = mtime;
        } else {
            result = Err_DataInvalid;
        }
    } else if (result == TELMOR_TARGET_EXISTS) {
        // For an existing folder the id sits under "fileId", not "xid". The result code stays
        // TELMOR_TARGET_EXISTS when the id is readable, so the caller can tell a folder found from
        // a folder made.
        std::uint64_t xid = 0;
        if (InfoJson::ReadId(data, "fileId", xid)) {
            m_newXid = xid;
        } else {
            result = Err_DataInvalid;
        }
    }
    if (debug) {
        LogTools::WriteLogA("CreatePrivateFolder::Excute返回json=【%s】,RetVal=%d", InfoJson::LogSafe(m_strResult).c_str(),
                            static_cast<int>(result));
    }
    return result;
}

BatchCreateFolderItem::BatchCreateFolderItem(const std::vector<std::string>& names, std::uint64_t parentXid,
                                             const std::string& token)
    : m_names(names), m_token(token), m_parentXid(parentXid) {}

ErrorNo BatchCreateFolderItem::Excute(bool bIsShareSpace) {
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    body["xid"] = Json::UInt64(m_parentXid);
    // Without names the key is omitted, yet the request is still sent; the check after the reply
    // then tolerates an empty list.
    if (!m_names.empty()) {
        Json::Value& names = body["names"];
        names = Json::Value(Json::arrayValue);
        for (const std::string& name : m_names) names.append(name);
    }
    const bool debug = GLobalData::GetInstance().EnableDebugLog();
    if (debug) {
        // The token is removed from a copy made for the log; body itself must keep it for the
        // request below.
        Json::Value shown = body;
        shown.removeMember("token");
        LogTools::WriteLogW(L"CreatePrivateFolder::Excuted开始调用:post=【%ls】,pid=%llu",
                            Utf8ToUnicode(JsonHlp::WriteCompact(shown)).c_str(),
                            static_cast<unsigned long long>(m_parentXid));
    }
    const char* path =
        bIsShareSpace ? server_api::folder_batch_create_in_share_api : server_api::folder_batch_create_in_person_api;
    Json::Value reply;
    ErrorNo result = InfoJson::PostJson(path, body, m_token, m_strResult, reply);

    if (result == Err_None) {
        const Json::Value& data = InfoJson::Member(reply, "data");
        // Records collect here so that a bad element cannot leave half a batch in m_result. With
        // three elements and the second unreadable, the loop ends after i = 1 and the one record
        // already gathered is thrown away.
        std::vector<FolderItemInfo> made;
        if (data.isArray()) {
            for (Json::ArrayIndex i = 0; i < data.size() && result == Err_None; ++i) {
                FolderItemInfo folder;
                if (ReadFolder(data[i], folder)) {
                    made.push_back(folder);
                } else {
                    result = Err_DataInvalid;
                }
            }
        } else if (!data.isNull()) {
            // Anything but an array or null is refused. Null counts as an empty list and is left
            // to the following check.
            result = Err_DataInvalid;
        }
        // Folders were asked for: a success that names none of them cannot be used.
        if (result == Err_None && made.empty() && !m_names.empty()) result = Err_DataInvalid;
        // Adds to what is there, so running Excute twice on one object leaves the records of both
        // successful calls in the list.
        if (result == Err_None) m_result.insert(m_result.end(), made.begin(), made.end());
    }
    if (debug) {
        LogTools::WriteLogA("CreatePrivateFolder::Excute返回json=【%s】,RetVal=%d", InfoJson::LogSafe(m_strResult).c_str(),
                            static_cast<int>(result));
    }
    return result;
}

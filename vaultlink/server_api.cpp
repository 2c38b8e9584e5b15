/*
 * Supplies the three things a request to the service needs besides its body: a path from the
 * constant table, a URL joined from host and path, and header text. The URL builders differ in how
 * they treat a host that already carries its scheme, and two of them write into a caller's buffer
 * through one bounded copy. Both header functions go through a single routine, so the header names
 * and their order stay the same and only the identity values differ. The functions keep no state
 * here; the user agent and identity values are read from process-wide singletons during each call.
 */
#include "vaultlink/server_api.h"

#include <cstring>

#include "common/StrHelper.h"
#include "platform/text.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

namespace HttpHlp {

// The separator goes before each line except the first, so the text never ends with a newline.
// Nothing is escaped or merged: adding a name twice leaves two lines, and a newline inside a value
// would start another line.
void KeyValueParams::add(const std::string& name, const std::string& value) {
    if (!m_text.empty()) m_text += "\n";
    m_text += name;
    m_text += ":";
    m_text += value;
}

}  // namespace HttpHlp

namespace server_api {

// These constants get external linkage from the extern declarations in the included header; a
// const pointer at namespace scope would otherwise be local to this file. Version prefixes are
// part of the path itself.
const char* const web_sit_api = "/account/sso/";
const char* const platform_config_api = "/platform/config";
const char* const forget_password_api = "/account/forget";
const char* const domain_info_api = "/org/domain/info";
const char* const space_info_api = "/v1/org/staff/space/info";
const char* const prepare_update_file_api = "/xfile/file/upload/exists";
const char* const ancestor_list_api = "/v1/xfile/ancestor/list";
const char* const message_pop_list_api = "/message/pop/list";
const char* const file_match_api = "/v1/xfile/level/match";
const char* const subscribe_msg_api = "/xfile/subscribe";
const char* const unsubscribe_msg_api = "/xfile/unsubscribe";
const char* const info_xfile_share_root_list_api = "/v1/xfile/dir/share/root/list";
const char* const info_xfile_share_child_list_api = "/xfile/dir/share/page/list";
const char* const info_xfile_personal_page_list_api = "/xfile/dir/cage/page/list";
const char* const info_xfile_recycle_page_list_api = "/xfile/dir/archive/page/list";
const char* const info_xfile_history_list_api = "/v1/xfile/file/history/list";
const char* const xfile_history_comment_api = "/v1/xfile/file/history/remark";
const char* const xfile_share_recycle_delete_api = "/v1/xfile/share/archive";
const char* const xfile_personal_recycle_delete_api = "/v1/xfile/cage/archive";
const char* const xfile_share_recycle_batch_delete_api = "/v1/xfile/share/batch/archive";
const char* const xfile_personal_recycle_batch_delete_api = "/v1/xfile/cage/batch/archive";
const char* const xfile_share_rename_api = "/v1/xfile/share/rename";
const char* const xfile_personal_rename_api = "/v1/xfile/cage/rename";
const char* const xfile_move_in_personal_api = "/v1/xfile/cage/move";
const char* const xfile_move_in_share_api = "/v1/xfile/share/move";
const char* const xfile_batch_move_in_personal_api = "/v1/xfile/cage/batch/move";
const char* const xfile_batch_move_in_share_api = "/v1/xfile/share/batch/move";
const char* const folder_create_in_share_api = "/v1/xfile/dir/share/create";
const char* const folder_create_in_person_api = "/v1/xfile/dir/cage/create";
const char* const folder_batch_create_in_person_api = "/v1/xfile/dir/cage/create/batch";
const char* const folder_batch_create_in_share_api = "/v1/xfile/dir/share/create/batch";
const char* const account_login_api = "/v1/account/login";
const char* const account_info_api = "/v1/account/info";
const char* const info_xfile_dir_share_role_list_api = "/v1/xfile/dir/share/role/list";
const char* const account_refresh_token_api = "/v1/account/auth/refresh_token";
const char* const img_thumbnail_get_api = "/image/view";
const char* const info_dept_all_api = "/org/dept/all";
const char* const info_dept_list_api = "/org/dept/list";
const char* const folder_create_in_share_root_api = "/xfile/share/share/root/create";
const char* const folder_share_set_role_api = "/xfile/dir/share/role/grant";
const char* const searc_file_in_folder = "/xfile/level/search";
const char* const file_down_diff_api = "/v2/xfile/file/download/diff";
const char* const file_upload_diff_api = "/v2/xfile/file/upload/diff";
const char* const file_upload_confirm_api = "/v2/xfile/file/block/upload/confirm";
const char* const file_upload_block_api = "/xfile/file/block/upload";
const char* const file_dow_block_api = "/xfile/file/block/download";
const char* const snapshot_page_list = "/v1/xfile/snapshot/page/list";
const char* const make_file_outLink = "/v1/xfile/link/create";
const char* const xfile_dir_share_dir_list_api = "/v1/xfile/dir/share/dir/list";
const char* const xfile_dir_cage_dir_list_api = "/v1/xfile/dir/cage/dir/list";
const char* const file_lock_api = "/v1/xfile/lock";
const char* const file_lock_status_api = "/v1/xfile/lock/status";
const char* const info_xfile_info_api = "/v1/xfile/info";
const char* const info_server_info_api = "/v2/server/info";
const char* const file_upload_create_api = "/v2/xfile/file/upload/create";
const char* const file_upload_rollback_api = "/v2/xfile/file/upload/rollback";
const char* const file_upload_commit_api = "/v2/xfile/file/upload/commit";
const char* const file_dow_prepare_api = "/v2/xfile/file/download/prepare";
const char* const file_upload_exists_api = "/v2/xfile/file/upload/exists";
const char* const transfer_shakehand_encrypt_key = "/v2/xfile/file/transfer/shakehand";

namespace {

bool BeginsWithHttp(const std::string& host) {
    return host.size() >= 4 && platform::AsciiIEquals(host.substr(0, 4), std::string("http"));
}

// Copies the whole text or, when it does not fit, leaves the buffer empty.
char* CopyBounded(char* buffer, unsigned size, const std::string& text) {
    // Must come first, because the branch for text that does not fit writes buffer[0].
    if (!buffer || size == 0) return buffer;
    // Strictly less, to leave room for the terminator: a size of 8 takes at most 7 characters.
    if (text.size() < size) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    } else {
        // A truncated URL could still look valid and reach the wrong path, whereas an empty one is
        // easy for the caller to detect.
        buffer[0] = '\0';
    }
    return buffer;
}

// Appends to whatever the headers already hold, so a caller that reuses the object must clear it
// first.
void AddHeaders(const std::string& version, const std::string& osVersion, const std::string& uid,
                const std::string& deviceId, HttpHlp::KeyValueParams& headers) {
    headers.add("mv-p", "1");
    headers.add("mv-os", "1");
    headers.add("mv-v", "");
    headers.add("mv-ov", osVersion);
    headers.add("mv-f", "");
    // An empty uid is replaced because an empty value would drop the header altogether.
    headers.add("mv-uid", uid.empty() ? "-1" : uid);
    headers.add("mv-did", deviceId);
    headers.add("mv-appkey", "");
    // The API version of the call travels here, while mv-v stays empty.
    headers.add("v", version);
    headers.add("U-A", "");
    headers.add("cv", "");
    // Without an Expect header the request does not ask for a 100 Continue reply before its body
    // is sent.
    headers.add("Expect", "");
    headers.add("User-Agent", GLobalData::GetInstance().GetUserAgent());
    headers.add("Content-Type", "application/json");
}

}  // namespace

char* make_url(char* buffer, unsigned size, const char* host, const char* path, bool https) {
    // Null becomes empty text, since constructing a std::string from a null pointer is undefined.
    std::string h = host ? host : "";
    std::string p = path ? path : "";
    std::string url = BeginsWithHttp(h) ? h + "/v1" + p : std::string(https ? "https:" : "http:") + h + p;
    return CopyBounded(buffer, size, url);
}

char* make_url_no_v1(char* buffer, unsigned size, const char* host, const char* path, bool https) {
    std::string url = std::string(https ? "https:" : "http:") + (host ? host : "") + (path ? path : "");
    return CopyBounded(buffer, size, url);
}

// Unlike make_url, it inserts no "/v1" and has no length limit, so it suits paths that carry their
// own version.
std::string make_url_string(const std::string& host, const std::string& path, bool https) {
    if (BeginsWithHttp(host)) return host + path;
    return std::string(https ? "https:" : "http:") + host + path;
}

// With empty identity values, mv-uid is written as "-1" and mv-ov and mv-did become lines without
// a value.
void make_common_headers(const std::string& version, HttpHlp::KeyValueParams& headers) {
    AddHeaders(version, "", "", "", headers);
}

void make_identified_headers(const std::string& version, HttpHlp::KeyValueParams& headers) {
    const ClientContext& client = ClientContext::GetInstance();
    // The xid is copied at this moment, so header text built earlier keeps the previous user's xid
    // after a change of account.
    std::uint64_t xid = CUserContext::GetInstance().getUserInfo().xid;
    AddHeaders(version, client.os_version(), UInt64ToStringA(xid), client.deviceId(), headers);
}

}  // namespace server_api

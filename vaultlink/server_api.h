#pragma once
// URL path table of the service, URL builders and the common request headers.
#include <string>

#include "vaultlink/VaultlinkApi.h"

namespace HttpHlp {

// Request header text: lines of name, ":" and value joined by "\n". A pair with an empty
// value becomes a line ending with the colon, which sends no header of that name.
class VAULTLINK_API KeyValueParams {
public:
    KeyValueParams() = default;
    explicit KeyValueParams(const std::string& text) : m_text(text) {}

    void add(const std::string& name, const std::string& value);
    const std::string& text() const { return m_text; }
    const char* c_str() const { return m_text.c_str(); }
    bool empty() const { return m_text.empty(); }
    void clear() { m_text.clear(); }

private:
    std::string m_text;
};

}  // namespace HttpHlp

namespace server_api {

extern VAULTLINK_API const char* const web_sit_api;
extern VAULTLINK_API const char* const platform_config_api;
extern VAULTLINK_API const char* const forget_password_api;
extern VAULTLINK_API const char* const domain_info_api;
extern VAULTLINK_API const char* const space_info_api;
extern VAULTLINK_API const char* const prepare_update_file_api;
extern VAULTLINK_API const char* const ancestor_list_api;
extern VAULTLINK_API const char* const message_pop_list_api;
extern VAULTLINK_API const char* const file_match_api;
extern VAULTLINK_API const char* const subscribe_msg_api;
extern VAULTLINK_API const char* const unsubscribe_msg_api;
extern VAULTLINK_API const char* const info_xfile_share_root_list_api;
extern VAULTLINK_API const char* const info_xfile_share_child_list_api;
extern VAULTLINK_API const char* const info_xfile_personal_page_list_api;
extern VAULTLINK_API const char* const info_xfile_recycle_page_list_api;
extern VAULTLINK_API const char* const info_xfile_history_list_api;
extern VAULTLINK_API const char* const xfile_history_comment_api;
extern VAULTLINK_API const char* const xfile_share_recycle_delete_api;
extern VAULTLINK_API const char* const xfile_personal_recycle_delete_api;
extern VAULTLINK_API const char* const xfile_share_recycle_batch_delete_api;
extern VAULTLINK_API const char* const xfile_personal_recycle_batch_delete_api;
extern VAULTLINK_API const char* const xfile_share_rename_api;
extern VAULTLINK_API const char* const xfile_personal_rename_api;
extern VAULTLINK_API const char* const xfile_move_in_personal_api;
extern VAULTLINK_API const char* const xfile_move_in_share_api;
extern VAULTLINK_API const char* const xfile_batch_move_in_personal_api;
extern VAULTLINK_API const char* const xfile_batch_move_in_share_api;
extern VAULTLINK_API const char* const folder_create_in_share_api;
extern VAULTLINK_API const char* const folder_create_in_person_api;
extern VAULTLINK_API const char* const folder_batch_create_in_person_api;
extern VAULTLINK_API const char* const folder_batch_create_in_share_api;
extern VAULTLINK_API const char* const account_login_api;
extern VAULTLINK_API const char* const account_info_api;
extern VAULTLINK_API const char* const info_xfile_dir_share_role_list_api;
extern VAULTLINK_API const char* const account_refresh_token_api;
extern VAULTLINK_API const char* const img_thumbnail_get_api;
extern VAULTLINK_API const char* const info_dept_all_api;
extern VAULTLINK_API const char* const info_dept_list_api;
extern VAULTLINK_API const char* const folder_create_in_share_root_api;
extern VAULTLINK_API const char* const folder_share_set_role_api;
extern VAULTLINK_API const char* const searc_file_in_folder;
extern VAULTLINK_API const char* const file_down_diff_api;
extern VAULTLINK_API const char* const file_upload_diff_api;
extern VAULTLINK_API const char* const file_upload_confirm_api;
extern VAULTLINK_API const char* const file_upload_block_api;
extern VAULTLINK_API const char* const file_dow_block_api;
extern VAULTLINK_API const char* const snapshot_page_list;
extern VAULTLINK_API const char* const make_file_outLink;
extern VAULTLINK_API const char* const xfile_dir_share_dir_list_api;
extern VAULTLINK_API const char* const xfile_dir_cage_dir_list_api;
extern VAULTLINK_API const char* const file_lock_api;
extern VAULTLINK_API const char* const file_lock_status_api;
extern VAULTLINK_API const char* const info_xfile_info_api;
extern VAULTLINK_API const char* const info_server_info_api;
extern VAULTLINK_API const char* const file_upload_create_api;
extern VAULTLINK_API const char* const file_upload_rollback_api;
extern VAULTLINK_API const char* const file_upload_commit_api;
extern VAULTLINK_API const char* const file_dow_prepare_api;
extern VAULTLINK_API const char* const file_upload_exists_api;
extern VAULTLINK_API const char* const transfer_shakehand_encrypt_key;

// host beginning with "http" (any case): host + "/v1" + path; else "https:"/"http:" + host +
// path (the host then begins with "//"). When the URL does not fit, the buffer is left empty.
VAULTLINK_API char* make_url(char* buffer, unsigned size, const char* host, const char* path, bool https);
// "https:"/"http:" + host + path, no test of the host; empty buffer when it does not fit.
VAULTLINK_API char* make_url_no_v1(char* buffer, unsigned size, const char* host, const char* path, bool https);
// host + path when the host begins with "http" (any case), else scheme + host + path.
VAULTLINK_API std::string make_url_string(const std::string& host, const std::string& path, bool https);

// Appends the fourteen common header lines with the call's API version text.
VAULTLINK_API void make_common_headers(const std::string& version, HttpHlp::KeyValueParams& headers);
// The same lines with the OS version, the signed-in user's xid and the device id filled in.
VAULTLINK_API void make_identified_headers(const std::string& version, HttpHlp::KeyValueParams& headers);

}  // namespace server_api

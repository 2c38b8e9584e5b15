#pragma once
// The sync folder as a whole: choosing, checking and moving it, laying out its space folders
// and hidden cache folder, opening the account database that belongs to it, path tests and
// look-ups by local path, and the "token_expires" notification.
//
// Layout under the chosen parent folder P (paths keep the case the user gave; separators are
// "/", folders end with "/"):
//   P + "澜舟企业云盘/"              sync root
//     "public_box/", "private_box/"  space folders
//     ".corvo/"                      hidden cache folder, private to the user (0700)
//       "db/", "db/backup/", "db/upgrade/"   account database folders (0700)
//       "db/Corvane_<domain>_<user>.db"      account database (0600)
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/xfile.h"
#include "corvane/NotifyCenter.h"
#include "corvane/RizoDaduCommonFuncShell.h"
#include "corvane/SyncNotifyArgs.h"

namespace RizoDaduCommonFunc {

extern const wchar_t kProductFolder[];  // "澜舟企业云盘"

// Message-box styles and answers.
constexpr int kMessageYesNoQuestion = 36;
constexpr int kMessageOkInformation = 64;
constexpr int kAnswerYes = 6;

// What these services need of the windows and of the sync engine. The program installs it at
// start; without it nothing is asked (a question counts as answered No) and look-ups find nothing.
struct SyncDirHost {
    // Shows a message box owned by the open setting dialog, else the main window; the button
    // pressed, or -1 when no box could be shown.
    std::function<int(const std::wstring& text, const std::wstring& title, int style)> show_message;
    // Hides the open setting dialog (shadow first) and brings it back to the front.
    std::function<void()> hide_setting_dialog;
    std::function<void()> bring_setting_dialog_to_front;
    // Posts message 2062 to the main window, which takes the folder over; false when there is
    // no main window.
    std::function<bool(const std::wstring& folder)> post_change_sync_dir;
    // The task-runner context: reset, and its look-ups by local path ("/" separators).
    std::function<void()> reset_runner_context;
    std::function<std::wstring(const std::wstring& local_path)> root_relative_path;
    std::function<std::string(const std::wstring& local_path)> table_name_by_local_path;
    std::function<std::shared_ptr<tessary::filesystem::xfile>(const std::string& table,
                                                               const std::wstring& relative_path)>
        cache_item;
};
void SetSyncDirHost(const SyncDirHost& host);

// The four sync folders the program works with; all empty until SetSyncDir succeeds.
struct SyncDirs {
    std::wstring root;
    std::wstring cache;
    std::wstring private_dir;
    std::wstring public_dir;
};
SyncDirs GetSyncDirs();
void ClearSyncDirs();

// The sync root for a chosen folder: the product folder appended unless the text already
// holds "澜舟企业云盘/", runs of "\" turned into one "/", a final "/".
std::wstring MakeSyncRoot(const std::wstring& folder);

// Sets the sync folder (see the layout above). When a sync folder is in use and the new place
// does not exist yet, the whole folder moves there. True when the folder is in place.
bool SetSyncDir(const std::wstring& folder);
// Hands a newly chosen folder to the main window when it differs from the current root.
// Always true.
bool RequestChangeSyncDir(const std::wstring& folder);

// True when path lies below parent (whole components; a path is not below itself). NoCase
// folds A-Z and treats "\" like "/"; IsSubPath compares exactly.
bool IsSubPathNoCase(const std::wstring& parent, const std::wstring& path);
bool IsSubPath(const std::wstring& parent, const std::wstring& path);

// The last-synced record of the item at a local path, empty when there is none.
std::shared_ptr<tessary::filesystem::xfile> GetDbItemByPath(const std::wstring& path);
// The snapshot table of the sync root containing the local path, empty when none.
std::string FindDbItemByPath(const std::wstring& path);

// The session's token-expired handler: raises "token_expires" at most once in 120 s.
void PostNeedLogin();

}  // namespace RizoDaduCommonFunc

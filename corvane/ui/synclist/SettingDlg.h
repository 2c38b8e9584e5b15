#pragma once
// "设置同步目录": the user picks the folder that holds the synchronised spaces. The folder is
// checked and prepared by the sync-folder services; a folder whose space folders already hold
// files of something else is refused rather than cleared.
#include <functional>
#include <string>

#include "corvane/ui/FormUI.h"

class CSettingDlg : public CFormUI {
public:
    // Sent to the controller window after the first sync folder is in place: it signs in with
    // the stored token again and, finding the folder, starts syncing.

    // Asks the user for a folder: true with `chosen` when one was picked.
    using FolderChooser = std::function<bool(skin::CWindowWnd* owner, const std::wstring& title,
                                             const std::wstring& start, std::wstring* chosen)>;
    // Null restores the desktop's folder chooser.
    static void SetFolderChooser(FolderChooser chooser);

    ~CSettingDlg() override;
    CDuiString GetWindowClassName() const override { return L"SettingDlg"; }
    CDuiString GetSkinFile() override { return L"settingdlg.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

    // What choosing `folder` would do to what is already there.
    enum class Choice { kEmpty, kRefusedNotEmpty, kAccepted };
    // kRefusedNotEmpty: the space folders exist and are not this account's (preparing them
    // would clear them). `account_db_path` is the account database the folder would hold.
    static Choice CheckChoice(const std::wstring& folder, const std::wstring& current_root,
                              const std::wstring& account_db_path);

    // Brings an open dialog to the front; otherwise a new one for the controller to show.
    static CFormUI* Create();

private:
    void Confirm();
    void SignOutAndClose();
    void Browse();

    skin::CControlUI* bind_path_ = nullptr;
};

// Creates the file-system library's path conversion once, before other threads start.
void InitFilesystemCodecvt();

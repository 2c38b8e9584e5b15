/*
 * Lets the user pick the sync folder and hands the choice to the sync-folder services. Browse puts
 * a folder from the chooser into the path field; Confirm takes the field's text, has CheckChoice
 * weigh it against the folder in use and the account database, and then refuses it, requests a
 * move, or sets it up for the first time. Notify routes button clicks to these steps. The chooser
 * override and the last start folder are process-wide statics, so they outlive a single dialog.
 */
#include "corvane/ui/synclist/SettingDlg.h"

#include <gtk/gtk.h>

#include <boost/filesystem.hpp>

#include "common/LogTools.h"
#include "corvane/AppSettings.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "src/user_db/user_db_impl.h"
#include "vaultlink/UserContext.h"

namespace {

namespace fs = boost::filesystem;

// symlink_status looks at the entry itself, so a link whose target is gone still counts as
// existing. The error_code form keeps a file-system error from throwing into the dialog.
bool Exists(const std::wstring& path) {
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(fs::path(path), ec));
}

// Links are not followed here either: a private_box that is a link to a directory is no folder, so
// CheckChoice does not take it over as the account's own.
bool IsFolder(const std::wstring& path) {
    boost::system::error_code ec;
    return fs::is_directory(fs::symlink_status(fs::path(path), ec));
}

bool GtkChooseFolder(skin::CWindowWnd* owner, const std::wstring& title, const std::wstring& start,
                     std::wstring* chosen) {
    GtkWindow* parent = owner && owner->GetNative() ? GTK_WINDOW(owner->GetNative()) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(platform::WideToUtf8(title).c_str(), parent,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    if (!start.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), platform::WideToUtf8(start).c_str());
    bool accepted = false;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // GTK returns a newly allocated name that must be given back with g_free. *chosen is
        // written only on this path, so cancelling leaves it as it was.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            *chosen = platform::Utf8ToWide(name);
            g_free(name);
            accepted = true;
        }
    }
    gtk_widget_destroy(dialog);
    return accepted;
}

// An empty function means no override, and Browse then falls back to GtkChooseFolder.
CSettingDlg::FolderChooser& Chooser() {
    static CSettingDlg::FolderChooser chooser;
    return chooser;
}

// The folder the chooser opens at next, kept for the life of the process.
std::wstring& StartFolder() {
    static std::wstring folder;
    return folder;
}

std::wstring AppName() { return skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"); }

}  // namespace

void CSettingDlg::SetFolderChooser(FolderChooser chooser) { Chooser() = std::move(chooser); }

CSettingDlg::~CSettingDlg() = default;

void CSettingDlg::InitWindow() {
    bind_path_ = pm_.FindControl(L"bindpath");
    if (bind_path_) bind_path_->SetText(RizoDaduCommonFunc::GetSyncDirs().root);
    CenterWindow();
}

CSettingDlg::Choice CSettingDlg::CheckChoice(const std::wstring& folder, const std::wstring& current_root,
                                             const std::wstring& account_db_path) {
    if (folder.empty()) return Choice::kEmpty;
    const std::wstring root = RizoDaduCommonFunc::MakeSyncRoot(folder);
    // The folder in use passes before the disk is looked at, since its own space folders could
    // otherwise make it look occupied. Case differences in ASCII letters are ignored.
    if (!current_root.empty() && platform::AsciiIEquals(root, current_root)) return Choice::kAccepted;
    const std::wstring shared = root + L"public_box/";
    const std::wstring personal = root + L"private_box/";
    // For a new root: neither box present gives kAccepted; private_box as a real directory plus
    // the account database gives kAccepted; public_box alone gives kRefusedNotEmpty, even when the
    // database exists.
    if (!Exists(shared) && !Exists(personal)) return Choice::kAccepted;
    // This account's own folder (with its database) is taken over as it is.
    if (IsFolder(personal) && Exists(account_db_path)) return Choice::kAccepted;
    return Choice::kRefusedNotEmpty;
}

void CSettingDlg::Confirm() {
    std::wstring folder = bind_path_ ? bind_path_->GetText() : std::wstring();
    if (folder.empty()) {
        ShowMessageBox(skin::CPaintManagerUI::GetSkinString(L"STR_SYNC_DIR_CANNOT_EMPTY"), this, AppName(),
                       MB_ICONINFORMATION);
        return;
    }
    if (folder.back() != L'/') folder += L'/';

    const UserInfo& user = CUserContext::GetInstance().getUserInfo();
    const std::wstring user_name = platform::Utf8ToWide(user.user_name);
    const std::wstring domain = CAppSettings::GetInstance().GetStringItem(L"", L"domain_name", L"");
    const std::wstring root = RizoDaduCommonFunc::MakeSyncRoot(folder);
    // Built from the candidate root, not the current one: its presence shows that this account has
    // already used the chosen folder.
    const std::wstring db = platform::Utf8ToWide(make_user_db_path(root + L".corvo/", domain, user_name));
    const std::wstring current = RizoDaduCommonFunc::GetSyncDirs().root;
    if (CheckChoice(folder, current, db) == Choice::kRefusedNotEmpty) {
        // Preparing these space folders would clear them: the user picks another folder.
        LogTools::WriteLogW(L"sync folder refused, its space folders hold other files: %ls", root.c_str());
        ShowMessageBox(skin::EscapeMarkup(L"目录\"" + root + L"\"中已有文件，为保护这些文件，请选择其他目录。"), this,
                       AppName(), MB_ICONINFORMATION);
        return;
    }
    StartFolder() = folder;
    if (!current.empty()) {
        // A folder in use: the controller moves it when syncing allows.
        RizoDaduCommonFunc::RequestChangeSyncDir(folder);
        DestroyWindow();
        return;
    }
    // The setting is stored only after the folder is in place, so a failed setup leaves the stored
    // value alone and keeps the dialog open.
    if (!RizoDaduCommonFunc::SetSyncDir(folder)) return;  // it said why; another choice
    // The controller takes it from the folder-change notice (the setting, the engine start).
    CAppSettings::GetInstance().SetItem(L"", user_name + AppSettingKeys::kSyncDirSuffix, folder);
    DestroyWindow();
}

// Storing an empty token drops the saved session, which is how btncancel differs from btnclose.
// The dialog closes even when that write fails.
void CSettingDlg::SignOutAndClose() {
    const std::wstring user_name = platform::Utf8ToWide(CUserContext::GetInstance().getUserInfo().user_name);
    if (!user_name.empty() && CAppSettings::GetInstance().SetUserToken(user_name, L"") != 0)
        LogTools::WriteLogA("session token not cleared");
    DestroyWindow();
}

void CSettingDlg::Browse() {
    std::wstring start = bind_path_ ? bind_path_->GetText() : std::wstring();
    if (start.empty()) start = StartFolder();
    std::wstring chosen;
    const FolderChooser& chooser = Chooser();
    const std::wstring title = skin::CPaintManagerUI::GetSkinString(L"STR_SELECT_SYNC_DIR");
    const bool picked = chooser ? chooser(this, title, start, &chosen) : GtkChooseFolder(this, title, start, &chosen);
    if (!picked || chosen.empty()) return;
    // Remembered even if the user never confirms, so the next Browse with an empty field starts
    // here.
    StartFolder() = chosen;
    if (bind_path_) bind_path_->SetText(chosen);
}

void CSettingDlg::Notify(skin::TNotifyUI& msg) {
    if (msg.sType != L"click" || !msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (name == L"btnclose")
        DestroyWindow();
    else if (name == L"btnok")
        Confirm();
    else if (name == L"btncancel")
        SignOutAndClose();
    else if (name == L"btnbrowse")
        Browse();
}

// Null means an open dialog was brought forward, not that creation failed, so the caller must test
// the result before showing it.
CFormUI* CSettingDlg::Create() {
    if (CFormUI* open = FindFormByClassName(L"SettingDlg")) {
        open->BringToFront();
        return nullptr;
    }
    return new CSettingDlg;
}

void InitFilesystemCodecvt() {
    // Asking for the wide form forces a narrow-to-wide conversion, which is what sets the
    // converter up. An exception from it is swallowed so that startup goes on.
    try {
        (void)fs::path("dummy").wstring();
    } catch (...) {
    }
}

#pragma once
// The side panel beside the file manager: the signed-in user, the one item selected there
// (name, icon, role, lock state, modification time) or a welcome page, and a grid of commands
// that the controller window or the file-lock manager carry out.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/xfile.h"
#include "corvane/ui/FormUI.h"
#include "corvane/ui/panel/PanelControls.h"
#include "src/user_db/db_tables.h"

// The database view of the item the panel shows.
struct PanelItemRecord {
    std::shared_ptr<sync_path> root;
    std::shared_ptr<tessary::filesystem::xfile> item;
    bool has_selection = false;
};

// Everything outside the panel, replaceable by tests. The defaults read the session, the sync
// folders, the account database and the file system, post to the controller window (id 0) and
// use the file-lock manager.
struct PanelBackend {
    std::function<std::wstring()> user_name;
    // The sync directory, "/"-separated with a final "/"; empty while none is set.
    std::function<std::wstring()> sync_dir;
    // The root and record of a local path; false when the path lies in no known root.
    std::function<bool(const std::wstring& path, PanelItemRecord* record)> load_item;
    // Seconds since 1970; 0 when unknown.
    std::function<std::int64_t(const std::wstring& path)> modify_time;
    // False when there is no controller window.
    std::function<bool(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)> post_to_controller;
    std::function<std::uint32_t(const std::wstring& path)> query_lock;
    std::function<bool(const std::wstring& path)> lock;
    std::function<bool(const std::wstring& path)> unlock;
    std::function<void(const std::wstring& text)> show_message;
    // The support lines of the welcome page (phone, e-mail, chat group).
    std::function<std::wstring(const wchar_t* id)> ui_string;

    static PanelBackend Default();
};

class CBridgePanel : public CFormUI, public skin::IDialogBuilderCallback, public IPanelCommands {
public:
    // Docked beside the file manager, and as a window of its own (the tray menu's).
    static constexpr const wchar_t* kClassName = L"BridgePanel";
    static constexpr const wchar_t* kWindowClassName = L"BridgePanelWindow";
    // Messages 2043..2045 (lparam: a heap std::wstring the controller frees) and commands.
    enum : std::uint32_t {
        kShowHistory = 2043,
        kShowPublishLink = 2044,
        kShowShareMember = 2045,
        kCmdStartStopSync = 2068,
        kCmdOptions = 2069,
        kCmdOpenWeb = 2073,
        kCmdExportLog = 2077,
        kCmdSyncList = 2080,
        kCmdSelectSync = 2083,
    };
    static constexpr int kDockedWidth = 250;
    static constexpr int kStripWidth = 15;
    static constexpr int kFloatingHeight = 572;

    explicit CBridgePanel(PanelBackend backend = PanelBackend::Default());
    ~CBridgePanel() override;

    CDuiString GetWindowClassName() const override { return docked_ ? kClassName : kWindowClassName; }
    virtual CDuiString GetPanelSkinFile() { return L"bridgepanel.xml"; }
    CDuiString GetSkinFile() override { return GetPanelSkinFile(); }
    skin::IDialogBuilderCallback* GetBuilderCallback() override { return this; }
    skin::CControlUI* CreateControl(const CDuiString& class_name) override;
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;
    void RunPanelCommand(const std::wstring& name) override;

    // Creates the window: docked (no decoration, no taskbar entry, never takes the focus,
    // placed by the tracker) or as a normal window of its own.
    bool CreatePanel(bool docked);
    bool IsDocked() const { return docked_; }
    // Set by the controller right before it destroys the panel.
    void SetClosing(bool closing) { closing_ = closing; }
    void ShowUserName();
    void OnChosenFileChanged(const std::wstring& path, bool is_folder, bool has_selection);
    // A record whose lock changed (the controller's message 2064).
    void OnLockChanged(const std::shared_ptr<tessary::filesystem::xfile>& item);
    void StopProgress();

    const std::wstring& CurrentPath() const { return current_path_; }
    const PanelItemRecord& Record() const { return record_; }

protected:
    void OnDestroy() override;

private:
    bool ShowFileInfo(const std::wstring& path, bool is_folder);
    bool LiesDirectlyInSyncDir(const std::wstring& path) const;
    void UpdateFileIcon(const std::wstring& path, bool is_folder);
    void UpdateButtons();
    void UpdateLockButton();
    void UpdateShareButton();
    void ToggleLock();
    void PostPath(std::uint32_t message);
    void PostCommand(std::uint32_t command, std::intptr_t lparam);
    void SetControlText(const wchar_t* name, const std::wstring& text);
    void Enable(const wchar_t* name, bool enabled);

    PanelBackend backend_;
    bool closing_ = false;
    bool docked_ = false;
    std::uint64_t observer_id_ = 0;
    std::wstring current_path_;
    bool current_is_folder_ = false;
    PanelItemRecord record_;
};

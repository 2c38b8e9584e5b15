#pragma once
// The settings window: sync location, transfer control, sync timer, filter rules and system
// options on five pages with one OK and Cancel. OK checks every page first and writes only when
// all of them accept their values; Cancel and the close box write nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/ui/FormUI.h"
#include "platform/skin/controls.h"

class COptionsDlg;

// One row of the filter list: the rule's text, its kind and a remove button.
class CSyncFilterListItemUI : public skin::CListContainerElementUI {
public:
    CDuiString GetClass() const override { return L"SyncFilterListItem"; }
    void* GetInterface(const CDuiString& name) override;
    void DoInit() override;

    // Finds the row's controls and hooks its remove button (once).
    void Bind();
    void SetOwnerDialog(COptionsDlg* dlg) { owner_ = dlg; }
    void SetFilterType(int type);
    int GetFilterType() const { return type_; }
    void SetFilterText(const std::wstring& text);
    // The text; a full-path rule with "/" separators (doubled and single backslashes).
    std::wstring GetFilterText() const;
    static std::wstring NormaliseFullPath(std::wstring text);

private:
    COptionsDlg* owner_ = nullptr;
    int type_ = FILTER_EXTENSION;
    skin::CControlUI* text_ = nullptr;
    skin::CControlUI* type_label_ = nullptr;
    skin::CControlUI* remove_ = nullptr;
    bool hooked_ = false;
};

class COptionsDlg : public CFormUI, public skin::IDialogBuilderCallback {
public:
    // Messages and commands to the controller window.
    static constexpr std::uint32_t kSyncTimerChangedMessage = 2031;
    static constexpr std::uint32_t kKeepAwakeCommand = 2074;
    static constexpr std::uint32_t kRestoreSleepCommand = 2075;
    static constexpr std::uint32_t kFilterChangedCommand = 2081;
    // The auto-start entry's name.
    static constexpr const char* kAutoStartName = "Corvane";

    // What the dialog asks of the user and the desktop; tests replace them (an empty member
    // keeps the default).
    struct Hooks {
        // A message box over the dialog (text is markup); the button pressed.
        std::function<int(const std::wstring& text, int style)> ask;
        // A folder chosen starting at `start`; empty when cancelled.
        std::function<std::wstring(const std::wstring& start)> choose_folder;
    };
    static void SetHooks(Hooks hooks);

    // Timer texts: "%d:%d:%d:%d" of a daily window; seven "0"/"1" fields Monday to Sunday
    // (missing fields of a stored text count as on).
    static std::wstring WindowText(int start_hour, int start_minute, int end_hour, int end_minute);
    static std::vector<bool> RepeatDays(const std::wstring& stored);
    static std::wstring RepeatText(const std::vector<bool>& days);
    // The chosen folder as the sync folder takes it: its case kept, ending with "/".
    static std::wstring SyncFolderText(const std::wstring& chosen);

    COptionsDlg();
    ~COptionsDlg() override;

    CDuiString GetWindowClassName() const override { return L"OptionsDlg"; }
    CDuiString GetSkinFile() override { return L"optionsdlg.xml"; }
    skin::IDialogBuilderCallback* GetBuilderCallback() override { return this; }
    skin::CControlUI* CreateControl(const CDuiString& name) override;
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

    // Checks every page, then writes them all; false (nothing written, the refusing page shown)
    // when a page refuses its values.
    bool SaveAll();
    // Removes a row of the filter list (its remove button); later, on the UI thread.
    void RemoveFilterRow(CSyncFilterListItemUI* row);

private:
    struct TransferPlan {
        bool write_threads = false;
        int threads = 0;
        bool write_speed = false;
        bool limit = false;
        int upload = -1, download = -1;
    };
    struct TimerPlan {
        bool timer_on = false;
        std::wstring value;
        bool auto_shutdown = false;
        std::wstring repeat;
    };

    int Ask(const std::wstring& text, int style);
    void PostToController(std::uint32_t message, std::uintptr_t wparam);
    skin::CControlUI* Find(const wchar_t* name) const { return pm_.FindControl(name); }
    bool IsOptionSelected(const wchar_t* name) const;
    void SelectOption(const wchar_t* name, bool selected, bool notify);
    void ShowPage(int index);

    // Sync location (page 0) and system page (4).
    void OnBrowse();
    bool CheckLocation(std::wstring* folder);
    void LoadSystemPage();
    void SaveSystemPage();

    // Transfer page (1).
    void LoadTransferPage();
    void EnableSpeedControls(bool enable);
    bool CheckTransfer(TransferPlan* plan);
    void SaveTransfer(const TransferPlan& plan);

    // Timer page (2).
    enum TimerMode { kRealTime, kInterval, kDailyWindow };
    void LoadTimerPage();
    void SetTimerMode(TimerMode mode, bool by_user);
    bool CheckTimer(TimerPlan* plan);
    void SaveTimer(const TimerPlan& plan);

    // Filter page (3).
    void LoadFilterPage();
    void FillFilterList();
    CSyncFilterListItemUI* MakeFilterRow(int type, const std::wstring& text);
    void AddFilter();
    void OnFilterTypeSelected();
    bool CheckFilters(std::vector<std::pair<int, std::wstring>>* rules);
    void SaveFilters(const std::vector<std::pair<int, std::wstring>>& rules);

    bool init_done_ = false;
    bool thread_count_changed_ = false;
    bool speed_changed_ = false;
    bool filters_changed_ = false;
    int filter_type_ = FILTER_EXTENSION;
    FilterRuleMap filter_rules_;
    skin::CListUI* filter_list_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/*
 * Backs the settings window: it loads the location, transfer, timer, filter and system pages,
 * tracks what the user changes and writes it on OK. InitWindow fills the pages and sets init_done_
 * last; after that, Notify turns control events into page switches, enabled states and change
 * flags. SaveAll first runs the Check methods, which gather the input into plans, and then the
 * Save methods, which store those plans and post messages to the controller window. Filter rows
 * live in the list control, which is the working copy read back on saving. Test or host code can
 * replace the message box and the folder chooser through shared hooks.
 */
#include "corvane/ui/dialogs/OptionsDlg.h"

#include <cwchar>
#include <mutex>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/ui/ImageCoreCtrl.h"
#include "corvane/ui/dialogs/FolderChooser.h"
#include "platform/autostart.h"
#include "platform/module.h"
#include "platform/skin/builder.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/UserContext.h"

namespace {

// Guards g_hooks, which every dialog of the process shares.
std::mutex g_hooks_mutex;
COptionsDlg::Hooks g_hooks;

// The index is the page number handed to ShowPage, so the order has to match the pages of the tab
// control.
const wchar_t* const kPageOptions[] = {L"option_sync_location", L"option_transfer_setting", L"option_sync_timer",
                                       L"option_sync_format", L"option_system_set"};
const wchar_t* const kSpeedControls[] = {L"uploadtext",   L"uploadspeed",   L"uploadunit",
                                         L"downloadtext", L"downloadspeed", L"downloadunit"};
const wchar_t* const kSpeedValidators[] = {L"UploadSpeedValidator", L"DownloadSpeedValidator"};
// Paired by index with kTimeValidators: a change in edit i runs validator i.
const wchar_t* const kTimeEdits[] = {L"syncintervalminutes", L"synchours", L"syncminutes", L"syncendhours",
                                     L"syncendminutes"};
const wchar_t* const kTimeValidators[] = {L"intervalValidator", L"syncHoursValidator", L"syncMinutesValidator",
                                          L"syncEndHoursValidator", L"syncEndMinutesValidator"};
const wchar_t* const kWindowValidators[] = {L"syncHoursValidator", L"syncMinutesValidator", L"syncEndHoursValidator",
                                            L"syncEndMinutesValidator"};
// In the order of the stored window value: start hour, start minute, end hour, end minute.
const wchar_t* const kWindowEdits[] = {L"synchours", L"syncminutes", L"syncendhours", L"syncendminutes"};
// Indexed by TimerMode, as is kModeControls: SetTimerMode looks up the option and the row with the
// same number, and Notify casts the index back to a mode.
const wchar_t* const kModeOptions[] = {L"setsyncrealtime", L"setsyncinterval", L"setsynctime"};
const std::vector<const wchar_t*> kModeControls[] = {
    {L"syncrealtimeLabel"},
    {L"syncintervaltext1", L"syncintervalminutes", L"syncintervaltext2"},
    {L"setsynctimetext1", L"synchours", L"setsynctimetext2", L"syncminutes", L"setsynctimetext3", L"syncendhours",
     L"setsynctimetext4", L"syncendminutes", L"setsynctimetext5"},
};
constexpr int kMaxThreads = 8;
constexpr int kFilterTypes = 6;
constexpr wchar_t kFilterQuestion[] =
    L"确定要修改过滤项吗,上级目录被删除、移动、重命名时，被过滤文件可能被删除，请将重要资料保存到云盘，以免丢失！";
constexpr wchar_t kFolderRuleWithExtension[] = L"不允许使用带有扩展名的文件夹过滤";

std::wstring SkinString(const wchar_t* id) { return skin::CPaintManagerUI::GetSkinString(id); }

// Reads the leading decimal number and gives 0 when there is none; CheckTimer relies on that 0 to
// refuse an interval without digits.
int ToInt(const std::wstring& text) { return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10)); }

CAppSettings& Settings() { return CAppSettings::GetInstance(); }

skin::CValidatorUI* AsValidator(skin::CControlUI* c) {
    return c ? static_cast<skin::CValidatorUI*>(c->GetInterface(L"Validator")) : nullptr;
}

}  // namespace

// ---- filter rows ------------------------------------------------------------------------------

void* CSyncFilterListItemUI::GetInterface(const CDuiString& name) {
    // The result travels as a void pointer, so callers must cast it to exactly
    // CSyncFilterListItemUI.
    if (name == L"SyncFilterListItem") return this;
    return skin::CListContainerElementUI::GetInterface(name);
}

void CSyncFilterListItemUI::DoInit() {
    skin::CListContainerElementUI::DoInit();
    Bind();
}

// Runs from DoInit and again from MakeFilterRow, so it may be repeated: controls already found are
// kept, and hooked_ stops a second handler from being attached, which would report one click
// twice.
void CSyncFilterListItemUI::Bind() {
    if (!text_) text_ = FindSubControl(L"FilterText");
    if (!type_label_) type_label_ = FindSubControl(L"lableFilterType");
    if (!remove_) remove_ = FindSubControl(L"btnremove");
    if (!remove_ || hooked_) return;
    hooked_ = true;
    remove_->OnNotify += skin::CDelegate([this](void* param) {
        auto* msg = static_cast<skin::TNotifyUI*>(param);
        if (msg->sType == L"click" && owner_) owner_->RemoveFilterRow(this);
        return true;
    });
}

void CSyncFilterListItemUI::SetFilterType(int type) {
    type_ = type;
    if (type_label_) type_label_->SetText(ChangeFilterManager::GetFilterTypeName(type));
}

void CSyncFilterListItemUI::SetFilterText(const std::wstring& text) {
    if (text_) text_->SetText(text);
}

// Runs of backslashes shrink to one before the rest become slashes: \\a\\\b turns into \a\b and
// then /a/b. Doubled forward slashes stay as they are.
std::wstring CSyncFilterListItemUI::NormaliseFullPath(std::wstring text) {
    for (std::size_t at; (at = text.find(L"\\\\")) != std::wstring::npos;) text.erase(at, 1);
    for (wchar_t& c : text)
        if (c == L'\\') c = L'/';
    return text;
}

std::wstring CSyncFilterListItemUI::GetFilterText() const {
    const std::wstring text = text_ ? text_->GetText() : std::wstring();
    // Only full-path rules are rewritten, and only on reading, so the row keeps showing the text
    // as it was entered.
    return type_ == FILTER_FULL_PATH ? NormaliseFullPath(text) : text;
}

// ---- dialog -----------------------------------------------------------------------------------

void COptionsDlg::SetHooks(Hooks hooks) {
    std::lock_guard<std::mutex> hold(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

// Numbers are not padded: 8, 5, 18, 0 gives "8:5:18:0". LoadTimerPage recognises this form by its
// four fields.
std::wstring COptionsDlg::WindowText(int start_hour, int start_minute, int end_hour, int end_minute) {
    return FormatStringW(L"%d:%d:%d:%d", start_hour, start_minute, end_hour, end_minute);
}

std::vector<bool> COptionsDlg::RepeatDays(const std::wstring& stored) {
    // Days start as on, so an empty or short value leaves the unnamed ones on: "1:0:1" turns off
    // only the second day. A field other than "1" means off.
    std::vector<bool> days(7, true);
    if (stored.empty()) return days;
    std::vector<std::wstring> fields;
    SplitByColonW(stored, fields);
    for (std::size_t i = 0; i < days.size() && i < fields.size(); ++i) days[i] = fields[i] == L"1";
    return days;
}

std::wstring COptionsDlg::RepeatText(const std::vector<bool>& days) {
    std::wstring text;
    for (std::size_t i = 0; i < 7; ++i) {
        if (i) text += L':';
        // Here a missing day counts as off, unlike in RepeatDays: {true, false} gives
        // "1:0:0:0:0:0:0".
        text += i < days.size() && days[i] ? L'1' : L'0';
    }
    return text;
}

// The folder ends in a slash afterwards: "/data" becomes "/data/", "/data/" is unchanged. Empty
// text stays empty, so it cannot turn into the root.
std::wstring COptionsDlg::SyncFolderText(const std::wstring& chosen) {
    std::wstring folder = chosen;
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
    return folder;
}

COptionsDlg::COptionsDlg() = default;
COptionsDlg::~COptionsDlg() { *alive_ = false; }

// The builder calls back here for element names it does not know itself; MakeFilterRow passes this
// dialog for that purpose. The null result means that the name is not ours either.
skin::CControlUI* COptionsDlg::CreateControl(const CDuiString& name) {
    if (name == L"SyncFilterListItem") return new CSyncFilterListItemUI;
    if (name == L"ImageCtrlUI") return new CImageCoreCtrl;
    return nullptr;
}

int COptionsDlg::Ask(const std::wstring& text, int style) {
    std::function<int(const std::wstring&, int)> ask;
    {
        std::lock_guard<std::mutex> hold(g_hooks_mutex);
        ask = g_hooks.ask;
    }
    // Called after the lock is released: the mutex is not recursive, so a hook that calls SetHooks
    // would otherwise deadlock.
    if (ask) return ask(text, style);
    return ShowMessageBox(text, this, SkinString(L"STR_APPNAME"), style);
}

void COptionsDlg::PostToController(std::uint32_t message, std::uintptr_t wparam) {
    platform::WindowHandle controller = FindWindowHandleById(0);
    // Without a live controller window the message is dropped silently.
    if (controller && platform::IsWindow(controller)) platform::PostMessage(controller, message, wparam, 0);
}

bool COptionsDlg::IsOptionSelected(const wchar_t* name) const {
    skin::CControlUI* c = Find(name);
    auto* option = c ? static_cast<skin::COptionUI*>(c->GetInterface(L"Option")) : nullptr;
    return option && option->IsSelected();
}

// Loading passes notify as false; SaveAll passes true, because it is the resulting selectchanged
// event that brings the page forward through ShowPage.
void COptionsDlg::SelectOption(const wchar_t* name, bool selected, bool notify) {
    skin::CControlUI* c = Find(name);
    if (auto* option = c ? static_cast<skin::COptionUI*>(c->GetInterface(L"Option")) : nullptr)
        option->Selected(selected, notify);
}

void COptionsDlg::ShowPage(int index) {
    // Returning to the location page puts the current sync root back into the field, which
    // replaces a folder that was browsed to but not yet saved.
    if (index == 0) {
        if (auto* c = Find(L"bindpath")) c->SetText(ClientContext::GetInstance().sync_dir_root());
    }
    skin::CControlUI* tab = Find(L"switch_page_tab");
    if (auto* pages = tab ? static_cast<skin::CTabLayoutUI*>(tab->GetInterface(L"TabLayout")) : nullptr)
        pages->SelectItem(index);
}

void COptionsDlg::InitWindow() {
    SetWindowText(L"设置");
    for (const wchar_t* name : kTimeEdits) {
        skin::CControlUI* c = Find(name);
        if (auto* edit = c ? static_cast<skin::CEditUI*>(c->GetInterface(L"Edit")) : nullptr) edit->SetNumberOnly(true);
    }
    // Real time is the starting mode; LoadTimerPage moves away from it only when a timer is on and
    // its stored value has a known form.
    SetTimerMode(kRealTime, false);
    LoadTimerPage();
    LoadTransferPage();
    if (auto* c = Find(L"bindpath")) c->SetText(ClientContext::GetInstance().sync_dir_root());
    if (auto* c = Find(L"userName")) c->SetText(platform::Utf8ToWide(CUserContext::GetInstance().getUserInfo().user_name));
    LoadFilterPage();
    LoadSystemPage();
    CenterWindow();
    // Set last, so that events raised while the pages are filled do not count as changes by the
    // user.
    init_done_ = true;
}

void COptionsDlg::Notify(skin::TNotifyUI& msg) {
    if (!msg.pSender) return;
    const CDuiString name = msg.pSender->GetName();
    const CDuiString& type = msg.sType;
    if (type == L"selectchanged") {
        // The selected test skips events from an option that has just lost its selection.
        for (int i = 0; i < 5; ++i)
            if (name == kPageOptions[i] && IsOptionSelected(kPageOptions[i])) ShowPage(i);
        if (name == L"limit" || name == L"nolimit") {
            // Either option of the pair may send the event, so the state is read from "limit"
            // itself.
            const bool limit = IsOptionSelected(L"limit");
            if (!limit)
                for (const wchar_t* v : kSpeedValidators)
                    if (auto* validator = AsValidator(Find(v))) validator->Expaire();
            EnableSpeedControls(limit);
            if (init_done_) speed_changed_ = true;
        }
        for (int i = 0; i < 3; ++i)
            if (name == kModeOptions[i] && IsOptionSelected(kModeOptions[i])) SetTimerMode(TimerMode(i), true);
    } else if (type == L"click") {
        if (name == L"btnclose" || name == L"btncancel") {
            Close();
        } else if (name == L"btnok") {
            // A failed check leaves the dialog open on the page concerned.
            if (!SaveAll()) return;
            // A modal run has to end with a result code; a modeless window is just closed.
            if (GetStateFlags() & kStateModal)
                EndModal(1);
            else
                Close();
        } else if (name == L"btnbrowse") {
            OnBrowse();
        } else if (name == L"addFilter") {
            AddFilter();
        } else if (name == L"restoreFilter") {
            // Rewrites the loaded rules and rebuilds the rows from them, which also drops rows
            // added or edited since loading.
            ChangeFilterManager::InitDefaultFilter(filter_rules_);
            FillFilterList();
            // The built-in rules replace the user's: saved and announced like any change.
            filters_changed_ = true;
        }
    } else if (type == L"itemselect") {
        if (name == L"threadcounts" && init_done_) thread_count_changed_ = true;
        if (name == L"comboFilterType") OnFilterTypeSelected();
    } else if (type == L"textchanged") {
        if ((name == L"uploadspeed" || name == L"downloadspeed") && init_done_) speed_changed_ = true;
        for (int i = 0; i < 5; ++i)
            if (name == kTimeEdits[i])
                if (auto* validator = AsValidator(Find(kTimeValidators[i]))) validator->Validate(true);
        if (name == L"filterCondition") {
            if (auto* add = Find(L"addFilter")) add->SetEnabled(!msg.pSender->GetText().empty());
        }
    } else if (type == L"return" && name == L"filterCondition") {
        AddFilter();
    }
}

// Returns false with no setting written when a check fails, and opens the page that needs
// attention. The Check methods may still tidy the text in their fields.
bool COptionsDlg::SaveAll() {
    // Every page is checked before anything is written.
    std::wstring folder;
    if (!CheckLocation(&folder)) {
        SelectOption(L"option_sync_location", true, true);
        return false;
    }
    TransferPlan transfer;
    if (!CheckTransfer(&transfer)) {
        SelectOption(L"option_transfer_setting", true, true);
        return false;
    }
    TimerPlan timer;
    if (!CheckTimer(&timer)) {
        SelectOption(L"option_sync_timer", true, true);
        // Again on the visible page, so that the validator's message shows there.
        CheckTimer(&timer);
        return false;
    }
    // Asked last: a confirmed change is always saved.
    std::vector<std::pair<int, std::wstring>> rules;
    if (!CheckFilters(&rules)) {
        SelectOption(L"option_sync_format", true, true);
        return false;
    }
    RizoDaduCommonFunc::RequestChangeSyncDir(folder);
    SaveTransfer(transfer);
    SaveFilters(rules);
    SaveTimer(timer);
    SaveSystemPage();
    return true;
}

// ---- sync location and system page ------------------------------------------------------------

void COptionsDlg::OnBrowse() {
    // The chooser opens where the last accepted choice was, for the life of the process.
    static std::wstring start;
    static bool started = false;
    if (!started) {
        if (auto* c = Find(L"bindpath")) start = c->GetText();
        started = true;
    }
    std::function<std::wstring(const std::wstring&)> choose;
    {
        std::lock_guard<std::mutex> hold(g_hooks_mutex);
        choose = g_hooks.choose_folder;
    }
    // The chosen folder only goes into the field; the change of sync folder is requested later, by
    // SaveAll.
    const std::wstring chosen = choose ? choose(start)
                                       : dialog_ui::ChooseFolder(platform::WideToUtf8(SkinString(L"STR_SELECT_SYNC_DIR")), start);
    // An empty result means no choice was made, so both the field and the next starting folder
    // stay as they were.
    if (chosen.empty()) return;
    start = chosen;
    if (auto* c = Find(L"bindpath")) c->SetText(chosen);
}

bool COptionsDlg::CheckLocation(std::wstring* folder) {
    skin::CControlUI* c = Find(L"bindpath");
    const std::wstring text = c ? c->GetText() : std::wstring();
    if (text.empty()) {
        Ask(SkinString(L"STR_SYNC_DIR_CANNOT_EMPTY"), MB_ICONINFORMATION);
        return false;
    }
    *folder = SyncFolderText(text);
    return true;
}

void COptionsDlg::LoadSystemPage() {
    // Shows whether the autostart entry really exists rather than what the stored setting says.
    SelectOption(L"start_with_system", platform::autostart::Exists(kAutoStartName), false);
    SelectOption(L"show_ballon_start_sync",
                 Settings().GetIntItem(L"", AppSettingKeys::kShowBallonStartSync,
                                       AppSettingKeys::kDefaultShowBallonStartSync) != 0,
                 false);
    SelectOption(L"show_ballon_finish_sync",
                 Settings().GetIntItem(L"", AppSettingKeys::kShowBallonFinishSync,
                                       AppSettingKeys::kDefaultShowBallonFinishSync) != 0,
                 false);
}

void COptionsDlg::SaveSystemPage() {
    const bool start_with_system = IsOptionSelected(L"start_with_system");
    int err = 0;
    if (start_with_system) {
        const std::string program = platform::ExecutablePath();
        // Written on each save while the option is on, so the entry follows the program's present
        // path.
        err = platform::autostart::Write(kAutoStartName, {program, "-AutoRun"});
        LogTools::WriteLogA("写入开机启动项【%s】%s", ("\"" + program + "\" -AutoRun").c_str(), err ? "失败" : "成功");
    } else {
        err = platform::autostart::Remove(kAutoStartName);
        LogTools::WriteLogA("删除开机启动项Corvane%s", err ? "失败" : "成功");
    }
    // The setting follows the entry: a failed write or removal leaves it as it was.
    if (err == 0) Settings().SetItem(L"", AppSettingKeys::kStartWithSystem, start_with_system ? 1 : 0);
    Settings().SetItem(L"", AppSettingKeys::kShowBallonStartSync, IsOptionSelected(L"show_ballon_start_sync") ? 1 : 0);
    Settings().SetItem(L"", AppSettingKeys::kShowBallonFinishSync, IsOptionSelected(L"show_ballon_finish_sync") ? 1 : 0);
}

// ---- transfer page ----------------------------------------------------------------------------

void COptionsDlg::LoadTransferPage() {
    skin::CControlUI* c = Find(L"threadcounts");
    if (auto* combo = c ? static_cast<skin::CComboUI*>(c->GetInterface(L"Combo")) : nullptr) {
        combo->RemoveAll();
        for (int i = 1; i <= kMaxThreads; ++i) {
            auto* item = new skin::CListLabelElementUI;
            item->SetText(FormatStringW(L"    %d", i));
            combo->Add(item);
        }
        int count = Settings().GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kThreadCounts,
                                          CAppSettings::DefaultThreadCounts());
        // Keeps a stored count inside the list: 0 becomes 1 and selects index 0, 12 becomes 8 and
        // selects index 7.
        if (count < 1) count = 1;
        if (count > kMaxThreads) count = kMaxThreads;
        combo->SelectItem(count - 1, false, false);
    }
    const bool limit = Settings().GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kIsLimitSpeed,
                                             AppSettingKeys::kDefaultIsLimitSpeed) != 0;
    SelectOption(limit ? L"limit" : L"nolimit", true, false);
    EnableSpeedControls(limit);
    if (limit) {
        const int upload = Settings().GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kUploadSpeed,
                                                 AppSettingKeys::kDefaultUploadSpeed);
        const int download = Settings().GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kDownloadSpeed,
                                                   AppSettingKeys::kDefaultDownloadSpeed);
        // A stored speed of 0 or less is not shown; the field keeps what the skin gave it.
        if (auto* e = Find(L"uploadspeed"); e && upload > 0) e->SetText(std::to_wstring(upload));
        if (auto* e = Find(L"downloadspeed"); e && download > 0) e->SetText(std::to_wstring(download));
    }
}

void COptionsDlg::EnableSpeedControls(bool enable) {
    for (const wchar_t* name : kSpeedControls)
        if (auto* c = Find(name)) c->SetEnabled(enable);
}

bool COptionsDlg::CheckTransfer(TransferPlan* plan) {
    const bool limit = IsOptionSelected(L"limit");
    if (limit) {
        for (const wchar_t* name : {L"uploadspeed", L"downloadspeed"}) {
            skin::CControlUI* c = Find(name);
            const std::wstring text = TrimBlanksW(c ? c->GetText() : std::wstring());
            if (text.empty()) {
                Ask(SkinString(L"STR_SYNC_SPEED_LIMIT_CANNOT_EMPTY"), MB_ICONINFORMATION);
                return false;
            }
            // The trimmed text goes back into the field so that the validators and the later ToInt
            // read the same thing.
            if (c) c->SetText(text);
        }
        // A limit of 0 would stop every transfer: the validators' "above 0" holds.
        bool valid = true;
        // Runs both validators even when the first fails, so each wrong field gets its message.
        for (const wchar_t* v : kSpeedValidators)
            if (auto* validator = AsValidator(Find(v)); validator && !validator->Validate(true)) valid = false;
        if (!valid) return false;
    }
    // Without a change by the user the count is not written, and a value that came from the
    // default stays unstored.
    if (thread_count_changed_) {
        skin::CControlUI* c = Find(L"threadcounts");
        auto* combo = c ? static_cast<skin::CComboUI*>(c->GetInterface(L"Combo")) : nullptr;
        if (combo && combo->GetCurSel() >= 0) {
            plan->write_threads = true;
            // The list starts at one thread, so index 3 means 4 threads.
            plan->threads = combo->GetCurSel() + 1;
        }
    }
    if (speed_changed_) {
        plan->write_speed = true;
        plan->limit = limit;
        if (limit) {
            // Both edits exist at this point: a missing one would have read as empty text above
            // and ended the check.
            plan->upload = ToInt(Find(L"uploadspeed")->GetText());
            plan->download = ToInt(Find(L"downloadspeed")->GetText());
        }
    }
    return true;
}

void COptionsDlg::SaveTransfer(const TransferPlan& plan) {
    if (plan.write_threads) {
        Settings().SetItem(AppSettingKeys::kTransfer, AppSettingKeys::kThreadCounts, plan.threads);
        // Cleared once stored, so another save without new changes does not write the count again.
        thread_count_changed_ = false;
    }
    if (plan.write_speed) {
        Settings().SetItem(AppSettingKeys::kTransfer, AppSettingKeys::kIsLimitSpeed, plan.limit ? 1 : 0);
        Settings().SetSpeedLimit(plan.upload, plan.download);
        speed_changed_ = false;
    }
}

// ---- timer page -------------------------------------------------------------------------------

void COptionsDlg::LoadTimerPage() {
    SelectOption(L"autoshutdown",
                 Settings().GetIntItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kAutoShutDown,
                                       AppSettingKeys::kDefaultAutoShutDown) != 0,
                 false);
    const bool timer_on = Settings().GetIntItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kIsSetSyncTimer,
                                                AppSettingKeys::kDefaultIsSetSyncTimer) != 0;
    const std::wstring value = Settings().GetSyncTimerValue();
    if (timer_on && !value.empty()) {
        std::vector<std::wstring> fields;
        SplitByColonW(value, fields);
        // The number of fields tells the modes apart: "15" is an interval in minutes, "8:30:18:0"
        // a daily window. Other counts leave the real-time mode set by InitWindow.
        if (fields.size() == 1) {
            SetTimerMode(kInterval, false);
            if (auto* c = Find(L"syncintervalminutes")) c->SetText(fields[0]);
        } else if (fields.size() == 4) {
            SetTimerMode(kDailyWindow, false);
            for (int i = 0; i < 4; ++i)
                if (auto* c = Find(kWindowEdits[i])) c->SetText(fields[i]);
        }
    }
    const std::vector<bool> days = RepeatDays(Settings().GetSyncTimerRepeat());
    // The option names count the days from 1, the vector from 0.
    for (int i = 0; i < 7; ++i) SelectOption(FormatStringW(L"autos_week_%d", i + 1).c_str(), days[i], false);
}

void COptionsDlg::SetTimerMode(TimerMode mode, bool by_user) {
    // Selected without notifying, because Notify itself calls this method on selectchanged.
    SelectOption(kModeOptions[mode], true, false);
    for (int row = 0; row < 3; ++row)
        for (const wchar_t* name : kModeControls[row])
            if (auto* c = Find(name)) c->SetEnabled(row == mode);
    // The validators are expired only when the user switches modes; loading has not run them for a
    // past mode.
    if (!by_user) return;
    for (const wchar_t* v : kTimeValidators)
        if (auto* validator = AsValidator(Find(v))) validator->Expaire();
}

// Fills the plan from the selected mode. SaveAll may call it twice, so it must stay repeatable:
// each successful run sets every field it is responsible for.
bool COptionsDlg::CheckTimer(TimerPlan* plan) {
    if (IsOptionSelected(L"setsyncinterval")) {
        auto* validator = AsValidator(Find(L"intervalValidator"));
        if (validator && !validator->Validate(true)) return false;
        skin::CControlUI* edit = Find(L"syncintervalminutes");
        const int minutes = edit ? ToInt(edit->GetText()) : 0;
        // Catches what the validator let through, or a missing validator: "0" or text without a
        // number is cleared and refused.
        if (minutes < 1) {
            if (edit) edit->SetText(L"");
            return false;
        }
        plan->timer_on = true;
        plan->value = std::to_wstring(minutes);
    } else if (IsOptionSelected(L"setsynctime")) {
        for (const wchar_t* v : kWindowValidators)
            if (auto* validator = AsValidator(Find(v)); validator && !validator->Validate(true)) return false;
        int t[4] = {};
        for (int i = 0; i < 4; ++i)
            if (auto* c = Find(kWindowEdits[i])) t[i] = ToInt(c->GetText());
        plan->timer_on = true;
        plan->value = WindowText(t[0], t[1], t[2], t[3]);
    } else {
        // Real time is stored as a timer that is off with an empty value, so LoadTimerPage finds
        // nothing to apply.
        plan->timer_on = false;
        plan->value.clear();
    }
    skin::CControlUI* shutdown = Find(L"autoshutdown");
    plan->auto_shutdown = shutdown && shutdown->IsVisible() && IsOptionSelected(L"autoshutdown");
    std::vector<bool> days(7);
    for (int i = 0; i < 7; ++i) days[i] = IsOptionSelected(FormatStringW(L"autos_week_%d", i + 1).c_str());
    plan->repeat = RepeatText(days);
    return true;
}

void COptionsDlg::SaveTimer(const TimerPlan& plan) {
    Settings().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kIsSetSyncTimer, plan.timer_on ? 1 : 0);
    Settings().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kSyncTimerValue, plan.value);
    Settings().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kAutoShutDown, plan.auto_shutdown ? 1 : 0);
    if (plan.auto_shutdown) {
        PostToController(platform::kWmCommand, kKeepAwakeCommand);
    } else {
        // Posted on each save without automatic shutdown, so a keep-awake request from an earlier
        // save does not linger.
        PostToController(platform::kWmCommand, kRestoreSleepCommand);
        SelectOption(L"autoshutdown", false, false);
    }
    Settings().SetItem(AppSettingKeys::kSyncTimer, AppSettingKeys::kSyncTimerRepeat, plan.repeat);
    // Posted after the last timer setting is written, so a controller that reads the settings on
    // this message finds them complete.
    PostToController(kSyncTimerChangedMessage, 0);
}

// ---- filter page ------------------------------------------------------------------------------

void COptionsDlg::LoadFilterPage() {
    if (auto* c = Find(L"filterCondition")) c->SetText(L"");
    if (auto* c = Find(L"addFilter")) c->SetEnabled(false);
    skin::CControlUI* c = Find(L"comboFilterType");
    if (auto* combo = c ? static_cast<skin::CComboUI*>(c->GetInterface(L"Combo")) : nullptr) {
        combo->RemoveAll();
        // Items are added in the order of the type numbers, so the list index is the filter type;
        // OnFilterTypeSelected depends on this.
        for (int type = 0; type < kFilterTypes; ++type) {
            auto* item = new skin::CListLabelElementUI;
            item->SetText(ChangeFilterManager::GetFilterTypeName(type));
            combo->Add(item);
        }
        filter_type_ = FILTER_EXTENSION;
        // The label over the list shows the kind; the list itself keeps no selection.
        combo->SelectItem(-1, false, false);
    }
    if (auto* label = Find(L"lableFilterType")) label->SetText(ChangeFilterManager::GetFilterTypeName(filter_type_));
    skin::CControlUI* list = Find(L"nosyncformat");
    filter_list_ = list ? static_cast<skin::CListUI*>(list->GetInterface(L"List")) : nullptr;
    filter_rules_ = ChangeFilterManager::GetInstance()->GetFilterRules();
    FillFilterList();
}

// Builds a row from its skin file and returns null when that fails. The caller owns the result
// until it is added to the list.
CSyncFilterListItemUI* COptionsDlg::MakeFilterRow(int type, const std::wstring& text) {
    skin::CDialogBuilder builder;
    skin::CControlUI* built = builder.Create(GetSkinResource(), L"SyncFilterListItem.xml", L"", this, &pm_);
    auto* row = built ? static_cast<CSyncFilterListItemUI*>(built->GetInterface(L"SyncFilterListItem")) : nullptr;
    if (!row) {
        // The builder may have produced a control of another kind, which nobody else would free;
        // deleting null is harmless.
        delete built;
        return nullptr;
    }
    // The label and text controls must be found first, as the setters below skip controls that are
    // null.
    row->Bind();
    row->SetOwnerDialog(this);
    row->SetFilterText(text);
    row->SetFilterType(type);
    row->SetPadding(skin::CDuiRect{1, 1, 1, 1});
    return row;
}

void COptionsDlg::FillFilterList() {
    if (auto* c = Find(L"filterCondition")) c->SetText(L"");
    if (!filter_list_) return;
    filter_list_->RemoveAll();
    // The highest kind first, and within a kind the latest rule first.
    for (auto it = filter_rules_.rbegin(); it != filter_rules_.rend(); ++it)
        if (CSyncFilterListItemUI* row = MakeFilterRow(it->first, it->second)) filter_list_->Add(row);
}

void COptionsDlg::OnFilterTypeSelected() {
    skin::CControlUI* c = Find(L"comboFilterType");
    auto* combo = c ? static_cast<skin::CComboUI*>(c->GetInterface(L"Combo")) : nullptr;
    if (!combo) return;
    const int index = combo->GetCurSel();
    // Also covers -1, the cleared selection set below and in LoadFilterPage.
    if (index < 0 || index >= kFilterTypes) return;
    filter_type_ = index;
    if (auto* label = Find(L"lableFilterType")) label->SetText(combo->GetItemAt(index)->GetText());
    combo->SelectItem(-1, false, false);
}

void COptionsDlg::AddFilter() {
    skin::CControlUI* edit = Find(L"filterCondition");
    const std::wstring text = TrimBlanksW(edit ? edit->GetText() : std::wstring());
    if (text.empty()) {
        Ask(SkinString(L"STR_SYNC_FILTER_CANNOT_EMPTY"), MB_ICONINFORMATION);
        return;
    }
    // A dot anywhere refuses a folder rule, so "build.old" and ".cache" are both turned away.
    if (filter_type_ == FILTER_FOLDER && text.find(L'.') != std::wstring::npos) {
        Ask(kFolderRuleWithExtension, MB_ICONINFORMATION);
        return;
    }
    if (!filter_list_) return;
    if (CSyncFilterListItemUI* row = MakeFilterRow(filter_type_, text)) {
        // The new row goes on top and exists only in the list; filter_rules_ is not touched, and
        // CheckFilters picks the row up from here.
        filter_list_->AddAt(row, 0);
        filters_changed_ = true;
    }
}

void COptionsDlg::RemoveFilterRow(CSyncFilterListItemUI* row) {
    // Not inside the button's own notification: the row goes once that has ended.
    std::weak_ptr<bool> alive = alive_;
    CFormUI::PostInvoke(this, [this, alive, row] {
        // Before this runs the dialog may have been destroyed, or the list refilled without the
        // row, so both are checked before removal. A second queued click on the same row ends here
        // too.
        if (alive.expired() || !filter_list_ || filter_list_->GetItemIndex(row) < 0) return;
        filter_list_->Remove(row);
        filters_changed_ = true;
    });
}

bool COptionsDlg::CheckFilters(std::vector<std::pair<int, std::wstring>>* rules) {
    // Asked only when rows were added, removed or restored. Any answer but OK cancels the whole
    // save, since SaveAll has written nothing yet.
    if (filters_changed_ && Ask(kFilterQuestion, MB_OKCANCEL) != IDOK) return false;
    rules->clear();
    if (!filter_list_) return true;
    for (int i = 0; i < filter_list_->GetCount(); ++i) {
        skin::CControlUI* item = filter_list_->GetItemAt(i);
        if (auto* row = static_cast<CSyncFilterListItemUI*>(item->GetInterface(L"SyncFilterListItem")))
            rules->emplace_back(row->GetFilterType(), row->GetFilterText());
    }
    return true;
}

void COptionsDlg::SaveFilters(const std::vector<std::pair<int, std::wstring>>& rules) {
    ChangeFilterManager* manager = ChangeFilterManager::GetInstance();
    // The new rules are in place before the controller is told, so its handler does not find the
    // old ones.
    manager->ReplaceFilterRules(rules);
    if (!manager->SaveFilterToDb()) LogTools::WriteLogA("过滤规则保存到数据库失败");
    // Rules are stored on each save, but the controller hears of it only when the user changed
    // something.
    if (filters_changed_) PostToController(platform::kWmCommand, kFilterChangedCommand);
    filters_changed_ = false;
}

/*
 * Turns clicks on list items into panel commands and animates a button while a sync runs. An
 * option item keeps its attributes, builds its row from a skin file in DoInit and sends a click on
 * one of the row's controls to DispatchPanelCommand under the item's own name. The progress button
 * subscribes to the notify center in DoInit; sync notices then start and stop a timer, whose
 * events return through DoEvent and step the picture.
 */
#include "corvane/ui/panel/PanelControls.h"

#include "platform/skin/builder.h"
#include "platform/skin/paint_manager.h"

// The match is exact and case-sensitive. A listed name gives true even when `panel` is null and
// nothing runs, so the result tells whether the name is a command, not whether it was carried out.
bool DispatchPanelCommand(const std::wstring& name, IPanelCommands* panel) {
    static const wchar_t* const kCommands[] = {L"lock_unlock_FileBtn", L"publish_link", L"filehistoryBtn",
                                               L"folderShareMemberBtn", L"lockManager", L"select_sync",
                                               L"setbtn", L"exportLogBtn", L"sync_detail", L"sync_pause_start"};
    for (const wchar_t* command : kCommands) {
        if (name != command) continue;
        if (panel) panel->RunPanelCommand(name);
        return true;
    }
    return false;
}

// The center was given this object's address, so it must be withdrawn before the object goes.
CCircleProgress::~CCircleProgress() {
    if (observing_) CNotifyCenter::GetInstance().RemoveObserver(this);
    StopAnimation();
}

// The skin's images are saved before subscribing, because a stop notice restores them from these
// copies.
void CCircleProgress::DoInit() {
    saved_hot_image_ = hot_image_;
    saved_normal_image_ = normal_image_;
    if (!observing_) {
        CNotifyCenter::GetInstance().AddObserver(this);
        observing_ = true;
    }
}

void CCircleProgress::DoEvent(skin::TEventUI& event) {
    if (event.Type == skin::UIEVENT_TIMER && event.wParam == kTimerId) {
        Tick();
        return;
    }
    CButtonUI::DoEvent(event);
}

// Null `args` gives an empty name, which matches no notice.
void CCircleProgress::OnNotify(CNotifyArgs* args) {
    const std::string event = args ? args->GetEventName() : std::string();
    if (event == NOTIFY_SYNC_START) {
        hot_image_.clear();
        StartAnimation();
    } else if (event == NOTIFY_SYNC_FINISH || event == NOTIFY_SYNC_ERROR || event == NOTIFY_SYNC_STOP) {
        StopAnimation();
    }
}

void CCircleProgress::StartAnimation() {
    if (state_ == 2) return;
    current_prefix_ = image_prefix_;
    SetText(L"正在同步");
    state_ = 2;
    if (timer_ == 0 && SetTimer(kTimerId, kPeriodMs)) timer_ = kTimerId;
}

// Draws the current index first and advances afterwards: sync0.png to sync3.png, then 0 again, one
// round in 4 x 200 ms = 800 ms.
void CCircleProgress::Tick() {
    if (state_ == 0) return;
    normal_image_ = L"file='" + current_prefix_ + std::to_wstring(frame_index_) + L".png' dest='15,21,59,65'";
    frame_index_ = (frame_index_ + 1) % kFrameCount;
    Invalidate();
}

// Images and text are put back even when nothing was animating, so a stop notice without a start
// still resets the button.
void CCircleProgress::StopAnimation() {
    if (state_ != 0 && timer_ != 0) {
        timer_ = 0;
        KillTimer(kTimerId);
        frame_index_ = 0;
        state_ = 0;
    }
    normal_image_ = saved_normal_image_;
    hot_image_ = saved_hot_image_;
    SetText(L"立即同步");
}

void CBridgeOptionUI::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"name") SetName(value);
    else if (name == L"text") text_ = value;
    else if (name == L"desc") desc_ = value;
    else if (name == L"image") image_ = value;
    // The row may exist before the attributes come.
    Fill();
}

void CBridgeOptionUI::Fill() {
    if (!built_) return;
    if (skin::CControlUI* title = FindSubControl(L"option_name")) title->SetText(text_);
    if (skin::CControlUI* desc = FindSubControl(L"option_desc")) desc->SetText(desc_);
    if (skin::CControlUI* icon = FindSubControl(L"option_ico")) icon->SetBkImage(image_);
}

// Without a manager it returns before `built_` is set, so a later call can still build the row.
void CBridgeOptionUI::DoInit() {
    if (built_ || !GetManager()) return;
    built_ = true;
    skin::CDialogBuilder builder;
    // No paint manager: the row's window attributes must not change the panel's window.
    skin::CControlUI* row = builder.Create(GetManager()->GetResource(), L"BridgeOptionItem.xml", L"", nullptr, nullptr);
    if (!row || !Add(row)) {
        // Add did not take the row, so it is still ours to free.
        delete row;
        return;
    }
    // Each item looks in its own row: several items share the control names.
    skin::CControlUI* icon = FindSubControl(L"option_ico");
    skin::CControlUI* title = FindSubControl(L"option_name");
    skin::CControlUI* desc = FindSubControl(L"option_desc");
    for (skin::CControlUI* c : {icon, title, desc})
        if (c) c->OnNotify += skin::MakeDelegate(this, &CBridgeOptionUI::OnChildNotify);
    Fill();
}

// The command is the item's name, not that of the control clicked, so icon, title and description
// all act alike.
bool CBridgeOptionUI::OnChildNotify(void* param) {
    auto* msg = static_cast<skin::TNotifyUI*>(param);
    if (msg && msg->sType == L"click") DispatchPanelCommand(GetName(), owner_);
    return true;
}

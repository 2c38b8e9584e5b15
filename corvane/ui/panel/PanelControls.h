#pragma once
// Controls of the side panel: the "sync now" button that animates while a sync runs, and the
// list-style command item of the panel's list form.
#include <cstdint>
#include <string>

#include "corvane/NotifyCenter.h"
#include "platform/skin/controls.h"

using skin::CDuiString;

// What a command item asks of the panel it belongs to.
class IPanelCommands {
public:
    virtual ~IPanelCommands() = default;
    // Runs the panel's button of that name ("publish_link", "setbtn", ...).
    virtual void RunPanelCommand(const std::wstring& name) = 0;
};

// The panel's commands a list item may run, in the order they are tested; "openWebBtn" and
// "btnok" are not among them. True when `name` is one.
bool DispatchPanelCommand(const std::wstring& name, IPanelCommands* panel);

class CCircleProgress : public skin::CButtonUI, public CNotifyHandler {
public:
    static constexpr unsigned kTimerId = 888;
    static constexpr unsigned kPeriodMs = 200;
    static constexpr int kFrameCount = 4;

    CCircleProgress() = default;
    ~CCircleProgress() override;
    CDuiString GetClass() const override { return L"CircleProgress"; }
    void DoInit() override;
    void DoEvent(skin::TEventUI& event) override;
    // "sync.start" starts the animation; "sync.finish", "sync.error" and "sync.stop" end it.
    void OnNotify(CNotifyArgs* args) override;

    void StartAnimation();
    // Shows the next frame while animating.
    void Tick();
    // Ends the animation and restores the skin's images and text.
    void StopAnimation();
    bool IsAnimating() const { return state_ != 0; }
    bool HasTimer() const { return timer_ != 0; }
    int FrameIndex() const { return frame_index_; }
    const CDuiString& NormalImage() const { return normal_image_; }
    const CDuiString& HotImage() const { return hot_image_; }

private:
    CDuiString image_prefix_ = L"bridge/sync";
    CDuiString current_prefix_;
    unsigned timer_ = 0;
    int state_ = 0;  // 0 idle, 2 animating
    int frame_index_ = 0;
    CDuiString saved_hot_image_, saved_normal_image_;
    bool observing_ = false;
};

class CBridgeOptionUI : public skin::CHorizontalLayoutUI {
public:
    explicit CBridgeOptionUI(IPanelCommands* owner) : owner_(owner) {}
    CDuiString GetClass() const override { return L"BridgeOptionUI"; }
    // "name", "text", "desc" and "image" are kept; every other attribute is ignored.
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    // Builds the item's row and fills its own icon, title and description.
    void DoInit() override;

private:
    bool OnChildNotify(void* param);
    // Shows the attributes in the item's own row.
    void Fill();

    IPanelCommands* owner_;
    CDuiString text_, desc_, image_;
    bool built_ = false;
};

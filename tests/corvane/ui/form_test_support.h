#pragma once
// Forms over the test layouts (tests/corvane/ui/data, then tests/platform/skin/data), then the
// program's skin archive (its message box and menus).
#include <string>
#include <vector>

#include "corvane/skin/SkinArchive.h"
#include "corvane/ui/FormUI.h"
#include "platform/skin/window.h"

namespace corvane_test {

inline std::shared_ptr<skin::CResourceUI> ProgramSkin() {
    return skin::CResourceUI::FromZip(std::string(corvane::EmbeddedSkinArchive()));
}

inline std::shared_ptr<skin::CResourceUI> TestSkin() {
    auto ui = skin::CResourceUI::FromFolder(std::string(CORVANE_SOURCE_DIR) + "/tests/corvane/ui/data");
    auto base = skin::CResourceUI::FromFolder(std::string(CORVANE_SOURCE_DIR) + "/tests/platform/skin/data");
    auto program = ProgramSkin();
    return std::make_shared<skin::CResourceUI>([ui, base, program](const std::string& name, std::string* bytes) {
        return ui->Read(name, bytes) || base->Read(name, bytes) || (program && program->Read(name, bytes));
    });
}

// The windows' own control classes, stood in by plain containers and rows.
struct StandInControls : skin::IDialogBuilderCallback {
    skin::CControlUI* CreateControl(const CDuiString& name) override {
        if (skin::CControlUI* standard = skin::CreateStandardControl(name)) {
            delete standard;
            return nullptr;
        }
        if (name.find(L"Item") != std::wstring::npos || name.find(L"Element") != std::wstring::npos)
            return new skin::CListContainerElementUI;
        if (name.find(L"List") != std::wstring::npos || name.find(L"Tree") != std::wstring::npos)
            return new skin::CListUI;
        return new skin::CVerticalLayoutUI;
    }
};

// Names of the shown, named controls that lie outside a client area of `size` (rows of a
// scrolled view may lie beyond it and are left out).
inline std::vector<std::wstring> ControlsOutside(skin::CPaintManagerUI& pm, skin::CDuiSize size) {
    std::vector<std::wstring> outside;
    if (!pm.GetRoot()) return outside;
    pm.GetRoot()->FindControl(
        [&](skin::CControlUI* c) {
            if (c->GetName().empty() || c->GetPos().IsEmpty()) return false;
            for (skin::CControlUI* p = c->GetParent(); p; p = p->GetParent()) {
                auto* box = static_cast<skin::CContainerUI*>(p->GetInterface(L"Container"));
                if (box && box->HasVScroll()) return false;
            }
            const skin::CDuiRect& r = c->GetPos();
            if (r.left < 0 || r.top < 0 || r.right > size.cx || r.bottom > size.cy) outside.push_back(c->GetName());
            return false;
        },
        skin::CControlUI::UIFIND_VISIBLE);
    return outside;
}

// A form over a named layout; "btnok" ends it with 1; notifications are recorded.
class TestForm : public CFormUI {
public:
    TestForm(std::wstring cls, std::wstring file, std::vector<std::wstring>* log = nullptr)
        : cls_(std::move(cls)), file_(std::move(file)), log_(log) {}
    CDuiString GetWindowClassName() const override { return cls_; }
    CDuiString GetSkinFile() override { return file_; }
    skin::IDialogBuilderCallback* GetBuilderCallback() override { return &stand_ins_; }
    void Notify(skin::TNotifyUI& msg) override {
        if (log_) log_->push_back(msg.sType + L":" + (msg.pSender ? msg.pSender->GetName() : L""));
        if (msg.sType == L"click" && msg.pSender->GetName() == L"btnok") EndModal(1);
    }
    skin::CDuiPoint Centre(const wchar_t* name) {
        pm_.UpdateLayout();
        skin::CControlUI* c = pm_.FindControl(name);
        if (!c) return {-1, -1};
        const skin::CDuiRect& r = c->GetPos();
        return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    void Click(const wchar_t* name) {
        HandleButtonDown(Centre(name), 1, false);
        HandleButtonUp(Centre(name), 1);
    }

private:
    std::wstring cls_, file_;
    std::vector<std::wstring>* log_;
    StandInControls stand_ins_;
};

// Handles the messages posted before a pending quit request and returns its exit code (-1
// when no quit is pending).
inline int PendingQuitCode() {
    platform::Message m;
    while (platform::PeekMessage(&m, true)) {
        if (m.message == platform::kWmQuit) return static_cast<int>(m.wparam);
        platform::DispatchMessage(m);
    }
    return -1;
}

// The program's skin with its string table loaded.
inline void UseProgramSkin() {
    auto skin = ProgramSkin();
    std::string strings;
    if (skin && skin->Read("strings.xml", &strings)) skin::CPaintManagerUI::LoadStringTable(strings);
    CFormUI::SetSkinResource(skin);
}

// A real press and release over the named control of a window.
inline bool ClickControl(skin::CWindowWnd* w, const wchar_t* name) {
    w->GetPaintManager().UpdateLayout();
    skin::CControlUI* c = w->GetPaintManager().FindControl(name);
    if (!c) return false;
    const skin::CDuiRect& r = c->GetPos();
    const skin::CDuiPoint p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    w->HandleButtonDown(p, 1, false);
    w->HandleButtonUp(p, 1);
    return true;
}

// Lets deferred window destruction and posted calls run.
inline void Settle() {
    for (int i = 0; i < 5; ++i) {
        platform::PumpPendingMessages();
        skin::PumpUiEvents();
    }
}

}  // namespace corvane_test

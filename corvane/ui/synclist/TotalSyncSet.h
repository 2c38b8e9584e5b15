#pragma once
// "选择性同步设置": the folder tree with its loading state, check-all and uncheck-all, and the
// buttons that save the choice into the excluded-folder manager.
#include "corvane/ui/FormUI.h"

class CVyrFolderTreeUI;

class CTotalSyncSet : public CFormUI, public skin::IDialogBuilderCallback {
public:
    // Posted to the controller window when a first-run dialog closes.
    static constexpr std::uint32_t kStartSyncMessage = 2025;

    explicit CTotalSyncSet(bool first_run = false) : first_run_(first_run) {}
    ~CTotalSyncSet() override;
    CDuiString GetWindowClassName() const override { return L"totalSyncSet"; }
    CDuiString GetSkinFile() override { return L"totalSyncSet.xml"; }
    skin::IDialogBuilderCallback* GetBuilderCallback() override { return this; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;
    skin::CControlUI* CreateControl(const CDuiString& name) override;

    CVyrFolderTreeUI* Tree() const { return tree_; }

private:
    bool OnButtonClick(void* param);
    void StopLoading();
    void ShowStatus(int status);
    void TellControllerClosed();

    bool first_run_;
    CVyrFolderTreeUI* tree_ = nullptr;
    skin::CControlUI* status_ = nullptr;
    skin::CControlUI* retry_ = nullptr;
    skin::CControlUI* check_all_ = nullptr;
    skin::CControlUI* uncheck_all_ = nullptr;
    skin::CControlUI* ok_ = nullptr;
    skin::CControlUI* cancel_ = nullptr;
    skin::CControlUI* apply_ = nullptr;
};

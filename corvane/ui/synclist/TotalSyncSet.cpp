/*
 * Runs the selective sync dialog: InitWindow starts the tree's background load and wires the three
 * buttons, the tree's "statuschanged" notifications decide which controls show, and row checks or
 * check-all enable Apply. OK and Apply save the exclusions only when the tree was modified. Each
 * way of closing handled here stops the loader first and, on a first run, ends by posting
 * kStartSyncMessage to the controller window.
 */
#include "corvane/ui/synclist/TotalSyncSet.h"

#include "corvane/ui/synclist/VyrFolderTreeUI.h"
#include "platform/skin/paint_manager.h"

CTotalSyncSet::~CTotalSyncSet() = default;

skin::CControlUI* CTotalSyncSet::CreateControl(const CDuiString& name) {
    return name == L"VyrFolderTree" ? new CVyrFolderTreeUI : nullptr;
}

void CTotalSyncSet::InitWindow() {
    tree_ = dynamic_cast<CVyrFolderTreeUI*>(pm_.FindControl(L"sync_set_tree"));
    // The load reports through posts to the UI thread, so its first status arrives after the label
    // and buttons below have been looked up.
    if (tree_) tree_->StartLoad(first_run_);
    status_ = pm_.FindControl(L"FolderTreeStatus");
    retry_ = pm_.FindControl(L"retry");
    check_all_ = pm_.FindControl(L"checkall");
    uncheck_all_ = pm_.FindControl(L"uncheckall");
    ok_ = pm_.FindControl(L"sync_ok");
    cancel_ = pm_.FindControl(L"sync_cancel");
    apply_ = pm_.FindControl(L"sync_apply");
    for (skin::CControlUI* c : {ok_, cancel_, apply_})
        if (c) c->OnNotify += skin::MakeDelegate(this, &CTotalSyncSet::OnButtonClick);
    if (apply_) apply_->SetEnabled(false);
    CenterWindow();
}

void CTotalSyncSet::StopLoading() {
    if (tree_) tree_->Loader().Stop();
}

void CTotalSyncSet::TellControllerClosed() {
    // Only a first-run dialog posts; with no controller window under id 0 nothing is sent.
    if (!first_run_) return;
    const platform::WindowHandle controller = FindWindowHandleById(0);
    if (controller) platform::PostMessage(controller, kStartSyncMessage, 0, 0);
}

bool CTotalSyncSet::OnButtonClick(void* param) {
    auto* msg = static_cast<skin::TNotifyUI*>(param);
    if (msg->sType != L"click" || !msg->pSender) return true;
    StopLoading();
    if (msg->pSender == cancel_) {
        // first_run_ is read after Close, so the object has to outlive that call.
        Close();
        TellControllerClosed();
    } else if (msg->pSender == ok_) {
        if (tree_ && tree_->IsModified()) tree_->ApplyExclusions();
        Close();
        TellControllerClosed();
    } else if (msg->pSender == apply_) {
        if (tree_ && tree_->IsModified()) tree_->ApplyExclusions();
        apply_->SetEnabled(false);
    }
    return false;
}

void CTotalSyncSet::ShowStatus(int status) {
    using skin::CPaintManagerUI;
    if (!status_) return;
    switch (status) {
    case kTreeLoading:
        status_->SetText(CPaintManagerUI::GetSkinString(L"STRID_FOLDERTREE_LOADING"));
        // Check-all and uncheck-all stay hidden until a load succeeds; a failure after that leaves
        // them showing and adds the retry button.
        for (skin::CControlUI* c : {retry_, check_all_, uncheck_all_})
            if (c) c->SetVisible(false);
        break;
    case kTreeLoaded:
        status_->SetText(CPaintManagerUI::GetSkinString(L"STRID_FOLDERTREE_LOADSUCCESS"));
        for (skin::CControlUI* c : {check_all_, uncheck_all_})
            if (c) c->SetVisible(true);
        if (retry_) retry_->SetVisible(false);
        break;
    case kTreeLoadFailed:
        status_->SetText(CPaintManagerUI::GetSkinString(L"STRID_FOLDERTREE_LOADFAIL"));
        if (retry_) retry_->SetVisible(true);
        break;
    default:
        break;
    }
}

void CTotalSyncSet::Notify(skin::TNotifyUI& msg) {
    if (!msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (msg.sType == L"itemchecked" || msg.sType == L"itemunchecked") {
        if (apply_) apply_->SetEnabled(true);
    } else if (msg.sType == L"statuschanged" && msg.pSender == tree_) {
        ShowStatus(static_cast<int>(msg.wParam));
    } else if (msg.sType == L"click") {
        if (name == L"btnclose") {
            StopLoading();
            CFormUI::Close();
            TellControllerClosed();
        } else if (name == L"retry" && tree_) {
            tree_->Loader().RetryFailed();
        } else if ((name == L"checkall" || name == L"uncheckall") && tree_) {
            tree_->SetAllChecked(name == L"checkall");
            // Setting every box from here sends no "itemchecked", so Apply has to be enabled by
            // hand.
            if (apply_) apply_->SetEnabled(true);
        }
    }
}

/*
 * Shows the sync folders as a tree inside a flat list: a node owns its children and points to its
 * row, and the row's tag points back to the node. A press on a row becomes a notification that
 * Notify turns into expanding or checking. Listings run on a pool of three threads, and their
 * entries reach the tree as posts to the UI thread, where CreateChildNodes builds nodes and rows.
 * Expanding a folder fetches the level below its children, so that their arrows are ready in
 * advance. StartLoad has to come first, and ApplyExclusions turns the boxes into the list that is
 * saved.
 */
#include "corvane/ui/synclist/VyrFolderTreeUI.h"

#include <cmath>

#include "common/LogTools.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/ui/FormUI.h"
#include "platform/skin/window.h"

namespace {

constexpr int kLoaderThreads = 3;
constexpr unsigned kScrollTimer = 10;
constexpr unsigned kScrollTimerMs = 50;
constexpr int kLeftInset = 10;
constexpr int kIndent = 20;
constexpr int kRightInset = 10;
constexpr int kRowHeight = 20;
constexpr int kIconColumn = 60;

skin::COptionUI* RowOption(skin::CControlUI* row, const wchar_t* name) {
    if (!row || !row->GetManager()) return nullptr;
    return static_cast<skin::COptionUI*>(row->GetManager()->FindSubControlByName(row, name));
}

FolderTreeNode* NodeOf(skin::CControlUI* row) {
    return row ? reinterpret_cast<FolderTreeNode*>(row->GetTag()) : nullptr;
}

// Whether every folder above the node is open (so that its row shows).
bool Shown(const FolderTreeNode* node) {
    // A node of level 2 shows only if its level 1 parent and the level 0 folder above are both
    // expanded. The root stays expanded, so level 0 rows always show.
    for (const FolderTreeNode* a = node->parent; a && a->parent; a = a->parent)
        if (!a->expanded) return false;
    return !node->parent || node->parent->expanded;
}

int RowIndex(skin::CControlUI* row) {
    auto* item = static_cast<skin::IListItemUI*>(row->GetInterface(L"ListItem"));
    return item ? item->GetIndex() : -1;
}

}  // namespace

const wchar_t CVyrFolderTreeUI::kFullCheckImage[] =
    L"file='optionsdlg/optionsdlg_checked.png' source='0,0,16,16' dest='2,2,18,18'";
const wchar_t CVyrFolderTreeUI::kHalfCheckImage[] =
    L"file='optionsdlg/optionsdlg_halfchecked.png' source='0,0,16,16' dest='2,2,18,18'";

// ---- rows ----------------------------------------------------------------------------------

void CTreeContainerElementUI::DoEvent(skin::TEventUI& event) {
    using namespace skin;
    switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_RBUTTONDOWN: {
        if (!IsEnabled()) return;
        const CDuiString from = event.pSender && event.pSender != this ? event.pSender->GetName() : CDuiString();
        CDuiString type = L"itemclick";
        if (from == L"checkbox") {
            // The box is not toggled here: the row only asks, and the tree's Notify sets it. A
            // half-checked box does not count as full, so a press on it checks the whole folder
            // and a second press unchecks it.
            const FolderTreeNode* node = NodeOf(this);
            const bool full = node && CVyrFolderTreeUI::IsBoxChecked(node) && !CVyrFolderTreeUI::IsHalfChecked(node);
            type = full ? L"itemunchecked" : L"itemchecked";
        } else if (from == L"expand") {
            type = L"itemexpanded";
        }
        if (manager_) manager_->SendNotify(this, type);
        Select(true);
        return;
    }
    case UIEVENT_MOUSEMOVE:
    case UIEVENT_BUTTONUP:
        return;
    case UIEVENT_SCROLLWHEEL:
        if (owner_) {
            owner_->DoEvent(event);
            return;
        }
        break;
    default:
        break;
    }
    CListContainerElementUI::DoEvent(event);
}

skin::CDuiSize CTreeContainerElementUI::EstimateSize(skin::CDuiSize available) {
    // Rows made by AddNodeRow have a fixed height and leave here. Without one the text decides:
    // text 14 high gives a row of 22.
    if (GetFixedHeight() > 0) return CListContainerElementUI::EstimateSize(available);
    skin::CDuiSize size;
    if (manager_) {
        const skin::CDuiSize text = manager_->MeasureText(GetText(), -1, 0, false);
        size.cy = text.cy + 8;
        size.cx = text.cx + padding_.left + padding_.right + kIconColumn;
    }
    return size;
}

skin::CControlUI* CVyrFolderTreeUI::CDialogBuilderCallbackEx::CreateControl(const skin::CDuiString& name) {
    return name == L"TreeContainerElement" ? new CTreeContainerElementUI : nullptr;
}

// ---- the tree ------------------------------------------------------------------------------

CVyrFolderTreeUI::CVyrFolderTreeUI() : loader_(new CWndInvoker(this)) {
    ResetRoot();
    info_.bShowHtml = true;
    header_->SetVisible(false);  // a tree has no columns
    // The body's wheel goes through the tree's smooth scrolling.
    body_->OnEvent += skin::CDelegate([this](void* p) {
        auto* ev = static_cast<skin::TEventUI*>(p);
        if (ev->Type != skin::UIEVENT_SCROLLWHEEL) return true;
        DoEvent(*ev);
        return false;
    });
}

CVyrFolderTreeUI::~CVyrFolderTreeUI() {
    loader_.reset();  // the pool ends before the nodes go
    if (manager_) manager_->RemoveNotifier(this);
}

void CVyrFolderTreeUI::ResetRoot() {
    root_.reset(new FolderTreeNode);
    // The root has no row of its own; it is expanded and checked so that it neither hides the
    // spaces nor keeps the stored exclusions from being applied to them.
    root_->level = -1;
    root_->expanded = true;
    root_->checked = true;
    company_node_ = nullptr;
}

void CVyrFolderTreeUI::DoInit() {
    if (manager_) manager_->AddNotifier(this);
}

bool CVyrFolderTreeUI::Add(skin::CControlUI* control) {
    // Tree rows cannot be added or removed through the list's own methods, because a node keeps a
    // pointer to its row and the two would come apart. AddNodeRow calls CListUI::AddAt directly.
    if (control && control->GetClass() == L"TreeContainerElementUI") return false;
    return CListUI::Add(control);
}

bool CVyrFolderTreeUI::AddAt(skin::CControlUI* control, int index) {
    if (control && control->GetClass() == L"TreeContainerElementUI") return false;
    return CListUI::AddAt(control, index);
}

bool CVyrFolderTreeUI::Remove(skin::CControlUI* control) {
    if (control && control->GetClass() == L"TreeContainerElementUI") return false;
    return CListUI::Remove(control);
}

bool CVyrFolderTreeUI::RemoveAt(int index) {
    skin::CControlUI* control = GetItemAt(index);
    if (control && control->GetClass() == L"TreeContainerElementUI") return false;
    return CListUI::RemoveAt(index);
}

void CVyrFolderTreeUI::RemoveAll() {
    CListUI::RemoveAll();
    {
        // Results still on their way name nodes of the old tree: they are dropped.
        std::lock_guard<std::mutex> lock(loader_->failed_lock_);
        loader_->failed_.clear();
        // Replacing the token expires the weak copy held by each earlier post; Post reads the
        // token under the same lock.
        loader_->alive_ = std::make_shared<bool>(true);
    }
    ResetRoot();
}

void CVyrFolderTreeUI::DoEvent(skin::TEventUI& event) {
    using namespace skin;
    if (!IsMouseEnabled() && event.Type >= UIEVENT_MOUSEMOVE && event.Type <= UIEVENT_SCROLLWHEEL) {
        if (parent_) parent_->DoEvent(event);
        return;
    }
    if (event.Type == UIEVENT_SCROLLWHEEL) {
        // The speed fades with the square of the steps left, and a new wheel turn builds on what
        // remains: with speed 8 and 5 of 10 steps left, current is 2. Turning against the motion
        // changes it by 12 instead of 8 and so brakes harder.
        const int current = total_steps_ == 0
                                ? 0
                                : static_cast<int>(speed_ * std::pow(double(remaining_steps_) / total_steps_, 2));
        if (event.wParam == 0)
            speed_ = current + (speed_ >= 0 ? 8 : 12);
        else
            speed_ = current - (speed_ <= 0 ? 8 : 12);
        if (speed_ > 100) speed_ = 100;
        if (speed_ < -100) speed_ = -100;
        // From rest, one turn gives speed 8 and 5 * 2 = 10 steps, about half a second at 50 ms a
        // step; the cap of 100 gives 50 steps.
        total_steps_ = remaining_steps_ = 5 * static_cast<int>(std::sqrt(std::abs(speed_)));
        SetTimer(kScrollTimer, kScrollTimerMs);
        return;
    }
    if (event.Type == UIEVENT_TIMER && event.wParam == kScrollTimer) {
        bool moved = false;
        if (remaining_steps_ > 0 && total_steps_ > 0) {
            --remaining_steps_;
            // After one turn from rest, the first tick has 9 of 10 steps left and d is 8 * 0.81,
            // cut to 6. Once d is cut to 0, here at 3 steps left, or the body is at its end,
            // nothing moves and the timer is stopped. A positive d scrolls up.
            const int d = static_cast<int>(speed_ * std::pow(double(remaining_steps_) / total_steps_, 2));
            const int pos = body_->GetScrollPos();
            if ((d > 0 && pos != 0) || (d < 0 && pos < body_->GetScrollRange())) {
                body_->SetScrollPos(pos - d);
                moved = true;
            }
        }
        if (!moved) {
            speed_ = total_steps_ = remaining_steps_ = 0;
            KillTimer(kScrollTimer);
        }
        return;
    }
    CListUI::DoEvent(event);
}

void CVyrFolderTreeUI::Notify(skin::TNotifyUI& msg) {
    if (!msg.pSender || msg.pSender->GetClass() != L"TreeContainerElementUI") return;
    if (GetItemIndex(msg.pSender) < 0) return;  // a row of another tree
    FolderTreeNode* node = NodeOf(msg.pSender);
    if (!node) return;
    if (msg.sType == L"itemexpanded") {
        if (node != root_.get() && !node->children.empty()) SetNodeExpanded(node, !node->expanded);
    } else if (msg.sType == L"itemchecked") {
        SetNodeChecked(node, true);
    } else if (msg.sType == L"itemunchecked") {
        SetNodeChecked(node, false);
    }
}

void CVyrFolderTreeUI::StartLoad(bool first_run) {
    // A second call does nothing. The source is set before the task is queued because the worker
    // reads it as soon as it runs.
    if (started_) return;
    started_ = true;
    first_run_ = first_run;
    initial_ = ExcludeFoldersManager::GetInstance()->GetEntries();
    loader_->source_ = CurrentFolderSource();
    CAsynCaller::AsyncRun(L"选择性同步：获取同步目录", &loader_->Pool(), [this] { loader_->LoadTopEntries(); });
}

bool CVyrFolderTreeUI::IsHalfChecked(const FolderTreeNode* node) { return node->box_half; }

bool CVyrFolderTreeUI::IsBoxChecked(const FolderTreeNode* node) {
    auto* box = RowOption(node->row, L"checkbox");
    return box && box->IsSelected();
}

void CVyrFolderTreeUI::SetBox(FolderTreeNode* node, bool selected, bool half) {
    // The half state is kept on the node, even when the row has no box, since the option itself
    // knows only selected or not. A half box is still selected and differs by its image alone.
    node->box_half = half;
    auto* box = RowOption(node->row, L"checkbox");
    if (!box) return;
    box->SetAttribute(L"selectedimage", half ? kHalfCheckImage : kFullCheckImage);
    box->Selected(selected, false);
}

std::vector<FolderTreeNode*> CVyrFolderTreeUI::CreateChildNodes(FolderTreeNode* parent,
                                                                const std::vector<FolderTreeEntry>& entries) {
    std::vector<FolderTreeNode*> added;
    // A folder already loaded is left alone, so a repeated listing adds no duplicates. An empty
    // listing leaves loaded unset.
    if (!parent || entries.empty() || parent->loaded) return added;
    for (const FolderTreeEntry& entry : entries) {
        if (!entry.is_folder) continue;
        std::unique_ptr<FolderTreeNode> node(new FolderTreeNode);
        folder_tree::FillNode(*node, *parent, entry, personal_home_);
        // The stored exclusions are asked only below a checked folder: an excluded node starts
        // unchecked, a partial one checked with a half box.
        if (parent->checked) {
            const folder_tree::InitialCheck state = folder_tree::InitialCheckOf(initial_, node->path);
            node->checked = state != folder_tree::InitialCheck::kExcluded;
            node->partial = state == folder_tree::InitialCheck::kPartial;
        }
        FolderTreeNode* raw = node.get();
        node->parent = parent;
        // The node has to be in the list before its row is made, since AddNodeRow works out the
        // row's place from the number of children. If no row can be made, pop_back also frees the
        // node.
        parent->children.push_back(std::move(node));
        if (!AddNodeRow(parent, raw)) {
            parent->children.pop_back();
            continue;
        }
        added.push_back(raw);
    }
    parent->loaded = true;
    if (parent != root_.get() && IsBoxChecked(parent)) {
        // The parent's box is full only if all added children are checked and none is partial; one
        // excluded among five makes it half.
        bool all = true;
        for (FolderTreeNode* n : added) all = all && n->checked && !n->partial;
        SetBox(parent, true, !all);
    }
    return added;
}

bool CVyrFolderTreeUI::AddNodeRow(FolderTreeNode* parent, FolderTreeNode* node) {
    if (!manager_) return false;
    if (row_xml_.empty()) {
        const std::shared_ptr<skin::CResourceUI>& resource = manager_->GetResource();
        if (!resource || !resource->Read(std::string("filetree_item.xml"), &row_xml_)) {
            LogTools::WriteLogA("folder tree: no row layout");
            return false;
        }
    }
    skin::CDialogBuilder builder;
    skin::CControlUI* made = builder.CreateFromXml(row_xml_, &row_callback_, manager_, nullptr);
    // A layout whose root is not a tree row is deleted here; after that the row belongs to this
    // method until CListUI::AddAt accepts it.
    auto* row = dynamic_cast<CTreeContainerElementUI*>(made);
    if (!row) {
        delete made;
        return false;
    }
    row->SetVisible(Shown(node));
    row->SetPadding(skin::CDuiRect(kLeftInset + (node->level > 0 ? kIndent * node->level : 0), 0, kRightInset, 0));
    row->SetText(node->name);
    row->SetTag(reinterpret_cast<std::uintptr_t>(node));
    row->SetFixedHeight(kRowHeight);
    node->row = row;

    // The options pass a press to the row and swallow double clicks.
    auto forward = [row](void* p) {
        auto* ev = static_cast<skin::TEventUI*>(p);
        if (ev->Type == skin::UIEVENT_BUTTONDOWN || ev->Type == skin::UIEVENT_RBUTTONDOWN) {
            row->DoEvent(*ev);
            return false;
        }
        return ev->Type != skin::UIEVENT_DBLCLICK;
    };
    skin::CControlUI* expand = manager_->FindSubControlByName(row, L"expand");
    skin::CControlUI* box = manager_->FindSubControlByName(row, L"checkbox");
    skin::CControlUI* icon = manager_->FindSubControlByName(row, L"foldericon");
    for (skin::CControlUI* c : {expand, box, icon}) {
        if (!c) continue;
        c->SetTag(reinterpret_cast<std::uintptr_t>(row));
        c->OnEvent += skin::CDelegate(forward);
    }
    if (expand) expand->SetVisible(false);
    SetBox(node, node->checked, node->checked && node->partial);
    if (skin::CControlUI* label = manager_->FindSubControlByName(row, L"foldername")) label->SetText(node->name);
    if (node->level == 0 && node->name == L"公司文件") company_node_ = node;

    // The node is already counted in children. A first child goes right below its parent: parent
    // at 4, child at 5. A later one goes below everything under the sibling before it: if that
    // sibling's last descendant is at 9, the new row goes to 10.
    int index = 0;
    if (parent->children.size() <= 1) {
        index = parent == root_.get() ? 0 : RowIndex(parent->row) + 1;
    } else {
        FolderTreeNode* last = parent->children[parent->children.size() - 2]->DeepestLastDescendant();
        index = RowIndex(last->row) + 1;
    }
    if (!CListUI::AddAt(row, index)) {
        node->row = nullptr;
        delete row;
        return false;
    }
    if (parent->children.size() == 1 && parent != root_.get()) {
        if (auto* parent_expand = RowOption(parent->row, L"expand")) parent_expand->SetVisible(true);
    }
    // A child that is wholly or partly excluded turns the checked folders above it half; unchecked
    // ones stay as they are.
    if (!node->checked || node->partial) {
        for (FolderTreeNode* a = parent; a && a != root_.get(); a = a->parent)
            if (IsBoxChecked(a)) SetBox(a, true, true);
    }
    const bool enabled = IsEnabled();
    if (expand) expand->SetEnabled(enabled);
    if (box) box->SetEnabled(enabled);
    row->SetEnabled(enabled);
    row->SetBkColor(enabled ? 0xFFFFFFFF : 0xffcecece);
    return true;
}

void CVyrFolderTreeUI::ForEachRowOfSubtree(FolderTreeNode* node, const std::function<void(FolderTreeNode*)>& fn) {
    // Parents come before their children, and the starting node is left out, so callers set it
    // themselves. fn must not add or remove nodes, as the loop runs over the live children.
    for (const auto& child : node->children) {
        fn(child.get());
        ForEachRowOfSubtree(child.get(), fn);
    }
}

void CVyrFolderTreeUI::SetNodeExpanded(FolderTreeNode* node, bool expand) {
    if (!node || node == root_.get() || node->expanded == expand) return;
    // Set first, because Shown reads it for the rows below. Opening a folder shows only
    // descendants whose own parents are open, so a subfolder closed earlier stays closed; closing
    // hides them all.
    node->expanded = expand;
    if (node->row && Shown(node) && !node->children.empty()) {
        if (auto* arrow = RowOption(node->row, L"expand")) arrow->Selected(!arrow->IsSelected(), false);
        ForEachRowOfSubtree(node, [&](FolderTreeNode* d) {
            if (!d->row) return;
            d->row->SetVisible(expand && Shown(d));
        });
    }
    if (expand) loader_->PrefetchChildren(node);
}

void CVyrFolderTreeUI::SetNodeChecked(FolderTreeNode* node, bool checked) {
    modified_ = true;
    if (!node || node == root_.get()) return;
    SetBox(node, checked, false);
    node->checked = checked;
    ForEachRowOfSubtree(node, [&](FolderTreeNode* d) {
        SetBox(d, checked, false);
        d->checked = checked;
    });
    // A folder checked as a whole includes what lies below it, loaded or not.
    if (checked) folder_tree::ForgetExclusionsBelow(initial_, node->path);
    // Unchecking leaves the folders above half-checked, even when nothing below them is checked
    // any more. Checking makes a folder above full only when every loaded node below it is
    // checked.
    for (FolderTreeNode* a = node->parent; a && a != root_.get(); a = a->parent) {
        bool complete = checked;
        if (complete) ForEachRowOfSubtree(a, [&](FolderTreeNode* d) { complete = complete && d->checked; });
        SetBox(a, true, !complete);
        a->checked = true;
    }
}

void CVyrFolderTreeUI::SetAllChecked(bool checked) {
    modified_ = true;
    ForEachRowOfSubtree(root_.get(), [&](FolderTreeNode* d) {
        d->checked = checked;
        SetBox(d, checked, false);
    });
    // With everything included no stored exclusion may survive, not even one below a folder that
    // was never loaded. Unchecking leaves initial_ as it was.
    if (checked) initial_.clear();
}

std::vector<ExcludeFolderEntry> CVyrFolderTreeUI::CollectExclusions() const {
    return folder_tree::CollectExclusions(*root_, initial_);
}

bool CVyrFolderTreeUI::ApplyExclusions() {
    // True is returned only when a list was handed to the manager. A first run or an empty list
    // skips the question. A refusal keeps the boxes and modified_ as they are, so the same choice
    // can be applied again.
    if (!modified_) return false;
    std::vector<ExcludeFolderEntry> list = CollectExclusions();
    if (!list.empty() && !first_run_) {
        auto* window = manager_ ? dynamic_cast<skin::CWindowWnd*>(manager_->GetHost()) : nullptr;
        const int answer = ShowMessageBox(
            L"确定要修改排除项吗,被排除的本地目录将会被删除，云端目录将不会再同步到本地，请将重要资料同步到云盘，以免丢失！",
            window, skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"), MB_OKCANCEL);
        if (answer != IDOK) return false;
    }
    // The manager keeps what was never uploaded below a newly excluded folder and says so.
    ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&list, first_run_);
    // The saved list now serves as the starting state for folders loaded later and for the next
    // collection.
    initial_ = list;
    modified_ = false;
    return true;
}

FolderTreeNode* CVyrFolderTreeUI::FindNode(const std::wstring& path) {
    // Goes down one level at a time into the child that holds the path; null comes back when a
    // folder on the way is not loaded.
    FolderTreeNode* node = root_.get();
    while (node && node->path != path) {
        FolderTreeNode* next = nullptr;
        for (const auto& child : node->children)
            if (folder_tree::SameOrBelow(child->path, path)) next = child.get();
        node = next;
    }
    return node;
}

void CVyrFolderTreeUI::SetStatus(int status) {
    status_ = status;
    if (manager_) manager_->SendNotify(this, L"statuschanged", static_cast<std::uintptr_t>(status));
}

// ---- the loader ----------------------------------------------------------------------------

CVyrFolderTreeUI::CWndInvoker::CWndInvoker(CVyrFolderTreeUI* tree)
    : tree_(tree), alive_(std::make_shared<bool>(true)), pool_(new CThreadPoolManager(kLoaderThreads, LibraryPoolLogSwitches())) {}

CVyrFolderTreeUI::CWndInvoker::~CWndInvoker() { Stop(); }

void CVyrFolderTreeUI::CWndInvoker::Stop() {
    // Raised first, so that running tasks see it at their next check. Nothing lowers it again, so
    // a stopped loader queues no more fetches and cannot be retried.
    cancelled_ = true;
    pool_->StopAll();
}

std::size_t CVyrFolderTreeUI::CWndInvoker::FailedCount() {
    std::lock_guard<std::mutex> lock(failed_lock_);
    return failed_.size();
}

void CVyrFolderTreeUI::CWndInvoker::Post(std::function<void(CVyrFolderTreeUI*)> fn) {
    // fn runs on the UI thread, and only if the token taken here still lives by then. RemoveAll
    // replaces the token and deleting the loader frees it, so posts made before either are dropped
    // and the raw tree pointer is not used.
    std::weak_ptr<bool> alive;
    {
        std::lock_guard<std::mutex> lock(failed_lock_);
        alive = alive_;
    }
    CVyrFolderTreeUI* tree = tree_;
    skin::PostToUiThread([alive, tree, fn] {
        if (alive.expired()) return;
        fn(tree);
    });
}

void CVyrFolderTreeUI::CWndInvoker::PostStatus(int status) {
    Post([status](CVyrFolderTreeUI* tree) { tree->SetStatus(status); });
}

void CVyrFolderTreeUI::CWndInvoker::LoadTopEntries() {
    if (cancelled_) return;
    PostStatus(kTreeLoading);
    const std::uint64_t home = source_->PersonalHome();
    std::vector<FolderTreeEntry> spaces = folder_tree::BuildSpaceEntries(home);
    Post([home, spaces](CVyrFolderTreeUI* tree) {
        // Set before the nodes are made, because CreateChildNodes passes it to FillNode.
        tree->personal_home_ = home;
        tree->loader_->QueueChildFetches(tree->CreateChildNodes(tree->root_.get(), spaces));
    });
}

void CVyrFolderTreeUI::CWndInvoker::QueueChildFetches(const std::vector<FolderTreeNode*>& nodes) {
    if (cancelled_) return;
    // Counted before any is queued, so that the first to end does not look like the last.
    pending_ += static_cast<int>(nodes.size());
    // FetchTask works from this reference and only hands the node pointer on, so the worker does
    // not read a node that the UI thread may be changing.
    for (FolderTreeNode* node : nodes) QueueFetch({node, node->id, node->level, node->personal, node->company});
}

void CVyrFolderTreeUI::CWndInvoker::PrefetchChildren(FolderTreeNode* node) {
    // A child listed before is listed again when its parent is reopened; CreateChildNodes ignores
    // the result if that child is already loaded.
    std::vector<FolderTreeNode*> children;
    for (const auto& child : node->children) children.push_back(child.get());
    QueueChildFetches(children);
}

void CVyrFolderTreeUI::CWndInvoker::QueueFetch(const NodeRef& ref) {
    CAsynCaller::AsyncRun(L"选择性同步：获取子目录", pool_.get(), [this, ref] { FetchTask(ref); });
}

void CVyrFolderTreeUI::CWndInvoker::FetchTask(const NodeRef& ref) {
    // Every way out of this method lowers pending_ once, to match the count added in
    // QueueChildFetches.
    if (cancelled_) {
        --pending_;
        return;
    }
    std::vector<FolderTreeEntry> entries;
    const std::function<bool()> cancel = [this] { return cancelled_.load(); };
    int result = 0;
    // A level 0 space other than the personal one lists its share roots; everything else is listed
    // by number, where an id of "42" gives 42 and an empty one 0.
    if (ref.level == 0 && !ref.personal) {
        result = source_->ListShareRoots(cancel, entries);
    } else {
        std::uint64_t id = 0;
        for (wchar_t c : ref.id) id = c >= L'0' && c <= L'9' ? id * 10 + (c - L'0') : 0;
        result = source_->ListChildren(id, ref.level == 0 ? false : ref.company, cancel, entries);
    }
    // A listing cut short must be taken neither for a complete folder nor for a failure, so its
    // result is thrown away.
    if (cancelled_) {
        --pending_;
        return;
    }
    if (result != 0) {
        LogTools::WriteLogA("folder tree: listing failed: %d", result);
        {
            // The failure is recorded before pending_ is lowered, so the last task cannot miss it
            // and report success. The failed status shows at once, while other listings go on.
            std::lock_guard<std::mutex> lock(failed_lock_);
            failed_.push_back(ref.node);
        }
        PostStatus(kTreeLoadFailed);
    } else {
        FolderTreeNode* node = ref.node;
        auto shared = std::make_shared<std::vector<FolderTreeEntry>>(std::move(entries));
        // Posted before pending_ falls, so the last rows are on their way before the loaded status
        // is.
        Post([node, shared](CVyrFolderTreeUI* tree) { tree->CreateChildNodes(node, *shared); });
    }
    // The last listing in flight tells whether the whole load went well.
    if (--pending_ == 0 && FailedCount() == 0) PostStatus(kTreeLoaded);
}

void CVyrFolderTreeUI::CWndInvoker::RetryFailed() {
    if (tree_->status_ != kTreeLoadFailed || cancelled_) return;
    std::vector<FolderTreeNode*> failed;
    {
        std::lock_guard<std::mutex> lock(failed_lock_);
        // The list is emptied before the new fetches start, so FailedCount is 0 at the end unless
        // a folder fails again.
        failed.swap(failed_);
    }
    // With no single folder to ask again, the load starts over from the spaces.
    if (failed.empty()) {
        CAsynCaller::AsyncRun(L"选择性同步：获取同步目录", pool_.get(), [this] { LoadTopEntries(); });
        return;
    }
    tree_->SetStatus(kTreeLoading);
    QueueChildFetches(failed);
}

// The selective-sync folder tree without a display: natural order, check states from stored
// exclusions, the exclusion list, and the dialog loading 10,000 folders from a recorded source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

#include "corvane/ui/synclist/FolderSource.h"
#include "corvane/ui/synclist/TotalSyncSet.h"
#include "corvane/ui/synclist/VyrFolderTreeUI.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/corvane/ui/synclist/recorded_folder_source.h"

using namespace corvane_test;

namespace {

// ---- pure decisions ------------------------------------------------------------------------

TEST(FolderTreeOrder, NamesSortAsPeopleReadThem) {
    // Digit runs compare by value and letters without case: "x3y" comes before "x20y" because 3 is
    // less than 20. "v010" counts as 10, so it follows "v9", and it precedes "v10a", which has a
    // letter left over.
    struct Case {
        std::vector<std::wstring> in, out;
    } cases[] = {
        {{L"a10", L"a2", L"A3"}, {L"a2", L"A3", L"a10"}},
        {{L"x20y", L"x3y", L"X3z"}, {L"x3y", L"X3z", L"x20y"}},
        {{L"b", L"B1", L"a", L"ab"}, {L"a", L"ab", L"b", L"B1"}},
        {{L"v010", L"v9", L"v10a"}, {L"v9", L"v010", L"v10a"}},
        {{L"文档2", L"文档10", L"文档1"}, {L"文档1", L"文档2", L"文档10"}},
    };
    for (const Case& c : cases) {
        std::vector<FolderTreeEntry> entries;
        for (const auto& n : c.in) {
            // The name is the one field filled in, so the expected order has to come from it
            // alone.
            FolderTreeEntry e;
            e.name = n;
            entries.push_back(e);
        }
        folder_tree::SortByName(entries);
        std::vector<std::wstring> got;
        for (const auto& e : entries) got.push_back(e.name);
        EXPECT_EQ(got, c.out);
    }
}

TEST(FolderTreeOrder, InitialStateMatchesWholeComponents) {
    using folder_tree::InitialCheck;
    // Ancestors of a stored path are partial only on whole components: "/public_box/Team" is
    // followed by a slash in "/public_box/Team/a/b", while "/public_box/Tea" is cut off inside a
    // name and so stays checked.
    const std::vector<ExcludeFolderEntry> stored = {{L"/public_box/Team/a/b", L"9", 5}, {L"/private_box/Docs", L"7", 1}};
    struct Case {
        const wchar_t* path;
        InitialCheck state;
    } cases[] = {
        {L"/public_box", InitialCheck::kPartial},
        {L"/public_box/Team", InitialCheck::kPartial},
        {L"/public_box/Team/a", InitialCheck::kPartial},
        {L"/public_box/Team/a/b", InitialCheck::kExcluded},
        {L"/public_box/Team/a/bc", InitialCheck::kChecked},
        {L"/public_box/Team/ab", InitialCheck::kChecked},  // a name that only starts alike
        {L"/public_box/Tea", InitialCheck::kChecked},
        {L"/private_box/docs", InitialCheck::kExcluded},   // case folded as the service does
        {L"/private_box/Docs/x", InitialCheck::kChecked},  // below an excluded folder: its parent decides
        {L"/private_box/Docs2", InitialCheck::kChecked},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_tree::InitialCheckOf(stored, c.path), c.state) << c.path;
}

// A model tree from lines "path checked loaded" (the parent of each path listed before it).
struct ModelTree {
    // The root owns the nodes through the children vectors. by_path holds plain pointers, which
    // stay good while those vectors grow because each node is a heap object of its own.
    FolderTreeNode root;
    std::map<std::wstring, FolderTreeNode*> by_path;
    ModelTree(std::initializer_list<std::tuple<const wchar_t*, bool, bool>> nodes) {
        // The constructor marks the root loaded even for an empty list. The exclusion test clears
        // that flag when it wants a tree whose first listing has not come back.
        root.level = -1;
        root.expanded = root.checked = root.loaded = true;
        // The empty path stands for the root: in "/private_box" the last slash is at 0, so the
        // parent path cut from it is empty and finds this entry.
        by_path[L""] = &root;
        for (const auto& n : nodes) {
            std::wstring path = std::get<0>(n);
            const std::size_t slash = path.rfind(L'/');
            // "/public_box/T/x" splits into parent "/public_box/T" and name "x". at() throws when
            // the parent was not listed earlier, so a badly ordered model stops at once instead of
            // hanging a node in the wrong place.
            FolderTreeNode* parent = by_path.at(path.substr(0, slash));
            FolderTreeEntry e;
            e.name = path.substr(slash + 1);
            // The map holds just the root at first, so ids run 101, 102 and on. They stay unique,
            // and a model this small keeps them clear of the number that stands in for the
            // personal root id.
            e.id = std::to_wstring(by_path.size() + 100);
            std::unique_ptr<FolderTreeNode> node(new FolderTreeNode);
            // FillNode runs before the two flags are written, so the values listed for the model
            // have the last word over whatever it derives from the parent.
            folder_tree::FillNode(*node, *parent, e, 42);
            node->checked = std::get<1>(n);
            node->loaded = std::get<2>(n);
            node->parent = parent;
            // The plain pointer has to be taken before the move below, which leaves node empty.
            by_path[path] = node.get();
            parent->children.push_back(std::move(node));
        }
    }
};

// Keeps the list's order, so comparing the result also checks the order in which exclusions are
// collected, not just which ones there are.
std::vector<std::wstring> Paths(const std::vector<ExcludeFolderEntry>& list) {
    std::vector<std::wstring> out;
    for (const auto& e : list) out.push_back(e.path);
    return out;
}

TEST(FolderTreeExclusions, CollectedFromTheWholeTree) {
    using V = std::vector<std::wstring>;
    struct Case {
        const char* what;
        ModelTree tree;
        std::vector<ExcludeFolderEntry> stored;
        V expected;
    };
    // Filled by push_back because a ModelTree owns its nodes through unique_ptr and can't be
    // copied, which a braced list of cases would need.
    std::vector<Case> cases;
    // The unchecked space gives its own path and the walk ends there, so "/private_box/a", also
    // unchecked, adds nothing.
    cases.push_back({"personal space off: one entry",
                     ModelTree{{L"/private_box", false, true},
                               {L"/private_box/a", false, false},
                               {L"/public_box", true, true},
                               {L"/public_box/T", true, false}},
                     {},
                     V{L"/private_box"}});
    // The company space is unchecked as well, yet it has no entry of its own: each unchecked share
    // root is named instead. The roots count although their own children were never loaded.
    cases.push_back({"company space off: its share roots, never itself",
                     ModelTree{{L"/private_box", true, false},
                               {L"/public_box", false, true},
                               {L"/public_box/T1", false, false},
                               {L"/public_box/T2", false, false}},
                     {},
                     V{L"/public_box/T1", L"/public_box/T2"}});
    // "/private_box/a" was loaded and its child "b" is unchecked too, but the parent's entry
    // already covers it, so "b" must not show up as a second one.
    cases.push_back({"an unchecked folder stands for its subtree",
                     ModelTree{{L"/private_box", true, true},
                               {L"/private_box/a", false, true},
                               {L"/private_box/a/b", false, false},
                               {L"/private_box/c", true, false}},
                     {},
                     V{L"/private_box/a"}});
    // "a" is checked but its children are unknown, so no node can speak for the stored path.
    // Dropping it would bring a folder back into sync that the user never touched in this session.
    cases.push_back({"a stored folder below a node never loaded is kept",
                     ModelTree{{L"/private_box", true, true}, {L"/private_box/a", true, false}},
                     {{L"/private_box/a/deep/x", L"5", 42}},
                     V{L"/private_box/a/deep/x"}});
    // The same kind of unloaded node, now unchecked: its own entry takes in everything below, so
    // keeping the stored path as well would be redundant.
    cases.push_back({"a stored folder below an unchecked one is covered by it",
                     ModelTree{{L"/private_box", true, true}, {L"/private_box/a", false, false}},
                     {{L"/private_box/a/deep", L"5", 42}},
                     V{L"/private_box/a"}});
    // The loaded flag is false here too, but it only tells whether the children are known. The
    // node for "a" itself exists and is checked, so it overrules the stored entry and the result
    // is empty.
    cases.push_back({"a stored folder whose node loaded follows the node",
                     ModelTree{{L"/private_box", true, true}, {L"/private_box/a", true, false}},
                     {{L"/private_box/a", L"5", 42}},
                     V{}});
    // With no nodes there is nothing to overrule the stored entries, so saving at this point must
    // hand back both spaces' paths in their stored order.
    cases.push_back({"nothing loaded yet: the stored list stays whole",
                     ModelTree{},
                     {{L"/private_box/a", L"5", 42}, {L"/public_box/T/b", L"6", 9}},
                     V{L"/private_box/a", L"/public_box/T/b"}});
    for (Case& c : cases) {
        // An empty but loaded root would claim that there are no folders at all. Clearing the flag
        // makes it a tree still waiting for its first listing.
        if (c.tree.root.children.empty()) c.tree.root.loaded = false;
        EXPECT_EQ(Paths(folder_tree::CollectExclusions(c.tree.root, c.stored)), c.expected) << c.what;
    }
}

// The model passes 42 for each node, company ones included, so this checks that FillNode picks the
// root id by space and does not simply store what it is given.
TEST(FolderTreeExclusions, NodesCarryTheirRootIds) {
    ModelTree t{{L"/private_box", true, true},
                {L"/private_box/a", true, true},
                {L"/public_box", true, true},
                {L"/public_box/T", true, true},
                {L"/public_box/T/x", true, true}};
    EXPECT_EQ(t.by_path[L"/private_box/a"]->root_id, 42u);
    EXPECT_EQ(t.by_path[L"/public_box"]->root_id, 0u);
    // The share root is the fourth node and has id 104. It is its own root, and "x" below it (id
    // 105) must inherit 104 rather than use its own id or the personal 42.
    const std::uint64_t team = std::stoull(t.by_path[L"/public_box/T"]->id);
    EXPECT_EQ(t.by_path[L"/public_box/T"]->root_id, team);
    EXPECT_EQ(t.by_path[L"/public_box/T/x"]->root_id, team);
    EXPECT_TRUE(t.by_path[L"/public_box/T/x"]->company);
    EXPECT_FALSE(t.by_path[L"/private_box/a"]->company);
}

// ---- the tree in its dialog ----------------------------------------------------------------

class FolderTreeDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    // The manager is a singleton, so exclusions saved by one test would shape the checks of the
    // next unless they are emptied here.
    void SetUp() override {
        std::vector<ExcludeFolderEntry> none;
        ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&none, true);
    }
    // A dialog closed by its own button leaves dlg_ pointing at a form that is gone, so the form
    // list is asked before it is used. The source is taken away after the dialog, and pending
    // posts are run before the check that no form is left.
    void TearDown() override {
        if (dlg_ && CFormUI::FindFormByClassName(L"totalSyncSet")) dlg_->DestroyWindow();
        SetFolderSource(nullptr);
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    // The source is set before the dialog is created, so its first listings already go to the
    // record. A failed ASSERT only leaves this helper, not the calling test.
    void Open(std::shared_ptr<RecordedSource> source, bool first_run) {
        source_ = source;
        SetFolderSource(source);
        dlg_ = new CTotalSyncSet(first_run);
        ASSERT_TRUE(dlg_->CreateForm(nullptr, L"选择性同步"));
        tree_ = dlg_->Tree();
        ASSERT_NE(tree_, nullptr);
        // The tree, and with it the loader's pool, can be reached only once the form is built, so
        // pacing is set to zero here and not earlier.
        tree_->Loader().Pool().SetPacing({0, 0});
    }
    // Runs posted work until the condition holds and returns false at the deadline instead of
    // hanging. The condition is checked first, so one already true costs no wait, and the steady
    // clock is immune to changes of the system time.
    static bool Pump(const std::function<bool()>& done, int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Settle();
        }
        return true;
    }
    // Null until the folder's row has been added, so a test waits with Pump before it dereferences
    // a folder from a deeper level.
    FolderTreeNode* Node(const wchar_t* path) { return tree_->FindNode(path); }
    std::vector<std::wstring> ChildNames(const wchar_t* path, std::size_t max = 3) {
        std::vector<std::wstring> names;
        for (const auto& c : Node(path)->children)
            if (names.size() < max) names.push_back(c->name);
        return names;
    }
    // A press on one of a row's options, as the pointer gives it.
    void PressOption(FolderTreeNode* node, const wchar_t* option) {
        // Rows share option names such as "checkbox", so the search starts at this node's row. The
        // event goes straight to the control, which lets a test press a box whose row is hidden
        // under a closed parent.
        auto* c = dlg_->GetPaintManager().FindSubControlByName(node->row, option);
        ASSERT_NE(c, nullptr);
        skin::TEventUI ev;
        ev.Type = skin::UIEVENT_BUTTONDOWN;
        ev.pSender = c;
        c->Event(ev);
    }
    std::shared_ptr<RecordedSource> source_;
    CTotalSyncSet* dlg_ = nullptr;
    CVyrFolderTreeUI* tree_ = nullptr;
};

TEST_F(FolderTreeDialog, TenThousandFoldersLoadSortedAndCheckInThreeStates) {
    Open(std::make_shared<RecordedSource>(100), true);
    ASSERT_TRUE(Pump([&] { return tree_->GetLoadStatus() == kTreeLoaded; }));
    // 105 rows: the two spaces, 100 personal folders and three share roots. The personal space is
    // still closed, so the level below its folders has not been asked for.
    EXPECT_EQ(tree_->GetCount(), 2 + 100 + 3);
    EXPECT_EQ(ChildNames(L"/private_box"), (std::vector<std::wstring>{L"a2", L"A3", L"a10"}));
    EXPECT_EQ(ChildNames(L"/public_box"), (std::vector<std::wstring>{L"Sales", L"Team2", L"Team10"}));
    EXPECT_EQ(dlg_->GetPaintManager().FindControl(L"FolderTreeStatus")->GetText(), L"获取同步目录完毕，请选择。");

    // Opening the personal space lists the level below each of its folders: 10,000 more rows.
    PressOption(Node(L"/private_box"), L"expand");
    // Each of the 100 folders lists 100 of its own, making 10,105 rows. They are added although
    // their parents are closed, which is why the next checks tell a row's existence from its
    // visibility.
    ASSERT_TRUE(Pump([&] { return tree_->GetCount() == 2 + 100 + 3 + 10000; }));
    EXPECT_TRUE(Node(L"/private_box/a2")->row->IsVisible());
    EXPECT_FALSE(Node(L"/private_box/a2/sub0")->row->IsVisible());  // a2 itself is closed
    // Rows follow their parents in list order.
    EXPECT_EQ(tree_->GetItemIndex(Node(L"/private_box/a2")->row) + 1,
              tree_->GetItemIndex(Node(L"/private_box/a2/sub0")->row));

    FolderTreeNode* a3 = Node(L"/private_box/A3");
    PressOption(Node(L"/private_box/A3/sub7"), L"checkbox");
    EXPECT_FALSE(Node(L"/private_box/A3/sub7")->checked);
    // Half-checked is a state on top of checked: A3 keeps its check and only sub7 is listed as
    // excluded. An entry for A3 would drop its other 99 folders as well.
    EXPECT_TRUE(a3->checked);
    EXPECT_TRUE(CVyrFolderTreeUI::IsHalfChecked(a3));
    EXPECT_TRUE(CVyrFolderTreeUI::IsHalfChecked(Node(L"/private_box")));
    EXPECT_EQ(Paths(tree_->CollectExclusions()), std::vector<std::wstring>{L"/private_box/A3/sub7"});
    EXPECT_TRUE(dlg_->GetPaintManager().FindControl(L"sync_apply")->IsEnabled());

    // A half-checked box checks the whole subtree and the ancestors turn full again.
    PressOption(a3, L"checkbox");
    EXPECT_TRUE(Node(L"/private_box/A3/sub7")->checked);
    EXPECT_FALSE(CVyrFolderTreeUI::IsHalfChecked(a3));
    EXPECT_FALSE(CVyrFolderTreeUI::IsHalfChecked(Node(L"/private_box")));
    EXPECT_TRUE(tree_->CollectExclusions().empty());

    // Unchecking the company space gives its share roots.
    PressOption(Node(L"/public_box"), L"checkbox");
    EXPECT_EQ(Paths(tree_->CollectExclusions()),
              (std::vector<std::wstring>{L"/public_box/Sales", L"/public_box/Team2", L"/public_box/Team10"}));
}

TEST_F(FolderTreeDialog, StoredExclusionsShapeTheChecksAndSurviveSaving) {
    // The stored ids differ from those the source hands out: "sub3" of a2 is listed as 2001003,
    // not 1003. The row still comes up unchecked, so the path makes the match.
    std::vector<ExcludeFolderEntry> stored = {{L"/private_box/a2/sub3", L"1003", 1},
                                              {L"/private_box/f4/sub1/deeper", L"77", 1}};
    ExcludeFoldersManager::GetInstance()->SetExcludeFolders(&stored, true);
    Open(std::make_shared<RecordedSource>(6), true);
    ASSERT_TRUE(Pump([&] { return tree_->GetLoadStatus() == kTreeLoaded; }));
    tree_->SetNodeExpanded(Node(L"/private_box"), true);
    // The children of f4 and a2 arrive from separate listings in either order, so both are
    // awaited.
    ASSERT_TRUE(Pump([&] { return Node(L"/private_box/f4/sub1") != nullptr && Node(L"/private_box/a2/sub3"); }));
    EXPECT_TRUE(CVyrFolderTreeUI::IsHalfChecked(Node(L"/private_box/a2")));
    EXPECT_FALSE(Node(L"/private_box/a2/sub3")->checked);
    EXPECT_TRUE(CVyrFolderTreeUI::IsHalfChecked(Node(L"/private_box/f4")));
    // No node exists below sub1, so only the stored path makes it partial, and that state carries
    // up to f4.
    EXPECT_TRUE(Node(L"/private_box/f4/sub1")->partial);

    // An unrelated change; both stored folders stay excluded, the never-loaded one too.
    PressOption(Node(L"/private_box/f5"), L"checkbox");
    EXPECT_TRUE(ClickControl(dlg_, L"sync_ok"));
    Settle();
    // Entries found by walking the tree come first, in tree order, and stored paths without a node
    // follow. That puts f4's deep folder after f5, although f4 sorts before it.
    EXPECT_EQ(Paths(ExcludeFoldersManager::GetInstance()->GetEntries()),
              (std::vector<std::wstring>{L"/private_box/a2/sub3", L"/private_box/f5", L"/private_box/f4/sub1/deeper"}));
}

TEST_F(FolderTreeDialog, OneFailedListingKeepsTheFailureUntilARetryListsOnlyIt) {
    auto source = std::make_shared<RecordedSource>(5);
    source->FailOnce(1002);  // the personal space's "A3"
    Open(source, true);
    ASSERT_TRUE(Pump([&] { return tree_->GetLoadStatus() == kTreeLoaded; }));
    tree_->SetNodeExpanded(Node(L"/private_box"), true);
    // The record holds the home and its five folders, six ids in all; share roots are not counted
    // there. Waiting for all six proves that the failure did not keep the other listings from
    // running.
    ASSERT_TRUE(Pump([&] { return tree_->GetLoadStatus() == kTreeLoadFailed && source->Listings().size() == 1 + 5; }));
    // Every other listing ended well; the state stays failed and "retry" shows.
    Settle();
    EXPECT_EQ(tree_->GetLoadStatus(), kTreeLoadFailed);
    EXPECT_TRUE(dlg_->GetPaintManager().FindControl(L"retry")->IsVisible());
    EXPECT_EQ(dlg_->GetPaintManager().FindControl(L"FolderTreeStatus")->GetText(), L"获取部分目录失败，请点击");
    const std::map<std::uint64_t, int> before = source->Listings();
    ASSERT_TRUE(ClickControl(dlg_, L"retry"));
    ASSERT_TRUE(Pump([&] { return tree_->GetLoadStatus() == kTreeLoaded; }));
    // Only 1002 may have been listed once more. at() throws on an id absent from the snapshot, so
    // a retry that reached for a new folder would fail here too.
    for (const auto& l : source->Listings()) EXPECT_EQ(l.second, before.at(l.first) + (l.first == 1002 ? 1 : 0)) << l.first;
    EXPECT_EQ(Node(L"/private_box/A3")->children.size(), 5u);
}

TEST_F(FolderTreeDialog, ExpandingTwiceAddsNoRowTwice) {
    Open(std::make_shared<RecordedSource>(4), true);
    ASSERT_TRUE(Pump([&] { return tree_->GetLoadStatus() == kTreeLoaded; }));
    FolderTreeNode* personal = Node(L"/private_box");
    for (int i = 0; i < 2; ++i) {
        tree_->SetNodeExpanded(personal, true);
        // The source counts a listing as it begins, before its rows arrive, so the count alone
        // would end the wait too early; the load state and the 25 rows (2 + 4 + 3 + 16) are
        // awaited with it.
        ASSERT_TRUE(Pump([&] {
            return source_->Listings()[1000] == i + 1 && tree_->GetLoadStatus() == kTreeLoaded &&
                   tree_->GetCount() == 2 + 4 + 3 + 16;
        }));
        tree_->SetNodeExpanded(personal, false);
    }
    Settle();
    EXPECT_EQ(tree_->GetCount(), 2 + 4 + 3 + 16);
    EXPECT_EQ(source_->Listings()[1000], 2);  // listed twice, added once
}

TEST_F(FolderTreeDialog, ApplyAsksFirstAndCancelSavesNothing) {
    Open(std::make_shared<RecordedSource>(3), false);
    ASSERT_TRUE(Pump([&] { return tree_->GetLoadStatus() == kTreeLoaded; }));
    // No change: nothing asked, nothing saved.
    EXPECT_FALSE(tree_->ApplyExclusions());
    PressOption(Node(L"/private_box/a2"), L"checkbox");
    // Cancel has to come first: the unchecked a2 stays a pending change, and the OK round then
    // saves that same change.
    for (int answer : {IDCANCEL, IDOK}) {
        if (answer == IDOK) {  // a change back and forth enables "应用" again
            // Two presses leave A3 as it was, so a2 alone is saved below; they serve only to
            // enable the button that the cancelled round left disabled.
            PressOption(Node(L"/private_box/A3"), L"checkbox");
            PressOption(Node(L"/private_box/A3"), L"checkbox");
        }
        std::wstring asked;
        // Posted before the click because the click does not return while the box is open; this
        // task runs inside the box's own loop and ends it.
        skin::PostToUiThread([&] {
            auto* box = CFormUI::FindFormByClassName(L"MessageBox");
            ASSERT_NE(box, nullptr);
            asked = box->GetWindowText();
            box->EndModal(answer);
        });
        ASSERT_TRUE(ClickControl(dlg_, L"sync_apply"));
        Settle();
        EXPECT_FALSE(asked.empty());
        EXPECT_FALSE(dlg_->GetPaintManager().FindControl(L"sync_apply")->IsEnabled());
        if (answer == IDCANCEL) {
            EXPECT_TRUE(ExcludeFoldersManager::GetInstance()->GetEntries().empty());
            EXPECT_TRUE(tree_->IsModified());
        } else {
            EXPECT_EQ(Paths(ExcludeFoldersManager::GetInstance()->GetEntries()), std::vector<std::wstring>{L"/private_box/a2"});
            EXPECT_FALSE(tree_->IsModified());
        }
    }
    // After applying, loading has stopped: opening a folder lists nothing more.
    const std::size_t rows = tree_->GetCount();
    // Were loading still on, opening the space would list its three folders and add nine rows.
    tree_->SetNodeExpanded(Node(L"/private_box"), true);
    Settle();
    EXPECT_EQ(static_cast<std::size_t>(tree_->GetCount()), rows);
}

TEST_F(FolderTreeDialog, AFirstRunDialogLetsTheControllerGoOnHoweverItCloses) {
    for (const wchar_t* button : {L"btnclose", L"sync_cancel", L"sync_ok"}) {
        int start_sync = 0;
        platform::WindowHandle controller = platform::CreateMessageWindow(
            [&](platform::WindowHandle h, std::uint32_t m, platform::WParam w, platform::LParam l) -> platform::LResult {
                // The message is only counted and then passed on. Exactly one is expected per
                // dialog, so a close path that announces itself twice fails as well as one that
                // stays silent.
                if (m == CTotalSyncSet::kStartSyncMessage) ++start_sync;
                return platform::DefWindowProc(h, m, w, l);
            });
        RegisterWindowHandle(0, controller);
        Open(std::make_shared<RecordedSource>(3), true);
        // The button is clicked without waiting for the tree, so closing also has to work while
        // listings may still be running.
        ASSERT_TRUE(ClickControl(dlg_, button));
        ASSERT_TRUE(Pump([&] { return CFormUI::FindFormByClassName(L"totalSyncSet") == nullptr; }));
        Settle();
        EXPECT_EQ(start_sync, 1) << platform::WideToUtf8(button);
        // The handle is withdrawn before its window is destroyed, so nothing can look up a dead
        // window, and the callback is gone before the counter it refers to.
        RegisterWindowHandle(0, nullptr);
        platform::DestroyWindow(controller);
        SetFolderSource(nullptr);
    }
    // The three dialogs have closed themselves, so TearDown must not touch the last pointer.
    dlg_ = nullptr;
}

}  // namespace

// The side panel and its controls without a display: pages and buttons for each kind of
// selection, the commands the buttons post, the lock toggle, the relay of selections, the
// "sync now" animation and the list form's items.
#include <gtest/gtest.h>

#include <map>

#include "corvane/SyncNotifyArgs.h"
#include "corvane/ui/panel/BridgePanel.h"
#include "corvane/ui/panel/ChosedFileChange.h"
#include "corvane/ui/dialogs/FileLockManager.h"
#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"

using namespace corvane_test;
using tessary::filesystem::xfile;

namespace {

// The sync directory ends in a slash and the two boxes below it do not; paths in the tests are
// joined on that basis.
const std::wstring kSync = L"/home/u/Sync/";
const std::wstring kPub = L"/home/u/Sync/public_box";
const std::wstring kPriv = L"/home/u/Sync/private_box";

// One message as the controller would get it. The path stays empty for plain commands, which carry
// their id in wparam.
struct Posted {
    std::uint32_t message;
    std::uintptr_t wparam;
    std::wstring path;  // messages with a heap path
};

// In these tests type 0 is a folder and 1 a file, and space 1 is shared and 0 personal. The xid
// matters only where a lock notice has to be matched to the current item.
std::shared_ptr<xfile> Item(int type, int space, int role, int locked, std::uint64_t xid = 9) {
    auto f = std::make_shared<xfile>();
    f->type = type;
    f->space_type = space;
    f->role = role;
    f->locked = locked;
    f->xid = xid;
    return f;
}

// The local path is the parent folder with its trailing slash, and the name is the last part.
// Joined they give the root's full path, as in "/home/u/Sync/" and "public_box".
std::shared_ptr<sync_path> Root(const std::wstring& local, const std::wstring& name, int space, int role) {
    auto r = std::make_shared<sync_path>();
    r->xid = "5";
    r->local_path = local;
    r->name = name;
    r->space_type = space;
    r->role = role;
    return r;
}

// The panel runs on a backend of lambdas that read and write the fixture's members, so a test sets
// records or lock_state and then looks at posted, lock_calls and messages.
class PanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void SetUp() override {
        // The relay is shared by the whole process and drops repeated reports, so a selection left
        // by an earlier test could swallow the first one here.
        CChosedFileChange::Instance().Reset();
        PanelBackend b;
        // The markup characters in the name check that it is shown as plain text.
        b.user_name = [] { return std::wstring(L"爱丽丝 <a&b>"); };
        b.sync_dir = [] { return kSync; };
        b.load_item = [this](const std::wstring& path, PanelItemRecord* r) {
            auto it = records.find(path);
            if (it == records.end()) return false;
            *r = it->second;
            return true;
        };
        b.modify_time = [](const std::wstring&) { return std::int64_t(1700000000); };
        b.post_to_controller = [this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            Posted p{m, w, L""};
            // Other messages carry a heap string in the last argument, and the receiver owns it.
            // The unique_ptr takes that role here and frees it; a plain command's argument is not
            // read.
            if (m != platform::kWmCommand) {
                std::unique_ptr<std::wstring> path(reinterpret_cast<std::wstring*>(l));
                p.path = *path;
            }
            posted.push_back(p);
            return true;
        };
        // The state is read at the time of the call, so a test can change it between two clicks.
        b.query_lock = [this](const std::wstring&) { return lock_state; };
        b.lock = [this](const std::wstring& p) { lock_calls.push_back(L"lock " + p); return true; };
        b.unlock = [this](const std::wstring& p) { lock_calls.push_back(L"unlock " + p); return true; };
        b.show_message = [this](const std::wstring& text) { messages.push_back(text); };
        panel = new CBridgePanel(b);
        ASSERT_TRUE(panel->CreatePanel(false));
    }
    void TearDown() override {
        // The panel is not deleted here: DestroyWindow() starts its end and Settle() lets the
        // deferred part run. A test that destroys the panel itself must null the pointer.
        if (panel) panel->DestroyWindow();
        Settle();
    }
    skin::CControlUI* Find(const wchar_t* name) { return panel->GetPaintManager().FindControl(name); }
    bool Enabled(const wchar_t* name) { return Find(name) && Find(name)->IsEnabled(); }
    // A missing control gives "?", which matches no expected text, so the check fails instead of
    // crashing.
    std::wstring Text(const wchar_t* name) { return Find(name) ? Find(name)->GetText() : L"?"; }
    bool FilePage() { return Find(L"FileInfoPage")->IsVisible() && !Find(L"ContactInfoPage")->IsVisible(); }
    // The notice goes straight to the panel, so the click arrives even when the button is
    // disabled. The command test relies on this to show that the panel itself ignores buttons that
    // do not fit the selection.
    void Click(const wchar_t* name) {
        skin::TNotifyUI msg;
        msg.sType = L"click";
        msg.pSender = Find(name);
        ASSERT_TRUE(msg.pSender) << platform::WideToUtf8(name);
        panel->Notify(msg);
    }

    CBridgePanel* panel = nullptr;
    std::map<std::wstring, PanelItemRecord> records;
    std::vector<Posted> posted;
    std::uint32_t lock_state = kLockNoRecord;
    std::vector<std::wstring> lock_calls, messages;
};

TEST_F(PanelTest, StartsOnTheWelcomePageWithTheUserAndItemButtonsDisabled) {
    EXPECT_EQ(Text(L"userName"), L"爱丽丝 <a&b>");
    EXPECT_FALSE(FilePage());
    for (const wchar_t* b : {L"lock_unlock_FileBtn", L"publish_link", L"folderShareMemberBtn", L"filehistoryBtn"})
        EXPECT_FALSE(Enabled(b)) << platform::WideToUtf8(b);
    EXPECT_TRUE(Enabled(L"sync_detail"));
}

// Each case reports a selection through the relay, the way the panel gets it in use, and then
// reads the page, the four item buttons and the texts. Records with a null item stand for paths
// known only as a sync root.
TEST_F(PanelTest, PagesAndButtonsFollowTheSelection) {
    const std::wstring shared_root = kPub + L"/项目";
    records[kPub] = {Root(kSync, L"public_box", 1, 3), nullptr, false};
    records[shared_root] = {Root(kPub + L"/", L"项目", 1, 4), nullptr, false};
    records[shared_root + L"/docs"] = {Root(kPub + L"/", L"项目", 1, 4), Item(0, 1, 3, 0), false};
    records[kPriv + L"/notes"] = {Root(kSync, L"private_box", 0, 5), Item(0, 0, 5, 0), false};
    records[kPriv + L"/a.txt"] = {Root(kSync, L"private_box", 0, 5), Item(1, 0, 5, 0), false};
    records[shared_root + L"/locked.doc"] = {Root(kPub + L"/", L"项目", 1, 4), Item(1, 1, 2, 1), false};
    records[shared_root + L"/free.doc"] = {Root(kPub + L"/", L"项目", 1, 4), Item(1, 1, 2, 0), false};
    // Null texts mean "not checked": role and state are compared only on the file page, and state
    // only where it is given.
    struct Case {
        const char* what;
        std::wstring path;
        bool is_folder, has_selection;
        bool file_page;
        bool lock, link, share, history;
        const wchar_t* lock_text;  // lock button's text
        const wchar_t* role;       // role text on the file page
        const wchar_t* state;      // lock state text on the file page
    } cases[] = {
        // Welcome page; the share rule without an item record looks at the root: public_box is shared.
        {"a space directly in the sync directory", kPub, true, true, false, false, false, true, false, L"锁定文件",
         nullptr, nullptr},
        {"root folder of a sync root", shared_root, true, true, true, false, false, true, false, L"锁定文件",
         L"管理者", L"\u2014 \u2014 "},
        {"shared-space folder", shared_root + L"/docs", true, true, true, false, false, true, false, L"锁定文件",
         L"操作者", L"\u2014 \u2014 "},
        {"personal folder", kPriv + L"/notes", true, true, true, false, false, false, false, L"锁定文件", L"所有者", nullptr},
        {"personal file", kPriv + L"/a.txt", false, true, true, false, true, false, true, L"锁定文件", L"所有者",
         L"正常 "},
        {"shared file locked", shared_root + L"/locked.doc", false, true, true, true, true, false, true, L"解锁文件",
         L"编辑者", L"被锁定"},
        {"shared file free", shared_root + L"/free.doc", false, true, true, true, true, false, true, L"锁定文件",
         L"编辑者", L"正常 "},
        {"item the database does not know", kPriv + L"/new.txt", false, true, false, false, false, false, false,
         L"锁定文件", nullptr, nullptr},
        {"several or no items selected", L"", false, false, false, false, false, false, false, L"锁定文件", nullptr, nullptr},
        {"known file but no single selection", kPriv + L"/a.txt", false, false, false, false, true, false, true,
         L"锁定文件", nullptr, nullptr},
    };
    // The cases share one panel, so each also checks that nothing lingers from the one before.
    // After the locked file the button reads "解锁文件", and the free file must turn it back to
    // "锁定文件".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CChosedFileChange::Instance().NotifyChosenFile(c.path, c.is_folder, c.has_selection);
        EXPECT_EQ(FilePage(), c.file_page);
        EXPECT_EQ(Enabled(L"lock_unlock_FileBtn"), c.lock);
        EXPECT_EQ(Enabled(L"publish_link"), c.link);
        EXPECT_EQ(Enabled(L"folderShareMemberBtn"), c.share);
        EXPECT_EQ(Enabled(L"filehistoryBtn"), c.history);
        EXPECT_EQ(Text(L"lock_unlock_FileBtn"), c.lock_text);
        if (c.file_page) {
            // The title is the part after the last slash: "/home/u/Sync/private_box/a.txt" shows
            // "a.txt".
            EXPECT_EQ(Text(L"TitleFileName"), c.path.substr(c.path.rfind(L'/') + 1));
            EXPECT_EQ(Text(L"roleType"), c.role);
            if (c.state) {
                EXPECT_EQ(Text(L"lockState"), c.state);
            }
            EXPECT_FALSE(Text(L"modifyTime").empty());
        }
    }
}

// Nine clicks on the file give eight messages, since the share button does nothing for a file. Of
// three clicks on the folder only the share button posts, which makes nine in all.
TEST_F(PanelTest, ButtonsPostTheirCommandsWithTheCurrentPath) {
    const std::wstring file = kPriv + L"/a.txt", folder = kPub + L"/项目/docs";
    records[file] = {Root(kSync, L"private_box", 0, 5), Item(1, 0, 5, 0), false};
    records[folder] = {Root(kPub + L"/", L"项目", 1, 4), Item(0, 1, 3, 0), false};
    CChosedFileChange::Instance().NotifyChosenFile(file, false, true);
    for (const wchar_t* b : {L"publish_link", L"filehistoryBtn", L"folderShareMemberBtn", L"sync_detail",
                             L"select_sync", L"setbtn", L"exportLogBtn", L"sync_pause_start", L"openWebBtn"})
        Click(b);
    CChosedFileChange::Instance().NotifyChosenFile(folder, true, true);
    for (const wchar_t* b : {L"publish_link", L"filehistoryBtn", L"folderShareMemberBtn"}) Click(b);
    const std::uint32_t cmd = platform::kWmCommand;
    // Commands on an item use their own message number and carry the path; the program-wide ones
    // go as kWmCommand with the id in wparam and no path.
    const std::vector<std::tuple<std::uint32_t, std::uintptr_t, std::wstring>> expected = {
        {2044, 0, file}, {2043, 0, file}, {cmd, 2080, L""}, {cmd, 2083, L""}, {cmd, 2069, L""},
        {cmd, 2077, L""}, {cmd, 2068, L""}, {cmd, 2073, L""}, {2045, 0, folder}};
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(posted.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(posted[i].message, std::get<0>(expected[i])) << i;
        EXPECT_EQ(posted[i].wparam, std::get<1>(expected[i])) << i;
        EXPECT_EQ(posted[i].path, std::get<2>(expected[i])) << i;
    }
}

// Each click asks for the lock state afresh and acts on the answer, not on the record's own locked
// flag, which stays 0 throughout.
TEST_F(PanelTest, LockButtonFollowsTheLockManagersAnswer) {
    const std::wstring file = kPub + L"/项目/free.doc";
    records[file] = {Root(kPub + L"/", L"项目", 1, 4), Item(1, 1, 2, 0, 42), false};
    CChosedFileChange::Instance().NotifyChosenFile(file, false, true);
    for (std::uint32_t state : {kLockFreeWritable, kLockedByMe, kLockedByOther, kLockFreeReadOnly, kLockNoRecord}) {
        lock_state = state;
        Click(L"lock_unlock_FileBtn");
    }
    // Five states give two calls and one message: free and writable locks, locked by me unlocks,
    // locked by another tells the user. Read-only and no record do nothing.
    EXPECT_EQ(lock_calls, (std::vector<std::wstring>{L"lock " + file, L"unlock " + file}));
    EXPECT_EQ(messages, std::vector<std::wstring>{L"文件被他人锁定，无权限操作!"});
    // The manager's notice of the changed record: only the current item's counts.
    panel->OnLockChanged(Item(1, 1, 2, 1, 7));
    // The notice for xid 7 says locked, but the current item is 42, so the text stays.
    EXPECT_EQ(Text(L"lock_unlock_FileBtn"), L"锁定文件");
    // With the matching xid the button and the state text both change, without a new selection.
    panel->OnLockChanged(Item(1, 1, 2, 1, 42));
    EXPECT_EQ(Text(L"lock_unlock_FileBtn"), L"解锁文件");
    EXPECT_EQ(Text(L"lockState"), L"被锁定");
}

TEST_F(PanelTest, ReportsAfterThePanelIsGoneReachNobody) {
    panel->DestroyWindow();
    // Clearing the pointer keeps TearDown() from destroying the panel a second time.
    panel = nullptr;
    Settle();
    // Under the sanitizer a report to a freed panel is a use after free.
    CChosedFileChange::Instance().NotifyChosenFile(kPriv + L"/a.txt", false, true);
    CChosedFileChange::Instance().NotifyChosenFile(L"", false, false);
}

TEST(ChosedFileChange, PassesChangesOnAndDropsRepeats) {
    CChosedFileChange relay;
    std::vector<std::wstring> seen;
    relay.SetSelectionObserver(
        [&](const std::wstring& p, bool f, bool s) { seen.push_back(p + (f ? L"|d" : L"|f") + (s ? L"|1" : L"|0")); });
    struct Report {
        const wchar_t* path;
        bool folder;
    } reports[] = {{L"/a", false}, {L"/a", false}, {L"", false}, {L"", false}, {L"/a", false},
                   {L"/a", true},  {L"/b", true}};
    for (const Report& r : reports) relay.NotifyChosenFile(r.path, r.folder, true);
    // Seven reports give six calls. Only the second "/a" is dropped: an empty path is passed on
    // even when repeated, and the same path with another folder flag counts as a change.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"/a|f|1", L"|f|1", L"|f|1", L"/a|f|1", L"/a|d|1", L"/b|d|1"}));

    std::vector<std::wstring> hosts;
    // Host folders have an observer of their own, and a repeated folder is dropped there too.
    relay.SetHostFolderObserver([&](const std::wstring& f) { hosts.push_back(f); });
    for (const wchar_t* f : {L"/x", L"/x", L"/y"}) relay.NotifyHostFolder(f);
    EXPECT_EQ(hosts, (std::vector<std::wstring>{L"/x", L"/y"}));
}

// A second observer replaces the first, and clearing by the replaced id must leave the new one in
// place. Otherwise an owner that is destroyed late would cut off its successor. The empty path is
// used because its repeats are not dropped, so the silence after the last clear comes from the
// clear alone.
TEST(ChosedFileChange, AnOldSubscriptionCannotEndANewerOne) {
    CChosedFileChange relay;
    int first = 0, second = 0;
    const std::uint64_t old_id = relay.SetSelectionObserver([&](const std::wstring&, bool, bool) { ++first; });
    const std::uint64_t new_id = relay.SetSelectionObserver([&](const std::wstring&, bool, bool) { ++second; });
    relay.ClearSelectionObserver(old_id);
    relay.NotifyChosenFile(L"", false, false);
    relay.ClearSelectionObserver(new_id);
    relay.NotifyChosenFile(L"", false, false);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(PanelTest, SyncNowAnimatesWhileASyncRuns) {
    // The cast also proves that the layout built the real progress control and not a plain button.
    auto* progress = dynamic_cast<CCircleProgress*>(Find(L"sync_pause_start"));
    ASSERT_NE(progress, nullptr);
    // These are copies, taken because the animation replaces the images and the finish has to
    // bring back exactly these.
    const CDuiString normal = progress->NormalImage(), hot = progress->HotImage();
    ASSERT_FALSE(normal.empty());
    CNotifyArgs start(NOTIFY_SYNC_START), finish(NOTIFY_SYNC_FINISH);
    progress->OnNotify(&start);
    // A second start during a running sync must not upset the animation: the frames still begin at
    // 0 and a single finish ends it.
    progress->OnNotify(&start);
    EXPECT_TRUE(progress->HasTimer());
    EXPECT_EQ(progress->GetText(), L"正在同步");
    std::vector<int> frames;
    for (int i = 0; i < 5; ++i) {
        progress->Tick();
        const CDuiString& image = progress->NormalImage();
        // "bridge/sync" has 11 characters, so this reads the digit right after it: "bridge/sync2"
        // gives 2. The image name must contain that text.
        frames.push_back(image[image.find(L"bridge/sync") + 11] - L'0');
    }
    // Four frames, 0 to 3, and the fifth tick wraps to 0.
    EXPECT_EQ(frames, (std::vector<int>{0, 1, 2, 3, 0}));
    progress->OnNotify(&finish);
    EXPECT_FALSE(progress->IsAnimating());
    EXPECT_FALSE(progress->HasTimer());
    EXPECT_EQ(progress->GetText(), L"立即同步");
    EXPECT_EQ(progress->NormalImage(), normal);
    EXPECT_EQ(progress->HotImage(), hot);
}

// The panel over its list form: ten command items, each filled from its own attributes.
class ListPanel : public CBridgePanel {
public:
    using CBridgePanel::CBridgePanel;
    // Only the layout differs; the handling of clicks and selections is the inherited one.
    CDuiString GetPanelSkinFile() override { return L"bridgepanel-V.xml"; }
};

// This test stands outside the fixture because it needs the other layout, so it loads the skin
// itself. Only the posting function is set, and the panel has to manage without the rest of the
// backend.
TEST(BridgeOption, EachItemShowsItsOwnTextsAndRunsItsCommand) {
    skin::UseHeadlessWindows();
    UseProgramSkin();
    std::vector<std::uint32_t> commands;
    PanelBackend b;
    b.post_to_controller = [&](std::uint32_t m, std::uintptr_t w, std::intptr_t) {
        if (m == platform::kWmCommand) commands.push_back(static_cast<std::uint32_t>(w));
        return true;
    };
    auto* panel = new ListPanel(b);
    ASSERT_TRUE(panel->CreatePanel(false));
    skin::CPaintManagerUI& pm = panel->GetPaintManager();
    const std::map<std::wstring, std::wstring> titles = {
        {L"lock_unlock_FileBtn", L"锁定文件"}, {L"publish_link", L"发布外链"}, {L"setbtn", L"设置"},
        {L"exportLogBtn", L"导出日志"}, {L"sync_detail", L"同步详情"}};
    for (const auto& [name, title] : titles) {
        // GetInterface() hands back an untyped pointer, so the cast must name the type asked for.
        // The search then starts at the item because every item has a child called "option_name".
        auto* item = static_cast<skin::CContainerUI*>(pm.FindControl(name)->GetInterface(L"Container"));
        ASSERT_NE(item, nullptr) << platform::WideToUtf8(name);
        ASSERT_NE(item->FindSubControl(L"option_name"), nullptr);
        EXPECT_EQ(item->FindSubControl(L"option_name")->GetText(), title);
    }
    auto* setbtn = static_cast<skin::CContainerUI*>(pm.FindControl(L"setbtn")->GetInterface(L"Container"));
    // The click comes from a label inside the item, yet it must run the item's command, 2069,
    // exactly once.
    pm.SendNotify(setbtn->FindSubControl(L"option_desc"), L"click");
    EXPECT_EQ(commands, std::vector<std::uint32_t>{2069});
    // The backend refers to the local command list, so the panel has to be gone before the test
    // returns.
    panel->DestroyWindow();
    Settle();
}

}  // namespace

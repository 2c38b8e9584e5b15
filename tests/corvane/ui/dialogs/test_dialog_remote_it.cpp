// The dialogs' remote paths against the stand-in service: locking a file through the lock
// manager, publishing a link through the dialog and reading both back on the service.
#include <gtest/gtest.h>

#include "corvane/ui/dialogs/FileLockManager.h"
#include "corvane/ui/dialogs/MakeOutLinkDlg.h"
#include "tests/corvane/ui/form_test_support.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tests/support/settings_home.h"
#include "tests/support/tree_service.h"

using namespace corvane_test;

namespace {

class DialogRemote : public TreeServiceTest {
protected:
    // A static function hides the base version instead of overriding it, so the base setup has to
    // be called by name.
    static void SetUpTestSuite() {
        TreeServiceTest::SetUpTestSuite();
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void TearDown() override {
        // The installed callbacks capture this fixture, so they are replaced before it is
        // destroyed.
        FileLockManager::Instance().SetBackend(FileLockManager::Backend{});
        Settle();
    }
    // The manager's remote calls are real; the record store is this map.
    void UseRecord(std::uint64_t xid) {
        FileLockManager::Backend b = FileLockManager::DefaultBackend();
        record_ = std::make_shared<tessary::filesystem::xfile>();
        record_->xid = xid;
        record_->type = 1;
        record_->role = 5;
        // Hands out a copy, whatever the path, so a change made by the manager reaches record_
        // only through write_record. That is what makes the checks on record_->locked meaningful.
        b.find_record = [this](const std::wstring&) { return std::make_shared<tessary::filesystem::xfile>(*record_); };
        b.write_record = [this](const std::wstring&, const tessary::filesystem::xfile& r) { *record_ = r; };
        b.notify_shell = [](const std::wstring&) {};
        FileLockManager::Instance().SetBackend(b);
    }
    std::shared_ptr<tessary::filesystem::xfile> record_;
};

TEST_F(DialogRemote, LockAndUnlockReachTheService) {
    const std::uint64_t file = tree->MakeXid(Unique("lock") + ".txt", false);
    UseRecord(file);
    // The signed-in user becomes alice, so that a lock she holds on the service counts as our own
    // and not as another user's.
    CUserContext::GetInstance().getUserInfo().xid = tree->alice_xid;
    FileLockManager& m = FileLockManager::Instance();
    EXPECT_EQ(m.QueryLockState(L"/s/a.txt"), kLockFreeWritable);
    ASSERT_TRUE(m.Lock(L"/s/a.txt"));
    // The lock is checked in three places: the service's item, the local record and the state the
    // manager reports.
    EXPECT_EQ(tree->Item(file)["locked"].asInt(), 1) << tree->Item(file);
    EXPECT_EQ(record_->locked, 1);
    EXPECT_EQ(m.QueryLockState(L"/s/a.txt"), kLockedByMe);
    ASSERT_TRUE(m.Unlock(L"/s/a.txt"));
    EXPECT_EQ(m.QueryLockState(L"/s/a.txt"), kLockFreeWritable);
    EXPECT_EQ(record_->locked, 0);

    // Bob's lock: state 4, and our lock is refused without asking the service to lock.
    const std::uint64_t theirs = tree->Make(Unique("team") + "/plan.txt", false, true, "bob")["xid"].asUInt64();
    tree->Act("/items/lock", theirs, [] { Json::Value b; b["status"] = 1; return b; }(), "bob");
    // The new record carries no lock, so the state reported below cannot have come from it and has
    // to reflect Bob's lock on the service.
    UseRecord(theirs);
    // The list already holds the lock requests made earlier in this test, so only its growth from
    // here on counts.
    const std::size_t lock_calls = tree->Requests(server_api::file_lock_api).size();
    EXPECT_EQ(m.QueryLockState(L"/s/a.txt"), kLockedByOther);
    EXPECT_FALSE(m.Lock(L"/s/a.txt"));
    EXPECT_EQ(tree->Requests(server_api::file_lock_api).size(), lock_calls);
    EXPECT_EQ(record_->locked, 0);
}

TEST_F(DialogRemote, PublishedLinkIsOnTheService) {
    const std::uint64_t file = tree->MakeXid(Unique("pub") + ".txt", false);
    auto record = std::make_shared<tessary::filesystem::xfile>();
    record->xid = file;
    record->type = 1;
    record->name = L"pub.txt";
    // The link is shown on the configured web site.
    TempDir settings;
    UseSettingsIn(settings, L"corvo");
    CAppSettings::GetInstance().SetStringValue(AppSettingKeys::kWebSite, L"disk.corp.cn");
    auto* dlg = new MakeOutLinkDlg;
    dlg->SetRecord(record);
    ASSERT_TRUE(dlg->CreateForm(nullptr, L"外链"));
    auto& pm = dlg->GetPaintManager();
    // The blanks around the password are deliberate: the request body has to carry "pw1234"
    // without them.
    pm.FindControl(L"edit_passWord")->SetText(L" pw1234 ");
    pm.FindControl(L"edit_expiryDate")->SetText(L"7");
    ASSERT_TRUE(ClickControl(dlg, L"btn_make"));
    // The link is made while events are handled, so this polls up to 500 times with 10 ms pauses,
    // about five seconds, and stops once the second step is visible.
    for (int i = 0; i < 500 && !pm.FindControl(L"step2_container")->IsVisible(); ++i) {
        Settle();
        platform::SleepMs(10);
    }
    ASSERT_TRUE(pm.FindControl(L"step2_container")->IsVisible());
    const Json::Value body = tree->LastBody(server_api::make_file_outLink);
    EXPECT_EQ(body["password"].asString(), "pw1234");
    // The expiry is typed in days and sent in seconds: 7 times 86400 is 604800.
    EXPECT_EQ(body["age"].asUInt64(), 7u * 86400);
    const Json::Value links = tree->AdminGet("/links");
    // The last entry is taken as the link just made.
    const std::string code = links[links.size() - 1]["code"].asString();
    const std::string address = platform::WideToUtf8(pm.FindControl(L"edit_outlink_result")->GetText());
    ASSERT_FALSE(code.empty());
    // "/l/s/" has 5 characters, so the tail to compare starts code.size() + 5 from the end. An
    // empty code was ruled out above, since it would make the comparison say little.
    EXPECT_EQ(address.substr(address.size() - code.size() - 5), "/l/s/" + code);
    // CreateForm opened the form without a modal loop, so the test closes it itself.
    dlg->DestroyWindow();
}

}  // namespace

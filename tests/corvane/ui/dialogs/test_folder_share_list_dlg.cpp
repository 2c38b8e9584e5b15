// The share-member form without a display: kinds, role names, the list fetched off the UI
// thread.
#include <gtest/gtest.h>

#include <thread>

#include "corvane/ui/dialogs/DialogTask.h"
#include "corvane/ui/dialogs/FolderShareListViewDlg.h"
#include "tests/corvane/ui/form_test_support.h"

using namespace corvane_test;

namespace {

// The member list is fetched by a job on a second thread. The fixture notes the UI thread's id
// first, so the fetcher can tell on which thread it was called.
class ShareListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skin::UseHeadlessWindows();
        UseProgramSkin();
    }
    void SetUp() override {
        ui_thread_ = std::this_thread::get_id();
        // Starts a real thread, so the thread check means something, but joins it at once so that
        // the test needs no waiting of its own.
        dialog_tasks::SetRunner([](std::function<void()> job) { std::thread(job).join(); });
    }
    void TearDown() override {
        dialog_tasks::SetRunner(nullptr);
        // The fetcher set in the test refers to locals of that test, so it must not stay installed
        // after the test ends.
        CFolderShareListViewDlg::SetMemberFetcher(nullptr);
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    std::thread::id ui_thread_;
};

// Roles match whole values only: 17 is 0x11 and a viewer, while 18 is unknown. 4294967313 is 2^32
// + 17 and would also pass for a viewer if it were cut to 32 bits. A member without xtype counts
// as a user.
TEST_F(ShareListTest, KindsAndRoles) {
    struct Case {
        const char* member;
        const wchar_t* kind;
        const wchar_t* role;
    } cases[] = {
        {R"({"xtype":1,"role":4369})", L"部门", L"操作者"},  // 0x1111
        {R"({"xtype":0,"role":0})", L"用户", L"不可见"},
        {R"({"xtype":7,"role":17})", L"未知类型", L"查看者"},
        {R"({"role":286331153})", L"用户", L"所有者"},         // 0x11111111
        {R"({"xtype":0,"role":4294967313})", L"用户", L"未知角色"},  // upper half set over 0x11
        {R"({"xtype":0,"role":18})", L"用户", L"未知角色"},
    };
    for (const auto& c : cases) {
        Json::Value m;
        // Going through the JSON reader gives the numbers the same types as in a real reply,
        // including the one too large for 32 bits.
        Json::Reader().parse(c.member, m);
        EXPECT_EQ(CFolderShareListViewDlg::KindText(m), c.kind) << c.member;
        EXPECT_EQ(CFolderShareListViewDlg::RoleText(m), c.role) << c.member;
    }
}

TEST_F(ShareListTest, MembersFetchedOffTheUiThreadFillTheList) {
    // The three replies are two members, an empty array and text that is not JSON. The last two
    // must both leave the form loaded with an empty list.
    for (const char* data : {R"([{"name":"鲍勃","xtype":0,"role":273},{"name":"研发部","xtype":1,"role":17}])", "[]", "oops"}) {
        bool off_ui = false;
        CFolderShareListViewDlg::SetMemberFetcher([&, data](std::uint64_t xid, std::string& out) {
            // True only if the call came from another thread and asked for this record's xid, so
            // one flag covers both conditions.
            off_ui = std::this_thread::get_id() != ui_thread_ && xid == 12;
            out = data;
            return 0;
        });
        auto record = std::make_shared<tessary::filesystem::xfile>();
        record->xid = 12;
        record->space_type = 1;
        record->name = L"团队资料";
        auto* dlg = new CFolderShareListViewDlg;
        dlg->SetShareRoleInfo(record);
        ASSERT_TRUE(dlg->CreateForm(nullptr, L"共享"));
        Settle();
        ASSERT_TRUE(dlg->IsLoaded());
        EXPECT_TRUE(off_ui);
        auto& pm = dlg->GetPaintManager();
        EXPECT_EQ(dlg->GetWindowText(), L"文件夹共享设置");
        EXPECT_EQ(pm.FindControl(L"TitlefileIcon")->GetBkImage(), L"image/SmallIcon/icon_share_folder.png");
        auto* list = static_cast<skin::CListUI*>(pm.FindControl(L"folder_share_list"));
        // Only the first reply is longer than 10 bytes; "[]" has 2 and "oops" has 4.
        if (std::string(data).size() > 10) {
            ASSERT_EQ(list->GetCount(), 2);
            auto* row = static_cast<skin::CListTextElementUI*>(list->GetItemAt(0));
            // The six leading spaces are part of the cell's text. The role of this member is 273,
            // or 0x111, which is the editor.
            EXPECT_EQ(row->GetText(0), L"      鲍勃");
            EXPECT_EQ(row->GetText(1), L"用户");
            EXPECT_EQ(row->GetText(2), L"编辑者");
        } else {
            EXPECT_EQ(list->GetCount(), 0) << data;
        }
        // The form has to be gone before the next pass, because off_ui and data belong to this
        // one.
        dlg->DestroyWindow();
        Settle();
    }
}

}  // namespace

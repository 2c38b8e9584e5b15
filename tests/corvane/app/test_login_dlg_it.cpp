// The sign-in window on the virtual display against the stand-in service: real typing and
// clicks, the error line of a refused password, one task at a time, and what a sign-in stores.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/app/LoginDlg.h"
#include "corvane/app/MainDlg.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "platform/text.h"
#include "tests/support/scoped_env.h"
#include "tests/support/service_fixture.h"
#include "tests/support/settings_home.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/PlatformFetch.h"
#include "vaultlink/UserContext.h"
#include "virtual_display.h"

using namespace corvane_test;

namespace {

// The controller without its own sign-in: the dialogs' tasks run on its pool.
class PoolOnlyMainDlg : public CMainDlg {
public:
    void OnShowLogin(platform::WParam) override {}
};

// Each test gets its own service, settings folder and controller, while the display and the skin
// are set up once for the suite. The test's thread is also the window's thread, so nothing is
// drawn or answered unless the test turns the loops through RunUntil().
class LoginWindow : public VirtualDisplayTest {
public:
    // The base class comes first, since InitDisplay() needs its display. The string table and the
    // skin files must be in place before the first dialog is created. The data folder is static so
    // that the path in XDG_DATA_HOME stays valid for all tests of the suite.
    static void SetUpTestSuite() {
        VirtualDisplayTest::SetUpTestSuite();
        ASSERT_TRUE(skin::InitDisplay()) << "no display " << display().name();
        // The fetched logo goes to the data folder of the test.
        static TempDir data("login_data");
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        auto skin_files = ProgramSkinResource();
        std::string strings;
        ASSERT_TRUE(skin_files->Read(std::string("strings.xml"), &strings));
        ASSERT_TRUE(skin::CPaintManagerUI::LoadStringTable(strings));
        CFormUI::SetSkinResource(skin_files);
    }

protected:
    void SetUp() override {
        // Must come first: the platform's configuration and the last used domain are written to
        // these settings below. "corvo" is the domain in which the tests sign in.
        UseSettingsIn(dir_, L"");
        PlatformFetch config;
        ASSERT_EQ(config.ExcuteGetInfo(service_.server_address()), Err_None);
        std::string error;
        StorePlatformConfig(config, &error);
        CAppSettings::GetInstance().SetItem(L"", AppSettingKeys::kLastUsedDns, L"corvo");
        ASSERT_TRUE(controller_.CreateMainWindow());
        CTessryRizoDaduModule::GetInstance().SetMainDlg(&controller_);
    }
    void TearDown() override {
        // The module holds a plain pointer to controller_, so it is taken back before the
        // controller is destroyed. Clearing the user context keeps one test's sign-in out of the
        // next.
        CTessryRizoDaduModule::GetInstance().SetMainDlg(nullptr);
        CUserContext::GetInstance().Clear();
        controller_.Destroy();
        // The controller's end asks the loop to quit: take that request.
        platform::Message msg;
        while (platform::GetMessage(&msg)) platform::DispatchMessage(msg);
    }

    // Waits without blocking: each round handles the waiting window messages, one step of the GTK
    // loop and the X connection, then asks again. A plain sleep would freeze the dialog under
    // test. A condition that already holds returns true before anything is pumped; past the
    // deadline the result is false.
    static bool RunUntil(const std::function<bool()>& done, int seconds = 15) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            platform::PumpPendingMessages();
            g_main_context_iteration(nullptr, FALSE);
            display().Sync();
        }
        return true;
    }

    // Middle of a control in window coordinates, as Click() takes them. The layout is brought up
    // to date first, or the position could be an old one. Edges at 20 and 230 give 125. The name
    // must exist in the dialog's layout.
    skin::CDuiPoint Centre(CLoginDlg* dlg, const wchar_t* name) {
        skin::CPaintManagerUI& pm = dlg->GetPaintManager();
        pm.UpdateLayout();
        const skin::CDuiRect& r = pm.FindControl(name)->GetPos();
        return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }

    // Clicks into an edit and types the text there.
    void TypeInto(CLoginDlg* dlg, const wchar_t* name, const std::string& text) {
        skin::CPaintManagerUI& pm = dlg->GetPaintManager();
        skin::CDuiPoint p = Centre(dlg, name);
        ASSERT_TRUE(display().Click(dlg->GetXWindow(), p.x, p.y));
        // Keys go to the control with the focus, so typing waits until the click has taken effect.
        // The second wait holds the caller back until the whole text has arrived; otherwise a
        // following Return could submit half of it.
        ASSERT_TRUE(RunUntil([&] { return pm.GetFocus() == pm.FindControl(name); }));
        ASSERT_TRUE(display().TypeText(text));
        ASSERT_TRUE(RunUntil([&] { return pm.FindControl(name)->GetText() == FromUtf8(text); }))
            << ToUtf8(pm.FindControl(name)->GetText());
    }

    // Opens the dialog with automatic sign-in turned off, so that a stored token starts no task
    // behind the test's back. This has to be set before CreateForm(), which may start that task.
    // The wait for the first paint makes sure the window is up before it gets clicks. The caller
    // ends the dialog with DestroyWindow().
    CLoginDlg* OpenDialog() {
        auto* dlg = new CLoginDlg();
        dlg->SetAutoLoginAllowed(false);
        EXPECT_TRUE(dlg->CreateForm(nullptr, L""));
        dlg->ShowWindow(true);
        EXPECT_TRUE(RunUntil([&] { return dlg->GetPaintCount() > 0; }));
        return dlg;
    }

    StandInService service_;
    TempDir dir_{"login_dlg"};
    PoolOnlyMainDlg controller_;
};

TEST_F(LoginWindow, WrongPasswordShowsTheErrorAndOneTaskRunsAtATime) {
    CLoginDlg* dlg = OpenDialog();
    skin::CPaintManagerUI& pm = dlg->GetPaintManager();
    TypeInto(dlg, L"edituser", "alice");
    TypeInto(dlg, L"editpwd", "wrong-password");
    service_.ClearRequests();
    const skin::CDuiPoint button = Centre(dlg, L"btnlogin");
    ASSERT_TRUE(display().Click(dlg->GetXWindow(), button.x, button.y));
    // The button is disabled while a task runs, which shows that the click was taken.
    ASSERT_TRUE(RunUntil([&] { return !pm.FindControl(L"btnlogin")->IsEnabled(); }));
    // Holding the pointer keeps the first task alive, so a second task could not get the same
    // address and pass the comparison below.
    const std::shared_ptr<CLoginTask> first = dlg->current_task();
    // A second press while the first task runs starts nothing.
    ASSERT_TRUE(display().PressKey("Return"));
    ASSERT_TRUE(RunUntil([&] { return !pm.FindControl(L"errortip")->GetText().empty(); }));
    EXPECT_EQ(dlg->current_task(), first);
    EXPECT_EQ(pm.FindControl(L"errortip")->GetText(), L"账户或密码不正确");
    EXPECT_TRUE(pm.FindControl(L"btnlogin")->IsEnabled());
    // The result is 2 while the dialog waits and becomes 1 after a successful sign-in.
    EXPECT_EQ(dlg->GetModalResult(), 2);  // still open
    EXPECT_TRUE(CAppSettings::GetInstance().GetUserToken(L"alice").empty());
    // Let the window draw the error before the picture (the check above reads the controls).
    const int painted = dlg->GetPaintCount();
    // The outcome is ignored on purpose: if no further paint comes within a second, only the
    // picture is affected, not the checks.
    RunUntil([&] { return dlg->GetPaintCount() > painted; }, 1);
    RunUntil([] { return !g_main_context_pending(nullptr); }, 1);
    EXPECT_TRUE(display().Screenshot(dlg->GetXWindow(), ScreenshotPath("login_wrong_password")));
    dlg->DestroyWindow();
}

TEST_F(LoginWindow, SignInStoresTheKeysAndTheTokenProtected) {
    CLoginDlg* dlg = OpenDialog();
    TypeInto(dlg, L"edituser", "alice");
    TypeInto(dlg, L"editpwd", "alice-pw");
    ASSERT_TRUE(display().PressKey("Return"));
    // The sign-in runs as a task, so its success is seen in the dialog's result and not when the
    // key press returns.
    ASSERT_TRUE(RunUntil([&] { return dlg->GetModalResult() == 1; }));
    CAppSettings& settings = CAppSettings::GetInstance();
    EXPECT_EQ(settings.GetStringItem(L"", L"LastUser", L""), L"alice");
    EXPECT_EQ(settings.GetStringItem(L"", L"last_used_dns", L""), L"corvo");
    EXPECT_EQ(settings.GetStringItem(L"", L"domain_name", L""), L"corvo");
    EXPECT_EQ(settings.GetStringItem(L"", L"ServerApiAddress", L""), FromUtf8(GLobalData::GetInstance().GetApiHost()));
    // The controller's part: the token of every name, protected; the user record filled.
    CUserContext& session = CUserContext::GetInstance();
    EXPECT_NE(session.getUserInfo().xid, 0u);
    EXPECT_NE(session.getUserInfo().cage_home, 0u);
    // Only "alice" was typed, yet the token must afterwards be found under the mail address too,
    // so that either name can sign in with it later.
    CMainDlg::SaveUserToken(true);
    const std::string token = session.getToken();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(ToUtf8(settings.GetUserToken(L"alice")), token);
    EXPECT_EQ(ToUtf8(settings.GetUserToken(L"alice@example.com")), token);
    // Reads the raw settings file. GetUserToken() has just returned the token in plain form, so
    // finding it here would mean that it was written unprotected.
    std::stringstream store;
    store << std::ifstream(dir_.sub("reg") + "/registry.dat").rdbuf();
    EXPECT_EQ(store.str().find(token), std::string::npos) << "token stored in the clear";
    dlg->DestroyWindow();

    // A new dialog signs in with the stored token by itself.
    auto* again = new CLoginDlg();
    // Built by hand because OpenDialog() turns automatic sign-in off. The task is expected as soon
    // as CreateForm() returns, with no key or click.
    ASSERT_TRUE(again->CreateForm(nullptr, L""));
    ASSERT_NE(again->current_task(), nullptr);
    EXPECT_TRUE(again->current_task()->IsByToken());
    EXPECT_TRUE(RunUntil([&] { return again->GetModalResult() == 1; }));
    again->DestroyWindow();
}

TEST_F(LoginWindow, AStoredTokenThatFailsIsNotTriedAgain) {
    CAppSettings& settings = CAppSettings::GetInstance();
    settings.SetItem(L"", AppSettingKeys::kLastUser, L"alice@example.com");
    // A token the service does not know, stored for the last user, so the dialog picks it up by
    // itself and is refused.
    ASSERT_EQ(settings.SetUserToken(L"alice@example.com", L"no-such-token"), 0);
    auto* dlg = new CLoginDlg();
    ASSERT_TRUE(dlg->CreateForm(nullptr, L""));
    ASSERT_NE(dlg->current_task(), nullptr);
    skin::CPaintManagerUI& pm = dlg->GetPaintManager();
    ASSERT_TRUE(RunUntil([&] { return !pm.FindControl(L"errortip")->GetText().empty(); }));
    // A separate wait, as the token may be dropped a little after the error is shown. With it
    // gone, the next dialog has nothing to try.
    EXPECT_TRUE(RunUntil([&] { return settings.GetUserToken(L"alice@example.com").empty(); }, 5));
    dlg->DestroyWindow();
}

TEST_F(LoginWindow, ARememberedAccountIsDeletedFromTheOpenDropBox) {
    CAppSettings& settings = CAppSettings::GetInstance();
    for (const wchar_t* user : {L"alice@example.com", L"bob@example.com", L"carol@example.com"}) {
        ASSERT_EQ(settings.SetUserToken(user, L"stored-token"), 0);
        ASSERT_EQ(settings.SetUserTokenExpireTime(user, L"1900000000"), 0);
    }
    settings.SetItem(L"", AppSettingKeys::kLastUser, L"alice@example.com");
    CLoginDlg* dlg = OpenDialog();
    skin::CPaintManagerUI& pm = dlg->GetPaintManager();
    auto* combo = static_cast<skin::CComboUI*>(pm.FindControl(L"combouser"));
    ASSERT_EQ(combo->GetCount(), 3);
    // Looks the row up by its index at each call. After the deletion row(1) is therefore a
    // different account, and no pointer to the deleted row is kept.
    auto row = [&](int i) { return static_cast<CUserItem*>(combo->GetItemAt(i)->GetInterface(L"UserItem")); };
    // The name of whatever account is in the second row; the list's order is not assumed. It must
    // not be the last user, whose name has to remain in the edit after the deletion.
    const std::wstring bob = row(1)->GetText();
    ASSERT_NE(bob, L"alice@example.com");

    const skin::CDuiPoint cp = Centre(dlg, L"combouser");
    ASSERT_TRUE(display().Click(dlg->GetXWindow(), cp.x, cp.y));
    ASSERT_TRUE(RunUntil([&] { return dlg->GetDropWindow() && dlg->GetDropWindow()->GetPaintCount() > 0; }));
    // Valid only while the box is open; the question closes it. Opening the box again needs a
    // fresh GetDropWindow().
    skin::CWindowWnd* drop = dlg->GetDropWindow();
    const XWindowId drop_xid = drop->GetXWindow();
    // The pointer on the second row: it turns hot and shows its delete button.
    drop->GetPaintManager().UpdateLayout();
    const skin::CDuiRect r = row(1)->GetPos();
    ASSERT_GT(r.GetHeight(), 0);
    display().MovePointer(drop_xid, r.left + 10, r.top + 5);
    ASSERT_TRUE(display().MovePointer(drop_xid, r.left + 20, (r.top + r.bottom) / 2));
    // Both are needed: the delete button shows only on the hot row, and its position is used for
    // the click below.
    ASSERT_TRUE(RunUntil([&] { return row(1)->IsHot() && row(1)->GetDeleteButton()->IsVisible(); }));
    EXPECT_FALSE(row(0)->IsHot());
    EXPECT_FALSE(row(0)->GetDeleteButton()->IsVisible());
    const int painted = drop->GetPaintCount();
    RunUntil([&] { return drop->GetPaintCount() > painted; }, 2);
    RunUntil([] { return !g_main_context_pending(nullptr); }, 1);
    Picture shot = display().Capture(drop_xid);
    for (int i = 0; i < 3; ++i) {
        // The label's position serves directly as a rectangle in the picture, since both are
        // measured from the drop box's own corner.
        const skin::CDuiRect& t = static_cast<skin::CContainerUI*>(row(i))->FindSubControl(L"item_user")->GetPos();
        EXPECT_TRUE(shot.TextPixelsPresent(PixelRect{t.left, t.top, t.GetWidth(), t.GetHeight()})) << i;
    }
    EXPECT_TRUE(display().Screenshot(drop_xid, ScreenshotPath("login_user_rows_drop_box")));
    EXPECT_TRUE(display().Screenshot(dlg->GetXWindow(), ScreenshotPath("login_user_rows_dialog")));

    // Its delete button, then OK in the question. The question runs its own loop inside the
    // dialog's: the answer is given from a timer there.
    drop->GetPaintManager().UpdateLayout();
    const skin::CDuiRect d = row(1)->GetDeleteButton()->GetPos();
    ASSERT_GT(d.GetWidth(), 0);
    std::wstring asked;
    bool drop_closed = false, answered = false;
    int rows_while_asked = -1;
    // Returns false until the question is there and painted, so the timer asks again. What the
    // test wants to know is noted before OK is clicked, because the click lets the deletion go
    // ahead: the row count must still be 3 at this point.
    std::function<bool()> answer = [&] {
        CFormUI* box = CFormUI::FindFormByClassName(L"MessageBox");
        if (!box || box->GetPaintCount() == 0) return false;
        asked = box->GetPaintManager().FindControl(L"content")->GetText();
        drop_closed = dlg->GetDropWindow() == nullptr;
        rows_while_asked = combo->GetCount();
        box->GetPaintManager().UpdateLayout();
        const skin::CDuiRect& ok = box->GetPaintManager().FindControl(L"btnok")->GetPos();
        display().Click(box->GetXWindow(), (ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2);
        answered = true;
        return true;
    };
    // GLib takes a plain function and one pointer, so the lambda captures nothing and gets the
    // address of answer. Every 20 ms it runs, until answer returns true and the timer removes
    // itself.
    const guint source = g_timeout_add(
        20, [](gpointer fn) { return (*static_cast<std::function<bool()>*>(fn))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
        &answer);
    ASSERT_TRUE(display().Click(drop_xid, (d.left + d.right) / 2, (d.top + d.bottom) / 2));
    const bool done = RunUntil([&] { return answered && combo->GetCount() == 2; });
    // A timer still waiting would use this test's local variables after a failed ASSERT has left
    // it, so it is removed first. Once answered, it is already gone and must not be removed again.
    if (!answered) g_source_remove(source);
    ASSERT_TRUE(done);
    EXPECT_EQ(asked, L"确定要删除账号所有信息吗?");
    EXPECT_TRUE(drop_closed);
    EXPECT_EQ(rows_while_asked, 3);  // nothing before the answer
    std::vector<std::wstring> stored;
    // Asks the settings and not the list, so the account must be gone from the store as well.
    ASSERT_EQ(settings.GetUserList(stored), 0);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), bob), 0);
    EXPECT_EQ(row(0)->GetText(), L"alice@example.com");
    EXPECT_NE(row(1)->GetText(), bob);
    // The row's button did not choose the row.
    EXPECT_EQ(pm.FindControl(L"edituser")->GetText(), L"alice@example.com");
    // No selection remains in the list itself; the account in use is the text of the edit. The
    // same holds after a row is chosen below.
    EXPECT_EQ(combo->GetCurSel(), -1);
    EXPECT_TRUE(combo->IsEnabled());

    // Opened again, a click on a row's text chooses that account.
    ASSERT_TRUE(display().Click(dlg->GetXWindow(), cp.x, cp.y));
    ASSERT_TRUE(RunUntil([&] { return dlg->GetDropWindow() && dlg->GetDropWindow()->GetPaintCount() > 0; }));
    dlg->GetDropWindow()->GetPaintManager().UpdateLayout();
    const skin::CDuiRect t = row(1)->GetPos();
    // 30 pixels in from the left lies on the row's text, away from the delete button.
    ASSERT_TRUE(display().Click(dlg->GetDropWindow()->GetXWindow(), t.left + 30, (t.top + t.bottom) / 2));
    const std::wstring chosen = row(1)->GetText();
    // Choosing must both fill in the name and close the box, so one wait covers the two.
    EXPECT_TRUE(RunUntil([&] { return pm.FindControl(L"edituser")->GetText() == chosen && !dlg->GetDropWindow(); }));
    EXPECT_EQ(combo->GetCurSel(), -1);
    dlg->DestroyWindow();
}

}  // namespace

// The sign-in window on the virtual display against the stand-in service: real typing and
// clicks, the error line of a refused password, one task at a time, and what a sign-in stores.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gtk/gtk.h>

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

class LoginWindow : public VirtualDisplayTest {
public:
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
        CTessryRizoDaduModule::GetInstance().SetMainDlg(nullptr);
        CUserContext::GetInstance().Clear();
        controller_.Destroy();
        // The controller's end asks the loop to quit: take that request.
        platform::Message msg;
        while (platform::GetMessage(&msg)) platform::DispatchMessage(msg);
    }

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
        ASSERT_TRUE(RunUntil([&] { return pm.GetFocus() == pm.FindControl(name); }));
        ASSERT_TRUE(display().TypeText(text));
        ASSERT_TRUE(RunUntil([&] { return pm.FindControl(name)->GetText() == FromUtf8(text); }))
            << ToUtf8(pm.FindControl(name)->GetText());
    }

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
    ASSERT_TRUE(RunUntil([&] { return !pm.FindControl(L"btnlogin")->IsEnabled(); }));
    const std::shared_ptr<CLoginTask> first = dlg->current_task();
    // A second press while the first task runs starts nothing.
    ASSERT_TRUE(display().PressKey("Return"));
    ASSERT_TRUE(RunUntil([&] { return !pm.FindControl(L"errortip")->GetText().empty(); }));
    EXPECT_EQ(dlg->current_task(), first);
    EXPECT_EQ(pm.FindControl(L"errortip")->GetText(), L"账户或密码不正确");
    EXPECT_TRUE(pm.FindControl(L"btnlogin")->IsEnabled());
    EXPECT_EQ(dlg->GetModalResult(), 2);  // still open
    EXPECT_TRUE(CAppSettings::GetInstance().GetUserToken(L"alice").empty());
    // Let the window draw the error before the picture (the check above reads the controls).
    const int painted = dlg->GetPaintCount();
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
    CMainDlg::SaveUserToken(true);
    const std::string token = session.getToken();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(ToUtf8(settings.GetUserToken(L"alice")), token);
    EXPECT_EQ(ToUtf8(settings.GetUserToken(L"alice@example.com")), token);
    std::stringstream store;
    store << std::ifstream(dir_.sub("reg") + "/registry.dat").rdbuf();
    EXPECT_EQ(store.str().find(token), std::string::npos) << "token stored in the clear";
    dlg->DestroyWindow();

    // A new dialog signs in with the stored token by itself.
    auto* again = new CLoginDlg();
    ASSERT_TRUE(again->CreateForm(nullptr, L""));
    ASSERT_NE(again->current_task(), nullptr);
    EXPECT_TRUE(again->current_task()->IsByToken());
    EXPECT_TRUE(RunUntil([&] { return again->GetModalResult() == 1; }));
    again->DestroyWindow();
}

TEST_F(LoginWindow, AStoredTokenThatFailsIsNotTriedAgain) {
    CAppSettings& settings = CAppSettings::GetInstance();
    settings.SetItem(L"", AppSettingKeys::kLastUser, L"alice@example.com");
    ASSERT_EQ(settings.SetUserToken(L"alice@example.com", L"no-such-token"), 0);
    auto* dlg = new CLoginDlg();
    ASSERT_TRUE(dlg->CreateForm(nullptr, L""));
    ASSERT_NE(dlg->current_task(), nullptr);
    skin::CPaintManagerUI& pm = dlg->GetPaintManager();
    ASSERT_TRUE(RunUntil([&] { return !pm.FindControl(L"errortip")->GetText().empty(); }));
    EXPECT_TRUE(RunUntil([&] { return settings.GetUserToken(L"alice@example.com").empty(); }, 5));
    dlg->DestroyWindow();
}

}  // namespace

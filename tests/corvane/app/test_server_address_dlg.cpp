// The platform configuration at start: an address that does not answer brings up the
// server-address window with the error's text; cancelling it ends the start-up.
#include <gtest/gtest.h>

#include "platform/message_loop.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/app/SettingServerAddressDlg.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "platform/skin/window.h"
#include "platform/unique_fd.h"
#include "tests/support/settings_home.h"

using namespace corvane_test;

namespace {

// A loopback port that nobody listens on.
int ClosedPort() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 1;  // port 1: nothing listens there either
    }
    return ntohs(a.sin_port);
}

TEST(ServerAddressDialog, AFailingFetchShowsTheDialogAndCancelEndsTheStart) {
    TempDir dir("server_address");
    UseSettingsIn(dir, L"");
    CFormUI::SetSkinResource(ProgramSkinResource());
    const std::wstring address = L"//127.0.0.1:" + std::to_wstring(ClosedPort());
    CAppSettings::GetInstance().SetItem(L"", AppSettingKeys::kServerAddress, address);

    std::wstring shown_address, shown_error;
    bool seen = false;
    // The user's part, once the dialog runs: read what it shows, then cancel.
    skin::PostToUiThread([&] {
        CFormUI* form = CFormUI::FindFormByClassName(L"SettingServerAddressDlg");
        ASSERT_NE(form, nullptr);
        seen = true;
        shown_address = form->GetPaintManager().FindControl(L"address")->GetText();
        shown_error = form->GetPaintManager().FindControl(L"errortip")->GetText();
        skin::TNotifyUI click;
        click.sType = L"click";
        click.pSender = form->GetPaintManager().FindControl(L"btncancel");
        form->Notify(click);
    });
    EXPECT_EQ(CTessryRizoDaduModule::GetInstance().InitPlatform(), 2);
    EXPECT_TRUE(seen);
    EXPECT_EQ(L"//" + shown_address, address);
    EXPECT_FALSE(shown_error.empty());
    // Nothing was stored from a configuration that never came.
    EXPECT_EQ(CAppSettings::GetInstance().GetStringItem(L"", AppSettingKeys::kServerApiAddress, L""), L"");
    platform::PumpPendingMessages();  // the closed form's last messages free it
}

TEST(ServerAddressDialog, AStartedFetchCannotBeConfirmedTwice) {
    TempDir dir("server_address2");
    UseSettingsIn(dir, L"");
    CFormUI::SetSkinResource(ProgramSkinResource());
    auto* dlg = new SettingServerAddressDlg(0);
    ASSERT_TRUE(dlg->CreateForm(nullptr, L""));
    dlg->GetPaintManager().FindControl(L"address")->SetText(L"127.0.0.1:" + std::to_wstring(ClosedPort()));
    skin::TNotifyUI ok;
    ok.sType = L"click";
    ok.pSender = dlg->GetPaintManager().FindControl(L"btnok");
    dlg->Notify(ok);
    EXPECT_TRUE(dlg->busy());
    EXPECT_FALSE(ok.pSender->IsEnabled());
    dlg->Notify(ok);  // refused while the first runs
    EXPECT_TRUE(dlg->busy());
    dlg->DestroyWindow();
    platform::PumpPendingMessages();  // the closed form's last messages free it
}

}  // namespace

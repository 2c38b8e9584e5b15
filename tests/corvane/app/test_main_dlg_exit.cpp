// The controller's exit while a worker thread waits for the user's answer to a question: the
// exit waits for the pool, so the worker must get its answer at once, and that answer must
// change nothing. Each controller runs on a UI thread of its own, bounded in time.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/app/MainDlg.h"
#include "corvane/ui/FormUI.h"
#include "tests/support/settings_home.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/UserContext.h"

using namespace corvane_test;

namespace {

constexpr auto kExitBound = std::chrono::seconds(10);

// The controller with its pool only (no sign-in, tray or power events).
class PoolMainDlg : public CMainDlg {
public:
    using CMainDlg::RunAsync;
    bool Start() {
        if (!Create(nullptr, 0, "CMainDlg")) return false;
        task_pool_.reset(new CThreadPoolManager(2));
        return true;
    }
};

// The box of a worker's question is `box`, run on the window's thread; its result is the answer.
class AskingMainDlg : public PoolMainDlg {
public:
    std::function<int()> box;
    int shown = 0;
    std::wstring asked;
    int OnAskUser(const UserQuestion& question) override {
        ++shown;
        asked = question.text;
        return box ? box() : -1;
    }
};

// Runs `scenario` on a new thread, the controller's UI thread, then that thread's message loop
// until the quit, then `after`. False when that has not ended within the bound: the thread is
// left behind, with whatever the functions own.
bool EndsWithinBound(std::function<void()> scenario, std::function<void()> after) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread ui([scenario, after, ended] {
        scenario();
        platform::Message msg;
        while (platform::GetMessage(&msg)) platform::DispatchMessage(msg);
        after();
        ended->set_value();
    });
    if (done.wait_for(kExitBound) != std::future_status::ready) {
        ui.detach();
        return false;
    }
    ui.join();
    return true;
}

TEST(MainDlgQuestion, AWorkersQuestionIsAskedOnTheWindowsThreadAndAnswered) {
    struct State {
        AskingMainDlg* dlg = nullptr;
        std::atomic<int> answer{-2};
        std::wstring asked;
    };
    auto state = std::make_shared<State>();
    ASSERT_TRUE(EndsWithinBound(
        [state] {
            AskingMainDlg* dlg = state->dlg = new AskingMainDlg();
            ASSERT_TRUE(dlg->Start());
            dlg->box = [] { return IDNO; };
            dlg->RunAsync([dlg, state] {
                state->answer = dlg->AskUser(L"继续吗？", L"标题", MB_YESNO);
                platform::PostMessage(dlg->handle(), platform::kWmCommand, ID_CANCEL, 0);
            });
        },
        [state] {
            state->asked = state->dlg->asked;
            delete state->dlg;
        }));
    EXPECT_EQ(state->answer, IDNO);
    EXPECT_EQ(state->asked, L"继续吗？");
}

TEST(MainDlgQuestion, AQuestionAskedWhileTheExitWaitsForThePoolIsAnsweredAtOnce) {
    struct State {
        PoolMainDlg* dlg = nullptr;
        std::atomic<bool> asking{false};
        std::atomic<int> answer{-2};
    };
    auto state = std::make_shared<State>();
    const bool ended = EndsWithinBound(
        [state] {
            PoolMainDlg* dlg = state->dlg = new PoolMainDlg();
            ASSERT_TRUE(dlg->Start());
            dlg->RunAsync([dlg, state] {
                state->asking = true;
                state->answer = dlg->AskUser(L"目录非空，是否继续？", L"标题", MB_YESNO);
            });
            while (!state->asking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The exit command: it waits for the pool, whose worker is asking now.
            dlg->OnClickedCancel();
        },
        [state] { delete state->dlg; });
    ASSERT_TRUE(ended) << "the exit still waited for the asking worker after 10 s";
    EXPECT_EQ(state->answer, -1);
}

TEST(MainDlgQuestion, AQuestionOnScreenWhenTheExitBeginsIsAnsweredNoAndTheFolderKept) {
    // The worker asks while it moves the sync folder to one whose space folders hold files.
    auto dir = std::make_shared<TempDir>("main_dlg_exit");
    UseSettingsIn(*dir, L"corp");
    UserInfo& user = CUserContext::GetInstance().getUserInfo();
    user.user_name = "asker";
    user.cage_home = 5006;
    const std::string kept = dir->sub("B/澜舟企业云盘/public_box/keep.txt");
    WriteFile(kept, "keep me");
    struct State {
        AskingMainDlg* dlg = nullptr;
        int shown = 0;
        std::wstring asked;
    };
    auto state = std::make_shared<State>();
    const bool ended = EndsWithinBound(
        [state, dir] {
            AskingMainDlg* dlg = state->dlg = new AskingMainDlg();
            ASSERT_TRUE(dlg->Start());
            dlg->InstallSyncDirHost();
            ASSERT_TRUE(RizoDaduCommonFunc::SetSyncDir(FromUtf8(dir->sub("A"))));
            // The box runs its own loop, in which the exit command arrives; the user would
            // have said yes after the exit had begun.
            dlg->box = [dlg] {
                platform::PostMessage(dlg->handle(), platform::kWmCommand, ID_CANCEL, 0);
                platform::RunModalLoop([] { return false; });
                return IDYES;
            };
            platform::PostMessage(dlg->handle(), WM_SYNC_DIR_CHANGED, 0,
                                  reinterpret_cast<platform::LParam>(new std::wstring(FromUtf8(dir->sub("B")))));
        },
        [state] {
            state->shown = state->dlg->shown;
            state->asked = state->dlg->asked;
            delete state->dlg;
        });
    ASSERT_TRUE(ended) << "the exit still waited for the asking worker after 10 s";
    EXPECT_EQ(state->shown, 1);
    EXPECT_NE(state->asked.find(L"非空"), std::wstring::npos);
    EXPECT_TRUE(boost::filesystem::exists(kept));
    EXPECT_EQ(RizoDaduCommonFunc::GetSyncDirs().root, L"");
    CAppSettings::GetInstance().Uninit();
}

}  // namespace

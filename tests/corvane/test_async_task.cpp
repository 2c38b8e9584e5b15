#include "corvane/AsyncTaskRunner.h"
#include "corvane/NetTaskBase.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/StrHelper.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/module.h"
#include "tests/support/temp_dir.h"

namespace {

// Everything written so far to this program's logs beside it (other test programs write their
// own task lines there at the same time).
std::string AllLogText() {
    std::string dir = platform::ExecutableDir() + "LogZOzada";
    const std::string program = platform::ExecutableFileName();
    const std::string own = "LogZOzada_" + program.substr(0, program.find('.'));
    std::string text;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 && name.compare(0, own.size(), own) == 0) {
                text += corvane_test::ReadFile(dir + "/" + name);
            }
        }
        closedir(d);
    }
    return text;
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const std::string kBegin = "开始同步任务:";

}  // namespace

TEST(AsyncTask, AsyncRunRunsTheCallableOnAPoolWorker) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    CThreadPoolManager pool(2);
    std::promise<std::uint32_t> ran;
    CAsynCaller::AsyncRun(L"异步测试", &pool, [&] { ran.set_value(platform::CurrentThreadId()); });
    auto f = ran.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
    EXPECT_NE(platform::CurrentThreadId(), f.get());
    pool.StopAll();
    // No pool: nothing is queued and nothing breaks.
    CAsynCaller::AsyncRun(nullptr, nullptr, [] { throw std::logic_error("must not run"); });
}

TEST(AsyncTask, DescriptionDecidesTheBeginLine) {
    const std::string default_line = kBegin + "CAsynCaller::AsyncRun 异步task";
    std::string before = AllLogText();
    {
        platform::ManualClock clock;
        platform::ScopedClock scoped(&clock);
        CThreadPoolManager pool(1);
        std::promise<void> p1, p2;
        // A null description gives the default name; an empty one gives no begin line.
        CAsynCaller::AsyncRun(nullptr, &pool, [&] { p1.set_value(); });
        CAsynCaller::AsyncRun(L"", &pool, [&] { p2.set_value(); });
        ASSERT_EQ(std::future_status::ready, p1.get_future().wait_for(std::chrono::seconds(5)));
        ASSERT_EQ(std::future_status::ready, p2.get_future().wait_for(std::chrono::seconds(5)));
        pool.StopAll();
    }
    std::string after = AllLogText();
    EXPECT_EQ(CountOf(before, default_line) + 1, CountOf(after, default_line));
    EXPECT_EQ(CountOf(before, kBegin) + 1, CountOf(after, kBegin));

    const std::wstring name = L"任务-" + std::to_wstring(platform::WallTimeMs());
    const std::string line = kBegin + UnicodeToUtf8(name);
    CAsyncTaskRunner named([] {});
    named.SetTaskDesc(name);
    EXPECT_EQ(name, named.GetTaskName());
    EXPECT_EQ(0, CountOf(AllLogText(), line));
    EXPECT_EQ(1, named.Run());
    EXPECT_EQ(1, CountOf(AllLogText(), line));
}

TEST(AsyncTask, EmptyCallableDoesNothingAndSucceeds) {
    CAsyncTaskRunner runner{std::function<void()>()};
    EXPECT_EQ(L"", runner.GetTaskName());
    EXPECT_EQ(1, runner.Run());
}

TEST(AsyncTask, CallableExceptionsReachTheCaller) {
    CAsyncTaskRunner runner([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(runner.Run(), std::runtime_error);
}

namespace {
class NetTask : public CNetTaskBase {};
}  // namespace

TEST(NetTaskBase, DelegatesAnswerOrDefaults) {
    NetTask task;
    EXPECT_TRUE(task.OnProgress(Progress_Upload, 10, 5, 1));
    EXPECT_FALSE(task.IsCancel());

    ProgressType seen_type = Progress_Hash;
    double seen[3] = {0, 0, 0};
    task.setProgressDelegate([&](ProgressType t, double total, double done, double speed) {
        seen_type = t;
        seen[0] = total;
        seen[1] = done;
        seen[2] = speed;
        return false;
    });
    task.setCancelDelegate([] { return true; });
    EXPECT_FALSE(task.OnProgress(Progress_Download, 100, 40, 7));
    EXPECT_EQ(Progress_Download, seen_type);
    EXPECT_EQ(100, seen[0]);
    EXPECT_EQ(40, seen[1]);
    EXPECT_EQ(7, seen[2]);
    EXPECT_TRUE(task.IsCancel());

    // Empty functions clear the delegates again.
    task.setProgressDelegate(nullptr);
    task.setCancelDelegate(nullptr);
    EXPECT_TRUE(task.OnProgress(Progress_Upload, 1, 1, 1));
    EXPECT_FALSE(task.IsCancel());
}

TEST(NetTaskBase, ErrorTexts) {
    struct Case {
        int code;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L"成功"},
        {1, L"HTTP无返回数据"},
        {2, L""},
        {4, L"未知失败"},
        {5, L"未知失败"},
        {8, L"用户取消"},
        {9105, L"用户取消"},
        {11, L""},
        {13, L"服务器未知错误"},
        {1001, L"服务器未知错误"},
        {16, L""},
        {27, L""},
        {28, L"网络连接超时"},
        {400, L"400请求出错"},
        {404, L"404页面无法找到"},
        {502, L"502 Bad Gateway"},
        {2001, L"会话过期，需要重新登录"},
        {4003, L""},
        {4056, L"File create unsuccessfully"},
        {9108, L"依赖任务失败"},
        {9112, L"路径过长"},
        {9113, L""},
        {-1, L""},
        {2147483647, L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(c.text), CNetTaskBase::GetErrorDesc(c.code)) << c.code;
    }
}

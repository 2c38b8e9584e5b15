// Corvane's shell-extension service, called byte for byte by a Python client over the pipe.
#include <gtest/gtest.h>
#include <json/json.h>

#include "common/RpcFrm/RPCFramework.h"
#include "corvane/NotifyCenter.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/shell_ext_rig.h"

using corvane_test::ShellExtRig;

namespace {

// Lowest byte first, by shifts, so the result does not depend on the machine: 0x80070005 gives 05
// 00 07 80.
std::string U32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
// The length counts bytes, not characters, and includes the two-byte terminator: L"t" gives 04 00
// 00 00, then 74 00 00 00.
std::string WStr(const std::wstring& s) {
    const std::string units = platform::WideToUtf16LE(s) + std::string(2, '\0');
    return U32(static_cast<std::uint32_t>(units.size())) + units;
}
std::string Hex(const std::string& bytes) {
    static const char k[] = "0123456789abcdef";
    std::string out;
    // The loop variable has to be unsigned: with a signed char, a byte such as 0x80 would be
    // negative and index in front of the table.
    for (unsigned char c : bytes) {
        out.push_back(k[c >> 4]);
        out.push_back(k[c & 15]);
    }
    return out;
}

// Collects one request as a method name and a list of [kind, value] pairs. The order of the
// chained calls is the order of the arguments on the wire, and leaving one out is how a test sends
// an incomplete request.
struct Call {
    std::string method;
    Json::Value args = Json::Value(Json::arrayValue);
    Call& u32(std::uint32_t v) {
        Json::Value a(Json::arrayValue);
        a.append("u32");
        a.append(v);
        args.append(a);
        return *this;
    }
    Call& wstr(const std::wstring& v) {
        Json::Value a(Json::arrayValue);
        a.append("wstr");
        // The request travels to the Python client as JSON, whose text is UTF-8.
        a.append(platform::WideToUtf8(v));
        args.append(a);
        return *this;
    }
};

// Runs the calls through the Python client; the replies as hex texts.
std::vector<std::string> RunClient(const ShellExtRig& rig, const std::vector<Call>& calls) {
    Json::Value list(Json::arrayValue);
    for (const auto& c : calls) {
        Json::Value v;
        v["method"] = c.method;
        v["args"] = c.args;
        list.append(v);
    }
    // Each run writes the same two files in the rig's folder, so a test that calls this again
    // replaces its earlier requests.
    const std::string in = rig.dir().sub("calls.json"), out = rig.dir().sub("replies.json");
    corvane_test::WriteFile(in, Json::FastWriter().write(list));
    int pid = 0, code = -1;
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. After a failure the run goes on, and the caller's comparison of
    // the replies follows.
    EXPECT_TRUE(platform::SpawnProcess({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) +
                                        "/tests/corvane/RPCService/shellext_client.py", rig.socket_path(), in, out},
                                       &pid));
    EXPECT_TRUE(platform::WaitProcess(pid, &code));
    EXPECT_EQ(code, 0);
    Json::Value replies;
    Json::Reader().parse(corvane_test::ReadFile(out), replies);
    std::vector<std::string> hex;
    for (const auto& r : replies) hex.push_back(r.asString());
    return hex;
}

class ShellExtServiceTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test talks to a service that
    // did not come up. Each test gets its own rig.
    void SetUp() override { ASSERT_TRUE(rig_.ready()); }
    ShellExtRig rig_;
};

// The standard E_FAIL and E_ACCESSDENIED. In these tests the first answers a request that is
// refused or cannot be carried out, the second a path outside the spaces.
const std::uint32_t kFail = 0x80004005u, kDenied = 0x80070005u;

TEST_F(ShellExtServiceTest, EveryMethodAnswersByteForByte) {
    const std::wstring report = rig_.Path("private_box/Docs/Report.txt");
    const std::wstring fresh = rig_.Path("private_box/Docs/new.txt");
    const std::wstring plan = rig_.Path("public_box/Team/plan.docx");
    const std::wstring outside = platform::Utf8ToWide(rig_.dir().sub("elsewhere.txt"));
    // The manager is told about this path before the request, and the reply for it is then 0x3,
    // where Report.txt in the same folder gets 0x5.
    OverLayIconMgr::GetInstance()->AddSyncingPath(fresh);
    const std::wstring unknown = rig_.Path("public_box/Team/odd.docx");
    // Three lock cases follow from this: the plan has state 3 and answers 3, the odd file is
    // unknown and answers with a failure, and the report, for which nothing was set, answers 0.
    rig_.SetLockState(plan, 3);
    rig_.SetLockState(unknown, ShellLockService::kStateUnknown);
    std::vector<Call> calls = {
        Call{"/moravo/queryfilestate"}.u32(1).wstr(report),
        Call{"/moravo/queryfilestate"}.u32(1).wstr(fresh),
        Call{"/moravo/queryfilestate"}.u32(1).wstr(rig_.Path("private_box/Docs/desktop.ini")),
        Call{"/moravo/queryfilestate"}.u32(2).wstr(report),
        Call{"/moravo/getsyncpath"},
        Call{"/moravo/getsyncpath"}.u32(1),  // nothing is read: the value comes back after the path
        Call{"/moravo/getuserinfojson"}.u32(1),
        Call{"/moravo/getuserinfojson"}.u32(0),
        Call{"/moravo/queryfileRole"}.u32(1).wstr(plan),
        Call{"/moravo/queryfileRole"}.u32(1).wstr(fresh),
        Call{"/moravo/queryfilelockedstate"}.u32(1).wstr(plan),
        Call{"/moravo/queryfilelockedstate"}.u32(1).wstr(report),
        Call{"/moravo/showballoon"}.u32(1).u32(0).wstr(L"澜舟企业云盘同步版").wstr(L"查看者无删除权限"),
        Call{"/moravo/showballoon"}.u32(7).u32(0).wstr(L"t").wstr(L"m"),
        Call{"/moravo/queryfilestate"}.u32(1),  // the path is missing
        Call{"/moravo/queryfilelockedstate"}.u32(1).wstr(unknown),  // never "not locked"
    };
    const std::vector<std::string> replies = RunClient(rig_, calls);
    ASSERT_EQ(replies.size(), calls.size());
    // Entry i answers call i. A reply is the status, then the arguments the method did not read,
    // then its results. For getsyncpath with a stray 1 that makes 0, 1, root. For showballoon with
    // 7 the method stops after its first value, so the 0 and both texts come back behind the
    // failure.
    const std::vector<std::string> want = {
        U32(0) + U32(0x5),
        U32(0) + U32(0x3),
        U32(0) + U32(0x10),
        U32(kFail) + WStr(report),  // what was not read comes back
        U32(0) + WStr(rig_.root()),
        U32(0) + U32(1) + WStr(rig_.root()),
        U32(0),
        U32(kFail),
        U32(0) + U32(2),
        U32(1),
        U32(0) + U32(3),
        U32(0) + U32(0),
        U32(0),
        U32(kFail) + U32(0) + WStr(L"t") + WStr(L"m"),
        U32(0x80010104u),  // RPC_E_FAULT from the framework
        U32(kFail),
    };
    // Comparing hex text keeps a mismatch readable, and the method name with its index tells which
    // call it belongs to.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(replies[i], Hex(want[i])) << calls[i].method << " #" << i;
}

TEST_F(ShellExtServiceTest, DialogRequestsReachTheControllerAndReportWhatHappened) {
    const std::wstring plan = rig_.Path("public_box/Team/plan.docx");
    const std::wstring team = rig_.Path("public_box/Team");
    const std::wstring outside = platform::Utf8ToWide(rig_.dir().sub("elsewhere.txt"));
    std::vector<std::string> replies = RunClient(rig_, {
        Call{"/moravo/showhistorydlg"}.u32(1).wstr(plan),
        Call{"/moravo/puboutlink"}.u32(0).wstr(plan),  // the value is not tested
        Call{"/moravo/showsharedlg"}.u32(1).wstr(team),
        Call{"/moravo/showsharedlg"}.u32(0).wstr(team),
        Call{"/moravo/showhistorydlg"}.u32(1).wstr(outside),
    });
    // The share request with 0 fails at its first value, so the unread path comes back. The path
    // outside was read before it was denied, so that reply is the status alone.
    EXPECT_EQ(replies, (std::vector<std::string>{Hex(U32(0)), Hex(U32(0)), Hex(U32(0)), Hex(U32(kFail) + WStr(team)),
                                                 Hex(U32(kDenied))}));
    const auto posted = rig_.posted();
    // Two of the five requests were refused and must not have reached the controller.
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].message, CShellExtService::WM_SHOW_HISTORY_DLG);
    EXPECT_EQ(posted[0].path, plan);
    EXPECT_EQ(posted[1].message, CShellExtService::WM_SHOW_PUBLISH_LINK_DLG);
    EXPECT_EQ(posted[2].message, CShellExtService::WM_SHOW_SHARE_MEMBER_DLG);
    EXPECT_EQ(posted[2].path, team);

    // The controller could not open them: no request reports success.
    rig_.SetDialogsOpen(false);
    replies = RunClient(rig_, {Call{"/moravo/showhistorydlg"}.u32(1).wstr(plan), Call{"/moravo/puboutlink"}.u32(1).wstr(plan),
                               Call{"/moravo/showsharedlg"}.u32(1).wstr(team)});
    EXPECT_EQ(replies, (std::vector<std::string>(3, Hex(U32(kFail)))));
    // The count rises from 3 to 6: these requests did arrive, and the failure status is the
    // controller's own answer.
    EXPECT_EQ(rig_.posted().size(), 6u);

    // Nothing can open a dialog: every request says so.
    rig_.CloseWindow();
    replies = RunClient(rig_, {Call{"/moravo/showhistorydlg"}.u32(1).wstr(plan), Call{"/moravo/puboutlink"}.u32(1).wstr(plan),
                               Call{"/moravo/showsharedlg"}.u32(1).wstr(team)});
    EXPECT_EQ(replies, (std::vector<std::string>(3, Hex(U32(kFail)))));
}

TEST_F(ShellExtServiceTest, LockCommandsReportTheManagersOutcomeAndStayInsideTheSpaces) {
    const std::wstring plan = rig_.Path("public_box/Team/plan.docx");
    const std::wstring outside = platform::Utf8ToWide(rig_.dir().sub("elsewhere.txt"));
    // The code for a sharing violation stands for any failure of the lock manager. It must come
    // back unchanged, not be turned into a general failure.
    rig_.SetLockResult(0x80070020);
    std::vector<std::string> replies = RunClient(rig_, {
        Call{"/moravo/querylockfile"}.u32(1).wstr(plan),
        Call{"/moravo/queryunlockfile"}.u32(1).wstr(plan),
        Call{"/moravo/querylockfiles"}.u32(1).wstr(plan),
        Call{"/moravo/querylockfile"}.u32(1).wstr(outside),
        Call{"/moravo/queryunlockfile"}.u32(3).wstr(plan),
    });
    EXPECT_EQ(replies, (std::vector<std::string>{Hex(U32(0x80070020)), Hex(U32(0x80070020)), Hex(U32(0x80070020)),
                                                 Hex(U32(kDenied)), Hex(U32(kFail) + WStr(plan))}));
    const std::string p = ToUtf8(plan);
    // Five requests but three manager calls: the path outside and the first value 3 are both
    // turned away before the manager is asked. The plural querylockfiles arrives as "info".
    EXPECT_EQ(rig_.lock_calls(), (std::vector<std::string>{"lock " + p, "unlock " + p, "info " + p}));
    // With another outcome set, the same request answers 0, so the earlier status was not a fixed
    // one.
    rig_.SetLockResult(S_OK);
    replies = RunClient(rig_, {Call{"/moravo/querylockfile"}.u32(1).wstr(plan)});
    EXPECT_EQ(replies, std::vector<std::string>{Hex(U32(0))});
}

TEST_F(ShellExtServiceTest, BalloonReachesTheNotificationCentre) {
    struct Observer : CNotifyHandler {
        std::vector<std::string> seen;
        void OnNotify(CNotifyArgs* args) override {
            // The event name decides what the payload pointer refers to, so this test has to come
            // before the cast below.
            if (args->m_strEvent != NOTIFY_SHELL_BALLON_MSG) return;
            const auto* v = static_cast<const Json::Value*>(args->m_spPayload.get());
            // The payload is turned into text inside the callback, so nothing the notification
            // owns is needed afterwards.
            seen.push_back(Json::FastWriter().write(*v));
        }
    } observer;
    // The notification centre needs a window of its caller to start with; this one leaves every
    // message to the default handling.
    platform::WindowHandle parent = platform::CreateMessageWindow(
        [](platform::WindowHandle h, std::uint32_t m, platform::WParam w, platform::LParam l) {
            return platform::DefWindowProc(h, m, w, l);
        });
    CNotifyCenter& centre = CNotifyCenter::GetInstance();
    ASSERT_TRUE(centre.Init(parent));
    centre.AddObserver(&observer);
    RunClient(rig_, {Call{"/moravo/showballoon"}.u32(1).u32(0).wstr(L"澜舟企业云盘同步版").wstr(L"不允许拷贝目录到共享根目录")});
    // The client has finished by now. Pumping this thread's messages lets the notification get to
    // the observer before it is removed.
    platform::PumpPendingMessages();
    // The observer lives on this stack while the centre is a singleton, so it must be taken out
    // before the test ends. The centre is then shut down before its parent window goes.
    centre.RemoveObserver(&observer);
    centre.Uninit();
    platform::DestroyWindow(parent);
    ASSERT_EQ(observer.seen.size(), 1u);
    Json::Value v;
    Json::Reader().parse(observer.seen[0], v);
    // The type is the second number of the request; the first one, 1, does not appear in the
    // payload.
    EXPECT_EQ(v["type"].asInt(), 0);
    EXPECT_EQ(v["title"].asString(), "澜舟企业云盘同步版");
    EXPECT_EQ(v["msg"].asString(), "不允许拷贝目录到共享根目录");
}

}  // namespace

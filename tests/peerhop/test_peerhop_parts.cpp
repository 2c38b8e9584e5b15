// Peerhop's decisions without a network: records, the peer choice, download tokens on the test
// clock, the service's process helpers and the DiscoveryFile handler's failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "common/LanRecords.h"
#include "common/RpcFrm/RPCFramework.h"
#include "common/StrHelper.h"
#include "peerhop/CrashHander/CrashHandler.h"
#include "peerhop/Device/file_transfer_device.h"
#include "peerhop/lan_service/lan_service.h"
#include "peerhop/lan_service/upnp_manager.h"
#include "peerhop/service_process.h"
#include "peerhop/service_rpc.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "scoped_env.h"
#include "temp_dir.h"

using corvane_test::ScopedEnv;
using corvane_test::TempDir;
using platform::upnp::RemoteDevice;

// A reply is valid only in two shapes: code 0 with data, or another code with msg. Anything else
// gives false, and the code is then not looked at.
TEST(LanRecords, ReplyReaderAndWriters) {
    struct Case {
        const char* text;
        bool ok;
        int code;
    } cases[] = {
        {"{\"code\":0,\"data\":{\"url\":\"u\"}}", true, 0},
        {"{\"code\":3,\"msg\":\"file not found in db\"}", true, 3},
        {"{\"code\":0}", false, 0},          // code 0 without data
        {"{\"code\":2}", false, 0},          // failure without msg
        {"{\"msg\":\"x\"}", false, 0},       // no code
        {"", false, 0},
        {"not json", false, 0},
    };
    for (const auto& c : cases) {
        lan_reply r;
        EXPECT_EQ(c.ok, r.from_json(c.text)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.code, r.code) << c.text;
        }
    }
    EXPECT_EQ("{\"code\":2,\"msg\":\"no available devices\"}\n", lan_reply(2, "no available devices").to_json());
    // This writer puts out code and msg even when the code is 0.
    EXPECT_EQ("{\"code\":0,\"msg\":\"OK\"}\n", lan_reply(0, "OK").to_error_json());
    lan_file f;
    EXPECT_FALSE(f.from_json(""));
    // An empty object is accepted and leaves the fields at their defaults, while empty text is
    // refused.
    ASSERT_TRUE(f.from_json("{}"));
    EXPECT_EQ("", f.root_xid);
    EXPECT_EQ(0u, f.opver);
    // A member of the wrong type is not reported through the return value. It throws, so a caller
    // has to be ready for both.
    EXPECT_THROW(f.from_json("{\"xid\":\"7\"}"), Json::LogicError);
}

// The whole text has to be a number that fits 32 bits: "4x" and 99999999999 fail. A minus sign is
// accepted and wraps, so "-1" becomes 4294967295.
TEST(PeerChoice, ConnectCountText) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {{"4", true, 4}, {"+4", true, 4}, {"-1", true, 4294967295u}, {"0", true, 0},
                 {"abc", false, 0}, {"4x", false, 0}, {"", false, 0}, {"99999999999", false, 0}};
    for (const auto& c : cases) {
        std::uint32_t v = 0;
        EXPECT_EQ(c.ok, ParseConnectCount(c.text, v)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.value, v) << c.text;
        }
    }
}

namespace {

// Builds a peer as discovery would deliver it. roots is JSON text that maps a root name to its
// version, and numbers is the count of running downloads, also as text. AddService comes first
// because it declares the variables that are then set.
std::shared_ptr<RemoteDevice> Peer(const std::string& uuid, const std::string& roots, const std::string& numbers) {
    auto d = std::make_shared<RemoteDevice>(nullptr, nullptr, uuid, kTransferDeviceType, "12", "http://10.0.0.1:5/d.xml");
    d->AddService(kTransferServiceType, {"roots", "down_connect_numbers"});
    d->SetStateVariable(kTransferServiceType, "roots", roots);
    d->SetStateVariable(kTransferServiceType, "down_connect_numbers", numbers);
    return d;
}

// Turns a null result into "none", so that tests compare plain text.
std::string Chosen(lan_device_manager& list, const std::string& root, std::uint64_t opver) {
    auto d = list.find_device(root, opver);
    return d ? d->Uuid() : "none";
}

}  // namespace

// A peer qualifies when its version for the root is at least the one asked for and it serves fewer
// than five downloads. An empty count qualifies too, although ParseConnectCount refuses empty
// text.
TEST(PeerChoice, SelectionRule) {
    struct Case {
        const char* roots;
        const char* numbers;
        std::uint64_t opver;
        bool chosen;
    } cases[] = {
        {"{\"5\":10}", "", 10, true},      // equal version qualifies
        {"{\"5\":10}", "", 11, false},     // one less does not
        {"{\"5\":10}", "4", 10, true},
        {"{\"5\":10}", "5", 10, false},    // already serving 5
        {"{\"5\":10}", "-1", 10, false},   // reads as 4294967295
        {"{\"5\":10}", "many", 10, false}, // a bad count skips the peer, not the search
        {"{\"05\":10}", "", 10, false},    // the name must be the same text
        {"{\"5\":\"10\"}", "", 10, false}, // a bad version skips the peer
        {"{\"5\":-3}", "", 0, false},
        {"[1,2]", "", 0, false},
        {"", "", 0, false},
        {"{bad", "", 0, false},
    };
    for (const auto& c : cases) {
        // A new list for each row, so that an earlier peer cannot be the one chosen.
        lan_device_manager list;
        list.add_device(Peer("a", c.roots, c.numbers));
        EXPECT_EQ(c.chosen ? "a" : "none", Chosen(list, "5", c.opver)) << c.roots << " " << c.numbers;
    }
    // Among qualifying peers the smallest UUID wins; a bad peer does not stop the scan.
    lan_device_manager list;
    // Added in the order c, b, a, so picking the first one added would give c. a has the smallest
    // UUID but an unreadable count, which leaves b.
    list.add_device(Peer("c", "{\"5\":10}", "0"));
    list.add_device(Peer("b", "{\"5\":10}", "4"));
    list.add_device(Peer("a", "{\"5\":10}", "x"));
    EXPECT_EQ("b", Chosen(list, "5", 10));
    // The same UUID again replaces its entry.
    list.add_device(Peer("b", "{\"5\":9}", "0"));
    EXPECT_EQ(3u, list.size());
    EXPECT_EQ("c", Chosen(list, "5", 10));
    // Removal goes by UUID: this is a different object with empty variables. What remains is b,
    // too old, and a, with its bad count.
    list.remove_device(Peer("c", "", ""));
    EXPECT_EQ("none", Chosen(list, "5", 10));
}

TEST(DownloadTokens, RandomFormAndExpiryOnTheTestClock) {
    platform::ManualClock clock;
    // Installed before the device exists, so that all token times come from the test clock.
    platform::ScopedClock use(&clock);
    file_transfer_device device("uuid-1", "12");
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        // The path is the same each time, so the difference between tokens cannot come from it.
        const std::string t = device.make_token("/p");
        EXPECT_TRUE(std::regex_match(t, form)) << t;
        seen.insert(t);
    }
    EXPECT_EQ(64u, seen.size());
    const std::string first = device.make_token("/sync/a.txt");
    // The second token is made 300 s after the first, so that at the 600 s mark one is due and the
    // other is half way.
    clock.Advance(300 * 1000);
    const std::string second = device.make_token("/sync/a.txt");
    EXPECT_NE(first, second);
    clock.Advance(299 * 1000);  // first is 599 s old
    device.remove_expired_tokens();
    // Looking up a token does not use it up or renew it: the first one still expires one second
    // later.
    EXPECT_EQ("/sync/a.txt", device.find_token_path(first));
    clock.Advance(1000);  // 600 s
    device.remove_expired_tokens();
    EXPECT_EQ("", device.find_token_path(first));
    EXPECT_EQ("/sync/a.txt", device.find_token_path(second));
    // An unknown token and an expired one give the same empty answer.
    EXPECT_EQ("", device.find_token_path("unknown"));
}

// The first four characters of the token stay and the rest becomes dots, up to the next "&" or the
// end of the address.
TEST(DownloadTokens, LogsAndUrlsCarryNoWholeToken) {
    EXPECT_EQ("http://h:1/discovery?token=abcd...", RedactToken("http://h:1/discovery?token=abcdef01-2345"));
    EXPECT_EQ("http://h/x?a=1&token=abcd...&b=2", RedactToken("http://h/x?a=1&token=abcdefgh&b=2"));
    EXPECT_EQ("http://h/x", RedactToken("http://h/x"));
    EXPECT_EQ("http://10.1.2.3:4567/discovery?token=ab-12",
              lan_service::DownloadUrl("http://10.1.2.3:4567/uuid.xml", "ab-12"));
    // The description address supplies host and port, and its path is replaced. Port 80 is left
    // out as the default, and the token is percent-encoded.
    EXPECT_EQ("http://10.1.2.3/discovery?token=a%20b", lan_service::DownloadUrl("http://10.1.2.3:80/d.xml", "a b"));
}

// Exactly one argument after the program name is accepted, and it becomes the friendly name. The
// counts 1 and 3 lie on either side of that.
TEST(ServiceProcess, ArgumentsReasonsAndFolders) {
    std::wstring error;
    // Writable arrays, because argv holds char pointers and a string literal does not convert to
    // one.
    char prog[] = "Peerhop", word[] = "12", extra[] = "x";
    char* one[] = {prog, word};
    char* two[] = {prog, word, extra};
    EXPECT_FALSE(check_arguments(1, one, error));
    EXPECT_EQ(L"missing parameter!", error);
    EXPECT_FALSE(check_arguments(3, two, error));
    EXPECT_TRUE(check_arguments(2, one, error));
    EXPECT_EQ("12", friendly_name());

    TempDir dir("phlist");
    std::vector<std::wstring> entries;
    // An empty folder is a success with no entries, as opposed to the failure for a plain file
    // below.
    EXPECT_TRUE(list_directory(Utf8ToUnicode(dir.path()), error, entries));
    EXPECT_TRUE(entries.empty());
    corvane_test::WriteFile(dir.sub("Peerhop.log"), "a");
    corvane_test::WriteFile(dir.sub("Dump_Peerhop_x.dmp"), "b");
    corvane_test::WriteFile(dir.sub("Corvane.log"), "c");
    EXPECT_FALSE(list_directory(Utf8ToUnicode(dir.sub("Corvane.log")), error, entries));
    EXPECT_EQ(Utf8ToUnicode(dir.sub("Corvane.log")) + L" not a directory !", error);
    // Matched by file name: a folder named after Peerhop does not pull in other logs.
    TempDir named("Peerhop");
    corvane_test::WriteFile(named.sub("Corvane.log"), "c");
    corvane_test::WriteFile(named.sub("Peerhop.log.1"), "c");
    const auto files = collect_log_files(Utf8ToUnicode(named.path()));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(Utf8ToUnicode(named.sub("Peerhop.log.1")), files[0]);
    // Of the three files in dir, the log and the dump carry Peerhop in their names and Corvane.log
    // does not.
    EXPECT_EQ(2u, collect_log_files(Utf8ToUnicode(dir.path())).size());
    EXPECT_TRUE(zip_files(Utf8ToUnicode(dir.sub("r.zip")), collect_log_files(Utf8ToUnicode(dir.path()))));
    // One unreadable input fails the whole archive, and no partial file may be left behind, as the
    // last access check shows.
    EXPECT_FALSE(zip_files(Utf8ToUnicode(dir.sub("bad.zip")), {Utf8ToUnicode(dir.sub("missing"))}));
    EXPECT_EQ(0, access(dir.sub("r.zip").c_str(), F_OK));
    EXPECT_NE(0, access(dir.sub("bad.zip").c_str(), F_OK));
    EXPECT_EQ(L"", file_version(Utf8ToUnicode(dir.sub("Corvane.log"))));
}

TEST(ServiceProcess, MonitorMatchesPathAndUser) {
    sync_disk_monitor monitor;
    // The test program itself is the watched process, since it is certain to be running under this
    // user.
    monitor.set_watched(platform::ExecutablePath(), getuid());
    EXPECT_TRUE(monitor.check());
    monitor.set_watched(platform::ExecutablePath(), getuid() + 1);  // same program of another user
    EXPECT_FALSE(monitor.check());
    // wait_for_exit takes no monitor, so the failed check reaches it through state shared by the
    // process, along with the reason text.
    EXPECT_TRUE(wait_for_exit());
    EXPECT_EQ(L"sync disk not run", exit_reason_text());
    monitor.set_watched(platform::ExecutableDir() + "/Corvane", getuid());  // only the name differs
    EXPECT_FALSE(monitor.check());
    EXPECT_TRUE(wait_for_exit());
}

TEST(ServiceProcess, WorkerRunsEachPeriodAndStopsAtOnce) {
    regular_worker worker;
    std::atomic<int> runs{0};
    // The counter is atomic because the worker's thread raises it while this one reads it.
    worker.set_task([&] { ++runs; });
    const auto t0 = std::chrono::steady_clock::now();
    worker.start(1);
    // Polls for at most three seconds, so a worker that does not run fails the test and does not
    // hang it.
    while (runs == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The first run comes after a full period of one second, not at the start; 900 ms leaves some
    // tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    const auto t1 = std::chrono::steady_clock::now();
    worker.stop();
    // Stopping must break into the wait for the next period. Sleeping it out would take close to a
    // second.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
    EXPECT_EQ(1, runs.load());
}

TEST(DiscoveryHandler, FailuresOfTheCorvaneCall) {
    TempDir pipes("phpipe");
    ScopedEnv env("CORVANE_PIPE_DIR", pipes.path().c_str());
    TessaryError error;
    std::string reply;
    // The pipe folder is empty, so there is no server to reach, and the call has to fill in both
    // code and message.
    EXPECT_FALSE(local_service::rpc_call(error, "{}", reply));
    EXPECT_EQ(-2147418106, error.code);
    EXPECT_EQ(L"rpc call error", error.message);

    // Corvane answers: an empty reply, a miss, a hit.
    std::string answer;
    IRPCFrm* server = nullptr;
    ASSERT_EQ(S_OK, CRPCFramework::CreateInstance(&server));
    // Captures answer by reference, so a row changes the reply by assigning to it, without
    // registering again. The variable must therefore outlive the running server.
    server->Register(1, L"/sync/local_file_query", [&](RpcParamStream& s, void*) -> HRESULT {
        SetStreamText(s, answer);
        return 0;
    }, nullptr);
    ASSERT_EQ(S_OK, server->Start(kCorvaneLanPipeName));
    file_transfer_device device("uuid-2", "12");
    struct Case {
        std::string answer;
        bool has_result;
        int code;
        std::wstring message;
    } cases[] = {
        {"", false, 4, L"LAN_RE_PARSE_ERROR : "},
        {"{\"code\":3,\"msg\":\"file not found in db\"}", false, 3,
         L"local_service::find_file error : file not found in db"},
        {"{\"code\":0,\"data\":{\"path\":\"/s/a\"}}", true, 0, L""},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        platform::upnp::ActionCall call("DiscoveryFile", {{"params", "{\"xid\":1}"}});
        call.DeclareOut("result");
        action_handler handler(&device);
        TessaryError e;
        // The handler returns true for failures as well. They are told apart by the error's code
        // and by the missing result argument.
        EXPECT_TRUE(handler.do_handle_action(call, e));
        EXPECT_EQ(c.has_result, call.Out().count("result") == 1) << c.answer;
        EXPECT_EQ(c.code, e.code);
        EXPECT_EQ(c.message, e.message);
        if (c.has_result) {
            // The result is a token and not the path. The same device has to resolve it, which
            // shows that the handler registered it there.
            EXPECT_EQ("/s/a", device.find_token_path(call.Out().at("result")));
        }
    }
    // Stopped before it is released, and while the locals used by the handler still exist.
    server->Stop();
    server->Release();
}

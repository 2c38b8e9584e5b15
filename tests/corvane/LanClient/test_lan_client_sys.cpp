// Corvane's LAN client: its answers to Peerhop about this client's files, and the download
// runner fetching a file from a peer's Peerhop when one holds it and from the service
// otherwise, with two real Peerhops in a network namespace of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "netns_guard.h"
#include "corvane/LanClient/PeerhopClient.h"
#include "scoped_env.h"
#include "tests/corvane/TaskRunner/runner_fixture.h"
#include "tests/support/child_process.h"

using corvane_test::ScopedEnv;
using runner_test::GetFile;
using runner_test::PutFile;

namespace {

class LanClientTest : public runner_test::RunnersTest {
protected:
    void SetUp() override {
        RunnersTest::SetUp();
        ClientContext::GetInstance().set_sync_dir_root(Utf8ToUnicode(box_));
    }
    lan_file Question(const Json::Value& item) {
        lan_file f;
        f.root_xid = key_;
        f.xid = item["xid"].asUInt64();
        f.sha1 = item["sha1"].asString();
        return f;
    }
};

pid_t SpawnPeerhop(const std::string& pipes, const std::string& watched) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("CORVANE_PIPE_DIR", pipes.c_str(), 1);
        setenv("CORVANE_UPNP_IFACE", "lo", 1);
        setenv("CORVANE_PEERHOP_WATCH", watched.c_str(), 1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        execl(CORVANE_BINARY_DIR "/bin/Peerhop", CORVANE_BINARY_DIR "/bin/Peerhop", "12", nullptr);
        _exit(127);
    }
    return pid;
}

}  // namespace

TEST_F(LanClientTest, LocalFileQueryChecksRootXidAndSha1) {
    const Json::Value item = SyncedFile("/a.txt", "peer copy");
    lan_reply reply;
    ASSERT_TRUE(peerhop_server::query_local_file(Question(item), reply));
    EXPECT_EQ(0, reply.code);
    EXPECT_EQ(Local("/a.txt"), reply.data["path"].asString());

    struct Case {
        const char* what;
        std::string root;
        std::uint64_t xid;
        std::string sha1;
        bool looked_up;
    } cases[] = {
        {"unknown xid", key_, item["xid"].asUInt64() + 1000, item["sha1"].asString(), true},
        {"other sha1", key_, item["xid"].asUInt64(), std::string(40, '0'), true},
        {"unknown root", "999999", item["xid"].asUInt64(), item["sha1"].asString(), false},
        {"not a table name", key_ + " or 1=1", item["xid"].asUInt64(), item["sha1"].asString(), false},
    };
    for (const auto& c : cases) {
        lan_file f;
        f.root_xid = c.root;
        f.xid = c.xid;
        f.sha1 = c.sha1;
        lan_reply r;
        EXPECT_EQ(c.looked_up, peerhop_server::query_local_file(f, r)) << c.what;
        if (c.looked_up) {
            EXPECT_EQ("{\"code\":3,\"msg\":\"file not found in db\"}\n", r.to_json()) << c.what;
        }
    }
    // A symbolic link in the file's place is not offered.
    const Json::Value linked = SyncedFile("/b.txt", "other");
    boost::filesystem::remove(Local("/b.txt"));
    boost::filesystem::create_symlink("/etc/hostname", Local("/b.txt"));
    ASSERT_TRUE(peerhop_server::query_local_file(Question(linked), reply));
    EXPECT_EQ(3, reply.code);
    // Without Peerhop: the search refuses before the pipe.
    TessaryError error;
    lan_file f = Question(item);
    EXPECT_FALSE(peerhop_mgr::search_file(f, error, false));
    EXPECT_EQ(81000, error.code);
    EXPECT_EQ(L"las not started", error.message);
}

TEST_F(LanClientTest, DownloadComesFromAPeerWhenOneHoldsItElseFromTheService) {
    const std::string content(static_cast<std::size_t>(CDownloadFileTask::kPeerhopMinSize) + 4096, 'P');
    const Json::Value item = SyncedFile("/held.bin", content);
    const Json::Value other = ServerItem("/only-on-server.bin", false, content + "x");
    TessaryError err;
    sync_path root = account_db_test::Root(key_, Utf8ToUnicode(box_), Utf8ToUnicode(name_));
    root.opver = item["op_version"].asUInt64();
    ASSERT_TRUE(update_sync_path(root, err));

    // The stand-in Corvane both Peerhops watch, and the serving side's pipe folder and query server.
    corvane_test::TempDir a_pipes("lanA"), b_pipes("lanB");
    const std::string corvane = a_pipes.sub("Corvane");
    boost::filesystem::copy_file("/bin/sleep", corvane);
    boost::filesystem::permissions(corvane, boost::filesystem::owner_all);
    const pid_t corvane_pid = fork();
    if (corvane_pid == 0) {
        // Lives until the test ends it: a run longer than its life would end both Peerhops.
        execl(corvane.c_str(), corvane.c_str(), "3600", nullptr);
        _exit(127);
    }
    corvane_test::ChildReaper reaper;
    reaper.Add(corvane_pid);
    {
        ScopedEnv env("CORVANE_PIPE_DIR", b_pipes.path().c_str());
        ASSERT_EQ(S_OK, peerhop_server::start_rpc_server());
    }
    const pid_t asker = SpawnPeerhop(a_pipes.path(), corvane);
    const pid_t server = SpawnPeerhop(b_pipes.path(), corvane);
    reaper.Add(asker);
    reaper.Add(server);
    std::atomic<bool> started{true};
    CPeerhopEngineLink link(&started);
    link.Link();
    CRunnerSeams seams = context_->Seams();
    seams.peerhopSearch = [&link](lan_file& file, lan_error& error) { return link.Search(file, error); };
    context_->SetSeams(seams);

    // The serving side publishes its roots after a round.
    bool published = false;
    TessaryError publish_error;
    // The Peerhops start slowly on a loaded machine: a generous bound, left once published.
    for (int i = 0; i < 1200 && !published; ++i) {
        ScopedEnv env("CORVANE_PIPE_DIR", b_pipes.path().c_str());
        publish_error = TessaryError();
        published = PublishSyncRoots(publish_error);
        if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(published) << publish_error.code << " " << UnicodeToUtf8(publish_error.message);
    EXPECT_EQ("{\"" + key_ + "\":" + std::to_string(root.opver) + "}\n", SyncRootsText());

    ScopedEnv env("CORVANE_PIPE_DIR", a_pipes.path().c_str());
    // Wait until the asker has seen the server's roots.
    lan_file probe;
    probe.root_xid = key_;
    probe.xid = item["xid"].asUInt64();
    probe.sha1 = item["sha1"].asString();
    probe.opver = root.opver;
    bool found = false;
    // Discovery takes longer on a loaded machine: a generous bound, left as soon as it is found.
    for (int i = 0; i < 1200 && !found; ++i) {
        TessaryError e;
        found = peerhop_mgr::search_file(probe, e, true);
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(found);

    struct Case {
        const char* what;
        Json::Value item;
        std::string content;
        bool from_peer;
    } cases[] = {
        {"a peer holds it", item, content, true},
        {"no peer holds it", tree->Item(other["xid"].asUInt64()), content + "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rel = corvane_test::Unique("/copy") + ".bin";
        auto task = std::make_shared<CAddFile>();
        task->SetFromXFile(Item(rel), root_xid_, c.item["xid"].asUInt64(), c.item["op_version"].asInt64(), false,
                           c.item["sha1"].asString(), c.item["xsize"].asInt64(), 0, c.item["file_version"].asInt64(),
                           key_);
        const std::size_t block_calls = tree->Requests("/v2/xfile/file/download/prepare").size();
        auto runner = Runner(task);
        ASSERT_EQ(1, runner->Run()) << runner->GetResultCode();
        EXPECT_TRUE(GetFile(Local(rel)) == c.content);
        EXPECT_EQ(c.from_peer, tree->Requests("/v2/xfile/file/download/prepare").size() == block_calls);
    }

    link.Unlink();
    seams.peerhopSearch = nullptr;
    context_->SetSeams(seams);
    TessaryError e;
    EXPECT_TRUE(peerhop_server::stop_server(e));  // tells the asker to end
    int status = 0;
    for (pid_t pid : {asker, server, corvane_pid}) {
        if (pid != asker) kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
}

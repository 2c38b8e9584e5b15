// The real program made to crash in each way: one dump, a reporter that logs the crashing
// function by name, an upload only with consent, a restart with "-Restart"; SIGTERM is no crash.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using corvane_test::ScopedEnv;
using corvane_test::WaitExit;
using corvane_test::WaitFor;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

// Names of the dump files now lying beside the program. A folder that can't be opened gives an
// empty set. The tests compare two such snapshots, since dumps of other runs may be there too.
std::set<std::string> Dumps() {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(kBin.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("Dump_Corvane_", 0) == 0) names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The kernel ends each entry of /proc/<pid>/cmdline and environ with a NUL. Turning these into
// newlines lets a search match a whole entry and keeps failure messages readable: "Corvane",
// "-Restart" reads as "Corvane\n-Restart\n".
std::string ReadNul(const std::string& path) {
    std::string text = ReadAll(path);
    for (char& c : text) {
        if (c == '\0') c = '\n';
    }
    return text;
}

// A sanitizer owns the fault signals and the allocator: the program's own handling is not what
// runs there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class CrashSys : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body only. The constructor has already run, and the
        // destructor still does.
        if (kSanitized) GTEST_SKIP() << "crashes are not tested under a sanitizer";
    }

    // The variables are set before anything is spawned, so the setup tool and the program work in
    // this test's folders. dir_ has to be declared ahead of the ScopedEnv members, because their
    // initialisers call dir_.sub(). Setup runs without "--sign-in", so no session is stored for
    // the program.
    CrashSys()
        : reg_("CORVANE_REGISTRY_DIR", dir_.sub("reg").c_str()), keys_("CORVANE_KEY_DIR", dir_.sub("keys").c_str()),
          run_("CORVANE_RUNTIME_DIR", dir_.sub("run").c_str()), pipes_("CORVANE_PIPE_DIR", dir_.sub("run").c_str()),
          data_("XDG_DATA_HOME", dir_.sub("data").c_str()), tmp_("TMPDIR", dir_.sub("tmp").c_str()),
          opener_("CORVANE_OPENER", "/bin/true"), password_("CORVANE_DEMO_PASSWORD", "alice-pw") {
        ::mkdir(dir_.sub("run").c_str(), 0700);
        ::mkdir(dir_.sub("tmp").c_str(), 0700);
        int pid = -1;
        EXPECT_TRUE(platform::SpawnProcess({kBin + "corvane_demo_setup", "--server", service_.server_address(),
                                            "--domain", "corvo", "--user", "alice", "--sync-dir", dir_.sub("sync")},
                                           &pid));
        EXPECT_EQ(WaitExit(pid, 30000), 0);
        // Taken after setup and before the test body: whatever is here now is neither counted by
        // NewDumps() nor deleted by the destructor.
        before_ = Dumps();
    }
    ~CrashSys() override {
        // Done in the destructor's body, while dir_ still exists: Restarts() recognises the
        // processes by its path.
        KillRestarts();
        for (const std::string& name : Dumps()) {
            if (!before_.count(name)) ::unlink((kBin + name).c_str());
        }
    }

    // Runs the program made to crash; its exit code.
    int Crash(const std::string& kind, const std::string& answer) {
        // Both variables last only for this call, which covers the spawn and the wait. A program
        // that the test starts outside Crash() is not told by them to crash.
        ScopedEnv crash("CORVANE_CRASH_TEST", kind.c_str());
        ScopedEnv reply("CORVANE_CRASH_ANSWER", answer.c_str());
        int pid = -1;
        EXPECT_TRUE(platform::SpawnProcess({kBin + "Corvane"}, &pid));
        return WaitExit(pid, 60000);
    }

    std::vector<std::string> NewDumps() const {
        std::vector<std::string> fresh;
        for (const std::string& name : Dumps()) {
            if (!before_.count(name)) fresh.push_back(name);
        }
        return fresh;
    }

    // The restarted programs of this test (same runtime folder), with their command lines.
    std::vector<std::pair<int, std::string>> Restarts() const {
        std::vector<std::pair<int, std::string>> found;
        // A command line with "-Restart" could belong to another test running at the same time, so
        // the environment must name this test's folder too. The newline added in the search makes
        // it match the whole value: ".../run" does not match ".../run2". A process that ends
        // during the scan reads as empty text and is passed over.
        const std::string marker = "CORVANE_RUNTIME_DIR=" + dir_.sub("run");
        for (int pid : platform::ListProcessIds()) {
            const std::string base = "/proc/" + std::to_string(pid);
            const std::string cmd = ReadNul(base + "/cmdline");
            if (cmd.find("-Restart") == std::string::npos) continue;
            if (ReadNul(base + "/environ").find(marker + "\n") == std::string::npos) continue;
            found.emplace_back(pid, cmd);
        }
        return found;
    }
    void KillRestarts() {
        for (const auto& p : Restarts()) ::kill(p.first, SIGKILL);
    }
    std::string Uploads() const { return service_.Get("/_admin/uploads").body; }

    corvane_test::StandInService service_;
    corvane_test::TempDir dir_{"crash_sys"};
    ScopedEnv reg_, keys_, run_, pipes_, data_, tmp_, opener_, password_;
    std::set<std::string> before_;
};

TEST_F(CrashSys, EachWayOfCrashingLeavesOneDumpAndASymbolisedReportWithoutConsentNothingIsSent) {
    struct Case {
        const char* kind;
        const char* frame;  // a function of the crashing thread the reporter must name
    } cases[] = {{"null", "WriteThroughNull"},    {"abort", "CrashForTest"}, {"terminate", "CrashForTest"},
                 {"alloc", "CrashForTest"},       {"thread", "WriteThroughNull"}, {"handler", "WriteThroughNull"}};
    const std::string log = kBin + "LogZOzada/Corvane.log";
    for (const Case& c : cases) {
        // The log grows from case to case. Its size before the crash marks where this case's text
        // starts, so a function named by an earlier case can't satisfy the checks below. A log
        // that does not exist yet counts as size 0.
        const std::size_t log_size = ReadAll(log).size();
        EXPECT_EQ(Crash(c.kind, "ok,send=0,restart=0"), 1) << c.kind;
        const std::vector<std::string> dumps = NewDumps();
        // Exactly one holds for each case because the loop removes the dump at its end; without
        // that the second case would find two.
        ASSERT_EQ(dumps.size(), 1u) << c.kind;
        EXPECT_EQ(ReadAll(kBin + dumps[0]).rfind("CORVANE-DUMP 1\n", 0), 0u) << c.kind;
        const std::string written = ReadAll(log).substr(log_size);
        EXPECT_NE(written.find("Dmp log:\nModule="), std::string::npos) << c.kind << written;
        const std::size_t stack = written.find("崩溃线程调用栈:");
        ASSERT_NE(stack, std::string::npos) << c.kind;
        // The search starts at the call stack's heading, so the function's name elsewhere in the
        // report does not count.
        EXPECT_NE(written.find(c.frame, stack), std::string::npos) << c.kind << written.substr(stack, 3000);
        ::unlink((kBin + dumps[0]).c_str());
    }
    EXPECT_NE(ReadAll(log).find("Code=c0000005\nDescription=EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
    // No consent: no upload, no restart.
    EXPECT_EQ(corvane_test::JsonIntMember(Uploads(), "id"), -1) << Uploads();
    // An empty JSON array means that the service recorded no request for this path.
    EXPECT_EQ(service_.Requests("/checkup"), "[]");
    EXPECT_TRUE(Restarts().empty());
}

TEST_F(CrashSys, WithConsentTheReportIsUploadedWithoutTokenAndTheProgramRestarts) {
    EXPECT_EQ(Crash("null", "ok,send=1,restart=1,contact=qq 12345"), 1);
    const std::string requests = service_.Requests("/checkup");
    ASSERT_NE(requests, "[]");
    EXPECT_NE(requests.find("\"agent\""), std::string::npos) << requests;
    EXPECT_EQ(requests.find("X-Auth-Token"), std::string::npos) << requests;
    const std::string uploads = Uploads();
    // The same lookup gives -1 in the test without consent. Here a positive id is needed, as it
    // forms the address from which the archive is fetched back.
    const long long id = corvane_test::JsonIntMember(uploads, "id");
    ASSERT_GT(id, 0) << uploads;
    const std::string zip = dir_.sub("report.zip");
    { std::ofstream(zip, std::ios::binary) << service_.Get("/_admin/uploads/" + std::to_string(id) + "/content").body; }
    int pid = -1;
    // "unzip -Z1" prints one entry name per line. SpawnProcess takes a plain argument list, so a
    // shell is needed for the redirection into a file.
    ASSERT_TRUE(platform::SpawnProcess({"/bin/sh", "-c", "unzip -Z1 '" + zip + "' > '" + zip + ".txt'"}, &pid));
    ASSERT_EQ(WaitExit(pid, 10000), 0);
    const std::string entries = ReadAll(zip + ".txt");
    EXPECT_NE(entries.find("Dump_Corvane_"), std::string::npos) << entries;
    EXPECT_NE(entries.find("Corvane.log"), std::string::npos) << entries;
    EXPECT_NE(entries.find("_userDesc.txt"), std::string::npos) << entries;
    // The description and the archive are gone from the temporary folder.
    EXPECT_TRUE(ReadAll(dir_.sub("tmp")).empty());
    // The restarted program may appear after the crashed one has ended, hence the wait.
    ASSERT_TRUE(WaitFor([&] { return !Restarts().empty(); }, 10000));
    // The newline after "-Restart" makes this the whole argument, directly after the program's
    // path; "-RestartNormal" would not match.
    EXPECT_NE(Restarts()[0].second.find("Corvane\n-Restart\n"), std::string::npos) << Restarts()[0].second;
}

TEST_F(CrashSys, SigtermEndsTheProgramWithoutADump) {
    int pid = -1;
    ASSERT_TRUE(platform::SpawnProcess({kBin + "Corvane"}, &pid));
    // SIGTERM is asked for once the program catches it (bit 15 of SigCgt); its start is slow on
    // a loaded machine.
    const bool catches = WaitFor(
        [&] {
            const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
            // The label with its tab is 8 characters long, and the mask after it has 16 hex
            // digits. Signal n is bit n-1, so SIGTERM (15) is 1 << 14, or 0x4000. A process that
            // is gone gives no such line and counts as not catching.
            const std::size_t at = status.find("SigCgt:\t");
            return at != std::string::npos &&
                   (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
        },
        60000);
    if (!catches) {
        // Not left running: it would hold the test's output open.
        ::kill(pid, SIGKILL);
        WaitExit(pid, 30000);
    }
    // Asserted only after the clean-up above, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(catches) << "the program never caught SIGTERM";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 30000), 0);
    EXPECT_TRUE(NewDumps().empty());
}

}  // namespace

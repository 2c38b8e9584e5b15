// A Peerhop that crashes writes its dump and ends with code 1 without uploading; the next start
// sends the report (its own logs only, no auth header) to the stand-in's "/checkup", once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "netns_guard.h"
#include "peerhop/CrashHander/CrashHandler.h"
#include "platform/registry.h"
#include "peerhop_rig.h"
#include "service_fixture.h"

using namespace corvane_test;

namespace {

// Any failure of stat reads as missing, not just an absent file.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(CrashReportTarget, CarriesServiceNameAndMac) {
    EXPECT_EQ("http://h:1/checkup?u=Peerhop&agent=0A-1B-2C-3D-4E-5F",
              crash_report_target("http://h:1/checkup", "0A-1B-2C-3D-4E-5F"));
    // An unknown MAC leaves the agent parameter in place with an empty value.
    EXPECT_EQ("http://h:1/checkup?u=Peerhop&agent=", crash_report_target("http://h:1/checkup", ""));
}

// Three starts share one log folder: the first crashes, the second uploads, the third must stay
// silent. The order matters, since each start works on what the one before left on disk.
TEST(PeerhopCrashReport, NextStartUploadsOwnLogsOnce) {
    StandInService service;
    // Every path here contains "Peerhop": only file names may decide what is packed.
    TempDir dir("Peerhop");
    const std::string program = dir.path() + "/Peerhop";
    const std::string logs = dir.path() + "/LogZOzada/";
    // The program is copied so that its log folder lies inside the test's directory. other.log is
    // put there as the file that must not be packed, and a copy of sleep plays Corvane.
    ASSERT_EQ("", Sh("cp '" CORVANE_BINARY_DIR "/bin/Peerhop' '" + program + "' && mkdir -p '" + logs + "' '" + dir.sub("reg") +
                     "' && echo other > '" + logs + "other.log' && cp /bin/sleep '" + dir.path() +
                     "/Corvane' 2>&1"));
    platform::registry::Store store(dir.sub("reg") + "/registry.dat");
    // The report address has to be in the registry before the program starts and reads it.
    ASSERT_EQ(0u, store.CreateKey(PEERHOP_SETTINGS_KEY));
    ASSERT_EQ(0u, store.SetString(PEERHOP_SETTINGS_KEY, PEERHOP_CRASH_REPORT_URL_VALUE,
                                  L"http://127.0.0.1:" + std::to_wstring(service.http_port()) + L"/checkup"));
    // Peerhop is told to watch this path, so the process must be running first. Its 60 seconds
    // outlast the waits below, which add up to about 36 at worst.
    const pid_t corvane = Spawn({dir.path() + "/Corvane", "60"}, {});
    const std::vector<std::pair<std::string, std::string>> env{{"CORVANE_PIPE_DIR", dir.sub("pipes")},
                                                               {"CORVANE_REGISTRY_DIR", dir.sub("reg")},
                                                               {"CORVANE_UPNP_IFACE", "lo"},
                                                               {"CORVANE_PEERHOP_WATCH", dir.path() + "/Corvane"},
                                                               {"LD_LIBRARY_PATH", CORVANE_BINARY_DIR "/bin"}};
    auto uploads = [&] { return service.Get("/_admin/uploads").body; };

    pid_t pid = Spawn({program, "word"}, env);
    // Waits for the log line so that the signal does not hit a process that is still setting up.
    ASSERT_TRUE(WaitFor([&] { return Sh("cat '" + logs + "Peerhop.log' 2>/dev/null").find("app start") !=
                                     std::string::npos; }, 5000));
    kill(pid, SIGSEGV);
    int status = 0;
    ASSERT_TRUE(WaitExit(pid, 5000, &status));
    // A normal exit with code 1 proves that the handler ran; an unhandled SIGSEGV would make
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE("", Sh("ls '" + logs + "' | grep '^Dump_Peerhop_'"));
    EXPECT_EQ(std::string::npos, uploads().find("Peerhop")) << "the crashed process uploaded";

    pid = Spawn({program, "word"}, env);
    ASSERT_TRUE(WaitFor([&] { return uploads().find("\"user_param\":\"Peerhop\"") != std::string::npos; }, 8000))
        << uploads();
    // The upload can be visible before the sender has finished. The marker is awaited so that the
    // checks below see the final state.
    ASSERT_TRUE(WaitFor([&] { return Exists(logs + "report_sent"); }, 3000));
    const std::string requests = service.Requests("/checkup");
    EXPECT_EQ(std::string::npos, requests.find("X-Auth-Token")) << requests;
    EXPECT_NE(std::string::npos, requests.find("?u=Peerhop&agent=")) << requests;
    const std::string zip = dir.path() + "/got.zip";
    {
        // The temporary stream closes at the end of this statement, so the archive is complete
        // before Python opens it.
        std::ofstream(zip, std::ios::binary) << service.Get("/_admin/uploads/1/content").body;
    }
    const std::string names = Sh("python3 -c 'import sys,zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
                                 zip + "'");
    // The quotes come from Python's list output and make this match a whole name; the dump below
    // is matched by its beginning.
    EXPECT_NE(std::string::npos, names.find("'Peerhop.log'")) << names;
    EXPECT_NE(std::string::npos, names.find("'Dump_Peerhop_")) << names;
    EXPECT_EQ(std::string::npos, names.find("other.log")) << names;
    EXPECT_EQ("", Sh("ls '" + logs + "' | grep 'PeerhopReport.zip'")) << "the archive is kept";
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitExit(pid, 5000, &status));

    // A start without a new crash sends nothing.
    pid = Spawn({program, "word"}, env);
    // The log is appended to across starts, so three lines mean the crashed run, the uploading run
    // and this one.
    ASSERT_TRUE(WaitFor([&] { return Sh("grep -c 'app start' '" + logs + "Peerhop.log'") == "3\n"; }, 5000));
    // Nothing marks an upload that does not happen, so the test gives an unwanted one a moment to
    // show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitExit(pid, 5000, &status));
    // A second upload would carry id 2; it is searched for with and without the space after the
    // colon.
    EXPECT_EQ(std::string::npos, uploads().find("\"id\": 2")) << uploads();
    EXPECT_EQ(std::string::npos, uploads().find("\"id\":2")) << uploads();
    kill(corvane, SIGKILL);
    // Reaps the killed child so that no zombie is left.
    waitpid(corvane, &status, 0);
}

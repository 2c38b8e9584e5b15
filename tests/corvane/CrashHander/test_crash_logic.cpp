// The crash report's decisions and archives without a crash: exception descriptions, the dump
// reader, the report's context and address, the gathered files and the log export's archive.
#include <gtest/gtest.h>

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/StrHelper.h"
#include "corvane/CrashHander/CrashHandler.h"
#include "corvane/CrashHander/CrashReportDlg.h"
#include "corvane/CrashHander/CrashReporter.h"
#include "corvane/CrashHander/ExportLogTask.h"
#include "corvane/CrashHander/LogArchive.h"
#include "tests/corvane/ui/form_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

TEST(CrashDescription, CodesOfSignalsAndTheirNames) {
    // The si_code separates causes within one signal: SIGFPE gives c0000094 for an integer
    // division by zero and c0000091 for a floating-point overflow. text holds only the middle two
    // lines; the module and address lines are the same for each row and are added in the
    // comparison.
    struct Case {
        int sig;
        int si_code;
        const char* text;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, "Code=c0000005\nDescription=EXCEPTION_ACCESS_VIOLATION\n"},
        {SIGFPE, FPE_INTDIV, "Code=c0000094\nDescription=EXCEPTION_INT_DIVIDE_BY_ZERO\n"},
        {SIGFPE, FPE_FLTOVF, "Code=c0000091\nDescription=EXCEPTION_FLT_OVERFLOW \n"},
        {SIGBUS, BUS_ADRALN, "Code=80000002\nDescription=EXCEPTION_DATATYPE_MISALIGNMENT\n"},
        {SIGBUS, BUS_ADRERR, "Code=c0000006\nDescription=EXCEPTION_IN_PAGE_ERROR\n"},
        {SIGILL, ILL_PRVOPC, "Code=c0000096\nDescription=EXCEPTION_PRIV_INSTRUCTION\n"},
        {SIGILL, ILL_ILLOPC, "Code=c000001d\nDescription=EXCEPTION_ILLEGAL_INSTRUCTION\n"},
        {SIGABRT, 0, "Code=0\nDescription=EXCEPTION_UNKNOWN\n"},
    };
    for (const Case& c : cases) {
        CrashExceptionRecord record;
        record.code = CCrashHandler::CodeOfSignal(c.sig, c.si_code);
        record.address = 0x4a3f10;
        const std::string text = ToUtf8(CCrashHandler::DescribeException(record, L"/opt/程序/Corvane"));
        // The whole text is compared, so the address must be in lower-case hex without 0x and
        // without a newline after it.
        EXPECT_EQ(text, "Module=/opt/程序/Corvane\n" + std::string(c.text) + "Adddress=4a3f10") << c.sig;
    }
    // Asked by number, because no signal in the table leads to this code. A number without a name
    // gets the same text as SIGABRT above.
    EXPECT_STREQ(CCrashHandler::ExceptionName(0xC00000FDu), "EXCEPTION_STACK_OVERFLOW");
    EXPECT_STREQ(CCrashHandler::ExceptionName(0x12345678u), "EXCEPTION_UNKNOWN");
}

TEST(CrashDump, HeaderAndStackAreRead) {
    ParsedDump dump;
    // The handler, signal, code and address come from the head of the dump, and the stack from the
    // lines between "stack:" and "maps:". The register value and the map line must not end up in
    // the stack list, which keeps its order.
    ASSERT_TRUE(ParseDump("CORVANE-DUMP 1\npid: 12\nhandler: CCrashHandler::SigsegvHandler\nsignal: 11\n"
                          "code: 0xc0000005\naddress: 0x401a2b\nregisters:\nrip 0x401a2b\nstack:\n0x401a2b\n"
                          "0x7f0001\nmaps:\n00400000-00401000 r-xp 0 08:01 1 /x\nend\n",
                          &dump));
    EXPECT_EQ(dump.handler, "CCrashHandler::SigsegvHandler");
    EXPECT_EQ(dump.signal, 11);
    EXPECT_EQ(dump.code, 0xC0000005u);
    EXPECT_EQ(dump.address, 0x401a2bu);
    EXPECT_EQ(dump.stack, (std::vector<std::uintptr_t>{0x401a2b, 0x7f0001}));
    // A text that does not start with the dump's own header line is refused.
    EXPECT_FALSE(ParseDump("MDMP....", &dump));
}

// Gives an address inside the calling function. It must not be inlined: the return address would
// then be that of the caller's own caller, and the test below would look for its name in the wrong
// frame.
__attribute__((noinline)) std::uintptr_t HereAddress() {
    return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

TEST(CrashDump, FramesOfALiveProcessAreNamed) {
    // Address 0 belongs to no function but still has to take a place in the result, so that
    // frames[1] matches the second address. The file name checked below needs debug information in
    // the test program.
    const std::vector<std::string> frames = SymbolizeFrames(static_cast<int>(::getpid()), {0, HereAddress()});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NE(frames[1].find("FramesOfALiveProcessAreNamed"), std::string::npos) << frames[1];
    EXPECT_NE(frames[1].find("test_crash_logic.cpp:"), std::string::npos) << frames[1];
}

TEST(CrashReportContext, SurvivesTheTripAndTheAddressIsEscaped) {
    CrashReportContext c;
    // The values carry characters with a meaning in an address. Unescaped, the & would begin a
    // second agent parameter and the # in the device id would cut off the rest as a fragment.
    c.user_name = "张 三&agent=x";
    c.user_id = "42";
    c.domain_ident = "corvo";
    c.device_id = "dev#1";
    c.version = "1.0.0";
    c.endpoint = "https://h:8443/checkup";
    const CrashReportContext back = CrashReportContext::Decode(c.Encode());
    EXPECT_EQ(back.user_name, c.user_name);
    EXPECT_EQ(back.device_id, c.device_id);
    EXPECT_EQ(back.endpoint, c.endpoint);
    EXPECT_EQ(back.user_id, "42");
    // Only the user name and the device id go into the address. They are escaped as UTF-8 bytes,
    // and a space becomes %20, not a plus sign.
    EXPECT_EQ(CCrashReportDlg::ReportUrl(c),
              "https://h:8443/checkup?u=%E5%BC%A0%20%E4%B8%89%26agent%3Dx&agent=dev%231");
}

// A program folder with logs, rolled logs and dumps.
struct ProgramFolder {
    // Must stay above root, which is initialised from it. The slash at the end of root matters, as
    // file names are appended directly.
    TempDir dir{"crash_files"};
    std::string root = dir.path() + "/";
    ProgramFolder() {
        WriteFile(root + "LogZOzada/Corvane.log", "common\n");
        WriteFile(root + "LogZOzada/Corvane_db.log", "db\n");
        // Eight rolled logs are more than the 1 or 7 the tests below ask for, so the limit shows
        // in the result.
        for (int i = 1; i <= 8; ++i) WriteFile(root + "LogZOzada/Corvane.log." + std::to_string(i), "old\n");
        // Neither a log nor a dump by name; no expected list contains it.
        WriteFile(root + "LogZOzada/notes.txt", "x");
        WriteFile(root + "Dump_Corvane_2026-01-01 10-00-00.dmp", "CORVANE-DUMP 1\n");
    }
};

std::vector<std::string> Names(const std::vector<std::wstring>& files) {
    std::vector<std::string> names;
    // Without a slash, find_last_of returns npos, and npos + 1 is 0, so the whole name is kept.
    for (const auto& f : files) names.push_back(ToUtf8(f.substr(f.find_last_of(L'/') + 1)));
    return names;
}

// Sorts the half-open range from..to of its own copy. The vector must have at least `to` elements.
std::vector<std::string> Sorted(std::vector<std::string> v, std::size_t from, std::size_t to) {
    std::sort(v.begin() + from, v.begin() + to);
    return v;
}

TEST(CrashFiles, LogsThenRolledLogsThenDumps) {
    ProgramFolder p;
    const std::vector<std::string> report = Names(log_archive::GatherFiles(FromUtf8(p.root), 1));
    // Only the two current logs are sorted, as their order among themselves is left open; the
    // places of the rolled log and the dump are checked as they come.
    EXPECT_EQ(Sorted(report, 0, 2), (std::vector<std::string>{"Corvane.log", "Corvane_db.log", "Corvane.log.1",
                                                              "Dump_Corvane_2026-01-01 10-00-00.dmp"}));
    const std::vector<std::string> exported = Names(log_archive::GatherFiles(FromUtf8(p.root), 7));
    ASSERT_EQ(exported.size(), 10u);
    // Places 0 and 1 belong to the current logs, so Corvane.log.1 is at 2 and Corvane.log.7 at 8.
    // With the dump that makes ten.
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(exported[1 + i], "Corvane.log." + std::to_string(i));
    EXPECT_EQ(exported.back(), "Dump_Corvane_2026-01-01 10-00-00.dmp");
}

// Lists the archive's entry names, one on each line and sorted. The list is written next to the
// archive, so the folder then holds one file more. The single quotes let a path contain spaces,
// but not a single quote.
std::string Listing(const std::string& zip) {
    const std::string out = zip + ".list";
    const std::string command = "unzip -Z1 '" + zip + "' | sort > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return ReadFile(out);
}

TEST(LogExport, ArchiveHoldsEveryLogAndDumpAndReplacesTheTarget) {
    ProgramFolder p;
    const std::string target = p.dir.sub("out/日志.zip");
    // The old content is no zip archive, so the export has to replace the file instead of adding
    // entries to it.
    WriteFile(target, "the user's old file");
    CExportLogTask task(FromUtf8(p.root));
    task.SetTarget(FromUtf8(target));
    EXPECT_EQ(task.Run(), 1);
    EXPECT_EQ(Listing(target),
              "Corvane.log\nCorvane.log.1\nCorvane.log.2\nCorvane.log.3\nCorvane.log.4\nCorvane.log.5\nCorvane.log.6\n"
              "Corvane.log.7\nCorvane_db.log\nDump_Corvane_2026-01-01 10-00-00.dmp\n");
    // No copies or partial files are left behind.
    EXPECT_EQ(std::system(("test $(ls -A '" + p.root + "LogZOzada' | wc -l) -eq 11").c_str()), 0);
    // Two files are expected here: the archive and the list that Listing wrote. The log folder
    // keeps its eleven: two current logs, eight rolled ones and notes.txt.
    EXPECT_EQ(std::system(("test $(ls -A '" + p.dir.sub("out") + "' | wc -l) -eq 2").c_str()), 0);
}

TEST(LogExport, AFullDiskKeepsTheExistingTargetAndReportsTheError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a small file system";
    ProgramFolder p;
    // Bytes that do not compress.
    std::string noise(1 << 20, '\0');
    // A small xorshift generator with a fixed seed, so each run gets the same bytes. The seed must
    // not be 0, since the shifts would then give 0 forever. The result is 1 MiB, far more than 64
    // KiB even after compression.
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    WriteFile(p.root + "LogZOzada/big.log", noise);
    const std::string out = p.dir.sub("out");
    ::mkdir(out.c_str(), 0700);
    // The target's folder is a 64 KiB file system of a child process's own.
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: first a mount namespace of its own, then private mounts so that
        // nothing spreads outside, and only then the small file system. Exit code 2 tells the
        // parent that the system does not allow this.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(2);
        const std::string target = out + "/logs.zip";
        // Written after the mount, which would otherwise hide it.
        WriteFile(target, "the user's old file");
        std::string reported;
        CExportLogTask task(FromUtf8(p.root), [&](const std::string& error) { reported = error; });
        task.SetTarget(FromUtf8(target));
        const int result = task.Run();
        // The child's verdict travels in its exit code, because a failed EXPECT there would not be
        // counted in the parent. The old file must be intact, with no partial archive beside it.
        // _exit skips destructors and exit handlers, which belong to the parent's run.
        const bool kept = ReadFile(target) == "the user's old file";
        const bool alone = std::system(("test $(ls -A '" + out + "' | wc -l) -eq 1").c_str()) == 0;
        ::_exit(result == 0 && !reported.empty() && kept && alone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit, so a child ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LogExport, CancelledChoiceWritesNothing) {
    ProgramFolder p;
    corvane_test::UseProgramSkin();
    // Plays a user who closes the save dialog: it returns false and leaves the path unset. rfind
    // with position 0 tests whether the proposed name starts with the given text.
    CExportLogTask::SetSaveFileAsker([](const std::wstring& title, const std::wstring& proposed, std::wstring*) {
        EXPECT_EQ(proposed.rfind(L"澜舟企业云盘日志(", 0), 0u);
        return false;
    });
    CExportLogTask task(FromUtf8(p.root));
    EXPECT_FALSE(task.AskTarget());
    // With no target chosen, the run ends with 0, the same result as the failed export above.
    EXPECT_EQ(task.Run(), 0);
    // The asker is shared by all tasks, so it is taken out again for the tests that follow.
    CExportLogTask::SetSaveFileAsker(nullptr);
}

}  // namespace

/*
 * Writes through the logging entry points and reads the files back to check where each line lands
 * and how it looks. A global environment loads a copy of a shared library from a temporary folder
 * and binds log kinds to files before the first test. The tests share those bindings and files for
 * the whole run, so most search for a marker of their own instead of expecting an empty file.
 * Since files are read straight after a write, a line must have reached the file when the call
 * returns.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/LogTools.h"
#include "platform/errors.h"
#include "platform/module.h"
#include "tests/support/temp_dir.h"
#include "platform/folders.h"

namespace fs = boost::filesystem;

namespace reporting {
// Each method returns the line its macro stands on, computed as one less than the line of the
// return statement. Nothing may be put between the two, not even a comment or a blank line, or the
// line number expected by the report tests goes wrong. The namespace has a name so that the
// reported method reads reporting::Reporter::Fail.
struct Reporter {
    static int Fail(const std::string& message) {
        LOG_ERROR_REPORT_A(message);
        return __LINE__ - 1;
    }
    static int FailW(const std::wstring& message) {
        LOG_ERROR_REPORT_W(message);
        return __LINE__ - 1;
    }
    // The condition is passed as text and isn't evaluated here.
    static int CheckFailed(const std::string& message) {
        LOG_CHECK_FAILED_A("lResult == ERROR_SUCCESS", message);
        return __LINE__ - 1;
    }
};
}  // namespace reporting

namespace {

// A shared object copied into a private folder and loaded from there, so that logs placed
// "beside the module" land in that folder.
const char kModuleName[] = "libzqlogmod.so";

struct LogWorld {
    corvane_test::TempDir dir{"logtools"};
    std::string module_dir;   // folder of the loaded copy, with "/"
    std::string program_dir;  // folder of this test program, with "/"
    std::string nomod_name;   // unique per process: tests may run in parallel
    void* module = nullptr;
};

// Null before SetUp and after TearDown, so the path helpers below may be called from test bodies
// but not from static initialisers.
LogWorld* g_world = nullptr;

std::string LogDirOfModule() { return g_world->module_dir + "LogZOzada/"; }
std::string LogDirOfProgram() { return g_world->program_dir + "LogZOzada/"; }

std::string Read(const std::string& path) { return corvane_test::ReadFile(path); }

// Unique text for one check, so that lines of other runs never match.
std::string Marker(const char* tag) {
    // The process id keeps parallel runs apart and the counter keeps calls within one run apart,
    // as in name-4242-1 and then level-4242-2.
    static int n = 0;
    return std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_world = new LogWorld;
        g_world->module_dir = g_world->dir.path() + "/";
        g_world->program_dir = platform::ExecutableDir();
        g_world->nomod_name = "h1nomod_" + std::to_string(getpid());
        const std::string copy = g_world->module_dir + kModuleName;
        // Any loadable library will do here, since none of its functions are called; what matters
        // is the folder it is loaded from.
        ASSERT_EQ(0, platform::CopyFileBytes("/lib/x86_64-linux-gnu/libutil.so.1", copy, true));
        // The full path makes dlopen load this copy instead of searching the system's library
        // folders.
        g_world->module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(g_world->module, nullptr) << dlerror();

        const std::wstring module = AnsiToUnicode(kModuleName);
        // The calls cover the naming rules: a name with an extension is used as it is, a bare name
        // gets a prefix and .log, an empty one falls back to the module's name, and a module that
        // isn't loaded sends the file to the program's folder. They come after dlopen because the
        // target folder is that of the loaded module.
        LogTools::InitLog(L"Vaultlink.log", module, 0);
        LogTools::InitLog(L"abc", module, 1);
        LogTools::InitLog(L"", module, 2);
        LogTools::InitLog(AnsiToUnicode(g_world->nomod_name), L"NoSuchModule.so", 3);
        // kind 4 is left to its default set-up on first write
        LogTools::InitLog(L"roll.log", module, 5);
        LogTools::InitLog(L"sub\\inner.log", module, 6);
    }
    void TearDown() override {
        boost::system::error_code ec;
        // This log sits in the program's folder, outside the temporary one, so it has to be
        // removed by hand. The error_code overloads keep a missing file, or a folder that still
        // holds other logs, from throwing.
        fs::remove(LogDirOfProgram() + "LogZOzada_" + g_world->nomod_name + ".log", ec);
        fs::remove(LogDirOfProgram(), ec);  // only when empty
        // The loaded copy and its logs go with the temporary folder.
        if (g_world->module) dlclose(g_world->module);
        // This also destroys the TempDir, so the library is closed first.
        delete g_world;
        g_world = nullptr;
    }
};

// The variable exists for its initialiser, which registers the environment before the tests are
// run. GoogleTest takes ownership of the object and deletes it.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

TEST(LogToolsInit, FileNamesFollowTheNameRules) {
    struct Case {
        LOG_TYPE_KEY kind;
        std::string path;
    };
    // Kind 2 was given an empty name, so libzqlogmod.so loses its extension and becomes
    // LogZOzada_libzqlogmod.log. Kind 6 has a folder in its name, which ends up below the log
    // folder.
    const Case cases[] = {
        {0, LogDirOfModule() + "Vaultlink.log"},
        {1, LogDirOfModule() + "LogZOzada_abc.log"},
        {2, LogDirOfModule() + "LogZOzada_libzqlogmod.log"},
        {3, LogDirOfProgram() + "LogZOzada_" + g_world->nomod_name + ".log"},
        {5, LogDirOfModule() + "roll.log"},
        {6, LogDirOfModule() + "sub/inner.log"},  // "\\" comes out as "/"
    };
    for (const Case& c : cases) {
        const std::string m = Marker("name");
        LogTools::WriteTypeLogA(c.kind, "%s", m.c_str());
        EXPECT_NE(Read(c.path).find(m), std::string::npos) << c.kind << " " << c.path;
    }
}

TEST(LogToolsInit, UnsetKindGetsTheProgramsDefaultFileOnFirstWrite) {
    const std::string m = Marker("default");
    // No InitLog call binds kind 4; the first write does. The check doesn't depend on test order,
    // since later writes go to the same file.
    LogTools::WriteTypeLogA(4, "%s", m.c_str());
    const std::string path = LogDirOfProgram() + "LogZOzada_" + platform::ExecutableFileName() + ".log";
    EXPECT_NE(Read(path).find(m), std::string::npos) << path;
}

TEST(LogToolsInit, SecondInitForAKindChangesNothing) {
    // Kind 0 is already bound to Vaultlink.log, so the new name is ignored without even creating a
    // file, and WriteLogA, which writes to that kind, keeps going to the first one.
    LogTools::InitLog(L"other.log", AnsiToUnicode(kModuleName), 0);
    const std::string m = Marker("second");
    LogTools::WriteLogA("%s", m.c_str());
    EXPECT_FALSE(fs::exists(LogDirOfModule() + "other.log"));
    EXPECT_NE(Read(LogDirOfModule() + "Vaultlink.log").find(m), std::string::npos);
}

TEST(LogToolsKinds, NamesAndUnknownKindsUseTheCommonLog) {
    const std::vector<std::wstring> names = {L"Common_log",       L"Db_log",           L"task_log",
                                             L"task_error_log",   L"local_change_log", L"change_filter_log",
                                             L"push_status_log"};
    // The kind is the index into the names, so their order here is part of the rule. The two
    // numbers tried outside the range, 9 and -1, fall back to the name of kind 0.
    for (int kind = 0; kind < 7; ++kind) EXPECT_EQ(LogTools::GetLogTypeKeyName(kind), names[kind]);
    EXPECT_EQ(LogTools::GetLogTypeKeyName(9), L"Common_log");
    EXPECT_EQ(LogTools::GetLogTypeKeyName(-1), L"Common_log");

    const std::string m = Marker("kind9");
    LogTools::WriteTypeLogA(9, "%s", m.c_str());
    EXPECT_NE(Read(LogDirOfModule() + "Vaultlink.log").find(m), std::string::npos);
    // kind 9 brings no second file to the common logger
    const std::string program_default = LogDirOfProgram() + "LogZOzada_" + platform::ExecutableFileName() + ".log";
    EXPECT_EQ(Read(program_default).find(m), std::string::npos);
}

TEST(LogToolsWrite, LevelsZeroToFiveAreWrittenOthersNot) {
    const std::string file = LogDirOfModule() + "LogZOzada_abc.log";
    for (int level : {0, 1, 2, 3, 4, 5}) {
        const std::string m = Marker("level");
        LogTools::WriteZOzadaLog(m, level, 1);
        EXPECT_NE(Read(file).find(m), std::string::npos) << level;
    }
    // 6 and -1 lie just outside the accepted range; such a line is dropped, not written at a
    // nearby level.
    for (int level : {6, -1}) {
        const std::string m = Marker("skip");
        LogTools::WriteZOzadaLog(m, level, 1);
        EXPECT_EQ(Read(file).find(m), std::string::npos) << level;
    }
}

TEST(LogToolsWrite, LineIsLocalTimeWithMillisecondsTwoBlanksDashBlankText) {
    const std::string m = Marker("line");
    LogTools::WriteZOzadaLog("同步盘 " + m, 2, 1);
    const std::string content = Read(LogDirOfModule() + "LogZOzada_abc.log");
    // The marker holds letters, digits and hyphens, so it can go into the pattern without
    // escaping. The leading alternative ties the timestamp to the start of a line.
    const std::regex line("(^|\n)\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  - 同步盘 " + m + "\n");
    EXPECT_TRUE(std::regex_search(content, line)) << content.substr(content.size() > 300 ? content.size() - 300 : 0);
}

TEST(LogToolsWrite, EmptyTextWritesNothing) {
    const std::string file = LogDirOfModule() + "LogZOzada_abc.log";
    // With no text to search for, the file size is the evidence. The formatted calls show that a
    // format whose result is empty is dropped as well, and a null format counts as empty too.
    const auto before = Read(file).size();
    LogTools::WriteZOzadaLog("", 2, 1);
    LogTools::WriteTypeLogA(1, "%s", "");
    LogTools::WriteTypeLogW(1, L"%ls", L"");
    LogTools::WriteTypeLogA(1, nullptr);
    EXPECT_EQ(Read(file).size(), before);
}

TEST(LogToolsWrite, NarrowFormatKeepsPercentPAndDLiterally) {
    const std::string m = Marker("pd");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    LogTools::WriteLogA("%P and %D and %d %s", 7, m.c_str());
#pragma GCC diagnostic pop
    // An argument's own "%P" is not touched either.
    LogTools::WriteLogA("arg %s", ("%P%D" + m).c_str());
    const std::string content = Read(LogDirOfModule() + "Vaultlink.log");
    EXPECT_NE(content.find("- %P and %D and 7 " + m + "\n"), std::string::npos);
    EXPECT_NE(content.find("- arg %P%D" + m + "\n"), std::string::npos);
}

TEST(LogToolsWrite, WideEntryPointsWriteUtf8) {
    const std::string m = Marker("wide");
    const std::wstring wm = AnsiToUnicode(m);
    // Wide string arguments need %ls; the file still gets UTF-8, so the checks read it back as
    // narrow text. The third call takes ready text in place of a format, with a level and a kind
    // after it.
    LogTools::WriteLogW(L"宽 %ls %d", wm.c_str(), 3);
    LogTools::WriteTypeLogW(1, L"类型 %ls", wm.c_str());
    LogTools::WriteZOzadaLogW(L"直接 " + wm, 4, 1);
    EXPECT_NE(Read(LogDirOfModule() + "Vaultlink.log").find("- 宽 " + m + " 3\n"), std::string::npos);
    const std::string kind1 = Read(LogDirOfModule() + "LogZOzada_abc.log");
    EXPECT_NE(kind1.find("- 类型 " + m + "\n"), std::string::npos);
    EXPECT_NE(kind1.find("- 直接 " + m + "\n"), std::string::npos);
}


std::string ThisFileWithoutExtension() {
    // The cut is at the last dot, as from dir/name.cpp to dir/name. __FILE__ has whatever form the
    // build gave the path, so the expectation follows that form instead of spelling it out.
    std::string f = __FILE__;
    return f.substr(0, f.rfind('.'));
}

TEST(LogToolsReport, ErrorReportForm) {
    // The percent sign in the message must reach the file unchanged. The report takes two lines:
    // the message, then the source file, method and line number.
    const std::string m = Marker("report") + " 100%P";
    const int line = reporting::Reporter::Fail(m);
    const std::string expected = m + "\n代码文件:" + ThisFileWithoutExtension() +
                                 ",方法名称:reporting::Reporter::Fail,代码行" + std::to_string(line) + "\n";
    EXPECT_NE(Read(LogDirOfModule() + "Vaultlink.log").find(expected), std::string::npos) << expected;
}

TEST(LogToolsReport, WideErrorReportForm) {
    const std::string m = Marker("wreport");
    const int line = reporting::Reporter::FailW(L"宽 " + AnsiToUnicode(m));
    const std::string expected = "宽 " + m + "\n代码文件:" + ThisFileWithoutExtension() +
                                 ",方法名称:reporting::Reporter::FailW,代码行" + std::to_string(line) + "\n";
    EXPECT_NE(Read(LogDirOfModule() + "Vaultlink.log").find(expected), std::string::npos) << expected;
}

TEST(LogToolsReport, FailedCheckForm) {
    const std::string m = Marker("check");
    // The text builder is tested alone first; the macro then adds the same location line as an
    // error report.
    EXPECT_EQ(LogTools::CheckFailedText("a == b", m), "ERROR_CHECK_BOOLEX_ERR:a == b,ErrMsg=" + m);
    const int line = reporting::Reporter::CheckFailed(m);
    const std::string expected = "ERROR_CHECK_BOOLEX_ERR:lResult == ERROR_SUCCESS,ErrMsg=" + m + "\n代码文件:" +
                                 ThisFileWithoutExtension() + ",方法名称:reporting::Reporter::CheckFailed,代码行" +
                                 std::to_string(line) + "\n";
    EXPECT_NE(Read(LogDirOfModule() + "Vaultlink.log").find(expected), std::string::npos) << expected;
}

TEST(LogToolsReport, QualifiedFunctionNames) {
    struct Case {
        const char* pretty;
        const char* name;
    };
    // The name is what stands before the parameter list, without return type, trailing const or
    // lambda part. Spaces and commas inside template brackets don't end the return type, the < in
    // operator< opens no bracket pair, and the first () of operator() belongs to the name.
    const Case cases[] = {
        {"static std::string Tools::GetFileSha1(const std::wstring&)", "Tools::GetFileSha1"},
        {"int main(int, char**)", "main"},
        {"Foo::Foo()", "Foo::Foo"},
        {"std::map<int, std::basic_string<char> > A::B<int>::f(int) const", "A::B<int>::f"},
        {"char* {anonymous}::g(const char*)", "{anonymous}::g"},
        {"bool A::operator<(const A&) const", "A::operator<"},
        {"bool operator==(const A&, const A&)", "operator=="},
        {"void A::operator()(int)", "A::operator()"},
        {"A::f()::<lambda(int)>", "A::f"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogTools::QualifiedFunctionName(c.pretty), c.name) << c.pretty;
}

TEST(LogToolsError, LastErrorText) {
    // The code is stored once and read twice: the narrow and wide calls must agree, which also
    // needs the first read to leave the code in place.
    platform::SetLastError(platform::kErrorFileNotFound);
    const std::string expected = "2,错误描述：" + platform::WinErrorMessage(2);
    EXPECT_EQ(LogTools::GetLastErrorTextA(), expected);
    EXPECT_EQ(LogTools::GetLastErrorText(), AnsiToUnicode(expected));
    platform::SetLastError(987654);
    EXPECT_EQ(LogTools::GetLastErrorTextA(), "987654,错误描述：" + platform::WinErrorMessage(987654));
}

TEST(LogToolsInput, OutsideInputIsCutBeforeTheCharacterAtTheCap) {
    const std::size_t cap = LogTools::kLogInputMaxBytes;
    // The cap is read from the class, but the byte counts in the table are literals for a cap of
    // 4096 (4097 is one over), so they have to change with it.
    const std::string a(cap, 'a');
    const std::string han = "\xE4\xB8\xAD";            // 3 bytes
    const std::string smile = "\xF0\x9F\x98\x80";     // 4 bytes
    // The cut backs up to the start of a character that would cross the cap. With 4094 letters, a
    // 3-byte character spans bytes 4095 to 4097, so just the letters stay; with 4093 it ends
    // exactly at 4096 and is kept. A run of 0x80 bytes has no character start to find, so the
    // search gives up after three steps: 4096 - 3 = 4093. The suffix gives the length of the whole
    // input.
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"empty", "", ""},
        {"short", "{\"code\":1}", "{\"code\":1}"},
        {"exactly at the cap", a, a},
        {"one byte over", a + "b", a + "...(4097 bytes)"},
        {"1 MiB", std::string(1 << 20, 'x'), std::string(cap, 'x') + "...(1048576 bytes)"},
        {"3-byte character across the cap", a.substr(2) + han + "b", a.substr(2) + "...(4098 bytes)"},
        {"3-byte character ending at the cap", a.substr(3) + han + "b", a.substr(3) + han + "...(4097 bytes)"},
        {"3-byte character, one byte over", a.substr(1) + han, a.substr(1) + "...(4098 bytes)"},
        {"4-byte character across the cap", a.substr(3) + smile, a.substr(3) + "...(4097 bytes)"},
        {"bytes that are not UTF-8", std::string(cap + 5, '\x80'), std::string(cap - 3, '\x80') + "...(4101 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, LogTools::LogInput(c.in)) << c.name;
    // The cap can be given by the caller: two of five bytes are kept here.
    EXPECT_EQ("ab...(5 bytes)", LogTools::LogInput("abcde", 2));
}

TEST(LogToolsRoll, FilePastTheLimitRollsOver) {
    const std::string file = LogDirOfModule() + "roll.log";
    const std::string chunk(1 << 20, 'r');
    std::size_t written = 0;
    // The bound ends the loop even if no roll happens. The loop also stops at the first sign of a
    // roll, so that the fresh file gets no more of the large lines.
    while (written <= static_cast<std::size_t>(LogTools::kMaxLogFileBytes) + 2 * chunk.size()) {
        LogTools::WriteTypeLogA(5, "%s", chunk.c_str());
        // 30 allows for the timestamp, the separator and the newline, which come to 23 + 4 + 1 =
        // 28 bytes.
        written += chunk.size() + 30;
        if (fs::exists(file + ".1")) break;
    }
    EXPECT_GT(written, static_cast<std::size_t>(LogTools::kMaxLogFileBytes) - 2 * chunk.size());
    ASSERT_TRUE(fs::exists(file + ".1"));
    // The rolled file is larger than the limit, so the line that crosses it is written whole
    // before the roll. The marker line then goes into a file still under 1000 bytes.
    EXPECT_GT(fs::file_size(file + ".1"), static_cast<std::uintmax_t>(LogTools::kMaxLogFileBytes));
    const std::string m = Marker("afterroll");
    LogTools::WriteTypeLogA(5, "%s", m.c_str());
    EXPECT_LT(fs::file_size(file), 1000u);
    EXPECT_NE(Read(file).find(m), std::string::npos);
}

TEST(LogToolsConcurrency, FirstWritesFromManyThreadsSetAKindUpOnce) {
    // Kind 4 is set up by whichever thread writes first; every line must land once.
    std::vector<std::thread> threads;
    // The lambda captures the marker by value, so each thread reads its own copy. Eight threads
    // with 20 lines each make the 160 counted at the end.
    const std::string base = Marker("thread");
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, base] {
            for (int i = 0; i < 20; ++i) LogTools::WriteTypeLogA(4, "%s-%d-%d", base.c_str(), t, i);
        });
    }
    for (auto& th : threads) th.join();
    const std::string content = Read(LogDirOfProgram() + "LogZOzada_" + platform::ExecutableFileName() + ".log");
    std::size_t count = 0;
    // The added hyphen keeps marker 1 from also matching marker 12. A count above 160 would mean
    // doubled lines, one below it lost lines.
    for (std::size_t pos = content.find(base + "-"); pos != std::string::npos; pos = content.find(base + "-", pos + 1))
        ++count;
    EXPECT_EQ(count, 160u);
}

}  // namespace

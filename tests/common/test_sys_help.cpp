/*
 * Tests the SysHelp functions for auto-start entries, folder names and icons, processes, versions,
 * opening paths and system facts. The fixture points the registry store at a temporary directory
 * through an environment variable and installs a recorder as the shell provider. Tests then call
 * SysHelp and read the effects back from the store, from the files written or from the recorder's
 * list of calls. Process and module tests use the running test program and a real child process.
 */
#include "common/SysHelp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/module.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"
#include "version.h"

namespace {

using platform::Utf8ToWide;
namespace shell = platform::shell;

class SysHelpTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str(), 1); }
    void TearDown() override { unsetenv("CORVANE_REGISTRY_DIR"); }
    corvane_test::TempDir dir{"syshelp"};
    shell::Recorder rec;
    // Must stay below rec: it takes the recorder's address, and since members are destroyed in
    // reverse order it ends while rec is still alive.
    shell::ScopedProvider scope{&rec};
};

TEST_F(SysHelpTest, RunKeyEntryAddIsIdempotentAndRemoveToleratesMissing) {
    const std::wstring cmd = L"\"/opt/Brellis/Corvane\" -AutoRun";
    EXPECT_FALSE(SysHelp::IsRunWithSysRegExist(L"Corvane"));
    EXPECT_EQ(S_OK, SysHelp::DelRegRunWithSys(L"Corvane"));  // neither key nor value yet
    ASSERT_EQ(S_OK, SysHelp::AddReg_RunWithSys(L"Corvane", cmd));
    // The entry's name is matched without regard to letter case.
    EXPECT_TRUE(SysHelp::IsRunWithSysRegExist(L"corvane"));

    // The same command in other letter case is left as it is.
    ASSERT_EQ(S_OK, SysHelp::AddReg_RunWithSys(L"Corvane", L"\"/OPT/BRELLIS/CORVANE\" -autorun"));
    platform::registry::Value v;
    ASSERT_EQ(0u, platform::registry::Store::CurrentUser().GetValue(SysHelp::kRunKeyPath, L"Corvane", &v));
    EXPECT_EQ(cmd, v.text);
    EXPECT_EQ(platform::registry::ValueType::kString, v.type);
    // A command that differs in more than letter case does replace the stored one.
    ASSERT_EQ(S_OK, SysHelp::AddReg_RunWithSys(L"Corvane", L"/new -AutoRun"));
    ASSERT_EQ(0u, platform::registry::Store::CurrentUser().GetValue(SysHelp::kRunKeyPath, L"Corvane", &v));
    EXPECT_EQ(L"/new -AutoRun", v.text);

    EXPECT_EQ(S_OK, SysHelp::DelRegRunWithSys(L"Corvane"));
    EXPECT_EQ(S_OK, SysHelp::DelRegRunWithSys(L"Corvane"));
    EXPECT_FALSE(SysHelp::IsRunWithSysRegExist(L"Corvane"));

    // Writing an empty command succeeds, but such an entry does not count as present.
    ASSERT_EQ(S_OK, SysHelp::AddReg_RunWithSys(L"Empty", L""));
    EXPECT_FALSE(SysHelp::IsRunWithSysRegExist(L"Empty"));
}

TEST_F(SysHelpTest, RunKeyFailureIsReported) {
    // The store's folder cannot be made: a file is in the way.
    corvane_test::WriteFile(dir.sub("blocked"), "x");
    // Replaces the value from SetUp; TearDown removes the variable either way. A plain file in
    // place of the parent folder blocks even root, which permission bits would not.
    setenv("CORVANE_REGISTRY_DIR", dir.sub("blocked/reg").c_str(), 1);
    EXPECT_EQ(E_FAIL, SysHelp::AddReg_RunWithSys(L"Corvane", L"x"));
    // The query has no way to report an error, so an unusable store reads as "no entry".
    EXPECT_FALSE(SysHelp::IsRunWithSysRegExist(L"Corvane"));
}

TEST_F(SysHelpTest, DesktopIniOfAFolderWithNameAndIcon) {
    std::string folder = dir.sub("澜舟企业云盘/public_box/");
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
    std::wstring program = L"/opt/Brellis/Corvane";
    ASSERT_TRUE(SysHelp::SetFolderLocalizedName(program, Utf8ToWide(folder), -104));
    // Setting the name sends no notification. Only the icon call does, which is why a single one
    // is expected at the end although the file is written twice.
    EXPECT_TRUE(rec.CallsOf("notify_updatedir").empty());
    // The argument order differs from the call above: here the folder comes first and the program
    // second. The call must also keep the name already stored in the same section.
    ASSERT_TRUE(SysHelp::SetFolderIcon(Utf8ToWide(folder), program, -138));

    EXPECT_EQ("[Corvane]\r\n"
              "Creater=Corvane\r\n"
              "[.ShellClassInfo]\r\n"
              "LocalizedResourceName=@/opt/Brellis/Corvane,-104\r\n"
              "IconFile=/opt/Brellis/Corvane\r\n"
              "IconIndex=-138\r\n",
              corvane_test::ReadFile(folder + "Desktop.ini"));
    std::uint32_t attrs = 0;
    ASSERT_TRUE(rec.GetAttributes(folder + "Desktop.ini", &attrs));
    EXPECT_EQ(shell::kAttrHidden | shell::kAttrSystem, attrs);
    ASSERT_TRUE(rec.GetAttributes(dir.sub("澜舟企业云盘/public_box"), &attrs));
    // The folder itself gets the system attribute but not the hidden one. Windows reads
    // Desktop.ini only in folders marked system or read-only.
    EXPECT_EQ(shell::kAttrSystem, attrs);
    auto notes = rec.CallsOf("notify_updatedir");
    ASSERT_EQ(1u, notes.size());
    EXPECT_EQ(dir.sub("澜舟企业云盘/public_box/"), notes[0].path);
}

// Both setters fail on a missing folder instead of creating it, and leave no file behind.
TEST_F(SysHelpTest, DesktopIniNeedsAnExistingFolder) {
    EXPECT_FALSE(SysHelp::SetFolderLocalizedName(L"/p", Utf8ToWide(dir.sub("missing/")), -105));
    EXPECT_FALSE(SysHelp::SetFolderIcon(Utf8ToWide(dir.sub("missing/")), L"/p", -137));
    EXPECT_EQ("", corvane_test::ReadFile(dir.sub("missing/Desktop.ini")));
    // Backslashes count as separators.
    ASSERT_EQ(0, mkdir(dir.sub("b").c_str(), 0700));
    EXPECT_TRUE(SysHelp::SetFolderLocalizedName(L"/p", Utf8ToWide(dir.path()) + L"\\b\\", -105));
    EXPECT_NE("", corvane_test::ReadFile(dir.sub("b/Desktop.ini")));
}

TEST_F(SysHelpTest, ProcessLookUpComparesTheExactFileName) {
    // A program name no other process on the machine has.
    const std::string name = "csleep" + std::to_string(getpid());
    // A copy of the system's sleep program under a name with this process's id in it gives the
    // look-up exactly one match.
    const std::string program = dir.sub(name);
    corvane_test::WriteFile(program, corvane_test::ReadFile("/bin/sleep"));
    ASSERT_EQ(0, chmod(program.c_str(), 0700));
    int pid = 0;
    ASSERT_TRUE(platform::SpawnProcess({program, "30"}, &pid));
    const std::wstring wide = Utf8ToWide(name);
    // Upper case must still match, while a name one character shorter or longer must not, so
    // neither prefix counts as a hit.
    EXPECT_EQ(static_cast<std::uint32_t>(pid), SysHelp::IsProcessExist(platform::AsciiUpper(wide), true));
    EXPECT_EQ(0u, SysHelp::IsProcessExist(wide.substr(0, wide.size() - 1), false));
    EXPECT_EQ(0u, SysHelp::IsProcessExist(wide + L"2", false));
    // The checks above use EXPECT so that a failure still gets here; otherwise the child would
    // live on for its 30 seconds. Waiting for it afterwards reaps it.
    kill(pid, SIGKILL);
    platform::WaitProcess(pid, nullptr);

    std::wstring self = Utf8ToWide(platform::ExecutableFileName());
    EXPECT_EQ(static_cast<std::uint32_t>(getpid()), SysHelp::IsProcessExist(self, false));
    // With the second argument true the calling process is left out of the search, so looking for
    // its own name finds nothing.
    EXPECT_EQ(0u, SysHelp::IsProcessExist(self, true));

    wchar_t buf[260];
    std::uint32_t n = SysHelp::GetProcessImagePath(buf, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(Utf8ToWide(platform::ExecutablePath()), std::wstring(buf, n));
    // This id lies far above the highest one Linux hands out, so no such process can exist.
    EXPECT_EQ(0u, SysHelp::GetProcessImagePath(buf, 0x7FFFFFF0u));
}

TEST_F(SysHelpTest, ModulePathsAndVersion) {
    std::wstring program = Utf8ToWide(platform::ExecutablePath());
    EXPECT_EQ(program, SysHelp::GetModuleFilePath());
    EXPECT_EQ(Utf8ToWide(platform::ExecutableDir()), SysHelp::GetModuleDir());
    EXPECT_EQ(L"", SysHelp::GetModuleDir(L"libNotLoaded.so"));

    std::wstring version = L"unchanged";
    // An empty module name means the running program. Its version text gets ".0" added as the
    // fourth part.
    ASSERT_TRUE(SysHelp::GetModuleVersion(L"", version));
    EXPECT_EQ(Utf8ToWide(CORVANE_VERSION_TEXT) + L".0", version);
    version = L"unchanged";
    EXPECT_FALSE(SysHelp::GetModuleVersion(L"libNotLoaded.so", version));
    EXPECT_EQ(L"unchanged", version);
    EXPECT_EQ(L"1.0.0.0", SysHelp::GetModuleVersion(L"libNotLoaded.so"));

    std::uint16_t a, b, c, d;
    // Built at run time so that this program's own bytes do not hold a second block.
    const std::string kMarker = std::string("CORVANE-FILE") + "-VERSION=";
    // The search has to pass a zero byte and a first marker without a valid version before it
    // reaches 2.3.40.5. The explicit length 2 keeps that zero in the string.
    corvane_test::WriteFile(dir.sub("f.bin"), std::string("\0\x01", 2) + "junk " + kMarker + "bad; " + kMarker + "2.3.40.5;");
    ASSERT_TRUE(SysHelp::GetFileVersion(Utf8ToWide(dir.sub("f.bin")), a, b, c, d));
    EXPECT_EQ(2, a);
    EXPECT_EQ(3, b);
    EXPECT_EQ(40, c);
    EXPECT_EQ(5, d);
    corvane_test::WriteFile(dir.sub("g.bin"), "no block");
    EXPECT_FALSE(SysHelp::GetFileVersion(Utf8ToWide(dir.sub("g.bin")), a, b, c, d));
}

TEST_F(SysHelpTest, ExploreToPathOpensOrRaises) {
    ASSERT_EQ(0, mkdir(dir.sub("shown").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir.sub("closed").c_str(), 0700));
    corvane_test::WriteFile(dir.sub("closed/a.txt"), "x");
    rec.open_folder_windows.insert(dir.sub("shown"));

    // S_FALSE still passes the SUCCEEDED macro, so a caller who wants to notice a missing path
    // must compare with S_OK.
    EXPECT_EQ(S_FALSE, SysHelp::ExploreToPath(Utf8ToWide(dir.sub("missing"))));
    EXPECT_TRUE(rec.Calls().empty());

    // The recorder lists this folder as already open without the closing slash, yet it must be
    // recognised, and no second open may follow.
    EXPECT_EQ(S_OK, SysHelp::ExploreToPath(Utf8ToWide(dir.sub("shown/"))));
    EXPECT_TRUE(rec.CallsOf("open_folder").empty());

    EXPECT_EQ(S_OK, SysHelp::ExploreToPath(Utf8ToWide(dir.sub("closed"))));
    ASSERT_EQ(1u, rec.CallsOf("open_folder").size());
    EXPECT_EQ(dir.sub("closed"), rec.CallsOf("open_folder")[0].path);

    // A file is shown through show_item, not opened as a folder, and its backslashes arrive as
    // slashes.
    EXPECT_EQ(S_OK, SysHelp::ExploreToPath(Utf8ToWide(dir.path()) + L"\\closed\\a.txt"));
    ASSERT_EQ(1u, rec.CallsOf("show_item").size());
    EXPECT_EQ(dir.sub("closed/a.txt"), rec.CallsOf("show_item")[0].path);

    rec.open_result = false;
    EXPECT_EQ(E_FAIL, SysHelp::ExploreToPath(Utf8ToWide(dir.sub("closed"))));
}

TEST_F(SysHelpTest, SystemFacts) {
    std::string os = SysHelp::GetOsVersion();
    unsigned major = 0, minor = 0;
    EXPECT_EQ(2, std::sscanf(os.c_str(), "%u.%u", &major, &minor)) << os;
    EXPECT_EQ(Utf8ToWide(platform::HostName()), SysHelp::GetHostName());
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF) != 1, SysHelp::IsMultiProcessor());
    EXPECT_TRUE(SysHelp::IsVistaOrLater());
    EXPECT_FALSE(SysHelp::IsWinVista());
    EXPECT_EQ(L"errCode=0x00000002,The system cannot find the file specified.", SysHelp::FormatErrorCode(2));
    // An unknown code keeps the prefix and the comma, with no message after it.
    EXPECT_EQ(L"errCode=0xdeadbeef,", SysHelp::FormatErrorCode(0xDEADBEEF));
    EXPECT_FALSE(SysHelp::RunAsDesktopUser(L"/bin/true"));
    EXPECT_TRUE(SysHelp::ChangeMessageFilter(0x0400));

    const char* old_tmp = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old_tmp only
    // tells whether the variable was set.
    std::string saved_tmp = old_tmp ? old_tmp : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    std::wstring text = L"pre:";
    ASSERT_EQ(S_OK, SysHelp::GetTempDir(text));
    char real[4096];
    // The result is the resolved path, so the expected text must be resolved too in case the
    // temporary directory lies behind a symbolic link. GetTempDir adds it to the text already
    // there, with a closing slash.
    ASSERT_NE(nullptr, realpath(dir.path().c_str(), real));
    EXPECT_EQ(L"pre:" + Utf8ToWide(real) + L"/", text);
    setenv("TMPDIR", dir.sub("missing").c_str(), 1);
    text = L"pre:";
    EXPECT_EQ(E_FAIL, SysHelp::GetTempDir(text));
    EXPECT_EQ(L"pre:", text);
    if (old_tmp)
        setenv("TMPDIR", saved_tmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace

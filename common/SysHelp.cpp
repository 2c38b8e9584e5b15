/*
 * Wraps shell, ini, registry, process and module calls as free functions that take and return wide
 * text. Paths bound for the ini and shell calls first go through FsPath, which gives them one
 * UTF-8 form with "/" separators. Version look-ups run from GetModuleFilePath to GetFileVersion,
 * which searches the bytes of the program file for the version block that this code places in it.
 * The auto-start functions work on one key of the current user's store and report unexpected error
 * codes through ReportFailedCheck. No results are kept between calls, so process, registry and
 * path states are looked up anew each time.
 */
#include "common/SysHelp.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/errors.h"
#include "platform/ini_file.h"
#include "platform/module.h"
#include "platform/names.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "version.h"

// Two steps are needed because # does not expand its argument. SYSHELP_STR expands the version
// macro first and SYSHELP_STR2 then quotes the number; with one step the block would hold the
// macro's name instead of its value.
#define SYSHELP_STR2(x) #x
#define SYSHELP_STR(x) SYSHELP_STR2(x)

// The version block that GetFileVersion finds in a program file.
__attribute__((used)) static const char kFileVersionBlock[] =
    "CORVANE-FILE-VERSION=" SYSHELP_STR(CORVANE_VERSION_MAJOR) "." SYSHELP_STR(CORVANE_VERSION_MINOR) "." SYSHELP_STR(
        CORVANE_VERSION_PATCH) ".0;";

namespace SysHelp {

// A const at namespace scope is normally local to its source file. The extern declaration in the
// header gives this one external linkage, so the header must stay included above.
const wchar_t kRunKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

namespace {

const char kSource[] = "..\\include\\SysHelp";
const char kOpenRunKeyFailed[] =
    "Open Register HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run Failed!";

// The caller passes its own function name and __LINE__, so the report points to the check that
// failed and not to this helper.
void ReportFailedCheck(const char* condition, const std::string& message, const char* function, int line) {
    LogTools::WriteErrorReportA(LogTools::CheckFailedText(condition, message), kSource, function, line);
}

// A path for file-system calls: "\\" is a separator here too, runs of separators become one.
std::string FsPath(const std::wstring& path) {
    return platform::WideToUtf8(GetSingleSlashPath(path));
}

// An empty folder becomes "/", and a text that already ends with "/" comes back unchanged, so a
// file name can be appended directly.
std::string WithSeparator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder;
}

// Stops at one character so that the root "/" survives; "/a/b/" becomes "/a/b".
std::string WithoutSeparator(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A failing stat also gives
// false.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Anything that is not a folder, a missing path included, is announced as a changed item.
void NotifyShellPathChanged(const std::wstring& path) {
    std::string fs = FsPath(path);
    platform::shell::CurrentProvider().NotifyChange(Tools::PathIsDirectoryW(path)
                                                        ? platform::shell::ChangeEvent::kUpdateDir
                                                        : platform::shell::ChangeEvent::kUpdateItem,
                                                    fs);
}

// The steps run in order and the first failure ends the call with false, leaving the earlier steps
// in place. The shell is notified last, when the ini file and the attributes are complete.
bool SetFolderIcon(const std::wstring& folder, const std::wstring& icon_file, int icon_index) {
    std::string dir = FsPath(folder);
    std::string ini = WithSeparator(dir) + "Desktop.ini";
    if (!platform::ini::WriteString(L".ShellClassInfo", L"IconFile", icon_file, ini)) return false;
    if (!platform::ini::WriteString(L".ShellClassInfo", L"IconIndex", std::to_wstring(icon_index), ini)) return false;
    auto& shell = platform::shell::CurrentProvider();
    if (!shell.SetAttributes(ini, platform::shell::kAttrHidden | platform::shell::kAttrSystem)) return false;
    if (!shell.SetAttributes(WithoutSeparator(dir), platform::shell::kAttrSystem)) return false;
    NotifyShellPathChanged(folder);
    return true;
}

bool SetFolderLocalizedName(const std::wstring& module_path, const std::wstring& folder, int resource_id) {
    std::string dir = FsPath(folder);
    // Checked before the first write, so no Desktop.ini is attempted for a path that is missing or
    // is a file.
    if (!IsDirectory(dir)) return false;
    std::string ini = WithSeparator(dir) + "Desktop.ini";
    if (!platform::ini::WriteString(L"Corvane", L"Creater", CORVANE_EXE_NAME_W, ini)) return false;
    // For module "/opt/a.so" and id 101 the value is "@/opt/a.so,101".
    if (!platform::ini::WriteString(L".ShellClassInfo", L"LocalizedResourceName",
                                    L"@" + module_path + L"," + std::to_wstring(resource_id), ini))
        return false;
    auto& shell = platform::shell::CurrentProvider();
    std::uint32_t attributes = 0;
    if (!shell.GetAttributes(WithoutSeparator(dir), &attributes)) return false;
    // The attributes read just before are combined with the system bit, so the folder keeps the
    // ones it already had.
    if (!shell.SetAttributes(WithoutSeparator(dir), attributes | platform::shell::kAttrSystem)) return false;
    return shell.SetAttributes(ini, platform::shell::kAttrHidden | platform::shell::kAttrSystem);
}

std::wstring GetModuleFilePath(const std::wstring& module_name) {
    std::string path = module_name.empty() ? platform::ExecutablePath()
                                           : platform::LoadedModulePath(platform::WideToUtf8(module_name));
    return platform::Utf8ToWide(path);
}

// The last "/" is kept: "/usr/lib/a.so" gives "/usr/lib/". An empty module path has no "/" and
// gives an empty folder.
std::wstring GetModuleDir(const std::wstring& module_name) {
    std::wstring path = GetModuleFilePath(module_name);
    auto slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The four outputs are written only after a complete match, so they keep the caller's values when
// the result is false.
bool GetFileVersion(const std::wstring& path, std::uint16_t& major, std::uint16_t& minor, std::uint16_t& build,
                    std::uint16_t& revision) {
    std::string content;
    if (!Tools::ReadWholeFile(content, path)) return false;
    // Joined from two pieces so that the source spells the whole marker only in kFileVersionBlock,
    // and this search text is not itself written as a second marker.
    const std::string marker = std::string("CORVANE-FILE-") + "VERSION=";
    // A marker without a valid version behind it is passed over, and the search goes on one
    // character later.
    for (std::size_t pos = content.find(marker); pos != std::string::npos; pos = content.find(marker, pos + 1)) {
        unsigned v[4];
        int used = 0;
        // The longest accepted text has 24 characters (four numbers of five digits, three dots and
        // the semicolon), so 64 are enough and the rest of the file is not copied.
        std::string tail = content.substr(pos + marker.size(), 64);
        if (std::sscanf(tail.c_str(), "%5u.%5u.%5u.%5u;%n", &v[0], &v[1], &v[2], &v[3], &used) == 4 && used > 0 &&
            v[0] <= 0xFFFF && v[1] <= 0xFFFF && v[2] <= 0xFFFF && v[3] <= 0xFFFF) {
            major = static_cast<std::uint16_t>(v[0]);
            minor = static_cast<std::uint16_t>(v[1]);
            build = static_cast<std::uint16_t>(v[2]);
            revision = static_cast<std::uint16_t>(v[3]);
            return true;
        }
    }
    return false;
}

bool GetModuleVersion(const std::wstring& module_name, std::wstring& version) {
    std::wstring path = GetModuleFilePath(module_name);
    std::uint16_t a = 0, b = 0, c = 0, d = 0;
    if (path.empty() || !GetFileVersion(path, a, b, c, d)) return false;
    version = FormatStringW(L"%i.%i.%i.%i", a, b, c, d);
    return true;
}

// The result of the other overload can be ignored because it leaves version alone on failure, so
// the default set here remains.
std::wstring GetModuleVersion(const std::wstring& module_name) {
    std::wstring version = L"1.0.0.0";
    GetModuleVersion(module_name, version);
    return version;
}

bool IsVistaOrLater() { return true; }

bool IsWinVista() { return false; }

std::string GetOsVersion() {
    struct utsname u;
    unsigned major = 0, minor = 0;
    // Only the two leading numbers are used: a release of "5.15.0-generic" gives "5.15".
    if (uname(&u) != 0 || std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return "unknow";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u", major, minor);
    return buf;
}

std::wstring GetHostName() { return platform::Utf8ToWide(platform::HostName()); }

bool IsMultiProcessor() {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf returns -1 on failure, which counts as several processors.
    return n <= 0 || n > 1;
}

std::uint32_t GetProcessImagePath(wchar_t* buffer, std::uint32_t process_id) {
    const std::size_t kRoom = 260;
    if (!buffer) return 0;
    std::wstring path = platform::Utf8ToWide(platform::ProcessImagePath(static_cast<int>(process_id)));
    // kRoom includes the terminator, so the longest path that fits has 259 characters. In the
    // failing cases buffer is not written at all, not even a terminator.
    if (path.empty() || path.size() >= kRoom) return 0;
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = L'\0';
    return static_cast<std::uint32_t>(path.size());
}

// Only the part behind the last "/" of a program path is compared, so a name that contains "/" can
// never match. The order of ListProcessIds decides which of several matching processes is
// returned.
std::uint32_t IsProcessExist(const std::wstring& name, bool skip_self) {
    if (name.empty()) return 0;
    const int self = platform::CurrentProcessId();
    std::string wanted = platform::WideToUtf8(name);
    for (int pid : platform::ListProcessIds()) {
        if (skip_self && pid == self) continue;
        std::string image = platform::ProcessImagePath(pid);
        // A process whose program path comes back empty cannot be compared and is skipped.
        if (image.empty()) continue;
        if (platform::AsciiIEquals(BaseName(image), wanted)) return static_cast<std::uint32_t>(pid);
    }
    return 0;
}

bool IsExplorerRunning() {
    static const wchar_t* const kShells[] = {L"explorer.exe", L"gnome-shell", L"plasmashell", L"xfce4-panel",
                                             L"cinnamon",     L"mate-panel",  L"lxpanel",     L"lxqt-panel"};
    // Every name costs a fresh pass over the process list, so the whole list is searched up to
    // eight times when no shell runs.
    for (const wchar_t* name : kShells)
        if (IsProcessExist(name, false)) return true;
    return false;
}

HRESULT AddReg_RunWithSys(const std::wstring& value_name, const std::wstring& command) {
    auto& store = platform::registry::Store::CurrentUser();
    if (store.CreateKey(kRunKeyPath) != 0) {
        ReportFailedCheck("lResult == ERROR_SUCCESS", kOpenRunKeyFailed, "SysHelp::AddReg_RunWithSys", __LINE__);
        return E_FAIL;
    }
    platform::registry::Value current;
    // A number value has no text to compare. It counts as unreadable here, as does a missing
    // value, and is then replaced by the command text.
    bool readable = store.GetValue(kRunKeyPath, value_name, &current) == 0 &&
                    current.type != platform::registry::ValueType::kDword;
    if (readable && platform::AsciiIEquals(current.text, command)) return S_OK;
    if (store.SetString(kRunKeyPath, value_name, command) != 0) {
        ReportFailedCheck("lResult == ERROR_SUCCESS",
                          "Add Register Key/Value "
                          "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\moravo Failed!",
                          "SysHelp::AddReg_RunWithSys", __LINE__);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT DelRegRunWithSys(const std::wstring& value_name) {
    auto& store = platform::registry::Store::CurrentUser();
    platform::registry::Value current;
    std::uint32_t err = store.GetValue(kRunKeyPath, value_name, &current);
    if (err == platform::kErrorFileNotFound) return S_OK;  // no key or no value: nothing to remove
    if (err != 0) {
        ReportFailedCheck("lResult == ERROR_SUCCESS", kOpenRunKeyFailed, "SysHelp::DelRegRunWithSys", __LINE__);
        return E_FAIL;
    }
    err = store.DeleteValue(kRunKeyPath, value_name);
    // The value can disappear between the read above and this delete, so "not found" is a success
    // here too.
    if (err != 0 && err != platform::kErrorFileNotFound) {
        ReportFailedCheck("lResult == ERROR_SUCCESS",
                          "Delete Register Key/Value "
                          "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\ Failed!",
                          "SysHelp::DelRegRunWithSys", __LINE__);
        return E_FAIL;
    }
    return S_OK;
}

bool IsRunWithSysRegExist(const std::wstring& value_name) {
    auto& store = platform::registry::Store::CurrentUser();
    platform::registry::Value current;
    std::uint32_t err = store.GetValue(kRunKeyPath, value_name, &current);
    if (err != 0) {
        // A missing entry is an ordinary answer and stays silent; other errors are reported,
        // though the caller sees false in both cases.
        if (err != platform::kErrorFileNotFound)
            ReportFailedCheck("lResult == ERROR_SUCCESS", kOpenRunKeyFailed, "SysHelp::IsRunWithSysRegExist",
                              __LINE__);
        return false;
    }
    return current.type != platform::registry::ValueType::kDword && !current.text.empty();
}

std::wstring FormatErrorCode(std::uint32_t code) {
    // Code 5 starts the text with "errCode=0x00000005,". The temporary wide string behind c_str()
    // lives until the whole expression ends, so the pointer stays valid during formatting.
    return FormatStringW(L"errCode=0x%08x,%ls", code, platform::Utf8ToWide(platform::WinErrorMessage(code)).c_str());
}

// S_FALSE is 1 and not negative, so only a comparison with S_OK tells an opened path from a
// missing one.
HRESULT ExploreToPath(const std::wstring& path) {
    if (!PathExistsW(path)) return S_FALSE;
    std::string fs = FsPath(path);
    auto& shell = platform::shell::CurrentProvider();
    if (!Tools::PathIsDirectoryW(path)) return shell.ShowItemInFolder(fs) ? S_OK : E_FAIL;
    fs = WithoutSeparator(fs);
    // An open window is tried first; a new one is requested only when none could be activated.
    if (shell.ActivateFolderWindow(fs)) return S_OK;
    if (shell.OpenFolder(fs)) return S_OK;
    LogTools::WriteLogA("return code:%d", static_cast<int>(platform::GetLastError()));
    return E_FAIL;
}

void ForceForegroundWindow(platform::WindowHandle window) {
    if (!platform::IsWindow(window)) return;
    platform::shell::CurrentProvider().BringWindowToFront(window);
}

HRESULT GetTempDir(std::wstring& text) {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string dir = env && *env ? env : "/tmp";
    char real[PATH_MAX];
    // realpath resolves links and fails for a path that does not exist. The folder check then
    // rejects a TMPDIR that names a file, and text is extended only after both have passed.
    if (!realpath(dir.c_str(), real) || !IsDirectory(real)) return E_FAIL;
    text += platform::Utf8ToWide(WithSeparator(real));
    return S_OK;
}

// The process id is not written, so a caller must check the result before reading it.
bool RunAsDesktopUser(const std::wstring&, int*) { return false; }

bool ChangeMessageFilter(std::uint32_t) { return true; }

}  // namespace SysHelp

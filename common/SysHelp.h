#pragma once
// Thin layers over the operating system: shell notifications, customised folders
// (Desktop.ini), module paths and versions, OS version and host name, process look-ups, the
// per-user auto-start entry (the Run key of the registry store), opening a path in the file
// manager, raising a window, the temporary folder. Free functions without state.
#include <cstdint>
#include <string>

#include "platform/message_loop.h"

#ifndef CORVANE_HRESULT_DEFINED
#define CORVANE_HRESULT_DEFINED
typedef std::int32_t HRESULT;
#endif
#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif

namespace SysHelp {

// The registry key of the per-user auto-start entries.
extern const wchar_t kRunKeyPath[];

// Tells the shell that the folder or file changed.
void NotifyShellPathChanged(const std::wstring& path);
// Writes the folder's icon into its Desktop.ini (section ".ShellClassInfo", "IconFile" and
// "IconIndex"), marks Desktop.ini hidden and system and the folder system, and notifies the
// shell. folder ends with a separator.
bool SetFolderIcon(const std::wstring& folder, const std::wstring& icon_file, int icon_index);
// Writes "Creater" in section "Corvane" and "LocalizedResourceName" = "@<module>,<id>" in
// ".ShellClassInfo" of the folder's Desktop.ini and marks both. False when the folder is not
// an existing folder or a step fails.
bool SetFolderLocalizedName(const std::wstring& module_path, const std::wstring& folder, int resource_id);

// Full path of the loaded module (empty name: the program itself); empty when not loaded.
std::wstring GetModuleFilePath(const std::wstring& module_name = std::wstring());
// The folder part of that path, up to and including its last "/"; empty when there is none.
std::wstring GetModuleDir(const std::wstring& module_name = std::wstring());
// "%i.%i.%i.%i" file version of the module; false (version unchanged) when it has none.
bool GetModuleVersion(const std::wstring& module_name, std::wstring& version);
// The same as a text, "1.0.0.0" when it cannot be read.
std::wstring GetModuleVersion(const std::wstring& module_name = std::wstring());
// The file's version block (written into every program that carries these helpers).
bool GetFileVersion(const std::wstring& path, std::uint16_t& major, std::uint16_t& minor, std::uint16_t& build,
                    std::uint16_t& revision);

// Every supported system has what the Vista checks ask for; none is Vista itself.
bool IsVistaOrLater();
bool IsWinVista();
// "%u.%u" (kernel major and minor version); "unknow" when it cannot be read.
std::string GetOsVersion();
std::wstring GetHostName();
// True when the machine has more than one processor, and when that cannot be found out.
bool IsMultiProcessor();
inline bool HasMultipleProcessors() { return IsMultiProcessor(); }

// Writes the program path of the process into buffer (room for 260 characters, terminator
// included); its length, 0 when it cannot be read or does not fit.
std::uint32_t GetProcessImagePath(wchar_t* buffer, std::uint32_t process_id);
// Id of the first process whose program file name equals name (A-Z case ignored); 0 when
// none. With skip_self the calling process is never the answer.
std::uint32_t IsProcessExist(const std::wstring& name, bool skip_self);
// True when the desktop shell runs (a process named "explorer.exe" or a desktop shell or
// panel program of this system).
bool IsExplorerRunning();

// Auto-start entry value_name = command under kRunKeyPath; written only when it differs
// (A-Z case ignored). S_OK or E_FAIL.
HRESULT AddReg_RunWithSys(const std::wstring& value_name, const std::wstring& command);
// Removes the entry; a missing one is no error.
HRESULT DelRegRunWithSys(const std::wstring& value_name);
// True when the entry exists as a non-empty text.
bool IsRunWithSysRegExist(const std::wstring& value_name);

// "errCode=0x%08x,<message>".
std::wstring FormatErrorCode(std::uint32_t code);
// Opens the file manager on a folder (bringing forward a window that already shows it) or on
// the folder of a file. S_FALSE when the path does not exist, E_FAIL when nothing could be
// opened.
HRESULT ExploreToPath(const std::wstring& path);
void ForceForegroundWindow(platform::WindowHandle window);
// Appends the user's temporary folder (real path, ending with "/") to text; E_FAIL and text
// unchanged when there is none.
HRESULT GetTempDir(std::wstring& text);
// Starting a program as the desktop user does not apply here: always false, nothing started.
bool RunAsDesktopUser(const std::wstring& command_line, int* process_id = nullptr);
// No message filter exists here: every message already passes.
bool ChangeMessageFilter(std::uint32_t message);

}  // namespace SysHelp

#pragma once
// Corvane's side of the file-manager plug-in: twelve methods on "_rpcfrm_pipname_Corvane"
// (overlay states, the sync directory, roles, lock states and commands, dialog and balloon
// requests), and the one call the other way, the plug-in's folder actions.
//
// Lock, unlock, lock-information and dialog requests name a path: a path outside the sync
// directory's spaces is refused with E_ACCESSDENIED and nothing is done for it.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/RpcFrm/RPCFramework.h"
#include "platform/message_loop.h"
#include "platform/shell.h"

#ifndef RPC_E_TIMEOUT
#define RPC_E_TIMEOUT ((HRESULT)0x8001011F)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#endif

// One folder action of the plug-in, 2052 bytes: source and target path (512 UTF-16LE units each,
// zero-terminated) and the shell's operation code (u32 little-endian).
struct _FolderAction {
    static constexpr std::size_t kSize = 2052;
    std::array<std::uint8_t, kSize> bytes{};

    std::wstring src_path() const;
    std::wstring dst_path() const;
    std::uint32_t op() const;
};

// What the lock manager does for the plug-in; the program installs it once the lock manager
// exists. Results: 0 done, else the failure the manager reported. Unset operations fail.
struct ShellLockService {
    // A lock state that could not be read: the query fails rather than answer "not locked".
    static constexpr std::uint32_t kStateUnknown = 0xFFFFFFFFu;
    std::function<std::uint32_t(const std::wstring& path)> query_lock_state;
    std::function<HRESULT(const std::wstring& path)> lock_file;
    std::function<HRESULT(const std::wstring& path)> unlock_file;
    std::function<HRESULT(const std::wstring& path)> show_lock_info;
};

class CShellExtService {
public:
    // A dialog request of the plug-in: the controller answers once whether the dialog opened
    // (a request that goes unanswered counts as not opened).
    struct DialogRequest {
        std::wstring path;
        std::function<void(bool opened)> answer;
        void Answer(bool opened) {
            std::function<void(bool)> once = std::move(answer);
            answer = nullptr;
            if (once) once(opened);
        }
        ~DialogRequest() { Answer(false); }
    };
    // How long a dialog request waits for the controller's answer (the plug-in's call is
    // bounded to about a second).
    static constexpr int kDialogAnswerWaitMs = 600;

    static constexpr wchar_t kPipeName[] = L"_rpcfrm_pipname_Corvane";
    static constexpr wchar_t kExtensionPipeName[] = L"_rpcfrm_pipname_Corvext";

    // Messages to the controller window; lparam owns a heap DialogRequest.
    static constexpr std::uint32_t WM_SHOW_HISTORY_DLG = platform::kWmUser + 1019;
    static constexpr std::uint32_t WM_SHOW_PUBLISH_LINK_DLG = platform::kWmUser + 1020;
    static constexpr std::uint32_t WM_SHOW_SHARE_MEMBER_DLG = platform::kWmUser + 1021;

    // Creates, initialises, registers and starts the server into *holder (which keeps it).
    static HRESULT StartService(IRPCFrm** holder);
    static HRESULT RegisterMethods(IRPCFrm* server);
    // Stops the server, clears it when stopped, releases it.
    static void StopService(IRPCFrm** holder);

    // The window that opens the dialogs; null: no dialog can be opened.
    static void SetControllerWindow(platform::WindowHandle window);
    static void SetLockService(const ShellLockService& service);

    // Tells the file manager's plug-in that the overlays at and below path may have changed;
    // bounded to about a second.
    static HRESULT NotifyFileManager(const std::wstring& path);

    // The plug-in's folder actions; the vector is changed only on result 0.
    static HRESULT CallGetFolderActionInfo(std::vector<std::shared_ptr<_FolderAction>>& actions);
};

// The desktop's shell provider whose change notices also reach the file manager's plug-in, so
// that the overlay manager's redraws show in the file manager.
class FileManagerShellProvider : public platform::shell::SystemProvider {
public:
    void NotifyChange(platform::shell::ChangeEvent event, const std::string& path) override;
};

#pragma once
// What the change monitor, the change filter and the excluded folders need of the rest of the program (the
// notification centre, the overlay state manager, the shell-extension service, the module's
// sync folder and the sync manager). Every default does nothing, so that the intake runs on
// its own; the sync engine hands its own implementation to the monitors it builds and attaches
// it to the change filter and the excluded folders while it runs.
#include <atomic>
#include <functional>
#include <string>

class IChangeIntakeHost {
public:
    virtual ~IChangeIntakeHost() = default;

    // A local change arrived ("sync.start" with reason 1).
    virtual void NotifyLocalChange() {}
    // A shared-space root folder was renamed in place ("rename.dir.root").
    virtual void NotifyRootRenamed(const std::wstring& oldPath, const std::wstring& newPath) {}
    // The path is being synced (overlay icons).
    virtual void AddSyncingPath(const std::wstring& path) {}
    // The shared-space sync folder: lower case, "/" separators, closing "/"; empty when unknown.
    virtual std::wstring SharedSpaceFolder() { return std::wstring(); }
    // Changes of the watched folder may have been lost: compare the whole folder again.
    virtual void RequestFullRound(const std::wstring& folder) {}
    // Fetches and forgets the folder actions the shell extension recorded.
    virtual void DiscardShellFolderActions() {}

    // Path tests of the overlay state manager, given lower-cased "/" paths.
    virtual bool IsInCacheFolder(const std::wstring& path) { return false; }
    virtual bool IsAesDownFile(const std::wstring& path) { return false; }
    virtual bool IsAesUpFile(const std::wstring& path) { return false; }
    virtual bool IsNoPermissionPath(const std::wstring& path) { return false; }

    // Sync manager and module services used after the excluded folders changed.
    virtual void AsyncRun(std::function<void()> work, const std::string& description) { work(); }
    virtual void ResetSyncPathTableOpver() {}
    // A round runs, or the task list still has running items.
    virtual bool IsSyncBusy() { return false; }
    virtual void CancelCurrentSync(bool silent) {}
    // A sync round for the reason (0 full).
    virtual void SyncOnce(int reason) {}
};

// The host of an object that lives before and after the engine: the engine's while it is
// attached (the caller keeps ownership and detaches it before it goes), else one that does
// nothing.
class CIntakeHostLink {
public:
    explicit CIntakeHostLink(IChangeIntakeHost* host = nullptr) { Attach(host); }
    CIntakeHostLink(const CIntakeHostLink&) = delete;
    CIntakeHostLink& operator=(const CIntakeHostLink&) = delete;

    // nullptr detaches.
    void Attach(IChangeIntakeHost* host);
    IChangeIntakeHost& Get() const { return *m_host.load(); }

private:
    std::atomic<IChangeIntakeHost*> m_host{nullptr};
};

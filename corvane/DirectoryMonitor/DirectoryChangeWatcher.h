#pragma once
// Watches folder trees and turns each change into a call on a CDirectoryChangeHandler. It
// neither filters nor merges: every change is reported, with full paths made of the folder as
// given and the path below it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dir_watch.h"

class CDirectoryChangeHandler {
public:
    virtual ~CDirectoryChangeHandler() = default;
    virtual void On_FileAdded(const std::wstring& path) {}
    virtual void On_FileRemoved(const std::wstring& path) {}
    virtual void On_FileRenamed(const std::wstring& oldPath, const std::wstring& newPath) {}
    virtual void On_FileModified(const std::wstring& path) {}
    // Changes of the folder's tree may have been lost (queue overflow, a folder that could not
    // be watched, the folder itself deleted or moved away).
    virtual void On_ReadError(std::uint32_t error, const std::wstring& folder) {}
    // Watching began (0) or failed; 0 again once a lost watch has been restored.
    virtual void On_WatchStarted(std::uint32_t error, const std::wstring& folder) {}
    // Part of the interface; this watcher never calls them.
    virtual void On_WatchStopped(const std::wstring& folder) {}
    virtual bool On_FilterNotify(std::uint32_t action, const std::wstring& name, const std::wstring& newName) {
        return true;
    }
};

class CDirectoryChangeWatcher {
public:
    CDirectoryChangeWatcher();
    virtual ~CDirectoryChangeWatcher();
    CDirectoryChangeWatcher(const CDirectoryChangeWatcher&) = delete;
    CDirectoryChangeWatcher& operator=(const CDirectoryChangeWatcher&) = delete;

    // Windows error number, also set as the thread's last error: 0 watching, 87 empty path or
    // no handler, 161 not an existing folder, 183 overlaps a tree already watched, 164 no
    // thread, or the error of the folder's watch.
    std::uint32_t AddWatch(const std::wstring& folder, CDirectoryChangeHandler* handler);
    // Ends the worker and every watch; no handler call runs after it. Always true.
    bool StopAll();

    // The platform watcher below (figures, tests).
    platform::DirWatcher& Watcher() { return m_Watcher; }

protected:
    // Called on the worker thread when it starts and just before it ends.
    virtual void OnThreadStart() {}
    virtual void OnThreadExit() {}

private:
    class Record;

    std::mutex m_Lock;  // m_Records
    std::vector<std::unique_ptr<Record>> m_Records;
    platform::DirWatcher m_Watcher;
};

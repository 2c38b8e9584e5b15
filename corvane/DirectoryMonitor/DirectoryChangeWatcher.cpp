/*
 * Passes folder changes from the platform watcher to a handler, turning UTF-8 paths into wide
 * text. AddWatch creates one Record per watch: m_Records owns it and the platform watcher gets a
 * raw pointer, so a record must stay alive as long as its watch can call it. Handlers are borrowed
 * and must outlive their watches.
 */
#include "corvane/DirectoryMonitor/DirectoryChangeWatcher.h"

#include "platform/errors.h"
#include "platform/text.h"

// One watched folder: forwards the platform watcher's calls to the handler in wide text.
class CDirectoryChangeWatcher::Record : public platform::DirWatchHandler {
public:
    Record(const std::wstring& folder, CDirectoryChangeHandler* handler) : m_Folder(folder), m_Handler(handler) {}

    void OnAdded(const std::string& path) override { m_Handler->On_FileAdded(W(path)); }
    void OnRemoved(const std::string& path) override { m_Handler->On_FileRemoved(W(path)); }
    void OnRenamed(const std::string& oldPath, const std::string& newPath) override {
        m_Handler->On_FileRenamed(W(oldPath), W(newPath));
    }
    void OnModified(const std::string& path) override { m_Handler->On_FileModified(W(path)); }
    // Reports the folder as it was given to AddWatch, not the path the platform watcher passes.
    void OnReadError(std::uint32_t error, const std::string&) override { m_Handler->On_ReadError(error, m_Folder); }
    void OnWatchStarted(std::uint32_t error, const std::string&) override {
        m_Handler->On_WatchStarted(error, m_Folder);
    }

private:
    static std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

    std::wstring m_Folder;
    CDirectoryChangeHandler* m_Handler;
};

CDirectoryChangeWatcher::CDirectoryChangeWatcher()
    : m_Watcher(platform::DirWatcherOptions{[this] { OnThreadStart(); }, [this] { OnThreadExit(); }}) {}

CDirectoryChangeWatcher::~CDirectoryChangeWatcher() { StopAll(); }

std::uint32_t CDirectoryChangeWatcher::AddWatch(const std::wstring& folder, CDirectoryChangeHandler* handler) {
    // Record calls the handler without checking it, so null is refused here.
    if (folder.empty() || handler == nullptr) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return platform::kErrorInvalidParameter;
    }
    auto record = std::make_unique<Record>(folder, handler);
    Record* raw = record.get();
    {
        // Kept before the watch starts: the worker may call it at once.
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Records.push_back(std::move(record));
    }
    const std::uint32_t error = m_Watcher.AddWatch(platform::WideToUtf8(folder), raw);
    if (error != platform::kErrorSuccess) {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (auto it = m_Records.begin(); it != m_Records.end(); ++it) {
            // Searched by address, because another thread may have added a record since and the
            // last one need not be this one.
            if (it->get() == raw) {
                m_Records.erase(it);
                break;
            }
        }
    }
    // Set after the cleanup, so nothing done there can replace the code.
    platform::SetLastError(error);
    return error;
}

bool CDirectoryChangeWatcher::StopAll() {
    // Stopped before the records are freed, since the watcher calls through raw pointers to them.
    m_Watcher.StopAll();
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Records.clear();
    return true;
}

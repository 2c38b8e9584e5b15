#pragma once
// Recursive watching of folder trees on inotify. One watcher serves any number of disjoint
// trees with one thread: every folder of a tree is watched, folders that appear later are
// watched and their content reported, renames are paired by cookie, and moves across the
// tree's border become removals and additions. Whenever changes may have been lost (queue
// overflow, a folder that could not be watched, the root deleted or moved away) the handler
// hears OnReadError, so that its owner compares the whole tree again; the watch is restored
// and OnWatchStarted(0) follows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Changes of one tree, called on the watcher's thread, one call at a time. Paths are the
// root as given to AddWatch, "/" (unless the root ends with one), and the path below it.
class DirWatchHandler {
public:
    virtual ~DirWatchHandler() = default;
    virtual void OnAdded(const std::string& path) {}
    virtual void OnRemoved(const std::string& path) {}
    virtual void OnRenamed(const std::string& old_path, const std::string& new_path) {}
    // Content or last-write time of a file changed; never called for folders.
    virtual void OnModified(const std::string& path) {}
    // Changes of the tree may have been lost.
    virtual void OnReadError(std::uint32_t error, const std::string& root) {}
    // Watching began (0) or failed; 0 again once a lost watch is restored.
    virtual void OnWatchStarted(std::uint32_t error, const std::string& root) {}
};

struct DirWatcherOptions {
    // Called on the watcher's thread when it starts and just before it ends.
    std::function<void()> on_thread_start;
    std::function<void()> on_thread_exit;
};

class DirWatcher {
public:
    explicit DirWatcher(DirWatcherOptions options = {});
    ~DirWatcher();  // StopAll
    DirWatcher(const DirWatcher&) = delete;
    DirWatcher& operator=(const DirWatcher&) = delete;

    // Starts watching a tree; returns a Windows error number (0 success), also set as the
    // thread's last error: 87 empty path or no handler, 161 not an existing folder, 183 the tree
    // overlaps one already watched, 164 the thread could not start, or the error of the root's
    // watch. The handler's OnWatchStarted has run when this returns.
    std::uint32_t AddWatch(const std::string& folder, DirWatchHandler* handler);
    // Ends the thread and every watch; no handler call runs after it returns. The watcher can
    // be used again afterwards.
    void StopAll();

    // Folders currently watched, over all trees.
    std::size_t WatchedFolderCount() const;
    // Tests: while held, events stay in the kernel queue (which then overflows).
    void HoldReading(bool hold);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform

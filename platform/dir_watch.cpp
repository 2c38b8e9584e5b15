/*
 * Watches folder trees through inotify and tells each tree's handler what was added, removed,
 * renamed or modified. One thread does all the reading and owns the trees; AddWatch queues a
 * command, wakes that thread through an eventfd and blocks until it answers. An inotify watch
 * covers a single folder, so the thread keeps a map from descriptor to folder and one from
 * relative path to descriptor, and edits them as folders come, go or change names. A tree that is
 * lost or only partly watched is walked again after a growing delay.
 */
#include "platform/dir_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail for files and symbolic links, so a walk does not
// leave the tree through a link. IN_EXCL_UNLINK stops events for entries already unlinked but
// still open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long the second half of a rename may lag behind the first in the queue.
constexpr int kRenamePairWaitMs = 20;
constexpr std::int64_t kFirstRetryMs = 1000;
constexpr std::int64_t kLastRetryMs = 60000;

// A steady clock keeps retries on time when the wall clock is changed.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A lone "/" survives: "/tmp//" becomes "/tmp" and "//" becomes "/".
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string JoinRel(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

// A path is not under itself. The character after base must be "/", so "/a" covers "/a/b" but not
// "/ab".
bool IsUnder(const std::string& base, const std::string& path) {
    if (base == "/") return path != "/";
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a folder and of everything below it ("a/b" and "a/b/..", not "a/bc").
std::vector<std::pair<std::string, int>> Subtree(const std::map<std::string, int>& by_rel, const std::string& rel) {
    // The folder itself is looked up apart because a name such as "a-b" sorts between "a" and
    // "a/b". The scan then starts at "a/" and ends at the first key without that prefix. For the
    // root the prefix is empty, so everything matches and the empty key is skipped to avoid
    // listing it twice.
    std::vector<std::pair<std::string, int>> out;
    auto self = by_rel.find(rel);
    if (self != by_rel.end()) out.push_back(*self);
    const std::string prefix = rel.empty() ? std::string() : rel + "/";
    for (auto it = by_rel.lower_bound(prefix); it != by_rel.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (!it->first.empty()) out.push_back(*it);
    }
    return out;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Handlers are called on the watcher's thread with no lock held. They must not call AddWatch or
// StopAll, since both wait for that same thread.
class DirWatcher::Impl {
public:
    explicit Impl(DirWatcherOptions options) : options_(std::move(options)) {}
    // The thread works on this object's members, so it has to be joined before they go.
    ~Impl() { StopAll(); }

    std::uint32_t AddWatch(const std::string& folder, DirWatchHandler* handler);
    void StopAll();
    std::size_t WatchedFolderCount() const { return watched_.load(); }
    // Holding returns once the thread has stopped reading, so that nothing written afterwards
    // is read until the release.
    void HoldReading(bool hold) {
        hold_.store(hold);
        Wake();
        if (!hold) return;
        std::unique_lock<std::mutex> lock(hold_mu_);
        // The wait gives up after five seconds and ends at once when no thread is running.
        hold_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return parked_ || !running_; });
    }

private:
    // given keeps the caller's spelling for reports, while base is the trimmed form used for
    // system calls and comparisons.
    struct Root {
        std::string given;  // as passed to AddWatch
        std::string base;   // without trailing "/"
        DirWatchHandler* handler = nullptr;
        std::map<std::string, int> by_rel;  // watched folders below the root ("" the root)
        // Folders that were gone when their watch was to be added: moved on with a parent
        // whose rename is still in the queue, or removed.
        std::set<std::string> missed;
        bool lost = false;                  // the root itself is not watched
        bool incomplete = false;            // some folder below it is not watched
        std::uint32_t first_error = 0;      // of the last walk that missed a folder
        std::int64_t retry_at = 0;
        std::int64_t retry_delay = kFirstRetryMs;
        // Avoids a doubled slash: given "/data/" and given "/data" both turn "a" into "/data/a".
        std::string Full(const std::string& rel) const {
            if (rel.empty()) return given;
            return given.empty() || given.back() == '/' ? given + rel : given + "/" + rel;
        }
        std::string Disk(const std::string& rel) const {
            if (rel.empty()) return base;
            return base == "/" ? "/" + rel : base + "/" + rel;
        }
    };
    // The raw pointer stays valid because roots are held by unique_ptr and are removed only when
    // the thread ends.
    struct Folder {
        Root* root;
        std::string rel;
    };
    // The first half of a rename, kept until the event with the same cookie arrives or another
    // event shows that it will not be paired.
    struct PendingMove {
        Root* root;
        std::string rel;
        bool is_dir;
        std::uint32_t cookie;
    };
    struct Command {
        std::string folder;
        DirWatchHandler* handler;
        std::promise<std::uint32_t> result;
    };

    // The lock keeps StopAll from closing the descriptor between the check and the write.
    void Wake() {
        std::lock_guard<std::mutex> lock(mu_);
        if (wake_fd_.valid()) {
            std::uint64_t one = 1;
            ssize_t n = ::write(wake_fd_.get(), &one, sizeof(one));
            (void)n;  // a full counter already wakes the thread
        }
    }

    void Run();
    void RunCommands();
    std::uint32_t AddRoot(const std::string& folder, DirWatchHandler* handler);
    void ReadEvents();
    bool WaitReadable(int timeout_ms);
    void Dispatch(const inotify_event& e);
    void FlushPendingMove();
    void MovedIn(Root* root, const std::string& rel, bool is_dir);
    // Watches a folder and everything below it; report: tell what is found below it as added;
    // announce: tell the folder itself as added once its watch exists.
    void WatchTree(Root* root, const std::string& rel, bool report, bool announce = false);
    void WatchAndReport(Root* root, const std::string& rel);
    void Bind(Root* root, const std::string& rel, int wd);
    void Unwatch(int wd);
    void DropSubtree(Root* root, const std::string& rel);
    void Rekey(Root* root, const std::string& from, const std::string& to);
    void Rebuild(Root* root);
    void LoseRoot(Root* root, std::uint32_t error);
    void MarkIncomplete(Root* root, int err);
    void ScheduleRetry(Root* root);
    void RetryRoots();
    int NextTimeoutMs() const;
    void SetParked(bool parked, bool running);
    void UpdateCount() { watched_.store(folders_.size()); }

    DirWatcherOptions options_;

    std::mutex mu_;  // thread, descriptors and command queue
    std::thread thread_;
    UniqueFd inotify_fd_;
    UniqueFd wake_fd_;
    std::deque<std::unique_ptr<Command>> commands_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::mutex hold_mu_;  // parked_ and running_
    std::condition_variable hold_cv_;
    bool parked_ = false;   // the thread has seen the hold and reads no more
    bool running_ = false;
    std::atomic<std::size_t> watched_{0};

    // Owned by the watcher's thread.
    std::vector<std::unique_ptr<Root>> roots_;
    // The reverse of the by_rel maps. Bind, Unwatch and Rekey change both sides together, because
    // an event carries only a descriptor and a subtree is found only by name.
    std::unordered_map<int, Folder> folders_;
    std::unique_ptr<PendingMove> pending_;
    std::vector<char> buffer_;
};

// Returns after the first walk of the tree is done, so changes made from then on are seen. The
// result is also stored as the last error.
std::uint32_t DirWatcher::Impl::AddWatch(const std::string& folder, DirWatchHandler* handler) {
    auto finish = [](std::uint32_t code) {
        SetLastError(code);
        return code;
    };
    if (folder.empty() || handler == nullptr) return finish(kErrorInvalidParameter);
    if (!IsFolder(folder)) return finish(kErrorBadPathname);
    std::future<std::uint32_t> answer;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The first call starts the thread, as does a call after StopAll. The descriptors are in
        // place before the thread starts because Run reads them without the lock, and both are
        // closed again if it cannot be started.
        if (!thread_.joinable()) {
            UniqueFd ifd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!ifd.valid()) return finish(WinErrorFromErrno(errno));
            UniqueFd efd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            if (!efd.valid()) return finish(WinErrorFromErrno(errno));
            inotify_fd_ = std::move(ifd);
            wake_fd_ = std::move(efd);
            stop_.store(false);
            try {
                thread_ = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                inotify_fd_.reset();
                wake_fd_.reset();
                return finish(kErrorMaxThrdsReached);
            }
        }
        auto command = std::make_unique<Command>();
        command->folder = folder;
        command->handler = handler;
        answer = command->result.get_future();
        commands_.push_back(std::move(command));
        std::uint64_t one = 1;
        ssize_t n = ::write(wake_fd_.get(), &one, sizeof(one));
        (void)n;
    }
    // Waits outside the lock, since the thread needs mu_ to take the command from the queue.
    return finish(answer.get());
}

// Moving the thread handle out under the lock lets a repeated call, such as the destructor's, find
// nothing to join and return.
void DirWatcher::Impl::StopAll() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!thread_.joinable()) return;
        stop_.store(true);
        std::uint64_t one = 1;
        ssize_t n = ::write(wake_fd_.get(), &one, sizeof(one));
        (void)n;
        worker = std::move(thread_);
    }
    // No lock while waiting: AddWatch callers blocked on their answer get it from the thread.
    worker.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Closed only after the join, because the thread uses both descriptors until it ends. A hold
    // does not carry over to the next start.
    inotify_fd_.reset();
    wake_fd_.reset();
    hold_.store(false);
}

void DirWatcher::Impl::Run() {
    if (options_.on_thread_start) options_.on_thread_start();
    buffer_.resize(64 * 1024);
    const int ifd = inotify_fd_.get();
    const int efd = wake_fd_.get();
    SetParked(false, true);
    while (!stop_.load()) {
        // One reading of the flag serves both the parked state and the poll set, so a hold is
        // confirmed only for a round that does not poll inotify. Events meanwhile gather in the
        // kernel's queue.
        const bool hold = hold_.load();
        SetParked(hold, true);
        pollfd fds[2] = {{efd, POLLIN, 0}, {ifd, static_cast<short>(hold ? 0 : POLLIN), 0}};
        int ready = ::poll(fds, 2, NextTimeoutMs());
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            // Reading resets the eventfd counter, so several wakes can arrive as one; that is why
            // RunCommands empties the whole queue.
            std::uint64_t count = 0;
            ssize_t n = ::read(efd, &count, sizeof(count));
            (void)n;
            RunCommands();
        }
        if (stop_.load()) break;
        if (ready > 0 && (fds[1].revents & POLLIN)) ReadEvents();
        RetryRoots();
    }
    // Callers still waiting for an answer are told the watcher stopped.
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : commands_) c->result.set_value(kErrorInvalidHandle);
        commands_.clear();
    }
    roots_.clear();
    folders_.clear();
    pending_.reset();
    UpdateCount();
    SetParked(false, false);
    if (options_.on_thread_exit) options_.on_thread_exit();
}

void DirWatcher::Impl::SetParked(bool parked, bool running) {
    std::lock_guard<std::mutex> lock(hold_mu_);
    // Called in each round of the loop, so waiters are woken only on a real change.
    if (parked_ == parked && running_ == running) return;
    parked_ = parked;
    running_ = running;
    hold_cv_.notify_all();
}

void DirWatcher::Impl::RunCommands() {
    for (;;) {
        std::unique_ptr<Command> command;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (commands_.empty()) return;
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        // mu_ is free again here: the walk may take long and calls the handler, and other threads
        // can queue commands meanwhile.
        command->result.set_value(AddRoot(command->folder, command->handler));
    }
}

std::uint32_t DirWatcher::Impl::AddRoot(const std::string& folder, DirWatchHandler* handler) {
    auto root = std::make_unique<Root>();
    root->given = folder;
    root->base = StripTrailingSlashes(folder);
    root->handler = handler;
    for (const auto& other : roots_) {
        // Overlapping trees are refused because inotify gives one descriptor per folder, and
        // folders_ can hold only one owner for it. With "/data" watched, both "/data/logs" and "/"
        // are turned down.
        if (other->base == root->base || IsUnder(other->base, root->base) || IsUnder(root->base, other->base)) {
            handler->OnWatchStarted(kErrorAlreadyExists, folder);
            return kErrorAlreadyExists;
        }
    }
    Root* r = root.get();
    // Tried before the root is stored, so a failure leaves nothing behind. WatchTree adds the same
    // folder again and gets the same descriptor back.
    int wd = ::inotify_add_watch(inotify_fd_.get(), r->base.c_str(), kWatchMask);
    if (wd < 0) {
        std::uint32_t error = WinErrorFromErrno(errno);
        handler->OnWatchStarted(error, folder);
        return error;
    }
    roots_.push_back(std::move(root));
    WatchTree(r, "", false);
    handler->OnWatchStarted(kErrorSuccess, folder);
    // A partly watched tree still counts as started; the handler hears of the gap right after the
    // success.
    if (r->incomplete) {
        ScheduleRetry(r);
        handler->OnReadError(r->first_error, folder);
    }
    return kErrorSuccess;
}

void DirWatcher::Impl::ReadEvents() {
    // A steady flood still leaves room for commands and the stop request now and then.
    for (int reads = 0; !stop_.load(); ++reads) {
        // An open rename keeps the loop going even past the limit or during a hold, so its first
        // half is not left over for a later round unless the watcher is stopping.
        if ((reads >= 64 || hold_.load()) && !pending_) return;
        ssize_t n = ::read(inotify_fd_.get(), buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The first half of a rename waits briefly for its second half.
            if (pending_ && !hold_.load() && WaitReadable(kRenamePairWaitMs)) continue;
            FlushPendingMove();
            return;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer_.data() + off);
            Dispatch(*e);
            // Events vary in length: a 16-byte header with a len of 16 puts the next one 32 bytes
            // further on.
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

bool DirWatcher::Impl::WaitReadable(int timeout_ms) {
    pollfd fd{inotify_fd_.get(), POLLIN, 0};
    return ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & POLLIN);
}

void DirWatcher::Impl::Dispatch(const inotify_event& e) {
    // The overflow event belongs to no watched folder, so it is handled before the lookup. Events
    // were dropped, possibly including the second half of a rename, hence the pending one is
    // discarded, each tree not lost is walked again, and its handler is told to list the folder
    // anew.
    if (e.mask & IN_Q_OVERFLOW) {
        pending_.reset();
        for (auto& root : roots_) {
            if (root->lost) continue;
            Rebuild(root.get());
            root->handler->OnReadError(kErrorNotifyEnumDir, root->given);
        }
        return;
    }
    auto it = folders_.find(e.wd);
    // The kernel has already ended this watch, so only the maps are corrected. For watches removed
    // by this class the entry is gone by now and nothing happens.
    if (e.mask & IN_IGNORED) {
        if (it == folders_.end()) return;
        Root* root = it->second.root;
        const bool is_root = it->second.rel.empty();
        Unwatch(e.wd);
        if (is_root) LoseRoot(root, kErrorFileNotFound);
        return;
    }
    // Events queued before a watch was dropped can still arrive; they have no owner any more.
    if (it == folders_.end()) return;
    Root* root = it->second.root;
    const std::string dir_rel = it->second.rel;
    if (e.len == 0) {
        // Events of the watched folder itself; below the root its parent reports them.
        if (dir_rel.empty() && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
            LoseRoot(root, kErrorFileNotFound);
        return;
    }
    const std::string rel = JoinRel(dir_rel, std::string(e.name));
    const bool is_dir = (e.mask & IN_ISDIR) != 0;
    // Any event other than the matching second half first settles the open rename as a removal,
    // which keeps the reports in order.
    if (pending_ && !((e.mask & IN_MOVED_TO) && e.cookie == pending_->cookie)) FlushPendingMove();

    if (e.mask & IN_MOVED_FROM) {
        pending_.reset(new PendingMove{root, rel, is_dir, e.cookie});
    } else if (e.mask & IN_MOVED_TO) {
        // Still pending here means that the cookie matched, because the check above flushed
        // everything else.
        if (pending_) {
            std::unique_ptr<PendingMove> from = std::move(pending_);
            if (from->root == root) {
                if (from->is_dir) Rekey(root, from->rel, rel);
                root->handler->OnRenamed(root->Full(from->rel), root->Full(rel));
            } else {
                // A move between two roots is a removal in one and an addition in the other. The
                // old watches must end first: inotify would hand the same descriptors to the new
                // root, and dropping them later would end its watches too.
                if (from->is_dir) DropSubtree(from->root, from->rel);
                from->root->handler->OnRemoved(from->root->Full(from->rel));
                MovedIn(root, rel, is_dir);
            }
        } else {
            MovedIn(root, rel, is_dir);
        }
    } else if (e.mask & IN_CREATE) {
        MovedIn(root, rel, is_dir);
    } else if (e.mask & IN_DELETE) {
        // A deleted folder's own watches end with IN_IGNORED.
        if (is_dir) root->missed.erase(rel);
        root->handler->OnRemoved(root->Full(rel));
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB)) {
        // A change of a file's attributes counts as a modification; such events for folders are
        // not passed on.
        if (!is_dir) root->handler->OnModified(root->Full(rel));
    }
}

void DirWatcher::Impl::FlushPendingMove() {
    if (!pending_) return;
    std::unique_ptr<PendingMove> from = std::move(pending_);
    // Moved out of every watched tree: its watches would follow it, so they end here.
    if (from->is_dir) DropSubtree(from->root, from->rel);
    from->root->handler->OnRemoved(from->root->Full(from->rel));
}

void DirWatcher::Impl::MovedIn(Root* root, const std::string& rel, bool is_dir) {
    if (!is_dir) {
        root->handler->OnAdded(root->Full(rel));
        return;
    }
    // The folder is told only once it is watched, so that whoever reacts to it finds its
    // later changes reported.
    WatchAndReport(root, rel);
}

void DirWatcher::Impl::WatchAndReport(Root* root, const std::string& rel) {
    // What was written into the folder before its watch existed is reported by the walk.
    const bool was_complete = !root->incomplete;
    WatchTree(root, rel, true, true);
    // Only the step from complete to incomplete is reported and scheduled. A tree that was already
    // incomplete has its retry set, and setting it again would push it back.
    if (was_complete && root->incomplete) {
        ScheduleRetry(root);
        root->handler->OnReadError(root->first_error, root->given);
    }
}

void DirWatcher::Impl::WatchTree(Root* root, const std::string& rel, bool report, bool announce) {
    std::vector<std::string> stack{rel};
    while (!stack.empty()) {
        std::string cur = std::move(stack.back());
        stack.pop_back();
        const std::string disk = root->Disk(cur);
        // The watch comes before the listing: an entry made in between shows up in the listing and
        // as an event. It can thus be reported twice, but the reverse order could miss it.
        int wd = ::inotify_add_watch(inotify_fd_.get(), disk.c_str(), kWatchMask);
        // Saved at once because the handler called below may change errno.
        const int err = errno;
        // Applies to the starting folder only, and is told even if its watch failed, since the
        // folder did appear.
        if (announce) {
            announce = false;
            root->handler->OnAdded(root->Full(cur));
        }
        if (wd < 0) {
            if (err == ENOENT || err == ENOTDIR) {
                // Gone already: if it moved with a renamed parent, the rename watches it.
                if (!cur.empty()) root->missed.insert(cur);
            } else {
                // Other errors, such as reaching the limit on watches, leave a gap but do not end
                // the walk.
                MarkIncomplete(root, err);
            }
            continue;
        }
        Bind(root, cur, wd);
        std::unique_ptr<DIR, DirCloser> dir(::opendir(disk.c_str()));
        if (!dir) {
            // The watch stays even if the listing failed. A folder that vanished in between is no
            // error, as its IN_IGNORED event cleans up.
            if (errno != ENOENT && errno != ENOTDIR) MarkIncomplete(root, errno);
            continue;
        }
        while (const dirent* ent = ::readdir(dir.get())) {
            const std::string name = ent->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = JoinRel(cur, name);
            bool child_dir = ent->d_type == DT_DIR;
            // Some file systems do not fill in the type. lstat keeps a link to a folder from being
            // taken for a folder.
            if (ent->d_type == DT_UNKNOWN) {
                struct stat st {};
                child_dir = ::lstat(root->Disk(child).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (report) root->handler->OnAdded(root->Full(child));
            if (child_dir) stack.push_back(child);
        }
    }
    UpdateCount();
}

void DirWatcher::Impl::Bind(Root* root, const std::string& rel, int wd) {
    auto it = folders_.find(wd);
    if (it != folders_.end()) {
        // The same folder seen under another name: the newer name holds.
        auto old = it->second.root->by_rel.find(it->second.rel);
        // If descriptor 7 was known as "a" and now turns up as "b", the "a" entry goes, but only
        // while it still points to 7.
        if (old != it->second.root->by_rel.end() && old->second == wd) it->second.root->by_rel.erase(old);
        it->second = Folder{root, rel};
    } else {
        folders_.emplace(wd, Folder{root, rel});
    }
    root->by_rel[rel] = wd;
    UpdateCount();
}

void DirWatcher::Impl::Unwatch(int wd) {
    auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    auto& by_rel = it->second.root->by_rel;
    auto key = by_rel.find(it->second.rel);
    // The name may belong to a newer folder: when "a" is deleted and made again, the late
    // IN_IGNORED of the old one must not erase the new entry.
    if (key != by_rel.end() && key->second == wd) by_rel.erase(key);
    folders_.erase(it);
    UpdateCount();
}

void DirWatcher::Impl::DropSubtree(Root* root, const std::string& rel) {
    // Missed folders leave with the subtree, so that a later rename does not pick them up.
    for (auto it = root->missed.begin(); it != root->missed.end();) {
        it = (*it == rel || IsUnder(rel, *it)) ? root->missed.erase(it) : std::next(it);
    }
    std::vector<int> wds;
    for (const auto& entry : Subtree(root->by_rel, rel)) wds.push_back(entry.second);
    for (int wd : wds) {
        // Taken out of the maps first, so the IN_IGNORED that follows the removal finds no owner.
        Unwatch(wd);
        ::inotify_rm_watch(inotify_fd_.get(), wd);
    }
}

void DirWatcher::Impl::Rekey(Root* root, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (const auto& entry : Subtree(root->by_rel, from)) {
        // With from "a/b" and to "c", the entry "a/b/x" becomes "c/x". A watch follows its folder
        // through a rename, so only the names change and the descriptors stay.
        moved.emplace_back(to + entry.first.substr(from.size()), entry.second);
        root->by_rel.erase(entry.first);
    }
    for (auto& m : moved) {
        folders_[m.second] = Folder{root, m.first};
        root->by_rel[m.first] = m.second;
    }
    // Folders that moved before their watch existed are watched under their new name, and
    // what they hold is reported, since nobody saw it written.
    std::vector<std::string> found;
    // If nothing under the old name was watched, the whole folder is walked under its new name.
    // That covers its missed entries too, so the loop below then just clears them.
    if (moved.empty()) found.push_back(to);
    for (auto it = root->missed.begin(); it != root->missed.end();) {
        if (*it != from && !IsUnder(from, *it)) {
            ++it;
            continue;
        }
        if (!moved.empty()) found.push_back(to + it->substr(from.size()));
        it = root->missed.erase(it);
    }
    const bool was_complete = !root->incomplete;
    for (const auto& rel : found) WatchTree(root, rel, true);
    if (was_complete && root->incomplete) {
        ScheduleRetry(root);
        root->handler->OnReadError(root->first_error, root->given);
    }
}

void DirWatcher::Impl::Rebuild(Root* root) {
    // Walk the tree again: folders made meanwhile get watches, watches of folders that left
    // the tree end, renamed folders get their names back.
    std::map<std::string, int> before = std::move(root->by_rel);
    root->by_rel.clear();
    root->incomplete = false;
    root->first_error = 0;
    root->missed.clear();
    if (!IsFolder(root->base)) {
        // Put back so that LoseRoot finds the descriptors it has to end.
        root->by_rel = std::move(before);
        LoseRoot(root, kErrorFileNotFound);
        return;
    }
    // Nothing found is reported one by one; the callers send the handler a single notice instead.
    WatchTree(root, "", false);
    std::unordered_set<int> now;
    for (const auto& entry : root->by_rel) now.insert(entry.second);
    for (const auto& entry : before) {
        // Compared by descriptor, not by name. With "a" = 3 and "b" = 4 before and "c" = 3 now, 3
        // is a renamed folder and stays, while 4 is ended.
        if (now.count(entry.second)) continue;
        auto it = folders_.find(entry.second);
        if (it != folders_.end() && it->second.root == root) folders_.erase(it);
        ::inotify_rm_watch(inotify_fd_.get(), entry.second);
    }
    // The walk could not watch the root itself. If it had vanished, no error was recorded, hence
    // the fallback code.
    if (root->by_rel.count("") == 0) {
        LoseRoot(root, root->first_error ? root->first_error : kErrorFileNotFound);
        return;
    }
    UpdateCount();
}

void DirWatcher::Impl::LoseRoot(Root* root, std::uint32_t error) {
    if (root->lost) return;
    // Copied first because Unwatch erases from the map being listed.
    std::vector<int> wds;
    for (const auto& entry : root->by_rel) wds.push_back(entry.second);
    for (int wd : wds) {
        Unwatch(wd);
        ::inotify_rm_watch(inotify_fd_.get(), wd);
    }
    root->by_rel.clear();
    root->missed.clear();
    // An open rename in a lost tree is dropped without a report; the read error stands for all of
    // its changes.
    if (pending_ && pending_->root == root) pending_.reset();
    root->lost = true;
    root->incomplete = false;
    root->retry_delay = kFirstRetryMs;
    ScheduleRetry(root);
    root->handler->OnReadError(error, root->given);
}

void DirWatcher::Impl::MarkIncomplete(Root* root, int err) {
    // Keeps the first error; later ones do not replace it until Rebuild clears the flag.
    if (!root->incomplete) root->first_error = WinErrorFromErrno(err);
    root->incomplete = true;
}

// Repeated failures wait 1, 2, 4, 8, 16 and 32 seconds, then 60 each time.
void DirWatcher::Impl::ScheduleRetry(Root* root) {
    root->retry_at = SteadyMs() + root->retry_delay;
    root->retry_delay = std::min(root->retry_delay * 2, kLastRetryMs);
}

void DirWatcher::Impl::RetryRoots() {
    const std::int64_t now = SteadyMs();
    for (auto& holder : roots_) {
        Root* root = holder.get();
        if ((!root->lost && !root->incomplete) || root->retry_at > now) continue;
        if (root->lost) {
            if (!IsFolder(root->base)) {
                ScheduleRetry(root);
                continue;
            }
            // Cleared before the rebuild, because LoseRoot returns at once for a root still marked
            // lost and would then set no new retry.
            root->lost = false;
        }
        Rebuild(root);
        if (root->lost) continue;
        if (root->incomplete) {
            ScheduleRetry(root);
            continue;
        }
        root->retry_delay = kFirstRetryMs;
        // A second start notice tells the handler that the tree is fully watched again; changes
        // made during the gap are not listed.
        root->handler->OnWatchStarted(kErrorSuccess, root->given);
    }
}

// Gives poll its timeout: -1 waits without limit when no root needs a retry. A retry due at 5000
// gives 800 at time 4200 and 0 once it is overdue.
int DirWatcher::Impl::NextTimeoutMs() const {
    std::int64_t next = -1;
    for (const auto& root : roots_) {
        if (!root->lost && !root->incomplete) continue;
        if (next < 0 || root->retry_at < next) next = root->retry_at;
    }
    if (next < 0) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(next - SteadyMs(), 0, INT_MAX));
}

// Starts no thread and opens no descriptor; the first AddWatch that passes its checks does both.
DirWatcher::DirWatcher(DirWatcherOptions options) : impl_(new Impl(std::move(options))) {}
DirWatcher::~DirWatcher() = default;
std::uint32_t DirWatcher::AddWatch(const std::string& folder, DirWatchHandler* handler) {
    return impl_->AddWatch(folder, handler);
}
void DirWatcher::StopAll() { impl_->StopAll(); }
std::size_t DirWatcher::WatchedFolderCount() const { return impl_->WatchedFolderCount(); }
void DirWatcher::HoldReading(bool hold) { impl_->HoldReading(hold); }

}  // namespace platform

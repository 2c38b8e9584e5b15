/*
 * Chooses, prepares and publishes the sync directory, and answers path questions about it.
 * SetSyncDir is the core: it derives the folders from one root, moves, reuses or clears what is on
 * disk, opens the user database inside the root and finally posts a change notification. The
 * current directories, the host's callbacks and the time of the last login notice are shared state
 * under one mutex, and they are copied out before use. The database lookups go through the host's
 * callbacks, so they find nothing until SetSyncDirHost has installed them.
 */
#include "corvane/RizoDaduCommonFunc.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "common/SysHelp.h"
#include "corvane/AppSettings.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "src/user_db/db_functions.h"
#include "src/user_db/user_db_upgrade.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/UserContext.h"

namespace RizoDaduCommonFunc {

const wchar_t kProductFolder[] = L"澜舟企业云盘";

namespace {

constexpr char kSource[] = "RizoDaduCommonFunc";
constexpr char kSetSyncDir[] = "RizoDaduCommonFunc::SetSyncDir";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::uint64_t kNeedLoginQuietMs = 120 * 1000;

// Guards the three variables below. It is not recursive, so no host callback may run while it is
// held: a callback that calls GetSyncDirs would deadlock.
std::mutex g_lock;
SyncDirs g_dirs;
SyncDirHost g_host;
std::optional<std::uint64_t> g_last_need_login;

// Returns a copy, so the callbacks can be called after the lock is released.
SyncDirHost Host() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_host;
}

// Replaces all four paths in one step, so a reader never sees the root of one sync directory with
// the subfolders of another.
void SetDirs(const SyncDirs& dirs) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_dirs = dirs;
}

// Runs of "\" become one, then every "\" becomes "/"; the case stays.
std::wstring NormalForm(std::wstring path) {
    ReplaceAllW(path, L"\\\\", L"\\");
    return GetGenericPath(path);
}

// Roots must end in "/" because the subfolder paths are made by plain concatenation. An empty path
// becomes "/".
std::wstring WithSlash(std::wstring path) {
    if (path.empty() || path.back() != L'/') path.push_back(L'/');
    return path;
}

// Trailing slashes are cut for the system calls, so "/a/b//" becomes "/a/b" while "/" stays. With
// a slash at the end, lstat would follow a link instead of looking at the link itself.
std::string FsPath(const std::wstring& folder) {
    std::string path = ToUtf8(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::wstring& path) {
    struct stat st {};
    return ::stat(FsPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not follow links, so a link whose target is gone still counts as existing and its name as
// taken.
bool Exists(const std::wstring& path) {
    struct stat st {};
    return ::lstat(FsPath(path).c_str(), &st) == 0;
}

void Report(const std::string& text, int line) { LogTools::WriteErrorReportA(text, kSource, kSetSyncDir, line); }

// Gives -1 when no host can show the message, so callers must compare with the answer they need
// and not just test for non-zero.
int Ask(const SyncDirHost& host, const std::wstring& text, int style) {
    return host.show_message ? host.show_message(text, L"STR_APPNAME", style) : -1;
}

// Copies a tree without following links (links are made again as links). 0 or an errno.
int CopyTree(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = ::readlink(from.c_str(), &target[0], target.size());
        if (n < 0) return errno;
        // readlink writes no terminating zero, so the string is cut to the returned length.
        target.resize(static_cast<std::size_t>(n));
        return ::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(st.st_mode)) return platform::CopyFileBytes(from, to, true);
    if (!S_ISDIR(st.st_mode)) return 0;  // sockets and pipes are not content
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return errno;
    DIR* dir = ::opendir(from.c_str());
    if (!dir) return errno;
    int err = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Leaves the loop instead of returning, so that the directory handle is closed on the
        // error path too.
        if ((err = CopyTree(from + "/" + name, to + "/" + name)) != 0) break;
    }
    ::closedir(dir);
    return err;
}

// Moves the whole sync root to its new place, which must not exist. Between file systems the
// tree is copied and the old one removed only after the copy is complete.
bool MoveSyncRoot(const std::wstring& from_root, const std::wstring& to_root, std::string& error) {
    const std::string from = FsPath(from_root);
    const std::string to = FsPath(to_root);
    // For "/data/sync" the parent is "/data". For "/sync" it is empty, and there is nothing to
    // create.
    const std::string parent = to.substr(0, to.find_last_of('/'));
    if (!parent.empty() && !platform::MakeDirs(parent, 0755)) {
        error = parent + ": " + std::strerror(errno);
        return false;
    }
    // RENAME_NOREPLACE lets the kernel refuse an existing target in the same step, so a folder
    // that appears after the caller's check is not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EXDEV means the two places are on different file systems, the one case where copying helps.
    // Other errors end the move with the old folder still in place.
    if (errno != EXDEV) {
        error = from + " -> " + to + ": " + std::strerror(errno);
        return false;
    }
    // A failed copy is removed again and the old tree is kept, so the user's files are still
    // complete in one place.
    if (int err = CopyTree(from, to)) {
        error = from + " -> " + to + ": " + std::strerror(err);
        std::string ignored;
        RemoveAllPath(ignored, FromUtf8(to));
        return false;
    }
    std::string text;
    if (!RemoveAllPath(text, FromUtf8(from))) {
        // The copy is complete; what is left behind is only an old copy.
        LogTools::WriteLogA("old sync folder not removed: %s %s", from.c_str(), text.c_str());
    }
    return true;
}

// Removes the tree, once more when the first attempt failed and it is still there.
bool RemoveTreeTwice(const std::wstring& root, std::string& failing_path) {
    std::string text;
    if (RemoveAllPath(text, root)) return true;
    // A failed removal counts as success when the root is gone anyway. failing_path is set only
    // when false is returned, and it names the root, not the single entry that could not be
    // removed.
    if (!Exists(root)) return true;
    if (RemoveAllPath(text, root)) return true;
    failing_path = ToUtf8(root);
    return false;
}

// The database of a folder taken over may be of an older schema: bring it to the current one
// before it is opened, as the login does.
bool CheckSchema(const std::string& db_path, const std::wstring& cache) {
    // The cache path must end in "/", since the backup folder is appended directly. A check result
    // of 0 needs no work, 1 asks for an upgrade, and anything else is reported as a failure.
    user_db_upgrader upgrader(db_path, ToUtf8(cache) + "db/backup");
    TessaryError err;
    int check = upgrader.check_version(err);
    if (check == 0) return true;
    if (check == 1 && upgrader.upgrade(err)) return true;
    Report(db_path + " " + ToUtf8(err.message), __LINE__);
    return false;
}

bool MakePrivateFolder(const std::wstring& folder) { return platform::MakeDirs(FsPath(folder), kPrivateFolderMode); }

}  // namespace

void SetSyncDirHost(const SyncDirHost& host) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_host = host;
}

SyncDirs GetSyncDirs() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_dirs;
}

void ClearSyncDirs() { SetDirs(SyncDirs()); }

// Appends the product folder unless the path already contains it followed by "/": "/data" becomes
// "/data/澜舟企业云盘/", and passing that result in again leaves it unchanged. This lets callers compare
// a folder as chosen with the stored root.
std::wstring MakeSyncRoot(const std::wstring& folder) {
    std::wstring root = folder;
    const std::wstring product = std::wstring(kProductFolder) + L"/";
    if (root.find(product) == std::wstring::npos) {
        if (!root.empty() && root.back() != L'/' && root.back() != L'\\') root.push_back(L'/');
        root += product;
    }
    return WithSlash(NormalForm(root));
}

// The order matters: settle what happens to existing folders, create the new ones, then open the
// database in them, and notify last. An empty folder is refused without touching the current
// setting; later failures clear the directories, so after them no sync directory is set, not even
// the previous one.
bool SetSyncDir(const std::wstring& folder) {
    if (folder.empty()) return false;
    const SyncDirHost host = Host();
    const std::wstring root = MakeSyncRoot(folder);
    const std::wstring previous = GetSyncDirs().root;
    const bool same_root = !previous.empty() && platform::AsciiIEquals(previous, root);
    // The same folder, maybe spelled in another case: the current spelling is the one on disk.
    if (same_root && IsFolder(previous)) return true;

    // Held by a unique_ptr so that the early returns below free it.
    std::unique_ptr<CNotifyDirChangeArgs> args(new CNotifyDirChangeArgs());
    args->m_strOldDir = previous;
    args->m_strNewDir = root;
    SyncDirs dirs;
    dirs.root = root;
    dirs.public_dir = root + L"public_box/";
    dirs.private_dir = root + L"private_box/";
    dirs.cache = root + L".corvo/";
    // Published before the work on disk, which is why each failure return below has to call
    // ClearSyncDirs.
    SetDirs(dirs);

    UserInfo& user = CUserContext::GetInstance().getUserInfo();
    const std::wstring domain = CAppSettings::GetInstance().GetStringItem(L"", L"domain_name", L"");
    // The path lies in the new cache folder and depends on the domain and user name, so it also
    // tells whether an existing folder belongs to this user.
    const std::string db_path = make_user_db_path(dirs.cache, domain, AnsiToUnicode(user.user_name));
    const std::wstring db_path_w = FromUtf8(db_path);

    // One sync folder never lies inside the other.
    if (!previous.empty() && !same_root && (IsSubPathNoCase(previous, root) || IsSubPathNoCase(root, previous))) {
        Report("sync folder inside the current one: " + ToUtf8(root), __LINE__);
        ClearSyncDirs();
        return false;
    }
    // A sync folder in use moves to a new place that is still free.
    if (!previous.empty() && !same_root && IsFolder(previous) && !Exists(root)) {
        user_db_holder::instance().reset();  // the database lives inside the folder
        std::string error;
        if (!MoveSyncRoot(previous, root, error)) {
            Report("移动同步目录失败：" + error, __LINE__);
            ClearSyncDirs();
            return false;
        }
    }

    // Reuse needs both the private folder and this user's database. A folder just moved with its
    // database normally ends up here, while one left by another account lacks that database and
    // leads to the question below.
    if (IsFolder(dirs.private_dir) && Exists(db_path_w)) {
        args->m_bReuseData = true;
        LogTools::WriteLogA("Use old syncdir %s", ToUtf8(root).c_str());
    } else if (Exists(dirs.public_dir) || Exists(dirs.private_dir)) {
        const std::wstring text =
            FormatStringW(L"目录\"%ls\"非空，设置到该目录将会清除目录下的文件，是否继续？", root.c_str());
        // Only an explicit Yes clears the folder; no answer at all is a No.
        if (Ask(host, text, kMessageYesNoQuestion) != kAnswerYes) {
            ClearSyncDirs();
            return false;
        }
        if (host.hide_setting_dialog) host.hide_setting_dialog();
        std::string failing;
        bool removed = RemoveTreeTwice(root, failing);
        // Brought back whether or not the removal worked, and before the failure message is shown.
        if (host.bring_setting_dialog_to_front) host.bring_setting_dialog_to_front();
        if (!removed) {
            const std::string message = "删除【" + failing + "】失败，请关闭打开的文件和资源管理器窗口后重试";
            LogTools::WriteLogA("%s", message.c_str());
            Ask(host, FromUtf8(message), kMessageOkInformation);
            ClearSyncDirs();
            return false;
        }
    }

    // Runs for new, cleared and reused folders alike, so a missing public folder is made again.
    FileHelper::createFolders(dirs.public_dir);
    if (FileHelper::createFolders(dirs.private_dir) != 0) {
        Ask(host, L"创建个人空间同步目录失败，请重新设置同步目录!", kMessageOkInformation);
        ClearSyncDirs();
        return false;
    }

    const std::wstring program = SysHelp::GetModuleFilePath();
    SysHelp::SetFolderIcon(root, program, -139);
    CreateFavoriteLinks(dirs.private_dir, dirs.public_dir);

    // Has to come before the sync_path record is built below, which reads its local path back from
    // this context.
    ClientContext& context = ClientContext::GetInstance();
    context.set_sync_dir_root(dirs.root);
    context.set_sync_dir_public(dirs.public_dir);
    context.set_sync_dir_private(dirs.private_dir);
    context.set_sync_dir_cache(dirs.cache);
    // The chmod that follows covers a cache folder that was already there, because a mode given at
    // creation does not change an existing folder.
    MakePrivateFolder(dirs.cache);
    ::chmod(FsPath(dirs.cache).c_str(), kPrivateFolderMode);
    FileHelper::setAttribute(dirs.cache, FileHelper::FileAttribute_Hidden);

    // Parents come before children, and db/backup has to exist before CheckSchema passes it to the
    // upgrader.
    for (const wchar_t* sub : {L"db", L"db/backup", L"db/upgrade"}) {
        if (!MakePrivateFolder(dirs.cache + sub)) {
            Report("创建快照db目录失败：" + FsPath(dirs.cache + sub) + ": " + std::strerror(errno), __LINE__);
            ClearSyncDirs();
            return false;
        }
    }

    std::string error;
    // The order of the two operands matters: a database whose schema check or upgrade failed is
    // never opened. In that case error is still empty, and CheckSchema has already reported the
    // reason.
    if (!CheckSchema(db_path, dirs.cache) || open_user_db(user_db_holder::instance(), db_path, error) != 0) {
        Report(db_path + "failed to init db file " + error, __LINE__);
        ClearSyncDirs();
        return false;
    }

    sync_path private_root;
    private_root.xid = std::to_string(user.cage_home);
    private_root.local_path = context.sync_dir_root();
    private_root.name = L"private_box";
    private_root.space_type = 0;
    private_root.role = 5;
    private_root.opver = 0;
    TessaryError err;
    // A reused database may already have this row, so it is added only at a count of 0. A negative
    // count is a failed query and must not be taken for "none".
    const int count = count_sync_path_by_xid(private_root.xid, err);
    if (count < 0 || (count == 0 && !add_sync_path(private_root, err))) {
        Report(db_path + "failed to insert sync_path " + ToUtf8(err.message), __LINE__);
        ClearSyncDirs();
        return false;
    }

    // Comes after the last step that can fail and before the notification, so receivers of the
    // change find the new directories and database in place.
    if (host.reset_runner_context) host.reset_runner_context();
    // Gives up ownership, because PostNotify takes a plain pointer and the unique_ptr must not
    // delete the object at return.
    CNotifyArgs* notification = args.release();
    CNotifyCenter::GetInstance().PostNotify(notification);
    return true;
}

// Only passes the request on to the host. True does not mean that the directory has changed, and
// it is also returned when no host callback is set.
bool RequestChangeSyncDir(const std::wstring& folder) {
    const std::wstring root = MakeSyncRoot(folder);
    if (platform::AsciiIEquals(root, GetSyncDirs().root)) return true;
    const SyncDirHost host = Host();
    // Hands over the folder as it was given, not the root derived from it.
    if (host.post_change_sync_dir) host.post_change_sync_dir(folder);
    return true;
}

bool IsSubPathNoCase(const std::wstring& parent, const std::wstring& path) {
    return PathKey::Under(parent, path);
}

// Compares case exactly, and a path is not inside itself. For parent "/a/b" the character at index
// 4 decides: "/a/b/c" has "/" there and is inside, "/a/bc" has "c" and is not. A parent that ends
// in "/" has that boundary already.
bool IsSubPath(const std::wstring& parent, const std::wstring& path) {
    if (parent.empty() || path.size() <= parent.size()) return false;
    if (path.compare(0, parent.size(), parent) != 0) return false;
    return parent.back() == L'/' || path[parent.size()] == L'/';
}

std::shared_ptr<tessary::filesystem::xfile> GetDbItemByPath(const std::wstring& path) {
    const SyncDirHost host = Host();
    // All three callbacks are needed; until they are installed each lookup gives null, just as for
    // an unknown path.
    if (!host.root_relative_path || !host.table_name_by_local_path || !host.cache_item) return nullptr;
    const std::wstring local = NormalForm(path);
    const std::wstring relative = host.root_relative_path(local);
    const std::string table = host.table_name_by_local_path(local);
    // A path with no relative part or no table cannot name an item, so the cache is not asked.
    if (relative.empty() || table.empty()) return nullptr;
    return host.cache_item(table, relative);
}

// Returns the name of the table responsible for the path, not an item, and an empty string when no
// host callback is set.
std::string FindDbItemByPath(const std::wstring& path) {
    const SyncDirHost host = Host();
    return host.table_name_by_local_path ? host.table_name_by_local_path(NormalForm(path)) : std::string();
}

void PostNeedLogin() {
    const std::uint64_t now = platform::TickCountMs();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Test and update happen under one lock, so two threads noticing the expired session
        // together post one notice. After a notice at 0 ms, calls up to 120000 ms are dropped and
        // one at 120001 ms passes. Dropped calls do not extend the quiet time, and the first call
        // always passes because the optional is empty.
        if (g_last_need_login && now - *g_last_need_login <= kNeedLoginQuietMs) return;
        g_last_need_login = now;
    }
    LogTools::WriteLogA("PostNeedLogin调用，会话过期，弹出消息，回到登录界面");
    CNotifyArgs* args = new CNotifyArgs(NOTIFY_TOKEN_EXPIRES);
    CNotifyCenter::GetInstance().PostNotify(args);
}

}  // namespace RizoDaduCommonFunc

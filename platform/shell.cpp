/*
 * Carries out shell requests through whichever provider is installed, either on the real desktop
 * or as a log kept in memory. Callers fetch the provider through CurrentProvider, which reads one
 * process-wide atomic pointer and falls back to a built-in system provider. The system provider
 * turns requests into extended attributes, desktop-entry files and a detached opener process. The
 * recorder notes a request first and then answers from its settable fields or its attribute table,
 * with a mutex guarding the log and that table. Both write shortcuts through the same function, so
 * a recorded shortcut has the same bytes on disk as a real one.
 */
#include "platform/shell.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/user_dirs.h"

namespace platform {
namespace shell {

namespace {

std::atomic<Provider*> g_provider{nullptr};

const char kAttrName[] = "user.brellis.attributes";

bool PathExists(const std::string& path) {
    // lstat does not follow a final symbolic link, so a link whose target is gone still counts as
    // existing.
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

// Desktop-entry value escapes.
std::string EntryValue(const std::string& text) {
    // Each value has to stay on one line of the entry: a raw newline would end it and start
    // another key. The backslash is doubled so that a literal backslash followed by n is not read
    // back as a newline.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

std::string Opener() {
    // Read on each call, so a changed environment takes effect at once; a variable that is set but
    // empty counts as unset.
    const char* o = std::getenv("CORVANE_OPENER");
    return o && *o ? o : "xdg-open";
}

bool RunOpener(const std::string& argument) {
    // A leading dash would make the opener read the argument as an option instead of something to
    // open.
    if (argument.empty() || argument[0] == '-') {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return SpawnDetached({Opener(), argument});
}

}  // namespace

Provider& CurrentProvider() {
    // The fallback is built on first use and lives until the program exits. An installed provider
    // has no such guarantee: the reference returned is only good while its owner keeps it alive.
    static SystemProvider system;
    Provider* p = g_provider.load();
    return p ? *p : system;
}

void SetProvider(Provider* provider) { g_provider.store(provider); }

std::string ShortcutFileText(const std::string& link_path, const Shortcut& shortcut) {
    // With no slash, find_last_of gives npos and adding 1 wraps to 0, so the whole string is the
    // name.
    std::string name = link_path.substr(link_path.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    // Only the last extension goes, and a leading dot is kept: "/d/Docs.v2.desktop" gives
    // "Docs.v2", while "/d/.desktop" stays ".desktop".
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    std::string text = "[Desktop Entry]\nType=Link\n";
    text += "Name=" + EntryValue(name) + "\n";
    text += "URL=file://" + PercentEncode(shortcut.target, "/") + "\n";
    if (!shortcut.working_dir.empty()) text += "Path=" + EntryValue(shortcut.working_dir) + "\n";
    if (!shortcut.icon_path.empty()) text += "Icon=" + EntryValue(shortcut.icon_path) + "\n";
    return text;
}

bool WriteShortcutFile(const std::string& link_path, const Shortcut& shortcut) {
    std::string text = ShortcutFileText(link_path, shortcut);
    // The temporary file sits beside the target, so the rename stays within one directory and
    // replaces an old shortcut in a single step.
    std::string tmp = link_path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered data may fail to reach the disk only at this point.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), link_path.c_str()) != 0) {
        // The error is taken before remove, which may change errno; EIO stands in when errno holds
        // nothing.
        SetLastErrorFromErrno(errno ? errno : EIO);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// --- system provider -----------------------------------------------------------------------

void SystemProvider::NotifyChange(ChangeEvent, const std::string&) {}

bool SystemProvider::SetAttributes(const std::string& path, std::uint32_t attributes) {
    if (!PathExists(path)) {
        SetLastError(kErrorFileNotFound);
        return false;
    }
    // Stored as decimal text without a terminator: read-only plus system (1 + 4) becomes the
    // single byte "5". Flag 0 below creates the attribute or replaces it.
    std::string value = std::to_string(attributes);
    if (setxattr(path.c_str(), kAttrName, value.data(), value.size(), 0) == 0) return true;
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool SystemProvider::GetAttributes(const std::string& path, std::uint32_t* attributes) {
    if (!PathExists(path)) {
        SetLastError(kErrorFileNotFound);
        return false;
    }
    // The largest 32-bit value takes 10 digits, so the buffer has room to spare. getxattr adds no
    // terminator, so the text is cut to n bytes before parsing. A missing, empty or unreadable
    // attribute gives 0 and still succeeds.
    char buf[32];
    ssize_t n = getxattr(path.c_str(), kAttrName, buf, sizeof buf - 1);
    *attributes = n > 0 ? static_cast<std::uint32_t>(std::strtoul(std::string(buf, n).c_str(), nullptr, 10)) : 0;
    return true;
}

bool SystemProvider::CreateShortcut(const std::string& link_path, const Shortcut& shortcut) {
    return WriteShortcutFile(link_path, shortcut);
}

std::string SystemProvider::FavoritesFolder() {
    const char* over = std::getenv("CORVANE_FAVORITES_DIR");
    // Returned as given, without creating the folder or checking that it exists.
    if (over && *over) return over;
    return UserFolder(UserFolderKind::kData) + "/Favorites";
}

bool SystemProvider::OpenUrl(const std::string& url) { return RunOpener(url); }

bool SystemProvider::OpenFolder(const std::string& path) { return RunOpener(path); }

bool SystemProvider::ShowItemInFolder(const std::string& path) {
    // "/home/u/a.txt" opens "/home/u", and a bare "a.txt" opens the current folder. For "/a.txt"
    // the part before the slash is empty, which RunOpener would refuse, so the root is passed
    // explicitly.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return RunOpener(".");
    return RunOpener(slash == 0 ? std::string("/") : path.substr(0, slash));
}

bool SystemProvider::ActivateFolderWindow(const std::string&) { return false; }

void SystemProvider::BringWindowToFront(WindowHandle) {}

// --- recorder ------------------------------------------------------------------------------

namespace {

// A recorded request about a path or an address.
Recorder::Call PathCall(const char* what, const std::string& path) {
    Recorder::Call c;
    c.what = what;
    c.path = path;
    return c;
}

}  // namespace

// Takes the mutex itself. The mutex is not recursive, so a method must call this before locking
// mu_, never while holding it.
void Recorder::Add(Call c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
}

void Recorder::NotifyChange(ChangeEvent event, const std::string& path) {
    // Any event other than kUpdateDir is logged as an item update.
    Add(PathCall(event == ChangeEvent::kUpdateDir ? "notify_updatedir" : "notify_updateitem", path));
}

bool Recorder::SetAttributes(const std::string& path, std::uint32_t attributes) {
    Call c = PathCall("set_attributes", path);
    c.number = attributes;
    Add(c);
    // The request is already logged here, so a refused one still shows up in Calls. Unlike the
    // system provider, a refusal sets no last error.
    if (!attributes_result || !PathExists(path)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // Overwriting a match in place keeps one entry per path. Paths are compared as plain text, so
    // two spellings of one file get separate entries.
    for (auto& a : attributes_)
        if (a.first == path) {
            a.second = attributes;
            return true;
        }
    attributes_.emplace_back(path, attributes);
    return true;
}

bool Recorder::GetAttributes(const std::string& path, std::uint32_t* attributes) {
    if (!PathExists(path)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    *attributes = 0;
    for (auto& a : attributes_)
        if (a.first == path) *attributes = a.second;
    return true;
}

bool Recorder::CreateShortcut(const std::string& link_path, const Shortcut& shortcut) {
    Call c = PathCall("create_shortcut", link_path);
    c.shortcut = shortcut;
    Add(c);
    return WriteShortcutFile(link_path, shortcut);
}

std::string Recorder::FavoritesFolder() { return favorites_folder; }

bool Recorder::OpenUrl(const std::string& url) {
    Add(PathCall("open_url", url));
    return open_result;
}

bool Recorder::OpenFolder(const std::string& path) {
    Add(PathCall("open_folder", path));
    return open_result;
}

bool Recorder::ShowItemInFolder(const std::string& path) {
    Add(PathCall("show_item", path));
    return open_result;
}

// The answer needs an exact text match in open_folder_windows: "/a/" does not match "/a".
bool Recorder::ActivateFolderWindow(const std::string& path) {
    Add(PathCall("activate_folder_window", path));
    return open_folder_windows.count(path) != 0;
}

void Recorder::BringWindowToFront(WindowHandle window) {
    Call c;
    c.what = "bring_to_front";
    c.window = window;
    Add(c);
}

std::vector<Recorder::Call> Recorder::Calls() {
    // The result is a copy made under the lock, in the order the requests arrived, so later
    // requests do not alter it.
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<Recorder::Call> Recorder::CallsOf(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.what == what) out.push_back(c);
    return out;
}

// Empties the log only; stored attributes and the configured answers stay as they are.
void Recorder::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
}

}  // namespace shell
}  // namespace platform

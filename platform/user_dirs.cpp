/*
 * Resolves per-user folders from environment variables, falling back to paths under the home
 * folder or, for the runtime folder, /tmp. The environment is read afresh on each call, and only
 * the runtime folder is created here; the other functions just build strings.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/folders.h"

namespace platform {

namespace {

constexpr char kProductFolder[] = "Brellis";

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    // The result points to static storage that a later call may overwrite, so the path is copied
    // into the returned string.
    const struct passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : ".";
}

std::string WithoutTrailingSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string XdgConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    return WithoutTrailingSlash(xdg && xdg[0] == '/' ? std::string(xdg) : HomeFolder() + "/.config");
}

std::string UserFolder(UserFolderKind kind, const char* override_env) {
    if (override_env) {
        const char* over = std::getenv(override_env);
        // Taken as given: a relative path is accepted and no product folder is appended.
        if (over && *over) return WithoutTrailingSlash(over);
    }
    const bool config = kind == UserFolderKind::kConfig;
    const char* xdg = std::getenv(config ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME");
    std::string base = xdg && xdg[0] == '/' ? std::string(xdg)
                                            : HomeFolder() + (config ? "/.config" : "/.local/share");
    return WithoutTrailingSlash(base) + "/" + kProductFolder;
}

std::string UserRuntimeFolder(const char* override_env, int* error) {
    int dummy = 0;
    int& err = error ? *error : dummy;
    err = 0;
    std::string folder;
    const char* over = override_env ? std::getenv(override_env) : nullptr;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (over && *over) {
        folder = WithoutTrailingSlash(over);
    } else if (xdg && xdg[0] == '/') {
        folder = WithoutTrailingSlash(xdg) + "/" + kProductFolder;
    } else {
        // /tmp is shared by all users, so the uid keeps their folders apart.
        folder = std::string("/tmp/") + kProductFolder + "-" + std::to_string(::geteuid());
    }
    err = MakePrivateFolder(folder);
    return err ? std::string() : folder;
}

}  // namespace platform

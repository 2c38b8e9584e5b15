/*
 * Answers where the program and its modules live by asking the kernel and the dynamic loader on
 * each call; no result is cached here. The program's path comes from the /proc/self/exe link, and
 * its name and folder are cut from that text. Modules are found by file name in the loader's list,
 * or by mapping an address back to the object that holds it.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace platform {

std::string ExecutablePath() {
    char buf[PATH_MAX + 1];
    // readlink does not terminate the text, so the returned length bounds the string.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

static std::string BaseName(const std::string& p) {
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string ExecutableFileName() { return BaseName(ExecutablePath()); }

std::string ExecutableDir() {
    std::string p = ExecutablePath();
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? std::string("./") : p.substr(0, pos + 1);
}

namespace {
struct FindCtx {
    const std::string* name;
    std::string found;
};

int FindModule(struct dl_phdr_info* info, size_t, void* data) {
    auto* ctx = static_cast<FindCtx*>(data);
    // The loader lists the main program with an empty name; LoadedModulePath answers for the
    // program before it starts this walk.
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    std::string path = info->dlpi_name;
    if (BaseName(path) == *ctx->name) {
        char real[PATH_MAX];
        ctx->found = realpath(path.c_str(), real) ? std::string(real) : path;
        // A nonzero result ends dl_iterate_phdr, so the first match wins.
        return 1;
    }
    return 0;
}
}  // namespace

std::string LoadedModulePath(const std::string& name) {
    if (name.empty()) return std::string();
    if (name == ExecutableFileName()) return ExecutablePath();
    FindCtx ctx{&name, std::string()};
    dl_iterate_phdr(FindModule, &ctx);
    return ctx.found;
}

std::string ModulePathOfAddress(const void* address) {
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (!dladdr(address, &info) || !info.dli_fname) return std::string();
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real)) return real;
    return info.dli_fname;
}

std::string OsVersionText() {
    struct utsname u;
    if (uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace platform

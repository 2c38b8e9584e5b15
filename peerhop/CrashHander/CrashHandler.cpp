/*
 * Turns a fatal signal, an uncaught exception or a failed allocation into a dump file, and on a
 * later start packs and uploads such dumps. install_process_handlers has to run before a fault,
 * because it fills the folder buffer that CreateMiniDump uses. A fault handler goes through Crash,
 * which writes the dump and leaves. At the next start crash_report_pending compares dump times
 * with a marker file; send_pending_crash_report then collects, zips and uploads, and renews the
 * marker on success.
 */
#include "peerhop/CrashHander/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <new>

#include <minizip/zip.h>

#include <sys/stat.h>

#include "common/StrHelper.h"
#include "peerhop/service_process.h"
#include "platform/module.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "vaultlink/UploadForm.h"

namespace {

// Filled ahead of time so that CreateMiniDump needs no std::string to find the folder. While it is
// empty, a dump would land in the working directory.
char g_log_folder[512];

void WriteText(int fd, const char* text) {
    ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
}

[[noreturn]] void Crash(const char* name) {
    static volatile sig_atomic_t entered = 0;
    if (entered) {
        for (;;) pause();  // a second failing thread waits while the first writes its dump
    }
    entered = 1;
    CCrashHandler::CreateMiniDump(name);
    // _exit runs no atexit handlers or static destructors, which could touch the state that just
    // broke.
    _exit(1);
}

void SigsegvHandler(int) { Crash("SigsegvHandler"); }
void SigillHandler(int) { Crash("SigillHandler"); }
void SigfpeHandler(int) { Crash("SigfpeHandler"); }
void SigabrtHandler(int) { Crash("SigabrtHandler"); }
void SigbusHandler(int) { Crash("SigbusHandler"); }
// Only posts the request and returns, so that main leaves its wait loop and shuts down in order.
void StopHandler(int) { post_exit_signal(kExitSignal); }
void TerminateHandler() { Crash("TerminateHandler"); }
// operator new retries for as long as its handler returns. Crash never returns, so a failed
// allocation ends the process here instead of throwing std::bad_alloc.
void NewHandler() { Crash("NewHandler"); }

void Install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

std::string CCrashHandler::log_folder_path() { return platform::ExecutableDir() + "/LogZOzada/"; }

void CCrashHandler::install_process_handlers() {
    std::snprintf(g_log_folder, sizeof g_log_folder, "%s", log_folder_path().c_str());
    std::set_new_handler(NewHandler);
    Install(SIGABRT, SigabrtHandler);
    Install(SIGINT, StopHandler);
    Install(SIGTERM, StopHandler);
    void* frames[1];
    backtrace(frames, 1);  // loads the unwinder now, not inside a handler
}

void CCrashHandler::install_thread_handlers() {
    // The terminate handler and the signal actions belong to the whole process, so one call covers
    // threads started later too.
    std::set_terminate(TerminateHandler);
    Install(SIGFPE, SigfpeHandler);
    Install(SIGILL, SigillHandler);
    Install(SIGSEGV, SigsegvHandler);
    Install(SIGBUS, SigbusHandler);
}

void CCrashHandler::CreateMiniDump(const char* handler_name) {
    char path[640];
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
    // The longest result fits: 511 folder characters, 13 of prefix, 19 of stamp and 4 of extension
    // make 547 of 640.
    std::snprintf(path, sizeof path, "%sDump_Peerhop_%s.dmp", g_log_folder, stamp);
    // open creates the file but not the folder, so a missing folder means no dump. Two dumps
    // within one second share a name, and the later replaces the earlier.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    WriteText(fd, "enter crash handler : ");
    WriteText(fd, handler_name);
    WriteText(fd, "\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    // Writes straight to the descriptor; backtrace_symbols would need malloc, and the heap may be
    // what broke.
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
}

std::vector<std::wstring> collect_log_files(const std::wstring& folder) {
    std::vector<std::wstring> entries, kept;
    std::wstring error;
    if (!list_directory(folder, error, entries)) return kept;
    for (const auto& e : entries) {
        const std::size_t slash = e.find_last_of(L'/');
        // Only the last path component is matched; otherwise a program folder with "Peerhop" in
        // its path would let every file through.
        const std::wstring name = slash == std::wstring::npos ? e : e.substr(slash + 1);
        if (name.find(L"Peerhop") != std::wstring::npos) kept.push_back(e);
    }
    return kept;
}

bool zip_files(const std::wstring& archive, const std::vector<std::wstring>& files) {
    const std::string path = UnicodeToUtf8(archive);
    zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    bool ok = true;
    for (const auto& f : files) {
        const std::string src = UnicodeToUtf8(f);
        const std::size_t slash = src.find_last_of('/');
        const std::string name = slash == std::string::npos ? src : src.substr(slash + 1);
        std::ifstream in(src, std::ios::binary);
        if (!in || zipOpenNewFileInZip(zf, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION) != ZIP_OK) {
            PEERHOP_ERROR("zip add file error + " << src);
            ok = false;
            break;
        }
        char buf[65536];
        // The last, short block makes read fail but still leaves gcount above zero. A file of
        // 100000 bytes gives 65536, then 34464 with a failed read, then 0, which ends the loop.
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            if (zipWriteInFileInZip(zf, buf, static_cast<unsigned>(in.gcount())) != ZIP_OK) {
                ok = false;
                break;
            }
        }
        zipCloseFileInZip(zf);
        if (!ok) {
            PEERHOP_ERROR("zip add file error + " << src);
            break;
        }
    }
    zipClose(zf, nullptr);
    if (!ok) unlink(path.c_str());
    return ok;
}

std::string crash_report_url() {
    platform::registry::Value value;
    if (platform::registry::Store::CurrentUser().GetValue(PEERHOP_SETTINGS_KEY, PEERHOP_CRASH_REPORT_URL_VALUE,
                                                          &value) != 0 ||
        value.type == platform::registry::ValueType::kDword)
        return std::string();
    return platform::WideToUtf8(value.text);
}

std::string crash_report_target(const std::string& address, const std::string& mac_text) {
    return address + "?u=Peerhop&agent=" + mac_text;
}

std::string mac_address_text() {
    std::string ip, iface;
    platform::MacAddress mac{};
    if (!platform::FirstNonLoopbackIPv4(&ip, &iface) || !platform::InterfaceMac(iface, &mac)) return std::string();
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool send_crash_report(const std::string& address) {
    const std::wstring folder = Utf8ToUnicode(CCrashHandler::log_folder_path());
    PEERHOP_INFO(UnicodeToUtf8(folder));
    // Collected before the archive exists, because the archive's own name contains "Peerhop" and
    // would match as well.
    const std::vector<std::wstring> files = collect_log_files(folder);
    const std::wstring archive = folder + module_version() + L"_PeerhopReport.zip";
    PEERHOP_INFO(UnicodeToUtf8(archive));
    zip_files(archive, files);
    const std::string url = crash_report_target(address, mac_address_text());
    PEERHOP_INFO(url);
    const ErrorNo result = NetCore::UploadForm(
        url.c_str(), archive, 300, [] { return false; }, [](ProgressType, double, double, double) { return true; });
    // Removed after a failed upload too; a leftover would be packed into the next report.
    unlink(UnicodeToUtf8(archive).c_str());
    PEERHOP_INFO("crash report upload result " << static_cast<int>(result));
    return result == Err_None;
}

bool crash_report_pending() {
    const std::string folder = CCrashHandler::log_folder_path();
    struct stat mark {};
    const bool have_mark = stat((folder + "report_sent").c_str(), &mark) == 0;
    std::vector<std::wstring> entries;
    std::wstring error;
    if (!list_directory(Utf8ToUnicode(folder), error, entries)) return false;
    for (const auto& e : entries) {
        const std::string path = UnicodeToUtf8(e);
        const std::string name = path.substr(path.find_last_of('/') + 1);
        struct stat st {};
        if (name.rfind("Dump_Peerhop_", 0) != 0 || stat(path.c_str(), &st) != 0) continue;
        // Without a marker any dump counts. Within the same second the nanoseconds decide, and a
        // dump exactly as old as the marker counts as sent.
        if (!have_mark || st.st_mtim.tv_sec > mark.st_mtim.tv_sec ||
            (st.st_mtim.tv_sec == mark.st_mtim.tv_sec && st.st_mtim.tv_nsec > mark.st_mtim.tv_nsec))
            return true;
    }
    return false;
}

void send_pending_crash_report() {
    const std::string marker = CCrashHandler::log_folder_path() + "report_sent";
    const std::string address = crash_report_url();
    if (address.empty()) {
        PEERHOP_INFO("no crash report address set, the report waits");
        return;
    }
    if (!send_crash_report(address)) return;  // tried again at the next start
    // The marker stays empty: its modification time is the record, and O_TRUNC renews it when the
    // file already exists. If it cannot be written, the same dumps are sent again at the next
    // start.
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        PEERHOP_ERROR("cannot write " << marker);
        return;
    }
    close(fd);
}

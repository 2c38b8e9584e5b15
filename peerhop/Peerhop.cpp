// Peerhop: the LAN acceleration service that Corvane starts after login.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "common/StrHelper.h"
#include "peerhop/CrashHander/CrashHandler.h"
#include "peerhop/lan_service/upnp_manager.h"
#include "peerhop/service_process.h"
#include "peerhop/service_rpc.h"
#include "platform/local_pipe.h"

namespace {

// One instance per user: a lock on a file in the runtime folder, held until the process ends.
bool TakeInstanceLock() {
    const std::string folder = platform::LocalPipeFolder();
    if (folder.empty()) return false;
    const int fd = open((folder + "/TessarySyncPeerhop.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open for the process's life
}

}  // namespace

int main(int argc, char** argv) {
    CCrashHandler::install_process_handlers();
    CCrashHandler::install_thread_handlers();
    CCrashHandler crash_handler;
    init_logger(log_file_path());
    if (!TakeInstanceLock()) {
        LOG4CPLUS_WARN(get_logger(), "app already started!");
        return 0;
    }
    LOG4CPLUS_ERROR(get_logger(), "app start");
    // A report of an earlier crash goes out beside the service's start.
    struct Joined {
        std::thread thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } crash_report;
    if (crash_report_pending()) crash_report.thread = std::thread(send_pending_crash_report);
    std::wstring error_text;
    if (!check_arguments(argc, argv, error_text)) {
        LOG4CPLUS_ERROR(get_logger(), UnicodeToUtf8(error_text));
        return 0;
    }
    upnp_manager& manager = the_upnp_manager();
    manager.friendly_name = friendly_name();
    if (manager.start_engine() == 0 && manager.start_device() == 0) manager.start_control_point();

    TessaryError error;
    if (!start_rpc_server(error)) {
        PEERHOP_ERROR("start_rpc_server = false" << UnicodeToUtf8(error.message));
        return 0;
    }
    sync_disk_monitor monitor;
    monitor.start();
    while (!wait_for_exit()) {
    }
    PEERHOP_ERROR("app exit reason : " << UnicodeToUtf8(exit_reason_text()));
    // No call may still run when the logger and the managers go at exit.
    stop_rpc_server();
    monitor.stop();
    manager.stop();
    return 0;
}

#pragma once
// Peerhop's crash handling: a fault writes a dump file in the log folder and ends the process
// with exit code 1. SIGTERM and SIGINT are not faults: they end the service normally.
#include <string>
#include <vector>

class CCrashHandler {
public:
    virtual ~CCrashHandler() = default;
    static void install_process_handlers();
    static void install_thread_handlers();
    // "<program folder>/LogZOzada/"
    static std::string log_folder_path();
    // "Dump_Peerhop_<local time>.dmp" written with the fault's name and the call stack.
    static void CreateMiniDump(const char* handler_name);
};

// The entries of the folder whose file name contains "Peerhop".
std::vector<std::wstring> collect_log_files(const std::wstring& folder);
// Packs the files flat into a zip archive; false (and no archive) when one cannot be added.
bool zip_files(const std::wstring& archive, const std::vector<std::wstring>& files);

#pragma once
// Peerhop's crash handling: a fault writes a dump file in the log folder and ends the process
// with exit code 1. SIGTERM and SIGINT are not faults: they end the service normally. The
// crashed process uploads nothing; the next start sends the report (send_pending_crash_report).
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

// The registry key and value of the crash-report address ("http://host:port/checkup"); no
// address is set by default, and then no report is sent.
#define PEERHOP_SETTINGS_KEY L"Software\\Brellis\\Peerhop"
#define PEERHOP_CRASH_REPORT_URL_VALUE L"crash_report_url"
std::string crash_report_url();
// "<address>?u=Peerhop&agent=<MAC text>".
std::string crash_report_target(const std::string& address, const std::string& mac_text);
// The first non-loopback interface's MAC as six upper-case hex pairs joined by "-"; empty
// when there is none.
std::string mac_address_text();
// Packs the log folder's Peerhop files into "<version>_PeerhopReport.zip", uploads the archive
// as a form without any auth header (stall limit 300 s) and deletes it. True when uploaded.
bool send_crash_report(const std::string& address);
// True when a dump newer than the last sent report lies in the log folder; the folder's
// "report_sent" file marks the last report.
bool crash_report_pending();
// Sends the report when an address is set, and marks it sent when the upload succeeded.
void send_pending_crash_report();

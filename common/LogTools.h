#pragma once
// Logging facade: printf-style lines at six levels into seven log kinds, each kind with its own
// rolling file in the "LogZOzada" folder beside the module. Nothing here reports a failure to
// the caller.
#include <cstddef>
#include <string>

#include "common/StrHelper.h"

// Log kind. Values outside the table below use the logger of the common log.
typedef int LOG_TYPE_KEY;
constexpr LOG_TYPE_KEY LOG_TYPE_COMMON = 0;         // "Common_log"
constexpr LOG_TYPE_KEY LOG_TYPE_DB = 1;             // "Db_log"
constexpr LOG_TYPE_KEY LOG_TYPE_TASK = 2;           // "task_log"
constexpr LOG_TYPE_KEY LOG_TYPE_TASK_ERROR = 3;     // "task_error_log"
constexpr LOG_TYPE_KEY LOG_TYPE_LOCAL_CHANGE = 4;   // "local_change_log"
constexpr LOG_TYPE_KEY LOG_TYPE_CHANGE_FILTER = 5;  // "change_filter_log"
constexpr LOG_TYPE_KEY LOG_TYPE_PUSH_STATUS = 6;    // "push_status_log"

namespace LogTools {

// Level: 0 TRACE .. 5 FATAL; anything else writes nothing.
typedef int LogType;
constexpr LogType LEVEL_TRACE = 0;
constexpr LogType LEVEL_DEBUG = 1;
constexpr LogType LEVEL_INFO = 2;
constexpr LogType LEVEL_WARN = 3;
constexpr LogType LEVEL_ERROR = 4;
constexpr LogType LEVEL_FATAL = 5;

// Rolling file limits of every log file.
constexpr long kMaxLogFileBytes = 51200000;
constexpr int kMaxLogBackupFiles = 10;

// Sets the kind's file up once per process; later calls for the kind change nothing.
// name empty: "LogZOzada_<module file name up to its first '.'>.log"; name without '.':
// "LogZOzada_<name>.log"; otherwise name is the whole file name. The folder "LogZOzada" lies
// beside the loaded module named module_name, else beside the running program.
void InitLog(const std::wstring& name, std::wstring module_name, LOG_TYPE_KEY kind);

// The one writer: text bytes go to the kind's file unchanged. An empty text writes nothing.
void WriteZOzadaLog(const std::string& text, LogType level, LOG_TYPE_KEY kind);
// Wide text, converted to the system code page first.
void WriteZOzadaLogW(const std::wstring& text, LogType level, LOG_TYPE_KEY kind);

// printf-style message to the common log at WARN. "%P" and "%D" in the narrow format come out
// literally. Wide formats take "%ls" for wide string arguments.
void WriteLogA(const char* format, ...) STRHELPER_PRINTF_FORMAT(1, 2);
void WriteLogW(const wchar_t* format, ...);
// printf-style message to the given kind at TRACE.
void WriteTypeLogA(LOG_TYPE_KEY kind, const char* format, ...) STRHELPER_PRINTF_FORMAT(2, 3);
void WriteTypeLogW(LOG_TYPE_KEY kind, const wchar_t* format, ...);

// Longest piece of outside input (a reply body, a push message, a request, headers) that one
// log line carries.
constexpr std::size_t kLogInputMaxBytes = 4096;
// Outside input fit for a log line: unchanged up to max_bytes; longer text is cut before the
// UTF-8 character that would cross max_bytes and followed by "...(<whole size> bytes)". Mask
// secrets before, so that a secret across the cut is never half shown.
std::string LogInput(const std::string& text, std::size_t max_bytes = kLogInputMaxBytes);

// The kind's logger name ("Common_log" for unknown kinds).
std::wstring GetLogTypeKeyName(LOG_TYPE_KEY kind);

// "<code>,错误描述：<text>" for the calling thread's last error.
std::wstring GetLastErrorText();
std::string GetLastErrorTextA();

// Error report "<message>\n代码文件:<file>,方法名称:<function>,代码行<line>" to the common log;
// source_file loses its extension.
void WriteErrorReportA(const std::string& message, const char* source_file, const char* function, int line);
void WriteErrorReportW(const std::wstring& message, const char* source_file, const char* function, int line);

// "ERROR_CHECK_BOOLEX_ERR:<condition>,ErrMsg=<message>", the text of a failed check.
std::string CheckFailedText(const char* condition, const std::string& message);

// Qualified function name ("Tools::GetFileSha1") from a compiler's pretty function signature.
std::string QualifiedFunctionName(const char* pretty_function);

// Corvane's start-up set-up of its six logs (kinds 0, 1, 2, 4, 5, 6) and their first lines.
void InitCorvaneLogs(const std::string& client_version, const std::string& os_version);

}  // namespace LogTools

#if defined(__GNUC__)
#define LOGTOOLS_PRETTY_FUNCTION __PRETTY_FUNCTION__
#else
#define LOGTOOLS_PRETTY_FUNCTION __func__
#endif

// Error report of a failure at the place of the macro.
#define LOG_ERROR_REPORT_A(msg) \
    LogTools::WriteErrorReportA((msg), __FILE__, LogTools::QualifiedFunctionName(LOGTOOLS_PRETTY_FUNCTION).c_str(), __LINE__)
#define LOG_ERROR_REPORT_W(msg) \
    LogTools::WriteErrorReportW((msg), __FILE__, LogTools::QualifiedFunctionName(LOGTOOLS_PRETTY_FUNCTION).c_str(), __LINE__)
// Error report of a failed check; condition_text is the condition's source text.
#define LOG_CHECK_FAILED_A(condition_text, msg) LOG_ERROR_REPORT_A(LogTools::CheckFailedText((condition_text), (msg)))

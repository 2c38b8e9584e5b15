/*
 * Writes log lines to rolling files, with a separate logger for each known kind. The printf-style
 * calls format their arguments and pass the text to WriteZOzadaLog, which sets the kind up through
 * InitLog if needed, maps the level and uses the logger cached in the kind's record. The first
 * InitLog call for a kind fixes its file, and later names are ignored, so InitCorvaneLogs has to
 * run before the first line of the kinds it names. Exceptions from set-up and from the logging
 * library are swallowed, so a lost log file does not stop the caller.
 */
#include "common/LogTools.h"

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <type_traits>

#include <log4cplus/hierarchy.h>
#include <log4cplus/config.hxx>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/names.h"

static_assert(std::is_same<log4cplus::tchar, char>::value,
              "the log facade hands its bytes to a narrow (char) build of log4cplus");

namespace LogTools {

namespace {

const char kLogFolderName[] = "LogZOzada";
const char kDefaultFilePrefix[] = "LogZOzada_";
const char kAppenderName[] = "First";
const char kLoggerSuffix[] = ".subtest";
// Local time with milliseconds, then the message. The level is not part of the line, so it cannot
// be told from the file.
const char kLinePattern[] = "%D{%Y-%m-%d %H:%M:%S.%q}  - %m%n";

// Indexed by the LOG_TYPE_KEY value, so the order must follow that enum. kKindCount is taken from
// this table, and KnownKind sends a value beyond its end to the common log.
const char* const kKindNames[] = {
    "Common_log", "Db_log", "task_log", "task_error_log", "local_change_log", "change_filter_log", "push_status_log",
};
constexpr int kKindCount = sizeof(kKindNames) / sizeof(kKindNames[0]);

// Kinds outside the table share the common log's logger and its set-up.
LOG_TYPE_KEY KnownKind(LOG_TYPE_KEY kind) { return kind >= 0 && kind < kKindCount ? kind : LOG_TYPE_COMMON; }

std::string LoggerName(LOG_TYPE_KEY kind) { return std::string(kKindNames[KnownKind(kind)]) + kLoggerSuffix; }

// Set-up record: kept for the whole life of the process (also during static destruction).
std::mutex& SetupLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// One known kind: set up once (with or without a file), then its logger is used without a
// lookup or a lock on every line.
struct KindRecord {
    // Says that set-up was tried, not that it worked. It is stored after logger, so a thread that
    // sees it true also sees the final pointer.
    std::atomic<bool> done{false};
    std::atomic<log4cplus::Logger*> logger{nullptr};  // null when set-up failed
};

KindRecord& Record(LOG_TYPE_KEY kind) {
    static KindRecord* records = new KindRecord[kKindCount];
    return records[KnownKind(kind)];
}

// The level is the index into kLevels, so the table must run from trace to fatal in the order of
// LogType. The range check comes before the lookup; on false, out is untouched and WriteZOzadaLog
// drops the line.
bool MapLevel(LogType level, log4cplus::LogLevel& out) {
    static const log4cplus::LogLevel kLevels[] = {
        log4cplus::TRACE_LOG_LEVEL, log4cplus::DEBUG_LOG_LEVEL, log4cplus::INFO_LOG_LEVEL,
        log4cplus::WARN_LOG_LEVEL,  log4cplus::ERROR_LOG_LEVEL, log4cplus::FATAL_LOG_LEVEL,
    };
    if (level < LEVEL_TRACE || level > LEVEL_FATAL) return false;
    out = kLevels[level];
    return true;
}

// The file name up to its first ".".
std::string BaseName(const std::string& file_name) {
    return file_name.substr(0, file_name.find('.'));
}

// The log folder lies beside the named module, or beside the executable when no module is named or
// its path is not found. With an executable /opt/app/tool.bin, an empty name gives
// /opt/app/LogZOzada/LogZOzada_tool.log and "sync" gives LogZOzada_sync.log there. A name with a
// dot, such as "sync_db.log", is taken as it stands, without the prefix.
std::string BuildLogPath(const std::string& name, const std::string& module_name) {
    std::string module_path = module_name.empty() ? std::string() : platform::LoadedModulePath(module_name);
    if (module_path.empty()) module_path = platform::ExecutablePath();
    const std::size_t slash = module_path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : module_path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? module_path : module_path.substr(slash + 1);

    std::string path = dir + kLogFolderName + "/";
    if (name.empty()) {
        path += kDefaultFilePrefix + BaseName(file) + ".log";
    } else if (name.find('.') == std::string::npos) {
        path += kDefaultFilePrefix + name + ".log";
    } else {
        path += name;
    }
    // Covers the name too, so a backslash in it becomes a folder separator, and SetUpKind then
    // makes that folder.
    ReplaceAllA(path, "\\", "/");
    return path;
}

// Each deliverable's copy of the facade keeps its own loggers, so that a library's set-up never
// adds its files to the host program's loggers of the same name.
log4cplus::Hierarchy& OwnLoggers() {
    static log4cplus::Hierarchy* loggers = new log4cplus::Hierarchy();
    return *loggers;
}

// Must run once per kind: a second run would attach another appender to the same logger and write
// each line twice. InitLog sees to this with its lock and done flag. Failures leave as exceptions,
// which InitLog catches.
void SetUpKind(const std::string& path, LOG_TYPE_KEY kind) {
    const std::size_t slash = path.find_last_of('/');
    // The folder has to exist before the appender is built, because its constructor opens the
    // file. A path directly under the root has nothing to create.
    if (slash != std::string::npos && slash > 0) platform::MakeDirs(path.substr(0, slash), 0777);
    log4cplus::initialize();
    // The last two arguments turn on a flush after each line, so that lines survive a crash of the
    // process, and the creation of missing folders.
    log4cplus::SharedAppenderPtr appender(
        new log4cplus::RollingFileAppender(path, kMaxLogFileBytes, kMaxLogBackupFiles, true, true));
    appender->setName(kAppenderName);
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(kLinePattern)));
    log4cplus::Logger logger = OwnLoggers().getInstance(LoggerName(kind));
    logger.addAppender(appender);
    // Set explicitly because a logger otherwise inherits its level from the root, which starts at
    // debug; the trace lines of WriteTypeLogA and WriteTypeLogW would then be lost.
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

// Narrow printf with "%P" and "%D" kept literal.
std::string FormatLogTextA(const char* format, va_list args) {
    // A null format gives an empty text, which WriteZOzadaLog drops.
    if (!format) return std::string();
    std::string fmt = format;
    // Doubling the percent sign makes printf print it: "%Done" becomes "%%Done" and comes out as
    // "%Done". Otherwise it would be read as a conversion and could take an argument meant for a
    // later one.
    ReplaceAllA(fmt, "%P", "%%P");
    ReplaceAllA(fmt, "%D", "%%D");
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    return FormatStringVA(fmt.c_str(), args);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Only a dot behind the last separator counts: "src/main.cpp" becomes "src/main", while
// "src/a.b/main" stays whole. A null pointer gives an empty text.
std::string WithoutExtension(const char* source_file) {
    std::string file = source_file ? source_file : "";
    const std::size_t dot = file.find_last_of('.');
    const std::size_t slash = file.find_last_of("/\\");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.erase(dot);
    return file;
}

// The arguments are message, source file, function and line, in that order. The wide form needs
// %ls, since %s in a wide format stands for a narrow string here.
const char kErrorReportFormat[] = "%s\n代码文件:%s,方法名称:%s,代码行%d";
const wchar_t kErrorReportFormatW[] = L"%ls\n代码文件:%ls,方法名称:%ls,代码行%d";
const char kCheckFailedFormat[] = "ERROR_CHECK_BOOLEX_ERR:%s,ErrMsg=%s";

}  // namespace

void InitLog(const std::wstring& name, std::wstring module_name, LOG_TYPE_KEY kind) {
    const LOG_TYPE_KEY key = KnownKind(kind);
    KindRecord& record = Record(key);
    // Every log line passes here: a kind that is set up costs no lock.
    if (record.done.load(std::memory_order_acquire)) return;
    try {
        std::lock_guard<std::mutex> guard(SetupLock());
        // Two threads may both pass the first check; the one that gets the lock second finds the
        // work done here. Relaxed order is enough because the mutex already orders the two.
        if (record.done.load(std::memory_order_relaxed)) return;
        try {
            SetUpKind(BuildLogPath(UnicodeToUtf8(name), UnicodeToUtf8(module_name)), key);
        } catch (...) {
            // The kind stays without a file; callers are never told.
        }
        try {
            // Reached even when SetUpKind threw, so the kind still gets a logger object. The copy
            // on the heap is never freed, which lets other threads use the pointer without a lock.
            record.logger = new log4cplus::Logger(OwnLoggers().getInstance(LoggerName(key)));
        } catch (...) {
        }
        // Set after success and failure alike, so a failed set-up is not tried again on each line.
        // The release store pairs with the acquire load at the top of InitLog and publishes the
        // logger pointer.
        record.done.store(true, std::memory_order_release);
    } catch (...) {
    }
}

void WriteZOzadaLog(const std::string& text, LogType level, LOG_TYPE_KEY kind) {
    // Checked before InitLog, so an empty text does not create a log file.
    if (text.empty()) return;
    // Returns at once when the kind is set up. Otherwise the empty names choose the default file,
    // named after the executable.
    InitLog(std::wstring(), std::wstring(), kind);
    log4cplus::LogLevel lib_level;
    if (!MapLevel(level, lib_level)) return;
    const log4cplus::Logger* logger = Record(kind).logger.load(std::memory_order_acquire);
    if (!logger) return;
    try {
        // forcedLog does not check the level itself, hence the test before it.
        if (logger->isEnabledFor(lib_level)) logger->forcedLog(lib_level, text);
    } catch (...) {
    }
}

void WriteZOzadaLogW(const std::wstring& text, LogType level, LOG_TYPE_KEY kind) {
    WriteZOzadaLog(UnicodeToAnsi(text), level, kind);
}

namespace {

// The formatted line of a printf-style log call, written at level to kind's log.
void WriteFormatted(LOG_TYPE_KEY kind, LogType level, const char* format, va_list args) {
    WriteZOzadaLog(FormatLogTextA(format, args), level, kind);
}

void WriteFormatted(LOG_TYPE_KEY kind, LogType level, const wchar_t* format, va_list args) {
    WriteZOzadaLogW(FormatStringVW(format, args), level, kind);
}

}  // namespace

// Goes to the common log at warn level, whereas the calls that take a kind write at trace level.
void WriteLogA(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(LOG_TYPE_COMMON, LEVEL_WARN, format, args);
    va_end(args);
}

void WriteLogW(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(LOG_TYPE_COMMON, LEVEL_WARN, format, args);
    va_end(args);
}

void WriteTypeLogA(LOG_TYPE_KEY kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(kind, LEVEL_TRACE, format, args);
    va_end(args);
}

void WriteTypeLogW(LOG_TYPE_KEY kind, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(kind, LEVEL_TRACE, format, args);
    va_end(args);
}

// max_bytes limits the part that is kept; the note with the full size comes on top. With a limit
// of 4, "ab" followed by one three-byte character is cut back from 4 to 2 and gives "ab...(5
// bytes)". Reading text[cut] is in range because the text is longer than the limit.
std::string LogInput(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // A continuation byte at the cut belongs to a character begun before it: that character
    // goes too (at most three steps back, whatever the bytes are).
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
    return text.substr(0, cut) + "...(" + std::to_string(text.size()) + " bytes)";
}

std::wstring GetLogTypeKeyName(LOG_TYPE_KEY kind) {
    return AnsiToUnicode(kKindNames[KnownKind(kind)]);
}

std::wstring GetLastErrorText() {
    // Read first, so that the calls below cannot replace the error code. It is printed as a signed
    // number: 0x80070005 appears as -2147024891.
    const std::uint32_t code = platform::GetLastError();
    const std::string message = platform::WinErrorMessage(code);
    return AnsiToUnicode(FormatStringA("%d,错误描述：%s", static_cast<int>(code), message.c_str()));
}

std::string GetLastErrorTextA() { return UnicodeToAnsi(GetLastErrorText()); }

void WriteErrorReportA(const std::string& message, const char* source_file, const char* function, int line) {
    const std::string file = WithoutExtension(source_file);
    // The message is passed as an argument, not as the format, so percent signs in it are printed
    // unchanged.
    WriteLogA(kErrorReportFormat, message.c_str(), file.c_str(), function ? function : "", line);
}

void WriteErrorReportW(const std::wstring& message, const char* source_file, const char* function, int line) {
    const std::wstring file = AnsiToUnicode(WithoutExtension(source_file));
    const std::wstring func = AnsiToUnicode(function ? function : "");
    WriteLogW(kErrorReportFormatW, message.c_str(), file.c_str(), func.c_str(), line);
}

std::string CheckFailedText(const char* condition, const std::string& message) {
    return FormatStringA(kCheckFailedFormat, condition ? condition : "", message.c_str());
}

// Cuts the qualified name out of a compiler's function signature in two passes, first finding its
// end and then its start. "std::map<int, int> A::f(int)" gives "A::f": the blank inside the angle
// brackets is at depth 1 and does not count. A null pointer gives an empty text.
std::string QualifiedFunctionName(const char* pretty_function) {
    if (!pretty_function) return std::string();
    const std::string pretty = pretty_function;
    // The name ends at the parameter list: the first "(" outside template arguments.
    int depth = 0;
    std::size_t end = std::string::npos;
    for (std::size_t i = 0; i < pretty.size() && end == std::string::npos; ++i) {
        const char c = pretty[i];
        if (pretty.compare(i, 8, "operator") == 0) {
            // Skip the operator's own symbol, which may hold "<", ">" or "()".
            std::size_t j = i + 8;
            // The first "()" of a call operator belongs to its name, so "bool A::operator()(int)"
            // ends at the second "(" and gives "A::operator()".
            if (pretty.compare(j, 2, "()") == 0) j += 2;
            while (j < pretty.size() && pretty[j] != '(') ++j;
            end = j < pretty.size() ? j : std::string::npos;
            break;
        }
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (c == '(' && depth == 0) end = i;
    }
    // Without a parameter list there is nothing to cut, so the text is returned whole.
    if (end == std::string::npos) return pretty;
    // The name starts behind the last blank before it that is outside template arguments
    // (what precedes it is the return type).
    depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = pretty[i];
        // Blanks from here on belong to the name: in "A::operator bool() const" the one before
        // "bool" must not move the start.
        if (pretty.compare(i, 8, "operator") == 0) break;
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (c == ' ' && depth == 0) start = i + 1;
    }
    // A return type written as "char *f()" leaves "*f" here, so the loop below strips leading "*"
    // and "&".
    std::string name = pretty.substr(start, end - start);
    while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
    return name.empty() ? pretty : name;
}

// The two tables are paired by index and the loop runs over kKinds, so a new kind needs an entry
// in both at the same place. For an executable "tool.bin" the database log is "tool_db.log"; the
// dot in it makes BuildLogPath use it without the prefix. A kind left out here gets the default
// file at its first line.
void InitCorvaneLogs(const std::string& client_version, const std::string& os_version) {
    static const char* const kFileEndings[] = {
        ".log", "_db.log", "_task.log", "_local_change.log", "_filter_change.log", "_push_status.log",
    };
    static const LOG_TYPE_KEY kKinds[] = {
        LOG_TYPE_COMMON, LOG_TYPE_DB, LOG_TYPE_TASK, LOG_TYPE_LOCAL_CHANGE, LOG_TYPE_CHANGE_FILTER, LOG_TYPE_PUSH_STATUS,
    };
    const std::string base = BaseName(platform::ExecutableFileName());
    for (std::size_t i = 0; i < sizeof(kKinds) / sizeof(kKinds[0]); ++i) {
        InitLog(AnsiToUnicode(base + kFileEndings[i]), CORVANE_EXE_NAME_W, kKinds[i]);
    }
    WriteLogA("同步盘启动,客户端版本号为：%s,系统版本为：%s", client_version.c_str(), os_version.c_str());
    WriteTypeLogA(LOG_TYPE_DB, "%s", AnsiToUtf8("同步盘启动,DB日志初始化").c_str());
    WriteTypeLogA(LOG_TYPE_TASK, "同步盘启动,TASK日志初始化");
    WriteTypeLogA(LOG_TYPE_LOCAL_CHANGE, "同步盘启动,LOCAL_CHANGE日志初始化");
    WriteTypeLogA(LOG_TYPE_CHANGE_FILTER, "同步盘启动,CAHNGE_FILTER日志初始化");
    WriteTypeLogA(LOG_TYPE_PUSH_STATUS, "同步盘启动,Push Status日志初始化");
}

}  // namespace LogTools

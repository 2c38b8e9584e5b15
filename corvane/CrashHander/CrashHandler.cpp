/*
 * Turns the first fatal signal, terminate call or failed allocation into a dump file and a
 * reporter process, then ends the program with code 1. The handlers describe the failure in a
 * CrashExceptionPointers on their own stack and pass it to CreateSendCrashReport, which lets one
 * thread through to write the dump and start the reporter. Paths, argument vector, clock offset
 * and session text wait in static buffers, since a handler must not allocate.
 * InstallProcessHandlers therefore has to run before InstallThreadHandlers.
 */
#include "corvane/CrashHander/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "common/StrHelper.h"
#include "platform/module.h"

extern char** environ;

namespace {

// Everything a crash uses is prepared here before it happens.
char g_exe[1024];
char g_folder[1024];
// Filled by CreateMiniDump. The argument vector already points here, so the reporter gets what the
// buffer holds when it starts.
char g_dump_path[1200];
char g_pid_text[24];
constexpr std::size_t kContextSize = 4096;
// Two copies of the session text: SetReportContext fills the one not in use and then switches
// g_context_slot, so a crash during an update still reads a complete text.
char g_context[2][kContextSize];
std::atomic<int> g_context_slot{0};
long g_utc_offset = 0;
char* g_reporter_argv[6];

// Zero while no thread reports. It is not reset after a report, because the process ends with it.
std::atomic<int> g_report_owner{0};  // thread id of the reporting thread
volatile sig_atomic_t g_reporter_started = 0;
volatile sig_atomic_t g_fault_in_dump = 0;
int* volatile g_null_in_handler = nullptr;

constexpr std::size_t kAltStackSize = 64 * 1024;

// Loops because write may take only part of the text. An error ends the loop silently, so a full
// disk shortens the dump but does not stop the report.
void Put(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Decimal and hexadecimal without the C library's formatting.
void PutUnsigned(int fd, unsigned long long value, unsigned base) {
    char buf[32];
    int i = sizeof buf - 1;
    buf[i] = '\0';
    do {
        const unsigned digit = static_cast<unsigned>(value % base);
        buf[--i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0 && i > 0);
    // The buffer fills from its end, so the prefix is added last and x before 0: 255 becomes ff,
    // then xff, then 0xff.
    if (base == 16) buf[--i] = 'x', buf[--i] = '0';
    Put(fd, buf + i);
}

void PutLine(int fd, const char* key, unsigned long long value, unsigned base) {
    Put(fd, key);
    Put(fd, ": ");
    PutUnsigned(fd, value, base);
    Put(fd, "\n");
}

// Writes exactly width digits and moves out past them, without a terminator: 7 at width 2 gives
// 07. The value must not be negative, and width may be at most 8, the size of the local array.
void AppendDigits(char*& out, long value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    for (int i = 0; i < width; ++i) *out++ = digits[i];
}

// Local time as "%Y-%m-%d %H-%M-%S" from the offset taken at installation (no time-zone
// lookup inside a signal handler).
void LocalStamp(char* out) {
    long long t = static_cast<long long>(::time(nullptr)) + g_utc_offset;
    long long days = t / 86400;
    long secs = static_cast<long>(t % 86400);
    // Division rounds toward zero, so a time before 1970 needs a correction: t = -1 gives day 0
    // and -1 seconds, which becomes day -1 and 86399 seconds.
    if (secs < 0) secs += 86400, --days;
    // Civil date from days since 1970-01-01.
    days += 719468;
    // Counts in 400-year eras of 146097 days, with years that begin on 1 March so that the leap
    // day comes last. Day 0, shifted to 719468, gives era 4, doe 135080, yoe 369, doy 306 and mp
    // 10: day 1, month 1, and year 369 + 1600 + 1 = 1970.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = static_cast<long>(days - era * 146097);
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    const long year = static_cast<long>(yoe + era * 400) + (month <= 2 ? 1 : 0);
    AppendDigits(out, year, 4);
    *out++ = '-';
    AppendDigits(out, month, 2);
    *out++ = '-';
    AppendDigits(out, day, 2);
    *out++ = ' ';
    AppendDigits(out, secs / 3600, 2);
    *out++ = '-';
    AppendDigits(out, secs / 60 % 60, 2);
    *out++ = '-';
    AppendDigits(out, secs % 60, 2);
    *out = '\0';
}

// Joins up to three texts and cuts the result to size - 1 characters plus the terminator, so size
// must be at least 1. With size 4, ab and cd give abc.
void CopyText(char* out, std::size_t size, const char* a, const char* b = "", const char* c = "") {
    std::size_t n = 0;
    for (const char* part : {a, b, c}) {
        for (; *part && n + 1 < size; ++part) out[n++] = *part;
    }
    out[n] = '\0';
}

void StartReporterAndWait() {
    if (g_reporter_started) return;
    g_reporter_started = 1;
    g_reporter_argv[4] = g_context[g_context_slot.load()];
    // _Fork skips the pthread_atfork handlers, which could wait for a lock the crashed thread
    // holds. If the exec fails, the child leaves through _exit, so no exit handlers or destructors
    // run in it.
    const pid_t child = ::_Fork();
    if (child == 0) {
        ::execve(g_exe, g_reporter_argv, environ);
        ::_exit(127);
    }
    if (child < 0) return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The record may live on this stack because CreateSendCrashReport does not return. With with_code
// set, x86-64 takes the exception code from the signal and the address from RIP: a write to
// address 0 gives code 0xC0000005 and fault_address 0. SIGILL and SIGABRT pass false, so they keep
// code 0 and record this function's return address.
void SignalPointers(int sig, siginfo_t* info, void* context, const char* handler, bool with_code) {
    CrashExceptionRecord record;
    CrashExceptionPointers pointers;
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    pointers.record = &record;
    pointers.context = uc;
    pointers.signal = sig;
    pointers.si_code = info ? info->si_code : 0;
    pointers.fault_address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    pointers.handler = handler;
#if defined(__x86_64__)
    if (with_code) {
        record.code = CCrashHandler::CodeOfSignal(sig, pointers.si_code);
        record.address = uc ? static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
    }
#endif
    if (!with_code) record.address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    CCrashHandler::CreateSendCrashReport(pointers);
}

// Serves failures that arrive without a signal: signal and si_code stay 0, and getcontext captures
// the registers here because the kernel supplied none.
void OwnPointers(const char* handler) {
    CrashExceptionRecord record;
    record.address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ucontext_t context;
    ::getcontext(&context);
    CrashExceptionPointers pointers;
    pointers.record = &record;
    pointers.context = &context;
    pointers.handler = handler;
    CCrashHandler::CreateSendCrashReport(pointers);
}

// SA_SIGINFO delivers the fault address and registers. SA_ONSTACK lets a stack overflow be handled
// on a thread that has an alternate stack. The empty mask keeps other faults deliverable during a
// report.
void Install(int sig, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    // A fault inside the handler reaches it again instead of killing the process unseen.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
}

}  // namespace

std::string CCrashHandler::DumpFolder() { return platform::ExecutableDir() + "/"; }

void CCrashHandler::InstallProcessHandlers() {
    // The work that allocates or formats is done first and the handlers are registered last, so
    // those set here do not meet half-filled buffers.
    CopyText(g_exe, sizeof g_exe, platform::ExecutablePath().c_str());
    CopyText(g_folder, sizeof g_folder, DumpFolder().c_str());
    std::snprintf(g_pid_text, sizeof g_pid_text, "%d", static_cast<int>(::getpid()));
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    g_utc_offset = local.tm_gmtoff;
    static char kSwitch[] = "-CrashReport";
    g_reporter_argv[0] = g_exe;
    g_reporter_argv[1] = kSwitch;
    g_reporter_argv[2] = g_dump_path;
    g_reporter_argv[3] = g_pid_text;
    g_reporter_argv[4] = g_context[0];
    g_reporter_argv[5] = nullptr;
    // The unwinder is loaded now, not inside a handler.
    void* frames[2];
    ::backtrace(frames, 2);
    std::set_new_handler(NewHandler);
    Install(SIGABRT, SigabrtHandler);
    Install(SIGBUS, SigbusHandler);
}

void CCrashHandler::InstallThreadHandlers() {
    // Allocated once and kept, since a handler may run on it until the process ends. sigaltstack
    // applies to the calling thread only.
    static char* stack = new char[kAltStackSize];
    stack_t ss {};
    ss.ss_sp = stack;
    ss.ss_size = kAltStackSize;
    ::sigaltstack(&ss, nullptr);
    std::set_terminate(TerminateHandler);
    Install(SIGFPE, SigfpeHandler);
    Install(SIGILL, SigillHandler);
    Install(SIGSEGV, SigsegvHandler);
}

void CCrashHandler::SigsegvHandler(int sig, siginfo_t* info, void* context) {
    SignalPointers(sig, info, context, "CCrashHandler::SigsegvHandler", true);
}
void CCrashHandler::SigbusHandler(int sig, siginfo_t* info, void* context) {
    SignalPointers(sig, info, context, "CCrashHandler::SigbusHandler", true);
}
void CCrashHandler::SigfpeHandler(int sig, siginfo_t* info, void* context) {
    SignalPointers(sig, info, context, "CCrashHandler::SigfpeHandler", true);
}
void CCrashHandler::SigillHandler(int sig, siginfo_t* info, void* context) {
    SignalPointers(sig, info, context, "CCrashHandler::SigillHandler", false);
}
void CCrashHandler::SigabrtHandler(int sig, siginfo_t* info, void* context) {
    SignalPointers(sig, info, context, "CCrashHandler::SigabrtHandler", false);
}
void CCrashHandler::TerminateHandler() { OwnPointers("CCrashHandler::TerminateHandler"); }
void CCrashHandler::NewHandler() { OwnPointers("CCrashHandler::NewHandler"); }

void CCrashHandler::CreateSendCrashReport(const CrashExceptionPointers& pointers) {
    const int tid = static_cast<int>(::syscall(SYS_gettid));
    int owner = 0;
    // A failed exchange puts the current owner into owner, which tells a fault in this thread's
    // own report from a failure on another thread.
    if (!g_report_owner.compare_exchange_strong(owner, tid)) {
        if (owner == tid) {
            // A failure inside this thread's own report: no second dump, and no waiting for
            // itself; the reporter still runs once.
            StartReporterAndWait();
            ::_exit(1);
        }
        for (;;) ::pause();  // another thread reports; the process ends with it
    }
    CreateMiniDump(pointers);
    StartReporterAndWait();
    ::_exit(1);
}

void CCrashHandler::CreateMiniDump(const CrashExceptionPointers& pointers) {
    char stamp[32];
    LocalStamp(stamp);
    CopyText(g_dump_path, sizeof g_dump_path, g_folder, "Dump_Corvane_", stamp);
    CopyText(g_dump_path + std::strlen(g_dump_path), sizeof g_dump_path - std::strlen(g_dump_path), ".dmp");
    // O_TRUNC overwrites a dump of the same second, O_NOFOLLOW refuses a symbolic link under that
    // name, and 0600 restricts access to the owner, as the dump shows registers and memory layout.
    const int fd = ::open(g_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        g_dump_path[0] = '\0';  // the reporter goes on without a dump
        return;
    }
    Put(fd, "CORVANE-DUMP 1\n");
    PutLine(fd, "pid", static_cast<unsigned long long>(::getpid()), 10);
    PutLine(fd, "tid", static_cast<unsigned long long>(::syscall(SYS_gettid)), 10);
    Put(fd, "handler: ");
    Put(fd, pointers.handler);
    Put(fd, "\n");
    PutLine(fd, "signal", static_cast<unsigned long long>(pointers.signal), 10);
    // si_code can be negative, so it is cast to unsigned first: -6 is written as 4294967290 and
    // not as a 20-digit number.
    PutLine(fd, "si_code", static_cast<unsigned long long>(static_cast<unsigned>(pointers.si_code)), 10);
    PutLine(fd, "code", pointers.record ? pointers.record->code : 0, 16);
    PutLine(fd, "address", pointers.record ? pointers.record->address : 0, 16);
    PutLine(fd, "fault_address", pointers.fault_address, 16);
    Put(fd, "registers:\n");
#if defined(__x86_64__)
    if (pointers.context) {
        static const struct {
            const char* name;
            int index;
        } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
                     {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
                     {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
                     {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
        for (const auto& r : kRegs) {
            Put(fd, r.name);
            Put(fd, " ");
            PutUnsigned(fd, static_cast<unsigned long long>(pointers.context->uc_mcontext.gregs[r.index]), 16);
            Put(fd, "\n");
        }
    }
#endif
    Put(fd, "stack:\n");
    void* frames[64];
    // The walk starts in this function, so the handler's own frames precede those of the failure.
    // Frames beyond 64 are dropped.
    const int n = ::backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
        PutUnsigned(fd, reinterpret_cast<std::uintptr_t>(frames[i]), 16);
        Put(fd, "\n");
    }
    // Leaves a dump with a stack but no maps and no end line. SA_NODEFER lets the new fault reach
    // SigsegvHandler, and CreateSendCrashReport then finds its own thread as the owner and starts
    // the reporter without writing a second dump.
    if (g_fault_in_dump) *g_null_in_handler = 1;
    Put(fd, "maps:\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        ssize_t got;
        while ((got = ::read(maps, buf, sizeof buf)) > 0) {
            if (::write(fd, buf, static_cast<std::size_t>(got)) != got) break;
        }
        ::close(maps);
    }
    Put(fd, "end\n");
    ::close(fd);
}

const char* CCrashHandler::ExceptionName(std::uint32_t code) {
    static const struct {
        std::uint32_t code;
        const char* name;
    } kNames[] = {
        {0x80000001u, "EXCEPTION_GUARD_PAGE"},
        {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003u, "EXCEPTION_BREAKPOINT"},
        {0x80000004u, "EXCEPTION_SINGLE_STEP"},
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
        {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091u, "EXCEPTION_FLT_OVERFLOW "},
        {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
    };
    for (const auto& entry : kNames) {
        if (entry.code == code) return entry.name;
    }
    return "EXCEPTION_UNKNOWN";
}

// Translates a signal and its cause into a code that ExceptionName can look up: SIGFPE with
// FPE_INTDIV becomes 0xC0000094, EXCEPTION_INT_DIVIDE_BY_ZERO. A SIGFPE with an unlisted cause
// gives 0.
std::uint32_t CCrashHandler::CodeOfSignal(int sig, int si_code) {
    switch (sig) {
    case SIGSEGV: return 0xC0000005u;
    case SIGBUS: return si_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGILL: return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    case SIGFPE:
        switch (si_code) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTINV: return 0xC0000090u;
        case FPE_FLTSUB: return 0xC000008Cu;
        default: return 0;
        }
    default: return 0;
    }
}

std::wstring CCrashHandler::DescribeException(const CrashExceptionRecord& record, const std::wstring& module) {
    wchar_t text[260];
    std::swprintf(text, 260, L"Module=%ls\nCode=%x\nDescription=%s\nAdddress=%llx", module.c_str(), record.code,
                  ExceptionName(record.code), static_cast<unsigned long long>(record.address));
    return text;
}

void CCrashHandler::SetReportContext(const std::string& text) {
    // The unused slot is written first and published by the store; the reverse order would show a
    // crash a half-written text. Calls must not overlap, as two would fill the same slot. Text
    // beyond 4095 bytes is cut.
    const int next = 1 - g_context_slot.load();
    CopyText(g_context[next], kContextSize, text.c_str());
    g_context_slot.store(next);
}

void CCrashHandler::FaultInsideDumpForTest() { g_fault_in_dump = 1; }

namespace {

// Read through a volatile pointer, so that the compiler cannot see the null.
int* volatile g_null_target = nullptr;
void* volatile g_kept_allocation = nullptr;

__attribute__((noinline)) void WriteThroughNull() { *g_null_target = 42; }

}  // namespace

void CrashForTest(const std::string& kind) {
    if (kind == "null") {
        WriteThroughNull();
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "terminate") {
        std::terminate();
    } else if (kind == "alloc") {
        // A request the allocator refuses at once.
        volatile std::size_t huge = static_cast<std::size_t>(1) << 60;
        g_kept_allocation = ::operator new(huge);
    } else if (kind == "thread") {
        // The new thread has no alternate stack, so its handler runs on the ordinary one, while
        // the caller waits in join until the process ends.
        std::thread([] { WriteThroughNull(); }).join();
    } else if (kind == "handler") {
        CCrashHandler::FaultInsideDumpForTest();
        WriteThroughNull();
    }
}

#pragma once
// Catches the fatal failures of Corvane (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, terminate and
// a failed allocation) and turns the first one into a crash report. The crashed process does
// only async-signal-safe work: it writes a dump file beside the program and starts the reporter
// ("Corvane -CrashReport ..."), prepared before any crash, waits for it and ends with exit
// code 1. The reporter symbolises the stack, logs the description, shows the report dialog,
// sends the report and restarts the program. SIGTERM and SIGINT are not crashes.
//
// The dump is a text file, "Corvane text dump 1": a first line "CORVANE-DUMP 1", then lines
// "key: value" (pid, tid, handler, signal, si_code, code, address, fault_address), "registers:"
// with one "name value" line per general register, "stack:" with one return address per line
// (innermost first), "maps:" with the process's /proc/self/maps, and "end".
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <string>

// The two fields of a failure that the report reads.
struct CrashExceptionRecord {
    std::uint32_t code = 0;         // exception code (0 for failures without one)
    std::uintptr_t address = 0;     // instruction of the fault, or the handler's return address
};

struct CrashExceptionPointers {
    CrashExceptionRecord* record = nullptr;
    const ucontext_t* context = nullptr;  // registers at the failure
    int signal = 0;                       // 0 for terminate and a failed allocation
    int si_code = 0;
    std::uintptr_t fault_address = 0;     // the address the fault touched (signals only)
    const char* handler = "";
};

class CCrashHandler {
public:
    // The process-wide handlers: a failed allocation, SIGABRT, SIGBUS; prepares the dump
    // folder, the clock offset and the reporter's argument vector.
    static void InstallProcessHandlers();
    // terminate, SIGFPE, SIGILL and SIGSEGV, with an alternate signal stack for this thread.
    static void InstallThreadHandlers();

    static void SigsegvHandler(int sig, siginfo_t* info, void* context);
    static void SigbusHandler(int sig, siginfo_t* info, void* context);
    static void SigfpeHandler(int sig, siginfo_t* info, void* context);
    static void SigillHandler(int sig, siginfo_t* info, void* context);
    static void SigabrtHandler(int sig, siginfo_t* info, void* context);
    static void TerminateHandler();
    static void NewHandler();

    // Makes the report once; does not return when it makes one (the process ends with 1).
    static void CreateSendCrashReport(const CrashExceptionPointers& pointers);
    static void CreateMiniDump(const CrashExceptionPointers& pointers);
    // "Module=%s\nCode=%x\nDescription=%s\nAdddress=%x"
    static std::wstring DescribeException(const CrashExceptionRecord& record, const std::wstring& module);
    // The name of an exception code ("EXCEPTION_UNKNOWN" for codes not in the table).
    static const char* ExceptionName(std::uint32_t code);
    // The exception code of a fault signal (0 for signals without one).
    static std::uint32_t CodeOfSignal(int sig, int si_code);

    // What the reporter needs about the session (user name, ids, device, version and the
    // crash-report address), as "key=value" pairs joined with "&", values percent-encoded.
    // Kept in a fixed buffer that a crash reads without allocating.
    static void SetReportContext(const std::string& text);
    // Makes the next dump write fault inside the handler (the test of a crash in the handler).
    static void FaultInsideDumpForTest();

    // The dump folder with a trailing "/" (the program's folder).
    static std::string DumpFolder();
};

// Makes the program fail in the named way ("null", "abort", "terminate", "alloc", "thread",
// "handler"); returns only for an unknown name. Used by the crash tests through the
// environment variable CORVANE_CRASH_TEST.
void CrashForTest(const std::string& kind);

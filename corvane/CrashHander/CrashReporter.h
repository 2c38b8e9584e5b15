#pragma once
// The reporter: the process that the crash handler starts ("Corvane -CrashReport <dump> <pid>
// <context>") while the crashed process waits for it.
#include <cstdint>
#include <string>
#include <vector>

struct ParsedDump {
    std::string handler;
    int signal = 0;
    std::uint32_t code = 0;
    std::uintptr_t address = 0;
    std::vector<std::uintptr_t> stack;
};

// Reads the dump's header and stack; false when the text is no dump of ours.
bool ParseDump(const std::string& text, ParsedDump* dump);

// Each address of a live process as "function (file:line)" (what is known of it), through
// libdw over the process's maps and the debug information of its files.
std::vector<std::string> SymbolizeFrames(int pid, const std::vector<std::uintptr_t>& addresses);

// Logs the crash (description and symbolised stack), shows the report dialog and returns when
// it has ended. The environment variable CORVANE_CRASH_ANSWER lets tests answer the dialog:
// "cancel", or "ok" followed by ",send=0|1", ",restart=0|1" and ",contact=<text>".
int RunCrashReporter(const std::vector<std::string>& args);

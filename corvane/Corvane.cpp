// Corvane entry point.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/LogTools.h"
#include "platform/module.h"
#include "platform/process_workers.h"
#include "version.h"

int main(int argc, char** argv) {
    // A peer that hangs up must fail the write, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Corvane %s\n", CORVANE_VERSION_TEXT);
            return 0;
        }
    }
    // Logs are set up before anything else is logged.
    LogTools::InitCorvaneLogs(CORVANE_VERSION_TEXT, platform::OsVersionText());
    std::printf("Corvane %s\n", CORVANE_VERSION_TEXT);
    // Threads of process-wide objects end before static objects go.
    platform::StopProcessWorkers();
    return 0;
}

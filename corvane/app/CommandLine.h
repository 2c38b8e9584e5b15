#pragma once
// The program's command line: switches matched as substrings of the whole line, and switches
// matched as whole arguments (A-Z case ignored).
#include <string>
#include <vector>

struct CommandLineFlags {
    bool run_as_desktop = false;     // "-run_as_desktop"
    bool from_desktop = false;       // "-fromDesktop"
    bool run_after_install = false;  // "-runAfterInstall"
    bool private_root = false;       // "-private_root"
    bool public_root = false;        // "-public_root"
    bool auto_run = false;           // "-AutoRun"
    bool restart = false;            // "-Restart"
    bool restart_normal = false;     // "-RestartNormal"
};

// args holds every argument, the program path first.
CommandLineFlags ParseCommandLine(const std::vector<std::string>& args);
// The arguments joined with blanks, as the log shows them.
std::string JoinCommandLine(const std::vector<std::string>& args);

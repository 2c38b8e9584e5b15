#pragma once
// Where the running program and its loaded modules live.
#include <string>

namespace platform {

// Full path of the running program ("/opt/x/Corvane").
std::string ExecutablePath();
// The program's file name ("Corvane").
std::string ExecutableFileName();
// Folder of the running program, with a trailing "/".
std::string ExecutableDir();
// Full path of the loaded module (shared object or the program) whose file name equals name;
// empty when none is loaded under that name.
std::string LoadedModulePath(const std::string& name);
// Full path of the module that holds the given address (a function or variable of it).
std::string ModulePathOfAddress(const void* address);

// Operating-system version text, as logged at start ("Linux 6.1.0-x86_64").
std::string OsVersionText();

}  // namespace platform

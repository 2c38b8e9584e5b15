#pragma once
// Processes: listing through /proc, image paths, and starting programs with an argument vector
// (never through a shell).
#include <string>
#include <vector>

namespace platform {

int CurrentProcessId();
// Ids of the processes in /proc, in ascending order.
std::vector<int> ListProcessIds();
// Full path of the process's program file; empty when it cannot be read (another user's
// process, a process that ended). A " (deleted)" mark of a replaced file is dropped.
std::string ProcessImagePath(int pid);

// Starts argv[0] (looked up in PATH when it holds no "/") with the given arguments, detached:
// the program runs on its own and is never a zombie of this process. False (with the thread's
// last error set) when it could not be started.
bool SpawnDetached(const std::vector<std::string>& argv);
// Starts a child process that the caller waits for with WaitProcess.
bool SpawnProcess(const std::vector<std::string>& argv, int* pid);
// Waits for a child of SpawnProcess; its exit code (128 + signal number when killed).
bool WaitProcess(int pid, int* exit_code);

}  // namespace platform

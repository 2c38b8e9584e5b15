#pragma once
// The process's debug output: diagnostic lines meant for a developer watching the process, not
// for the log files. Lines go to standard error unless a sink is installed.
#include <functional>
#include <string>

namespace platform {

// Writes one line (UTF-8).
void OutputDebugText(const std::string& text);
// printf-style form of OutputDebugText.
void OutputDebugFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends every later line to sink instead (an empty sink restores standard error). Returns the
// sink that was installed before.
using DebugOutputSink = std::function<void(const std::string&)>;
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

}  // namespace platform

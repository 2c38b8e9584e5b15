/*
 * Delivers debug text to one process-wide sink or to standard error. The same mutex covers
 * delivery and swapping the sink, and it is not recursive, so a sink must not call back into these
 * functions.
 */
#include "platform/debug_output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

DebugOutputSink& Sink() {
    static DebugOutputSink sink;
    return sink;
}

}  // namespace

void OutputDebugText(const std::string& text) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
        Sink()(text);
        return;
    }
    std::fprintf(stderr, "%s%s", text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
}

void OutputDebugFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, on a copy because vsnprintf uses up its argument list. An
    // error or an empty result sends an empty text.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        text.assign(buf.data(), static_cast<std::size_t>(n));
    }
    va_end(args);
    OutputDebugText(text);
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    DebugOutputSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}

}  // namespace platform

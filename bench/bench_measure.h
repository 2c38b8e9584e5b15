#pragma once
// Process figures for the benchmarks: CPU time, /proc/self/status sizes and heap in use.
#include <malloc.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

inline double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A size of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, std::strlen(key), key) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Bytes handed out by malloc and not yet freed, in MiB (what RSS holds beyond that is free heap).
inline double HeapMb() {
    const struct mallinfo2 info = mallinfo2();
    return (info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

}  // namespace bench

/*
 * Keeps the installed tables behind a mutex; callers get their own shared_ptr copy, which keeps
 * its object alive after a later replacement.
 */
#include "corvane/DirectoryMonitor/IntakeTables.h"

#include <mutex>

namespace {
std::mutex g_Lock;
std::shared_ptr<IIntakeTables> g_Tables;
}  // namespace

std::shared_ptr<IIntakeTables> GetIntakeTables() {
    std::lock_guard<std::mutex> lock(g_Lock);
    return g_Tables;
}

void SetIntakeTables(std::shared_ptr<IIntakeTables> tables) {
    std::lock_guard<std::mutex> lock(g_Lock);
    g_Tables = std::move(tables);
}

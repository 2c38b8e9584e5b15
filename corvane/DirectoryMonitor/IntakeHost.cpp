#include "corvane/DirectoryMonitor/IntakeHost.h"

#include <atomic>

namespace {
IChangeIntakeHost g_NullHost;
std::atomic<IChangeIntakeHost*> g_Host{&g_NullHost};
}  // namespace

IChangeIntakeHost& ChangeIntakeHost() { return *g_Host.load(); }

void SetChangeIntakeHost(IChangeIntakeHost* host) { g_Host.store(host ? host : &g_NullHost); }

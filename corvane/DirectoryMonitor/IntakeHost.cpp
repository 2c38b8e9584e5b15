/*
 * Stores a shared do-nothing host in place of null, so Get can dereference without a test.
 */
#include "corvane/DirectoryMonitor/IntakeHost.h"

namespace {
IChangeIntakeHost g_NullHost;
}  // namespace

void CIntakeHostLink::Attach(IChangeIntakeHost* host) { m_host.store(host ? host : &g_NullHost); }

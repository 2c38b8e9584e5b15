#pragma once
// Starts the sync engine for the signed-in user and stops it: the sync folder and its account
// database, the runner context, the change filter, the sync roots, then SyncManager.
#include <string>

#include "corvane/SyncManager/SyncEngineParts.h"

namespace engine_host {

// root: the user's sync folder; parts: what the program's other services hand the engine.
// False with *error set when the folder or its account database cannot be used (the engine is
// not started then).
bool StartEngine(const std::wstring& root, int threads, const SyncEngineParts& parts, std::wstring* error);
// Stops SyncManager (when started), closes the account database and forgets the sync folders,
// so that the next start sets its folder up anew.
void StopEngine();
bool IsEngineStarted();
// The folder the running engine was started on (empty when stopped).
std::wstring StartedRoot();

}  // namespace engine_host

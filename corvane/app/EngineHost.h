#pragma once
// Starts the sync engine for the signed-in user and stops it: the sync folder and its account
// database, the runner context, the change filter, the sync roots, then SyncManager.
#include <string>

namespace engine_host {

// root: the user's sync folder. False with *error set when the folder or its account database
// cannot be used (the engine is not started then).
bool StartEngine(const std::wstring& root, int threads, std::wstring* error);
// Stops SyncManager (when started) and closes the account database.
void StopEngine();
bool IsEngineStarted();

}  // namespace engine_host

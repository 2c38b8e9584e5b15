/*
 * Builds the shared instance on first call; C++ makes that thread-safe.
 */
#include "vaultlink/ClientContext.h"

ClientContext& ClientContext::GetInstance() {
    static ClientContext instance;
    return instance;
}

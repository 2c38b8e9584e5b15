// libVaultlink.so: version of the library.
#include "version.h"

extern "C" __attribute__((visibility("default"))) const char* VaultlinkVersion() { return CORVANE_VERSION_TEXT; }

// libCorvext64.so: version of the plug-in.
#include "version.h"

extern "C" __attribute__((visibility("default"))) const char* Corvext64Version() { return CORVANE_VERSION_TEXT; }

// A host program named like the main program in another letter case: loading the library
// must set up the hash cache.
#include <cstdio>

extern "C" const char* VaultlinkVersion();

int main() {
    std::printf("%s\n", VaultlinkVersion());
    return 0;
}

// Peerhop entry point.
#include <cstdio>

#include "version.h"

int main() {
    std::printf("Peerhop %s\n", CORVANE_VERSION_TEXT);
    return 0;
}

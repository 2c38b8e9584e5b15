// Stands in for the file manager's process ("Nautilus"): loads the plug-in, asks for one class
// and reports, one per line, the threads before and after loading, whether the plug-in's pipe
// exists after the class request, and what DllCanUnloadNow answers then.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/guid.h"
#include "platform/local_pipe.h"

using GetClassObject = int (*)(const platform::Guid&, const platform::Guid&, void**);
using CanUnloadNow = int (*)();

static int Threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // The logging library starts its own pool when it is first loaded; the file manager is
    // counted with it, so that only what the plug-in starts shows.
    if (!dlopen("liblog4cplus-2.0.so.3", RTLD_NOW | RTLD_GLOBAL)) return 6;
    const int before = Threads();
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 3;
    const int after = Threads();
    auto get = reinterpret_cast<GetClassObject>(dlsym(lib, "DllGetClassObject"));
    auto can = reinterpret_cast<CanUnloadNow>(dlsym(lib, "DllCanUnloadNow"));
    if (!get || !can) return 4;
    platform::Guid clsid, iid;
    platform::ParseGuid("{C6B5896F-99B5-42F0-99CD-9836C60938B2}", &clsid);
    platform::ParseGuid("{00000001-0000-0000-C000-000000000046}", &iid);
    void* factory = nullptr;
    const int hr = get(clsid, iid, &factory);
    const std::string pipe = platform::LocalPipeFolder() + "/_rpcfrm_pipname_Corvext";
    FILE* out = std::fopen(argv[2], "w");
    if (!out) return 5;
    std::fprintf(out, "%d\n%d\n%d\n%d\n%d\n", before, after, hr, access(pipe.c_str(), F_OK) == 0, can());
    std::fclose(out);
    // The service keeps running: the process ends without unloading the plug-in.
    _exit(0);
}

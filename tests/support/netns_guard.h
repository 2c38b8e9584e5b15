#pragma once
// Included by a test program whose traffic must stay inside a network namespace of its own: before
// main, the program runs itself again through netns_run.sh (loopback only, multicast routed
// through it). Without the rights for a namespace the program fails with netns_run.sh's message.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane_test {

struct OwnNetworkNamespace {
    OwnNetworkNamespace() {
        if (std::getenv("CORVANE_IN_NETNS")) return;
        setenv("CORVANE_IN_NETNS", "1", 1);
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args{CORVANE_SOURCE_DIR "/tests/support/netns_run.sh"};
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        args.push_back(n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string());
        std::size_t start = all.find('\0');  // past argv[0]
        while (start != std::string::npos && start + 1 < all.size()) {
            const std::size_t end = all.find('\0', start + 1);
            args.push_back(all.substr(start + 1, end - start - 1));
            start = end;
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        std::perror("netns_run.sh");
        _exit(1);
    }
};

static OwnNetworkNamespace own_network_namespace;

}  // namespace corvane_test

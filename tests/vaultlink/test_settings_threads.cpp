// Library-wide settings read by request and block threads while the host and the key handshake
// write them. Run under ThreadSanitizer too (scripts/test --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "vaultlink/GLobalData.h"

namespace {

struct KeyCase {
    std::uint64_t time;
    char fill;
    std::uint64_t xid;
    std::uint64_t domain;
    const char* host;
};

// Equal lengths, so that a torn copy shows as mixed content rather than a crash.
const KeyCase kCases[] = {
    {1, 'a', 11, 111, "//host-a.example"},
    {2, 'b', 22, 222, "//host-b.example"},
};

void Write(GLobalData& g, const KeyCase& c) {
    g.SetEncryptKeyInfo(c.time, std::string(40, c.fill), c.xid, c.domain, std::string(96, c.fill));
    g.SetUseHttps(c.time == 2);
    g.SetApiAddress(c.host);
}

// Which case the record is wholly from; -1 when it mixes them.
int WhollyFrom(const KAesFileZQ3::UsrEncryptKeyInfo_t& k) {
    for (int i = 0; i < 2; ++i) {
        const KeyCase& c = kCases[i];
        if (k.clientTime == c.time && k.clientKey == std::string(40, c.fill) && k.xid == c.xid &&
            k.userId == c.xid && k.domainId == c.domain && k.serverKey == std::string(96, c.fill))
            return i;
    }
    return -1;
}

TEST(SettingsThreads, KeyRecordAndHostsReadWhileTheyAreWritten) {
    GLobalData& g = GLobalData::GetInstance();
    Write(g, kCases[0]);
    std::atomic<bool> reading{false}, done{false};
    std::thread writer([&] {
        while (!reading) std::this_thread::yield();
        for (int i = 0; i < 50000; ++i) Write(g, kCases[i % 2]);
        done = true;
    });
    int torn = 0, reads = 0;
    while (!done || reads < 1000) {
        reading = true;
        const KAesFileZQ3::UsrEncryptKeyInfo_t copy = g.GetEncryptKeyInfo();
        if (WhollyFrom(copy) < 0) ++torn;
        const std::string host = g.GetApiHost();
        if (host != kCases[0].host && host != kCases[1].host) ++torn;
        const bool https = g.IsUseHttps();
        (void)https;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    g.Reset();
}

}  // namespace

#pragma once
// Points the library at a stand-in service, and the logs it leaves beside the test program.
#include <boost/filesystem.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/module.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/GLobalData.h"

namespace corvane_test {

// The library's API calls go to the stand-in over plain HTTP.
inline void UseApiHost(const StandInService& s) {
    GLobalData& g = GLobalData::GetInstance();
    g.SetApiAddress(s.api_host());
    g.SetUseHttps(false);
}

// API calls and block transfers go to the stand-in over plain HTTP, blocks encrypted or not.
inline void UseBlockHosts(const StandInService& s, bool encrypted) {
    UseApiHost(s);
    GLobalData& g = GLobalData::GetInstance();
    g.SetBlockHost("//127.0.0.1:" + std::to_string(s.port()) + "/block");
    g.SetCrytoType(encrypted ? 1 : 0);
}

// A stand-in whose deployment encrypts blocks.
inline StandInOptions EncryptingOptions() {
    StandInOptions options;
    options.extra_args = {"--crypto", "1"};
    return options;
}

// Every log file of this program (the LogZOzada folder and below), as one text. Programs
// running beside this one add and remove files there: a folder that goes while it is read
// leaves out only itself.
inline std::string AllLogs() {
    namespace fs = boost::filesystem;
    std::string all;
    std::vector<fs::path> folders{fs::path(platform::ExecutableDir()) / "LogZOzada"};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        boost::system::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            boost::system::error_code kind_ec;
            const fs::file_status status = it->symlink_status(kind_ec);
            if (kind_ec) continue;
            if (fs::is_directory(status))
                folders.push_back(it->path());
            else if (fs::is_regular_file(status))
                all += ReadFile(it->path().string());
        }
    }
    return all;
}

// Places where needle starts in text.
inline std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace corvane_test

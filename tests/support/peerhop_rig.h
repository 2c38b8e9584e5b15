#pragma once
// Peerhop processes for system tests and the LAN benchmark: spawning a program with its
// environment, one Peerhop with its own pipe folder watching a stand-in "Corvane", and the
// Corvane side of an instance answering "/sync/local_file_query" for one file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/LanRecords.h"
#include "common/RpcFrm/RPCFramework.h"
#include "common/RpcFrm/RpcClient.h"
#include "child_process.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace corvane_test {

const std::string kPeerhop = CORVANE_BINARY_DIR "/bin/Peerhop";

template <class F>
bool WaitFor(F f, int ms) {
    for (int i = 0; i < ms / 50; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

inline std::string Sh(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child; false when it did not end within ms.
inline bool WaitExit(pid_t pid, int ms, int* status) {
    return WaitFor([&] { return waitpid(pid, status, WNOHANG) == pid; }, ms);
}

// One Peerhop with its own pipe folder, watching a stand-in "Corvane" process.
struct Instance {
    TempDir pipes{"ph"};
    std::string corvane;
    pid_t corvane_pid = -1;
    pid_t pid = -1;

    explicit Instance(const std::string& word, const std::string& iface = "lo") {
        corvane = pipes.path() + "/Corvane";
        Sh("cp /bin/sleep '" + corvane + "'");
        // Lives until the test ends it: a run longer than its life would end the Peerhop.
        corvane_pid = Spawn({corvane, "3600"}, {});
        pid = Spawn({kPeerhop, word}, {{"CORVANE_PIPE_DIR", pipes.path()},
                                       {"CORVANE_UPNP_IFACE", iface},
                                       {"CORVANE_PEERHOP_WATCH", corvane}});
    }
    ~Instance() {
        ChildReaper reaper;
        reaper.Add(pid);
        reaper.Add(corvane_pid);
    }
    // Calls a Peerhop method; the result and the reply text.
    HRESULT Call(const std::wstring& method, const std::string& request, std::string& reply) {
        ScopedEnv env("CORVANE_PIPE_DIR", pipes.path().c_str());
        RpcParamStream stream;
        if (!request.empty()) stream.Append(request.data(), request.size());
        const HRESULT hr = ClientCall(L"_rpcfrm_pipname_peerHop", method, stream);
        const std::uint8_t* data = nullptr;
        const std::size_t n = stream.Contiguous(&data);
        reply.assign(reinterpret_cast<const char*>(data), n);
        return hr;
    }
};

// The Corvane side of one instance: answers "/sync/local_file_query" for one file.
class CorvaneStandIn {
public:
    CorvaneStandIn(const std::string& pipe_dir, lan_file known, std::string path)
        : known_(std::move(known)), path_(std::move(path)) {
        ScopedEnv env("CORVANE_PIPE_DIR", pipe_dir.c_str());
        CRPCFramework::CreateInstance(&server_);
        server_->Register(1, L"/sync/local_file_query",
                          [this](RpcParamStream& stream, void*) -> HRESULT {
                              const std::uint8_t* data = nullptr;
                              const std::size_t n = stream.Contiguous(&data);
                              lan_file asked;
                              if (!asked.from_json(std::string(reinterpret_cast<const char*>(data), n))) return -1;
                              ++queries;
                              lan_reply reply(3, "file not found in db");
                              if (asked.root_xid == known_.root_xid && asked.xid == known_.xid && asked.sha1 == known_.sha1) {
                                  Json::Value d(Json::objectValue);
                                  d["path"] = path_;
                                  reply = lan_reply(d);
                              }
                              const std::string text = reply.to_json();
                              stream.Clear();
                              stream.Append(text.data(), text.size());
                              return 0;
                          },
                          nullptr);
        started = server_->Start(L"_rpcfrm_pipname_veRavi") == S_OK;
    }
    ~CorvaneStandIn() {
        server_->Stop();
        server_->Release();
    }
    bool started = false;
    std::atomic<int> queries{0};

private:
    IRPCFrm* server_ = nullptr;
    lan_file known_;
    std::string path_;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace corvane_test

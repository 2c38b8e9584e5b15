/*
 * Runs an RPC server whose handlers answer from values the test sets and log what they are asked.
 * The constructor points the pipe folder's environment variable at a temporary directory,
 * registers the handlers and only then starts the server. A request first passes the wrapper made
 * by Add, which logs the method name, and then reaches a handler that looks up an answer or
 * records a command. Test threads and handlers share the values and logs under one mutex, which is
 * not held while a handler is called.
 */
#pragma once
// A stand-in for Corvane's shell-extension pipe with answers the test sets: the sync
// directory, and per path the overlay state, role and lock state; balloons and commands are
// recorded. Served in a private pipe folder. Header-only: users link rpc_framework.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/RpcFrm/RPCFramework.h"
#include "platform/local_pipe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

class FakeCorvane {
public:
    // serve false: the pipe folder is set up but nothing answers (Corvane not running).
    explicit FakeCorvane(bool serve = true) : dir_("fakecorvane"), env_(platform::kLocalPipeFolderEnv, dir_.sub("pipes").c_str()) {
        // The initialisers have already set up the pipe folder, so leaving here gives a folder
        // that no server answers in, and started() stays false.
        if (!serve || CRPCFramework::CreateInstance(&server_) != S_OK) return;
        Add(L"/moravo/getsyncpath", [this](RpcParamStream& s) {
            // Get takes the member by reference and copies it under the lock; a copy made here
            // would be read unguarded.
            s.AppendWString(Get(sync_path_));
            return S_OK;
        });
        Add(L"/moravo/queryfilestate", [this](RpcParamStream& s) { return Answer(s, states_); });
        Add(L"/moravo/queryfileRole", [this](RpcParamStream& s) { return Answer(s, roles_); });
        Add(L"/moravo/queryfilelockedstate", [this](RpcParamStream& s) { return Answer(s, locks_); });
        Add(L"/moravo/showballoon", [this](RpcParamStream& s) {
            s.ReadUInt32();
            const std::uint32_t type = s.ReadUInt32();
            const std::wstring title = s.ReadWString();
            const std::wstring text = s.ReadWString();
            Record(L"balloon " + std::to_wstring(type) + L" " + title + L" " + text);
            return S_OK;
        });
        for (const wchar_t* m : {L"/moravo/showhistorydlg", L"/moravo/showsharedlg", L"/moravo/puboutlink",
                                 L"/moravo/querylockfile", L"/moravo/queryunlockfile", L"/moravo/querylockfiles"}) {
            // The handler runs after this iteration has ended, so it captures its own copy of the
            // name.
            const std::wstring name = m;
            Add(m, [this, name](RpcParamStream& s) {
                s.ReadUInt32();
                Record(name + L" " + s.ReadWString());
                return S_OK;
            });
        }
        // Started last, so that a client finds the handlers in place on its first call.
        started_ = server_->Start(L"_rpcfrm_pipname_Corvane") == S_OK;
    }
    // The handlers hold this, so the server is stopped and released before the members they use
    // are destroyed.
    ~FakeCorvane() {
        if (!server_) return;
        server_->Stop();
        server_->Clear();
        server_->Release();
    }

    bool started() const { return started_; }
    const TempDir& dir() const { return dir_; }

    void SetSyncPath(const std::wstring& p) { Set(sync_path_, p); }
    // A path without an answer gets result 1 and no value.
    void SetState(const std::wstring& path, std::uint32_t v) { SetIn(states_, path, v); }
    void SetRole(const std::wstring& path, std::uint32_t v) { SetIn(roles_, path, v); }
    void SetLock(const std::wstring& path, std::uint32_t v) { SetIn(locks_, path, v); }
    // Empties both logs along with the tables but keeps the sync path.
    void ClearAnswers() {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.clear();
        roles_.clear();
        locks_.clear();
        calls_.clear();
        asked_.clear();
    }
    std::vector<std::wstring> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The questions and commands asked, by method name.
    int count(const std::wstring& prefix) {
        // Matching is by prefix: L"/moravo/querylockfile" also counts L"/moravo/querylockfiles",
        // and an empty prefix counts the whole log.
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& c : asked_)
            if (c.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }

private:
    void Add(const wchar_t* name, std::function<HRESULT(RpcParamStream&)> fn) {
        const std::wstring method = name;
        server_->Register(1, name, [this, fn, method](RpcParamStream& s, void*) {
            {
                // The lock ends with this block because fn may take mutex_ again through Get,
                // Answer or Record, and std::mutex is not recursive.
                std::lock_guard<std::mutex> lock(mutex_);
                asked_.push_back(method);
            }
            return fn(s);
        }, nullptr);
    }
    HRESULT Answer(RpcParamStream& s, const std::map<std::wstring, std::uint32_t>& table) {
        // The number precedes the path in the stream, so it must be read first even though only 1
        // is accepted.
        if (s.ReadUInt32() != 1) return E_FAIL;
        const std::wstring path = s.ReadWString();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table.find(path);
        // As an HRESULT, 1 is still a success code, so a caller testing only for failure would not
        // notice the absent value.
        if (it == table.end()) return 1;
        s.AppendUInt32(it->second);
        return S_OK;
    }
    void Record(const std::wstring& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(line);
    }
    std::wstring Get(const std::wstring& v) {
        std::lock_guard<std::mutex> lock(mutex_);
        return v;
    }
    void Set(std::wstring& slot, const std::wstring& v) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = v;
    }
    void SetIn(std::map<std::wstring, std::uint32_t>& table, const std::wstring& path, std::uint32_t v) {
        std::lock_guard<std::mutex> lock(mutex_);
        table[path] = v;
    }

    // Must stay declared before env_, whose initialiser takes the pipes path from it.
    TempDir dir_;
    ScopedEnv env_;
    IRPCFrm* server_ = nullptr;
    bool started_ = false;
    std::mutex mutex_;
    std::wstring sync_path_;
    std::map<std::wstring, std::uint32_t> states_, roles_, locks_;
    // Holds commands with their arguments; asked_ holds the bare method name of each request,
    // questions included.
    std::vector<std::wstring> calls_;
    std::vector<std::wstring> asked_;
};

}  // namespace corvane_test

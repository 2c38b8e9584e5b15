#pragma once
// The pipe RPC server: a table of methods named by path strings, served on one local pipe by
// a fixed pool of threads, one request per connection. IRPCFrm is its reference-counted
// interface; CRPCFramework the object behind it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/RpcFrm/RpcParamStream.h"
#include "platform/guid.h"
#include "platform/local_pipe.h"

// A method: reads its arguments from the front of the stream, appends its out values and
// returns its result (0 success, S_FALSE nothing found, E_FAIL a wrong call). It may throw;
// the caller then gets RPC_E_FAULT.
using RpcHandler = std::function<HRESULT(RpcParamStream& stream, void* context)>;

struct RpcRegistration {
    std::wstring name;
    void* context = nullptr;
    RpcHandler handler;
};

// {70D33C63-64AB-56DB-9A24-5D27BBC5AEC8}
extern const platform::Guid IID_IRPCFrm;
// {00000000-0000-0000-C000-000000000046}
extern const platform::Guid IID_IUnknown;

#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003)
#endif

class IRPCFrm {
public:
    virtual HRESULT QueryInterface(const platform::Guid& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;
    // Does nothing.
    virtual HRESULT Init() = 0;
    // Frees every registration; only while not serving (E_FAIL otherwise).
    virtual HRESULT Clear() = 0;
    // Adds a method when bit 0 of flags is set (S_OK without it, registering nothing). E_FAIL
    // when the name is registered already (the first stays) or the server has been started.
    virtual HRESULT Register(std::uint32_t flags, const std::wstring& method, RpcHandler handler,
                             void* context) = 0;
    // Serves the pipe with 16 threads. E_FAIL after an earlier Start; the error of the pipe
    // (HRESULT of its Windows error number) when the pipe cannot be made.
    virtual HRESULT Start(const std::wstring& pipe_name) = 0;
    // Ends every serving thread (a request in progress is finished first) and removes the pipe.
    virtual HRESULT Stop() = 0;

protected:
    virtual ~IRPCFrm() = default;
};

class CRPCFramework : public IRPCFrm {
public:
    static constexpr int kThreadCount = 16;

    // A new object holding one reference.
    static HRESULT CreateInstance(IRPCFrm** object);

    HRESULT QueryInterface(const platform::Guid& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    HRESULT Init() override;
    HRESULT Clear() override;
    HRESULT Register(std::uint32_t flags, const std::wstring& method, RpcHandler handler, void* context) override;
    HRESULT Start(const std::wstring& pipe_name) override;
    HRESULT Stop() override;

private:
    CRPCFramework() = default;
    ~CRPCFramework() override;

    void ServeThread();
    void ServeConnection(platform::LocalPipe& pipe);
    // 0 when the handler ran (its result is then in front of the stream), else the refusal.
    HRESULT Dispatch(RpcParamStream& stream);

    std::atomic<std::uint32_t> refs_{1};

    std::mutex registrations_lock_;
    std::vector<std::unique_ptr<RpcRegistration>> registrations_;
    // Read by the serving threads without a lock: it only changes while they do not run.
    std::map<std::wstring, const RpcRegistration*> methods_;

    std::mutex state_lock_;  // Start, Stop, Clear
    std::atomic<bool> started_{false};
    bool serving_ = false;
    std::wstring pipe_name_;
    platform::LocalPipeListener listener_;
    std::vector<std::thread> threads_;
};

/*
 * Serves registered methods on one local pipe. Register fills the method table, Start freezes it,
 * opens the listener and starts the threads; each thread accepts a connection, reads the length
 * and the payload, lets Dispatch run the handler named in front of it and sends the stream back as
 * the reply. The same stream object carries the arguments in and the results out. state_lock_
 * guards starting and stopping, registrations_lock_ the table; where both are needed, state_lock_
 * is taken first. An object serves once, since Stop does not reset started_.
 */
#include "common/RpcFrm/RPCFramework.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "common/RpcFrm/RpcTransfer.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/text.h"

static_assert(kRpcMaxPayload <= platform::kLocalPipeMaxMessage, "a payload must fit one pipe message");

const platform::Guid IID_IRPCFrm = {0x70D33C63, 0x64AB, 0x56DB, {0x9A, 0x24, 0x5D, 0x27, 0xBB, 0xC5, 0xAE, 0xC8}};
const platform::Guid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using rpc_transfer::kTransferTimeoutMs;
using rpc_transfer::ReportTransferFailure;

namespace {

HRESULT HresultFromErrno(int err) {
    // Puts the low 16 bits of the Windows error number under the failure prefix for Win32 errors:
    // 5 becomes 0x80070005.
    return static_cast<HRESULT>(0x80070000u | (platform::WinErrorFromErrno(err) & 0xFFFFu));
}

// Accept failures after which a later accept can succeed (resources, a client that vanished).
bool IsPassingAcceptFailure(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
           err == EPERM || err == EINTR;
}

}  // namespace

HRESULT CRPCFramework::CreateInstance(IRPCFrm** object) {
    if (!object) return E_POINTER;
    *object = new (std::nothrow) CRPCFramework();
    return *object ? S_OK : E_FAIL;
}

CRPCFramework::~CRPCFramework() { Stop(); }

HRESULT CRPCFramework::QueryInterface(const platform::Guid& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IRPCFrm || iid == IID_IUnknown) {
        *object = static_cast<IRPCFrm*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

std::uint32_t CRPCFramework::AddRef() { return ++refs_; }

std::uint32_t CRPCFramework::Release() {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT CRPCFramework::Init() { return S_OK; }

HRESULT CRPCFramework::Clear() {
    std::lock_guard<std::mutex> state(state_lock_);
    // Serving threads follow plain pointers into registrations_, so nothing may be freed while
    // they run.
    if (serving_) return E_FAIL;
    std::lock_guard<std::mutex> lock(registrations_lock_);
    methods_.clear();
    registrations_.clear();
    return S_OK;
}

HRESULT CRPCFramework::Register(std::uint32_t flags, const std::wstring& method, RpcHandler handler, void* context) {
    if ((flags & 1) == 0) return S_OK;
    std::lock_guard<std::mutex> lock(registrations_lock_);
    // started_ is tested under the same lock that Start sets it under, so no method can slip in
    // once threads may read the table.
    if (started_ || methods_.count(method)) return E_FAIL;
    auto reg = std::make_unique<RpcRegistration>();
    reg->name = method;
    reg->context = context;
    reg->handler = std::move(handler);
    methods_.emplace(method, reg.get());
    registrations_.push_back(std::move(reg));
    return S_OK;
}

HRESULT CRPCFramework::Start(const std::wstring& pipe_name) {
    std::lock_guard<std::mutex> state(state_lock_);
    {
        std::lock_guard<std::mutex> lock(registrations_lock_);
        if (started_) return E_FAIL;
        // A failed Listen leaves started_ false, so methods can still be added and Start tried
        // again.
        if (int err = listener_.Listen(platform::WideToUtf8(pipe_name))) return HresultFromErrno(err);
        started_ = true;
    }
    pipe_name_ = pipe_name;
    serving_ = true;
    for (int i = 0; i < kThreadCount; ++i) {
        try {
            threads_.emplace_back(&CRPCFramework::ServeThread, this);
        } catch (const std::system_error&) {
            break;  // the threads started so far serve on
        }
    }
    return S_OK;
}

HRESULT CRPCFramework::Stop() {
    std::lock_guard<std::mutex> state(state_lock_);
    if (!serving_) return S_OK;
    // The order matters: accepting ends first so that the threads leave their loops, and the
    // listener is closed only when none of them can still be using it. A handler must not call
    // Stop, as the join would wait for its own thread.
    listener_.StopAccepting();
    for (auto& t : threads_) t.join();
    threads_.clear();
    listener_.Close();
    serving_ = false;
    return S_OK;
}

void CRPCFramework::ServeThread() {
    for (;;) {
        platform::LocalPipe pipe;
        int err = listener_.Accept(&pipe);
        if (err == ECANCELED) return;
        if (err == EACCES) continue;  // another user: closed without a byte read
        if (err) {
            if (IsPassingAcceptFailure(err)) {
                // The pause keeps the loop from spinning while the shortage lasts.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            platform::OutputDebugFormat("ConnectClient failed with %d", static_cast<int>(platform::WinErrorFromErrno(err)));
            return;
        }
        ServeConnection(pipe);
    }
}

void CRPCFramework::ServeConnection(platform::LocalPipe& pipe) {
    std::string message;
    int err = rpc_transfer::ReceiveExactly(pipe, &message, 4, kTransferTimeoutMs);
    if (err) {
        ReportTransferFailure("Server 1 Read", err);
        return;
    }
    const std::uint32_t length = rpc_transfer::LittleEndian32(message);

    RpcParamStream stream;
    // Stays in force when the length is 0 or above 262144, so such a request gets a refusal
    // without its payload being read.
    HRESULT code = RPC_E_FAULT;
    // The announced length is checked before anything is allocated for it.
    if (length > 0 && length <= kRpcMaxPayload) {
        err = rpc_transfer::ReceiveExactly(pipe, &message, length, kTransferTimeoutMs);
        if (err == 0) {
            stream.Assign(message.data(), message.size());
            code = Dispatch(stream);
        } else if (err != EMSGSIZE && err != rpc_transfer::kShortMessage) {
            ReportTransferFailure("Server 2 Read", err);
            return;
        }
        // A payload of another size than announced is refused like any malformed request.
    }
    // The limit covers the result too: 262144 bytes of out values plus the 4 in front are refused
    // as a whole.
    if (code == 0 && stream.Size() > kRpcMaxPayload) code = RPC_E_FAULT;
    if (code != 0) {
        // Drops unread arguments and half-written out values, so a refusal is exactly 4 bytes.
        stream.Clear();
        stream.AppendUInt32(static_cast<std::uint32_t>(code));
    }

    const std::uint8_t* data = nullptr;
    const std::size_t size = stream.Contiguous(&data);
    if (size > 0) {
        int step = 0;
        err = rpc_transfer::SendFramed(pipe, data, size, &step);
        if (err) {
            if (step == 1) ReportTransferFailure("Server 1 Write", err, "\n");
            else ReportTransferFailure("Server 2 Write", err);
            return;
        }
    }
    // The client closes its end after the reply; anything else it sends is not served.
    err = rpc_transfer::ReceiveExactly(pipe, &message, 4, kTransferTimeoutMs);
    // The client's closing shows up as a broken pipe, the normal end here, hence the quiet flag.
    ReportTransferFailure("Server 3 Read", err, "", true);
}

HRESULT CRPCFramework::Dispatch(RpcParamStream& stream) {
    std::wstring name;
    try {
        name = stream.ReadName();
    } catch (const CParamStreamException&) {
        return RPC_E_FAULT;  // a name field longer than allowed or than the request
    }
    if (name.empty()) return RPC_E_INVALIDMETHOD;
    auto it = methods_.find(name);
    if (it == methods_.end()) return RPC_E_INVALIDMETHOD;
    const RpcRegistration* reg = it->second;
    try {
        // The name has been removed, so the handler starts at its first argument. It has to read
        // all its arguments: bytes left unread stay between the result and the out values in the
        // reply.
        HRESULT result = reg->handler(stream, reg->context);
        stream.PushFrontUInt32(static_cast<std::uint32_t>(result));
        // Zero says only that the handler ran; a failure it returned travels inside the reply.
        return 0;
    } catch (...) {
        platform::OutputDebugFormat("IPC: Invoke %s Exception!", platform::WideToUtf8(name).c_str());
        return RPC_E_FAULT;
    }
}

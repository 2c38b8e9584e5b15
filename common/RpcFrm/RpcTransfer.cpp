/*
 * Moves the length-prefixed messages of a call and reports failures as errno values plus
 * kShortMessage. The sender writes the length and then the payload; the receiver reads 4 bytes,
 * decodes them with LittleEndian32 and asks for a message of exactly that size.
 */
#include "common/RpcFrm/RpcTransfer.h"

#include <cerrno>

#include "platform/debug_output.h"
#include "platform/errors.h"

namespace rpc_transfer {

int SendFramed(platform::LocalPipe& pipe, const std::uint8_t* data, std::size_t n, int* step) {
    // n must fit 32 bits; both callers cap it at kRpcMaxPayload first.
    const auto len = static_cast<std::uint32_t>(n);
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                    static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    *step = 1;
    if (int err = pipe.Send(prefix, sizeof prefix, kTransferTimeoutMs)) return err;
    *step = 2;
    return pipe.Send(data, n, kTransferTimeoutMs);
}

int ReceiveExactly(platform::LocalPipe& pipe, std::string* message, std::size_t size, int timeout_ms) {
    if (int err = pipe.Receive(message, size, timeout_ms)) return err;
    return message->size() == size ? 0 : kShortMessage;
}

std::uint32_t LittleEndian32(const std::string& b) {
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended over the
    // higher ones.
    auto u = [&b](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

void ReportTransferFailure(const char* transfer, int err, const char* end, bool quiet_broken_pipe) {
    if (err == 0 || err == ETIMEDOUT) return;
    if (quiet_broken_pipe && err == EPIPE) return;
    if (err == EMSGSIZE || err == kShortMessage) {
        // kShortMessage is no errno, so it is printed as 0 instead of being translated.
        int code = err == EMSGSIZE ? static_cast<int>(platform::WinErrorFromErrno(EMSGSIZE)) : 0;
        platform::OutputDebugFormat("%s GetOverlappedResult failed with %d%s", transfer, code, end);
        return;
    }
    platform::OutputDebugFormat("%s failed with %d%s", transfer, static_cast<int>(platform::WinErrorFromErrno(err)), end);
}

}  // namespace rpc_transfer

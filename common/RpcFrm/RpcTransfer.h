#pragma once
// What the serving and the calling side share: the framing of one payload in two pipe messages
// (a 4-byte little-endian length, then the payload), the per-transfer time-out, and the debug
// lines of failed transfers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/local_pipe.h"

namespace rpc_transfer {

// Every single transfer waits at most this long.
constexpr int kTransferTimeoutMs = 1000;
// A message shorter than expected (not an errno).
constexpr int kShortMessage = -1;

// Sends the length (first message) and the payload (second message). 0, or the failure of the
// first (*step 1) or the second (*step 2) transfer.
int SendFramed(platform::LocalPipe& pipe, const std::uint8_t* data, std::size_t n, int* step);
// Receives one message of exactly size bytes: 0, EMSGSIZE for a longer one (consumed),
// kShortMessage for a shorter one, or the receive failure.
int ReceiveExactly(platform::LocalPipe& pipe, std::string* message, std::size_t size, int timeout_ms);

std::uint32_t LittleEndian32(const std::string& four_bytes);

// Writes "<transfer> failed with %d<end>" for a transfer that could not be made, or
// "<transfer> GetOverlappedResult failed with %d<end>" for one that completed wrongly (a
// message of another size); %d is the Windows error number. Time-outs write nothing, and
// neither does a peer that has gone when quiet_broken_pipe is set.
void ReportTransferFailure(const char* transfer, int err, const char* end = "", bool quiet_broken_pipe = false);

}  // namespace rpc_transfer

#pragma once
#include <string>
#include <vector>

namespace corvane_test {

// The user a root test acts as to play a peer of another account ("nobody").
constexpr unsigned kOtherUid = 65534;

// In a child process running as kOtherUid (the caller must be root): connects to the
// SEQPACKET socket at socket_path, sends the messages and waits for an answer. 0 when the
// connection was closed without an answer, 1 when an answer came, 2 when the child could not
// become that user or connect, -1 when no child could be started.
int ExchangeAsOtherUser(const std::string& socket_path, const std::vector<std::string>& messages);

}  // namespace corvane_test

#pragma once
// socket.io packets as they travel inside an Engine.IO message:
// <type>[<attachments>-][/<namespace>,][<ack id>][<JSON data>]
#include <cstdint>
#include <string>

namespace SioPush {

struct SioPacket {
    enum Type {
        kConnect = 0,
        kDisconnect = 1,
        kEvent = 2,
        kAck = 3,
        kConnectError = 4,
        kBinaryEvent = 5,
        kBinaryAck = 6,
    };
    int type = -1;
    std::string nsp = "/";
    bool hasAck = false;
    std::uint64_t ackId = 0;
    std::string data;  // the JSON text, unparsed (may be empty)
};

// False for a text that is no socket.io packet.
bool ParseSioPacket(const std::string& text, SioPacket& out);

}  // namespace SioPush

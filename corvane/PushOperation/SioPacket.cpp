/*
 * Splits the text of one socket.io packet from left to right into type, namespace, ack id and
 * data, taking an optional part only if its leading character is there.
 */
#include "corvane/PushOperation/SioPacket.h"

#include <cctype>
#include <limits>

namespace SioPush {

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool ParseSioPacket(const std::string& text, SioPacket& out) {
    out = SioPacket();
    if (text.empty() || text[0] < '0' || text[0] > '6') return false;
    out.type = text[0] - '0';
    std::size_t i = 1;
    if (out.type == SioPacket::kBinaryEvent || out.type == SioPacket::kBinaryAck) {
        const std::size_t start = i;
        while (i < text.size() && IsDigit(text[i])) ++i;
        if (i == start || i >= text.size() || text[i] != '-') return false;
        ++i;
    }
    if (i < text.size() && text[i] == '/') {
        const std::size_t comma = text.find(',', i);
        // For /admin,12[] the namespace is /admin and i moves to the 1; without a comma the whole
        // rest is the namespace and data stays empty.
        out.nsp = text.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
        i = comma == std::string::npos ? text.size() : comma + 1;
    }
    if (i < text.size() && IsDigit(text[i])) {
        std::uint64_t id = 0;
        while (i < text.size() && IsDigit(text[i])) {
            const unsigned digit = static_cast<unsigned>(text[i] - '0');
            // Tested before multiplying, so an id above the 64-bit maximum rejects the packet
            // instead of wrapping.
            if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            id = id * 10 + digit;
            ++i;
        }
        out.hasAck = true;
        out.ackId = id;
    }
    out.data = text.substr(i);
    return true;
}

}  // namespace SioPush

/*
 * Compares, creates, prints and parses 128-bit identifiers. Random bytes fill the fields most
 * significant byte first, so the printed digits follow the order in which the bytes were drawn.
 */
#include "platform/guid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cctype>
#include <cstring>

namespace platform {

bool Guid::operator==(const Guid& o) const {
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 &&
           std::memcmp(data4, o.data4, sizeof data4) == 0;
}

// Compares field by field and the last eight bytes as unsigned values, which gives the same order
// as the GuidToString texts.
bool Guid::operator<(const Guid& o) const {
    if (data1 != o.data1) return data1 < o.data1;
    if (data2 != o.data2) return data2 < o.data2;
    if (data3 != o.data3) return data3 < o.data3;
    return std::memcmp(data4, o.data4, sizeof data4) < 0;
}

bool NewGuid(Guid* out) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return false;
    // Byte 6 gets version 4 in its high half and byte 8 the variant bits 10 on top: 0xAB becomes
    // 0x4B, 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    out->data1 = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    out->data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    out->data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
    std::memcpy(out->data4, b + 8, 8);
    return true;
}

std::string GuidToString(const Guid& g) {
    // 38 characters and the terminating null take 39 bytes.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return buf;
}

std::wstring GuidToWString(const Guid& g) {
    std::string s = GuidToString(g);
    return std::wstring(s.begin(), s.end());
}

bool ParseGuid(const std::string& text, Guid* out) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    unsigned v[11];
    char tail;
    // Exactly 11 conversions must succeed: a last pair "1g" stores 1, leaves g for tail and gives
    // 12.
    if (std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7], &v[8], &v[9], &v[10], &tail) != 11)
        return false;
    // sscanf also takes leading blanks, plus signs and a "0x" prefix, which this loop refuses.
    for (char c : t)
        if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
    out->data1 = v[0];
    out->data2 = static_cast<std::uint16_t>(v[1]);
    out->data3 = static_cast<std::uint16_t>(v[2]);
    for (int i = 0; i < 8; ++i) out->data4[i] = static_cast<std::uint8_t>(v[3 + i]);
    return true;
}

}  // namespace platform

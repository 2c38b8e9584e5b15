#pragma once
// GUIDs: 128-bit identifiers in the Windows field layout.
#include <cstdint>
#include <string>

namespace platform {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    bool operator==(const Guid& o) const;
    bool operator!=(const Guid& o) const { return !(*this == o); }
    bool operator<(const Guid& o) const;
};

// A new random (version 4) GUID. Returns false when no random bytes could be had.
bool NewGuid(Guid* out);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, with braces.
std::string GuidToString(const Guid& g);
std::wstring GuidToWString(const Guid& g);
// Parses the braced or unbraced form, either case.
bool ParseGuid(const std::string& text, Guid* out);

}  // namespace platform

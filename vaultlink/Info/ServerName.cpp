/*
 * Decides whether a name can serve as a single path component, testing the whole text first and
 * then each byte.
 */
#include "vaultlink/Info/ServerName.h"

#include <cstring>

#include "platform/text.h"

namespace ServerName {

bool IsSyncableName(const std::string& utf8) {
    if (utf8.empty() || utf8 == "." || utf8 == "..") return false;
    if (!platform::IsValidUtf8(utf8)) return false;
    for (unsigned char c : utf8) {
        if (c < 0x20 || c == 0x7F) return false;
        // Bytes from 0x80 up belong to multi-byte characters and skip the search.
        if (c < 0x80 && std::strchr("/\\<>:\"|?*", static_cast<char>(c)) != nullptr) return false;
    }
    return true;
}

}  // namespace ServerName

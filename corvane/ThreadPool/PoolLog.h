#pragma once
// Log helpers shared by the pool's sources.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "vaultlink/GLobalData.h"

namespace pool_log {

// An address as the pool's log lines show it: 16 upper-case hex digits.
inline std::string PointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(p));
    return buf;
}

inline bool DebugLogOn() { return GLobalData::GetInstance().EnableDebugLog(); }
inline bool DependLogOn() { return GLobalData::GetInstance().is_dependRelationLogOn(); }

}  // namespace pool_log

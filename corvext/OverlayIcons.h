#pragma once
// The seven overlay handlers: whether an item shows a state's overlay, asked of Corvane for
// every item.
#include <cstdint>

#include "platform/com.h"
#include "platform/guid.h"

namespace corvext {

enum class OverlayKind { kLocked, kSynced, kForbid, kPaused, kFailed, kConflict, kSyncing };

struct OverlayClass {
    OverlayKind kind;
    const platform::Guid* clsid;
    const platform::Guid* iid;  // the dual interface
    const wchar_t* prog_id;
    const wchar_t* display_name;
    const wchar_t* identifier_key;
    int priority;
    int icon_index;
    const char* emblem;  // the emblem icon name the file manager shows
};

// In priority order.
extern const OverlayClass kOverlayClasses[7];

// A new handler holding one reference.
HRESULT CreateOverlayIcon(OverlayKind kind, platform::com::IUnknownBase** object);

// The membership decision for a state word (the predicates of each class).
bool StateShowsOverlay(OverlayKind kind, std::uint32_t state);

}  // namespace corvext

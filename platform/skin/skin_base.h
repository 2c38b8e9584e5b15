#pragma once
// Geometry, colours, events and delegates shared by every skin control.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace skin {

using CDuiString = std::wstring;
using ARGB = std::uint32_t;  // 0xAARRGGBB; 0 means "not set"

struct CDuiPoint {
    int x = 0, y = 0;
};
struct CDuiSize {
    int cx = 0, cy = 0;
};
struct CDuiRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    CDuiRect() = default;
    CDuiRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
    int GetWidth() const { return right - left; }
    int GetHeight() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(CDuiPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    CDuiRect Intersect(const CDuiRect& o) const;
    CDuiRect Deflate(const CDuiRect& inset) const {
        return {left + inset.left, top + inset.top, right - inset.right, bottom - inset.bottom};
    }
    bool operator==(const CDuiRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const CDuiRect& o) const { return !(*this == o); }
};

// Attribute value parsing (XML attribute strings).
int ParseInt(const CDuiString& v, int fallback = 0);
bool ParseBool(const CDuiString& v);
// "l,t,r,b"; missing parts are 0.
CDuiRect ParseRect(const CDuiString& v);
// "cx,cy"
CDuiSize ParseSize(const CDuiString& v);
// "#AARRGGBB", "#RRGGBB" (opaque), "0xAARRGGBB", leading blanks skipped.
ARGB ParseColor(const CDuiString& v);
// Splits an attribute list `a="1" b='x y'` into pairs; false on a syntax error.
bool ParseAttributeList(const CDuiString& list, std::vector<std::pair<CDuiString, CDuiString>>* out);

// Key codes delivered to the paint manager (virtual-key numbers).
enum : std::uint32_t {
    kVkBack = 0x08, kVkTab = 0x09, kVkReturn = 0x0D, kVkShift = 0x10, kVkEscape = 0x1B,
    kVkSpace = 0x20, kVkEnd = 0x23, kVkHome = 0x24, kVkLeft = 0x25, kVkUp = 0x26,
    kVkRight = 0x27, kVkDown = 0x28, kVkDelete = 0x2E,
};

enum EventType {
    UIEVENT_MOUSEMOVE = 1, UIEVENT_MOUSELEAVE, UIEVENT_MOUSEENTER, UIEVENT_BUTTONDOWN,
    UIEVENT_BUTTONUP, UIEVENT_RBUTTONDOWN, UIEVENT_DBLCLICK, UIEVENT_CONTEXTMENU,
    UIEVENT_SCROLLWHEEL, UIEVENT_KEYDOWN, UIEVENT_CHAR, UIEVENT_SETFOCUS, UIEVENT_KILLFOCUS,
    UIEVENT_TIMER,
};

class CControlUI;

struct TEventUI {
    int Type = 0;
    CControlUI* pSender = nullptr;
    std::uint64_t dwTimestamp = 0;
    CDuiPoint ptMouse;
    wchar_t chKey = 0;
    std::uint32_t wKeyState = 0;  // 1 shift, 2 control
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

struct TNotifyUI {
    CDuiString sType;
    CControlUI* pSender = nullptr;
    std::uint64_t dwTimestamp = 0;
    CDuiPoint ptMouse;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

// A handler bound to an object's member or to any callable; the argument is a TEventUI* or a
// TNotifyUI* depending on the source. Returning false stops the event.
class CDelegate {
public:
    using Fn = std::function<bool(void*)>;
    CDelegate() = default;
    explicit CDelegate(Fn fn) : fn_(std::move(fn)) {}
    bool operator()(void* param) const { return fn_ ? fn_(param) : true; }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    Fn fn_;
};

template <class T>
CDelegate MakeDelegate(T* obj, bool (T::*method)(void*)) {
    return CDelegate([obj, method](void* p) { return (obj->*method)(p); });
}
inline CDelegate MakeDelegate(bool (*fn)(void*)) { return CDelegate(fn); }

class CEventSource {
public:
    CEventSource& operator+=(CDelegate d) {
        delegates_.push_back(std::move(d));
        return *this;
    }
    void Clear() { delegates_.clear(); }
    bool empty() const { return delegates_.empty(); }
    // Calls every handler in order; false as soon as one returns false.
    bool operator()(void* param) const;

private:
    std::vector<CDelegate> delegates_;
};

}  // namespace skin

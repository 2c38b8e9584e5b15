#pragma once
// Windows and messages for the UI side of the program: window handles, a message queue per
// thread, posted and sent messages, timers and registered message names, run by a message
// loop on the thread that owns the windows.
//
// Rules:
// - A window belongs to the thread that created it; its procedure runs only on that thread
//   (messages sent from other threads are handed to the owner and run there).
// - Posted messages are retrieved in the order they were posted. Sent messages go before
//   posted ones, then a pending quit, then timers.
// - A timer yields at most one WM_TIMER per expiry, whatever number of periods went by; it is
//   measured with platform::TickCountMs, so a test clock drives it. A loop that waits for a
//   timer waits on the real clock; tests advance their clock and pump (or post a message to
//   wake the loop).
// - A thread's loop runs on its GLib main context (the global default one, GTK's, on the
//   process's main thread): while GetMessage waits, the context's other sources (windows,
//   GLib timeouts) are dispatched, and a loop that GLib or GTK runs (g_main_loop_run, a GTK
//   dialog's) dispatches the thread's posted messages, sent messages and timers in turn.
// - A quit request ends the innermost loop; RunModalLoop leaves it pending, so that every
//   enclosing loop ends too.
// - Handles are never reused; a destroyed window's handle is simply invalid, and messages
//   still queued for it are dropped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct WindowHandleTag;
using WindowHandle = const WindowHandleTag*;

using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// Message numbers the program uses.
constexpr std::uint32_t kWmNull = 0x0000;
constexpr std::uint32_t kWmCreate = 0x0001;
constexpr std::uint32_t kWmDestroy = 0x0002;
constexpr std::uint32_t kWmClose = 0x0010;
constexpr std::uint32_t kWmQuit = 0x0012;
constexpr std::uint32_t kWmNcDestroy = 0x0082;
constexpr std::uint32_t kWmCommand = 0x0111;
constexpr std::uint32_t kWmTimer = 0x0113;
constexpr std::uint32_t kWmUser = 0x0400;
// Registered message names are given numbers in this range.
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;
constexpr std::uint32_t kLastRegisteredMessage = 0xFFFF;

// Window styles (kept with the window; no drawing happens here).
constexpr std::uint32_t kWsChild = 0x40000000;
constexpr std::uint32_t kWsVisible = 0x10000000;
constexpr std::uint32_t kWsClipSiblings = 0x04000000;
constexpr std::uint32_t kWsClipChildren = 0x02000000;

// Shortest timer period; shorter requests are raised to it.
constexpr std::uint32_t kMinTimerPeriodMs = 10;

struct Message {
    WindowHandle hwnd = nullptr;
    std::uint32_t message = kWmNull;
    WParam wparam = 0;
    LParam lparam = 0;
};

// A window procedure: (window, message, wparam, lparam) -> result.
using WindowProc = std::function<LResult(WindowHandle, std::uint32_t, WParam, LParam)>;

// Id of the calling thread (the kernel thread id).
std::uint32_t CurrentThreadId();

// Creates a window owned by the calling thread. A window with kWsChild needs a live parent.
// The procedure receives kWmCreate before the call returns (a result of -1 fails creation).
// Returns nullptr on failure.
WindowHandle CreateMessageWindow(WindowProc proc, WindowHandle parent = nullptr,
                                 std::uint32_t style = 0, const std::string& class_name = "");
// Destroys a window of the calling thread and its children: kWmDestroy to the window, then
// its children are destroyed, then kWmNcDestroy; its timers go and its queued messages are
// dropped. False when the handle is not a window or belongs to another thread.
bool DestroyWindow(WindowHandle hwnd);
bool IsWindow(WindowHandle hwnd);
WindowHandle GetParent(WindowHandle hwnd);
std::uint32_t GetWindowStyle(WindowHandle hwnd);
std::string GetWindowClassName(WindowHandle hwnd);
// Thread that owns the window; 0 when it is not a window.
std::uint32_t GetWindowThreadId(WindowHandle hwnd);

// Default handling: kWmClose destroys the window; everything else gives 0.
LResult DefWindowProc(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam);

// Queues a message for the window's thread. False when the window is gone.
bool PostMessage(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam);
// Queues a message without a window for a thread that has a message queue.
bool PostThreadMessage(std::uint32_t thread_id, std::uint32_t message, WParam wparam,
                       LParam lparam);
// Calls the window's procedure and returns its result: at once on the owner thread, else
// through the owner's queue, waiting until the owner has handled it (the waiting thread
// keeps handling messages sent to itself). 0 when the window is gone or its thread ended.
LResult SendMessage(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam);

// Asks the calling thread's loop to end with the exit code (the latest request wins).
void PostQuitMessage(int exit_code);

// Waits for the next message of the calling thread (handling sent messages meanwhile).
// Returns false for the quit message, whose wparam is the exit code.
bool GetMessage(Message* msg);
// Takes the next message if one is ready, without waiting; sent messages are handled first.
bool PeekMessage(Message* msg, bool remove = true);
// Passes a message to its window's procedure; 0 when it has no live window.
LResult DispatchMessage(const Message& msg);
// Handles every message that is ready now (posted messages and due timers) and returns how
// many were dispatched; stops before a pending quit, which stays pending.
std::size_t PumpPendingMessages();
// Runs GetMessage/DispatchMessage until the quit message; returns its exit code.
int RunMessageLoop();

// Runs a nested (modal) loop until `ended()` is true before the next message. Each message goes
// to `filter` first (when given); one it returns true for is not dispatched. A quit request
// ends the loop and stays pending for the enclosing loops; returns false then.
bool RunModalLoop(const std::function<bool()>& ended,
                  const std::function<bool(const Message&)>& filter = nullptr);

// Starts or restarts timer `id` of a window of the calling thread, first expiry `period_ms`
// from now. Returns the id, or 0 when the window is not the caller's or id is 0.
std::uintptr_t SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms);
bool KillTimer(WindowHandle hwnd, std::uintptr_t id);

// The number registered for a message name (ASCII case ignored); 0 for an empty name.
std::uint32_t RegisterWindowMessage(const std::string& name);

// Base for windows implemented as classes. The object must outlive its window; the
// destructor destroys a window that is still there.
class Window {
public:
    Window() = default;
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Creates the window on the calling thread; false when it cannot be made or exists.
    bool Create(WindowHandle parent, std::uint32_t style = 0, const std::string& class_name = "");
    bool Destroy();
    WindowHandle handle() const { return hwnd_; }
    bool IsAlive() const { return IsWindow(hwnd_); }

protected:
    // Handles a message; return true (with `result` set) when handled, false for the
    // default handling.
    virtual bool ProcessWindowMessage(WindowHandle hwnd, std::uint32_t message, WParam wparam,
                                      LParam lparam, LResult& result) = 0;
    // Called after the window's last message (kWmNcDestroy).
    virtual void OnFinalMessage(WindowHandle hwnd) {}

private:
    LResult Dispatch(WindowHandle hwnd, std::uint32_t message, WParam wparam, LParam lparam);
    WindowHandle hwnd_ = nullptr;
};

}  // namespace platform

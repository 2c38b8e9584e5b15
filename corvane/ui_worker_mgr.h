#pragma once
// Runs callables on the UI thread, in the order they were queued, through a hidden window.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/message_loop.h"

class ui_worker_mgrimpl {
public:
    // Message that makes the window run the queue.
    static constexpr std::uint32_t kRunMessage = platform::kWmUser + 100;

    static ui_worker_mgrimpl& GetInstance();

    ui_worker_mgrimpl();
    ~ui_worker_mgrimpl();
    ui_worker_mgrimpl(const ui_worker_mgrimpl&) = delete;
    ui_worker_mgrimpl& operator=(const ui_worker_mgrimpl&) = delete;

    // Makes the hidden window as a child of parent on the calling (UI) thread.
    bool CreateWnd(platform::WindowHandle parent);
    void DestroyWnd();

    // Queues a callable for the UI thread.
    void Post(std::function<void()> fn);

    // UI thread: runs everything queued so far, front to back, outside the lock.
    void Drain();

private:
    class ui_worker_wnd : public platform::Window {
    public:
        explicit ui_worker_wnd(ui_worker_mgrimpl* owner) : m_pOwner(owner) {}

    protected:
        bool ProcessWindowMessage(platform::WindowHandle hwnd, std::uint32_t message,
                                  platform::WParam wparam, platform::LParam lparam,
                                  platform::LResult& result) override;

    private:
        ui_worker_mgrimpl* m_pOwner;
    };

    std::mutex m_lock;
    std::deque<std::function<void()>> m_queue;
    ui_worker_wnd m_wnd{this};
    std::atomic<platform::WindowHandle> m_hWnd{nullptr};
};

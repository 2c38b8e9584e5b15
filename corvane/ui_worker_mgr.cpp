/*
 * Runs callables on the thread that owns a hidden child window. Post queues a callable under the
 * lock and posts kRunMessage; the window's message handler answers it with Drain, which empties
 * the queue in order.
 */
#include "corvane/ui_worker_mgr.h"

#include <utility>

ui_worker_mgrimpl& ui_worker_mgrimpl::GetInstance() {
    static ui_worker_mgrimpl instance;
    return instance;
}

ui_worker_mgrimpl::ui_worker_mgrimpl() = default;

ui_worker_mgrimpl::~ui_worker_mgrimpl() { DestroyWnd(); }

bool ui_worker_mgrimpl::CreateWnd(platform::WindowHandle parent) {
    if (m_wnd.IsAlive()) return true;
    const std::uint32_t style = platform::kWsChild | platform::kWsVisible |
                                platform::kWsClipSiblings | platform::kWsClipChildren;
    if (!m_wnd.Create(parent, style, "ui_worker_wnd")) return false;
    m_hWnd = m_wnd.handle();
    return true;
}

void ui_worker_mgrimpl::DestroyWnd() {
    // The handle is cleared before the window goes, so later posts no longer address it.
    m_hWnd = nullptr;
    if (m_wnd.IsAlive()) m_wnd.Destroy();
}

void ui_worker_mgrimpl::Post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(fn));
    }
    platform::PostMessage(m_hWnd.load(), kRunMessage, 0, 0);
}

void ui_worker_mgrimpl::Drain() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Taking the whole queue in one swap keeps the lock short and lets a callable call Post
        // itself without a deadlock; what it adds waits for the next Drain.
        work.swap(m_queue);
    }
    while (!work.empty()) {
        std::function<void()> fn = std::move(work.front());
        work.pop_front();
        fn();  // an empty callable throws std::bad_function_call
    }
}

bool ui_worker_mgrimpl::ui_worker_wnd::ProcessWindowMessage(platform::WindowHandle, std::uint32_t message,
                                                            platform::WParam, platform::LParam,
                                                            platform::LResult& result) {
    if (message != kRunMessage) return false;
    m_pOwner->Drain();
    result = 0;
    return true;
}

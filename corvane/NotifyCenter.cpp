/*
 * Moves notifications from the sending thread to the thread that owns the dispatch window and
 * calls the observers there. A posted notification is first listed as pending, then its pointer
 * travels in a window message; the window procedure delivers it only if it is still listed.
 * Deferred ones wait in a second list that the timer empties. Pending list, deferred list and
 * observer map each have their own mutex, and no mutex is taken while another is held.
 */
#include "corvane/NotifyCenter.h"

#include <algorithm>

CNotifyCenter& CNotifyCenter::GetInstance() {
    static CNotifyCenter instance;
    return instance;
}

CNotifyCenter::CNotifyCenter() = default;

// For the process-wide instance this runs at process exit, so notifications still queued then are
// deleted undelivered.
CNotifyCenter::~CNotifyCenter() { Uninit(); }

// Can be called again: a live window is kept, and a timer is started only while no timer id is
// stored.
bool CNotifyCenter::Init(platform::WindowHandle parent) {
    m_bStarted = true;
    if (!m_wnd.IsAlive()) {
        const std::uint32_t style = platform::kWsChild | platform::kWsVisible |
                                    platform::kWsClipSiblings | platform::kWsClipChildren;
        if (!m_wnd.Create(parent, style, "NotifyCenterDispatchWnd")) return false;
        m_hDispatch = m_wnd.handle();
    }
    if (m_nTimerId == 0) m_nTimerId = platform::SetTimer(m_wnd.handle(), kTimerId, kTimerPeriodMs);
    return true;
}

void CNotifyCenter::Uninit() {
    // Queued messages of the window go with it, so nothing can reach a deleted notification.
    if (m_wnd.IsAlive()) m_wnd.Destroy();
    m_hDispatch = nullptr;
    std::list<CNotifyArgs*> pending;
    {
        // The list is swapped out under the lock and deleted after it is released, so a
        // notification's destructor never runs with this non-recursive mutex held.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        pending.swap(m_pending);
    }
    for (CNotifyArgs* args : pending) delete args;
    std::list<CNotifyArgs*> deferred;
    {
        std::lock_guard<std::mutex> lock(m_deferredLock);
        deferred.swap(m_deferred);
    }
    for (CNotifyArgs* args : deferred) delete args;
    std::lock_guard<std::mutex> lock(m_mapLock);
    m_observers.clear();
}

void CNotifyCenter::AddObserver(CNotifyHandler* handler) {
    std::lock_guard<std::mutex> lock(m_mapLock);
    m_observers[std::string()].push_back(handler);
}

void CNotifyCenter::RemoveObserver(CNotifyHandler* handler) {
    std::lock_guard<std::mutex> lock(m_mapLock);
    for (auto& entry : m_observers) {
        auto& list = entry.second;
        list.erase(std::remove(list.begin(), list.end(), handler), list.end());
    }
}

void CNotifyCenter::PostNotify(CNotifyArgs*& args) {
    // The caller's pointer is cleared at once, since the notification may be delivered and deleted
    // on the other thread before this call returns.
    CNotifyArgs* owned = args;
    args = nullptr;
    if (!owned) return;
    if (m_bStarted && owned->IsDeferred()) {
        std::lock_guard<std::mutex> lock(m_deferredLock);
        m_deferred.push_back(owned);
        return;
    }
    {
        // Listing must come before posting: the window procedure ignores a pointer that is not
        // pending, so a message handled too early would be lost.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pending.push_back(owned);
    }
    // Without a window the notification stays pending until Uninit.
    platform::PostMessage(m_hDispatch.load(), kNotifyMessage,
                          reinterpret_cast<platform::WParam>(owned), 0);
}

void CNotifyCenter::Dispatch(CNotifyArgs* args) {
    if (!args) return;
    if (!PreDispatch(args)) {
        NotifyObservers(args, std::string());
        // Observers of every event were served above; an unnamed event is not served twice.
        if (!args->m_strEvent.empty()) NotifyObservers(args, args->m_strEvent);
    }
    // Runs even when PreDispatch has kept the notification from the observers.
    PostDispatch(args);
    bool found = false;
    {
        // The entry stays listed during delivery and is taken out only here. A notification from
        // OnTimer was never in this list, so found stays false and OnTimer does the deleting; each
        // is thus deleted once.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        auto it = std::find(m_pending.begin(), m_pending.end(), args);
        if (it != m_pending.end()) {
            m_pending.erase(it);
            found = true;
        }
    }
    if (found) delete args;
}

void CNotifyCenter::OnTimer() {
    std::list<CNotifyArgs*> deferred;
    {
        std::lock_guard<std::mutex> lock(m_deferredLock);
        if (m_deferred.empty()) return;
        // Swapping lets observers post further deferred notifications during the loop; those go to
        // the emptied member list and wait for the next tick.
        deferred.swap(m_deferred);
    }
    for (CNotifyArgs* args : deferred) {
        Dispatch(args);
        delete args;
    }
}

bool CNotifyCenter::PreDispatch(CNotifyArgs*) { return false; }

void CNotifyCenter::PostDispatch(CNotifyArgs*) {}

void CNotifyCenter::NotifyObservers(CNotifyArgs* args, const std::string& key) {
    // Observers are called without the lock, from a copy of the list, so that they may add or
    // remove observers; one removed meanwhile is skipped.
    std::vector<CNotifyHandler*> handlers;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        auto it = m_observers.find(key);
        if (it == m_observers.end()) return;
        handlers = it->second;
    }
    // The latest registration is called first: handlers added as A, B are notified as B, A.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        {
            // The map is searched again for each handler, because an earlier observer in this loop
            // may have removed it or cleared the map.
            std::lock_guard<std::mutex> lock(m_mapLock);
            auto entry = m_observers.find(key);
            if (entry == m_observers.end() ||
                std::find(entry->second.begin(), entry->second.end(), *it) == entry->second.end()) {
                continue;
            }
        }
        (*it)->OnNotify(args);
    }
}

bool CNotifyCenter::IsPending(CNotifyArgs* args) {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return std::find(m_pending.begin(), m_pending.end(), args) != m_pending.end();
}

CNotifyCenter::CDispatchWnd::~CDispatchWnd() {
    if (IsAlive()) Destroy();
}

bool CNotifyCenter::CDispatchWnd::ProcessWindowMessage(platform::WindowHandle, std::uint32_t message,
                                                       platform::WParam wparam, platform::LParam,
                                                       platform::LResult& result) {
    if (message == kNotifyMessage) {
        // Only notifications still pending here are delivered: nothing else may reach Dispatch
        // through this message.
        auto* args = reinterpret_cast<CNotifyArgs*>(wparam);
        if (m_pOwner->IsPending(args)) m_pOwner->Dispatch(args);
        result = 0;
        return true;
    }
    if (message == platform::kWmTimer) {
        m_pOwner->OnTimer();
        result = 0;
        return true;
    }
    return false;
}

void CNotifyCenter::CDispatchWnd::OnFinalMessage(platform::WindowHandle) {
    m_pOwner->m_hDispatch = nullptr;
    // Init starts a timer only when this is zero, so a window created later would get none if the
    // old id stayed.
    m_pOwner->m_nTimerId = 0;
}

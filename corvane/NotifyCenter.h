#pragma once
// Named notifications from any thread to observers on the UI thread. A sender creates a
// CNotifyArgs (or subclass) on the heap and hands it to CNotifyCenter::PostNotify; the centre
// posts it to its hidden dispatch window, whose procedure (UI thread) passes it to every
// observer and then deletes it.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_loop.h"

// Event names. Compare by content: every source file holds its own copy.
static const char NOTIFY_SYNC_START[] = "sync.start";
static const char NOTIFY_SYNC_STOP[] = "sync.stop";
static const char NOTIFY_SYNC_FINISH[] = "sync.finish";
static const char NOTIFY_SYNC_ERROR[] = "sync.error";
static const char NOTIFY_SYNC_PROGRESS[] = "sync.progress";
static const char NOTIFY_SYNC_TASK_COUNT_CHANGE[] = "sync.task.count.change";
static const char NOTIFY_SYNC_DIR_CHANGE[] = "sync.dir.change";
static const char NOTIFY_RENAME_DIR_ROOT[] = "rename.dir.root";
static const char NOTIFY_UPDATE_DB_PRO_MSG[] = "notify.update.db.pro.msg";
static const char NOTIFY_SYNC_RESYNC_FULL[] = "sync.resync.full";
static const char NOTIFY_SYNC_RESYNC_NET_FAILED[] = "sync.resync.net.failed";
static const char NOTIFY_SYNC_RESYNC_ROOT_NOT_ALLOWED[] = "sync.resync.root.not.allowed";
static const char NOTIFY_SYNC_RESYNC_QUICK[] = "sync.resync.quick";
static const char NOTIFY_SYNC_CHECK_SYNC_QUEUE[] = "sync.check.sync.queue";
static const char NOTIFY_TOKEN_EXPIRES[] = "token_expires";
static const char NOTIFY_SHELL_BALLON_MSG[] = "shell.ballon.msg";
static const char NOTIFY_LAN_ICON_START[] = "lan.icon.start";
static const char NOTIFY_LAN_ICON_FINISH[] = "lan.icon.finish";

// Base of every notification; created with new by the sender, deleted by the centre.
class CNotifyArgs {
public:
    explicit CNotifyArgs(const std::string& strEvent) : m_strEvent(strEvent) {}
    virtual ~CNotifyArgs() = default;
    CNotifyArgs(const CNotifyArgs&) = delete;
    CNotifyArgs& operator=(const CNotifyArgs&) = delete;

    // True would keep the notification for the centre's timer instead of posting it.
    virtual bool IsDeferred() const { return false; }
    virtual bool CanMerge(const CNotifyArgs* other) const { return false; }

    const std::string& GetEventName() const { return m_strEvent; }

    std::string m_strEvent;
    // Spare value, 0; not read by the centre.
    std::int64_t m_nSpare = 0;
    // Payload of any kind (for example a JSON value); empty unless the sender sets it.
    std::shared_ptr<void> m_spPayload;
};

// Observer of the centre. Not owned by it: an owner that goes away first removes it.
class CNotifyHandler {
public:
    virtual ~CNotifyHandler() = default;
    // Called on the UI thread; args is valid only during the call.
    virtual void OnNotify(CNotifyArgs* args) = 0;
};

class CNotifyCenter {
public:
    // Message posted to the dispatch window; wparam carries the notification.
    static constexpr std::uint32_t kNotifyMessage = platform::kWmUser + 1;
    static constexpr std::uintptr_t kTimerId = 1;
    static constexpr std::uint32_t kTimerPeriodMs = 200;

    // The process-wide centre, made on first use.
    static CNotifyCenter& GetInstance();

    CNotifyCenter();
    virtual ~CNotifyCenter();
    CNotifyCenter(const CNotifyCenter&) = delete;
    CNotifyCenter& operator=(const CNotifyCenter&) = delete;

    // Makes the dispatch window as a child of parent (on the calling thread, which becomes the
    // delivering thread) and starts its timer. False when the window cannot be made.
    bool Init(platform::WindowHandle parent);
    // Destroys the window and deletes every notification not delivered.
    void Uninit();

    // Adds an observer of every event. A handler added twice is called twice.
    void AddObserver(CNotifyHandler* handler);
    // Removes every registration of the handler. A handler removed during a delivery is not
    // called for it any more.
    void RemoveObserver(CNotifyHandler* handler);

    // Takes the notification over (args becomes null) and queues it for the UI thread.
    void PostNotify(CNotifyArgs*& args);

    // UI thread: delivers one notification to the observers, then deletes it if it was
    // pending.
    void Dispatch(CNotifyArgs* args);
    // UI thread, every kTimerPeriodMs: delivers and deletes the deferred notifications.
    void OnTimer();

    platform::WindowHandle GetDispatchWindow() const { return m_hDispatch.load(); }

protected:
    // True keeps a notification from the observers. Nothing intercepts in this program.
    virtual bool PreDispatch(CNotifyArgs* args);
    virtual void PostDispatch(CNotifyArgs* args);

private:
    class CDispatchWnd : public platform::Window {
    public:
        explicit CDispatchWnd(CNotifyCenter* owner) : m_pOwner(owner) {}
        ~CDispatchWnd() override;

    protected:
        bool ProcessWindowMessage(platform::WindowHandle hwnd, std::uint32_t message,
                                  platform::WParam wparam, platform::LParam lparam,
                                  platform::LResult& result) override;
        void OnFinalMessage(platform::WindowHandle hwnd) override;

    private:
        CNotifyCenter* m_pOwner;
    };

    void NotifyObservers(CNotifyArgs* args, const std::string& key);
    bool IsPending(CNotifyArgs* args);

    std::atomic<bool> m_bStarted{true};
    std::mutex m_pendingLock;
    std::list<CNotifyArgs*> m_pending;
    std::mutex m_deferredLock;
    std::list<CNotifyArgs*> m_deferred;
    std::mutex m_mapLock;
    std::map<std::string, std::vector<CNotifyHandler*>> m_observers;
    CDispatchWnd m_wnd{this};
    std::atomic<platform::WindowHandle> m_hDispatch{nullptr};
    std::uintptr_t m_nTimerId = 0;
};

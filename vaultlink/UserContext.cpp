/*
 * Keeps the process-wide session and runs the background thread that warns before its token
 * expires. The thread polls the clock, calls the will-expire handler once and ends; a renewed
 * expiry is watched only after StartTokenRefreshThread puts a new thread in its place. m_lock
 * guards the token, expiry and handlers, m_threadLock the thread handle and its stop state.
 * Handlers and joins run with neither lock held, since a handler may call back into the session.
 */
#include "vaultlink/UserContext.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "common/LogTools.h"
#include "platform/clock.h"

namespace {
std::atomic<std::uint32_t> g_pollIntervalMs{2000};

// Waits for a token thread that was told to stop. The will-expire handler may renew the token
// on the token thread itself: that thread only lets go of its own handle.
void JoinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    // A thread cannot join itself, so it detaches; its own shared_ptr keeps the stop state alive
    // after the session drops it.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}
}  // namespace

struct CUserContext::TokenThreadState {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;

    void RequestStop() {
        {
            // The flag changes under the mutex the token thread holds while testing it; otherwise
            // the notify could fall between its test and its wait and be missed.
            std::lock_guard<std::mutex> l(mu);
            stop = true;
        }
        cv.notify_all();
    }
};

CUserContext& CUserContext::GetInstance() {
    static CUserContext instance;
    return instance;
}

CUserContext::CUserContext() = default;

CUserContext::CUserContext(const CUserContext& other) { *this = other; }

CUserContext& CUserContext::operator=(const CUserContext& other) {
    // Self-assignment must leave first: scoped_lock would otherwise take the same mutex twice.
    if (this == &other) return *this;
    std::scoped_lock both(m_lock, other.m_lock);
    m_domainIdent = other.m_domainIdent;
    m_loginTag = other.m_loginTag;
    m_password = other.m_password;
    m_token = other.m_token;
    m_loginType = other.m_loginType;
    m_userInfo = other.m_userInfo;
    m_tokenExpires = other.m_tokenExpires;
    m_tokenWarnAt = other.m_tokenWarnAt;
    m_willExpire = other.m_willExpire;
    m_expired = other.m_expired;
    return *this;
}

CUserContext::~CUserContext() { StopTokenThread(); }

std::string CUserContext::getToken() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_token;
}

std::uint64_t CUserContext::GetTokenexpires() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_tokenExpires;
}

int CUserContext::GetLoginType() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_loginType;
}

UserInfo& CUserContext::getUserInfo() { return m_userInfo; }

const std::string& CUserContext::getUsrName() const { return m_userInfo.user_name; }

void CUserContext::SetProHandleTokenWillExpires(const Handler& handler) {
    std::lock_guard<std::mutex> l(m_lock);
    m_willExpire = handler;
}

void CUserContext::SetTokenTokenExpireCallBack(const Handler& handler) {
    std::lock_guard<std::mutex> l(m_lock);
    m_expired = handler;
}

void CUserContext::PostNeedRelogin() {
    Handler handler;
    {
        std::lock_guard<std::mutex> l(m_lock);
        handler = m_expired;
    }
    if (handler) handler();
}

// Zero becomes 1 ms so that the token thread still pauses between polls.
void CUserContext::SetTokenPollIntervalMs(std::uint32_t ms) { g_pollIntervalMs = ms == 0 ? 1 : ms; }

std::uint32_t CUserContext::GetTokenPollIntervalMs() { return g_pollIntervalMs; }

void CUserContext::StopTokenThread() {
    std::thread old;
    std::shared_ptr<TokenThreadState> state;
    {
        std::lock_guard<std::mutex> l(m_threadLock);
        // The handle is moved out so the join happens after the lock is released; a second caller
        // finds an empty handle and does nothing.
        old = std::move(m_thread);
        state = std::move(m_threadState);
    }
    if (state) state->RequestStop();
    JoinOrDetach(old);
}

void CUserContext::StartTokenRefreshThread() {
    StopTokenThread();
    auto state = std::make_shared<TokenThreadState>();
    std::thread fresh(&CUserContext::ThreadFunCheckToken, this, state);
    std::thread previous;
    std::shared_ptr<TokenThreadState> previousState;
    {
        std::lock_guard<std::mutex> l(m_threadLock);
        previous = std::move(m_thread);
        previousState = std::move(m_threadState);
        m_thread = std::move(fresh);
        m_threadState = state;
    }
    // Another caller may have started a thread meanwhile: only the newest one stays.
    if (previousState) previousState->RequestStop();
    JoinOrDetach(previous);
}

void CUserContext::ThreadFunCheckToken(CUserContext* self, std::shared_ptr<TokenThreadState> state) {
    std::uint64_t warnAt = 0;
    {
        std::lock_guard<std::mutex> l(self->m_lock);
        const std::uint64_t expiry = self->m_tokenExpires;
        // Fixed for the life of this thread: an expiry of 1000 warns from 700 on. An expiry of 300
        // or less gives 0 instead of wrapping round, so the warning is due at once.
        warnAt = self->m_tokenWarnAt != 0 ? self->m_tokenWarnAt
                                          : (expiry > kWarnBeforeExpirySeconds ? expiry - kWarnBeforeExpirySeconds : 0);
    }
    for (;;) {
        Handler handler;
        {
            std::lock_guard<std::mutex> l(self->m_lock);
            // Read afresh each round, so a handler set after the thread started is still found;
            // without one the thread just keeps polling.
            handler = self->m_willExpire;
        }
        const std::int64_t nowMs = platform::WallTimeMs();
        const std::uint64_t now = nowMs > 0 ? static_cast<std::uint64_t>(nowMs / 1000) : 0;
        {
            std::unique_lock<std::mutex> l(state->mu);
            if (state->stop) return;
            if (now < warnAt || !handler) {
                state->cv.wait_for(l, std::chrono::milliseconds(g_pollIntervalMs.load()),
                                   [&] { return state->stop; });
                continue;
            }
        }
        LogTools::WriteLogA("token距离过期还有300秒，通知刷新的token");
        handler();
        return;
    }
}

void CUserContext::Clear() {
    // Must come before m_lock is taken: the token thread takes that lock each round, and joining
    // it with the lock held would hang.
    StopTokenThread();
    std::lock_guard<std::mutex> l(m_lock);
    m_token.clear();
    m_tokenWarnAt = 0;
    m_userInfo.token.clear();
}

#pragma once
// Reaches the session's private state: a session set without a sign-in, and the token thread.
#include <cstdint>
#include <mutex>
#include <string>

#include "vaultlink/UserContext.h"

class CUserContextTestAccess {
public:
    static void SetSession(CUserContext& c, const std::string& token, std::uint64_t expires) {
        std::lock_guard<std::mutex> l(c.m_lock);
        c.m_token = token;
        c.m_userInfo.token = token;
        c.m_tokenExpires = expires;
    }
    static bool HasThread(CUserContext& c) {
        std::lock_guard<std::mutex> l(c.m_threadLock);
        return c.m_thread.joinable();
    }
};

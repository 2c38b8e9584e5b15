#pragma once
// Opens a page of the deployment's web site in the default browser, signed in through the
// single-sign-on address of the current session. Run on a pool worker.
#include <string>

#include "corvane/ThreadPool/TaskBase.h"

class COpenWebPageTask : public CTaskBase {
public:
    // Page kinds; any other value opens the start page.
    enum { kStartPage = 0, kFeedbackPage = 1, kArchivePage = 2 };

    explicit COpenWebPageTask(int page_kind = kStartPage) : m_nPageKind(page_kind) {}

    // Builds the address from the settings "web_site", the session token and the user agent and
    // opens it through a forwarding page of mode 0600 in ForwardPageFolder (the address carries
    // the token and must not appear on a command line), removed again after a while; 1
    // whatever the browser does.
    int Run() override;
    std::wstring GetTaskName() const override;

    // Percent-encodes bytes above 126 and space " % & + . / : ; < = > [ \ ] ^ ` { | } as "%xx".
    static std::string UrlEncode(const std::string& text);
    // web_site + "/account/sso/" + encoded token + "/" + encoded user agent [+ "/feedback" |
    // "/archive"], with "https:" or "http:" in front when it does not begin with "http".
    static std::string BuildAddress(const std::string& web_site, const std::string& token,
                                    const std::string& user_agent, int page_kind, bool https);
    // True for an "http://" or "https://" address with a plain host part (no user part, no
    // blanks or control characters anywhere).
    static bool IsWebAddress(const std::string& address);
    // The user's folder (mode 0700) of the forwarding pages.
    static std::string ForwardPageFolder();

    int m_nPageKind;
};

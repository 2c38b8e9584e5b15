/*
 * Opens an account page of the configured web site in the browser, signed in through a token in
 * the address. Run builds the address, checks it, writes a local page that redirects to it and
 * hands the browser that page's path. The page object lives until Run returns, so Run waits before
 * leaving and the file is deleted afterwards. Encoding happens twice for different readers:
 * percent-encoding for the address parts, then HTML escaping when the whole address is put into
 * the page.
 */
#include "corvane/OpenWebPageTask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/guid.h"
#include "platform/shell.h"
#include "platform/user_dirs.h"
#include "platform/text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

namespace {

// How long the forwarding page stays for the browser to read it.
constexpr std::uint32_t kForwardPageLifetimeMs = 30000;

// The result goes inside double-quoted attributes, where a bare quote would end the value. One
// pass over the input keeps the ampersands of inserted entities from being escaped again: a&b
// becomes a&amp;b.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The forwarding page: the browser gets only its path, so the address (with the session token)
// never shows in the process list. Removed when the object goes.
class ForwardPage {
public:
    explicit ForwardPage(const std::string& address) {
        const std::string folder = COpenWebPageTask::ForwardPageFolder();
        platform::Guid guid;
        // The chmod sets the mode explicitly, so the folder ends up open to its owner alone
        // whatever the umask or an earlier mode was.
        if (!platform::MakeDirs(folder, 0700) || ::chmod(folder.c_str(), 0700) != 0 || !platform::NewGuid(&guid)) {
            LogTools::WriteLogA("打开网页失败，无法创建转发页目录");
            return;
        }
        const std::string target = HtmlEscape(address);
        const std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                                 "<meta name=\"referrer\" content=\"no-referrer\">"
                                 "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">"
                                 "</head><body><a href=\"" + target + "\">&#8594;</a></body></html>\n";
        // A new GUID for each page keeps tasks running at the same time from overwriting or
        // deleting each other's file.
        const std::string path = folder + "/page-" + platform::GuidToString(guid) + ".html";
        const int rc = platform::ReplaceFileBytes(path, html, 0600, false);
        if (rc != 0) {
            LogTools::WriteLogA("打开网页失败，无法写入转发页，错误码【%d】", rc);
            return;
        }
        // Set only after the write succeeded. An empty path therefore tells Run that there is no
        // page, and tells the destructor that there is nothing to delete.
        path_ = path;
    }
    ~ForwardPage() {
        if (!path_.empty() && ::unlink(path_.c_str()) != 0)
            LogTools::WriteLogA("删除转发页失败，errno=%d", errno);
    }
    ForwardPage(const ForwardPage&) = delete;
    ForwardPage& operator=(const ForwardPage&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

std::wstring COpenWebPageTask::GetTaskName() const { return L"打开网页事件"; }

std::string COpenWebPageTask::ForwardPageFolder() { return platform::UserFolder(platform::UserFolderKind::kData) + "/web"; }

std::string COpenWebPageTask::UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    static const char kReserved[] = " \"%&+./:;<=>[\\]^`{|}";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Zero is excluded because strchr would match it against the string's terminator. Bytes
        // are encoded one at a time, so a slash (0x2f) becomes %2f and cannot split a path
        // segment, and a two-byte UTF-8 character becomes two escapes.
        if (c > 126 || (c != 0 && std::strchr(kReserved, c))) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string COpenWebPageTask::BuildAddress(const std::string& web_site, const std::string& token,
                                           const std::string& user_agent, int page_kind, bool https) {
    std::string address = web_site + "/account/sso/" + UrlEncode(token) + "/" + UrlEncode(user_agent);
    if (page_kind == kFeedbackPage)
        address += "/feedback";
    else if (page_kind == kArchivePage)
        address += "/archive";
    if (address.compare(0, 4, "http") != 0) address = (https ? "https:" : "http:") + address;
    return address;
}

bool COpenWebPageTask::IsWebAddress(const std::string& address) {
    // Spaces and control characters are refused anywhere in the address, not just in the host.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f) return false;
    std::size_t sep = address.find("://");
    if (sep == std::string::npos) return false;
    std::string scheme = platform::AsciiLower(address.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    std::size_t host_start = sep + 3;
    std::size_t host_end = address.find_first_of("/?#", host_start);
    std::string authority = address.substr(host_start, host_end == std::string::npos ? std::string::npos
                                                                                       : host_end - host_start);
    if (authority.empty()) return false;
    for (char c : authority) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
        if (!ok) return false;
    }
    return authority[0] != ':';
}

// Returns 1 on every path, so the result does not tell whether the page opened; failures are seen
// only in the log.
int COpenWebPageTask::Run() {
    LogTaskBegin();
    std::string web_site = UnicodeToAnsi(CAppSettings::GetInstance().GetStringValue(AppSettingKeys::kWebSite));
    std::string token = CUserContext::GetInstance().getToken();
    GLobalData& global = GLobalData::GetInstance();
    std::string address = BuildAddress(web_site, token, global.GetUserAgent(), m_nPageKind, global.IsUseHttps());

    // The token never reaches the log.
    std::string logged = address;
    // The address holds the token in its encoded form, so that form has to be searched for when
    // masking. An empty token leaves nothing to mask.
    std::string encoded_token = UrlEncode(token);
    if (!encoded_token.empty()) ReplaceAllA(logged, encoded_token, "******");
    std::wstring logged_wide = AnsiToUnicode(logged);
    if (!IsWebAddress(address)) {
        LogTools::WriteLogW(L"打开网页失败，不是http或https地址：%ls", logged_wide.c_str());
        return 1;
    }
    LogTools::WriteLogW(L"打开网页：%ls", logged_wide.c_str());
    // Every return below destroys this object and with it the file, including the one after a
    // failed browser start.
    ForwardPage page(address);
    if (page.path().empty()) return 1;
    if (!platform::shell::CurrentProvider().OpenUrl(page.path())) {
        LogTools::WriteLogA("打开网页失败，浏览器未能启动");
        return 1;
    }
    // The browser reads the page on its own time; it goes after a while.
    platform::SleepMs(kForwardPageLifetimeMs);
    return 1;
}

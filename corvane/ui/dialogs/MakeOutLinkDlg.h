#pragma once
// Makes an outward download link for a synced file or folder (optional password, validity in
// days), shows it and copies it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/xfile.h"
#include "corvane/ui/FormUI.h"

class MakeOutLinkDlg : public CFormUI {
public:
    static constexpr std::size_t kMinPassword = 4, kMaxPassword = 20;
    static constexpr unsigned kMaxDays = 365;

    // The service's link call: 0 with the link code, else the failure code.
    using LinkMaker = std::function<int(std::uint64_t xid, const std::string& password, std::uint64_t days,
                                        std::string& code)>;
    static void SetLinkMaker(LinkMaker maker);
    // Puts text on the clipboard; false when it cannot.
    using ClipboardWriter = std::function<bool(const std::string& text)>;
    static void SetClipboardWriter(ClipboardWriter writer);

    // The password without blanks at the ends: empty, or 4-20 ASCII letters, digits and
    // !@#$%`^&*()~-_+=:',.?[]
    static bool IsPasswordValid(const std::wstring& text);
    // The validity without blanks at the ends: empty, or 1-365.
    static bool IsExpiryValid(const std::wstring& text);
    // Days to ask for: empty means 365.
    static std::uint64_t ExpiryDays(const std::wstring& text);
    // "<scheme>://<site>/l/s/<code>" with one scheme: a scheme on the site is replaced. Empty
    // when the site names no host.
    static std::string BuildLinkAddress(const std::string& web_site, bool https, const std::string& code);

    MakeOutLinkDlg();
    ~MakeOutLinkDlg() override;
    void SetRecord(std::shared_ptr<tessary::filesystem::xfile> record) { record_ = std::move(record); }

    CDuiString GetWindowClassName() const override { return L"MakeOutLinkDlg"; }
    CDuiString GetSkinFile() override { return L"MakeFileOutLinkDlg.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

protected:
    // Enter and Escape do nothing here.
    bool OnPreKeyDown(std::uint32_t key, std::uint32_t state) override;

private:
    void CheckInput();
    void MakeLink();
    void ShowLink(const std::string& address);
    void CopyLink();

    std::shared_ptr<tessary::filesystem::xfile> record_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    skin::CControlUI* step1_ = nullptr;
    skin::CControlUI* step2_ = nullptr;
    skin::CControlUI* make_ = nullptr;
    skin::CControlUI* password_ = nullptr;
    skin::CControlUI* expiry_ = nullptr;
    skin::CControlUI* result_ = nullptr;
    skin::CControlUI* link_msg_ = nullptr;
    bool busy_ = false;
};

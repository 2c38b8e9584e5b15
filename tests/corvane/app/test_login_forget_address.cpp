// The forgot-password page opens only as an http(s) address of the configured web site.
#include <gtest/gtest.h>

#include "corvane/app/LoginDlg.h"

namespace {

TEST(LoginForgetAddress, OnlyHttpAddressesAreOpened) {
    struct Case {
        const char* site;
        bool https;
        const char* address;  // empty: not opened
    } cases[] = {
        {"disk.corp.cn", true, "https://disk.corp.cn/account/forget"},
        {"//disk.corp.cn", false, "http://disk.corp.cn/account/forget"},
        {"https://disk.corp.cn", false, "https://disk.corp.cn/account/forget"},
        {"http://disk.corp.cn", true, "http://disk.corp.cn/account/forget"},
        {"", true, ""},
        {"file:///etc/passwd#", true, ""},
        {"javascript:alert(1)//", false, ""},
        {"https://disk corp.cn", true, ""},
        {"https://evil.cn\n", true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CLoginDlg::ForgetPasswordAddress(c.site, c.https), c.address) << c.site;
}

}  // namespace

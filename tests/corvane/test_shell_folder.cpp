/*
 * Tests how the program shows its sync folders in the desktop shell, and how it builds the text
 * that identifies a device. A recorder takes the place of the shell provider and keeps the
 * shortcut requests, while an environment variable points the registry into a temporary folder.
 * The tests then compare the recorded calls, the files written and the registry values. Nothing
 * reaches the user's own favourites or registry.
 */
#include "corvane/RizoDaduCommonFuncShell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "corvane/AppSettings.h"
#include "platform/module.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Utf8ToWide;
namespace shell = platform::shell;
namespace R = RizoDaduCommonFunc;

class ShellFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable holds for the whole process, so TearDown removes it again; tests may point
        // it elsewhere in between.
        setenv("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str(), 1);
        rec.favorites_folder = dir.sub("home/Favorites");
    }
    void TearDown() override { unsetenv("CORVANE_REGISTRY_DIR"); }
    // The single quotes allow spaces in path; path itself must not contain a single quote.
    void MakeDir(const std::string& path) { ASSERT_EQ(0, system(("mkdir -p '" + path + "'").c_str())); }
    std::wstring Target(const wchar_t* key) {
        platform::registry::Value v;
        EXPECT_EQ(0u, platform::registry::Store::CurrentUser().GetValue(key, L"Target", &v));
        return v.text;
    }
    // Declaration order matters: scope is destroyed before the recorder it points to, and the
    // folder goes last.
    corvane_test::TempDir dir{"shellfolder"};
    shell::Recorder rec;
    shell::ScopedProvider scope{&rec};
};

TEST_F(ShellFolderTest, FavoriteLinksMarkBothFoldersAndRenewTheShortcuts) {
    const std::string root = dir.sub("sync/澜舟企业云盘/");
    MakeDir(root + "public_box");
    MakeDir(root + "private_box");
    // The provider names only home/Favorites; the shortcuts are expected in its sibling folder
    // Links.
    const std::string links = dir.sub("home/Links/");
    corvane_test::WriteFile(links + "澜舟企业云盘同步版-企业空间.lnk", "old");
    corvane_test::WriteFile(links + "澜舟企业云盘同步版-个人空间.lnk", "old");

    // The private folder is the first argument, yet the shortcut to the public one is made first,
    // as made[0] shows below.
    R::CreateFavoriteLinks(Utf8ToWide(root + "private_box/"), Utf8ToWide(root + "public_box/"));

    const std::string program = platform::ExecutablePath();
    // The two Desktop.ini files differ only in their numbers: -104 and -138 for public_box, -105
    // and -137 for private_box. Lines end in CR LF.
    EXPECT_EQ("[Corvane]\r\nCreater=Corvane\r\n[.ShellClassInfo]\r\nLocalizedResourceName=@" + program +
                  ",-104\r\nIconFile=" + program + "\r\nIconIndex=-138\r\n",
              corvane_test::ReadFile(root + "public_box/Desktop.ini"));
    EXPECT_EQ("[Corvane]\r\nCreater=Corvane\r\n[.ShellClassInfo]\r\nLocalizedResourceName=@" + program +
                  ",-105\r\nIconFile=" + program + "\r\nIconIndex=-137\r\n",
              corvane_test::ReadFile(root + "private_box/Desktop.ini"));

    EXPECT_NE(0, access((links + "澜舟企业云盘同步版-企业空间.lnk").c_str(), F_OK));
    EXPECT_NE(0, access((links + "澜舟企业云盘同步版-个人空间.lnk").c_str(), F_OK));
    auto made = rec.CallsOf("create_shortcut");
    ASSERT_EQ(2u, made.size());
    EXPECT_EQ(links + "澜舟企业云盘-企业文件.lnk", made[0].path);
    EXPECT_EQ(root + "public_box/", made[0].shortcut.target);
    EXPECT_EQ(links + "澜舟企业云盘-个人文件.lnk", made[1].path);
    EXPECT_EQ(root + "private_box/", made[1].shortcut.target);
    EXPECT_EQ("", made[1].shortcut.icon_path);
    // The shortcut is not just recorded; a real file is written too.
    EXPECT_NE(std::string::npos,
              corvane_test::ReadFile(links + "澜舟企业云盘-个人文件.lnk").find("\nType=Link\n"));
}

TEST_F(ShellFolderTest, ShortcutReplacesAnOldFileAndTakesOnlyAnExistingIcon) {
    const std::string link = dir.sub("a.lnk");
    corvane_test::WriteFile(link, "previous content");
    corvane_test::WriteFile(dir.sub("icon.png"), "png");
    // The target mixes separators: backslashes become slashes and the doubled one collapses,
    // giving "/Target/sub" after the folder's path. The same text serves as working directory.
    R::CreateShortCut(Utf8ToWide(link), Utf8ToWide(dir.path()) + L"\\\\Target\\sub", Utf8ToWide(dir.sub("icon.png")));
    // A missing icon file does not stop the shortcut; it is made with an empty icon path.
    R::CreateShortCut(Utf8ToWide(dir.sub("b.lnk")), L"/t", Utf8ToWide(dir.sub("missing.png")));
    auto made = rec.CallsOf("create_shortcut");
    ASSERT_EQ(2u, made.size());
    EXPECT_EQ(dir.path() + "/Target/sub", made[0].shortcut.target);
    EXPECT_EQ(made[0].shortcut.target, made[0].shortcut.working_dir);
    EXPECT_EQ(dir.sub("icon.png"), made[0].shortcut.icon_path);
    EXPECT_EQ("", made[1].shortcut.icon_path);
    std::string text = corvane_test::ReadFile(link);
    EXPECT_EQ(std::string::npos, text.find("previous content"));
    EXPECT_NE(std::string::npos, text.find("Icon=" + dir.sub("icon.png")));
}

TEST_F(ShellFolderTest, NavPaneTargetIsWrittenOnceAndComparedIgnoringCase) {
    ASSERT_TRUE(R::RegisterNavPaneFolder(L"/home/U/Sync\\\\澜舟企业云盘\\private_box/", false));
    EXPECT_EQ(L"/home/U/Sync/澜舟企业云盘/private_box/", Target(R::kPrivateNavPaneKey));
    EXPECT_FALSE(platform::registry::Store::CurrentUser().KeyExists(R::kPublicNavPaneKey));

    // Differs from the stored path in case only, so the call succeeds and the first spelling
    // stays.
    ASSERT_TRUE(R::RegisterNavPaneFolder(L"/HOME/u/sync/澜舟企业云盘/PRIVATE_BOX/", false));
    EXPECT_EQ(L"/home/U/Sync/澜舟企业云盘/private_box/", Target(R::kPrivateNavPaneKey));  // unchanged

    ASSERT_TRUE(R::RegisterNavPaneFolder(L"/home/U/Sync/澜舟企业云盘/public_box/", true));
    EXPECT_EQ(L"/home/U/Sync/澜舟企业云盘/public_box/", Target(R::kPublicNavPaneKey));
    // A path that differs in more than case replaces the stored one.
    ASSERT_TRUE(R::RegisterNavPaneFolder(L"/elsewhere/private_box/", false));
    EXPECT_EQ(L"/elsewhere/private_box/", Target(R::kPrivateNavPaneKey));

    // A regular file stands where the registry folder would need a directory, so the store cannot
    // be written and the call returns false.
    corvane_test::WriteFile(dir.sub("blocked"), "x");
    setenv("CORVANE_REGISTRY_DIR", dir.sub("blocked/reg").c_str(), 1);
    EXPECT_FALSE(R::RegisterNavPaneFolder(L"/x/", true));
}

TEST_F(ShellFolderTest, MacTextNeedsRoomForItsTerminator) {
    std::string ip;
    platform::MacAddress mac;
    if (!platform::FirstNonLoopbackIPv4(&ip, nullptr) || !platform::MacOfIPv4(ip, &mac))
        GTEST_SKIP() << "no interface with a MAC address here";
    char buffer[64];
    // length is the buffer size on the way in and the text length on the way out. Six pairs of hex
    // digits and five dashes make 17 characters, so with the terminator 18 is the smallest size
    // accepted.
    std::uint32_t length = 17;
    EXPECT_EQ(-1, R::GetMacByIp(length, ip, buffer));
    EXPECT_EQ(17u, length);
    length = 18;
    ASSERT_EQ(0, R::GetMacByIp(length, ip, buffer));
    EXPECT_EQ(17u, length);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    EXPECT_STREQ(expected, buffer);
    EXPECT_EQ(expected, R::GetMacAddress());
    length = 18;
    // This address is reserved for documentation, so no local interface should carry it and the
    // lookup fails.
    EXPECT_EQ(-1, R::GetMacByIp(length, "203.0.113.9", buffer));
}

TEST_F(ShellFolderTest, DeviceIdText) {
    EXPECT_EQ("RizoDadu-{0A-1B-2C-3D-4E-5F}", R::BuildDeviceId("0A-1B-2C-3D-4E-5F"));

    // Without a MAC address: a random id, kept so that it stays the same on this machine.
    std::string first = R::BuildDeviceId("");
    EXPECT_TRUE(std::regex_match(first, std::regex("RizoDadu-\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
        << first;
    EXPECT_EQ(first, R::BuildDeviceId(""));
    // An empty registry folder acts as another machine: the kept id is not found there, so a new
    // one is made.
    setenv("CORVANE_REGISTRY_DIR", dir.sub("other-machine").c_str(), 1);
    EXPECT_NE(first, R::BuildDeviceId(""));
    setenv("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str(), 1);

    CAppSettings& s = CAppSettings::GetInstance();
    ASSERT_EQ(0, s.Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY));
    std::string mac = R::GetMacAddress();
    // Holds without a MAC address too, because the random id kept above is found again.
    EXPECT_EQ(R::BuildDeviceId(mac), R::GetDeviceId());
    // A device id stored in the settings takes precedence over the one built from the MAC address.
    ASSERT_EQ(0, s.SetStringValue(AppSettingKeys::kDeviceId, L"set-outside-设备"));
    EXPECT_EQ("set-outside-设备", R::GetDeviceId());
    // The settings object is a singleton and outlives this test.
    s.Uninit();
}

}  // namespace

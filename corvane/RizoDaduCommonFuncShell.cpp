/*
 * Puts the two space folders into the desktop shell and builds the texts by which this machine
 * identifies itself. Names and icons go onto the folders first, then shortcuts to them are written
 * into the Links folder; the navigation-pane targets are set separately in the current user's
 * registry store. The device id comes from the stored setting, else from the MAC address, else
 * from a random id kept in that same store, and the user agent and push id are built around it.
 * The functions keep no state of their own in memory.
 */
#include "corvane/RizoDaduCommonFuncShell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/SysHelp.h"
#include "corvane/AppSettings.h"
#include "platform/folders.h"
#include "platform/guid.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "vaultlink/FileHelper.h"

namespace RizoDaduCommonFunc {

const wchar_t kPublicNavPaneKey[] =
    L"Software\\Classes\\CLSID\\{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}\\Instance\\InitPropertyBag";
const wchar_t kPrivateNavPaneKey[] =
    L"Software\\Classes\\CLSID\\{4EFB713F-92FF-45C0-940E-9B1552ED6291}\\Instance\\InitPropertyBag";
const wchar_t kGeneratedDeviceIdValue[] = L"GeneratedDeviceId";

namespace {

// Follows symbolic links, so a link to a regular file counts, while a folder, a missing path or an
// empty string does not.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void CreateShortCut(const std::wstring& shortcut, const std::wstring& target, const std::wstring& icon) {
    std::string link = platform::WideToUtf8(shortcut);
    struct stat st;
    // lstat looks at the link itself, so a symbolic link whose target is gone is still found and
    // removed; stat would report it as missing and leave it in the way.
    if (lstat(link.c_str(), &st) == 0) FileHelper::remove(shortcut);

    platform::shell::Shortcut s;
    s.target = platform::WideToUtf8(GetSingleSlashPath(target));
    s.working_dir = s.target;
    std::string icon_path = platform::WideToUtf8(icon);
    if (IsRegularFile(icon_path)) {
        s.icon_path = icon_path;
        s.icon_index = 0;
    }
    if (!platform::shell::CurrentProvider().CreateShortcut(link, s))
        LogTools::WriteLogW(L"CreateShortCut失败：源：【%ls】,目标：【%ls】", target.c_str(), shortcut.c_str());
}

// Takes the parent of the favourites folder and appends "/Links/": "/home/u/Favorites/" loses its
// final slash, is cut to "/home/u" and gives "/home/u/Links/". The trailing slashes must go first,
// or the cut would only remove the slash itself.
std::wstring GetLinksFolder() {
    std::string favorites = platform::shell::CurrentProvider().FavoritesFolder();
    while (favorites.size() > 1 && favorites.back() == '/') favorites.pop_back();
    if (favorites.empty()) return std::wstring();
    // A relative path without any slash has "." as its parent, so "Favorites" gives "./Links/".
    auto slash = favorites.find_last_of('/');
    std::string parent = slash == std::string::npos ? std::string(".") : favorites.substr(0, slash);
    return platform::Utf8ToWide(parent + "/Links/");
}

void CreateFavoriteLinks(const std::wstring& private_folder, const std::wstring& public_folder) {
    const std::wstring program = SysHelp::GetModuleFilePath();
    SysHelp::SetFolderLocalizedName(program, public_folder, -104);
    SysHelp::SetFolderLocalizedName(program, private_folder, -105);
    SysHelp::SetFolderIcon(public_folder, program, -138);
    SysHelp::SetFolderIcon(private_folder, program, -137);

    const std::wstring links = GetLinksFolder();
    // Without a Links folder only the shortcuts are skipped; names and icons are already set by
    // then.
    if (links.empty()) return;
    platform::MakeDirs(platform::WideToUtf8(links), 0755);
    // Shortcuts under these two other names are removed, so that Links does not show two entries
    // for one space folder.
    FileHelper::remove(links + L"澜舟企业云盘同步版-企业空间.lnk");
    FileHelper::remove(links + L"澜舟企业云盘同步版-个人空间.lnk");
    CreateShortCut(links + L"澜舟企业云盘-企业文件.lnk", public_folder, std::wstring());
    CreateShortCut(links + L"澜舟企业云盘-个人文件.lnk", private_folder, std::wstring());
}

bool RegisterNavPaneFolder(const std::wstring& folder, bool is_public) {
    auto& store = platform::registry::Store::CurrentUser();
    const std::wstring target = GetSingleSlashPath(folder);
    const std::wstring key = is_public ? kPublicNavPaneKey : kPrivateNavPaneKey;

    platform::registry::Value current;
    bool exists = store.KeyExists(key);
    // A DWORD value carries no usable text, so it counts as different and is overwritten below, as
    // is a target that differs by more than letter case.
    if (exists && store.GetValue(key, L"Target", &current) == 0 &&
        current.type != platform::registry::ValueType::kDword && platform::AsciiIEquals(current.text, target))
        return true;
    if (!exists) {
        std::uint32_t err = store.CreateKey(key);
        if (err != 0) {
            LogTools::WriteLogW(L"create reg path：%ls,key.Create返回%d", key.c_str(), static_cast<int>(err));
            return false;
        }
    }
    std::uint32_t err = store.SetString(key, L"Target", target);
    if (err != 0) {
        LogTools::WriteLogW(L"Failed Set Register Key/Value：%ls,key.Create返回%d", key.c_str(), static_cast<int>(err));
        return false;
    }
    return true;
}

int GetMacByIp(std::uint32_t& length, const std::string& ip, char* buffer) {
    platform::MacAddress mac;
    if (!buffer || !platform::MacOfIPv4(ip, &mac)) return -1;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                          mac[5]);
    // The terminator needs room too: the text has 17 characters, so a length of 17 is refused and
    // 18 is enough. On failure neither buffer nor length is changed.
    if (n < 0 || static_cast<std::uint32_t>(n) >= length) return -1;
    std::memcpy(buffer, text, static_cast<std::size_t>(n) + 1);
    length = static_cast<std::uint32_t>(n);
    return 0;
}

int GetLocalMac(char* buffer, std::uint32_t& length) {
    std::string ip;
    if (!platform::FirstNonLoopbackIPv4(&ip, nullptr)) return -1;
    return GetMacByIp(length, ip, buffer);
}

std::string GetMacAddress() {
    char buffer[512] = {0};
    // The room passed in stays below the buffer's real size; on success length becomes 17, so the
    // string is built without the terminator.
    std::uint32_t length = 200;
    if (GetLocalMac(buffer, length) == -1) return std::string();
    return std::string(buffer, length);
}

std::string BuildDeviceId(const std::string& mac_text) {
    std::string id = mac_text;
    if (id.empty()) {
        platform::Guid guid;
        platform::registry::Value fresh, kept;
        if (platform::NewGuid(&guid)) {
            std::string text = platform::GuidToString(guid);
            // Drops the first and last character of the GUID text, its braces, because the return
            // below adds its own pair.
            fresh.text = platform::Utf8ToWide(text.substr(1, text.size() - 2));
            // The value read back is used, not the fresh one: an id that is already stored wins,
            // which keeps the device id the same from one start to the next.
            if (platform::registry::Store::CurrentUser().GetOrCreateValue(CORVANE_SETTINGS_KEY,
                                                                          kGeneratedDeviceIdValue, fresh, &kept) == 0 &&
                kept.type != platform::registry::ValueType::kDword)
                id = platform::WideToUtf8(kept.text);
            else
                id = platform::WideToUtf8(fresh.text);  // not kept: at least not shared with others
        }
    }
    return "RizoDadu-{" + id + "}";
}

std::string GetDeviceId() {
    std::wstring stored = CAppSettings::GetInstance().GetStringItem(AppSettingKeys::kRoot, AppSettingKeys::kDeviceId,
                                                                    L"", 260);
    // A stored id is returned as it is, without the "RizoDadu-{...}" wrapping that BuildDeviceId
    // adds.
    if (!stored.empty()) return UnicodeToAnsi(stored);
    return BuildDeviceId(GetMacAddress());
}

std::string UserAgentOf(const std::string& device_id, const std::string& version) {
    return "brellis-vantor-pc;" + device_id + ";" + version;
}

std::string PushDeviceIdOf(const std::string& device_id) { return "PC-" + device_id; }

}  // namespace RizoDaduCommonFunc

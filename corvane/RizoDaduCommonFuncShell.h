#pragma once
// The sync folder in the desktop shell (display names and icons through Desktop.ini, the two
// shortcuts in the user's Links folder, the navigation-pane targets) and the machine identity
// (MAC address text, device id).
#include <cstdint>
#include <string>

namespace RizoDaduCommonFunc {

// Navigation-pane folder classes whose "Target" points at the public and private folder.
extern const wchar_t kPublicNavPaneKey[];
extern const wchar_t kPrivateNavPaneKey[];
// Value of the settings key that holds the random machine id used when no MAC address exists.
extern const wchar_t kGeneratedDeviceIdValue[];

// Writes one shortcut (replacing a file at that path): target and working folder are the
// target; the icon only when icon names an existing file. Failures are logged only.
void CreateShortCut(const std::wstring& shortcut, const std::wstring& target, const std::wstring& icon);
// Display names and icons of both space folders, then the Links shortcuts to them.
void CreateFavoriteLinks(const std::wstring& private_folder, const std::wstring& public_folder);
// The user's Links folder (beside the favourites folder), ending with "/"; empty when there is
// no favourites folder.
std::wstring GetLinksFolder();
// Points the public or private navigation-pane folder at folder; true when it already pointed
// there (A-Z case ignored) or was written.
bool RegisterNavPaneFolder(const std::wstring& folder, bool is_public);

// "%02X-%02X-%02X-%02X-%02X-%02X" of the interface that carries the host's first IPv4 address;
// empty when there is none.
std::string GetMacAddress();
// 0 and the MAC text in buffer (length in: room, out: text length); -1 on failure.
int GetLocalMac(char* buffer, std::uint32_t& length);
int GetMacByIp(std::uint32_t& length, const std::string& ip, char* buffer);

// "RizoDadu-{" + mac_text + "}"; with an empty mac_text a random id, made once and kept in the
// registry store, takes its place, so that machines without a MAC address still differ.
std::string BuildDeviceId(const std::string& mac_text);
// The settings value "DeviceId" when set (system code page), else BuildDeviceId(GetMacAddress()).
std::string GetDeviceId();
// The user agent the client identifies itself with: "brellis-vantor-pc;" + device_id + ";" + version.
std::string UserAgentOf(const std::string& device_id, const std::string& version);
// The id the service gives the pushes this client caused: "PC-" + device_id.
std::string PushDeviceIdOf(const std::string& device_id);

}  // namespace RizoDaduCommonFunc

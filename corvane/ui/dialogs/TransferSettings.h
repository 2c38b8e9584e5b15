#pragma once
// The transfer settings reach the running engine: the settings store's observer that hands the
// speed limits to Vaultlink and the worker count to the controller window.
#include <cstdint>
#include <string>

namespace transfer_settings {

// Posted to the controller window (id 0) with the new worker count as wParam.
constexpr std::uint32_t kThreadCountChangedMessage = 2033;

// The limit (KB/s) handed to Vaultlink for a stored speed: 0 (none) unless limiting is on and
// the speed is above 0.
std::uint32_t BandWidthOf(bool limiting, int speed);

// ("Transfer", "SpeedLimit"): the stored upload and download speeds become Vaultlink's limits.
// ("Transfer", "ThreadCounts"): the stored count is posted to the controller window. Sections
// and keys compare with A-Z case ignored; anything else is left alone.
void OnTransferSettingChanged(const std::wstring& section, const std::wstring& key);

// Appends the observer to the settings store once (at start-up, before other threads use the
// store) and applies the stored limits.
void Install();

}  // namespace transfer_settings

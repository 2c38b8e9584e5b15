/*
 * Carries stored transfer settings to the parts that use them. Install registers the observer and
 * pushes the stored limits once itself, since no change is reported for values already in the
 * store. Later changes arrive at OnTransferSettingChanged, which rereads the store, because the
 * notification names only a section and a key.
 */
#include "corvane/ui/dialogs/TransferSettings.h"

#include "corvane/AppSettings.h"
#include "corvane/ui/FormUI.h"
#include "platform/text.h"
#include "vaultlink/GLobalData.h"

namespace transfer_settings {

namespace {

// Sets both directions together from the stored switch and speeds, so a single notification is
// enough to refresh either limit.
void ApplySpeedLimits() {
    CAppSettings& settings = CAppSettings::GetInstance();
    const bool limiting = settings.GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kIsLimitSpeed,
                                              AppSettingKeys::kDefaultIsLimitSpeed) != 0;
    const int upload = settings.GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kUploadSpeed,
                                           AppSettingKeys::kDefaultUploadSpeed);
    const int download = settings.GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kDownloadSpeed,
                                             AppSettingKeys::kDefaultDownloadSpeed);
    GLobalData& global = GLobalData::GetInstance();
    global.setUploadBandWidth(BandWidthOf(limiting, upload));
    global.setDownLoadBandWidth(BandWidthOf(limiting, download));
}

}  // namespace

// With limiting on, 500 gives 500 and -1 gives 0. Without the sign test, -1 would become
// 4294967295 in the cast.
std::uint32_t BandWidthOf(bool limiting, int speed) {
    return limiting && speed > 0 ? static_cast<std::uint32_t>(speed) : 0;
}

void OnTransferSettingChanged(const std::wstring& section, const std::wstring& key) {
    if (!platform::AsciiIEquals(section, AppSettingKeys::kTransfer)) return;
    if (platform::AsciiIEquals(key, AppSettingKeys::kSpeedLimit)) {
        ApplySpeedLimits();
    } else if (platform::AsciiIEquals(key, AppSettingKeys::kThreadCounts)) {
        const int count = CAppSettings::GetInstance().GetIntItem(AppSettingKeys::kTransfer, AppSettingKeys::kThreadCounts,
                                                                 CAppSettings::DefaultThreadCounts());
        platform::WindowHandle controller = FindWindowHandleById(0);
        if (controller && platform::IsWindow(controller))
            platform::PostMessage(controller, kThreadCountChangedMessage, static_cast<platform::WParam>(count), 0);
    }
}

void Install() {
    // The static's initialiser runs once per process, so repeated calls add no second observer,
    // yet each call applies the limits again.
    static const bool installed = [] {
        CAppSettings::GetInstance().m_lstObservers.push_back(OnTransferSettingChanged);
        return true;
    }();
    (void)installed;
    ApplySpeedLimits();
}

}  // namespace transfer_settings

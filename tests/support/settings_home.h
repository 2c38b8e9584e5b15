#pragma once
// Program settings kept inside a test's folder: the registry store and the protection keys go to
// <dir>/reg and <dir>/keys, and the settings open with the given domain name. Header-only: its
// users link the program's settings (corvane_core) themselves.
#include <cstdlib>
#include <string>

#include "corvane/AppSettings.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

inline void UseSettingsIn(const TempDir& dir, const std::wstring& domain_name) {
    setenv("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str(), 1);
    setenv("CORVANE_KEY_DIR", dir.sub("keys").c_str(), 1);
    CAppSettings::GetInstance().Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY);
    CAppSettings::GetInstance().SetItem(L"", L"domain_name", domain_name);
}

}  // namespace corvane_test

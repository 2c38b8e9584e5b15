#pragma once
// Detached Ed25519 signatures of downloaded installers. The signature of an installer lies
// beside it as "<installer>.sig" (the 64 raw bytes); the public key (64 hexadecimal digits) is
// the setting "update_public_key" of the root section, with a built-in default.
#include <string>

namespace update_signature {

constexpr const wchar_t* kPublicKeySetting = L"update_public_key";
constexpr const char* kSignatureSuffix = ".sig";

// The key in force: the setting when it holds one, else the built-in one.
std::string PublicKeyHex();
// Whether `signature` (64 raw bytes) is a valid signature of `data` under the key.
bool Verify(const std::string& data, const std::string& signature, const std::string& public_key_hex);
// Reads the installer and its ".sig" file and checks them; false with the reason in `error`.
bool VerifyInstaller(const std::string& installer, const std::string& public_key_hex, std::string* error);

}  // namespace update_signature

#pragma once
// Protection of secrets for the current user: AES-256-GCM under a random per-user key that
// lives in a file of mode 0600 (CORVANE_KEY_DIR, else $XDG_DATA_HOME/Brellis, else
// ~/.local/share/Brellis; file "user.key"). Only a process that can read that file can
// unprotect. A protected text is kProtectedPrefix followed by Base64 of nonce, ciphertext and
// tag; the prefix holds characters that Base64 never uses, so protected texts are told apart
// from plain Base64 values.
#include <string>

namespace platform {

extern const char kProtectedPrefix[];

// The key file in force (found afresh on every call).
std::string UserKeyPath();

// Encrypts secret bytes. False when no key could be read or made.
bool ProtectData(const std::string& secret, std::string* protected_text);
// Decrypts a text made by ProtectData with the same user key. False for a text without the
// prefix, a damaged text or another key.
bool UnprotectData(const std::string& protected_text, std::string* secret);
// True when the text carries the protected prefix.
bool IsProtectedText(const std::string& text);

}  // namespace platform

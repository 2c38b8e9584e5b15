#pragma once
// The per-user folders of the product: "Brellis" under the XDG base folders.
#include <string>

namespace platform {

enum class UserFolderKind {
    kConfig,  // $XDG_CONFIG_HOME, else ~/.config
    kData,    // $XDG_DATA_HOME, else ~/.local/share
};

// The product's folder of that kind, without a trailing "/". A non-empty value of the
// environment variable named by override_env (when given) replaces the whole answer. XDG
// values that are not absolute are ignored, as the XDG rules say.
std::string UserFolder(UserFolderKind kind, const char* override_env = nullptr);

// $XDG_CONFIG_HOME when absolute, else ~/.config; without a trailing "/".
std::string XdgConfigHome();

// The product's per-user runtime folder (sockets, lock files): $XDG_RUNTIME_DIR/Brellis, else
// /tmp/Brellis-<uid>; a non-empty value of override_env replaces it. Made with mode 0700 when
// missing. Empty, with *error set to the errno, when it cannot be made or is not a real folder
// of this user closed to others (a folder of this user open to others is closed first).
std::string UserRuntimeFolder(const char* override_env = nullptr, int* error = nullptr);

}  // namespace platform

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

}  // namespace platform

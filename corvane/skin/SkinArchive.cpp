#include "corvane/skin/SkinArchive.h"

#include <cstddef>

// Defined in the generated skin_archive_data.cpp.
extern const unsigned char kCorvaneSkinArchive[];
extern const std::size_t kCorvaneSkinArchiveSize;

namespace corvane {

std::string_view EmbeddedSkinArchive() {
    return {reinterpret_cast<const char*>(kCorvaneSkinArchive), kCorvaneSkinArchiveSize};
}

}  // namespace corvane

#pragma once
// The skin archive built into the program: a zip of the XML layouts, the images and
// "strings.xml" (packed from corvane/skin/ at build time). Read it with platform::ZipArchive.
#include <string_view>

namespace corvane {

std::string_view EmbeddedSkinArchive();

}  // namespace corvane

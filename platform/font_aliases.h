#pragma once
// Font names of the skin's layouts (Windows font names such as "微软雅黑" and "宋体") mapped to
// the CJK fonts installed here (Debian's fonts-noto-cjk, WenQuanYi as a second choice), so
// that Chinese text has glyphs whatever name a layout gives.
#include <string>
#include <vector>

namespace platform {

// Adds the mapping to fontconfig's current configuration. Call before the first text is laid
// out (pango keeps the configuration it first sees). Safe to call more than once; false when
// fontconfig refuses the rules.
bool InstallFontAliases();

// The font names the mapping covers.
const std::vector<std::string>& AliasedFontNames();

}  // namespace platform

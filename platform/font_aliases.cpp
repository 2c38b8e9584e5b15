/*
 * Builds a fontconfig document in memory that gives each Windows font name a list of preferred CJK
 * families, and loads it into the current configuration once per process. One table feeds both the
 * rules and the list of covered names, so the two cannot drift apart.
 */
#include "platform/font_aliases.h"

#include <fontconfig/fontconfig.h>

#include <mutex>

namespace platform {

namespace {

struct Alias {
    const char* name;
    bool serif;
};

// Windows' Chinese UI fonts and the names layouts write for them.
const Alias kAliases[] = {
    {"微软雅黑", false}, {"Microsoft YaHei", false}, {"Microsoft YaHei UI", false},
    {"黑体", false},     {"SimHei", false},          {"宋体", true},
    {"SimSun", true},    {"新宋体", true},           {"NSimSun", true},
};

// Order is preference: the first family that is installed wins. The serif list falls back to sans
// families, so glyphs are found even without a serif font.
const char* const kSans[] = {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei"};
const char* const kSerif[] = {"Noto Serif CJK SC", "Noto Sans CJK SC", "WenQuanYi Zen Hei"};

// In element text only these two characters need escaping here; quotes would matter in attributes.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

std::string Rules() {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
    for (const Alias& a : kAliases) {
        xml += "  <alias binding=\"same\">\n    <family>" + Escape(a.name) + "</family>\n    <prefer>";
        for (const char* family : a.serif ? kSerif : kSans) {
            xml += "<family>" + Escape(family) + "</family>";
        }
        xml += "</prefer>\n  </alias>\n";
    }
    xml += "</fontconfig>\n";
    return xml;
}

}  // namespace

// The lock makes concurrent first calls load the rules once. The flag is set only after success,
// so a failed call can be repeated.
bool InstallFontAliases() {
    static std::mutex mu;
    static bool installed = false;
    std::lock_guard<std::mutex> l(mu);
    if (installed) return true;
    if (!FcInit()) return false;
    FcConfig* config = FcConfigGetCurrent();
    const std::string rules = Rules();
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules.c_str()),
                                        FcTrue)) {
        return false;
    }
    installed = true;
    return true;
}

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::vector<std::string>& AliasedFontNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const Alias& a : kAliases) out.push_back(a.name);
        return out;
    }();
    return names;
}

}  // namespace platform

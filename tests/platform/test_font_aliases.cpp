/*
 * Checks that font names used by skins lead to fonts that can draw Chinese text. The aliases are
 * installed first, then each name is looked up through Pango, and the family and glyphs of the
 * font it picks are compared.
 */
#include "platform/font_aliases.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>

using namespace platform;

namespace {

// The defaults stand when no font could be loaded, so a failed lookup shows up as an empty family
// and missing glyphs.
struct Resolved {
    std::string family;
    bool has_chinese = false;
    bool has_latin = false;
};

// The font pango picks for a family name, as a layout's text would get it.
Resolved Resolve(const std::string& family) {
    Resolved r;
    // Each lookup gets its own font map, so fonts cached in the map of an earlier lookup play no
    // part.
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(map);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    pango_font_description_set_absolute_size(desc, 12 * PANGO_SCALE);
    if (PangoFont* font = pango_font_map_load_font(map, context, desc)) {
        PangoFontDescription* got = pango_font_describe(font);
        // The family string belongs to the description, so it is copied before the description is
        // freed.
        r.family = pango_font_description_get_family(got);
        pango_font_description_free(got);
        r.has_chinese = pango_font_has_char(font, U'中') && pango_font_has_char(font, U'云');
        r.has_latin = pango_font_has_char(font, U'A');
        g_object_unref(font);
    }
    pango_font_description_free(desc);
    g_object_unref(context);
    g_object_unref(map);
    return r;
}

}  // namespace

TEST(FontAliases, SkinFontNamesResolveToAFontWithChineseGlyphs) {
    ASSERT_TRUE(InstallFontAliases());
    // A repeated install must succeed as well.
    EXPECT_TRUE(InstallFontAliases());
    const struct {
        const char* name;
        const char* family;
    } cases[] = {
        {"微软雅黑", "Noto Sans CJK SC"}, {"Microsoft YaHei", "Noto Sans CJK SC"},
        {"黑体", "Noto Sans CJK SC"},     {"宋体", "Noto Serif CJK SC"},
        {"SimSun", "Noto Serif CJK SC"},
    };
    for (const auto& c : cases) {
        Resolved r = Resolve(c.name);
        EXPECT_EQ(c.family, r.family) << c.name;
        EXPECT_TRUE(r.has_chinese) << c.name;
        EXPECT_TRUE(r.has_latin) << c.name;
    }
    // Covers the whole alias list, but asks just for Chinese glyphs, as the family may differ by
    // name.
    for (const std::string& name : AliasedFontNames()) {
        EXPECT_TRUE(Resolve(name).has_chinese) << name;
    }
}

/*
 * Draws shapes, text, marked-up text and skin pictures onto a cairo context, with Pango laying out
 * the text and gdk-pixbuf decoding the picture files. Measuring and painting share one layout
 * builder, so a size measured for a control follows the same font and markup rules as its later
 * drawing. Fonts and named pictures come from the paint manager; without one, text falls back to a
 * plain default font and named pictures are skipped. Decoded pictures become premultiplied cairo
 * surfaces held by shared pointers. Clips are saved states of the context, so each push needs its
 * matching pop.
 */
#include "platform/skin/render.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "platform/text.h"

namespace skin {

namespace {

// Splits 0xAARRGGBB into cairo's 0..1 channels. The colour is passed unpremultiplied, as
// cairo_set_source_rgba expects; 0x80FF0000 gives red 1.0 at alpha 0.502.
void SetColor(cairo_t* cr, ARGB c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0);
}

// Only builds the path; the caller fills or strokes it. The radius is half of round.cx, limited to
// half of each side so that opposite arcs never overlap: round.cx 20 on a box 12 high gives 6, not
// 10. A radius of half a pixel or less falls back to a plain rectangle.
void RoundedPath(cairo_t* cr, double x, double y, double w, double h, CDuiSize round) {
    double r = std::min({round.cx / 2.0, w / 2.0, h / 2.0});
    if (r <= 0.5) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    // Without a new sub-path, cairo would join any current point to the start of the first arc
    // with a stray line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The caller owns the result and must free it.
PangoFontDescription* MakeFont(CPaintManagerUI* pm, int font) {
    TFontInfo info = pm ? pm->GetFont(font) : TFontInfo{L"Sans", 12};
    PangoFontDescription* d = pango_font_description_new();
    // The skin's family first, then whatever covers the text.
    std::string family = platform::WideToUtf8(info.name) + ",Noto Sans CJK SC,WenQuanYi Zen Hei,Sans";
    pango_font_description_set_family(d, family.c_str());
    // Absolute size means device pixels rather than points, in Pango units. The lower limit of 1
    // keeps a zero or negative size from reaching Pango.
    pango_font_description_set_absolute_size(d, std::max(1, info.size) * PANGO_SCALE);
    pango_font_description_set_weight(d, info.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    if (info.italic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
    return d;
}

// Collected while a markup layout is built, so that DrawMarkup can find pictures and links again.
// Offsets count bytes of the layout's UTF-8 text, not characters of the wide source. link_ranges
// and link_index run in parallel: entry n of one belongs to entry n of the other.
struct MarkupLayoutInfo {
    std::vector<std::pair<int, CDuiString>> images;      // byte index, image name
    std::vector<std::pair<int, int>> link_ranges;        // byte start, end
    std::vector<int> link_index;
    bool underline_base = false;
};

// Fills a layout with text (plain or markup runs) and the DT_ style at `width` (<= 0: none).
void FillLayout(PangoLayout* layout, CPaintManagerUI* pm, const CDuiString& text, const MarkupText* markup,
                int font, int width, std::uint32_t style, MarkupLayoutInfo* info) {
    PangoFontDescription* fd = MakeFont(pm, font);
    pango_layout_set_font_description(layout, fd);
    // The layout keeps its own copy of the description, so ours can go at once.
    pango_font_description_free(fd);
    // Text without DT_WORDBREAK counts as a single line even when DT_SINGLELINE is not set. With
    // both flags, line breaks turn into spaces but the text still wraps at the width.
    bool single = (style & DT_SINGLELINE) || !(style & DT_WORDBREAK);
    if (width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        if (single && !(style & DT_WORDBREAK)) {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        } else {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        }
    }
    if (style & DT_CENTER) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    else if (style & DT_RIGHT) pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
    if (!markup) {
        std::string utf8 = platform::WideToUtf8(text);
        // Replacing single bytes is correct in UTF-8, since a newline byte never occurs inside a
        // multi-byte character.
        if (single) std::replace(utf8.begin(), utf8.end(), '\n', ' ');
        pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
        return;
    }
    std::string utf8;
    PangoAttrList* attrs = pango_attr_list_new();
    // Applies an attribute from `start` to the current end of the text, so the run's text must be
    // appended before this is called. The list takes ownership of the attribute.
    auto add = [&](PangoAttribute* a, size_t start) {
        a->start_index = static_cast<guint>(start);
        a->end_index = static_cast<guint>(utf8.size());
        pango_attr_list_insert(attrs, a);
    };
    const std::string obj = "\xEF\xBF\xBC";  // U+FFFC stands for gaps and images
    for (const auto& run : markup->runs) {
        size_t start = utf8.size();
        switch (run.kind) {
        case MarkupRun::kText:
            utf8 += platform::WideToUtf8(run.text);
            break;
        case MarkupRun::kNewLine:
            utf8 += single ? " " : "\n";
            break;
        case MarkupRun::kGap:
        case MarkupRun::kImage: {
            // A shape attribute needs a character to replace, so gaps and pictures each add one
            // placeholder of three bytes.
            utf8 += obj;
            int w = run.gap, h = 0;
            if (run.kind == MarkupRun::kImage) {
                // A picture that cannot be found takes no width or height but keeps its entry in
                // `info`; DrawMarkup skips it later.
                const TImageInfo* img = pm ? pm->GetImage(run.text) : nullptr;
                w = img ? img->cx : 0;
                h = img ? img->cy : 0;
                if (info) info->images.emplace_back(static_cast<int>(start), run.text);
            }
            // The box is relative to the baseline with y growing downwards, so a negative top puts
            // a picture on the baseline: 16 pixels high spans -16 to 0. A gap has width only.
            PangoRectangle r{0, -h * PANGO_SCALE, w * PANGO_SCALE, h * PANGO_SCALE};
            add(pango_attr_shape_new(&r, &r), start);
            break;
        }
        }
        // Gaps, pictures and line breaks need no text attributes, and neither does a run that
        // added no bytes.
        if (run.kind != MarkupRun::kText || utf8.size() == start) continue;
        // Colour 0 means "not set": a link then gets the default blue, and other text keeps the
        // source colour of the context.
        ARGB color = run.color ? run.color : (run.link >= 0 ? 0xFF0066CC : 0);
        // Pango channels have 16 bits; multiplying by 257 maps 0xFF to exactly 0xFFFF.
        if (color)
            add(pango_attr_foreground_new(((color >> 16) & 0xFF) * 257, ((color >> 8) & 0xFF) * 257,
                                          (color & 0xFF) * 257),
                start);
        if (run.bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD), start);
        if (run.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), start);
        if (run.link >= 0 && info) {
            info->link_ranges.emplace_back(static_cast<int>(start), static_cast<int>(utf8.size()));
            info->link_index.push_back(run.link);
        }
    }
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    // The layout takes its own reference to the list, which is why ours is released next.
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
}

// One context, created on first use and kept for the life of the process, lets text be measured
// without a cairo_t to draw on.
PangoContext* MeasureContext() {
    static PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
    return ctx;
}

// DT_VCENTER wins over DT_BOTTOM, and neither means top. Text taller than its box gives a negative
// offset: box 20, text 30, centred gives -5, so the clip cuts both ends equally.
int VerticalOffset(std::uint32_t style, int box, int text) {
    if (style & DT_VCENTER) return (box - text) / 2;
    if (style & DT_BOTTOM) return box - text;
    return 0;
}

}  // namespace

// A positive width wraps the text and keeps its line breaks. Otherwise the text is measured as one
// line, with line breaks as spaces and no ellipsis, because no layout width is set.
CDuiSize MeasureTextSize(CPaintManagerUI* manager, const CDuiString& text, int font, int width, bool markup) {
    PangoLayout* layout = pango_layout_new(MeasureContext());
    MarkupText mt;
    if (markup) mt = ParseMarkup(text);
    FillLayout(layout, manager, text, markup ? &mt : nullptr, font, width,
               width > 0 ? DT_WORDBREAK : DT_SINGLELINE, nullptr);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return {w, h};
}

namespace {
// Copies the pixels, so the pixbuf may go away afterwards. Copies of the returned TImageInfo share
// one surface, destroyed with the last of them.
TImageInfo SurfaceFromPixbuf(GdkPixbuf* pb) {
    TImageInfo out;
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // Cairo requires a flush before its pixel memory is touched directly, and mark_dirty after the
    // writes.
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    int dst_stride = cairo_image_surface_get_stride(s);
    const guchar* src = gdk_pixbuf_read_pixels(pb);
    // Rows may be padded, so both strides come from the libraries instead of being computed from
    // the width.
    int src_stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    bool alpha = gdk_pixbuf_get_has_alpha(pb);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(dst + y * dst_stride);
        const guchar* p = src + y * src_stride;
        for (int x = 0; x < w; ++x, p += n) {
            unsigned a = alpha ? p[3] : 255;
            // ARGB32 stores colour already multiplied by alpha: red 200 at alpha 128 becomes 200 *
            // 128 / 255 = 100. Whole 32-bit values are written because cairo defines the format in
            // native byte order.
            unsigned r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;  // premultiplied
        }
    }
    cairo_surface_mark_dirty(s);
    out.cx = w;
    out.cy = h;
    out.surface = std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
    return out;
}
}  // namespace

// Walks the GIF block structure without decoding pixels and returns one delay per image block, in
// hundredths of a second. Data that is not a GIF gives an empty list. Cut-off data or an unknown
// block ends the walk and keeps what was found so far.
std::vector<int> GifFrameDelays(const std::string& bytes) {
    std::vector<int> delays;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    if (n < 13 || bytes.compare(0, 3, "GIF") != 0) return delays;
    size_t i = 13;
    // The low three bits give the table size: 7 means 2^8 = 256 colours of three bytes, 768 bytes
    // to skip.
    if (p[10] & 0x80) i += 3u * (1u << ((p[10] & 7) + 1));  // global colour table
    int pending_delay = 0;
    // Data comes in sub-blocks, each led by its length, until a length of zero. On cut-off data
    // `i` may end beyond `n`, so it must be compared with `n` again before the next read.
    auto skip_blocks = [&] {
        while (i < n && p[i] != 0) i += p[i] + 1u;
        ++i;  // terminator
    };
    while (i < n) {
        unsigned char tag = p[i++];
        if (tag == 0x3B) break;  // trailer
        if (tag == 0x21) {       // extension
            if (i >= n) break;
            unsigned char label = p[i++];
            // A graphic control block holds its length 4, a flags byte, then the delay with the
            // low byte first: 0x0A 0x00 is 10. `i` stays on the length byte, so skip_blocks can
            // pass over this block like the others.
            if (label == 0xF9 && i + 5 < n && p[i] == 4) pending_delay = p[i + 2] | (p[i + 3] << 8);
            skip_blocks();
        } else if (tag == 0x2C) {  // image
            if (i + 9 > n) break;
            // The flags are the last of the nine descriptor bytes, after position and size.
            unsigned char flags = p[i + 8];
            i += 9;
            if (flags & 0x80) i += 3u * (1u << ((flags & 7) + 1));
            ++i;  // LZW minimum code size
            skip_blocks();
            delays.push_back(pending_delay);
            // A delay applies only to the image that follows it; the next image without its own
            // control block gets 0.
            pending_delay = 0;
        } else {
            break;
        }
    }
    return delays;
}

// Only the number of delays is used here: up to one, including files that are not GIFs, goes
// through DecodeImage as a still picture. `frames` is emptied first, so it holds nothing after a
// failure.
bool DecodeFrames(const std::string& bytes, std::vector<TImageInfo>* frames) {
    frames->clear();
    std::vector<int> delays = GifFrameDelays(bytes);
    if (delays.size() <= 1) {
        TImageInfo one;
        if (!DecodeImage(bytes, &one)) return false;
        frames->push_back(one);
        return true;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Close comes before `&& ok` so that it runs even after a failed write; a loader must be
    // closed before its last reference is dropped.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    // The animation belongs to the loader, which therefore has to outlive the iterator.
    GdkPixbufAnimation* anim = ok ? gdk_pixbuf_loader_get_animation(loader) : nullptr;
    if (!anim) {
        g_object_unref(loader);
        return false;
    }
    // Walk the animation frame by frame with its own delays (GLib's iterator takes a GTimeVal).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GTimeVal t{0, 0};
    // The clock is made up: it starts at zero and is moved on by each frame's delay, so the loop
    // steps through the animation without waiting.
    GdkPixbufAnimationIter* it = gdk_pixbuf_animation_get_iter(anim, &t);
    for (size_t f = 0; f < delays.size(); ++f) {
        // The iterator owns this pixbuf and may reuse it when advanced, so the frame is copied
        // first.
        frames->push_back(SurfaceFromPixbuf(gdk_pixbuf_animation_iter_get_pixbuf(it)));
        int d = gdk_pixbuf_animation_iter_get_delay_time(it);
        // A negative delay means the frame stays for good, so no later frame can be reached and
        // the list may be shorter than `delays`.
        if (d < 0) break;
        // Milliseconds to microseconds: a delay of 100 adds 100000.
        g_time_val_add(&t, static_cast<glong>(d) * 1000);
        gdk_pixbuf_animation_iter_advance(it, &t);
    }
#pragma GCC diagnostic pop
    g_object_unref(it);
    g_object_unref(loader);
    return !frames->empty();
}

// `out` is written only on success. An animated file gives its static picture.
bool DecodeImage(const std::string& bytes, TImageInfo* out) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    ok = pb && gdk_pixbuf_get_width(pb) > 0 && gdk_pixbuf_get_height(pb) > 0;
    if (ok) *out = SurfaceFromPixbuf(pb);
    g_object_unref(loader);
    return ok;
}

// Fully transparent colours draw nothing, so colour 0 works as "no fill".
void CRenderUI::FillRect(const CDuiRect& rc, ARGB color, CDuiSize round) {
    if (rc.IsEmpty() || (color >> 24) == 0) return;
    RoundedPath(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight(), round);
    SetColor(cr_, color);
    cairo_fill(cr_);
}

void CRenderUI::DrawRect(const CDuiRect& rc, int size, ARGB color, CDuiSize round) {
    if (rc.IsEmpty() || size <= 0) return;
    // A stroke is centred on its path, so the path is moved in by half the width to keep the frame
    // inside `rc`: with left 10 and size 2 it runs at 11 and covers 10 to 12.
    double half = size / 2.0;
    RoundedPath(cr_, rc.left + half, rc.top + half, rc.GetWidth() - size, rc.GetHeight() - size, round);
    SetColor(cr_, color);
    cairo_set_line_width(cr_, size);
    cairo_stroke(cr_);
}

void CRenderUI::DrawLine(int x1, int y1, int x2, int y2, int size, ARGB color) {
    // Odd widths are moved by half a pixel to fill whole pixels: size 1 at y 5 is drawn at 5.5 and
    // covers 5 to 6. Even widths are already sharp on whole coordinates.
    double off = (size % 2) ? 0.5 : 0;
    cairo_move_to(cr_, x1 + off, y1 + off);
    cairo_line_to(cr_, x2 + off, y2 + off);
    SetColor(cr_, color);
    cairo_set_line_width(cr_, size);
    cairo_stroke(cr_);
}

void CRenderUI::DrawText(const CDuiRect& rc, const CDuiString& text, int font, ARGB color, std::uint32_t style) {
    if (rc.IsEmpty() || text.empty()) return;
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    // The full width of `rc` goes to the layout, so Pango does the horizontal alignment and the
    // ellipsis; only the vertical position is worked out here.
    FillLayout(layout, manager_, text, nullptr, font, rc.GetWidth(), style, nullptr);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_save(cr_);
    cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
    cairo_clip(cr_);
    // Colour 0 stands for "not set" and gives opaque black.
    SetColor(cr_, color ? color : 0xFF000000);
    cairo_move_to(cr_, rc.left, rc.top + VerticalOffset(style, rc.GetHeight(), h));
    pango_cairo_show_layout(cr_, layout);
    cairo_restore(cr_);
    g_object_unref(layout);
}

void CRenderUI::DrawMarkup(const CDuiRect& rc, const MarkupText& markup, int font, ARGB color, std::uint32_t style,
                           std::vector<std::pair<CDuiRect, int>>* links) {
    if (rc.IsEmpty()) return;
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    MarkupLayoutInfo info;
    FillLayout(layout, manager_, CDuiString(), &markup, font, rc.GetWidth(), style, &info);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    int x0 = rc.left, y0 = rc.top + VerticalOffset(style, rc.GetHeight(), h);
    cairo_save(cr_);
    cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
    cairo_clip(cr_);
    SetColor(cr_, color ? color : 0xFF000000);
    cairo_move_to(cr_, x0, y0);
    pango_cairo_show_layout(cr_, layout);
    // The layout only reserved room for pictures, so they are painted in a second pass, still
    // under the clip.
    for (const auto& [index, name] : info.images) {
        PangoRectangle pos;
        pango_layout_index_to_pos(layout, index, &pos);
        const TImageInfo* img = manager_ ? manager_->GetImage(name) : nullptr;
        if (!img) continue;
        // The picture's bottom edge goes on the bottom of the box Pango reports: y0 10, box bottom
        // 20 and height 16 give a top of 14.
        int ix = x0 + PANGO_PIXELS(pos.x), iy = y0 + PANGO_PIXELS(pos.y + pos.height) - img->cy;
        DrawImage(CDuiRect(ix, iy, ix + img->cx, iy + img->cy), *img, CDuiRect(0, 0, img->cx, img->cy), {}, 255);
    }
    cairo_restore(cr_);
    // The rectangles use the same coordinates as `rc`, are not cut to it, and are appended to
    // whatever the list already holds.
    if (links) {
        const char* text = pango_layout_get_text(layout);
        for (size_t l = 0; l < info.link_ranges.size(); ++l) {
            auto [start, end] = info.link_ranges[l];
            // One rectangle per line the link covers.
            CDuiRect cur;
            int cur_line = -1;
            // Steps by whole characters, since Pango expects the byte index of a character's
            // start.
            for (int i = start; i < end; i = g_utf8_next_char(text + i) - text) {
                PangoRectangle pos;
                pango_layout_index_to_pos(layout, i, &pos);
                int line = 0;
                pango_layout_index_to_line_x(layout, i, FALSE, &line, nullptr);
                // Pango reports a negative width for right-to-left characters, so left and right
                // are sorted first.
                CDuiRect r(x0 + PANGO_PIXELS(std::min(pos.x, pos.x + pos.width)), y0 + PANGO_PIXELS(pos.y),
                           x0 + PANGO_PIXELS(std::max(pos.x, pos.x + pos.width)), y0 + PANGO_PIXELS(pos.y + pos.height));
                // A link wrapped over two lines gives two entries with the same link index; the
                // last line's rectangle is added after the loop.
                if (line != cur_line) {
                    if (cur_line >= 0) links->emplace_back(cur, info.link_index[l]);
                    cur = r;
                    cur_line = line;
                } else {
                    cur.left = std::min(cur.left, r.left);
                    cur.right = std::max(cur.right, r.right);
                }
            }
            if (cur_line >= 0) links->emplace_back(cur, info.link_index[l]);
        }
    }
    // Released last, because `text` points into the layout.
    g_object_unref(layout);
}

// Takes either a bare file name or an attribute list, told apart by "=". Unknown attributes are
// ignored. False means the list could not be parsed or the picture was not found; true does not
// promise visible pixels, since DrawImage skips empty rectangles.
bool CRenderUI::DrawImageString(const CDuiRect& rc, const CDuiString& image) {
    CDuiString file = image;
    CDuiRect source, dest = rc, corner;
    bool has_source = false;
    int fade = 255;
    if (image.find(L'=') != CDuiString::npos) {
        std::vector<std::pair<CDuiString, CDuiString>> attrs;
        if (!ParseAttributeList(image, &attrs)) return false;
        file.clear();
        for (const auto& [n, v] : attrs) {
            if (n == L"file") file = v;
            else if (n == L"source") {
                source = ParseRect(v);
                has_source = true;
            } else if (n == L"dest") {
                CDuiRect d = ParseRect(v);
                // `dest` is given relative to the control: a left of 5 in a control at 100 starts
                // at 105.
                dest = CDuiRect(rc.left + d.left, rc.top + d.top, rc.left + d.right, rc.top + d.bottom);
            } else if (n == L"corner") corner = ParseRect(v);
            else if (n == L"fade") fade = ParseInt(v, 255);
        }
    }
    const TImageInfo* img = manager_ ? manager_->GetImage(file) : nullptr;
    if (!img) return false;
    if (!has_source) source = CDuiRect(0, 0, img->cx, img->cy);
    DrawImage(dest, *img, source, corner, fade);
    return true;
}

void CRenderUI::DrawImage(const CDuiRect& dest, const TImageInfo& image, const CDuiRect& source, const CDuiRect& corner,
                          int fade) {
    if (dest.IsEmpty() || source.IsEmpty() || !image.surface) return;
    // Stretches one source rectangle onto one destination rectangle. Moving the origin to the
    // destination, scaling, then shifting the surface by the source corner makes both top left
    // corners meet; 10 source pixels onto 50 scale by 5.
    auto piece = [&](int sl, int st, int sr, int sb, int dl, int dt, int dr, int db) {
        // Drops parts without area, such as the strip of a zero corner, and keeps the scale from
        // dividing by zero.
        if (sr <= sl || sb <= st || dr <= dl || db <= dt) return;
        cairo_save(cr_);
        cairo_rectangle(cr_, dl, dt, dr - dl, db - dt);
        cairo_clip(cr_);
        cairo_translate(cr_, dl, dt);
        cairo_scale(cr_, double(dr - dl) / (sr - sl), double(db - dt) / (sb - st));
        cairo_set_source_surface(cr_, image.surface.get(), -sl, -st);
        // Repeats the border pixels when the filter samples beyond the picture, so stretched edges
        // do not fade into transparency.
        cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
        cairo_paint_with_alpha(cr_, std::max(0, std::min(255, fade)) / 255.0);
        cairo_restore(cr_);
    };
    const CDuiRect& s = source;
    const CDuiRect& c = corner;
    if (c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0) {
        piece(s.left, s.top, s.right, s.bottom, dest.left, dest.top, dest.right, dest.bottom);
        return;
    }
    // Nine parts: corners keep their size, edges and middle stretch.
    int sx[4] = {s.left, s.left + c.left, s.right - c.right, s.right};
    int sy[4] = {s.top, s.top + c.top, s.bottom - c.bottom, s.bottom};
    // Cut positions: a destination from 0 to 100 with corners 4 and 6 gives 0, 4, 94, 100. When
    // the corners take up the whole width, the middle has no positive size and is skipped.
    int dx[4] = {dest.left, dest.left + c.left, dest.right - c.right, dest.right};
    int dy[4] = {dest.top, dest.top + c.top, dest.bottom - c.bottom, dest.bottom};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) piece(sx[i], sy[j], sx[i + 1], sy[j + 1], dx[i], dy[j], dx[i + 1], dy[j + 1]);
}

// The new clip is intersected with the current one, so nested clips can only shrink the drawing
// area.
void CRenderUI::PushClip(const CDuiRect& rc) {
    cairo_save(cr_);
    cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
    cairo_clip(cr_);
}

// Restores the whole state saved by PushClip, so a colour, line width or transform set in between
// is undone as well.
void CRenderUI::PopClip() { cairo_restore(cr_); }

}  // namespace skin

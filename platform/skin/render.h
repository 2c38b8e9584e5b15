#pragma once
// Drawing of controls with cairo and pango.
#include "platform/skin/markup.h"
#include "platform/skin/paint_manager.h"

namespace skin {

class CRenderUI {
public:
    CRenderUI(cairo_t* cr, CPaintManagerUI* manager) : cr_(cr), manager_(manager) {}
    cairo_t* cr() const { return cr_; }
    CPaintManagerUI* manager() const { return manager_; }

    void FillRect(const CDuiRect& rc, ARGB color, CDuiSize round = {});
    void DrawRect(const CDuiRect& rc, int size, ARGB color, CDuiSize round = {});
    void DrawLine(int x1, int y1, int x2, int y2, int size, ARGB color);
    // Plain text with the DT_ flags.
    void DrawText(const CDuiRect& rc, const CDuiString& text, int font, ARGB color,
                  std::uint32_t style);
    // Markup text; `links` receives the rectangle of every link run.
    void DrawMarkup(const CDuiRect& rc, const MarkupText& markup, int font, ARGB color,
                    std::uint32_t style, std::vector<std::pair<CDuiRect, int>>* links);
    // An image string: a file name, or "file='..' source='l,t,r,b' dest='l,t,r,b'
    // corner='l,t,r,b' fade='0-255'". False when the picture is missing.
    bool DrawImageString(const CDuiRect& rc, const CDuiString& image);
    void DrawImage(const CDuiRect& dest, const TImageInfo& image, const CDuiRect& source,
                   const CDuiRect& corner, int fade);
    void PushClip(const CDuiRect& rc);
    void PopClip();

private:
    cairo_t* cr_;
    CPaintManagerUI* manager_;
};

// Size of text laid out as DrawText/DrawMarkup would (no drawing surface needed).
CDuiSize MeasureTextSize(CPaintManagerUI* manager, const CDuiString& text, int font, int width,
                         bool markup);
// Decodes a picture file (PNG, JPEG, GIF, BMP) into a surface; false when it cannot.
bool DecodeImage(const std::string& bytes, TImageInfo* out);
// The frame delays of a GIF file in hundredths of a second, one per frame (0 where a frame
// gives none); empty when the bytes are no GIF.
std::vector<int> GifFrameDelays(const std::string& bytes);
// Every frame of an animated picture as shown in turn (a still picture gives one); false when
// it cannot be decoded.
bool DecodeFrames(const std::string& bytes, std::vector<TImageInfo>* frames);

}  // namespace skin

/*
 * Decodes a picture named by the "image" attribute into frames and paints the current one shrunk
 * to fit and centred. LoadImage rebuilds the frame list, the delays and both indices, then starts
 * the timer only for pictures with more than one frame. Each tick in DoEvent moves shown_ to next_
 * and sets the timer again with the new frame's own delay; PaintBkImage just draws
 * frames_[shown_].
 */
#include "corvane/ui/ImageCoreCtrl.h"

#include "platform/text.h"

// The larger of the two ratios wins, so both sides fit: 200 by 100 in 100 by 100 gives scale 2, a
// 100 by 50 picture and the rectangle (0, 25, 100, 75). A very thin picture can round to a side of
// 0, which PaintBkImage skips.
skin::CDuiRect FitPicture(int w, int h, int W, int H) {
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return skin::CDuiRect();
    double scale = 1;
    if (W < w || H < h) scale = std::max(static_cast<double>(h) / H, static_cast<double>(w) / W);
    int dw = static_cast<int>(w / scale + 0.5), dh = static_cast<int>(h / scale + 0.5);
    int x = (W - dw) / 2, y = (H - dh) / 2;
    return skin::CDuiRect(x, y, x + dw, y + dh);
}

// Delays are hundredths of a second, so 5 becomes 50 ms; a frame outside the list gets the same
// 100 ms as a delay of 0.
unsigned CImageCoreCtrl::FrameDelayMs(int frame) const {
    if (frame < 0 || frame >= static_cast<int>(delays_.size()) || delays_[frame] == 0) return 100;
    return static_cast<unsigned>(delays_[frame]) * 10;
}

void CImageCoreCtrl::SetAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"image") LoadImage(value);
    else skin::CControlUI::SetAttribute(name, value);
}

void CImageCoreCtrl::LoadImage(const CDuiString& name) {
    image_ = name;
    // Must come before the clear: the old frame count is what tells whether a timer is running.
    if (frames_.size() > 1) KillTimer(kAnimationTimer);
    frames_.clear();
    delays_.clear();
    next_ = shown_ = 0;
    std::string bytes;
    if (manager_ && manager_->GetResource() && manager_->GetResource()->Read(name, &bytes)) {
        if (skin::DecodeFrames(bytes, &frames_) && frames_.size() > 1) {
            delays_ = skin::GifFrameDelays(bytes);
            // Pads a short delay list with 0, so each frame has an entry.
            delays_.resize(frames_.size(), 0);
            next_ = 1 % static_cast<int>(frames_.size());
            SetTimer(kAnimationTimer, FrameDelayMs(0));
        }
    }
    Invalidate();
}

void CImageCoreCtrl::DoEvent(skin::TEventUI& event) {
    if (event.Type != skin::UIEVENT_TIMER || event.wParam != kAnimationTimer) {
        skin::CControlUI::DoEvent(event);
        return;
    }
    // shown_ stays put while hidden, so the animation resumes from the same frame.
    if (!IsVisible() || frames_.size() <= 1) return;  // the timer keeps running
    KillTimer(kAnimationTimer);
    shown_ = next_;
    // Wraps at the end: with three frames, shown 1 and next 2 become shown 2 and next 0.
    next_ = (next_ + 1) % static_cast<int>(frames_.size());
    SetTimer(kAnimationTimer, FrameDelayMs(shown_));
    Invalidate();
}

void CImageCoreCtrl::PaintBkImage(skin::CRenderUI& render) {
    if (frames_.empty()) return;
    const skin::TImageInfo& pic = frames_[shown_];
    skin::CDuiRect fit = FitPicture(pic.cx, pic.cy, rc_item_.GetWidth(), rc_item_.GetHeight());
    if (fit.IsEmpty()) return;
    skin::CDuiRect dest(rc_item_.left + fit.left, rc_item_.top + fit.top, rc_item_.left + fit.right,
                        rc_item_.top + fit.bottom);
    render.DrawImage(dest, pic, skin::CDuiRect(0, 0, pic.cx, pic.cy), skin::CDuiRect(), 255);
}

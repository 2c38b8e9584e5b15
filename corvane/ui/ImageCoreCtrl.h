#pragma once
// A picture from the skin archive, scaled down to fit and centred; animated GIF pictures play
// frame by frame. Layouts name it "ImageCtrlUI".
#include "platform/skin/controls.h"
#include "platform/skin/render.h"

using skin::CDuiString;

// Where a w by h picture is drawn in a W by H control: never enlarged, scaled down to fit,
// centred. Empty when either size is 0.
skin::CDuiRect FitPicture(int w, int h, int W, int H);

class CImageCoreCtrl : public skin::CControlUI {
public:
    static constexpr unsigned kAnimationTimer = 5024;
    CDuiString GetClass() const override { return L"ImageCtrlUI"; }
    void SetAttribute(const CDuiString& name, const CDuiString& value) override;
    void DoEvent(skin::TEventUI& event) override;
    void PaintBkImage(skin::CRenderUI& render) override;

    const CDuiString& GetImage() const { return image_; }
    // Frames of the picture (0: none) and the frame now shown.
    int GetFrameCount() const { return static_cast<int>(frames_.size()); }
    int GetShownFrame() const { return shown_; }
    // Delay before the frame after `frame`, in ms (0 in the picture: 100 ms).
    unsigned FrameDelayMs(int frame) const;

private:
    void LoadImage(const CDuiString& name);
    CDuiString image_;
    std::vector<skin::TImageInfo> frames_;
    std::vector<int> delays_;  // hundredths of a second
    int next_ = 0, shown_ = 0;
};

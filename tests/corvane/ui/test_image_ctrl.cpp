// The image control: fitting without enlarging or dividing by zero, GIF frame delays, and the
// animation on the test clock.
#include <gtest/gtest.h>

#include "corvane/ui/ImageCoreCtrl.h"
#include "platform/clock.h"

using skin::CDuiRect;

namespace {

// A 2 by 2 GIF with one frame per delay (hundredths), each frame one colour.
std::string MakeGif(const std::vector<int>& delays) {
    std::string g = "GIF89a";
    // Appends a value as two bytes, low byte first, the order GIF uses for its 16-bit fields: 20
    // becomes 0x14 0x00.
    auto u16 = [&](int v) {
        g += static_cast<char>(v & 0xFF);
        g += static_cast<char>((v >> 8) & 0xFF);
    };
    u16(2);
    u16(2);
    g += static_cast<char>(0x81);  // global table of 4 colours
    g += '\0';
    g += '\0';
    const unsigned char table[] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    g.append(reinterpret_cast<const char*>(table), sizeof table);
    for (size_t f = 0; f < delays.size(); ++f) {
        // The zero bytes around here are appended as single chars, because += with a string
        // literal stops at its first NUL and would drop them.
        g += "\x21\xF9\x04";
        g += '\0';
        u16(delays[f]);
        g += '\0';
        g += '\0';
        g += '\x2C';
        u16(0);
        u16(0);
        u16(2);
        u16(2);
        g += '\0';
        g += '\x02';  // minimum code size
        // Clear before every pixel keeps the codes 3 bits wide: clear, p, clear, p, ..., end.
        const int colour = static_cast<int>(f % 4);
        // With a minimum code size of 2, code 4 clears the table, 5 ends the data and 0 to 3 are
        // the colours themselves.
        std::vector<int> codes{4, colour, 4, colour, 4, colour, 4, colour, 5};
        std::string data;
        unsigned acc = 0;
        int bits = 0;
        for (int c : codes) {
            // Codes are packed from the lowest bit up. For colour 1 the first three codes 4, 1, 4
            // give 4 + 8 + 256 = 268 in 9 bits: 0x0C is written and one bit stays in acc for the
            // next byte.
            acc |= static_cast<unsigned>(c) << bits;
            bits += 3;
            while (bits >= 8) {
                data += static_cast<char>(acc & 0xFF);
                acc >>= 8;
                bits -= 8;
            }
        }
        // Nine codes of 3 bits make 27 bits, so 3 are left over and go out as a fourth byte.
        if (bits) data += static_cast<char>(acc & 0xFF);
        g += static_cast<char>(data.size());
        g += data;
        g += '\0';
    }
    g += '\x3B';
    return g;
}

TEST(ImageCtrl, FitsWithoutEnlargingAndCentres) {
    struct Case {
        int w, h, W, H;
        CDuiRect want;
    } cases[] = {
        {64, 64, 28, 28, {0, 0, 28, 28}},
        {16, 16, 28, 28, {6, 6, 22, 22}},
        {100, 50, 50, 50, {0, 12, 50, 37}},
        {0, 10, 28, 28, {}},
        {10, 10, 0, 28, {}},
        {10, 10, 28, 0, {}},
    };
    // 100x50 in 50x50 halves to 50x25 and is centred at (50 - 25) / 2 = 12, so it ends at 37. A
    // zero on either side has to give an empty rectangle.
    for (const auto& c : cases) EXPECT_EQ(FitPicture(c.w, c.h, c.W, c.H), c.want) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
}

TEST(ImageCtrl, GifDelaysAreReadPerFrame) {
    EXPECT_EQ(skin::GifFrameDelays(MakeGif({0, 5, 20})), (std::vector<int>{0, 5, 20}));
    EXPECT_TRUE(skin::GifFrameDelays("not a gif").empty());
    std::vector<skin::TImageInfo> frames;
    ASSERT_TRUE(skin::DecodeFrames(MakeGif({0, 5, 20}), &frames));
    EXPECT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].cx, 2);
}

class ImageCtrlAnimation : public ::testing::Test {
protected:
    void SetUp() override {
        files["anim.gif"] = MakeGif({0, 5, 20});
        files["still.gif"] = MakeGif({7});
        // The control's pictures come from the map instead of a real archive, and an unknown name
        // fails the read. The callback holds this, so files is declared before pm and outlives it.
        pm.Init(nullptr, std::make_shared<skin::CResourceUI>([this](const std::string& n, std::string* b) {
            auto it = files.find(n);
            if (it == files.end()) return false;
            *b = it->second;
            return true;
        }));
        ctrl = new CImageCoreCtrl;
        pm.AttachDialog(ctrl);
        pm.SetClientSize(28, 28);
    }
    platform::ManualClock clock;
    // Declared before pm, so that the manual clock stays in place until pm has been destroyed.
    platform::ScopedClock use{&clock};
    std::map<std::string, std::string> files;
    skin::CPaintManagerUI pm;
    CImageCoreCtrl* ctrl = nullptr;
};

TEST_F(ImageCtrlAnimation, FramesAdvanceWithTheirDelays) {
    ctrl->SetAttribute(L"image", L"anim.gif");
    ASSERT_EQ(ctrl->GetFrameCount(), 3);
    EXPECT_EQ(pm.NextTimerDelay(), 100);  // a delay of 0 plays as 100 ms
    clock.Advance(100);
    pm.ProcessDueTimers();
    EXPECT_EQ(ctrl->GetShownFrame(), 1);
    // Delays are stored in hundredths of a second, so 5 plays as 50 ms and 20 as 200 ms.
    EXPECT_EQ(pm.NextTimerDelay(), 50);
    clock.Advance(50);
    pm.ProcessDueTimers();
    EXPECT_EQ(ctrl->GetShownFrame(), 2);
    EXPECT_EQ(pm.NextTimerDelay(), 200);
    clock.Advance(200);
    pm.ProcessDueTimers();
    EXPECT_EQ(ctrl->GetShownFrame(), 0);  // back to the first
    // Hidden: the tick is ignored and the timer keeps running.
    ctrl->SetVisible(false);
    clock.Advance(100);
    pm.ProcessDueTimers();
    EXPECT_EQ(ctrl->GetShownFrame(), 0);
    EXPECT_GE(pm.NextTimerDelay(), 0);
}

TEST_F(ImageCtrlAnimation, StillPicturesStartNoTimerAndAReplacementStopsTheOld) {
    ctrl->SetAttribute(L"image", L"anim.gif");
    ctrl->SetAttribute(L"image", L"still.gif");
    EXPECT_EQ(ctrl->GetFrameCount(), 1);
    // -1 means that no timer is pending, so the animation's timer must have gone with its picture.
    EXPECT_EQ(pm.NextTimerDelay(), -1);
    ctrl->SetAttribute(L"image", L"missing.png");
    EXPECT_EQ(ctrl->GetFrameCount(), 0);
}

}  // namespace

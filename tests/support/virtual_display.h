#pragma once
// Tests with real windows: a virtual X server (Xvfb) on a display number of its own, real
// input through XTest, screenshots of windows as PNG files, and pixel checks on them.
//
// VirtualDisplayTest starts one server per test program (the first suite that needs it) and
// points DISPLAY at it before any toolkit opens a connection, so no test ever reaches the
// developer's display. The server stops when the program ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane_test {

// X window id (an XID).
using XWindowId = unsigned long;

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// An RGB picture; pixels row by row, 0xRRGGBB.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // The colour most pixels have.
    std::uint32_t Background() const;
    // Pixels in `r` (clipped to the picture) whose colour differs from `background` by more
    // than `tolerance` in some channel.
    std::size_t CountUnlike(const PixelRect& r, std::uint32_t background, int tolerance = 24) const;
    // Not blank: at least `min_fraction` of all pixels differ from the background.
    bool NotBlank(double min_fraction = 0.002) const;
    // Text pixels in `r`: at least `min_pixels` pixels there differ from the background and
    // they are not all of one colour (glyphs are drawn with anti-aliased edges).
    bool TextPixelsPresent(const PixelRect& r, std::size_t min_pixels = 12) const;
    bool SavePng(const std::string& path) const;
};

class VirtualDisplay {
public:
    // Starts Xvfb with a screen of the given size; Xvfb picks a free display number itself
    // (-displayfd) and reports it once it accepts connections. Throws when it cannot start.
    explicit VirtualDisplay(int width = 1280, int height = 1024);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N".
    const std::string& name() const { return name_; }

    // A viewable top-level window whose title (_NET_WM_NAME, UTF-8) is `title`; 0 when none,
    // also when it belongs to another process.
    XWindowId FindWindowByTitle(const std::string& title);
    // The window's top-left corner on the screen; false when it is no window.
    bool ScreenPosition(XWindowId window, int* x, int* y);
    // Moves the pointer to (x, y) inside the window (a null window: the screen).
    bool MovePointer(XWindowId window, int x, int y);
    // Presses the left button at (x, y) inside the window, moves the pointer by (dx, dy) in a
    // few steps and releases it.
    bool Drag(XWindowId window, int x, int y, int dx, int dy);
    // Moves the pointer to (x, y) inside the window and clicks `button` there.
    bool Click(XWindowId window, int x, int y, int button = 1);
    // Types UTF-8 text key by key (characters without a key get a spare key code mapped).
    bool TypeText(const std::string& utf8);
    // Presses and releases a key by its X keysym name ("Return", "Tab", "Escape"), with
    // modifiers as "ctrl+a", "shift+Tab".
    bool PressKey(const std::string& keys);
    // Waits until the server has handled every request sent so far.
    void Sync();
    // The window's current contents as the screen shows them (other windows above it
    // included). Empty when it is no viewable window.
    Picture Capture(XWindowId window);
    // Captures the window and writes it as a PNG to `path`; false on failure.
    bool Screenshot(XWindowId window, const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
};

// Fixture of tests with windows: the program's one virtual display, DISPLAY set to it.
class VirtualDisplayTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static VirtualDisplay& display();
    // Where screenshots go: <build folder>/screenshots/<name>.png.
    static std::string ScreenshotPath(const std::string& name);
};

}  // namespace corvane_test

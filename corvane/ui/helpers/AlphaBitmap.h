#pragma once
// The 32-bit bitmap into which a skinned window's shadow is painted before it is shown.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Width x height pixels of four bytes each (blue, green, red, alpha), rows stored bottom-up:
// the first pixel in memory is the bottom-left one. All bytes are zero when made.
class AlphaBitmap {
public:
    AlphaBitmap(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint32_t* bits() { return pixels_.data(); }
    std::size_t pixel_count() const { return pixels_.size(); }
    // The pixel at (x, y) counted from the top-left corner, as windows count.
    std::uint32_t& at(int x, int y) {
        return pixels_[static_cast<std::size_t>(height_ - 1 - y) * width_ + x];
    }

private:
    int width_;
    int height_;
    std::vector<std::uint32_t> pixels_;
};

// Makes the bitmap and gives the address of its pixel memory in `bits`. Null (and a null
// `bits`) when a side is not positive, the size is beyond reason (more than 16384 pixels a side)
// or the memory cannot be had; the caller then draws no shadow.
std::unique_ptr<AlphaBitmap> CreateAlphaBitmap(int width, int height, std::uint32_t** bits);

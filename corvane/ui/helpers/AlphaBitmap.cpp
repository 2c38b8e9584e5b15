/*
 * Makes zeroed pixel buffers, turning unusable sizes and failed allocations into null.
 */
#include "corvane/ui/helpers/AlphaBitmap.h"

#include <new>

namespace {
// At the cap, 16384 x 16384 pixels of four bytes take 1 GiB.
constexpr int kMaxSide = 16384;
}

// Width is widened first, so the product is computed in size_t.
AlphaBitmap::AlphaBitmap(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height, 0u) {}

std::unique_ptr<AlphaBitmap> CreateAlphaBitmap(int width, int height, std::uint32_t** bits) {
    if (bits) *bits = nullptr;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    try {
        auto bitmap = std::make_unique<AlphaBitmap>(width, height);
        if (bits) *bits = bitmap->bits();
        return bitmap;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

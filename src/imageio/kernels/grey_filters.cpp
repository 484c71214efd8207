/*
 * Smooths a grey image by local averaging and marks edge pixels in a bit mask. grey_range_filter
 * checks its arguments, reduces interleaved samples to a scratch grey copy when there are two or
 * more per pixel, then hands packed rows to range_filter. That routine works column by column,
 * sliding one 256-bin histogram down the image with add_row. edge_bit_mask is independent of it
 * and writes through set_bit.
 */
#include "imageio/kernels/grey_filters.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"


#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tv {

namespace {

void to_grey(int32_t width, int32_t height, int32_t spp, int64_t rowStep, const uint8_t* src,
             uint8_t* grey)
{
    // With 3 samples the picks are 0, 1 and 2; with 2 samples they are 0, 0 and 1, so sample 0
    // weighs 0.85.
    const int64_t mid = (spp - 1) / 2;
    const int64_t last = spp - 1;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* p = src + y * rowStep;
        uint8_t* out = grey + static_cast<int64_t>(y) * width;
        for (int32_t x = 0; x < width; ++x, p += spp) {
            const double g = 0.2 * p[0] + 0.65 * p[mid] + 0.15 * p[last];
            out[x] = static_cast<uint8_t>(static_cast<int>(static_cast<float>(g)));
        }
    }
}

void add_row(const uint8_t* grey, int32_t width, int32_t y, int32_t x0, int32_t x1, int32_t sign,
             int32_t hist[256])
{
    const uint8_t* row = grey + static_cast<int64_t>(y) * width;
    for (int32_t x = x0; x <= x1; ++x)
        hist[row[x]] += sign;
}

void range_filter(int32_t radius, int32_t range, int32_t width, int32_t height, const uint8_t* grey,
                  uint8_t* dst)
{
    int32_t hist[256];
    for (int32_t x = 0; x < width; ++x) {
        const int32_t x0 = std::max(x - radius, 0);
        const int32_t x1 = std::min(x + radius, width - 1);
        // The window's columns change with x, so the histogram restarts here. Within a column,
        // each step down adds one row and removes one, instead of recounting the whole window.
        std::fill(hist, hist + 256, 0);
        for (int32_t y = 0; y <= radius && y < height; ++y)
            add_row(grey, width, y, x0, x1, 1, hist);
        for (int32_t y = 0; y < height; ++y) {
            if (y > 0) {
                if (y + radius < height)
                    add_row(grey, width, y + radius, x0, x1, 1, hist);
                if (y - radius - 1 >= 0)
                    add_row(grey, width, y - radius - 1, x0, x1, -1, hist);
            }
            const int64_t v = grey[static_cast<int64_t>(y) * width + x];
            const int64_t lo = std::max<int64_t>(v - range, 0);
            // The bound is exclusive, so 256 keeps bin 255 reachable: v = 250 with range 10 sums
            // bins 240 to 255, while v = 100 sums 90 to 109.
            const int64_t hi = std::min<int64_t>(v + range, 256);
            int64_t n = 0;
            int64_t s = 0;
            for (int64_t b = lo; b < hi; ++b) {
                n += hist[b];
                s += b * hist[b];
            }
            // The window contains the pixel itself, so any range of 1 or more gives n of at least
            // 1.
            if (n > 0)
                dst[static_cast<int64_t>(y) * width + x] = static_cast<uint8_t>(s / n);
        }
    }
}

inline void set_bit(uint8_t* mask, int64_t i)
{
    // Bit 10, for example, is mask 0x20 in byte 1.
    mask[i >> 3] = static_cast<uint8_t>(mask[i >> 3] | (0x80u >> (i & 7)));
}

} // namespace

int32_t grey_range_filter(int32_t radius, int32_t range, int32_t width, int32_t height,
                          int32_t samplesPerPixel, int32_t srcRowLength, const uint8_t* src,
                          uint8_t* dst)
{
    // Together with the negative radius test below, this also rejects a width or height of 0 or
    // less, so later code can count on at least one pixel.
    if (int64_t{2} * radius >= width || int64_t{2} * radius >= height)
        return -5;
    if (radius < 0 || samplesPerPixel < 1 || src == nullptr || dst == nullptr)
        return -1;
    const uint8_t* grey = src;
    std::unique_ptr<uint8_t[], FreeDeleter> scratch;
    if (samplesPerPixel >= 2) {
        const auto bytes = checked_size_product({width, height});
        if (!bytes)
            return -1;
        scratch.reset(static_cast<uint8_t*>(std::malloc(*bytes)));
        if (!scratch)
            return -4;
        const int64_t rowStep =
            std::max<int64_t>(srcRowLength, int64_t{width} * samplesPerPixel);
        to_grey(width, height, samplesPerPixel, rowStep, src, scratch.get());
        grey = scratch.get();
    }
    range_filter(radius, range, width, height, grey, dst);
    return height;
}

int32_t edge_bit_mask(int32_t threshold, int32_t width, int32_t height, const uint8_t* src,
                      uint8_t* mask)
{
    if (height <= 0)
        return 0;
    if (width <= 0)
        return height;
    if (src == nullptr || mask == nullptr)
        return -1;
    // Comparing the sum of four differences with 4 x threshold tests their mean without a
    // division: threshold 10 needs a sum of 41.
    const int64_t limit = int64_t{4} * threshold;
    const int64_t w = width;
    for (int64_t y = 1; y < height; ++y) {
        const uint8_t* row = src + y * w;
        const uint8_t* up = row - w;
        // Stopping a column short on both sides keeps up[x - 1] and up[x + 1] inside the row
        // above.
        for (int64_t x = 1; x < w - 1; ++x) {
            const int c = row[x];
            const int64_t d = std::abs(c - up[x]) + std::abs(c - up[x + 1]) +
                              std::abs(c - up[x - 1]) + std::abs(c - row[x - 1]);
            if (d > limit)
                set_bit(mask, y * w + x);
        }
    }
    for (int64_t x = 0; x < w; ++x) {
        set_bit(mask, x);
        set_bit(mask, (int64_t{height} - 1) * w + x);
    }
    for (int64_t y = 0; y < height; ++y) {
        set_bit(mask, y * w);
        set_bit(mask, y * w + w - 1);
    }
    return height;
}

} // namespace tv

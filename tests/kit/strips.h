// Panorama strips cut from ordinary images, for the tests and benchmarks of
// the 360-degree wrap: a band of rows from the middle of an image, as it
// stands (its left and right borders do not meet), or seamless (the left
// half of the band beside its mirror image, so that the band continues
// smoothly across the middle and across the wrap).
#pragma once

#include <cstddef>
#include <vector>

namespace tvkit {

// Rows [(height - rows) / 2, + rows) of an interleaved width x height image
// of `channels` samples a pixel, rows packed; with `seamless`, column x of
// the right half repeats column width - 1 - x.
template <class T>
std::vector<T> strip_of(const T* pixels, int width, int height, int channels, int rows, bool seamless)
{
    const auto w = static_cast<size_t>(width);
    const auto c = static_cast<size_t>(channels);
    const auto top = static_cast<size_t>((height - rows) / 2);
    std::vector<T> out;
    out.reserve(w * c * static_cast<size_t>(rows));
    for (size_t y = top; y < top + static_cast<size_t>(rows); ++y) {
        const T* row = pixels + y * w * c;
        for (size_t x = 0; x < w; ++x) {
            const size_t from = !seamless || x < w / 2 ? x : w - 1 - x;
            out.insert(out.end(), row + from * c, row + from * c + c);
        }
    }
    return out;
}

} // namespace tvkit

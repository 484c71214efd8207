#include "imageio/kernels/rgbe_codec.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tv {

namespace {

// Largest channels at or below this (compared in float) encode as black.
constexpr float kRgbeFloor = 1e-32f;

float sane_channel(float v)
{
    // NaN fails both comparisons and so becomes 0 as well.
    return (v >= 0.0f && v <= 3.4028234663852886e38f) ? v : 0.0f;
}

uint8_t mantissa_byte(float channel, float s)
{
    const float v = channel * s;
    if (!(v > 0.0f))
        return 0;
    if (v >= 255.0f)
        return 255;
    return static_cast<uint8_t>(v);
}

// The frexp split of q = m x 2^e; an exponent below the byte's range gives
// exponent byte 0, callers handle the top of the range.
RgbeBytes split(float r, float g, float b, float q, int e, double m)
{
    const auto s = static_cast<float>(m * 256.0 / static_cast<double>(q));
    return RgbeBytes{mantissa_byte(r, s), mantissa_byte(g, s), mantissa_byte(b, s),
                     static_cast<uint8_t>(e < -128 ? 0 : e + 128)};
}

// 2^(E - 128) for every exponent byte, exact in float (2^-128 is a normal
// float's neighbour: a denormal, kept exactly under no flush-to-zero).
void exponent_scales(float* scale)
{
    for (int i = 0; i < 256; ++i)
        scale[i] = static_cast<float>(std::ldexp(1.0, i - 128));
}

// The statistics of rows y0..y1-1, added to what the arguments hold; sum may
// be null (the range only).
void luminance_rows(const float* scale, int64_t w, const unsigned char* image, int64_t y0, int64_t y1, float* lo,
                    float* hi, double* sum, int64_t* count)
{
    // Kept in locals: stores through the pointers could alias the image bytes.
    float l = *lo;
    float m = *hi;
    double s = sum != nullptr ? *sum : 0.0;
    int64_t n = count != nullptr ? *count : 0;
    for (int64_t y = y0; y < y1; ++y) {
        const unsigned char* row = image + static_cast<size_t>(y * 4 * w);
        for (int64_t x = 0; x < w; ++x) {
            const int e = row[3 * w + x];
            if (e == 0)
                continue;
            const int idx = (54 * row[x] + 183 * row[w + x] + 19 * row[2 * w + x]) >> 8;
            const float v = static_cast<float>(idx) * scale[e];
            s += static_cast<double>(v);
            ++n;
            if (e >= 51 && e <= 199) {
                if (v > m)
                    m = v;
                if (v > 1e-7f && v < l)
                    l = v;
            }
        }
    }
    *lo = l;
    *hi = m;
    if (sum != nullptr) {
        *sum = s;
        *count = n;
    }
}

} // namespace

RgbeBytes rgbe_encode_split(float r, float g, float b)
{
    r = sane_channel(r);
    g = sane_channel(g);
    b = sane_channel(b);
    float q = r > g ? r : g;
    q = q > b ? q : b;
    if (!(q > kRgbeFloor))
        return RgbeBytes{0, 0, 0, 0};
    int e = 0;
    const double m = std::frexp(static_cast<double>(q), &e);
    if (e > 127)
        return RgbeBytes{255, 255, 255, 255};
    if (e < -128)
        return RgbeBytes{0, 0, 0, 0};
    return split(r, g, b, q, e, m);
}

RgbeBytes rgbe_encode_pixel(float r, float g, float b)
{
    // Only a missing value is cleared here: an infinite channel is as
    // over-exposed as a channel can be and becomes the marker below, and a
    // negative one ends as a zero mantissa byte.
    r = std::isnan(r) ? 0.0f : r;
    g = std::isnan(g) ? 0.0f : g;
    b = std::isnan(b) ? 0.0f : b;
    float q = r > g ? r : g;
    q = q > b ? q : b;
    if (!(q > kRgbeFloor))
        return RgbeBytes{0, 0, 0, 0};
    if (static_cast<double>(q) >= kRgbeMarkerValue)
        return RgbeBytes{255, 255, 255, 255};
    int e = 0;
    const double m = std::frexp(static_cast<double>(q), &e);
    RgbeBytes p = split(r, g, b, q, e > 126 ? 126 : e, m);
    if (e > 126)
        p.e = 255;
    else if (e < -128)
        p.e = 0;
    return p;
}

RgbeBytes rgbe_encode_grey(float v)
{
    if (!(v > 0.0f))
        return RgbeBytes{0, 0, 0, 0};
    if (!std::isfinite(v))
        return RgbeBytes{255, 255, 255, 255};
    int e = 0;
    const double m = std::frexp(static_cast<double>(v), &e);
    if (e > 127)
        return RgbeBytes{255, 255, 255, 255};
    if (e < -128)
        return RgbeBytes{0, 0, 0, 0};
    const auto c = static_cast<uint8_t>(m * 256.0); // m < 1, so at most 255
    return RgbeBytes{c, c, c, static_cast<uint8_t>(e + 128)};
}

float rgbe_decode_channel(uint8_t mantissa, uint8_t e)
{
    if (e == 0)
        return 0.0f;
    return static_cast<float>(std::ldexp(static_cast<double>(mantissa), static_cast<int>(e) - 136));
}

void rgbe_luminance_stats(int32_t width, int32_t rows, unsigned char* image, float* minLum,
                          float* maxLum, float* meanLum)
{
    const bool normalise = *maxLum == 1.0f;
    float lo = 1e11f;
    float hi = 0.0f;
    double sum = 0.0;
    int64_t count = 0;
    float scale[256];
    exponent_scales(scale);
    const int64_t w = width > 0 ? width : 0;
    const int64_t h = rows > 0 ? rows : 0;
    luminance_rows(scale, w, image, 0, h, &lo, &hi, &sum, &count);
    *minLum = lo;
    *maxLum = hi;
    *meanLum = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;

    if (!normalise || !(hi > 0.0f) || w == 0 || h == 0)
        return;
    for (int64_t y = 0; y < h; ++y) {
        unsigned char* row = image + static_cast<size_t>(y * 4 * w);
        for (int64_t x = 0; x < w; ++x) {
            const int e = row[3 * w + x];
            if (e == 0) {
                // Black, whatever stray mantissa bytes it carried.
                rgbe_store_planar(row, static_cast<int32_t>(w), static_cast<int32_t>(x), RgbeBytes{0, 0, 0, 0});
                continue;
            }
            // Decoded channels are mantissa x 2^(E-128) in the statistics'
            // units (256 x decoded), so dividing by hi brings the brightest
            // measured luminance to about 1.
            const float r = static_cast<float>(row[x]) * scale[e] / hi;
            const float g = static_cast<float>(row[w + x]) * scale[e] / hi;
            const float b = static_cast<float>(row[2 * w + x]) * scale[e] / hi;
            rgbe_store_planar(row, static_cast<int32_t>(w), static_cast<int32_t>(x),
                              rgbe_encode_pixel(r, g, b));
        }
    }
}

void rgbe_luminance_range(int32_t nThreads, int32_t width, int32_t rows, const unsigned char* image, float* minLum,
                          float* maxLum)
{
    float scale[256];
    exponent_scales(scale);
    const int64_t w = width > 0 ? width : 0;
    const int32_t h = rows > 0 ? rows : 0;
    const int threads = engine_thread_count(nThreads, h, w);
    float lo[kMaxEngineThreads];
    float hi[kMaxEngineThreads];
    std::fill(lo, lo + kMaxEngineThreads, 1e11f);
    std::fill(hi, hi + kMaxEngineThreads, 0.0f);
    // One band a thread: band b covers the rows parallel_for_bands gives it,
    // and the smallest and largest do not depend on how rows are grouped.
    const int32_t bands = std::max(threads, 1);
    parallel_for_bands(threads, bands, [&](int32_t a, int32_t b) {
        for (int32_t band = a; band < b; ++band) {
            const int64_t y0 = int64_t{h} * band / bands;
            const int64_t y1 = int64_t{h} * (band + 1) / bands;
            luminance_rows(scale, w, image, y0, y1, &lo[band], &hi[band], nullptr, nullptr);
        }
    });
    *minLum = *std::min_element(lo, lo + bands);
    *maxLum = *std::max_element(hi, hi + bands);
}

} // namespace tv

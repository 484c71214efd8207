/*
 * Turns rows of planar RGBE bytes into interleaved float, half-float or 8-bit pixels. Both image
 * routines check their arguments, build a scale table indexed by the exponent byte, then hand
 * bands of rows to threads that read the shared table and image and write separate output rows.
 * The float route may first gather log statistics of the image, because the stretch limits must be
 * known before a pixel is written. Its half output goes through float_to_half, which looks up sign
 * and exponent in a table built at compile time and rounds the mantissa itself.
 */
#include "merge/rgbe_conversions.h"

#include "colorstage/colorstage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tv {

namespace {

// Sign and exponent bits of the half for each float sign and biased
// exponent (index sign << 8 | exponent): the normal halves for exponents
// 113..142, infinity from 143 up; the other entries are only a signed zero.
constexpr std::array<uint16_t, 512> make_half_base()
{
    std::array<uint16_t, 512> t{};
    for (uint32_t i = 0; i < 512; ++i) {
        // Bit 8 of the index is the float's sign; it moves to bit 15, the sign bit of a half.
        const uint32_t sign = (i >> 8) << 15;
        const uint32_t e = i & 0xFF;
        uint32_t v = sign;
        if (e >= 143)
            v |= 0x7C00;
        else if (e >= 113)
            v |= (e - 112) << 10;
        // The exponent bias drops from 127 to 15, hence the 112 above: for 1.0, e = 127 gives 15
        // << 10 = 0x3C00.
        t[i] = static_cast<uint16_t>(v);
    }
    return t;
}
constexpr std::array<uint16_t, 512> kHalfBase = make_half_base();

// Adds the rounding of the `dropped` low bits of `bits` to `kept`: up when
// the first dropped bit is set and either a later one is or kept is odd.
inline uint32_t round_even(uint32_t kept, uint32_t bits, uint32_t dropped)
{
    // Needs dropped between 1 and 31. On an exact tie kept 5 becomes 6 while kept 4 stays 4, so
    // ties do not drift upwards.
    const uint32_t half = 1u << (dropped - 1);
    const uint32_t rest = bits & ((half << 1) - 1);
    return kept + ((rest > half || (rest == half && (kept & 1u) != 0)) ? 1u : 0u);
}

} // namespace

uint16_t float_to_half(float value)
{
    uint32_t x;
    std::memcpy(&x, &value, sizeof x);
    const uint32_t index = x >> 23; // sign and biased exponent
    const uint32_t e = index & 0xFF;
    const uint32_t mantissa = x & 0x7FFFFF;
    const uint32_t base = kHalfBase[index];
    // Must come before the e >= 143 case, which would turn a NaN into infinity. A half with all
    // exponent bits set and a zero mantissa means infinity, so a NaN whose top 10 bits are all 0
    // gets its lowest bit set.
    if (e == 255) {
        if (mantissa == 0)
            return static_cast<uint16_t>(base);
        const uint32_t top = mantissa >> 13;
        return static_cast<uint16_t>(base | (top != 0 ? top : 1u));
    }
    if (e >= 143)
        return static_cast<uint16_t>(base);
    // Example: 65520 has e = 142 and mantissa 0x7FF000, so kept is 0x7800 + 0x3FF = 0x7BFF with an
    // exact tie; being odd it rounds up to 0x7C00, infinity.
    if (e >= 113) // a carry out of the mantissa moves into the exponent, up to infinity
        return static_cast<uint16_t>(round_even(base + (mantissa >> 13), mantissa, 13));
    if (e >= 102) {
        // A subnormal half has no implicit leading bit, so the float's own is made explicit and
        // shifted down with the rest. 2^-24 has e = 103, shift 23, and gives 1, the smallest half;
        // at e = 102 the shift leaves 0 and rounding alone decides.
        const uint32_t full = mantissa | 0x800000;
        const uint32_t shift = 126 - e; // 14 .. 24
        return static_cast<uint16_t>(base | round_even(full >> shift, full, shift));
    }
    return static_cast<uint16_t>(base);
}

int32_t rgbe_to_float_rgb(int32_t width, int32_t height, int32_t outRowLength, int32_t target,
                          int32_t halfSwitch, const unsigned char* image, void* output)
{
    if (width < 0 || image == nullptr || output == nullptr)
        return -1;
    if (height < 1)
        return 0;
    // Compared in 64 bits because width * 3 can overflow 32. The rule also keeps the output rows
    // of different threads from overlapping.
    if (int64_t{outRowLength} < int64_t{width} * 3)
        return -1;
    float table[256];
    fill_rgbe_exponent_table(table, -8);

    float lo = 0.0f;
    float k = 0.0f;
    bool stretch = false;
    if (target > 0) {
        HdrStats stats{};
        const int32_t done = compute_hdr_log_stats(width, height, table, image, &stats);
        if (done < 0)
            return done;
        lo = static_cast<float>(std::exp(static_cast<double>(stats.word[kHdrLogMin])));
        const auto hi = static_cast<float>(std::exp(static_cast<double>(stats.word[kHdrLogP995])));
        // An image without spread, or a NaN limit, fails this test and is written unstretched,
        // which also avoids dividing by zero.
        if (hi - lo > 0.0f) {
            stretch = true;
            k = static_cast<float>(target) / (hi - lo);
        }
    }

    const int64_t w = width;
    const bool half = halfSwitch != 0;
    const int bands = engine_thread_count(engine_processor_count(), height, width);
    parallel_for_bands(bands, height, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            const unsigned char* row = image + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
            // Counted in elements, so the same index serves the float and the half output.
            const size_t out = static_cast<size_t>(y) * static_cast<size_t>(outRowLength);
            for (int64_t x = 0; x < w; ++x) {
                // Within a row the w red bytes come first, then green, blue and exponents.
                const unsigned char e = row[3 * w + x];
                float v[3] = {0.0f, 0.0f, 0.0f};
                if (e != 0) {
                    for (int c = 0; c < 3; ++c) {
                        v[c] = static_cast<float>(row[c * w + x]) * table[e];
                        // With lo = 1, hi = 5 and target = 100, k is 25: 3 becomes 50 and 0.5
                        // becomes 0. There is no upper clamp, so 9 becomes 200.
                        if (stretch)
                            v[c] = std::max((v[c] - lo) * k, 0.0f);
                    }
                }
                const size_t at = out + static_cast<size_t>(3 * x);
                if (half) {
                    auto* dst = static_cast<uint16_t*>(output);
                    for (int c = 0; c < 3; ++c)
                        dst[at + static_cast<size_t>(c)] = float_to_half(v[c]);
                } else {
                    auto* dst = static_cast<float*>(output);
                    for (int c = 0; c < 3; ++c)
                        dst[at + static_cast<size_t>(c)] = v[c];
                }
            }
        }
    });
    return height;
}

int32_t rgbe_to_rgb8(int32_t width, int32_t height, int32_t outSpp, const unsigned char* image,
                     unsigned char* output, float exposureScale)
{
    if (width < 0 || outSpp < 1 || image == nullptr || output == nullptr)
        return -1;
    if (height < 1)
        return 0;
    float table[256];
    fill_rgbe_exponent_table(table, -8);
    const int64_t w = width;
    const auto spp = static_cast<size_t>(outSpp);
    const int bands = engine_thread_count(engine_processor_count(), height, width);
    parallel_for_bands(bands, height, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            const unsigned char* row = image + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
            unsigned char* out = output + static_cast<size_t>(y) * static_cast<size_t>(w) * spp;
            for (int64_t x = 0; x < w; ++x, out += spp) {
                const unsigned char e = row[3 * w + x];
                unsigned char c8[3] = {0, 0, 0};
                if (e != 0) {
                    const float s = table[e] * exposureScale;
                    for (int c = 0; c < 3; ++c) {
                        const float v = static_cast<float>(row[c * w + x]) * s;
                        // A value that is not positive (or not a number) is black.
                        const double shown = v > 0.0f ? std::pow(static_cast<double>(v), 0.45) * 256.0 : 0.0;
                        // The clamp precedes the cast because converting an out-of-range double to
                        // a byte is undefined. v = 1 gives 256, hence 255; v = 0.25 gives about
                        // 137.2, hence 137.
                        c8[c] = static_cast<unsigned char>(std::min(shown, 255.0));
                    }
                }
                if (outSpp == 3) {
                    out[0] = c8[0];
                    out[1] = c8[1];
                    out[2] = c8[2];
                } else {
                    // Grey is mixed from the 8-bit values already gamma-coded and truncated, not
                    // from the linear ones: 10, 20, 35 give 2 + 14 + 3.5 = 19.5, stored as 19.
                    out[0] = static_cast<unsigned char>(0.2 * c8[0] + 0.7 * c8[1] + 0.1 * c8[2]);
                }
            }
        }
    });
    return height;
}

} // namespace tv

/*
 * Blends two 8-bit layers into one 8- or 16-bit image through Laplacian pyramids whose mix of
 * layers depends on brightness. The second stage adjusts highlights in place, derives pixel
 * weights from curves or a ghost mask, and builds weight and colour pyramids, the latter inside
 * the output buffer. From these it averages layer weights for up to four brightness bands, builds
 * one blended pyramid per enabled band, interpolates between the bands at each level and collapses
 * the result into the output. Buffers are reused from step to step, so the steps must keep their
 * order.
 */
#include "fusion/interior_stage.h"

#include "fusion/fast_reduce.h"
#include "fusion/fusion_settings.h"
#include "fusion/lab_conversions.h"
#include "fusion/laplacian_blend.h"
#include "fusion/level_difference.h"

#include "pyramid/pyramid.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace tv {

namespace {

// Spaced 85 apart, which the division by 85 in interior_band_weights relies on.
// interior_level_rows needs them in increasing order.
constexpr int32_t kKeys[kInteriorBands] = {0, 85, 170, 255};
constexpr int32_t kBandWindow = 10;    // key - 10 < Y8 < key + 10
// Spread over three samples this allows about 102 each, far wider than the luminance window: grey
// 180 is 3 x 95 = 285 from key 85 and still takes that band's weights.
constexpr int32_t kBandDistance = 307; // |R-k| + |G-k| + |B-k| below this: the band's weights
// Stands for 1.0 in 15-bit weights and samples. It is also the largest int16_t, and the uint16_t
// weight planes are handed to the pyramid reduction as int16_t, so no weight may exceed it.
constexpr int32_t kFullWeight = 32767;
constexpr double kBandProgressSpan = 0.3; // share of the run's progress the band weights take

// The factors sum to 255, so white gives 255 x 255 >> 8 = 254; the result lies in 0..254 and can
// index a 256-entry table directly.
inline int32_t y8(const uint8_t* p) { return (51 * p[0] + 179 * p[1] + 25 * p[2]) >> 8; }

// The first bin whose running count reaches `threshold`.
int32_t first_bin_reaching(const int64_t* histogram, int64_t threshold)
{
    // A threshold of 0 is met by bin 0 even when that bin is empty. This happens to the 2 % point
    // of images below 50 pixels, where 2 x pixels / 100 truncates to 0.
    int64_t sum = 0;
    for (int32_t b = 0; b < 256; ++b) {
        sum += histogram[b];
        if (sum >= threshold)
            return b;
    }
    return 255;
}

// Brightness statistics taken once, before either layer is altered; bins are y8 values.
struct Histograms {
    float dark = 1.0f;  // D
    int32_t hi98 = 0;   // 98 % point of layer 0
    int32_t p95 = 0;    // 95 % point of layer 1
};

Histograms measure(int32_t w, int32_t h, const uint8_t* layer0, const uint8_t* layer1)
{
    int64_t ha[256] = {}, hb[256] = {};
    const int64_t pixels = int64_t{w} * h;
    for (int64_t p = 0; p < pixels; ++p) {
        ++ha[y8(layer0 + 3 * p)];
        ++hb[y8(layer1 + 3 * p)];
    }
    Histograms r;
    // The 2 % point of layer 0 tells how deep its shadows reach. D is 1 up to bin 25, then falls
    // by 0.1 per bin: bin 30 gives 1 - 0.1 x 5 = 0.5, bin 34 gives 0.1, and from bin 35 on it is
    // 0.
    const int32_t b2 = first_bin_reaching(ha, 2 * pixels / 100);
    r.dark = b2 <= 24 ? 1.0f : b2 <= 34 ? static_cast<float>(1.0 - 0.1 * (b2 - 25)) : 0.0f;
    r.hi98 = first_bin_reaching(ha, 98 * pixels / 100);
    r.p95 = first_bin_reaching(hb, 95 * pixels / 100);
    return r;
}

// Rows of pixels for the per-pixel passes: one band per thread, the thread
// floor of the engine.
template <class F>
void rows_parallel(int32_t nThreads, int32_t w, int32_t h, const F& f)
{
    parallel_for_bands(engine_thread_count(nThreads, h, w), h, f);
}

// Darkens the bright parts of layer 1. Skipped when hi98 <= 20: k would be
// infinite or negative there (raising samples past 255).
void darken_layer1(int32_t nThreads, float s1, const Histograms& hs, int32_t w, int32_t h, uint8_t* layer1)
{
    // The negated comparison also returns for a NaN s1. Past this line p95 > hi98 > 20, so k is
    // positive and the pass can only lower samples.
    if (!(s1 < 0.0f) || hs.hi98 >= hs.p95 || hs.hi98 <= 20)
        return;
    // The exponent shrinks as s1 gets more negative, so the darkening reaches further down into
    // the midtones. With s1 = -10, q = 2^1 = 2; with hi98 = 120 and p95 = 220, k = 120 x 220 / 100
    // = 264. A pixel of Y8 200 then loses (200 / 255)^2 x 264, about 162, from each sample, so a
    // sample of 200 becomes 37.
    const double q = std::pow(2.0, 0.3 * static_cast<double>(s1) + 4.0);
    const float k = static_cast<float>((hs.p95 - hs.hi98 + 20) * hs.p95) * (1.0f / static_cast<float>(hs.hi98 - 20));
    // The amount depends on Y8 alone.
    float amount[256];
    for (int32_t y = 0; y < 256; ++y) {
        const auto x = static_cast<float>(y / 255.0);
        amount[y] = static_cast<float>(std::pow(static_cast<double>(x), q)) * k;
    }
    rows_parallel(nThreads, w, h, [&](int32_t y0, int32_t y1) {
        for (int64_t p = int64_t{y0} * w; p < int64_t{y1} * w; ++p) {
            uint8_t* s = layer1 + 3 * p;
            const float d = amount[y8(s)];
            // The same amount is taken from all three samples, so their differences survive until
            // one of them reaches 0.
            for (int c = 0; c < 3; ++c) {
                const float v = static_cast<float>(s[c]) - d;
                s[c] = v <= 0.0f ? 0 : static_cast<uint8_t>(std::min(static_cast<int32_t>(v), 255));
            }
        }
    });
}

// Brightens the bright parts of layer 0 in L*a*b*. Skipped when hi98 is 0
// (m would be infinite).
void brighten_layer0(int32_t nThreads, float s1, const Histograms& hs, int32_t w, int32_t h, uint8_t* layer0)
{
    // Needs a positive s1 while darken_layer1 needs a negative one, so at most one of the two
    // passes changes anything in a run.
    if (!(s1 > 0.0f) || hs.hi98 == 0)
        return;
    // Decoding and encoding tables for a plain 2.2 power curve: codes to linear light for
    // rgb_to_lab, and back to codes truncated to integers for lab_to_rgb.
    float lin[256];
    int32_t enc[256];
    for (int32_t i = 0; i < 256; ++i) {
        const auto xi = static_cast<float>(i / 255.0);
        lin[i] = static_cast<float>(std::pow(static_cast<double>(xi), 2.2));
        enc[i] = static_cast<int32_t>(255.0 * std::pow(static_cast<double>(xi), 1.0 / 2.2));
    }
    // With hi98 = 140, e is 3; s1 = 10 then gives r = 2^(3 - 0.1 x 10 x 2) = 2. A larger s1 lowers
    // r while e is above 1, which spreads the lift further into the midtones.
    const auto e = static_cast<float>(3.0 + (hs.hi98 - 140) / 28.75);
    const double ed = e;
    const double r = std::pow(2.0, ed - 0.1 * static_cast<double>(s1) * (ed - 1.0));
    // The gain follows the headroom above the 98 % point, but at least 30 steps are assumed, so a
    // layer that is already bright (hi98 above 225) is still lifted. For hi98 = 140 it is 115 x
    // 255 / 140, about 209.
    const float m = static_cast<float>(std::max(255 - hs.hi98, 30) * 255) / static_cast<float>(hs.hi98);
    // The added L* depends on Y2 alone.
    float lift[256];
    for (int32_t y = 0; y < 256; ++y) {
        const float v = static_cast<float>(std::pow(static_cast<double>(static_cast<float>(y / 255.0)), r)) * m;
        lift[y] = static_cast<float>(0.3 * static_cast<double>(v));
    }
    rows_parallel(nThreads, w, h, [&](int32_t y0, int32_t y1) {
        for (int64_t p = int64_t{y0} * w; p < int64_t{y1} * w; ++p) {
            uint8_t* s = layer0 + 3 * p;
            const int32_t codes[3] = {s[0], s[1], s[2]};
            float lab[3];
            rgb_to_lab(0, nullptr, lin, codes, lab);
            // These factors sum to 256, so Y2 reaches 255 for white and stays inside the lift
            // table. It is read from the samples before they are overwritten below.
            const int32_t y2 = (19 * s[0] + 183 * s[1] + 54 * s[2]) >> 8;
            lab[0] = static_cast<float>(static_cast<double>(lab[0]) + static_cast<double>(lift[y2]));
            int32_t out[3];
            lab_to_rgb(0, lab, nullptr, 255, enc, out);
            for (int c = 0; c < 3; ++c)
                s[c] = static_cast<uint8_t>(out[c]);
        }
    });
}

// Clash reduction of layer 1's curve weight (slot 14 above 70).
float reduce_clash(float e0, float e1, float slot14, float dark)
{
    // The strength falls with the logarithm of slot 14: f is about 0.94 at 70, 0.50 at 1000 and
    // 0.07 at 14000. The larger the slot, the less is taken from e1.
    const auto f = static_cast<float>(1.0 + 0.1 * static_cast<double>(
                                                      static_cast<float>(6.3322 - 1.6365 * std::log(slot14))));
    const double d0 = e0;
    // From 14000 up the main reduction is off, and weights away from both ends return unchanged.
    // Only a very small e1 or an e0 above 0.94 goes on to the correction below.
    if (slot14 >= 14000.0f && d0 <= 0.94 && static_cast<double>(e1) >= 0.12)
        return e1;
    // The clash is measured by the product, which is large only where both layers claim the pixel.
    // Example: e0 = 0.5, e1 = 0.8, dark 1 and slot14 = 1000 give 0.8 - 0.4 x 0.50, about 0.60.
    // Products under 0.01 are squared, so they hardly count.
    const float p = e1 * e0;
    const float q = p >= 0.01f ? p : p * p;
    if (slot14 < 14000.0f)
        e1 = e1 - q * dark * f;
    // Extra reduction at the ends of the range, tested on e1 as already reduced above.
    if (!(d0 < 0.94 && static_cast<double>(e1) > 0.12)) {
        float t = 0.0f, r = q;
        if (static_cast<double>(e1) <= 0.12) {
            // Ramps from 0 at e1 = 0.12 to 1 at 0.06 and stays at 1 below that.
            t = std::min(static_cast<float>(2.0 - static_cast<double>(e1) / 0.06), 1.0f);
            r = e1;
        }
        if (d0 >= 0.94) {
            // Ramps from 0 at e0 = 0.94 to 1 at 0.97; the stronger of the two ramps wins. The cut
            // is capped by 1 - e0, so it fades out as layer 0 nears full weight: e0 = 0.955 and e1
            // = 0.5 give u = 0.5 and a cut of 0.5 x 0.045 x dark.
            const float u = std::min(static_cast<float>((d0 - 0.94) / 0.03), 1.0f);
            if (u >= t)
                t = u;
            r = 1.0f - e0;
        }
        e1 = e1 - t * dark * std::min(e1 * e0, r);
    }
    if (e1 < 0.0f)
        return 0.0f;
    // Pushes tiny weights closer to 0 without a jump: 0.05 maps to 0.05, while 0.02 maps to 0.008.
    // Skipped when dark is 0.25 or less.
    if (static_cast<double>(e1) < 0.05 && static_cast<double>(dark) > 0.25)
        return 20.0f * e1 * e1;
    return e1;
}

// Inputs shared by the row workers; both curve pointers are borrowed 256-entry tables that must
// outlive the pass.
struct CurveWeights {
    const float* c0;
    const float* c1;
    float clash;  // slot 14
    float dark;   // D
};

// Base weights of both layers from the curves, into level 0 of the two
// weight planes.
void curve_weights(int32_t nThreads, const CurveWeights& cw, int32_t w, int32_t h, const uint8_t* layer0,
                   const uint8_t* layer1, uint16_t* plane0, uint16_t* plane1)
{
    const bool clash = cw.clash > 70.0f;
    rows_parallel(nThreads, w, h, [&](int32_t y0, int32_t y1) {
        for (int64_t p = int64_t{y0} * w; p < int64_t{y1} * w; ++p) {
            const uint8_t* a = layer0 + 3 * p;
            const uint8_t* b = layer1 + 3 * p;
            const auto e0 = static_cast<float>(0.2 * cw.c0[a[0]] + 0.7 * cw.c0[a[1]] + 0.1 * cw.c0[a[2]]);
            auto e1 = static_cast<float>(0.2 * cw.c1[b[0]] + 0.7 * cw.c1[b[1]] + 0.1 * cw.c1[b[2]]);
            if (clash)
                e1 = reduce_clash(e0, e1, cw.clash, cw.dark);
            const float sum = e0 + e1;
            // Scales the pair to a sum of 1. When both curves give 0 the divisor becomes 1, so
            // both weights are 0 instead of NaN. Example: e0 = 0.6 and e1 = 0.2 give 24575 and
            // 8191, and truncation leaves their sum one short of 32767.
            const float inv = 1.0f / (sum > 0.0f ? sum : 1.0f);
            plane0[p] = static_cast<uint16_t>(std::min(static_cast<int32_t>(e0 * 32767.0f * inv), kFullWeight));
            plane1[p] = static_cast<uint16_t>(std::min(static_cast<int32_t>(e1 * 32767.0f * inv), kFullWeight));
        }
    });
}

// Base weights from the ghost mask: 255 where bit plane 0 is set, blurred
// with a radius-10 box (through its own work plane: blurring in place
// would smear), the second plane its complement; x 128 to 15 bits. The
// 8-bit planes go through `bytes` (2 w h) and `work` (w h).
int32_t ghost_weights(int32_t nThreads, const uint8_t* mask, int32_t w, int32_t h, uint8_t* bytes, uint8_t* work,
                      uint16_t* plane0, uint16_t* plane1)
{
    // The order matters: the mask becomes plane 0, the blur smooths it, and only then is plane 1
    // made as its complement, so that the pair still adds up after blurring. Any negative code
    // ends the chain and is passed up.
    int32_t rc = masks_to_weights(w, h, 8, 1, mask, bytes);
    if (rc >= 0)
        rc = weight_box_blur(10, w, h, 8, 0, work, bytes);
    if (rc >= 0)
        rc = weight_complement(w, h, 8, 2, bytes);
    if (rc < 0)
        return rc;
    const int64_t pixels = int64_t{w} * h;
    rows_parallel(nThreads, w, h, [&](int32_t y0, int32_t y1) {
        for (int64_t p = int64_t{y0} * w; p < int64_t{y1} * w; ++p) {
            // 255 x 128 = 32640, so a full weight ends slightly below 32767 and fits the signed
            // pyramid code.
            plane0[p] = static_cast<uint16_t>(bytes[p] * 128);
            plane1[p] = static_cast<uint16_t>(bytes[pixels + p] * 128);
        }
    });
    return 1;
}

// Layer 0 written as the finished image: the result when no band is
// enabled. Through the level scratch as 15-bit samples, so it is written
// as the collapse writes (8-bit: v; 16-bit: v x 256).
void write_layer0(int32_t nThreads, const ImageDesc& d, const uint8_t* layer0, int16_t* level0, uint8_t* output)
{
    // Samples are stored packed without row padding; the row length of the output is applied by
    // write_level0_output.
    const int64_t samples = int64_t{d.iMax} * d.jMax * 3;
    for (int64_t s = 0; s < samples; ++s)
        level0[s] = static_cast<int16_t>(layer0[s] << 7);
    write_level0_output(nThreads, d.iMax, d.jMax, 3, d.bpsOut, d.rowOut, 0, reinterpret_cast<uint16_t*>(level0),
                        output);
}

// Levels of a band or output pyramid, l + 1 from l, the finer one then
// replaced by its difference from the expansion.
void laplacian_levels(int32_t nThreads, const PyramidLevels& lt, int32_t top, int32_t wrap, int16_t* plane)
{
    for (int32_t l = 0; l < top; ++l) {
        // Level l must be reduced before it is overwritten by its difference, and the subtraction
        // needs l + 1 still as plain averages. The next pass reduces l + 1 in turn before
        // replacing it. Level top is left undifferenced as the base for the collapse.
        pyramid_reduce16_threaded(nThreads, level_step(lt, l, 3, wrap), static_cast<int64_t>(3 * lt.off[l]),
                                  static_cast<int64_t>(3 * lt.off[l + 1]), plane);
        laplacian_subtract16_threaded(nThreads, lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], 3, wrap,
                                      plane + 3 * lt.off[l + 1], plane + 3 * lt.off[l]);
    }
}

// Collapse of the output pyramid (levels 0..top) into the output: each
// level l < top becomes min(level + expansion of l + 1, 32767), saturated at
// -32768 below (a wrapped sum would come out as a bright speck); level 0
// clamped to 0..32767 and written.
void collapse(int32_t nThreads, const PyramidLevels& lt, int32_t top, int32_t wrap, int16_t* pyramid,
              int16_t* scratch, const ImageDesc& d, uint8_t* output)
{
    // Runs from coarse to fine because each level needs the finished level above it. The scratch
    // first receives the expansion, so it must hold the largest level, 3 x w x h samples.
    for (int32_t l = top - 1; l >= 0; --l) {
        pyramid_expand16_threaded(nThreads, lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], 3, wrap,
                                  pyramid + 3 * lt.off[l + 1], scratch);
        int16_t* level = pyramid + 3 * lt.off[l];
        // Differences above level 0 may be negative and keep their sign; the finished image may
        // not, since it is read as uint16_t when written.
        const int32_t low = l > 0 ? -32768 : 0;
        rows_parallel(nThreads, lt.w[l], lt.h[l], [&](int32_t y0, int32_t y1) {
            const int64_t row = int64_t{lt.w[l]} * 3;
            for (int64_t s = y0 * row; s < y1 * row; ++s) {
                const int32_t v = std::clamp(int32_t{level[s]} + scratch[s], low, kFullWeight);
                // Level 0 goes to the scratch, from where it is written.
                if (l > 0)
                    level[s] = static_cast<int16_t>(v);
                else
                    scratch[s] = static_cast<int16_t>(v);
            }
        });
    }
    // With at least one step the image is in the scratch; with top = 0 the loop did not run and
    // the pyramid's only level is the image.
    write_level0_output(nThreads, d.iMax, d.jMax, 3, d.bpsOut, d.rowOut, 0,
                        reinterpret_cast<uint16_t*>(top > 0 ? scratch : pyramid), output);
}

// Enabled bands get consecutive planes. A disabled band borrows an enabled band's plane, so the
// level blend can read any of the four without a test. With bands 0 and 2 enabled the offsets are
// 0, 0, 1 and 1 planes; with band 3 alone all four share plane 0.
void set_plane_offsets(InteriorBandTable& t, uint64_t planeSamples)
{
    int64_t enabled = 0;
    int64_t below = 0; // plane of the highest enabled band among 1..j-1
    t.enabled = 0;
    for (int32_t j = 0; j < kInteriorBands; ++j) {
        InteriorBand& b = t.band[j];
        if (b.layer1Weight >= 0) {
            b.planeOffset = enabled * static_cast<int64_t>(planeSamples);
            ++enabled;
        } else {
            b.planeOffset = below;
        }
        if (j >= 1 && b.layer1Weight >= 0)
            below = b.planeOffset;
    }
    t.enabled = static_cast<int32_t>(enabled);
}

} // namespace

// Fills two 256-entry tables of bell curves around code 128, where a = 0. s1 widens or narrows the
// bright side, and curveFamily above 0 selects the second set of widths.
void interior_weight_curves(float s1, float curveFamily, float* c0, float* c1)
{
    // Beyond these the widths 0.5 + 0.035 s1 and 1/3 - 0.025 s1 reach 0.
    const double sw = std::clamp(static_cast<double>(s1), -14.0, 13.0);
    const double s = s1;
    // Catches 0 / 0: in the second family s1 = -1 makes width0 zero on the bright side, and at i =
    // 128 the exponent is then NaN. Such an entry is stored as 0 so that it cannot spread into the
    // weights.
    const auto finite = [](double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; };
    for (int32_t i = 0; i < 256; ++i) {
        const double a = (i - 128) / 128.0;
        const double a2 = a * a;
        double v0, v1;
        if (!(curveFamily > 0.0f)) {
            const double width0 = a > 0.0 && s < 0.0 ? static_cast<float>(0.5 + 0.035 * sw) : 0.5;
            v0 = std::exp(-a2 / width0);
            if (s > 0.0 && a > 0.0) {
                v1 = std::exp(-a2 / static_cast<float>(1.0 / 3.0 - 0.025 * sw));
                // A soft cut-off on layer 1's highlights, passing one half at a = 1 - 0.1 x s.
                // With s = 5 that is a = 0.5, code 192; a larger s moves it darker and makes it
                // steeper.
                if (s >= 1.0)
                    v1 *= 1.0 / (1.0 + std::exp(12.8 * s * (a + 0.1 * s - 1.0)));
            } else {
                v1 = std::exp(-3.0 * a2);
            }
        } else {
            const double width0 = a < 0.0 ? 0.5 : s > 0.0 ? 1.0 / 3.0 : static_cast<float>((s + 1.0) / 3.0);
            v0 = std::exp(-a2 / width0);
            v1 = std::exp(-a2 / (a > 0.0 ? static_cast<float>(1.0 / 3.0 - 0.025 * sw) : 1.0 / 3.0));
        }
        c0[i] = finite(v0);
        c1[i] = finite(v1);
    }
}

// Finds which bands the image uses and the mean weight of each layer in them. A band is enabled if
// at least two pixels fall in its window at decidingLevel and at least two at some coarser level
// below top; its weights are the mean over those coarser levels alone. Returns the number of
// enabled bands. levelScratch needs one byte per pixel of level 0.
int32_t interior_band_weights(int32_t top, int32_t w, int32_t h, int32_t spp, uint8_t* levelScratch,
                              const uint16_t* weightPyramids, const uint8_t* colourPyramids, int32_t decidingLevel,
                              InteriorBandTable* table, int32_t nThreads)
{
    assert(spp == 3);
    const uint64_t P = pyramid_buffer_size(w, h);
    const PyramidLevels lt = pyramid_levels(w, h, top + 1);
    int64_t sumA[kInteriorBands] = {}, sumB[kInteriorBands] = {};
    int32_t levelsCounted[kInteriorBands] = {};
    // A weight of -1 marks a band as disabled until the deciding level gives it one.
    for (int32_t j = 0; j < kInteriorBands; ++j)
        table->band[j] = InteriorBand{kKeys[j], -1, -1, 0};

    for (int32_t k = 0; k < top; ++k) {
        const uint8_t* layer1 = colourPyramids + (P + lt.off[k]) * spp;
        const uint16_t* w0 = weightPyramids + lt.off[k];
        const uint16_t* w1 = weightPyramids + P + lt.off[k];
        // Each pixel's band (the windows of the four keys do not overlap),
        // or none; then the sums of each band in pixel order, a band a
        // thread, so that the single-precision sums do not depend on the
        // thread count.
        uint8_t* label = levelScratch;
        rows_parallel(nThreads, lt.w[k], lt.h[k], [&](int32_t y0, int32_t y1) {
            for (int64_t p = int64_t{y0} * lt.w[k]; p < int64_t{y1} * lt.w[k]; ++p) {
                const int32_t y = y8(layer1 + spp * p);
                // Picks the one key that could match, then the window is tested: y = 80 gives 90 /
                // 85 = 1 and lies in 76..94, so band 1; y = 50 gives 0 but is above 9, so it gets
                // no band.
                const int32_t j = (y + kBandWindow) / 85;
                label[p] = j < kInteriorBands && kKeys[j] - kBandWindow < y && y < kKeys[j] + kBandWindow
                               ? static_cast<uint8_t>(j)
                               : uint8_t{0xFF};
            }
        });
        int64_t count[kInteriorBands] = {};
        float sum0[kInteriorBands] = {}, sum1[kInteriorBands] = {};
        const auto pixels = static_cast<int64_t>(lt.elements(k));
        // Each worker writes only the counters of its own bands and reads the finished labels, so
        // no locking is needed.
        parallel_for_bands(std::min(nThreads, kInteriorBands), kInteriorBands, [&](int32_t first, int32_t end) {
            for (int32_t j = first; j < end; ++j)
                for (int64_t p = 0; p < pixels; ++p) {
                    if (label[p] != j)
                        continue;
                    ++count[j];
                    sum0[j] += static_cast<float>(w0[p]) / 32767.0f;
                    sum1[j] += static_cast<float>(w1[p]) / 32767.0f;
                }
        });
        for (int32_t j = 0; j < kInteriorBands; ++j) {
            InteriorBand& b = table->band[j];
            if (count[j] < 2) {
                if (k == decidingLevel)
                    b.layer1Weight = b.layer0Weight = -1;
                continue;
            }
            const auto c = static_cast<float>(count[j]);
            // The mean weight, back in 15 bits; the cap absorbs rounding in the single-precision
            // sum.
            const int32_t a = std::min(static_cast<int32_t>(sum1[j] * 32767.0f / c), kFullWeight);
            const int32_t bw = std::min(static_cast<int32_t>(sum0[j] * 32767.0f / c), kFullWeight);
            if (k == decidingLevel) {
                b.layer1Weight = static_cast<int16_t>(a);
                b.layer0Weight = static_cast<int16_t>(bw);
            } else if (k > decidingLevel) {
                sumA[j] += a;
                sumB[j] += bw;
                ++levelsCounted[j];
            }
        }
    }
    for (int32_t j = 0; j < kInteriorBands; ++j) {
        InteriorBand& b = table->band[j];
        if (b.layer1Weight < 0)
            continue;
        // Seen at the deciding level but nowhere coarser, so there is nothing to average and the
        // band is dropped. With a deciding level of 0 and top of 1 or less, every band ends here
        // or was already disabled.
        if (levelsCounted[j] == 0) {
            b.layer1Weight = b.layer0Weight = -1;
            continue;
        }
        const auto K = static_cast<float>(levelsCounted[j]);
        b.layer1Weight = static_cast<int16_t>(static_cast<float>(sumA[j]) / K);
        b.layer0Weight = static_cast<int16_t>(static_cast<float>(sumB[j]) / K);
    }
    // Must come last, since the offsets depend on which bands are still enabled.
    set_plane_offsets(*table, static_cast<uint64_t>(spp) * P);
    return table->enabled;
}

// Blends both layers at full size with this band's weights and turns the result into a Laplacian
// pyramid in `plane`. Where layer 1's colour is near the key, the band's constant weights replace
// the pixel's own. Only level 0 of the weight pyramids is read. Returns the number of pyramid
// steps, 0 when top is below 1.
int32_t interior_band_pyramid(int32_t top, int32_t wrap, const uint16_t* weightPyramids, const uint8_t* layers,
                              int32_t key, const ImageDesc& desc, int32_t layer1Weight, int32_t layer0Weight,
                              int16_t* plane, int32_t nThreads)
{
    const int32_t w = desc.iMax, h = desc.jMax;
    const int64_t pixels = int64_t{w} * h;
    const uint64_t P = pyramid_buffer_size(w, h);
    const uint8_t* layer0 = layers;
    const uint8_t* layer1 = layers + 3 * pixels;
    const uint16_t* own0 = weightPyramids;
    const uint16_t* own1 = weightPyramids + P;
    rows_parallel(nThreads, w, h, [&](int32_t y0, int32_t y1) {
        for (int64_t p = int64_t{y0} * w; p < int64_t{y1} * w; ++p) {
            const uint8_t* c0 = layer0 + 3 * p;
            const uint8_t* c1 = layer1 + 3 * p;
            const int32_t dist = std::abs(c1[0] - key) + std::abs(c1[1] - key) + std::abs(c1[2] - key);
            // 255 x 128 x 32767 twice stays below 2^32.
            const uint32_t w0 = dist < kBandDistance ? static_cast<uint32_t>(layer0Weight) : own0[p];
            const uint32_t w1 = dist < kBandDistance ? static_cast<uint32_t>(layer1Weight) : own1[p];
            for (int c = 0; c < 3; ++c) {
                // Samples go to 15 bits by x 128 and weights are 15-bit fractions, so >> 15
                // restores the sample scale. Codes 200 and 100 with weights 24575 and 8191 give
                // 22398, about 175 x 128. A sum of 2^30 or more would shift to 32768, one past
                // int16_t, and is set to 32767.
                const uint32_t sum = uint32_t{c0[c]} * 128u * w0 + uint32_t{c1[c]} * 128u * w1;
                plane[3 * p + c] = static_cast<int16_t>(sum >= (uint32_t{1} << 30) ? kFullWeight : sum >> 15);
            }
        }
    });
    if (top < 1)
        return 0;
    laplacian_levels(nThreads, pyramid_levels(w, h, top + 1), top, wrap, plane);
    return top;
}

// Writes rows [first, end) of one output level by interpolating between the two band planes whose
// keys enclose the pixel's luminance. Rows are independent, so callers may split them freely; keys
// must be increasing.
void interior_level_rows(int32_t wl, int32_t /*hl*/, int32_t first, int32_t end, const MethodParams* settings,
                         [[maybe_unused]] int32_t spp, int64_t levelOffset, const uint8_t* const* levelLayers,
                         const int32_t* keys, const int64_t* planeOffsets, const int16_t* bands, int16_t* outLevel)
{
    assert(spp == 3);
    // Slot 18 names the layer whose luminance drives the blend; only 1
    // occurs, and nothing beyond layer 1 exists.
    const int64_t layerIndex = settings->slot[kFusionInteriorStageSlot] >= 1.0f ? 1 : 0;
    const uint8_t* layer = levelLayers[layerIndex];
    const int16_t* plane[kInteriorBands];
    for (int32_t j = 0; j < kInteriorBands; ++j)
        plane[j] = bands + planeOffsets[j] + levelOffset;
    // The bracketing bands h, u and the share m of h, by g (0..254).
    uint8_t lower[256], upper[256];
    // The share belongs to the lower band: with keys 85 and 170, g = 100 gives (170 - 100) / 85 =
    // 0.82 for band 1 and 0.18 for band 2. A g equal to a key takes that band alone.
    float share[256];
    for (int32_t g = 0; g < 256; ++g) {
        int32_t lo, up;
        if (g <= keys[0])
            lo = up = 0;
        else if (g >= keys[3])
            lo = up = 3;
        else if (g < keys[1])
            lo = 0, up = 1;
        else if (g < keys[2])
            lo = 1, up = 2;
        else
            lo = 2, up = 3;
        const int32_t span = keys[up] - keys[lo];
        lower[g] = static_cast<uint8_t>(lo);
        upper[g] = static_cast<uint8_t>(up);
        share[g] = span > 0 ? static_cast<float>(keys[up] - g) / static_cast<float>(span) : 1.0f;
    }
    for (int64_t p = int64_t{first} * wl; p < int64_t{end} * wl; ++p) {
        const uint8_t* s = layer + 3 * p;
        const int32_t g = (6528 * s[0] + 22912 * s[1] + 3200 * s[2]) >> 15;
        const float m = share[g];
        // The two shares sum to 1, so the mix lies between two int16_t values and needs no clamp.
        // The cast truncates toward zero, also for negative differences.
        const double keepU = static_cast<double>(1.0f - m);
        const int16_t* au = plane[upper[g]] + 3 * p;
        const int16_t* ah = plane[lower[g]] + 3 * p;
        for (int c = 0; c < 3; ++c)
            outLevel[3 * p + c] = static_cast<int16_t>(
                static_cast<int32_t>(au[c] * keepU + static_cast<double>(static_cast<float>(ah[c]) * m)));
    }
}

int32_t interior_level_blend(int32_t wl, int32_t hl, int32_t /*level*/, const MethodParams* settings,
                             int64_t levelOffset, const uint8_t* const* levelLayers, const ImageDesc& desc,
                             const optimParam& options, const int32_t* keys, const int64_t* planeOffsets,
                             const int16_t* bands, int16_t* outLevel)
{
    // A nonzero useTempFiles forces a single thread, as in interior_second_stage.
    const int32_t threads = options.useTempFiles != 0 ? 1 : clamp_engine_threads(options.nbProc);
    rows_parallel(threads, wl, hl, [&](int32_t first, int32_t end) {
        interior_level_rows(wl, hl, first, end, settings, desc.spp, levelOffset, levelLayers, keys, planeOffsets,
                            bands, outLevel);
    });
    return hl;
}

// Runs the whole stage and returns 1; -1 for a bad argument, -2 for an unsupported sample count or
// depth, -4 out of memory, or a negative code from the ghost weights. `layers` is altered by the
// highlight step. `output` doubles as scratch for both colour pyramids and must hold at least 6 P
// bytes, whatever the final image needs; a given pyramidScratch needs 3 P samples.
int32_t interior_second_stage(int32_t layerCount, progress_callback progress, const MethodParams* settings,
                              int32_t wrap, uint8_t* layers, ImageDesc desc, optimParam options,
                              const uint8_t* ghostMask, int16_t* pyramidScratch, uint64_t workSize,
                              uint8_t* workArea, uint8_t* output)
{
    const int32_t w = desc.iMax, h = desc.jMax;
    if (layerCount != 2 || settings == nullptr || layers == nullptr || output == nullptr || workSize != 0 ||
        workArea != nullptr || w < 1 || h < 1 || desc.bgrOrder != 0)
        return -1;
    if (desc.spp != 3 || (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;
    if (int64_t{desc.rowOut} < int64_t{w} * 3 || reinterpret_cast<uintptr_t>(output) % 2 != 0 ||
        reinterpret_cast<uintptr_t>(pyramidScratch) % 2 != 0 || !checked_size_product({w, h, 3 * 2 * 2}))
        return -1;

    const int32_t threads = options.useTempFiles != 0 ? 1 : clamp_engine_threads(options.nbProc);
    const float s1 = settings->slot[kInteriorHighlightsSlot];
    const int32_t L = pyramid_log2_levels(w, h);
    const uint64_t P = pyramid_buffer_size(w, h);
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    assert(lt.total() <= P); // every pyramid fits its plane
    const int64_t pixels = int64_t{w} * h;
    const int64_t samples = 3 * pixels;
    uint8_t* layer0 = layers;
    uint8_t* layer1 = layers + samples;
    const bool ghost = settings->slot[kInteriorGhostWeightsSlot] == 1.0f;

    // Scratch, all of it but the band pyramids (their count is known only
    // after the analysis).
    Scratch<uint16_t> weights = scratch_alloc_zeroed<uint16_t>(2 * P);
    Scratch<int16_t> ownPyramid;
    if (pyramidScratch == nullptr)
        ownPyramid = scratch_alloc<int16_t>(3 * P);
    int16_t* outPyramid = pyramidScratch != nullptr ? pyramidScratch : ownPyramid.get();
    Scratch<int16_t> levelScratch = scratch_alloc<int16_t>(static_cast<size_t>(samples));
    Scratch<uint8_t> ghostWork;
    if (ghost)
        ghostWork = scratch_alloc<uint8_t>(static_cast<size_t>(pixels));
    if (!weights || outPyramid == nullptr || !levelScratch || (ghost && !ghostWork))
        return -4;
    advise_huge_pages(weights.get(), 2 * P * sizeof(uint16_t));
    advise_huge_pages(ownPyramid.get(), ownPyramid ? 3 * P * sizeof(int16_t) : 0);
    advise_huge_pages(levelScratch.get(), static_cast<size_t>(samples) * sizeof(int16_t));
    // The same memory serves as band labels during the analysis and later as 16-bit samples for
    // writing or collapsing; these uses do not overlap in time.
    auto* levelBytes = reinterpret_cast<uint8_t*>(levelScratch.get());
    uint16_t* plane0 = weights.get();
    uint16_t* plane1 = weights.get() + P;

    // Highlights: statistics, then the darkening of layer 1 or the
    // brightening of layer 0.
    const Histograms hs = measure(w, h, layer0, layer1);
    darken_layer1(threads, s1, hs, w, h, layer1);
    brighten_layer0(threads, s1, hs, w, h, layer0);

    // Base weights.
    if (ghost) {
        // The output buffer is free at this point and lends its first 2 x w x h bytes; the colour
        // pyramids overwrite them afterwards.
        const int32_t rc = ghost_weights(threads, ghostMask, w, h, output, ghostWork.get(), plane0, plane1);
        if (rc < 0)
            return rc;
        ghostWork.reset();
    } else {
        float c0[256], c1[256];
        interior_weight_curves(s1, settings->slot[kInteriorCurveFamilySlot], c0, c1);
        curve_weights(threads, CurveWeights{c0, c1, settings->slot[kInteriorClashSlot], hs.dark}, w, h, layer0,
                      layer1, plane0, plane1);
    }

    // Weight and colour pyramids, levels 0..L.
    for (int32_t k = 0; k < 2; ++k) {
        // Level 0 of each weight plane is already filled, so only the coarser levels are made
        // here, while the colour pyramid first needs its level 0 copied in. From here until the
        // level blend is done, the output buffer must not be touched.
        auto* plane = reinterpret_cast<int16_t*>(weights.get() + k * P);
        uint8_t* colour = output + 3 * P * static_cast<uint64_t>(k);
        std::memcpy(colour, layers + k * samples, static_cast<size_t>(samples));
        for (int32_t l = 0; l < L; ++l) {
            pyramid_reduce16_threaded(threads, level_step(lt, l, 1, wrap), static_cast<int64_t>(lt.off[l]),
                                      static_cast<int64_t>(lt.off[l + 1]), plane);
            pyramid_reduce8_threaded(threads, level_step(lt, l, 3, wrap), static_cast<int64_t>(3 * lt.off[l]),
                                     static_cast<int64_t>(3 * lt.off[l + 1]), colour);
        }
    }

    // Band analysis. Without an enabled band (or with the analysis switched
    // off by a negative slot 10) there is nothing to blend by: layer 0 is
    // the image.
    InteriorBandTable table;
    // Level L is left out, as the blended pyramid ends at L - 1. An enabled band needs a counted
    // level above 0, so N > 0 implies L of at least 3; smaller pyramids fall through to layer 0.
    const int32_t N = settings->slot[kFusionInteriorLiftSlot] >= 0.0f
                          ? interior_band_weights(L - 1, w, h, 3, levelBytes, weights.get(), output, 0, &table, threads)
                          : 0;
    if (N == 0) {
        write_layer0(threads, desc, layer0, levelScratch.get(), output);
        return 1;
    }
    // Every level of a band plane is written before it is read.
    Scratch<int16_t> bands = scratch_alloc<int16_t>(static_cast<size_t>(N) * 3 * P);
    // By now the layers may be adjusted and the output holds the pyramids, unlike at the earlier
    // -4, which comes before either is written.
    if (!bands)
        return -4;
    advise_huge_pages(bands.get(), static_cast<size_t>(N) * 3 * P * sizeof(int16_t));

    // Band pyramids: batches of up to `threads` bands, one band a thread.
    // A band whose thread cannot be started runs on the calling thread.
    const int32_t top = L - 1;
    // Each enabled band has its own plane and only reads the weights and layers, so several builds
    // can run at once.
    const auto build = [&](int32_t j, int32_t rowThreads) {
        const InteriorBand& b = table.band[j];
        interior_band_pyramid(top, wrap, weights.get(), layers, b.key, desc, b.layer1Weight, b.layer0Weight,
                              bands.get() + b.planeOffset, rowThreads);
    };
    if (threads <= 1) {
        for (int32_t j = 0; j < kInteriorBands; ++j)
            if (table.band[j].layer1Weight >= 0) {
                build(j, 1);
                report_progress(progress, static_cast<float>(0.4 + kBandProgressSpan * (j + 1) / 4.0));
            }
    } else {
        // The division rounds up: 3 threads need 2 batches, of 3 keys and then 1. With 8 threads
        // there is one batch, and four enabled bands get 2 row threads each.
        const int32_t batches = kInteriorBands / threads + (kInteriorBands % threads != 0 ? 1 : 0);
        int32_t next = 0;
        for (int32_t r = 1; r <= batches; ++r) {
            const int32_t take = std::min(threads, kInteriorBands - next);
            int32_t chosen[kInteriorBands];
            int32_t count = 0;
            for (int32_t j = next; j < next + take; ++j)
                if (table.band[j].layer1Weight >= 0)
                    chosen[count++] = j;
            next += take;
            // Threads left over by a batch of fewer bands split each band's rows.
            const int32_t rowThreads = count > 0 ? std::max(1, threads / count) : 1;
            parallel_for_bands(count, count, [&](int32_t first, int32_t end) {
                for (int32_t i = first; i < end; ++i)
                    build(chosen[i], rowThreads);
            });
            report_progress(progress, static_cast<float>(0.4 + kBandProgressSpan * r / batches));
        }
    }

    // Level blend: every level of the output pyramid, the top one included.
    int32_t keys[kInteriorBands];
    int64_t offsets[kInteriorBands];
    for (int32_t j = 0; j < kInteriorBands; ++j) {
        keys[j] = table.band[j].key;
        offsets[j] = table.band[j].planeOffset;
    }
    // Luminance comes from the colour pyramids in the output buffer while results go to
    // outPyramid, so the source stays intact until the collapse.
    for (int32_t l = 0; l <= top; ++l) {
        // Level l of both colour pyramids, read where they are.
        const uint8_t* levelLayers[2] = {output + 3 * lt.off[l], output + 3 * (P + lt.off[l])};
        interior_level_blend(lt.w[l], lt.h[l], l, settings, static_cast<int64_t>(3 * lt.off[l]), levelLayers, desc,
                             options, keys, offsets, bands.get(), outPyramid + 3 * lt.off[l]);
        if (l < top)
            report_progress(progress, static_cast<float>(0.7 + 0.28 * l / L));
    }
    report_progress(progress, 0.98f);
    // The collapse reads only outPyramid and the level scratch, so the large planes are released
    // before it.
    bands.reset();
    weights.reset();

    // Overwrites the colour pyramids in the output with the image, so it has to follow the last
    // level blend.
    collapse(threads, lt, top, wrap, outPyramid, levelScratch.get(), desc, output);
    return 1;
}

} // namespace tv

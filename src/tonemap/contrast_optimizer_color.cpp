/*
 * Turns a per-pixel luminance plane and the source colours into the 8- or 16-bit output, in a
 * float and a fixed-point variant that share everything but how the luminance is read. The full
 * entries check their arguments, then run_stage builds the tables, freezes them with the settings
 * into a ColourPlan and renders slabs of rows. The band entries skip checks and table building and
 * go straight to make_plan and run_rows. In both cases colour_rows picks up each pixel, shade
 * computes its colour and store writes it. Bands share only the read-only plan and write separate
 * rows, so they need no locking.
 */
#include "tonemap/contrast_optimizer_color.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "colorstage/colorstage.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tv {

namespace {

constexpr Method kMethod = Method::ContrastOptimizer;
constexpr int kMethodCode = method_code(kMethod);
constexpr int kBrightnessWord = setting_slot(kMethod, "Brightness");
constexpr int kLuminanceWord = setting_slot(kMethod, "Luminance");
constexpr int kSaturationWord = setting_slot(kMethod, "Saturation");
constexpr int kDynamicRangeWord = 18; // set by the core for the colour stage
constexpr int kFirstColumnWord = 56;
constexpr int kLastColumnWord = 57;
constexpr int kRgbeDepth = 32;
constexpr double kDisplayGamma = 0.45454545454545453; // 1/2.2

// The per-run constants every band reads.
struct ColourPlan {
    // The pointers are borrowed: tables, source and output must outlive every band that reads the
    // plan.
    int32_t width = 0;
    int32_t spp = 0;
    int64_t rowIn = 0;  // samples
    int64_t rowOut = 0; // samples
    ChannelPositions ch{};
    const unsigned char* source = nullptr;
    unsigned char* output = nullptr;
    const float* linearise = nullptr;
    double gamma = kDisplayGamma;
    bool applyGamma = true;
    double saturation = 0.5;
    float gain = 0.0f; // t: Luminance x 0.1
    bool whiteBalance = false;
    float fx = 1.0f, fz = 1.0f;
    const float* hueTable = nullptr;
    const float* curve = nullptr;
    int lightness = 0;
    // Half-open range [firstColumn, endColumn); pixels outside it keep whatever the output already
    // held.
    int32_t firstColumn = 0, endColumn = 0;
    float maxValue = 255.0f;
};

// The exponent falls as the dynamic range or Brightness rises, which lifts values below 1. Range
// 8.5 at Brightness 0 gives d = 0.9575 and an exponent of about 0.475. The bounds on d keep the
// division away from zero and negative values, and a NaN fails both comparisons and so takes the
// plain display gamma.
double output_gamma(const float* settings)
{
    const double d = (static_cast<double>(settings[kDynamicRangeWord]) + static_cast<double>(settings[kBrightnessWord])) *
                         0.045 +
                     0.575;
    return d > 0.2 && d < 1.41 ? kDisplayGamma / d : kDisplayGamma;
}

// Decodes the settings once, so the pixel loop never reads them. It copies the table pointers, so
// the tables must be complete before this call.
ColourPlan make_plan(const float* settings, const ContrastColourTables& tables, const void* source, void* output,
                     const ImageDesc& desc, bool fixed)
{
    ColourPlan p;
    p.width = desc.iMax;
    p.spp = desc.spp;
    p.rowIn = desc.rowIn;
    p.rowOut = desc.rowOut;
    p.ch = channel_positions(desc.spp, desc.bgrOrder != 0);
    p.source = static_cast<const unsigned char*>(source);
    p.output = static_cast<unsigned char*>(output);
    p.linearise = tables.linearise;
    p.gamma = output_gamma(settings);
    // Lets the float stage skip a pow per pixel when the exponent is exactly 1; the fixed stage's
    // at() does not consult it.
    p.applyGamma = fixed || p.gamma != 1.0;
    p.saturation = static_cast<double>(settings[kSaturationWord]) * 0.05 + 0.5;
    // A zero gain in fixed mode is what lets shade return early there when no hue table exists.
    p.gain = fixed ? 0.0f : static_cast<float>(static_cast<double>(settings[kLuminanceWord]) * 0.1);
    if (colour_word_set(settings[kTemperatureWord]))
        p.whiteBalance = white_balance_factors(settings[kTemperatureWord], &p.fx, &p.fz);
    p.hueTable = tables.hueTable;
    p.curve = tables.lightnessCurve;
    p.lightness = tables.hueTable != nullptr ? tables.lightness : 0;
    const float firstWord = settings[kFirstColumnWord];
    const float lastWord = settings[kLastColumnWord];
    // The range is tested before the conversion to int, so a NaN or huge word selects the full
    // width instead of being converted. Each word is judged separately: with iMax 100, words 50
    // and 20 are both accepted and give an empty range, so nothing is written.
    p.firstColumn = firstWord > 0.0f && firstWord < static_cast<float>(desc.iMax - 1) ? setting_as_int(firstWord) : 0;
    p.endColumn = lastWord > 0.0f && lastWord < static_cast<float>(desc.iMax) ? setting_as_int(lastWord) : desc.iMax;
    p.maxValue = desc.bpsOut == 8 ? 255.0f : 65535.0f;
    return p;
}

// Steps 4 to 7 of one pixel of linear colour r, g, b, luminance Y > 0 and
// display luminance L: channels 0..1 (before the output scale) in out.
inline void shade(const ColourPlan& p, float r, float g, float b, float Y, float L, float out[3])
{
    float v[3] = {r, g, b};
    if (p.whiteBalance)
        white_balance_linear_srgb(v, Y, p.fx, p.fz);
    for (int c = 0; c < 3; ++c) {
        // Dividing by Y removes the source's scale, so only the colour's proportions remain and L
        // alone sets the brightness. A grey has ratio 1 in each channel and comes out as L at any
        // saturation. At exponent 0.5 a ratio of 4 shrinks to 2, and at exponent 0 every colour
        // turns grey.
        const float ratio = v[c] / Y;
        out[c] = static_cast<float>(static_cast<double>(L) * std::pow(static_cast<double>(ratio), p.saturation));
    }
    // The common case leaves here without the HSV round trip; the channels are not clamped, so
    // bright saturated ones may exceed 1.
    if (p.hueTable == nullptr && p.gain == 0.0f)
        return;
    float h, s, V;
    rgb_to_hsv(out[0], out[1], out[2], &h, &s, &V);
    // V(1 - s) is the smallest of the three channels, the grey part of the colour: equal to V for
    // a grey and 0 for a fully saturated colour.
    const float F = clamp_unit(V * (1.0f - s));
    if (p.hueTable != nullptr) {
        hue_rebuild(p.lightness, hue_table_bin(h), p.curve, p.hueTable, F, V, p.gain, out);
        return;
    }
    // No table to rebuild from: the gain alone, weighted by saturation as
    // the rebuild would weight it (which, with a neutral table, is the same
    // as scaling every channel by the factor).
    if (V > 0.0f) {
        // 1 - F/V is the saturation. With gain 0.5 and channels 0.8, 0.4, 0.2, F/V is 0.25 and the
        // factor 1.375, giving 1 (clamped from 1.1), 0.55 and 0.275. The test on V avoids dividing
        // by zero for a black result.
        const float factor = p.gain * (1.0f - F / V) + 1.0f;
        for (int c = 0; c < 3; ++c)
            out[c] = clamp_unit(out[c] * factor);
    }
}

// Writes just the three colour samples; any further samples of a pixel keep their previous
// content. With one sample a pixel the positions coincide and the blue value, written last, is the
// one that stays.
template <class Out>
inline void store(const ColourPlan& p, Out* px, const float v[3])
{
    px[p.ch.r] = static_cast<Out>(unit_to_code(v[0], p.maxValue));
    px[p.ch.g] = static_cast<Out>(unit_to_code(v[1], p.maxValue));
    px[p.ch.b] = static_cast<Out>(unit_to_code(v[2], p.maxValue));
}

// Display luminance of the float stage.
struct FloatLuminance {
    const float* values;
    float at(const ColourPlan& p, int64_t i) const
    {
        const float L = values[i];
        return p.applyGamma ? static_cast<float>(std::pow(static_cast<double>(L), p.gamma)) : L;
    }
};

// Display luminance of the fixed-point stage.
struct FixedLuminance {
    const int16_t* values;
    float at(const ColourPlan& p, int64_t i) const
    {
        // Negative codes are raised to 0 first, because pow of a negative base with a fractional
        // exponent is NaN. Code 16384 is about 0.5, and an exponent of 0.568 makes it about 0.67.
        const double v = static_cast<double>(values[i]) / 32767.0;
        return static_cast<float>(std::min(std::pow(std::max(v, 0.0), p.gamma), 1.0));
    }
};

// In = void selects the planar RGBE layout. Rows are absolute image rows, and the luminance is
// indexed by y * width + x without row padding, so callers pass whole-image pointers even for a
// single band.
template <class In, class Out, class Lum>
void colour_rows(const ColourPlan& p, const Lum& lum, int32_t firstRow, int32_t endRow)
{
    constexpr bool kRgbe = std::is_same_v<In, void>;
    const int64_t w = p.width;
    // The 64-bit row index keeps the offset products from overflowing 32 bits on large images.
    for (int64_t y = firstRow; y < endRow; ++y) {
        Out* outRow = reinterpret_cast<Out*>(p.output) + y * p.rowOut;
        for (int64_t x = p.firstColumn; x < p.endColumn; ++x) {
            float r, g, b;
            if constexpr (kRgbe) {
                // A planar row is 4 x width bytes, with the red, green and blue mantissas in the
                // first three planes. rowIn plays no part in this layout.
                const unsigned char* row = p.source + y * 4 * w;
                r = row[x];
                g = row[w + x];
                b = row[2 * w + x];
            } else {
                const In* px = reinterpret_cast<const In*>(p.source) + y * p.rowIn + x * p.spp;
                r = p.linearise[px[p.ch.r]];
                g = p.linearise[px[p.ch.g]];
                b = p.linearise[px[p.ch.b]];
            }
            Out* px = outRow + x * p.spp;
            const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
            // Written as a negation so that a NaN luminance is also caught. It must precede shade,
            // which divides by Y, and it stores black explicitly so the output pixel does not keep
            // old data.
            if (!(Y > 0.0f)) {
                const float black[3] = {0.0f, 0.0f, 0.0f};
                store<Out>(p, px, black);
                continue;
            }
            float v[3];
            shade(p, r, g, b, Y, lum.at(p, y * w + x), v);
            store<Out>(p, px, v);
        }
    }
}

// Chooses the sample types once per band, keeping depth tests out of the pixel loop. A bpsIn other
// than 32 or 8 is read as 16-bit, so the depth has to be validated beforehand.
template <class Lum>
void run_rows(const ColourPlan& p, const Lum& lum, int bpsIn, int bpsOut, int32_t first, int32_t end)
{
    if (bpsOut == 8) {
        if (bpsIn == kRgbeDepth)
            colour_rows<void, uint8_t>(p, lum, first, end);
        else if (bpsIn == 8)
            colour_rows<uint8_t, uint8_t>(p, lum, first, end);
        else
            colour_rows<uint16_t, uint8_t>(p, lum, first, end);
    } else {
        if (bpsIn == kRgbeDepth)
            colour_rows<void, uint16_t>(p, lum, first, end);
        else if (bpsIn == 8)
            colour_rows<uint8_t, uint16_t>(p, lum, first, end);
        else
            colour_rows<uint16_t, uint16_t>(p, lum, first, end);
    }
}

// Returns 1 when the arguments are usable. Row lengths are compared in 64 bits so that iMax * spp
// cannot overflow, and rowIn is tested only for interleaved sources, as planar rows have a fixed
// length.
int check_arguments(const float* settings, const void* source, const void* luminance, const void* output,
                    const ImageDesc& desc, bool rgbeAllowed)
{
    if (settings == nullptr || source == nullptr || luminance == nullptr || output == nullptr || desc.iMax < 1 ||
        desc.jMax < 1 || desc.spp < 1 || int64_t{desc.rowOut} < int64_t{desc.iMax} * desc.spp)
        return -1;
    const bool rgbe = desc.bpsIn == kRgbeDepth && rgbeAllowed;
    if ((desc.bpsIn != 8 && desc.bpsIn != 16 && !rgbe) || (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;
    if (!rgbe && int64_t{desc.rowIn} < int64_t{desc.iMax} * desc.spp)
        return -1;
    return 1;
}

// The whole stage: tables, then the rows in slabs (one slab between two
// progress reports, so every report comes from the calling thread when
// exactly the rows above it are done), each slab in bands over threads.
template <class Lum>
int run_stage(progress_callback progress, const float* settings, const void* source, const Lum& lum, void* output,
              float progressSoFar, const ImageDesc& desc, const optimParam& options, bool fixed)
{
    // All scratch first.
    const bool rgbe = desc.bpsIn == kRgbeDepth;
    // 256 or 65536 entries, one per source code. For RGBE it is 0, and the check below then relies
    // on scratch_alloc returning a non-null block even for zero floats.
    const size_t levels = rgbe ? 0 : size_t{1} << desc.bpsIn;
    Scratch<float> hueTable = scratch_alloc<float>(size_t{kHueTableSize} * 3);
    Scratch<float> curve = scratch_alloc_zeroed<float>(kHueTableSize);
    Scratch<float> linearise = scratch_alloc<float>(levels);
    // Leaving before any row is rendered keeps the output untouched when memory runs out.
    if (!hueTable || !curve || !linearise)
        return -4;

    ContrastColourTables tables{nullptr, curve.get(), 0, rgbe ? nullptr : linearise.get()};
    // The global words are applied per pixel, so the tables leave them out.
    float copy[kMethodParamSlots];
    std::memcpy(copy, settings, sizeof copy);
    const ColourWordSlots slots = colour_word_slots(kMethodCode);
    // Clearing these words keeps them from counting as a reason to build tables and from taking
    // effect twice, since make_plan reads the untouched settings. Luminance stays in the copy.
    copy[slots.saturation] = 0.0f;
    copy[slots.brightness] = 0.0f;
    copy[slots.temperature] = 0.0f;
    // A Luminance word alone also asks for tables in the float stage, because shade then applies
    // the gain inside hue_rebuild. The fixed stage has no gain and needs them for the per-colour
    // words only.
    const bool wanted = color_adjustment_level(kMethodCode, copy) == 2 ||
                        (!fixed && colour_word_set(settings[kLuminanceWord]));
    if (wanted) {
        float g, t, br;
        const int rc = build_hue_tables(kMethodCode, copy, kHueTableSize, kHuePointCount, &g, &t, &br,
                                        hueTable.get(), curve.get());
        // A block whose tables cannot be built renders without them.
        if (rc >= 0) {
            tables.hueTable = hueTable.get();
            tables.lightness = rc;
        }
    }
    if (!rgbe) {
        const double top = static_cast<double>(levels - 1);
        // The floor keeps dark codes above zero, so a fixed-point black pixel goes through shade
        // rather than the black branch. For 8 bits it is 1/255, about 0.0039; code 1 linearises to
        // about 0.0013, so codes 0 and 1 both take the floor, while code 2 (about 0.006) keeps its
        // value.
        const double floor = fixed ? 1.0 / top : 0.0;
        for (size_t i = 0; i < levels; ++i)
            linearise[i] = static_cast<float>(std::max(std::pow(static_cast<double>(i) / top, 2.2) * top, floor));
    }

    const ColourPlan plan = make_plan(settings, tables, source, output, desc, fixed);
    const int threads = options.useTempFiles != 0 ? 1 : clamp_engine_threads(options.nbProc);
    const int32_t h = desc.jMax;
    // Bands are numbered from 0 within the slab, hence the added first. The bands are joined
    // before it returns, which is what makes the following progress report true.
    auto render = [&](int32_t first, int32_t end) {
        const int bands = engine_thread_count(threads, end - first, desc.iMax);
        parallel_for_bands(bands, end - first, [&](int32_t a, int32_t b) {
            run_rows(plan, lum, desc.bpsIn, desc.bpsOut, first + a, first + b);
        });
    };

    // Ten reports a whole image: after every k rows, k = (int)(rows x 0.1 + 0.5).
    const int32_t k = static_cast<int32_t>(static_cast<double>(h) * 0.1 + 0.5);
    if (progress == nullptr || k < 1) {
        render(0, h);
    } else {
        // Starting from 0.4 the step is 0.06, so ten reports arrive at 1.
        const float step = static_cast<float>((1.0 - static_cast<double>(progressSoFar)) * 0.1);
        float fraction = progressSoFar;
        int32_t y = 0;
        for (; y + k <= h; y += k) {
            render(y, y + k);
            fraction += step;
            report_progress(progress, fraction);
        }
        // Renders the rows left over by the rounding of k: 95 rows make nine slabs of 10 and leave
        // 5. When k divides the height this range is empty.
        render(y, h);
    }

    // Computed as if the whole image were split once, regardless of the slabs. The last band takes
    // the remainder: 1000 rows in 3 bands give 1000 - 2 x 333 = 334.
    const int bands = engine_thread_count(threads, h, desc.iMax);
    return bands <= 1 ? h : h - (bands - 1) * (h / bands);
}

} // namespace

int contrast_optimizer_color(progress_callback progress, const float* settings, const uint8_t* /*regionMap*/,
                             const void* source, const float* luminance, void* output, float progressSoFar,
                             ImageDesc desc, optimParam options)
{
    const int rc = check_arguments(settings, source, luminance, output, desc, true);
    if (rc < 0)
        return rc;
    return run_stage(progress, settings, source, FloatLuminance{luminance}, output, progressSoFar, desc, options,
                     false);
}

// Rebuilds the plan on each call, so bands can be rendered independently and in any order. The row
// range is not checked against jMax.
int contrast_optimizer_color_band(const float* settings, const ContrastColourTables& tables, const void* source,
                                  const float* luminance, void* output, ImageDesc desc, int32_t firstRow, int32_t endRow)
{
    const ColourPlan plan = make_plan(settings, tables, source, output, desc, false);
    run_rows(plan, FloatLuminance{luminance}, desc.bpsIn, desc.bpsOut, firstRow, endRow);
    return endRow - firstRow;
}

int contrast_optimizer_color_fixed(progress_callback progress, const float* settings, const void* source,
                                   const int16_t* luminance, void* output, float progressSoFar, ImageDesc desc,
                                   optimParam options)
{
    // Passing false rejects 32-bit sources with -2, because this stage linearises through a table
    // indexed by the sample code.
    const int rc = check_arguments(settings, source, luminance, output, desc, false);
    if (rc < 0)
        return rc;
    return run_stage(progress, settings, source, FixedLuminance{luminance}, output, progressSoFar, desc, options,
                     true);
}

// The caller's linearise table should carry the same floor as the one run_stage builds; entries of
// 0 would send black pixels to the black branch instead of through shade.
int contrast_optimizer_color_fixed_band(const float* settings, const ContrastColourTables& tables, const void* source,
                                        const int16_t* luminance, void* output, ImageDesc desc, int32_t firstRow,
                                        int32_t endRow)
{
    const ColourPlan plan = make_plan(settings, tables, source, output, desc, true);
    run_rows(plan, FixedLuminance{luminance}, desc.bpsIn, desc.bpsOut, firstRow, endRow);
    return endRow - firstRow;
}

} // namespace tv

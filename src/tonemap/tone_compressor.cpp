/*
 * Turns the log-luminance statistics and the settings blocks into curve constants, then runs the
 * pixels through them in row bands. tone_compressor checks its arguments, derives one CurveShape
 * from the first block, fills a CurveBlock for each block with its clip range and hue tables, and
 * gathers everything in a CompressorPlan that the bands only read. A band shades a pixel with the
 * first block, mixes in a second one where the region map asks for it, and stores integer codes.
 * to_planar_rgb is independent of the curve and only reorders samples.
 */
#include "tonemap/tone_compressor.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace tv {

namespace {

constexpr int kSettingsWords = kMethodParamSlots;
constexpr Method kMethod = Method::ToneCompressor;
constexpr int kMethodCode = method_code(kMethod);
constexpr int kBrightnessWord = setting_slot(kMethod, "Brightness");
constexpr int kCompressionWord = setting_slot(kMethod, "Compression");
constexpr int kContrastWord = setting_slot(kMethod, "Contrast");
constexpr int kWhiteClipWord = setting_slot(kMethod, "WhiteClip");
constexpr int kBlackClipWord = setting_slot(kMethod, "BlackClip");
constexpr int kSaturationWord = setting_slot(kMethod, "Saturation");
constexpr int kFirstColumnWord = 56;
constexpr int kLastColumnWord = 57;

constexpr int kFloatSourceFormat = 10;
constexpr int kPlanarLayout = 3;

// Settings of one block as the pixel pass uses them.
struct CurveBlock {
    float brightness;   // B
    double lo;          // output value mapped to 0
    double inverseRange; // 1 / (hi - lo)
    bool whiteBalance;
    float fx, fz;
    bool saturation;
    float saturationFactor;
    bool tables;
    int lightness;      // 1: the lightness curve exists
    const float* hueTable;
    const float* curve;
};

// Filled once before the bands start and constant while they run, so they share it without a lock.
// It owns nothing: the pointers lead to the caller's buffers and to tone_compressor's scratch
// blocks, which must outlive the bands.
struct CompressorPlan {
    int32_t width;
    int32_t spp;
    int64_t rowSamples;
    int64_t planeSamples; // planar layout: iMax x jMax
    bool planar;
    float maxValue;       // M
    size_t rIndex, gIndex, bIndex;
    const float* exponentTable;
    const unsigned char* source;
    float scale;          // S
    float adaptBase;      // (1 - K) e^a
    float contrast;       // K
    double exponent;      // w
    int32_t firstColumn, endColumn;
    const CurveBlock* blocks;
    int chain;
    const uint8_t* regionMap;
};

// The set-up shared by every block: the statistics and the first block's
// contrast and compression.
struct CurveShape {
    float a;
    float scale;      // S = e^(a - median)
    float contrast;   // K
    float exponent;   // w
    float lumMin;     // e^(min + ln S)
    float lumMax;     // e^(max + ln S)
    float whiteClip;
    float blackClip;
};

CurveShape curve_shape(const HdrStats& stats, const float* first)
{
    const float median = stats.word[kHdrLogMedian];
    const float p995 = stats.word[kHdrLogP995];
    const float lowest = stats.word[kHdrLogMin];
    const float highest = stats.word[kHdrLogMax];
    CurveShape c{};

    // The two cases meet at d = 4, where 0.5 - 0.5 * 4 is -1.5. A wider highlight range lowers the
    // target of the median: d = 6 gives a = -2.5.
    const float d = p995 - median;
    c.a = d > 4.0f ? 0.5f - 0.5f * d : -1.5f;
    c.scale = static_cast<float>(std::exp(static_cast<double>(c.a - median)));

    const double k = first[kContrastWord];
    const double z = first[kCompressionWord];
    if (k > 0.0 && z > 0.0) {
        // This equals 0.5 + k / (20 g), so a positive Compression weakens Contrast. With both at
        // 10, g is 2 and K is 30 / 40 = 0.75, where Contrast 10 alone gives 1.0. At z = 0 g would
        // be 1 and the formula agrees with the other branch.
        const double g = 0.1 * z + 1.0;
        c.contrast = static_cast<float>((10.0 * g + k) / (20.0 * g));
    } else {
        c.contrast = static_cast<float>(0.05 * k + 0.5);
    }

    const float lnScale = static_cast<float>(std::log(static_cast<double>(c.scale)));
    const float loL = lowest + lnScale;
    const float hiL = highest + lnScale;
    c.lumMin = static_cast<float>(std::exp(static_cast<double>(loL)));
    c.lumMax = static_cast<float>(std::exp(static_cast<double>(hiL)));

    // The starting value also serves statistics without a spread, where the ratio below would
    // divide by zero. As an example of the bending by Compression, w = 0.5 becomes 0.49 * 0.5 +
    // 0.01 = 0.255 at -5 and 0.4 * -0.5 + 0.9 = 0.7 at +5.
    double w = 0.3;
    if (highest > lowest) {
        // lnScale cancels out, leaving the share of the whole log range that lies between the
        // median and the 99.5 % point. A share of 0.5 gives w of about 0.53.
        const float r = ((p995 + lnScale) - (median + lnScale)) / (hiL - loL);
        w = 0.6 * std::pow(static_cast<double>(r), 1.4) + 0.3;
    }
    // Compression runs w from 0.01 at -10 through its own value at 0 to 0.9 at +10.
    if (z < 0.0)
        w = (w - 0.01) * (0.1 * z + 1.0) + 0.01;
    else if (z > 0.0)
        w = (0.9 - w) * (0.1 * z - 1.0) + 0.9;
    c.exponent = static_cast<float>(w);
    c.whiteClip = first[kWhiteClipWord];
    c.blackClip = first[kBlackClipWord];
    return c;
}

// B = exp(-f(b)): continuous at 0 and (within double precision) at -6.
float brightness_factor(double b)
{
    // A positive b makes B smaller, which lowers sigma and lifts the output: b = 10 gives f = 3
    // and B of about 0.05. At b = -6 both lower branches give f = -3.
    double f;
    if (b > 0.0)
        f = b * (0.4 - 0.01 * b);
    else if (b > -6.0)
        f = 0.5 * b;
    else
        f = b * (-0.1 * b - 0.10000000000000009);
    return static_cast<float>(std::exp(-f));
}

// Sigma for a scaled luminance. shade computes the same expression from the pixel's A, so the two
// must change together, or the clip ends no longer lie on the curve the pixels follow. The small
// constant keeps the divisor above zero when the power is zero.
double adaptation(const CurveShape& c, float brightness, double lum)
{
    const double base = (1.0 - static_cast<double>(c.contrast)) * std::exp(static_cast<double>(c.a));
    return std::pow((base + static_cast<double>(c.contrast) * lum) * brightness, static_cast<double>(c.exponent)) +
           1e-20;
}

// The clip range of a block; false when the clips leave nothing between
// the two ends (or the statistics give no spread): R = 1/(hi - lo) would be
// infinite or negative.
bool clip_range(const CurveShape& c, float brightness, double M, CurveBlock* block)
{
    const double lMax = c.lumMax, lMin = c.lumMin;
    const double vMax = M * lMax / (adaptation(c, brightness, lMax) + lMax);
    const double vMin = M * lMin / (adaptation(c, brightness, lMin) + lMin);
    const double spread = vMax - vMin;
    // With WhiteClip and BlackClip both at 10, the top loses 0.3 of the spread and the bottom 0.2,
    // and the remaining half is stretched to the full range.
    const double whiteShare = 0.03 * c.whiteClip;
    const double blackShare = 0.02 * c.blackClip;
    const double hi = vMax - whiteShare * spread;
    const double lo = vMin + blackShare * spread;
    // Shares that add up to the whole spread meet exactly in theory but may
    // leave a rounding residue here: refuse those too.
    if (!(hi > lo) || !(whiteShare + blackShare < 1.0))
        return false;
    block->lo = lo;
    block->inverseRange = 1.0 / (hi - lo);
    return true;
}

// Everything of block k except the hue tables. False for a clip range that
// leaves nothing.
bool prepare_block(const CurveShape& c, const float* block, double M, CurveBlock* out)
{
    // Built locally, so *out stays untouched when the clip range is refused. The table fields
    // remain zero here and are set later by tone_compressor.
    CurveBlock b{};
    b.brightness = brightness_factor(block[kBrightnessWord]);
    if (!clip_range(c, b.brightness, M, &b))
        return false;
    const int t = setting_as_int(block[kTemperatureWord]);
    b.fx = b.fz = 1.0f;
    b.whiteBalance = t != 0;
    if (b.whiteBalance)
        white_balance_factors(static_cast<float>(t), &b.fx, &b.fz);
    // The integer part decides whether saturation runs, but the factor uses the whole word: 0.7
    // leaves it off, while 1.5 gives a factor of 1.15 and -10 gives 0, a grey.
    b.saturation = setting_as_int(block[kSaturationWord]) != 0;
    b.saturationFactor = static_cast<float>(1.0 + 0.1 * static_cast<double>(block[kSaturationWord]));
    *out = b;
    return true;
}

// One block's result for one pixel: channels 0..1 (before the output scale).
inline void shade(const CompressorPlan& plan, const CurveBlock& blk, float r, float g, float b, float Y, float A,
                  float p, float out[3])
{
    if (blk.whiteBalance) {
        // Y stays the luminance measured before the balance.
        float rgb[3] = {r, g, b};
        white_balance_linear_srgb(rgb, Y, blk.fx, blk.fz);
        r = rgb[0];
        g = rgb[1];
        b = rgb[2];
    }
    // One sigma serves all three channels because it comes from the pixel's luminance. A was
    // computed before the white balance, so the balance shifts the channels without moving the
    // adaptation level.
    const double sigma = std::pow(static_cast<double>(A * blk.brightness), plan.exponent) + 1e-20;
    const double M = plan.maxValue;
    const float v[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        // The channels arrive in source units, and p brings them to the scaled units sigma is in.
        // A channel equal to sigma lands at half of M, before the clip range is applied.
        const float vp = v[c] * p;
        out[c] = static_cast<float>((M * vp / (vp + sigma) - blk.lo) * blk.inverseRange);
    }
    if (blk.saturation) {
        float h, s, l;
        rgb_to_hsl(out[0], out[1], out[2], &h, &s, &l);
        // The factor can exceed 1, so a saturation of 0.8 with factor 1.5 would reach 1.2 without
        // the cap.
        s = std::min(s * blk.saturationFactor, 1.0f);
        hsl_to_rgb(h, s, l, &out[0], &out[1], &out[2]);
    }
    if (blk.tables)
        apply_hue_tables(blk.lightness, blk.curve, blk.hueTable, out);
}

template <class T>
inline void store(const CompressorPlan& plan, unsigned char* output, int64_t y, int64_t x, const int code[3])
{
    const RgbDestination d{output, plan.planar, plan.width, plan.planeSamples, plan.rowSamples, plan.spp,
                           {plan.rIndex, plan.gIndex, plan.bIndex}};
    // T and plan.maxValue must agree, 255 with uint8_t and 65535 with uint16_t, since the cast
    // would drop the high bits of a larger code.
    const T q[3] = {static_cast<T>(code[0]), static_cast<T>(code[1]), static_cast<T>(code[2])};
    store_rgb<T>(d, y, x, q);
}

// The source kind is a template argument, so the pixel loop holds no run-time test for it.
template <class T, bool FloatSource>
void tone_compressor_rows(const CompressorPlan& plan, unsigned char* output, int32_t firstRow, int32_t endRow)
{
    const int64_t w = plan.width;
    for (int64_t y = firstRow; y < endRow; ++y) {
        // A row is four runs of w bytes: red, green, blue, exponent. With w = 100, pixel 5 has its
        // green at byte 105 and its exponent at byte 305.
        const unsigned char* rgbeRow = plan.source + y * 4 * w;
        const float* floatRow = reinterpret_cast<const float*>(plan.source) + y * w * plan.spp;
        const uint8_t* map = plan.regionMap != nullptr ? plan.regionMap + y * w * 2 : nullptr;
        for (int64_t x = plan.firstColumn; x < plan.endColumn; ++x) {
            float r, g, b, p;
            if constexpr (FloatSource) {
                const float* px = floatRow + x * plan.spp;
                r = px[plan.rIndex];
                g = px[plan.gIndex];
                b = px[plan.bIndex];
                p = plan.scale;
            } else {
                // Exponent 0 means black: the pixel is stored as code 0 directly, so neither the
                // curve, the hue tables nor the region map touches it.
                const uint8_t e = rgbeRow[3 * w + x];
                if (e == 0) {
                    const int black[3] = {0, 0, 0};
                    store<T>(plan, output, y, x, black);
                    continue;
                }
                r = rgbeRow[x];
                g = rgbeRow[w + x];
                b = rgbeRow[2 * w + x];
                // The bytes stay as they are and p carries both the pixel's exponent and the
                // global scale S, so one factor turns them into scaled luminance units.
                p = plan.exponentTable[e] * plan.scale;
            }
            // Rec. 709 luminance weights, which sum to 1, so a grey keeps its value. Y stays in
            // source units like r, g and b because the white balance in shade takes them together.
            const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
            const float L = Y * p;
            // A mix of the pixel's own luminance and the level e^a. A pixel at the median has L =
            // e^a and so gets A = e^a for any K; Contrast only changes how far other pixels move
            // away from it.
            const float A = plan.contrast * L + plan.adaptBase;

            // Without a map these defaults select the first block alone.
            const int weight = map != nullptr ? map[2 * x] : 0;
            const int index = map != nullptr ? map[2 * x + 1] : 255;
            float result[3];
            shade(plan, plan.blocks[0], r, g, b, Y, A, p, result);
            if (weight != 0 && index != 255) {
                float other[3];
                shade(plan, plan.blocks[region_other_block(index, plan.chain)], r, g, b, Y, A, p, other);
                // Weight 127 gives an even mix, and weight 255 gives a share of 0, the other block
                // alone. Weight 0 would give 255/256 here, so the test above skips it to keep the
                // first block's result exact.
                const float share = static_cast<float>(255 - weight) / 256.0f;
                for (int c = 0; c < 3; ++c)
                    result[c] = result[c] * share + other[c] * (1.0f - share);
            }
            // The blocks are mixed as floats and converted once, after the mix.
            const int code[3] = {unit_to_code(result[0], plan.maxValue), unit_to_code(result[1], plan.maxValue),
                                 unit_to_code(result[2], plan.maxValue)};
            store<T>(plan, output, y, x, code);
        }
    }
}

// Picks the template instance once per band from the run-time flag.
template <class T>
void run_rows(const CompressorPlan& plan, bool floatSource, unsigned char* output, int32_t first, int32_t end)
{
    if (floatSource)
        tone_compressor_rows<T, true>(plan, output, first, end);
    else
        tone_compressor_rows<T, false>(plan, output, first, end);
}

} // namespace

int tone_compressor(const float* settings, const uint8_t* regionMap, const HdrStats* stats,
                    const float* exponentTable, const void* source, void* output, ImageDesc desc,
                    optimParam options)
{
    const bool floatSource = desc.srcFormat == kFloatSourceFormat;
    const bool planar = desc.outLayout == kPlanarLayout;
    // The row length is compared in 64 bits so that iMax x spp cannot overflow. The exponent table
    // is required only when the source is not float.
    if (settings == nullptr || stats == nullptr || source == nullptr || output == nullptr ||
        (!floatSource && exponentTable == nullptr) || desc.iMax < 1 || desc.jMax < 1 || desc.spp < 1 ||
        (!planar && int64_t{desc.rowOut} < int64_t{desc.iMax} * desc.spp))
        return -1;
    if (desc.bpsOut != 8 && desc.bpsOut != 16)
        return -2;
    // A word that is not a number made a curve of not-a-numbers; refused
    // here (the first block; the dispatcher checks the chained ones).
    if (check_finite_words(settings) != 1)
        return kSettingsNotRenderable;
    // Written as a negated comparison so that a minimum or maximum that is not a number is refused
    // too.
    if (!(stats->word[kHdrLogMin] < stats->word[kHdrLogMax]))
        return -5;

    const int chain = region_chain_count(settings, regionMap);
    // chain counts the blocks after the first, so settings must hold chain + 1 blocks of
    // kSettingsWords floats.
    const size_t blocks = static_cast<size_t>(chain) + 1;
    const double M = desc.bpsOut == 8 ? 255.0 : 65535.0;

    const CurveShape shape = curve_shape(*stats, settings);
    Scratch<CurveBlock> state = scratch_alloc<CurveBlock>(blocks);
    Scratch<float> tables = scratch_alloc<float>(blocks * kHueTableSize * 3);
    Scratch<float> curves = scratch_alloc_zeroed<float>(blocks * kHueTableSize);
    if (!state || !tables || !curves)
        return -4;
    // Runs over all blocks before any table is built or pixel written, so a refused clip range
    // leaves the output as it was.
    for (size_t k = 0; k < blocks; ++k)
        if (!prepare_block(shape, settings + k * kSettingsWords, M, &state[k]))
            return -5;

    // The hue tables leave out the global brightness, temperature and
    // saturation: the pixel pass applies those itself.
    for (size_t k = 0; k < blocks; ++k) {
        float copy[kSettingsWords];
        std::memcpy(copy, settings + k * kSettingsWords, sizeof copy);
        copy[kBrightnessWord] = 0.0f;
        copy[kTemperatureWord] = 0.0f;
        copy[kSaturationWord] = 0.0f;
        CurveBlock& b = state[k];
        b.hueTable = tables.get() + k * kHueTableSize * 3;
        b.curve = curves.get() + k * kHueTableSize;
        b.tables = false;
        b.lightness = 0;
        // The copy's Saturation is already zero, so the original word is tested separately; a
        // block whose only colour change is saturation would otherwise be missed.
        if (color_adjustment_level(kMethodCode, copy) == 2 || colour_word_set(settings[k * kSettingsWords + kSaturationWord])) {
            float g, t, br;
            // A negative result is an error code and ends the call; any other becomes the
            // lightness flag that shade passes on to apply_hue_tables.
            const int rc = build_hue_tables(kMethodCode, copy, kHueTableSize, kHuePointCount, &g, &t, &br,
                                            tables.get() + k * kHueTableSize * 3, curves.get() + k * kHueTableSize);
            if (rc < 0)
                return rc;
            b.tables = true;
            b.lightness = rc;
        }
    }

    CompressorPlan plan{};
    plan.width = desc.iMax;
    plan.spp = desc.spp;
    plan.rowSamples = desc.rowOut;
    plan.planeSamples = int64_t{desc.iMax} * desc.jMax;
    plan.planar = planar;
    plan.maxValue = static_cast<float>(M);
    // A float source keeps its channels where the output does.
    const ChannelPositions ch = channel_positions(desc.spp, desc.bgrOrder != 0);
    plan.rIndex = ch.r;
    plan.gIndex = ch.g;
    plan.bIndex = ch.b;
    plan.exponentTable = exponentTable;
    plan.source = static_cast<const unsigned char*>(source);
    plan.scale = shape.scale;
    plan.contrast = shape.contrast;
    // The part of the adaptation level that is the same for every pixel; adaptation() uses the
    // same base for the clip ends. With K = 0.5 and a = -1.5 it is about 0.112.
    plan.adaptBase = static_cast<float>((1.0 - static_cast<double>(shape.contrast)) * std::exp(static_cast<double>(shape.a)));
    plan.exponent = shape.exponent;
    const float firstWord = settings[kFirstColumnWord];
    const float lastWord = settings[kLastColumnWord];
    // For iMax = 100, words 20 and 80 write columns 20 to 79, as endColumn is exclusive. A word
    // outside its range falls back to the image edge on its side, and a start at or beyond the end
    // writes no column.
    plan.firstColumn = firstWord > 0.0f && firstWord < static_cast<float>(desc.iMax - 1) ? setting_as_int(firstWord) : 0;
    plan.endColumn = lastWord > 0.0f && lastWord < static_cast<float>(desc.iMax) ? setting_as_int(lastWord) : desc.iMax;
    plan.blocks = state.get();
    plan.chain = chain;
    plan.regionMap = regionMap;

    auto* out = static_cast<unsigned char*>(output);
    const int bands = engine_thread_count(clamp_engine_threads(options.nbProc), desc.jMax, desc.iMax);
    // Each band writes only its own rows, so the shared output needs no lock.
    parallel_for_bands(bands, desc.jMax, [&](int32_t first, int32_t end) {
        if (desc.bpsOut == 8)
            run_rows<uint8_t>(plan, floatSource, out, first, end);
        else
            run_rows<uint16_t>(plan, floatSource, out, first, end);
    });
    if (planar || bands <= 1)
        return desc.jMax;
    // The division's remainder is counted in the last band: 10 rows in 4 bands return 10 - 3 * 2 =
    // 4.
    return desc.jMax - (bands - 1) * (desc.jMax / bands);
}

int to_planar_rgb(void* scratch, void* image, ImageDesc desc)
{
    if (scratch == nullptr || image == nullptr || desc.spp < 1 || desc.iMax < 0)
        return -1;
    if ((desc.bpsOut != 8 && desc.bpsOut != 16) || desc.jMax < 1)
        return 0;
    // Widened before multiplying, so the pixel count is not computed in 32-bit integers.
    const size_t pixels = static_cast<size_t>(desc.iMax) * static_cast<size_t>(desc.jMax);
    const size_t spp = static_cast<size_t>(desc.spp);
    const size_t bytes = desc.bpsOut / 8;
    // The planes are written over the image itself, so without this copy the first plane would
    // destroy samples still to be read.
    std::memcpy(scratch, image, pixels * spp * bytes);
    const ChannelPositions ch = channel_positions(desc.spp, desc.bgrOrder != 0);
    const size_t channel[3] = {ch.r, ch.g, ch.b};
    const auto* from = static_cast<const unsigned char*>(scratch);
    auto* to = static_cast<unsigned char*>(image);
    // With 4 pixels of 3 samples, the green of pixel 2 moves from sample 2 * 3 + 1 = 7 to sample 1
    // * 4 + 2 = 6. With more than three samples a pixel, the others are dropped and the bytes past
    // the three planes keep their old content.
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < pixels; ++i)
            std::memcpy(to + (c * pixels + i) * bytes, from + (i * spp + channel[c]) * bytes, bytes);
    return desc.jMax;
}

} // namespace tv

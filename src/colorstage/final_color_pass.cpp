/*
 * Runs two in-place passes over an interleaved 8 or 16-bit image: a colour pass (hue tables,
 * brightness power, white balance) and a blend of a source photo into the result. Both take
 * settings as consecutive blocks, the first for the whole image and the others reached through a
 * region map of two bytes per pixel. Each entry point checks its arguments, prepares one state per
 * block and a plan, then hands bands of rows to threads that share the plan read-only and write
 * separate rows. The single-pixel functions run the same arithmetic as the colour pass.
 */
#include "colorstage/final_color_pass.h"

#include "colorstage/hue_tables.h"
#include "colorstage/pixel_layout.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace tv {

namespace {

// Block k of the settings starts at k times this many floats. The chain count and the two clip
// words are read from the first block alone, the other words below from each block.
constexpr int kSettingsWords = kMethodParamSlots;
constexpr int kChainCountWord = 55;
constexpr int kWhiteClipWord = 4;
constexpr int kBlackClipWord = 5;
constexpr int kColourBrightnessWord = 7;
constexpr int kOpacityWord = 51;
constexpr int kBlendEvWord = 52;

// A map's block index byte is at most 254, so no pixel can reach a block
// past the 255th further one; tables for more would never be read.
constexpr int kMaxChain = 255;

// The pass splits its rows only when every band gets at least this many
// (with 4 threads, 10 rows run as one band); the engine's pixel floor then
// limits the bands further and is the stricter rule but for very wide images.
constexpr int32_t kMinRowsPerBand = 3;

// e = 2^(-b/20): the brightness slider b raises every channel to e.
constexpr double kBrightnessExponentScale = -0.03465735902799726;

// The two pointers lead into scratch arrays of final_color_pass, so a state is valid only during
// that call.
struct BlockState {
    const float* hueTable;  // kHueTableSize x 3
    const float* curve;     // kHueTableSize
    int curveFlag;          // 1: the lightness curve exists
    float colourBrightness; // C, method 4 only
    float exponent;         // 1: no brightness step
    bool whiteBalance;
    float fx, fz;           // white-balance factors of X and Z
};

// Shared by all bands and not changed once they start. rowSamples counts samples, not bytes.
// linearise and encode are filled only when some block balances white, which is also the only case
// where shade reads them.
struct PassPlan {
    int32_t width;
    int32_t spp;
    int64_t rowSamples;
    float maxValue;
    float invMax;
    int bits;
    size_t rIndex, gIndex, bIndex;
    bool clip;
    float clipScale;
    float clipOffset;
    const float* linearise;
    const uint16_t* encode;
    const ColourSpaceMatrices* space;
    const BlockState* blocks;
    int chain;
    const uint8_t* regionMap;
};

// Rebuilds the three channels from the tables at bin, raises them to the block's exponent and
// quantises them to codes of 0..maxValue. An exponent of exactly 1 skips three costly powers per
// pixel that would change nothing.
inline void hue_adjust(int curveFlag, int bin, const float* curve, const float* hueTable, float F, float V,
                       float exponent, float colourBrightness, float maxValue, int out[3])
{
    float c[3];
    hue_rebuild(curveFlag, bin, curve, hueTable, F, V, colourBrightness, c);
    if (exponent != 1.0f)
        for (int k = 0; k < 3; ++k)
            c[k] = static_cast<float>(std::pow(static_cast<double>(c[k]), static_cast<double>(exponent)));
    for (int k = 0; k < 3; ++k)
        out[k] = unit_to_code(c[k], maxValue);
}

// Looks up linear light for each code, goes to XYZ through the row-major matrix m, scales X and Z
// while Y stays, and returns through inv. The codes in q index linearise directly, so they must
// lie within it. Clamping before quantising keeps the index into encode inside that table.
inline void white_balance(const int q[3], bool encoded, const float* linearise, const uint16_t* encode, float fx,
                          float fz, const float* m, const float* inv, float maxValue, int out[3])
{
    const float r = linearise[q[0]], g = linearise[q[1]], b = linearise[q[2]];
    const float X = fx * (m[0] * r + m[1] * g + m[2] * b);
    const float Y = m[3] * r + m[4] * g + m[5] * b;
    const float Z = fz * (m[6] * r + m[7] * g + m[8] * b);
    const float c[3] = {clamp_unit(inv[0] * X + inv[1] * Y + inv[2] * Z), clamp_unit(inv[3] * X + inv[4] * Y + inv[5] * Z),
                        clamp_unit(inv[6] * X + inv[7] * Y + inv[8] * Z)};
    // Without encoding, the result is linear light in codes of 0..65535, and encode is not read.
    for (int k = 0; k < 3; ++k)
        out[k] = encoded ? encode[unit_to_code(c[k], maxValue)] : unit_to_code(c[k], 65535.0f);
}

// One block's colour work for one pixel: the hue adjustment, then the white
// balance when the block asks for one.
inline void shade(const PassPlan& plan, const BlockState& block, int bin, float F, float V, int out[3])
{
    int q[3];
    hue_adjust(block.curveFlag, bin, block.curve, block.hueTable, F, V, block.exponent, block.colourBrightness,
               plan.maxValue, q);
    if (block.whiteBalance)
        white_balance(q, true, plan.linearise, plan.encode, block.fx, block.fz, plan.space->toXYZ,
                      plan.space->fromXYZ, plan.maxValue, out);
    else
        std::memcpy(out, q, sizeof q);
}

// Weights of the first and the other block for a map weight a (1..255).
inline void map_weights(int a, int* first, int* other)
{
    // The pair sums to 256 to match the callers' shift by 8: a = 127 gives 128 and 128, a = 1
    // gives 254 and 2. Zero would still give the other block a weight of 1, so callers must treat
    // it as no blend.
    if (a >= 255) {
        *first = 0;
        *other = 256;
    } else {
        *first = 255 - a;
        *other = a + 1;
    }
}

// T must match the image's bit depth, since the row offset is counted in samples of T. Only the
// three colour positions are written; further samples of a pixel keep their values.
template <class T>
void color_pass_rows(const PassPlan& plan, unsigned char* image, int32_t firstRow, int32_t endRow)
{
    for (int32_t y = firstRow; y < endRow; ++y) {
        T* row = reinterpret_cast<T*>(image) + static_cast<int64_t>(y) * plan.rowSamples;
        const uint8_t* map =
            plan.regionMap != nullptr ? plan.regionMap + static_cast<int64_t>(y) * plan.width * 2 : nullptr;
        for (int32_t x = 0; x < plan.width; ++x) {
            T* px = row + static_cast<int64_t>(x) * plan.spp;
            float R = static_cast<float>(px[plan.rIndex]) * plan.invMax;
            float G = static_cast<float>(px[plan.gIndex]) * plan.invMax;
            float B = static_cast<float>(px[plan.bIndex]) * plan.invMax;
            if (plan.clip) {
                R = clamp_unit((R - plan.clipOffset) * plan.clipScale);
                G = clamp_unit((G - plan.clipOffset) * plan.clipScale);
                B = clamp_unit((B - plan.clipOffset) * plan.clipScale);
            }
            float h, s, V;
            rgb_to_hsv(R, G, B, &h, &s, &V);
            // F is the smallest channel, as V is the largest: 0.8, 0.4, 0.2 gives V = 0.8, s =
            // 0.75 and F = 0.2. Together with the hue bin, F and V are all that the shading needs
            // of the pixel.
            const float F = clamp_unit(static_cast<float>(static_cast<double>(V) * (1.0 - static_cast<double>(s))));
            const int bin = hue_table_bin(h);

            // The map has no row padding and holds a weight, then a block index. Weight 0 or index
            // 255 means the first block alone, and a pixel without a map gets the same values.
            const int weight = map != nullptr ? map[2 * x] : 0;
            const int index = map != nullptr ? map[2 * x + 1] : 255;
            const bool blend = weight != 0 && index != 255;
            int result[3];
            // At weight 255 the first block counts for nothing, so its shading is skipped and
            // result stays unset. The test for wFirst == 0 below relies on this and must not read
            // result in that case.
            if (!blend || weight != 255)
                shade(plan, plan.blocks[0], bin, F, V, result);
            if (blend) {
                const int o = region_other_block(index, plan.chain);
                int other[3];
                shade(plan, plan.blocks[o], bin, F, V, other);
                int wFirst, wOther;
                map_weights(weight, &wFirst, &wOther);
                for (int k = 0; k < 3; ++k)
                    result[k] = wFirst == 0 ? other[k] : (result[k] * wFirst + other[k] * wOther) >> 8;
            }
            px[plan.rIndex] = static_cast<T>(result[0]);
            px[plan.gIndex] = static_cast<T>(result[1]);
            px[plan.bIndex] = static_cast<T>(result[2]);
        }
    }
}

// Bands of the colour pass and of the photo blend: one band unless every
// band gets kMinRowsPerBand rows; within that, the engine's pixel floor.
int band_count(int nThreads, const ImageDesc& desc)
{
    if (nThreads < 2 || desc.jMax / nThreads < kMinRowsPerBand)
        return 1;
    return engine_thread_count(nThreads, desc.jMax, desc.iMax);
}

// Rows of the last band of [0, rows) split into n bands by parallel_for.
int32_t last_band_rows(int32_t rows, int n)
{
    // With 100 rows in 3 bands, the first two take 33 each and the last 100 - 2 * 33 = 34.
    return n <= 1 ? rows : rows - (n - 1) * (rows / n);
}

// An empty image passes. Rows may be longer than their pixels need but not shorter, and the 64-bit
// product keeps a huge width from overflowing the comparison.
bool image_geometry_ok(const ImageDesc& desc, int32_t rowSamples)
{
    return desc.iMax >= 0 && desc.jMax >= 0 && desc.spp >= 1 &&
           int64_t{rowSamples} >= int64_t{desc.iMax} * desc.spp;
}

} // namespace

// Counts the blocks after the first, so settings must hold one block more than the result. Without
// a map the answer is 0 and only the first block is used. The negated comparison also sends a NaN
// count to 0.
int region_chain_count(const float* settings, const uint8_t* regionMap)
{
    if (regionMap == nullptr || settings == nullptr || !(settings[kChainCountWord] > 0.0f))
        return 0;
    return std::clamp(setting_as_int(settings[kChainCountWord]), 0, kMaxChain);
}

// Turns a daylight colour temperature into XYZ with Y = 1, by way of the chromaticities x and y: x
// = 0.3127 gives y of about 0.329, X of 0.950 and Z of 1.088. On a kelvin of zero or less, or y =
// 0, out is left untouched, which white_balance_factors uses to detect failure.
void cct_white_point(int kelvin, float out[3])
{
    if (out == nullptr || kelvin <= 0)
        return;
    const float x = daylight_locus_x(kelvin);
    const double xd = x;
    const float y = static_cast<float>(-3.0 * xd * xd + 2.87 * xd - 0.275);
    if (y == 0.0f)
        return;
    out[0] = static_cast<float>(xd / y);
    out[1] = 1.0f;
    out[2] = static_cast<float>((1.0 - (xd + static_cast<double>(y))) / y);
}

// A t of 0 means 6500 kelvin and each unit takes off 260: t = 1 gives 6240, while t = 25 gives 0,
// which has no white point. On failure, NaN included, fx and fz keep the caller's values.
bool white_balance_factors(float t, float* fx, float* fz)
{
    if (!(t == t))
        return false;
    const float clamped = std::clamp(t, -1e6f, 1e6f); // keeps the kelvin an int
    const int kelvin = static_cast<int>(clamped * -260.0f + 6500.0f);
    float white[3] = {0.0f, 0.0f, 0.0f}; // word 1 becomes 1 when a white point is written
    cct_white_point(kelvin, white);
    if (white[1] != 1.0f)
        return false;
    *fx = static_cast<float>(static_cast<double>(white[0]) * 1.0521265581994328);
    *fz = static_cast<float>(static_cast<double>(white[2]) * 0.9184811261313391);
    return true;
}

// With 8 or 16 bits the output is encoded at that depth; any other value selects linear 16-bit
// codes. The caller must keep r, g and b within linearise.
int white_balance_pixel(int r, int g, int b, int bits, const float* linearise, const uint16_t* encode, float fx,
                        float fz, const float toXYZ[9], const float fromXYZ[9], int* outR, int* outG, int* outB)
{
    const bool encoded = bits == 8 || bits == 16;
    const float maxValue = bits == 8 ? 255.0f : 65535.0f;
    const int q[3] = {r, g, b};
    int out[3];
    white_balance(q, encoded, linearise, encode, fx, fz, toXYZ, fromXYZ, maxValue, out);
    *outR = out[0];
    *outG = out[1];
    *outB = out[2];
    return 1;
}

// Clamps bin to the table, which the image pass leaves to hue_table_bin.
int hue_adjust_pixel(int curveFlag, int bin, const float* curve, const float* hueTable, float F, float V,
                     float exponent, float colourBrightness, float maxValue, int* outR, int* outG, int* outB)
{
    int out[3];
    hue_adjust(curveFlag, std::clamp(bin, 0, kHueTableSize - 1), curve, hueTable, F, V, exponent,
               colourBrightness, maxValue, out);
    *outR = out[0];
    *outG = out[1];
    *outB = out[2];
    return 1;
}

// Works in place on rows of desc.rowOut samples. Returns 1 when no setting asks for a change,
// otherwise the row count of the last band, so success can also be 0 for an image without rows.
// Negative values are errors.
int final_color_pass(int nThreads, int colourSpace, int method, const float* settings, const uint8_t* regionMap,
                     void* image, ImageDesc desc)
{
    if (settings == nullptr || image == nullptr || !image_geometry_ok(desc, desc.rowOut))
        return -1;
    if (desc.bpsOut != 8 && desc.bpsOut != 16)
        return -2;
    const ColourSpaceMatrices* space = colour_space_table(colourSpace);
    if (space == nullptr)
        return -1;
    nThreads = clamp_engine_threads(nThreads);

    const bool clipMethod = method == 10 || method == 15;
    const bool clipFlag = clipMethod && (settings[kWhiteClipWord] > 0.0f || settings[kBlackClipWord] > 0.0f);
    const int chain = region_chain_count(settings, regionMap);
    const size_t blocks = static_cast<size_t>(chain) + 1;
    const int maxCode = desc.bpsOut == 8 ? 255 : 65535;
    const size_t levels = static_cast<size_t>(maxCode) + 1;

    // The curves start zeroed, so a block for which no curve gets built still has defined
    // contents.
    Scratch<BlockState> state = scratch_alloc<BlockState>(blocks);
    Scratch<float> tables = scratch_alloc<float>(blocks * kHueTableSize * 3);
    Scratch<float> curves = scratch_alloc_zeroed<float>(blocks * kHueTableSize);
    Scratch<float> linearise = scratch_alloc<float>(levels);
    Scratch<uint16_t> encode = scratch_alloc<uint16_t>(levels);
    if (!state || !tables || !curves || !linearise || !encode)
        return -4;

    // Method 4 and active clipping always need the pass; otherwise one block with an adjustment is
    // enough. Returning early leaves the pixels exactly as they are instead of sending them
    // through the tables and a fresh quantisation.
    bool work = method == 4 || clipFlag;
    for (size_t k = 0; k < blocks && !work; ++k)
        work = color_adjustment_level(static_cast<unsigned>(method), settings + k * kSettingsWords) >= 1;
    if (!work)
        return 1;

    float clipScale = 1.0f, clipOffset = 0.0f;
    const float lo = static_cast<float>(static_cast<double>(settings[kBlackClipWord]) * 0.015);
    const float hi = static_cast<float>(1.0 - static_cast<double>(settings[kWhiteClipWord]) * 0.015);
    // Black 10 and white 20 give lo = 0.15, hi = 0.70 and a scale of about 1.818, so 0.15 maps to
    // 0, 0.425 to 0.5 and 0.70 to 1. When the limits meet or cross, the scale stays 1 and
    // plan.clip below turns out false, which also avoids dividing by zero.
    if (clipFlag && hi > lo) {
        clipScale = 1.0f / (hi - lo);
        clipOffset = lo;
    }

    // Tables of every block first: a failure returns before any pixel changes.
    bool anyWhiteBalance = false;
    float fx = 1.0f, fz = 1.0f;
    for (size_t k = 0; k < blocks; ++k) {
        const float* block = settings + k * kSettingsWords;
        float* table = tables.get() + k * kHueTableSize * 3;
        float* curve = curves.get() + k * kHueTableSize;
        float g = 0.0f, t = 0.0f, b = 0.0f;
        const int rc = build_hue_tables(method, block, kHueTableSize, kHuePointCount, &g, &t, &b, table, curve);
        if (rc < 0)
            return rc;
        BlockState& s = state[k];
        s.hueTable = table;
        s.curve = curve;
        // A result that is not negative doubles as the flag telling whether the lightness curve
        // exists.
        s.curveFlag = rc;
        s.colourBrightness =
            method == 4 ? static_cast<float>(static_cast<double>(block[kColourBrightnessWord]) * 0.1) : 0.0f;
        // b = 20 gives an exponent of 0.5, which lifts a channel of 0.25 to 0.5. b = 0 gives
        // exactly 1, the value hue_adjust skips.
        s.exponent = static_cast<float>(std::exp(static_cast<double>(b) * kBrightnessExponentScale));
        // A block whose white point cannot be had keeps the previous block's
        // factors (the first block then balances by 1).
        s.whiteBalance = colour_word_set(t);
        if (s.whiteBalance)
            white_balance_factors(t, &fx, &fz);
        s.fx = fx;
        s.fz = fz;
        anyWhiteBalance = anyWhiteBalance || s.whiteBalance;
    }

    // Both tables are indexed by code: at 8 bits and gamma 2.2, linearise[128] is about 0.2195 and
    // encode[56] is 128, its fraction cut off. Filling 65536 entries with powers is worth it only
    // if a block reads them.
    if (anyWhiteBalance) {
        const double gamma = colourSpace == kColourSpaceProPhotoRGB ? 1.8 : 2.2;
        const double maxValue = maxCode;
        for (size_t i = 0; i < levels; ++i) {
            const double v = static_cast<double>(i) / maxValue;
            linearise[i] = static_cast<float>(std::min(std::pow(v, gamma), 1.0));
            encode[i] = static_cast<uint16_t>(static_cast<int>(std::min(std::pow(v, 1.0 / gamma) * maxValue, maxValue)));
        }
    }

    PassPlan plan{};
    plan.width = desc.iMax;
    plan.spp = desc.spp;
    plan.rowSamples = desc.rowOut;
    plan.maxValue = static_cast<float>(maxCode);
    plan.invMax = 1.0f / static_cast<float>(maxCode);
    plan.bits = desc.bpsOut;
    const ChannelPositions ch = channel_positions(desc.spp, desc.bgrOrder != 0);
    plan.rIndex = ch.r;
    plan.gIndex = ch.g;
    plan.bIndex = ch.b;
    plan.clip = clipScale > 1.0f;
    plan.clipScale = clipScale;
    plan.clipOffset = clipOffset;
    plan.linearise = linearise.get();
    plan.encode = encode.get();
    plan.space = space;
    plan.blocks = state.get();
    plan.chain = chain;
    plan.regionMap = regionMap;

    auto* bytes = static_cast<unsigned char*>(image);
    const int bands = band_count(nThreads, desc);
    parallel_for_bands(bands, desc.jMax, [&](int32_t first, int32_t end) {
        if (plan.bits == 8)
            color_pass_rows<uint8_t>(plan, bytes, first, end);
        else
            color_pass_rows<uint16_t>(plan, bytes, first, end);
    });
    return last_band_rows(desc.jMax, bands);
}

// An exact match wins, the first one among duplicates. Otherwise the nearest value wins, and a tie
// goes to the value farther in the direction of the target's sign: for -2, 0, 2 a target of 1
// picks 2. With target 0 a tie keeps the earlier entry. Fewer than two values, or none given,
// yield index 0.
int nearest_value_index(int count, const float* values, float target)
{
    if (count < 2 || values == nullptr)
        return 0;
    for (int i = 0; i < count; ++i)
        if (values[i] == target)
            return i;
    int best = 0;
    float bestDistance = std::fabs(values[0] - target);
    for (int i = 1; i < count; ++i) {
        const float d = std::fabs(values[i] - target);
        if (d < bestDistance ||
            (d == bestDistance && ((target > 0.0f && values[i] > values[best]) ||
                                   (target < 0.0f && values[i] < values[best])))) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

namespace {

// The weights are fixed-point factors that also carry the conversion from the photo's bit depth to
// the image's. photo points at the first sample of the photo chosen for this block, in the
// caller's buffer.
struct BlendBlock {
    bool active;
    int64_t photoWeight;  // w
    int64_t resultWeight; // k
    const unsigned char* photo;
};

struct BlendPlan {
    ImageDesc desc;
    int shift;
    int64_t maxValue;
    const BlendBlock* blocks;
    int chain;
    const uint8_t* regionMap;
};

// At 8 bits and half opacity both weights are 32767, so photo 200 and result 100 give 32767 * 300
// >> 16 = 149. The minimum keeps the sum within the output depth before it is stored.
inline int64_t blend_sample(const BlendPlan& plan, const BlendBlock& block, int64_t photoIndex, int64_t result)
{
    // A block without an opacity leaves the result as it is (the weights
    // below would take one code off it through the truncated 1 - opacity).
    if (!block.active)
        return result;
    const int64_t photo = sample_at(block.photo, plan.desc.bpsIn, static_cast<size_t>(photoIndex));
    return std::min((block.photoWeight * photo + block.resultWeight * result) >> plan.shift, plan.maxValue);
}

// Blends every sample of a pixel, not just the colours. The photo is read at the same channel
// position as the image, so both need the same channel order, though their row lengths may differ.
void blend_rows(const BlendPlan& plan, unsigned char* image, int32_t firstRow, int32_t endRow)
{
    const ImageDesc& d = plan.desc;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const uint8_t* map =
            plan.regionMap != nullptr ? plan.regionMap + static_cast<int64_t>(y) * d.iMax * 2 : nullptr;
        for (int32_t x = 0; x < d.iMax; ++x) {
            const int weight = map != nullptr ? map[2 * x] : 0;
            const int index = map != nullptr ? map[2 * x + 1] : 255;
            const bool blend = weight != 0 && index != 255;
            const BlendBlock& other = plan.blocks[blend ? region_other_block(index, plan.chain) : 0];
            for (int32_t c = 0; c < d.spp; ++c) {
                const int64_t out = int64_t{y} * d.rowOut + int64_t{x} * d.spp + c;
                const int64_t in = int64_t{y} * d.rowIn + int64_t{x} * d.spp + c;
                // Read once before storing, because both blocks must blend against the unblended
                // value.
                const int64_t result = sample_at(image, d.bpsOut, static_cast<size_t>(out));
                int64_t v = blend_sample(plan, plan.blocks[0], in, result);
                if (blend) {
                    int wFirst, wOther;
                    map_weights(weight, &wFirst, &wOther);
                    const int64_t second = blend_sample(plan, other, in, result);
                    v = wFirst == 0 ? second : (v * wFirst + second * wOther) >> 8;
                }
                store_sample(image, d.bpsOut, static_cast<size_t>(out), static_cast<uint32_t>(v));
            }
        }
    }
}

} // namespace

// Photo and image may differ in bit depth, but share width, height and samples per pixel. Returns
// 1 with the image untouched when no block has an opacity, otherwise the row count of the last
// band.
int blend_with_source_photo(int nThreads, int photoCount, const float* settings, const float* exposures,
                            const uint8_t* regionMap, const void* photos, ImageDesc desc, const void* /*unused*/,
                            void* image)
{
    if (settings == nullptr || photos == nullptr || image == nullptr || photoCount < 1 ||
        !image_geometry_ok(desc, desc.rowOut) || !image_geometry_ok(desc, desc.rowIn))
        return -1;
    if ((desc.bpsIn != 8 && desc.bpsIn != 16) || (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;
    nThreads = clamp_engine_threads(nThreads);

    const int chain = region_chain_count(settings, regionMap);
    const size_t blocks = static_cast<size_t>(chain) + 1;
    Scratch<BlendBlock> state = scratch_alloc<BlendBlock>(blocks);
    if (!state)
        return -4;

    // The photos lie back to back, each taking rowIn * jMax samples, so one byte size locates any
    // of them.
    const int64_t photoSamples = int64_t{desc.rowIn} * desc.jMax;
    const int64_t photoBytes = photoSamples * (desc.bpsIn / 8);
    bool any = false;
    for (size_t k = 0; k < blocks; ++k) {
        const float* block = settings + k * kSettingsWords;
        BlendBlock& b = state[k];
        b.active = block[kOpacityWord] > 0.0f;
        // The cap at 0.99 keeps a trace of the result even at opacity 100: at 8 bits the weights
        // become 64879 and 655.
        const double opacity = b.active ? std::min(static_cast<double>(block[kOpacityWord]) * 0.01, 0.99) : 0.0;
        // A single photo, or missing exposures, means the first photo; otherwise the block takes
        // the one whose exposure is nearest to its own word.
        const int photo = photoCount > 1 && exposures != nullptr
                              ? nearest_value_index(photoCount, exposures, block[kBlendEvWord])
                              : 0;
        b.photo = static_cast<const unsigned char*>(photos) + photo * photoBytes;
        b.photoWeight = static_cast<int64_t>(opacity * (desc.bpsIn == 8 ? 65535.0 : 255.0));
        b.resultWeight = static_cast<int64_t>((1.0 - opacity) * (desc.bpsOut == 8 ? 65535.0 : 255.0));
        any = any || b.active;
    }
    if (!any)
        return 1;

    // The shift follows the output depth and undoes the weights' scale: 65535 with 16 for 8-bit
    // output, 255 with 8 for 16-bit. An 8-bit photo in a 16-bit image keeps the 65535 scale with a
    // shift of 8, which raises its codes to the 16-bit range.
    BlendPlan plan{desc, desc.bpsOut == 8 ? 16 : 8, desc.bpsOut == 8 ? 255 : 65535, state.get(), chain, regionMap};
    auto* bytes = static_cast<unsigned char*>(image);
    const int bands = band_count(nThreads, desc);
    parallel_for_bands(bands, desc.jMax,
                       [&](int32_t first, int32_t end) { blend_rows(plan, bytes, first, end); });
    return last_band_rows(desc.jMax, bands);
}

} // namespace tv

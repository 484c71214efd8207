/*
 * Turns the colour words of a settings block into lookup data for the pixel passes, and holds the
 * colour conversions and histogram helpers that go with it. In the main path, build_hue_tables
 * reads the words through read_colour_settings, shapes each set of eight points with
 * shape_and_resample, and folds saturation and hue shift into one RGB entry per hue, while the
 * brightness points become a separate curve. color_adjustment_level looks at the same words but
 * only reports whether there is work to do. The functions share no mutable state, only constant
 * tables, so they can be called in any order.
 */
#include "colorstage/hue_tables.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tv {

namespace {

// Positions of the eight reference hues and the closing point, in turns.
constexpr double kHuePositions[9] = {0.0,       1.0 / 12.0, 1.0 / 6.0, 1.0 / 3.0, 0.5,
                                     2.0 / 3.0, 0.75,       11.0 / 12.0, 1.0};

// The curves are shaped on at most this many segments and then resampled:
// 1000 gives every reference interval at least 83 samples, far finer than
// the smoothstep needs, at a tenth of the cost of shaping all 4096 entries.
constexpr int kCurveSegments = 1000;

// Indexed directly by colour space number, so the order must match the kColourSpace constants.
// Each entry holds the RGB to XYZ matrix first and its inverse second; change them only as a pair.
constexpr ColourSpaceMatrices kColourSpaces[3] = {
    // sRGB, D65
    {{0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f, 0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f},
     {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f, 0.0415560f, 0.0556434f, -0.2040259f,
      1.0572252f}},
    // Adobe RGB (1998), D65
    {{0.5767309f, 0.1855540f, 0.1881852f, 0.2973769f, 0.6273491f, 0.0752741f, 0.0270343f, 0.0706872f, 0.9911085f},
     {2.0413690f, -0.5649464f, -0.3446944f, -0.9692660f, 1.8760108f, 0.0415560f, 0.0134474f, -0.1183897f,
      1.0154096f}},
    // ProPhoto RGB, D50
    {{0.7976749f, 0.1351917f, 0.0313534f, 0.2880402f, 0.7118741f, 0.0000857f, 0.0f, 0.0f, 0.8252100f},
     {1.3459433f, -0.2556075f, -0.0511118f, -0.5445989f, 1.5081673f, 0.0205351f, 0.0f, 0.0f, 1.2118129f}},
};

bool any_point_set(const float points[8])
{
    for (int k = 0; k < kHuePointCount; ++k)
        if (colour_word_set(points[k]))
            return true;
    return false;
}

// build_hue_curve on caller-provided scratch: positions and values of the
// n + 1 shaped samples (n = min(count, 1000)).
void shape_and_resample(const float values[8], int count, float* out, float* position, float* value)
{
    float c[9];
    // Maps a slider value of 0 to 0.5, -10 to 0 and +10 to 1.
    for (int k = 0; k < kHuePointCount; ++k)
        c[k] = static_cast<float>(0.5 + 0.05 * static_cast<double>(values[k]));
    // The closing point repeats the first, so the curve meets itself at red without a step.
    c[8] = c[0];

    const int n = std::min(count, kCurveSegments);
    // A sample on a shared end is shaped by both segments; the later one stays.
    for (int k = 0; k < kHuePointCount; ++k) {
        const double p0 = kHuePositions[k];
        const double p1 = kHuePositions[k + 1];
        // Each segment starts on the index where the previous one ended, so samples 0 to n are all
        // filled whatever n is.
        const int first = static_cast<int>(p0 * n);
        const int last = static_cast<int>(p1 * n);
        for (int j = first; j <= last; ++j) {
            const double t = (static_cast<double>(j) / n - p0) / (p1 - p0);
            const double s = 3.0 * t * t - 2.0 * t * t * t;
            // Value follows s alone, but position also gets 0.2 x (t - s), which moves it on while
            // the value is still flat. In the first segment at t = 0.25, s is 0.156 and u = 0.0130
            // + 0.0188 = 0.0318: 38 % of the way along with only 16 % of the value change done.
            const double u = p0 * (1.0 - s) + p1 * s + 0.2 * (t - s);
            // Truncation can put t outside 0..1 when n is small, and the clamp then keeps the
            // output indices computed below inside the buffer.
            position[j] = static_cast<float>(std::clamp(u, 0.0, 1.0));
            value[j] = static_cast<float>(static_cast<double>(c[k]) * (1.0 - s) + static_cast<double>(c[k + 1]) * s);
        }
    }

    const float span = static_cast<float>(count - 1);
    for (int j = 0; j < n; ++j) {
        const int a = static_cast<int>(position[j] * span);
        const int b = static_cast<int>(position[j + 1] * span);
        // Several samples can fall on one output entry; the last of them stays.
        if (b == a) {
            out[a] = value[j];
        } else if (b > a) {
            const float rise = value[j + 1] - value[j];
            const float steps = static_cast<float>(b - a);
            // Fills a up to b - 1 and leaves b to the next sample. With a = 10 and b = 13, entries
            // 10, 11 and 12 get 0, 1/3 and 2/3 of the rise.
            for (int i = 0; i < b - a; ++i)
                out[a + i] = value[j] + rise * static_cast<float>(i) / steps;
        }
    }
    // The loop above stops short of the last entry, since the final sample has no successor, so it
    // is set here.
    out[count - 1] = value[n];
}

} // namespace

ColourWordSlots colour_word_slots(unsigned method)
{
    switch (method) {
    case 1: return {2, 8, kTemperatureWord};
    case 2: return {13, 0, kTemperatureWord};
    case 3:
    case 4: return {13, 8, kTemperatureWord};
    case 10:
    case 15: return {3, 6, kTemperatureWord};
    case 11: return {1, 6, kTemperatureWord};
    default: return {13, 6, kTemperatureWord};
    }
}

int color_adjustment_level(unsigned method, const float* block)
{
    if (block == nullptr)
        return -1;
    if (method == 4)
        return 1;
    // Codes 5 to 9 do get slots from colour_word_slots, through its default case, but those words
    // must not count here.
    const bool hasGlobalWords = (method >= 1 && method <= 3) || (method >= 10 && method <= 15);
    if (hasGlobalWords) {
        const ColourWordSlots slots = colour_word_slots(method);
        if (colour_word_set(block[slots.saturation]) || colour_word_set(block[slots.brightness]) ||
            colour_word_set(block[slots.temperature]))
            return 1;
    }
    // Reached only when no global word is set, so a block with both kinds of words answers 1.
    for (int first : {kSaturationPointsWord, kHueShiftPointsWord, kBrightnessPointsWord})
        for (int w = first; w < first + 9; ++w)
            if (colour_word_set(block[w]))
                return 2;
    return 0;
}

int read_colour_settings(int method, const float* block, float* saturationFactor, float* temperature,
                         float* brightness, float saturationPoints[8], float hueShiftPoints[8],
                         float brightnessPoints[8])
{
    // A negative method becomes a large unsigned code and takes the default slots.
    const ColourWordSlots slots = colour_word_slots(static_cast<unsigned>(method));
    const double s = block[slots.saturation];
    double factor = s * 0.1;
    // Both branches meet at -0.2 for s = 0; s = 10 gives 1.0 and s = -10 gives -1.0, which removes
    // all saturation.
    if (method == 4)
        factor = s > 0.0 ? (s * 1.2 - 2.0) * 0.1 : (s * 0.8 - 2.0) * 0.1;
    *saturationFactor = static_cast<float>(factor);
    *temperature = block[slots.temperature];
    *brightness = block[slots.brightness];
    for (int k = 0; k < kHuePointCount; ++k) {
        saturationPoints[k] = block[kSaturationPointsWord + k];
        hueShiftPoints[k] = block[kHueShiftPointsWord + k];
        brightnessPoints[k] = block[kBrightnessPointsWord + k];
    }
    return 9;
}

int build_hue_curve(const float values[8], int count, float* out)
{
    if (values == nullptr || out == nullptr || count < 1)
        return -1;
    const size_t samples = static_cast<size_t>(std::min(count, kCurveSegments)) + 1;
    Scratch<float> position = scratch_alloc<float>(samples);
    Scratch<float> value = scratch_alloc<float>(samples);
    if (!position || !value)
        return -4;
    shape_and_resample(values, count, out, position.get(), value.get());
    return count - 1;
}

int build_hue_tables(int method, const float* block, int count, int pointCount, float* saturationFactor,
                     float* temperature, float* brightness, float* hueTable, float* lightnessCurve)
{
    if (block == nullptr || saturationFactor == nullptr || temperature == nullptr || brightness == nullptr ||
        hueTable == nullptr || lightnessCurve == nullptr || count < 2 || pointCount != kHuePointCount)
        return -1;

    // Results stay in locals until the end, so a failed allocation leaves the caller's outputs as
    // they were.
    float g = 0.0f, temp = 0.0f, bright = 0.0f;
    float satPoints[8], huePoints[8], briPoints[8];
    read_colour_settings(method, block, &g, &temp, &bright, satPoints, huePoints, briPoints);
    const bool hasSaturation = any_point_set(satPoints);
    const bool hasHueShift = any_point_set(huePoints);
    const bool hasLightness = any_point_set(briPoints);

    // Everything is allocated before anything is written.
    const size_t n = static_cast<size_t>(count);
    const size_t samples = static_cast<size_t>(std::min(count, kCurveSegments)) + 1;
    Scratch<float> satCurve, hueCurve, position, value;
    // Zero-filled because resampling may skip entries; the lightness curve depends on the caller
    // for the same thing.
    if (hasSaturation && !(satCurve = scratch_alloc_zeroed<float>(n)))
        return -4;
    if (hasHueShift && !(hueCurve = scratch_alloc_zeroed<float>(n)))
        return -4;
    if (hasSaturation || hasHueShift || hasLightness) {
        position = scratch_alloc<float>(samples);
        value = scratch_alloc<float>(samples);
        if (!position || !value)
            return -4;
    }

    if (hasSaturation)
        shape_and_resample(satPoints, count, satCurve.get(), position.get(), value.get());
    if (hasHueShift)
        shape_and_resample(huePoints, count, hueCurve.get(), position.get(), value.get());
    if (hasLightness)
        shape_and_resample(briPoints, count, lightnessCurve, position.get(), value.get());

    const bool globalSaturation = colour_word_set(g);
    const double step = 1.0 / (count - 1);
    float previous[3] = {1.0f, 1.0f, 1.0f};
    for (int i = 0; i < count; ++i) {
        // A neutral curve value of 0.5 gives a gain of 1, the same as having no curve.
        float gain = hasSaturation ? 2.0f * satCurve[i] : 1.0f;
        if (globalSaturation)
            gain = (1.0f + g) * gain;
        gain = std::min(gain, 3.0f);

        float shift = 0.0f;
        if (hasHueShift) {
            // 64-bit, so i x 360 cannot overflow for a large count. With 4096 entries, 1036 to
            // 2503 fall in the 91 to 219 degree range.
            const int64_t degrees = int64_t{i} * 360 / count;
            // The constants are the tuned ones, not exactly 1/6 and 1/12.
            const double reach = degrees >= 91 && degrees <= 219 ? 0.16667 : 0.08333;
            shift = static_cast<float>(static_cast<double>(2.0f * hueCurve[i] - 1.0f) * reach);
        }

        float S, V;
        // Saturation cannot pass 1 by S alone, so a gain above 1 is split over S and V. The cap of
        // 3 gives S = V = 2 and a smallest channel of (1 - 2) x 2 = -2; hue_rebuild limits the
        // rebuilt pixel to 0..1. A gain of 0.5 gives S = 0.5, V = 1. Both branches agree at gain
        // 1.
        if (gain > 1.0f) {
            S = V = 1.0f + (gain - 1.0f) / 2.0f;
        } else {
            S = gain;
            V = 1.0f;
        }

        float entry[3] = {V, V, V};
        if (S != 0.0f) {
            // With 4096 entries and no shift, the last entry has h = 1 exactly, is not wrapped,
            // and so copies entry 4094.
            double h = static_cast<double>(shift) + i * step;
            if (h > 1.0)
                h -= 1.0;
            else if (h < 0.0)
                h += 1.0;
            // A hue that lands exactly on 1 (or outside the circle after one
            // wrap, from absurd preset values) repeats the previous entry;
            // the first entry then stays grey.
            if (!hsv_sector_rgb(h, S, V, entry))
                std::memcpy(entry, previous, sizeof entry);
        }
        std::memcpy(hueTable + 3 * static_cast<size_t>(i), entry, sizeof entry);
        std::memcpy(previous, entry, sizeof entry);
    }

    *saturationFactor = g;
    *temperature = temp;
    *brightness = bright;
    return hasLightness ? 1 : 0;
}

int hsv_to_rgb(float h, float s, float v, float* r, float* g, float* b)
{
    // Grey is settled before the sector test, so it is written even for a hue outside the circle.
    if (s == 0.0f) {
        *r = *g = *b = v;
        return 1;
    }
    float rgb[3];
    if (hsv_sector_rgb(h, s, v, rgb)) {
        *r = rgb[0];
        *g = rgb[1];
        *b = rgb[2];
    }
    return 1;
}

int rgb_to_hsl_scaled(const float rgb[3], float hsl[3], float x)
{
    // The test also fails for a scale that is not a number, so hsl must hold usable values
    // beforehand.
    if (x >= 1.0f)
        rgb_to_hsl(rgb[0] / x, rgb[1] / x, rgb[2] / x, &hsl[0], &hsl[1], &hsl[2]);
    return 1;
}

int hsl_to_rgb_scaled(const float hsl[3], float rgb[3], float x)
{
    // The inputs are passed by value, so hsl and rgb may be the same array.
    hsl_to_rgb(hsl[0], hsl[1], hsl[2], &rgb[0], &rgb[1], &rgb[2]);
    rgb[0] *= x;
    rgb[1] *= x;
    rgb[2] *= x;
    return 1;
}

int luma_channel_histograms(int32_t width, int32_t height, int32_t spp, const uint8_t* pixels,
                            int32_t histogram[1024])
{
    if (pixels == nullptr || histogram == nullptr || width < 0 || height < 0 || spp < 1)
        return -1;
    // Widened before multiplying, so the pixel count of a large image does not overflow 32 bits.
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t step = static_cast<size_t>(spp);
    // With one sample per pixel all three offsets are 0, so a grey image counts the same value in
    // every channel.
    const size_t g = static_cast<size_t>((spp - 1) / 2), b = static_cast<size_t>(spp - 1);
    for (size_t p = 0; p < count; ++p) {
        const uint8_t* px = pixels + p * step;
        // The weights add up to 256, so white gives 255 and the index stays within the first 256
        // bins.
        histogram[(54 * px[0] + 183 * px[g] + 19 * px[b]) >> 8] += 1;
        histogram[256 + px[0]] += 1;
        histogram[512 + px[g]] += 1;
        histogram[768 + px[b]] += 1;
    }
    return 1;
}

int32_t largest_bin_below_fraction(int64_t total, const int32_t histogram[256])
{
    // The result is a count, not a bin index. For a total of 1000 the limit is 50: a bin of 49
    // qualifies, one of 50 does not.
    const int64_t limit = static_cast<int64_t>(static_cast<double>(total) * 0.05);
    int32_t best = 1;
    for (int i = 0; i < 256; ++i)
        if (histogram[i] < limit && histogram[i] > best)
            best = histogram[i];
    return best;
}

const ColourSpaceMatrices* colour_space_table(int space)
{
    if (space < 0 || space > 2)
        return nullptr;
    // Points into the constant table, so the caller must not free it and may keep it.
    return &kColourSpaces[space];
}

int colour_space_matrices(int space, float toXYZ[9], float fromXYZ[9])
{
    const ColourSpaceMatrices* m = colour_space_table(space);
    // The return value does not reveal an unknown space, so callers need to fill both matrices
    // beforehand or check the index.
    if (m != nullptr) {
        std::memcpy(toXYZ, m->toXYZ, sizeof m->toXYZ);
        std::memcpy(fromXYZ, m->fromXYZ, sizeof m->fromXYZ);
    }
    return 1;
}

} // namespace tv

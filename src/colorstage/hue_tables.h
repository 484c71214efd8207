// The colour vocabulary every tone-mapping method and every fusion engine
// finishes with: which settings words a method keeps its colour controls in,
// whether a block asks for any colour work at all, the smooth periodic curve
// through the eight per-colour control points, the per-hue table and
// lightness curve the pixel passes look up, the single-pixel colour-model
// conversions and the RGB/XYZ matrices of the three output colour spaces.
//
// Settings block: 60 floats (MethodParams). Per-colour words, the same for
// every method, slider values with 0 neutral:
//   21-28 saturation, 31-38 hue shift, 41-48 brightness of the eight
//   reference hues 0, 1/12, 1/6, 1/3, 1/2, 2/3, 3/4 and 11/12 of the circle
//   (red at 0); 29, 39 and 49 are a ninth value of each set that only
//   color_adjustment_level looks at.
// Global words by method code (saturation, brightness, temperature):
//   1: 2, 8, 12; 2: 13, 0, 12; 3 and 4: 13, 8, 12; 10 and 15: 3, 6, 12;
//   11: 1, 6, 12; every other code: 13, 6, 12.
//
// Hue table: count entries of three floats R, G, B; entry i belongs to the
// hue i/(count - 1) and is the colour such a pixel becomes when its smallest
// channel (floor) is 0 and its largest (value) 1: a pass rebuilds a pixel as
// floor + (value - floor) x entry. Lightness curve: count floats, 0.5
// neutral; a pass turns entry i into a brightness gain of 2 x entry. Every
// caller uses count = kHueTableSize.
//
// Everything here is pure arithmetic on the caller's buffers and may run on
// any thread at once; only the two builders allocate (scratch, freed before
// they return).
#pragma once

#include <cstdint>

namespace tv {

inline constexpr int kHueTableSize = 4096;
inline constexpr int kHuePointCount = 8;

// Words of one settings block that this module reads.
inline constexpr int kSaturationPointsWord = 21;
inline constexpr int kHueShiftPointsWord = 31;
inline constexpr int kBrightnessPointsWord = 41;
inline constexpr int kTemperatureWord = 12;

// A settings word asks for something when it is above or below 0; not a
// number counts as 0.
inline bool colour_word_set(float v)
{
    return v < 0.0f || v > 0.0f;
}

// A settings word used as an integer (slider steps, kelvin, column limits):
// truncated toward zero. Preset files can carry any float, so values beyond
// +-1e9 saturate there and not a number gives 0 instead of an undefined cast.
inline int32_t setting_as_int(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 1e9f)
        return 1000000000;
    if (v <= -1e9f)
        return -1000000000;
    return static_cast<int32_t>(v);
}

// The global colour words of a method code (see the table above).
struct ColourWordSlots {
    int saturation;
    int brightness;
    int temperature;
};
ColourWordSlots colour_word_slots(unsigned method);

// 0: the block asks for no colour work; 1: a global colour word is set (and
// always for method code 4, whose colour stage always runs); 2: only
// per-colour words (21-29, 31-39, 41-49) are set. Method codes 5 to 9 and
// codes above 15 have no global words and answer 0 or 2.
int color_adjustment_level(unsigned method, const float* block);

// Reads the colour words of a block. Saturation factor: saturation word x 0.1,
// except for method code 4: (s x 1.2 - 2) x 0.1 when s > 0, else
// (s x 0.8 - 2) x 0.1 (so a Daza Zuzuzeve at 0 desaturates by 0.2); computed
// in double, stored as float. Temperature word 12, the method's brightness
// word, and the three sets of eight points (words 21-28, 31-38, 41-48).
// Returns 9.
int read_colour_settings(int method, const float* block,
                         float* saturationFactor, float* temperature, float* brightness,
                         float saturationPoints[8], float hueShiftPoints[8], float brightnessPoints[8]);

// The periodic curve through the eight control values c_k = 0.5 + 0.05 x
// values[k] placed at the reference hues (closing at hue 1 with c_0), built
// on min(count, 1000) segments of a smoothstep whose positions keep a linear
// share of 0.2, so the curve plateaus around each reference hue, then
// resampled onto count entries. Entries that no segment reaches keep their
// value (pass a zero-filled buffer). Returns count - 1; -1 for count < 1 or
// null buffers; -4 out of memory (out untouched).
int build_hue_curve(const float values[8], int count, float* out);

// Builds one block's hue table (count x 3 floats) and, when any of words
// 41-48 is set, its lightness curve (count floats, zero-filled by the
// caller; untouched otherwise). The saturation factor, temperature and
// brightness of read_colour_settings go to the three outputs. Per entry: a
// saturation gain from words 21-28 (2 x curve) and the global factor
// ((1 + g) x gain, at most 3), a hue shift from words 31-38 of +-0.16667 of
// the circle for entries of 91 to 219 degrees and +-0.08333 elsewhere, and
// the colour of that shifted hue at the saturation and value the gain gives.
// A shifted hue is wrapped back into the circle from either side, so a
// negative shift of red turns it toward magenta.
// Returns 1 when the lightness curve was written, 0 when none was needed;
// -1 for null buffers, count < 2 or a point count other than 8; -4 out of
// memory (nothing written).
int build_hue_tables(int method, const float* block, int count, int pointCount,
                     float* saturationFactor, float* temperature, float* brightness,
                     float* hueTable, float* lightnessCurve);

// ---- Single-pixel colour models ---------------------------------------------
// Hues are in turns (0..1, red 0). Inline: the pixel passes call them per pixel.

namespace colour_detail {

inline float max3(float r, float g, float b)
{
    float m = r;
    if (g > m)
        m = g;
    if (b > m)
        m = b;
    return m;
}

inline float min3(float r, float g, float b)
{
    float m = r;
    if (g < m)
        m = g;
    if (b < m)
        m = b;
    return m;
}

// Hue of a pixel whose largest channel is mx and spread d (> 0), in turns.
inline float hue_of(float r, float g, float b, float mx, float d)
{
    float sector;
    if (r == mx)
        sector = (g - b) / d;
    else if (g == mx)
        sector = (b - r) / d + 2.0f;
    else
        sector = (r - g) / d + 4.0f;
    float h = static_cast<float>(static_cast<double>(sector) * 0.16666666666666666);
    if (h < 0.0f)
        h += 1.0f;
    if (h > 1.0f)
        h -= 1.0f;
    return h;
}

} // namespace colour_detail

// HSL of R, G, B (0..1). A spread of 0 (or not a number) gives S 0 and H 0.
// For L >= 0.5 the saturation divides by 2.0000099999997474 - (min + max) in
// double: a white pixel keeps a finite saturation. Returns 1.
inline int rgb_to_hsl(float r, float g, float b, float* h, float* s, float* l)
{
    const float mx = colour_detail::max3(r, g, b);
    const float mn = colour_detail::min3(r, g, b);
    const float lightness = 0.5f * (mx + mn);
    *l = lightness;
    const float d = mx - mn;
    if (!(d > 0.0f)) {
        *s = 0.0f;
        *h = 0.0f;
        return 1;
    }
    if (lightness < 0.5f)
        *s = d / (mx + mn);
    else
        *s = static_cast<float>(static_cast<double>(d) /
                                (2.0000099999997474 - (static_cast<double>(mn) + static_cast<double>(mx))));
    *h = colour_detail::hue_of(r, g, b, mx, d);
    return 1;
}

// HSV of R, G, B: V = max; S = (max - min)/max; a max of 0 or a grey gives
// S 0 and H 0. Returns 1.
inline int rgb_to_hsv(float r, float g, float b, float* h, float* s, float* v)
{
    const float mx = colour_detail::max3(r, g, b);
    const float mn = colour_detail::min3(r, g, b);
    *v = mx;
    if (!(mx != 0.0f) || !(mx > mn)) {
        *s = 0.0f;
        *h = 0.0f;
        return 1;
    }
    const float d = mx - mn;
    *s = d / mx;
    *h = colour_detail::hue_of(r, g, b, mx, d);
    return 1;
}

// One channel of the HSL inverse at hue t (turns), t first brought into 0..1
// by one turn.
inline double hue_to_channel(double p, double q, double t)
{
    if (t < 0.0)
        t += 1.0;
    if (t > 1.0)
        t -= 1.0;
    if (6.0 * t < 1.0)
        return p + (q - p) * 6.0 * t;
    if (2.0 * t < 1.0)
        return q;
    if (3.0 * t < 2.0)
        return p + (q - p) * (4.0 - 6.0 * t);
    return p;
}

// The HSL inverse in double. The channel offsets are +0.333333333333 (red)
// and -0.3333333333333 (blue) as the colour stage was tuned with. S 0 (or
// not a number) gives the grey L. Returns 1.
inline int hsl_to_rgb(float h, float s, float l, float* r, float* g, float* b)
{
    if (!colour_word_set(s)) {
        *r = *g = *b = l;
        return 1;
    }
    const double L = l, S = s, H = h;
    const double q = L > 0.5 ? L + S - L * S : L * (1.0 + S);
    const double p = 2.0 * L - q;
    *r = static_cast<float>(hue_to_channel(p, q, H + 0.333333333333));
    *g = static_cast<float>(hue_to_channel(p, q, H));
    *b = static_cast<float>(hue_to_channel(p, q, H - 0.3333333333333));
    return 1;
}

// The six-sector HSV inverse at hue h (turns): x = 6h, sector = x truncated
// toward zero. Returns false and writes nothing when the sector lies outside
// 0..5 (h of 1 or more, -1/6 or less, not a number).
inline bool hsv_sector_rgb(double h, float s, float v, float out[3])
{
    const double x = 6.0 * h;
    if (!(x > -1.0 && x < 6.0))
        return false;
    const int sector = static_cast<int>(x);
    const double f = x - sector;
    const double V = v;
    const double p = (1.0 - static_cast<double>(s)) * V;
    const double q = V - (V - p) * f;
    const double t = p + (V - p) * f;
    double rgb[3];
    switch (sector) {
    case 0: rgb[0] = V; rgb[1] = t; rgb[2] = p; break;
    case 1: rgb[0] = q; rgb[1] = V; rgb[2] = p; break;
    case 2: rgb[0] = p; rgb[1] = V; rgb[2] = t; break;
    case 3: rgb[0] = p; rgb[1] = q; rgb[2] = V; break;
    case 4: rgb[0] = t; rgb[1] = p; rgb[2] = V; break;
    default: rgb[0] = V; rgb[1] = p; rgb[2] = q; break;
    }
    out[0] = static_cast<float>(rgb[0]);
    out[1] = static_cast<float>(rgb[1]);
    out[2] = static_cast<float>(rgb[2]);
    return true;
}

// ---- Pixel-pass helpers shared by every colour stage --------------------------

// v limited to 0..1; not a number gives 0.
inline float clamp_unit(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// (int)(v x max) of a channel value: below 0 (or not a number) gives 0, from
// 1 up gives max, so no value a pass computes can make an undefined cast.
inline int unit_to_code(float v, float maxValue)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return static_cast<int>(maxValue);
    return static_cast<int>(v * maxValue);
}

// Table bin of a hue in turns: (int)(h x 4095), held inside the table.
inline int hue_table_bin(float h)
{
    const float x = h * static_cast<float>(kHueTableSize - 1);
    if (!(x > 0.0f))
        return 0;
    return x >= static_cast<float>(kHueTableSize - 1) ? kHueTableSize - 1 : static_cast<int>(x);
}

// The heart of every colour stage, for a pixel of floor F (smallest channel,
// 0..1) and value V (largest) at hue bin `bin`: when V > 0 and there is a
// lightness curve (curveFlag 1) or a colour-brightness factor C (not 0), the
// gain 2 x curve[bin] (or 1) times C + 1 scales V and F by
// (gain - 1)(1 - F/V) + 1, so greys keep their value and fully saturated
// pixels get the whole gain; then each channel is rebuilt as
// entry x (V - F) + F from the hue table, limited to 0..1.
inline void hue_rebuild(int curveFlag, int bin, const float* curve, const float* hueTable, float F, float V,
                        float colourBrightness, float out[3])
{
    if (V > 0.0f && (curveFlag == 1 || colourBrightness != 0.0f)) {
        float gain = curveFlag == 1 ? 2.0f * curve[bin] : 1.0f;
        if (colourBrightness != 0.0f)
            gain = (colourBrightness + 1.0f) * gain;
        const float factor = (gain - 1.0f) * (1.0f - F / V) + 1.0f;
        V *= factor;
        F *= factor;
    }
    const float* entry = hueTable + 3 * bin;
    for (int k = 0; k < 3; ++k)
        out[k] = clamp_unit(entry[k] * (V - F) + F);
}

// The per-hue step of a colour stage on one pixel, in place: hue, value V
// and floor V (1 - S) (held to 0..1) by rgb_to_hsv, then hue_rebuild without
// a colour-brightness factor.
inline void apply_hue_tables(int curveFlag, const float* curve, const float* hueTable, float rgb[3])
{
    float h, s, v;
    rgb_to_hsv(rgb[0], rgb[1], rgb[2], &h, &s, &v);
    hue_rebuild(curveFlag, hue_table_bin(h), curve, hueTable, clamp_unit(v * (1.0f - s)), v, 0.0f, rgb);
}

// HSV to RGB: S 0 gives (V, V, V); otherwise the six-sector formula, leaving
// r, g, b unwritten for a hue outside the sectors. Returns 1.
int hsv_to_rgb(float h, float s, float v, float* r, float* g, float* b);

// rgb_to_hsl of rgb / x for x >= 1; out unwritten for x < 1. Returns 1.
int rgb_to_hsl_scaled(const float rgb[3], float hsl[3], float x);
// hsl_to_rgb with every channel multiplied by x. Returns 1.
int hsl_to_rgb_scaled(const float hsl[3], float rgb[3], float x);

// Adds one count per pixel of an 8-bit interleaved image (rows without gaps,
// red, green and blue at samples 0, (spp - 1)/2 and spp - 1) to bin
// (54 R + 183 G + 19 B) >> 8 and to bins 256 + R, 512 + G and 768 + B of
// histogram[1024] (not cleared first). Returns 1; -1 for a bad argument.
int luma_channel_histograms(int32_t width, int32_t height, int32_t spp, const uint8_t* pixels,
                            int32_t histogram[1024]);

// The largest count of histogram[256] that is below (int)(total x 0.05),
// at least 1.
int32_t largest_bin_below_fraction(int64_t total, const int32_t histogram[256]);

// ---- Output colour spaces ---------------------------------------------------

inline constexpr int kColourSpaceSRGB = 0;
inline constexpr int kColourSpaceAdobeRGB = 1;
inline constexpr int kColourSpaceProPhotoRGB = 2;

struct ColourSpaceMatrices {
    float toXYZ[9];   // row-major, rows X, Y, Z
    float fromXYZ[9]; // its inverse
};

// The matrices of colour space 0 sRGB (D65), 1 Adobe RGB (1998) (D65) or
// 2 ProPhoto RGB (D50); null for any other index.
const ColourSpaceMatrices* colour_space_table(int space);

// Copies the two matrices of spaces 0-2 out; leaves both outputs untouched
// for any other index. Returns 1 either way.
int colour_space_matrices(int space, float toXYZ[9], float fromXYZ[9]);

} // namespace tv

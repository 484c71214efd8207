/*
 * Finds how far red and blue are shifted against green, growing with distance from a centre, and
 * resamples both to lie on green. Each channel becomes a float plane, then a blurred,
 * tone-compressed edge-strength plane; strong points of green's edges are matched against the
 * other channel's edges under radial candidates, and the best model's grid drives the final warp.
 * CaContext carries the sizes, the cell size, the band count and the scratch split by band. Red's
 * fit must come first, because it picks the green samples that blue's fit reuses, and the three
 * work planes are overwritten from step to step.
 */
#include "merge/chromatic_aberration.h"
#include "merge/chromatic_aberration_steps.h"
#include "merge/photo_samples.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

namespace tv {

namespace {

// Largest side handled: cell offsets are kept in 16 bits, and a cell is
// (side - 1)/9 pixels wide.
constexpr int32_t kMaxSide = 9 * 65536 + 1;

// Columns of the vertical running sums are handled in blocks of this many
// (one 64-byte cache line of every row).
constexpr int32_t kColumnBlock = 16;

// Top of the compressed tone range, 16 - 2^-14: tones stay below 16.
constexpr float kToneTop = 15.999939f;

// Compressed tones at or below this are too dark for their edges to be
// trusted (on the 8-bit square-root scale 6 is a sample of 36).
constexpr float kDarkTone = 6.0f;

// Sampling: a fifth of the samples go to the per-cell budgets (the rest is
// room for the four neighbours every taken point brings), a third of a
// budget above the threshold bin counts as crowded enough to pick by value.
constexpr int32_t kBudgetShare = 5;
constexpr int32_t kCrowdingShare = 3;

// Both factors are widened before the product: at the largest side, 589825 x 589825 is about
// 3.5e11, far past 32 bits. The other offsets into a plane are widened for the same reason.
inline size_t plane_size(const CaContext& c)
{
    return static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
}

inline float* row_ptr(float* plane, const CaContext& c, int32_t y)
{
    return plane + static_cast<size_t>(y) * static_cast<size_t>(c.width);
}

inline const float* row_ptr(const float* plane, const CaContext& c, int32_t y)
{
    return plane + static_cast<size_t>(y) * static_cast<size_t>(c.width);
}

// Goes through memcpy because p is a byte position that need not be aligned for 16 bits. The cast
// keeps the low 16 bits alone, so callers clamp to 65535 first.
inline void store16(unsigned char* p, uint32_t v)
{
    const auto s = static_cast<uint16_t>(v);
    std::memcpy(p, &s, 2);
}

// Catmull-Rom as a cubic in t: c0 + t (c1 + t (c2 + t c3)).
struct Cubic {
    // Coefficients fixed once per set of four points, so that many fractions t can be evaluated
    // with three multiplications each.
    float c0, c1, c2, c3;
    float at(float t) const { return c0 + t * (c1 + t * (c2 + t * c3)); }
};

// The curve passes through p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the slopes. Evenly
// spaced points stay a line: 0, 1, 2, 3 give c0 = 1, c1 = 1, c2 = c3 = 0, so t = 0.5 reads 1.5.
inline Cubic catmull_rom_cubic(float p0, float p1, float p2, float p3)
{
    return Cubic{p1, 0.5f * (p2 - p0), p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3,
                 0.5f * (p3 - p0) + 1.5f * (p1 - p2)};
}

// The four Catmull-Rom weights of a fraction t.
inline void catmull_rom_weights(float t, float w[4])
{
    // The weights sum to 1 for every t, so a flat area keeps its value. At t = 0.5 they are
    // -0.0625, 0.5625, 0.5625, -0.0625: the outer two are negative, and a result can overshoot the
    // samples around it.
    const float t2 = t * t;
    const float t3 = t2 * t;
    w[0] = 0.5f * (-t3 + 2.0f * t2 - t);
    w[1] = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
    w[2] = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
    w[3] = 0.5f * (t3 - t2);
}

// Plane read at (ix + fx, iy + fy) with ix - 1 .. ix + 2 and iy - 1 .. iy + 2
// inside the plane.
inline float interpolate_inside(const float* plane, int64_t width, int32_t ix, int32_t iy, float fx, float fy)
{
    float wx[4];
    float wy[4];
    catmull_rom_weights(fx, wx);
    catmull_rom_weights(fy, wy);
    // Starts at the upper left of the 4 x 4 block, one pixel before (ix, iy) both ways, and steps
    // down a row per turn. No index is checked here; callers test 1 <= ix <= width - 3, and the
    // same for iy, before the call.
    const float* p = plane + (static_cast<int64_t>(iy) - 1) * width + ix - 1;
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k, p += width)
        sum += wy[k] * (wx[0] * p[0] + wx[1] * p[1] + wx[2] * p[2] + wx[3] * p[3]);
    return sum;
}

// A position as a whole pixel index, truncated; positions far outside (or
// not numbers) become a far index on the negative side.
inline int32_t whole_pixel(float v)
{
    // Written as a negated comparison so that a NaN, for which every comparison is false, takes
    // this branch too. The far negative index then fails the callers' inside tests.
    if (!(v > -1e9f))
        return -1000000000;
    // The bound keeps the conversion within int32_t, even for infinity. Truncation goes toward
    // zero: -0.4 becomes 0 and -1.7 becomes -1, so a position just left of the plane counts as
    // pixel 0.
    return static_cast<int32_t>(std::min(v, 1e9f));
}

// Padded grid value: component (0 dx, 1 dy) of point (col, row), indices
// -1 .. 11.
inline float padded_at(const float* padded, int32_t col, int32_t row, int comp)
{
    // Points lie row by row with dx and dy interleaved, and the + 1 shifts index -1 to the start
    // of the storage. Nothing is checked, so col and row must stay within -1 .. 11.
    return padded[2 * ((row + 1) * kCaPaddedSide + (col + 1)) + comp];
}

// The four cubics of one cell: dx along y at columns i and i + 1, dy along x
// at rows j and j + 1.
struct CellCubics {
    // Each component is cubic along one axis and linear across the other, so a cell needs just
    // these four curves for all its pixels.
    Cubic dxLeft, dxRight, dyTop, dyBottom;
};

// Reads the points from i - 1 to i + 2 and j - 1 to j + 2, so i and j may run from 0 to 9 on the
// padded grid. Callers keep the result while they stay in one cell, as building it costs far more
// than evaluating it.
inline CellCubics cell_cubics(const float* padded, int32_t i, int32_t j)
{
    auto alongY = [&](int32_t col) {
        return catmull_rom_cubic(padded_at(padded, col, j - 1, 0), padded_at(padded, col, j, 0),
                                 padded_at(padded, col, j + 1, 0), padded_at(padded, col, j + 2, 0));
    };
    auto alongX = [&](int32_t row) {
        return catmull_rom_cubic(padded_at(padded, i - 1, row, 1), padded_at(padded, i, row, 1),
                                 padded_at(padded, i + 1, row, 1), padded_at(padded, i + 2, row, 1));
    };
    return CellCubics{alongY(i), alongY(i + 1), alongX(j), alongX(j + 1)};
}

inline void cell_displacement(const CellCubics& k, float fx, float fy, float* dx, float* dy)
{
    *dx = (1.0f - fx) * k.dxLeft.at(fy) + fx * k.dxRight.at(fy);
    *dy = (1.0f - fy) * k.dyTop.at(fx) + fy * k.dyBottom.at(fx);
}

// Per-cell sampling decision.
struct CellPlan {
    int32_t step;     // grid step L
    bool byValue;     // take positions whose F^2 reaches minSquare
    float minSquare;
};

} // namespace

// ---------------------------------------------------------------------------
// Small public bands

float catmull_rom_1d(float p0, float p1, float p2, float p3, float t)
{
    return catmull_rom_cubic(p0, p1, p2, p3).at(t);
}

// Reads the plane at a fractional position, as if its border pixels went on for ever outside. A
// missing or empty plane, or a position that is not finite, reads as 0.
float catmull_rom_2d(const float* plane, int32_t width, int32_t height, float x, float y)
{
    if (plane == nullptr || width < 1 || height < 1 || !std::isfinite(x) || !std::isfinite(y))
        return 0.0f;
    const int32_t ix = whole_pixel(x);
    const int32_t iy = whole_pixel(y);
    const float fx = x - static_cast<float>(ix);
    const float fy = y - static_cast<float>(iy);
    // The cubic needs one pixel before and two after, so ix + 2 must not pass width - 1. Other
    // positions take the slower road below, which clamps each index.
    if (ix >= 1 && ix <= width - 3 && iy >= 1 && iy <= height - 3)
        return interpolate_inside(plane, width, ix, iy, fx, fy);
    float wx[4];
    float wy[4];
    catmull_rom_weights(fx, wx);
    catmull_rom_weights(fy, wy);
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        // Clamping repeats the border: at iy = 0 the rows asked for are -1, 0, 1, 2 and those read
        // are 0, 0, 1, 2. The 64-bit index also keeps yy * width from overflowing.
        const int64_t yy = std::clamp<int64_t>(int64_t{iy} - 1 + k, 0, height - 1);
        float row = 0.0f;
        for (int m = 0; m < 4; ++m) {
            const int64_t xx = std::clamp<int64_t>(int64_t{ix} - 1 + m, 0, width - 1);
            row += wx[m] * plane[yy * width + xx];
        }
        sum += wy[k] * row;
    }
    return sum;
}

void log_histogram_clear(int32_t* histogram)
{
    std::fill(histogram, histogram + kLogHistogramBins, 0);
}

// Bins are logarithmic, 64 to each factor of e, and rounded to the nearest: x = 0 lands in bin 0,
// and x = 1 gives 64 ln 2 + 0.5 = 44.86, bin 44. The sign is dropped, and the remainder keeps the
// write inside the histogram.
void log_histogram_add(int32_t* histogram, float x)
{
    const double v = 64.0 * std::log(std::fabs(static_cast<double>(x)) + 1.0) + 0.5;
    // Beyond any float the logarithm stays below 5700; a NaN counts in bin 0.
    const auto bin = v > 0.0 ? static_cast<int64_t>(v) : int64_t{0};
    ++histogram[bin % kLogHistogramBins];
}

// Counts down from the strongest bin and returns the first whose inclusion exceeds the budget, so
// the bins above it hold at most the budget. With counts 4, 5, 3 from the top and a budget of 10,
// the sums run 4, 9, 12: the third bin is returned, with 9 above it. When everything fits, the
// answer is -1.
int32_t log_histogram_threshold(const int32_t* histogram, int64_t budget)
{
    int64_t run = 0;
    for (int32_t b = kLogHistogramBins - 1; b >= 0; --b) {
        run += histogram[b];
        if (run > budget)
            return b;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Steps

void extract_channel_plane(const CaContext& c, int32_t rowBytes, int32_t bits, const unsigned char* pixels,
                           int32_t channel, const float* exponentTable, float* plane, float* minimum,
                           float* maximum)
{
    const int64_t w = c.width;
    // One entry per band, so bands share no variable while they run. Entries no band writes keep
    // their start values, which cannot win the final minimum or maximum.
    float lows[kMaxEngineThreads];
    float highs[kMaxEngineThreads];
    std::fill(lows, lows + kMaxEngineThreads, 1e10f);
    std::fill(highs, highs + kMaxEngineThreads, 0.0f);
    parallel_for_bands(c.bands, c.height, [&](int band, int32_t first, int32_t end) {
        float lo = 1e10f;
        float hi = 0.0f;
        for (int32_t y = first; y < end; ++y) {
            float* out = row_ptr(plane, c, y);
            if (bits == 32) {
                // A 32-bit row is four runs of w bytes: the three channels' mantissas, then the
                // exponents they share. Such rows are packed, so rowBytes is not used for them.
                const unsigned char* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
                const unsigned char* mant = row + channel * w;
                const unsigned char* expo = row + 3 * w;
                for (int64_t x = 0; x < w; ++x) {
                    const float v = static_cast<float>(mant[x]) * exponentTable[expo[x]];
                    out[x] = v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            } else {
                const unsigned char* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(rowBytes);
                for (int64_t x = 0; x < w; ++x) {
                    // Samples of 8 and 16 bits are interleaved three to a pixel. Their range is
                    // not gathered here: the minimum then comes back as 1e10 and the maximum as 0,
                    // so only a 32-bit caller may use them.
                    const int64_t s = 3 * x + channel;
                    out[x] = static_cast<float>(bits == 16 ? load_sample<uint16_t>(row, static_cast<size_t>(s)) : row[s]);
                }
            }
        }
        lows[band] = lo;
        highs[band] = hi;
    });
    if (minimum != nullptr)
        *minimum = *std::min_element(lows, lows + kMaxEngineThreads);
    if (maximum != nullptr)
        *maximum = *std::max_element(highs, highs + kMaxEngineThreads);
}

void tone_compress(const CaContext& c, const ToneScale& tone, float* plane)
{
    // The exponent is 2^(-bits/8): 0.5 for 8 bits, a square root, and 0.25 for 16 bits, a fourth
    // root. Either way the largest sample lands just below 16 (255 gives 15.97), so kDarkTone
    // means the same tone on both scales.
    const double root = std::exp2(-static_cast<double>(tone.bits) / 8.0);
    parallel_for_bands(c.bands, c.height, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            float* p = row_ptr(plane, c, y);
            for (int32_t x = 0; x < c.width; ++x) {
                const float v = p[x];
                if (tone.bits != 32) {
                    p[x] = v > 0.0f ? static_cast<float>(std::pow(static_cast<double>(v), root)) : 0.0f;
                    continue;
                }
                // Green's minimum and scale serve red and blue as well, so the channels stay
                // comparable. Their values may then fall outside green's range: below it they
                // become 0, above it kToneTop.
                const float f = (v - tone.greenMin) * tone.scale;
                if (f > 65535.0f)
                    p[x] = kToneTop;
                else if (f >= 0.0f)
                    p[x] = kToneTop * static_cast<float>(std::pow(
                                          static_cast<double>(f * 65537.0f / 4294967296.0f), 0.11363637));
                else
                    p[x] = 0.0f;
            }
        }
    });
}

// Blurs in place with three passes of a 3 x 3 box, each made of a running sum along rows and one
// along columns. Both sums read pixel 1 of a row or column at the start, so the plane must be at
// least two pixels each way.
void triple_box_blur(const CaContext& c, float* plane)
{
    const int64_t w = c.width;
    const int32_t h = c.height;
    float highs[kMaxEngineThreads] = {};
    parallel_for_bands(c.bands, h, [&](int band, int32_t first, int32_t end) {
        float hi = 0.0f;
        for (int32_t y = first; y < end; ++y) {
            float* p = row_ptr(plane, c, y);
            for (int64_t x = 0; x < w; ++x) {
                // The passes add and never divide: each multiplies a flat area by 9, and 9 x 9 x 9
                // = 729 is taken out here once. The largest magnitude found alongside sets the
                // size of the bias.
                p[x] /= 729.0f;
                hi = std::max(hi, std::fabs(p[x]));
            }
        }
        highs[band] = hi;
    });
    // A small start keeps every sum away from exact zero in flat black
    // areas, so the gradient's square never lands among the denormals.
    const float bias = 1e-6f * *std::max_element(highs, highs + kMaxEngineThreads);

    const int32_t blocks = static_cast<int32_t>((w + kColumnBlock - 1) / kColumnBlock);
    for (int pass = 0; pass < 3; ++pass) {
        parallel_for_bands(c.bands, h, [&](int band, int32_t first, int32_t end) {
            float* line = c.rows + static_cast<size_t>(band) * static_cast<size_t>(w);
            for (int32_t y = first; y < end; ++y) {
                float* p = row_ptr(plane, c, y);
                // The row is copied because the sums overwrite it in place, while the window still
                // needs the original pixel two places back. Each band has a line of its own in
                // c.rows.
                std::memcpy(line, p, static_cast<size_t>(w) * sizeof(float));
                // The window at x = 0 covers pixels -1, 0 and 1, with pixel 0 standing in for -1.
                // Later steps add the pixel entering and drop the one leaving: at x = 1, line[2]
                // comes in and one of the two line[0] goes out. The bias stays in the running sum
                // to the end of the row.
                float s = bias + line[0] + line[0] + line[1];
                p[0] = s;
                for (int64_t x = 1; x < w; ++x) {
                    s += line[std::min(x + 1, w - 1)] - line[std::max<int64_t>(x - 2, 0)];
                    p[x] = s;
                }
            }
        });
        // Work is shared out by blocks of columns here, and each band copies its block into its
        // own buffer before writing. Rows must be finished over the full height first, since every
        // column crosses all the row bands.
        parallel_for_bands(c.bands, blocks, [&](int band, int32_t first, int32_t end) {
            float* buffer = c.columns + static_cast<size_t>(band) * static_cast<size_t>(h) * kColumnBlock;
            for (int32_t b = first; b < end; ++b) {
                const int64_t x0 = int64_t{b} * kColumnBlock;
                // The last block may be narrower: with w = 100 there are 7 blocks, and the last
                // starts at column 96 and holds 4.
                const auto span = static_cast<int32_t>(std::min<int64_t>(kColumnBlock, w - x0));
                for (int32_t y = 0; y < h; ++y)
                    std::memcpy(buffer + static_cast<size_t>(y) * kColumnBlock, row_ptr(plane, c, y) + x0,
                                static_cast<size_t>(span) * sizeof(float));
                float s[kColumnBlock];
                for (int32_t i = 0; i < span; ++i)
                    s[i] = bias + buffer[i] + buffer[i] + buffer[kColumnBlock + i];
                for (int32_t y = 0; y < h; ++y) {
                    float* out = row_ptr(plane, c, y) + x0;
                    if (y > 0) {
                        const float* add = buffer + static_cast<size_t>(std::min(y + 1, h - 1)) * kColumnBlock;
                        const float* take = buffer + static_cast<size_t>(std::max(y - 2, 0)) * kColumnBlock;
                        for (int32_t i = 0; i < span; ++i)
                            s[i] += add[i] - take[i];
                    }
                    std::memcpy(out, s, static_cast<size_t>(span) * sizeof(float));
                }
            }
        });
    }
}

// Writes the edge strength of a blurred plane and returns the sum of its squares. The border
// pixels have no full neighbourhood and are set to 0, which also clears whatever the reused plane
// held there.
double sobel_magnitude_masked(const CaContext& c, const float* blurred, float* gradient)
{
    const int32_t w = c.width;
    const int32_t h = c.height;
    // One energy sum per row, added up in row order afterwards.
    double* rowEnergy = c.energies;
    parallel_for_bands(c.bands, h, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            float* g = row_ptr(gradient, c, y);
            double energy = 0.0;
            if (y == 0 || y == h - 1) {
                std::fill(g, g + w, 0.0f);
                rowEnergy[y] = 0.0;
                continue;
            }
            const float* up = row_ptr(blurred, c, y - 1);
            const float* mid = row_ptr(blurred, c, y);
            const float* down = row_ptr(blurred, c, y + 1);
            g[0] = 0.0f;
            g[w - 1] = 0.0f;
            for (int32_t x = 1; x < w - 1; ++x) {
                const float tl = up[x - 1], t = up[x], tr = up[x + 1];
                const float l = mid[x - 1], r = mid[x + 1];
                const float bl = down[x - 1], b = down[x], br = down[x + 1];
                float v = 0.0f;
                // One dark neighbour is enough to drop the edge. The centre pixel is not tested,
                // as it takes no part in either difference.
                if (tl > kDarkTone && t > kDarkTone && tr > kDarkTone && l > kDarkTone && r > kDarkTone &&
                    bl > kDarkTone && b > kDarkTone && br > kDarkTone) {
                    // A vertical edge from tone 8 to tone 10 gives gx = 2 + 2 x 2 + 2 = 8 and gy =
                    // 0, so a strength of 8.
                    const float gx = (tr - tl) + 2.0f * (r - l) + (br - bl);
                    const float gy = (bl - tl) + 2.0f * (b - t) + (br - tr);
                    const float m2 = gx * gx + gy * gy;
                    // Squares too small for a normal float are left at 0, which keeps denormals
                    // out of the later products.
                    if (m2 >= FLT_MIN)
                        v = std::sqrt(m2);
                }
                g[x] = v;
                energy += static_cast<double>(v * v);
            }
            rowEnergy[y] = energy;
        }
    });
    // The small start keeps the energy above 0, because callers divide by its square root; a plane
    // without edges would otherwise divide by zero. Adding the rows in order gives the same total
    // for any number of bands.
    double energy = 1e-10;
    for (int32_t y = 0; y < h; ++y)
        energy += rowEnergy[y];
    return energy;
}

// Multiplies the outermost pixels by 0 and the next ring by 0.5, so the edge strength does not
// stop abruptly at the frame. The two directions multiply: pixel (1, 1) keeps 0.25 of its value.
void taper_borders(const CaContext& c, float* plane)
{
    const int32_t w = c.width;
    const int32_t h = c.height;
    auto ramp = [](int32_t i, int32_t n) {
        const int32_t d = std::min(i, n - 1 - i);
        return d <= 0 ? 0.0f : (d == 1 ? 0.5f : 1.0f);
    };
    for (int32_t y = 0; y < h; ++y) {
        float* p = row_ptr(plane, c, y);
        const float ry = ramp(y, h);
        // Rows in full weight change at their two ends alone, so just four pixels are touched.
        if (ry == 1.0f) {
            p[0] *= 0.0f;
            p[1] *= 0.5f;
            p[w - 2] *= 0.5f;
            p[w - 1] *= 0.0f;
            continue;
        }
        for (int32_t x = 0; x < w; ++x)
            p[x] *= ry * ramp(x, w);
    }
}

// Picks the points of green's edge plane that stand for the picture in the scoring, spread over
// cells so that one busy area cannot take all the room. flags needs one byte per pixel and samples
// room for kCaMaxSamples. Samples are stored cell after cell, which score_displacement_candidates
// relies on for its speed.
int32_t select_gradient_samples(const CaContext& c, const float* gradient, uint8_t* flags, GradientSamples& samples)
{
    samples.count = 0;
    if (c.width < 10 || c.height < 10)
        return 0;
    std::memset(flags, 0, plane_size(c));
    const int64_t limit = std::min<int64_t>(int64_t{c.width} * c.height, kCaMaxSamples);
    const int32_t cw = std::max(c.cw, 1);
    const int32_t ch = std::max(c.ch, 1);
    // The limit is split evenly over the cells after the fifth is taken, and a cell cannot be
    // given more than its own pixels.
    const int64_t budget = std::min<int64_t>(limit / kBudgetShare / (kCaSampleCells * kCaSampleCells),
                                             int64_t{cw} * ch);
    const int64_t crowding = budget / kCrowdingShare;

    // Each cell's plan, cells in parallel (one histogram per thread).
    constexpr int32_t cells = kCaSampleCells * kCaSampleCells;
    CellPlan plans[cells];
    parallel_for_bands(c.bands, cells, [&](int band, int32_t first, int32_t end) {
        int32_t* hist = c.histograms + static_cast<size_t>(band) * kLogHistogramBins;
        for (int32_t cell = first; cell < end; ++cell) {
            const int32_t x0 = (cell % kCaSampleCells) * c.cw;
            const int32_t y0 = (cell / kCaSampleCells) * c.ch;
            float largest = 0.0f;
            for (int32_t y = y0; y < y0 + ch; ++y) {
                const float* f = row_ptr(gradient, c, y) + x0;
                for (int32_t x = 0; x < cw; ++x)
                    largest = std::max(largest, f[x] * f[x]);
            }
            // Brings the cell's strongest square to 2^30, so the histogram spans the same range
            // whatever the contrast: the top value falls at 64 ln(2^30 + 1) + 0.5, bin 1331 before
            // the remainder. An empty cell uses the same factor instead of dividing by zero.
            const float scale = largest > 0.0f ? 1073741824.0f / largest : 1073741824.0f;
            log_histogram_clear(hist);
            for (int32_t y = y0; y < y0 + ch; ++y) {
                const float* f = row_ptr(gradient, c, y) + x0;
                for (int32_t x = 0; x < cw; ++x)
                    log_histogram_add(hist, f[x] * f[x] * scale);
            }
            const int32_t threshold = log_histogram_threshold(hist, budget);
            int64_t above = 0;
            for (int32_t b = threshold + 1; b < kLogHistogramBins; ++b)
                above += hist[b];
            CellPlan plan{1, true, 0.0f};
            // This happens when the threshold bin itself is crowded. In a flat cell larger than
            // the budget all squares share one bin, nothing lies above it, and picking by value
            // could not tell the pixels apart. A budget of 0 makes crowding 0 too, so it does not
            // come here.
            if (above < crowding) {
                // Too few strong points: a regular grid whose step leaves at
                // most the budget.
                plan.byValue = false;
                const int64_t area = int64_t{c.cw} * c.ch;
                // For an area of 10000 and a budget of 1000, the steps 1, 2, 3, 4 leave 10000,
                // 2500, 1111 and 625 points, so the step becomes 4.
                while (budget < area / (int64_t{plan.step} * plan.step))
                    ++plan.step;
            } else {
                // Turns the first bin above the threshold back into a square, undoing the
                // logarithm and then the scale. A threshold of -1 gives exp(0) - 1 = 0, a bar that
                // a square of 0 still reaches.
                plan.minSquare = static_cast<float>(
                    (std::exp(static_cast<double>(threshold + 1) / 64.0) - 1.0) / static_cast<double>(scale));
            }
            plans[cell] = plan;
        }
    });

    // Taking, cell by cell in order, until the limit is near.
    const int64_t stopAbove = limit - 5;
    auto take = [&](int32_t x, int32_t y, int32_t cellX, int32_t cellY) {
        if (x < 0 || y < 0 || x >= c.width || y >= c.height)
            return;
        uint8_t& flag = flags[static_cast<size_t>(y) * static_cast<size_t>(c.width) + static_cast<size_t>(x)];
        // Neighbouring points share pixels, so the flag keeps each pixel from being counted twice.
        if (flag != 0)
            return;
        flag = 1;
        const int32_t n = samples.count++;
        samples.value[n] = row_ptr(gradient, c, y)[x];
        // The offset is taken from the cell of the chosen point. Start and end columns leave a
        // pixel of room at inner cell borders, so it is never negative and at most cw - 1, or
        // 65535 at the largest side, which just fits 16 bits.
        samples.dx[n] = static_cast<uint16_t>(x - cellX * c.cw);
        samples.dy[n] = static_cast<uint16_t>(y - cellY * c.ch);
        samples.cellX[n] = static_cast<uint8_t>(cellX);
        samples.cellY[n] = static_cast<uint8_t>(cellY);
    };
    for (int32_t j = 0; j < kCaSampleCells; ++j) {
        // The outer cells lose about an eighth of their size on the picture's side, so the frame
        // gives no samples. For a height of 901, ch is 100: the first cell starts at row 12 and
        // the last ends before its row 87.
        const int32_t yStart = j == 0 ? (c.height - 1) / 72 : 1;
        const int32_t yEnd = j == kCaSampleCells - 1 ? 7 * c.ch / 8 : c.ch - 1;
        for (int32_t i = 0; i < kCaSampleCells; ++i) {
            const int32_t xStart = i == 0 ? (c.width - 1) / 72 : 1;
            const int32_t xEnd = i == kCaSampleCells - 1 ? 7 * c.cw / 8 : c.cw - 1;
            if (yStart >= yEnd || xStart >= xEnd)
                continue;
            const CellPlan& plan = plans[j * kCaSampleCells + i];
            for (int32_t yo = yStart; yo < yEnd; yo += plan.step) {
                for (int32_t xo = xStart; xo < xEnd; xo += plan.step) {
                    const int32_t x = i * c.cw + xo;
                    const int32_t y = j * c.ch + yo;
                    if (plan.byValue) {
                        const float f = row_ptr(gradient, c, y)[x];
                        // The negated test skips a NaN as well as a weak point.
                        if (!(f * f >= plan.minSquare))
                            continue;
                    }
                    take(x, y, i, j);
                    take(x + 1, y, i, j);
                    take(x, y + 1, i, j);
                    take(x - 1, y, i, j);
                    take(x, y - 1, i, j);
                    if (samples.count > stopAbove)
                        return samples.count;
                }
            }
        }
    }
    return samples.count;
}

// Fills the grid with displacements along the line to grid point (5, 5), of length alpha x (rho /
// reach)^beta pixels. A positive alpha points toward that centre, a negative one away from it.
void radial_candidate_grid(const CaContext& c, float alpha, float beta, float* grid)
{
    const double w = c.width;
    const double h = c.height;
    // This is the distance of grid point (0, 0) from the centre, where the length is exactly
    // alpha. In a square picture, point (0, 5) has rho / reach = 0.707, so alpha = 2 and beta = 1
    // give dx = 1.41 and dy = 0.
    const double reach = 5.0 * std::sqrt(w * w + h * h);
    for (int32_t row = 0; row < kCaGridSide; ++row) {
        for (int32_t col = 0; col < kCaGridSide; ++col) {
            const double x = (5.0 - col) * w;
            const double y = (5.0 - row) * h;
            const double rho = std::sqrt(x * x + y * y);
            float* p = grid + 2 * (row * kCaGridSide + col);
            // The centre has no direction, and the division by rho below would be 0 / 0.
            if (rho == 0.0) {
                p[0] = 0.0f;
                p[1] = 0.0f;
                continue;
            }
            const double amp = static_cast<double>(alpha) * std::pow(rho / reach, static_cast<double>(beta));
            p[0] = static_cast<float>(amp * x / rho);
            p[1] = static_cast<float>(amp * y / rho);
        }
    }
}

// Adds one point before the grid and two after it on each axis, continued in a straight line:
// values 3 and 5 at points 0 and 1 give 1 at point -1. Two are needed after it because the
// remainder pixels past grid point 9 use cell 9, whose cubics reach point 11.
void pad_displacement_grid(const float* grid, float* padded)
{
    auto at = [padded](int32_t col, int32_t row, int comp) -> float& {
        return padded[2 * ((row + 1) * kCaPaddedSide + (col + 1)) + comp];
    };
    for (int32_t row = 0; row < kCaGridSide; ++row)
        for (int32_t col = 0; col < kCaGridSide; ++col)
            for (int comp = 0; comp < 2; ++comp)
                at(col, row, comp) = grid[2 * (row * kCaGridSide + col) + comp];
    for (int comp = 0; comp < 2; ++comp) {
        for (int32_t row = 0; row < kCaGridSide; ++row) {
            at(-1, row, comp) = 2.0f * at(0, row, comp) - at(1, row, comp);
            at(10, row, comp) = 2.0f * at(9, row, comp) - at(8, row, comp);
            at(11, row, comp) = 2.0f * at(10, row, comp) - at(9, row, comp);
        }
        // Runs over the side columns just filled, so the corners get values too. That is why the
        // columns must be extended before the rows, and point 10 before point 11.
        for (int32_t col = -1; col <= 11; ++col) {
            at(col, -1, comp) = 2.0f * at(col, 0, comp) - at(col, 1, comp);
            at(col, 10, comp) = 2.0f * at(col, 9, comp) - at(col, 8, comp);
            at(col, 11, comp) = 2.0f * at(col, 10, comp) - at(col, 9, comp);
        }
    }
}

void displacement_at(const float* padded, int32_t i, int32_t j, float fx, float fy, float* dx, float* dy)
{
    cell_displacement(cell_cubics(padded, i, j), fx, fy, dx, dy);
}

// Gives each candidate the negated sum of green's sample values times the other channel's edge
// strength at the displaced position, so the best match has the lowest score. count must be from 1
// to kCaCandidates, and padded holds one block of kCaPaddedFloats per candidate.
void score_displacement_candidates(const CaContext& c, const GradientSamples& samples, const float* gradient,
                                   const float* padded, int32_t count, float* scores)
{
    const float inverseCw = 1.0f / static_cast<float>(std::max(c.cw, 1));
    const float inverseCh = 1.0f / static_cast<float>(std::max(c.ch, 1));
    // Candidates are shared out in even runs (39 over 8 threads: runs of 5,
    // not seven runs of 4 and one of 11), every run walking all samples in
    // order: each score is the same sum whatever the thread count.
    const int32_t bands = std::clamp(c.bands, 1, std::max(count, 1));
    // Rounded up, then the number of runs is worked out again from it: 39 candidates over 8 bands
    // give runs of 5, so seven of 5 and a last one of 4.
    const int32_t run = (count + bands - 1) / bands;
    const int32_t runs = (count + run - 1) / run;
    parallel_for_bands(runs, runs, [&](int32_t firstRun, int32_t endRun) {
        const int32_t first = firstRun * run;
        const int32_t end = std::min(count, endRun * run);
        CellCubics cubics[kCaCandidates];
        for (int32_t k = first; k < end; ++k)
            scores[k] = 0.0f;
        int32_t cellX = -1;
        int32_t cellY = -1;
        for (int32_t s = 0; s < samples.count; ++s) {
            // Samples come grouped by cell, so the cubics are rebuilt only when the cell changes.
            // The start value -1 matches no cell and forces the first build.
            if (samples.cellX[s] != cellX || samples.cellY[s] != cellY) {
                cellX = samples.cellX[s];
                cellY = samples.cellY[s];
                for (int32_t k = first; k < end; ++k)
                    cubics[k] = cell_cubics(padded + static_cast<size_t>(k) * kCaPaddedFloats, cellX, cellY);
            }
            const float fx = static_cast<float>(samples.dx[s]) * inverseCw;
            const float fy = static_cast<float>(samples.dy[s]) * inverseCh;
            const float x = static_cast<float>(cellX * c.cw + samples.dx[s]);
            const float y = static_cast<float>(cellY * c.ch + samples.dy[s]);
            const float value = samples.value[s];
            for (int32_t k = first; k < end; ++k) {
                float dx = 0.0f;
                float dy = 0.0f;
                cell_displacement(cubics[k], fx, fy, &dx, &dy);
                // The displacement leads from a point of green to where the other channel shows
                // the same detail. warp_plane_by_grid reads with the same sign, so a fitted grid
                // serves there without being inverted.
                const float px = x + dx;
                const float py = y + dy;
                const int32_t ix = whole_pixel(px);
                const int32_t iy = whole_pixel(py);
                // A candidate that moves a sample out of the interior gains nothing from it, which
                // is why the samples keep away from the frame.
                if (ix < 1 || ix > c.width - 3 || iy < 1 || iy > c.height - 3)
                    continue;
                scores[k] -= value * interpolate_inside(gradient, c.width, ix, iy, px - static_cast<float>(ix),
                                                        py - static_cast<float>(iy));
            }
        }
    });
}

// Searches in two rounds, coarse and then fine around the winner, instead of trying all fine steps
// at once. The second round can leave the first one's range by its own reach: alpha ends within
// -7.2 .. 7.2 and beta within 0.625 .. 1.375.
RadialModel search_radial_model(const CaContext& c, const GradientSamples& samples, const float* gradient)
{
    float grid[kCaGridFloats];
    float padded[kCaCandidates * kCaPaddedFloats];
    float alphas[kCaCandidates];
    float betas[kCaCandidates];
    float scores[kCaCandidates];
    float beta = 1.0f;
    float alpha = 0.0f;
    // Round 1: beta 0.75, 1, 1.25 by alpha -6 .. 6 pixels; round 2 the
    // neighbourhood of the winner in steps of 0.125 and 0.2.
    const float betaStep[2] = {0.25f, 0.125f};
    const float alphaStep[2] = {1.0f, 0.2f};
    for (int round = 0; round < 2; ++round) {
        for (int32_t n = 0; n < kCaCandidates; ++n) {
            // n counts 3 betas by 13 alphas: n = 0 is the lowest of both, and n = 19 (19 / 13 = 1,
            // 19 % 13 = 6) is the middle, the previous winner itself.
            betas[n] = beta + static_cast<float>(n / 13 - 1) * betaStep[round];
            alphas[n] = alpha + static_cast<float>(n % 13 - 6) * alphaStep[round];
            radial_candidate_grid(c, alphas[n], betas[n], grid);
            pad_displacement_grid(grid, padded + static_cast<size_t>(n) * kCaPaddedFloats);
        }
        score_displacement_candidates(c, samples, gradient, padded, kCaCandidates, scores);
        int32_t best = 0;
        // The strict comparison keeps the first of equal scores, so the outcome does not depend on
        // the threads.
        for (int32_t n = 1; n < kCaCandidates; ++n)
            if (scores[n] < scores[best])
                best = n;
        beta = betas[best];
        alpha = alphas[best];
    }
    RadialModel model{};
    model.beta = beta;
    model.alpha = alpha;
    // The local grid still holds the last candidate tried, so the winner's is built anew.
    radial_candidate_grid(c, alpha, beta, model.grid);
    return model;
}

// Fits one channel against green, overwriting channel and gradient. The first call also turns
// green into its blurred tones and fills samples; a later call leaves green alone and needs those
// samples unchanged, with the same tone scale.
RadialModel fit_channel_displacement(const CaContext& c, const ToneScale& tone, bool firstCall, float* green,
                                     float* channel, float* gradient, uint8_t* flags, GradientSamples& samples)
{
    const double area = static_cast<double>(c.width) * static_cast<double>(c.height);
    if (firstCall) {
        tone_compress(c, tone, green);
        triple_box_blur(c, green);
        const double energy = sobel_magnitude_masked(c, green, gradient);
        taper_borders(c, gradient);
        // Copies the edge strengths into samples.value, so the gradient plane is free for the
        // other channel right after.
        select_gradient_samples(c, gradient, flags, samples);
        // Scales the edge strengths so that their squares, before the taper, sum to area x area. A
        // faint channel and a strong one then score on the same scale. For an area of 10000 and an
        // energy of 40000 the factor is 50.
        const auto norm = static_cast<float>(area / std::sqrt(energy));
        for (int32_t s = 0; s < samples.count; ++s)
            samples.value[s] *= norm;
    }
    tone_compress(c, tone, channel);
    triple_box_blur(c, channel);
    const double energy = sobel_magnitude_masked(c, channel, gradient);
    taper_borders(c, gradient);
    const auto norm = static_cast<float>(area / std::sqrt(energy));
    parallel_for_bands(c.bands, c.height, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            float* g = row_ptr(gradient, c, y);
            for (int32_t x = 0; x < c.width; ++x)
                g[x] *= norm;
        }
    });
    return search_radial_model(c, samples, gradient);
}

// Builds each output pixel by reading the plane at its own position plus the grid's displacement
// there. smoothed is the frame's averaged ring from resample_with_displacement, used for positions
// off the plane. out must not be the plane itself, since pixels already written would be read
// again.
void warp_plane_by_grid(const CaContext& c, const float* plane, const float* padded, const float* smoothed,
                        float* out)
{
    const int32_t w = c.width;
    const int32_t h = c.height;
    const float* top = smoothed;
    const float* right = smoothed + w;
    const float* bottom = smoothed + w + h;    // right to left
    const float* left = smoothed + 2 * w + h;  // bottom to top
    const int32_t cw = std::max(c.cw, 1);
    const int32_t ch = std::max(c.ch, 1);
    const float inverseCw = 1.0f / static_cast<float>(cw);
    const float inverseCh = 1.0f / static_cast<float>(ch);
    const int32_t lastCell = kCaGridSide - 1;
    parallel_for_bands(c.bands, h, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            // The grid's last point lies at 9 x ch, and the rows from there on belong to cell 9.
            // For a height of 105, ch is 11 and rows 99 to 104 run from fy 0 to 5/11.
            const int32_t j = std::min(y / ch, lastCell);
            const float fy = static_cast<float>(y - j * ch) * inverseCh;
            float* o = row_ptr(out, c, y);
            int32_t cell = -1;
            CellCubics cubics{};
            for (int32_t x = 0; x < w; ++x) {
                const int32_t i = std::min(x / cw, lastCell);
                if (i != cell) {
                    cell = i;
                    cubics = cell_cubics(padded, i, j);
                }
                const float fx = static_cast<float>(x - i * cw) * inverseCw;
                float dx = 0.0f;
                float dy = 0.0f;
                cell_displacement(cubics, fx, fy, &dx, &dy);
                const float px = static_cast<float>(x) + dx;
                const float py = static_cast<float>(y) + dy;
                const int32_t ix = whole_pixel(px);
                const int32_t iy = whole_pixel(py);
                if (ix >= 1 && ix <= w - 3 && iy >= 1 && iy <= h - 3) {
                    o[x] = interpolate_inside(plane, w, ix, iy, px - static_cast<float>(ix), py - static_cast<float>(iy));
                    continue;
                }
                const int32_t cx = std::max(ix, 0);
                const int32_t cy = std::max(iy, 0);
                // The order of the tests keeps the indices in range: once bottom and right are
                // ruled out, cx is below w for the top run, and once the top is too, cy is a real
                // row for the left run. Positions inside but too near the frame for the cubic take
                // the nearest pixel toward zero.
                if (iy >= h)
                    o[x] = bottom[w - 1 - std::min(cx, w - 1)];
                else if (ix >= w)
                    o[x] = right[std::min(cy, h - 1)];
                else if (iy < 0)
                    o[x] = top[cx];
                else if (ix < 0)
                    o[x] = left[h - 1 - cy];
                else
                    o[x] = row_ptr(plane, c, iy)[ix];
            }
        }
    });
}

void resample_with_displacement(const CaContext& c, const float* plane, const float* grid, float* perimeter,
                                float* out)
{
    const int32_t w = c.width;
    const int32_t h = c.height;
    // perimeter must hold twice this many floats: the ring as read, then its averages. The ring
    // goes clockwise from the upper left, and each corner appears in two sides.
    const int32_t length = 2 * (w + h);
    float* ring = perimeter;
    float* smoothed = perimeter + length;
    int32_t at = 0;
    for (int32_t x = 0; x < w; ++x)
        ring[at++] = row_ptr(plane, c, 0)[x];
    for (int32_t y = 0; y < h; ++y)
        ring[at++] = row_ptr(plane, c, y)[w - 1];
    for (int32_t x = w - 1; x >= 0; --x)
        ring[at++] = row_ptr(plane, c, h - 1)[x];
    for (int32_t y = h - 1; y >= 0; --y)
        ring[at++] = row_ptr(plane, c, y)[0];
    int32_t bitsOfLength = 0;
    while ((int64_t{1} << (bitsOfLength + 1)) <= length)
        ++bitsOfLength;
    // Short rings use 6, which makes the averaging span at least 4.
    if (bitsOfLength < 7)
        bitsOfLength = 6;
    // The span is between a 32nd and a 16th of the ring for longer rings. A 1000 x 1000 plane has
    // a ring of 4000, so bitsOfLength is 11 and the span 128.
    const int32_t span = int32_t{1} << (bitsOfLength - 4);
    for (int32_t p = 0; p < length; ++p) {
        float sum = 0.0f;
        for (int32_t q = p - span / 2; q < p + span / 2; ++q)
            sum += ring[((q % length) + length) % length];
        smoothed[p] = sum / static_cast<float>(span);
    }
    float padded[kCaPaddedFloats];
    pad_displacement_grid(grid, padded);
    warp_plane_by_grid(c, plane, padded, smoothed, out);
}

void store_channel_plane(const CaContext& c, int32_t rowBytes, int32_t bits, const float* plane, int32_t channel,
                         const float* exponentTable, const unsigned char* pixels, void* out)
{
    const int64_t w = c.width;
    auto* bytes = static_cast<unsigned char*>(out);
    // Rounds to the nearest and holds the result within 0 .. top, which the cubic's overshoot
    // makes necessary. The negated test sends a NaN to 0.
    auto rounded = [](float v, float top) -> uint32_t {
        const float r = v + 0.5f;
        if (!(r > 0.0f))
            return 0;
        if (r >= top)
            return static_cast<uint32_t>(top);
        return static_cast<uint32_t>(r);
    };
    parallel_for_bands(c.bands, c.height, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            const float* p = row_ptr(plane, c, y);
            if (bits == 32) {
                unsigned char* row = bytes + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
                const unsigned char* expo = pixels + static_cast<size_t>(y) * static_cast<size_t>(4 * w) + 3 * w;
                for (int64_t x = 0; x < w; ++x) {
                    // Divides by the same table entry that extract_channel_plane multiplied with,
                    // taken from the source's exponent. The exponent is shared with green and
                    // stays as it was, so a value too large for it stops at a mantissa of 255.
                    const float unit = exponentTable[expo[x]];
                    row[channel * w + x] = unit == 0.0f ? 0 : static_cast<unsigned char>(rounded(p[x] / unit, 255.0f));
                }
            } else {
                unsigned char* row = bytes + static_cast<size_t>(y) * static_cast<size_t>(rowBytes);
                for (int64_t x = 0; x < w; ++x) {
                    const int64_t s = 3 * x + channel;
                    if (bits == 16)
                        store16(row + 2 * s, rounded(p[x], 65535.0f));
                    else
                        row[s] = static_cast<unsigned char>(rounded(p[x], 255.0f));
                }
            }
        }
    });
}

// ---------------------------------------------------------------------------
// The routine

int32_t reduce_chromatic_aberration(int32_t width, int32_t height, int32_t rowBytes, int32_t bits, int32_t* work,
                                    const unsigned char* pixels, int32_t mode, void* out)
{
    return reduce_chromatic_aberration_threaded(engine_processor_count(), width, height, rowBytes, bits, work,
                                                pixels, mode, out);
}

// Returns 1 when out is written, 0 for input it does not handle and -4 when scratch memory is
// lacking; out is untouched in the last two cases. Mode 0 writes the corrected picture in the
// layout of the input, mode 1 a 16-bit RGB map of the samples, 6 bytes a pixel.
int32_t reduce_chromatic_aberration_threaded(int32_t nThreads, int32_t width, int32_t height, int32_t rowBytes,
                                             int32_t bits, int32_t* work, const unsigned char* pixels,
                                             int32_t mode, void* out)
{
    // Input the routine does not handle changes nothing.
    if (width < 10 || height < 10 || width > kMaxSide || height > kMaxSide || pixels == nullptr ||
        out == nullptr || (mode != 0 && mode != 1) || (bits != 8 && bits != 16 && bits != 32))
        return 0;
    // Each row must hold its 3 samples a pixel. The 32-bit layout is packed and does not use
    // rowBytes.
    if (bits != 32 && int64_t{rowBytes} < int64_t{width} * 3 * (bits / 8))
        return 0;
    const std::optional<size_t> imageBytes =
        bits == 32 ? checked_size_product({width, height, 4}) : checked_size_product({rowBytes, height});
    const std::optional<size_t> planeBytes = checked_size_product({width, height, int64_t{sizeof(float)}, 4});
    // Sizes are proven to fit before any product is used for an allocation or an offset; the 6 is
    // mode 1's bytes per pixel.
    if (!imageBytes || !planeBytes || !checked_size_product({width, height, 6}))
        return 0;

    CaContext c{};
    c.width = width;
    c.height = height;
    // Ten grid points span nine cells: a width of 100 gives cells of 11 pixels, with points at 0,
    // 11 .. 99. The smallest side of 10 still gives 1.
    c.cw = (width - 1) / 9;
    c.ch = (height - 1) / 9;
    c.bands = engine_thread_count(clamp_engine_threads(nThreads), height, width);
    const size_t plane = plane_size(c);

    // Scratch, all of it before anything is written.
    Scratch<float> ownPlanes;
    Scratch<uint8_t> ownFlags;
    float* planes = nullptr;
    uint8_t* flags = nullptr;
    if (work != nullptr) {
        planes = reinterpret_cast<float*>(work);
        // A caller's block must hold (4 x height + 1) x width floats before the flags, then a byte
        // per pixel, although just three planes are used. The caller keeps ownership; the smaller
        // buffers are allocated here either way.
        flags = reinterpret_cast<uint8_t*>(planes + (4 * static_cast<size_t>(height) + 1) * static_cast<size_t>(width));
    } else {
        ownPlanes = scratch_alloc<float>(3 * plane);
        ownFlags = scratch_alloc<uint8_t>(plane);
        planes = ownPlanes.get();
        flags = ownFlags.get();
    }
    auto columns = scratch_alloc<float>(static_cast<size_t>(c.bands) * static_cast<size_t>(height) * kColumnBlock);
    auto rows = scratch_alloc<float>(static_cast<size_t>(c.bands) * static_cast<size_t>(width));
    auto energies = scratch_alloc<double>(static_cast<size_t>(height));
    auto histograms = scratch_alloc<int32_t>(static_cast<size_t>(c.bands) * kLogHistogramBins);
    auto perimeter = scratch_alloc<float>(4 * (static_cast<size_t>(width) + static_cast<size_t>(height)));
    auto values = scratch_alloc<float>(kCaMaxSamples);
    auto offsetX = scratch_alloc<uint16_t>(kCaMaxSamples);
    auto offsetY = scratch_alloc<uint16_t>(kCaMaxSamples);
    auto cellX = scratch_alloc<uint8_t>(kCaMaxSamples);
    auto cellY = scratch_alloc<uint8_t>(kCaMaxSamples);
    if (planes == nullptr || flags == nullptr || !columns || !rows || !energies || !histograms || !perimeter || !values || !offsetX ||
        !offsetY || !cellX || !cellY)
        return -4;
    c.columns = columns.get();
    c.rows = rows.get();
    c.energies = energies.get();
    c.histograms = histograms.get();
    // a holds green for the fits and later the channel to be warped; b holds the channel being
    // fitted and later the warped result.
    float* a = planes;
    float* b = planes + plane;
    float* gradient = planes + 2 * plane;
    GradientSamples samples{values.get(), offsetX.get(), offsetY.get(), cellX.get(), cellY.get(), 0};

    // Exponent table: the largest exponent's mantissas become m x 256.
    float table[256] = {};
    if (bits == 32) {
        int32_t largest = 0;
        for (int32_t y = 0; y < height; ++y) {
            const unsigned char* expo = pixels + static_cast<size_t>(y) * static_cast<size_t>(4 * int64_t{width}) +
                                        3 * static_cast<size_t>(width);
            largest = std::max<int32_t>(largest, *std::max_element(expo, expo + width));
        }
        fill_rgbe_exponent_table(table, 136 - largest);
    }

    ToneScale tone{bits, 0.0f, 1.0f};
    float greenMax = 0.0f;
    extract_channel_plane(c, rowBytes, bits, pixels, 1, table, a, &tone.greenMin, &greenMax);
    // A flat green plane keeps the scale of 1, as its range of 0 cannot be divided by. Otherwise
    // green's range becomes 0 .. 65536.
    if (bits == 32 && tone.greenMin < greenMax)
        tone.scale = 65536.0f / (greenMax - tone.greenMin);

    extract_channel_plane(c, rowBytes, bits, pixels, 0, table, b, nullptr, nullptr);
    const RadialModel red = fit_channel_displacement(c, tone, true, a, b, gradient, flags, samples);

    if (mode == 1) {
        auto* map = static_cast<unsigned char*>(out);
        // Starts all white; samples are then drawn darker the stronger their edge is. A value of
        // 10000 gives 65535 - 20000 = 45535, and values above 32767.5 are black.
        std::memset(map, 0xFF, plane * 6);
        for (int32_t s = 0; s < samples.count; ++s) {
            const int64_t x = int64_t{samples.cellX[s]} * c.cw + samples.dx[s];
            const int64_t y = int64_t{samples.cellY[s]} * c.ch + samples.dy[s];
            const float twice = 2.0f * samples.value[s];
            const uint32_t grey = twice > 65535.0f ? 0u : static_cast<uint32_t>(65535.0f - twice);
            unsigned char* px = map + static_cast<size_t>((y * width + x) * 6);
            store16(px, grey);
            store16(px + 2, grey);
            store16(px + 4, grey);
        }
        return 1;
    }

    extract_channel_plane(c, rowBytes, bits, pixels, 2, table, b, nullptr, nullptr);
    const RadialModel blue = fit_channel_displacement(c, tone, false, a, b, gradient, flags, samples);

    // Green (and the exponents) as they are.
    auto* outBytes = static_cast<unsigned char*>(out);
    const int64_t w = width;
    // Copied byte for byte, so green suffers no rounding from the float planes. Bytes past the
    // last pixel of a padded row are not written.
    for (int32_t y = 0; y < height; ++y) {
        if (bits == 32) {
            const size_t row = static_cast<size_t>(y) * static_cast<size_t>(4 * w);
            std::memcpy(outBytes + row + static_cast<size_t>(w), pixels + row + static_cast<size_t>(w),
                        static_cast<size_t>(w));
            std::memcpy(outBytes + row + static_cast<size_t>(3 * w), pixels + row + static_cast<size_t>(3 * w),
                        static_cast<size_t>(w));
        } else {
            const size_t row = static_cast<size_t>(y) * static_cast<size_t>(rowBytes);
            const size_t sample = static_cast<size_t>(bits / 8);
            for (int64_t x = 0; x < w; ++x) {
                const size_t at = row + static_cast<size_t>(3 * x + 1) * sample;
                std::memcpy(outBytes + at, pixels + at, sample);
            }
        }
    }
    const RadialModel* models[2] = {&red, &blue};
    const int32_t channels[2] = {0, 2};
    for (int k = 0; k < 2; ++k) {
        // The channel is read afresh from the picture, because the fits left its plane blurred and
        // tone-compressed. Only the model's grid is carried over from them.
        extract_channel_plane(c, rowBytes, bits, pixels, channels[k], table, a, nullptr, nullptr);
        resample_with_displacement(c, a, models[k]->grid, perimeter.get(), b);
        store_channel_plane(c, rowBytes, bits, b, channels[k], table, pixels, out);
    }
    return 1;
}

} // namespace tv

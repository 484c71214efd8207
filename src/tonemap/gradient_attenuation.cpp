/*
 * Turns an image into the right-hand side of a Poisson equation for gradient-domain tone mapping.
 * Log luminance goes into level 0 of a pyramid in the caller's float area and is halved level by
 * level; a copy of that pyramid is set aside because the same area is then overwritten in turn by
 * gradient magnitudes, attenuation factors, their products across levels and finally the
 * divergence. A single stage routine drives this order, and each step relies on what the one
 * before left in place. Light mode yields one right-hand side, slider mode one for each of several
 * levels. In memory the copy replaces the source pixels and rows are shared among threads; out of
 * core it goes to a temporary file and one thread does the work.
 */
#include "tonemap/gradient_attenuation.h"
#include "tonemap/enhancer_levels.h"
#include "tonemap/enhancer_pixel.h"
#include "tonemap/enhancer_wrap.h"
#include "tonemap/poisson_files.h"
#include "tonemap/poisson_memory.h"
#include "tonemap/poisson_stencil.h"
#include "tonemap/poisson_team.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tv {

namespace {

using namespace enhancer;

// balance_statistics derives its bin width from a literal 1/65536, so a change here has to be made
// there too.
constexpr int32_t kHistogramBins = 65536;
// Light mode: four reductions, five levels.
constexpr int32_t kLightReductions = 4;
// Slider mode: the pyramid reaches 3 levels below the entry's last one.
constexpr int32_t kSliderExtraReductions = 3;
// The longest pyramid: the entry's level count is at most log2 of a side.
constexpr int32_t kMaxLevels = 40;
// Differences of log luminance beyond this are edges of missing data (a
// pixel without light next to a lit one), not image content: they count 0.
constexpr float kDifferenceLimit = 100.0f;
// Magnitudes at or below this get factor 0 (no exponent evaluated).
constexpr float kSmallestMagnitude = 0.00001f;
constexpr int32_t kBalanceSteps = 40;

// The parameter words converted once to the form the formulas use; nothing changes them during a
// run.
struct Settings {
    float p;           // attenuation exponent
    float detail;      // D
    float offset;      // m
    float whiteClip;   // word 3
    int32_t wrap;      // the wrap mode of the render
    int32_t windowExtra; // f: 1 when word 18 <= 0
};

// Both piecewise curves join at their break, so a slider shows no jump there: at d = 2 either
// branch gives 2^0.8 = 1.74, and at m = 11 either gives 0.733. The exponent p is negative for tone
// compression from 0 upwards (0 gives -0.07, 100 gives -0.67), which is what makes strong
// gradients shrink.
Settings read_settings(const MethodParams* params, int32_t wrap)
{
    const float* w = params->slot;
    Settings s{};
    s.p = static_cast<float>(-(0.6 * static_cast<double>(w[kToneCompressionWord]) + 7.0) * 0.01);
    const double d = w[kDetailContrastWord];
    s.detail = static_cast<float>(d > 2.0 ? std::exp2(0.125 * d + 0.55) : std::exp2(0.4 * d));
    const double m = w[kMicrosmoothingWord];
    s.offset = static_cast<float>(m <= 11.0 ? m / 15.0 : 0.1 * m - 0.3667);
    s.whiteClip = w[kWhiteClipWord];
    s.wrap = wrap;
    s.windowExtra = w[kWindowWord] <= 0.0f ? 1 : 0;
    return s;
}

// ---- Log luminance

struct RowStats {
    // While count is 0, min and max are placeholders and must not be read as logs.
    double sum;    // of the logs of the pixels with light
    int64_t count; // pixels with light
    float min;
    float max;
};

RowStats empty_row_stats()
{
    return {0.0, 0, 0.0f, 0.0f};
}

// The first log sets both extremes. Comparing it with the initial zeros would be wrong for an
// image whose logs are all negative, where max would stay 0.
void add_log(RowStats& s, float h)
{
    if (s.count == 0) {
        s.min = s.max = h;
    } else {
        s.min = std::min(s.min, h);
        s.max = std::max(s.max, h);
    }
    s.sum += h;
    ++s.count;
}

// Rows in order, so the sum is the same for every band cut.
RowStats combine(const RowStats* rows, int32_t n)
{
    RowStats t = empty_row_stats();
    for (int32_t y = 0; y < n; ++y) {
        const RowStats& r = rows[y];
        // A row without light still carries min = max = 0. Merging it with a row whose logs run
        // from -5 to -2 would raise the maximum to 0.
        if (r.count == 0)
            continue;
        if (t.count == 0) {
            t.min = r.min;
            t.max = r.max;
        } else {
            t.min = std::min(t.min, r.min);
            t.max = std::max(t.max, r.max);
        }
        t.sum += r.sum;
        t.count += r.count;
    }
    return t;
}

// The row is stored as four consecutive runs of w bytes, one for each component, not as
// interleaved pixels. Pixels without light get the marker kNoLightLog and stay out of the
// statistics; fill_no_light replaces the marker once the totals of the whole image are known.
void rgbe_log_row(const unsigned char* row, int32_t w, const float* table, float* out, RowStats& stats)
{
    const auto width = static_cast<size_t>(w);
    for (size_t x = 0; x < width; ++x) {
        float h;
        if (rgbe_log_luminance(row[x], row[width + x], row[2 * width + x], row[3 * width + x], table, &h)) {
            out[x] = h;
            add_log(stats, h);
        } else {
            out[x] = kNoLightLog;
        }
    }
}

// Luminance is raised to yMin before the log, so black gives a finite value and each pixel counts
// as lit. The caller therefore finds count equal to the pixel count and has no gaps to fill. The
// table is indexed by raw samples, so it must reach the largest value T can hold.
template <class T>
void rgb_log_row(const T* row, int32_t w, int32_t spp, ChannelPositions at, const float* table, float yMin,
                 float* out, RowStats& stats)
{
    for (int32_t x = 0; x < w; ++x) {
        const T* px = row + static_cast<size_t>(x) * static_cast<size_t>(spp);
        const float y = luminance(table[px[at.r]], table[px[at.g]], table[px[at.b]]);
        const float h = std::log(std::max(y, yMin));
        out[x] = h;
        add_log(stats, h);
    }
}

// Writes words 0-2 from the totals and returns the value that stands in for
// pixels without light: the mean log (1e9 when no pixel has light, and then
// nothing is written).
float write_light_stats(const RowStats& t, HdrStats* stats)
{
    if (t.count == 0)
        return 1e9f;
    // The exponential of the mean log is the geometric mean. Luminances 1 and 4 have logs 0 and
    // 1.386, mean 0.693, so the geometric mean is 2 and the maximum over it is also 2.
    const double mean = t.sum / static_cast<double>(t.count);
    const float geo = static_cast<float>(std::exp(mean));
    stats->word[kEnhancerGeoMean] = geo;
    // A mean log below about -104 becomes 0 as a float. The ratio word then keeps its earlier
    // value rather than becoming infinite.
    if (geo > 0.0f)
        stats->word[kEnhancerMaxOverMean] =
            static_cast<float>(std::exp(static_cast<double>(t.max)) / static_cast<double>(geo));
    stats->word[kEnhancerMinLuminance] = static_cast<float>(std::exp(static_cast<double>(t.min)));
    return static_cast<float>(mean);
}

void fill_no_light(float* values, size_t count, float with)
{
    for (size_t i = 0; i < count; ++i)
        if (!has_light(values[i]))
            values[i] = with;
}

// ---- Pyramid reduction

// Coarse sample centred on fine (yc, xc) with the 3 x 3 binomial kernel;
// taps outside the image are dropped and the rest renormalised (the columns
// wrap unless the mode is kWrapNone; at the pole the top row has no taps to
// drop).
float reduce_sample(const float* fine, int32_t fw, int32_t fh, int32_t yc, int32_t xc, int32_t wrap)
{
    const auto width = static_cast<size_t>(fw);
    const float* row = fine + static_cast<size_t>(yc) * width;
    const bool top = yc == 0;
    const bool bottom = yc == fh - 1;
    const float* up = top ? nullptr : row - width;
    const float* down = bottom ? nullptr : row + width;
    int32_t xl = xc - 1;
    int32_t xr = xc + 1;
    // With 8 columns, column 0 takes column 7 as its left neighbour. After wrapping, both hasL and
    // hasR hold, so the column-edge cases below apply only without wrapping.
    if (wraps_columns(wrap)) {
        if (xl < 0)
            xl = fw - 1;
        if (xr >= fw)
            xr = 0;
    }
    const bool hasL = xl >= 0;
    const bool hasR = xr < fw;
    const float c = row[xc];
    // This branch reads row[xl] and row[xr] without testing hasL or hasR, so it depends on a mode
    // that couples the top row also wrapping the columns. All nine weights are used and add up to
    // 1.
    if (top && couples_top_row(wrap)) {
        // The row above the top row is the pole: the top row itself.
        const float u = row[0], ul = row[0], ur = row[fw / 2];
        return 0.25f * c + 0.125f * (row[xl] + u + row[xr] + down[xc]) + 0.0625f * (ul + ur + down[xl] + down[xr]);
    }
    const bool rowEdge = top || bottom;
    const bool colEdge = !hasL || !hasR;
    if (!rowEdge && !colEdge)
        return 0.25f * c + 0.125f * (row[xl] + up[xc] + row[xr] + down[xc]) +
               0.0625f * (up[xl] + up[xr] + down[xl] + down[xr]);
    // In a corner only the centre and its two direct neighbours count; the remaining diagonal is
    // left out as well. Their weights 0.25, 0.125 and 0.125 sum to 0.5, and dividing by that gives
    // 0.5, 0.25 and 0.25.
    if (rowEdge && colEdge) {
        const float* v = top ? down : up;
        return 0.5f * c + 0.25f * (row[hasL ? xl : xr] + v[xc]);
    }
    // Along an edge three taps fall away and the rest sum to 0.25 + 3 x 0.125 + 2 x 0.0625 = 0.75.
    // Dividing by 0.75 gives 1/3, 1/6 and 1/12, so a constant image stays constant up to rounding.
    if (rowEdge) {
        const float* v = top ? down : up;
        return 0.33333f * c + 0.166667f * (row[xl] + row[xr] + v[xc]) + 0.0833333f * (v[xl] + v[xr]);
    }
    const int32_t xo = hasL ? xl : xr;
    return 0.33333f * c + 0.166667f * (up[xc] + down[xc] + row[xo]) + 0.0833333f * (up[xo] + down[xo]);
}

// Coarse sample (i, j) sits exactly on fine sample (2i, 2j), so the coarse size must keep 2i and
// 2j inside the fine level: 9 fine columns allow at most 5 coarse ones, at 0, 2, 4, 6 and 8.
// combine_factors relies on the same alignment when it goes back up.
void reduce_rows(const float* fine, PlaneSize f, float* coarse, PlaneSize c, int32_t first, int32_t end, int32_t wrap)
{
    for (int32_t i = first; i < end; ++i) {
        float* out = coarse + static_cast<size_t>(i) * static_cast<size_t>(c.w);
        for (int32_t j = 0; j < c.w; ++j)
            out[j] = reduce_sample(fine, f.w, f.h, 2 * i, 2 * j, wrap);
    }
}

// ---- Gradient magnitudes

inline float limited(float d)
{
    // This cuts to zero instead of clamping: 99 stays 99, 150 becomes 0. Exactly 100 is still
    // kept.
    return d > kDifferenceLimit || d < -kDifferenceLimit ? 0.0f : d;
}

// Magnitudes of row y (up null on the top row, down on the bottom row). The
// inner rows wrap their columns unless the mode is kWrapNone; at the pole the
// top row's upper neighbour is the middle of the top row.
double gradient_row(const float* up, const float* row, const float* down, int32_t w, int32_t y, int32_t h,
                    int32_t wrap, float scale, float* out)
{
    // Only inner rows wrap. The top and bottom rows use one-sided differences in their first and
    // last column even when the mode wraps.
    const bool inner = y > 0 && y < h - 1 && wraps_columns(wrap);
    const bool pole = couples_top_row(wrap);
    const int32_t last = w - 1;
    double sum = 0.0;
    for (int32_t x = 0; x < w; ++x) {
        float gx;
        if (x == 0)
            gx = inner ? row[1] - row[last] : row[1] - row[0];
        else if (x == last)
            gx = inner ? row[0] - row[last - 1] : row[last] - row[last - 1];
        else
            gx = row[x + 1] - row[x - 1];
        float gy;
        // With a pole, the first and last column still subtract their own top-row value; only the
        // columns between them use row[w / 2].
        if (y == 0)
            gy = pole && x > 0 && x < last ? down[x] - row[w / 2] : down[x] - row[x];
        else if (y == h - 1)
            gy = row[x] - up[x];
        else
            gy = down[x] - up[x];
        // The two directions are limited separately, so a missing-data edge in one of them does
        // not discard the gradient of the other.
        gx = limited(gx);
        gy = limited(gy);
        // The differences are not divided by their distance; scale does that for the central ones.
        // On a ramp of 1 per pixel at level 0 (scale 0.5) an inner pixel gets 2 x 0.5 = 1, while a
        // border pixel with its one-sided difference gets 1 x 0.5 = 0.5.
        const float g = std::sqrt(gx * gx + gy * gy) * scale;
        out[x] = g;
        sum += g;
    }
    return sum;
}

// ---- Right-hand side

// Row y of the divergence of (Phi dH/dx, Phi dH/dy), forward differences,
// terms reaching outside the image 0. phiUp is Phi of row y - 1 (null on the
// top row), hUp and hDown the rows of H around (null outside).
void divergence_row(const float* phiUp, const float* phi, const float* hUp, const float* h, const float* hDown,
                    int32_t w, float* out)
{
    // What is added at one pixel is subtracted at its neighbour, so over a whole level the result
    // sums to 0 apart from rounding. For a single row h = 0, 1, 3 with phi = 1 the output is 1, 1,
    // -2. Since phi[x - 1] is read after out[x - 1] is written, out must not be the same row as
    // phi.
    for (int32_t x = 0; x < w; ++x) {
        const float gx = x + 1 < w ? phi[x] * (h[x + 1] - h[x]) : 0.0f;
        const float gxl = x > 0 ? phi[x - 1] * (h[x] - h[x - 1]) : 0.0f;
        const float gy = hDown != nullptr ? phi[x] * (hDown[x] - h[x]) : 0.0f;
        const float gyu = phiUp != nullptr ? phiUp[x] * (h[x] - hUp[x]) : 0.0f;
        out[x] = gx - gxl + gy - gyu;
    }
}

// Rows of H of one level, from the copy in memory or, out of core, read in
// order from the temporary file of the pyramid (three rows kept).
class HRows {
public:
    HRows(const float* level, int32_t w) : level_(level), w_(w) {}
    // start is counted in floats, not bytes, and ring must hold three rows of w floats. Neither
    // the file nor the ring is owned here.
    HRows(std::FILE* file, int64_t start, int32_t w, float* ring) : file_(file), start_(start), w_(w), ring_(ring) {}

    // Row y, or null when it cannot be read (out of core; error() tells).
    const float* row(int32_t y)
    {
        const auto width = static_cast<size_t>(w_);
        if (file_ == nullptr)
            return level_ + static_cast<size_t>(y) * width;
        // Row y lives in slot y % 3, so loading row y overwrites row y - 3. A pointer handed out
        // stays valid only until three further rows are loaded, and requests must not go back
        // further than that. divergence_band fits: it asks for y - 1, y and y + 1, and row 3
        // replaces row 0 only when y = 2 no longer needs it.
        float* slot = ring_ + static_cast<size_t>(y % 3) * width;
        while (next_ <= y) {
            float* into = ring_ + static_cast<size_t>(next_ % 3) * width;
            uint64_t moved = 0;
            const int64_t at = start_ + static_cast<int64_t>(next_) * w_;
            if (read_floats(file_, at, width, into, &moved) != FileMove::Done) {
                std::printf("can not read temporary file at %zu - returned %ld instead of 4\n",
                            static_cast<size_t>(at) * 4, static_cast<long>(moved));
                // The error stays set, so a caller may ask for several rows and test once
                // afterwards.
                error_ = -2;
                return nullptr;
            }
            ++next_;
        }
        return slot;
    }
    int32_t error() const { return error_; }

private:
    const float* level_ = nullptr;
    std::FILE* file_ = nullptr;
    int64_t start_ = 0;
    int32_t w_;
    float* ring_ = nullptr;
    int32_t next_ = 0;
    int32_t error_ = 0;
};

// Rows [first, end) of the right-hand side of one level, over Phi in place.
// phiAbove holds Phi of row first - 1 as it was before any band started;
// prev and cur are rows of scratch. Returns 0 or -2 (a short read).
int32_t divergence_band(HRows& hRows, float* phi, PlaneSize s, int32_t first, int32_t end, const float* phiAbove,
                        float* prev, float* cur)
{
    const auto width = static_cast<size_t>(s.w);
    if (first > 0)
        std::memcpy(prev, phiAbove, width * sizeof(float));
    for (int32_t y = first; y < end; ++y) {
        float* row = phi + static_cast<size_t>(y) * width;
        // The divergence is written over Phi, yet it still needs the old values of this row and of
        // the one above. cur takes the old row before it is overwritten.
        std::memcpy(cur, row, width * sizeof(float));
        const float* hUp = y > 0 ? hRows.row(y - 1) : nullptr;
        const float* h = hRows.row(y);
        const float* hDown = y + 1 < s.h ? hRows.row(y + 1) : nullptr;
        // Null alone does not mean failure, because rows outside the image are null too; the error
        // state tells the two apart.
        if (hRows.error() != 0)
            return hRows.error();
        divergence_row(y > 0 ? prev : nullptr, cur, hUp, h, hDown, s.w, row);
        // The untouched copy of this row becomes the row above for the next y, and the older
        // buffer is reused.
        std::swap(prev, cur);
    }
    return 0;
}

// ---- The stage

struct Level {
    PlaneSize size;
    int64_t start; // first float in the pyramid
};

// State shared by the steps of one run. The pointers are borrowed: run_stage or its caller owns
// the memory and must keep it alive until the run ends. The levels lie back to back in area, and
// copy or copyFile uses the same offsets, so level[k].start serves for both.
struct Stage {
    Settings settings;
    bool slider = false;
    bool outOfCore = false;
    int32_t threads = 1;
    TaskRunner runner;
    // Only the first built entries are filled in.
    Level level[kMaxLevels + 1];
    int32_t built = 0;  // levels of the pyramid
    float* area = nullptr;  // the float area
    float* copy = nullptr;  // the H pyramid in the source region (memory)
    std::FILE* copyFile = nullptr; // out of core
    float* bandRows = nullptr;  // 3 rows of level 0 a band
    float* product[2] = {nullptr, nullptr}; // Phi of intermediate levels: level 1 size, level 2 size
    // One entry for each row of level 0, so threads write their row sums without sharing a total.
    double* rowSums = nullptr;
    int32_t* histogram = nullptr;

    float* at(int32_t k) const { return area + level[k].start; }
    int64_t cells(int32_t k) const { return cells_of(level[k].size); }
};

// The levels are built one after another because each reads the finished one before it; only the
// rows within a level run in parallel.
void build_pyramid(Stage& st)
{
    for (int32_t k = 1; k < st.built; ++k) {
        const PlaneSize f = st.level[k - 1].size;
        const PlaneSize c = st.level[k].size;
        const float* fine = st.at(k - 1);
        float* coarse = st.at(k);
        const int32_t wrap = st.settings.wrap;
        st.runner.run_rows(st.threads, c.h, 4 * int64_t{c.w},
                           [&](int32_t first, int32_t end, int32_t) { reduce_rows(fine, f, coarse, c, first, end, wrap); });
    }
}

// Statistics words 3-6 from the histogram of level 0 (skipped silently when
// there is no histogram or no range).
void balance_statistics(Stage& st, HdrStats* stats)
{
    if (st.histogram == nullptr)
        return;
    // The record holds no maximum, so it is recovered as geometric mean times ratio: 2 and 2 give
    // log 4 as the upper end. The words must therefore be set before this call.
    const float lo = std::log(stats->word[kEnhancerMinLuminance]);
    const float hi = std::log(stats->word[kEnhancerGeoMean] * stats->word[kEnhancerMaxOverMean]);
    // An image without light (or a caller's record without a range) has no
    // statistics to place.
    if (!std::isfinite(lo) || !std::isfinite(hi))
        return;
    // A flat image has lo equal to hi, which would leave a bin width of 0.
    if (!(lo < hi))
        return;
    const auto n = static_cast<uint64_t>(st.cells(0));
    const auto width = static_cast<int64_t>(st.level[0].size.w);
    // The histogram reads level 0 from the start of the float area, so this must run while it
    // still holds log luminance, before magnitudes overwrites it.
    banded_histogram(st.runner, st.threads, st.level[0].size.h, width, kHistogramBins, st.histogram,
                     [&](int32_t first, int32_t end, int32_t* counts) {
                         histogram_floats(static_cast<uint64_t>(end - first) * static_cast<uint64_t>(width),
                                          kHistogramBins, st.area + first * width, counts, lo, hi);
                     });
    float z = 0.5f;
    balance_quantile_fraction(n, kHistogramBins, st.histogram, 0.5f, &z);
    const float binWidth = (hi - lo) * (1.0f / 65536.0f);
    // Maps a bin index back to the log at the lower end of that bin: index 32768 gives the middle
    // between lo and hi.
    const auto at = [&](float f) {
        return lo + static_cast<float>(histogram_percentile_index(n, kHistogramBins, st.histogram, f)) * binWidth;
    };
    // If the search leaves z at 0.5, the low, high and middle words are taken at fractions 0.25,
    // 0.75 and 0.5. A white clip of 1 puts the white word at fraction 0.99.
    stats->word[kEnhancerLogBalanceLow] = at(z / 2.0f);
    stats->word[kEnhancerLogBalanceHigh] = at(z / 2.0f + 0.5f);
    stats->word[kEnhancerLogBalance] = at(z);
    stats->word[kEnhancerLogWhite] = at(1.0f - 0.01f * st.settings.whiteClip);
}

// Saves the log luminance of all levels, which the divergence needs after the float area has been
// reused. In memory it lands on the source pixels, so they must have been converted by then and
// their buffer must have room for the whole pyramid. Returns 0, -1 when the file cannot be
// created, or -2 when writing fails.
int32_t copy_pyramid(Stage& st, const char* path, PoissonScratchFile* file)
{
    const int64_t total = st.level[st.built - 1].start + st.cells(st.built - 1);
    if (!st.outOfCore) {
        // The pyramid is cut into runs as long as a level 0 row, whatever level they fall in. The
        // extra run takes the remainder: 13350 floats at width 100 make 134 runs, the last with 50
        // floats. Clamping to total ends that run correctly, or leaves it empty when nothing
        // remains.
        const int32_t rows = static_cast<int32_t>(std::min<int64_t>(total / st.level[0].size.w + 1, INT32_MAX));
        const auto width = static_cast<int64_t>(st.level[0].size.w);
        st.runner.run_rows(st.threads, rows, width, [&](int32_t first, int32_t end, int32_t) {
            const int64_t b = std::min(total, first * width);
            const int64_t e = std::min(total, end * width);
            std::memcpy(st.copy + b, st.area + b, static_cast<size_t>(e - b) * sizeof(float));
        });
        return 0;
    }
    if (!file->create(path)) {
        std::printf("can not open temporary file\n");
        return -1;
    }
    if (write_floats(file->file(), 0, static_cast<uint64_t>(total), st.area) != FileMove::Done) {
        std::printf("could not write to temporary file\n");
        return -2;
    }
    // Only borrowed: the PoissonScratchFile in run_stage must outlive the calls of
    // right_hand_side.
    st.copyFile = file->file();
    return 0;
}

// Gradient magnitudes of level k replace its log luminance; returns their mean.
float magnitudes(Stage& st, int32_t k)
{
    const PlaneSize s = st.level[k].size;
    const auto width = static_cast<size_t>(s.w);
    // A pixel of level k spans 2^k original pixels and a central difference spans two of them,
    // hence 1 / 2^(k+1): 1/2 at level 0, 1/8 at level 2. This expresses the gradients of all
    // levels per original pixel.
    const float scale = static_cast<float>(std::ldexp(1.0, -(k + 1)));
    const int32_t wrap = st.settings.wrap;
    float* out = st.at(k);
    // Reading from the copy and writing to the float area lets the bands run independently; no
    // band can see a neighbour's output.
    if (!st.outOfCore) {
        const float* h = st.copy + st.level[k].start;
        st.runner.run_rows(st.threads, s.h, 4 * int64_t{s.w}, [&](int32_t first, int32_t end, int32_t) {
            for (int32_t y = first; y < end; ++y) {
                const float* row = h + static_cast<size_t>(y) * width;
                st.rowSums[y] = gradient_row(y > 0 ? row - width : nullptr, row, y + 1 < s.h ? row + width : nullptr,
                                             s.w, y, s.h, wrap, scale, out + static_cast<size_t>(y) * width);
            }
        });
    } else {
        // In place, the rows above and below kept in a three-row buffer.
        float* ring = st.bandRows;
        // Row 0 is saved here, and each later row just before the row above it is processed, so
        // original values are read throughout. At y = 4 the ring holds row 3 in slot 0, row 4 in
        // slot 1 and row 5 in slot 2.
        std::memcpy(ring, out, width * sizeof(float));
        for (int32_t y = 0; y < s.h; ++y) {
            const float* row = ring + static_cast<size_t>(y % 3) * width;
            const float* up = y > 0 ? ring + static_cast<size_t>((y + 2) % 3) * width : nullptr;
            float* down = nullptr;
            if (y + 1 < s.h) {
                down = ring + static_cast<size_t>((y + 1) % 3) * width;
                std::memcpy(down, out + static_cast<size_t>(y + 1) * width, width * sizeof(float));
            }
            st.rowSums[y] = gradient_row(up, row, down, s.w, y, s.h, wrap, scale, out + static_cast<size_t>(y) * width);
        }
    }
    // Adding the row sums in row order gives the same mean for any number of threads.
    double sum = 0.0;
    for (int32_t y = 0; y < s.h; ++y)
        sum += st.rowSums[y];
    return static_cast<float>(sum / static_cast<double>(cells_of(s)));
}

void attenuate_level(Stage& st, int32_t k, float mean)
{
    // Both alpha and the offset scale with the level's mean, so the factors depend on how a
    // gradient compares with the average. With detail 1, offset 0 and p = -0.07, a gradient of 0.1
    // x mean gets factor 1, one equal to the mean gets 10^-0.07 = 0.85, and weaker ones get more
    // than 1. The test below also prevents a division by zero, as the factors are computed with 1
    // / alpha.
    const float alpha = 0.1f * st.settings.detail * mean;
    if (!(alpha > 0.0f))
        return; // a flat level keeps its magnitudes, all 0
    const float c = st.settings.offset * mean;
    const PlaneSize s = st.level[k].size;
    // The same count goes into each band's arguments, since the bands work out their row ranges
    // from it.
    const int32_t bands = engine_thread_count(st.threads, s.h, s.w);
    st.runner.run(bands, [&](int32_t t) {
        AttenuationBandArgs a{s.w, s.h, st.level[k].start, st.area, alpha, st.settings.p, c, t, bands};
        attenuation_factors_thread(&a);
    });
}

// Phi_target = phi_target x up(phi_target+1 x up(... phi_last)), the
// intermediate products in the two scratch grids so that the factors of the
// other levels stay as they are.
void combine_factors(Stage& st, int32_t target, int32_t last)
{
    const float* coarse = st.at(last);
    PlaneSize cs = st.level[last].size;
    // Works from the coarsest level down. When last equals target the loop does not run and the
    // level keeps its own factors.
    for (int32_t j = last - 1; j >= target; --j) {
        const PlaneSize fs = st.level[j].size;
        const float* factors = st.at(j);
        // Odd levels use the first scratch grid and even ones the second, so the grid being read
        // is never the one being written. Each grid is sized for the largest level it serves, 1 or
        // 2. Only the target is overwritten in place.
        float* fine = j == target ? st.at(j) : st.product[(j - 1) % 2];
        const auto fw = static_cast<size_t>(fs.w);
        const auto cw = static_cast<size_t>(cs.w);
        const bool wrap = wraps_columns(st.settings.wrap);
        st.runner.run_rows(st.threads, fs.h, 2 * int64_t{fs.w}, [&](int32_t first, int32_t end, int32_t band) {
            // Each band has its own slice of bandRows, three level 0 rows apart, so the upsampled
            // rows of different threads do not collide.
            float* up = st.bandRows + static_cast<size_t>(band) * 3 * static_cast<size_t>(st.level[0].size.w);
            for (int32_t y = first; y < end; ++y) {
                const int32_t i = y / 2;
                const float* s = coarse + static_cast<size_t>(i) * cw;
                // Even fine rows coincide with a coarse row and need no second one. Fine row 5
                // lies between coarse rows 2 and 3. A last odd row with no coarse row below it
                // also passes null.
                const float* t = y % 2 == 1 && i + 1 < cs.h ? s + cw : nullptr;
                stencil::upsample_row(cs.w, fs.w, wrap, s, t, up);
                const float* f = factors + static_cast<size_t>(y) * fw;
                float* out = fine + static_cast<size_t>(y) * fw;
                for (size_t x = 0; x < fw; ++x)
                    out[x] = f[x] * up[x];
            }
        });
        coarse = fine;
        cs = fs;
    }
}

// Replaces the combined factors of level k by the divergence, using the saved log luminance. ring
// is used only out of core and must be separate from bandRows, whose first two rows hold the old
// Phi rows there.
int32_t right_hand_side(Stage& st, int32_t k, float* ring)
{
    const PlaneSize s = st.level[k].size;
    const auto width = static_cast<size_t>(s.w);
    const auto stride = 3 * static_cast<size_t>(st.level[0].size.w);
    float* phi = st.at(k);
    if (st.outOfCore) {
        HRows h(st.copyFile, st.level[k].start, s.w, ring);
        return divergence_band(h, phi, s, 0, s.h, nullptr, st.bandRows, st.bandRows + width);
    }
    const int32_t bands = engine_thread_count(st.threads, s.h, s.w);
    // Each band needs Phi of the row above it as it was before the band above
    // rewrote that row.
    for (int32_t b = 1; b < bands; ++b) {
        // This formula must match the one inside the bands below, or the wrong row is saved. With
        // 10 rows and 3 bands the bands start at 0, 3 and 6, so rows 2 and 5 are saved, each in
        // the third scratch row of the band that needs it.
        const auto first = static_cast<int32_t>(static_cast<int64_t>(b) * s.h / bands);
        std::memcpy(st.bandRows + static_cast<size_t>(b) * stride + 2 * width,
                    phi + static_cast<size_t>(first - 1) * width, width * sizeof(float));
    }
    st.runner.run(bands, [&](int32_t b) {
        const auto first = static_cast<int32_t>(static_cast<int64_t>(b) * s.h / bands);
        const auto end = static_cast<int32_t>(static_cast<int64_t>(b + 1) * s.h / bands);
        float* rows = st.bandRows + static_cast<size_t>(b) * stride;
        HRows h(st.copy + st.level[k].start, s.w);
        // The result needs no check, because rows taken from memory never set an error.
        divergence_band(h, phi, s, first, end, rows + 2 * width, rows, rows + width);
    });
    return 0;
}

// The arguments the stage's entries take, handed on as they came.
struct StageArgs {
    int32_t mode;
    const MethodParams* params;
    HdrStats* stats;
    const float* exponentTable;
    const float* linearTable;
    ImageDesc desc;
    optimParam opt;
    progress_callback progress;
    unsigned char* source;
    float* floatArea;
    int32_t wrap;
};

// The whole stage; reductions: 4 (Light) or L + 3 (slider).
int32_t run_stage(bool slider, int32_t levels, const StageArgs& a)
{
    // Returns the number of levels, counted from level 0, that now hold a right-hand side, or a
    // negative code. The coarser levels of the float area still hold attenuation factors.
    const int32_t w = a.desc.iMax;
    const int32_t h = a.desc.jMax;
    const bool outOfCore = a.opt.useTempFiles != 0;
    // The limit on levels keeps the pyramid within its arrays: 37 levels plus 3 extra reductions
    // make at most 41 sizes, exactly what kMaxLevels + 1 holds.
    if (a.params == nullptr || a.stats == nullptr || a.floatArea == nullptr || w < kEnhancerMinSide ||
        h < kEnhancerMinSide || levels > kMaxLevels - kSliderExtraReductions)
        return -1;
    if (a.mode != kEnhancerRgbe && a.mode != kEnhancerRgb16 && a.mode != kEnhancerRgb8 &&
        a.mode != kEnhancerNoConversion)
        return -1;
    // Out of core works only from an RGBE file and needs both temporary paths, one for the pixel
    // rows and one for the pyramid copy. In memory the source buffer is required even without
    // conversion, since the pyramid copy is stored there.
    if (outOfCore) {
        if (a.mode != kEnhancerRgbe || a.opt.sourceFile == nullptr || a.opt.tempPath0 == nullptr ||
            a.opt.tempPath2 == nullptr || a.exponentTable == nullptr)
            return -1;
    } else if (a.source == nullptr || (a.mode == kEnhancerRgbe && a.exponentTable == nullptr) ||
               ((a.mode == kEnhancerRgb16 || a.mode == kEnhancerRgb8) &&
                (a.linearTable == nullptr || a.desc.spp < 1 || a.desc.rowIn < w * a.desc.spp))) {
        return -1;
    }

    Stage st;
    st.settings = read_settings(a.params, a.wrap);
    st.slider = slider;
    st.outOfCore = outOfCore;
    // Out of core the file is read in sequence through one three-row buffer, which several bands
    // could not share.
    st.threads = outOfCore ? 1 : clamp_engine_threads(a.opt.nbProc);
    st.area = a.floatArea;
    // The source bytes are reused as floats, so the buffer must be suitably aligned for them.
    st.copy = outOfCore ? nullptr : reinterpret_cast<float*>(a.source);
    const int32_t reductions = slider ? std::max(levels, 1) + kSliderExtraReductions : kLightReductions;
    PlaneSize sizes[kMaxLevels + 1];
    st.built = built_levels({w, h}, reductions, kGradientMinSide, sizes);
    // Offsets accumulate cell counts: if level 0 is 100 x 60, level 1 starts at float 6000.
    int64_t start = 0;
    for (int32_t k = 0; k < st.built; ++k) {
        st.level[k] = {sizes[k], start};
        start += cells_of(sizes[k]);
    }
    // Right-hand sides: level 0 in Light mode; levels 0 .. L-2 in slider mode,
    // as far as the pyramid goes.
    const int32_t targets = slider ? std::min(std::max(1, levels - 1), st.built) : 1;

    // Scratch first.
    const int32_t maxBands = st.threads;
    const auto w0 = static_cast<size_t>(w);
    // Sized by the thread limit and the widest level, so it serves any band count up to that limit
    // at any level.
    Scratch<float> bandRows = scratch_alloc<float>(static_cast<size_t>(maxBands) * 3 * w0);
    Scratch<double> rowSums = scratch_alloc<double>(static_cast<size_t>(h));
    Scratch<RowStats> lightRows = scratch_alloc<RowStats>(static_cast<size_t>(h));
    Scratch<float> product0, product1;
    // With one or two levels combine_factors has no intermediate product, so the grids stay null.
    if (st.built > 2) {
        product0 = solver_vector(static_cast<size_t>(st.cells(1)), false);
        product1 = solver_vector(static_cast<size_t>(st.cells(2)), false);
        if (!product0 || !product1)
            return -4;
    }
    Scratch<float> fileRows;
    if (outOfCore) {
        fileRows = scratch_alloc<float>(3 * w0);
        if (!fileRows)
            return -4;
    }
    if (!bandRows || !rowSums || !lightRows)
        return -4;
    // Without a histogram the balance statistics are skipped, as documented.
    Scratch<int32_t> histogram = scratch_alloc<int32_t>(kHistogramBins);
    st.bandRows = bandRows.get();
    st.rowSums = rowSums.get();
    st.product[0] = product0.get();
    st.product[1] = product1.get();
    st.histogram = histogram.get();

    // If the team cannot be allocated the pointer is null, as in a single-threaded run, and the
    // stage goes on instead of failing.
    std::unique_ptr<SolverTeam> team(st.threads >= 2 ? new (std::nothrow) SolverTeam(st.threads) : nullptr);
    st.runner.team = team.get();

    // 1. Log luminance into level 0.
    if (outOfCore) {
        const int32_t e = enhancer_log_luminance_from_file(a.opt.sourceFile, a.opt.tempPath0, w, h, a.stats,
                                                           a.exponentTable, a.floatArea);
        if (e < 0)
            return e;
    } else if (a.mode != kEnhancerNoConversion) {
        const int32_t e = enhancer_log_luminance(a.mode, a.desc.spp, a.desc.rowIn, a.desc.bgrOrder, w, h, a.stats,
                                                 a.exponentTable, a.linearTable, a.source, a.floatArea, st.threads);
        if (e < 0)
            return e;
    }
    // 2. Pyramid; 3. statistics; 4. the copy of H.
    build_pyramid(st);
    // Without conversion, level 0 and the light statistics must already have been supplied by the
    // caller; they are used here as they are.
    balance_statistics(st, a.stats);
    // Declared at this scope so that the file stays open until the last right-hand side has been
    // computed.
    PoissonScratchFile copyFile;
    if (const int32_t e = copy_pyramid(st, a.opt.tempPath2, &copyFile); e < 0)
        return e;
    report_progress(a.progress, 0.06f);

    // 5. Attenuation factors of every level.
    for (int32_t k = 0; k < st.built; ++k) {
        // All levels must have their factors before the first product is formed, because a product
        // multiplies in the coarser levels.
        const float mean = magnitudes(st, k);
        if (k == 0)
            report_progress(a.progress, 0.18f);
        attenuate_level(st, k, mean);
        if (k == 0)
            report_progress(a.progress, 0.30f);
    }

    // 6. Products and 7. right-hand sides.
    const int32_t window = 4 + st.settings.windowExtra;
    for (int32_t k = 0; k < targets; ++k) {
        const int32_t last = slider ? std::min(k + window, st.built - 1) : st.built - 1;
        // The ascending order matters: level k loses its own factors here and becomes a right-hand
        // side just after, which does no harm since later targets read only levels above k.
        combine_factors(st, k, last);
        if (!slider)
            report_progress(a.progress, 0.36f);
        if (const int32_t e = right_hand_side(st, k, fileRows.get()); e < 0)
            return e;
    }
    // 8. Light mode: values beyond +-100 are outliers of missing data.
    if (!slider) {
        float* rhs = st.at(0);
        st.runner.run_rows(st.threads, h, w, [&](int32_t first, int32_t end, int32_t) {
            for (size_t i = static_cast<size_t>(first) * w0; i < static_cast<size_t>(end) * w0; ++i)
                rhs[i] = limited(rhs[i]);
        });
    }
    return targets;
}

} // namespace

// Converts an image in memory to log luminance and records its light statistics. Returns height on
// success, 1 when there is nothing to convert (dest and stats are then untouched), -1 for unusable
// arguments and -4 when scratch memory runs out. rowLength counts samples, not bytes, and applies
// to the RGB modes only; RGBE rows are taken as 4 x width bytes without padding.
int32_t enhancer_log_luminance(int32_t mode, int32_t spp, int32_t rowLength, int32_t bgrOrder, int32_t width,
                               int32_t height, HdrStats* stats, const float* exponentTable,
                               const float* linearTable, const void* source, float* dest, int32_t threads)
{
    if (mode == kEnhancerNoConversion)
        return 1;
    if (width < kEnhancerMinSide || height < kEnhancerMinSide || stats == nullptr || source == nullptr ||
        dest == nullptr)
        return -1;
    const bool rgbe = mode == kEnhancerRgbe;
    if (rgbe && exponentTable == nullptr)
        return -1;
    if (!rgbe && ((mode != kEnhancerRgb16 && mode != kEnhancerRgb8) || linearTable == nullptr || spp < 1 ||
                  rowLength < width * spp))
        return -1;
    Scratch<RowStats> rows = scratch_alloc<RowStats>(static_cast<size_t>(height));
    if (!rows)
        return -4;
    threads = clamp_engine_threads(threads);
    std::unique_ptr<SolverTeam> team(threads >= 2 ? new (std::nothrow) SolverTeam(threads) : nullptr);
    const TaskRunner runner{team.get()};
    const auto w = static_cast<size_t>(width);
    const ChannelPositions at = channel_positions(spp, bgrOrder != 0);
    const float n = mode == kEnhancerRgb16 ? 65535.0f : 255.0f;
    // The floor is the value of sample 1 on a 2.2 power curve scaled to 0..n, about 0.0013 for 8
    // bits and 0.0000017 for 16 bits. It keeps the log of black finite.
    const auto yMin = static_cast<float>(std::pow(1.0 / static_cast<double>(n), 2.2) * static_cast<double>(n));
    runner.run_rows(threads, height, width, [&](int32_t first, int32_t end, int32_t) {
        for (int32_t y = first; y < end; ++y) {
            // One record per row lets the threads work without locks; combine then merges them in
            // row order.
            RowStats& s = rows[static_cast<size_t>(y)];
            s = empty_row_stats();
            float* out = dest + static_cast<size_t>(y) * w;
            if (rgbe) {
                rgbe_log_row(static_cast<const unsigned char*>(source) + static_cast<size_t>(y) * 4 * w, width,
                             exponentTable, out, s);
            } else if (mode == kEnhancerRgb16) {
                rgb_log_row(static_cast<const uint16_t*>(source) + static_cast<size_t>(y) * rowLength, width, spp, at,
                            linearTable, yMin, out, s);
            } else {
                rgb_log_row(static_cast<const uint8_t*>(source) + static_cast<size_t>(y) * rowLength, width, spp, at,
                            linearTable, yMin, out, s);
            }
        }
    });
    const RowStats total = combine(rows.get(), height);
    const float standIn = write_light_stats(total, stats);
    if (total.count < static_cast<int64_t>(w) * height) {
        runner.run_rows(threads, height, width, [&](int32_t first, int32_t end, int32_t) {
            fill_no_light(dest + static_cast<size_t>(first) * w, static_cast<size_t>(end - first) * w, standIn);
        });
    }
    return height;
}

// Converts an RGBE file while needing only one extra row in memory. The pixels are first read into
// dest, where four bytes take the place of one float, then written to a temporary file and read
// back row by row as the floats overwrite them. Returns height, -1 for bad arguments or a file
// that cannot be created, -2 for failed temporary I/O, -4 without memory, or the reader's code
// less 100, so that -3 becomes -103.
int32_t enhancer_log_luminance_from_file(const char* sourcePath, const char* rowsPath, int32_t width,
                                         int32_t height, HdrStats* stats, const float* exponentTable, float* dest)
{
    if (width < kEnhancerMinSide || height < kEnhancerMinSide || sourcePath == nullptr || rowsPath == nullptr ||
        stats == nullptr || exponentTable == nullptr || dest == nullptr)
        return -1;
    const auto w = static_cast<size_t>(width);
    Scratch<unsigned char> row = scratch_alloc<unsigned char>(4 * w);
    if (!row)
        return -4;
    auto* pixels = reinterpret_cast<unsigned char*>(dest);
    const int r = zq_io_read_rgbe(width, height, sourcePath, pixels);
    if (r < 0)
        return r - 100;
    PoissonScratchFile rows;
    if (!rows.create(rowsPath)) {
        std::printf("can not open temporary file\n");
        return -1;
    }
    const size_t bytes = 4 * w * static_cast<size_t>(height);
    // Flushing here brings out write errors that buffering would otherwise hide until after dest
    // has begun to be overwritten.
    if (std::fwrite(pixels, 1, bytes, rows.file()) != bytes || std::fflush(rows.file()) != 0) {
        std::printf("could not write to temporary file\n");
        return -2;
    }
    std::rewind(rows.file());
    RowStats total = empty_row_stats();
    for (int32_t y = 0; y < height; ++y) {
        if (std::fread(row.get(), 1, 4 * w, rows.file()) != 4 * w) {
            std::printf("can not read temporary file at %zu - returned %ld instead of 4\n", 4 * w * y, 0L);
            return -2;
        }
        // A single record runs through all rows, since they are converted in order by one thread.
        rgbe_log_row(row.get(), width, exponentTable, dest + static_cast<size_t>(y) * w, total);
    }
    // Out of core the pixels without light take the smallest log rather than
    // the mean (the statistics are the same).
    if (total.count > 0) {
        write_light_stats(total, stats);
        fill_no_light(dest, w * static_cast<size_t>(height), total.min);
    } else {
        fill_no_light(dest, w * static_cast<size_t>(height), 1e9f);
    }
    // Reached only on success; the error returns above leave without this call.
    rows.keep();
    return height;
}

// Replaces each magnitude g by ((g + c) / alpha)^p in place. first is an offset in floats from
// values, alpha must not be 0, and a negative row count is treated as 0.
void attenuation_factors_rows(int32_t width, int32_t rows, int64_t first, float* values, float alpha, float p,
                              float c)
{
    const float inverse = 1.0f / alpha;
    float* v = values + first;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(std::max(rows, 0));
    // The threshold matters when c is 0: a zero magnitude raised to a negative power would be
    // infinite.
    for (size_t i = 0; i < n; ++i)
        v[i] = v[i] > kSmallestMagnitude ? std::pow((v[i] + c) * inverse, p) : 0.0f;
}

// Has the signature of a thread entry point and always returns null. Neighbouring bands meet
// without gap or overlap because the end of one uses the same formula as the start of the next: 7
// rows on 2 threads give rows 0-2 and 3-6.
void* attenuation_factors_thread(void* args)
{
    const auto* a = static_cast<const AttenuationBandArgs*>(args);
    const auto first = static_cast<int32_t>(static_cast<int64_t>(a->threadIndex) * a->rows / a->threadCount);
    const auto end = static_cast<int32_t>(static_cast<int64_t>(a->threadIndex + 1) * a->rows / a->threadCount);
    attenuation_factors_rows(a->width, end - first, a->first + static_cast<int64_t>(first) * a->width, a->values,
                             a->alpha, a->p, a->c);
    return nullptr;
}

// Nudges the fraction until its percentile falls in the middle part of the histogram, and returns
// the steps taken or -1 for bad arguments. With 65536 bins the accepted range is 16384 to 58982.
int32_t balance_quantile_fraction(uint64_t total, int32_t binCount, const int32_t* histogram, float start,
                                  float* fraction)
{
    if (histogram == nullptr || fraction == nullptr || binCount < 4)
        return -1;
    const int64_t low = binCount / 4 - 1;
    const auto high = static_cast<int64_t>(0.9 * binCount);
    float z = start;
    int32_t steps = 0;
    for (;;) {
        const int64_t b = histogram_percentile_index(total, binCount, histogram, z);
        // When the steps run out, the last fraction is accepted even if its bin is still outside
        // the range.
        if ((b > low && b <= high) || steps == kBalanceSteps)
            break;
        // Too bright a bin lowers the fraction, too dark a one raises it: bin 60000 at 0.5 leads
        // to a next try at 0.495.
        z *= b > high ? 0.99f : 1.01f;
        ++steps;
    }
    *fraction = z;
    return steps;
}

// Light mode has a fixed pyramid depth, so the level count is passed as 0 and has no effect.
int32_t attenuate_gradients_fixed(int32_t mode, const MethodParams* params, HdrStats* stats,
                                  const float* exponentTable, const float* linearTable, ImageDesc desc,
                                  optimParam opt, progress_callback progress, unsigned char* source, float* floatArea)
{
    return run_stage(false, 0,
                     {mode, params, stats, exponentTable, linearTable, desc, opt, progress, source, floatArea,
                      enhancer_wrap_mode(params, desc, opt)});
}

int32_t attenuate_gradients_levels(int32_t mode, const MethodParams* params, int32_t levels, HdrStats* stats,
                                   const float* exponentTable, const float* linearTable, ImageDesc desc,
                                   optimParam opt, progress_callback progress, unsigned char* source,
                                   float* floatArea)
{
    return run_stage(true, levels,
                     {mode, params, stats, exponentTable, linearTable, desc, opt, progress, source, floatArea,
                      enhancer_wrap_mode(params, desc, opt)});
}

// Chooses the mode from the parameters and takes the wrap mode from the caller instead of deriving
// it. params is checked here because slider_mode is given it before run_stage makes its own
// checks.
int32_t attenuate_gradients_wrapped(int32_t mode, const MethodParams* params, int32_t levels, HdrStats* stats,
                                    const float* exponentTable, const float* linearTable, ImageDesc desc,
                                    optimParam opt, progress_callback progress, unsigned char* source,
                                    float* floatArea, int32_t wrap)
{
    if (params == nullptr)
        return -1;
    const bool slider = slider_mode(params);
    return run_stage(slider, slider ? levels : 0,
                     {mode, params, stats, exponentTable, linearTable, desc, opt, progress, source, floatArea, wrap});
}

int32_t attenuate_gradients(int32_t mode, const MethodParams* params, int32_t levels, HdrStats* stats,
                            const float* exponentTable, const float* linearTable, ImageDesc desc, optimParam opt,
                            progress_callback progress, unsigned char* source, float* floatArea)
{
    return attenuate_gradients_wrapped(mode, params, levels, stats, exponentTable, linearTable, desc, opt, progress,
                                       source, floatArea, enhancer_wrap_mode(params, desc, opt));
}

} // namespace tv

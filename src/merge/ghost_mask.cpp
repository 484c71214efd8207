#include "merge/ghost_mask.h"
#include "merge/ghost_mask_paths.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/imageio.h"
#include "merge/exposure_merge.h"
#include "pyramid/pyramid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tv {

namespace {

// The marks are smoothed on a pyramid of 8-bit samples whose sides do not
// wrap.
constexpr int32_t kMarkBits = 8;
constexpr int32_t kNoWrap = 0;

constexpr int kCodes = 256;

// The joint histograms read every k-th pixel of every k-th row, k chosen so
// that about 2^20 pixels are read: the median and quartiles of a code then
// rest on thousands of pixels, and a 24 MP bracket costs about 1/16 of a
// full pass for them.
constexpr int64_t kSampleTarget = int64_t{1} << 20;

// A code seen in fewer pixels than this borrows the codes next to it (up to
// kFenceReach on each side) before its spread is trusted; with fewer still
// its comparisons are not judged at all.
constexpr int64_t kFenceMinSamples = 64;
constexpr int kFenceReach = 8;

// Codes on each side whose fence reaches (quartile spreads) are pooled by
// their median.
constexpr int kFenceSmoothing = 8;

// The rise allowed per darker code, in exposure ratios (see brighter_step).
constexpr double kSlopeAllowance = 1.5;
// Exposure ratios are taken as at least 1 (photos of equal exposure) and at
// most 256 (no bound left worth the name).
constexpr double kLargestRatio = 256.0;

// Fences around the middle half of the values one code maps to, centred on
// the fitted mapping where the median was: the upper quartile plus 1.5
// times the spread between the quartiles, plus two codes of quantisation
// (and the lower one likewise). Under Gaussian noise this
// leaves 0.7 % of still pixels outside, and those only just.
constexpr int kFenceSpreadTimes2 = 3;
constexpr int kFenceMargin = 2;

// Codes where one side of a fence says nothing: a brighter photo's top codes
// are clipped (with noise, a few codes below 255 too), and a clipped pixel
// may have any darker code above the clipping point; a darker photo's bottom
// codes are black, and a black pixel may have any brighter code below the
// point where black ends. Those sides stay open.
constexpr int kClippedFrom = 251;
constexpr int kBlackUpTo = 4;

// The default strength, and how the milder ones above it are spread out:
// a pixel's limit rises by one for every four steps of strength, so the
// menu's "Very Mild" (112) judges pixels at 80 and "Mild" (88) at 74. The
// faintest objects of the test kit's ghost table (40 levels off their
// backdrop, one to two stops) score from 80 up: at 112 itself they were
// missed whole, while milder settings are meant to remove ghosts with less
// risk, not to leave them (the menu's help). Judged and grown on their own,
// at 80 and 74, the milder settings' marks fell elsewhere than the
// default's and could outnumber them ("Very Mild" 0.28 % of phone-building1
// at a quarter size, "Mild" 0.21 %, "Medium" 0.24 %); so they take the
// default's marks and keep the areas that stand out at their own limit
// (keep_clear_areas), and never mark a pixel the default leaves.
constexpr int32_t kDefaultStrength = 70;
constexpr int32_t kMildStrengthSpread = 4;

// The milder settings (above the default) keep an area of the default's
// marks, whole, when at least one in kClearShare of its marked pixels
// scores above their own pixel limit, and drop it otherwise. Every object
// of the test kit's ghost table, a stop or two off its backdrop, passes at
// "Very Mild" (one in two would drop the faintest); on the real phone
// brackets every area passes, and the milder settings mark what the default
// marks (0.24 % and 0.20 % of the pixels at a quarter size).
constexpr int64_t kClearShare = 4;

// Pairs whose histograms are held at once (768 KiB each): 3 MiB at most,
// enough work for 12 threads.
constexpr int32_t kPairsAtOnce = 4;

template <class T>
inline int32_t load8(const unsigned char* base, size_t sample)
{
    if constexpr (sizeof(T) == 1) {
        return base[sample];
    } else {
        uint16_t v;
        std::memcpy(&v, base + 2 * sample, 2);
        return v >> 8u;
    }
}

// Float to int by truncation, defined for every input: not a number gives 0,
// values beyond the int range saturate.
int32_t truncate_to_int(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0f)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The codes a still pixel may take in one photo given its code in the other:
// [lo, hi], by the code it is given. A code too rare to judge has
// {-1, 256}, which no code lies beyond.
struct Fence {
    int16_t lo;
    int16_t hi;
};

// One channel of one pair of neighbouring exposures: the brighter photo's
// fences by the darker photo's code, and the darker's by the brighter's.
struct ChannelFences {
    Fence brighterGivenDarker[kCodes];
    Fence darkerGivenBrighter[kCodes];
};

// The fences as the pixel pass reads them: lower and upper fences in
// separate tables.
struct FenceLookup {
    int16_t low[kCodes];
    int16_t high[kCodes];
};

// The same fences as bytes, for the wide path: lower fences below 0 read as
// 0 and upper fences above 255 as 255. For codes 0 .. 255 that changes no
// excess so long as no lower fence lies above 255 and no upper fence below
// 0; `exact` says so.
struct ByteFences {
    uint8_t low[kCodes];
    uint8_t high[kCodes];
};

struct PairFences {
    ChannelFences channel[3];
    FenceLookup brighterGivenDarker[3];
    FenceLookup darkerGivenBrighter[3];
    ByteFences brighterBytes[3];
    ByteFences darkerBytes[3];
    bool bytesExact[3];
};

void build_lookup(const Fence* f, FenceLookup& out)
{
    for (int c = 0; c < kCodes; ++c) {
        out.low[c] = f[c].lo;
        out.high[c] = f[c].hi;
    }
}

bool build_bytes(const FenceLookup& t, ByteFences& out)
{
    bool exact = true;
    for (int c = 0; c < kCodes; ++c) {
        exact = exact && t.low[c] <= 255 && t.high[c] >= 0;
        out.low[c] = static_cast<uint8_t>(std::clamp<int32_t>(t.low[c], 0, 255));
        out.high[c] = static_cast<uint8_t>(std::clamp<int32_t>(t.high[c], 0, 255));
    }
    return exact;
}

// Which way round a mapping is fitted: the brighter photo's codes from the
// darker's, or the darker's from the brighter's.
enum class Direction { Brighten, Darken };

// The mapping of a still scene from one photo's codes to the other's,
// fitted to the median of every known code: the non-decreasing curve g
// nearest to the medians, each code weighted by its pixels, under the bounds
// every camera curve keeps (a dynamic programme over codes and values, with
// a running minimum over the window of values a code's value may come from).
//
// Camera curves C (gamma curves, with or without a linear toe, the gentle S
// of a phone, a highlight shoulder) lose elasticity x C'(x) / C(x) as x
// grows, so the brighter code over the darker one, C(r x) / C(x), does not
// grow with x: g(c) / c never rises (Brighten), the darker code over the
// brighter one never falls (Darken). Brightening, the rise per code is also
// at most maxStep. One code of slack per step keeps rounded medians
// feasible. Where a moving object fills codes the still scene hardly
// shows, their medians are the object's and may lie far off the scene's
// curve; the bounds keep them to what the codes below allow, and the
// better-filled codes win.
void fit_mapping(const int64_t* weight, const int16_t* median, const bool* known, Direction direction, int maxStep,
                 int16_t* out)
{
    static_assert(kCodes == 256, "back pointers are bytes");
    int64_t cost[kCodes], next[kCodes];
    uint8_t from[kCodes][kCodes];
    for (int v = 0; v < kCodes; ++v)
        cost[v] = known[0] ? weight[0] * std::abs(median[0] - v) : 0;
    int window[kCodes];
    for (int c = 1; c < kCodes; ++c) {
        // Code c may take value v after value u of code c - 1 for u in
        // [first(v), last(v)], both non-decreasing in v: the smallest
        // cost[u] there comes from a deque of candidates whose costs rise
        // from front to back.
        const auto first = [&](int v) {
            if (direction == Direction::Darken)
                return 0;
            return std::max(v - maxStep, ((v - 1) * (c - 1) + c - 1) / c); // ceil((v - 1)(c - 1) / c)
        };
        const auto last = [&](int v) {
            if (direction == Direction::Brighten || c == 1) // code 0 gives no ratio
                return v;
            return std::min(v, ((v + 1) * (c - 1)) / c);
        };
        int head = 0, tail = 0, pushed = 0;
        for (int v = 0; v < kCodes; ++v) {
            const int lo = std::max(0, first(v)), hi = last(v);
            for (; pushed <= hi; ++pushed) {
                while (tail > head && cost[window[tail - 1]] >= cost[pushed])
                    --tail;
                window[tail++] = pushed;
            }
            while (head < tail && window[head] < lo)
                ++head;
            // An empty window (no earlier value allows v) leaves v out.
            const int u = head < tail ? window[head] : -1;
            from[c][v] = static_cast<uint8_t>(std::max(u, 0));
            next[v] = u < 0 ? std::numeric_limits<int64_t>::max() / 2
                            : cost[u] + (known[c] ? weight[c] * std::abs(median[c] - v) : 0);
        }
        std::copy(std::begin(next), std::end(next), std::begin(cost));
    }
    int v = static_cast<int>(std::min_element(std::begin(cost), std::end(cost)) - std::begin(cost));
    for (int c = kCodes - 1; c >= 0; --c) {
        out[c] = static_cast<int16_t>(v);
        if (c > 0)
            v = from[c][v];
    }
}

// Fences for every code `given` from the joint histogram: count(given,
// other) is at hist[given * rowStep + other * colStep]. The fitted mapping
// (see fit_mapping; maxStep bounds its rise per code) gives the middle of
// each fence; the quartiles of the code's own values give its reach on
// either side.
void derive_fences(const uint32_t* hist, size_t rowStep, size_t colStep, Direction direction, int maxStep, Fence* out,
                   bool* known)
{
    int64_t rowTotal[kCodes];
    for (int g = 0; g < kCodes; ++g) {
        int64_t t = 0;
        for (int o = 0; o < kCodes; ++o)
            t += hist[static_cast<size_t>(g) * rowStep + static_cast<size_t>(o) * colStep];
        rowTotal[g] = t;
    }
    int64_t dist[kCodes];
    int16_t median[kCodes], below[kCodes], above[kCodes];
    for (int g = 0; g < kCodes; ++g) {
        median[g] = below[g] = above[g] = 0;
        // The values this code maps to, widened over neighbouring codes while
        // too few pixels show it.
        int64_t count = rowTotal[g];
        int reach = 0;
        while (count < kFenceMinSamples && reach < kFenceReach) {
            ++reach;
            if (g - reach >= 0)
                count += rowTotal[g - reach];
            if (g + reach < kCodes)
                count += rowTotal[g + reach];
        }
        known[g] = count >= kFenceMinSamples;
        if (!known[g])
            continue;
        std::fill(std::begin(dist), std::end(dist), int64_t{0});
        for (int k = std::max(0, g - reach); k <= std::min(kCodes - 1, g + reach); ++k) {
            const uint32_t* row = hist + static_cast<size_t>(k) * rowStep;
            for (int o = 0; o < kCodes; ++o)
                dist[o] += row[static_cast<size_t>(o) * colStep];
        }
        // Quartiles and median: the first codes by which a quarter, a half
        // and three quarters of the pixels are counted.
        int q1 = -1, q2 = -1, q3 = -1;
        int64_t cumulative = 0;
        for (int o = 0; o < kCodes && q3 < 0; ++o) {
            cumulative += dist[o];
            if (q1 < 0 && 4 * cumulative >= count)
                q1 = o;
            if (q2 < 0 && 2 * cumulative >= count)
                q2 = o;
            if (4 * cumulative >= 3 * count)
                q3 = o;
        }
        const int reachOut = (kFenceSpreadTimes2 * (q3 - q1)) / 2 + kFenceMargin;
        median[g] = static_cast<int16_t>(q2);
        below[g] = static_cast<int16_t>(q2 - q1 + reachOut);
        above[g] = static_cast<int16_t>(q3 - q2 + reachOut);
    }
    int16_t middle[kCodes];
    fit_mapping(rowTotal, median, known, direction, maxStep, middle);
    // Each reach becomes the median of the known codes' reaches around it,
    // so that an object sharing a few codes with the still scene (and
    // spreading their quartiles) does not open their fences for itself.
    for (int g = 0; g < kCodes; ++g) {
        if (!known[g]) {
            out[g] = Fence{-1, kCodes};
            continue;
        }
        int16_t lows[2 * kFenceSmoothing + 1], highs[2 * kFenceSmoothing + 1];
        int k = 0;
        for (int c = std::max(0, g - kFenceSmoothing); c <= std::min(kCodes - 1, g + kFenceSmoothing); ++c)
            if (known[c]) {
                lows[k] = below[c];
                highs[k] = above[c];
                ++k;
            }
        std::nth_element(lows, lows + k / 2, lows + k);
        std::nth_element(highs, highs + k / 2, highs + k);
        out[g] = Fence{static_cast<int16_t>(middle[g] - lows[k / 2]), static_cast<int16_t>(middle[g] + highs[k / 2])};
    }
}

// How far the brighter photo's code may rise per code of the darker one.
// With the exposure ratio r between the two photos, a curve that bends down
// (every gamma curve, with or without a linear toe) maps darker codes
// d1 < d2 to brighter codes at most r (d2 - d1) apart; half as much again
// leaves room for the gentle S of a phone's tone curve and for codes
// rounded apart. It matters across codes the still scene hardly shows,
// where the medians come from whatever stands there alone: a dark object in
// the darker photo, in front of something the brighter photo clips, would
// otherwise teach its own codes to map to white.
int brighter_step(double ratio)
{
    return static_cast<int>(std::min<double>(kCodes, std::ceil(kSlopeAllowance * ratio)));
}

struct HistogramPlan {
    int32_t width;
    int32_t height;
    int32_t spp;
    int32_t step; // every step-th pixel of every step-th row
    size_t channelOffset[3];
    // By position in the order of increasing exposure.
    const unsigned char* const* photo;
    const double* ratio; // exposure of position m + 1 over position m
};

// The joint histogram of channel c between the photos at positions m and
// m + 1 (darker code by rows, brighter by columns), then its fences.
template <class T>
void measure_pair_channel(const HistogramPlan& p, int32_t m, int c, uint32_t* hist, PairFences* fences)
{
    std::memset(hist, 0, sizeof(uint32_t) * kCodes * kCodes);
    const unsigned char* darker = p.photo[m];
    const unsigned char* brighter = p.photo[m + 1];
    const auto spp = static_cast<size_t>(p.spp);
    const size_t off = p.channelOffset[c];
    for (int32_t y = p.step / 2; y < p.height; y += p.step) {
        size_t s = static_cast<size_t>(y) * static_cast<size_t>(p.width) * spp + off +
                   static_cast<size_t>(p.step / 2) * spp;
        const size_t stride = static_cast<size_t>(p.step) * spp;
        for (int32_t x = p.step / 2; x < p.width; x += p.step, s += stride)
            ++hist[static_cast<size_t>(load8<T>(darker, s)) * kCodes + static_cast<size_t>(load8<T>(brighter, s))];
    }
    ChannelFences& f = fences[m].channel[c];
    bool knownDarker[kCodes], knownBrighter[kCodes];
    derive_fences(hist, kCodes, 1, Direction::Brighten, brighter_step(p.ratio[m]), f.brighterGivenDarker, knownDarker);
    derive_fences(hist, 1, kCodes, Direction::Darken, kCodes, f.darkerGivenBrighter, knownBrighter);
    // At a clipped brighter code the darker code may be anything from the
    // lowest whose own fence reaches that code; at a black darker code the
    // brighter may be anything up to the highest whose fence reaches down
    // to it. The quartiles of such a code only tell where most of those
    // pixels happen to lie. Codes too rare to judge say nothing here.
    for (int code = kClippedFrom; code < kCodes; ++code) {
        Fence& back = f.darkerGivenBrighter[code];
        if (!knownBrighter[code])
            continue;
        back.hi = kCodes;
        for (int d = 0; d < back.lo; ++d)
            if (knownDarker[d] && f.brighterGivenDarker[d].hi >= code) {
                back.lo = static_cast<int16_t>(d);
                break;
            }
    }
    for (int code = 0; code <= kBlackUpTo; ++code) {
        Fence& forth = f.brighterGivenDarker[code];
        if (!knownDarker[code])
            continue;
        forth.lo = -1;
        for (int b = kCodes - 1; b > forth.hi; --b)
            if (knownBrighter[b] && f.darkerGivenBrighter[b].lo <= code) {
                forth.hi = static_cast<int16_t>(b);
                break;
            }
    }
    build_lookup(f.brighterGivenDarker, fences[m].brighterGivenDarker[c]);
    build_lookup(f.darkerGivenBrighter, fences[m].darkerGivenBrighter[c]);
    const bool up = build_bytes(fences[m].brighterGivenDarker[c], fences[m].brighterBytes[c]);
    const bool down = build_bytes(fences[m].darkerGivenBrighter[c], fences[m].darkerBytes[c]);
    fences[m].bytesExact[c] = up && down;
}

struct ComparePlan {
    int32_t n;
    int32_t width;
    int32_t height;
    int32_t spp;
    int32_t strength;
    bool wide; // the bounds by the wide path (see wide_pair_over)
    int32_t radius; // of the neighbourhood a code is judged against
    size_t channelOffset[3];
    const unsigned char* const* photo; // by position in exposure order
    const PairFences* fences;          // fences[m]: positions m and m + 1
    unsigned char* bytes;
    // The milder settings: pixels whose score exceeds clearLimit (above
    // strength) get their bit in `clear`, rows of clearStride bytes.
    int32_t clearLimit;
    unsigned char* clear;
    size_t clearStride;
};

// The neighbourhood extremes are taken by doubling, in both directions: the
// extremes of spans of 2, 4, ..., P codes (P the largest power of two in
// the window of 2r + 1), each from two of the span before, and the window's
// from two spans of P that cover it. So a window of 13 (radius 6, at 24 MP)
// costs 4 steps a direction where one step a code would cost 12; the plain
// way made the detector about 1.3 times slower on 24 MP (measured on a
// loaded machine, medians of 3).
struct Window {
    int32_t radius;
    int32_t size;   // 2r + 1
    int32_t span;   // P
    int32_t levels; // log2 P
};
Window window_of(int32_t radius)
{
    Window v{radius, 2 * radius + 1, 1, 0};
    while (2 * v.span <= v.size) {
        v.span *= 2;
        ++v.levels;
    }
    return v;
}

// A band's line buffers, per photo position and channel, each a ring of
// 2r + 1 rows in which row y has slot y mod (2r + 1): the codes, and for
// every doubling level the smallest and the largest code of the span of
// rows that starts at a row; then the judged row's neighbourhood extremes.
// Last, two padded rows for the horizontal step.
size_t compare_lines_per_channel(const Window& v)
{
    return static_cast<size_t>(v.size) * (1 + 2 * static_cast<size_t>(v.levels)) + 2;
}
size_t compare_lines_size(int32_t n, int32_t width, const Window& v)
{
    return static_cast<size_t>(n) * 3 * compare_lines_per_channel(v) * static_cast<size_t>(width) +
           2 * (static_cast<size_t>(width) + 2 * static_cast<size_t>(v.radius));
}
// And per band a row of scores and one of the columns left in doubt.
constexpr int kSumRows = 2;

// Rows ahead whose stretch split_row asks the memory for (see there).
constexpr int32_t kPrefetchRows = 2;

// Columns x0 .. x0 + w - 1 of a row of photo m split into its three
// channels' codes. Everything the
// loop reads is held in locals: its byte stores could otherwise alias them.
template <class T>
void split_row(const ComparePlan& p, int32_t m, int32_t y, int32_t x0, int32_t w, uint8_t* const out[3])
{
    const auto spp = static_cast<size_t>(p.spp);
    const unsigned char* photo =
        p.photo[m] +
        (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x0)) * spp * sizeof(T);
    const size_t o0 = p.channelOffset[0], o1 = p.channelOffset[1], o2 = p.channelOffset[2];
    uint8_t* __restrict c0 = out[0];
    uint8_t* __restrict c1 = out[1];
    uint8_t* __restrict c2 = out[2];
    // The tile's part of a row a few rows on: a tile reads a short stretch
    // of a row and jumps a whole row ahead, which the processor's own
    // prefetcher does not follow (on one thread at 24 MP this took the
    // detector from 484-488 ms to 396-406 ms, alternating runs).
    if (y + kPrefetchRows < p.height) {
        const size_t ahead = static_cast<size_t>(kPrefetchRows) * static_cast<size_t>(p.width) * spp * sizeof(T);
        const size_t stretch = static_cast<size_t>(w) * spp * sizeof(T);
        for (size_t b = 0; b < stretch; b += 64)
            __builtin_prefetch(photo + ahead + b);
    }
    size_t s = 0;
    for (int32_t x = 0; x < w; ++x, s += spp) {
        c0[x] = static_cast<uint8_t>(load8<T>(photo, s + o0));
        c1[x] = static_cast<uint8_t>(load8<T>(photo, s + o1));
        c2[x] = static_cast<uint8_t>(load8<T>(photo, s + o2));
    }
}

// Sixteen codes at once, for the neighbourhood extremes.
using Codes16 = uint8_t __attribute__((vector_size(16)));
inline Codes16 load16(const uint8_t* p)
{
    Codes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store16(uint8_t* p, Codes16 v) { std::memcpy(p, &v, sizeof v); }
inline Codes16 min16(Codes16 a, Codes16 b) { return a < b ? a : b; }
inline Codes16 max16(Codes16 a, Codes16 b) { return a < b ? b : a; }

// Element-wise extremes of two rows of codes: out[i] = min(a[i], b[i]) and
// the same for max, out may be a.
void row_extremes(const uint8_t* aMin, const uint8_t* bMin, const uint8_t* aMax, const uint8_t* bMax, int32_t count,
                  uint8_t* outMin, uint8_t* outMax)
{
    int32_t x = 0;
    for (; x + 16 <= count; x += 16) {
        const Codes16 lo = min16(load16(aMin + x), load16(bMin + x));
        const Codes16 hi = max16(load16(aMax + x), load16(bMax + x));
        store16(outMin + x, lo);
        store16(outMax + x, hi);
    }
    for (; x < count; ++x) {
        const uint8_t lo = std::min(aMin[x], bMin[x]);
        const uint8_t hi = std::max(aMax[x], bMax[x]);
        outMin[x] = lo;
        outMax[x] = hi;
    }
}

// The extremes over 2r + 1 columns around each code of a row of column
// extremes, the frame's edge columns repeated: padMin and padMax hold the
// row from offset r with r columns of room on each side, and are used up.
void horizontal_extremes(const Window& v, int32_t w, uint8_t* padMin, uint8_t* padMax, uint8_t* lo, uint8_t* hi)
{
    const int32_t r = v.radius;
    std::memset(padMin, padMin[r], static_cast<size_t>(r));
    std::memset(padMax, padMax[r], static_cast<size_t>(r));
    std::memset(padMin + r + w, padMin[r + w - 1], static_cast<size_t>(r));
    std::memset(padMax + r + w, padMax[r + w - 1], static_cast<size_t>(r));
    // In place, from the left: entry i reads i and i + half, which later
    // steps of the same level have not yet written.
    int32_t count = w + 2 * r;
    for (int32_t half = 1; half < v.span; half *= 2) {
        count -= half;
        row_extremes(padMin, padMin + half, padMax, padMax + half, count, padMin, padMax);
    }
    const int32_t other = v.size - v.span;
    row_extremes(padMin, padMin + other, padMax, padMax + other, w, lo, hi);
}

// The codes of one photo's judged row and of its neighbourhood extremes,
// per channel.
struct RowCodes {
    const uint8_t* code[3];
    const uint8_t* lo[3];
    const uint8_t* hi[3];
};

// How far v lies beyond the fence [t.low[code], t.high[code]].
inline int32_t excess_of(const FenceLookup& t, int32_t code, int32_t v)
{
    return std::max(0, v - t.high[code]) + std::max(0, t.low[code] - v);
}

// One pair of neighbouring exposures at column x: the larger of the pair's
// two ways' sums of channel excesses, each the codes by which one photo's
// code lies beyond the union of the fences of the other's codes around the
// pixel.
inline int32_t pair_score(const PairFences& f, const RowCodes& dark, const RowCodes& bright, int32_t x)
{
    // v against the union of the fences of the given code and of the
    // smallest and largest codes of its neighbourhood.
    const auto excess = [](const FenceLookup& t, int32_t code, int32_t lo, int32_t hi, int32_t v) {
        const int32_t high = std::max({t.high[code], t.high[lo], t.high[hi]});
        const int32_t low = std::min({t.low[code], t.low[lo], t.low[hi]});
        return std::max(0, v - high) + std::max(0, low - v);
    };
    int32_t up = 0, down = 0;
    for (int c = 0; c < 3; ++c) {
        const int32_t d = dark.code[c][x], b = bright.code[c][x];
        up += excess(f.brighterGivenDarker[c], d, dark.lo[c][x], dark.hi[c][x], b);
        down += excess(f.darkerGivenBrighter[c], b, bright.lo[c][x], bright.hi[c][x], d);
    }
    return std::max(up, down);
}

// The same over columns first .. end - 1 with each code held against its
// own fences only: bound[x] becomes the larger of itself and that. The
// union of fences around a pixel holds its own code's, so no excess of
// pair_score is larger; a pixel whose bound is within the strength needs
// no neighbourhood, and in a still scene that is nearly every pixel.
void pair_bounds(const PairFences& f, const uint8_t* const dark[3], const uint8_t* const bright[3], int32_t first,
                 int32_t end, int16_t* bound)
{
    const FenceLookup &u0 = f.brighterGivenDarker[0], &u1 = f.brighterGivenDarker[1], &u2 = f.brighterGivenDarker[2];
    const FenceLookup &d0 = f.darkerGivenBrighter[0], &d1 = f.darkerGivenBrighter[1], &d2 = f.darkerGivenBrighter[2];
    const uint8_t *dk0 = dark[0], *dk1 = dark[1], *dk2 = dark[2];
    const uint8_t *br0 = bright[0], *br1 = bright[1], *br2 = bright[2];
    for (int32_t x = first; x < end; ++x) {
        const int32_t r = dk0[x], g = dk1[x], b = dk2[x];
        const int32_t R = br0[x], G = br1[x], B = br2[x];
        const int32_t up = excess_of(u0, r, R) + excess_of(u1, g, G) + excess_of(u2, b, B);
        const int32_t down = excess_of(d0, R, r) + excess_of(d1, G, g) + excess_of(d2, B, b);
        bound[x] = static_cast<int16_t>(std::max({static_cast<int32_t>(bound[x]), up, down}));
    }
}

// The wide path: pair_bounds for 64 columns at a time with AVX-512's byte
// permutes (VBMI) as the fence lookups, on the byte fences, every sum
// saturating at 255. For a strength of 0 .. 254 a saturated sum exceeds it
// exactly when the true sum does, so over[x] is set (0xFF) exactly where
// pair_bounds would leave a bound above the strength; the columns in doubt,
// and so the mask, are the same on either path. On one thread at 24 MP the
// bounds took about 40 % of the detector's time on the baseline
// instructions.
std::atomic<bool> g_wideAllowed{true};

bool wide_supported()
{
#if defined(__x86_64__)
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    }();
    return supported;
#else
    return false;
#endif
}

#if defined(__x86_64__)
#define TV_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// t[code] for 64 codes: two permutes over 128 entries each, picked by the
// code's top bit.
TV_WIDE_TARGET inline __m512i lookup_256(const uint8_t* t, __m512i code)
{
    const __m512i lower = _mm512_permutex2var_epi8(_mm512_loadu_si512(t), code, _mm512_loadu_si512(t + 64));
    const __m512i upper =
        _mm512_permutex2var_epi8(_mm512_loadu_si512(t + 128), code, _mm512_loadu_si512(t + 192));
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(code), lower, upper);
}

TV_WIDE_TARGET inline __m512i wide_excess(const ByteFences& t, __m512i code, __m512i v)
{
    return _mm512_adds_epu8(_mm512_subs_epu8(v, lookup_256(t.high, code)),
                            _mm512_subs_epu8(lookup_256(t.low, code), v));
}

TV_WIDE_TARGET void wide_pair_over(const PairFences& f, const uint8_t* const dark[3], const uint8_t* const bright[3],
                                   int32_t first, int32_t end, int32_t strength, uint8_t* over)
{
    const __m512i limit = _mm512_set1_epi8(static_cast<char>(strength));
    for (int32_t x = first; x < end; x += 64) {
        const int32_t left = end - x;
        const __mmask64 live = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
        __m512i up = _mm512_setzero_si512(), down = _mm512_setzero_si512();
        for (int c = 0; c < 3; ++c) {
            const __m512i d = _mm512_maskz_loadu_epi8(live, dark[c] + x);
            const __m512i b = _mm512_maskz_loadu_epi8(live, bright[c] + x);
            up = _mm512_adds_epu8(up, wide_excess(f.brighterBytes[c], d, b));
            down = _mm512_adds_epu8(down, wide_excess(f.darkerBytes[c], b, d));
        }
        const __mmask64 above = _mm512_cmpgt_epu8_mask(_mm512_max_epu8(up, down), limit);
        const __m512i was = _mm512_maskz_loadu_epi8(live, over + x);
        _mm512_mask_storeu_epi8(over + x, live, _mm512_or_si512(was, _mm512_movm_epi8(above)));
    }
}
#undef TV_WIDE_TARGET
#else
void wide_pair_over(const PairFences&, const uint8_t* const[3], const uint8_t* const[3], int32_t, int32_t, int32_t,
                    uint8_t*)
{
}
#endif

// A pixel's score is the worst of its comparisons: each pair of neighbouring
// exposures is judged both ways (the brighter photo's codes against the
// fences of the darker one's, and the darker's against the brighter's), the
// three channels' excesses summed. The way round that conditions on a code
// the still scene shows often is the one that sees a ghost, and a ghost in
// an outer photo has only one comparison to be seen by. A code is held
// against the fences of all the codes around it in the other photo, within
// the plan's radius, so an edge that lies a little apart in two photos
// (what the alignment leaves, different sharpening) is not taken for
// something that moved.
template <class T>
void compare_tile(const ComparePlan& p, int32_t firstRow, int32_t endRow, int32_t x0, int32_t x1, uint8_t* lines,
                  int16_t* sums)
{
    // The tile's columns and r more on each side inside the frame: the
    // neighbourhoods of the tile's own pixels lie within them, and only
    // the halo's own (which repeat the edge of the halo) are left unused.
    const int32_t sx0 = std::max(x0 - p.radius, 0);
    const int32_t w = std::min(x1 + p.radius, p.width) - sx0;
    const Window v = window_of(p.radius);
    const int32_t r = v.radius;
    const size_t perChannel = compare_lines_per_channel(v);
    const auto base = [&](int32_t m, int c) {
        return lines + (static_cast<size_t>(m) * 3 + static_cast<size_t>(c)) * perChannel * static_cast<size_t>(w);
    };
    // Virtual row y (from -r to height - 1 + r) holds the codes of the
    // frame's row nearest to it; it has slot y mod (2r + 1) in each ring.
    const auto slot = [&](int32_t y) { return static_cast<size_t>(((y % v.size) + v.size) % v.size); };
    const auto codes = [&](int32_t m, int c, int32_t y) { return base(m, c) + slot(y) * static_cast<size_t>(w); };
    // Level l >= 1: spans of 2^l rows; ring 2l - 1 the smallest codes, 2l
    // the largest.
    const auto spanMin = [&](int32_t m, int c, int32_t l, int32_t y) {
        return l == 0 ? codes(m, c, y)
                      : base(m, c) + (static_cast<size_t>(2 * l - 1) * static_cast<size_t>(v.size) + slot(y)) *
                                         static_cast<size_t>(w);
    };
    const auto spanMax = [&](int32_t m, int c, int32_t l, int32_t y) {
        return l == 0 ? codes(m, c, y)
                      : base(m, c) + (static_cast<size_t>(2 * l) * static_cast<size_t>(v.size) + slot(y)) *
                                         static_cast<size_t>(w);
    };
    const size_t judged = static_cast<size_t>(v.size) * (1 + 2 * static_cast<size_t>(v.levels));
    const auto lo = [&](int32_t m, int c) { return base(m, c) + judged * static_cast<size_t>(w); };
    const auto hi = [&](int32_t m, int c) { return base(m, c) + (judged + 1) * static_cast<size_t>(w); };
    uint8_t* padMin = lines + static_cast<size_t>(p.n) * 3 * perChannel * static_cast<size_t>(w);
    uint8_t* padMax = padMin + w + 2 * r;
    int16_t* score = sums;
    int16_t* doubt = sums + w; // columns of the tile (from x0) left in doubt

    // Adds virtual row y of photo m and the spans that end with it.
    const int32_t first = firstRow - r;
    const auto add = [&](int32_t m, int32_t y) {
        uint8_t* const out[3] = {codes(m, 0, y), codes(m, 1, y), codes(m, 2, y)};
        split_row<T>(p, m, std::clamp(y, 0, p.height - 1), sx0, w, out);
        for (int c = 0; c < 3; ++c)
            for (int32_t l = 1, half = 1; l <= v.levels; ++l, half *= 2) {
                const int32_t start = y - 2 * half + 1;
                if (start < first)
                    break;
                row_extremes(spanMin(m, c, l - 1, start), spanMin(m, c, l - 1, start + half),
                             spanMax(m, c, l - 1, start), spanMax(m, c, l - 1, start + half), w,
                             spanMin(m, c, l, start), spanMax(m, c, l, start));
            }
    };
    for (int32_t m = 0; m < p.n; ++m)
        for (int32_t y = first; y < firstRow + r; ++y)
            add(m, y);
    for (int32_t y = firstRow; y < endRow; ++y) {
        for (int32_t m = 0; m < p.n; ++m)
            add(m, y + r);
        // First each code against its own fences, over the tile's own
        // columns; only the pixels that this does not clear are judged
        // against their neighbourhoods, whose extremes are then built.
        const int32_t own = x0 - sx0, ownEnd = x1 - sx0;
        unsigned char* out = p.bytes + static_cast<size_t>(y) * static_cast<size_t>(p.width) + x0;
        const int32_t strength = p.strength;
        int32_t doubtful = 0;
        if (p.wide) {
            uint8_t* over = reinterpret_cast<uint8_t*>(score);
            std::memset(over + own, 0, static_cast<size_t>(ownEnd - own));
            for (int32_t m = 1; m < p.n; ++m) {
                const uint8_t* const dark[3] = {codes(m - 1, 0, y), codes(m - 1, 1, y), codes(m - 1, 2, y)};
                const uint8_t* const bright[3] = {codes(m, 0, y), codes(m, 1, y), codes(m, 2, y)};
                wide_pair_over(p.fences[m - 1], dark, bright, own, ownEnd, strength, over);
            }
            for (int32_t x = own; x < ownEnd; ++x) {
                out[x - own] = 0;
                doubt[doubtful] = static_cast<int16_t>(x - own);
                doubtful += over[x] != 0 ? 1 : 0;
            }
        } else {
            std::memset(score + own, 0, static_cast<size_t>(ownEnd - own) * sizeof(int16_t));
            for (int32_t m = 1; m < p.n; ++m) {
                const uint8_t* const dark[3] = {codes(m - 1, 0, y), codes(m - 1, 1, y), codes(m - 1, 2, y)};
                const uint8_t* const bright[3] = {codes(m, 0, y), codes(m, 1, y), codes(m, 2, y)};
                pair_bounds(p.fences[m - 1], dark, bright, own, ownEnd, score);
            }
            for (int32_t x = own; x < ownEnd; ++x) {
                out[x - own] = 0;
                doubt[doubtful] = static_cast<int16_t>(x - own);
                doubtful += score[x] > strength ? 1 : 0;
            }
        }
        if (doubtful == 0)
            continue;
        for (int32_t m = 0; m < p.n; ++m) {
            // The window's rows y - r .. y + r are two spans of P rows.
            const int32_t top = y - r, bottom = y + r - v.span + 1;
            for (int c = 0; c < 3; ++c) {
                row_extremes(spanMin(m, c, v.levels, top), spanMin(m, c, v.levels, bottom),
                             spanMax(m, c, v.levels, top), spanMax(m, c, v.levels, bottom), w, padMin + r,
                             padMax + r);
                horizontal_extremes(v, w, padMin, padMax, lo(m, c), hi(m, c));
            }
        }
        const auto rowCodes = [&](int32_t m) {
            RowCodes rc{};
            for (int c = 0; c < 3; ++c) {
                rc.code[c] = codes(m, c, y);
                rc.lo[c] = lo(m, c);
                rc.hi[c] = hi(m, c);
            }
            return rc;
        };
        for (int32_t i = 0; i < doubtful; ++i)
            score[own + doubt[i]] = 0;
        for (int32_t m = 1; m < p.n; ++m) {
            const RowCodes dark = rowCodes(m - 1), bright = rowCodes(m);
            for (int32_t i = 0; i < doubtful; ++i) {
                const int32_t x = own + doubt[i];
                score[x] = static_cast<int16_t>(
                    std::max(static_cast<int32_t>(score[x]), pair_score(p.fences[m - 1], dark, bright, x)));
            }
        }
        for (int32_t i = 0; i < doubtful; ++i)
            out[doubt[i]] = score[own + doubt[i]] > strength ? 255 : 0;
        if (p.clear != nullptr) {
            unsigned char* row = p.clear + static_cast<size_t>(y) * p.clearStride;
            for (int32_t i = 0; i < doubtful; ++i) {
                if (score[own + doubt[i]] <= p.clearLimit)
                    continue;
                const int32_t x = x0 + doubt[i];
                row[x >> 3] = static_cast<unsigned char>(row[x >> 3] | (0x80u >> (x & 7)));
            }
        }
    }
}

// Columns are judged in tiles of this many: a tile's rings (2r + 1 rows of
// codes and of span extremes per photo and channel) then stay in the
// processor's cache at every radius. Whole rows at radius 6 (24 MP) held
// 5 MB a band, and on every thread the detector ran 1.2-1.4 times slower
// than with whole rows at radius 1 (measured on a loaded machine); in
// tiles, within that machine's noise of it.
constexpr int32_t kTileColumns = 512;

// The rows firstRow .. endRow - 1 of the bytes, tile by tile.
template <class T>
void compare_rows(const ComparePlan& p, int32_t firstRow, int32_t endRow, uint8_t* lines, int16_t* sums)
{
    for (int32_t x0 = 0; x0 < p.width; x0 += kTileColumns)
        compare_tile<T>(p, firstRow, endRow, x0, std::min(x0 + kTileColumns, p.width), lines, sums);
}

// Copies every non-zero sample of a level onto its two neighbours along one
// direction (step 1: left and right; step width: above and below), in row
// order so that later samples win, into `copy`, then back into the level.
void grow_marks(unsigned char* level, unsigned char* copy, int32_t w, int32_t h, bool vertical)
{
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::memcpy(copy, level, size);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            const unsigned char v = level[i];
            if (v == 0)
                continue;
            if (vertical) {
                if (y > 0)
                    copy[i - static_cast<size_t>(w)] = v;
                if (y < h - 1)
                    copy[i + static_cast<size_t>(w)] = v;
            } else {
                if (x > 0)
                    copy[i - 1] = v;
                if (x < w - 1)
                    copy[i + 1] = v;
            }
        }
    }
    std::memcpy(level, copy, size);
}

// The milder settings keep the default's marks where they hold a clear
// ghost, and drop the rest. An area is a connected group of non-zero
// samples of the grown coarse level; it is kept, whole, when at least one
// in kClearShare of the pixels the default marked in it scored above the
// milder limit (`clear`, rows of clearStride bytes), and cleared otherwise.
void keep_clear_areas(unsigned char* coarse, int32_t cw, int32_t ch, int32_t depth, const unsigned char* bytes,
                      int32_t width, int32_t height, const unsigned char* clear, size_t clearStride)
{
    const size_t samples = static_cast<size_t>(cw) * static_cast<size_t>(ch);
    std::vector<int32_t> label(samples, -1);
    std::vector<int64_t> marked, clearCount;
    std::vector<size_t> todo;
    for (size_t start = 0; start < samples; ++start) {
        if (coarse[start] == 0 || label[start] >= 0)
            continue;
        const auto id = static_cast<int32_t>(marked.size());
        marked.push_back(0);
        clearCount.push_back(0);
        label[start] = id;
        todo.push_back(start);
        while (!todo.empty()) {
            const size_t i = todo.back();
            todo.pop_back();
            const auto x = static_cast<int32_t>(i % static_cast<size_t>(cw));
            const auto y = static_cast<int32_t>(i / static_cast<size_t>(cw));
            for (int32_t ny = std::max(y - 1, 0); ny <= std::min(y + 1, ch - 1); ++ny)
                for (int32_t nx = std::max(x - 1, 0); nx <= std::min(x + 1, cw - 1); ++nx) {
                    const size_t j = static_cast<size_t>(ny) * static_cast<size_t>(cw) + static_cast<size_t>(nx);
                    if (coarse[j] != 0 && label[j] < 0) {
                        label[j] = id;
                        todo.push_back(j);
                    }
                }
        }
    }
    if (marked.empty())
        return;
    for (int32_t y = 0; y < height; ++y) {
        const unsigned char* row = bytes + static_cast<size_t>(y) * static_cast<size_t>(width);
        const unsigned char* clearRow = clear + static_cast<size_t>(y) * clearStride;
        const int32_t* labels = label.data() + static_cast<size_t>(y >> depth) * static_cast<size_t>(cw);
        for (int32_t x = 0; x < width; ++x) {
            if (row[x] == 0)
                continue;
            const int32_t id = labels[x >> depth];
            if (id < 0)
                continue;
            ++marked[static_cast<size_t>(id)];
            clearCount[static_cast<size_t>(id)] += (clearRow[x >> 3] >> (7 - (x & 7))) & 1;
        }
    }
    for (size_t i = 0; i < samples; ++i) {
        const int32_t id = label[i];
        if (id >= 0 && clearCount[static_cast<size_t>(id)] * kClearShare < marked[static_cast<size_t>(id)])
            coarse[i] = 0;
    }
}

} // namespace

int32_t ghost_mask_reduction_depth(int32_t width, int32_t height)
{
    const int32_t side = std::max(width, height);
    if (side < 1000)
        return 2;
    if (side < 2000)
        return 3;
    if (side < 4000)
        return 4;
    if (side < 8000)
        return 5;
    return 6;
}

int32_t ghost_mask_neighbourhood_radius(int32_t width, int32_t height)
{
    return std::max<int32_t>(1, (std::max(width, height) + 500) / 1000);
}

int32_t ghost_mask_pixel_limit(int32_t strength)
{
    if (strength <= kDefaultStrength)
        return strength;
    return kDefaultStrength + (strength - kDefaultStrength) / kMildStrengthSpread;
}

int32_t ghost_mask_threshold(int32_t strength)
{
    if (strength >= kDefaultStrength)
        return 15;
    return static_cast<int32_t>(static_cast<double>(strength) * 0.6 - 27.0);
}

int32_t ghost_mask_auto(const float* params, int32_t n, int32_t width, int32_t height, int32_t spp, int32_t bits,
                        float exposureMode, int32_t channelOrder, float* exposures, const void* photos,
                        unsigned char* mask)
{
    return ghost_mask_auto_threaded(engine_processor_count(), params, PhotoStack{n, width, height, spp, bits, photos},
                                    exposureMode, channelOrder, exposures, mask);
}

int32_t ghost_mask_auto_threaded(int32_t nThreads, const float* params, const PhotoStack& photoStack,
                                 float exposureMode, int32_t channelOrder, float* exposures, unsigned char* mask)
{
    const int32_t n = photoStack.n, width = photoStack.width, height = photoStack.height, spp = photoStack.spp;
    const int32_t bits = photoStack.bits;
    const void* photos = photoStack.photos;
    // Arguments.
    if (params == nullptr || mask == nullptr || width < 0 || height < 0)
        return -1;
    if (n >= 1 && (exposures == nullptr || photos == nullptr || spp < 1))
        return -1;
    const int64_t pixels = int64_t{width} * height;
    // The result counts bits in 32 bits.
    if (pixels > int64_t{std::numeric_limits<int32_t>::max()} - 7)
        return -1;
    if (n >= 1) {
        if (!checked_size_product({n, width, height, spp, bits == 16 ? 2 : 1}) ||
            int64_t{width} * spp > std::numeric_limits<int32_t>::max())
            return -1;
    }
    if (bits != 8 && bits != 16)
        return -2;
    if (pixels == 0)
        return 0;
    nThreads = clamp_engine_threads(nThreads);
    const int32_t strength = truncate_to_int(params[0]);
    const int32_t photoCount = std::max(n, 0);
    const auto count = static_cast<size_t>(std::max(photoCount, 1));

    // The pyramid the marks are smoothed on; a level is only reduced while
    // both its sides are at least 2.
    int32_t depth = pyramid_reductions(width, height, ghost_mask_reduction_depth(width, height));
    const PyramidLevels levels = pyramid_levels(width, height, depth + 1);
    const size_t pyramidBytes = static_cast<size_t>(levels.total());

    // Scratch. Without room for the pyramid the marks are thresholded as they
    // are; without room for the growing copy they are not grown.
    const int32_t pairs = std::max(photoCount - 1, 0);
    const int32_t pairsAtOnce = std::min(pairs, kPairsAtOnce);
    const bool estimate = photoCount >= 1 && (exposureMode > -0.5f || !exposures_usable(photoCount, exposures));
    auto estimated = scratch_alloc<float>(count);
    auto order = scratch_alloc<int32_t>(count);
    auto photoAt = scratch_alloc<const unsigned char*>(count);
    auto ratio = scratch_alloc<double>(count);
    auto fences = scratch_alloc<PairFences>(static_cast<size_t>(std::max(pairs, 1)));
    auto histograms = scratch_alloc<uint32_t>(static_cast<size_t>(std::max(pairsAtOnce, 1)) * 3 * kCodes * kCodes);
    const int compareBands = engine_thread_count(nThreads, height, int64_t{width} * std::max(pairs, 1));
    const int32_t radius = ghost_mask_neighbourhood_radius(width, height);
    const int32_t tileWidth = std::min(width, kTileColumns + 2 * radius);
    const size_t linesPerBand = compare_lines_size(photoCount, tileWidth, window_of(radius));
    auto lines = scratch_alloc<uint8_t>(photoCount >= 1 ? static_cast<size_t>(compareBands) * linesPerBand : 0);
    const size_t sumsPerBand = static_cast<size_t>(kSumRows) * static_cast<size_t>(tileWidth);
    auto sums = scratch_alloc<int16_t>(photoCount >= 1 ? static_cast<size_t>(compareBands) * sumsPerBand : 0);
    if (!estimated || !order || !photoAt || !ratio || !fences || !histograms || !lines || !sums)
        return -4;
    // The milder settings judge pixels at the default's limit and note which
    // of them pass their own (keep_clear_areas).
    const int32_t pixelLimit = ghost_mask_pixel_limit(strength);
    const bool milder = pixelLimit > kDefaultStrength && photoCount >= 2;
    const size_t clearStride = (static_cast<size_t>(width) + 7) / 8;
    auto clearBits = scratch_alloc_zeroed<unsigned char>(milder ? clearStride * static_cast<size_t>(height) : 0);
    if (milder && !clearBits)
        return -4;
    auto bytes = large_block<unsigned char>(pyramidBytes, false);
    bool pyramid = static_cast<bool>(bytes);
    if (!pyramid) {
        bytes = scratch_alloc<unsigned char>(static_cast<size_t>(pixels));
        if (!bytes)
            return -4;
        depth = 0;
    }
    const size_t coarseSize = static_cast<size_t>(levels.w[depth]) * static_cast<size_t>(levels.h[depth]);
    auto growCopy = pyramid ? scratch_alloc<unsigned char>(coarseSize) : Scratch<unsigned char>();

    unsigned char* level0 = bytes.get();
    if (photoCount < 1) {
        // Nothing to compare: a uniform field, all marked only for a
        // negative strength.
        std::memset(level0, strength < 0 ? 255 : 0, static_cast<size_t>(pixels));
    } else {
        // Exposures: their order, and the ratios that bound the mappings.
        if (estimate) {
            const float step = exposureMode > -0.5f ? exposureMode : 0.0f;
            const int32_t done = estimate_photo_exposures(photoCount, width, height, width * spp, spp, bits, photos,
                                                          step, estimated.get());
            if (done < 0)
                return done;
            if (!exposures_usable(photoCount, estimated.get()))
                return -1;
        } else {
            std::memcpy(estimated.get(), exposures, count * sizeof(float));
        }
        sort_indices_ascending(photoCount, estimated.get(), order.get());
        const auto* stack = static_cast<const unsigned char*>(photos);
        const size_t photoBytes = static_cast<size_t>(pixels) * static_cast<size_t>(spp) *
                                  static_cast<size_t>(bits / 8);
        const float* e = estimated.get();
        for (int32_t m = 0; m < photoCount; ++m) {
            photoAt[m] = stack + static_cast<size_t>(order[m]) * photoBytes;
            if (m + 1 < photoCount)
                ratio[m] = std::clamp(static_cast<double>(e[order[m + 1]]) / static_cast<double>(e[order[m]]), 1.0,
                                      kLargestRatio);
        }
        if (estimate)
            std::memcpy(exposures, estimated.get(), count * sizeof(float));
        const size_t channelOffset[3] = {channelOrder != 0 ? static_cast<size_t>(spp - 1) : 0,
                                         static_cast<size_t>((spp - 1) / 2),
                                         channelOrder != 0 ? 0 : static_cast<size_t>(spp - 1)};

        // How each pair of neighbouring exposures maps codes, per channel:
        // one joint histogram per pair and channel, each filled and read by
        // one thread, so the fences do not depend on the thread count.
        HistogramPlan measure{};
        measure.width = width;
        measure.height = height;
        measure.spp = spp;
        measure.step = std::max<int32_t>(
            1, static_cast<int32_t>(std::sqrt(static_cast<double>(pixels) / static_cast<double>(kSampleTarget))));
        std::copy(std::begin(channelOffset), std::end(channelOffset), measure.channelOffset);
        measure.photo = photoAt.get();
        measure.ratio = ratio.get();
        const int64_t samplesPerTask = (pixels / measure.step) / measure.step;
        for (int32_t first = 0; first < pairs; first += pairsAtOnce) {
            const int32_t tasks = 3 * std::min(pairsAtOnce, pairs - first);
            parallel_for_bands(engine_thread_count(nThreads, tasks, samplesPerTask), tasks,
                               [&](int32_t begin, int32_t end) {
                                   for (int32_t t = begin; t < end; ++t) {
                                       uint32_t* hist = histograms.get() + static_cast<size_t>(t) * kCodes * kCodes;
                                       if (bits == 16)
                                           measure_pair_channel<uint16_t>(measure, first + t / 3, t % 3, hist,
                                                                          fences.get());
                                       else
                                           measure_pair_channel<uint8_t>(measure, first + t / 3, t % 3, hist,
                                                                         fences.get());
                                   }
                               });
        }
        histograms.reset();

        ComparePlan plan{};
        plan.n = photoCount;
        plan.width = width;
        plan.height = height;
        plan.spp = spp;
        plan.strength = milder ? kDefaultStrength : pixelLimit;
        plan.clearLimit = pixelLimit;
        plan.clear = milder ? clearBits.get() : nullptr;
        plan.clearStride = clearStride;
        plan.radius = radius;
        plan.wide = wide_supported() && g_wideAllowed.load() && plan.strength >= 0 && plan.strength <= 254;
        for (int32_t m = 0; m < pairs; ++m)
            for (int c = 0; c < 3; ++c)
                plan.wide = plan.wide && fences[m].bytesExact[c];
        std::copy(std::begin(channelOffset), std::end(channelOffset), plan.channelOffset);
        plan.photo = photoAt.get();
        plan.fences = fences.get();
        plan.bytes = level0;
        parallel_for_bands(compareBands, height, [&](int band, int32_t firstRow, int32_t endRow) {
            uint8_t* bandLines = lines.get() + static_cast<size_t>(band) * linesPerBand;
            int16_t* bandSums = sums.get() + static_cast<size_t>(band) * sumsPerBand;
            if (bits == 16)
                compare_rows<uint16_t>(plan, firstRow, endRow, bandLines, bandSums);
            else
                compare_rows<uint8_t>(plan, firstRow, endRow, bandLines, bandSums);
        });
    }

    // Smooth at a coarse level, grow there, and bring the marks back.
    if (pyramid && depth > 0)
        build_gaussian_pyramid_threaded(nThreads, depth, width, height, kMarkBits, kNoWrap, bytes.get());
    if (pyramid && growCopy) {
        unsigned char* coarse = bytes.get() + levels.off[depth];
        grow_marks(coarse, growCopy.get(), levels.w[depth], levels.h[depth], false);
        grow_marks(coarse, growCopy.get(), levels.w[depth], levels.h[depth], true);
    }
    if (pyramid && milder)
        keep_clear_areas(bytes.get() + levels.off[depth], levels.w[depth], levels.h[depth], depth, level0, width,
                         height, clearBits.get(), clearStride);
    if (pyramid) {
        for (int32_t l = depth; l >= 1; --l)
            pyramid_expand8_threaded(nThreads, levels.w[l - 1], levels.h[l - 1], levels.w[l], levels.h[l], kNoWrap,
                                     bytes.get() + levels.off[l], bytes.get() + levels.off[l - 1]);
    }

    // Threshold into the caller's bit plane; each band owns whole mask bytes,
    // so rows that share a byte never race.
    const int64_t maskBytes = (pixels + 7) / 8;
    const int32_t threshold = ghost_mask_threshold(strength);
    parallel_for_bands(engine_thread_count(nThreads, maskBytes, 8), static_cast<int32_t>(maskBytes),
                       [&](int32_t begin, int32_t end) {
                           for (int32_t i = begin; i < end; ++i) {
                               const int64_t firstPixel = int64_t{i} * 8;
                               const int64_t last = std::min<int64_t>(firstPixel + 8, pixels);
                               unsigned set = 0;
                               for (int64_t k = firstPixel; k < last; ++k)
                                   if (static_cast<int32_t>(level0[k]) > threshold)
                                       set |= 0x80u >> static_cast<unsigned>(k - firstPixel);
                               mask[i] = static_cast<unsigned char>(mask[i] | set);
                           }
                       });
    return static_cast<int32_t>(maskBytes * 8);
}

bool ghost_mask_allow_wide_path(bool allowed)
{
    g_wideAllowed.store(allowed);
    return wide_supported();
}

} // namespace tv

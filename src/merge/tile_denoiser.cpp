/*
 * Denoises a tile of planar float RGB in place over a four-level pyramid. At a level, one pass
 * averages similar neighbours into a second buffer and records its blend strength and widths; the
 * next reads both and writes the level back, adjusted by its difference from a neighbour mean. The
 * pyramid driver then decimates the denoised level, stores the guided upsampling minus the fine
 * image as a band, and continues on the coarse level. Finally it rebuilds from coarse to fine by
 * subtracting the bands. Callers own the buffers, and several are reused between steps, so the
 * order of calls matters.
 */
#include "merge/tile_denoiser.h"

#include "pyramid/pyramid.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace tv {

namespace {

// Sizes the per-level tables here; level indices passed to the passes must lie in 0..3.
constexpr int kLevels = 4;

// The 24 neighbours of the 5 x 5 window, row by row, with their base weight
// (11.6 in all).
struct Tap {
    int32_t dx;
    int32_t dy;
    float base;
};
constexpr Tap kTaps[24] = {
    {-2, -2, 0.1f}, {-1, -2, 0.3f}, {0, -2, 0.5f}, {1, -2, 0.3f}, {2, -2, 0.1f},
    {-2, -1, 0.3f}, {-1, -1, 0.7f}, {0, -1, 1.0f}, {1, -1, 0.7f}, {2, -1, 0.3f},
    {-2, 0, 0.5f},  {-1, 0, 1.0f},                 {1, 0, 1.0f},  {2, 0, 0.5f},
    {-2, 1, 0.3f},  {-1, 1, 0.7f},  {0, 1, 1.0f},  {1, 1, 0.7f},  {2, 1, 0.3f},
    {-2, 2, 0.1f},  {-1, 2, 0.3f},  {0, 2, 0.5f},  {1, 2, 0.3f},  {2, 2, 0.1f},
};

// Flat radius factor t(l): below this luminance-colour distance a neighbour
// counts fully. Tiny: practically only equal pixels are "flat".
constexpr float kFlatRadius[kLevels] = {0.00001f, 0.00002f, 0.00004f, 0.00008f};

// 1/765 in single precision: brightness of R + G + B.
constexpr float kInvFullBrightness = 0.0013071896f;

// The passes are written once over a lane type: Single works on one pixel,
// Quad on four neighbouring pixels with, lane by lane, the very same IEEE
// operations (no contraction, no reassociation), so a pixel's result does
// not depend on whether it fell in a group of four or in a row's remainder.
// Quad uses the compiler's portable vector types (SSE2, NEON).
using f4 = float __attribute__((vector_size(16)));
using i4 = int32_t __attribute__((vector_size(16)));
using d4 = double __attribute__((vector_size(32)));

// Comparisons on this lane type give a bool, on Quad an integer mask; select hides the difference,
// so the kernels must not branch on a comparison.
struct Single {
    using V = float;
    static constexpr int32_t kWidth = 1;
    static V load(const float* p) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static V splat(float x) { return x; }
    static V abs(V v) { return std::fabs(v); }
    static V select(bool m, V a, V b) { return m ? a : b; }
    // Luma counts 2 and the two chroma differences 0.5 each: 3, 4, 2 give 6 + 3 = 9. The sum is
    // formed in double and rounded to float once; Quad has to do the same or the two lane types
    // would differ.
    static V yc_distance(V dy, V dcb, V dcr)
    {
        return static_cast<float>(2.0 * static_cast<double>(dy) +
                                  0.5 * (static_cast<double>(dcb) + static_cast<double>(dcr)));
    }
    static V rgb_distance(V dr, V dg, V db)
    {
        return static_cast<float>(static_cast<double>(dr) + static_cast<double>(dg) + static_cast<double>(db));
    }
};

struct Quad {
    using V = f4;
    static constexpr int32_t kWidth = 4;
    // Copying through memcpy lets p be any float address; a rectangle may start at any column, so
    // 16-byte alignment cannot be assumed.
    static V load(const float* p)
    {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }
    static V splat(float x) { return V{x, x, x, x}; }
    // Clears the sign bit of each lane.
    static V abs(V v) { return reinterpret_cast<V>(reinterpret_cast<i4>(v) & 0x7fffffff); }
    // Merges bit by bit, so m must have each lane all ones or all zeros, as vector comparisons
    // deliver. Both a and b are already computed, so a division by zero in an unwanted lane has to
    // be avoided by the caller or discarded here.
    static V select(i4 m, V a, V b)
    {
        return reinterpret_cast<V>((reinterpret_cast<i4>(a) & m) | (reinterpret_cast<i4>(b) & ~m));
    }
    static V yc_distance(V dy, V dcb, V dcr)
    {
        const d4 d = 2.0 * __builtin_convertvector(dy, d4) +
                     0.5 * (__builtin_convertvector(dcb, d4) + __builtin_convertvector(dcr, d4));
        return __builtin_convertvector(d, f4);
    }
    static V rgb_distance(V dr, V dg, V db)
    {
        const d4 d = __builtin_convertvector(dr, d4) + __builtin_convertvector(dg, d4) + __builtin_convertvector(db, d4);
        return __builtin_convertvector(d, f4);
    }
};

// Returns b when a is a NaN, since the comparison is then false.
template <class L>
typename L::V lane_max(typename L::V a, typename L::V b)
{
    return L::select(a > b, a, b);
}

template <class L>
typename L::V luma(typename L::V r, typename L::V g, typename L::V b)
{
    return L::splat(0.299f) * r + L::splat(0.587f) * g + L::splat(0.114f) * b;
}

// Full weight b up to distance V, then a straight fall to 0 at Z. It relies on Z = V + 1/invBw:
// with b = 1, V = 0 and a width of 10, a distance of 5 weighs 0.5.
template <class L>
typename L::V smooth_weight(typename L::V b, typename L::V d, typename L::V V, typename L::V Z, typename L::V invBw)
{
    const auto ramp = b * (L::splat(1.0f) + (V - d) * invBw);
    return L::select(d > Z, L::splat(0.0f), L::select(d <= V, b, ramp));
}

// Zero for an identical neighbour, highest at distance bw, gone at 1.25 bw. With bw = 8 the
// distances 4, 8, 9 and 10 weigh 0.5 b, b, 0.5 b and 0. The two slopes meet at bw, where 5 - 4 is
// 1.
template <class L>
typename L::V detail_weight(typename L::V b, typename L::V d, typename L::V bw, typename L::V invBw)
{
    const auto rising = b * d * invBw;
    const auto falling = b * (L::splat(5.0f) - L::splat(4.0f) * d * invBw);
    return L::select(d <= bw, rising, L::select(d < L::splat(1.25f) * bw, falling, L::splat(0.0f)));
}

// One plane set of a level image.
struct Planes {
    float* p0;
    float* p1;
    float* p2;
};
struct ConstPlanes {
    const float* p0;
    const float* p1;
    const float* p2;
};

// Images are stored as three whole planes one after the other, without row padding, so one pixel
// index addresses all three.
Planes planes_of(float* image, size_t planeSize) { return {image, image + planeSize, image + 2 * planeSize}; }
ConstPlanes planes_of(const float* image, size_t planeSize) { return {image, image + planeSize, image + 2 * planeSize}; }

// Window offsets within a plane of width w.
void tap_offsets(int32_t w, ptrdiff_t* offsets)
{
    // For a width of 100 the tap dx = -2, dy = -1 lies at -102. Nothing is clipped at the borders,
    // so a pixel using these offsets must be at least two pixels from every edge.
    for (int i = 0; i < 24; ++i)
        offsets[i] = static_cast<ptrdiff_t>(kTaps[i].dy) * w + kTaps[i].dx;
}

// Inputs of the smoothing pass for one level. The out and band planes must not overlap rgb or yc,
// because neighbours are still read from those after earlier pixels were written.
struct SmoothContext {
    ConstPlanes rgb;   // the level image
    ConstPlanes yc;    // Y, B - Y, R - Y
    Planes out;        // smoothed
    Planes band;       // o, V, bw
    ptrdiff_t offsets[24];
    float width;       // max(smooth_width, 0.00001)
    float flatRadius;  // t(l)
    float attenuation;
    float gain;
};

// Handles one pixel, or four neighbouring ones, starting at index i. Similarity is judged in yc
// but the averaged values come from rgb, so both must describe the same image.
template <class L>
void smooth_pixels(const SmoothContext& c, size_t i)
{
    using V = typename L::V;
    const V one = L::splat(1.0f);
    const V zero = L::splat(0.0f);
    const V r = L::load(c.rgb.p0 + i), g = L::load(c.rgb.p1 + i), b = L::load(c.rgb.p2 + i);
    // Negative sums count as black; otherwise k would rise above 1.
    const V s = lane_max<L>(r + g + b, zero);
    // Scales the thresholds by brightness: with attenuation 0.5 a sum of 382.5 gives k = 0.75, and
    // from 765 up k stays at 0.5.
    const V k = one - L::select(s < L::splat(765.0f), s * L::splat(kInvFullBrightness), one) * L::splat(c.attenuation);
    const V bw = k * L::splat(c.width);
    const V flat = k * L::splat(c.flatRadius);
    const V reach = flat + bw;
    // The configured width is at least 0.00001, so bw is positive as long as the attenuation is
    // below 1.
    const V invBw = one / bw;
    const V y = L::load(c.yc.p0 + i), cb = L::load(c.yc.p1 + i), cr = L::load(c.yc.p2 + i);
    V W = zero, S0 = zero, S1 = zero, S2 = zero;
    for (int t = 0; t < 24; ++t) {
        // A negative offset wraps in size_t, and the unsigned addition wraps back to the intended
        // index.
        const size_t j = i + static_cast<size_t>(c.offsets[t]);
        const V d = L::yc_distance(L::abs(y - L::load(c.yc.p0 + j)), L::abs(cb - L::load(c.yc.p1 + j)),
                                   L::abs(cr - L::load(c.yc.p2 + j)));
        const V w = smooth_weight<L>(L::splat(kTaps[t].base), d, flat, reach, invBw);
        W += w;
        S0 += w * L::load(c.rgb.p0 + j);
        S1 += w * L::load(c.rgb.p1 + j);
        S2 += w * L::load(c.rgb.p2 + j);
    }
    // No neighbour counts: the pixel keeps its value and o is 0.
    const auto counted = W != zero;
    // Quad computes the quotients below for all lanes, so lanes without a neighbour divide by 1
    // instead of 0 and drop the result afterwards.
    const V safeW = L::select(counted, W, one);
    // With gain 1, o is W / (W + 1), and the blend below equals (S + own value) / (W + 1): the
    // centre counts as one more sample of weight 1. With all taps full, W = 11.6 and o is about
    // 0.92.
    const V o = L::select(counted, (one - one / (W + one)) * L::splat(c.gain), zero);
    L::store(c.out.p0 + i, L::select(counted, o * S0 / safeW + (one - o) * r, r));
    L::store(c.out.p1 + i, L::select(counted, o * S1 / safeW + (one - o) * g, g));
    L::store(c.out.p2 + i, L::select(counted, o * S2 / safeW + (one - o) * b, b));
    // The detail pass relies on this plane order; it reads o and bw from here and leaves the flat
    // radius alone.
    L::store(c.band.p0 + i, o);
    L::store(c.band.p1 + i, flat);
    L::store(c.band.p2 + i, bw);
}

// Inputs of the detail pass. It reads the smoothed copy and writes the level image, so pixels
// already written do not influence their neighbours.
struct DetailContext {
    ConstPlanes smoothed;
    ConstPlanes band;  // o, V, bw
    Planes out;        // the level image
    ptrdiff_t offsets[24];
    float gain;        // detail_gain[l]
    float chromaGain;  // chroma_detail_gain
};

// Compares the smoothed pixel with the mean of neighbours that differ moderately from it, and
// shifts luma and chroma by the difference. It needs the band values stored for the same pixel by
// smooth_pixels.
template <class L>
void detail_pixels(const DetailContext& c, size_t i)
{
    using V = typename L::V;
    const V zero = L::splat(0.0f);
    const V zr = L::load(c.smoothed.p0 + i), zg = L::load(c.smoothed.p1 + i), zb = L::load(c.smoothed.p2 + i);
    const V o = L::load(c.band.p0 + i);
    const V bw = L::load(c.band.p2 + i);
    const V invBw = L::splat(1.0f) / bw;
    V W = zero, S0 = zero, S1 = zero, S2 = zero;
    for (int t = 0; t < 24; ++t) {
        const size_t j = i + static_cast<size_t>(c.offsets[t]);
        const V nr = L::load(c.smoothed.p0 + j), ng = L::load(c.smoothed.p1 + j), nb = L::load(c.smoothed.p2 + j);
        // Distance here is the plain sum of the three channel differences, unlike the luma and
        // chroma distance of the smoothing pass, though both are compared with the same bw.
        const V d = L::rgb_distance(L::abs(zr - nr), L::abs(zg - ng), L::abs(zb - nb));
        const V w = detail_weight<L>(L::splat(kTaps[t].base), d, bw, invBw);
        W += w;
        S0 += w * nr;
        S1 += w * ng;
        S2 += w * nb;
    }
    const auto counted = W != zero;
    const V inv = L::splat(1.0f) / L::select(counted, W, L::splat(1.0f));
    const V mr = S0 * inv, mg = S1 * inv, mb = S2 * inv;
    // Strength grows with the smoothing blend and with the total weight found. Where smoothing
    // found no neighbour, o is 0 and the smoothed value comes back, up to rounding.
    const V oW = lane_max<L>(o, zero) * W;
    const V yz = luma<L>(zr, zg, zb);
    const V ym = luma<L>(mr, mg, mb);
    const V chroma = L::splat(c.chromaGain) * oW;
    // Example: yz = 100, ym = 96, oW = 2 and gain 0.5 give 104.
    const V yOut = yz + (yz - ym) * oW * L::splat(c.gain);
    const V crOut = (zr - yz) + chroma * ((zr - yz) - (mr - ym));
    const V cbOut = (zb - yz) + chroma * ((zb - yz) - (mb - ym));
    const V rOut = crOut + yOut;
    const V bOut = cbOut + yOut;
    // Solves the luma formula for green, 1.7035775 being 1/0.587, so that the result has luma yOut
    // after red and blue are fixed.
    const V gOut = (yOut - L::splat(0.299f) * rOut - L::splat(0.114f) * bOut) * L::splat(1.7035775f);
    // No neighbour counts: the smoothed value stands.
    L::store(c.out.p0 + i, L::select(counted, rOut, zr));
    L::store(c.out.p1 + i, L::select(counted, gOut, zg));
    L::store(c.out.p2 + i, L::select(counted, bOut, zb));
}

// Runs the kernel over the rectangle, four pixels at a time and the rest of
// each row one by one.
template <class Context>
void for_rect(const Context& c, int32_t w, LevelRect rect, void (*quad)(const Context&, size_t),
              void (*single)(const Context&, size_t))
{
    // x1 and y1 are exclusive. For x0 = 2 and x1 = 13 the groups of four start at 2 and 6, and
    // columns 10, 11 and 12 go one by one.
    for (int32_t y = rect.y0; y < rect.y1; ++y) {
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(w);
        int32_t x = rect.x0;
        for (; x + Quad::kWidth <= rect.x1; x += Quad::kWidth)
            quad(c, row + static_cast<size_t>(x));
        for (; x < rect.x1; ++x)
            single(c, row + static_cast<size_t>(x));
    }
}

// ---------------------------------------------------------------------------
// Guided upsampling, written over the lane types like the passes. Along a
// fine row the outputs come in pairs: column 2m (the coarse column m) and
// column 2m + 1 (between coarse columns m and m + 1). Quad handles four pairs:
// its guide lanes are the columns 2m, 2m + 2, 2m + 4, 2m + 6 of one plane.

template <class L>
struct Rgb {
    typename L::V r, g, b;
};

// Pointers and widths for one upsampling step. The out planes must be separate from the guide,
// whose rows above and below are read while out is being filled.
struct UpsampleContext {
    ConstPlanes coarse;
    ConstPlanes guide;
    Planes out;
    size_t width;       // fine
    size_t coarseWidth;
};

// Lanes of the pixels p, p + 2, p + 4, p + 6 of a plane (Single: p), reading
// nothing past p + 6.
float stride2(Single, const float* p) { return *p; }
// The second load starts at p + 3, not p + 4, so that p + 6 is the last float touched. Its lanes 1
// and 3 are p + 4 and p + 6, which are indices 5 and 7 of the shuffle.
f4 stride2(Quad, const float* p)
{
    const f4 a = Quad::load(p);
    const f4 b = Quad::load(p + 3);
    return __builtin_shufflevector(a, b, 0, 2, 5, 7);
}

// p[2j] = even lane j, p[2j + 1] = odd lane j.
void store_pairs(Single, float* p, float even, float odd)
{
    p[0] = even;
    p[1] = odd;
}
// Interleaves the lanes: the first store writes pairs 0 and 1, the second pairs 2 and 3.
void store_pairs(Quad, float* p, f4 even, f4 odd)
{
    Quad::store(p, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
    Quad::store(p + 4, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
}

template <class L>
Rgb<L> guide_at(const UpsampleContext& c, size_t i)
{
    return {stride2(L{}, c.guide.p0 + i), stride2(L{}, c.guide.p1 + i), stride2(L{}, c.guide.p2 + i)};
}

template <class L>
Rgb<L> coarse_at(const UpsampleContext& c, size_t i)
{
    return {L::load(c.coarse.p0 + i), L::load(c.coarse.p1 + i), L::load(c.coarse.p2 + i)};
}

// Weight 1 up to a distance of 10, then a line down to 0 at 60: a distance of 35 gives (10 - 35) /
// 50 + 1 = 0.5.
template <class L>
typename L::V guide_weight_of_distance(typename L::V d)
{
    const auto one = L::splat(1.0f);
    const auto ramp = (L::splat(10.0f) - d) / L::splat(50.0f) + one;
    return L::select(d <= L::splat(10.0f), one, L::select(d <= L::splat(60.0f), ramp, L::splat(0.0f)));
}

template <class L>
typename L::V guide_weight(const Rgb<L>& a, const Rgb<L>& b)
{
    return guide_weight_of_distance<L>(L::rgb_distance(L::abs(a.r - b.r), L::abs(a.g - b.g), L::abs(a.b - b.b)));
}

// Between two coarse pixels of a row. A weight never falls to 0, so a pixel
// unlike both still gets their mean.
template <class L>
Rgb<L> between_in_row(const Rgb<L>& centre, const Rgb<L>& left, const Rgb<L>& right, const Rgb<L>& ql,
                      const Rgb<L>& qr)
{
    // The floor keeps a + b at 0.02 or more, so no separate zero case is needed. With weights 1
    // and 0 the result is (ql + 0.01 qr) / 1.01, so the unlike side still leaks in slightly.
    const auto floor = L::splat(0.01f);
    const auto a = lane_max<L>(guide_weight<L>(centre, left), floor);
    const auto b = lane_max<L>(guide_weight<L>(centre, right), floor);
    return {(a * ql.r + b * qr.r) / (a + b), (a * ql.g + b * qr.g) / (a + b), (a * ql.b + b * qr.b) / (a + b)};
}

// Between two coarse pixels of a column; equal halves when the guide is
// unlike both.
template <class L>
Rgb<L> between_rows(const Rgb<L>& centre, const Rgb<L>& up, const Rgb<L>& down, const Rgb<L>& qu, const Rgb<L>& qd)
{
    // Weights may be 0 here, unlike within a row, so an unlike side is left out completely if the
    // other one matches.
    auto a = guide_weight<L>(centre, up);
    auto b = guide_weight<L>(centre, down);
    const auto sum = a + b;
    const auto none = sum == L::splat(0.0f);
    // A divisor of 1 stands in where both weights are 0; those lanes take 0.5 below instead of the
    // quotient.
    const auto safe = L::select(none, L::splat(1.0f), sum);
    a = L::select(none, L::splat(0.5f), a / safe);
    b = L::select(none, L::splat(0.5f), b / safe);
    return {a * qu.r + b * qd.r, a * qu.g + b * qd.g, a * qu.b + b * qd.b};
}

// Amid four coarse pixels, each weighted by the guide toward it; equal
// quarters when the guide is unlike all four.
template <class L>
Rgb<L> between_diagonals(const Rgb<L>& centre, const Rgb<L> (&g)[4], const Rgb<L> (&q)[4])
{
    // g and q must list the corners in the same order, since w[k] is derived from g[k] and applied
    // to q[k].
    typename L::V w[4];
    for (int k = 0; k < 4; ++k)
        w[k] = guide_weight<L>(centre, g[k]);
    const auto sum = w[0] + w[1] + w[2] + w[3];
    const auto none = sum == L::splat(0.0f);
    const auto safe = L::select(none, L::splat(1.0f), sum);
    for (auto& v : w)
        v = L::select(none, L::splat(0.25f), v / safe);
    return {w[0] * q[0].r + w[1] * q[1].r + w[2] * q[2].r + w[3] * q[3].r,
            w[0] * q[0].g + w[1] * q[1].g + w[2] * q[2].g + w[3] * q[3].g,
            w[0] * q[0].b + w[1] * q[1].b + w[2] * q[2].b + w[3] * q[3].b};
}

template <class L>
void store_rgb_pairs(const UpsampleContext& c, size_t i, const Rgb<L>& even, const Rgb<L>& odd)
{
    store_pairs(L{}, c.out.p0 + i, even.r, odd.r);
    store_pairs(L{}, c.out.p1 + i, even.g, odd.g);
    store_pairs(L{}, c.out.p2 + i, even.b, odd.b);
}

template <class L>
void store_rgb(const UpsampleContext& c, size_t i, const Rgb<L>& v)
{
    c.out.p0[i] = v.r;
    c.out.p1[i] = v.g;
    c.out.p2[i] = v.b;
}

size_t fine_index(const UpsampleContext& c, int32_t x, int32_t y)
{
    return static_cast<size_t>(y) * c.width + static_cast<size_t>(x);
}

size_t coarse_index(const UpsampleContext& c, int32_t m, int32_t n)
{
    return static_cast<size_t>(n) * c.coarseWidth + static_cast<size_t>(m);
}

// Column 2m + 1 of an even row y.
template <class L>
Rgb<L> even_row_odd_column(const UpsampleContext& c, int32_t y, int32_t m)
{
    // Coarse pixel (m, n) sits at fine pixel (2m, 2n), matching how decimate_plane picks its
    // samples; this is why the guides at columns 2m and 2m + 2 belong to k and k + 1.
    const size_t i = fine_index(c, 2 * m, y);
    const size_t k = coarse_index(c, m, y / 2);
    return between_in_row<L>(guide_at<L>(c, i + 1), guide_at<L>(c, i), guide_at<L>(c, i + 2), coarse_at<L>(c, k),
                             coarse_at<L>(c, k + 1));
}

// Column 2m of an odd row y.
template <class L>
Rgb<L> odd_row_even_column(const UpsampleContext& c, int32_t y, int32_t m)
{
    const size_t i = fine_index(c, 2 * m, y);
    // For odd y, y / 2 rounds down to the coarse row above, and the coarse row below corresponds
    // to fine row y + 1. With y = 5 these are coarse rows 2 and 3, fine rows 4 and 6.
    const size_t k = coarse_index(c, m, y / 2);
    return between_rows<L>(guide_at<L>(c, i), guide_at<L>(c, i - c.width), guide_at<L>(c, i + c.width),
                           coarse_at<L>(c, k), coarse_at<L>(c, k + c.coarseWidth));
}

// Column 2m + 1 of an odd row y.
template <class L>
Rgb<L> odd_row_odd_column(const UpsampleContext& c, int32_t y, int32_t m)
{
    const size_t i = fine_index(c, 2 * m, y);
    const size_t k = coarse_index(c, m, y / 2);
    // Order is up left, up right, down left, down right, the same as in q.
    const Rgb<L> g[4] = {guide_at<L>(c, i - c.width), guide_at<L>(c, i - c.width + 2), guide_at<L>(c, i + c.width),
                         guide_at<L>(c, i + c.width + 2)};
    const Rgb<L> q[4] = {coarse_at<L>(c, k), coarse_at<L>(c, k + 1), coarse_at<L>(c, k + c.coarseWidth),
                         coarse_at<L>(c, k + c.coarseWidth + 1)};
    return between_diagonals<L>(guide_at<L>(c, i + 1), g, q);
}

template <class L>
void upsample_even_row_pairs(const UpsampleContext& c, int32_t y, int32_t m)
{
    // On an even row an even column coincides with a coarse pixel and takes its value without
    // consulting the guide.
    const Rgb<L> even = coarse_at<L>(c, coarse_index(c, m, y / 2));
    store_rgb_pairs<L>(c, fine_index(c, 2 * m, y), even, even_row_odd_column<L>(c, y, m));
}

template <class L>
void upsample_odd_row_pairs(const UpsampleContext& c, int32_t y, int32_t m)
{
    store_rgb_pairs<L>(c, fine_index(c, 2 * m, y), odd_row_even_column<L>(c, y, m), odd_row_odd_column<L>(c, y, m));
}

// Column 1 is the odd half of pair m = 0, whose even half is the border column already filled by
// copying, so it is computed without its partner.
void upsample_column_one(const UpsampleContext& c, int32_t y)
{
    const size_t i = fine_index(c, 1, y);
    store_rgb<Single>(c, i, y % 2 == 0 ? even_row_odd_column<Single>(c, y, 0) : odd_row_odd_column<Single>(c, y, 0));
}

// Needed when W is even: for W = 10 the pairs cover columns 2..7, column 9 is border, and column 8
// remains.
void upsample_last_even_column(const UpsampleContext& c, int32_t y, int32_t m)
{
    const size_t i = fine_index(c, 2 * m, y);
    store_rgb<Single>(c, i, y % 2 == 0 ? coarse_at<Single>(c, coarse_index(c, m, y / 2))
                                       : odd_row_even_column<Single>(c, y, m));
}

size_t plane_size(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

bool empty(LevelRect r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

} // namespace

float colour_distance(float r0, float g0, float b0, float r1, float g1, float b1)
{
    return Single::rgb_distance(std::fabs(r0 - r1), std::fabs(g0 - g1), std::fabs(b0 - b1));
}

float upsample_weight_of_distance(float d)
{
    return guide_weight_of_distance<Single>(d);
}

// Adds one neighbour to the running sums with the weight function of the smoothing pass. The sums
// are added to, not set, so the caller must start them at zero.
void smooth_weight_step(float b, float d, float V, float Z, float invBw, float r, float g, float bl, float* weightSum,
                        float* sums)
{
    const float w = smooth_weight<Single>(b, d, V, Z, invBw);
    *weightSum += w;
    sums[0] += w * r;
    sums[1] += w * g;
    sums[2] += w * bl;
}

// Counterpart of smooth_weight_step for the detail weight; the same rule about zeroed sums
// applies.
void detail_weight_step(float b, float d, float bw, float invBw, float r, float g, float bl, float* weightSum,
                        float* sums)
{
    const float w = detail_weight<Single>(b, d, bw, invBw);
    *weightSum += w;
    sums[0] += w * r;
    sums[1] += w * g;
    sums[2] += w * bl;
}

// Expects workPlane to hold the luma and chroma of level for the whole plane, not just the
// rectangle, because the window reaches two pixels beyond it. Writes smoothed and bands inside the
// rectangle only.
void level_smooth_pass(const NoiseThresholds& thresholds, int32_t l, int32_t w, int32_t h, LevelRect rect,
                       const float* level, const float* workPlane, float* bands, float* smoothed)
{
    const size_t plane = plane_size(w, h);
    SmoothContext c{};
    c.rgb = planes_of(level, plane);
    c.yc = planes_of(workPlane, plane);
    c.out = planes_of(smoothed, plane);
    c.band = planes_of(bands, plane);
    tap_offsets(w, c.offsets);
    // A zero width would make the reciprocal taken for each pixel infinite.
    c.width = float_max(thresholds.smooth_width[l], 0.00001f);
    c.flatRadius = kFlatRadius[l];
    c.attenuation = thresholds.bright_attenuation;
    c.gain = thresholds.blend_gain[l];
    for_rect(c, w, rect, smooth_pixels<Quad>, smooth_pixels<Single>);
}

// Must follow level_smooth_pass with the same level, size and rectangle, since the band planes are
// filled only there.
void level_detail_pass(const NoiseThresholds& thresholds, int32_t l, int32_t w, int32_t h, LevelRect rect,
                       const float* smoothed, const float* bands, float* level)
{
    const size_t plane = plane_size(w, h);
    DetailContext c{};
    c.smoothed = planes_of(smoothed, plane);
    c.band = planes_of(bands, plane);
    c.out = planes_of(level, plane);
    tap_offsets(w, c.offsets);
    c.gain = thresholds.detail_gain[l];
    c.chromaGain = thresholds.chroma_detail_gain;
    for_rect(c, w, rect, detail_pixels<Quad>, detail_pixels<Single>);
}

void denoise_level(const NoiseThresholds& thresholds, int32_t l, int32_t w, int32_t h, LevelRect rect, float* level,
                   float* bands, float* smoothed, float* workPlane)
{
    const size_t plane = plane_size(w, h);
    const ConstPlanes rgb = planes_of(static_cast<const float*>(level), plane);
    const Planes yc = planes_of(workPlane, plane);
    for (size_t p = 0; p < plane; ++p)
        rgb_to_luma_chroma(&yc.p0[p], &yc.p1[p], &yc.p2[p], rgb.p0[p], rgb.p1[p], rgb.p2[p]);
    // The detail pass reads up to two pixels outside the rectangle, where the smoothing pass
    // writes nothing; the copy puts the original values there. It happens before the early return,
    // so smoothed is a full copy even for an empty rectangle.
    std::memcpy(smoothed, level, 3 * plane * sizeof(float));
    if (empty(rect))
        return;
    level_smooth_pass(thresholds, l, w, h, rect, level, workPlane, bands, smoothed);
    level_detail_pass(thresholds, l, w, h, rect, smoothed, bands, level);
}

// Doubles a three-plane image to W x H, using the fine guide to decide which coarse neighbours a
// pixel resembles. W and H must be at least 1, and pyramid_half has to round up, as coarse column
// (W - 1) / 2 is read.
void guided_upsample(int32_t W, int32_t H, const float* coarse, const float* guide, float* out)
{
    const int32_t cw = pyramid_half(W);
    const int32_t ch = pyramid_half(H);
    const UpsampleContext c{planes_of(coarse, plane_size(cw, ch)), planes_of(guide, plane_size(W, H)),
                            planes_of(out, plane_size(W, H)), static_cast<size_t>(W), static_cast<size_t>(cw)};
    auto at = [](int32_t x, int32_t y, int32_t width) {
        return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
    };
    auto copy_coarse = [&](size_t i, size_t k) {
        c.out.p0[i] = c.coarse.p0[k];
        c.out.p1[i] = c.coarse.p1[k];
        c.out.p2[i] = c.coarse.p2[k];
    };

    // Outermost rows and columns: the nearest coarse pixel.
    for (int32_t x = 0; x < W; ++x) {
        copy_coarse(at(x, 0, W), at(x / 2, 0, cw));
        copy_coarse(at(x, H - 1, W), at(x / 2, (H - 1) / 2, cw));
    }
    for (int32_t y = 1; y < H - 1; ++y) {
        copy_coarse(at(0, y, W), at(0, y / 2, cw));
        copy_coarse(at(W - 1, y, W), at((W - 1) / 2, y / 2, cw));
    }

    // Inside, column pairs (2m, 2m + 1) from m = 1, four pairs at a time; the
    // odd column 1 and a last even column without its partner alone.
    for (int32_t y = 1; y <= H - 2; ++y) {
        const auto pairs = y % 2 == 0 ? upsample_even_row_pairs<Quad> : upsample_odd_row_pairs<Quad>;
        const auto pair = y % 2 == 0 ? upsample_even_row_pairs<Single> : upsample_odd_row_pairs<Single>;
        if (W - 2 >= 1)
            upsample_column_one(c, y);
        int32_t m = 1;
        // The last odd column of the group is 2(m + 3) + 1, and its right guide lies one further,
        // at most at W - 1. Groups therefore start at W = 11; narrower rows use single pairs.
        for (; 2 * (m + Quad::kWidth - 1) + 1 <= W - 2; m += Quad::kWidth)
            pairs(c, y, m);
        for (; 2 * m + 1 <= W - 2; ++m)
            pair(c, y, m);
        if (2 * m <= W - 2)
            upsample_last_even_column(c, y, m);
    }
}

// Sums the pixels of levels + 1 images, the full-size one included. The result counts pixels, so
// three-plane storage needs three times as much; -1 reports 64-bit overflow.
int64_t pyramid_area(int32_t levels, int64_t width, int64_t height)
{
    int64_t total = 0;
    for (int32_t l = 0; l <= levels; ++l) {
        int64_t pixels = 0;
        if (__builtin_mul_overflow(width, height, &pixels) || __builtin_add_overflow(total, pixels, &total))
            return -1;
        width = pyramid_half(width);
        height = pyramid_half(height);
    }
    return total;
}

// Levels and bands hold all four levels at the same offsets; smoothed and workPlane need three
// planes of the full size and are reused at each step. The given rectangle must keep two pixels
// from the edges of level 0.
void denoise_tile_pyramid(const NoiseThresholds& thresholds, int32_t w0, int32_t h0, LevelRect rect, float* levels,
                          float* bands, float* smoothed, float* workPlane)
{
    int32_t w[kLevels];
    int32_t h[kLevels];
    size_t offset[kLevels];
    w[0] = w0;
    h[0] = h0;
    offset[0] = 0;
    for (int k = 1; k < kLevels; ++k) {
        w[k] = pyramid_half(w[k - 1]);
        h[k] = pyramid_half(h[k - 1]);
        // A level takes three planes: after an 8 x 8 level the next one starts 192 floats later.
        offset[k] = offset[k - 1] + 3 * plane_size(w[k - 1], h[k - 1]);
    }

    denoise_level(thresholds, 0, w[0], h[0], rect, levels, bands, smoothed, workPlane);
    for (int k = 0; k < kLevels - 1; ++k) {
        float* fine = levels + offset[k];
        float* coarse = levels + offset[k + 1];
        // Runs after the fine level was denoised, so the coarse level starts from denoised
        // samples.
        decimate_plane(w[k], h[k], w[k + 1], h[k + 1], fine, coarse);
        guided_upsample(w[k], h[k], coarse, fine, workPlane);
        // Stores upsampled minus fine, overwriting the blend values that denoise_level left in
        // this slot. They are no longer needed, but the difference must not be taken any earlier.
        plane_difference(w[k], h[k], fine, workPlane, bands + offset[k]);
        // The margin of two gives the 5 x 5 window room. A level less than five pixels wide or
        // high yields an empty rectangle and stays as decimated.
        const LevelRect inner{2, w[k + 1] - 2, 2, h[k + 1] - 2};
        denoise_level(thresholds, k + 1, w[k + 1], h[k + 1], inner, coarse, bands + offset[k + 1], smoothed,
                      workPlane);
    }
    // Collapse: the guide of each level is the one its band was built with,
    // so an unchanged coarser level gives the level back as it was.
    for (int k = kLevels - 2; k >= 0; --k) {
        float* fine = levels + offset[k];
        // fine still holds the denoised level that guided the first upsampling, and it must be
        // read before the next line replaces it. The coarsest level has no band; it enters the
        // rebuild directly.
        guided_upsample(w[k], h[k], levels + offset[k + 1], fine, workPlane);
        // Upsampled minus band is the fine level plus whatever the coarser levels changed: if the
        // band is 12 - 10 = 2 and the new upsampling gives 11, the result is 9.
        plane_difference_reversed(w[k], h[k], workPlane, bands + offset[k], fine);
    }
}

// ---------------------------------------------------------------------------

void pixel_thresholds(const NoiseThresholds& thresholds, float* a, float* b, float r, float g, float bl, float x,
                      float y)
{
    // Uses the brightness rule of smooth_pixels for one pixel, scaling both x and y by the same k.
    const float s = float_max(r + g + bl, 0.0f);
    const float k = 1.0f - float_min(s / 765.0f, 1.0f) * thresholds.bright_attenuation;
    *a = k * x;
    *b = k * y;
}

// Keeps the even columns of the even rows with no filtering. The target may have at most half the
// source size, rounded up, or the reads leave the row or plane.
int32_t decimate_plane(int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight,
                       const float* source, float* target)
{
    const size_t sourcePlane = plane_size(sourceWidth, sourceHeight);
    const size_t targetPlane = plane_size(targetWidth, targetHeight);
    for (size_t c = 0; c < 3; ++c) {
        const float* s = source + c * sourcePlane;
        float* t = target + c * targetPlane;
        for (int32_t y = 0; y < targetHeight; ++y) {
            const float* row = s + 2 * static_cast<size_t>(y) * static_cast<size_t>(sourceWidth);
            for (int32_t x = 0; x < targetWidth; ++x)
                *t++ = row[2 * static_cast<size_t>(x)];
        }
    }
    return targetHeight;
}

// a and b are pixel indices within one plane, and planeSize is the distance in floats between
// planes.
float rgb_distance(int64_t a, int64_t b, int64_t planeSize, const float* image)
{
    const float* r = image;
    const float* g = image + planeSize;
    const float* bl = image + 2 * planeSize;
    return colour_distance(r[a], g[a], bl[a], r[b], g[b], bl[b]);
}

float upsample_weight(float r0, float g0, float b0, float r1, float g1, float b1)
{
    return upsample_weight_of_distance(colour_distance(r0, g0, b0, r1, g1, b1));
}

// The sign is second minus first. Samples are handled independently, so out may be the same array
// as a or b.
void plane_difference(int32_t w, int32_t h, const float* a, const float* b, float* out)
{
    const size_t samples = 3 * plane_size(w, h);
    for (size_t i = 0; i < samples; ++i)
        out[i] = b[i] - a[i];
}

// Gives a - b by swapping the operands, the form the rebuild needs to take a band off an upsampled
// image.
void plane_difference_reversed(int32_t w, int32_t h, const float* a, const float* b, float* out)
{
    plane_difference(w, h, b, a, out);
}

// Compares two lines of three pixels by their middles p1 and p4, and subtracts the variation
// within the lines, so texture does not pass for an edge. With across = 90, along = 20 and x = 75
// the factor is 1.5 and the result 60; negative results become 0.
float directional_contrast(int64_t p0, int64_t p1, int64_t p2, int64_t p3, int64_t p4, int64_t p5, float x,
                           int64_t planeSize, const float* image)
{
    auto d = [&](int64_t a, int64_t b) { return rgb_distance(a, b, planeSize, image); };
    const float across = d(p1, p4);
    const float along = d(p0, p1) + d(p1, p2) + d(p3, p4) + d(p4, p5);
    return float_max(0.0f, across - (1.0f + x / 150.0f) * along);
}

// Adds the contrast in four directions over the eight pixels around the centre. The centre itself
// is not read, and it must be at least one pixel from every edge. A uniform ring gives 0.
float directional_contrast_sum(int64_t pixelStep, int64_t rowStep, int64_t planeSize, const float* image,
                               int64_t centre, float x)
{
    const int64_t c = centre, s = pixelStep, r = rowStep;
    auto dc = [&](int64_t p0, int64_t p1, int64_t p2, int64_t p3, int64_t p4, int64_t p5) {
        return directional_contrast(p0, p1, p2, p3, p4, p5, x, planeSize, image);
    };
    // Left against right, each beside its ring neighbours above and below;
    // then top against bottom; then each pair of opposite corners, each corner
    // beside the two ring pixels next to it.
    float sum = dc(c - r - s, c - s, c + r - s, c - r + s, c + s, c + r + s);
    sum += dc(c - r - s, c - r, c - r + s, c + r - s, c + r, c + r + s);
    sum += dc(c - r, c - r - s, c - s, c + r, c + r + s, c + s);
    sum += dc(c - r, c - r + s, c + s, c + r, c + r - s, c - s);
    return sum;
}

} // namespace tv

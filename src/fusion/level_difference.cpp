#include "fusion/level_difference.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "pyramid/pyramid.h"

#include <cassert>

namespace tv {

namespace {

// Calls op(fineSampleIndex, E) for every sample of the fine level, row by
// row; NC > 0 fixes the channel count at compile time. The taps of one
// pixel are shared by its channels. The columns go in pairs (even, odd) of
// one coarse column x, the last pair on its own (its right neighbour is
// missing or wrapped, its odd column may be past the level): no test is
// left in the inner loops, which take a third fewer instructions than with
// a test of the phase and the border at every sample.
template <int NC, class TC, class Op>
void expand_bilinear(int32_t fw, int32_t firstRow, int32_t endRow, int32_t cw, int32_t ch, bool wrap,
                     const TC* coarse, Op op)
{
    constexpr int64_t n = NC;
    const int64_t rowC = int64_t{cw} * n;
    const int32_t last = cw - 1;
    const bool lastHasOdd = 2 * last + 1 < fw;
    const int64_t lastRight = int64_t{wrap ? 0 : last} * n;
    for (int32_t i = firstRow; i < endRow; ++i) {
        const int32_t y = i / 2;
        const int32_t yd = y + 1 < ch ? y + 1 : y;
        const TC* r0 = coarse + int64_t{y} * rowC;
        const TC* r1 = coarse + int64_t{yd} * rowC;
        const int64_t s0 = int64_t{i} * fw * n;
        // Even column 2x and odd column 2x + 1 of coarse column x (sample
        // offset a) with right neighbour b.
        const auto pair = [&](int32_t x, int64_t b, bool odd) {
            const int64_t a = int64_t{x} * n;
            const int64_t s = s0 + int64_t{2 * x} * n;
            if ((i & 1) == 0) {
                for (int64_t k = 0; k < n; ++k)
                    op(s + k, int32_t{r0[a + k]});
                if (odd)
                    for (int64_t k = 0; k < n; ++k)
                        op(s + n + k, (int32_t{r0[a + k]} + r0[b + k]) >> 1);
            } else {
                for (int64_t k = 0; k < n; ++k)
                    op(s + k, (int32_t{r0[a + k]} + r1[a + k]) >> 1);
                if (odd)
                    for (int64_t k = 0; k < n; ++k)
                        op(s + n + k, (int32_t{r0[a + k]} + r0[b + k] + r1[a + k] + r1[b + k]) >> 2);
            }
        };
        for (int32_t x = 0; x < last; ++x)
            pair(x, int64_t{x + 1} * n, true);
        pair(last, lastRight, lastHasOdd);
    }
}

// Fine rows [firstRow, endRow) of the level; the whole level when the
// range is [0, fh).
template <class TC, class Op>
int32_t run(const LevelStep& step, const TC* coarse, int16_t* fine, Op op, int32_t firstRow = 0, int32_t endRow = -1)
{
    const int32_t fw = step.w, fh = step.h, cw = step.wn, ch = step.hn, nc = step.spp, wrap = step.wrap;
    if (endRow < 0)
        endRow = fh;
    if (nc != 1 && nc != 3)
        return -1;
    if (fw < 0 || fh < 0)
        return -1;
    if (fw == 0 || fh == 0)
        return fh;
    const bool sizesMatch = cw == pyramid_half(fw) && ch == pyramid_half(fh);
    assert(sizesMatch);
    if (!sizesMatch || coarse == nullptr || fine == nullptr)
        return -1;
    const auto apply = [&](int64_t s, int32_t e) { op(fine[s], e); };
    assert(0 <= firstRow && firstRow <= endRow && endRow <= fh);
    if (nc == 1)
        expand_bilinear<1>(fw, firstRow, endRow, cw, ch, wrap != 0, coarse, apply);
    else
        expand_bilinear<3>(fw, firstRow, endRow, cw, ch, wrap != 0, coarse, apply);
    return fh;
}

// Modulo 2^16, as the levels are stored.
int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

} // namespace

int32_t laplacian_subtract16(int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc, int32_t wrap,
                             const int16_t* coarse, int16_t* fine)
{
    return run(LevelStep{fw, fh, cw, ch, nc, wrap}, coarse, fine,
               [](int16_t& f, int32_t e) { f = wrap16(int32_t{f} - e); });
}

int32_t pyramid_expand16(int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc, int32_t wrap,
                         const int16_t* coarse, int16_t* fine)
{
    return run(LevelStep{fw, fh, cw, ch, nc, wrap}, coarse, fine, [](int16_t& f, int32_t e) { f = wrap16(e); });
}

namespace {

// The arguments checked once (an empty row range touches nothing), then
// the rows split over the threads.
template <class Op>
int32_t run_threaded(int32_t nThreads, const LevelStep& step, const int16_t* coarse, int16_t* fine, Op op)
{
    const int32_t fw = step.w, fh = step.h;
    const int32_t rc = run(step, coarse, fine, op, 0, 0);
    if (rc <= 0)
        return rc;
    // Each fine row reads two coarse rows: the work is the fine level.
    parallel_for_bands(engine_thread_count(nThreads, fh, fw), fh, [&](int32_t a, int32_t b) {
        run(step, coarse, fine, op, a, b);
    });
    return fh;
}

} // namespace

int32_t laplacian_subtract16_threaded(int32_t nThreads, int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc,
                                      int32_t wrap, const int16_t* coarse, int16_t* fine)
{
    return run_threaded(nThreads, LevelStep{fw, fh, cw, ch, nc, wrap}, coarse, fine,
                        [](int16_t& f, int32_t e) { f = wrap16(int32_t{f} - e); });
}

int32_t pyramid_expand16_threaded(int32_t nThreads, int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc,
                                  int32_t wrap, const int16_t* coarse, int16_t* fine)
{
    return run_threaded(nThreads, LevelStep{fw, fh, cw, ch, nc, wrap}, coarse, fine,
                        [](int16_t& f, int32_t e) { f = wrap16(e); });
}

int32_t laplacian_subtract8to16(int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc, int32_t wrap,
                                const uint8_t* coarse, int16_t* fine)
{
    return run(LevelStep{fw, fh, cw, ch, nc, wrap}, coarse, fine,
               [](int16_t& f, int32_t e) { f = wrap16(int32_t{f} - 128 * e); });
}

} // namespace tv

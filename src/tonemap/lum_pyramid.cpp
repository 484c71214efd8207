/*
 * Checks arguments, works out bands and offsets, and walks the rows of a luminance pyramid, while
 * the sample arithmetic itself stays in the row kernels of lum_rows. Each operation except the
 * detail step is one template, which the public functions instantiate for float or int16_t
 * samples. A threaded reduction validates the level once, cuts its output rows into bands, and
 * turns each band into offsets and a border kind before the kernel runs. Source and destination
 * levels share one buffer, so a pyramid has to be built from fine to coarse, each level finished
 * before the next is started. Expansion and detail take separate pointers and run on the calling
 * thread.
 */
#include "tonemap/lum_pyramid.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "tonemap/lum_pyramid_rows.h"

#include <algorithm>
#include <cmath>

namespace tv {

namespace {

// Rounds up without forming n + 1, so even the largest int32_t cannot overflow: 5 gives 3, and 1
// stays 1, so repeated halving never reaches 0.
int32_t half_up(int32_t n)
{
    return n / 2 + n % 2;
}

// The kinds are not contiguous (0, 1, 2 and 10), so each one is compared rather than a range
// tested.
bool valid_band_kind(int32_t kind)
{
    return kind == kLumBandFirst || kind == kLumBandLastOdd || kind == kLumBandWhole || kind == kLumBandMiddle;
}

// The offsets are used as given: the caller must already have moved both to the band's first row,
// because only the pointer, the sizes and the kind are checked here. Zero rows is accepted.
template <class T>
int32_t reduce_kind(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t rows, int32_t bandKind,
                    int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, T* buffer)
{
    if (buffer == nullptr || srcWidth < 1 || srcHeight < 1 || dstWidth != half_up(srcWidth) || rows < 0 ||
        rows > half_up(srcHeight) || !valid_band_kind(bandKind))
        return -1;
    const bool top = bandKind == kLumBandFirst || bandKind == kLumBandWhole;
    // Output row i sits over source row 2i. With height 5 the last output row 2 lies over source
    // row 4, which has nothing below it; with height 6 it also lies over row 4, but row 5 exists,
    // so no border weights apply.
    const bool bottom = bandKind == kLumBandLastOdd || (bandKind == kLumBandWhole && srcHeight % 2 != 0);
    lum_rows::BufferRows<T> src{buffer + srcOffset, srcWidth};
    lum_rows::reduce_band<T>(src, srcWidth, rows, top, bottom, wrap != 0, dstWidth, buffer + dstOffset);
    return rows;
}

// Output rows [first, end) of a whole-level reduction, with the band kind
// their position gives.
template <class T>
int32_t reduce_range(const LumReduceArgs& a, int32_t first, int32_t end)
{
    if (end <= first)
        return 0;
    // The whole-level test must come first, since such a band also starts at row 0. A last band
    // over an even source height stays a middle band because its lower neighbour row exists.
    int32_t kind = kLumBandMiddle;
    if (first == 0 && end == a.dstHeight)
        kind = kLumBandWhole;
    else if (first == 0)
        kind = kLumBandFirst;
    else if (end == a.dstHeight && a.srcHeight % 2 != 0)
        kind = kLumBandLastOdd;
    // The source advances two rows per output row. For srcWidth 101 and first 10 the offsets grow
    // by 2020 and, with dstWidth 51, by 510. The factors are widened before multiplying so that
    // large levels do not overflow 32 bits.
    const uint64_t srcOffset = a.srcOffset + static_cast<uint64_t>(a.srcWidth) * 2u * static_cast<uint64_t>(first);
    const uint64_t dstOffset = a.dstOffset + static_cast<uint64_t>(a.dstWidth) * static_cast<uint64_t>(first);
    return reduce_kind<T>(a.srcWidth, a.srcHeight, a.dstWidth, end - first, kind, a.wrap, srcOffset, dstOffset,
                          static_cast<T*>(a.buffer));
}

// Checks dstHeight as well, because the band split and the choice of the bottom border both depend
// on it.
bool valid_level(const LumReduceArgs& a)
{
    return a.buffer != nullptr && a.srcWidth >= 1 && a.srcHeight >= 1 && a.dstWidth == half_up(a.srcWidth) &&
           a.dstHeight == half_up(a.srcHeight);
}

template <class T>
int32_t reduce_band_of(const LumReduceArgs& a, int threadIndex, int threadCount)
{
    if (!valid_level(a) || threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount)
        return -1;
    // 10 rows over 4 threads give q = 2 and bands 0-2, 2-4, 4-6 and 6-10. With more threads than
    // rows q is 0: all bands but the last are empty and return 0, and the last does the whole
    // level.
    const int32_t q = a.dstHeight / threadCount;
    const int32_t first = threadIndex * q;
    const int32_t end = threadIndex == threadCount - 1 ? a.dstHeight : first + q;
    return reduce_range<T>(a, first, end);
}

template <class T>
int32_t reduce_parallel(const LumReduceArgs& a, int nThreads)
{
    if (!valid_level(a))
        return -1;
    const int bands = engine_thread_count(clamp_engine_threads(nThreads), a.dstHeight, a.dstWidth);
    // The bands' return values can be dropped: the level was validated above, and the kind is
    // derived from the band's position. Each band writes only its own output rows.
    parallel_for_bands(bands, a.dstHeight, [&](int32_t first, int32_t end) { reduce_range<T>(a, first, end); });
    return a.dstHeight;
}

bool valid_pair(int32_t fineWidth, int32_t fineHeight, int32_t coarseWidth, int32_t coarseHeight)
{
    return fineWidth >= 1 && fineHeight >= 1 && coarseWidth == half_up(fineWidth) && coarseHeight == half_up(fineHeight);
}

// The coarse level is still being read while fine rows are written, so out must not overlap
// coarse.
template <class T>
int32_t expand_level(int32_t dstWidth, int32_t dstHeight, int32_t coarseWidth, int32_t coarseHeight, int32_t wrap,
                     const T* coarse, T* out)
{
    if (coarse == nullptr || out == nullptr || !valid_pair(dstWidth, dstHeight, coarseWidth, coarseHeight))
        return -1;
    for (int32_t i = 0; i < dstHeight; ++i)
        lum_rows::expand_row<T>(coarse, coarseWidth, coarseHeight, wrap != 0, i, dstWidth,
                                out + static_cast<int64_t>(i) * dstWidth);
    return dstHeight;
}

} // namespace

LumPyramidLayout lum_pyramid_layout(int32_t width, int32_t height, int levels)
{
    LumPyramidLayout l;
    // A rejected request returns the default layout, recognisable by levels and total both being
    // 0.
    if (width < 1 || height < 1 || levels < 1 || levels > kLumMaxLevels)
        return l;
    l.levels = levels;
    uint64_t at = 0;
    int32_t w = width, h = height;
    // For 100 x 60 and 3 levels: 100 x 60 at offset 0, 50 x 30 at 6000, 25 x 15 at 7500, total
    // 7875. Once a level is 1 x 1, further levels repeat that size and add one sample each.
    for (int k = 0; k < levels; ++k) {
        l.width[k] = w;
        l.height[k] = h;
        l.offset[k] = at;
        at += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        w = half_up(w);
        h = half_up(h);
    }
    l.total = at;
    return l;
}

int lum_pyramid_top(int32_t width, int32_t height)
{
    const int32_t m = std::min(width, height);
    // Keeps zero and negative sides away from the logarithm, whose result could not be converted
    // to int.
    if (m < 2)
        return 0;
    // Rounding to single precision before truncating keeps powers of two
    // exact: ln(8) x 1/ln 2 is 2.9999999999999996 in double.
    return static_cast<int>(static_cast<float>(std::log(static_cast<double>(m)) * 1.4426950408889634));
}

int32_t lum_pyramid_reduce(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t rows, int32_t bandKind,
                           int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, float* buffer)
{
    return reduce_kind<float>(srcWidth, srcHeight, dstWidth, rows, bandKind, wrap, srcOffset, dstOffset, buffer);
}

int32_t lum_pyramid_reduce_band(const LumReduceArgs& args, int threadIndex, int threadCount)
{
    return reduce_band_of<float>(args, threadIndex, threadCount);
}

int32_t lum_pyramid_reduce_parallel(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight,
                                    int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, int nThreads, float* buffer)
{
    // Positional initialisation: the order must match the fields of LumReduceArgs. Neighbouring
    // sizes and offsets share a type, so a swapped pair would still compile.
    const LumReduceArgs a{srcWidth, srcHeight, dstWidth, dstHeight, wrap, srcOffset, dstOffset, nThreads, buffer};
    return reduce_parallel<float>(a, nThreads);
}

int32_t lum_pyramid_expand(int32_t dstWidth, int32_t dstHeight, int32_t coarseWidth, int32_t coarseHeight,
                           int32_t wrap, const float* coarse, float* out)
{
    return expand_level<float>(dstWidth, dstHeight, coarseWidth, coarseHeight, wrap, coarse, out);
}

int32_t lum_pyramid_detail(int32_t fineWidth, int32_t fineHeight, int32_t coarseWidth, int32_t coarseHeight,
                           int32_t form, int32_t wrap, float scale, const float* coarse, const float* fine, void* out)
{
    if (coarse == nullptr || fine == nullptr || out == nullptr ||
        !valid_pair(fineWidth, fineHeight, coarseWidth, coarseHeight) ||
        (form != kLumDetailFloat && form != kLumDetailInt16))
        return -1;
    for (int32_t i = 0; i < fineHeight; ++i) {
        const int64_t at = static_cast<int64_t>(i) * fineWidth;
        const float* f = fine + at;
        for (int32_t j = 0; j < fineWidth; ++j) {
            // Expands one sample at a time, so no row buffer is needed. In the float form fine[at
            // + j] is read before out[at + j] is written and is not needed again, which is what
            // lets out be fine itself.
            const float e = lum_rows::expand_at<float>(coarse, coarseWidth, coarseHeight, wrap != 0, i, j);
            if (form == kLumDetailFloat)
                static_cast<float*>(out)[at + j] = f[j] - e;
            else
                static_cast<int16_t*>(out)[at + j] = lum_rows::scaled_detail(f[j] - e, scale);
        }
    }
    return fineHeight;
}

int32_t lum16_pyramid_reduce(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t rows, int32_t bandKind,
                             int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, int16_t* buffer)
{
    return reduce_kind<int16_t>(srcWidth, srcHeight, dstWidth, rows, bandKind, wrap, srcOffset, dstOffset, buffer);
}

int32_t lum16_pyramid_reduce_band(const LumReduceArgs& args, int threadIndex, int threadCount)
{
    // The buffer in args is a void pointer, so the caller has to pick the family that matches its
    // samples; nothing here can detect a mismatch.
    return reduce_band_of<int16_t>(args, threadIndex, threadCount);
}

int32_t lum16_pyramid_reduce_parallel(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight,
                                      int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, int nThreads,
                                      int16_t* buffer)
{
    const LumReduceArgs a{srcWidth, srcHeight, dstWidth, dstHeight, wrap, srcOffset, dstOffset, nThreads, buffer};
    return reduce_parallel<int16_t>(a, nThreads);
}

int32_t lum16_pyramid_expand(int32_t dstWidth, int32_t dstHeight, int32_t coarseWidth, int32_t coarseHeight,
                             int32_t wrap, const int16_t* coarse, int16_t* out)
{
    return expand_level<int16_t>(dstWidth, dstHeight, coarseWidth, coarseHeight, wrap, coarse, out);
}

int32_t lum16_pyramid_detail(int32_t fineWidth, int32_t fineHeight, int32_t coarseWidth, int32_t coarseHeight,
                             int32_t wrap, const int16_t* coarse, const int16_t* fine, int16_t* out)
{
    if (coarse == nullptr || fine == nullptr || out == nullptr ||
        !valid_pair(fineWidth, fineHeight, coarseWidth, coarseHeight))
        return -1;
    for (int32_t i = 0; i < fineHeight; ++i) {
        const int64_t at = static_cast<int64_t>(i) * fineWidth;
        for (int32_t j = 0; j < fineWidth; ++j) {
            const int16_t e = lum_rows::expand_at<int16_t>(coarse, coarseWidth, coarseHeight, wrap != 0, i, j);
            // The difference is taken in 32 bits because it can exceed the sample range: 32767 -
            // (-32768) is 65535, which is then clamped to 32767.
            out[at + j] = lum_rows::clamped_detail(int32_t{fine[at + j]} - e);
        }
    }
    return fineHeight;
}

} // namespace tv

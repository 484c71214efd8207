#include "tonemap/lum_pyramid_rows.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tv {

namespace {

std::atomic<bool> g_wideAllowed{true};

bool wide_supported()
{
#if defined(__x86_64__)
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

// AVX-512 doubles the samples an instruction takes: these kernels are
// bound by the shuffles and conversions, not by memory.
bool widest_supported()
{
#if defined(__x86_64__)
    static const bool supported = [] {
        __builtin_cpu_init();
        return wide_supported() && __builtin_cpu_supports("avx512f") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

bool wide_path()
{
    return g_wideAllowed.load(std::memory_order_relaxed) && wide_supported();
}

#if defined(__x86_64__)
#define TV_WIDE_TARGET __attribute__((target("avx2")))

// Lanes 0, 2, 4 and 6 of eight floats at p, as four doubles.
TV_WIDE_TARGET inline __m256d even_lanes(const float* p)
{
    const __m256 v = _mm256_loadu_ps(p);
    const __m256 packed = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    return _mm256_cvtps_pd(_mm256_castps256_ps128(packed));
}

// Lanes 1, 3, 5 and 7 likewise.
TV_WIDE_TARGET inline __m256d odd_lanes(const float* p)
{
    const __m256 v = _mm256_loadu_ps(p);
    const __m256 packed = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6));
    return _mm256_cvtps_pd(_mm256_castps256_ps128(packed));
}

// Columns x - 1, x and x + 1 of a row for the four outputs from k (x = 2k,
// 2k + 2, ...): reads columns 2k - 1 .. 2k + 7.
struct Taps {
    __m256d west, centre, east;
};

TV_WIDE_TARGET inline Taps taps_of(const float* row, int32_t k)
{
    return {even_lanes(row + 2 * k - 1), even_lanes(row + 2 * k), odd_lanes(row + 2 * k)};
}

TV_WIDE_TARGET int32_t reduce_interior_avx2(const float* n, const float* c, const float* s, int32_t k,
                                             int32_t eastLimit, float* out)
{
    const __m256d quarter = _mm256_set1_pd(0.25), eighth = _mm256_set1_pd(0.125), sixteenth = _mm256_set1_pd(0.0625);
    // Four outputs a step while their last east column, 2(k + 3) + 1, exists.
    for (; k + 4 <= eastLimit; k += 4) {
        const Taps tn = taps_of(n, k), tc = taps_of(c, k), ts = taps_of(s, k);
        const __m256d edges = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(tn.centre, ts.centre), tc.west), tc.east);
        const __m256d diagonals = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(tn.west, tn.east), ts.west), ts.east);
        const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(quarter, tc.centre), _mm256_mul_pd(eighth, edges)),
                                          _mm256_mul_pd(sixteenth, diagonals));
        _mm_storeu_ps(out + k, _mm256_cvtpd_ps(sum));
    }
    return k;
}

TV_WIDE_TARGET int64_t remap_avx2(const float* src, float* dst, int64_t count, double lo, double hi, double m,
                                  double loEdge, double hiEdge)
{
    const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi), vm = _mm256_set1_pd(m);
    const __m256d vloEdge = _mm256_set1_pd(loEdge), vhiEdge = _mm256_set1_pd(hiEdge);
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(src + i));
        const __m256d above = _mm256_cmp_pd(v, vhi, _CMP_GT_OQ);
        const __m256d below = _mm256_cmp_pd(v, vlo, _CMP_LT_OQ);
        const __m256d moved = _mm256_add_pd(_mm256_mul_pd(v, vm), _mm256_blendv_pd(vloEdge, vhiEdge, above));
        const __m256d out = _mm256_blendv_pd(v, moved, _mm256_or_pd(above, below));
        _mm_storeu_ps(dst + i, _mm256_cvtpd_ps(out));
    }
    return i;
}

#undef TV_WIDE_TARGET

// The same two kernels eight samples at a time: every lane does the
// operations of the AVX2 forms above, in the same order.
#define TV_WIDEST_TARGET __attribute__((target("avx512f")))

// The masked (all lanes) and shuffle forms below: GCC 12's plain forms of
// these intrinsics start from an undefined register, which -Werror takes
// for a read of an uninitialised value. The same instructions either way.
TV_WIDEST_TARGET inline __m256 low_half(__m512 v)
{
    return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Lanes 0, 2, .., 14 of sixteen floats at p, as eight doubles.
TV_WIDEST_TARGET inline __m512d even_lanes8(const float* p)
{
    const __m512 v = _mm512_loadu_ps(p);
    const __m512 packed =
        _mm512_maskz_permutexvar_ps(0xffff, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), v);
    return _mm512_maskz_cvtps_pd(0xff, low_half(packed));
}

// Lanes 1, 3, .., 15 likewise.
TV_WIDEST_TARGET inline __m512d odd_lanes8(const float* p)
{
    const __m512 v = _mm512_loadu_ps(p);
    const __m512 packed =
        _mm512_maskz_permutexvar_ps(0xffff, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14), v);
    return _mm512_maskz_cvtps_pd(0xff, low_half(packed));
}

struct Taps8 {
    __m512d west, centre, east;
};

// Columns 2k - 1 .. 2k + 15 of a row for the eight outputs from k.
TV_WIDEST_TARGET inline Taps8 taps8_of(const float* row, int32_t k)
{
    return {even_lanes8(row + 2 * k - 1), even_lanes8(row + 2 * k), odd_lanes8(row + 2 * k)};
}

TV_WIDEST_TARGET int32_t reduce_interior_avx512(const float* n, const float* c, const float* s, int32_t k,
                                                 int32_t eastLimit, float* out)
{
    const __m512d quarter = _mm512_set1_pd(0.25), eighth = _mm512_set1_pd(0.125), sixteenth = _mm512_set1_pd(0.0625);
    // Eight outputs a step while their last east column, 2(k + 7) + 1, exists.
    for (; k + 8 <= eastLimit; k += 8) {
        const Taps8 tn = taps8_of(n, k), tc = taps8_of(c, k), ts = taps8_of(s, k);
        const __m512d edges = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(tn.centre, ts.centre), tc.west), tc.east);
        const __m512d diagonals = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(tn.west, tn.east), ts.west), ts.east);
        const __m512d sum = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(quarter, tc.centre), _mm512_mul_pd(eighth, edges)),
                                          _mm512_mul_pd(sixteenth, diagonals));
        _mm256_storeu_ps(out + k, _mm512_maskz_cvtpd_ps(0xff, sum));
    }
    return k;
}

TV_WIDEST_TARGET int64_t remap_avx512(const float* src, float* dst, int64_t count, double lo, double hi, double m,
                                      double loEdge, double hiEdge)
{
    const __m512d vlo = _mm512_set1_pd(lo), vhi = _mm512_set1_pd(hi), vm = _mm512_set1_pd(m);
    const __m512d vloEdge = _mm512_set1_pd(loEdge), vhiEdge = _mm512_set1_pd(hiEdge);
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m512d v = _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(src + i));
        const __mmask8 above = _mm512_cmp_pd_mask(v, vhi, _CMP_GT_OQ);
        const __mmask8 below = _mm512_cmp_pd_mask(v, vlo, _CMP_LT_OQ);
        const __m512d moved = _mm512_add_pd(_mm512_mul_pd(v, vm), _mm512_mask_blend_pd(above, vloEdge, vhiEdge));
        const __m512d out = _mm512_mask_blend_pd(static_cast<__mmask8>(above | below), v, moved);
        _mm256_storeu_ps(dst + i, _mm512_maskz_cvtpd_ps(0xff, out));
    }
    return i;
}

#undef TV_WIDEST_TARGET
#endif

} // namespace

bool lum_rows_allow_wide_path(bool allowed)
{
    g_wideAllowed.store(allowed, std::memory_order_relaxed);
    return wide_supported();
}

namespace lum_rows {

int32_t reduce_interior_wide(const float* n, const float* c, const float* s, int32_t k, int32_t eastLimit, float* out)
{
#if defined(__x86_64__)
    if (wide_path()) {
        if (widest_supported())
            k = reduce_interior_avx512(n, c, s, k, eastLimit, out);
        return reduce_interior_avx2(n, c, s, k, eastLimit, out);
    }
#else
    (void)n, (void)c, (void)s, (void)eastLimit, (void)out;
#endif
    return k;
}

int64_t remap_wide(const float* src, float* dst, int64_t count, double lo, double hi, double m, double loEdge,
                   double hiEdge)
{
#if defined(__x86_64__)
    if (wide_path()) {
        const int64_t done = widest_supported() ? remap_avx512(src, dst, count, lo, hi, m, loEdge, hiEdge) : 0;
        return done + remap_avx2(src + done, dst + done, count - done, lo, hi, m, loEdge, hiEdge);
    }
#else
    (void)src, (void)dst, (void)count, (void)lo, (void)hi, (void)m, (void)loEdge, (void)hiEdge;
#endif
    return 0;
}

} // namespace lum_rows

} // namespace tv

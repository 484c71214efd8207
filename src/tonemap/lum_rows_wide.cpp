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
    if (wide_path())
        return reduce_interior_avx2(n, c, s, k, eastLimit, out);
#else
    (void)n, (void)c, (void)s, (void)eastLimit, (void)out;
#endif
    return k;
}

int64_t remap_wide(const float* src, float* dst, int64_t count, double lo, double hi, double m, double loEdge,
                   double hiEdge)
{
#if defined(__x86_64__)
    if (wide_path())
        return remap_avx2(src, dst, count, lo, hi, m, loEdge, hiEdge);
#else
    (void)src, (void)dst, (void)count, (void)lo, (void)hi, (void)m, (void)loEdge, (void)hiEdge;
#endif
    return 0;
}

} // namespace lum_rows

} // namespace tv

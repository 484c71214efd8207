/*
 * A set of small, independent helpers for fitting and testing transforms: a rotation with shift
 * from two pairs, descriptor distance, rectangle mapping, residuals and a penalty for a fit, 3 x 3
 * matrix arithmetic, bounds, sorting and a random generator step. The mapping, matrix and frame
 * geometry work is passed on to the shared transform and matrix routines, so that the conventions
 * for point order and for the scaled g and h stay the same. Nothing is allocated, and the only
 * state that lasts between calls is the generator state the caller owns.
 */
#include "align/transform_toolbox.h"

#include "align/matrix3.h"

#include <algorithm>
#include <cmath>

namespace tv {

namespace {

constexpr int32_t kMtEntries = 624;
// 624 words of 4 bytes make 2496, the position at which every word has been handed out.
constexpr int32_t kMtExhausted = kMtEntries * 4; // the position word counts bytes
constexpr int32_t kMtShift = 397;
constexpr uint32_t kMtMatrix = 0x9908b0dfu;

} // namespace

int32_t rigid_from_two_pairs(float* result, PointF first1, PointF first2, PointF second1, PointF second2)
{
    // Pairs that share an x or a y are refused, which also keeps length2 from being zero for
    // distinct coordinates of ordinary size.
    if (result == nullptr || first1.x == first2.x || first1.y == first2.y)
        return -1;
    const float ux = first1.x - first2.x, uy = first1.y - first2.y;
    const float vx = second1.x - second2.x, vy = second1.y - second2.y;
    const float length2 = ux * ux + uy * uy;
    // Cross and dot product over the squared first length, so both values also carry the ratio of
    // the two lengths. With u = (3,4) and v = (-4,3) the sine is 25/25 = 1 and the cosine 0, a
    // quarter turn.
    const float sine = (ux * vy - uy * vx) / length2;
    const float cosine = (ux * vx + uy * vy) / length2;
    // A NaN fails this form of the test as well; asin is reached only with an argument in its
    // domain.
    if (!(sine >= -1.0f && sine <= 1.0f))
        return -1;
    float angle = std::asin(sine);
    if (cosine >= -1.0f && cosine <= 1.0f) {
        const float byCosine = std::acos(cosine);
        if (std::fabs(byCosine) <= std::fabs(angle))
            angle = byCosine;
    }
    const float c = std::cos(angle), s = std::sin(angle);
    // The values go into the first two rows of a row-major 3 x 3 matrix; entries 6 to 8 are not
    // touched.
    result[0] = c;
    result[1] = -s;
    result[3] = s;
    result[4] = c;
    // The shift is chosen so that first1 lands on second1; the second pair affects only the angle.
    result[2] = second1.x - (c * first1.x - s * first1.y);
    result[5] = second1.y - (s * first1.x + c * first1.y);
    return 1;
}

int32_t squared_distance(const float* a, int32_t startA, const float* b, int32_t startB, int32_t count, float* result)
{
    // A count of 0 or less gives distance 0, and the count is returned unchanged.
    float sum = 0.0f;
    for (int32_t k = 0; k < count; ++k) {
        const float d = a[startA + k] - b[startB + k];
        sum += d * d;
    }
    *result = sum;
    return count;
}

void map_rect_corners_float(const PerspectiveTransform* t, float* corners, float x0, float y0, float x1, float y1)
{
    // Corner order is TL, TR, BL, BR, stored as x, y pairs, so corners must hold eight floats.
    const PointF in[4] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (int k = 0; k < 4; ++k) {
        const PointF p = map_perspective_point(*t, in[k].x, in[k].y);
        corners[2 * k] = p.x;
        corners[2 * k + 1] = p.y;
    }
}

void map_rect_corners(const double* params, float* corners, float x0, float y0, float x1, float y1)
{
    const PointF in[4] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (int k = 0; k < 4; ++k) {
        double x, y;
        map_perspective_point_params(params, in[k].x, in[k].y, &x, &y);
        // The mapping runs in double here; rounding to float happens only on storing.
        corners[2 * k] = static_cast<float>(x);
        corners[2 * k + 1] = static_cast<float>(y);
    }
}

void transform_residuals_unscaled(const double* par, int m_dat, const void* data, double* fvec, int* /*info*/)
{
    const ResidualData& rd = *static_cast<const ResidualData*>(data);
    // The number of matches comes from m_dat, two residuals for each, target minus mapped point.
    // Under the identity, a match from (10,20) to (13,24) yields 3 and 4.
    for (int k = 0; k < m_dat / 2; ++k) {
        double x, y;
        map_perspective_point_params(par, rd.x1[k], rd.y1[k], &x, &y);
        fvec[2 * k] = rd.x2[k] - x;
        fvec[2 * k + 1] = rd.y2[k] - y;
    }
    if (m_dat % 2 != 0) // no match behind an odd last residual
        fvec[m_dat - 1] = 0.0;
}

void copy_affine_terms(const PerspectiveTransform* source, PerspectiveTransform* destination)
{
    *destination = *source;
    // Cleared after the whole copy, so source and destination may be the same object.
    destination->g = 0.0f;
    destination->h = 0.0f;
}

void set_identity_transform(float* t, int32_t count)
{
    // Six values are the affine part and eight the full transform; with another count t stays as
    // it was.
    if (count != 6 && count != 8)
        return;
    const float identity[8] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    std::copy(identity, identity + count, t);
}

void adjugate_3x3(const double* m, double* result) { align_detail::adjugate3(m, result); }

void apply_3x3(const double* m, const double* v, double* result)
{
    // result must not overlap v: its first entry is written before the later rows read v[0].
    for (int i = 0; i < 3; ++i)
        result[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
}

void multiply_3x3(const double* a, const double* b, double* result) { align_detail::multiply3(a, b, result); }

void int_pair_bounds(const ResidualData* data, int32_t n, int32_t* minX, int32_t* minY, int32_t* maxX, int32_t* maxY)
{
    // An empty range has no extreme elements to dereference, hence the zeros.
    if (n < 1) {
        *minX = *minY = *maxX = *maxY = 0;
        return;
    }
    const auto [loX, hiX] = std::minmax_element(data->x2, data->x2 + n);
    const auto [loY, hiY] = std::minmax_element(data->y2, data->y2 + n);
    *minX = *loX;
    *minY = *loY;
    *maxX = *hiX;
    *maxY = *hiY;
}

int compare_int_desc(const void* first, const void* second)
{
    const int32_t a = *static_cast<const int32_t*>(first), b = *static_cast<const int32_t*>(second);
    // Compared rather than subtracted, since 2000000000 minus -2000000000 does not fit in an int.
    return a > b ? -1 : a < b ? 1 : 0;
}

uint32_t mt_next_untempered(int32_t* state)
{
    // state[0] is the byte position and the 624 generator words follow it, so the caller provides
    // 625 entries.
    uint32_t* mt = reinterpret_cast<uint32_t*>(state + 1);
    // Only equality triggers a refill, so the position must be a multiple of 4 from 0 to 2496.
    if (state[0] == kMtExhausted) {
        for (int32_t i = 0; i < kMtEntries; ++i) {
            const uint32_t y = (mt[i] & 0x80000000u) | (mt[(i + 1) % kMtEntries] & 0x7fffffffu);
            // The words are renewed in place and in ascending order: from i = 227 on, the shifted
            // index wraps to words already renewed in this pass, which the Mersenne Twister
            // recurrence requires.
            mt[i] = mt[(i + kMtShift) % kMtEntries] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMtMatrix : 0u);
        }
        state[0] = 0;
    }
    const uint32_t value = mt[state[0] / 4];
    state[0] += 4;
    return value;
}

float transform_geometry_penalty(int32_t w, int32_t h, const PerspectiveTransform* second, const double* tested,
                                 float shiftLimit, float angleLimit)
{
    float displacement[4], edge[4];
    // tested must not be null, because the measurement would then leave both arrays unfilled.
    frame_corner_geometry(w, h, second, tested, &displacement[0], &displacement[1], &displacement[2],
                          &displacement[3], &edge[0], &edge[1], &edge[2], &edge[3], nullptr, nullptr, nullptr,
                          nullptr);
    // The displacements arrive squared, so the limit is squared too. With limits of 10 pixels and
    // 2 degrees, an edge off by 2.5 degrees adds 15000 and a squared displacement of 125 adds 25.
    const float shift2 = shiftLimit * shiftLimit;
    float penalty = 0.0f;
    for (int k = 0; k < 4; ++k)
        if (edge[k] > angleLimit)
            penalty += 30000.0f * (edge[k] - angleLimit);
    for (int k = 0; k < 4; ++k)
        if (displacement[k] > shift2)
            penalty += displacement[k] - shift2;
    return penalty;
}

} // namespace tv

/*
 * Estimates the affine transform that carries the first points of matched pairs onto the second
 * ones, even when many pairs are wrong. Each seed match is joined with two random partners, solved
 * exactly as a three-point model and scored by how many other pool matches it fits. The points
 * behind the well-supported models form a consensus set, and those models become start vertices of
 * a downhill simplex that lowers the summed absolute error. When support is too thin or the shift
 * too large, the result is the identity. The same simplex also serves an eight-parameter
 * perspective fit, which callers start with their own vertices.
 */
#include "align/affine_estimation.h"

#include "align/feature_detect.h"
#include "align/homography_estimation.h"
#include "align/random_stream.h"
#include "align/sample_pool.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tv {

namespace {

using align_detail::RandomStream;

constexpr int32_t kAffineParams = 6;
// A try is lost when a draw hits the seed or repeats the first partner, so fewer than six pairs
// may be compared.
constexpr int32_t kSeedTries = 6;       // random pairs tried per seed; the widest spread is kept
constexpr int32_t kMinInliers = 5;      // fewer: no estimate
// Compared with ex * ex + ey * ey, so a match counts when it lands less than 2 pixels away: errors
// (1, 1) give 2 and pass, errors (2, 0) give 4 and do not.
constexpr float kInlierError = 4.0f;    // squared pixels
constexpr double kConsensusShare = 0.8; // seeds within this share of the best count join the consensus
constexpr double kMaxShiftShare = 0.2;  // of the width (c) and height (f)
// Low because the start vertices are already near the solution. An iteration costs one or two
// evaluations of the objective, or eight when the whole simplex shrinks (two trials and six
// vertices).
constexpr int32_t kAffineIterations = 15;
constexpr float kAffineTolerance = 0.001f;
constexpr int32_t kPerspectiveIterations = 150000;
constexpr float kPerspectiveTolerance = 0.0001f;
// Start vertices that no qualifying seed provides are the best transform
// moved along one parameter each: 1 px for a translation, 0.002 for a
// linear term (2 px across a 1000-pixel frame), the spread a three-point
// model typically has. Identical or all-zero vertices would leave the simplex
// degenerate from the start.
constexpr float kTranslationStep = 1.0f;
constexpr float kLinearStep = 0.002f;
// Translations come first, so when only one or two vertices are missing they differ from the best
// model in c and f.
constexpr int32_t kPerturbOrder[kAffineParams] = {2, 5, 0, 4, 1, 3}; // c, f, a, e, b, d

// A summed error as the simplex keeps it: truncated to an integer, large or
// non-finite sums held at the largest int32 (the plain conversion would be
// undefined for them).
int32_t truncated_sum(float sum)
{
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // takes this branch.
    if (!(sum < 2147483648.0f))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(sum);
}

// Four parallel columns borrowed from the caller: match k pairs (x1[k], y1[k]) with (x2[k],
// y2[k]).
struct MatchColumns {
    const int32_t* x1;
    const int32_t* y1;
    const int32_t* x2;
    const int32_t* y2;
};

// Downhill simplex over n parameters with an integer objective.
template <class Objective>
int32_t simplex_fit(int32_t n, const float* start, float* result, float tolerance, int32_t maxIterations,
                    Objective objective)
{
    // A simplex in n dimensions has n + 1 vertices, so start must hold (n + 1) * n floats, one
    // vertex after another: 42 for the affine fit, 72 for the perspective one.
    const size_t count = static_cast<size_t>(n) + 1;
    Scratch<float> v = scratch_alloc<float>(count * static_cast<size_t>(n));
    Scratch<int32_t> value = scratch_alloc<int32_t>(count);
    Scratch<float> centroid = scratch_alloc<float>(static_cast<size_t>(n));
    Scratch<float> reflected = scratch_alloc<float>(static_cast<size_t>(n));
    Scratch<float> other = scratch_alloc<float>(static_cast<size_t>(n)); // expansion or contraction
    if (!v || !value || !centroid || !reflected || !other)
        return -4;
    std::copy(start, start + count * static_cast<size_t>(n), v.get());
    auto vertex = [&](size_t k) { return v.get() + k * static_cast<size_t>(n); };
    for (size_t k = 0; k < count; ++k)
        value[k] = objective(vertex(k));
    auto replace = [&](size_t k, const float* p, int32_t f) {
        std::copy(p, p + n, vertex(k));
        value[k] = f;
    };

    size_t best = 0;
    for (int32_t iteration = 0; iteration < maxIterations; ++iteration) {
        best = 0;
        for (size_t k = 1; k < count; ++k)
            if (value[k] < value[best])
                best = k;
        // Starts at an index other than best, so that worst and best differ even when all values
        // are equal; otherwise the best vertex could be replaced.
        size_t worst = best == 0 ? 1 : 0;
        for (size_t k = 0; k < count; ++k)
            if (k != best && value[k] > value[worst])
                worst = k;
        // The largest value apart from the worst. A reflected point below it would no longer be
        // the worst vertex, which is the test for accepting it as it is.
        size_t second = best;
        for (size_t k = 0; k < count; ++k)
            if (k != worst && value[k] > value[second])
                second = k;
        // Errors are truncated to integers, so 0 means a summed error below one pixel, and nothing
        // lower can be found.
        if (value[best] == 0)
            break;
        // Widened to 64 bits because the values can be as large as the int32 maximum, and the sum
        // of two such values would overflow.
        const float spread = static_cast<float>(int64_t{value[worst]} - value[best]);
        const float total = static_cast<float>(int64_t{value[best]} + value[worst]);
        // Stops once the values are relatively close: 1000 and 1001 give 1 / 2001, about 0.0005,
        // which is below the affine tolerance of 0.001.
        if (total == 0.0f || std::fabs(spread / total) < tolerance)
            break;

        for (int32_t j = 0; j < n; ++j) {
            // Centre of all vertices but the worst. In one coordinate, a worst vertex at 0 and a
            // centre at 1 give a reflected point at 2, an expanded one at 3 and a contracted one
            // at 0.5.
            float sum = 0.0f;
            for (size_t k = 0; k < count; ++k)
                if (k != worst)
                    sum += vertex(k)[j];
            centroid[j] = sum / static_cast<float>(n);
        }
        for (int32_t j = 0; j < n; ++j)
            reflected[j] = 2.0f * centroid[j] - vertex(worst)[j];
        const int32_t fr = objective(reflected.get());
        if (fr <= value[best]) {
            for (int32_t j = 0; j < n; ++j)
                other[j] = 2.0f * reflected[j] - centroid[j];
            const int32_t fe = objective(other.get());
            if (fe < value[best])
                replace(worst, other.get(), fe);
            else
                replace(worst, reflected.get(), fr);
        } else if (fr < value[second]) {
            replace(worst, reflected.get(), fr);
        } else {
            // Taking the reflected point first moves the contraction to the far side: in the
            // example above it then lies at (2 + 1) / 2 = 1.5 instead of 0.5.
            if (fr < value[worst])
                replace(worst, reflected.get(), fr);
            for (int32_t j = 0; j < n; ++j)
                other[j] = (vertex(worst)[j] + centroid[j]) * 0.5f;
            const int32_t fk = objective(other.get());
            // value[worst] may already be the reflected point's value here, so the contraction has
            // to beat the better of the two. If it does not, every vertex but the best moves
            // halfway towards the best.
            if (fk >= value[worst]) {
                for (size_t k = 0; k < count; ++k) {
                    if (k == best)
                        continue;
                    for (int32_t j = 0; j < n; ++j)
                        vertex(k)[j] = (vertex(k)[j] + vertex(best)[j]) * 0.5f;
                    // The vertex has moved, so its stored value must be computed again before the
                    // next ranking.
                    value[k] = objective(vertex(k));
                }
            } else {
                replace(worst, other.get(), fk);
            }
        }
    }
    std::copy(vertex(best), vertex(best) + n, result);
    return 1;
}

// Null columns are accepted only together with an empty match list.
bool columns_ok(int32_t m, const int32_t* x1, const int32_t* y1, const int32_t* x2, const int32_t* y2)
{
    return m >= 0 && (m == 0 || (x1 != nullptr && y1 != nullptr && x2 != nullptr && y2 != nullptr));
}

// second and third are positions in the pool, not match indices, and the seed's own position is
// the model's index. A count of 0 marks a seed whose equations could not be solved.
struct SeedModel {
    float t[kAffineParams];
    int32_t second, third, count;
    float meanError;
};

PointF first_point(const MatchColumns& c, int32_t k) { return PointF{float(c.x1[k]), float(c.y1[k])}; }
PointF second_point(const MatchColumns& c, int32_t k) { return PointF{float(c.x2[k]), float(c.y2[k])}; }

} // namespace

int32_t affine_from_three_pairs(float* result, PointF source1, PointF target1, PointF source2, PointF target2,
                                PointF source3, PointF target3)
{
    if (result == nullptr)
        return -1;
    const PointF src[3] = {source1, source2, source3};
    const PointF dst[3] = {target1, target2, target3};
    double matrix[36] = {}, rhs[6], solution[6];
    // Each pair gives two equations, x' = a x + b y + c and y' = d x + e y + f, so pair k fills
    // matrix rows 2k and 2k + 1. The columns stand in the order a, b, d, e, c, f.
    for (int k = 0; k < 3; ++k) {
        double* rowX = matrix + 12 * k;
        double* rowY = rowX + 6;
        rowX[0] = src[k].x;
        rowX[1] = src[k].y;
        rowX[4] = 1.0;
        rowY[2] = src[k].x;
        rowY[3] = src[k].y;
        rowY[5] = 1.0;
        rhs[2 * k] = dst[k].x;
        rhs[2 * k + 1] = dst[k].y;
    }
    // Three points on one line do not determine an affine transform. On failure result keeps its
    // old content.
    if (solve_linear_system(6, matrix, rhs, solution) != 1)
        return -1;
    // Unknowns (a, b, d, e, c, f), stored a, b, c, d, e, f.
    const float t[kAffineParams] = {float(solution[0]), float(solution[1]), float(solution[4]),
                                    float(solution[2]), float(solution[3]), float(solution[5])};
    std::copy(t, t + kAffineParams, result);
    return 1;
}

int32_t affine_l1_error(int32_t m, const float* transforms, int32_t index, const int32_t* x1, const int32_t* y1,
                        const int32_t* x2, const int32_t* y2)
{
    // index counts floats, not transforms: in an array of affine transforms the third one starts
    // at index 12. With m = 0 the error is 0.
    const float* t = transforms + index;
    float sum = 0.0f;
    for (int32_t k = 0; k < m; ++k) {
        const float fx = float(x1[k]), fy = float(y1[k]);
        sum += std::fabs(float(x2[k]) - (t[0] * fx + t[1] * fy + t[2])) +
               std::fabs(float(y2[k]) - (t[3] * fx + t[4] * fy + t[5]));
    }
    return truncated_sum(sum);
}

int32_t perspective_l1_error(int32_t m, const float* transforms, int32_t index, const int32_t* x1, const int32_t* y1,
                             const int32_t* x2, const int32_t* y2)
{
    const float* t = transforms + index;
    const PerspectiveTransform p{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
    float sum = 0.0f;
    for (int32_t k = 0; k < m; ++k) {
        const PointF q = map_perspective_point(p, float(x1[k]), float(y1[k]));
        sum += std::fabs(float(x2[k]) - q.x) + std::fabs(float(y2[k]) - q.y);
    }
    return truncated_sum(sum);
}

int32_t simplex_fit_affine(int32_t n, int32_t m, const int32_t* x1, const int32_t* y1, const int32_t* x2,
                           const int32_t* y2, const float* vertices, float* result)
{
    // Only six parameters are accepted because the objective reads t[0] to t[5] of each vertex.
    if (n != kAffineParams || !columns_ok(m, x1, y1, x2, y2) || vertices == nullptr || result == nullptr)
        return -1;
    return simplex_fit(n, vertices, result, kAffineTolerance, kAffineIterations,
                       [&](const float* v) { return affine_l1_error(m, v, 0, x1, y1, x2, y2); });
}

int32_t simplex_fit_perspective(int32_t n, int32_t m, const int32_t* x1, const int32_t* y1, const int32_t* x2,
                                const int32_t* y2, const float* vertices, float* result)
{
    if (n != 8 || !columns_ok(m, x1, y1, x2, y2) || vertices == nullptr || result == nullptr)
        return -1;
    return simplex_fit(n, vertices, result, kPerspectiveTolerance, kPerspectiveIterations,
                       [&](const float* v) { return perspective_l1_error(m, v, 0, x1, y1, x2, y2); });
}

// Row-major product c = a * b. c must not overlap a or b, since entries are written while both are
// still being read. Success returns n, not 1.
int32_t multiply_square_matrices(int32_t n, const float* a, const float* b, float* c)
{
    if (n < 1 || a == nullptr || b == nullptr || c == nullptr)
        return -1;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int32_t k = 0; k < n; ++k)
                sum += a[i * n + k] * b[k * n + j];
            c[i * n + j] = sum;
        }
    return n;
}

int32_t estimate_affine_transform(int32_t w, int32_t h, int32_t n, const int32_t* x1, const int32_t* y1,
                                  const int32_t* x2, const int32_t* y2, const float* dist, float* result)
{
    if (w < 1 || h < 1 || !columns_ok(n, x1, y1, x2, y2) || (n > 0 && dist == nullptr) || result == nullptr)
        return -1;
    const int32_t budget = align_feature_budget(w, h);
    const int32_t poolSize = std::max(0, std::min(n, budget));            // M
    // At least one match more than the seeds stays in the pool: 50 matches under a budget of 200
    // give a pool of 50 and 49 seeds. With no match or a single one there are no seeds.
    const int32_t seeds = std::max(0, std::min(budget, poolSize - 1));    // S
    const size_t m = static_cast<size_t>(poolSize);

    Scratch<int32_t> pool = scratch_alloc<int32_t>(m);
    Scratch<int32_t> order = scratch_alloc<int32_t>(static_cast<size_t>(n));
    Scratch<SeedModel> model = scratch_alloc<SeedModel>(static_cast<size_t>(seeds));
    Scratch<uint8_t> inConsensus = scratch_alloc<uint8_t>(m);
    Scratch<int32_t> consensus = scratch_alloc<int32_t>(4 * m); // x1, y1, x2, y2 columns
    if (!pool || !order || !model || !inConsensus || !consensus)
        return -4;

    const float identity[kAffineParams] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    // Success returns the number of seeds tried, also when the identity is stored, so the return
    // value does not tell whether a transform was found.
    auto finish = [&](const float* t) {
        std::copy(t, t + kAffineParams, result);
        return seeds;
    };
    if (seeds < 1)
        return finish(identity);

    const MatchColumns all{x1, y1, x2, y2};
    align_detail::fill_seed_pool(n, dist, poolSize, seeds, align_detail::PoolKey::Distance, order.get(), pool.get());

    // The fixed start value makes repeated calls with the same input draw the same partners and
    // give the same result.
    RandomStream random(0);
    auto draw = [&] {
        // Scales the draw to the pool: 2^30 with a pool of 50 gives 25. A value just under 2^31
        // can round up in float and give 50, which the minimum on the next line brings back to 49.
        const float u = float(random.next()) * static_cast<float>(poolSize) * 4.656612873077393e-10f; // x 2^-31
        return std::min(static_cast<int32_t>(u), poolSize - 1);
    };
    int32_t bestCount = 0;
    for (int32_t s = 0; s < seeds; ++s) {
        SeedModel& sm = model[s];
        sm = SeedModel{{}, 0, 0, 0, 0.0f};
        const int32_t ms = pool[s];
        int64_t widest = -1;
        int32_t i1 = 0, i2 = 0;
        for (int32_t t = 0; t < kSeedTries; ++t) {
            const int32_t r1 = draw();
            if (r1 == s)
                continue;
            const int32_t r2 = draw();
            if (r2 == s || r2 == r1)
                continue;
            const int32_t m1 = pool[r1], m2 = pool[r2];
            // Sum of the partners' x and y distances from the seed. Partners far away are
            // preferred because a model from close points magnifies small position errors across
            // the frame.
            const int64_t spread = std::llabs(int64_t{x1[m1]} - x1[ms]) + std::llabs(int64_t{x1[m2]} - x1[ms]) +
                                   std::llabs(int64_t{y1[m1]} - y1[ms]) + std::llabs(int64_t{y1[m2]} - y1[ms]);
            if (spread > widest) {
                widest = spread;
                i1 = r1;
                i2 = r2;
            }
        }
        if (affine_from_three_pairs(sm.t, first_point(all, ms), second_point(all, ms), first_point(all, pool[i1]),
                                    second_point(all, pool[i1]), first_point(all, pool[i2]),
                                    second_point(all, pool[i2])) != 1)
            continue;
        // The three defining matches are left out of the loop below and stand for 2 here, so
        // reaching kMinInliers takes three further matches that fit.
        int32_t count = 2;
        float sum = 0.0f;
        for (int32_t q = 0; q < poolSize; ++q) {
            if (q == s || q == i1 || q == i2)
                continue;
            const int32_t k = pool[q];
            const float fx = float(x1[k]), fy = float(y1[k]);
            const float ex = float(x2[k]) - (sm.t[0] * fx + sm.t[1] * fy + sm.t[2]);
            const float ey = float(y2[k]) - (sm.t[3] * fx + sm.t[4] * fy + sm.t[5]);
            const float err = ex * ex + ey * ey;
            if (err < kInlierError) {
                ++count;
                sum += err;
            }
        }
        sm.second = i1;
        sm.third = i2;
        sm.count = count;
        // The divisor includes the initial 2: three further matches with errors 1, 2 and 3 give 6
        // / 5 = 1.2, so of two models with equal sums the one with more support has the lower
        // mean.
        sm.meanError = sum / float(count);
        bestCount = std::max(bestCount, count);
    }
    if (bestCount < kMinInliers)
        return finish(identity);

    // Rounded down: a best count of 23 gives 18. With bestCount at least 5 the threshold is at
    // least 4, so unsolved seeds with count 0 never pass, while the best seed does.
    const int32_t threshold = static_cast<int32_t>(bestCount * kConsensusShare);
    constexpr int32_t kVertices = kAffineParams + 1;
    float vertices[kVertices * kAffineParams] = {};
    int32_t filled = 0, chosen = -1;
    int32_t k = 0; // consensus size
    std::fill(inConsensus.get(), inConsensus.get() + m, uint8_t{0});
    int32_t* cx1 = consensus.get();
    int32_t* cy1 = cx1 + m;
    int32_t* cx2 = cy1 + m;
    int32_t* cy2 = cx2 + m;
    for (int32_t s = 0; s < seeds; ++s) {
        const SeedModel& sm = model[s];
        if (sm.count < threshold)
            continue;
        if (filled < kVertices)
            std::copy(sm.t, sm.t + kAffineParams, vertices + kAffineParams * filled++);
        // Only the three matches that define a model join, not all its inliers. Several models can
        // share a match, so the flags keep it from being added twice; k therefore never exceeds
        // the pool size, the length of each column.
        for (const int32_t q : {s, sm.second, sm.third}) {
            if (inConsensus[q] != 0)
                continue;
            inConsensus[q] = 1;
            const int32_t j = pool[q];
            cx1[k] = x1[j];
            cy1[k] = y1[j];
            cx2[k] = x2[j];
            cy2[k] = y2[j];
            ++k;
        }
        // Among the qualifying seeds the lowest mean error wins, not the highest count; on a tie
        // the earlier seed stays. The best-supported seed qualifies, so chosen is set after the
        // loop.
        if (chosen < 0 || sm.meanError < model[chosen].meanError)
            chosen = s;
    }
    const float* best = model[chosen].t;
    // Negated comparisons send NaN to the identity as well. For a width of 1000 a shift of up to
    // 200 pixels is accepted.
    if (!(std::fabs(best[2]) <= kMaxShiftShare * w) || !(std::fabs(best[5]) <= kMaxShiftShare * h))
        return finish(identity);

    for (int32_t v = filled; v < kVertices; ++v) {
        float* vertex = vertices + kAffineParams * v;
        std::copy(best, best + kAffineParams, vertex);
        // At least one vertex is already filled, so at most six are missing and each gets a
        // different parameter. With five filled, the last two are the best model with c + 1 and
        // with f + 1.
        const int32_t p = kPerturbOrder[(v - filled) % kAffineParams];
        vertex[p] += (p == 2 || p == 5) ? kTranslationStep : kLinearStep;
    }
    float fitted[kAffineParams];
    const int32_t fit = simplex_fit_affine(kAffineParams, k, cx1, cy1, cx2, cy2, vertices, fitted);
    if (fit == -4)
        return -4;
    return finish(fit == 1 ? fitted : best);
}

} // namespace tv

/*
 * Estimates the perspective transform that carries points of one photo onto their matches in a
 * second photo, and returns a score (normally the mean squared distance left) with a flag for weak
 * results. The entry function checks its arguments and hands over to one Estimation object, which
 * prunes against an initial transform if given, samples small models per seed, merges the
 * well-supported samples into a consensus set, fits eight parameters and then takes out matches
 * that spoil the fit. These stages communicate through members such as the seed results, the best
 * count and the per-entry counters, so their order is fixed. The optimiser sees residuals inflated
 * by geometry penalties, whereas elimination and scoring use plain pixel distances.
 */
#include "align/homography_estimation.h"

#include "align/affine_estimation.h"
#include "align/lmmin.h"
#include "align/random_stream.h"
#include "align/sample_pool.h"
#include "align/transform_toolbox.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tv {

namespace {

using align_detail::RandomStream;

// Sampling.
constexpr int32_t kPass1Iterations = 5;   // per seed, four-pair perspective models
constexpr int32_t kPass2Iterations = 100; // per seed, three-pair affine models, front-biased draws
constexpr int32_t kAttempts = 50;         // draws per iteration before it gives up
constexpr int32_t kInlierStart = 2;       // a sample's count starts here
// The test is strict and the coordinates are whole, so an inlier is at most one pixel off on each
// axis: offsets (1, 1) give 2 and pass, (2, 0) gives 4 and fails.
constexpr int64_t kInlierError = 4;       // squared pixels, on truncated coordinates
constexpr int32_t kMinInliers = 5;
constexpr int32_t kEnoughSeeds = 3;       // seeds near the best count that end sampling after pass 1
constexpr float kDarkLuminance = 40.0f;   // below: pass 1 alone suffices
constexpr float kConsensusPercent = 80.0f;

// Plausibility of a sample's transform.
constexpr double kSampleShift = 0.2;      // |c| and |f|, both against the width
constexpr float kMinScale = 0.7f, kMaxScale = 1.3f, kMaxShear = 0.3f;
constexpr float kMaxCornerAngle = 2.5f;   // degrees from 90
constexpr float kInitShiftLimit = 200.0f; // px, against the initial transform's corners
constexpr float kInitAngleLimit = 1.0f;   // degrees, against its edges

// The first transform and the fit.
constexpr double kFirstShift = 0.3;       // |c| against w, |f| against h
// Given to entries put in by position instead of by sampling. In isolated_removal it counts as
// strong backing while the best count is 10 or less, since 2 x 5 >= 10.
constexpr int32_t kReseedCounter = 5;
constexpr int32_t kFallbackSmallPool = 40, kFallbackFew = 10;
constexpr int32_t kParams = 8;
// The fit stops at a relative reduction of 1e-6 in the sum of squares
// (residuals in thousandths of a pixel: far below a pixel) rather than the
// library's 30 machine epsilons, with an evaluation limit that never binds.
constexpr double kFitFtol = 1e-6;
constexpr int kFitMaxcall = 99999;

// Elimination and result.
constexpr double kGoodEnoughSum = 200.0;
constexpr double kPlainGain = 0.1, kIsolatedGain = 0.6;
constexpr double kIsolatedArea = 0.04;    // of w h, squared distance to the nearest kept point
constexpr int32_t kCounterLimit = 20;
constexpr double kMaxSum = 100000.0, kMaxMeanSquare = 2000.0;
constexpr float kMaxScore = 200.0f;
constexpr float kMaxEdgeTurn = 2.5f, kWeakEdgeTurn = 1.5f, kWeakEdgeTurnMany = 2.0f;
constexpr int32_t kEdgeTestMaxCount = 9;

constexpr float kTwoToMinus31 = 4.656612873077393e-10f;

// Best sample of one seed, stored at the seed's pool index. After a three-pair sample `fourth`
// repeats the seed itself, so adding it to the consensus has no effect. meanError is in squared
// pixels, and its divisor includes the two points every count starts with.
struct SeedResult {
    PerspectiveTransform transform;
    int32_t second, third, fourth; // pool indices of the sample's other points
    int32_t count;                 // inliers; the pool entry's counter later on
    float meanError;
};

// Four columns of matches, views into one block.
struct Columns {
    int32_t* x1;
    int32_t* y1;
    int32_t* x2;
    int32_t* y2;

    void set(int32_t k, int32_t a, int32_t b, int32_t c, int32_t d) const
    {
        x1[k] = a;
        y1[k] = b;
        x2[k] = c;
        y2[k] = d;
    }
};

// The stride is the allocated row count, not the number of rows in use: with 100 rows allocated,
// y1 starts at element 100 and y2 at 300 however few matches are held. Blocks that exchange rows
// must therefore share the same stride.
Columns columns_in(int32_t* block, size_t rows)
{
    return Columns{block, block + rows, block + 2 * rows, block + 3 * rows};
}

// The first `count` rows of four columns from one block to another.
void copy_rows(const int32_t* from, int32_t* to, size_t rows, int32_t count)
{
    for (size_t column = 0; column < 4; ++column)
        std::copy(from + column * rows, from + column * rows + count, to + column * rows);
}

// A coordinate truncated toward zero, or nothing when it is not finite or
// too large for the error sums (such a point is never an inlier).
bool truncate_coordinate(double v, int64_t* out)
{
    // The negated comparison also catches NaN, which would make the cast below undefined. The
    // bound is 2^30, so squared differences between such a value and photo coordinates fit in 64
    // bits.
    if (!(std::fabs(v) < 1073741824.0))
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// Interior angles at TL, TR, BR, BL of the frame mapped through t, each
// between its two edges.
void corner_angles(const PerspectiveTransform& t, int32_t w, int32_t h, float* angles)
{
    const float fw = float(w), fh = float(h);
    const PointF tl = map_perspective_point(t, 0.0f, 0.0f), tr = map_perspective_point(t, fw, 0.0f);
    const PointF bl = map_perspective_point(t, 0.0f, fh), br = map_perspective_point(t, fw, fh);
    angles[0] = vertex_angle_degrees(tl, tr, bl);
    angles[1] = vertex_angle_degrees(tr, tl, br);
    angles[2] = vertex_angle_degrees(br, tr, bl);
    angles[3] = vertex_angle_degrees(bl, tl, br);
}

// The four derived interior angles of the frame under eight parameters.
void interior_angles(int32_t w, int32_t h, const double* params, float* angles)
{
    float displacement[4], edge[4];
    // Only the angles are wanted here; the displacements and edge values go into locals that are
    // dropped. The null reference stands where the edge test in run passes the identity.
    frame_corner_geometry(w, h, nullptr, params, &displacement[0], &displacement[1], &displacement[2],
                          &displacement[3], &edge[0], &edge[1], &edge[2], &edge[3], &angles[0], &angles[1],
                          &angles[2], &angles[3]);
}

// State of one estimation. Call allocate, then run once: the best count, the qualified count and
// the consensus size accumulate and are not reset at the start of run. The initial transform and
// the caller's match columns are borrowed and must outlive the call; the scratch blocks belong to
// the object.
class Estimation {
public:
    Estimation(int32_t w, int32_t h, float meanLum, int32_t final, const PerspectiveTransform* init)
        : w_(w), h_(h), meanLum_(meanLum), final_(final), init_(init)
    {
    }

    // Allocates everything for n matches; false when memory is short.
    bool allocate(int32_t n)
    {
        // One row per match is enough for every block: the pool never exceeds the number of
        // matches, and inSet_ lets a pool entry into the consensus only once.
        const size_t rows = static_cast<size_t>(n);
        copies_ = scratch_alloc<int32_t>(4 * rows);
        copyDist_ = scratch_alloc<float>(rows);
        errors_ = scratch_alloc<MatchError>(rows);
        keep_ = scratch_alloc<uint8_t>(rows);
        order_ = scratch_alloc<int32_t>(rows);
        pool_ = scratch_alloc<int32_t>(rows);
        seeds_ = scratch_alloc<SeedResult>(rows);
        counter_ = scratch_alloc<int32_t>(rows);
        inSet_ = scratch_alloc<uint8_t>(rows);
        consensusPool_ = scratch_alloc<int32_t>(rows);
        consensus_ = scratch_alloc<int32_t>(4 * rows);
        working_ = scratch_alloc<int32_t>(4 * rows);
        backup_ = scratch_alloc<int32_t>(4 * rows);
        rows_ = rows;
        return copies_ && copyDist_ && errors_ && keep_ && order_ && pool_ && seeds_ && counter_ && inSet_ &&
               consensusPool_ && consensus_ && working_ && backup_;
    }

    float run(int32_t n, const int32_t* x1, const int32_t* y1, const int32_t* x2, const int32_t* y2, const float* dist,
              const AlignPhotoRecord* records, int32_t pair, int32_t photoCount, PerspectiveTransform* out,
              int32_t* status);

private:
    float angle_tolerance(const AlignPhotoRecord* records, int32_t pair, int32_t photoCount) const;
    bool prune_against_init(int32_t* n);
    void sample(bool secondPass, RandomStream& random);
    bool try_sample(int32_t s, bool secondPass, RandomStream& random, int32_t* seedBest);
    int32_t draw(RandomStream& random, bool frontBiased) const;
    void count_inliers(const PerspectiveTransform& t, int32_t s, int32_t r1, int32_t r2, int32_t* count,
                       int64_t* sum) const;
    void add_to_consensus(int32_t q);
    void fit(int32_t count, double* params) const;
    double fit_error(int32_t count, const double* params) const;
    bool isolated_removal(int32_t removedPool, int32_t x, int32_t y, int32_t count) const;
    int32_t removal_candidate(int32_t limit) const;
    int32_t find_in_working(int32_t consensusIndex, int32_t count) const;

    // Common exit for estimates that ran but are not usable: identity, status 1 and score -1.
    float reject(PerspectiveTransform* out, int32_t* status) const
    {
        *out = kIdentityTransform;
        *status = 1;
        return -1.0f;
    }

    int32_t w_, h_;
    float meanLum_;
    int32_t final_;
    const PerspectiveTransform* init_;
    float tolerance_ = kMaxCornerAngle;

    size_t rows_ = 0;
    Scratch<int32_t> copies_;
    Scratch<float> copyDist_;
    Scratch<MatchError> errors_;
    Scratch<uint8_t> keep_;
    Scratch<int32_t> order_;
    // Maps a pool index to a match index. counter_, inSet_ and seeds_ are indexed by pool index,
    // the match columns by match index; consensusPool_ leads from a consensus row back to its pool
    // index.
    Scratch<int32_t> pool_;
    Scratch<SeedResult> seeds_;
    Scratch<int32_t> counter_;
    Scratch<uint8_t> inSet_;
    Scratch<int32_t> consensusPool_;
    Scratch<int32_t> consensus_;
    Scratch<int32_t> working_;
    Scratch<int32_t> backup_;

    // The matches in use (the caller's columns, or the pruned copies).
    const int32_t* x1_ = nullptr;
    const int32_t* y1_ = nullptr;
    const int32_t* x2_ = nullptr;
    const int32_t* y2_ = nullptr;
    const float* dist_ = nullptr;

    int32_t poolSize_ = 0;  // M
    int32_t seedCount_ = 0; // S
    int32_t globalBest_ = 0;
    // Stays -1 when no sample was within the angle tolerance; the fit then starts from the
    // identity unless an initial transform is given.
    int32_t bestSeed_ = -1;
    int32_t threshold_ = 0;
    int32_t qualified_ = 0; // Q
    int32_t consensusSize_ = 0;
};

float Estimation::angle_tolerance(const AlignPhotoRecord* records, int32_t pair, int32_t photoCount) const
{
    // Record 0 is not examined, and records whose x1 is set are skipped. The largest corner
    // deviation among the remaining transforms sets the limit for this pair.
    const int32_t last = init_ != nullptr ? photoCount : pair;
    float largest = 0.0f;
    if (records != nullptr)
        for (int32_t k = 1; k < last; ++k) {
            if (records[k].x1 != nullptr)
                continue;
            double params[kParams];
            transform_to_params(records[k].transform, params);
            float angles[4];
            interior_angles(w_, h_, params, angles);
            // std::max keeps its first argument when the second is NaN, so an angle that cannot be
            // computed does not disturb the maximum.
            for (const float a : angles)
                largest = std::max(largest, std::fabs(a - 90.0f));
        }
    if (!(largest > 0.0f))
        return kMaxCornerAngle;
    // A largest deviation of 0.8 degrees gives 1.3 without an initial transform and 1.1 with one;
    // 2.2 would give 2.7 and is cut to 2.5. The cap keeps this limit from exceeding the one that
    // rejects samples outright.
    return std::min(largest + (init_ != nullptr ? 0.3f : 0.5f), kMaxCornerAngle);
}

bool Estimation::prune_against_init(int32_t* n)
{
    // Squared distance of each match from where the initial transform puts it.
    float smallest = std::numeric_limits<float>::infinity();
    for (int32_t k = 0; k < *n; ++k) {
        const PointF p = map_perspective_point(*init_, float(x1_[k]), float(y1_[k]));
        const float dx = float(x2_[k]) - p.x, dy = float(y2_[k]) - p.y;
        float err = dx * dx + dy * dy;
        // A point the transform cannot map sorts first, as the largest error
        // (compare_error_desc puts it there too, but not as a strict order).
        if (std::isnan(err))
            err = std::numeric_limits<float>::infinity();
        errors_[k] = MatchError{k, err};
        smallest = std::min(smallest, err);
    }
    std::sort(errors_.get(), errors_.get() + *n,
              [](const MatchError& a, const MatchError& b) { return compare_error_desc(&a, &b) < 0; });
    std::fill(keep_.get(), keep_.get() + *n, uint8_t{1});
    // Walks from the worst match down and drops those with more than ten times the smallest
    // squared error, about 3.2 times the distance. At most n - 8 can go, so eight always remain:
    // of 20 matches no more than 12 are dropped. If no point can be mapped, both sides are
    // infinite and nothing is dropped.
    if (*n >= 9) {
        const float bound = 10.0f * smallest;
        for (int32_t k = 0; k < *n - 8; ++k) {
            if (errors_[k].error <= bound)
                break;
            keep_[errors_[k].index] = 0;
        }
    }
    const Columns c = columns_in(copies_.get(), rows_);
    int32_t kept = 0;
    // Copying in index order, not in error order, keeps the survivors in the caller's sequence.
    for (int32_t k = 0; k < *n; ++k) {
        if (keep_[k] == 0)
            continue;
        c.set(kept, x1_[k], y1_[k], x2_[k], y2_[k]);
        copyDist_[kept] = dist_[k];
        ++kept;
    }
    // From here on the members point into the object's own copies; the caller's columns stay
    // unchanged.
    x1_ = c.x1;
    y1_ = c.y1;
    x2_ = c.x2;
    y2_ = c.y2;
    dist_ = copyDist_.get();
    *n = kept;
    // With fewer than nine matches nothing was dropped, so this fails only when the caller
    // supplied fewer than eight.
    return kept >= kParams;
}

int32_t Estimation::draw(RandomStream& random, bool frontBiased) const
{
    // A draw just under 2^31 rounds to u = 1 in float, which would index one past the pool; the
    // minimum below brings it back to the last entry.
    const float u = float(random.next()) * kTwoToMinus31;
    float v = u * float(poolSize_);
    // Squaring u favours low pool indices: with 100 entries, u = 0.5 picks 25 instead of 50, and
    // half of the draws fall in the first quarter.
    if (frontBiased)
        v = v * u;
    return std::min(static_cast<int32_t>(v), poolSize_ - 1);
}

void Estimation::count_inliers(const PerspectiveTransform& t, int32_t s, int32_t r1, int32_t r2, int32_t* count,
                               int64_t* sum) const
{
    *count = kInlierStart;
    *sum = 0;
    // Only pool entries vote, not all matches. The seed and two partners are skipped because the
    // starting count of 2 stands for them; the fourth point is not skipped and has to fit like any
    // other.
    for (int32_t q = 0; q < poolSize_; ++q) {
        if (q == s || q == r1 || q == r2)
            continue;
        const int32_t k = pool_[q];
        const PointF p = map_perspective_point(t, float(x1_[k]), float(y1_[k]));
        int64_t X, Y;
        if (!truncate_coordinate(p.x, &X) || !truncate_coordinate(p.y, &Y))
            continue;
        const int64_t err = (x2_[k] - X) * (x2_[k] - X) + (y2_[k] - Y) * (y2_[k] - Y);
        if (err < kInlierError) {
            ++*count;
            *sum += err;
        }
    }
}

// One attempt of an iteration for seed s: true when it produced a candidate
// that passed every check (and was scored).
bool Estimation::try_sample(int32_t s, bool secondPass, RandomStream& random, int32_t* seedBest)
{
    // Each clash ends the attempt before the next draw, so an attempt consumes one to three
    // numbers of the stream. Reordering these tests would change all later samples and thus the
    // result.
    const int32_t r1 = draw(random, secondPass);
    if (r1 == s)
        return false;
    const int32_t r2 = draw(random, secondPass);
    if (r2 == s || r2 == r1)
        return false;
    const int32_t r3 = draw(random, secondPass);
    if (r3 == s || r3 == r1 || r3 == r2)
        return false;

    const int32_t ms = pool_[s], m1 = pool_[r1], m2 = pool_[r2], m3 = pool_[r3];
    auto gap = [&](int32_t a, int32_t b) {
        return std::llabs(int64_t{x1_[a]} - x1_[b]) + std::llabs(int64_t{y1_[a]} - y1_[b]);
    };
    // The sum is zero only if all four points coincide in the first photo. Partial coincidences go
    // on to the solver, and any return other than 1 ends the attempt.
    if (gap(m1, ms) + gap(m2, ms) + gap(m3, ms) + gap(m3, m1) == 0)
        return false;

    auto source = [&](int32_t k) { return PointF{float(x1_[k]), float(y1_[k])}; };
    auto target = [&](int32_t k) { return PointF{float(x2_[k]), float(y2_[k])}; };
    PerspectiveTransform t;
    if (!secondPass) {
        if (perspective_from_four_pairs(&t, source(ms), target(ms), source(m1), target(m1), source(m2), target(m2),
                                        source(m3), target(m3)) != 1)
            return false;
    } else {
        float affine[6];
        if (affine_from_three_pairs(affine, source(ms), target(ms), source(m1), target(m1), source(m2),
                                    target(m2)) != 1)
            return false;
        // The affine model fills the first six parameters and has no perspective terms. The third
        // partner had no part in it, so it votes as an independent point in count_inliers.
        t = PerspectiveTransform{affine[0], affine[1], affine[2], affine[3], affine[4], affine[5], 0.0f, 0.0f};
    }
    // Written so that a non-finite value fails every test.
    const double maxShift = kSampleShift * w_;
    // For a frame 1000 pixels wide, either shift may reach 200 pixels; the vertical one is held to
    // the width as well, not to the height.
    if (!transform_is_finite(t) || !(std::fabs(t.c) <= maxShift) || !(std::fabs(t.f) <= maxShift) ||
        !(std::fabs(t.a) >= kMinScale && std::fabs(t.a) <= kMaxScale) || !(std::fabs(t.b) < kMaxShear) ||
        !(std::fabs(t.d) < kMaxShear) || !(std::fabs(t.e) >= kMinScale && std::fabs(t.e) <= kMaxScale))
        return false;

    float angles[4];
    corner_angles(t, w_, h_, angles);
    bool beyondTolerance = false;
    for (const float a : angles) {
        const float off = std::fabs(a - 90.0f);
        if (!(off <= kMaxCornerAngle))
            return false;
        // Beyond 2.5 degrees the sample is rejected, but between the pair's own tolerance and 2.5
        // it is only marked: it may still become its seed's result, yet cannot raise the global
        // best count or supply the start of the fit.
        beyondTolerance = beyondTolerance || off > tolerance_;
    }
    if (init_ != nullptr) {
        double params[kParams];
        transform_to_params(t, params);
        if (!(transform_geometry_penalty(w_, h_, init_, params, kInitShiftLimit, kInitAngleLimit) <= 0.0f))
            return false;
    }

    int32_t count;
    int64_t sum;
    count_inliers(t, s, r1, r2, &count, &sum);
    // The strict comparison keeps the earlier of two samples with equal counts.
    if (count > *seedBest) {
        *seedBest = count;
        seeds_[s] = SeedResult{t, r1, r2, secondPass ? s : r3, count, float(sum) / float(count)};
        if (count > globalBest_ && !beyondTolerance) {
            globalBest_ = count;
            bestSeed_ = s;
        }
    }
    // True even if the count was no improvement: the iteration is then used up and no further
    // attempts are made for it.
    return true;
}

void Estimation::sample(bool secondPass, RandomStream& random)
{
    const int32_t iterations = secondPass ? kPass2Iterations : kPass1Iterations;
    for (int32_t s = 0; s < seedCount_; ++s) {
        // Restarts in each pass, so the first accepted sample of the second pass replaces what the
        // first pass stored for this seed. Up to 50 attempts make one iteration, and an iteration
        // in which all fail leaves the entry as it was.
        int32_t seedBest = 0;
        for (int32_t it = 0; it < iterations; ++it)
            for (int32_t attempt = 0; attempt < kAttempts; ++attempt)
                if (try_sample(s, secondPass, random, &seedBest))
                    break;
    }
    // 80 percent of the best count, truncated: a best count of 7 gives 5.6 and thus 5. A best
    // count of 0 makes the threshold 0, which every seed meets.
    threshold_ = static_cast<int32_t>(static_cast<double>(float(globalBest_) * kConsensusPercent) * 0.01);
    for (int32_t s = 0; s < seedCount_; ++s)
        if (seeds_[s].count >= threshold_)
            ++qualified_;
}

void Estimation::add_to_consensus(int32_t q)
{
    // Several seeds often share partners; without this test a match would enter the fit more than
    // once and the blocks could overflow.
    if (inSet_[q] != 0)
        return;
    inSet_[q] = 1;
    const int32_t k = pool_[q];
    columns_in(consensus_.get(), rows_).set(consensusSize_, x1_[k], y1_[k], x2_[k], y2_[k]);
    consensusPool_[consensusSize_++] = q;
}

void Estimation::fit(int32_t count, double* params) const
{
    const Columns c = columns_in(working_.get(), rows_);
    const ResidualData data{c.x1, c.y1, c.x2, c.y2, init_, w_, h_, tolerance_};
    lm_control_struct control = lm_control_double;
    control.ftol = kFitFtol;
    control.maxcall = kFitMaxcall;
    lm_status_struct status;
    // Each match contributes an x and a y residual, hence 2 x count. The parameters are both
    // starting point and result. The optimiser's status is not read: callers judge the outcome by
    // fit_error.
    lmmin(kParams, params, 2 * count, &data, transform_residuals, &control, &status, lm_printout_std);
}

// Sum over the working set of squared distances from each second-photo point
// to its first-photo point mapped through the parameters and truncated.
double Estimation::fit_error(int32_t count, const double* params) const
{
    const Columns c = columns_in(working_.get(), rows_);
    double sum = 0.0;
    for (int32_t k = 0; k < count; ++k) {
        double x, y;
        map_perspective_point_params(params, c.x1[k], c.y1[k], &x, &y);
        const double dx = c.x2[k] - std::trunc(x), dy = c.y2[k] - std::trunc(y);
        sum += dx * dx + dy * dy;
    }
    // Infinity instead of NaN keeps the later comparisons meaningful: a failed fit can then
    // neither count as an improvement nor pass the final limit.
    return std::isnan(sum) ? std::numeric_limits<double>::infinity() : sum;
}

// A removed match far from all that stay (outside their bounding box and
// further than a fifth of the frame's geometric mean from the nearest) that
// many samples agreed with needs a larger gain to go.
bool Estimation::isolated_removal(int32_t removedPool, int32_t x, int32_t y, int32_t count) const
{
    const Columns c = columns_in(working_.get(), rows_);
    int32_t minX = w_, maxX = 0, minY = h_, maxY = 0;
    double nearest = std::numeric_limits<double>::infinity();
    for (int32_t k = 0; k < count; ++k) {
        minX = std::min(minX, c.x1[k]);
        maxX = std::max(maxX, c.x1[k]);
        minY = std::min(minY, c.y1[k]);
        maxY = std::max(maxY, c.y1[k]);
        const double dx = double(c.x1[k]) - x, dy = double(c.y1[k]) - y;
        nearest = std::min(nearest, dx * dx + dy * dy);
    }
    const bool outside = x < minX || x > maxX || y < minY || y > maxY;
    // In a frame of 1000 x 800 the nearest remaining match must be more than sqrt(32000), about
    // 179 pixels, away. The third condition asks that the entry's counter be at least half of the
    // best count.
    return outside && nearest > kIsolatedArea * w_ * h_ && 2 * int64_t{counter_[removedPool]} >= globalBest_;
}

// The consensus entry to take out next: the highest pool index below
// `limit` among the entries still in the fit (and, in a plain call, backed by
// fewer samples than min(best count, 20)); -1 when there is none.
int32_t Estimation::removal_candidate(int32_t limit) const
{
    const bool anyCounter = init_ != nullptr || final_ == 1;
    // In a plain call with a best count of 30 the limit is 20, so an entry backed by 22 is never
    // proposed. With an initial transform or in a final call the counters do not protect entries.
    const int32_t counterLimit = std::min(globalBest_, kCounterLimit);
    int32_t chosen = -1;
    for (int32_t k = 0; k < consensusSize_; ++k) {
        const int32_t q = consensusPool_[k];
        if (counter_[q] == -1 || q >= limit || (!anyCounter && counter_[q] >= counterLimit))
            continue;
        // The consensus is not sorted by pool index, since partners are added between seeds, so
        // the whole list is scanned for the highest one.
        if (chosen < 0 || q > consensusPool_[chosen])
            chosen = k;
    }
    return chosen;
}

// Index in the working set of consensus entry k, found by its coordinates.
int32_t Estimation::find_in_working(int32_t k, int32_t count) const
{
    const Columns c = columns_in(working_.get(), rows_);
    const Columns s = columns_in(consensus_.get(), rows_);
    // Rows shift up as matches are removed, so a consensus index does not locate a working row. If
    // two rows have identical coordinates, the first is as good as the other because the fit
    // cannot tell them apart.
    for (int32_t j = 0; j < count; ++j)
        if (c.x1[j] == s.x1[k] && c.y1[j] == s.y1[k] && c.x2[j] == s.x2[k] && c.y2[j] == s.y2[k])
            return j;
    return -1;
}

float Estimation::run(int32_t n, const int32_t* x1, const int32_t* y1, const int32_t* x2, const int32_t* y2,
                      const float* dist, const AlignPhotoRecord* records, int32_t pair, int32_t photoCount,
                      PerspectiveTransform* out, int32_t* status)
{
    x1_ = x1;
    y1_ = y1;
    x2_ = x2;
    y2_ = y2;
    dist_ = dist;
    tolerance_ = angle_tolerance(records, pair, photoCount);

    // Too few matches ends the call with score -1 but, unlike reject, leaves the status at the 0
    // set by the entry function.
    if (init_ != nullptr && !prune_against_init(&n)) {
        *out = kIdentityTransform;
        return -1.0f;
    }

    // Seed pool.
    poolSize_ = std::max(0, std::min(n, align_feature_budget(w_, h_)));
    // The last pool entry is never a seed, only a partner. The count is -1 for an empty pool,
    // which is why it is clamped below.
    seedCount_ = poolSize_ - 1;
    align_detail::fill_seed_pool(n, dist_, poolSize_, std::max(seedCount_, 0),
                                 align_detail::PoolKey::TruncatedDistance, order_.get(), pool_.get());
    for (int32_t s = 0; s < std::max(seedCount_, 0); ++s)
        seeds_[s] = SeedResult{{}, 0, 0, 0, 0, 0.0f};

    // Sampling.
    if (seedCount_ >= 1) {
        // The fixed seed makes the result repeatable. The second pass continues the same stream,
        // so its draws depend on how many the first one used.
        RandomStream random(0);
        sample(false, random);
        // The costlier affine pass is skipped if at least five inliers were found and either three
        // seeds come near the best count or the photo is dark.
        const bool enough = globalBest_ >= kMinInliers && (qualified_ >= kEnoughSeeds || meanLum_ < kDarkLuminance);
        if (!enough)
            sample(true, random);
    }
    // With an initial transform or a non-zero `final` the call goes on despite poor sampling,
    // because the consensus can be filled in another way below.
    if (globalBest_ < kMinInliers && init_ == nullptr && final_ == 0)
        return reject(out, status);

    // Consensus set and first transform.
    for (int32_t q = 0; q < poolSize_; ++q) {
        inSet_[q] = 0;
        counter_[q] = q < seedCount_ ? seeds_[q].count : 0;
    }
    PerspectiveTransform first = kIdentityTransform;
    int32_t firstSeed = -1;
    for (int32_t s = 0; s < seedCount_; ++s) {
        const SeedResult& r = seeds_[s];
        if (r.count < threshold_)
            continue;
        add_to_consensus(s);
        add_to_consensus(r.second);
        add_to_consensus(r.third);
        add_to_consensus(r.fourth);
        if (firstSeed < 0 || r.meanError < seeds_[firstSeed].meanError)
            firstSeed = s;
    }
    if (firstSeed >= 0)
        first = seeds_[firstSeed].transform;
    // `first`, the transform of the qualifying seed with the smallest mean error, serves only this
    // test. The fit starts from the initial transform, the seed with the best count or the
    // identity.
    if (!(std::fabs(first.c) <= kFirstShift * w_) || !(std::fabs(first.f) <= kFirstShift * h_))
        return reject(out, status);

    // Takes pool entries 0 to entries - 1 in place of the sampled set. The membership flags must
    // be cleared first, otherwise add_to_consensus would skip entries that were in the old set.
    auto replace_consensus = [&](int32_t entries) {
        consensusSize_ = 0;
        std::fill(inSet_.get(), inSet_.get() + poolSize_, uint8_t{0});
        for (int32_t q = 0; q < entries; ++q) {
            add_to_consensus(q);
            counter_[q] = kReseedCounter;
        }
    };
    if (init_ != nullptr) {
        replace_consensus(seedCount_);
    } else if (final_ == 1 && globalBest_ < kMinInliers) {
        const int32_t s = std::max(seedCount_, 0);
        std::fprintf(stderr,
                     "potentialTransNum: %d  - match:  %d  - iterMax: %d (numMatches: %d)   -  min(10, iterMax)\n", 0,
                     w_ * h_, s, s / 4);
        // 25 seeds give 10 entries, 6 seeds give 6, and 100 seeds give 25.
        replace_consensus(s < kFallbackSmallPool ? std::min(s, kFallbackFew) : s / 4);
    }
    const int32_t consensusCount = consensusSize_; // K

    // First fit.
    double start[kParams];
    if (init_ != nullptr)
        transform_to_params(*init_, start);
    else
        transform_to_params(bestSeed_ >= 0 ? seeds_[bestSeed_].transform : kIdentityTransform, start);
    double params[kParams];
    std::copy(start, start + kParams, params);
    const size_t rows = rows_;
    int32_t count = consensusCount; // |W|
    copy_rows(consensus_.get(), working_.get(), rows, count);
    fit(count, params);

    // Elimination.
    double error = 0.0;
    double saved[kParams];
    int32_t savedCount = 0;
    bool settled = false;
    // Each pass proposes the entries in descending pool order and repeats while the last one
    // removed something for good, since entries kept earlier may be worth removing from the
    // smaller set. Accepted removals are permanent, so the loop ends.
    for (bool again = true; again && !settled;) {
        again = false;
        bool havePrevious = false;
        double previous = 0.0;
        int32_t limit = poolSize_;
        int32_t removed = -1; // consensus index of the removal being judged
        for (;;) {
            error = fit_error(count, params);
            // Below 200 the search stops at once. If a removal was on trial it stands without the
            // gain test, as count and params already describe the reduced set.
            if (error < kGoodEnoughSum) {
                settled = true;
                break;
            }
            if (!havePrevious) {
                previous = error;
                havePrevious = true;
            } else if (removed >= 0) {
                const int32_t q = consensusPool_[removed];
                const Columns s = columns_in(consensus_.get(), rows);
                // Must be evaluated before the counter is set to -1, because isolated_removal
                // reads it.
                const bool isolated = isolated_removal(q, s.x1[removed], s.y1[removed], count);
                // The gain is measured against the new error: from 1100 a plain removal must reach
                // 1000 or less, an isolated one needs to come down to 687.5. Two infinite errors
                // give NaN here, so that removal is undone.
                if (previous - error >= (isolated ? kIsolatedGain : kPlainGain) * error) {
                    counter_[q] = -1;
                    previous = error;
                    again = true;
                } else {
                    count = savedCount;
                    copy_rows(backup_.get(), working_.get(), rows, count);
                    std::copy(saved, saved + kParams, params);
                }
            }
            // Saves the accepted state before the next trial, so that a removal without enough
            // gain can be undone in full, parameters included.
            copy_rows(working_.get(), backup_.get(), rows, count);
            std::copy(params, params + kParams, saved);
            savedCount = count;
            // Below four matches there are fewer residuals than the eight parameters.
            if (2 * count < kParams)
                break;
            removed = removal_candidate(limit);
            if (removed < 0)
                break;
            // The next candidate must have a lower pool index, so an entry is tried once per pass
            // whether it was removed or put back.
            limit = consensusPool_[removed];
            const int32_t at = find_in_working(removed, count);
            if (at < 0)
                break; // cannot happen: every entry still counted is in the working set
            const Columns c = columns_in(working_.get(), rows);
            for (int32_t* column : {c.x1, c.y1, c.x2, c.y2})
                std::copy(column + at + 1, column + count, column + at);
            --count;
            // Every trial starts from the same point, not from the previous solution, so a bad fit
            // cannot carry over into the next one.
            std::copy(start, start + kParams, params);
            fit(count, params);
        }
    }
    // The last error may belong to a trial that was undone, so it is computed again for the set
    // and parameters that remain.
    if (!settled)
        error = fit_error(count, params);

    // Result.
    const int32_t m = 2 * count;
    const PerspectiveTransform result = transform_from_params(params);
    // An empty fit has no score (it would divide by zero), a non-finite one
    // no transform: both fail like a fit that explains nothing.
    if (count == 0 || !transform_is_finite(result) || !(error <= kMaxSum) || error / count > kMaxMeanSquare)
        return reject(out, status);
    float score;
    int32_t weak;
    // Four matches determine eight parameters, so a tiny error proves little. The floor prevents a
    // near-perfect score: with a best count of 5, four matches and an error of 1, the score is 10
    // / 4 = 2.5. Such a result is always marked weak.
    if (error < 5.0 && consensusCount <= 4) {
        const double floor = globalBest_ > 0 ? 50.0 / globalBest_ : 20.0;
        score = static_cast<float>(std::max(floor, error) / count);
        weak = 1;
    } else {
        // Mean squared distance in pixels. The last condition below marks a final call that kept
        // under six matches and less than 30 percent of its consensus, for example 5 of 20.
        score = static_cast<float>(error / count);
        weak = consensusCount < 5 || score > kMaxScore ||
               (final_ == 1 && m < 12 && float(count) / float(consensusCount) < 0.3f);
    }
    // With little support the frame itself is checked: the fit may not turn any edge by more than
    // 2.5 degrees against the unmapped frame. A turn of 1.8 is weak with five matches (limit 1.5)
    // but not with six (limit 2.0).
    if (globalBest_ <= kEdgeTestMaxCount) {
        float displacement[4], edge[4];
        frame_corner_geometry(w_, h_, &kIdentityTransform, params, &displacement[0], &displacement[1],
                              &displacement[2], &displacement[3], &edge[0], &edge[1], &edge[2], &edge[3], nullptr,
                              nullptr, nullptr, nullptr);
        const float turn = *std::max_element(edge, edge + 4);
        if (!(turn <= kMaxEdgeTurn))
            return reject(out, status);
        if (turn > (m >= 12 ? kWeakEdgeTurnMany : kWeakEdgeTurn))
            weak = 1;
    }
    *out = result;
    *status = weak;
    return score;
}

} // namespace

// Note that meanLum stands between x2 and y2 in the parameter list. Returns the score, -1 on
// failure or -4 when out of memory. Invalid arguments and a non-finite initial transform leave out
// and status unwritten; no matches at all gives the identity with status 0.
float potentialTransNum(int32_t w, int32_t h, int32_t n, const int32_t* x1, const int32_t* y1, const int32_t* x2,
                        float meanLum, const int32_t* y2, const float* dist, PerspectiveTransform* out,
                        const AlignPhotoRecord* records, int32_t i, int32_t photoCount, int32_t final,
                        const PerspectiveTransform* init, int32_t* status)
{
    if (w < 1 || h < 1 || n < 0 || out == nullptr || status == nullptr ||
        (n > 0 && (x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr || dist == nullptr)))
        return -1.0f;
    if (init != nullptr && !transform_is_finite(*init))
        return -1.0f;
    if (n == 0) {
        *status = 0;
        *out = kIdentityTransform;
        return -1.0f;
    }
    Estimation estimation(w, h, meanLum, final, init);
    if (!estimation.allocate(n))
        return -4.0f;
    *status = 0;
    return estimation.run(n, x1, y1, x2, y2, dist, records, i, photoCount, out, status);
}

// Callback of the optimiser; `data` must point to a ResidualData and m_dat is twice the number of
// matches. The limits on geometry act as factors on all residuals, so the optimiser is pushed away
// from implausible frames without a hard stop.
void transform_residuals(const double* par, int m_dat, const void* data, double* fvec, int* info)
{
    transform_residuals_unscaled(par, m_dat, data, fvec, info);
    const ResidualData& rd = *static_cast<const ResidualData*>(data);
    const int count = m_dat;
    for (int k = 0; k < count; ++k)
        fvec[k] *= 0.001;
    if (rd.init != nullptr) {
        const float penalty = transform_geometry_penalty(rd.width, rd.height, rd.init, par, kInitShiftLimit,
                                                         kInitAngleLimit);
        if (penalty > 0.0f) {
            // A penalty of 50 multiplies the residuals by 1.5. This factor and the one for bent
            // corners multiply when both apply.
            const float factor = 1.0f + 0.01f * penalty;
            for (int k = 0; k < count; ++k)
                fvec[k] *= factor;
        }
    }
    float angles[4];
    interior_angles(rd.width, rd.height, par, angles);
    float deviation = 0.0f;
    bool bent = false;
    for (const float a : angles) {
        const float off = std::fabs(a - 90.0f);
        deviation += off;
        bent = bent || off > rd.angleTolerance;
    }
    if (bent) {
        // One corner beyond the tolerance is enough, but the factor uses all four deviations: four
        // corners 3 degrees off give 12 + 10 = 22. The constant makes crossing the limit cost at
        // least tenfold.
        const float factor = deviation + 10.0f;
        for (int k = 0; k < count; ++k)
            fvec[k] *= factor;
    }
}

// Orders larger errors first, with the signature qsort expects. A NaN yields -1 whichever side it
// is on, so prune_against_init replaces NaN by infinity before it sorts.
int compare_error_desc(const void* first, const void* second)
{
    const float a = static_cast<const MatchError*>(first)->error, b = static_cast<const MatchError*>(second)->error;
    if (a < b)
        return 1;
    if (a == b)
        return 0;
    return -1;
}

// Writes 625 entries, which the caller must provide: 2496 first, then the values 0 to 623 in
// order.
void init_mt_state(int32_t* state)
{
    state[0] = 2496;
    for (int32_t k = 0; k < 624; ++k)
        state[1 + k] = k;
}

} // namespace tv

// The transform toolbox and the estimators' random streams: each routine
// against a reference worked out another way (the standard library's
// Mersenne twister, GNU libc's rand(), adjugate identities, a known rotation).
#include "align/align.h"
#include "align/random_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using tv::PointF;

TEST(RandomStream, GivesWhatGnuRandGivesAfterSrand)
{
#ifdef __GLIBC__
    // GNU libc treats seed 0 as seed 1, so the stream has to reproduce that special case as well
    // as ordinary seeding.
    for (const uint32_t seed : {0u, 1u, 12345u}) {
        std::srand(seed);
        tv::align_detail::RandomStream stream(seed);
        // Each round takes one value from both generators; a further call to rand() inside the
        // loop would put them out of step.
        for (int k = 0; k < 2000; ++k)
            ASSERT_EQ(stream.next(), std::rand()) << "seed " << seed << ", value " << k;
    }
#else
    GTEST_SKIP() << "the reference stream is GNU libc's rand()";
#endif
}

TEST(MtNextUntempered, FollowsTheMersenneTwisterBeforeTempering)
{
    // The state std::mt19937(5489) starts from, laid out as init_mt_state
    // lays it out, exhausted so that the first call twists.
    std::vector<int32_t> state(625);
    tv::init_mt_state(state.data());
    // Checked before the loop below replaces slots 1 to 624 with the seeded words. Slot 0 is left
    // as init_mt_state set it.
    EXPECT_EQ(state[0], 2496);
    EXPECT_EQ(state[624], 623);
    uint32_t x = 5489u;
    for (int i = 0; i < 624; ++i) {
        state[static_cast<size_t>(i) + 1] = static_cast<int32_t>(x);
        // The standard seeding recurrence, which relies on unsigned arithmetic wrapping at 32
        // bits. The cast into the signed slot keeps the bit pattern.
        x = 1812433253u * (x ^ (x >> 30)) + static_cast<uint32_t>(i + 1);
    }
    std::mt19937 reference(5489u);
    for (int k = 0; k < 1500; ++k) { // more than two twists
        uint32_t y = tv::mt_next_untempered(state.data());
        // The routine returns the raw state word, so the standard tempering steps are applied here
        // before comparing with std::mt19937. Their order matters, as each one works on the result
        // of the last.
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        ASSERT_EQ(y, reference()) << "value " << k;
    }
}

TEST(Comparators, SortLargestFirst)
{
    int32_t v[3] = {3, 1, 2};
    std::qsort(v, 3, sizeof v[0], tv::compare_int_desc);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 1);

    // Entries 0 and 2 tie at 0.5 and qsort does not promise an order for equals, so only their
    // errors are checked, not their indices.
    tv::MatchError e[4] = {{0, 0.5f}, {1, 4.0f}, {2, 0.5f}, {3, 2.0f}};
    std::qsort(e, 4, sizeof e[0], tv::compare_error_desc);
    EXPECT_EQ(e[0].index, 1);
    EXPECT_EQ(e[1].index, 3);
    EXPECT_EQ(e[2].error, 0.5f);
    EXPECT_EQ(e[3].error, 0.5f);
    const tv::MatchError nan{9, std::nanf("")};
    EXPECT_EQ(tv::compare_error_desc(&nan, &e[0]), -1); // not comparable: -1 either way
    EXPECT_EQ(tv::compare_error_desc(&e[0], &nan), -1);
}

TEST(RigidFromTwoPairs, RecoversARotationWithTranslation)
{
    const float angle = 0.2f, c = std::cos(angle), s = std::sin(angle);
    // Rotates by the angle and then shifts by (40, -25). The result is expected as two rows of
    // three, with the cosine at 0, the sine at 3 and the shift at 2 and 5.
    auto move = [&](PointF p) { return PointF{c * p.x - s * p.y + 40.0f, s * p.x + c * p.y - 25.0f}; };
    const PointF p1{100, 50}, p2{700, 420};
    float t[6];
    ASSERT_EQ(tv::rigid_from_two_pairs(t, p1, p2, move(p1), move(p2)), 1);
    EXPECT_NEAR(t[0], c, 1e-5f);
    EXPECT_NEAR(t[3], s, 1e-5f);
    EXPECT_NEAR(t[2], 40.0f, 1e-2f);
    EXPECT_NEAR(t[5], -25.0f, 1e-2f);
    float u[6] = {7, 7, 7, 7, 7, 7};
    // Both source points have x = 100, which is refused even though the points differ; the output
    // must keep its sevens.
    EXPECT_EQ(tv::rigid_from_two_pairs(u, {100, 50}, {100, 90}, {1, 1}, {2, 2}), -1) << "shared x";
    EXPECT_EQ(u[0], 7.0f);
}

TEST(Matrix3, AdjugateApplyAndProductAgree)
{
    const double m[9] = {2, -1, 0.5, 0.25, 3, 1, -1, 0.75, 4};
    const double det = 2 * (3 * 4 - 1 * 0.75) - (-1) * (0.25 * 4 - 1 * (-1)) + 0.5 * (0.25 * 0.75 - 3 * (-1));
    double adj[9], product[9];
    tv::adjugate_3x3(m, adj);
    tv::multiply_3x3(m, adj, product);
    // A matrix times its adjugate is the determinant times the identity. Indices 0, 4 and 8 are
    // the diagonal, where 26.09375 is expected.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(product[i], i % 4 == 0 ? det : 0.0, 1e-12) << i;
    // The products written out row by row come to 5.5, -2.75 and 9.5.
    const double v[3] = {1, -2, 3}, expected[3] = {2 + 2 + 1.5, 0.25 - 6 + 3, -1 - 1.5 + 12};
    double r[3];
    tv::apply_3x3(m, v, r);
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(r[i], expected[i]);
}

TEST(TransformGeometryPenalty, ChargesOnlyBeyondItsLimits)
{
    // A shift of (150, 0): squared corner displacements 22500 each.
    const double shift[8] = {1, 0, 150, 0, 1, 0, 0, 0};
    // The limit is squared before comparing: 200 gives 40000, above 22500, so nothing is charged.
    // A limit of 100 gives 10000 and leaves 12500 at each corner, 50000 in all.
    EXPECT_EQ(tv::transform_geometry_penalty(1000, 800, nullptr, shift, 200.0f, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(tv::transform_geometry_penalty(1000, 800, nullptr, shift, 100.0f, 1.0f), 4 * (22500.0f - 10000.0f));
    // Against the same shift as the second transform: nothing to charge.
    const tv::PerspectiveTransform second{1, 0, 150, 0, 1, 0, 0, 0};
    EXPECT_EQ(tv::transform_geometry_penalty(1000, 800, &second, shift, 100.0f, 1.0f), 0.0f);
}

TEST(SmallRoutines, BoundsCornersIdentityAndDistances)
{
    const int32_t xs[4] = {5, -3, 9, 2}, ys[4] = {7, 11, -4, 0}, none[4] = {};
    const tv::ResidualData data{none, none, xs, ys, nullptr, 10, 10, 2.5f};
    int32_t minX, minY, maxX, maxY;
    tv::int_pair_bounds(&data, 4, &minX, &minY, &maxX, &maxY);
    EXPECT_EQ(minX, -3);
    EXPECT_EQ(minY, -4);
    EXPECT_EQ(maxX, 9);
    EXPECT_EQ(maxY, 11);
    // With a count of 0 the bounds become zeros instead of keeping the earlier results; the OR is
    // zero only if all four are.
    tv::int_pair_bounds(&data, 0, &minX, &minY, &maxX, &maxY);
    EXPECT_EQ(minX | minY | maxX | maxY, 0);

    const tv::PerspectiveTransform shift{1, 0, 3, 0, 1, -2, 0, 0};
    float corners[8];
    tv::map_rect_corners_float(&shift, corners, 0, 0, 10, 20);
    // Corners are x, y pairs in the order TL, TR, BL, BR; the last one goes from (10, 20) to (13,
    // 18).
    const float expected[8] = {3, -2, 13, -2, 3, 18, 13, 18};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(corners[k], expected[k]);
    const double params[8] = {1, 0, 3, 0, 1, -2, 0, 0};
    tv::map_rect_corners(params, corners, 0, 0, 10, 20);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(corners[k], expected[k]);

    float t[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    tv::set_identity_transform(t, 6);
    EXPECT_EQ(t[4], 1.0f);
    EXPECT_EQ(t[6], 9.0f) << "six values only";
    tv::PerspectiveTransform bent{1, 2, 3, 4, 5, 6, 7, 8}, flat{};
    // Only the first six terms are copied, so flat keeps its zero g although bent has 7 there.
    tv::copy_affine_terms(&bent, &flat);
    EXPECT_EQ(flat.f, 6.0f);
    EXPECT_EQ(flat.g, 0.0f);

    const float a[4] = {0, 1, 2, 3}, b[5] = {9, 1, 1, 1, 1};
    float d = 0.0f;
    // The numbers after the arrays are starting offsets, not strides: a[1..3] = 1, 2, 3 is
    // compared with b[2..4] = 1, 1, 1, giving differences 0, 1 and 2. The return value is the
    // number of elements.
    EXPECT_EQ(tv::squared_distance(a, 1, b, 2, 3, &d), 3);
    EXPECT_EQ(d, 0.0f + 1.0f + 4.0f);
}

} // namespace

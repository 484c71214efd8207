#include "merge/merge.h"

#include "kit/kit.h"
#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr float kMetadata = -1.0f; // exposure mode: take the caller's exposures

struct MergeResult {
    int32_t code = 0;
    std::vector<uint8_t> rgbe;
    std::array<float, 3> stats{};
    std::vector<float> exposures;
};

MergeResult merge(const std::vector<uint8_t>& stack, int n, int w, int h, int bits, float mode,
                  std::vector<float> exposures, int postPass = 0, int threads = 0,
                  progress_callback progress = nullptr)
{
    MergeResult r;
    r.rgbe.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0xA5);
    std::vector<float> curve(static_cast<size_t>(1) << bits, 0.0f);
    exposures.resize(static_cast<size_t>(n), 0.0f);
    if (threads > 0)
        r.code = merge_exposures_rgbe_threaded(threads, progress, postPass, PhotoStack{n, w, h, 3, bits, stack.data()},
                                               mode, 0, curve.data(), exposures.data(), r.stats.data(), r.rgbe.data());
    else
        r.code = merge_exposures_rgbe(progress, postPass, n, w, h, 3, mode, bits, 0, curve.data(), exposures.data(),
                                      stack.data(), r.stats.data(), r.rgbe.data());
    r.exposures = exposures;
    return r;
}

MergeResult merge(const std::vector<tvkit::Photo>& photos, float mode, std::vector<float> exposures,
                  int postPass = 0, int threads = 0)
{
    return merge(tvkit::pack_photos(photos), static_cast<int>(photos.size()), photos[0].width, photos[0].height,
                 photos[0].bits, mode, std::move(exposures), postPass, threads);
}

// Decoded with the engine's rule (mantissa x 2^(E-136), no half unit), so
// values here are exactly what every reader of the merge will see.
std::array<float, 3> decode(const std::vector<uint8_t>& rgbe, int w, int x, int y)
{
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(4 * w);
    const uint8_t e = rgbe[row + static_cast<size_t>(3 * w + x)];
    return {rgbe_decode_channel(rgbe[row + static_cast<size_t>(x)], e),
            rgbe_decode_channel(rgbe[row + static_cast<size_t>(w + x)], e),
            rgbe_decode_channel(rgbe[row + static_cast<size_t>(2 * w + x)], e)};
}

std::array<uint8_t, 4> raw_pixel(const std::vector<uint8_t>& rgbe, int w, int x, int y)
{
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(4 * w);
    return {rgbe[row + static_cast<size_t>(x)], rgbe[row + static_cast<size_t>(w + x)],
            rgbe[row + static_cast<size_t>(2 * w + x)], rgbe[row + static_cast<size_t>(3 * w + x)]};
}

// A stack of n uniform-grey 8-bit photos of w x h, photo k at grey[k].
std::vector<uint8_t> grey_stack(const std::vector<int>& grey, int w, int h)
{
    std::vector<uint8_t> s;
    for (int g : grey)
        s.insert(s.end(), static_cast<size_t>(w) * static_cast<size_t>(h) * 3, static_cast<uint8_t>(g));
    return s;
}

void set_pixel(std::vector<uint8_t>& stack, int w, int h, int photo, int x, int y, int r, int g, int b)
{
    const size_t i = (static_cast<size_t>(photo) * static_cast<size_t>(w) * static_cast<size_t>(h) +
                      static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
    stack[i] = static_cast<uint8_t>(r);
    stack[i + 1] = static_cast<uint8_t>(g);
    stack[i + 2] = static_cast<uint8_t>(b);
}

// Pixels where one photo sees every channel well (codes 40..240) and no
// photo with a weight there has a channel at the clip: there the merge must
// give back the scene.
bool well_exposed(const std::vector<tvkit::Photo>& photos, int x, int y)
{
    bool good = false;
    for (const tvkit::Photo& p : photos) {
        const int shift = p.bits == 16 ? 8 : 0;
        const uint32_t r = p.sample(x, y, 0) >> shift, g = p.sample(x, y, 1) >> shift, b = p.sample(x, y, 2) >> shift;
        const uint32_t lo = std::min({r, g, b}), hi = std::max({r, g, b});
        const uint32_t j = 54 * r + 183 * g + 19 * b;
        if (hi >= 255 && j <= 60160)
            return false;
        good = good || (lo >= 40 && hi <= 240);
    }
    return good;
}

class SyntheticBracket : public ::testing::TestWithParam<int> {};

// The known radiance comes back within a few percent wherever one photo is
// well exposed, at 8 and at 16 bits.
TEST_P(SyntheticBracket, MetadataExposuresReproduceTheScene)
{
    const int bits = GetParam();
    const tvkit::Scene scene = tvkit::make_scene(240, 160);
    tvkit::BracketOptions options;
    options.bits = bits;
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    const auto photos = tvkit::render_bracket(scene, exposures, options);
    const MergeResult r = merge(photos, kMetadata, exposures);
    ASSERT_EQ(r.code, scene.height);
    EXPECT_EQ(r.exposures, exposures); // used as given, not rewritten

    int compared = 0;
    double worst = 0.0;
    for (int y = 0; y < scene.height; ++y)
        for (int x = 0; x < scene.width; ++x) {
            if (!well_exposed(photos, x, y))
                continue;
            const tvkit::RGB truth = scene.radiance(x, y);
            const auto got = decode(r.rgbe, scene.width, x, y);
            const float peak = std::max({truth[0], truth[1], truth[2]});
            for (size_t c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(static_cast<double>(got[c]) - truth[c]) / peak);
            ++compared;
        }
    EXPECT_GT(compared, scene.width * scene.height / 2);
    EXPECT_LT(worst, bits == 8 ? 0.04 : 0.01) << compared << " pixels compared";
}

// Without metadata the exposures are measured from the photos: their steps
// come within a quarter stop of the true 2 (1.9 measured), they are written
// back, and the merge stays monotone in the true radiance.
TEST_P(SyntheticBracket, EstimatedExposuresAreNearTheTruthAndMonotone)
{
    const int bits = GetParam();
    tvkit::BracketOptions options;
    options.bits = bits;
    const std::vector<float> truth = {0.25f, 1.0f, 4.0f};
    {
        const auto photos = tvkit::render_bracket(tvkit::make_scene(240, 160), truth, options);
        const MergeResult r = merge(photos, 0.0f, {0.0f, 0.0f, 0.0f});
        ASSERT_EQ(r.code, 160);
        EXPECT_FLOAT_EQ(r.exposures[1], 1.0f); // the middle of the brightness order
        EXPECT_NEAR(std::log2(r.exposures[2] / r.exposures[1]), 2.0, 0.25);
        EXPECT_NEAR(std::log2(r.exposures[1] / r.exposures[0]), 2.0, 0.25);
    }

    // A grey ramp over 11.5 stops, 2^-10 .. 2^1.5, along x: the darkest
    // photo still sees its top unclipped.
    const int w = 600, h = 4;
    std::vector<float> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto v = static_cast<float>(std::exp2(-10.0 + 11.5 * x / (w - 1)));
            rgb.insert(rgb.end(), {v, v, v});
        }
    const auto photos = tvkit::render_bracket(tvkit::make_scene_from_radiance(w, h, rgb), truth, options);
    const MergeResult r = merge(photos, 0.0f, {0.0f, 0.0f, 0.0f});
    ASSERT_EQ(r.code, h);
    // Monotone save quantisation wiggles: never more than 2 % below an
    // earlier value, and strictly rising from block to block.
    float best = 0.0f;
    float previousBlock = 0.0f;
    for (int x = 0; x < w; ++x) {
        const float v = decode(r.rgbe, w, x, 0)[1];
        EXPECT_GE(v, best * 0.98f) << "x " << x;
        best = std::max(best, v);
        if (x % 25 == 24) {
            EXPECT_GT(v, previousBlock) << "x " << x;
            previousBlock = v;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, SyntheticBracket, ::testing::Values(8, 16),
                         [](const ::testing::TestParamInfo<int>& i) { return "Bits" + std::to_string(i.param); });

// Brackets without metadata, measured from the photos: every step between
// neighbouring exposures within a quarter stop of the truth, for a camera's
// curve (linear toe, highlight shoulder) and the pure 2.2 power, 3 and 5
// photos 1, 2 and 3 stops apart, with noise. Judged by the luminance key of
// each photo and one assumed slope, a camera's 3-stop steps came out up to
// 4.4 stops off, and the power's up to 1.8. The camera's brackets are also
// taken as a camera delivers them: saved as JPEG (quality 85), of a wider
// scene, with an object that moved between the darkest and the brightest
// photo. There the key estimate read a 2-stop bracket as 2.03 and 2.34
// stops and a 3-stop one as 3.34 and 4.21; the ranks give 1.87 and 1.96,
// 2.78 and 2.83 (the moving object, whose pixels no rank of another photo
// matches, costs most of the 0.2 stop).
enum class Shot { Rendered, JpegWithGhost };

struct StepCase {
    tvkit::Curve curve;
    int photos;
    float stops;
    Shot shot = Shot::Rendered;
};

std::string step_case_name(const StepCase& c)
{
    return std::string(c.curve == tvkit::Curve::Camera ? "Camera" : "Power22") + std::to_string(c.photos) +
           "Photos" + std::to_string(static_cast<int>(c.stops)) + "Stops" +
           (c.shot == Shot::JpegWithGhost ? "JpegWithGhost" : "");
}

void PrintTo(const StepCase& c, std::ostream* os) { *os << step_case_name(c); }

// The photos as the merge gets them: rendered, or written by our JPEG writer
// and read back by libjpeg.
std::vector<uint8_t> shot_stack(const std::vector<tvkit::Photo>& photos, Shot shot)
{
    if (shot == Shot::Rendered)
        return tvkit::pack_photos(photos);
    const tvkit::ScratchDir dir("tv_estimate_jpeg");
    std::vector<uint8_t> stack;
    for (size_t i = 0; i < photos.size(); ++i) {
        const tvkit::Photo& p = photos[i];
        ImageDims info{};
        info.width = p.width;
        info.height = p.height;
        info.samplesPerPixel = 3;
        const std::string path = dir.path("photo" + std::to_string(i) + ".jpg").string();
        EXPECT_GT(write_jpeg_with_blocks(path.c_str(), 85, &info, p.width * 3, {}, p.data8()), 0) << path;
        int w = 0, h = 0;
        EXPECT_TRUE(tvkit::decode_jpeg_scaled(path, 1, stack, w, h)) << path;
    }
    return stack;
}

class EstimatedSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(EstimatedSteps, WithinAQuarterStopOfTheTruth)
{
    const StepCase& c = GetParam();
    static const tvkit::Scene scene = tvkit::make_scene(320, 224);
    static const tvkit::Scene wide = tvkit::make_scene(480, 192);
    const tvkit::Scene& shown = c.shot == Shot::Rendered ? scene : wide;
    tvkit::BracketOptions options;
    options.curve = c.curve;
    options.noise_sigma = 1.5f;
    if (c.shot == Shot::JpegWithGhost) {
        // A person-sized object in the first and the last photo, at two
        // places: pixels that no rank of the other photos matches.
        options.ghost.textured = true;
        options.ghost_at = {{0, {40, 30, 48, 120}}, {c.photos - 1, {300, 50, 48, 120}}};
    }
    const std::vector<float> truth = tvkit::exposures_ev(c.photos, c.stops);
    const auto photos = tvkit::render_bracket(shown, truth, options);
    const MergeResult r = merge(shot_stack(photos, c.shot), c.photos, shown.width, shown.height, 8, 0.0f,
                                std::vector<float>(static_cast<size_t>(c.photos), 0.0f));
    ASSERT_EQ(r.code, shown.height);
    EXPECT_FLOAT_EQ(r.exposures[static_cast<size_t>(c.photos / 2)], 1.0f);
    for (size_t k = 0; k + 1 < truth.size(); ++k)
        EXPECT_NEAR(std::log2(r.exposures[k + 1] / r.exposures[k]), c.stops, 0.25) << "photos " << k << ", " << k + 1;
}

std::vector<StepCase> step_cases()
{
    std::vector<StepCase> cases;
    for (tvkit::Curve curve : {tvkit::Curve::Camera, tvkit::Curve::Power22})
        for (int photos : {3, 5})
            for (float stops : {1.0f, 2.0f, 3.0f})
                cases.push_back({curve, photos, stops});
    for (float stops : {1.0f, 2.0f, 3.0f})
        cases.push_back({tvkit::Curve::Camera, 3, stops, Shot::JpegWithGhost});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, EstimatedSteps, ::testing::ValuesIn(step_cases()),
                         [](const ::testing::TestParamInfo<StepCase>& i) { return step_case_name(i.param); });

// Photos too far apart to share a single well-exposed pixel (12 stops: the
// darker photo black wherever the brighter is not clipped) still get finite,
// ordered exposures, from their luminance keys.
TEST(EstimatePhotoExposures, PhotosTooFarApartFallBackOnTheirKeys)
{
    const std::vector<float> truth = {1.0f / 64, 64.0f};
    const auto photos = tvkit::render_bracket(tvkit::make_scene(160, 112), truth, {});
    const std::vector<uint8_t> stack = tvkit::pack_photos(photos);
    std::vector<float> e(2, 0.0f);
    ASSERT_EQ(estimate_photo_exposures(2, 160, 112, 160 * 3, 3, 8, stack.data(), 0.0f, e.data()), 2);
    EXPECT_TRUE(std::isfinite(e[0]) && std::isfinite(e[1]));
    EXPECT_GT(e[1], 4.0f * e[0]);
    // A fixed step spaces them by their keys; refusals write nothing.
    ASSERT_EQ(estimate_photo_exposures(2, 160, 112, 160 * 3, 3, 8, stack.data(), 1.5f, e.data()), 2);
    EXPECT_FLOAT_EQ(e[1] / e[0], std::exp2(1.5f));
    std::vector<float> untouched = {-7.0f, -7.0f};
    EXPECT_EQ(estimate_photo_exposures(2, 160, 112, 160 * 3, 3, 12, stack.data(), 0.0f, untouched.data()), -2);
    EXPECT_EQ(estimate_photo_exposures(2, 160, 112, 100, 3, 8, stack.data(), 0.0f, untouched.data()), -1);
    EXPECT_EQ(estimate_photo_exposures(0, 160, 112, 160 * 3, 3, 8, stack.data(), 0.0f, untouched.data()), -1);
    EXPECT_EQ(untouched, (std::vector<float>{-7.0f, -7.0f}));
}

// Clip positions: 64000 for the darkest photo down to 60160 for the
// brightest, linear in log2 exposure. A grey code c has luminance index 256 c,
// so code 235 sits exactly on 60160 and 236 is past it. Every other photo is
// white (past any clip position): the pixel is the marker exactly when the
// photo under test is past its own clip position too.
struct ClipCase {
    const char* name;
    std::vector<float> exposures;
    int photo;    // photo under test
    int lastKept; // grey code at its clip position
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class ClipPositions : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipPositions, MarkerBeginsJustPastTheClipPosition)
{
    const ClipCase& c = GetParam();
    const int n = static_cast<int>(c.exposures.size());
    std::vector<int> grey(static_cast<size_t>(n), 255);
    for (int code : {c.lastKept, c.lastKept + 1}) {
        grey[static_cast<size_t>(c.photo)] = code;
        const MergeResult r = merge(grey_stack(grey, 1, 1), n, 1, 1, 8, kMetadata, c.exposures, 2);
        ASSERT_EQ(r.code, 1);
        const auto p = raw_pixel(r.rgbe, 1, 0, 0);
        const bool marker = p == std::array<uint8_t, 4>{255, 255, 255, 255};
        EXPECT_EQ(marker, code > c.lastKept) << "code " << code;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClipPositions,
    ::testing::Values(ClipCase{"darkest_64000", {0.25f, 1.0f, 4.0f}, 0, 250},
                      ClipCase{"middle_62080", {0.25f, 1.0f, 4.0f}, 1, 242},
                      ClipCase{"brightest_60160", {0.25f, 1.0f, 4.0f}, 2, 235},
                      ClipCase{"unsorted_input_60160", {4.0f, 0.25f, 1.0f}, 0, 235},
                      ClipCase{"all_equal_64000", {2.0f, 2.0f, 2.0f}, 2, 250},
                      ClipCase{"single_photo_64000", {7.0f}, 0, 250}),
    [](const ::testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

// One photo, mid grey everywhere except one pixel white (past the clip) and
// one black (weight 0): with the post-pass both become the grey of the
// image's luminance, and the statistics leave the white one out.
TEST(ExposureMerge, ClippedAndBlackPixelsBecomeGreyAndStayOutOfTheStatistics)
{
    const int w = 8, h = 4;
    std::vector<uint8_t> stack = grey_stack({128}, w, h);
    set_pixel(stack, w, h, 0, 1, 1, 255, 255, 255);
    set_pixel(stack, w, h, 0, 5, 2, 0, 0, 0);
    const auto v = static_cast<float>(std::pow(0.5, 2.2)); // curve[128]

    const MergeResult raw = merge(stack, 1, w, h, 8, 0.0f, {1.0f}, 2);
    EXPECT_EQ(raw_pixel(raw.rgbe, w, 1, 1), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(raw_pixel(raw.rgbe, w, 5, 2), (std::array<uint8_t, 4>{0, 0, 0, 0}));

    const MergeResult r = merge(stack, 1, w, h, 8, 0.0f, {1.0f});
    ASSERT_EQ(r.code, h);
    EXPECT_FLOAT_EQ(r.stats[0], v * 256.0f);
    EXPECT_FLOAT_EQ(r.stats[1], v * 256.0f);
    // The black pixel counts toward the mean with Y = 0, the white one not.
    EXPECT_NEAR(r.stats[2], v * 256.0f * (w * h - 2) / (w * h - 1), 1e-4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (float c : decode(r.rgbe, w, x, y))
                EXPECT_NEAR(c, v, v / 128) << x << "," << y;
    EXPECT_EQ(raw_pixel(r.rgbe, w, 1, 1), raw_pixel(r.rgbe, w, 0, 0));
}

// Degenerate frames: all white leaves no largest value and all black no
// positive smallest one; both give a black image and finite statistics
// instead of a grey of 0/0 or of the start value 1e9.
TEST(ExposureMerge, WhiteOrBlackEverywhereGivesBlackNotGarbage)
{
    for (int code : {255, 0}) {
        SCOPED_TRACE(code);
        const MergeResult r = merge(grey_stack({code, code, code}, 5, 3), 3, 5, 3, 8, kMetadata, {0.25f, 1.0f, 4.0f});
        ASSERT_EQ(r.code, 3);
        EXPECT_TRUE(std::all_of(r.rgbe.begin(), r.rgbe.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(r.stats[1], 0.0f);
        EXPECT_EQ(r.stats[2], 0.0f);
        EXPECT_TRUE(std::isfinite(r.stats[0]));
    }
}

// A metadata exposure that is zero, negative or not finite would give
// infinite radiance: the set is estimated instead, exactly as without
// metadata, and the estimates are written back.
TEST(ExposureMerge, UnusableMetadataExposuresFallBackToEstimates)
{
    const tvkit::Scene scene = tvkit::make_scene(64, 48);
    const auto photos = tvkit::render_bracket(scene, {0.25f, 1.0f, 4.0f}, {});
    const MergeResult estimated = merge(photos, 0.0f, {0.0f, 0.0f, 0.0f});
    ASSERT_EQ(estimated.code, 48);
    for (float bad : {0.0f, -1.0f, NAN, INFINITY, 1e-42f}) {
        SCOPED_TRACE(bad);
        const MergeResult r = merge(photos, kMetadata, {0.25f, bad, 4.0f});
        ASSERT_EQ(r.code, 48);
        EXPECT_EQ(r.rgbe, estimated.rgbe);
        EXPECT_EQ(r.exposures, estimated.exposures);
    }
}

TEST(ExposureMerge, RefusalsWriteNothing)
{
    std::vector<uint8_t> stack = grey_stack({100, 120}, 4, 4);
    std::vector<float> curve(65536, 7.0f);
    std::vector<float> exposures = {1.0f, 2.0f};
    std::array<float, 3> stats = {9.0f, 9.0f, 9.0f};
    std::vector<uint8_t> out(64, 0x5A);
    struct Case {
        int n, w, h, spp, bits;
        const void* photos;
        int32_t expected;
    };
    const Case cases[] = {
        {2, 4, 4, 3, 12, stack.data(), -2}, {0, 4, 4, 3, 8, stack.data(), -1}, {2, -4, 4, 3, 8, stack.data(), -1},
        {2, 4, 4, 0, 8, stack.data(), -1},  {2, 4, 4, 3, 8, nullptr, -1},
        {2, 1 << 30, 1 << 30, 3, 8, stack.data(), -1}, // a stack beyond any address space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(merge_exposures_rgbe(nullptr, 0, c.n, c.w, c.h, c.spp, 0.0f, c.bits, 0, curve.data(),
                                       exposures.data(), c.photos, stats.data(), out.data()),
                  c.expected);
        EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](float v) { return v == 7.0f; }));
        EXPECT_EQ(exposures, (std::vector<float>{1.0f, 2.0f}));
        EXPECT_EQ(stats, (std::array<float, 3>{9.0f, 9.0f, 9.0f}));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
    }
}

// The response curve the merge fills: (i / 2^bits)^2.2 in double stored as
// float, entry 0 equal to entry 1; curve mode 1 reads the power from entry 0.
TEST(ExposureMerge, FillsTheResponseCurve)
{
    for (int bits : {8, 16}) {
        for (int mode : {0, 1}) {
            std::vector<float> curve(static_cast<size_t>(1) << bits, 0.0f);
            curve[0] = 1.8f;
            const double gamma = mode == 1 ? 1.8f : 2.2;
            std::vector<uint8_t> stack(bits == 8 ? 3 : 6, 0);
            float e = 1.0f;
            std::array<float, 3> stats{};
            std::array<uint8_t, 4> out{};
            ASSERT_EQ(merge_exposures_rgbe(nullptr, 0, 1, 1, 1, 3, kMetadata, bits, mode, curve.data(), &e,
                                           stack.data(), stats.data(), out.data()),
                      1);
            const double levels = std::ldexp(1.0, bits);
            for (size_t i : {size_t{1}, size_t{2}, size_t{100}, curve.size() / 2, curve.size() - 1})
                EXPECT_EQ(curve[i], static_cast<float>(std::pow(static_cast<double>(i) / levels, gamma))) << i;
            EXPECT_EQ(curve[0], curve[1]);
        }
    }
}

// Progress: before row y when y % (h / 16) == 50; images below 816 rows (and
// below 16, where h / 16 is 0) report nothing. A cancel request is ignored.
std::vector<float> g_progress;
void record_progress(int* cancel, float fraction)
{
    g_progress.push_back(fraction);
    *cancel = 1;
}

TEST(ExposureMerge, ProgressRows)
{
    for (int h : {816, 1632, 815, 10, 1}) {
        SCOPED_TRACE(h);
        g_progress.clear();
        const int w = 3;
        const MergeResult r = merge(grey_stack({60, 120}, w, h), 2, w, h, 8, kMetadata, {1.0f, 4.0f}, 0, 4,
                                    record_progress);
        ASSERT_EQ(r.code, h);
        std::vector<float> expected;
        const int step = h / 16;
        for (int y = 0; step > 0 && y < h; ++y)
            if (y % step == 50)
                expected.push_back(static_cast<float>(y) / static_cast<float>(h));
        EXPECT_EQ(g_progress, expected);
        EXPECT_EQ(expected.size(), h >= 816 ? 16u : 0u);
    }
}

// Splitting rows over threads changes nothing, statistics included. With a
// progress callback the rows go in many slabs, so the statistics of one slab
// are gathered while the next is merged.
TEST(ExposureMerge, ThreadCountDoesNotChangeTheResult)
{
    const tvkit::Scene scene = tvkit::make_scene(517, 911);
    const auto photos = tvkit::render_bracket(scene, {0.25f, 1.0f, 4.0f}, {});
    const std::vector<uint8_t> stack = tvkit::pack_photos(photos);
    for (float mode : {kMetadata, 0.0f}) {
        const MergeResult one = merge(stack, 3, 517, 911, 8, mode, {0.25f, 1.0f, 4.0f}, 0, 1);
        for (progress_callback progress : {static_cast<progress_callback>(nullptr), &record_progress}) {
            const MergeResult many = merge(stack, 3, 517, 911, 8, mode, {0.25f, 1.0f, 4.0f}, 0, 7, progress);
            ASSERT_EQ(one.code, 911);
            EXPECT_EQ(one.rgbe, many.rgbe);
            EXPECT_EQ(std::memcmp(one.stats.data(), many.stats.data(), sizeof one.stats), 0);
            EXPECT_EQ(one.exposures, many.exposures);
        }
    }
}

// ---------------------------------------------------------------------------
// Keys and estimates.

struct KeyCase {
    const char* name;
    std::vector<std::pair<int, int>> bins; // (grey code, pixel count)
    int32_t key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class LuminanceKeys : public ::testing::TestWithParam<KeyCase> {};

// A grey code c falls in bin c. 8-bit and 16-bit (judged by the high byte)
// photos give the same key.
TEST_P(LuminanceKeys, Key)
{
    const KeyCase& c = GetParam();
    std::vector<uint8_t> photo8;
    std::vector<uint16_t> photo16;
    for (auto [code, count] : c.bins)
        for (int i = 0; i < 3 * count; ++i) {
            photo8.push_back(static_cast<uint8_t>(code));
            photo16.push_back(static_cast<uint16_t>(code * 256 + 255));
        }
    const auto pixels = static_cast<int32_t>(photo8.size() / 3);
    int32_t key8 = -1, key16 = -1;
    EXPECT_EQ(photo_luminance_keys(1, pixels, 1, 3 * pixels, 3, 8, photo8.data(), &key8), pixels / 2);
    EXPECT_EQ(photo_luminance_keys(1, pixels, 1, 3 * pixels, 3, 16, photo16.data(), &key16), pixels / 2);
    EXPECT_EQ(key8, c.key);
    EXPECT_EQ(key16, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LuminanceKeys,
    ::testing::Values(KeyCase{"median4_takes_95th_percentile", {{4, 60}, {100, 40}}, 100},
                      KeyCase{"median5", {{5, 100}}, 1280}, KeyCase{"median252", {{252, 100}}, 64512},
                      KeyCase{"median253_takes_17th_percentile", {{30, 20}, {253, 80}}, 65536 + 30},
                      KeyCase{"pure_white", {{255, 10}}, 65536 + 255},
                      KeyCase{"black", {{0, 10}}, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(LuminanceKeys, MeanKeyAndRowLength)
{
    // Two photos of 2 x 2 pixels in rows of 8 samples (2 samples of padding):
    // the padding is never read.
    std::vector<uint8_t> stack(2 * 2 * 8, 77);
    for (int photo = 0; photo < 2; ++photo)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                for (int c = 0; c < 3; ++c)
                    stack[static_cast<size_t>(photo * 16 + y * 8 + x * 3 + c)] = photo == 0 ? 255 : 10;
    int32_t keys[2] = {};
    EXPECT_EQ(mean_luminance_per_photo(2, 2, 2, 8, 3, 8, stack.data(), keys), 2);
    EXPECT_EQ(keys[0], 65280);
    EXPECT_EQ(keys[1], 2560);
    EXPECT_EQ(photo_luminance_keys(2, 2, 2, 8, 3, 8, stack.data(), keys), 2);
    EXPECT_EQ(keys[0], 65536 + 255);
    EXPECT_EQ(keys[1], 2560);
    // Depths the keys cannot be formed from give 0 keys.
    keys[0] = keys[1] = 9;
    EXPECT_EQ(mean_luminance_per_photo(2, 2, 2, 8, 3, 12, stack.data(), keys), 2);
    EXPECT_EQ(keys[0], 0);
    EXPECT_EQ(keys[1], 0);
}

// A mean over many pixels must not drift: a float running sum stalls once
// it passes about 2^32, which ties a bright photo with a darker one.
TEST(LuminanceKeys, MeanKeyOfALargePhotoIsExact)
{
    const int w = 4096, h = 4096;
    std::vector<uint8_t> photo(static_cast<size_t>(w) * h * 3, 200);
    int32_t key = 0;
    ASSERT_EQ(mean_luminance_per_photo(1, w, h, 3 * w, 3, 8, photo.data(), &key), h);
    EXPECT_EQ(key, 200 * 256);
}

TEST(EstimateExposures, WorkedCases)
{
    {
        // Two photos: the darker (position 1 = n/2) gets 1, the brighter
        // 2^(T log2(k0/k1)) with T = 2.3 at the mean key 32000.
        int32_t keys[2] = {12800, 51200};
        float e[2] = {};
        EXPECT_EQ(estimate_exposures(0, 2, keys, e, 0.0f), 2);
        EXPECT_EQ(keys[0], 1);
        EXPECT_EQ(keys[1], 0);
        EXPECT_FLOAT_EQ(e[0], 1.0f);
        EXPECT_NEAR(e[1], std::exp2(2.3 * 2.0), 1e-3);
    }
    {
        int32_t key = 5000;
        float e = 0.0f;
        EXPECT_EQ(estimate_exposures(0, 1, &key, &e, 0.0f), 1);
        EXPECT_EQ(e, 1.0f);
    }
    {
        // Equal keys: equal exposures, index order kept.
        int32_t keys[3] = {30000, 30000, 30000};
        float e[3] = {};
        EXPECT_EQ(estimate_exposures(0, 3, keys, e, 0.0f), 3);
        EXPECT_EQ((std::array<int32_t, 3>{keys[0], keys[1], keys[2]}), (std::array<int32_t, 3>{0, 1, 2}));
        EXPECT_EQ((std::array<float, 3>{e[0], e[1], e[2]}), (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
    }
    {
        // Fixed step of one stop: 2, 1, 0.5 from the brightest key down.
        int32_t keys[3] = {20000, 60000, 40000};
        float e[3] = {};
        EXPECT_EQ(estimate_exposures(0, 3, keys, e, 1.0f), 3);
        EXPECT_EQ((std::array<int32_t, 3>{keys[0], keys[1], keys[2]}), (std::array<int32_t, 3>{1, 2, 0}));
        EXPECT_EQ((std::array<float, 3>{e[0], e[1], e[2]}), (std::array<float, 3>{0.5f, 2.0f, 1.0f}));
    }
    {
        // Missing keys go last in index order; a black photo's key of 0 is
        // taken as 1, so every exposure stays finite and positive.
        int32_t keys[4] = {-1000000, 0, 40000, -2000000};
        float e[4] = {};
        EXPECT_EQ(estimate_exposures(0, 4, keys, e, 0.0f), 4);
        EXPECT_EQ((std::array<int32_t, 4>{keys[0], keys[1], keys[2], keys[3]}),
                  (std::array<int32_t, 4>{2, 1, 0, 3}));
        for (float v : e)
            EXPECT_TRUE(std::isfinite(v) && v > 0.0f) << v;
    }
    {
        // log2 switch: log2 exposures by position.
        int32_t keys[2] = {12800, 51200};
        float e[2] = {};
        EXPECT_EQ(estimate_exposures(1, 2, keys, e, 0.0f), 2);
        EXPECT_NEAR(e[0], 4.6f, 1e-4);
        EXPECT_EQ(e[1], 0.0f);
    }
    EXPECT_EQ(estimate_exposures(0, 0, nullptr, nullptr, 0.0f), 0);
}

// The luminance statistics of an RgbePlanarRows image (the merge's units,
// 256 x decoded luminance).
TEST(RgbeLuminanceStats, EdgeCases)
{
    const int w = 4;
    std::vector<uint8_t> black(static_cast<size_t>(4 * w), 0);
    float lo = 0.0f, hi = 0.0f, mean = 1.0f;
    rgbe_luminance_stats(w, 1, black.data(), &lo, &hi, &mean);
    EXPECT_EQ(lo, 1e11f);
    EXPECT_EQ(hi, 0.0f);
    EXPECT_EQ(mean, 0.0f);

    // Grey 128 at exponents 129 (in range), 40 and 220 (outside 51..199),
    // and one black pixel: all but the black one count toward the mean.
    std::vector<uint8_t> img(static_cast<size_t>(4 * w), 128);
    const uint8_t e[4] = {129, 40, 220, 0};
    std::memcpy(img.data() + 3 * w, e, 4);
    hi = 0.0f;
    rgbe_luminance_stats(w, 1, img.data(), &lo, &hi, &mean);
    EXPECT_EQ(lo, 256.0f);
    EXPECT_EQ(hi, 256.0f);
    const double sum = 128.0 * (std::ldexp(1.0, 1) + std::ldexp(1.0, -88) + std::ldexp(1.0, 92));
    EXPECT_FLOAT_EQ(mean, static_cast<float>(sum / 3));
}

// The merge's encoding: decoded at face value (as the engine does) within
// 1/128 of the largest channel, with the half unit of the independent kit
// decoder within 1/256; at most 1e-32 is black, 999999999 and up the marker.
TEST(RgbeEncoding, RoundTripAndThresholds)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> logv(-40.0f, 29.0f);
    for (int i = 0; i < 20000; ++i) {
        const float c[3] = {std::exp2(logv(rng)), std::exp2(logv(rng)), std::exp2(logv(rng))};
        const RgbeBytes p = rgbe_encode_pixel(c[0], c[1], c[2]);
        const uint8_t planar[4] = {p.r, p.g, p.b, p.e};
        const std::vector<float> kit = tvkit::decode_rgbe_planar(planar, 1, 1);
        const float peak = std::max({c[0], c[1], c[2]});
        for (int k = 0; k < 3; ++k) {
            ASSERT_LE(std::fabs(rgbe_decode_channel(planar[k], p.e) - c[k]), peak / 128) << c[k];
            ASSERT_LE(std::fabs(kit[static_cast<size_t>(k)] - c[k]), peak / 256) << c[k];
        }
    }
    const auto bytes = [](RgbeBytes p) { return std::array<uint8_t, 4>{p.r, p.g, p.b, p.e}; };
    EXPECT_EQ(bytes(rgbe_encode_pixel(9e-33f, 0.0f, 0.0f)), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_NE(bytes(rgbe_encode_pixel(2e-32f, 0.0f, 0.0f))[3], 0);
    EXPECT_EQ(bytes(rgbe_encode_pixel(1e9f, 1.0f, 1.0f)), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_NE(bytes(rgbe_encode_pixel(999999936.0f, 1.0f, 1.0f))[3], 255);
}

// ---------------------------------------------------------------------------
// A real phone bracket (ISO varies with the shutter time), decoded at 1/8
// size with libjpeg.

TEST(ExposureMergeRealPhotos, PhoneBracketMergesWithoutClippingArtefacts)
{
    TV_REQUIRE_TESTDATA(first, "brackets/phone-building1/20240401_175701.JPG");
    const std::filesystem::path dir = first.parent_path();
    // Exposure time x ISO (the aperture is fixed): the phone raised ISO as well.
    const char* names[] = {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG",
                           "20240401_175728.JPG", "20240401_175738.JPG"};
    const std::vector<float> exposures = {40.0f, 20.0f, 8.0f, 3.2f, 2.0f};
    std::vector<uint8_t> stack;
    int w = 0, h = 0;
    for (const char* name : names) {
        int pw = 0, ph = 0;
        ASSERT_TRUE(tvkit::decode_jpeg_scaled(dir / name, 8, stack, pw, ph)) << name;
        ASSERT_TRUE(w == 0 || (pw == w && ph == h));
        w = pw;
        h = ph;
    }
    const MergeResult r = merge(stack, 5, w, h, 8, kMetadata, exposures);
    ASSERT_EQ(r.code, h);

    // The darkest frame holds the sky without clipping, so no pixel may be
    // left clipped in every photo (the marker's grey) and the luminance must
    // rise smoothly: a clipping artefact shows as a pixel far off its
    // neighbours' median.
    std::vector<float> lum(static_cast<size_t>(w) * static_cast<size_t>(h));
    int markerGreys = 0;
    const float greyMax = r.stats[1] / 256.0f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto c = decode(r.rgbe, w, x, y);
            lum[static_cast<size_t>(y * w + x)] = 0.2f * c[0] + 0.7f * c[1] + 0.1f * c[2];
            if (c[0] == c[1] && c[1] == c[2] && std::fabs(c[0] - greyMax) < greyMax / 128)
                ++markerGreys;
        }
    EXPECT_LT(markerGreys, w * h / 1000);
    // The open sky of this frame, as a fraction of the frame.
    const int x0 = w * 45 / 504, x1 = w * 235 / 504, y0 = 2, y1 = h * 42 / 284;
    int outliers = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            float n[8];
            int k = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx != 0 || dy != 0)
                        n[k++] = lum[static_cast<size_t>((y + dy) * w + x + dx)];
            std::nth_element(n, n + 4, n + 8);
            const float v = lum[static_cast<size_t>(y * w + x)];
            if (std::fabs(v - n[4]) > 0.25f * n[4] + 1e-6f)
                ++outliers;
        }
    EXPECT_LE(outliers, (x1 - x0) * (y1 - y0) / 1000);

    // A gamma-encoded look at the result, scaled so the 99th percentile of
    // the luminance is white.
    if (const char* keep = std::getenv("TV_MERGE_PREVIEW")) {
        std::vector<float> sorted = lum;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 99 / 100),
                         sorted.end());
        const float scale = 1.0f / sorted[sorted.size() * 99 / 100];
        std::vector<uint8_t> rgb;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (float c : decode(r.rgbe, w, x, y))
                    rgb.push_back(static_cast<uint8_t>(
                        std::lround(255.0 * std::pow(std::clamp(c * scale, 0.0f, 1.0f), 1.0 / 2.2))));
        EXPECT_TRUE(tvkit::write_pnm(keep, tvkit::ImageView::u8(rgb.data(), w, h, 3)));
    }
}

// The real brackets with their exposure tags ignored: the exposures measured
// from the photos (decoded at reduced size) against what the tags say. The
// compact camera's steps (its own bracketing, ISO changed once) are held to
// time x ISO. The phones changed ISO as well as time, and their time x ISO
// disagrees with the photos: with those steps no single camera curve
// explains the photos (20 % and 28 % misfit of a fitted curve, measured),
// with the exposure-compensation tags' steps one does (7 %), so the phones
// are held to those and time x ISO is printed beside them.
struct RealSet {
    const char* name;
    const char* folder;
    int denominator; // of the decoded size
    const char* files[5];
    float timeIso[5];    // exposure time x ISO
    float compensation[5]; // exposure compensation, stops
    bool byCompensation; // judged by the compensation tags (else time x ISO)
};
void PrintTo(const RealSet& s, std::ostream* os) { *os << s.name; }

constexpr RealSet kRealSets[] = {
    {"Compact",
     "sony-rx100m6-autobracket",
     1,
     {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"},
     {6400.0f / 20, 6400.0f / 30, 6400.0f / 13, 4000.0f / 30, 6400.0f / 8},
     {0.0f, -0.7f, 0.7f, -1.3f, 1.3f},
     false},
    {"PhoneBuilding",
     "phone-building1",
     8,
     {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG", "20240401_175728.JPG",
      "20240401_175738.JPG"},
     {1000.0f / 25, 1000.0f / 50, 400.0f / 50, 160.0f / 50, 100.0f / 50},
     {2.0f, 1.25f, 0.083f, -0.833f, -1.75f},
     true},
    {"PhoneLibrary",
     "phone-library1",
     8,
     {"20240401_184958.JPG", "20240401_185017.JPG", "20240401_185036.JPG", "20240401_185047.JPG",
      "20240401_185055.JPG"},
     {1000.0f / 4, 800.0f / 5, 800.0f / 15, 500.0f / 15, 250.0f / 15},
     {2.0f, 1.17f, -0.083f, -1.17f, -2.0f},
     true},
};

class RealBracketExposures : public ::testing::TestWithParam<RealSet> {};

TEST_P(RealBracketExposures, MeasuredStepsFollowTheTags)
{
    const RealSet& set = GetParam();
    TV_REQUIRE_TESTDATA(first, std::string("brackets/") + set.folder + "/" + set.files[0]);
    std::vector<uint8_t> stack;
    int w = 0, h = 0;
    for (const char* name : set.files) {
        int pw = 0, ph = 0;
        ASSERT_TRUE(tvkit::decode_jpeg_scaled(first.parent_path() / name, set.denominator, stack, pw, ph)) << name;
        ASSERT_TRUE(w == 0 || (pw == w && ph == h));
        w = pw;
        h = ph;
    }
    std::vector<float> e(5, 0.0f);
    ASSERT_EQ(estimate_photo_exposures(5, w, h, w * 3, 3, 8, stack.data(), 0.0f, e.data()), 5);
    std::array<int, 5> order = {0, 1, 2, 3, 4};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return set.timeIso[a] < set.timeIso[b]; });
    std::string line = std::string(set.name) + " steps (measured / time x ISO / compensation):";
    for (size_t k = 0; k + 1 < order.size(); ++k) {
        const int a = order[k], b = order[k + 1];
        const double measured = std::log2(static_cast<double>(e[static_cast<size_t>(b)]) / e[static_cast<size_t>(a)]);
        const double timeIso = std::log2(static_cast<double>(set.timeIso[b]) / set.timeIso[a]);
        const double compensation = static_cast<double>(set.compensation[b]) - set.compensation[a];
        char text[64];
        std::snprintf(text, sizeof text, " %.2f/%.2f/%.2f", measured, timeIso, compensation);
        line += text;
        EXPECT_NEAR(measured, set.byCompensation ? compensation : timeIso, 0.25) << "photos " << a << ", " << b;
    }
    std::printf("%s\n", line.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sets, RealBracketExposures, ::testing::ValuesIn(kRealSets),
                         [](const ::testing::TestParamInfo<RealSet>& s) { return std::string(s.param.name); });

} // namespace

// The Step 2 live preview without widgets: sizes of a level, the ghost mask's
// nearest-neighbour resize, the preview area's layout, the reduced copies
// and the renders of every method, with the Contrast Optimizer's reuse.
#include "screens/step2/core/control_table.h"
#include "screens/step2/core/live_preview.h"
#include "screens/step2/core/preset_thumbnails.h"
#include "screens/step2/core/setting_values.h"

#include "app/common/preview_merge.h"
#include "kit/compare.h"
#include "kit/engine_inputs.h"
#include "kit/render.h"
#include "kit/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

using namespace tv;

// --- sizes -----------------------------------------------------------------------------

TEST(PreviewSizes, ReducedCopiesOnlyBelowTheBufferWidth)
{
    // One 6000 x 4000 photo: the buffers are the Contrast Optimizer's base size
    // of the largest level, 2561 x 1707; the largest level itself is
    // 1824 x 1216, so methods 1, 2, 4, 10, 15 render from reduced copies and
    // method 3 from the full preview HDR.
    MemoryUserDefaults none;
    const SizeF orig{6000, 4000};
    const PreviewSizeLevels levels = getBasePreviewSizes(6000, 4000, none);
    ASSERT_EQ(levels.maxSize, 4);
    const SizeF buffers = tm3BasePreviewSize(previewDimForSizeLevel(levels.maxSize, orig), orig);
    EXPECT_EQ(buffers, (SizeF{2561, 1707}));
    const PreviewGeometry top = preview_geometry(levels.maxSize, orig, buffers);
    EXPECT_EQ(top, (PreviewGeometry{1824, 1216, 2561, 1707}));
    // Level 0 fits 880 wide; every side stays within the buffers.
    const PreviewGeometry g0 = preview_geometry(0, orig, buffers);
    EXPECT_NEAR(g0.pw, 880, 1);
    EXPECT_LE(g0.tw, 2561);
    EXPECT_LT(g0.tw, 2561);

    // 4000 x 3000 at its largest level: the base size is the preview size,
    // so the full buffers are used.
    const SizeF orig2{4000, 3000};
    const int32_t max2 = getBasePreviewSizes(4000, 3000, none).maxSize;
    const SizeF buffers2 = tm3BasePreviewSize(previewDimForSizeLevel(max2, orig2), orig2);
    const PreviewGeometry g2 = preview_geometry(max2, orig2, buffers2);
    EXPECT_EQ(g2.pw, static_cast<int32_t>(buffers2.width));
    EXPECT_EQ(g2.tw, g2.pw);
}

TEST(PreviewSizes, ASmallerAreaTakesTheLargestLevelThatShowsWhole)
{
    // A 6000 x 4000 photo: level 1 is 1056 wide, 0 880 x 586, -1 733 x 488,
    // -2 611 x 407, -3 545 x 363 (a landscape preview is never narrower).
    struct Case {
        const char* name;
        int32_t level, minLevel;
        SizeF buffers, area;
        int32_t expected;
    };
    const SizeF big{2561, 1707};
    const Case cases[] = {
        {"level 0 in the area as laid out", 0, -3, big, {880, 685}, 0},
        {"a 1280 x 680 window: one step down", 0, -3, big, {780, 605}, -1},
        {"from level 2 down past 1 and 0", 2, -3, big, {780, 605}, -1},
        {"611 is 11 too wide: down to 545", 0, -3, big, {600, 565}, -3},
        {"too low for 0 and -1: -2", 0, -3, big, {900, 420}, -2},
        {"nothing fits: the smallest level", 0, -3, big, {360, 565}, -3},
        {"nothing fits and the smallest is -2", 0, -2, big, {360, 565}, -2},
        {"buffers narrower than the level: their size is shown", 0, -3, {600, 400}, {600, 565}, 0},
        {"at the smallest already", -3, -3, big, {100, 100}, -3},
        {"below the smallest: left alone", -4, -3, big, {100, 100}, -4},
    };
    for (const Case& c : cases) {
        const int32_t l = preview_level_fitting(c.level, c.minLevel, {6000, 4000}, c.buffers, c.area);
        EXPECT_EQ(l, c.expected) << c.name;
        if (l > c.minLevel) { // a level above the smallest is one that fits
            const PreviewGeometry g = preview_geometry(l, {6000, 4000}, c.buffers);
            EXPECT_LE(g.pw, c.area.width) << c.name;
            EXPECT_LE(g.ph, c.area.height) << c.name;
        }
    }
}

// --- resize_nearest_rgb8 ---------------------------------------------------------------

TEST(ResizeNearest, OneBitPlanePicksEveryOtherPixel)
{
    // A 10 x 10 plane with bit (x, y) set when (x * 7 + y * 3) % 5 == 0.
    const auto on = [](int x, int y) { return (x * 7 + y * 3) % 5 == 0; };
    std::vector<uint8_t> src(100 / 8 + 1, 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            if (on(x, y))
                src[(y * 10 + x) / 8] |= static_cast<uint8_t>(0x80 >> ((y * 10 + x) % 8));
    std::vector<uint8_t> dst(25 / 8 + 1, 0);
    ASSERT_EQ(resize_nearest_rgb8(10, 10, 5, 5, 0, 0, 1, 0, 0, src.data(), dst.data()), 5);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) {
            const int d = j * 5 + i;
            EXPECT_EQ((dst[d / 8] >> (7 - d % 8)) & 1, on(2 * i, 2 * j) ? 1 : 0) << i << "," << j;
        }
}

TEST(ResizeNearest, SampleTypesRowLengthsAndRefusals)
{
    // Type 16: 2 x 1 pixels of 4 samples; the high bytes of samples 0, 1, 3
    // go to samples 0, 1, 2 of a 3-sample destination.
    const uint16_t src16[8] = {0x1122, 0x3344, 0x5566, 0x7788, 0x99AA, 0xBBCC, 0xDDEE, 0xFF00};
    uint8_t dst[6] = {};
    // Row lengths given too short (1) count as samples x width.
    ASSERT_EQ(resize_nearest_rgb8(2, 1, 2, 1, 4, 3, 16, 1, 1, reinterpret_cast<const uint8_t*>(src16), dst), 1);
    const uint8_t want[6] = {0x11, 0x33, 0x77, 0x99, 0xBB, 0xFF};
    EXPECT_EQ(std::memcmp(dst, want, 6), 0);

    // Type 8 with padded source rows: 1 x 2 pixels, rows of 5 bytes.
    const uint8_t src8[10] = {1, 2, 3, 0, 0, 4, 5, 6, 0, 0};
    uint8_t d8[6] = {};
    ASSERT_EQ(resize_nearest_rgb8(1, 2, 1, 2, 3, 3, 8, 5, 3, src8, d8), 2);
    const uint8_t want8[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(d8, want8, 6), 0);

    uint8_t untouched[4] = {9, 9, 9, 9};
    EXPECT_EQ(resize_nearest_rgb8(2, 2, 1, 1, 3, 3, 7, 0, 0, src8, untouched), -1);
    EXPECT_EQ(resize_nearest_rgb8(2, 2, 1, 0, 3, 3, 8, 0, 0, src8, untouched), 0);
    EXPECT_EQ(untouched[0], 9);
}

// --- the preview area's layout ---------------------------------------------------------

TEST(ScrollPreviewLayout, FrameTable)
{
    struct Case {
        const char* name;
        SizeF window;
        bool thumbs;
        SizeF image;
        FrameF frame;
    };
    // Initial area (474, 44, 880, 685) in a 1380 x 760 window (minimum 1380),
    // thumbnail column 150.
    const Case cases[] = {
        {"level 0 in the initial window", {1380, 760}, true, {880, 586}, {474, 93.5, 880, 586}},
        {"large image, window 200 wider", {1580, 860}, true, {1824, 1216}, {474, 44, 1080, 785}},
        {"image 100 wider than the area, window 300 wider: centred in the extra width", {1680, 760}, true,
         {980, 685}, {574, 44, 980, 685}},
        {"small image floats centred including the extra width", {1580, 860}, true, {500, 300},
         {474 + (880 + 200 - 500) / 2.0, 44 + (685 + 100 - 300) / 2.0, 500, 300}},
        {"hidden thumbnails: the area starts at the column's place and takes its width", {1380, 760}, false,
         {1824, 1216}, {324, 44, 1030, 685}},
        {"hidden thumbnails, window narrowed by the column: the area moves left whole", {1230, 760}, false,
         {1824, 1216}, {324, 44, 880, 685}},
        // A laptop's screen: the area shrinks with the window.
        {"level 0 in a 1280 x 680 window: the area shrinks", {1280, 680}, true, {880, 586},
         {474, 44 + (605 - 586) / 2.0, 780, 586}},
        {"large image in a 1280 x 680 window: the area fills the window", {1280, 680}, true, {1824, 1216},
         {474, 44, 780, 605}},
        {"small image centred in the smaller area", {1280, 680}, true, {500, 300},
         {474 + (780 - 500) / 2.0, 44 + (605 - 300) / 2.0, 500, 300}},
    };
    for (const Case& c : cases) {
        ScrollPreviewInput in;
        in.initScroll = {474, 44, 880, 685};
        in.initWindow = {1380, 760};
        in.window = c.window;
        in.initMinWidth = 1380;
        in.thumbColumnWidth = 150;
        in.thumbnailsShown = c.thumbs;
        in.image = c.image;
        const ScrollPreviewLayout l = adjustScrollPreview(in);
        EXPECT_EQ(l.frame, c.frame) << c.name << ": " << l.frame.x << "," << l.frame.y << " " << l.frame.width << "x"
                                    << l.frame.height;
        // The area never pushes the window's minimum up: it shrinks instead.
        EXPECT_DOUBLE_EQ(l.minWidth, 1380) << c.name;
        // Never past the window's right edge less the loaded right margin.
        EXPECT_LE(l.frame.x + l.frame.width, std::max(c.window.width, l.minWidth) - (1380 - 474 - 880)) << c.name;
    }
}

// --- the renderer ---------------------------------------------------------------------

namespace {

// A bracket of the kit's scene at W x H, merged roughly into an HDR (the
// scene's own radiance), for a renderer at orig = 4 x the buffer size.
struct Fixture {
    static constexpr int W = 96, H = 64;
    PreviewRenderer renderer;

    explicit Fixture(int photos = 3, bool mask = false)
    {
        const tvkit::Scene scene = tvkit::make_scene(W, H);
        PreviewSources s;
        s.width = W;
        s.height = H;
        s.spp = 3;
        s.imageCount = photos;
        s.hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), W, H));
        const auto bracket = tvkit::render_bracket(scene, tvkit::exposures_ev(photos, 2.0f), tvkit::BracketOptions{});
        s.photos = std::make_shared<const Bytes>(tvkit::pack_photos(bracket));
        if (mask) {
            Bytes m(W * H / 8 + 1, 0);
            for (int i = 0; i < W * H / 16; ++i)
                m[static_cast<size_t>(i)] = 0xFF;
            s.ghostMask = std::make_shared<const Bytes>(std::move(m));
        }
        s.dims.width = W;
        s.dims.height = H;
        s.dims.samplesPerPixel = 3;
        s.dims.bitsIn = 8;
        s.dims.bitsOut = 8;
        renderer.setSources(std::move(s));
        renderer.setOrigImageDim({W * 4.0, H * 4.0});
    }
};

} // namespace

TEST(PreviewRenderer, EveryMethodRendersAtItsSize)
{
    Fixture f(3, true);
    // A level whose preview is narrower than the buffers: reduced copies.
    const PreviewGeometry g = f.renderer.useGeometry({48, 32, 64, 43}, true);
    EXPECT_TRUE(f.renderer.reducedHdr().fits(g.pw, g.ph));
    EXPECT_TRUE(f.renderer.reducedPhotos().fits(g.pw, g.ph));
    EXPECT_TRUE(f.renderer.reducedMask().fits(g.pw, g.ph));
    for (int method : kStep2Methods) {
        SCOPED_TRACE(method);
        const auto [w, h] = f.renderer.renderSize(method);
        const std::optional<ByteVector> out = f.renderer.render(method, default_params(method), false);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), static_cast<size_t>(w) * h * 3);
        // Not a flat image: the scene has a window, a dark corner and texture.
        const auto [lo, hi] = std::minmax_element(out->begin(), out->end());
        EXPECT_GT(*hi - *lo, 64);
    }
    EXPECT_FALSE(f.renderer.render(7, std::nullopt, false));
}

TEST(PreviewRenderer, AThinPreviewReducedInItsLengthOnlyRendersEveryMethod)
{
    // Buffers ten pixels thick: the preview keeps the ten and is shorter
    // only along the other side, so it renders from reduced copies too.
    const struct {
        int W, H;
        PreviewGeometry g;
    } cases[] = {{10, 120, {10, 80, 10, 100}}, {120, 10, {80, 10, 100, 10}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H));
        const tvkit::Scene scene = tvkit::make_scene(c.W, c.H);
        PreviewSources s;
        s.width = c.W;
        s.height = c.H;
        s.spp = 3;
        s.imageCount = 3;
        s.hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), c.W, c.H));
        const auto bracket = tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
        s.photos = std::make_shared<const Bytes>(tvkit::pack_photos(bracket));
        s.dims.width = c.W;
        s.dims.height = c.H;
        s.dims.samplesPerPixel = 3;
        s.dims.bitsIn = 8;
        s.dims.bitsOut = 8;
        PreviewRenderer renderer;
        renderer.setSources(std::move(s));
        renderer.setOrigImageDim({c.W * 10.0, c.H * 10.0});
        renderer.useGeometry(c.g, false);
        for (int method : kStep2Methods) {
            SCOPED_TRACE(method);
            const auto [w, h] = renderer.renderSize(method);
            const std::optional<ByteVector> out = renderer.render(method, default_params(method), false);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->size(), static_cast<size_t>(w) * h * 3);
            EXPECT_TRUE(renderer.lastRender().usedReducedSource);
        }
    }
}

TEST(PreviewRenderer, ContrastOptimizerReusesItsWorkDataWhileTheSizeStays)
{
    Fixture f(1);
    f.renderer.useGeometry({48, 32, 64, 43}, false);
    MethodParams p = default_params(3);
    ASSERT_TRUE(f.renderer.render(3, p, false));
    EXPECT_FALSE(f.renderer.lastRender().sameCore);
    const float range = kept_tm3_dynamic_range();
    EXPECT_GT(range, 0.0f);

    // A brightness change: the store says same core; the render reuses the
    // work data with the kept range, and the result changes.
    const ByteVector before = *f.renderer.render(3, p, true);
    p.slot[8] = 3.0f;
    MethodParams stored = default_params(3);
    ASSERT_TRUE(checkSameCoreHdrParam(3, stored, p));
    const std::optional<ByteVector> brighter = f.renderer.render(3, p, true);
    ASSERT_TRUE(brighter);
    EXPECT_TRUE(f.renderer.lastRender().sameCore);
    EXPECT_TRUE(f.renderer.lastRender().gaveDynamicRange);
    EXPECT_NE(*brighter, before);
    // The reuse gives what a fresh render gives.
    Fixture g(1);
    g.renderer.useGeometry({48, 32, 64, 43}, false);
    EXPECT_EQ(*g.renderer.render(3, p, false), *brighter);

    // A strength change is a core change.
    MethodParams strong = p;
    strong.slot[0] = 90.0f;
    EXPECT_FALSE(checkSameCoreHdrParam(3, p, strong));
    EXPECT_FALSE(checkSameCoreHdrParam(3, std::nullopt, strong));

    // Another level: the kept work data no longer fit and are rebuilt even
    // when the store asks for reuse.
    const size_t oldWork = f.renderer.tm3WorkPreview().size();
    f.renderer.useGeometry({72, 48, 80, 53}, false);
    ASSERT_TRUE(f.renderer.render(3, p, true));
    EXPECT_FALSE(f.renderer.lastRender().sameCore);
    EXPECT_NE(f.renderer.tm3WorkPreview().size(), oldWork);
}

TEST(PreviewRenderer, FailedReductionsKeepThePreviousCopy)
{
    Fixture f(2);
    const PreviewGeometry g = f.renderer.useGeometry({40, 27, 60, 40}, false);
    ASSERT_TRUE(f.renderer.reducedPhotos().fits(g.pw, g.ph));
    const PreviewSources& s = f.renderer.sources();

    // A reduction the resampler refuses (a destination side below 2) keeps
    // the copy that was there, bytes and size.
    ReducedCopy kept = f.renderer.reducedPhotos();
    const ReducedCopy before = kept;
    EXPECT_FALSE(reduce_photos_copy(s.photos->data(), 2, s.width, s.height, 3, 1, 1, kept));
    EXPECT_EQ(kept.data, before.data);
    EXPECT_EQ(kept.width, before.width);
    ReducedCopy hdr = f.renderer.reducedHdr();
    const ByteVector hdrBefore = hdr.data;
    EXPECT_FALSE(reduce_hdr_copy(s.hdr->data(), s.width, s.height, 1, 1, hdr));
    EXPECT_EQ(hdr.data, hdrBefore);

    // A copy of another size is never handed to an engine.
    ReducedCopy other;
    ASSERT_TRUE(reduce_photos_copy(s.photos->data(), 2, s.width, s.height, 3, 20, 10, other));
    EXPECT_FALSE(other.fits(g.pw, g.ph));
}

TEST(PreviewRenderer, BasePhotoIsTheIndexedPhotoAtThePreviewSize)
{
    Fixture f(3);
    f.renderer.changeSize(100, false); // limited to the buffers: full photos
    const PreviewGeometry& g = f.renderer.geometry();
    ASSERT_EQ(g.pw, Fixture::W);
    const size_t one = static_cast<size_t>(Fixture::W) * Fixture::H * 3;
    const ByteVector p2 = f.renderer.basePhoto(2);
    ASSERT_EQ(p2.size(), one);
    EXPECT_TRUE(std::equal(p2.begin(), p2.end(), f.renderer.sources().photos->begin() + 2 * one));
    EXPECT_TRUE(f.renderer.basePhoto(3).empty());
    EXPECT_TRUE(f.renderer.basePhoto(-1).empty());
}

// --- fast first previews -----------------------------------------------------------------

TEST(DraftSize, WholeFactorsDownToTheDraftArea)
{
    // The default preview of a 24 MP set and its Contrast Optimizer base
    // size, worked by hand: 1824 / 5 x 1216 / 5 = 88 452 pixels (a factor
    // of 4 leaves 138 624), 2561 / 7 x 1707 / 7 = 88 695 (6: 120 984).
    EXPECT_EQ(draft_size(1824, 1216), std::make_pair(364, 243));
    EXPECT_EQ(draft_size(2561, 1707), std::make_pair(365, 243));
    // Small renders still halve, never below 2 pixels a side.
    EXPECT_EQ(draft_size(96, 64), std::make_pair(48, 32));
    EXPECT_EQ(draft_size(3, 3), std::make_pair(2, 2));
}

namespace {

struct SlowCase {
    const char* name;
    int method;
    int slot;     // moved after a first render; -1: no move
    bool slow;
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

struct SlowRender : ::testing::TestWithParam<SlowCase> {};

} // namespace

TEST_P(SlowRender, FollowsTheSlotsThatFeedTheExpensiveStages)
{
    const SlowCase& c = GetParam();
    Fixture f(3);
    f.renderer.useGeometry({48, 32, 64, 43}, false);
    MethodParams p = default_params(c.method);
    EXPECT_EQ(f.renderer.slowRender(c.method, p, false), c.method != 2 && c.method != 4)
        << "the first render of a method";
    ASSERT_TRUE(f.renderer.render(c.method, p, false));
    if (c.slot >= 0)
        p.slot[c.slot] += 1.0f;
    EXPECT_EQ(f.renderer.slowRender(c.method, p, true), c.slow);
    // Another size starts afresh.
    f.renderer.useGeometry({40, 27, 60, 40}, false);
    EXPECT_EQ(f.renderer.slowRender(c.method, p, true), c.method != 2 && c.method != 4);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SlowRender,
    ::testing::Values(SlowCase{"EnhancerSameSettings", 1, -1, false},
                      SlowCase{"EnhancerToneCompression", 1, 0, true},
                      SlowCase{"EnhancerStrength", 1, 1, false},
                      SlowCase{"EnhancerBrightness", 1, 8, false},
                      SlowCase{"CompressorCompression", 2, 1, false},
                      SlowCase{"OptimizerBrightness", 3, 8, true},
                      SlowCase{"ZuzuzeveStrength", 4, 0, false},
                      SlowCase{"NaturalAccentuation", 10, 0, true},
                      SlowCase{"NaturalSharpness", 10, 8, false},
                      SlowCase{"NaturalSaturation", 10, 3, false},
                      SlowCase{"InteriorHighlights", 15, 1, true},
                      SlowCase{"InteriorShadows", 15, 2, true},
                      SlowCase{"InteriorSharpness", 15, 8, true},
                      SlowCase{"InteriorSaturation", 15, 3, false}),
    [](const auto& param) { return std::string(param.param.name); });

// Drafts before every render of a sequence of settings leave the exact
// renders byte for byte as the same sequence gives without them: the draft
// renders on its own copies and keeps, and never hands the Contrast
// Optimizer's dynamic range to a later render reusing its work data. Each
// draft has its draft size and, enlarged, stays close to the exact render.
TEST(PreviewRenderer, DraftsLeaveTheExactRendersAsTheyWere)
{
    struct Move {
        int slot;
        float value;
        bool sameCore;
    };
    const std::pair<int, std::vector<Move>> cases[] = {
        {1, {{0, 0.5f, false}, {8, 0.4f, false}, {0, 1.5f, false}}},
        {3, {{8, 0.6f, true}, {0, 80.0f, false}, {8, -0.4f, true}, {13, 2.0f, true}}},
        {10, {{0, 5.0f, false}, {8, 3.0f, false}, {2, 4.0f, false}}},
        {15, {{1, 4.0f, false}, {3, 5.0f, false}, {2, 6.0f, false}}},
    };
    for (const auto& [method, moves] : cases) {
        SCOPED_TRACE(method);
        Fixture withDrafts(3), without(3);
        const PreviewGeometry g{80, 53, 96, 64};
        withDrafts.renderer.useGeometry(g, false);
        without.renderer.useGeometry(g, false);
        MethodParams p = default_params(method);
        auto step = [&](bool sameCore) {
            const float range = kept_tm3_dynamic_range();
            const std::optional<PreviewRenderer::Draft> draft = withDrafts.renderer.renderDraft(method, p);
            EXPECT_EQ(kept_tm3_dynamic_range(), range) << "a draft published its dynamic range";
            const std::optional<ByteVector> exact = withDrafts.renderer.render(method, p, sameCore);
            ASSERT_TRUE(draft && exact);
            const std::optional<ByteVector> reference = without.renderer.render(method, p, sameCore);
            ASSERT_TRUE(reference);
            EXPECT_TRUE(*exact == *reference) << "a draft changed the exact render";
            const auto [w, h] = withDrafts.renderer.renderSize(method);
            EXPECT_EQ(std::make_pair(draft->width, draft->height), draft_size(w, h));
            ASSERT_EQ(draft->bytes.size(), static_cast<size_t>(draft->width) * draft->height * 3);
            // Enlarged as the window shows it, near the exact render.
            ByteVector shown(exact->size());
            ASSERT_GT(resample_bilinear(draft->width, draft->height, draft->width * 3, w, h, w * 3, 3, kResampleU8,
                                        draft->bytes.data(), shown.data()),
                      0);
            double sum = 0;
            for (size_t i = 0; i < exact->size(); ++i)
                sum += std::abs(static_cast<int>(shown[i]) - static_cast<int>((*exact)[i]));
            EXPECT_LT(sum / static_cast<double>(exact->size()), 24.0) << "the draft is far from the exact render";
        };
        step(false);
        for (const Move& m : moves) {
            p.slot[m.slot] = m.value;
            step(m.sameCore);
        }
    }
}

namespace {

// The ToneMap front's render of an RgbePlanarRows source, told the photo.
ByteVector front_render(int method, const MethodParams& p, const uint8_t* hdr, int w, int h, PhotoSize photo)
{
    ToneMap tm;
    if (method == 1)
        tm.setTMParam1(p);
    else
        tm.setTMParam4(p);
    tm.setImageDimsFrom(tvkit::rgb_dims(w, h));
    tm.setPhotoSize(photo);
    const std::span<const uint8_t> source(hdr, static_cast<size_t>(w) * h * 4);
    std::optional<ByteVector> out = method == 1 ? tm.enhancerToneMap(false, source) : tm.zuzuzeveTonemapped(false, source);
    return out ? *out : ByteVector{};
}

} // namespace

// Every render Step 2 makes of a photo is a size of that photo: every zoom
// level, its draft and the preset thumbnail render as the front renders that
// size told the photo's full size. An 802 x 400 panorama (its top row a
// border, not the pole) has a draft and a thumbnail of 401 x 200, where the
// Details Enhancer's wrap decided on their own shape put the top row at the
// pole; and the Daza Zuzuzeve at Lighting 25 / Microcontrast 21 widened its
// grid by each size's own budget.
TEST(PreviewRenderer, EveryRenderOfAPhotoIsOfItsFullSize)
{
    const PhotoSize photo{802, 400};
    const SizeF full{802.0, 400.0};
    MemoryUserDefaults defaults;
    const PreviewSizeLevels levels = getBasePreviewSizes(photo.width, photo.height, defaults);
    const SizeF buffers = tm3BasePreviewSize(previewDimForSizeLevel(levels.maxSize, full), full);
    const int W = static_cast<int>(buffers.width), H = static_cast<int>(buffers.height);
    const tvkit::Scene scene = tvkit::make_scene(W, H);
    PreviewSources s;
    s.width = W;
    s.height = H;
    s.imageCount = 1;
    s.hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), W, H));
    s.dims = tvkit::rgb_dims(W, H);
    PreviewRenderer r;
    r.setSources(s);
    r.setOrigImageDim(full);

    MethodParams panorama = default_params(1);
    panorama.slot[setting_slot(Method::DetailsEnhancer, "IsPano360")] = 1.0f;
    MethodParams finest = default_params(4);
    finest.slot[setting_slot(Method::DazaZuzuzeve, "Lighting")] = 25.0f;
    finest.slot[setting_slot(Method::DazaZuzuzeve, "Microcontrast")] = 21.0f;
    int twoToOne = 0;
    for (const auto& [method, p] : {std::pair{1, panorama}, std::pair{4, finest}}) {
        SCOPED_TRACE(method);
        auto check = [&](const ByteVector& image, const uint8_t* source, int w, int h, const char* what) {
            EXPECT_TRUE(image == front_render(method, p, source, w, h, photo)) << what << " " << w << " x " << h;
            twoToOne += std::abs(w - 2 * h) <= 1;
        };
        for (int level = levels.minSize; level <= levels.maxSize; ++level) {
            SCOPED_TRACE(level);
            const PreviewGeometry& g = r.changeSize(level, false);
            const std::optional<ByteVector> preview = r.render(method, p, false);
            ASSERT_TRUE(preview);
            check(*preview, g.pw < W ? r.reducedHdr().data.data() : s.hdr->data(), g.pw, g.ph, "zoom level");
            const std::optional<PreviewRenderer::Draft> draft = r.renderDraft(method, p);
            ASSERT_TRUE(draft);
            ReducedCopy copy;
            ASSERT_TRUE(reduce_hdr_copy(s.hdr->data(), W, H, draft->width, draft->height, copy));
            check(draft->bytes, copy.data.data(), draft->width, draft->height, "draft");
        }
        ThumbnailSource t;
        t.width = W;
        t.height = H;
        t.hdr = s.hdr;
        t.photo = photo;
        DecimatedSource d;
        ASSERT_EQ(decimate_thumbnail_source(t, &d), 1);
        ThumbnailImage thumbnail;
        ASSERT_GT(render_preset_thumbnail(d, method, p, 2, &thumbnail), 0);
        check(thumbnail.pixels, d.hdr.data(), d.size.width, d.size.height, "thumbnail");
    }
    EXPECT_EQ(twoToOne, 4) << "sizes twice as wide as high, which the photo is not";
}

namespace {

int32_t out_of_memory_fusion(progress_callback, MethodParams*, const uint8_t*, int32_t, int32_t, int32_t, double,
                             optimParam, ImageDesc, int32_t, int64_t, unsigned char*, unsigned char*, const int32_t*,
                             const unsigned char*, uint64_t, unsigned char*)
{
    return -4;
}

int32_t failing_fusion(progress_callback, MethodParams*, const uint8_t*, int32_t, int32_t, int32_t, double,
                       optimParam, ImageDesc, int32_t, int64_t, unsigned char*, unsigned char*, const int32_t*,
                       const unsigned char*, uint64_t, unsigned char*)
{
    return -3;
}

} // namespace

// A fusion preview that runs out of memory is told once, in words, however
// the preview area asks for it: a draft first (which fails silently) and
// then the exact render, or the exact render alone. The renderer says it
// was for want of memory (the area says so in place of the preview), and
// not after a render that failed for another reason.
TEST(PreviewRenderer, AFusionOutOfMemoryGivesOneAlertInWords)
{
    for (const int method : {kMethodFusionNatural, kMethodFusionInterior})
        for (const bool draftFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(method) + (draftFirst ? " draft first" : " exact alone"));
            Fixture f(3);
            f.renderer.useGeometry({80, 53, 96, 64}, false);
            f.renderer.setFusionEngine(out_of_memory_fusion);
            RecordingAlertSink alerts;
            if (draftFirst) {
                EXPECT_FALSE(f.renderer.renderDraft(method, default_params(method)));
            }
            EXPECT_FALSE(f.renderer.render(method, default_params(method), false));
            EXPECT_TRUE(f.renderer.lastRender().noMemory);
            ASSERT_EQ(alerts.alerts().size(), 1u);
            EXPECT_EQ(alerts.alerts()[0].title, "Error");
            EXPECT_EQ(alerts.alerts()[0].message, "Insufficient memory to fuse images");

            f.renderer.setFusionEngine(failing_fusion);
            EXPECT_FALSE(f.renderer.render(method, default_params(method), false));
            EXPECT_FALSE(f.renderer.lastRender().noMemory);
        }
}

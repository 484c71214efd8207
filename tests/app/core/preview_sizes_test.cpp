// Preview sizes and levels, and the preference readers of the preview
// merge, and the zoom a resized window shows: tables of worked values.
#include "app/common/preview_merge.h"
#include "app/common/preview_sizes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace tv;

struct PreviewDimCase {
    const char* name;
    double w, h;
    int level;
    double expectW, expectH; // to within a pixel's hundredth
};

class PreviewDim : public testing::TestWithParam<PreviewDimCase> {};

TEST_P(PreviewDim, FitsTheStep2Area)
{
    const PreviewDimCase& c = GetParam();
    const SizeF s = previewDimForSizeLevel(c.level, {c.w, c.h});
    EXPECT_NEAR(s.width, c.expectW, 0.01);
    EXPECT_NEAR(s.height, c.expectH, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PreviewDim,
    testing::Values(
        // 880 / 4000 = 0.22 in single precision, times 1.2 per level.
        PreviewDimCase{"Landscape0", 4000, 3000, 0, 4000 * double(0.22f), 3000 * double(0.22f)},
        PreviewDimCase{"Landscape1", 4000, 3000, 1, 4000 * double(float(double(0.22f) * 1.2)),
                       3000 * double(float(double(0.22f) * 1.2))},
        PreviewDimCase{"LandscapeDown", 4000, 3000, -1, 4000 * double(float(double(0.22f) * 0.8333333333333334)),
                       3000 * double(float(double(0.22f) * 0.8333333333333334))},
        PreviewDimCase{"Portrait0", 3000, 4000, 0, 3000 * double(float(685.0 / 4000)), 4000 * double(float(685.0 / 4000))},
        PreviewDimCase{"NeverAboveFullSize", 800, 600, 2, 800, 600},
        PreviewDimCase{"NeverNarrowerThan545", 1000, 400, -3, 545, 218},
        PreviewDimCase{"EmptySizeUnchanged", 0, 0, 1, 0, 0},
        // A side that would scale below a pixel (truncated to 0: no preview at
        // all) keeps two, or all it has; the other side keeps the scale.
        PreviewDimCase{"ElongatedKeepsTwoRows", 20000, 2, 0, 20000 * double(float(880.0 / 20000)), 2},
        PreviewDimCase{"ElongatedPortraitKeepsTwoColumns", 2, 20000, 0, 2, 20000 * double(float(685.0 / 20000))},
        PreviewDimCase{"OneRowKeepsItsRow", 20000, 1, -4, 545, 1},
        // A set's photos are at least ten pixels a side, and so are its
        // previews, which every method must render (the enhancer no
        // thinner).
        PreviewDimCase{"ElongatedKeepsTenRows", 30000, 10, 0, 30000 * double(float(880.0 / 30000)), 10},
        PreviewDimCase{"ElongatedPortraitKeepsTenColumns", 10, 30000, -3, 10,
                       30000 * double(float(float(float(float(685.0 / 30000) * 0.8333333333333334) *
                                                   0.8333333333333334) *
                                             0.8333333333333334))},
        PreviewDimCase{"TenColumnsAtEveryLevel", 10, 1000, 4, 10, 1000}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PreviewDim, FullSizeWithLevelFourAndItsBaseSize)
{
    const SizeF p = previewDimForSizeLevel(4, {6000, 4000});
    EXPECT_EQ(std::trunc(p.width), 1824);
    EXPECT_EQ(std::trunc(p.height), 1216);
    const SizeF base = tm3BasePreviewSize(p, {6000, 4000});
    EXPECT_EQ(base, (SizeF{2561, 1707}));
}

struct BaseSizeCase {
    const char* name;
    SizeF preview, full, expect;
};

class BaseSize : public testing::TestWithParam<BaseSizeCase> {};

TEST_P(BaseSize, EndsOnTheFullImagesLastTwoLevels)
{
    const BaseSizeCase& c = GetParam();
    EXPECT_EQ(tm3BasePreviewSize(c.preview, c.full), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, BaseSize,
    testing::Values(
        // Chains 6000..6, 3 and 879..4, 2: rebuilt from 6 up to 1281.
        BaseSizeCase{"Rebuilt", {879.9, 586.6}, {6000, 4000}, {1281, 854}},
        // Both chains end in 4, 2.
        BaseSizeCase{"AlreadyMatching", {880, 660}, {4000, 3000}, {880, 660}},
        // The portrait form of the first: sides swapped through.
        BaseSizeCase{"Portrait", {586, 879}, {4000, 6000}, {854, 1281}},
        // A side below 2 has no chain to match: unchanged, never an index of -1.
        BaseSizeCase{"OnePixel", {1, 1}, {1, 1}, {1, 1}},
        BaseSizeCase{"OnePixelPreview", {1, 1}, {6000, 4000}, {1, 1}},
        BaseSizeCase{"ZeroSize", {0, 0}, {0, 0}, {0, 0}},
        // Rebuilt to 29997 high, the width at that scale would be 9: it
        // keeps the preview's ten.
        BaseSizeCase{"ElongatedKeepsTenColumns", {10, 684.99}, {10, 30000}, {10, 29997}},
        BaseSizeCase{"ElongatedKeepsTenRows", {879.99, 10}, {30000, 10}, {29997, 10}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SaveTimeImageInfo, TakesTheNamedEntriesOfTheImageRecord)
{
    ImageDims d{};
    d.width = 11;
    d.height = 12;
    d.samplesPerPixel = 3;
    d.bitsIn = 16;
    d.bitsOut = 99;
    d.resolution = 300;
    d.iccLength = 560;
    d.is16to8 = 1;
    d.iptcLength = 40;
    d.reserved9 = 77;
    d.orientation = 6;
    SaveTimeImageInfo info;
    info.setImageDimsFrom(d);
    EXPECT_EQ(info.wImage, 11);
    EXPECT_EQ(info.hImage, 12);
    EXPECT_EQ(info.spp, 3);
    EXPECT_EQ(info.bps, 16);
    EXPECT_EQ(info.dpi, 300);
    EXPECT_EQ(info.iccLength, 560);
    EXPECT_EQ(info.is16to8, 1);
    EXPECT_EQ(info.iptcLen, 40);
    EXPECT_EQ(info.orientation, 6);
}

TEST(PreferenceReaders, DeghostingStrengthAlignTypeAndCrop)
{
    MemoryUserDefaults defaults;
    EXPECT_EQ(getDeghostingStrength(defaults), 70); // missing: 50
    EXPECT_EQ(getAlignType(defaults), 1);
    EXPECT_TRUE(alignment_crop(defaults));
    const struct {
        int d, strength;
    } strengths[] = {{0, 0}, {1, 157}, {20, 112}, {24, 102}, {25, 100}, {35, 88}, {50, 70}, {80, 55}, {100, 45}};
    for (const auto& c : strengths) {
        defaults.setInteger(dictionary_entry_key(kGhostRemovalSettings, kDeghostingStrength), c.d);
        EXPECT_EQ(getDeghostingStrength(defaults), c.strength) << c.d;
    }
    defaults.setInteger(dictionary_entry_key(kAlignmentSettingsV3, kNeedAlignment), 0);
    EXPECT_EQ(getAlignType(defaults), -1);
    defaults.setInteger(dictionary_entry_key(kAlignmentSettingsV3, kNeedAlignment), 1);
    EXPECT_EQ(getAlignType(defaults), 1);
    defaults.setInteger(dictionary_entry_key(kAlignmentSettingsV3, kCrop), 0);
    EXPECT_FALSE(alignment_crop(defaults));
}

TEST(PreferenceReaders, NoiseReductionPhotoCount)
{
    const struct {
        int n, where, count;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {1, 2, 1}, {3, 0, 1}, {3, 1, 2}, {3, 2, 3}, {4, 0, 2}, {4, 1, 2},
                 {4, 2, 4}, {5, 0, 2}, {5, 1, 3}, {5, 2, 5}, {2, 7, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(noise_reduction_photo_count(c.n, c.where), c.count) << c.n << " photos, where " << c.where;
}

TEST(PreferenceReaders, PreviewSizeLevels)
{
    MemoryUserDefaults defaults;
    const struct {
        int w, h, minSize, maxSize;
    } cases[] = {{6000, 4000, -3, 4}, {4000, 6000, -2, 4}, {800, 600, -2, 0},  {1024, 1024, -3, 3},
                 {200, 113, 0, 0},    {1056, 500, -3, 1},  {1057, 500, -3, 2}, {400, 300, -1, 0}};
    for (const auto& c : cases) {
        const PreviewSizeLevels l = getBasePreviewSizes(c.w, c.h, defaults);
        EXPECT_EQ(l.minSize, c.minSize) << c.w << "x" << c.h;
        EXPECT_EQ(l.maxSize, c.maxSize) << c.w << "x" << c.h;
        EXPECT_EQ(l.defaultSize, 0);
    }
    // The stored level is kept within the photo's levels.
    defaults.setInteger(kPreviewDefaultSize, 9);
    EXPECT_EQ(getBasePreviewSizes(6000, 4000, defaults).defaultSize, 4);
    defaults.setInteger(kPreviewDefaultSize, -9);
    EXPECT_EQ(getBasePreviewSizes(800, 600, defaults).defaultSize, -2);
    defaults.setInteger(kPreviewDefaultSize, 1);
    EXPECT_EQ(getBasePreviewSizes(6000, 4000, defaults).defaultSize, 1);
}

// A window resized step by step: at each step the largest zoom that shows
// the whole photo in the new area, and the zoom shown after it.
struct WindowWalk {
    const char* name;
    double user;  // the user's zoom
    double shown; // shown before the first step
    double fit;   // the fit of the area before the first step
    std::vector<std::pair<double, double>> steps; // (fit of the new area, zoom shown)
};

void PrintTo(const WindowWalk& w, std::ostream* os) { *os << w.name; }

class ZoomForWindow : public testing::TestWithParam<WindowWalk> {};

TEST_P(ZoomForWindow, FollowsTheWindowUpToTheUsersZoom)
{
    const WindowWalk& w = GetParam();
    double shown = w.shown, fit = w.fit;
    for (const auto& [fitNow, expected] : w.steps) {
        shown = zoom_for_window(w.user, shown, fit, fitNow);
        fit = fitNow;
        EXPECT_EQ(shown, expected) << "fit " << fitNow;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Preview, ZoomForWindow,
    testing::Values(
        // Kept while it fits; shrunk below it, the fit; grown, back up to
        // the user's zoom and no further.
        WindowWalk{"ShrinkAndGrow", 0.5, 0.5, 0.8, {{0.6, 0.5}, {0.3, 0.3}, {0.13, 0.13}, {0.4, 0.4}, {0.9, 0.5}}},
        // Opened at the fit: the user's zoom is that fit.
        WindowWalk{"OpenedAtTheFit", 0.25, 0.25, 0.25, {{0.2, 0.2}, {0.25, 0.25}, {0.5, 0.25}}},
        // Zoomed past the fit on purpose: the photo scrolls at that zoom
        // whatever the size; once the window is large enough to show it
        // whole, a shrink refits it again.
        WindowWalk{"PastTheFitStays", 1.0, 1.0, 0.5, {{0.3, 1.0}, {0.7, 1.0}, {1.2, 1.0}, {0.6, 0.6}}},
        // A fit that does not change leaves the zoom.
        WindowWalk{"SameFit", 0.4, 0.3, 0.3, {{0.3, 0.3}}}),
    [](const testing::TestParamInfo<WindowWalk>& p) { return std::string(p.param.name); });

// Step 2's levels: the same rule on whole zoom steps.
TEST(ZoomForWindowLevels, StepsDownAndBackToTheChosenLevel)
{
    int32_t shown = 0, fit = 1;
    const std::pair<int32_t, int32_t> steps[] = {{-2, -2}, {-3, -3}, {2, 0}};
    for (const auto& [fitNow, expected] : steps) {
        shown = zoom_for_window<int32_t>(0, shown, fit, fitNow);
        fit = fitNow;
        EXPECT_EQ(shown, expected) << "fit " << fitNow;
    }
}

// The finishing pass: the contrast curve's points and table, the presets,
// the preview copy, and what a preview or full-resolution run leaves in the
// document, failures included.
#include "screens/step3/core/finishing_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

std::array<float, 4> scaled(const ContrastSliders& s)
{
    return {static_cast<float>(-static_cast<double>(s.shadows) * 0.01),
            static_cast<float>(-static_cast<double>(s.darks) * 0.01),
            static_cast<float>(static_cast<double>(s.lights) * 0.01),
            static_cast<float>(static_cast<double>(s.highlights) * 0.01)};
}

const ContrastPreset& preset(const char* title)
{
    for (const ContrastPreset& p : kContrastPresets)
        if (std::string(p.title) == title)
            return p;
    ADD_FAILURE() << "no preset " << title;
    return kContrastPresets[0];
}

} // namespace

TEST(ContrastCurve, PointsWorkedByHand)
{
    struct Case {
        const char* name;
        std::array<float, 4> values;
        float x1, y1, x2, x3, y3;
    };
    const Case cases[] = {
        // Lights or highlights alone leave the shadow point on the diagonal,
        // shadows or darks alone the highlight point. Lights 0.3: x3 = 0.94,
        // target 0.994, factor max(0.9, 1) = 1. Shadows 0.4: x1 = 0.064,
        // target 0.008, factor 1.6: 0.064 - 0.056 x 1.6 = -0.0256.
        {"lights only", {0.0f, 0.0f, 0.3f, 0.0f}, 0.25f, 0.25f, 0.4625f, 0.94f, 0.994f},
        {"shadows only", {0.4f, 0.0f, 0.0f, 0.0f}, 0.064f, -0.0256f, 0.5f, 0.75f, 0.75f},
        {"Medium Contrast", scaled(preset("Medium Contrast").values), 0.08f, -0.06f, 0.5f, 0.96f, 0.995f},
        // Targets 0.03 and 0.975 pulled by factors 6 and 3.75.
        {"Extreme Contrast", scaled(preset("Extreme Contrast").values), 0.26f, -1.12f, 0.5f, 0.78f, 1.51125f},
    };
    for (const Case& c : cases) {
        const std::array<float, 10> p = contrastCurvePoints(c.values);
        EXPECT_EQ(p[0], 0.0f) << c.name;
        EXPECT_EQ(p[1], 0.0f) << c.name;
        EXPECT_NEAR(p[2], c.x1, 1e-6) << c.name;
        EXPECT_NEAR(p[3], c.y1, 1e-6) << c.name;
        EXPECT_NEAR(p[4], c.x2, 1e-6) << c.name;
        EXPECT_EQ(p[5], 0.5f) << c.name;
        EXPECT_NEAR(p[6], c.x3, 1e-6) << c.name;
        EXPECT_NEAR(p[7], c.y3, 1e-6) << c.name;
        EXPECT_EQ(p[8], 1.0f) << c.name;
        EXPECT_EQ(p[9], 1.0f) << c.name;
    }
}

TEST(ContrastCurve, TablesOfThePresets)
{
    const ContrastCurveLUT identity = identity_contrast_curve();
    EXPECT_EQ(contrastCurveForSliders({}), identity);
    // Below one as integers is still zero: the table is not made.
    EXPECT_EQ(contrastCurveForSliders({0.9f, -0.5f, 0.2f, 0.99f}), identity);

    const ContrastCurveLUT veryMild = contrastCurveForSliders(preset("Very Mild Contrast").values);
    EXPECT_NEAR(veryMild[16384] / 65535.0, 0.197, 0.001);
    EXPECT_NEAR(veryMild[49151] / 65535.0, 0.799, 0.001);
    EXPECT_EQ(veryMild[32768], 32768);

    const ContrastCurveLUT medium = contrastCurveForSliders(preset("Medium Contrast").values);
    for (int i = 0; i <= 8192; ++i)
        ASSERT_EQ(medium[static_cast<size_t>(i)], 0) << "entry " << i;
    EXPECT_GT(medium[12000], 0);

    // "Extreme Contrast" clips below about 0.43 and above about 0.60.
    const ContrastCurveLUT extreme = contrastCurveForSliders(preset("Extreme Contrast").values);
    EXPECT_EQ(extreme[static_cast<size_t>(0.42 * 65535)], 0);
    EXPECT_GT(extreme[static_cast<size_t>(0.45 * 65535)], 0);
    EXPECT_EQ(extreme[static_cast<size_t>(0.61 * 65535)], 65535);
    EXPECT_LT(extreme[static_cast<size_t>(0.58 * 65535)], 65535);

    // Every preset's curve is a non-decreasing S from 0 to 65535.
    for (const ContrastPreset& p : kContrastPresets) {
        const ContrastCurveLUT lut = contrastCurveForSliders(p.values);
        EXPECT_EQ(lut.size(), static_cast<size_t>(kContrastCurveEntries)) << p.title;
        EXPECT_EQ(lut.front(), 0) << p.title;
        EXPECT_EQ(lut.back(), 65535) << p.title;
        for (size_t i = 1; i < lut.size(); ++i)
            ASSERT_LE(lut[i - 1], lut[i]) << p.title << " at " << i;
    }
}

TEST(ContrastCurve, HermiteWithDisagreeingArraysIsZeroAndSaysSo)
{
    // Through (0, 0) and (1, 1) with slopes 1 the cubic is the line itself.
    EXPECT_FLOAT_EQ(hermiteInterpolate(0.3f, {0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f}), 0.3f);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hermiteInterpolate(0.3f, {0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}), 0.0f);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "inconsistent input in hermiteInterpolate\n");
    EXPECT_FLOAT_EQ(lerp(2.0f, 4.0f, 1.5f), 5.0f);
}

TEST(FinishPresets, SharpeningTitlesAndUse)
{
    EXPECT_EQ(sharpenParamsForTitle("Mild Sharpening"), (SharpenParams{1.5f, 1.0f, 5.0f}));
    EXPECT_EQ(sharpenParamsForTitle("Medium Sharpening"), (SharpenParams{2.0f, 2.0f, 5.0f}));
    EXPECT_EQ(sharpenParamsForTitle("Strong Sharpening"), (SharpenParams{2.5f, 3.0f, 2.0f}));
    EXPECT_EQ(sharpenParamsForTitle("None"), (SharpenParams{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(sharpenParamsForTitle("Custom"), (SharpenParams{1.0f, 0.0f, 0.0f}));

    EXPECT_FALSE(hasUsedSharpenOrContrast(0, 0, {}));
    EXPECT_TRUE(hasUsedSharpenOrContrast(1, 0, {}));
    EXPECT_TRUE(hasUsedSharpenOrContrast(0, 2, {}));
    EXPECT_TRUE(hasUsedSharpenOrContrast(0, 0, {0.0f, 0.0f, -1.0f, 0.0f}));
    EXPECT_FALSE(hasUsedSharpenOrContrast(0, 0, {0.5f, 0.0f, 0.0f, 0.0f}));
}

namespace {

// A document holding a final image of w x h, 3 samples, `bits` deep, rows
// of `row` samples, filled with a smooth pattern plus noise.
struct FinishFixture : ::testing::Test {
    ZQHdrImageDocument doc;
    Bytes image;
    FinishControllerCore core{4};

    // Step 3 opened on the document; `touched`: a control was changed.
    void open(bool touched)
    {
        core.setPointerToZQDoc(&doc);
        ASSERT_TRUE(core.updateInputImageForProcess());
        core.needRefreshImage = touched;
    }

    void makeImage(int32_t w, int32_t h, int32_t bits, int32_t row)
    {
        std::mt19937 rng(42);
        const size_t samples = static_cast<size_t>(h) * row;
        image.assign(samples * (bits / 8), 0);
        for (size_t i = 0; i < samples; ++i) {
            const auto x = static_cast<int32_t>((i % static_cast<size_t>(row)) / 3);
            const int32_t v8 = (x * 255) / std::max(1, w - 1);
            const int32_t v = bits == 8 ? v8 : v8 * 257 + static_cast<int32_t>(rng() % 200);
            if (bits == 8) {
                image[i] = static_cast<uint8_t>(v);
            } else {
                const auto s = static_cast<uint16_t>(std::min(v, 65535));
                std::memcpy(&image[2 * i], &s, 2);
            }
        }
        doc.setZQImageInfosFrom({{kWidthFullRes, w}, {kHeightFullRes, h}, {kRowFullRes, row},
                                 {kSamplesPerPixel, 3}, {kBitsPerSampleFinal, bits}});
        doc.setFinalImageFullRes(std::make_shared<const Bytes>(image));
    }
};

} // namespace

TEST_F(FinishFixture, PreviewCopyIsTheHighBytePackedOrTheEightBitRows)
{
    makeImage(9, 4, 16, 27);
    open(false);
    EXPECT_EQ(core.wOrig, 9);
    EXPECT_EQ(core.hInit, 4);
    EXPECT_EQ(core.rowStride, 27);
    ASSERT_EQ(core.inputImageForProcess.size(), 4u * 27u);
    for (size_t i = 0; i < core.inputImageForProcess.size(); ++i) {
        uint16_t s;
        std::memcpy(&s, &image[2 * i], 2);
        ASSERT_EQ(core.inputImageForProcess[i], s >> 8) << "sample " << i;
    }

    // 8-bit rows keep their stored length, padding and all.
    makeImage(9, 4, 8, 30);
    ASSERT_TRUE(core.updateInputImageForProcess());
    EXPECT_EQ(core.rowStride, 30);
    EXPECT_EQ(core.inputImageForProcess, image);

    // Too few bytes for the rows: said on the standard error, nothing changed.
    doc.setZQImageInfosFrom({{kHeightFullRes, 5}});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(core.updateInputImageForProcess());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "finalImageData is  120 / 1   vs  150\n");
    EXPECT_EQ(core.hOrig, 4);
    EXPECT_EQ(core.inputImageForProcess, image);

    // Large enough to be narrowed in bands on several threads: every
    // sample still its high byte.
    makeImage(256, 301, 16, 3 * 256);
    ASSERT_TRUE(core.updateInputImageForProcess());
    ASSERT_EQ(core.inputImageForProcess.size(), 301u * 3u * 256u);
    for (size_t i = 0; i < core.inputImageForProcess.size(); ++i) {
        uint16_t s;
        std::memcpy(&s, &image[2 * i], 2);
        ASSERT_EQ(core.inputImageForProcess[i], s >> 8) << "sample " << i;
    }
}

TEST_F(FinishFixture, NothingTouchedRunsNothing)
{
    makeImage(40, 30, 16, 120);
    open(false);
    const SharedBytes before = doc.getFinalImageFullRes();
    EXPECT_EQ(core.refreshImage(true, {preset("Strong Contrast").values, sharpenParamsForTitle("Strong Sharpening")}),
              0);
    EXPECT_EQ(doc.getFinalImageFullRes(), before);
    EXPECT_FALSE(doc.getHslMap());
}

TEST_F(FinishFixture, NoneWithZeroSlidersAfterTouchingKeepsEveryByte)
{
    // Once a control was touched the save runs the pass whatever the
    // controls say; "None" with all sliders at 0 must then change nothing
    // (the 16-bit samples are not rebuilt from 8-bit HSL bytes).
    makeImage(40, 30, 16, 120);
    open(true);
    const FinishSettings none{{}, sharpenParamsForTitle("None")};
    ASSERT_EQ(core.refreshImage(false, none), 30);
    EXPECT_EQ(core.previewImageData, core.inputImageForProcess);
    ASSERT_EQ(core.refreshImage(true, none), 30);
    EXPECT_EQ(*doc.getFinalImageFullRes(), image);
    EXPECT_FALSE(doc.getHslMap());
}

TEST_F(FinishFixture, PreviewRunStoresTheMapAndTheFullResolutionRunReplacesTheImage)
{
    makeImage(40, 30, 16, 120);
    open(true);
    const FinishSettings mild{preset("Mild Contrast").values, sharpenParamsForTitle("Medium Sharpening")};
    ASSERT_EQ(core.refreshImage(false, mild), 30);
    // The map is built from the copy before the pass, and kept.
    ASSERT_TRUE(doc.getHslMap());
    Bytes expectedMap(40 * 30 * 3);
    ASSERT_EQ(build_hsl_map(40, 30, 3, 0, 120, 8, core.inputImageForProcess.data(), expectedMap.data()), 30);
    EXPECT_EQ(*doc.getHslMap(), expectedMap);
    // The preview is the kernel's own output on the copy.
    Bytes expected = core.inputImageForProcess;
    const ContrastCurveLUT lut = contrastCurveForSliders(mild.contrast);
    ASSERT_EQ(apply_finish_pass(40, 30, 0, 30, 3, 0, 120, 8, lut.data(), mild.sharpen, expectedMap.data(),
                                expected.data()),
              30);
    EXPECT_EQ(core.previewImageData, expected);
    EXPECT_NE(core.previewImageData, core.inputImageForProcess);

    ASSERT_EQ(core.refreshImage(true, mild), 30);
    EXPECT_NE(*doc.getFinalImageFullRes(), image);
    EXPECT_EQ(doc.getFinalImageFullRes()->size(), image.size());
    EXPECT_FALSE(doc.getHslMap());
}

namespace {

// A pass that scribbles over half the image and then fails, as a pass
// whose memory ran out half way would.
int32_t failing_pass(int32_t, int32_t width, int32_t height, int32_t spp, int32_t, int32_t, int32_t bits,
                     const uint16_t*, const SharpenParams&, const uint8_t*, void* image, int64_t)
{
    std::memset(image, 0xAB, static_cast<size_t>(width) * (height / 2) * spp * (bits / 8));
    return -4;
}

} // namespace

TEST_F(FinishFixture, FailedFullResolutionPassKeepsTheImageAndReportsTheCode)
{
    makeImage(40, 30, 16, 120);
    open(true);
    const FinishSettings strong{preset("Strong Contrast").values, sharpenParamsForTitle("Strong Sharpening")};
    ASSERT_EQ(core.refreshImage(false, strong), 30);
    const Bytes preview = core.previewImageData;
    const SharedBytes map = doc.getHslMap();

    core.finishPass = failing_pass;
    const SharedBytes before = doc.getFinalImageFullRes();
    EXPECT_EQ(core.refreshImage(true, strong), -4);
    EXPECT_EQ(doc.getFinalImageFullRes(), before);
    EXPECT_EQ(*doc.getFinalImageFullRes(), image);
    EXPECT_EQ(doc.getHslMap(), map);
    EXPECT_EQ(core.refreshImage(false, strong), -4);
    EXPECT_EQ(core.previewImageData, preview);

    // The save loop tries again with the same unfinished image.
    core.finishPass = &apply_finish_pass_threaded;
    EXPECT_EQ(core.refreshImage(true, strong), 30);
    EXPECT_NE(*doc.getFinalImageFullRes(), image);
}

TEST_F(FinishFixture, MapOfAnotherSizeIsBuiltAgain)
{
    makeImage(20, 10, 8, 60);
    open(true);
    doc.setHslMap(std::make_shared<const Bytes>(static_cast<size_t>(30 * 10 * 3), uint8_t{9}));
    ASSERT_EQ(core.refreshImage(false, {preset("Mild Contrast").values, sharpenParamsForTitle("Mild Sharpening")}),
              10);
    ASSERT_TRUE(doc.getHslMap());
    EXPECT_EQ(doc.getHslMap()->size(), 20u * 10u * 3u);
}

// cTmRenderer: the stage machine, levels, thread independence, the uniform
// image; and cColorEqRenderer, its sibling without tone mapping.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "dereraze_test_util.h"
#include "tm_test_util.h"

using namespace DeReraze;

namespace {

// The settings the flat entry passes for Strength 50 and everything else 0.
void SetEntryDefaults(cTmRenderer& r, int passMode = 0, float black = 0.0f, float white = 0.0f,
                      float whiteClip = 0.03f, float blackClip = 0.0f, bool pano = false) {
    r.SetParameters(true, true, pano, 60.0f, 0.0f, 20.0f, 0.0f, 100.0f, 60.0f, 0.0f, whiteClip,
                    blackClip, passMode, black, white);
}

class TmRenderer : public ::testing::Test {
protected:
    void SetUp() override {
        scene_ = tvkit::make_scene(96, 64);
        input_ = SceneToXYZ(scene_);
        output_ = std::make_unique<cBitmapBGR8>(96, 64, eColorSpaceID_sRGB);
    }
    // Renders into a fresh output of the given depth with the given thread
    // count and returns its pixels.
    std::vector<uint8_t> RenderWith(int threads, int bits, bool pano = false) {
        cTmRenderer r;
        std::unique_ptr<cBitmapLDR> out;
        if (bits == 8)
            out = std::make_unique<cBitmapBGR8>(96, 64, eColorSpaceID_sRGB);
        else
            out = std::make_unique<cBitmapBGR16>(96, 64, eColorSpaceID_AdobeRGB98);
        r.SetInput(input_.get());
        r.SetOutput(out.get());
        r.SetThreadCount(threads);
        SetEntryDefaults(r, 0, 0, 0, 0.03f, 0.0f, pano);
        r.Render();
        return PixelBytes(*out);
    }

    tvkit::Scene scene_;
    std::unique_ptr<cBitmapXYZ32> input_;
    std::unique_ptr<cBitmapBGR8> output_;
};

bool AllDirty(const cTmRenderer& r) {
    for (int s = 0; s < cTmRenderer::kStageCount; ++s)
        if (!r.IsStageDirty(static_cast<cTmRenderer::eStage>(s)))
            return false;
    return true;
}

std::vector<int> Runs(const cTmRenderer& r) {
    std::vector<int> runs;
    for (int s = 0; s < cTmRenderer::kStageCount; ++s)
        runs.push_back(r.GetStageRunCount(static_cast<cTmRenderer::eStage>(s)));
    return runs;
}

} // namespace

TEST_F(TmRenderer, MissingInputIsReportedBeforeTheOutput) {
    cTmRenderer r;
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { r.Render(); }),
              "Input image is not set.");
    r.SetOutput(output_.get());
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { r.Render(); }),
              "Input image is not set.");
    cTmRenderer s;
    s.SetInput(input_.get());
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { s.Render(); }),
              "Output image is not set.");
    cBitmapBGR8 narrow(95, 64, eColorSpaceID_sRGB), low(96, 63, eColorSpaceID_sRGB);
    s.SetOutput(&narrow);
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { s.Render(); }),
              "The input and output images do not have the same width.");
    s.SetOutput(&low);
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { s.Render(); }),
              "The input and output images do not have the same height.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { s.SetInput(nullptr); }),
              "Argument pInput is null.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { s.SetOutput(nullptr); }),
              "Argument pOutput is null.");
}

TEST_F(TmRenderer, PresetCancelStopsInStageOneWithEveryStageDirty) {
    cTmRenderer r;
    r.SetInput(input_.get());
    r.SetOutput(output_.get());
    SetEntryDefaults(r);
    std::atomic<bool> cancel{true}, stopped{false};
    r.Render(&cancel, &stopped);
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(AllDirty(r));
    EXPECT_EQ(Runs(r), (std::vector<int>{1, 0, 0, 0}));
}

// Stage counters: a render with nothing changed runs nothing; a new output
// runs stage 4 only; equal hue curves mark nothing, a changed one stage 4;
// new settings run everything again.
TEST_F(TmRenderer, OnlyDirtyStagesRun) {
    cTmRenderer r;
    r.SetInput(input_.get());
    r.SetOutput(output_.get());
    SetEntryDefaults(r);
    r.Render();
    EXPECT_EQ(Runs(r), (std::vector<int>{1, 1, 1, 1}));
    r.Render();
    EXPECT_EQ(Runs(r), (std::vector<int>{1, 1, 1, 1}));

    cBitmapBGR8 other(96, 64, eColorSpaceID_sRGB);
    r.SetOutput(&other);
    r.Render();
    EXPECT_EQ(Runs(r), (std::vector<int>{1, 1, 1, 2}));
    EXPECT_EQ(PixelBytes(other), PixelBytes(*output_));

    cHermiteSpline flat;
    flat.SetInterpolationMode(eSplineInterpolationMode_Flat);
    flat.MovePoint(0, 0.0f, 0.5f);
    flat.MovePoint(1, 1.0f, 0.5f);
    r.SetHueCurves(&flat, &flat, &flat);
    for (int s = 0; s < cTmRenderer::kStageCount; ++s)
        EXPECT_FALSE(r.IsStageDirty(static_cast<cTmRenderer::eStage>(s)));

    cHermiteSpline desaturate(flat);
    desaturate.MovePoint(0, 0.0f, 0.25f);
    desaturate.MovePoint(1, 1.0f, 0.25f);
    r.SetHueCurves(&flat, &desaturate, &flat);
    EXPECT_TRUE(r.IsStageDirty(cTmRenderer::eStage_Output));
    EXPECT_FALSE(r.IsStageDirty(cTmRenderer::eStage_ToneCurves));
    r.Render();
    EXPECT_EQ(Runs(r), (std::vector<int>{1, 1, 1, 3}));
    EXPECT_NE(PixelBytes(other), PixelBytes(*output_));

    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { r.SetHueCurves(&flat, nullptr, nullptr); }),
              "Argument pHSCurve is null.");
    SetEntryDefaults(r);
    EXPECT_TRUE(AllDirty(r));
    r.Render();
    EXPECT_EQ(Runs(r), (std::vector<int>{2, 2, 2, 4}));
}

TEST_F(TmRenderer, StatisticsPassLeavesStageFourClearOnlyWhenNothingElseMarksIt) {
    cTmRenderer r;
    // A fresh renderer: the settings differ from the stored ones, so stage 4
    // is marked again even with passMode 9.
    r.SetParameters(true, true, false, 60.0f, 0.0f, 20.0f, 0.0f, 100.0f, 60.0f, 0.0f, 0.03f, 0.0f,
                    9, 0.0f, 0.0f);
    EXPECT_TRUE(r.IsStageDirty(cTmRenderer::eStage_Output));
    r.SetParameters(true, true, false, 60.0f, 0.0f, 20.0f, 0.0f, 100.0f, 60.0f, 0.0f, 0.03f, 0.0f,
                    9, 0.0f, 0.0f);
    EXPECT_FALSE(r.IsStageDirty(cTmRenderer::eStage_Output));
    EXPECT_TRUE(r.IsStageDirty(cTmRenderer::eStage_ToneCurves));
}

TEST_F(TmRenderer, GivenLevelsAreUsedAndReturned) {
    cTmRenderer r;
    r.SetInput(input_.get());
    r.SetOutput(output_.get());
    SetEntryDefaults(r, 1, 0.1f, 2.5f);
    r.Render();
    float black = -1.0f, white = -1.0f;
    r.GetLevels(&black, &white);
    EXPECT_EQ(black, 0.1f);
    EXPECT_EQ(white, 2.5f);
    // passMode 0 measures its own, and narrower clips give wider levels.
    SetEntryDefaults(r, 0, 0.1f, 2.5f, 0.0f, 0.0f);
    r.Render();
    float black0, white0, black5, white5;
    r.GetLevels(&black0, &white0);
    SetEntryDefaults(r, 0, 0.1f, 2.5f, 5.0f, 5.0f);
    r.Render();
    r.GetLevels(&black5, &white5);
    EXPECT_LT(black0, black5);
    EXPECT_GT(white0, white5);
    EXPECT_LT(black5, white5);
}

TEST_F(TmRenderer, SameBytesForEveryThreadCount) {
    for (int bits : {8, 16})
        for (bool pano : {false, true}) {
            const std::vector<uint8_t> one = RenderWith(1, bits, pano);
            EXPECT_EQ(RenderWith(3, bits, pano), one) << bits << " bits";
            EXPECT_EQ(RenderWith(8, bits, pano), one) << bits << " bits";
        }
}

// The rendered scene keeps its colours: each saturated patch comes out with
// its own channels the largest, the dark corner darker than the window, and
// most pixels neither black nor white.
TEST_F(TmRenderer, SceneKeepsItsColoursAndTones) {
    cTmRenderer r;
    r.SetInput(input_.get());
    r.SetOutput(output_.get());
    SetEntryDefaults(r);
    r.Render();
    auto pixel = [&](int x, int y) {
        const unsigned char* p = output_->fData + y * output_->fStride + 3 * x;
        return std::array<int, 3>{p[2], p[1], p[0]}; // R, G, B
    };
    const int dominant[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
    ASSERT_EQ(scene_.patches.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
        const tvkit::Rect& rect = scene_.patches[k];
        const auto c = pixel(rect.x + rect.width / 2, rect.y + rect.height / 2);
        int on = 255, off = 0; // weakest dominant channel, strongest other one
        for (int ch = 0; ch < 3; ++ch) {
            if (dominant[k][ch])
                on = std::min(on, c[ch]);
            else
                off = std::max(off, c[ch]);
        }
        EXPECT_GT(on, off + 40) << "patch " << k;
    }
    int clipped = 0;
    const std::vector<uint8_t> bytes = PixelBytes(*output_);
    for (uint8_t v : bytes)
        clipped += v == 0 || v == 255;
    EXPECT_LT(clipped, static_cast<int>(bytes.size() / 10));
}

// The bilateral grid of one photo rendered at several sizes: the kit's scene
// at each size with one black pixel and one of luminance 1e30, so that every
// size has the same log range (-38.5 .. 30).
struct GridOfASize {
    float sigmaS = 0.0f;
    float sigmaR = 0.0f;
    double cells = 0.0;
};

GridOfASize GridAtSize(int w, int h, int photoW, int photoH, float microcontrast, float lighting) {
    auto in = SceneToXYZ(tvkit::make_scene(w, h));
    float* row = in->GetData();
    row[0] = row[1] = row[2] = 0.0f;
    row[3] = row[4] = row[5] = 1e30f;
    cBitmapBGR8 out(w, h, eColorSpaceID_sRGB);
    cTmRenderer r;
    r.SetInput(in.get());
    r.SetOutput(&out);
    r.SetThreadCount(4);
    r.SetPhotoSize(photoW, photoH);
    r.SetParameters(true, true, false, 60.0f, 0.0f, 20.0f, 0.0f, microcontrast, lighting, 0.0f, 0.03f, 0.0f, 0,
                    0.0f, 0.0f);
    r.Render();
    GridOfASize g;
    r.GetGridSigmas(&g.sigmaS, &g.sigmaR);
    g.cells = cTmFilters::GridCells(w, h, g.sigmaS, g.sigmaR, std::log10(0x1p-128f), 30.0f);
    return g;
}

// A grid finer than the budget is widened as the photo's grid is, at every
// size the photo is rendered at (a thumbnail, a preview and the full size of
// a 1200 x 675 photo): the same range sigma and the same spatial sigma for
// the long side, within the cap of 2^23 cells, also at a thumbnail of a huge
// photo. Microcontrast 21 (renderer value -47) widens sigmaS alone; with
// Lighting 26.5 (-99) sigmaR gives way too. Decided on each size's own
// budget, the smaller sizes' spatial sigma came out 1.8 times the full
// size's, for the long side.
TEST(TmRendererGrid, WidenedAlikeAtEverySizeOfThePhoto) {
    constexpr double kMostCells = 8388608.0;
    for (const float lighting : {60.0f, -99.0f}) {
        SCOPED_TRACE(lighting);
        const GridOfASize full = GridAtSize(1200, 675, 1200, 675, -47.0f, lighting);
        EXPECT_GT(full.sigmaS, 1200 * 0.0005f * 2.0f) << "widened";
        EXPECT_EQ(full.sigmaR > lighting * 0.002f + 0.2f, lighting < 0.0f) << "sigmaR only when sigmaS is not enough";
        for (const auto& [w, h] : {std::pair{600, 338}, std::pair{300, 169}}) {
            const GridOfASize g = GridAtSize(w, h, 1200, 675, -47.0f, lighting);
            EXPECT_EQ(g.sigmaR, full.sigmaR) << w;
            EXPECT_NEAR(g.sigmaS / w, full.sigmaS / 1200, 1e-6 * full.sigmaS / 1200) << w;
            EXPECT_LE(g.cells, kMostCells) << w;
        }
    }
    EXPECT_LE(GridAtSize(150, 85, 60000, 33750, -47.0f, -99.0f).cells, kMostCells) << "a huge photo";
}

// A uniform image has no base or detail range: stage 3 ends before its
// exposure, which stays 1, and every pixel renders alike.
TEST_F(TmRenderer, UniformImageRendersItsOwnLuminance) {
    const tvkit::Scene grey = tvkit::make_uniform_scene(40, 30, {0.18f, 0.18f, 0.18f});
    auto in = SceneToXYZ(grey);
    cBitmapBGR16 out(40, 30, eColorSpaceID_sRGB);
    cTmRenderer r;
    r.SetInput(in.get());
    r.SetOutput(&out);
    r.SetThreadCount(4);
    SetEntryDefaults(r);
    r.Render();
    EXPECT_EQ(r.GetExposure(), 1.0f);
    float black, white;
    r.GetLevels(&black, &white);
    EXPECT_EQ(black, 0.0f);
    EXPECT_EQ(white, 1.0f);
    const std::vector<uint8_t> bytes = PixelBytes(out);
    for (size_t k = 6; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k], bytes[k % 6]);
    // A mid grey stays a mid grey (sRGB code of 18 % grey is about 0.46,
    // the contrast curve moves it a little).
    uint16_t g;
    std::memcpy(&g, bytes.data() + 2, 2);
    EXPECT_NEAR(g / 65535.0, 0.46, 0.12);
}

// ---- colour equaliser ------------------------------------------------------------

namespace {

std::unique_ptr<cBitmapBGR8> RandomBGR8(int w, int h, eColorSpaceID id, unsigned seed) {
    auto b = std::make_unique<cBitmapBGR8>(w, h, id);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int k = 0; k < 3 * w; ++k)
            b->fData[y * b->fStride + k] = static_cast<unsigned char>(rng() & 0xFF);
    return b;
}

int MaxCodeDifference(cBitmapLDR& a, cBitmapLDR& b) {
    const std::vector<uint8_t> x = PixelBytes(a), y = PixelBytes(b);
    int worst = 0;
    for (size_t k = 0; k < x.size(); ++k)
        worst = std::max(worst, std::abs(int{x[k]} - int{y[k]}));
    return worst;
}

} // namespace

// Flat curves reproduce the input's colours in the output's space: sRGB to
// sRGB, and sRGB to ProPhoto as the bitmap conversion through XYZ does.
TEST(ColorEqRenderer, FlatCurvesReproduceTheColours) {
    auto in = RandomBGR8(67, 13, eColorSpaceID_sRGB, 21);
    cBitmapBGR8 same(67, 13, eColorSpaceID_sRGB);
    cColorEqRenderer r;
    r.SetInput(in.get());
    r.SetOutput(&same);
    r.Render();
    EXPECT_LE(MaxCodeDifference(same, *in), 1);

    cBitmapBGR8 prophoto(67, 13, eColorSpaceID_ProPhotoRGB), converted(67, 13, eColorSpaceID_ProPhotoRGB);
    cBitmapXYZ32 xyz(67, 13);
    in->ToXYZ32(&xyz);
    converted.FromXYZ32(&xyz);
    r.SetOutput(&prophoto);
    r.Render();
    EXPECT_LE(MaxCodeDifference(prophoto, converted), 1);
}

// Greys are untouched by the lightness curve; colours are not.
TEST(ColorEqRenderer, LightnessCurveLeavesGreys) {
    cBitmapBGR8 in(4, 1, eColorSpaceID_sRGB);
    const unsigned char bgr[] = {10, 10, 10, 128, 128, 128, 250, 250, 250, 40, 60, 200};
    std::memcpy(in.fData, bgr, sizeof bgr);
    cBitmapBGR8 flatOut(4, 1, eColorSpaceID_sRGB), litOut(4, 1, eColorSpaceID_sRGB);
    cColorEqRenderer r;
    r.SetInput(&in);
    r.SetOutput(&flatOut);
    r.Render();
    cHermiteSpline flat;
    flat.SetInterpolationMode(eSplineInterpolationMode_Flat);
    flat.MovePoint(0, 0.0f, 0.5f);
    flat.MovePoint(1, 1.0f, 0.5f);
    cHermiteSpline lighter(flat);
    lighter.MovePoint(0, 0.0f, 0.8f);
    lighter.MovePoint(1, 1.0f, 0.8f);
    r.SetHueCurves(&flat, &flat, &lighter);
    r.SetOutput(&litOut);
    r.Render();
    EXPECT_EQ(std::memcmp(flatOut.fData, litOut.fData, 9), 0);
    EXPECT_GT(litOut.fData[11], flatOut.fData[11]); // the red pixel is lighter
}

TEST(ColorEqRenderer, NewOutputRerunsStageTwoOnly) {
    auto in = RandomBGR8(8, 8, eColorSpaceID_AdobeRGB98, 4);
    cBitmapBGR16 a(8, 8, eColorSpaceID_sRGB), b(8, 8, eColorSpaceID_sRGB);
    cColorEqRenderer r;
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { r.Render(); }),
              "Input image is not set.");
    r.SetInput(in.get());
    r.SetOutput(&a);
    r.Render();
    r.SetOutput(&b);
    EXPECT_FALSE(r.IsStageDirty(cColorEqRenderer::eStage_Planes));
    r.Render();
    EXPECT_EQ(r.GetStageRunCount(cColorEqRenderer::eStage_Planes), 1);
    EXPECT_EQ(r.GetStageRunCount(cColorEqRenderer::eStage_Equalizer), 2);
    EXPECT_EQ(PixelBytes(a), PixelBytes(b));
    std::atomic<bool> cancel{true}, stopped{false};
    r.SetInput(in.get());
    r.Render(&cancel, &stopped);
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(r.IsStageDirty(cColorEqRenderer::eStage_Planes));
}

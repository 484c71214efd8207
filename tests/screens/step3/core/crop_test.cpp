// The crop tool: area codes under the mouse, the rectangle a drag draws or
// changes (ratio and view edges), view to image pixels, and the crop of the
// preview copy, the map and the full-resolution image.
#include "screens/step3/core/crop_geometry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

using namespace tv;

namespace {

struct HitCase {
    const char* name;
    CropRect rect;
    CropPoint mouse;
    int32_t code;
};

void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class CropHitAreas : public ::testing::TestWithParam<HitCase> {};

} // namespace

// Rectangle (100, 100, 200, 100) in a 1000 x 800 view: inner (105, 105) to
// (297, 197), outer (96, 96) to (304, 204); bands: left 96 < x <= 105, right
// 297 < x <= 304, bottom 96 < y <= 105, top 197 < y <= 204.
TEST_P(CropHitAreas, CodeUnderTheMouse)
{
    const HitCase& c = GetParam();
    EXPECT_EQ(cropAreaTypeAt(c.rect, c.mouse, 1000.0, 800.0), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Grid, CropHitAreas,
    ::testing::Values(HitCase{"inside", {100, 100, 200, 100}, {200, 150}, kCropAreaInside},
                      HitCase{"inner corner", {100, 100, 200, 100}, {105, 105}, kCropAreaInside},
                      HitCase{"far outside", {100, 100, 200, 100}, {50, 50}, kCropAreaOutside},
                      HitCase{"just left of the ring", {100, 100, 200, 100}, {95, 150}, kCropAreaOutside},
                      HitCase{"above the ring", {100, 100, 200, 100}, {200, 204}, kCropAreaOutside},
                      HitCase{"left edge", {100, 100, 200, 100}, {100, 150}, kCropAreaLeft},
                      HitCase{"right edge", {100, 100, 200, 100}, {300, 150}, kCropAreaRight},
                      HitCase{"top edge", {100, 100, 200, 100}, {200, 200}, kCropAreaTop},
                      HitCase{"bottom edge", {100, 100, 200, 100}, {200, 100}, kCropAreaBottom},
                      HitCase{"top-left", {100, 100, 200, 100}, {100, 200}, kCropAreaTopLeft},
                      HitCase{"top-right", {100, 100, 200, 100}, {300, 200}, kCropAreaTopRight},
                      HitCase{"bottom-right", {100, 100, 200, 100}, {300, 100}, kCropAreaBottomRight},
                      HitCase{"bottom-left", {100, 100, 200, 100}, {100, 100}, kCropAreaBottomLeft},
                      HitCase{"ring, no band", {100, 100, 200, 100}, {96, 150}, kCropAreaRing},
                      // At the view's right edge the ring stops at the rectangle.
                      HitCase{"beside a rectangle at the edge", {900, 100, 99, 100}, {898, 150}, kCropAreaOutside},
                      HitCase{"edge band at the view edge", {900, 100, 99, 100}, {903, 150}, kCropAreaLeft},
                      // At the view's bottom the ring starts at 0.
                      HitCase{"bottom band at y 0", {100, 2, 200, 100}, {200, 3}, kCropAreaBottom}),
    [](const ::testing::TestParamInfo<HitCase>& p) {
        std::string n = p.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(CropCursor, OneCursorPerArea)
{
    EXPECT_EQ(cropCursorForArea(kCropAreaOutside), CropCursor::Arrow);
    EXPECT_EQ(cropCursorForArea(kCropAreaRing), CropCursor::SizeHor);
    EXPECT_EQ(cropCursorForArea(kCropAreaTopLeft), CropCursor::Cross);
    EXPECT_EQ(cropCursorForArea(kCropAreaBottomLeft), CropCursor::Cross);
    EXPECT_EQ(cropCursorForArea(kCropAreaTop), CropCursor::SizeVer);
    EXPECT_EQ(cropCursorForArea(kCropAreaBottom), CropCursor::SizeVer);
    EXPECT_EQ(cropCursorForArea(kCropAreaLeft), CropCursor::SizeHor);
    EXPECT_EQ(cropCursorForArea(kCropAreaRight), CropCursor::SizeHor);
    EXPECT_EQ(cropCursorForArea(kCropAreaInside), CropCursor::OpenHand);
}

TEST(CropTracker, NewRectangleWithTheRatioOfTheImage)
{
    CropTracker t;
    t.setViewSize(1000, 800);
    EXPECT_FALSE(t.setCropRatio(cropRatioFor(true, 3000, 2000)));
    EXPECT_FLOAT_EQ(t.cropRatio(), 1.5f);
    t.press();
    t.move({100, 100});
    t.move({250, 150}); // every move counts, none is skipped
    t.move({400, 200}); // 300 by 100: the height follows the ratio
    EXPECT_EQ(t.rect(), (CropRect{100, 100, 300, 200}));
    EXPECT_EQ(t.release(), (CropRect{100, 100, 300, 200}));
    EXPECT_FALSE(t.drawing());

    // Dragged down and left, and taller than the ratio: the width follows.
    CropTracker d;
    d.setViewSize(1000, 800);
    d.setCropRatio(1.5f);
    d.press();
    d.move({400, 400});
    d.move({380, 200});
    EXPECT_EQ(d.rect(), (CropRect{100, 200, 300, 200}));
}

TEST(CropTracker, ABriefDragReportsNothing)
{
    CropTracker t;
    t.setViewSize(1000, 800);
    t.press();
    t.move({100, 100});
    EXPECT_FALSE(t.release());
    // Pressing and releasing without moving draws nothing either.
    t.press();
    EXPECT_FALSE(t.release());
}

TEST(CropTracker, RectangleStopsAtTheViewEdges)
{
    CropTracker t;
    t.setViewSize(500, 400);
    t.press();
    t.move({100, 100});
    t.move({300, 200});
    // The step that would reach the right edge is not taken in x; y goes on.
    t.move({600, 250});
    EXPECT_EQ(t.rect(), (CropRect{100, 100, 200, 150}));
    t.release();

    // Moving: the rectangle stops where it was before the step that would
    // reach the edge, and stops at 0 on the left.
    t.setRect(CropRect{300, 100, 100, 100});
    t.setAreaType(kCropAreaInside);
    t.press();
    t.move({350, 150});
    t.move({390, 150});
    EXPECT_EQ(t.rect(), (CropRect{340, 100, 100, 100}));
    t.move({460, 150});
    EXPECT_EQ(t.rect(), (CropRect{340, 100, 100, 100}));
    t.move({-100, 150});
    EXPECT_EQ(t.rect(), (CropRect{0, 100, 100, 100}));
    EXPECT_EQ(t.release(), (CropRect{0, 100, 100, 100}));
}

TEST(CropTracker, EdgesPullCornersWhenTheRatioIsFixed)
{
    CropTracker t;
    t.setViewSize(1000, 800);
    t.setRect(CropRect{100, 100, 300, 200});
    t.setCropRatio(1.5f);
    t.setAreaType(kCropAreaRight);
    t.press();
    t.move({400, 150});
    t.move({430, 150});
    EXPECT_EQ(t.areaType(), kCropAreaTopRight);
    EXPECT_EQ(t.rect(), (CropRect{100, 100, 330, 220}));
    t.release();

    // A bottom-left corner keeps the top edge where it was.
    t.setRect(CropRect{100, 100, 300, 200});
    t.setAreaType(kCropAreaBottomLeft);
    t.press();
    t.move({100, 100});
    t.move({70, 100});
    EXPECT_EQ(t.rect(), (CropRect{70, 80, 330, 220}));
    t.release();

    // Without a ratio an edge moves alone.
    CropTracker f;
    f.setViewSize(1000, 800);
    f.setRect(CropRect{100, 100, 300, 200});
    f.setAreaType(kCropAreaTop);
    f.press();
    f.move({200, 300});
    f.move({200, 340});
    EXPECT_EQ(f.areaType(), kCropAreaTop);
    EXPECT_EQ(f.rect(), (CropRect{100, 100, 300, 240}));
}

TEST(CropTracker, TurningTheRatioOnRefitsTheRectangle)
{
    CropTracker t;
    t.setViewSize(2000, 800);
    t.setRect(CropRect{100, 500, 300, 100});
    EXPECT_EQ(t.setCropRatio(1.5f), (CropRect{100, 500, 300, 200}));
    EXPECT_FALSE(t.setCropRatio(1.5f)); // only the change from free refits
    t.setCropRatio(0.0f);
    t.setRect(CropRect{100, 700, 300, 50});
    EXPECT_EQ(t.setCropRatio(1.5f), (CropRect{100, 599, 300, 200}));
    t.setCropRatio(0.0f);
    t.setRect(CropRect{0, 0, 1500, 10});
    EXPECT_EQ(t.setCropRatio(1.5f), (CropRect{0, 0, 1.5f * 799.0, 799}));
    EXPECT_EQ(cropRatioFor(false, 3000, 2000), 0.0f);
}

TEST(CropRectInImage, ViewToImagePixels)
{
    // Fit zoom 0.25, a view 500 high: rows count from the top of the image.
    EXPECT_EQ(cropRectInImage({10, 20, 100, 50}, 500, 0.25f, 3000, 2000), (CropRectPixels{40, 1720, 400, 200}));
    // Taller than wide: the height sets the scale.
    EXPECT_EQ(cropRectInImage({10, 20, 50, 100}, 500, 0.25f, 3000, 2000), (CropRectPixels{40, 1520, 200, 400}));
    // A right edge on the last column ends one column before it.
    EXPECT_EQ(cropRectInImage({650, 20, 100, 50}, 500, 0.25f, 3000, 2000), (CropRectPixels{2600, 1720, 399, 200}));
    // A bottom edge on the last row likewise (y 0 in the view is the bottom).
    EXPECT_EQ(cropRectInImage({10, 0, 100, 50}, 500, 0.25f, 3000, 1999), (CropRectPixels{40, 1800, 400, 198}));
    EXPECT_TRUE(cropRectInImage({10, 0, 0, 50}, 500, 0.25f, 3000, 2000).empty());
}

namespace {

// A document with an 8-bit final image of 40 x 30, rows padded to 122
// samples, whose pixel (x, y) is (x, y, x + y) x 3 in its three samples.
struct CropFixture : ::testing::Test {
    ZQHdrImageDocument doc;
    FinishControllerCore core{2};
    Bytes image;
    static constexpr int32_t W = 40, H = 30, Row = 122;

    void SetUp() override
    {
        image.assign(static_cast<size_t>(H) * Row, 0xEE);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                uint8_t* px = &image[static_cast<size_t>(y) * Row + 3 * x];
                px[0] = static_cast<uint8_t>(3 * x);
                px[1] = static_cast<uint8_t>(3 * y);
                px[2] = static_cast<uint8_t>(3 * (x + y));
            }
        doc.setZQImageInfosFrom({{kWidthFullRes, W}, {kHeightFullRes, H}, {kRowFullRes, Row},
                                 {kSamplesPerPixel, 3}, {kBitsPerSampleFinal, 8}});
        doc.setFinalImageFullRes(std::make_shared<const Bytes>(image));
        core.setPointerToZQDoc(&doc);
        ASSERT_TRUE(core.updateInputImageForProcess());
    }

    Bytes region(const CropRectPixels& r) const
    {
        Bytes out;
        for (int32_t y = r.y; y < r.y + r.height; ++y)
            out.insert(out.end(), image.begin() + y * Row + 3 * r.x, image.begin() + y * Row + 3 * (r.x + r.width));
        return out;
    }

    Bytes mapOf(const Bytes& img, int32_t w, int32_t h, int32_t row) const
    {
        Bytes map(static_cast<size_t>(w) * h * 3);
        EXPECT_EQ(build_hsl_map(w, h, 3, 0, row, 8, img.data(), map.data()), h);
        return map;
    }
};

} // namespace

TEST_F(CropFixture, PreviewCropTakesTheMapAlong)
{
    core.needRefreshImage = true;
    ASSERT_EQ(core.refreshImage(false, {{-25, 0, 0, 15}, {}}), H);
    ASSERT_TRUE(doc.getHslMap());
    const CropRectPixels rect{5, 4, 20, 10};
    ASSERT_EQ(core.cropPreview(rect), 10);
    EXPECT_TRUE(core.isCropped);
    EXPECT_EQ(core.rectAppliedCrop, rect);
    EXPECT_EQ(core.wOrig, 20);
    EXPECT_EQ(core.hOrig, 10);
    EXPECT_EQ(core.rowStride, 60);
    EXPECT_EQ(core.inputImageForProcess, region(rect));
    // The cropped map is the map of the cropped image.
    ASSERT_TRUE(doc.getHslMap());
    EXPECT_EQ(*doc.getHslMap(), mapOf(core.inputImageForProcess, 20, 10, 60));
    EXPECT_EQ(core.refreshImage(false, {{-25, 0, 0, 15}, {}}), 10);
    EXPECT_EQ(core.previewImageData.size(), 20u * 10u * 3u);
}

TEST_F(CropFixture, MapThatCannotBeCroppedIsDropped)
{
    // A map that does not describe the image (another size) cannot follow
    // the crop; keeping it would colour the crop from the wrong pixels.
    doc.setHslMap(std::make_shared<const Bytes>(static_cast<size_t>(10 * 10 * 3), uint8_t{1}));
    ASSERT_EQ(core.cropPreview({5, 4, 20, 10}), 10);
    EXPECT_FALSE(doc.getHslMap());
}

TEST_F(CropFixture, RefusedCropChangesNothingButTheAppliedState)
{
    const SharedBytes map = std::make_shared<const Bytes>(mapOf(core.inputImageForProcess, W, H, Row));
    doc.setHslMap(map);
    const Bytes copy = core.inputImageForProcess;
    EXPECT_EQ(core.cropPreview({5, 4, 4, 10}), -1);  // a side below 5
    EXPECT_EQ(core.cropPreview({30, 4, 20, 10}), -2); // beyond the right edge
    EXPECT_EQ(core.inputImageForProcess, copy);
    EXPECT_EQ(core.wOrig, W);
    EXPECT_EQ(core.rowStride, Row);
    EXPECT_EQ(doc.getHslMap(), map);
    // Counted as applied all the same; the save then skips its own crop.
    EXPECT_TRUE(core.isCropped);
    const SharedBytes final = doc.getFinalImageFullRes();
    EXPECT_EQ(core.cropFullRes(), -2);
    EXPECT_EQ(doc.getFinalImageFullRes(), final);
}

TEST_F(CropFixture, FullResolutionCropDescribesItsRows)
{
    const CropRectPixels rect{5, 4, 20, 10};
    ASSERT_EQ(core.cropPreview(rect), 10);
    ASSERT_EQ(core.cropFullRes(), 10);
    EXPECT_FALSE(core.isCropped);
    EXPECT_EQ(*doc.getFinalImageFullRes(), region(rect));
    const ImageInfoDico info = doc.getZQImageInfosDico();
    EXPECT_EQ(info.at(kWidthFullRes), 20);
    EXPECT_EQ(info.at(kHeightFullRes), 10);
    EXPECT_EQ(info.at(kRowFullRes), 60); // packed rows, not the uncropped 122
    // The save panel was cancelled: Step 3 shows the cropped image again
    // and reads it with the row length of the crop.
    ASSERT_TRUE(core.updateInputImageForProcess());
    EXPECT_EQ(core.inputImageForProcess, region(rect));
    EXPECT_EQ(core.wInit, 20);
}

TEST_F(CropFixture, UndoGoesBackToTheUncroppedImage)
{
    core.needRefreshImage = true;
    ASSERT_EQ(core.refreshImage(false, {{-25, 0, 0, 15}, {}}), H);
    ASSERT_EQ(core.cropPreview({5, 4, 20, 10}), 10);
    ASSERT_TRUE(core.undoCrop());
    EXPECT_FALSE(core.isCropped);
    EXPECT_TRUE(core.rectAppliedCrop.empty());
    EXPECT_EQ(core.wOrig, W);
    EXPECT_EQ(core.rowStride, Row);
    EXPECT_EQ(core.inputImageForProcess, image);
    EXPECT_FALSE(doc.getHslMap()); // rebuilt at the next run
    EXPECT_FALSE(core.undoCrop());  // nothing left to undo
    EXPECT_EQ(core.cropFullRes(), 0);
}

TEST_F(CropFixture, FullResolutionPassRefusesAnImageTheCropHasNotReached)
{
    // The preview was cropped but the full-resolution crop did not happen:
    // the pass must not read the uncropped rows with the crop's layout.
    core.needRefreshImage = true;
    ASSERT_EQ(core.cropPreview({5, 4, 20, 10}), 10);
    const SharedBytes final = doc.getFinalImageFullRes();
    EXPECT_EQ(core.refreshImage(true, {{-25, 0, 0, 15}, {}}), -1);
    EXPECT_EQ(doc.getFinalImageFullRes(), final);
    ASSERT_EQ(core.cropFullRes(), 10);
    EXPECT_EQ(core.refreshImage(true, {{-25, 0, 0, 15}, {}}), 10);
}

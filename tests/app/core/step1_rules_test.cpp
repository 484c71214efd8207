// The Step 1 rules that need no window: the extension table, the list
// geometry with the worked numbers, the thumbnail sizes, the records and
// the set's document.
#include "app/common/file_types.h"
#include "app/common/hdr_image_document.h"
#include "app/common/list_layout.h"
#include "app/common/workflow_records.h"

#include <gtest/gtest.h>

using namespace tv;

TEST(FileTypes, TypeCodesAndExactCaseRule)
{
    const struct {
        const char* path;
        int code;
    } cases[] = {
        {"/a/b.tif", 1},  {"/a/b.TIFF", 1}, {"x.jpg", 2},   {"x.JPG", 2},   {"x.jpeg", 2}, {"x.Jpg", 0},
        {"x.psd", 3},     {"x.crw", 11},    {"x.CR3", 11},  {"x.nef", 12},  {"x.dng", 20}, {"x.3FR", 23},
        {"x.fff", 23},    {"x.png", 0},     {"noext", 0},   {"dir.jpg/x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(determineTypeFichier(c.path), c.code) << c.path;
    EXPECT_EQ(types_for_open_panel().size(), 56u);
    EXPECT_EQ(photo_format_of_type(determineTypeFichier("x.tif")), PhotoFormat::Tiff);
    EXPECT_EQ(photo_format_of_type(determineTypeFichier("x.JPE")), PhotoFormat::Jpeg);
    EXPECT_EQ(photo_format_of_type(determineTypeFichier("x.psd")), PhotoFormat::Psd);
    EXPECT_EQ(photo_format_of_type(determineTypeFichier("x.X3F")), PhotoFormat::Raw);
    EXPECT_EQ(photo_format_of_type(determineTypeFichier("x.png")), PhotoFormat::Unknown);
    EXPECT_EQ(types_for_open_panel().front(), "tif");
}

TEST(FileTypes, DropIsAcceptedOnlyWhenEveryFileIsKnown)
{
    const auto& all = types_for_open_panel();
    EXPECT_TRUE(accepts_dropped_files({"/p/a.jpg", "/p/b.JPG"}, all));
    EXPECT_FALSE(accepts_dropped_files({"/p/a.Jpg"}, all));
    EXPECT_FALSE(accepts_dropped_files({"/p/a.jpg", "/p/notes.txt"}, all));
    EXPECT_FALSE(accepts_dropped_files({}, all));
    // A tab view whose list holds only the lower-case spelling refuses JPG.
    EXPECT_FALSE(accepts_dropped_files({"/p/a.JPG"}, {"jpg"}));
}

TEST(ListLayout, DisplaySizesAndRows)
{
    // Four landscape thumbnails of 180 x 120, initial height 400: spacing 15,
    // 85 available per row, candidate 66 -> 100 x 66, rows of 81.
    const ListLayout four = source_list_layout(180, 120, 4, 400);
    EXPECT_EQ(four.spacing, 15);
    EXPECT_EQ(four.display, (Size{100, 66}));
    EXPECT_EQ(four.rowHeight, 81);
    EXPECT_EQ(four.contentHeight, 324);
    EXPECT_EQ(four.scrollHeight, 362);
    EXPECT_EQ(four.boxHeight, 360);
    // Upright thumbnails fit the height; small ones are shown as they are.
    EXPECT_EQ(thumbnail_display_size(80, 120, 1, 400), (Size{44, 67}));
    EXPECT_EQ(thumbnail_display_size(90, 60, 3, 400), (Size{90, 60}));
    // A list too short for the candidate height takes the full box height.
    EXPECT_EQ(thumbnail_display_size(180, 120, 5, 300), (Size{100, 67}));
    // Five photos: spacing 7, the content is the initial height.
    const ListLayout five = source_list_layout(180, 120, 5, 400);
    EXPECT_EQ(five.spacing, 7);
    EXPECT_EQ(five.contentHeight, 400);
    EXPECT_EQ(list_row_spacing(1), 20);
    EXPECT_EQ(list_row_spacing(3), 20);
    EXPECT_STREQ(restart_button_title(1), "Reset & Load Other Photo");
    EXPECT_STREQ(restart_button_title(2), "Reset & Load Other Photos");
}

TEST(ListLayout, BottomLeftPlacementRules)
{
    const Rect visible{0, 40, 1920, 1000}; // a bottom panel of 40 points
    EXPECT_EQ(step1_window_top_left(visible, {}), (Point{50, 990}));
    EXPECT_EQ(step1_window_top_left(visible, {300, 700}), (Point{300, 700}));
    EXPECT_EQ(step1_window_top_left(visible, {300}), (Point{50, 990}));
    const Rect panel = help_panel_frame({100, 200, 800, 600}, 500, 400);
    EXPECT_EQ(panel.top(), 770);
    EXPECT_EQ(panel.x + panel.width, 930);
    // Converting to a top-left space of height 1080 and back is exact.
    const Rect r{10, 20, 30, 40};
    EXPECT_EQ(flip_rect_y(r, 1080), (Rect{10, 1020, 30, 40}));
    EXPECT_EQ(flip_rect_y(flip_rect_y(r, 1080), 1080), r);
}

TEST(ThumbnailSizes, FirstThumbnailSetsTheWorkingSize)
{
    EXPECT_EQ(first_thumbnail_size(6000, 4000, false), (Size{180, 120}));
    EXPECT_EQ(first_thumbnail_size(4000, 6000, false), (Size{80, 120}));
    // An embedded 160 x 120 thumbnail that still has to be turned: 90 x 120.
    EXPECT_EQ(first_thumbnail_size(160, 120, true), (Size{90, 120}));
    EXPECT_EQ(first_thumbnail_size(160, 100, false), (Size{160, 100}));
    EXPECT_EQ(first_thumbnail_size(100, 110, false), (Size{100, 110}));
}

TEST(ThumbnailSizes, AnElongatedPhotoKeepsAThumbnailAndARowOnePixelThick)
{
    // The scaled side would be under a pixel, or under two (which the
    // resampler cannot write): it is one pixel, and one point in the list.
    const struct {
        int w, h;
        bool mustTurn;
        Size thumbnail, display;
    } cases[] = {
        {10, 1000, false, {1, 120}, {1, 67}},    // 1.2 x 120
        {10, 30000, false, {1, 120}, {1, 67}},   // 0.04 x 120
        {1000, 10, false, {180, 1}, {100, 1}},   // 180 x 1.8
        {30000, 10, false, {180, 1}, {100, 1}},  // 180 x 0.06
        {1000, 10, true, {1, 120}, {1, 67}},     // stored wide, shown upright
        {1000, 100, false, {180, 18}, {100, 10}}, // as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const Size t = first_thumbnail_size(c.w, c.h, c.mustTurn);
        EXPECT_EQ(t, c.thumbnail);
        EXPECT_EQ(thumbnail_display_size(t.width, t.height, 1, 400), c.display);
    }
}

TEST(WorkflowRecords, WorkerArgumentsDefaultToYes)
{
    WorkerArguments args;
    EXPECT_TRUE(args.loadAndAlign());
    EXPECT_TRUE(args.noiseReduction());
    args.needNR = false;
    EXPECT_FALSE(args.noiseReduction());
    EXPECT_GE(read_processor_count(0), 1);
    EXPECT_LE(read_processor_count(0), 32);
}

TEST(SetDocument, DescriptionRecordAndFlipCodes)
{
    ZQHdrImageDocument doc;
    doc.working = {180, 120, 3, 8};
    doc.description.dpi = 300;
    doc.description.iccLength = 560;
    doc.description.iptc.assign(12, 1);
    doc.description.orientation = 6;
    ImageDims expected{};
    expected.width = 180;
    expected.height = 120;
    expected.samplesPerPixel = 3;
    expected.bitsIn = 8;
    expected.bitsOut = 8;
    expected.resolution = 300;
    expected.iccLength = 560;
    expected.iptcLength = 12;
    expected.orientation = 6;
    EXPECT_TRUE(doc.imageDimsData() == expected); // every other slot 0
    // The flip code follows the orientation the photo is shown in; the Exif
    // orientations that are no quarter turn have none.
    const struct {
        int orientation, flip;
    } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 6}, {7, 0}, {8, 5}};
    for (const auto& c : cases) {
        SourcePhoto p;
        p.orientation = c.orientation;
        EXPECT_EQ(p.flip(), c.flip) << "orientation " << c.orientation;
    }
    doc.photos.resize(3);
    doc.photos[1].selected = false;
    EXPECT_EQ(doc.selectedCount(), 2);
    doc.resetPhotos();
    EXPECT_TRUE(doc.photos.empty());
    EXPECT_EQ(doc.working, ImageShape{});
    EXPECT_EQ(doc.description.iccLength, 560); // Restart keeps the set's description
}

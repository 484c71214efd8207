// The Step 1 thumbnail pass and photo decoding: working sizes, embedded
// thumbnails turned after they are reduced, a pass that ends early, the
// five-photo limit, and the real photos of the test data through the
// engine's photo services.
#include "app/common/combined_preview.h"
#include "app/common/exposure_report.h"
#include "app/shell/image_selection_model.h"
#include "fake_photo_services.h"
#include "stepped_runner.h"

#include "imageio/imageio.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace tv;

namespace {

struct ThumbFixture : ::testing::Test {
    tvtest::FakePhotoServices services;
    MemoryUserDefaults defaults;
    ImageSelectionModel model{services, defaults};
    RecordingAlertSink alerts;

    const ZQHdrImageDocument& doc() const { return model.document(); }
};

// A w x h RGB image: flat grey, or with topWhite its top half white and its
// bottom half black.
PhotoImage small_image(int w, int h, bool topWhite = false)
{
    PhotoImage image = tvtest::flat_rgb(w, h, 90);
    if (topWhite)
        for (size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = i < image.pixels.size() / 2 ? 255 : 0;
    return image;
}

} // namespace

TEST_F(ThumbFixture, WorkingSizesOfTheFirstThumbnail)
{
    const struct {
        int w, h;
        int tw, th;
    } cases[] = {{600, 400, 180, 120}, {400, 600, 80, 120}, {150, 100, 150, 100}};
    for (const auto& c : cases) {
        model.resetImageSelection(nullptr);
        services.photos["/t/a.tif"] = tvtest::tiff_photo(c.w, c.h);
        ASSERT_EQ(model.addPhotosWithPath({"/t/a.tif"}, nullptr), 1);
        EXPECT_EQ(doc().thumbnail.width, c.tw);
        EXPECT_EQ(doc().thumbnail.height, c.th);
        EXPECT_EQ(doc().photos[0].thumbnail.size(), static_cast<size_t>(c.tw * c.th * 3));
    }
}

TEST_F(ThumbFixture, EmbeddedThumbnailOfAnUprightJpegIsResampledThenTurned)
{
    for (const char* p : {"/u/1.jpg", "/u/2.jpg"}) {
        auto photo = tvtest::jpeg_photo(6000, 4000, 6);
        photo.embedded = small_image(160, 120);
        photo.pixels = nullptr; // the photo itself must not be decoded
        services.photos[p] = photo;
    }
    ASSERT_EQ(model.addPhotosWithPath({"/u/1.jpg", "/u/2.jpg"}, nullptr), 2);
    EXPECT_EQ(services.decodeCalls, 0);
    EXPECT_EQ(doc().thumbnail.width, 90);
    EXPECT_EQ(doc().thumbnail.height, 120);
    EXPECT_EQ(doc().photos[1].thumbnail.size(), 90u * 120u * 3u);
}

TEST_F(ThumbFixture, EmbeddedThumbnailFollowsTheJpegOrientation)
{
    // The embedded thumbnail is stored like its photo, here with its stored
    // top half white; shown, that half lands where the orientation says.
    enum Side { Top, Bottom, Left, Right };
    const struct {
        int orientation, w, h; // the photo as stored; its thumbnail is w / 3.75 x h / 3.75
        Side white;
    } cases[] = {
        {6, 450, 600, Right}, // a portrait stored upright, tagged as turned
        {3, 600, 450, Bottom},
        {5, 450, 600, Left},
        {2, 600, 450, Top},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        model.resetImageSelection(nullptr);
        auto photo = tvtest::jpeg_photo(c.w, c.h, c.orientation);
        photo.embedded = small_image(c.w * 4 / 15, c.h * 4 / 15, true);
        photo.pixels = nullptr; // the photo itself must not be decoded
        services.photos["/v/1.jpg"] = photo;
        ASSERT_EQ(model.addPhotosWithPath({"/v/1.jpg"}, nullptr), 1);
        EXPECT_EQ(doc().description.size.width, 600);
        EXPECT_EQ(doc().description.size.height, 450);
        ASSERT_EQ(doc().thumbnail.width, 160);
        ASSERT_EQ(doc().thumbnail.height, 120);
        const Bytes& t = doc().photos[0].thumbnail;
        // Mean of the first sample over one half of the 160 x 120 thumbnail.
        auto half = [&](Side side) {
            double sum = 0;
            int n = 0;
            for (int y = 0; y < 120; ++y)
                for (int x = 0; x < 160; ++x) {
                    const bool in = side == Top ? y < 60 : side == Bottom ? y >= 60 : side == Left ? x < 80 : x >= 80;
                    if (in) {
                        sum += t[(static_cast<size_t>(y) * 160 + x) * 3];
                        ++n;
                    }
                }
            return sum / n;
        };
        const Side dark = c.white == Top ? Bottom : c.white == Bottom ? Top : c.white == Left ? Right : Left;
        EXPECT_GT(half(c.white), 230);
        EXPECT_LT(half(dark), 25);
    }
    EXPECT_EQ(services.decodeCalls, 0);
}

TEST_F(ThumbFixture, PassEndingEarlyKeepsRecordsInStepWithTheList)
{
    services.photos["/e/1.tif"] = tvtest::tiff_photo(60, 40);
    services.photos["/e/2.tif"] = tvtest::tiff_photo(60, 40);
    services.photos["/e/2.tif"].pixels = nullptr; // cannot be read
    services.photos["/e/3.tif"] = tvtest::tiff_photo(60, 40);
    ASSERT_EQ(model.addPhotosWithPath({"/e/1.tif", "/e/2.tif", "/e/3.tif"}, nullptr), 1);
    ASSERT_EQ(doc().photos.size(), 1u);
    EXPECT_EQ(doc().photos[0].path, "/e/1.tif");
    EXPECT_FALSE(doc().photos[0].thumbnail.empty());
    // The photo the pass ended at is named, with why, and the one after it
    // that was left out.
    const auto shown = alerts.alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Could not read 2.tif\r\nThe file is damaged: its image data ends early or is corrupt."
                                "\r\n\r\nThe photo after it was not added: 3.tif.");
}

TEST_F(ThumbFixture, ElongatedPhotosAreListedWithAThumbnailOnePixelThick)
{
    // Each row of the photo (each column of a wide one) is a grey level of
    // its own; the thumbnail one pixel thick is the resampled first column
    // (row), so it runs through the same levels, top to bottom.
    const struct {
        int w, h;
        int tw, th;
    } cases[] = {{10, 1000, 1, 120}, {10, 30000, 1, 120}, {1000, 10, 180, 1}, {30000, 10, 180, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        model.resetImageSelection(nullptr);
        const size_t alertsBefore = alerts.alerts().size();
        auto photo = tvtest::tiff_photo(c.w, c.h);
        photo.pixels = [w = c.w, h = c.h] {
            PhotoImage image = tvtest::flat_rgb(w, h);
            const bool upright = h > w;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 3; ++k)
                        image.pixels[(static_cast<size_t>(y) * w + x) * 3 + k] =
                            static_cast<uint8_t>(upright ? y * 200 / h : x * 200 / w);
            return image;
        };
        services.photos["/n/a.tif"] = photo;
        services.photos["/n/b.tif"] = photo;
        ASSERT_EQ(model.addPhotosWithPath({"/n/a.tif", "/n/b.tif"}, nullptr), 2);
        EXPECT_EQ(alerts.alerts().size(), alertsBefore);
        EXPECT_EQ(doc().thumbnail.width, c.tw);
        EXPECT_EQ(doc().thumbnail.height, c.th);
        const Bytes& t = doc().photos[1].thumbnail;
        ASSERT_EQ(t.size(), static_cast<size_t>(c.tw * c.th * 3));
        const int n = std::max(c.tw, c.th);
        EXPECT_LE(t.front(), 2);
        EXPECT_GE(t.back(), 190);
        for (int i = 1; i < n; ++i)
            EXPECT_GE(t[static_cast<size_t>(i) * 3], t[static_cast<size_t>(i - 1) * 3]) << i;
    }
}

TEST_F(ThumbFixture, APassEndingAtPixelsUnlikeTheirDescriptionSaysWhy)
{
    // Described as RGB, decoded grey: the pass ends there, and says so.
    services.photos["/g/1.jpg"] = tvtest::jpeg_photo(60, 40);
    services.photos["/g/2.jpg"] = tvtest::jpeg_photo(60, 40);
    services.photos["/g/2.jpg"].pixels = [] {
        PhotoImage grey = tvtest::flat_rgb(60, 40);
        grey.samples = 1;
        grey.pixels.resize(60 * 40);
        return grey;
    };
    services.photos["/g/3.jpg"] = tvtest::jpeg_photo(60, 40);
    ASSERT_EQ(model.addPhotosWithPath({"/g/1.jpg", "/g/2.jpg", "/g/3.jpg"}, nullptr), 1);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, "Could not read 2.jpg\r\nThe file is damaged: its image data ends early or is "
                                          "corrupt.\r\n\r\nThe photo after it was not added: 3.jpg.");
}

TEST_F(ThumbFixture, FiveLimitAndFrozenList)
{
    for (int i = 0; i < 7; ++i)
        services.photos["/l/" + std::to_string(i) + ".tif"] = tvtest::tiff_photo(60, 40);
    ASSERT_EQ(model.addPhotosWithPath({"/l/0.tif", "/l/1.tif", "/l/2.tif"}, nullptr), 3);
    EXPECT_EQ(model.addPhotosWithPath({"/l/3.tif", "/l/4.tif", "/l/5.tif"}, nullptr), 2);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Information");
    EXPECT_EQ(doc().photos.back().path, "/l/4.tif");
    EXPECT_EQ(model.addPhotosWithPath({"/l/6.tif"}, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(alerts.alerts()[1].title, "Error");
    EXPECT_EQ(alerts.alerts()[1].message, "Tonalvista Simplexa can merge a maximum of 5 photos per bracketed set.");
    // While the set is processed nothing changes it.
    model.resetImageSelection(nullptr);
    model.handleStateStep1Buttons(false);
    EXPECT_EQ(model.addPhotosWithPath({"/l/0.tif"}, nullptr), 0);
    EXPECT_TRUE(doc().photos.empty());
}

namespace {

using tvtest::SteppedRunner;

struct RecordingView : Step1View {
    std::vector<std::string> events;
    void selectLastTab() override { events.push_back("tab"); }
    void showStatusText(const std::string& text) override { events.push_back("status " + text); }
    void hideStatusText() override { events.push_back("hide"); }
    void refreshCombinedThumbnail() override { events.push_back("combined"); }
    void step1Busy(bool busy) override { events.push_back(busy ? "busy" : "idle"); }
    void photosAdded(int listed) override { events.push_back("added " + std::to_string(listed)); }
};

} // namespace

TEST_F(ThumbFixture, AddingRunsInStepsAndTheSetIsFrozenMeanwhile)
{
    for (int i = 0; i < 3; ++i)
        services.photos["/s/" + std::to_string(i) + ".tif"] = tvtest::tiff_photo(60, 40);
    services.photos["/s/x.JPG"] = tvtest::jpeg_photo(60, 40);
    ASSERT_EQ(model.addPhotosWithPath({"/s/0.tif"}, nullptr), 1);
    SteppedRunner runner;
    RecordingView view;
    model.addPhotosWithPath({"/s/1.tif", "/s/2.tif"}, &view, runner);
    // Describing is under way: nothing is listed, and neither further photos
    // nor a change of selection get in.
    EXPECT_TRUE(model.busy());
    EXPECT_EQ(view.events, (std::vector<std::string>{"busy"}));
    model.addPhotosWithPath({"/s/x.JPG"}, &view, runner);
    model.handleChangedStateAtIndex(0, &view);
    EXPECT_TRUE(doc().photos[0].selected);
    ASSERT_EQ(runner.queue.size(), 1u);
    ASSERT_TRUE(runner.step()); // described and checked; thumbnails next
    EXPECT_EQ(doc().photos.size(), 1u);
    EXPECT_EQ(view.events.back(), "status Generating thumbnails...");
    ASSERT_TRUE(runner.step());
    EXPECT_FALSE(runner.step());
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(doc().photos.size(), 3u);
    EXPECT_EQ(view.events, (std::vector<std::string>{"busy", "tab", "status Generating thumbnails...", "hide",
                                                     "combined", "idle", "added 2"}));
    // A batch the checks refuse ends at once, without thumbnails.
    view.events.clear();
    services.photos["/s/big.tif"] = tvtest::tiff_photo(80, 40);
    model.addPhotosWithPath({"/s/big.tif"}, &view, runner);
    ASSERT_TRUE(runner.step());
    EXPECT_FALSE(runner.step());
    EXPECT_EQ(view.events, (std::vector<std::string>{"busy", "idle", "added 0"}));
    EXPECT_EQ(alerts.alerts().size(), 1u);
}

// --- real photos --------------------------------------------------------------

namespace {

struct RealPhotos : ::testing::Test {
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;

    const ZQHdrImageDocument& doc() const { return model.document(); }
};

// Mean of the first sample over a thumbnail's rows [r0, r1).
double band_mean(const Bytes& t, int w, int spp, int r0, int r1)
{
    double sum = 0;
    for (int y = r0; y < r1; ++y)
        for (int x = 0; x < w; ++x)
            sum += t[(static_cast<size_t>(y) * w + x) * spp];
    return sum / ((r1 - r0) * w);
}

// Mean absolute difference of two equally long 8-bit buffers.
double mean_abs_difference(const Bytes& a, const Bytes& b)
{
    EXPECT_EQ(a.size(), b.size());
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(a.size());
}

} // namespace

TEST_F(RealPhotos, BracketsListWithThumbnails)
{
    TV_REQUIRE_TESTDATA(dir, "brackets/sony-rx100m6-autobracket/DSC08196.JPG");
    std::vector<std::string> paths;
    for (const char* n : {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"})
        paths.push_back((dir.parent_path() / n).string());
    ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), 5);
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_EQ(doc().description.size.width, 200);
    EXPECT_EQ(doc().description.size.height, 113);
    EXPECT_TRUE(doc().exifFound);
    ASSERT_EQ(doc().photos.size(), 5u);
    for (const auto& p : doc().photos)
        EXPECT_EQ(p.thumbnail.size(),
                  static_cast<size_t>(doc().thumbnail.width * doc().thumbnail.height * doc().thumbnail.samples));
}

TEST_F(RealPhotos, CombinedPreviewBarsAreOnePlainBlack)
{
    // Both cameras letterbox their embedded thumbnails (the phone's 16:9
    // photos and the Sony's 3:2 ones in 160 x 120). Merged after alignment
    // and tone-mapped, the bars showed a row of the shifted photos (phone)
    // and coloured stripes of their JPEG noise (Sony); they are plain black,
    // and the scene between them is untouched.
    struct Set {
        const char* dir;
        std::vector<const char*> files;
    };
    const Set sets[] = {
        {"brackets/phone-building1",
         {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG", "20240401_175728.JPG",
          "20240401_175738.JPG"}},
        {"brackets/sony-rx100m6-autobracket",
         {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"}},
    };
    for (const Set& set : sets) {
        SCOPED_TRACE(set.dir);
        TV_REQUIRE_TESTDATA(first, std::string(set.dir) + "/" + set.files.front());
        ImageSelectionModel m{engine_photo_services(), defaults};
        std::vector<std::string> paths;
        for (const char* n : set.files)
            paths.push_back((first.parent_path() / n).string());
        ASSERT_EQ(m.addPhotosWithPath(paths, nullptr), 5);
        const ZQHdrImageDocument& d = m.document();
        const auto preview = make_combined_preview(m.document(), defaults, 2);
        ASSERT_TRUE(preview);
        const int w = preview->width, h = preview->height, spp = preview->samples;
        const PixelRect content = thumbnail_content(w, h, d.description.size.width, d.description.size.height);
        ASSERT_GT(content.y, 0) << "bars above and below";
        int barSamples = 0, nonBlack = 0;
        for (int y = 0; y < h; ++y) {
            if (y >= content.y && y < content.y + content.height)
                continue;
            for (int i = 0; i < w * spp; ++i, ++barSamples)
                nonBlack += preview->pixels[static_cast<size_t>(y) * w * spp + i] != 0;
        }
        EXPECT_GT(barSamples, 0);
        EXPECT_EQ(nonBlack, 0);
        EXPECT_GT(band_mean(preview->pixels, w, spp, content.y, content.y + content.height), 40.0);
    }
}

TEST_F(RealPhotos, OrientationSamplesAllListAndDecodeUpright)
{
    // One photo tagged 1 to 8, its pixels stored accordingly (5 to 8 stored
    // 450 x 600): shown, each must be the same 600 x 450 landscape. The files
    // were compressed separately and each bears its own number, so shown
    // upright they still differ from landscape_1 by a mean of 14.0 to 14.6
    // (8-bit, photos and thumbnails alike; an independent reader measures
    // the same), while a photo left mirrored or turned half round differs
    // by 50 to 68 (checked below).
    TV_REQUIRE_TESTDATA(one, "exif-orientation/landscape_1.jpg");
    const auto file = [&](int o) { return (one.parent_path() / ("landscape_" + std::to_string(o) + ".jpg")).string(); };
    const double kSamePhoto = 20;
    Bytes refPhoto, refThumb;
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        model.resetImageSelection(nullptr);
        ASSERT_EQ(model.addPhotosWithPath({file(o)}, nullptr), 1);
        EXPECT_EQ(doc().description.size.width, 600);
        EXPECT_EQ(doc().description.size.height, 450);
        EXPECT_EQ(doc().description.orientation, 1); // the saved file must not be turned again
        EXPECT_EQ(doc().photos[0].flip(), o == 6 ? 6 : o == 8 ? 5 : 0);
        EXPECT_EQ(doc().photos[0].orientation, o);
        EXPECT_EQ(doc().thumbnail.width, 180);
        EXPECT_EQ(doc().thumbnail.height, 135);
        const auto photo = model.getImageData(doc().photos[0], 1);
        ASSERT_TRUE(photo);
        ASSERT_EQ(photo->wImage, 600);
        ASSERT_EQ(photo->hImage, 450);
        if (o == 1) {
            refPhoto = *photo->imageBufData;
            refThumb = doc().photos[0].thumbnail;
            continue;
        }
        EXPECT_LT(mean_abs_difference(*photo->imageBufData, refPhoto), kSamePhoto);
        EXPECT_LT(mean_abs_difference(doc().photos[0].thumbnail, refThumb), kSamePhoto);
    }
    // The tolerance tells orientations apart: the upright photo against
    // itself mirrored or turned half round is far outside it.
    for (int o : {2, 3, 4}) {
        Bytes moved(refPhoto.size());
        ASSERT_GT(copy_exif_oriented_8bit(o, 600, 450, 3, refPhoto.data(), moved.data()), 0);
        EXPECT_GT(mean_abs_difference(moved, refPhoto), 2 * kSamePhoto) << "orientation " << o;
    }
    // Photos of different orientations belong in one set: all are 600 x 450.
    model.resetImageSelection(nullptr);
    ASSERT_EQ(model.addPhotosWithPath({file(2), file(3), file(5), file(6), file(7)}, nullptr), 5);
    EXPECT_TRUE(alerts.alerts().empty());
    std::vector<int> shown;
    for (const auto& p : doc().photos) {
        shown.push_back(p.orientation);
        EXPECT_LT(mean_abs_difference(p.thumbnail, refThumb), kSamePhoto);
    }
    EXPECT_EQ(shown, (std::vector<int>{2, 3, 5, 6, 7}));
}

TEST_F(RealPhotos, JpegStoredWideWithOrientationSixIsTurnedClockwise)
{
    // 60 x 40, left half white, right half black, tagged orientation 6.
    const tvkit::ScratchDir scratch("tv_app_orient");
    const auto file = scratch.path("wide.jpg").string();
    const int w = 60, h = 40;
    Bytes pixels(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<size_t>(y) * w + x) * 3 + c] = x < w / 2 ? 255 : 0;
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsOut = 8;
    info.resolution = info.yResolution = 72;
    info.orientation = 6;
    ExifRecord exif{};
    exif.words[ExifRecord::kExposureNum] = 1;
    exif.words[ExifRecord::kExposureDen] = 100;
    std::strcpy(exif.model(), "Test camera");
    ASSERT_GT(ZQwritejpg(file.c_str(), 95, &info, w * 3, nullptr, &exif, nullptr, 0, nullptr, 0, nullptr,
                         pixels.data()),
              0);
    ASSERT_EQ(model.addPhotosWithPath({file}, nullptr), 1);
    EXPECT_EQ(doc().photos[0].flip(), 6);
    EXPECT_EQ(doc().description.orientation, 1);
    EXPECT_EQ(doc().description.size.width, 40);
    EXPECT_EQ(doc().description.size.height, 60);
    const auto photo = model.getImageData(file, 1);
    ASSERT_TRUE(photo);
    ASSERT_EQ(photo->wImage, 40);
    ASSERT_EQ(photo->hImage, 60);
    // Clockwise: the left (white) half becomes the top half.
    EXPECT_GT(band_mean(*photo->imageBufData, 40, 3, 0, 25), 240);
    EXPECT_LT(band_mean(*photo->imageBufData, 40, 3, 35, 60), 15);
}

TEST_F(RealPhotos, PsdAndRawFilesList)
{
    TV_REQUIRE_TESTDATA(psd, "psd/credits.psd");
    ASSERT_EQ(model.addPhotosWithPath({psd.string()}, nullptr), 1);
    EXPECT_EQ(doc().thumbnail.width, 180);
    EXPECT_EQ(doc().thumbnail.height, 112);
    model.resetImageSelection(nullptr);
    TV_REQUIRE_TESTDATA(cr2, "raw/canon-eos30d-IMG_5952.CR2");
    ASSERT_EQ(model.addPhotosWithPath({cr2.string()}, nullptr), 1)
        << (alerts.alerts().empty() ? "" : alerts.alerts().back().message);
    EXPECT_EQ(doc().description.size.bits, 16);
    // Developed into sRGB, and labelled so.
    Bytes srgb;
    ASSERT_GT(application_profile(0, &srgb), 0);
    EXPECT_EQ(doc().description.profile, srgb);
    EXPECT_EQ(doc().description.iccLength, static_cast<int32_t>(srgb.size()));
    EXPECT_GT(doc().thumbnail.width, 0);
    model.resetImageSelection(nullptr);
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    ASSERT_EQ(model.addPhotosWithPath({dng.string()}, nullptr), 1)
        << (alerts.alerts().empty() ? "" : alerts.alerts().back().message);
    // Without a preview it is developed at half size, and the thumbnail
    // keeps the shape of the 1734 x 1156 photo.
    EXPECT_EQ(doc().thumbnail.width, 180);
    EXPECT_EQ(doc().thumbnail.height, 120);
}

// Fuzzing proofs of concept and pruned camera files: none can be described,
// so each is refused on its own with the RAW checks' one "Error" alert and
// leaves the set empty. IMG_1361.dng would be "developed" into a black image
// by LibRaw alone (its tiles lie outside the file).
struct OddFileCase {
    const char* file;
    int added;
    const char* alert;  // the checks' first line
    const char* reason; // and why, in words
};

// LibRaw finds no camera format it knows in the fuzzers' files; the DNG's
// tiles lie outside it.
const char* kNotRawText = "The file is not a camera RAW photo that can be read: its contents are of another kind, "
                          "or come from a camera that is not supported.";
const char* kDamagedText = "The file is damaged: its image data ends early or is corrupt.";

void PrintTo(const OddFileCase& c, std::ostream* os) { *os << c.file; }

struct OddFiles : RealPhotos, ::testing::WithParamInterface<OddFileCase> {};

TEST_P(OddFiles, AreRefusedWithTheirAlert)
{
    const OddFileCase& c = GetParam();
    TV_REQUIRE_TESTDATA(odd, std::string("odd-files/") + c.file);
    EXPECT_EQ(model.addPhotosWithPath({odd.string()}, nullptr), c.added);
    EXPECT_TRUE(doc().photos.empty());
    const auto shown = alerts.alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_EQ(shown[0].message, std::string(c.alert) + c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    RealPhotos, OddFiles,
    ::testing::Values(OddFileCase{"issue_857_poc.raf", 0, "Could not read issue_857_poc.raf\r\n", kNotRawText},
                      OddFileCase{"issue_839_poc.rw2", 0, "Could not read issue_839_poc.rw2\r\n", kNotRawText},
                      OddFileCase{"issue_1887_poc.crw", 0, "Could not read issue_1887_poc.crw\r\n", kNotRawText},
                      OddFileCase{"Canon-R6-pruned.CR3", 0, "Could not read Canon-R6-pruned.CR3\r\n", kNotRawText},
                      OddFileCase{"IMG_1361.dng", 0, "Could not read IMG_1361.dng\r\n", kDamagedText}),
    [](const ::testing::TestParamInfo<OddFileCase>& i) {
        std::string name = i.param.file;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

TEST_F(ThumbFixture, PreviewLoadTurnsEachPhotoByItsOwnOrientation)
{
    // A portrait phone photo stored wide (300 x 200) and tagged 6, its left
    // half white: shown upright it is 200 x 300 with the white at the top.
    // Loaded for the preview merge it must come out the same way: a photo
    // loaded unturned would not even have the set's size and would cancel.
    for (const std::string p : {"/p/a.jpg", "/p/b.jpg"}) {
        tvtest::FakePhoto photo = tvtest::jpeg_photo(300, 200, 6);
        photo.pixels = [] {
            PhotoImage image = tvtest::flat_rgb(300, 200, 0);
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 150; ++x)
                    for (int c = 0; c < 3; ++c)
                        image.pixels[(static_cast<size_t>(y) * 300 + x) * 3 + c] = 255;
            return image;
        };
        services.photos[p] = photo;
    }
    ASSERT_EQ(model.addPhotosWithPath({"/p/a.jpg", "/p/b.jpg"}, nullptr), 2);
    ASSERT_EQ(doc().description.size, (ImageShape{200, 300, 3, 8}));
    Bytes profile;
    // No reduction (the preview is as wide as the photo), then a reduction.
    for (const Size preview : {Size{200, 300}, Size{100, 150}}) {
        const auto loaded = model.loadPreviewPhotos(preview, &profile);
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->size(), 2u);
        EXPECT_EQ(doc().working, (ImageShape{preview.width, preview.height, 3, 8}));
        const Bytes& px = *(*loaded)[0].pixels;
        ASSERT_EQ(px.size(), static_cast<size_t>(preview.width) * preview.height * 3);
        EXPECT_EQ(px[0], 255);                                        // top left: white
        EXPECT_EQ(px[(static_cast<size_t>(preview.height) - 1) * preview.width * 3], 0); // bottom left: black
    }
    // Another size than the checks found cancels.
    services.at("/p/b.jpg").pixels = [] { return tvtest::flat_rgb(300, 198); };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(model.loadPreviewPhotos({100, 150}, &profile));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("inconsistent dimensions for loaded images"),
              std::string::npos);
    // The thumbnails keep their own size.
    EXPECT_EQ(doc().thumbnail.height, 120);
}

TEST_F(RealPhotos, PhotosOfAnyOrientationMergeUprightInBothPreviews)
{
    // The orientation samples tagged 6 and 8 (stored 450 x 600) merge, in
    // the combined preview and loaded for the preview merge, into the same
    // upright picture as the untagged photo (within the 20 the separately
    // compressed files differ by; see the test above).
    TV_REQUIRE_TESTDATA(one, "exif-orientation/landscape_1.jpg");
    const auto file = [&](int o) { return (one.parent_path() / ("landscape_" + std::to_string(o) + ".jpg")).string(); };
    Bytes refCombined, refHdrTone;
    for (int o : {1, 6, 8}) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        model.resetImageSelection(nullptr);
        ASSERT_EQ(model.addPhotosWithPath({file(o), file(o)}, nullptr), 2);
        const auto combined = make_combined_preview(model.document(), defaults, 2);
        ASSERT_TRUE(combined);
        EXPECT_EQ(combined->width, 180);
        EXPECT_EQ(combined->height, 135);
        Bytes profile;
        const auto loaded = model.loadPreviewPhotos({300, 225}, &profile);
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->size(), 2u);
        PreviewMerge merge(model.document(), defaults, 2);
        const SharedBytes hdr = merge.mergedHDRimageFrom(*loaded, kAlignNone, false, false, false, true);
        ASSERT_TRUE(hdr);
        EXPECT_EQ(model.document().wPreview, 300);
        EXPECT_EQ(model.document().hPreview, 225);
        const auto toned = enhancer_tone_map_preview(combined_preview_params(300, 225), *hdr, 300, 225, 3);
        ASSERT_TRUE(toned);
        if (o == 1) {
            refCombined = combined->pixels;
            refHdrTone = *toned;
            continue;
        }
        EXPECT_LT(mean_abs_difference(combined->pixels, refCombined), 20);
        EXPECT_LT(mean_abs_difference(*toned, refHdrTone), 20);
    }
}

// Decoding photos into the workflow's 8-bit buffers and the thumbnail pass:
// synthetic bitmap layouts, quarter turns, embedded thumbnails, the RAW
// preview rule, and the real photos of the test data.
#include "app/bitmap_decoder.h"
#include "app/image_selection_model.h"
#include "app/photo_decoding.h"
#include "fake_photo_services.h"

#include "imageio/imageio.h"
#include "kit/testdata.h"
#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <tiffio.h>

using namespace tv;

namespace {

// A w x h bitmap whose pixel (x, y) sample c is 10 x c + x + 30 y (8-bit) or
// its value x 256 + 0xAB (16-bit), with an extra channel of 0xEE (0xEEEE).
std::unique_ptr<BitmapRep> layout(int w, int h, int bits, int spp, BitmapAlpha alpha, int extraAt, size_t padBytes,
                                  int bitsPerPixel = 0)
{
    auto rep = std::make_unique<BitmapRep>();
    rep->width = w;
    rep->height = h;
    rep->bitsPerSample = bits;
    rep->samplesPerPixel = spp;
    // The stride counts the samples stored per pixel, which may exceed spp: the rgbx case passes
    // 32 bits per pixel at 8 bits per sample, so 4 samples are stored while samplesPerPixel stays
    // 3. Zero means that pixels hold exactly spp samples.
    const int stride = bitsPerPixel ? bitsPerPixel / bits : spp;
    rep->bitsPerPixel = stride * bits;
    rep->alpha = alpha;
    rep->bytesPerRow = static_cast<size_t>(w) * stride * (bits / 8) + padBytes;
    // Row padding keeps the value 0x55. A reader that ignored bytesPerRow would take it for
    // pixels: with w 5, RGB and 13 bytes of padding a row is 28 bytes, so byte 15 is padding (85),
    // where row 1 should begin with 30.
    rep->bytes.assign(rep->bytesPerRow * h, 0x55);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int colour = 0;
            for (int s = 0; s < stride; ++s) {
                const bool extra = s == extraAt;
                // The colour counter advances only on colour samples, so colours get the same
                // values wherever the extra channel sits. Pixel (2, 1) of an alpha-first layout is
                // stored as 0xEE, 32, 42, 52, and an alpha-last one as 32, 42, 52, 0xEE.
                const int v8 = extra ? 0xEE : 10 * colour++ + x + 30 * y;
                uint8_t* p = rep->bytes.data() + y * rep->bytesPerRow + (x * stride + s) * (bits / 8);
                if (bits == 8) {
                    *p = static_cast<uint8_t>(v8);
                } else {
                    // The low byte 0xAB is above one half, so a reduction that rounded instead of
                    // cutting off would come out one too high. The largest value, from the extra
                    // channel, is 0xEEAB and still fits 16 bits.
                    const uint16_t v = static_cast<uint16_t>(v8 * 256 + 0xAB);
                    // Copying the bytes stores the sample in the machine's own byte order and
                    // works at any alignment of p.
                    std::memcpy(p, &v, 2);
                }
            }
        }
    return rep;
}

} // namespace

// Every layout must reduce to the same packed pixels, 10 x s + x + 30 y, whatever its depth,
// padding or extra channel. That lets one loop check all cases; only the number of samples per
// pixel differs.
TEST(ReduceBitmap, LayoutsToPackedEightBit)
{
    const struct {
        const char* name;
        int bits, spp;
        // The premultiplied case expects the stored colours unchanged: the extra channel is
        // dropped, and the colours are not divided by it.
        BitmapAlpha alpha;
        int extraAt; // -1 none
        size_t pad;
        // Zero lets layout() derive the pixel size from spp; 32 with three 8-bit samples leaves
        // one unused byte in each pixel.
        int bitsPerPixel;
        int outSpp;
    } cases[] = {
        {"rgb", 8, 3, BitmapAlpha::None, -1, 0, 0, 3},
        {"rgba alpha last", 8, 4, BitmapAlpha::Last, 3, 0, 0, 3},
        {"argb alpha first", 8, 4, BitmapAlpha::First, 0, 0, 0, 3},
        {"premultiplied last", 16, 4, BitmapAlpha::PremultipliedLast, 3, 0, 0, 3},
        {"16-bit rgb high bytes", 16, 3, BitmapAlpha::None, -1, 0, 0, 3},
        {"padded rows", 8, 3, BitmapAlpha::None, -1, 13, 0, 3},
        {"rgbx padded pixels", 8, 3, BitmapAlpha::SkipLast, 3, 0, 32, 3},
        {"grey", 8, 1, BitmapAlpha::None, -1, 0, 0, 1},
        {"grey alpha", 8, 2, BitmapAlpha::Last, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        const int w = 5, h = 4;
        auto rep = layout(w, h, c.bits, c.spp, c.alpha, c.extraAt, c.pad, c.bitsPerPixel);
        const auto photo = reduce_bitmap_to_8bit(*rep, false);
        ASSERT_TRUE(photo) << c.name;
        EXPECT_EQ(photo->sppImage, c.outSpp) << c.name;
        EXPECT_EQ(photo->bpsImage, 8);
        // The size is asserted before the loops index the buffer. It also proves that padding and
        // extra channel are gone: 5 x 4 x 3 = 60 bytes for RGB, 20 for grey.
        ASSERT_EQ(photo->imageBufData->size(), static_cast<size_t>(w * h * c.outSpp)) << c.name;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int s = 0; s < c.outSpp; ++s)
                    ASSERT_EQ((*photo->imageBufData)[(y * w + x) * c.outSpp + s], 10 * s + x + 30 * y)
                        << c.name << " at " << x << "," << y << "," << s;
    }
}

// The three values tell cutting off from rounding: 0x12AB must give 0x12 and not 0x13, and 0x00FF
// must give 0 although it is almost 0x0100.
TEST(ReduceBitmap, SixteenBitSampleKeepsItsHighByte)
{
    auto rep = bitmap_rep_create(1, 1, 16, 3);
    const uint16_t v[3] = {0x12AB, 0xFF00, 0x00FF};
    std::memcpy(rep->bytes.data(), v, 6);
    const auto photo = reduce_bitmap_to_8bit(*rep, false);
    ASSERT_TRUE(photo);
    EXPECT_EQ(*photo->imageBufData, (Bytes{0x12, 0xFF, 0x00}));
}

// Each bitmap starts as a complete 8-bit layout and then gets one property the reduction refuses,
// so a refusal points to that property. A refusal is an empty result.
TEST(ReduceBitmap, RefusedLayouts)
{
    auto oneBit = layout(8, 2, 8, 1, BitmapAlpha::None, -1, 0);
    oneBit->bitsPerSample = 1;
    EXPECT_FALSE(reduce_bitmap_to_8bit(*oneBit, false));
    auto thirtyTwo = layout(2, 2, 8, 3, BitmapAlpha::None, -1, 0);
    thirtyTwo->bitsPerSample = 32;
    EXPECT_FALSE(reduce_bitmap_to_8bit(*thirtyTwo, false));
    // The buffer is complete here, 2 x 2 x 5 = 20 bytes, so it is not a lack of data that gets
    // this layout refused.
    auto fiveSamples = layout(2, 2, 8, 5, BitmapAlpha::None, -1, 0);
    EXPECT_FALSE(reduce_bitmap_to_8bit(*fiveSamples, false));
    auto shortBytes = layout(4, 4, 8, 3, BitmapAlpha::None, -1, 0);
    // A 4 x 4 RGB bitmap needs 48 bytes; 10 do not even fill its first row of 12. The reduction
    // has to compare the buffer with the stated size before it reads.
    shortBytes->bytes.resize(10);
    EXPECT_FALSE(reduce_bitmap_to_8bit(*shortBytes, false));
}

// The first argument selects the direction: 6 turns clockwise, 5 counter-clockwise. Width and
// height are those of the source, so a 3 x 2 input fills a 2 x 3 output of the same number of
// bytes.
TEST(QuarterTurn, ClockwiseAndGreyWithinBounds)
{
    // 3 x 2 RGB, marked top-left corner; clockwise it lands top-right.
    Bytes rgb(3 * 2 * 3, 0);
    rgb[0] = 200;
    Bytes out(rgb.size());
    ASSERT_TRUE(turn_quarter_8bit(6, 3, 2, 3, rgb.data(), out.data()));
    EXPECT_EQ(out[(0 * 2 + 1) * 3], 200); // (x 1, y 0) of the 2 x 3 result
    // A grey photo is turned with a 1-byte stride (no overrun under ASan).
    std::vector<uint8_t> grey{1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> turned(6);
    ASSERT_TRUE(turn_quarter_8bit(6, 3, 2, 1, grey.data(), turned.data()));
    // The source rows are 1 2 3 and 4 5 6. Clockwise, the first column read from the bottom up
    // becomes the first row, 4 1, followed by 5 2 and 6 3.
    EXPECT_EQ(turned, (std::vector<uint8_t>{4, 1, 5, 2, 6, 3}));
    ASSERT_TRUE(turn_quarter_8bit(5, 3, 2, 1, grey.data(), turned.data()));
    // Counter-clockwise, the last column read from the top down becomes the first row, 3 6,
    // followed by 2 5 and 1 4.
    EXPECT_EQ(turned, (std::vector<uint8_t>{3, 6, 2, 5, 1, 4}));
}

namespace {

// Members are constructed in the order they are declared and destroyed in reverse, so services and
// defaults must stay above model, whose constructor is given both.
struct ThumbFixture : ::testing::Test {
    tvtest::FakePhotoServices services;
    MemoryUserDefaults defaults;
    ImageSelectionModel model{services, defaults};
    RecordingAlertSink alerts;
};

// A small JPEG in memory, made with the engine's writer: flat grey, or with
// topWhite its top half white and its bottom half black.
Bytes small_jpeg(int w, int h, bool topWhite = false)
{
    // The scratch directory lives until the function returns, so the file has to be read back into
    // memory before that.
    const tvkit::ScratchDir scratch("tv_app_thumb");
    const auto& dir = scratch.dir();
    const auto file = dir / "t.jpg";
    // The split below goes by bytes, which falls on a row boundary when h is even: 160 x 120 has
    // 57600 bytes, and the first 28800 are exactly 60 rows of 480.
    Bytes pixels(static_cast<size_t>(w) * h * 3, 90);
    if (topWhite)
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = i < pixels.size() / 2 ? 255 : 0;
    ImageFileInfo info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns Bytes.
    EXPECT_GT(write_jpeg_with_blocks(file.c_str(), 90, &info, w * 3, {}, pixels.data()), 0);
    Bytes bytes;
    EXPECT_TRUE(read_whole_file(file.string(), &bytes));
    return bytes;
}

} // namespace

// The expected sizes bring a landscape to 180 wide (600 x 400 times 0.3) and a portrait to 120
// high (400 x 600 times 0.2). A photo already smaller, like 150 x 100, is not enlarged.
TEST_F(ThumbFixture, WorkingSizesOfTheFirstThumbnail)
{
    const struct {
        int w, h;
        int tw, th;
    } cases[] = {{600, 400, 180, 120}, {400, 600, 80, 120}, {150, 100, 150, 100}};
    for (const auto& c : cases) {
        // The same path is used for every case with a new photo behind it, so the list must be
        // empty again for that photo to be the first one, which sets the working size.
        model.resetImageSelection(nullptr);
        model._sourcePath.clear();
        services.photos["/t/a.tif"] = tvtest::tiff_photo(c.w, c.h);
        ASSERT_EQ(model.addPhotosWithPath({"/t/a.tif"}, nullptr), 1);
        EXPECT_EQ(model._wThumbImage, c.tw);
        EXPECT_EQ(model._hThumbImage, c.th);
        EXPECT_EQ(model._sourceThumbnail[0].size(), static_cast<size_t>(c.tw * c.th * 3));
        model._sourcePath.clear();
    }
}

// The stored 160 x 120 thumbnail scaled by 0.75 is 120 x 90, and the quarter turn makes it 90 x
// 120. The photo's own 2:3 proportions would have given 80 x 120, so the size shows where the
// pixels came from.
TEST_F(ThumbFixture, EmbeddedThumbnailOfAnUprightJpegIsResampledThenTurned)
{
    const Bytes jpeg = small_jpeg(160, 120);
    for (const char* p : {"/u/1.jpg", "/u/2.jpg"}) {
        auto photo = tvtest::jpeg_photo(6000, 4000, 6);
        // The ten zero bytes put in front of the JPEG below make this offset true; offset, length,
        // fileBytes and fileSize have to agree, or the embedded thumbnail is not used.
        photo.md.thumbnail_offset = 10;
        photo.md.thumbnail_length = static_cast<int32_t>(jpeg.size());
        photo.fileBytes.assign(10, 0);
        photo.fileBytes.insert(photo.fileBytes.end(), jpeg.begin(), jpeg.end());
        photo.fileSize = static_cast<int64_t>(photo.fileBytes.size());
        photo.decode = nullptr; // the photo itself must not be decoded
        services.photos[p] = photo;
    }
    ASSERT_EQ(model.addPhotosWithPath({"/u/1.jpg", "/u/2.jpg"}, nullptr), 2);
    EXPECT_EQ(services.decodeCalls, 0);
    EXPECT_EQ(model._wThumbImage, 90);
    EXPECT_EQ(model._hThumbImage, 120);
    // The second photo's thumbnail must have the size that the first one set, since the model
    // keeps a single width and height for the whole list.
    EXPECT_EQ(model._sourceThumbnail[1].size(), 90u * 120u * 3u);
}

TEST_F(ThumbFixture, EmbeddedThumbnailFollowsTheJpegOrientation)
{
    // The embedded thumbnail is stored like its photo, here with its stored
    // top half white; shown, that half lands where the orientation says.
    enum Side { Top, Bottom, Left, Right };
    // A clockwise quarter turn (6) takes the stored top to the right, a half turn (3) to the
    // bottom, and swapping rows with columns (5) to the left; mirroring left to right (2) leaves
    // it at the top.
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
        // Multiplying by 4 / 15 is exact in integers for these sizes: 450 gives 120 and 600 gives
        // 160. The embedded thumbnail thus has the proportions of its stored photo.
        const Bytes jpeg = small_jpeg(c.w * 4 / 15, c.h * 4 / 15, true);
        auto photo = tvtest::jpeg_photo(c.w, c.h, c.orientation);
        photo.md.thumbnail_offset = 10;
        photo.md.thumbnail_length = static_cast<int32_t>(jpeg.size());
        photo.fileBytes.assign(10, 0);
        photo.fileBytes.insert(photo.fileBytes.end(), jpeg.begin(), jpeg.end());
        photo.fileSize = static_cast<int64_t>(photo.fileBytes.size());
        photo.decode = nullptr; // the photo itself must not be decoded
        services.photos["/v/1.jpg"] = photo;
        ASSERT_EQ(model.addPhotosWithPath({"/v/1.jpg"}, nullptr), 1);
        EXPECT_EQ(model._wOrigImage, 600);
        EXPECT_EQ(model._hOrigImage, 450);
        // Both sizes are asserted because half() below indexes the thumbnail with a fixed width of
        // 160 and height of 120. Shown upright the embedded thumbnail already is that size, so it
        // is not scaled.
        ASSERT_EQ(model._wThumbImage, 160);
        ASSERT_EQ(model._hThumbImage, 120);
        const Bytes& t = model._sourceThumbnail[0];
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
        // Checking the opposite half as well rules out a thumbnail that is bright all over. The
        // limits 230 and 25 leave room for the JPEG's blurring at the border between 255 and 0.
        const Side dark = c.white == Top ? Bottom : c.white == Bottom ? Top : c.white == Left ? Right : Left;
        EXPECT_GT(half(c.white), 230);
        EXPECT_LT(half(dark), 25);
    }
    EXPECT_EQ(services.decodeCalls, 0);
}

// The stated place ends at 100 + 0x7FFFFF00, which still fits a signed 32-bit number, so it is
// only the comparison with the file size of 5000 that shows it to be wrong. The photo is then
// decoded once for its thumbnail.
TEST_F(ThumbFixture, ThumbnailPlacePastTheFileIsDecodedInstead)
{
    auto photo = tvtest::jpeg_photo(60, 40);
    photo.md.thumbnail_offset = 100;
    photo.md.thumbnail_length = 0x7FFFFF00; // far beyond the file
    photo.fileSize = 5000;
    services.photos["/b/1.jpg"] = photo;
    ASSERT_EQ(model.addPhotosWithPath({"/b/1.jpg"}, nullptr), 1);
    EXPECT_EQ(services.decodeCalls, 1);
}

// The preview is measured by width plus height against the listed photo: 162 + 108 = 270 falls
// short of 800, so the RAW is developed, while 600 + 400 = 1000 is enough.
TEST_F(ThumbFixture, RawPreviewIsUsedOnlyWhenLargeEnough)
{
    auto raw = tvtest::raw_photo(600, 400);
    raw.preview = [] { return tvtest::flat_rgb(162, 108); }; // 270 < 0.8 x 1000
    services.photos["/r/a.CR2"] = raw;
    // The photo is never added to the list here, so the size the preview is compared with has to
    // be set by hand.
    model._wOrigImage = 600;
    model._hOrigImage = 400;
    EXPECT_TRUE(model.getImageData("/r/a.CR2", 1, 0));
    EXPECT_EQ(services.developCalls, 1);
    services.photos["/r/a.CR2"].preview = [] { return tvtest::flat_rgb(600, 400); };
    const auto used = model.getImageData("/r/a.CR2", 1, 0);
    ASSERT_TRUE(used);
    // The count is still 1 from the first call, which shows that the second image came from the
    // preview.
    EXPECT_EQ(services.developCalls, 1);
    EXPECT_EQ(used->wImage, 600);
}

// The unreadable second photo ends the pass: the result is 1, and the readable third photo is not
// listed either. Path, metadata and flip are separate lists matched by index, so none may keep an
// entry for a photo that was dropped.
TEST_F(ThumbFixture, PassEndingEarlyKeepsRecordsInStepWithTheList)
{
    services.photos["/e/1.tif"] = tvtest::tiff_photo(60, 40);
    services.photos["/e/2.tif"] = tvtest::tiff_photo(60, 40);
    services.photos["/e/2.tif"].decode = nullptr; // cannot be read
    services.photos["/e/3.tif"] = tvtest::tiff_photo(60, 40);
    ASSERT_EQ(model.addPhotosWithPath({"/e/1.tif", "/e/2.tif", "/e/3.tif"}, nullptr), 1);
    EXPECT_EQ(model._sourcePath.size(), 1u);
    EXPECT_EQ(model._sourceMetadata.size(), 1u);
    EXPECT_EQ(model._sourceFlip.size(), 1u);
}

TEST_F(ThumbFixture, FiveLimitAndFrozenList)
{
    for (int i = 0; i < 7; ++i)
        services.photos["/l/" + std::to_string(i) + ".tif"] = tvtest::tiff_photo(60, 40);
    ASSERT_EQ(model.addPhotosWithPath({"/l/0.tif", "/l/1.tif", "/l/2.tif"}, nullptr), 3);
    // With three photos listed, two of these three fit. The surplus is cut from the end, so 4.tif
    // becomes the last entry, and the user gets an "Information" alert; adding to a full list
    // gives "Error" instead.
    EXPECT_EQ(model.addPhotosWithPath({"/l/3.tif", "/l/4.tif", "/l/5.tif"}, nullptr), 2);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Information");
    EXPECT_EQ(model._sourcePath.back(), "/l/4.tif");
    EXPECT_EQ(model.addPhotosWithPath({"/l/6.tif"}, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(alerts.alerts()[1].title, "Error");
    EXPECT_EQ(alerts.alerts()[1].message, "Tonalvista Simplexa can merge a maximum of 5 photos per bracketed set.");
    // While the set is processed nothing changes it.
    model.resetImageSelection(nullptr);
    // The list was emptied just before, so the 0 below comes from the frozen state and not from
    // the limit of five.
    model.handleStateStep1Buttons(false);
    EXPECT_EQ(model.addPhotosWithPath({"/l/0.tif"}, nullptr), 0);
    EXPECT_TRUE(model._sourcePath.empty());
}

// --- real photos --------------------------------------------------------------

namespace {

struct RealPhotos : ::testing::Test {
    EnginePhotoServices services;
    MemoryUserDefaults defaults;
    ImageSelectionModel model{services, defaults};
    RecordingAlertSink alerts;
};

// Mean of the first sample over a thumbnail's rows [r0, r1).
double band_mean(const Bytes& t, int w, int spp, int r0, int r1)
{
    // The range needs r1 above r0, since the sum is divided by the number of pixels in those rows.
    double sum = 0;
    for (int y = r0; y < r1; ++y)
        for (int x = 0; x < w; ++x)
            sum += t[(static_cast<size_t>(y) * w + x) * spp];
    return sum / ((r1 - r0) * w);
}

} // namespace

TEST_F(RealPhotos, BracketsListWithThumbnails)
{
    TV_REQUIRE_TESTDATA(dir, "brackets/sony-rx100m6-autobracket/DSC08196.JPG");
    std::vector<std::string> paths;
    for (const char* n : {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"})
        paths.push_back((dir.parent_path() / n).string());
    // The macro's path names the first photo itself, so its parent folder supplies the other four.
    // Adding them in one call must raise no alert, and their thumbnails must all share the model's
    // one thumbnail size.
    ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), 5);
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_EQ(model._wOrigImage, 200);
    EXPECT_EQ(model._hOrigImage, 113);
    EXPECT_EQ(model._exifFound, 1);
    EXPECT_EQ(model._sourceThumbnail.size(), 5u);
    for (const auto& t : model._sourceThumbnail)
        EXPECT_EQ(t.size(), static_cast<size_t>(model._wThumbImage * model._hThumbImage * model._sppThumbImage));
}

namespace {

// Mean absolute difference of two equally long 8-bit buffers.
double mean_abs_difference(const Bytes& a, const Bytes& b)
{
    EXPECT_EQ(a.size(), b.size());
    // Buffers that cannot be compared give a huge difference, so a caller's "less than" check
    // fails. Testing for empty also avoids dividing zero by zero.
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(a.size());
}

} // namespace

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
    // The limit lies between the two measured ranges: above the 14.6 that differently compressed
    // copies reach, and well below the 50 at which a wrong orientation starts.
    const double kSamePhoto = 20;
    Bytes refPhoto, refThumb;
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        model.resetImageSelection(nullptr);
        ASSERT_EQ(model.addPhotosWithPath({file(o)}, nullptr), 1);
        EXPECT_EQ(model._wOrigImage, 600);
        EXPECT_EQ(model._hOrigImage, 450);
        EXPECT_EQ(model._orientation, 1); // the saved file must not be turned again
        // Only the plain quarter turns are kept as a flip: 6 for clockwise, 5 for
        // counter-clockwise. Mirrored and half-turned photos have flip 0 and are described by
        // _sourceOrientation alone, where an upright photo is recorded as 0, not 1.
        EXPECT_EQ(model._flip, o == 6 ? 6 : o == 8 ? 5 : 0);
        EXPECT_EQ(model._sourceOrientation, std::vector<int>{o == 1 ? 0 : o});
        EXPECT_EQ(model._wThumbImage, 180);
        EXPECT_EQ(model._hThumbImage, 135);
        // Flip and orientation are both handed on, because for tags 2, 3, 4, 5 and 7 the flip is 0
        // and says nothing about how to bring the photo upright.
        const auto photo = model.getImageData(file(o), 1, model._sourceFlip[0], model._sourceOrientation[0]);
        ASSERT_TRUE(photo);
        ASSERT_EQ(photo->wImage, 600);
        ASSERT_EQ(photo->hImage, 450);
        // Orientation 1 has to come first in the loop: its photo and thumbnail are the reference
        // for the seven that follow.
        if (o == 1) {
            refPhoto = *photo->imageBufData;
            refThumb = model._sourceThumbnail[0];
            continue;
        }
        EXPECT_LT(mean_abs_difference(*photo->imageBufData, refPhoto), kSamePhoto);
        EXPECT_LT(mean_abs_difference(model._sourceThumbnail[0], refThumb), kSamePhoto);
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
    EXPECT_EQ(model._sourceOrientation, (std::vector<int>{2, 3, 5, 6, 7}));
    for (const auto& t : model._sourceThumbnail)
        EXPECT_LT(mean_abs_difference(t, refThumb), kSamePhoto);
}

TEST_F(RealPhotos, JpegStoredWideWithOrientationSixIsTurnedClockwise)
{
    // 60 x 40, left half white, right half black, tagged orientation 6.
    const tvkit::ScratchDir scratch("tv_app_orient");
    const auto& dir = scratch.dir();
    const auto file = (dir / "wide.jpg").string();
    const int w = 60, h = 40;
    Bytes pixels(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<size_t>(y) * w + x) * 3 + c] = x < w / 2 ? 255 : 0;
    ImageFileInfo info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsOut = 8;
    info.resolutionOrRowLength = info.yResolution = 72;
    info.orientation = 6;
    ExifRecord exif{};
    exif.words[ExifRecord::kExposureNum] = 1;
    exif.words[ExifRecord::kExposureDen] = 100;
    std::strcpy(exif.model(), "Test camera");
    ASSERT_GT(ZQwritejpg(file.c_str(), 95, &info, w * 3, nullptr, &exif, nullptr, 0, nullptr, 0, nullptr,
                         pixels.data()),
              0);
    ASSERT_EQ(model.addPhotosWithPath({file}, nullptr), 1);
    EXPECT_EQ(model._flip, 6);
    EXPECT_EQ(model._orientation, 1);
    // The original size is recorded as shown, not as stored: 60 x 40 becomes 40 x 60 through the
    // quarter turn.
    EXPECT_EQ(model._wOrigImage, 40);
    EXPECT_EQ(model._hOrigImage, 60);
    const auto photo = model.getImageData(file, 1, model._sourceFlip[0]);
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
    EXPECT_EQ(model._wThumbImage, 180);
    EXPECT_EQ(model._hThumbImage, 112);
    // Each file needs an empty list, so that it is the first of its set and the sizes read from
    // the model are its own.
    model.resetImageSelection(nullptr);
    TV_REQUIRE_TESTDATA(cr2, "raw/canon-eos30d-IMG_5952.CR2");
    ASSERT_EQ(model.addPhotosWithPath({cr2.string()}, nullptr), 1) << (alerts.alerts().empty() ? "" : alerts.alerts().back().message);
    EXPECT_EQ(model._bpsOrigImage, 16);
    EXPECT_EQ(model._iccLength, 560);
    EXPECT_GT(model._wThumbImage, 0);
    model.resetImageSelection(nullptr);
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    ASSERT_EQ(model.addPhotosWithPath({dng.string()}, nullptr), 1) << (alerts.alerts().empty() ? "" : alerts.alerts().back().message);
    EXPECT_GT(model._wThumbImage, 0);
}

// Damaged and pruned camera files: each is refused on its own with one
// "Could not read" alert and leaves the set empty. IMG_1361.dng would be
// "developed" into a black image by LibRaw alone (its tiles lie outside the
// file).
struct OddFileCase {
    const char* file;
    int added;
    // This is the complete message, compared exactly, including the closing line break.
    const char* alert;
};

// gtest finds this function by the argument's type and names the file in a failure message instead
// of dumping the struct's bytes.
void PrintTo(const OddFileCase& c, std::ostream* os) { *os << c.file; }

// RealPhotos already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
struct OddFiles : RealPhotos, ::testing::WithParamInterface<OddFileCase> {};

TEST_P(OddFiles, AreRefusedWithoutCrashing)
{
    const OddFileCase& c = GetParam();
    TV_REQUIRE_TESTDATA(odd, std::string("odd-files/") + c.file);
    EXPECT_EQ(model.addPhotosWithPath({odd.string()}, nullptr), c.added);
    EXPECT_TRUE(model._sourcePath.empty());
    const auto shown = alerts.alerts();
    // The count is asserted because the next line reads the first alert.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, c.alert);
}

INSTANTIATE_TEST_SUITE_P(
    RealPhotos, OddFiles,
    ::testing::Values(OddFileCase{"issue_857_poc.raf", 0, "Could not read issue_857_poc.raf\r\n"},
                      OddFileCase{"issue_839_poc.rw2", 0, "Could not read issue_839_poc.rw2\r\n"},
                      OddFileCase{"issue_1887_poc.crw", 0, "Could not read issue_1887_poc.crw\r\n"},
                      OddFileCase{"Canon-R6-pruned.CR3", 0, "Could not read Canon-R6-pruned.CR3\r\n"},
                      OddFileCase{"IMG_1361.dng", 0, "Could not read IMG_1361.dng\r\n"}),
    [](const ::testing::TestParamInfo<OddFileCase>& i) {
        std::string name = i.param.file;
        // gtest accepts only letters, digits and underscores in a test name, so
        // Canon-R6-pruned.CR3 becomes Canon_R6_pruned_CR3. The cast is needed because isalnum is
        // undefined for negative char values.
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

// --- our TIFF decoder against files libtiff writes ------------------------------

namespace {

std::string write_tiff(const std::filesystem::path& file, int w, int h, int spp, int bits, int photometric,
                       bool alpha)
{
    TIFF* t = TIFFOpen(file.c_str(), "w");
    EXPECT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (alpha) {
        // A fourth sample in an RGB file has no stated meaning unless this tag declares it as
        // alpha that is not multiplied into the colours.
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // libtiff computes the row length from the tags set above, so they must come first. A 1-bit
    // row of 16 pixels takes 2 bytes, a 16-bit RGB row of 4 pixels 24.
    const tmsize_t row = TIFFScanlineSize(t);
    std::vector<uint8_t> line(static_cast<size_t>(row));
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < line.size(); ++i)
            line[i] = static_cast<uint8_t>(i + 7 * y);
        if (bits == 16)
            for (size_t i = 0; i + 1 < line.size(); i += 2) {
                // Sample n of row y gets the high byte n + 7 y and the low byte 0xAB, the 8-bit
                // pattern moved up, so after reduction the same formula applies per sample.
                const uint16_t v = static_cast<uint16_t>(((i / 2 + 7 * y) & 0xFF) << 8 | 0xAB);
                std::memcpy(&line[i], &v, 2);
            }
        TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y), 0);
    }
    // Closing writes out the rest of the file, including its directory of tags, so the path is
    // returned only after it.
    TIFFClose(t);
    return file.string();
}

} // namespace

TEST(TiffDecoder, LayoutsItReadsAndOnesItRefuses)
{
    const tvkit::ScratchDir scratch("tv_app_tiff");
    const auto& dir = scratch.dir();
    // RGBA 8-bit: alpha last, dropped by the reduction.
    auto rgba = decode_tiff_bitmap(write_tiff(dir / "rgba.tif", 4, 3, 4, 8, PHOTOMETRIC_RGB, true));
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->alpha, BitmapAlpha::Last);
    const auto reduced = reduce_bitmap_to_8bit(*rgba, false);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->sppImage, 3);
    // With alpha dropped, index 3 of the result is the first sample of pixel 1. Had alpha been
    // kept, the value here would be 3, the alpha of pixel 0.
    EXPECT_EQ((*reduced->imageBufData)[3], 4); // pixel 1 starts at file byte 4
    // 16-bit RGB: each sample keeps its high byte.
    auto deep = decode_tiff_bitmap(write_tiff(dir / "rgb16.tif", 4, 2, 3, 16, PHOTOMETRIC_RGB, false));
    ASSERT_TRUE(deep);
    const auto deep8 = reduce_bitmap_to_8bit(*deep, false);
    ASSERT_TRUE(deep8);
    EXPECT_EQ((*deep8->imageBufData)[5], 5);
    // A reduced row has 4 x 3 = 12 bytes, so this is sample 1 of row 1, written as 1 + 7 = 8.
    EXPECT_EQ((*deep8->imageBufData)[12 + 1], (1 + 7) & 0xFF);
    // CMYK and 1-bit files are refused, never read as RGB.
    EXPECT_FALSE(decode_tiff_bitmap(write_tiff(dir / "cmyk.tif", 4, 2, 4, 8, PHOTOMETRIC_SEPARATED, false)));
    EXPECT_FALSE(decode_tiff_bitmap(write_tiff(dir / "bw.tif", 16, 2, 1, 1, PHOTOMETRIC_MINISBLACK, false)));
    EXPECT_FALSE(decode_tiff_bitmap((dir / "missing.tif").string()));
}

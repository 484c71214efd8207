// TIFF, PSD, JPEG and DNG photos through Step 1 with the engine's own photo
// services, as a user adds them and presses Next: a file whose header
// declares more pixels than it holds, or a JPEG whose scans repeat, is
// refused when it is added, with its name and why; tiled and grey TIFFs are
// listed and load for the preview merge as RGB, as their description says; a
// grey JPEG is not mixed with colour ones, while a grey TIFF among colour
// ones is merged as colour; a grey photo is held at one sample a pixel until
// it is reduced.
#include "app/common/exposure_report.h"
#include "app/shell/image_selection_model.h"
#include "bracket_files.h"

#include "kit/kit.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

const char* kDamaged = "The file is damaged: its image data ends early or is corrupt.";
const char* kUnsupported = "The file holds a kind of image that cannot be read, such as CMYK or indexed colours.";

struct EngineStep1 : ::testing::Test {
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_tiff_psd_sources"};
};

} // namespace

namespace {

struct DeclaredCase {
    tvkit::DeclaredFile file;
    const char* reason;
};

void PrintTo(const DeclaredCase& c, std::ostream* os) { *os << c.file.name; }

struct DeclaringMore : EngineStep1, ::testing::WithParamInterface<DeclaredCase> {};

} // namespace

TEST_P(DeclaringMore, FileIsRefusedWhenAddedWithItsNameAndWhy)
{
    tvkit::DeclaredFile f = GetParam().file;
    // Step 1 takes large documents under ".psd" (the header says PSB).
    if (f.psb)
        f.name = "large_document.psd";
    const std::string path = tvkit::write_declared(scratch, f);
    EXPECT_EQ(model.addPhotosWithPath({path}, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    const std::string message = alerts.alerts().back().message;
    EXPECT_NE(message.find(f.name), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
    EXPECT_TRUE(model.document().photos.empty());
}

// The JPEGs are refused as they are described; an arithmetic-coded one
// beyond the bound its coder is held to is a kind the program does not
// read rather than a damaged file.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaringMore,
    ::testing::Values(DeclaredCase{tvkit::kReportedDeclaredFiles[0], kDamaged},
                      DeclaredCase{tvkit::kReportedDeclaredFiles[1], kDamaged},
                      DeclaredCase{tvkit::kReportedDeclaredFiles[2], kDamaged},
                      DeclaredCase{tvkit::kReportedDeclaredFiles[3], kDamaged},
                      // Its strips all point at the same 6 KB, which decode whole.
                      DeclaredCase{tvkit::kSharingDeclaredTiffs[1], kDamaged},
                      // 20000 x 20000 in DNG strips or tiles that share a few KB.
                      DeclaredCase{tvkit::kSharingDeclaredDngs[0], kDamaged},
                      DeclaredCase{tvkit::kSharingDeclaredDngs[5], kDamaged},
                      // A DNG of random tiles, and a Nikon raw holding 4 KB.
                      DeclaredCase{tvkit::kDeclaredRawFiles[0], kDamaged},
                      DeclaredCase{tvkit::kDeclaredRawFiles[1], kDamaged},
                      DeclaredCase{tvkit::kDeclaredJpegFiles[0], kDamaged},
                      DeclaredCase{tvkit::kDeclaredJpegFiles[1], kDamaged},
                      DeclaredCase{tvkit::kDeclaredJpegFiles[2], kUnsupported}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

TEST_F(EngineStep1, JpegWhoseScansRepeatIsRefusedAsDamagedWhenAdded)
{
    // Its last scan repeated: three times, which the list's decode finds,
    // and past the most scans a JPEG may have, which its description finds.
    const std::vector<uint8_t> photo = tvkit::encode_jpeg({512, 512, 1, tvkit::kJpegProgressive, 0, true});
    for (const int repeats : {3, kMaxJpegScans}) {
        SCOPED_TRACE(repeats);
        const std::string name = "repeated_" + std::to_string(repeats) + ".jpg";
        const std::string path = scratch.write(name, tvkit::repeat_last_scan(photo, repeats));
        EXPECT_EQ(model.addPhotosWithPath({path}, nullptr), 0);
        ASSERT_FALSE(alerts.alerts().empty());
        const std::string message = alerts.alerts().back().message;
        EXPECT_NE(message.find(name), std::string::npos) << message;
        EXPECT_NE(message.find(kDamaged), std::string::npos) << message;
    }
    EXPECT_EQ(alerts.alerts().size(), 2u);
    EXPECT_TRUE(model.document().photos.empty());
}

namespace {

struct SourceCase {
    const char* name;
    int samples;  // as stored: 1 grey, 3 RGB
    int bits;
    int tileSide; // 0: strips
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

struct TiffBracket : EngineStep1, ::testing::WithParamInterface<SourceCase> {};

} // namespace

TEST_P(TiffBracket, IsListedAndLoadsForThePreviewMergeAsRgb)
{
    const SourceCase& c = GetParam();
    const int w = 96, h = 64;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const auto photos = tvkit::render_bracket(scene, tvkit::exposures_ev(2, 2.0f), {});
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> shown; // the 8-bit RGB each photo must load as
    for (size_t i = 0; i < photos.size(); ++i) {
        const std::vector<uint8_t>& rgb = photos[i].bytes;
        std::vector<uint8_t> stored, expected;
        for (size_t p = 0; p < rgb.size(); p += 3) {
            const uint8_t g = rgb[p + 1];
            for (int s = 0; s < c.samples; ++s) {
                const uint8_t v = c.samples == 1 ? g : rgb[p + static_cast<size_t>(s)];
                if (c.bits == 16) {
                    const uint16_t v16 = static_cast<uint16_t>(v * 257);
                    const auto* b = reinterpret_cast<const uint8_t*>(&v16);
                    stored.insert(stored.end(), b, b + 2);
                } else {
                    stored.push_back(v);
                }
            }
            for (int s = 0; s < 3; ++s)
                expected.push_back(c.samples == 1 ? g : rgb[p + static_cast<size_t>(s)]);
        }
        paths.push_back(tvkit::write_tiff_photo(scratch, "photo_" + std::to_string(i) + ".tif",
                                                {w, h, c.samples, c.bits, c.tileSide, false, 1}, stored));
        shown.push_back(std::move(expected));
    }
    ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), 2);
    EXPECT_TRUE(alerts.alerts().empty());
    // Next: the photos load at the set's size as the RGB the checks took
    // them for.
    PhotoFailure failed;
    Bytes profile;
    const auto loaded = model.loadPreviewPhotos(Size{w, h}, &profile, &failed);
    ASSERT_TRUE(loaded) << failed.path;
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ(model.document().working.samples, 3);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(*(*loaded)[i].pixels, shown[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, TiffBracket,
                         ::testing::Values(SourceCase{"rgb16_tiles_of_16", 3, 16, 16},
                                           SourceCase{"grey8_strips", 1, 8, 0},
                                           SourceCase{"grey16_strips", 1, 16, 0}),
                         [](const ::testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

// A grey photo among colour ones. JPEGs are compared by the channels they
// store: one grey JPEG with colour ones is refused when added, in one batch
// or in a later one, either way round, and the alert names the photos of the
// kind fewer photos are of (the set's first photo's kind on a tie) and says
// what to do. A TIFF counts as RGB whatever it stores: a grey TIFF among
// colour ones is listed, loads with its grey in each channel and is merged
// with them as colour.
TEST_F(EngineStep1, GreyAndColourJpegsAreRefusedTogether)
{
    const std::string kChannels = "Images do not have the same number of channels\r\n";
    const std::string kGrey = "grey (one channel)", kColour = "in colour (three channels)";
    const std::string kAdd = "\r\n\r\nAdd photos of one kind only: all in colour, or all grey.";
    const std::string kReset = "\r\n\r\nReset the list, then add photos of one kind only: all in colour, or all grey.";
    const std::vector<std::string> colour = tvtest::write_bracket_jpegs(scratch, "colour", 96, 64, 2).paths;
    const std::vector<std::string> grey = tvtest::write_grey_bracket(scratch, "grey", 96, 64, 1, tvtest::GreyFile::Jpeg);
    const std::string greyOnly =
        kChannels + "grey_0.jpg is " + kGrey + ". The other photos are " + kColour + "." + kAdd;
    const auto lastMessage = [&] { return alerts.alerts().empty() ? std::string() : alerts.alerts().back().message; };

    EXPECT_EQ(model.addPhotosWithPath({colour[0], grey[0], colour[1]}, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(lastMessage(), greyOnly);
    EXPECT_EQ(model.addPhotosWithPath(colour, nullptr), 2);
    EXPECT_EQ(model.addPhotosWithPath(grey, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(lastMessage(), greyOnly);
    // One of each: the listed grey photo's kind stands, the colour one is
    // named.
    model.resetImageSelection(nullptr);
    EXPECT_EQ(model.addPhotosWithPath(grey, nullptr), 1);
    EXPECT_EQ(model.addPhotosWithPath({colour[0]}, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 3u);
    EXPECT_EQ(lastMessage(), kChannels + "colour_0.jpg is " + kColour + ". The other photo is " + kGrey + "." + kAdd);
    // Two colour photos added to one listed grey photo: the listed one is
    // named, and it goes only with the list.
    EXPECT_EQ(model.addPhotosWithPath(colour, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 4u);
    EXPECT_EQ(lastMessage(), kChannels + "grey_0.jpg is " + kGrey + ". The other photos are " + kColour + "." + kReset);
    EXPECT_EQ(model.document().photos.size(), 1u);
}

TEST_F(EngineStep1, GreyTiffAmongColourTiffsIsMergedAsColour)
{
    const int w = 96, h = 64;
    const auto photos = tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(3, 2.0f), {});
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> shown; // the 8-bit RGB each photo must load as
    for (size_t i = 0; i < photos.size(); ++i) {
        const std::vector<uint8_t>& rgb = photos[i].bytes;
        const bool grey = i == 1;
        std::vector<uint8_t> stored, expected;
        for (size_t p = 0; p < rgb.size(); p += 3) {
            if (grey)
                stored.push_back(rgb[p + 1]);
            for (size_t s = 0; s < 3; ++s) {
                if (!grey)
                    stored.push_back(rgb[p + s]);
                expected.push_back(grey ? rgb[p + 1] : rgb[p + s]);
            }
        }
        paths.push_back(tvkit::write_tiff_photo(scratch, "photo_" + std::to_string(i) + ".tif",
                                                {w, h, grey ? 1 : 3, 8, 0, false, 1}, stored));
        shown.push_back(std::move(expected));
    }
    ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), 3);
    EXPECT_TRUE(alerts.alerts().empty());
    const auto loaded = model.loadPreviewPhotos(Size{w, h}, nullptr);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(*(*loaded)[i].pixels, shown[i]) << i;
    PreviewMerge merge(model.document(), defaults, 2);
    const SharedBytes hdr = merge.mergedHDRimageFrom(*loaded, kAlignNone, false, false, false, true);
    ASSERT_TRUE(hdr);
    ASSERT_EQ(hdr->size(), size_t(w) * h * 4);
    // Colour: the red and blue mantissas of the rows (RgbePlanarRows) are
    // not the green ones.
    size_t coloured = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = hdr->data() + size_t(y) * w * 4;
        for (int x = 0; x < w; ++x)
            coloured += row[x] != row[w + x] || row[2 * w + x] != row[w + x];
    }
    EXPECT_GT(coloured, size_t(w) * h / 2);
}

// A grey photo is held at one sample a pixel until it is reduced: the list's
// thumbnail and the preview merge's photo are spread to three from the
// reduction, never from the whole photo (a 30000 x 30000 grey JPEG held at
// three samples cost 2.7 GB for its 900 MB), and they are byte for byte
// what reducing the photo decoded as RGB gives. The engine's services
// record what each decode handed back.
namespace {

struct RecordingServices : EnginePhotoServices {
    std::mutex mutex;
    std::vector<PhotoImage> handed; // every thumbnail and decode, as returned

    int thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation, PhotoGrey grey,
                  PhotoImage* out) override
    {
        return record(EnginePhotoServices::thumbnail(path, d, orientation, grey, out), *out);
    }
    int decode(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose, int32_t orientation,
               PhotoGrey grey, PhotoImage* out) override
    {
        return record(EnginePhotoServices::decode(path, d, purpose, orientation, grey, out), *out);
    }
    int record(int code, const PhotoImage& image)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(image);
        return code;
    }
};

struct GreyKindCase {
    const char* name;
    tvtest::GreyFile kind;
};

void PrintTo(const GreyKindCase& c, std::ostream* os) { *os << c.name; }

struct GreyHeldAsStored : ::testing::TestWithParam<GreyKindCase> {
    MemoryUserDefaults defaults;
    RecordingServices services;
    ImageSelectionModel model{services, defaults};
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_grey_held"};
};

} // namespace

TEST_P(GreyHeldAsStored, UntilReducedAndSpreadToWhatTheRgbDecodeGives)
{
    constexpr int w = 96, h = 64, pw = 40, ph = 26;
    const std::vector<std::string> paths = tvtest::write_grey_bracket(scratch, "grey", w, h, 2, GetParam().kind);
    ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), 2);
    EXPECT_TRUE(alerts.alerts().empty());
    const ImageShape thumb = model.document().thumbnail;
    EXPECT_EQ(thumb.samples, 3);
    for (size_t i = 0; i < paths.size(); ++i) {
        const SourcePhoto& p = model.document().photos[i];
        PhotoImage rgb;
        ASSERT_EQ(decode_photo(p.path, p.description, PhotoPurpose::Thumbnail, p.orientation, &rgb), 1);
        ASSERT_EQ(rgb.samples, 3);
        Bytes expected;
        ASSERT_EQ(photo_fit_thumbnail(rgb, thumb.width, thumb.height, &expected), 1);
        EXPECT_EQ(p.thumbnail, expected) << i;
        const LuminanceHistogram histogram =
            luminance_histogram(rgb.pixels.data(), rgb.pixels.size(), rgb.width, rgb.height, 3);
        EXPECT_EQ(p.histogram.bins, histogram.bins) << i;
    }
    const size_t listed = services.handed.size();
    ASSERT_EQ(listed, paths.size());
    const auto loaded = model.loadPreviewPhotos(Size{pw, ph}, nullptr);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), paths.size());
    EXPECT_EQ(model.document().working.samples, 3);
    for (size_t i = 0; i < paths.size(); ++i) {
        const SourcePhoto& p = model.document().photos[i];
        PhotoImage rgb;
        ASSERT_EQ(decode_photo(p.path, p.description, PhotoPurpose::Preview, p.orientation, &rgb), 1);
        Bytes expected(size_t(pw) * ph * 3);
        ASSERT_GT(resample_area(w, h, w * 3, pw, ph, pw * 3, 3, 8, rgb.pixels.data(), expected.data()), 0);
        EXPECT_EQ(*(*loaded)[i].pixels, expected) << i;
    }
    // Every photo the two passes decoded, at full size (a TIFF has no
    // embedded thumbnail; a JPEG's thumbnail decode is reduced), came back
    // at one sample a pixel.
    ASSERT_EQ(services.handed.size(), 2 * paths.size());
    for (const PhotoImage& image : services.handed) {
        EXPECT_EQ(image.samples, 1);
        EXPECT_TRUE(image.greyAsStored);
        EXPECT_EQ(image.pixels.size(), size_t(image.width) * image.height);
    }
    EXPECT_EQ(services.handed[listed].width, w);
}

INSTANTIATE_TEST_SUITE_P(Cases, GreyHeldAsStored,
                         ::testing::Values(GreyKindCase{"jpeg", tvtest::GreyFile::Jpeg},
                                           GreyKindCase{"tiff8", tvtest::GreyFile::Tiff8},
                                           GreyKindCase{"tiff16", tvtest::GreyFile::Tiff16}),
                         [](const ::testing::TestParamInfo<GreyKindCase>& i) { return std::string(i.param.name); });

// Valid photos of every kind, one to nine pixels thick, are refused when
// added, with their size and the smallest that is taken; ten pixels thick
// they are listed, with a thumbnail one pixel thick where the list's 180 x
// 120 would leave less.
namespace {

struct ThinCase {
    const char* name;
    tvkit::DeclaredFormat format;
    int width, height;
    int thumbW, thumbH; // 0: refused
};

void PrintTo(const ThinCase& c, std::ostream* os) { *os << c.name; }

struct ThinPhoto : EngineStep1, ::testing::WithParamInterface<ThinCase> {
    std::string write(const ThinCase& c) const
    {
        const size_t bytes = static_cast<size_t>(c.width) * c.height * 3;
        switch (c.format) {
        case tvkit::DeclaredFormat::Tiff: {
            std::vector<uint8_t> samples(bytes);
            for (size_t i = 0; i < bytes; ++i)
                samples[i] = static_cast<uint8_t>(i / 3 % 251);
            return tvkit::write_tiff_photo(scratch, c.name, {c.width, c.height, 3, 8, 0, false, 1}, samples);
        }
        case tvkit::DeclaredFormat::Jpeg:
            return scratch.write(c.name, tvkit::encode_jpeg({c.width, c.height}));
        case tvkit::DeclaredFormat::Psd:
            return tvkit::write_declared(scratch, {c.name, c.format, static_cast<uint32_t>(c.width),
                                                   static_cast<uint32_t>(c.height), 0, bytes});
        case tvkit::DeclaredFormat::Dng: // not among the thin cases
        case tvkit::DeclaredFormat::NikonRaw:
        case tvkit::DeclaredFormat::KodakRaw:
            break;
        }
        return {};
    }
};

} // namespace

TEST_P(ThinPhoto, IsRefusedWithItsSizeOrListedWithAThumbnail)
{
    const ThinCase& c = GetParam();
    const std::string path = write(c);
    if (c.thumbW == 0) {
        EXPECT_EQ(model.addPhotosWithPath({path}, nullptr), 0);
        ASSERT_EQ(alerts.alerts().size(), 1u);
        EXPECT_EQ(alerts.alerts()[0].title, "Error");
        EXPECT_EQ(alerts.alerts()[0].message, "Could not add " + std::string(c.name) + "\r\nThe photo is " +
                                                  std::to_string(c.width) + " x " + std::to_string(c.height) +
                                                  " pixels: each side must be at least 10 pixels.");
        EXPECT_TRUE(model.document().photos.empty());
        return;
    }
    ASSERT_EQ(model.addPhotosWithPath({path}, nullptr), 1);
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_EQ(model.document().thumbnail.width, c.thumbW);
    EXPECT_EQ(model.document().thumbnail.height, c.thumbH);
    EXPECT_EQ(model.document().photos[0].thumbnail.size(), static_cast<size_t>(c.thumbW) * c.thumbH * 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThinPhoto,
    ::testing::Values(ThinCase{"line_1x30000.tif", tvkit::DeclaredFormat::Tiff, 1, 30000, 0, 0},
                      ThinCase{"line_1x30000.jpg", tvkit::DeclaredFormat::Jpeg, 1, 30000, 0, 0},
                      ThinCase{"line_1x30000.psd", tvkit::DeclaredFormat::Psd, 1, 30000, 0, 0},
                      ThinCase{"row_30000x1.tif", tvkit::DeclaredFormat::Tiff, 30000, 1, 0, 0},
                      ThinCase{"short_1x180.jpg", tvkit::DeclaredFormat::Jpeg, 1, 180, 0, 0},
                      ThinCase{"strip_2x3000.psd", tvkit::DeclaredFormat::Psd, 2, 3000, 0, 0},
                      ThinCase{"strip_9x1000.jpg", tvkit::DeclaredFormat::Jpeg, 9, 1000, 0, 0},
                      ThinCase{"strip_1000x9.tif", tvkit::DeclaredFormat::Tiff, 1000, 9, 0, 0},
                      ThinCase{"strip_10x1000.tif", tvkit::DeclaredFormat::Tiff, 10, 1000, 1, 120},
                      ThinCase{"strip_10x1000.jpg", tvkit::DeclaredFormat::Jpeg, 10, 1000, 1, 120},
                      ThinCase{"strip_10x30000.psd", tvkit::DeclaredFormat::Psd, 10, 30000, 1, 120},
                      ThinCase{"strip_30000x10.jpg", tvkit::DeclaredFormat::Jpeg, 30000, 10, 180, 1}),
    [](const ::testing::TestParamInfo<ThinCase>& i) {
        std::string name = i.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

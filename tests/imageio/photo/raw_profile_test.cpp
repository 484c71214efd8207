// The profile a RAW photo is labelled with is the one of the space its
// decoded pixels are in. Small DNGs laid out as a camera's (a JPEG preview
// in IFD0, the colour filter image in a SubIFD, an Exif directory that names
// the preview's space) are described through the RAW reader and LibRaw, and
// their decode compared with the preview's own pixels as libjpeg decodes
// them; the Exif facts LibRaw's identification hands our callback are
// checked against what was written and against exiftool's reading of the
// test data's CR2.
#include "imageio/imageio.h"

#include "kit/icc_kinds.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <lcms2.h>

#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRawWidth = 64, kRawHeight = 48;
constexpr uint16_t kSrgb = 1, kUncalibrated = 0xFFFF;

// The profile the preview JPEG embeds.
enum class PreviewProfile { None, ProPhoto, Grey };

// What the label must be: one of the application's profiles by its index,
// or the preview's own.
constexpr int kOwnProfile = -1;

struct RawLabelCase {
    const char* name;
    bool largePreview; // as large as the photo, else 24 x 16 (under 80 % of width + height)
    PreviewProfile profile;
    uint16_t colorSpace;
    const char* interopIndex;
    bool fromPreview;
    int label; // application profile index, or kOwnProfile
};

void PrintTo(const RawLabelCase& c, std::ostream* os) { *os << c.name; }

const RawLabelCase kCases[] = {
    // The preview's own profile wins over what the Exif says.
    {"preview_with_its_own_profile", true, PreviewProfile::ProPhoto, kUncalibrated, "R03", true, kOwnProfile},
    {"exif_srgb", true, PreviewProfile::None, kSrgb, "R98", true, 0},
    {"exif_uncalibrated_r03_is_adobe_rgb", true, PreviewProfile::None, kUncalibrated, "R03", true, 1},
    {"no_exif_is_srgb", true, PreviewProfile::None, 0, "", true, 0},
    // "Uncalibrated" alone does not say Adobe RGB (1998).
    {"exif_uncalibrated_r98_is_srgb", true, PreviewProfile::None, kUncalibrated, "R98", true, 0},
    // A grey profile does not describe the RGB preview: the Exif decides.
    {"unusable_own_profile_then_exif", true, PreviewProfile::Grey, kUncalibrated, "R03", true, 1},
    // Developed, whatever the Exif says of the camera's own image.
    {"small_preview_is_developed_to_srgb", false, PreviewProfile::None, kUncalibrated, "R03", false, 0},
};

Bytes application(int index)
{
    Bytes icc;
    EXPECT_GT(application_profile(index, &icc), 0) << "application profile " << index;
    return icc;
}

Bytes preview_profile(PreviewProfile p)
{
    switch (p) {
    case PreviewProfile::ProPhoto: return application(2);
    case PreviewProfile::Grey: return tvkit::grey_gamma_profile(2.2);
    case PreviewProfile::None: break;
    }
    return {};
}

struct RawLabel : ::testing::TestWithParam<RawLabelCase> {
    tvkit::ScratchDir scratch{"tv_raw_label"};
};

} // namespace

TEST_P(RawLabel, TheLabelIsTheSpaceOfTheDecodedPixels)
{
    const RawLabelCase& c = GetParam();
    tvkit::PreviewedDng dng;
    dng.previewWidth = c.largePreview ? kRawWidth : 24;
    dng.previewHeight = c.largePreview ? kRawHeight : 16;
    const Bytes jpeg = tvkit::encode_jpeg({int(dng.previewWidth), int(dng.previewHeight), 3});
    const Bytes own = preview_profile(c.profile);
    dng.preview = own.empty() ? jpeg : tvkit::jpeg_with_icc_chunks(jpeg, own);
    dng.colorSpace = c.colorSpace;
    dng.interopIndex = c.interopIndex;
    const std::string file = tvkit::write_previewed_dng(scratch, "camera.dng", dng);

    // What LibRaw's identification handed our Exif callback.
    RawColorInfo color{};
    RawInfo info{};
    RawFileFacts facts;
    ASSERT_GT(read_raw_description(file, &color, &info, &facts), 0);
    EXPECT_EQ(facts.exifColorSpace, c.colorSpace);
    EXPECT_EQ(facts.interopIndex, c.interopIndex);
    // A preview its directory shows too small to stand in is not read.
    EXPECT_EQ(facts.preview.jpeg, c.largePreview) << "LibRaw does not take IFD0's JPEG as the preview";

    PhotoDescription d;
    ASSERT_EQ(describe_photo(file, PhotoFormat::Raw, &d), 1);
    EXPECT_EQ(d.width, int32_t(kRawWidth));
    EXPECT_EQ(d.height, int32_t(kRawHeight));
    EXPECT_EQ(d.rawFromPreview, c.fromPreview);
    const Bytes expected = c.label == kOwnProfile ? own : application(c.label);
    EXPECT_EQ(d.iccProfile, expected);
    EXPECT_EQ(d.iccLength, int32_t(expected.size()));

    // The pixels the label describes: the preview's own when it stands in,
    // else a development of the photo's size.
    PhotoImage image;
    ASSERT_EQ(decode_photo(file, d, PhotoPurpose::Preview, photo_shown_orientation(d), &image), 1);
    if (!c.fromPreview) {
        EXPECT_EQ(image.width, int32_t(kRawWidth));
        EXPECT_EQ(image.height, int32_t(kRawHeight));
        return;
    }
    Bytes pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(tvkit::decode_jpeg_scaled(scratch.write("preview.jpg", jpeg), 1, pixels, w, h));
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    ASSERT_EQ(image.samples, 3);
    EXPECT_EQ(image.pixels, pixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawLabel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RawLabelCase>& i) { return std::string(i.param.name); });

// The CR2 of the test data says sRGB twice, as exiftool reads it:
// ColorSpace 1 in its Exif directory and "R98" in its interoperability
// directory. Our callback reads both during LibRaw's identification.
TEST(RawExifFacts, TheCanonFileSaysSrgbAsExiftoolReadsIt)
{
    TV_REQUIRE_TESTDATA(cr2, "raw/canon-eos30d-IMG_5952.CR2");
    RawColorInfo color{};
    RawInfo info{};
    RawFileFacts facts;
    ASSERT_GT(read_raw_description(cr2.string(), &color, &info, &facts), 0);
    EXPECT_EQ(facts.exifColorSpace, 1);
    EXPECT_EQ(facts.interopIndex, "R98");
}

// A developed photo is labelled sRGB, but its list thumbnail is the image its
// camera embedded, in the space its Exif names: one in Adobe RGB (1998) is
// brought into the label's space, as Little CMS converts it; one in sRGB is
// left as it is.
TEST(RawLabel, TheEmbeddedThumbnailOfADevelopedPhotoIsInItsLabelsSpace)
{
    tvkit::ScratchDir scratch("tv_raw_thumbnail_space");
    tvkit::PreviewedDng dng;
    dng.previewWidth = 24;
    dng.previewHeight = 16;
    dng.preview = tvkit::encode_jpeg({24, 16, 3});
    Bytes decoded;
    int w = 0, h = 0;
    ASSERT_TRUE(tvkit::decode_jpeg_scaled(scratch.write("preview.jpg", dng.preview), 1, decoded, w, h));
    for (const bool adobe : {true, false}) {
        SCOPED_TRACE(adobe ? "Adobe RGB camera" : "sRGB camera");
        dng.colorSpace = adobe ? kUncalibrated : kSrgb;
        dng.interopIndex = adobe ? "R03" : "R98";
        const std::string file = tvkit::write_previewed_dng(scratch, adobe ? "adobe.dng" : "srgb.dng", dng);
        PhotoDescription d;
        ASSERT_EQ(describe_photo(file, PhotoFormat::Raw, &d), 1);
        ASSERT_FALSE(d.rawFromPreview);
        ASSERT_EQ(d.iccProfile, application(0));
        PhotoImage thumbnail;
        ASSERT_EQ(decode_photo(file, d, PhotoPurpose::Thumbnail, photo_shown_orientation(d), &thumbnail), 1);
        ASSERT_TRUE(thumbnail.embedded);
        ASSERT_EQ(thumbnail.pixels.size(), decoded.size());
        Bytes expected = decoded;
        if (adobe) {
            const Bytes from = application(1), to = application(0);
            cmsHPROFILE a = cmsOpenProfileFromMem(from.data(), cmsUInt32Number(from.size()));
            cmsHPROFILE s = cmsOpenProfileFromMem(to.data(), cmsUInt32Number(to.size()));
            cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_8, s, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
            ASSERT_NE(t, nullptr);
            cmsDoTransform(t, decoded.data(), expected.data(), cmsUInt32Number(decoded.size() / 3));
            cmsDeleteTransform(t);
            cmsCloseProfile(a);
            cmsCloseProfile(s);
            EXPECT_NE(expected, decoded); // the conversion is visible on this image
        }
        EXPECT_EQ(thumbnail.pixels, expected);
    }
}

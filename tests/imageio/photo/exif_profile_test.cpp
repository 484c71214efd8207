// A JPEG, TIFF or PSD photo that embeds no profile is labelled by what its
// Exif says, by the rule that labels a RAW file's preview: "uncalibrated"
// with the interoperability index "R03" is Adobe RGB (1998), as cameras set
// to it write their JPEGs. Anything else keeps the photo as it was: no
// profile, or the one it embeds. Small files of the test kit, their Exif
// written by hand, read by the metadata reader and described; their pixels
// decode as the same photo without the Exif does.
#include "imageio/imageio.h"

#include "kit/icc_kinds.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kW = 48, kH = 32;
constexpr uint16_t kSrgb = 1, kUncalibrated = 0xFFFF;
constexpr int kNoProfile = -1;

enum class Container { Jpeg, GreyJpeg, Tiff, Psd };
enum class Embedded { None, Srgb, Grey };

struct ExifLabelCase {
    const char* name;
    Container container;
    uint16_t colorSpace;
    const char* interopIndex;
    Embedded embedded;
    int label; // the application's profile index, or kNoProfile
};

void PrintTo(const ExifLabelCase& c, std::ostream* os) { *os << c.name; }

const ExifLabelCase kCases[] = {
    {"jpeg_uncalibrated_r03_is_adobe_rgb", Container::Jpeg, kUncalibrated, "R03", Embedded::None, 1},
    {"tiff_uncalibrated_r03_is_adobe_rgb", Container::Tiff, kUncalibrated, "R03", Embedded::None, 1},
    {"psd_uncalibrated_r03_is_adobe_rgb", Container::Psd, kUncalibrated, "R03", Embedded::None, 1},
    // The photo's own profile says more than its Exif.
    {"jpeg_own_srgb_profile_wins", Container::Jpeg, kUncalibrated, "R03", Embedded::Srgb, 0},
    {"tiff_own_srgb_profile_wins", Container::Tiff, kUncalibrated, "R03", Embedded::Srgb, 0},
    // A grey profile does not describe RGB samples: the photo has none, and
    // the Exif decides.
    {"tiff_unusable_own_profile_then_exif", Container::Tiff, kUncalibrated, "R03", Embedded::Grey, 1},
    {"jpeg_colorspace_srgb_stays_without", Container::Jpeg, kSrgb, "R98", Embedded::None, kNoProfile},
    {"jpeg_no_exif_stays_without", Container::Jpeg, 0, "", Embedded::None, kNoProfile},
    {"tiff_no_exif_stays_without", Container::Tiff, 0, "", Embedded::None, kNoProfile},
    // "Uncalibrated" alone, or beside "R98", does not say Adobe RGB; nor
    // does ColorSpace 2, which cameras do not write there.
    {"jpeg_uncalibrated_alone", Container::Jpeg, kUncalibrated, "", Embedded::None, kNoProfile},
    {"jpeg_uncalibrated_r98", Container::Jpeg, kUncalibrated, "R98", Embedded::None, kNoProfile},
    {"jpeg_colorspace_2_r03", Container::Jpeg, 2, "R03", Embedded::None, kNoProfile},
    // A grey photo has no RGB space.
    {"grey_jpeg_uncalibrated_r03", Container::GreyJpeg, kUncalibrated, "R03", Embedded::None, kNoProfile},
};

Bytes application(int index)
{
    Bytes icc;
    EXPECT_GT(application_profile(index, &icc), 0) << "application profile " << index;
    return icc;
}

Bytes embedded_profile(Embedded e)
{
    switch (e) {
    case Embedded::Srgb: return application(0);
    case Embedded::Grey: return tvkit::grey_gamma_profile(2.2);
    case Embedded::None: break;
    }
    return {};
}

Bytes texture(int samples)
{
    Bytes pixels(size_t(kW) * kH * size_t(samples));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7 % 251);
    return pixels;
}

struct ExifLabel : ::testing::TestWithParam<ExifLabelCase> {
    tvkit::ScratchDir scratch{"tv_exif_label"};

    // The photo of the case, and the same photo without Exif or profile.
    std::string write(const ExifLabelCase& c, const tvkit::CameraExif& exif, const Bytes& icc, const char* name)
    {
        switch (c.container) {
        case Container::Jpeg:
        case Container::GreyJpeg: {
            const Bytes jpeg = tvkit::encode_jpeg({kW, kH, c.container == Container::Jpeg ? 3 : 1});
            const Bytes withIcc = icc.empty() ? jpeg : tvkit::jpeg_with_icc_chunks(jpeg, icc);
            return scratch.write(std::string(name) + ".jpg", tvkit::jpeg_with_exif(withIcc, exif));
        }
        case Container::Tiff:
            return tvkit::write_camera_tiff(scratch, std::string(name) + ".tif", kW, kH, texture(3), exif, icc);
        case Container::Psd: {
            tvkit::PsdLayout layout{kW, kH};
            layout.exif = exif;
            return tvkit::write_psd_photo(scratch, std::string(name) + ".psd", layout, texture(3));
        }
        }
        return {};
    }
};

PhotoFormat format_of(Container c)
{
    switch (c) {
    case Container::Tiff: return PhotoFormat::Tiff;
    case Container::Psd: return PhotoFormat::Psd;
    default: return PhotoFormat::Jpeg;
    }
}

int metadata_kind(Container c)
{
    switch (c) {
    case Container::Tiff: return kMetadataTiff;
    case Container::Psd: return kMetadataPsd;
    default: return kMetadataJpeg;
    }
}

} // namespace

TEST_P(ExifLabel, APhotoWithoutAProfileIsLabelledByItsExif)
{
    const ExifLabelCase& c = GetParam();
    const tvkit::CameraExif exif{1, 100, c.colorSpace, c.interopIndex};
    const Bytes own = embedded_profile(c.embedded);
    const std::string file = write(c, exif, own, "camera");

    // What the metadata reader found.
    PhotoMetadata md{};
    ASSERT_EQ(read_photo_metadata(file.c_str(), metadata_kind(c.container), &md), 1);
    EXPECT_EQ(md.color_space, c.colorSpace);
    EXPECT_STREQ(md.interop_index, c.interopIndex);
    EXPECT_FLOAT_EQ(md.exposure_time, 0.01f);

    PhotoDescription d;
    ASSERT_EQ(describe_photo(file, format_of(c.container), &d), 1);
    const Bytes expected = c.label == kNoProfile ? Bytes{} : application(c.label);
    EXPECT_EQ(d.iccProfile, expected);
    EXPECT_EQ(d.iccLength, int32_t(expected.size()));

    // The label says what the pixels are; it changes none of them.
    const std::string plain = write(c, {}, {}, "plain");
    PhotoDescription p;
    ASSERT_EQ(describe_photo(plain, format_of(c.container), &p), 1);
    EXPECT_TRUE(p.iccProfile.empty());
    PhotoImage labelled, unlabelled;
    ASSERT_EQ(decode_photo(file, d, PhotoPurpose::Preview, photo_shown_orientation(d), &labelled), 1);
    ASSERT_EQ(decode_photo(plain, p, PhotoPurpose::Preview, photo_shown_orientation(p), &unlabelled), 1);
    EXPECT_EQ(labelled.width, kW);
    EXPECT_EQ(labelled.height, kH);
    EXPECT_EQ(labelled.pixels, unlabelled.pixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExifLabel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExifLabelCase>& i) { return std::string(i.param.name); });

// A source photo's colour profile reaches the set only when it is one usable
// profile of the photo's own colours, and the saved image is RGB, so only an
// RGB photo's RGB profile does. One rule on both roads: where the photo is
// listed (the set's profile, which the saved file embeds) and at Next (the
// profile Steps 2 and 3 show the images through). The saved file is judged
// by real readers: exiftool's colour space of its profile, and Little CMS
// building a transform from that profile for its RGB samples.
#include "app/common/saving_with_metadata.h"
#include "app/shell/image_selection_model.h"

#include "fake_photo_services.h"
#include "kit/icc_kinds.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tv;

namespace {

constexpr int kW = 64, kH = 48;
constexpr const char* kExiftool = "/usr/bin/exiftool";

// exiftool's standard output for these arguments; nothing when it failed.
std::optional<std::string> exiftool(const std::vector<std::string>& arguments)
{
    const ProgramResult r = spawn_program_runner().run(kExiftool, arguments);
    return r.status == 0 ? std::optional<std::string>(r.output) : std::nullopt;
}

Bytes adobe()
{
    Bytes icc(560);
    EXPECT_EQ(extract_profile(1, 560, icc.data()), 560);
    return icc;
}

enum class Source { RgbTiff, GreyTiff, RgbJpeg };

struct ProfileCase {
    const char* name;
    Source source;
    Bytes (*profile)();
    int countByte; // JPEG: the APP2 chunks' count byte, 0 for the true count
    bool kept;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

const ProfileCase kCases[] = {
    {"rgb_profile_on_rgb_tiff", Source::RgbTiff, adobe, 0, true},
    {"rgb_profile_on_rgb_jpeg", Source::RgbJpeg, adobe, 0, true},
    // Another colour space than the photo's: an RGB file would carry a grey
    // profile (exiftool: ColorSpaceData GRAY), or a grey photo an RGB one.
    {"grey_profile_on_rgb_tiff", Source::RgbTiff, [] { return tvkit::grey_gamma_profile(2.2); }, 0, false},
    {"rgb_profile_on_grey_tiff", Source::GreyTiff, adobe, 0, false},
    // The photo's own colours, but the saved image is RGB.
    {"grey_profile_on_grey_tiff", Source::GreyTiff, [] { return tvkit::grey_gamma_profile(2.2); }, 0, false},
    // A usable RGB profile of 20.25 MB, beyond the 16 MiB a file's block
    // may have: no profile at listing, and no longer one at Next.
    {"table_profile_beyond_16_mib", Source::RgbTiff, [] { return tvkit::rgb_table_profile(150); }, 0, false},
    // Three copies of a profile end to end: its size field says a third.
    {"three_copies_end_to_end", Source::RgbJpeg,
     [] {
         const Bytes one = adobe();
         Bytes three;
         for (int i = 0; i < 3; ++i)
             three.insert(three.end(), one.begin(), one.end());
         return three;
     },
     0, false},
    // One chunk that says it is one of two: not a complete profile.
    {"app2_count_byte_says_two", Source::RgbJpeg, adobe, 2, false},
};

struct SourceProfile : ::testing::TestWithParam<ProfileCase> {
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_source_profile"};

    std::string photo(const ProfileCase& c, const Bytes& icc) const
    {
        if (c.source == Source::RgbJpeg) {
            const Bytes jpeg = tvkit::encode_jpeg({kW, kH, 3});
            return scratch.write("photo.jpg", tvkit::jpeg_with_icc_chunks(jpeg, icc, c.countByte));
        }
        const int samples = c.source == Source::GreyTiff ? 1 : 3;
        Bytes pixels(size_t(kW) * kH * size_t(samples));
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 7 % 251);
        const std::string file = tvkit::write_tiff_photo(scratch, "photo.tif", {kW, kH, samples, 8}, pixels);
        EXPECT_TRUE(tvkit::embed_tiff_profile(file, icc));
        return file;
    }
};

} // namespace

TEST_P(SourceProfile, OneRuleWhereListedAndAtNextAndTheSavedFileCarriesWhatWasKept)
{
    const ProfileCase& c = GetParam();
    const Bytes icc = c.profile();
    ASSERT_GT(icc.size(), 128u);
    const Bytes expected = c.kept ? icc : Bytes{};

    ASSERT_EQ(model.addPhotosWithPath({photo(c, icc)}, nullptr), 1);
    const ZQHdrImageDocument& doc = model.document();
    EXPECT_EQ(doc.description.profile, expected);
    EXPECT_EQ(doc.description.iccLength, static_cast<int32_t>(expected.size()));
    Bytes shown;
    ASSERT_TRUE(model.loadPreviewPhotos(Size{kW, kH}, &shown));
    EXPECT_EQ(shown, expected);

    // Saved as Step 3 saves the set's 16-bit RGB result.
    ImageDims dims = doc.imageDimsData();
    dims.samplesPerPixel = 3;
    dims.bitsIn = 16;
    SavingServices services;
    services.defaults = &defaults;
    MivoMiscUtils saving(services);
    saving.setImageDimsFrom(dims);
    saving.setProfileData(std::make_shared<const Bytes>(doc.description.profile));
    const Bytes pixels(size_t(kW) * kH * 3 * 2, 0x80);
    const std::string saved = scratch.path("saved.jpg").string();
    ASSERT_TRUE(saving.saveProcessedImage(&pixels, saved, "", nullptr).saved());
    if (::access(kExiftool, X_OK) != 0)
        GTEST_SKIP() << "exiftool is not installed: the saved file's profile was not read";
    const auto space = exiftool({"-s3", "-ColorSpaceData", saved});
    ASSERT_TRUE(space);
    EXPECT_EQ(*space, c.kept ? "RGB\n" : "");
    const auto embedded = exiftool({"-b", "-ICC_Profile", saved});
    ASSERT_TRUE(embedded);
    EXPECT_EQ(Bytes(embedded->begin(), embedded->end()), expected);
    if (!c.kept)
        return;
    cmsHPROFILE from = cmsOpenProfileFromMem(embedded->data(), cmsUInt32Number(embedded->size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t =
        from ? cmsCreateTransform(from, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0) : nullptr;
    EXPECT_NE(t, nullptr) << "Little CMS builds no transform for the saved file's RGB samples";
    if (t)
        cmsDeleteTransform(t);
    if (from)
        cmsCloseProfile(from);
    cmsCloseProfile(srgb);
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceProfile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& i) { return std::string(i.param.name); });

// Steps 2 and 3 show through the profile the set lists and saves. A set
// whose photos carry different profiles saves none (the first photo's
// profile does not describe the others), so Steps 2 and 3 show its samples
// as they are; they took the first ticked photo's profile before, whatever
// the list showed and the file would carry.
namespace {

struct SetProfileCase {
    const char* name;
    int first, second; // the photos' application profile indices, -1 for none
    int set;           // the set's profile index, -1 for none
};

void PrintTo(const SetProfileCase& c, std::ostream* os) { *os << c.name; }

const SetProfileCase kSetCases[] = {
    {"one_profile", 1, 1, 1},
    {"profiles_differ", 1, 0, -1},
    {"first_without_a_profile", -1, 1, -1},
};

Bytes application(int index)
{
    Bytes icc;
    if (index >= 0) {
        EXPECT_GT(application_profile(index, &icc), 0);
    }
    return icc;
}

struct SetProfile : ::testing::TestWithParam<SetProfileCase> {};

} // namespace

TEST_P(SetProfile, StepsTwoAndThreeShowThroughTheSetsProfile)
{
    const SetProfileCase& c = GetParam();
    tvtest::FakePhotoServices services;
    MemoryUserDefaults defaults;
    ImageSelectionModel model(services, defaults);
    std::vector<std::string> paths;
    for (const int index : {c.first, c.second}) {
        tvtest::FakePhoto photo = tvtest::tiff_photo(kW, kH);
        photo.description.iccProfile = application(index);
        photo.description.iccLength = static_cast<int32_t>(photo.description.iccProfile.size());
        paths.push_back("/set/" + std::to_string(paths.size()) + ".tif");
        services.photos[paths.back()] = photo;
    }
    ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), 2);
    const Bytes expected = application(c.set);
    EXPECT_EQ(model.document().description.profile, expected);
    Bytes shown{1, 2, 3};
    ASSERT_TRUE(model.loadPreviewPhotos(Size{kW, kH}, &shown));
    EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetProfile, ::testing::ValuesIn(kSetCases),
                         [](const ::testing::TestParamInfo<SetProfileCase>& i) { return std::string(i.param.name); });

// TIFF, PSD, JPEG and DNG photos through Step 1 with the engine's own photo
// services, as a user adds them and presses Next: a file whose header
// declares more pixels than it holds is refused when it is added, with its
// name and why; tiled and grey TIFFs are listed and load for the preview
// merge as RGB, as their description says.
#include "app/shell/image_selection_model.h"

#include "kit/kit.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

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
                      DeclaredCase{tvkit::kDeclaredJpegFiles[0], kDamaged},
                      DeclaredCase{tvkit::kDeclaredJpegFiles[1], kDamaged},
                      DeclaredCase{tvkit::kDeclaredJpegFiles[2], kUnsupported}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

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

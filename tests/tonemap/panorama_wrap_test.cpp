// The Details Enhancer's 360-degree wrap end to end: equirectangular
// panoramas (twice as wide as high) keep their renders to the byte, with the
// top row meeting at the pole; strips of any other shape wrap their columns
// only and render like the wrap-off render, on the kit's scene and on strips
// cut from the real phone brackets.
#include "tonemap/enhancer_pixel.h"
#include "tonemap/tonemap.h"

#include "enhancer_test_util.h"
#include "kit/kit.h"
#include "imageio/imageio.h"
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace enhancer_test;

// Settings words over the method's defaults.
using Words = std::vector<std::pair<int, float>>;

MethodParams defaults_with(const Words& words)
{
    MethodParams p = defaults();
    for (const auto& [word, value] : words)
        p.slot[word] = value;
    return p;
}

// Renders of one image with the wrap off and on (4 threads, 8 bits).
struct WrapPair {
    Render off;
    Render on;
};

WrapPair render_both(const Hdr& hdr, const Words& words)
{
    MethodParams p = defaults_with(words);
    WrapPair r;
    r.off = render(hdr, p, 4);
    p.slot[15] = 1.0f;
    r.on = render(hdr, p, 4);
    return r;
}

struct PinnedCase {
    std::string name;
    int w, h;
    Words words;
    int passMode;
    int bitsOut;
    uint64_t hash;
};

void PrintTo(const PinnedCase& c, std::ostream* os)
{
    *os << c.name;
}

class EquirectangularPinned : public ::testing::TestWithParam<PinnedCase> {};

// Panoramas twice as wide as high (to a pixel) keep the top-row coupling
// and every byte of their renders: slider and Light mode, the two-pass
// road, 8- and 16-bit output, at 1 and 4 threads. One wrap-off render
// pins that road too. An intended change of the image updates these hashes
// in a commit of its own.
TEST_P(EquirectangularPinned, RenderKeepsItsBytes)
{
    const PinnedCase& c = GetParam();
    const Hdr hdr = scene_hdr(c.w, c.h);
    const MethodParams p = defaults_with(c.words);
    for (int threads : {1, 4}) {
        const Render r = render(hdr, p, threads, c.passMode, c.bitsOut);
        ASSERT_GT(r.result, 0) << threads << " threads";
        const uint64_t hash = tvkit::fnv1a(r.image.data(), r.image.size());
        EXPECT_EQ(hash, c.hash) << threads << " threads: 0x" << std::hex << hash;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EquirectangularPinned,
    ::testing::Values(
        PinnedCase{"Slider_240x120", 240, 120, {{15, 1.0f}}, 0, 8, 0x9997c82a0cc3190aull},
        PinnedCase{"SliderSmoothing10_441x220", 441, 220, {{15, 1.0f}, {17, 10.0f}}, 0, 8, 0x43629c49f4bc0894ull},
        PinnedCase{"SliderSmoothingMinus10_880x440", 880, 440, {{15, 1.0f}, {17, -10.0f}}, 0, 8, 0xd945c1daa3f28185ull},
        PinnedCase{"SliderSixteenBit_600x300", 600, 300, {{15, 1.0f}, {17, 5.0f}}, 0, 16, 0x9da8689a997ead67ull},
        PinnedCase{"Light0_879x440", 879, 440, {{15, 1.0f}, {16, 0.0f}, {5, 0.0f}}, 0, 8, 0x658cba48286d4096ull},
        PinnedCase{"Light4_160x80", 160, 80, {{15, 1.0f}, {16, 0.0f}, {5, 4.0f}}, 0, 8, 0x4d98591e0e458d30ull},
        PinnedCase{"LightTwoPasses_1100x550", 1100, 550, {{15, 1.0f}, {16, 0.0f}, {5, 2.0f}}, 1, 8, 0x5202339954ac8527ull},
        PinnedCase{"WrapOff_400x100", 400, 100, {{17, 10.0f}}, 0, 8, 0xc9424649f276debbull}),
    [](const ::testing::TestParamInfo<PinnedCase>& p) { return p.param.name; });

// Twice as wide as high to a pixel is equirectangular; a 2:1 size stays so
// when both sides are halved rounding up (the reduced pass, every pyramid
// level), while a size two pixels off may halve into one: the choice is
// made once, on the photo the image shows.
TEST(PanoramaWrap, EquirectangularIsTwoToOneToAPixel)
{
    struct Case {
        int w, h;
        bool equirectangular;
    };
    for (const Case c : {Case{880, 440, true}, Case{881, 440, true}, Case{879, 440, true}, Case{882, 440, false},
                         Case{878, 440, false}, Case{880, 220, false}, Case{440, 880, false}, Case{3, 1, true},
                         Case{202, 100, false}, Case{101, 50, true}})
        EXPECT_EQ(tv::equirectangular(c.w, c.h), c.equirectangular) << c.w << "x" << c.h;
    for (int h = 1; h <= 600; ++h)
        for (int w = 2 * h - 1; w <= 2 * h + 1; ++w)
            ASSERT_TRUE(tv::equirectangular((w + 1) / 2, (h + 1) / 2)) << w << "x" << h;
    MethodParams p = defaults();
    EXPECT_EQ(tv::enhancer_wrap_mode(&p, 880, 440), kWrapNone);
    p.slot[15] = 1.0f;
    EXPECT_EQ(tv::enhancer_wrap_mode(&p, 880, 440), kWrapPole);
    EXPECT_EQ(tv::enhancer_wrap_mode(&p, 880, 220), kWrapCylinder);
}

struct PhotoCase {
    const char* name;
    int w, h;               // the image rendered
    tv::PhotoSize photo;    // the photo it shows
    tv::PhotoSize likewise; // another photo of the same shape class
    Words words;
    int passMode;
};

void PrintTo(const PhotoCase& c, std::ostream* os)
{
    *os << c.name;
}

class WrapOfThePhoto : public ::testing::TestWithParam<PhotoCase> {};

// A reduced copy wraps as the photo it shows, not as its own shape says:
// told its photo it renders otherwise than as a photo of its own, and like
// any other photo of the photo's shape class; with the wrap off the photo
// changes nothing. (Step 2 renders a 602 x 300 photo's thumbnail at 301 x
// 150, a 661 x 330 photo's zoom level -1 at 550 x 274.)
TEST_P(WrapOfThePhoto, RendersAsThePhotoWraps)
{
    const PhotoCase& c = GetParam();
    const Hdr hdr = scene_hdr(c.w, c.h);
    MethodParams p = defaults_with(c.words);
    auto told = [&](tv::PhotoSize photo) {
        optimParam o = options(4, c.passMode);
        o.photo = photo;
        const Render r = render(p, desc_of(c.w, c.h), o, hdr.rgbe.data());
        EXPECT_GT(r.result, 0);
        return r.image;
    };
    p.slot[15] = 1.0f;
    const std::vector<uint8_t> asThePhoto = told(c.photo);
    EXPECT_NE(asThePhoto, told({})) << "the image's own shape";
    EXPECT_EQ(asThePhoto, told(c.likewise));
    p.slot[15] = 0.0f;
    EXPECT_EQ(told(c.photo), told({})) << "no wrap";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrapOfThePhoto,
    ::testing::Values(PhotoCase{"TwoToOneThumbnailOfACylinder", 301, 150, {602, 300}, {900, 300}, {}, 0},
                      PhotoCase{"ZoomLevelOfAnEquirectangular", 550, 274, {661, 330}, {800, 400}, {}, 0},
                      PhotoCase{"LightTwoPasses", 1100, 550, {2204, 1100}, {3000, 1000}, {{16, 0.0f}, {5, 2.0f}}, 1}),
    [](const ::testing::TestParamInfo<PhotoCase>& p) { return p.param.name; });

struct StripCase {
    const char* name;
    int w, h;
};

void PrintTo(const StripCase& c, std::ostream* os)
{
    *os << c.name;
}

class SeamlessStrips : public ::testing::TestWithParam<StripCase> {};

// A seamless 4:1 strip of the kit's scene (its left half beside the half's
// mirror image) continues smoothly across its seam, so joining the seam
// leaves its render as it was, across the smoothing slider and the Light
// mode's levels. (Coupling the strip's top row to one point moved the mean
// by up to 17 % and the correlation down to 0.978.)
TEST_P(SeamlessStrips, RenderAsWithoutTheWrap)
{
    const StripCase& c = GetParam();
    const tvkit::Scene scene = tvkit::make_scene(c.w, c.h);
    const Hdr hdr =
        hdr_of(tvkit::make_scene_from_radiance(c.w, c.h, tvkit::strip_of(scene.data(), c.w, c.h, 3, c.h, true)));
    std::vector<Words> settings;
    for (const float smoothing : {-10.0f, 0.0f, 5.0f, 10.0f})
        settings.push_back({{17, smoothing}});
    for (const float level : {0.0f, 2.0f, 4.0f})
        settings.push_back({{16, 0.0f}, {5, level}});
    for (const Words& words : settings) {
        SCOPED_TRACE(::testing::Message() << (words.size() > 1 ? "Light level " : "smoothing ") << words.back().second);
        const WrapPair r = render_both(hdr, words);
        ASSERT_GT(r.off.result, 0);
        ASSERT_GT(r.on.result, 0);
        const std::vector<double> yOff = luminance(r.off, c.w, c.h), yOn = luminance(r.on, c.w, c.h);
        const tvkit::SeriesStats sOff = tvkit::series_stats(yOff), sOn = tvkit::series_stats(yOn);
        EXPECT_NEAR(sOn.mean, sOff.mean, 0.03 * sOff.mean);
        EXPECT_NEAR(sOn.sd, sOff.sd, 0.03 * sOff.sd);
        EXPECT_GT(tvkit::pearson(yOn, yOff), 0.998);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SeamlessStrips,
                         ::testing::Values(StripCase{"single_level_120x30", 120, 30},
                                           StripCase{"thumbnail_440x110", 440, 110},
                                           StripCase{"preview_880x220", 880, 220}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A phone bracket of the test data as 4:1 strips: three of its photos
// decoded at half size, the middle rows cut out (straight) or their left
// half beside its mirror image (seamless), reduced to the size rendered
// and merged, as the preview merges.
struct BracketStrip {
    const char* name;
    const char* folder;
    std::array<const char*, 3> files; // brightest, middle, darkest
    std::array<float, 3> exposures;   // exposure time x ISO
    bool seamless;
    int w;
};

void PrintTo(const BracketStrip& c, std::ostream* os)
{
    *os << c.name;
}

class BracketStrips : public ::testing::TestWithParam<BracketStrip> {};

// The wrap on strips of real photos at the preview's size: every render has
// an image as rich as the wrap-off render's and as true to the scene's log
// luminance. While a strip's top row met at one point, the library strips
// rendered no image at smoothing 10 (-5), and the building strips'
// correlation with the scene fell to 0.20-0.33 where the wrap-off render
// has 0.90-0.93. (bench/panorama_strip_bench.cpp measures every size.)
TEST_P(BracketStrips, RenderLikeTheWrapOffRender)
{
    const BracketStrip& c = GetParam();
    TV_REQUIRE_TESTDATA(first, std::string("brackets/") + c.folder + "/" + c.files[0]);
    const int h = c.w / 4;
    std::vector<uint8_t> photos;
    for (const char* file : c.files) {
        std::vector<uint8_t> rgb;
        int fw = 0, fh = 0;
        ASSERT_TRUE(tvkit::decode_jpeg_scaled(first.parent_path() / file, 2, rgb, fw, fh)) << file;
        const std::vector<uint8_t> strip = tvkit::strip_of(rgb.data(), fw, fh, 3, fw / 4, c.seamless);
        const size_t at = photos.size();
        photos.resize(at + static_cast<size_t>(c.w) * static_cast<size_t>(h) * 3);
        ASSERT_GT(resample_area(fw, fw / 4, 3 * fw, c.w, h, 3 * c.w, 3, 8, strip.data(), photos.data() + at), 0);
    }
    Hdr hdr{c.w, h, std::vector<uint8_t>(static_cast<size_t>(c.w) * static_cast<size_t>(h) * 4)};
    std::vector<float> curve(256);
    std::array<float, 3> exposures = c.exposures;
    float stats[3] = {};
    ASSERT_EQ(merge_exposures_rgbe(nullptr, 0, 3, c.w, h, 3, -1.0f, 8, 0, curve.data(), exposures.data(),
                                   photos.data(), stats, hdr.rgbe.data()),
              h);
    const std::vector<float> radiance = tvkit::decode_rgbe_planar(hdr.rgbe.data(), c.w, h);
    const std::vector<double> logLum = log_luminance(tvkit::make_scene_from_radiance(c.w, h, radiance));

    for (const Words& words : {Words{{17, 0.0f}}, Words{{17, 10.0f}}, Words{{16, 0.0f}, {5, 0.0f}}}) {
        SCOPED_TRACE(::testing::Message() << (words.size() > 1 ? "Light level " : "smoothing ") << words.back().second);
        const WrapPair r = render_both(hdr, words);
        ASSERT_GT(r.off.result, 0);
        ASSERT_GT(r.on.result, 0);
        const std::vector<double> yOff = luminance(r.off, c.w, h), yOn = luminance(r.on, c.w, h);
        const tvkit::SeriesStats sOff = tvkit::series_stats(yOff), sOn = tvkit::series_stats(yOn);
        EXPECT_GT(sOn.sd, 0.5 * sOff.sd);
        EXPECT_NEAR(sOn.mean, sOff.mean, 0.15 * sOff.mean);
        EXPECT_GT(tvkit::pearson(yOn, logLum), tvkit::pearson(yOff, logLum) - 0.05);
    }
}

constexpr std::array<const char*, 3> kLibrary = {"20240401_184958.JPG", "20240401_185036.JPG", "20240401_185055.JPG"};
constexpr std::array<float, 3> kLibraryExposures = {250.0f, 53.3f, 16.7f};
constexpr std::array<const char*, 3> kBuilding = {"20240401_175701.JPG", "20240401_175720.JPG", "20240401_175738.JPG"};
constexpr std::array<float, 3> kBuildingExposures = {40.0f, 8.0f, 2.0f};

INSTANTIATE_TEST_SUITE_P(
    Strips, BracketStrips,
    ::testing::Values(BracketStrip{"library_880x220", "phone-library1", kLibrary, kLibraryExposures, false, 880},
                      BracketStrip{"library_seamless_880x220", "phone-library1", kLibrary, kLibraryExposures, true, 880},
                      BracketStrip{"building_880x220", "phone-building1", kBuilding, kBuildingExposures, false, 880},
                      BracketStrip{"building_seamless_880x220", "phone-building1", kBuilding, kBuildingExposures, true,
                                   880}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace

// Real brackets of the test data through "Fusion/Natural" and
// "Fusion/Interior": the fused image must keep what the darkest photo holds
// in the highlights and what the brightest holds in the shadows. Set TV_FUSION_PREVIEW to a folder to keep
// the result as PPM, with the same photos through "Fusion/Intensive",
// "Fusion/2 images" and "Average" beside it.
#include "fusion/fusion.h"

#include "fusion_runs.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace tv;

namespace {

struct BracketCase {
    std::string name;
    std::string folder;
    std::vector<std::string> files;
    int divisor;
};

void PrintTo(const BracketCase& c, std::ostream* os)
{
    *os << c.name;
}

// Shares of a w x h 8-bit RGB image: pixels whose three samples are all at
// least 250 (blown) and all at most 5 (crushed).
struct Extremes {
    double blown = 0, crushed = 0;
};

Extremes extremes(const uint8_t* rgb, size_t pixels)
{
    size_t blown = 0, crushed = 0;
    for (size_t p = 0; p < pixels; ++p) {
        const uint8_t* s = rgb + 3 * p;
        blown += s[0] >= 250 && s[1] >= 250 && s[2] >= 250;
        crushed += s[0] <= 5 && s[1] <= 5 && s[2] <= 5;
    }
    return {static_cast<double>(blown) / pixels, static_cast<double>(crushed) / pixels};
}

void keep(const std::string& name, const std::vector<uint8_t>& rgb, int w, int h)
{
    if (const char* dir = std::getenv("TV_FUSION_PREVIEW")) {
        EXPECT_TRUE(
            tvkit::write_pnm(std::string(dir) + "/" + name + ".ppm", tvkit::ImageView::u8(rgb.data(), w, h, 3)));
    }
}

class RealBracket : public ::testing::TestWithParam<BracketCase> {};

TEST_P(RealBracket, FusesIntoAnImageThatKeepsBothEnds)
{
    const BracketCase& c = GetParam();
    TV_REQUIRE_TESTDATA(first, c.folder + "/" + c.files.front());
    fusiontest::Photos photos = fusiontest::real_bracket(first.parent_path(), c.files, c.divisor);
    ASSERT_EQ(photos.n, static_cast<int>(c.files.size()));
    const size_t pixels = static_cast<size_t>(photos.w) * static_cast<size_t>(photos.h);

    // The brightest and the darkest photo by their blown and crushed shares.
    double mostBlown = 0, mostCrushed = 0;
    for (int k = 0; k < photos.n; ++k) {
        const Extremes e = extremes(photos.bytes.data() + k * photos.photo_bytes(), pixels);
        mostBlown = std::max(mostBlown, e.blown);
        mostCrushed = std::max(mostCrushed, e.crushed);
    }

    // "Fusion/Natural", and "Fusion/Interior" (its second stage blends the
    // stage-one image with the lifted darkest photo).
    for (const auto& [method, settings] : {std::pair{std::string("natural"), fusiontest::natural_defaults()},
                                           std::pair{std::string("interior"), fusiontest::interior_defaults()}}) {
        const fusiontest::FusionRun run = fusiontest::fuse(photos, settings);
        ASSERT_EQ(run.code, 1) << method;
        keep(c.name + "-" + method, run.image, photos.w, photos.h);
        const Extremes e = extremes(run.image.data(), pixels);
        EXPECT_LT(e.blown, 0.5 * mostBlown + 0.001) << method << ": blown share of the brightest photo " << mostBlown;
        EXPECT_LT(e.crushed, 0.5 * mostCrushed + 0.001)
            << method << ": crushed share of the darkest photo " << mostCrushed;
    }

    // The other blends of the dispatcher on the same photos, to look at
    // (their own tests are elsewhere).
    if (std::getenv("TV_FUSION_PREVIEW") == nullptr)
        return;
    ImageDesc d = fusiontest::desc_of(photos, {});
    std::vector<uint8_t> out(pixels * 3);
    MethodParams intensive{};
    default_method_params(kMethodFusionIntensive, &intensive);
    ASSERT_EQ(zq_combi_intensive(4, &intensive, nullptr, photos.n, nullptr, 0, photos.bytes.data(), d, out.data()),
              photos.h);
    keep(c.name + "-intensive", out, photos.w, photos.h);
    MethodParams two{};
    two.slot[kTwoImagesSecondSlot] = static_cast<float>(photos.n - 1);
    ASSERT_EQ(fuse_two_photos(4, &two, nullptr, photos.n, photos.bytes.data(), out.data(), d), photos.h);
    keep(c.name + "-two", out, photos.w, photos.h);
    MethodParams none{};
    ASSERT_EQ(average_photos(4, &none, nullptr, photos.n, photos.bytes.data(), out.data(), d), photos.h);
    keep(c.name + "-average", out, photos.w, photos.h);
}

const std::vector<std::string> kBuilding = {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG",
                                            "20240401_175728.JPG", "20240401_175738.JPG"};
const std::vector<std::string> kLibrary = {"20240401_184958.JPG", "20240401_185017.JPG", "20240401_185036.JPG",
                                           "20240401_185047.JPG", "20240401_185055.JPG"};
const std::vector<std::string> kSony = {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"};

INSTANTIATE_TEST_SUITE_P(Fusion, RealBracket,
                         ::testing::Values(BracketCase{"PhoneBuilding", "brackets/phone-building1", kBuilding, 16},
                                           BracketCase{"PhoneLibrary", "brackets/phone-library1", kLibrary, 16},
                                           BracketCase{"SonyAutoBracket", "brackets/sony-rx100m6-autobracket", kSony,
                                                       1}),
                         [](const ::testing::TestParamInfo<BracketCase>& param) { return param.param.name; });

} // namespace

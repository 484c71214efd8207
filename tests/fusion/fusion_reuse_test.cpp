// Runs that keep their stages (fusion_reuse.h) against exposure_fusion run
// afresh: a sequence of settings changes, each touching one stage, must
// give the engine's bytes and remake only the stages it feeds.
#include "fusion/fusion.h"

#include "fusion_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace tv;
using fusiontest::Photos;

namespace {

struct Step {
    const char* what;
    int slot;       // -1: the settings as they are
    float value;
    // There is no flag for the bands: they depend on the photos, so the test expects them on the
    // first step only.
    bool blend, collapse, secondStage; // the stages the step remakes
};

struct ReuseCase {
    std::string name;
    int method;
    int outBits;
    bool mask;
    // Run in order on one FusionReuse; each step's flags hold only relative to the step before it.
    std::vector<Step> steps;
};

void PrintTo(const ReuseCase& c, std::ostream* os)
{
    *os << c.name;
}

class Reuse : public ::testing::TestWithParam<ReuseCase> {};

// Runs every step twice, once afresh through fuse and once through the kept stages, and wants the
// same image and the same rewritten settings. The flags then show that the match didn't come from
// simply redoing everything.
TEST_P(Reuse, GivesTheEngineBytesAndRemakesOnlyWhatChanged)
{
    const ReuseCase& c = GetParam();
    // Both sides are odd, so halving them for the pyramid has to round.
    const Photos photos = fusiontest::scene_bracket(3, 97, 71);
    const int w = photos.w, h = photos.h;
    // A mask that makes photo 1 the only one over a block of rows.
    std::vector<unsigned char> mask(static_cast<size_t>(w * h) / 8 + 1, 0);
    // 97 * 71 pixels give a mask of 861 bytes, of which bytes 287 to 429 are set.
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(mask.size() / 3),
              mask.begin() + static_cast<std::ptrdiff_t>(mask.size() / 2), 0xFF);
    const int32_t fixed[3] = {1, -1, -1};
    fusiontest::RunOptions o;
    o.outBits = c.outBits;
    o.threads = 3;
    if (c.mask) {
        o.fixed = fixed;
        o.mask = mask.data();
    }
    const ImageDesc d = fusiontest::desc_of(photos, o);
    optimParam options;
    init_optim_param(&options);
    options.nbProc = o.threads;

    MethodParams settings = c.method == kMethodFusionInterior ? fusiontest::interior_defaults()
                                                               : fusiontest::natural_defaults();
    // exposure_fusion_reusing is called directly here, without the Fusion object that would set
    // this marker on its own copy.
    if (c.method == kMethodFusionInterior)
        settings.slot[kFusionInteriorSlot] = 1.0f;
    // Lives across all steps, as it holds the stages carried from one run to the next.
    FusionReuse reuse;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        // Changes pile up: a slot keeps its new value in the later steps.
        if (step.slot >= 0)
            settings.slot[step.slot] = step.value;
        const fusiontest::FusionRun fresh = fusiontest::fuse(photos, settings, o);
        ASSERT_EQ(fresh.code, 1);
        // The run rewrites the block it is given. A copy keeps settings as the input for the next
        // step, and the rewritten copy is compared with the fresh run's.
        MethodParams kept = settings;
        // Filled with a pattern so that bytes the run fails to write don't pass for black pixels.
        std::vector<unsigned char> image(fresh.image.size(), 0xA5);
        ASSERT_EQ(exposure_fusion_reusing(reuse, &kept, 3, options, d, photos.bytes.data(), o.fixed, o.mask,
                                          image.data()),
                  1)
            << step.what;
        EXPECT_TRUE(image == fresh.image) << step.what;
        EXPECT_EQ(std::memcmp(&kept, &fresh.settings, sizeof kept), 0) << step.what;
        const FusionReuse::Stages& made = reuse.lastRun();
        EXPECT_EQ(made.bands, i == 0) << step.what;
        EXPECT_EQ(made.blend, step.blend) << step.what;
        EXPECT_EQ(made.collapse, step.collapse) << step.what;
        EXPECT_EQ(made.secondStage, step.secondStage) << step.what;
    }

    // Other photos start afresh.
    Photos other = photos;
    // Flips one bit in every 101st byte. Size, settings and options stay the same, so only the
    // content of the photos can tell the run that its kept bands are out of date.
    for (size_t s = 0; s < other.bytes.size(); s += 101)
        other.bytes[s] = static_cast<uint8_t>(other.bytes[s] ^ 0x10);
    const fusiontest::FusionRun fresh = fusiontest::fuse(other, settings, o);
    MethodParams kept = settings;
    std::vector<unsigned char> image(fresh.image.size());
    ASSERT_EQ(exposure_fusion_reusing(reuse, &kept, 3, options, d, other.bytes.data(), o.fixed, o.mask, image.data()),
              1);
    EXPECT_TRUE(image == fresh.image);
    EXPECT_TRUE(reuse.lastRun().bands);
}

// A remade blend also remakes the collapse that follows it, while Sharpness needs the collapse
// alone. Saturation and Brightness remake neither, yet the image must still change as in a fresh
// run, so they take effect after the kept stages. Natural has no second stage.
const std::vector<Step> kNaturalSteps = {
    {"first run", -1, 0.0f, true, true, false},
    {"again", -1, 0.0f, false, false, false},
    {"Sharpness", kFusionSharpnessSlot, 6.5f, false, true, false},
    {"Saturation", 3, 4.0f, false, false, false},
    {"Brightness", 6, -2.0f, false, false, false},
    {"Accentuation", kFusionStrengthSlot, 3.0f, true, true, false},
    {"ExposureBalance", kFusionExposureBalanceSlot, -2.0f, true, true, false},
    {"gain variant", kFusionGainVariantSlot, 5.0f, false, true, false},
    {"shaped curve", kFusionShadowsContrastSlot, 2.0f, true, true, false},
};

// Interior: slot 2 (Shadows) is the balance of the blend, Highlights and
// DepthHighlights feed the second stage only.
const std::vector<Step> kInteriorSteps = {
    {"first run", -1, 0.0f, true, true, true},
    {"Saturation", 3, 3.0f, false, false, false},
    {"Highlights", kInteriorHighlightsSlot, 4.0f, false, false, true},
    {"Highlights down", kInteriorHighlightsSlot, -3.0f, false, false, true},
    {"DepthHighlights", kInteriorDepthHighlightsSlot, 5.0f, false, false, true},
    {"Sharpness", kFusionSharpnessSlot, 7.0f, false, true, true},
    {"Shadows", kInteriorShadowsSlot, 3.0f, true, true, true},
    {"Brightness", 6, 1.5f, false, false, false},
};

// Each method runs at 8 bits without a mask and at 16 bits with one.
INSTANTIATE_TEST_SUITE_P(Fusion, Reuse,
                         ::testing::Values(ReuseCase{"Natural8", kMethodFusionNatural, 8, false, kNaturalSteps},
                                           ReuseCase{"Natural16Masked", kMethodFusionNatural, 16, true, kNaturalSteps},
                                           ReuseCase{"Interior8", kMethodFusionInterior, 8, false, kInteriorSteps},
                                           ReuseCase{"Interior16Masked", kMethodFusionInterior, 16, true,
                                                     kInteriorSteps}),
                         [](const auto& param) { return param.param.name; });

// Images too small for a pyramid, and a kept image asked for without one,
// run as the engine runs them.
TEST(Reuse, TinyImagesAndTheKeptImageMode)
{
    // 3 x 3 is the size too small for a pyramid; 40 x 30 is large enough, and there only the run
    // mode is unusual.
    for (auto [w, h, runMode] : {std::tuple{3, 3, 0.0f}, {40, 30, 1.0f}}) {
        const Photos photos = fusiontest::scene_bracket(2, w, h);
        MethodParams settings = fusiontest::natural_defaults();
        settings.slot[kFusionRunModeSlot] = runMode;
        const fusiontest::FusionRun fresh = fusiontest::fuse(photos, settings);
        const ImageDesc d = fusiontest::image_desc(w, h, 8, 8);
        optimParam options;
        init_optim_param(&options);
        options.nbProc = 2;
        // New for each case, so nothing kept from the 3 x 3 run can reach the next.
        FusionReuse reuse;
        std::vector<unsigned char> image(fresh.image.size(), 0x5A);
        // Compared with the fresh run's code rather than with 1: what counts here is that both
        // paths answer alike.
        ASSERT_EQ(exposure_fusion_reusing(reuse, &settings, 2, options, d, photos.bytes.data(), nullptr, nullptr,
                                          image.data()),
                  fresh.code);
        EXPECT_TRUE(image == fresh.image) << w << "x" << h;
    }
}

} // namespace

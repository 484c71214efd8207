// The Details Enhancer's 360-degree wrap end to end: equirectangular
// panoramas (twice as wide as high) keep their renders to the byte, with the
// top row meeting at the pole; strips of any other shape wrap their columns
// only and render like the wrap-off render, on the kit's scene and on strips
// cut from the real phone brackets.
#include "tonemap/enhancer_pixel.h"
#include "tonemap/tonemap.h"

#include "enhancer_test_util.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace enhancer_test;

struct PinnedCase {
    std::string name;
    int w, h;
    std::vector<std::pair<int, float>> words; // over the defaults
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
    MethodParams p = defaults();
    for (const auto& [word, value] : c.words)
        p.slot[word] = value;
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

} // namespace

// The additional RAW passes: PPG and the colour conversion on several thread
// counts give the single-thread bytes (also when thread creation fails), AHD
// gives LibRaw's own ahd_interpolate's bytes at every thread count, the
// histogram counts every channel of every pixel, and the temperature scaling
// uses the development's multipliers.
#include "imageio/imageio.h"
#include "imageio/raw/decoder/zq_libraw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kit/testdata.h"

using namespace tv;

namespace {

// Brings a kit to the state the interpolation expects, the way the pipeline
// does (working image, black, maximum, scaling, pre-interpolation).
struct Kit : ZQLibRaw {
    bool prepare(const char* path, int user_temp)
    {
        if (open_scanned(path, nullptr) != 0 || unpack_checked() != 0)
            return false;
        imgdata.params.use_camera_wb = 1;
        imgdata.params.output_color = 1;
        if (raw2image_ex(1) != 0)
            return false;
        if (!imgdata.color.data_maximum) {
            adjust_bl();
            subtract_black_internal();
        }
        adjust_maximum();
        ::scale_colors(this, user_temp);
        pre_interpolate();
        return true;
    }
    size_t pixels() const { return size_t(imgdata.sizes.width) * imgdata.sizes.height; }
    std::vector<uint16_t> samples() const { return {&imgdata.image[0][0], &imgdata.image[0][0] + pixels() * 4}; }
    // Puts back samples taken earlier from an image of the same size.
    void restore(const std::vector<uint16_t>& from) { std::memcpy(imgdata.image, from.data(), from.size() * 2); }
    // LibRaw's own AHD, the reference for ours.
    void libraw_ahd() { ahd_interpolate(); }

    // Keeps only the width x height window of the working image at (left,
    // top), so the passes run on a small image. Offsets of whole 8-row and
    // 2-column colour-filter periods keep every pixel's colour.
    bool crop(int left, int top, int width, int height)
    {
        auto& sz = imgdata.sizes;
        if (left % 2 != 0 || top % 8 != 0 || left + width > sz.width || top + height > sz.height)
            return false;
        auto* window = static_cast<ushort(*)[4]>(malloc(size_t(width) * size_t(height) * sizeof(*imgdata.image)));
        if (!window)
            return false;
        for (int y = 0; y < height; ++y)
            std::memcpy(window[size_t(y) * size_t(width)], imgdata.image[size_t(top + y) * sz.width + size_t(left)],
                        size_t(width) * sizeof(*imgdata.image));
        free(imgdata.image); // LibRaw's own allocator, which keeps track of the block
        imgdata.image = window;
        sz.width = sz.iwidth = ushort(width);
        sz.height = sz.iheight = ushort(height);
        return true;
    }

    // A width x height working image as pre_interpolate leaves a
    // three-colour Bayer photo (RGGB, green coded 1), its native samples
    // from sample(row, col) and the rest 0, with a camera matrix whose
    // negative terms send some colours outside the Lab cube.
    template <class F>
    void synthesize(int width, int height, F sample)
    {
        static const float cam[3][4] = {
            {1.62f, -0.48f, -0.14f, 0.f}, {-0.21f, 1.43f, -0.22f, 0.f}, {0.03f, -0.51f, 1.48f, 0.f}};
        std::memcpy(imgdata.color.rgb_cam, cam, sizeof cam);
        imgdata.idata.filters = 0x94949494;
        imgdata.idata.colors = 3;
        free(imgdata.image); // LibRaw's allocator, as in crop
        imgdata.image = static_cast<ushort(*)[4]>(calloc(size_t(width) * size_t(height), sizeof(*imgdata.image)));
        imgdata.sizes.width = imgdata.sizes.iwidth = ushort(width);
        imgdata.sizes.height = imgdata.sizes.iheight = ushort(height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                imgdata.image[size_t(y) * size_t(width) + size_t(x)][FC(y, x)] = sample(y, x);
    }
};

bool fail_third_thread(int piece) { return piece != 2; }

// On a 640 x 424 window of the photo: one, three and eight threads, and four
// of which one cannot be created. (The whole photo's AHD against LibRaw's:
// ZQLibRawPipeline.EqualsLibRawsOwnProcessing.)
TEST(RawPasses, ThreadedPassesEqualOneThread)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    auto kit = std::make_unique<Kit>();
    ASSERT_TRUE(kit->prepare(path.c_str(), 0));
    ASSERT_TRUE(kit->crop(1400, 960, 640, 424));
    const size_t n = kit->pixels();
    const std::vector<uint16_t> start(&kit->imgdata.image[0][0], &kit->imgdata.image[0][0] + n * 4);

    kit->libraw_ahd();
    const std::vector<uint16_t> ahd_libraw = kit->samples();

    std::vector<uint16_t> ppg_ref, rgb_ref;
    std::vector<int> hist_ref;
    auto run = [&](int threads) {
        kit->restore(start);
        ahd_interpolate_threaded(kit.get(), threads);
        EXPECT_TRUE(kit->samples() == ahd_libraw) << threads << " threads (AHD)";

        std::memcpy(kit->imgdata.image, start.data(), n * 8);
        ppg_interpolate_threaded(kit.get(), threads);
        std::vector<uint16_t> ppg(&kit->imgdata.image[0][0], &kit->imgdata.image[0][0] + n * 4);
        convert_to_rgb_threaded(kit.get(), threads);
        std::vector<uint16_t> rgb(&kit->imgdata.image[0][0], &kit->imgdata.image[0][0] + n * 4);
        std::vector<int> hist(&kit->histogram()[0][0], &kit->histogram()[0][0] + 4 * 0x2000);
        if (threads == 1) {
            ppg_ref = ppg;
            rgb_ref = rgb;
            hist_ref = hist;
            long long total = 0;
            for (int v : hist)
                total += v;
            EXPECT_EQ(total, (long long)n * kit->imgdata.idata.colors);
            return;
        }
        EXPECT_TRUE(ppg == ppg_ref) << threads << " threads (PPG)";
        EXPECT_TRUE(rgb == rgb_ref) << threads << " threads (conversion)";
        EXPECT_TRUE(hist == hist_ref) << threads << " threads (histogram)";
    };
    for (int threads : {1, 3, 8})
        run(threads);
    // A thread the system refuses: its band runs on the calling thread.
    parallel_for_set_create_hook(fail_third_thread);
    run(4);
    parallel_for_set_create_hook(nullptr);

    // The whole-image conversion on the calling thread agrees too.
    std::memcpy(kit->imgdata.image, start.data(), n * 8);
    ppg_interpolate_threaded(kit.get(), 1);
    convert_to_rgb_pixels(kit.get());
    EXPECT_EQ(std::memcmp(kit->imgdata.image, rgb_ref.data(), n * 8), 0);
}

struct AhdCase {
    const char* name;
    int width, height;
    int fill; // 0 noise, 1 only black and white, 2 a sharp diagonal edge on a ramp
};

void PrintTo(const AhdCase& c, std::ostream* os) { *os << c.name << " " << c.width << "x" << c.height; }

class AhdSynthetic : public testing::TestWithParam<AhdCase> {};

// Sizes around the borders and across several tiles of ours (250-pixel
// steps) and of LibRaw's (506), on fills that push the interpolation to its
// clips and the colour differences past 31 bits.
TEST_P(AhdSynthetic, EqualsLibRawsAtEveryThreadCount)
{
    const AhdCase& c = GetParam();
    std::mt19937 random(uint32_t(c.width * 7919 + c.height * 31 + c.fill));
    auto sample = [&](int y, int x) -> ushort {
        switch (c.fill) {
        case 0: return ushort(random() & 0xffff);
        case 1: return random() & 1 ? 65535 : 0;
        default: return ushort(x + 2 * y > c.width ? 60000 - 9 * x : 700 + 3 * y);
        }
    };
    auto kit = std::make_unique<Kit>();
    kit->synthesize(c.width, c.height, sample);
    const std::vector<uint16_t> start = kit->samples();
    kit->libraw_ahd();
    const std::vector<uint16_t> expected = kit->samples();
    for (int threads : {1, 4, 7}) {
        kit->restore(start);
        ahd_interpolate_threaded(kit.get(), threads);
        EXPECT_TRUE(kit->samples() == expected) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Fills, AhdSynthetic,
                         testing::Values(AhdCase{"all_border", 10, 10, 0}, AhdCase{"one_interior_pixel", 11, 11, 1},
                                         AhdCase{"narrow", 13, 700, 1}, AhdCase{"wide", 1030, 40, 0},
                                         AhdCase{"noise", 530, 270, 0}, AhdCase{"black_and_white", 530, 270, 1},
                                         AhdCase{"edge", 530, 270, 2}),
                         [](const testing::TestParamInfo<AhdCase>& p) { return std::string(p.param.name); });

TEST(RawPasses, PpgRowsClipToTheImage)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    auto kit = std::make_unique<Kit>();
    ASSERT_TRUE(kit->prepare(path.c_str(), 0));
    // Bands beyond the image are clipped to the rows a pass may touch.
    EXPECT_EQ(ppg_interpolate_rows(kit.get(), 0, -50, 100000), 100000);
    EXPECT_EQ(ppg_interpolate_rows(kit.get(), 2, 0, 0), 0);
}

// A damaged DNG's colour filter pattern may name a fourth colour (3) where
// a Bayer pattern has blue, while the file says three colours: PPG's passes
// then took 2 - 3 for the colour opposite, a sample no pixel has (LibRaw's
// own pass reads and writes the pixel before's fourth sample there; the
// fuzzing build's undefined-behaviour check stopped at it). Those rows are
// left as they are: no fourth sample is written.
TEST(RawPasses, PpgLeavesAFourthColourAlone)
{
    auto kit = std::make_unique<Kit>();
    kit->synthesize(16, 16, [](int y, int x) { return uint16_t(1000 + 37 * y + 11 * x); });
    kit->imgdata.idata.filters = 0xD4D4D4D4; // blue (2) becomes 3
    for (size_t i = 0; i < kit->pixels(); ++i)
        kit->imgdata.image[i][3] = 7;
    ppg_interpolate_threaded(kit.get(), 1);
    for (size_t i = 0; i < kit->pixels(); ++i)
        ASSERT_EQ(kit->imgdata.image[i][3], 7) << "pixel " << i;
}

// A damaged file's colour filter pattern that is no 2 x 2 Bayer pattern
// (E2E2E2E0, of a 64 x 64 DNG fuzzing found developing differently at
// every call) gives the single-thread bytes at every thread count: PPG's
// bands would read rows another band is writing.
TEST(RawPasses, PpgOfAnyPatternEqualsOneThread)
{
    for (unsigned filters : {0xE2E2E2E0u, 0x94949494u}) {
        SCOPED_TRACE(filters);
        auto kit = std::make_unique<Kit>();
        std::mt19937 random(filters);
        kit->synthesize(256, 256, [&](int, int) { return uint16_t(random() & 0x3FFF); });
        kit->imgdata.idata.filters = filters;
        const std::vector<uint16_t> start = kit->samples();
        ppg_interpolate_threaded(kit.get(), 1);
        const std::vector<uint16_t> one = kit->samples();
        for (int threads : {4, 8}) {
            kit->restore(start);
            ppg_interpolate_threaded(kit.get(), threads);
            EXPECT_TRUE(kit->samples() == one) << threads << " threads";
        }
    }
}

TEST(RawPasses, TemperatureScalingUsesTheDevelopmentMultipliers)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    auto kit = std::make_unique<Kit>();
    ASSERT_TRUE(kit->prepare(path.c_str(), 4500));
    float expected[4] = {0, 0, 0, 0};
    ASSERT_TRUE(kit->temperature_multipliers(4500, expected));
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(kit->imgdata.params.user_mul[c], expected[c]) << c;
    EXPECT_EQ(kit->imgdata.params.use_camera_wb, 0);
    EXPECT_GE(kit_blend_clipped_highlights(kit.get()), 0);
}

} // namespace

#include "merge/merge.h"

#include "colorstage/colorstage.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace tv;

namespace {

__extension__ typedef _Float16 Half;

// The compiler's own conversion (round to nearest, ties to even), with the
// F16C instruction where the processor has it (some 3 s for every float)
// and the compiler's software routine (about 100 ns a call) elsewhere.
__attribute__((target("f16c"))) uint16_t compiler_half_f16c(float f)
{
    const Half h = static_cast<Half>(f);
    uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
}

uint16_t compiler_half_soft(float f)
{
    const Half h = static_cast<Half>(f);
    uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
}

float float_of(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

bool is_nan_pattern(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0; }

// Every float against the compiler where rounding happens: all patterns
// with a biased exponent of 102..142 (halves from the smallest subnormal up
// to infinity), both signs. Below 102 every float is a signed zero and above
// 142 an infinity or NaN whatever its mantissa, so every 4099th pattern
// there checks the two ends. Split over threads; with sanitizers (or
// without F16C, where the compiler's routine takes some 100 ns) every 97th
// pattern of the rounding range, which still visits every exponent and
// every rounding class of the dropped bits.
TEST(FloatToHalf, MatchesTheCompilerForEveryFloat)
{
#if defined(__SANITIZE_ADDRESS__)
    const bool everyPattern = false;
#else
    const bool everyPattern = __builtin_cpu_supports("f16c") != 0;
#endif
    const bool f16c = __builtin_cpu_supports("f16c") != 0;
    struct Range {
        uint64_t begin, end, stride;
    };
    std::vector<Range> ranges;
    for (uint64_t sign : {uint64_t{0}, uint64_t{1} << 31}) {
        const uint64_t low = sign | (uint64_t{102} << 23), high = sign | (uint64_t{143} << 23);
        ranges.push_back({sign, low, 4099});
        ranges.push_back({low, high, everyPattern ? 1u : 97u});
        ranges.push_back({high, sign + (uint64_t{1} << 31), 4099});
    }
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> checked{0};
    std::atomic<uint64_t> firstBad{std::numeric_limits<uint64_t>::max()};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            uint64_t bad = 0, seen = 0;
            for (const Range& r : ranges) {
                const uint64_t count = (r.end - r.begin + r.stride - 1) / r.stride;
                for (uint64_t i = count / threads * t; i < (t + 1 == threads ? count : count / threads * (t + 1)); ++i) {
                    const uint64_t u = r.begin + i * r.stride;
                    const auto bits = static_cast<uint32_t>(u);
                    if (is_nan_pattern(bits))
                        continue;
                    const float f = float_of(bits);
                    const uint16_t want = f16c ? compiler_half_f16c(f) : compiler_half_soft(f);
                    ++seen;
                    if (tv::float_to_half(f) != want) {
                        ++bad;
                        uint64_t first = firstBad.load();
                        while (u < first && !firstBad.compare_exchange_weak(first, u)) {
                        }
                    }
                }
            }
            mismatches += bad;
            checked += seen;
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(mismatches.load(), 0u) << "first at bit pattern 0x" << std::hex << firstBad.load();
    EXPECT_GT(checked.load(), everyPattern ? uint64_t{41} << 24 : uint64_t{7000000});
}

TEST(FloatToHalf, WorkedValuesAndTheNaNRule)
{
    const struct {
        float in;
        uint16_t out;
    } cases[] = {{1.0f, 0x3C00},        {65504.0f, 0x7BFF},       {65520.0f, 0x7C00},
                 {std::ldexp(1.0f, -25), 0x0000}, {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -14), 0x0400},
                 {-0.0f, 0x8000},       {-2.0f, 0xC000},          {INFINITY, 0x7C00},
                 {-INFINITY, 0xFC00},   {1e-30f, 0x0000},         {-1e30f, 0xFC00}};
    for (const auto& c : cases)
        EXPECT_EQ(tv::float_to_half(c.in), c.out) << c.in;
    // A NaN keeps its top 10 mantissa bits and sign; when they are all 0 the
    // lowest is set so it stays a NaN.
    EXPECT_EQ(tv::float_to_half(float_of(0x7FC00000u)), 0x7E00);
    EXPECT_EQ(tv::float_to_half(float_of(0xFF802000u)), 0xFC01);
    EXPECT_EQ(tv::float_to_half(float_of(0x7F800001u)), 0x7C01);
}

// A small image: pixel (x, y) has mantissas (10 + x, 100, 200 - y) under
// exponent 130 + x, and pixel (0, 1) is black (exponent 0).
std::vector<uint8_t> small_image(int w, int h)
{
    std::vector<uint8_t> img(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t row = static_cast<size_t>(y * 4 * w);
            img[row + static_cast<size_t>(x)] = static_cast<uint8_t>(10 + x);
            img[row + static_cast<size_t>(w + x)] = 100;
            img[row + static_cast<size_t>(2 * w + x)] = static_cast<uint8_t>(200 - y);
            img[row + static_cast<size_t>(3 * w + x)] = static_cast<uint8_t>(x == 0 && y == 1 ? 0 : 130 + x);
        }
    return img;
}

TEST(RgbeToFloat, PlainDecodeHalvesAndRowLength)
{
    const int w = 5, h = 3, rowLength = 17; // two spare elements a row
    const auto img = small_image(w, h);
    std::vector<float> out(static_cast<size_t>(rowLength * h), -9.0f);
    ASSERT_EQ(tv::rgbe_to_float_rgb(w, h, rowLength, 0, 0, img.data(), out.data()), h);
    std::vector<uint16_t> halves(static_cast<size_t>(rowLength * h), 0xBEEF);
    ASSERT_EQ(tv::rgbe_to_float_rgb(w, h, rowLength, 0, 1, img.data(), halves.data()), h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t row = static_cast<size_t>(y * 4 * w);
                const uint8_t e = img[row + static_cast<size_t>(3 * w + x)];
                const float want = rgbe_decode_channel(img[row + static_cast<size_t>(c * w + x)], e);
                const size_t at = static_cast<size_t>(y * rowLength + 3 * x + c);
                EXPECT_EQ(out[at], want) << x << "," << y << "," << c;
                EXPECT_EQ(halves[at], tv::float_to_half(want));
            }
        EXPECT_EQ(out[static_cast<size_t>(y * rowLength + 15)], -9.0f); // the spare elements stay
        EXPECT_EQ(halves[static_cast<size_t>(y * rowLength + 16)], 0xBEEF);
    }
    EXPECT_EQ(out[static_cast<size_t>(rowLength)], 0.0f); // the black pixel
}

// With a target the values are stretched between e^(minimum log luminance)
// and e^(99.5 % point) of the HDR statistics, negative results held at 0.
TEST(RgbeToFloat, StretchBetweenTheLogStatistics)
{
    const int w = 5, h = 3, target = 1000;
    const auto img = small_image(w, h);
    std::vector<float> out(static_cast<size_t>(3 * w * h));
    ASSERT_EQ(tv::rgbe_to_float_rgb(w, h, 3 * w, target, 0, img.data(), out.data()), h);
    const auto table = tvkit::rgbe_exponent_table();
    tv::HdrStats stats{};
    ASSERT_EQ(tv::compute_hdr_log_stats(w, h, table.data(), img.data(), &stats), h);
    const auto lo = static_cast<float>(std::exp(static_cast<double>(stats.word[tv::kHdrLogMin])));
    const auto hi = static_cast<float>(std::exp(static_cast<double>(stats.word[tv::kHdrLogP995])));
    ASSERT_GT(hi, lo);
    const float k = static_cast<float>(target) / (hi - lo);
    int atZero = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t row = static_cast<size_t>(y * 4 * w);
                const uint8_t e = img[row + static_cast<size_t>(3 * w + x)];
                float want = 0.0f;
                if (e != 0)
                    want = std::max((rgbe_decode_channel(img[row + static_cast<size_t>(c * w + x)], e) - lo) * k, 0.0f);
                EXPECT_EQ(out[static_cast<size_t>(3 * (y * w + x) + c)], want);
                atZero += want == 0.0f ? 1 : 0;
            }
    EXPECT_GT(atZero, 3); // the black pixel and some channels below lo
}

struct Rgb8Case {
    const char* name;
    uint8_t mantissa;
    uint8_t exponent;
    float scale;
    uint8_t want;
};

void PrintTo(const Rgb8Case& c, std::ostream* os) { *os << c.name; }

class RgbeToRgb8 : public ::testing::TestWithParam<Rgb8Case> {};

// pow(mantissa x 2^(E - 136) x scale, 0.45) x 256, truncated and limited.
TEST_P(RgbeToRgb8, OneGreyPixel)
{
    const Rgb8Case& c = GetParam();
    const std::vector<uint8_t> img = {c.mantissa, c.mantissa, c.mantissa, c.exponent};
    std::vector<uint8_t> rgb(3, 7);
    ASSERT_EQ(tv::rgbe_to_rgb8(1, 1, 3, img.data(), rgb.data(), c.scale), 1);
    EXPECT_EQ(rgb, (std::vector<uint8_t>{c.want, c.want, c.want}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, RgbeToRgb8,
    ::testing::Values(Rgb8Case{"OneIsWhite", 128, 129, 1.0f, 255},      // 128/256 x 2 = 1.0 -> 256, limited
                      Rgb8Case{"Half", 128, 128, 1.0f, 187},            // 0.5^0.45 x 256 = 187.4
                      Rgb8Case{"HalfScaledUp", 128, 128, 2.0f, 255},
                      Rgb8Case{"Black", 200, 0, 1.0f, 0},
                      Rgb8Case{"NegativeScale", 128, 128, -1.0f, 0}),
    [](const ::testing::TestParamInfo<Rgb8Case>& i) { return std::string(i.param.name); });

TEST(RgbeToRgb8Grey, OneGreyByteAtTheStartOfEachPixel)
{
    // Channels 1.0, 0.5, 0.25: bytes 255, 187, 137 -> grey trunc(0.2 x 255 + 0.7 x 187 + 0.1 x 137).
    const std::vector<uint8_t> img = {128, 5, 64, 5, 32, 5, 129, 0}; // R, G, B, E planes of two pixels
    std::vector<uint8_t> out(8, 9);
    ASSERT_EQ(tv::rgbe_to_rgb8(2, 1, 4, img.data(), out.data(), 1.0f), 1);
    const auto c8 = [](double v) { return static_cast<int>(std::min(std::pow(v, 0.45) * 256.0, 255.0)); };
    const int grey = static_cast<int>(0.2 * c8(1.0) + 0.7 * c8(0.5) + 0.1 * c8(0.25));
    EXPECT_EQ(out, (std::vector<uint8_t>{static_cast<uint8_t>(grey), 9, 9, 9, 0, 9, 9, 9}));
}

TEST(RgbeConversions, RefusalsWriteNothing)
{
    const std::vector<uint8_t> img(64, 100);
    std::vector<float> out(16, -1.0f);
    EXPECT_EQ(tv::rgbe_to_float_rgb(2, 2, 5, 0, 0, img.data(), out.data()), -1); // row shorter than 3 x width
    EXPECT_EQ(tv::rgbe_to_float_rgb(2, 0, 6, 0, 0, img.data(), out.data()), 0);
    EXPECT_EQ(tv::rgbe_to_float_rgb(2, 2, 6, 0, 0, nullptr, out.data()), -1);
    std::vector<uint8_t> bytes(16, 3);
    EXPECT_EQ(tv::rgbe_to_rgb8(2, 2, 0, img.data(), bytes.data(), 1.0f), -1);
    EXPECT_EQ(tv::rgbe_to_rgb8(2, 0, 3, img.data(), bytes.data(), 1.0f), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.0f; }));
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == 3; }));
}

} // namespace

/*
 * Checks the merge library's brackets, histogram, median and blending helpers against inputs whose
 * right answers are known beforehand. Brackets are synthesised through a known power curve, and
 * the estimator has to give that exponent back in thousandths. Histograms are filled by hand so
 * that each statistic can be worked out from a few bins. Median selection is compared with the
 * standard library, and blending with literal bytes and its printed trace. Several helpers return
 * results or error codes while also writing into the caller's arrays, so the tests look at both,
 * including what must stay untouched after a refusal.
 */
#include "merge/merge.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tv;

namespace {

// A bracket of a smooth, slightly coloured scene through a pure power
// response: code = round(255 x min(1, L x e)^(1/gamma)).
std::vector<uint8_t> power_bracket(double gamma, const std::vector<float>& exposures, int w, int h)
{
    std::vector<uint8_t> stack;
    // Photos follow one another in the order of the exposures, each as unpadded interleaved RGB
    // rows, so exposure i belongs to photo i.
    for (float e : exposures)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // L climbs from 2^-7 at the top left to just under 1 at the bottom right. At
                // exposure 4 everything above L = 1/4 in the first channel clips to code 255, so
                // the brackets also contain saturated pixels.
                const double l = std::exp2(-7.0 + 7.0 * (x + 2.0 * y) / (w + 2.0 * h));
                const double tint[3] = {1.0, 0.9, 0.8};
                for (double t : tint) {
                    const double v = std::min(1.0, l * t * e);
                    stack.push_back(static_cast<uint8_t>(std::lround(255.0 * std::pow(v, 1.0 / gamma))));
                }
            }
    return stack;
}

class ResponseGamma : public ::testing::TestWithParam<double> {};

TEST_P(ResponseGamma, PowerResponseIsFound)
{
    const double gamma = GetParam();
    const std::vector<float> exposures = {0.5f, 4.0f, 1.0f, 2.0f}; // any order
    const int w = 160, h = 100;
    const auto stack = power_bracket(gamma, exposures, w, h);
    const int32_t got = tv::estimate_response_gamma(4, w, h, 8, 3, exposures.data(), stack.data());
    // The estimate is in thousandths: gamma 1.8 should give 1800, and 100 allows an error of 0.1.
    EXPECT_NEAR(got, gamma * 1000.0, 100.0);
}

INSTANTIATE_TEST_SUITE_P(Gammas, ResponseGamma, ::testing::Values(1.8, 2.2, 2.6),
                         [](const ::testing::TestParamInfo<double>& i) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so 2.2 becomes "Gamma22" without its decimal point.
                             return "Gamma" + std::to_string(static_cast<int>(i.param * 10));
                         });

// The test kit's camera (a 2.2 power) at 8 and 16 bits.
TEST(ResponseGammaKit, KitBracketGivesTwoPointTwo)
{
    for (int bits : {8, 16}) {
        tvkit::BracketOptions options;
        options.bits = bits;
        const std::vector<float> exposures = {0.25f, 0.5f, 1.0f};
        const auto photos = tvkit::render_bracket(tvkit::make_scene(200, 120), exposures, options);
        const auto stack = tvkit::pack_photos(photos);
        EXPECT_NEAR(tv::estimate_response_gamma(3, 200, 120, bits, 3, exposures.data(), stack.data()), 2200, 100)
            << bits << " bits";
    }
}

TEST(ResponseGammaEdges, NoPairNoPositionsAndDuplicates)
{
    const int w = 60, h = 40;
    // Dark photos: every luma is kept (1..254) but none reaches 65.
    const std::vector<float> dim = {0.001f, 0.002f};
    // The brightest code is about 255 x 0.002^(1/2.2) = 15, far below 65. With nothing to estimate
    // from, the result is the default 2200, not an error.
    const auto dark = power_bracket(2.2, dim, w, h);
    EXPECT_EQ(tv::estimate_response_gamma(2, w, h, 8, 3, dim.data(), dark.data()), 2200);
    // Black photos: no position qualifies.
    const std::vector<uint8_t> black(static_cast<size_t>(2 * w * h * 3), 0);
    EXPECT_EQ(tv::estimate_response_gamma(2, w, h, 8, 3, dim.data(), black.data()), -1);
    // A photo repeated: two photos of equal mean brightness both take part in
    // the ranking; their pair has no exposure step and is left out.
    const std::vector<float> withCopy = {1.0f, 2.0f, 2.0f};
    const auto stack = power_bracket(2.2, withCopy, w, h);
    EXPECT_NEAR(tv::estimate_response_gamma(3, w, h, 8, 3, withCopy.data(), stack.data()), 2200, 100);
    EXPECT_EQ(tv::estimate_response_gamma(2, 0, h, 8, 3, dim.data(), dark.data()), -1);
    // An unsupported bit depth has its own code, -2, apart from the -1 for an empty image or no
    // usable position.
    EXPECT_EQ(tv::estimate_response_gamma(2, w, h, 12, 3, dim.data(), dark.data()), -2);
}

// Record: [0] smallest, [1] largest value, [2] options, [3] low, [4] high.
// Range 1e-3 .. 1e3: bin j stands for 10^(-3 + 6 j/65536), so bins 16384,
// 32768 and 49152 are 10^-1.5, 1 and 10^1.5.
TEST(LogHistogramStats, WorkedHistogram)
{
    std::vector<int32_t> hist(65536, 0);
    hist[16384] = 3;
    hist[32768] = 27;
    hist[49152] = 70;
    // A 1 in entry 0 requests the quartiles; the same entry is then overwritten with a result.
    float quartiles[4] = {1.0f, 0, 0, 0};
    // The record is both input and output: the range and options passed in are replaced by the
    // mean, median, ratio and low point checked below.
    float record[5] = {1e-3f, 1e3f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(tv::log_histogram_stats(10, 10, hist.data(), quartiles, record), 49152);
    // The mean is taken over bin numbers, so it is a geometric mean of the values: the average bin
    // is 43745.28, which stands for 10^1.005, about 10.1.
    const double mean = std::pow(10.0, -3.0 + 6.0 * (3 * 16384.0 + 27 * 32768.0 + 70 * 49152.0) / 100 / 65536);
    EXPECT_NEAR(record[1], mean, mean * 1e-4);
    EXPECT_NEAR(record[2], std::pow(10.0, 1.5), 1e-3);       // median
    EXPECT_NEAR(record[4], std::pow(10.0, -1.5), 1e-6);      // 0.2 % point
    // Both ends fall on occupied bins, 10^1.5 / 10^-1.5 = 1000.
    EXPECT_NEAR(record[3], 1000.0, 0.1);                     // 99.95 % over 0.2 %
    const double q[4] = {std::pow(10.0, -1.5), 1.0, std::pow(10.0, 1.5), 1000.0};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(quartiles[i], q[i], q[i] * 1e-5);

    // With the options switch the low fraction 0.04 moves the low point past
    // the first three counts.
    float optioned[5] = {1e-3f, 1e3f, 1.0f, 0.04f, 0.92f};
    float untouched[4] = {0.5f, 0, 0, 0};
    EXPECT_EQ(tv::log_histogram_stats(10, 10, hist.data(), untouched, optioned), 49152);
    // 0.04 of 100 counts is 4; bin 16384 holds only 3, so the low point lands in bin 32768, which
    // stands for 1.
    EXPECT_NEAR(optioned[4], 1.0, 1e-4);
    EXPECT_EQ(untouched[0], 0.5f); // quartiles only on request
}

TEST(LogHistogramStats, BinsBelowTenThousandthAreLeftOut)
{
    // Range 1e-6 .. 1: the first trunc(ln(100)/v) = 21845 bins stand below 1e-4.
    std::vector<int32_t> hist(65536, 0);
    hist[100] = 50;
    hist[40000] = 50;
    float quartiles[4] = {0, 0, 0, 0};
    float record[5] = {1e-6f, 1.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(tv::log_histogram_stats(10, 10, hist.data(), quartiles, record), 40000);
    // Had bin 100 been counted, the average bin would be 20050 and the mean about 0.00007 instead
    // of 0.0046.
    EXPECT_NEAR(record[1], std::pow(10.0, -6.0 + 6.0 * 40000 / 65536), 1e-5);
}

TEST(LogHistogramStats, NothingToCountWritesNothing)
{
    std::vector<int32_t> hist(65536, 0);
    float quartiles[4] = {1.0f, 0, 0, 0};
    const float before[5] = {1e-3f, 1e3f, 0.0f, 0.0f, 0.0f};
    float record[5];
    std::copy(before, before + 5, record);
    EXPECT_EQ(tv::log_histogram_stats(10, 10, hist.data(), quartiles, record), -1); // empty histogram
    hist[30000] = 5;
    // A smallest value of 0 has no logarithm, so no bin scale can be built.
    float badRange[5] = {0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(tv::log_histogram_stats(10, 10, hist.data(), quartiles, badRange), -1);
    float belowAll[5] = {1e-9f, 1e-5f, 0.0f, 0.0f, 0.0f}; // every bin below 1e-4
    EXPECT_EQ(tv::log_histogram_stats(10, 10, hist.data(), quartiles, belowAll), -1);
    EXPECT_TRUE(std::equal(record, record + 5, before));
    EXPECT_EQ(badRange[1], 1.0f);
    EXPECT_EQ(quartiles[1], 0.0f);
}

struct MedianCase {
    const char* name;
    std::vector<float> values;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MedianCase; failures then show the case name instead of raw bytes.
void PrintTo(const MedianCase& c, std::ostream* os) { *os << c.name; }

class SelectMedian : public ::testing::TestWithParam<MedianCase> {};

// The lower median against std::nth_element; the array is partitioned around
// it, and the indices travel with their values.
TEST_P(SelectMedian, MatchesNthElementAndCarriesIndices)
{
    const std::vector<float>& in = GetParam().values;
    const auto n = static_cast<int32_t>(in.size());
    // For an even count this picks the lower middle: {1, 5, 3, 4} has k = 1 and median 3. The
    // arrays must not be empty, since element k is read.
    const auto k = static_cast<size_t>((n - 1) / 2);
    std::vector<float> sorted = in;
    // Only element k is sure to be in its sorted place afterwards; the rest of "sorted" must not
    // be relied on.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());

    std::vector<float> plain = in;
    EXPECT_EQ(tv::select_median(plain.data(), n), sorted[k]);
    std::vector<float> values = in;
    std::vector<int32_t> indices(in.size());
    std::iota(indices.begin(), indices.end(), 0);
    EXPECT_EQ(tv::select_median_with_index(values.data(), indices.data(), n), sorted[k]);
    EXPECT_EQ(values, plain); // the same swaps
    for (size_t i = 0; i < in.size(); ++i) {
        // The indices began as 0, 1, 2, ..., so each now names the original position of its value.
        // Comparing values rather than positions keeps this valid with ties.
        EXPECT_EQ(values[i], in[static_cast<size_t>(indices[i])]);
        if (i < k) {
            EXPECT_LE(values[i], values[k]);
        }
        if (i > k) {
            EXPECT_GE(values[i], values[k]);
        }
    }
}

std::vector<float> random_values(uint32_t seed, int n, int distinct)
{
    // The standard fixes this engine's output, and a plain remainder avoids library-dependent
    // distributions, so a seed gives the same array everywhere.
    std::mt19937 engine(seed);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v)
        x = static_cast<float>(engine() % static_cast<uint32_t>(distinct));
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, SelectMedian,
    ::testing::Values(MedianCase{"OneFiveThreeFour", {1, 5, 3, 4}}, MedianCase{"Single", {7}},
                      MedianCase{"Two", {9, 2}}, MedianCase{"Sorted", {1, 2, 3, 4, 5, 6, 7}},
                      MedianCase{"Reversed", {9, 8, 7, 6, 5, 4, 3, 2}}, MedianCase{"AllEqual", {4, 4, 4, 4, 4}},
                      MedianCase{"Random101", random_values(1, 101, 1000)},
                      MedianCase{"RandomManyTies", random_values(2, 64, 4)},
                      MedianCase{"Random1000", random_values(3, 1000, 100000)}),
    [](const ::testing::TestParamInfo<MedianCase>& i) { return std::string(i.param.name); });

TEST(BlendByUnderWeight, DarkKeepsTheFirstWhiteMixesHalfAndHalf)
{
    const std::vector<uint8_t> first = {0, 10, 20, 99, 255, 100, 50, 99};
    const std::vector<uint8_t> second = {200, 200, 200, 99, 55, 55, 55, 99};
    // The filler 7 shows that the fourth byte of each pixel is never written.
    std::vector<uint8_t> out(8, 7);
    testing::internal::CaptureStderr();
    const int32_t code = tv::blend_by_under_weight(2, 1, 8, 4, first.data(), second.data(), out.data());
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // The second pixel is halved with truncation: (255 + 55)/2 = 155, 155/2 = 77 and 105/2 = 52.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 10, 20, 7, 155, 77, 52, 7}));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(trace.rfind("sigma:  0.10   atten:  0.50\n0:  underWeight:  0.0000\n", 0), 0u);
    EXPECT_NE(trace.find("248:  underWeight:  0.9925\n"), std::string::npos);
    // One heading line and 32 entries, 0 to 248 in steps of 8.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 33);
    EXPECT_EQ(tv::blend_by_under_weight(2, 1, 7, 4, first.data(), second.data(), out.data()), -1); // short rows
}

} // namespace

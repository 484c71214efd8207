// RAW development: the output curve, the daylight white point and the
// highlight blend against values worked out by hand; the output stage's size
// fitting and strides; our pipeline against LibRaw's own dcraw_process byte
// for byte; the real files at every conversion type; damaged files; one
// identification per description and development.
#include "imageio/imageio.h"
#include "imageio/raw/decoder/zq_libraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "imageio/raw/develop_rows_check.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"

using namespace tv;

namespace fs = std::filesystem;

namespace {

TEST(RawGammaLut, WorkedValues)
{
    std::vector<uint16_t> curve(65536), linear(65536), d2x(65536);
    raw_gamma_lut(curve.data(), 0);
    raw_gamma_lut(linear.data(), 1);
    raw_gamma_lut(d2x.data(), 0, "D2X");
    EXPECT_EQ(curve[0], 0);
    EXPECT_EQ(curve[65535], 65535);
    EXPECT_EQ(linear[65535], 65535);
    // i = 1000: x = 0.0152590 <= 0.018, y = 4.5 x, 65536 y = 4500.07
    EXPECT_EQ(curve[1000], 4500);
    EXPECT_EQ(linear[1000], 1000);
    // i = 32768: x = 0.50000763, y = 1.099 x^0.45 - 0.099 = 0.705357...
    const double x = double(float(32768) * 1.5259022e-05f);
    EXPECT_EQ(curve[32768], uint16_t((1.099 * std::pow(x, 0.45) - 0.099) * 65536.0));
    EXPECT_EQ(curve[32768], 46236);
    for (int i = 64000; i < 65536; ++i)
        ASSERT_EQ(d2x[size_t(i)], 65535) << i;
    EXPECT_LT(d2x[63990], 65535);
    for (int i = 1; i < 65536; ++i)
        ASSERT_GE(curve[size_t(i)], curve[size_t(i - 1)]);
}

TEST(DaylightWhitePoint, WorkedValues)
{
    struct Case {
        int t;
        double x;
    } cases[] = {
        {5000, 0.244063 + 99.11 / 5000.0 + 2.9678e6 / 25e6 - 4.607e9 / 125e9},
        {6500, 0.244063 + 99.11 / 6500.0 + 2.9678e6 / 42.25e6 - 4.607e9 / 274.625e9},
        {7001, 0.23704 + 247.48 / 7001.0 + 1.9018e6 / 49014001.0 - 2.0064e9 / 343147021001.0},
    };
    for (const Case& c : cases) {
        float out[3] = {-1, -1, -1};
        daylight_white_point(c.t, out);
        const double y = -3 * c.x * c.x + 2.87 * c.x - 0.275;
        EXPECT_NEAR(out[0], c.x / y, 1e-5) << c.t;
        EXPECT_EQ(out[1], 1.f);
        EXPECT_NEAR(out[2], (1 - c.x - y) / y, 1e-5) << c.t;
    }
    // 6500 K lies close to D65 (0.9504, 1, 1.089).
    float d65[3];
    daylight_white_point(6504, d65);
    EXPECT_NEAR(d65[0], 0.9504, 0.003);
    EXPECT_NEAR(d65[2], 1.089, 0.01);
    float untouched[3] = {7, 7, 7};
    daylight_white_point(0, untouched);
    EXPECT_EQ(untouched[0], 7.f);
}

// A kit with a hand-made working image for the blend.
class BlendFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        raw_ = std::make_unique<ZQLibRaw>();
        raw_->imgdata.idata.colors = 3;
        raw_->imgdata.sizes.width = 4;
        raw_->imgdata.sizes.height = 1;
        const float mul[4] = {2.f, 1.f, 1.5f, 1.f};
        std::memcpy(raw_->imgdata.color.pre_mul, mul, sizeof mul);
        raw_->imgdata.image = pixels_;
    }
    void TearDown() override { raw_->imgdata.image = nullptr; }
    std::unique_ptr<ZQLibRaw> raw_;
    uint16_t pixels_[4][4] = {};
};

TEST_F(BlendFixture, ThresholdWeightsAndTarget)
{
    // lo = 1 (channel 1, first on ties), s = 1; b = 0 (largest multiplier).
    const uint16_t in[4][4] = {
        {33535, 40000, 50000, 7},  // v = 33535: w = 1, unchanged, not counted
        {65535, 65535, 65535, 9},  // v = 65535: w = 0, all take channel 0
        {60000, 49535, 65000, 11}, // v = 49535: w = 0.5, counted
        {100, 200, 300, 13},       // far below: untouched
    };
    std::memcpy(pixels_, in, sizeof in);
    EXPECT_EQ(raw_->blend_clipped_highlights(), 1);
    EXPECT_EQ(pixels_[0][0], 33535);
    EXPECT_EQ(pixels_[0][1], 40000);
    EXPECT_EQ(pixels_[0][2], 50000);
    EXPECT_EQ(pixels_[1][1], 65535);
    // w = 16000 / 32000 = 0.5, o = 60000 x 0.5 = 30000; c -> 30000 + 0.5 c
    EXPECT_EQ(pixels_[2][0], 60000);
    EXPECT_EQ(pixels_[2][1], 30000 + 49535 / 2);
    EXPECT_EQ(pixels_[2][2], 30000 + 65000 / 2);
    EXPECT_EQ(pixels_[2][3], 11); // channel 3 untouched
    EXPECT_EQ(pixels_[3][2], 300);
}

TEST_F(BlendFixture, FourthMultiplierLargestTargetsChannelOne)
{
    raw_->imgdata.idata.colors = 4;
    const float mul[4] = {1.f, 1.f, 1.f, 2.f};
    std::memcpy(raw_->imgdata.color.pre_mul, mul, sizeof mul);
    const uint16_t in[4][4] = {{65535, 65535, 65535, 1}, {}, {}, {}};
    std::memcpy(pixels_, in, sizeof in);
    const uint16_t hot[4] = {65535, 40000, 65535, 5};
    std::memcpy(pixels_[1], hot, sizeof hot);
    raw_->blend_clipped_highlights();
    EXPECT_EQ(pixels_[0][0], 65535);
    EXPECT_EQ(pixels_[0][3], 1);
}

// The output stage on a synthetic developed image.
struct StageFixture : ::testing::Test {
    std::vector<uint16_t> image(int w, int h)
    {
        std::vector<uint16_t> v(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint16_t((i * 977) & 0xFFFF);
        return v;
    }
    RawInfo info_with(int w0, int w1, int ws, int hs)
    {
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        info.words[0] = w0;
        info.words[1] = w1;
        info.words[4] = ws;
        info.words[5] = hs;
        return info;
    }
};

TEST_F(StageFixture, SizeFitting)
{
    struct Case {
        int wd, hd, w0, w1, ws, hs, ow, oh;
    } cases[] = {
        {10, 8, 10, 8, 12, 6, 10, 8},  // Wd x Hd = P: never refitted
        {5, 4, 10, 8, 10, 8, 5, 4},    // half size, smaller both ways: kept
        {12, 8, 10, 8, 10, 8, 10, 8},  // wider than the sensor: sensor size
        {10, 9, 9, 9, 11, 8, 10, 8},   // Ws > Wd, Hs < Hd: height = P / Wd = 8
        {40, 40, 10, 8, 10, 8, 10, 8}, // far too big: sensor size
    };
    for (const Case& c : cases) {
        auto img = image(c.wd, c.hd);
        RawInfo info = info_with(c.w0, c.w1, c.ws, c.hs);
        std::vector<uint16_t> out(size_t(std::max(c.w0 * c.w1, c.ws * c.hs)) * 4, 0);
        const RawConversionOptions opt{0, 0, 0, 0};
        const int rows = raw_output_stage(reinterpret_cast<const uint16_t(*)[4]>(img.data()), c.wd, c.hd, &opt,
                                          &info, 0, 0, nullptr, out.data());
        EXPECT_EQ(rows, c.oh) << c.wd << "x" << c.hd;
        EXPECT_EQ(info.words[0], c.ow) << c.wd << "x" << c.hd;
        EXPECT_EQ(info.words[1], c.oh) << c.wd << "x" << c.hd;
    }
}

TEST_F(StageFixture, StridesOrderAndSmallImage)
{
    auto img = image(5, 3);
    const auto* px = reinterpret_cast<const uint16_t(*)[4]>(img.data());
    std::vector<uint16_t> curve(65536);
    raw_gamma_lut(curve.data(), 1);
    RawInfo info = info_with(5, 3, 5, 3);
    std::vector<uint16_t> out(5 * 3 * 4, 0xBEEF);
    const RawConversionOptions opt{1, 0, 0, 0};
    ASSERT_EQ(raw_output_stage(px, 5, 3, &opt, &info, -4, 1, nullptr, out.data()), 3);
    EXPECT_EQ(info.words[4], 16); // 15 samples padded to 16
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 5; ++x) {
            const size_t o = size_t(r) * 16 + size_t(x) * 3;
            EXPECT_EQ(out[o], curve[px[r * 5 + x][2]]); // B, G, R order
            EXPECT_EQ(out[o + 1], curve[px[r * 5 + x][1]]);
            EXPECT_EQ(out[o + 2], curve[px[r * 5 + x][0]]);
        }
    EXPECT_EQ(out[15], 0xBEEF); // padding untouched

    // Type 2: 8-bit, nearest rows and columns, target clipped to the size.
    RawInfo small = info_with(5, 3, 5, 3);
    small.words[2] = 2;
    small.words[3] = 99;
    std::vector<uint8_t> bytes(5 * 3 * 8, 0);
    const RawConversionOptions type2{2, 0, 0, 0};
    EXPECT_EQ(raw_output_stage(px, 5, 3, &type2, &small, 0, 0, nullptr, bytes.data()), 3);
    EXPECT_EQ(small.words[3], 3);
    std::vector<uint16_t> bt(65536);
    raw_gamma_lut(bt.data(), 2);
    // target column 1 takes source column trunc(1 x 2.5) = 2
    EXPECT_EQ(bytes[3], uint8_t(bt[px[2][0]] >> 8));
    EXPECT_EQ(bytes[6 + 3 + 2], uint8_t(bt[px[5 + 2][2]] >> 8));
}

// The stage into a growing vector, giving the image back as it goes, writes
// the bytes it writes into a caller's buffer; 1300 rows take three bands of
// rows, and the whole pages of the image read as zeros afterwards (given
// back), apart from the part of a page that straddles its end.
TEST_F(StageFixture, GrownVectorAndImageGivenBack)
{
    const int w = 701, h = 1300;
    const RawConversionOptions opt{0, 0, 0, 0};
    for (const int order : {0, 1}) {
        auto img = image(w, h);
        RawInfo a = info_with(w, h, w, h), b = a;
        std::vector<uint8_t> buffer(size_t(w) * h * 8, 0xA5);
        ASSERT_EQ(raw_output_stage(reinterpret_cast<const uint16_t(*)[4]>(img.data()), w, h, &opt, &a, 0, order,
                                   nullptr, buffer.data()),
                  h);
        std::vector<uint8_t> grown;
        RawOutputTarget target;
        target.grown = &grown;
        target.giveBackImage = true;
        ASSERT_EQ(raw_output_stage(reinterpret_cast<uint16_t(*)[4]>(img.data()), w, h, &opt, &b, 0, order, nullptr,
                                   target),
                  h);
        ASSERT_EQ(grown.size(), size_t(w) * h * 6);
        EXPECT_TRUE(std::equal(grown.begin(), grown.end(), buffer.begin())) << order;
        EXPECT_EQ(buffer[grown.size()], 0xA5); // nothing past the rows
        EXPECT_EQ(std::memcmp(a.words, b.words, sizeof a.words), 0);
        const long page = sysconf(_SC_PAGESIZE);
        const auto* bytes = reinterpret_cast<const uint8_t*>(img.data());
        const size_t first = size_t((page - long(reinterpret_cast<uintptr_t>(bytes) % size_t(page))) % page);
        const size_t last = (img.size() * 2 - first) / size_t(page) * size_t(page) + first;
        ASSERT_GT(last, first);
        EXPECT_TRUE(std::all_of(bytes + first, bytes + last, [](uint8_t v) { return v == 0; }));
    }
}

// Opens and unpacks a file with the given settings, ready for processing.
std::unique_ptr<ZQLibRaw> opened(const fs::path& path, int quality, int output_color)
{
    auto raw = std::make_unique<ZQLibRaw>();
    if (raw->open_scanned(path.c_str(), nullptr) != 0 || raw->unpack_checked() != 0)
        return nullptr;
    raw->imgdata.params.user_qual = quality;
    raw->imgdata.params.output_color = output_color;
    raw->imgdata.params.use_camera_wb = 1;
    return raw;
}

// Our pipeline reproduces LibRaw 0.20's own, byte for byte, at any thread
// count (PPG, AHD and the conversion are ours on threads; the rest is
// LibRaw's).
TEST(ZQLibRawPipeline, EqualsLibRawsOwnProcessing)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    for (int quality : {0, 2, 3}) {
        auto stock = opened(path, quality, 1);
        ASSERT_TRUE(stock);
        ASSERT_EQ(stock->LibRaw::dcraw_process(), 0);
        const size_t n = size_t(stock->imgdata.sizes.width) * stock->imgdata.sizes.height;
        for (int threads : {1, 8}) {
            if (quality == 0 && threads != 8)
                continue;
            auto ours = opened(path, quality, 1);
            ASSERT_TRUE(ours);
            ours->set_threads(threads);
            ASSERT_EQ(ours->dcraw_process(nullptr), 0);
            ASSERT_EQ(ours->imgdata.sizes.width, stock->imgdata.sizes.width);
            ASSERT_EQ(ours->imgdata.sizes.height, stock->imgdata.sizes.height);
            EXPECT_EQ(std::memcmp(ours->imgdata.image, stock->imgdata.image, n * 8), 0)
                << "quality " << quality << ", " << threads << " threads";
            EXPECT_EQ(std::memcmp(ours->histogram(), stock->get_internal_data_pointer()->output_data.histogram,
                                  sizeof(int) * 4 * 0x2000),
                      0);
        }
    }
}

TEST(ZQLibRawPipeline, HighlightModeWritesRatio)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    auto raw = opened(path, 0, 1);
    ASSERT_TRUE(raw);
    raw->imgdata.params.highlight = 100;
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(raw->dcraw_process(&info), 0);
    const float* m = raw->imgdata.color.pre_mul;
    const float hi = std::max({0.f, m[0], m[1], m[2], m[3]}), lo = std::min({m[0], m[1], m[2], m[3]});
    EXPECT_EQ(std::abs(info.words[RawInfo::kHighlightRatio]), int32_t(hi * 1000.f / lo));
    EXPECT_GT(std::abs(info.words[RawInfo::kHighlightRatio]), 1000);
}

TEST(ZQLibRawPipeline, NotUnpackedIsOutOfOrder)
{
    ZQLibRaw raw;
    EXPECT_EQ(raw.dcraw_process(nullptr), -4);
}

struct DevelopCase {
    const char* file;
    int type, color;
};

void PrintTo(const DevelopCase& c, std::ostream* os) { *os << c.file << " type " << c.type << " color " << c.color; }

class DevelopRealFiles : public ::testing::TestWithParam<DevelopCase> {};

TEST_P(DevelopRealFiles, RowsOfTheReportedSize)
{
    const DevelopCase& c = GetParam();
    TV_REQUIRE_TESTDATA(path, c.file);
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(getRawInfo(path.c_str(), nullptr, &info), 16);
    const int w0 = info.words[0], h0 = info.words[1];
    const size_t cap = size_t(std::max(info.words[4] * info.words[5], w0 * h0)) * 8;
    std::vector<uint8_t> out(cap, 0);
    if (c.type == 2) {
        info.words[2] = 300;
        info.words[3] = 200;
    }
    const RawConversionOptions opt{c.type, c.color, 0, 1};
    const int rows = develop_raw(4, path.c_str(), &opt, &info, 0, 0, out.data());
    // Highlight mode 100 writes the ratio; the half-size types keep LibRaw's mode.
    if (c.type == 2 || c.type == 22)
        EXPECT_EQ(info.words[RawInfo::kHighlightRatio], 0);
    else
        EXPECT_NE(info.words[RawInfo::kHighlightRatio], 0);
    if (c.type == 2) {
        EXPECT_EQ(rows, 200);
        EXPECT_EQ(info.words[2], 300);
        return;
    }
    const bool half = c.type == 22;
    EXPECT_EQ(rows, info.words[1]);
    EXPECT_EQ(info.words[0], half ? (w0 + 1) / 2 : w0);
    EXPECT_EQ(info.words[1], half ? (h0 + 1) / 2 : h0);
    // Not a black frame: the mean lies well inside the range.
    const auto* px = reinterpret_cast<const uint16_t*>(out.data());
    const size_t n = size_t(info.words[0]) * size_t(info.words[1]) * 3;
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += px[i];
    EXPECT_GT(sum / double(n), 2000.0);
    EXPECT_LT(sum / double(n), 60000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, DevelopRealFiles,
    ::testing::Values(DevelopCase{"raw/canon-eos30d-IMG_5952.CR2", 0, 0},
                      DevelopCase{"raw/canon-eos30d-IMG_5952.CR2", 12, 1},
                      DevelopCase{"raw/canon-eos30d-IMG_5952.CR2", 22, 0},
                      DevelopCase{"raw/canon-kissx4-colorchart.dng", 0, 1},
                      DevelopCase{"raw/canon-kissx4-colorchart.dng", 10, 0},
                      DevelopCase{"raw/canon-kissx4-colorchart.dng", 12, 0},
                      DevelopCase{"raw/canon-kissx4-colorchart.dng", 1, 1},
                      DevelopCase{"raw/canon-kissx4-colorchart.dng", 22, 1},
                      DevelopCase{"raw/canon-kissx4-colorchart.dng", 2, 0}));

// develop_raw_rows (the program's path, memory of one photo) gives the bytes
// and the record develop_raw gives, at full size, half size and
// the small 8-bit image.
TEST(DevelopRealFiles, RowsIntoAVectorEqualTheBuffer)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-kissx4-colorchart.dng");
    RawInfo described;
    std::memset(&described, 0, sizeof described);
    ASSERT_EQ(getRawInfo(path.c_str(), nullptr, &described), 16);
    const size_t cap =
        size_t(std::max(described.words[4] * described.words[5], described.words[0] * described.words[1])) * 8;
    rawtest::expect_rows_into_a_vector_equal_the_buffer(path, described, cap, 300, 200);
    std::vector<uint8_t> none{1, 2, 3};
    RawInfo info = described;
    const RawConversionOptions opt{0, 1, 0, 0};
    EXPECT_LT(develop_raw_rows((path.string() + ".missing").c_str(), &opt, &info, 0, &none), 0);
    EXPECT_TRUE(none.empty());
}

// The grey ramp of the colour chart (bottom row of the lower card). The
// file's as-shot neutral leaves a warm cast on the chart (the card was lit by
// a warmer light than the one the camera balanced for), so the test asks what
// a sound development must give whatever the balance: every grey patch has
// the same chromaticity within a few percent, in sRGB and in Adobe RGB.
TEST(DevelopRealFiles, ChartGreysShareOneChromaticity)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-kissx4-colorchart.dng");
    for (int color : {0, 1}) {
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(getRawInfo(path.c_str(), nullptr, &info), 16);
        std::vector<uint16_t> out(size_t(info.words[4]) * size_t(info.words[5]) * 4);
        const RawConversionOptions opt{1, color, 0, 0}; // linear curve
        ASSERT_EQ(develop_raw(1, path.c_str(), &opt, &info, 0, 0, out.data()), 1156);
        const int w = info.words[0];
        double ratio_rg[4], ratio_bg[4];
        const int xs[4] = {696, 808, 920, 1032};
        for (int k = 0; k < 4; ++k) {
            double s[3] = {0, 0, 0};
            for (int y = 920; y < 936; ++y)
                for (int x = xs[k] - 8; x < xs[k] + 8; ++x)
                    for (int c = 0; c < 3; ++c)
                        s[c] += out[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)];
            ratio_rg[k] = s[0] / s[1];
            ratio_bg[k] = s[2] / s[1];
        }
        // The two brightest within 3 %; the third, where noise and flare
        // weigh more, within 8 %.
        for (int k = 1; k < 3; ++k) {
            const double tol = k == 1 ? 0.03 : 0.08;
            EXPECT_NEAR(ratio_rg[k] / ratio_rg[0], 1.0, tol) << "patch " << k << " color " << color;
            EXPECT_NEAR(ratio_bg[k] / ratio_bg[0], 1.0, tol) << "patch " << k << " color " << color;
        }
    }
}

TEST(DevelopRealFiles, DamagedFilesGiveNegativeCodes)
{
    const char* odd[] = {"odd-files/issue_1887_poc.crw", "odd-files/issue_839_poc.rw2",
                         "odd-files/issue_857_poc.raf", "odd-files/Canon-R6-pruned.CR3",
                         "odd-files/IMG_1361.dng"};
    std::vector<uint8_t> out(size_t(64) << 20, 0);
    for (const char* rel : odd) {
        TV_REQUIRE_TESTDATA(path, rel);
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        info.words[0] = info.words[4] = 4032;
        info.words[1] = info.words[5] = 3024;
        out.resize(size_t(4032) * 3024 * 8);
        const RawConversionOptions opt{0, 0, 0, 0};
        EXPECT_LT(develop_raw(1, path.c_str(), &opt, &info, 0, 0, out.data()), 0) << rel;
    }
    TV_REQUIRE_TESTDATA(cr2, "raw/canon-eos30d-IMG_5952.CR2");
    const fs::path dir = fs::path(::testing::TempDir()) / ("raw_dev_trunc_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const uintmax_t size = fs::file_size(cr2);
    std::ifstream in(cr2, std::ios::binary);
    std::vector<char> data(size);
    in.read(data.data(), std::streamsize(size));
    for (uintmax_t bytes : {size / 2, size - 100}) {
        const fs::path p = dir / (std::to_string(bytes) + ".CR2");
        std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(bytes));
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        info.words[0] = info.words[4] = 3522;
        info.words[1] = info.words[5] = 2348;
        const RawConversionOptions opt{0, 0, 0, 0};
        EXPECT_LT(develop_raw(1, p.c_str(), &opt, &info, 0, 0, out.data()), 0) << bytes;
    }
    fs::remove_all(dir);
}

TEST(DevelopRealFiles, TemperatureSetsUserMultipliers)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    ZQLibRaw raw;
    ASSERT_EQ(raw.open_scanned(path.c_str(), nullptr), 0);
    float mul[4] = {0, 0, 0, 0};
    EXPECT_TRUE(raw.temperature_multipliers(50000, mul));
    EXPECT_EQ(mul[1], 1.f);
    EXPECT_GT(mul[0], 0.f);
    float warm[4] = {0, 0, 0, 0}, cold[4] = {0, 0, 0, 0};
    ASSERT_TRUE(raw.temperature_multipliers(3000, warm));
    ASSERT_TRUE(raw.temperature_multipliers(9000, cold));
    // Lower light temperature: more blue gain relative to red.
    EXPECT_GT(warm[2] / warm[0], cold[2] / cold[0]);
}

// Identification once per photo: the development after a description
// unpacks from the object the description identified, without opening the
// file again, and gives the bytes and the record of a development that opens
// and identifies the file itself.
struct OnceCase {
    const char* file;
    int type;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.file << " type " << c.type; }

class IdentificationOnce : public ::testing::TestWithParam<OnceCase> {};

TEST_P(IdentificationOnce, DevelopmentAfterTheDescriptionOpensNothingAndGivesTheSameBytes)
{
    const OnceCase& c = GetParam();
    TV_REQUIRE_TESTDATA(path, c.file);
    release_identified();
    RawInfo described;
    std::memset(&described, 0, sizeof described);
    const uint64_t start = raw_file_openings();
    ASSERT_EQ(getRawInfo(path.c_str(), nullptr, &described), 16);
    EXPECT_EQ(raw_file_openings(), start + 1);
    const RawConversionOptions opt{c.type, 1, 0, 1};
    RawInfo kept = described;
    std::vector<uint8_t> fromKept;
    const int rows = develop_raw_rows(path.c_str(), &opt, &kept, 0, &fromKept);
    ASSERT_GT(rows, 0);
    EXPECT_EQ(raw_file_openings(), start + 1) << "the development identified the file again";
    // The kept object is used once: this development opens the file.
    RawInfo fresh = described;
    std::vector<uint8_t> fromFile;
    ASSERT_EQ(develop_raw_rows(path.c_str(), &opt, &fresh, 0, &fromFile), rows);
    EXPECT_EQ(raw_file_openings(), start + 2);
    EXPECT_TRUE(fromKept == fromFile);
    EXPECT_EQ(std::memcmp(kept.words, fresh.words, sizeof kept.words), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, IdentificationOnce,
                         ::testing::Values(OnceCase{"raw/canon-eos30d-IMG_5952.CR2", 0},
                                           OnceCase{"raw/canon-kissx4-colorchart.dng", 0},
                                           OnceCase{"raw/canon-kissx4-colorchart.dng", 12}));

std::vector<uint8_t> file_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file replaced or rewritten after its description is opened and
// identified again: the development is that of what the file holds now,
// never of what the kept object identified (after a replacement by rename
// the kept object still reads the old file).
TEST(IdentificationOnce, FileChangedSinceTheDescriptionIsIdentifiedAgain)
{
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    const std::vector<uint8_t> original = file_bytes(dng);
    ASSERT_GT(original.size(), size_t(1100000));
    // Another photo of the same layout: a block of the image data (which
    // starts at byte 1536) made bright.
    std::vector<uint8_t> changed = original;
    std::fill(changed.begin() + 1000000, changed.begin() + 1065536, uint8_t(0x77));
    tvkit::ScratchDir scratch("tv_raw_once");
    const std::string target = scratch.path("photo.dng").string();
    const RawConversionOptions opt{0, 1, 0, 0};

    // What the changed file develops into, identified afresh.
    scratch.write("photo.dng", changed);
    release_identified();
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(getRawInfo(target.c_str(), nullptr, &info), 16);
    release_identified();
    std::vector<uint8_t> expected;
    ASSERT_GT(develop_raw_rows(target.c_str(), &opt, &info, 0, &expected), 0);

    for (const bool byRename : {true, false}) {
        scratch.write("photo.dng", original);
        RawInfo described;
        std::memset(&described, 0, sizeof described);
        ASSERT_EQ(getRawInfo(target.c_str(), nullptr, &described), 16);
        if (byRename) {
            scratch.write("photo.tmp", changed);
            fs::rename(scratch.path("photo.tmp"), target);
        } else {
            // Rewritten in place, one block longer: same file, new size.
            std::vector<uint8_t> longer = changed;
            longer.resize(longer.size() + 4096, 0);
            std::ofstream(target, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(longer.data()), std::streamsize(longer.size()));
        }
        const uint64_t start = raw_file_openings();
        std::vector<uint8_t> got;
        ASSERT_GT(develop_raw_rows(target.c_str(), &opt, &described, 0, &got), 0);
        EXPECT_EQ(raw_file_openings(), start + 1) << (byRename ? "renamed" : "rewritten");
        EXPECT_TRUE(got == expected) << (byRename ? "renamed" : "rewritten");
    }
}

// At most one bracket's worth of identified objects waits: the oldest
// description's object is let go, the newest ones are used.
TEST(IdentificationOnce, OnlyTheLatestDescriptionsAreKept)
{
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    tvkit::ScratchDir scratch("tv_raw_once");
    release_identified();
    std::vector<std::string> paths;
    for (int k = 0; k <= kKeptIdentifications; ++k) {
        paths.push_back(scratch.path("photo" + std::to_string(k) + ".dng").string());
        fs::create_symlink(dng, paths.back());
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(getRawInfo(paths.back().c_str(), nullptr, &info), 16);
    }
    EXPECT_FALSE(take_identified(paths.front().c_str()));
    for (size_t k = 1; k < paths.size(); ++k)
        EXPECT_TRUE(take_identified(paths[k].c_str())) << k;
    EXPECT_FALSE(take_identified(paths.back().c_str())) << "taken twice";
}

// A 693-byte mosaic DNG whose decoder throws inside LibRaw's unpacking (found
// by fuzzing the photo decode): LibRaw then recycles itself and deletes the
// file stream under it, so the development must not touch that stream again.
// The sanitizer build reports the use of the deleted stream.
const uint8_t kThrowingDng[] = {
    0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x28, 0x00, 0xfe, 0x00, 0x04, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x60, 0x07,
    0x00, 0x00, 0x01, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x9e, 0x04, 0x00, 0x00, 0x02, 0x01,
    0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x23, 0x80,
    0x00, 0x00, 0x0f, 0x01, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0xb4, 0x02, 0x00, 0x00, 0x10, 0x01,
    0x02, 0x00, 0x12, 0x00, 0x00, 0x00, 0xba, 0x02, 0x00, 0x00, 0x11, 0x01, 0x04, 0x00, 0x01, 0xff,
    0xff, 0xff, 0xe4, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x61, 0x6e, 0x6f, 0x6e, 0x20, 0x45,
    0x4f, 0x53, 0x20, 0x4b, 0x69, 0x73, 0x73, 0x20, 0x58, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xc6, 0x06, 0x00, 0x00, 0x84, 0x04, 0x00, 0x00, 0x3d, 0x19, 0x00, 0x00, 0x10,
    0x27, 0x00, 0x00, 0x74, 0xfb, 0xff, 0xff, 0x10, 0x27, 0x00, 0x00, 0xa7, 0xfc, 0xff, 0xff, 0x10,
    0x27, 0x00, 0x00, 0x0f, 0xf1, 0xff, 0xff, 0x10, 0x27, 0x00, 0x00, 0x4d, 0x2d, 0x00, 0x00, 0x10,
    0x27, 0x00, 0x00, 0xe6, 0x09, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x60, 0xfe, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x43, 0x61, 0x6e, 0x6f, 0x6e, 0x20, 0x45, 0x4f, 0x53, 0x20, 0x4b, 0x69, 0x73, 0x73, 0x20, 0x58,
    0x35, 0x00, 0x00, 0x00, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x78,
    0x4f, 0x00, 0x3d, 0x20, 0x45, 0x72, 0x69, 0x63, 0x20, 0x4d, 0x61, 0x74, 0x79, 0x61, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x73, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20,
    0x2d, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0xe6, 0x09, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x60,
    0xfe, 0xff, 0xff, 0x10, 0x27, 0x00, 0x00, 0x04, 0x06, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x97,
    0x17, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xe8,
    0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x20, 0x56, 0x79, 0x74, 0x61, 0x75, 0x74, 0x61, 0x73, 0x20, 0x53, 0x68, 0x61, 0x6c, 0x20,
    0x61, 0x2e, 0x6b, 0x2e, 0x61, 0x2e, 0x20, 0x4d, 0x4d, 0x4d, 0x74, 0x61, 0x73, 0x20, 0x53, 0x68,
    0x61, 0x6c, 0x74, 0x65, 0x6e, 0x69, 0x73, 0x2c, 0x20, 0x61, 0x2e, 0x6b, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xe8, 0x0f, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x56, 0x79,
    0x74, 0x61, 0x75, 0x74, 0x61, 0x73, 0x20, 0x53, 0x68, 0x61, 0x6c, 0x74, 0x65, 0x6e, 0x69, 0x73,
    0x2c, 0x20, 0x61, 0x2e, 0x6b, 0x2e, 0x61, 0x2e, 0x20, 0x72, 0x74, 0x66, 0x62, 0x20, 0x45, 0x72,
    0x69, 0x63, 0x20, 0x4d, 0x61, 0x74, 0x79, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x73, 0x00, 0x00, 0x00, 0x00, 0x20, 0x20, 0x56, 0x79, 0x74, 0x61, 0x75, 0x74, 0x61,
    0x73, 0x20, 0x53, 0x68, 0x61, 0x6c, 0x74, 0x65, 0x6e, 0x69, 0x73, 0x2c, 0x20, 0x61, 0x2e, 0x6b,
    0x2e, 0x61, 0x2e, 0x20, 0x00, 0x00, 0x00, 0x73, 0x4d, 0x4d, 0x4d, 0x4d, 0x00, 0x00, 0x20, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x73, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x20,
    0x56, 0x79, 0x74, 0x61, 0x75, 0x74, 0x61, 0x73, 0x20, 0x53, 0x68, 0x61, 0x6c, 0x74, 0x65, 0x6e,
    0x69, 0x73, 0x2c, 0x20, 0x61, 0x2e, 0x6b, 0x2e, 0x61, 0x2e, 0x20, 0x72, 0x74, 0x66, 0x62, 0x20,
    0x45, 0x72, 0x69, 0x63, 0x20, 0x4d, 0x61, 0x74, 0x79, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x73, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x20, 0x56, 0x79, 0x74, 0x61, 0x75,
    0x74, 0x20, 0x53, 0x68, 0x61, 0x6c, 0x74, 0x65, 0x6e, 0x69, 0x73, 0x2c, 0x20, 0x61, 0x2e, 0x6b,
    0x2e, 0x61, 0x2e, 0x20, 0x72, 0x74, 0x66, 0x62, 0x20, 0x45, 0x72, 0x69, 0x63, 0x20, 0x4d, 0x61,
    0x74, 0x79, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x73, 0x20, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x20,
};

TEST(IdentificationOnce, DecoderThatThrowsIsRefusedWithoutTouchingItsDeletedStream)
{
    tvkit::ScratchDir scratch("tv_raw_throw");
    const std::string path = scratch.path("throws.dng").string();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(kThrowingDng), sizeof kThrowingDng);
    }
    // Its 693 bytes cannot hold the 53 x 1182 16-bit sites LibRaw reads, so
    // the description refuses it before anything is unpacked.
    PhotoDescription d;
    EXPECT_EQ(describe_photo(path, PhotoFormat::Raw, &d), -3);
    // Unpacked from LibRaw's own open, on the stream a description keeps.
    ZQLibRaw raw;
    ASSERT_EQ(raw.open_path(path.c_str()), LIBRAW_SUCCESS);
    EXPECT_LT(raw.unpack_checked(), 0);
}

} // namespace

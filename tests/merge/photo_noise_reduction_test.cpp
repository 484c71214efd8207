#include "merge/merge.h"

#include "kit/kit.h"
#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using tv::noise_model;

noise_model defaults()
{
    noise_model m{};
    tv::init_noise_model(&m);
    return m;
}

bool same_bytes(const noise_model& a, const noise_model& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Result {
    int32_t code = 0;
    noise_model model{};
    tvkit::Photo out;
};

// Denoises a kit photo (8 or 16 bits) into a sentinel-filled output.
Result denoise(const tvkit::Photo& in, int threads, int tileLimit = 96, noise_model model = defaults())
{
    Result r;
    r.model = model;
    r.out = in;
    std::fill(r.out.bytes.begin(), r.out.bytes.end(), uint8_t{0xA5});
    r.code = tv::reduce_photo_noise(in.width, in.height, 3, in.width * 3, in.bits, tileLimit, threads, &r.model,
                                    nullptr, in.bytes.data(), r.out.bytes.data());
    return r;
}

tvkit::Photo uniform_photo(int w, int h, int bits, std::array<uint32_t, 3> value)
{
    tvkit::Photo p;
    p.width = w;
    p.height = h;
    p.bits = bits;
    p.bytes.assign(p.sample_count() * static_cast<size_t>(bits / 8), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                p.set_sample(x, y, c, value[static_cast<size_t>(c)]);
    return p;
}

// The standard scene with seeded noise in output codes.
tvkit::Photo noisy_scene(int w, int h, int bits, float sigma8, uint32_t seed = 5)
{
    tvkit::RenderOptions o;
    o.bits = bits;
    o.noise_sigma = bits == 16 ? sigma8 * 257.0f : sigma8;
    o.seed = seed;
    return tvkit::render_photo(tvkit::make_scene(w, h), o);
}

// ---------------------------------------------------------------------------

struct GeometryCase {
    int size;
    int limit;
    int threads;
    int64_t tiles;
    int64_t step;
    int64_t tile;
};
void PrintTo(const GeometryCase& c, std::ostream* os)
{
    *os << c.size << " px, limit " << c.limit << ", " << c.threads << " threads";
}

class TileGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(TileGeometry, CountStepAndBuffer)
{
    const GeometryCase& c = GetParam();
    tv::TileGeometry g{};
    ASSERT_EQ(tv::tile_geometry(c.size, c.size, c.limit, c.threads, 8, 32, &g), 1);
    EXPECT_EQ(g.padded_width, c.size + 16);
    EXPECT_EQ(g.tiles_x, c.tiles);
    EXPECT_EQ(g.step_x, c.step);
    EXPECT_EQ(g.tile_width, c.tile);
    EXPECT_EQ(g.tiles_y, g.tiles_x);
    EXPECT_EQ(g.tile_height, g.tile_width);
}

INSTANTIATE_TEST_SUITE_P(
    PhotoNoiseReduction, TileGeometry,
    ::testing::Values(
        // 3016 / 1024 = 2 steps leave 952 > 256: a third tile, steps of 1005,
        // the last inner area 990 wide, buffers max(3040 - 2010, 1069).
        GeometryCase{3000, 1024, 2, 3, 1005, 1069},
        // One thread: no extra tile, the last inner area 1976 wide.
        GeometryCase{3000, 1024, 1, 2, 1024, 2016},
        // Width + 16 below twice the limit: one tile of the whole padded width.
        GeometryCase{2000, 1024, 2, 1, 1024, 2016}, GeometryCase{2000, 1024, 8, 1, 1024, 2016},
        // 24 MP at the many-core limit: 6000 across and 4000 down.
        GeometryCase{6000, 512, 8, 12, 501, 565}, GeometryCase{4000, 512, 8, 8, 502, 566},
        // A small photo at the smallest limit.
        GeometryCase{300, 96, 2, 3, 96, 160}));

// One area per tile thread of 24 (2 T^2 + W1 H1 + W2 H2 + W3 H3) bytes, in 64
// bits; never more areas than tiles; a limit below 96 counts as 96.
TEST(PhotoNoiseReduction, WorkSize)
{
    // One tile 2016 wide: 24 x (2 x 2016^2 + 1008^2 + 504^2 + 252^2).
    const int64_t oneTile = int64_t{24} * (2 * 2016 * 2016 + 1008 * 1008 + 504 * 504 + 252 * 252);
    EXPECT_EQ(tv::noise_reduction_work_size(2000, 2000, 1024, 1), oneTile);
    EXPECT_EQ(tv::noise_reduction_work_size(2000, 2000, 1024, 32), oneTile);
    EXPECT_EQ(tv::pyramid_area(3, 2016, 2016), int64_t{2016} * 2016 + 1008 * 1008 + 504 * 504 + 252 * 252);

    // A large single tile no longer wraps a 32-bit count.
    const int64_t t = 40016, t1 = 20008, t2 = 10004, t3 = 5002;
    const int64_t big = 24 * (2 * t * t + t1 * t1 + t2 * t2 + t3 * t3);
    EXPECT_GT(big, int64_t{1} << 31);
    EXPECT_EQ(tv::noise_reduction_work_size(40000, 40000, 65536, 1), big);

    // 24 MP with 8 threads at limit 512: 96 tiles, eight areas.
    const int64_t area = tv::pyramid_area(3, 565, 566);
    EXPECT_EQ(tv::noise_reduction_work_size(6000, 4000, 512, 8), 8 * 24 * (area + 565 * 566));

    EXPECT_EQ(tv::noise_reduction_work_size(3000, 3000, 10, 2), tv::noise_reduction_work_size(3000, 3000, 96, 2));
    EXPECT_EQ(tv::noise_reduction_work_size(700000000, 700000000, 2147483647, 1), -4);
    EXPECT_EQ(tv::noise_reduction_work_size(0, 10, 512, 1), -1);
    EXPECT_EQ(tv::noise_reduction_work_size(10, 10, 512, 0), -1);
}

struct RefusalCase {
    const char* name;
    int spp;
    int bits;
    int rowLength; // 0: 3 x width
    int threads;
    bool nullSource;
    bool overlap;
    int32_t code;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// A refusal writes nothing: the output keeps its sentinel and the model its
// values.
TEST_P(Refusals, NothingWritten)
{
    const RefusalCase& c = GetParam();
    const int w = 64, h = 48;
    const tvkit::Photo in = noisy_scene(w, h, 8, 3.0f);
    std::vector<uint8_t> out(in.bytes.size() * 2, 0xA5);
    noise_model m = defaults();
    m.noise_level = 1.25f;
    const noise_model before = m;
    const void* source = c.nullSource ? nullptr : (c.overlap ? out.data() + 3 : in.bytes.data());
    const int32_t code = tv::reduce_photo_noise(w, h, c.spp, c.rowLength == 0 ? 3 * w : c.rowLength, c.bits, 512,
                                                c.threads, &m, nullptr, source, out.data());
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xA5; }));
    EXPECT_TRUE(same_bytes(m, before));
}

INSTANTIATE_TEST_SUITE_P(PhotoNoiseReduction, Refusals,
                         ::testing::Values(RefusalCase{"FourSamplesAPixel", 4, 8, 4 * 64, 2, false, false, -2},
                                           RefusalCase{"TwelveBits", 3, 12, 0, 2, false, false, -2},
                                           RefusalCase{"NoSource", 3, 8, 0, 2, true, false, -1},
                                           RefusalCase{"ShortRows", 3, 8, 3 * 64 - 1, 2, false, false, -1},
                                           RefusalCase{"NoThreads", 3, 8, 0, 0, false, false, -1},
                                           RefusalCase{"SourceOverlapsOutput", 3, 8, 0, 2, false, true, -1}),
                         [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

struct UniformCase {
    int bits;
    std::array<uint32_t, 3> value;
};
void PrintTo(const UniformCase& c, std::ostream* os)
{
    *os << c.bits << " bits (" << c.value[0] << ", " << c.value[1] << ", " << c.value[2] << ")";
}

class UniformPhoto : public ::testing::TestWithParam<UniformCase> {};

// A uniform photo (nothing to measure: the defaults apply) comes back
// uniform, every tile and the borders included, up to the two truncations of
// the sample values: a result a hair below the source value loses a code in
// the tile pass, and the recombination can lose one more (measured: at most
// three neighbouring codes, v - 2 .. v, for a colour; v - 1 .. v for a grey).
TEST_P(UniformPhoto, ComesBackUniform)
{
    const UniformCase& c = GetParam();
    const tvkit::Photo in = uniform_photo(301, 203, c.bits, c.value);
    const Result r = denoise(in, 3);
    ASSERT_EQ(r.code, 1);
    EXPECT_EQ(r.model.noise_level, tv::kDefaultNoiseLevel);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const int64_t v = r.out.sample(x, y, ch);
                const int64_t want = c.value[static_cast<size_t>(ch)];
                ASSERT_TRUE(v <= want && v >= want - 2) << x << "," << y << " channel " << ch << ": " << v;
            }
}

INSTANTIATE_TEST_SUITE_P(PhotoNoiseReduction, UniformPhoto,
                         ::testing::Values(UniformCase{8, {5, 5, 5}}, UniformCase{8, {100, 100, 100}},
                                           UniformCase{8, {200, 40, 90}}, UniformCase{8, {255, 255, 255}},
                                           UniformCase{8, {0, 0, 0}}, UniformCase{16, {1285, 1285, 1285}},
                                           UniformCase{16, {51400, 10280, 23130}}));

// Two or more threads cut the photo alike, so any two such counts give the
// same bytes (one thread may cut it differently: no extra tile), also when a
// thread cannot be had and its share of tiles runs on the calling thread.
TEST(PhotoNoiseReduction, SameBytesForAnyTwoOrMoreThreads)
{
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        const tvkit::Photo in = noisy_scene(400, 260, bits, 4.0f);
        const Result two = denoise(in, 2);
        ASSERT_EQ(two.code, 1);
        for (int threads : {3, 8, 32}) {
            const Result more = denoise(in, threads);
            ASSERT_EQ(more.code, 1);
            EXPECT_TRUE(two.out.bytes == more.out.bytes) << threads << " threads";
            EXPECT_TRUE(same_bytes(two.model, more.model));
        }
        parallel_for_set_create_hook([](int piece) { return piece != 1; });
        const Result refused = denoise(in, 4);
        parallel_for_set_create_hook(nullptr);
        ASSERT_EQ(refused.code, 1);
        EXPECT_TRUE(two.out.bytes == refused.out.bytes);
    }
}

// Mean and standard deviation of one channel-mixed rectangle.
struct Stats {
    double mean = 0.0;
    double sd = 0.0;
};
Stats stats(const tvkit::Photo& p, int x0, int x1, int y0, int y1)
{
    double s = 0.0, s2 = 0.0;
    int64_t n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = p.sample(x, y, c);
                s += v;
                s2 += v * v;
                ++n;
            }
    const double mean = s / static_cast<double>(n);
    return Stats{mean, std::sqrt(std::max(0.0, s2 / static_cast<double>(n) - mean * mean))};
}

// The column where a row first reaches halfway between `low` and `high`,
// interpolated between pixels (green channel).
double crossing(const tvkit::Photo& p, int y, double low, double high)
{
    const double half = 0.5 * (low + high);
    for (int x = 1; x < p.width; ++x) {
        const double a = p.sample(x - 1, y, 1), b = p.sample(x, y, 1);
        if (a < half && b >= half)
            return x - 1 + (half - a) / (b - a);
    }
    return -1.0;
}

// A dark flat field and a brighter one side by side, with seeded noise: in
// the flat parts the noise drops by at least half; the step keeps its
// contrast within 5 % and its place within a tenth of a pixel on average.
TEST(PhotoNoiseReduction, FlatNoiseHalvedStepKept)
{
    const int w = 256, h = 160, edge = 128;
    tvkit::Photo in = uniform_photo(w, h, 8, {0, 0, 0});
    tvkit::GaussianNoise noise(9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                in.set_sample(x, y, c, static_cast<uint32_t>(std::clamp<long>(
                                           std::lround((x < edge ? 50.0 : 170.0) + 2.0 * noise.next()), 0, 255)));
    const Result r = denoise(in, 4);
    ASSERT_EQ(r.code, 1);

    const Stats darkBefore = stats(in, 16, edge - 24, 16, h - 16), darkAfter = stats(r.out, 16, edge - 24, 16, h - 16);
    EXPECT_LE(darkAfter.sd, 0.5 * darkBefore.sd);

    const double before = stats(in, edge + 8, edge + 24, 16, h - 16).mean - stats(in, edge - 24, edge - 8, 16, h - 16).mean;
    const double after =
        stats(r.out, edge + 8, edge + 24, 16, h - 16).mean - stats(r.out, edge - 24, edge - 8, 16, h - 16).mean;
    EXPECT_NEAR(after, before, 0.05 * before);
    double shift = 0.0;
    for (int y = 16; y < h - 16; ++y)
        shift += crossing(r.out, y, 50.0, 170.0) - crossing(in, y, 50.0, 170.0);
    EXPECT_LT(std::fabs(shift / (h - 32)), 0.1);
}

// The kit's scene with seeded noise: against the noiseless render, the noise
// variance in the smooth sky and the dark corner falls by a measured factor,
// and the edges of the window stay where they are.
TEST(PhotoNoiseReduction, SceneNoiseVarianceFallsAndEdgesStay)
{
    const int w = 320, h = 240;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const tvkit::Photo clean = tvkit::render_photo(scene, {});
    tvkit::RenderOptions o;
    o.noise_sigma = 4.0f;
    o.seed = 5;
    const tvkit::Photo noisy = tvkit::render_photo(scene, o);
    const Result r = denoise(noisy, 4);
    ASSERT_EQ(r.code, 1);

    auto residual_variance = [&](const tvkit::Photo& p, const tvkit::Rect& rect) {
        double s = 0.0, s2 = 0.0;
        int64_t n = 0;
        for (int y = rect.y + 4; y < rect.y + rect.height - 4; ++y)
            for (int x = rect.x + 4; x < rect.x + rect.width - 4; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double d = static_cast<double>(p.sample(x, y, c)) - clean.sample(x, y, c);
                    s += d;
                    s2 += d * d;
                    ++n;
                }
        const double mean = s / static_cast<double>(n);
        return s2 / static_cast<double>(n) - mean * mean;
    };
    for (const tvkit::Rect& rect : {scene.sky, scene.dark_corner}) {
        const double factor = residual_variance(noisy, rect) / residual_variance(r.out, rect);
        EXPECT_GT(factor, 2.5);
    }

    // The dark frame against the white panes, row by row through the lower panes.
    const tvkit::Rect& win = scene.window;
    double shift = 0.0;
    int rows = 0;
    for (int y = win.y + win.height * 3 / 4 - 4; y < win.y + win.height * 3 / 4 + 4; ++y, ++rows)
        shift += std::fabs(crossing(r.out, y, 30.0, 240.0) - crossing(clean, y, 30.0, 240.0));
    EXPECT_LT(shift / rows, 0.25);
}

// A 16-bit copy of an 8-bit photo (x 257) is measured from the same high
// bytes and denoised on the same scale. Its result divided by 257 is the
// 8-bit result before the two truncations to whole 8-bit codes: the 8-bit
// result lies at most a level above it and less than three below (measured:
// -0.84 .. +2.81, 0.81 below on average).
TEST(PhotoNoiseReduction, SixteenBitsAgreeWithEight)
{
    const tvkit::Photo in8 = noisy_scene(300, 200, 8, 3.0f);
    tvkit::Photo in16 = uniform_photo(300, 200, 16, {0, 0, 0});
    for (size_t i = 0; i < in8.sample_count(); ++i)
        in16.set_sample_at(i, in8.sample_at(i) * 257);
    const Result r8 = denoise(in8, 2), r16 = denoise(in16, 2);
    ASSERT_EQ(r8.code, 1);
    ASSERT_EQ(r16.code, 1);
    EXPECT_EQ(r16.model.noise_level, r8.model.noise_level);
    double sum = 0.0;
    for (size_t i = 0; i < in8.sample_count(); ++i) {
        const double d = r16.out.sample_at(i) / 257.0 - r8.out.sample_at(i);
        ASSERT_GT(d, -1.0) << "sample " << i;
        ASSERT_LT(d, 3.0) << "sample " << i;
        sum += d;
    }
    const double mean = sum / static_cast<double>(in8.sample_count());
    EXPECT_GT(mean, 0.5);
    EXPECT_LT(mean, 1.1);
}

// The final recombination, on pixels chosen by hand: where the denoised
// brightness reaches fade_end the source luminance stands (up to the
// truncation of R, G and B); results outside the sample range are limited,
// never wrapped.
TEST(PhotoNoiseReduction, FinalBlendFadeAndLimits)
{
    noise_model m = defaults();
    m.source_chroma_share = -0.5f; // chroma weight 1.5: colours pushed past the denoised ones
    tv::NoiseThresholds t{};
    tv::noise_model_to_thresholds(&m, &t);
    ASSERT_FLOAT_EQ(t.fade_end, 237.96f);

    // Pixels 0 and 1: denoised luminance above 240; 2: a red source and a
    // cyan result (red would fall to -187); 3: a yellow source and a blue
    // result (blue would reach 492).
    const uint8_t source[] = {200, 210, 190, 120, 130, 110, 250, 5, 5, 250, 250, 5};
    const uint8_t denoised[] = {245, 240, 242, 250, 245, 240, 0, 200, 200, 60, 60, 255};
    uint8_t out[sizeof denoised];
    std::memcpy(out, denoised, sizeof out);
    tv::FinalBlendJob job{};
    job.photo = tv::NoiseReductionPhoto{4, 1, 12, 8, source, out, t};
    tv::final_blend_rows(job, 0, 1);
    auto luma = [](const uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };
    for (int x = 0; x < 2; ++x)
        EXPECT_NEAR(luma(out + 3 * x), luma(source + 3 * x), 1.0) << x;
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[11], 255);
}

// A whole JPEG photo through the engine's in-memory decoder.
std::vector<uint8_t> decode_jpeg(const std::filesystem::path& path, int32_t* w, int32_t* h)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    int32_t spp = 0;
    if (zqread_jpg_thumbnail(data.data(), data.size(), 1, w, h, &spp, nullptr, nullptr, 0) <= 0 || spp != 3)
        return {};
    std::vector<uint8_t> rgb(static_cast<size_t>(*w) * static_cast<size_t>(*h) * 3);
    if (zqread_jpg_thumbnail(data.data(), data.size(), 0, w, h, &spp, nullptr, rgb.data(), rgb.size()) <= 0)
        return {};
    return rgb;
}

// Real sensor noise: of one phone bracket, the frame shot at ISO 1000
// measures a much higher noise level than the frame shot at ISO 100.
TEST(PhotoNoiseReduction, RealPhotoNoiseGrowsWithIso)
{
    TV_REQUIRE_TESTDATA(iso1000, "brackets/phone-building1/20240401_175701.JPG");
    TV_REQUIRE_TESTDATA(iso100, "brackets/phone-building1/20240401_175738.JPG");
    float levels[2] = {0.0f, 0.0f};
    int k = 0;
    for (const auto& path : {iso1000, iso100}) {
        int32_t w = 0, h = 0;
        const std::vector<uint8_t> rgb = decode_jpeg(path, &w, &h);
        ASSERT_FALSE(rgb.empty());
        noise_model m = defaults();
        std::vector<uint8_t> scratch(8 * static_cast<size_t>(w / 32) * static_cast<size_t>(h / 32) + 4);
        ASSERT_GT(tv::estimate_noise_model(w, h, 3 * w, &m, scratch.data(), rgb.data()), 0);
        levels[k++] = m.noise_level;
    }
    EXPECT_GT(levels[0], 2.0f * levels[1]);
}

// The timing helpers: the log goes to the standard output and is appended to
// the file in HOME.
TEST(PhotoNoiseReduction, ProfileLogAppendsUnderHome)
{
    tvkit::ScratchDir dir("tv_profile_log");
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome == nullptr ? std::string() : std::string(oldHome);
    ::setenv("HOME", dir.dir().c_str(), 1);
    tv::profile_log("tiles %d in %.1f s\n", 12, 0.5);
    tv::profile_log("%s\n", "again");
    if (oldHome != nullptr)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    std::ifstream file(dir.path("ZQProfileLog.txt"));
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "tiles 12 in 0.5 s\nagain\n");

    timeval start{};
    gettimeofday(&start, nullptr);
    const float s = tv::elapsed_seconds(start.tv_sec, start.tv_usec);
    EXPECT_GE(s, 0.0f);
    EXPECT_LT(s, 60.0f);
}

} // namespace

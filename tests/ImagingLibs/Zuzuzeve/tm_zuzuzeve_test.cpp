// The flat entry cpp_tm_zuzuzeve: refusals that write nothing, the
// statistics pass and the levels it hands on, sample orders, RGBE decoding,
// thread independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "kit/kit.h"

namespace tv {
namespace {

constexpr int kW = 64;
constexpr int kH = 40;

// Holds the settings array that the entry reads and, in some pass modes, writes back to. All words
// but 0 and 3 start at zero, words 17 and 18 among them, so a level found there after a call was
// put there by that call or by the test itself.
struct Params {
    float words[60] = {};
    Params() {
        words[0] = 50.0f;       // Strength
        words[3] = 0.6035908f;  // WhiteClip
    }
};

// Row lengths count samples, not bytes, so the same 192 serves 8-bit and 16-bit images. It is also
// passed for 32-bit RGBE input, whose rows are laid out as four planes of 64 bytes. The defaults
// go in first so that the fields set here survive.
ImageDesc Desc(int bpsIn, int bpsOut, int bgr = 0) {
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = kW;
    d.jMax = kH;
    d.bpsIn = bpsIn;
    d.bpsOut = bpsOut;
    d.rowIn = 3 * kW;
    d.rowOut = 3 * kW;
    d.bgrOrder = bgr;
    return d;
}

optimParam Opt(int threads, int passMode) {
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    o.passMode = passMode;
    return o;
}

// Built on the first call and shared from then on, so RGBE and photo inputs come from the same
// radiance and repeated calls describe the same image.
const tvkit::Scene& Scene() {
    static const tvkit::Scene scene = tvkit::make_scene(kW, kH);
    return scene;
}

// One row is kW bytes each of the three mantissas and then the exponents, 256 bytes in all;
// ZeroExponentIsBlack relies on those offsets.
std::vector<uint8_t> Rgbe() {
    return tvkit::encode_rgbe_planar(Scene().data(), kW, kH);
}

// The bit depth has to match the bpsIn given to Desc, since the entry receives a bare pointer. A
// 16-bit sample takes two bytes.
std::vector<uint8_t> Photo(int bits) {
    tvkit::RenderOptions o;
    o.bits = bits;
    o.exposure = 0.25f;
    return tvkit::render_photo(Scene(), o).bytes;
}

// Output of the given depth, filled with a sentinel so that untouched bytes
// show.
std::vector<uint8_t> Sentinel(int bits, int rowSamples = 3 * kW) {
    // At 16 bits and the default row length this is 192 * 40 * 2 = 15360 bytes. Tests with longer
    // output rows pass their own sample count, which must equal rowOut.
    return std::vector<uint8_t>(static_cast<size_t>(rowSamples) * kH * (bits / 8), 0xA5);
}

// Returns the entry's code, 1 on success. The description and options are passed as copies, while
// p and out are the caller's own objects and show whatever the call wrote.
int Render(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, Params& p, ImageDesc d,
        optimParam o, int colourSpace = 0) {
    return cpp_tm_zuzuzeve(colourSpace, p.words, in.data(), out.data(), d, o);
}

// ---- refusals -------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    int code;
    int colourSpace;
    ImageDesc desc;
    bool nullInput;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusalCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

RefusalCase Refusal(const char* name, int code, int colourSpace, ImageDesc d, bool nullInput = false) {
    return {name, code, colourSpace, d, nullInput};
}
// Changes one int field, chosen by member pointer, in a copy of the description, so a case can be
// written as a base description plus its single deviation.
ImageDesc With(ImageDesc d, int ImageDesc::*field, int value) {
    d.*field = value;
    return d;
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, WriteNeitherOutputNorSettings) {
    const RefusalCase& c = GetParam();
    const std::vector<uint8_t> in = Photo(8);
    // Twice the size that the 8-bit cases describe, so a write past their nominal end, up to this
    // size, shows as well.
    std::vector<uint8_t> out = Sentinel(16);
    Params p;
    // A successful passMode 0 call stores measured levels in these two words. Giving them values
    // of their own makes an early store or a reset visible in the byte comparison below.
    p.words[17] = 0.25f;
    p.words[18] = 7.0f;
    const Params before = p;
    ::testing::internal::CaptureStderr();
    const int code = cpp_tm_zuzuzeve(c.colourSpace, p.words, c.nullInput ? nullptr : in.data(),
                                     out.data(), c.desc, Opt(4, 0));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(std::memcmp(p.words, before.words, sizeof p.words), 0);
    EXPECT_EQ(out, Sentinel(16));
}

// The row cases sit below the 192 samples that 64 pixels need: 191 is one short on input, 10 far
// short on output. Only the unsupported input depth answers -2, the others -1. The names become
// part of the test names, so they must be unique and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Entry, Refusals,
    ::testing::Values(Refusal("depth12", -2, 0, With(Desc(8, 8), &ImageDesc::bpsIn, 12)),
                      Refusal("nullInput", -1, 0, Desc(8, 8), true),
                      Refusal("colourSpace3", -1, 3, Desc(8, 8)),
                      Refusal("fourSamples", -1, 0, With(Desc(8, 8), &ImageDesc::spp, 4)),
                      Refusal("noWidth", -1, 0, With(Desc(8, 8), &ImageDesc::iMax, 0)),
                      Refusal("shortInputRows", -1, 0, With(Desc(8, 8), &ImageDesc::rowIn, 3 * kW - 1)),
                      Refusal("shortOutputRows", -1, 0, With(Desc(8, 16), &ImageDesc::rowOut, 10)),
                      Refusal("depthOut32", -1, 0, Desc(8, 32))),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(TmZuzuzeve, NullBuffersAreRefused) {
    const std::vector<uint8_t> in = Photo(8);
    std::vector<uint8_t> out = Sentinel(8);
    Params p;
    ::testing::internal::CaptureStderr();
    // With no output buffer to inspect, only the code can be checked here; the second call leaves
    // out the settings instead and has a real buffer that must stay untouched.
    EXPECT_EQ(cpp_tm_zuzuzeve(0, p.words, in.data(), nullptr, Desc(8, 8), Opt(1, 0)), -1);
    EXPECT_EQ(cpp_tm_zuzuzeve(0, nullptr, in.data(), out.data(), Desc(8, 8), Opt(1, 0)), -1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, Sentinel(8));
}

TEST(TmZuzuzeve, OutputDepth32PrintsTheRenderersMessage) {
    const std::vector<uint8_t> in = Rgbe();
    std::vector<uint8_t> out = Sentinel(16);
    Params p;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Render(in, out, p, Desc(32, 32), Opt(2, 0)), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unexpected error with cpp_tm_zuzuzeve: Message=Output image is not set.  "
                       "Type=cInvalidOperationException  Description=Invalid Operation Error"),
              std::string::npos)
        << err;
    // One newline means the whole report is a single line, which the substring search alone would
    // not show.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// ---- levels -------------------------------------------------------------------------

// passMode 9 measures and writes only words 17 and 18; passMode 1 with them
// renders the same bytes as passMode 0, which measures the same levels, and
// leaves them as they are.
TEST(TmZuzuzeve, StatisticsPassHandsItsLevelsOn) {
    const std::vector<uint8_t> in = Rgbe();
    Params stats;
    std::vector<uint8_t> untouched = Sentinel(8);
    ASSERT_EQ(Render(in, untouched, stats, Desc(32, 8), Opt(4, 9)), 1);
    EXPECT_EQ(untouched, Sentinel(8));
    // Copying just the two levels into fresh settings and comparing all 60 words proves that the
    // other 58 kept their initial values.
    Params expected;
    expected.words[17] = stats.words[17];
    expected.words[18] = stats.words[18];
    EXPECT_EQ(std::memcmp(stats.words, expected.words, sizeof stats.words), 0);
    EXPECT_GT(stats.words[18], stats.words[17]);

    Params single;
    std::vector<uint8_t> once = Sentinel(8);
    ASSERT_EQ(Render(in, once, single, Desc(32, 8), Opt(4, 0)), 1);
    // Exact float equality is intended: both passes have to arrive at the same bits, or the
    // rendering that reuses the levels could differ from the single pass.
    EXPECT_EQ(single.words[17], stats.words[17]);
    EXPECT_EQ(single.words[18], stats.words[18]);

    Params reuse = stats;
    std::vector<uint8_t> twice = Sentinel(8);
    ASSERT_EQ(Render(in, twice, reuse, Desc(32, 8), Opt(4, 1)), 1);
    EXPECT_EQ(twice, once);
    EXPECT_EQ(std::memcmp(reuse.words, stats.words, sizeof reuse.words), 0);
}

// passMode 1 with levels that cannot be used measures its own and keeps the
// words; given levels change the rendering.
TEST(TmZuzuzeve, UnusableLevelsAreMeasuredAndKept) {
    const std::vector<uint8_t> in = Photo(16);
    Params measured;
    std::vector<uint8_t> reference = Sentinel(16);
    ASSERT_EQ(Render(in, reference, measured, Desc(16, 16), Opt(3, 0)), 1);
    // In both pairs word 18 lies below word 17, once as zero and once as a positive value.
    const float given[][2] = {{0.5f, 0.0f}, {2.0f, 1.0f}};
    for (const auto& levels : given) {
        Params p;
        p.words[17] = levels[0];
        p.words[18] = levels[1];
        std::vector<uint8_t> out = Sentinel(16);
        ASSERT_EQ(Render(in, out, p, Desc(16, 16), Opt(3, 1)), 1);
        EXPECT_EQ(out, reference);
        EXPECT_EQ(p.words[17], levels[0]);
        EXPECT_EQ(p.words[18], levels[1]);
    }
    Params p;
    p.words[17] = measured.words[17];
    // Only word 18 differs from the measured pair, so a changed image shows that passMode 1 really
    // uses the words it is given. Without this check, ignoring them altogether would pass the loop
    // above.
    p.words[18] = measured.words[18] * 2.0f;
    std::vector<uint8_t> darker = Sentinel(16);
    ASSERT_EQ(Render(in, darker, p, Desc(16, 16), Opt(3, 1)), 1);
    EXPECT_NE(darker, reference);
}

// ---- layouts ------------------------------------------------------------------------

// B, G, R input with bgrOrder 1 gives the same image as R, G, B input with
// bgrOrder 0, its output samples reversed.
TEST(TmZuzuzeve, BgrOrderSwapsInputAndOutput) {
    for (int bits : {8, 16}) {
        const std::vector<uint8_t> rgb = Photo(bits);
        std::vector<uint8_t> bgr = rgb;
        const int bytes = bits / 8;
        // Exchanges the first and third sample of each pixel byte by byte, keeping the byte order
        // inside a sample. At 16 bits a pixel has 6 bytes, and bytes 0 and 4 and bytes 1 and 5
        // change places.
        for (size_t px = 0; px < rgb.size() / (3 * bytes); ++px)
            for (int k = 0; k < bytes; ++k)
                std::swap(bgr[3 * bytes * px + k], bgr[3 * bytes * px + 2 * bytes + k]);
        Params a, b;
        std::vector<uint8_t> outRgb = Sentinel(bits), outBgr = Sentinel(bits);
        ASSERT_EQ(Render(rgb, outRgb, a, Desc(bits, bits, 0), Opt(2, 0)), 1);
        ASSERT_EQ(Render(bgr, outBgr, b, Desc(bits, bits, 1), Opt(2, 0)), 1);
        // Turns the B, G, R result back into R, G, B order, so that the two images can be compared
        // as whole vectors.
        for (size_t px = 0; px < outRgb.size() / (3 * bytes); ++px)
            for (int k = 0; k < bytes; ++k)
                std::swap(outBgr[3 * bytes * px + k], outBgr[3 * bytes * px + 2 * bytes + k]);
        EXPECT_EQ(outBgr, outRgb) << bits;
    }
}

// Rows longer than the pixels: only 3 x iMax samples of each row are read
// and written.
TEST(TmZuzuzeve, LongRowsKeepTheirGaps) {
    const std::vector<uint8_t> packed = Photo(8);
    // Two different gaps, 5 and 7 samples, so that using one row length in place of the other
    // would shift the rows and fail the comparison.
    const int rowIn = 3 * kW + 5, rowOut = 3 * kW + 7;
    // The gaps hold 0xEE rather than zeros; if they were read as pixels, the result would move
    // away from the packed reference.
    std::vector<uint8_t> wide(static_cast<size_t>(rowIn) * kH, 0xEE);
    for (int y = 0; y < kH; ++y)
        std::memcpy(wide.data() + y * rowIn, packed.data() + y * 3 * kW, 3 * kW);
    Params a, b;
    std::vector<uint8_t> ref = Sentinel(8);
    ASSERT_EQ(Render(packed, ref, a, Desc(8, 8), Opt(2, 0)), 1);
    ImageDesc d = Desc(8, 8);
    d.rowIn = rowIn;
    d.rowOut = rowOut;
    std::vector<uint8_t> out = Sentinel(8, rowOut);
    ASSERT_EQ(Render(wide, out, b, d, Opt(2, 0)), 1);
    for (int y = 0; y < kH; ++y) {
        // Row y starts at byte 199 * y in the output but at 192 * y in the packed reference. The 7
        // bytes after the pixels must still hold the sentinel.
        EXPECT_EQ(std::memcmp(out.data() + y * rowOut, ref.data() + y * 3 * kW, 3 * kW), 0);
        for (int k = 3 * kW; k < rowOut; ++k)
            ASSERT_EQ(out[y * rowOut + k], 0xA5);
    }
}

// Exponent byte 0 is black whatever the mantissas hold.
TEST(TmZuzuzeve, ZeroExponentIsBlack) {
    std::vector<uint8_t> a = Rgbe();
    for (int x = 0; x < 10; ++x)
        a[3 * kW + x] = 0; // row 0: exponents of pixels 0 .. 9
    // The copy is taken after the exponents are cleared, so the two inputs end up differing only
    // in the 30 mantissa bytes of these ten pixels: 0 in one, 200 in the other.
    std::vector<uint8_t> b = a;
    for (int x = 0; x < 10; ++x)
        b[x] = b[kW + x] = b[2 * kW + x] = 0;
    for (int x = 0; x < 10; ++x)
        a[x] = a[kW + x] = a[2 * kW + x] = 200;
    Params pa, pb;
    std::vector<uint8_t> outA = Sentinel(16), outB = Sentinel(16);
    ASSERT_EQ(Render(a, outA, pa, Desc(32, 16), Opt(2, 0)), 1);
    ASSERT_EQ(Render(b, outB, pb, Desc(32, 16), Opt(2, 0)), 1);
    // The whole image is compared, not just the ten pixels, so mantissas that reached the measured
    // levels and thereby altered other pixels would show too.
    EXPECT_EQ(outA, outB);
}

// Runs in colour space 1, where the other renderings here use 0. The counts go up to 32 for an
// image of 40 rows, and the measured level must agree exactly as well as the pixels, since a sum
// that depended on how the work is split would change it.
TEST(TmZuzuzeve, SameBytesForEveryThreadCount) {
    const std::vector<uint8_t> in = Rgbe();
    Params p1;
    std::vector<uint8_t> one = Sentinel(16);
    ASSERT_EQ(Render(in, one, p1, Desc(32, 16), Opt(1, 0), 1), 1);
    for (int threads : {2, 8, 32}) {
        Params p;
        std::vector<uint8_t> many = Sentinel(16);
        ASSERT_EQ(Render(in, many, p, Desc(32, 16), Opt(threads, 0), 1), 1);
        EXPECT_EQ(many, one) << threads;
        EXPECT_EQ(p.words[18], p1.words[18]);
    }
}

} // namespace
} // namespace tv

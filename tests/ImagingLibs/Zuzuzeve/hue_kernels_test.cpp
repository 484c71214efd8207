// Hue and colour kernels: hues, the wheel and its update, the colour planes
// and the row renders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"

using namespace DeReraze;

namespace {

struct HueCase {
    const char* name;
    float r, g, b;
    uint16_t hue;
};
void PrintTo(const HueCase& c, std::ostream* os) { *os << c.name; }

// trunc(degrees x 182.04167): red 0, yellow 60, green 120, cyan 180, blue
// 240, magenta 300; a grey has hue 0.
const HueCase kHues[] = {
    {"red", 1.0f, 0.0f, 0.0f, 0},          {"yellow", 1.0f, 1.0f, 0.0f, 10922},
    {"green", 0.0f, 1.0f, 0.0f, 21845},    {"cyan", 0.0f, 1.0f, 1.0f, 32767},
    {"blue", 0.0f, 0.0f, 1.0f, 43690},     {"magenta", 1.0f, 0.0f, 1.0f, 54612},
    {"grey", 0.4f, 0.4f, 0.4f, 0},         {"orange", 1.0f, 0.5f, 0.0f, 5461},
    {"rose", 1.0f, 0.0f, 0.5f, 60073},
};

class Hues : public ::testing::TestWithParam<HueCase> {};

TEST_P(Hues, SixteenBitHueAndBack) {
    const HueCase& c = GetParam();
    const float mx = std::max(c.r, std::max(c.g, c.b));
    const float mn = std::min(c.r, std::min(c.g, c.b));
    EXPECT_EQ(cHueKernels::HueIndex(cHueKernels::HueDegrees(c.r, c.g, c.b, mn, mx)), c.hue);
    float h, lo, hi, r, g, b;
    cHueKernels::RgbToHsv(c.r, c.g, c.b, h, lo, hi);
    EXPECT_EQ(lo, mn);
    EXPECT_EQ(hi, mx);
    cHueKernels::HsvToRgb(h, lo, hi, r, g, b);
    EXPECT_NEAR(r, c.r, 1e-6f);
    EXPECT_NEAR(g, c.g, 1e-6f);
    EXPECT_NEAR(b, c.b, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Colours, Hues, ::testing::ValuesIn(kHues),
                         [](const auto& tc) { return std::string(tc.param.name); });

std::unique_ptr<float[]> NewWheel() {
    return std::unique_ptr<float[]>(new float[cHueKernels::kWheelFloats]);
}

} // namespace

TEST(HueKernels, NeutralTablesGiveTheInitialWheelBitForBit) {
    auto init = NewWheel(), updated = NewWheel();
    cHueKernels::InitHueWheel(init.get());
    std::vector<float> saturation(65536, 0.5f);
    std::vector<unsigned short> hue(65536, 32767);
    cHueKernels::UpdateHueWheel(updated.get(), saturation.data(), hue.data());
    EXPECT_EQ(std::memcmp(init.get(), updated.get(), sizeof(float) * cHueKernels::kWheelFloats), 0);
    // Landmarks: red, yellow, green, blue and the last hue (p = 6 is sector 0).
    const float* w = init.get();
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(w[1], 0.0f);
    EXPECT_EQ(w[2], 0.0f);
    EXPECT_NEAR(w[3 * 10922 + 1], 1.0f, 1e-4f);
    EXPECT_NEAR(w[3 * 21845 + 0], 0.0f, 1e-4f);
    EXPECT_EQ(w[3 * 43690 + 2], 1.0f);
    EXPECT_EQ(w[3 * 65535 + 0], 1.0f);
}

TEST(HueKernels, ZeroSaturationWhitensAndHueTableShifts) {
    auto wheel = NewWheel(), init = NewWheel();
    cHueKernels::InitHueWheel(init.get());
    std::vector<float> saturation(65536, 0.0f);
    std::vector<unsigned short> hue(65536, 32767);
    cHueKernels::UpdateHueWheel(wheel.get(), saturation.data(), hue.data());
    for (int k = 0; k < cHueKernels::kWheelFloats; ++k)
        ASSERT_EQ(wheel[k], 1.0f) << k;
    // A hue-hue table of 32767 + 21845 turns every hue by 120 degrees.
    std::fill(saturation.begin(), saturation.end(), 0.5f);
    std::fill(hue.begin(), hue.end(), static_cast<unsigned short>(32767 + 21845));
    cHueKernels::UpdateHueWheel(wheel.get(), saturation.data(), hue.data());
    EXPECT_EQ(wheel[0], init[3 * 21845]);
    EXPECT_EQ(wheel[1], init[3 * 21845 + 1]);
    EXPECT_EQ(wheel[2], init[3 * 21845 + 2]);
}

TEST(HueKernels, QuantisersAgreeWithinOneIndex) {
    EXPECT_EQ(cHueKernels::MantissaIndex(0.0f), 0);
    EXPECT_EQ(cHueKernels::MantissaIndex(-3.0f), 0);
    EXPECT_EQ(cHueKernels::MantissaIndex(NAN), 0);
    EXPECT_EQ(cHueKernels::MantissaIndex(0.5f), 32768);
    EXPECT_EQ(cHueKernels::MantissaIndex(1.0f), 65535);
    EXPECT_EQ(cHueKernels::MantissaIndex(7.0f), 65535);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (int i = 0; i < 10000; ++i) {
        const float v = d(rng);
        ASSERT_LE(std::abs(cHueKernels::MantissaIndex(v) - cTransferLUT::Quantize(v)), 1) << v;
    }
}

// XYZ to the tone mapper's planes: the luminance, the hue of the
// luminance-normalised ProPhoto colour and its chroma bounds; Y <= 0 is a
// white of luminance 1e-6.
TEST(HueKernels, ColorPlanesFromXYZ) {
    cBitmapXYZ32 in(3, 1);
    cColorSpace_ProPhotoRGB prophoto;
    const cMatrix33 toXYZ = prophoto.GetRGBToXYZD50();
    float* px = in.fData;
    toXYZ.Apply(0.0f, 2.0f, 0.0f, px[0], px[1], px[2]); // pure ProPhoto green, Y > 0
    px[3] = 0.3f, px[4] = 0.0f, px[5] = 0.2f;          // Y = 0
    px[6] = 1.0f, px[7] = -1.0f, px[8] = 1.0f;         // Y < 0
    cBitmapU16T planes(3, 1, cHueKernels::kTmPlaneCount);
    cHueKernels::BuildColorPlanes(&in, &planes);
    const sTmPixel green = cHueKernels::LoadTmPixel(planes.GetRow(0));
    EXPECT_EQ(green.fLuminance, px[1]);
    EXPECT_NEAR(green.fHue, 21845, 2);
    EXPECT_NEAR(green.fSmallest, 0.0f, 1e-5f);
    EXPECT_NEAR(green.fLargest * px[1], 2.0f, 1e-5f);
    for (int x = 1; x < 3; ++x) {
        const sTmPixel black = cHueKernels::LoadTmPixel(planes.GetRow(0) + 7 * x);
        EXPECT_EQ(black.fLuminance, 1e-6f);
        EXPECT_EQ(black.fHue, 0);
        EXPECT_EQ(black.fSmallest, 1.0f);
        EXPECT_EQ(black.fLargest, 1.0f);
    }
}

// A black pixel of an 8-bit bitmap has no largest channel above 0: it is
// stored as smallest 0 and largest the smallest normal float.
TEST(HueKernels, LdrPlanesOfBlackAndRed) {
    cBitmapBGR8 in(2, 1, eColorSpaceID_ProPhotoRGB);
    const unsigned char bgr[] = {0, 0, 0, 0, 0, 255};
    std::memcpy(in.fData, bgr, 6);
    cBitmapU16T planes(2, 1, cHueKernels::kEqPlaneCount);
    cHueKernels::BuildLdrColorPlanes(&in, &planes);
    const sEqPixel black = cHueKernels::LoadEqPixel(planes.GetRow(0));
    EXPECT_EQ(black.fSmallest, 0.0f);
    EXPECT_EQ(black.fLargest, 1.1754944e-38f);
    const sEqPixel red = cHueKernels::LoadEqPixel(planes.GetRow(0) + 5);
    EXPECT_TRUE(red.fHue <= 1 || red.fHue >= 65534) << red.fHue; // 0 degrees, either side
    EXPECT_NEAR(red.fLargest, 1.0f, 1e-5f);
    EXPECT_NEAR(red.fSmallest, 0.0f, 1e-5f);
}

namespace {

// A row of the tone mapper's planes from (luminance, hue, smallest, largest).
std::vector<unsigned short> TmRow(const std::vector<sTmPixel>& pixels) {
    std::vector<unsigned short> row(pixels.size() * cHueKernels::kTmPlaneCount);
    for (size_t i = 0; i < pixels.size(); ++i)
        cHueKernels::StoreTmPixel(row.data() + 7 * i, pixels[i]);
    return row;
}

struct IdentityTables {
    std::vector<unsigned short> encoding = std::vector<unsigned short>(65536);
    std::vector<float> contrast = std::vector<float>(65536);
    IdentityTables() {
        for (int i = 0; i < 65536; ++i) {
            encoding[i] = static_cast<unsigned short>(i);
            contrast[i] = static_cast<float>(i) / 65535.0f;
        }
    }
};

} // namespace

// A grey (smallest = largest) reaches the matrix with three equal channels
// whatever the wheel holds for its hue.
TEST(HueKernels, GreysKeepEqualChannelsWhateverTheWheel) {
    auto wheel = NewWheel();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1.0f, 2.0f);
    for (int k = 0; k < cHueKernels::kWheelFloats; ++k)
        wheel[k] = d(rng);
    IdentityTables t;
    const std::vector<unsigned short> row =
        TmRow({{0.6f, 0, 0.5f, 0.5f}, {0.9f, 1234, 0.8f, 0.8f}, {0.2f, 50000, 1.0f, 1.0f}});
    unsigned short out[9];
    cHueKernels::RenderOutputRow(wheel.get(), row.data(), out, 3, 16, t.encoding.data(),
                                 cMatrix33::Identity(), t.contrast.data(), 1.0f, 0.0f, 2.0f);
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(out[3 * x], out[3 * x + 1]);
        EXPECT_EQ(out[3 * x + 1], out[3 * x + 2]);
    }
    EXPECT_NEAR(out[0], 0.3 * 0.5 * 65535, 2); // (0.6 - 0) / 2 x 0.5
}

// Black level equal to the white level means "no levels": luminance x
// exposure, the same as levels exactly 1 apart; other levels stretch.
TEST(HueKernels, EqualLevelsTakeTheExposurePath) {
    auto wheel = NewWheel();
    cHueKernels::InitHueWheel(wheel.get());
    IdentityTables t;
    const std::vector<unsigned short> row = TmRow({{0.5f, 0, 0.4f, 0.4f}});
    unsigned short same[3], unit[3], stretched[3];
    auto render = [&](unsigned short* out, float black, float white) {
        cHueKernels::RenderOutputRow(wheel.get(), row.data(), out, 1, 16, t.encoding.data(),
                                     cMatrix33::Identity(), t.contrast.data(), 1.5f, black, white);
    };
    render(same, 0.2f, 0.2f);
    render(unit, 0.0f, 1.0f);
    render(stretched, 0.1f, 0.9f);
    EXPECT_EQ(same[0], static_cast<unsigned short>(0.5f * 1.5f * 0.4f * 65535.0f));
    EXPECT_EQ(std::memcmp(same, unit, sizeof same), 0);
    EXPECT_EQ(stretched[0], static_cast<unsigned short>((0.5f - 0.1f) * 1.25f * 0.4f * 65535.0f));
}

// The four-pixel equaliser row (mantissa index, product with 1 / largest)
// and the one-pixel row (index by 65535, division) agree within one 8-bit
// code, also on the pixels after the last whole group of four.
TEST(HueKernels, FourPixelAndOnePixelEqualiserRowsAgree) {
    const int w = 37;
    auto wheel = NewWheel();
    cHueKernels::InitHueWheel(wheel.get());
    std::vector<unsigned short> encoding(65536);
    cColorSpace_sRGB srgb;
    for (int i = 0; i < 65536; ++i)
        encoding[i] = static_cast<unsigned short>(
            std::min(1.0f, srgb.GetTransferFromLinear()->Evaluate(i / 65535.0f)) * 65535.0f);
    std::vector<float> lightness(65537);
    for (int i = 0; i < 65537; ++i)
        lightness[i] = 0.3f + 0.4f * static_cast<float>(i) / 65536.0f;
    const cMatrix33 m =
        cMatrix33::Multiply(srgb.GetXYZD50ToRGB(), cColorSpace_ProPhotoRGB().GetRGBToXYZD50());
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<unsigned short> row(5 * w);
    for (int x = 0; x < w; ++x) {
        sEqPixel p;
        p.fHue = static_cast<uint16_t>(rng() & 0xFFFF);
        p.fLargest = 0.05f + 0.9f * d(rng);
        p.fSmallest = p.fLargest * d(rng);
        cHueKernels::StoreEqPixel(row.data() + 5 * x, p);
    }
    std::vector<unsigned char> one(3 * w, 0), four(3 * w, 0);
    cHueKernels::RenderEqualizerRow(wheel.get(), row.data(), one.data(), w, 8, encoding.data(), m,
                                    lightness.data());
    cHueKernels::RenderEqualizerRow4(wheel.get(), row.data(), four.data(), w, 8, encoding.data(), m,
                                     lightness.data());
    for (int k = 0; k < 3 * w; ++k)
        ASSERT_LE(std::abs(int{one[k]} - int{four[k]}), 1) << k;
}

// The lightness rows scale a colour by its hue's lightness and leave greys
// at luminance x exposure; their two forms agree within one code.
TEST(HueKernels, LightnessRowsScaleColoursNotGreys) {
    auto wheel = NewWheel();
    cHueKernels::InitHueWheel(wheel.get());
    IdentityTables t;
    std::vector<float> lightness(65537, 0.75f);
    const std::vector<unsigned short> row =
        TmRow({{0.5f, 0, 0.5f, 0.5f}, {0.5f, 0, 0.0f, 0.8f}, {0.3f, 30000, 0.2f, 0.9f}});
    unsigned char one[9], four[9];
    cHueKernels::RenderLightnessRow(wheel.get(), row.data(), one, 3, 8, t.encoding.data(), 1.0f,
                                    cMatrix33::Identity(), t.contrast.data(), lightness.data());
    cHueKernels::RenderLightnessRow4(wheel.get(), row.data(), four, 3, 8, t.encoding.data(), 1.0f,
                                     cMatrix33::Identity(), t.contrast.data(), lightness.data());
    EXPECT_EQ(one[0], (static_cast<int>(0.25f * 65535.0f)) >> 8); // grey: k = luminance
    EXPECT_EQ(one[5], (static_cast<int>(0.6f * 65535.0f)) >> 8); // red: 0.5 x 1.5 x 0.8
    for (int k = 0; k < 9; ++k)
        EXPECT_LE(std::abs(int{one[k]} - int{four[k]}), 1) << k;
}

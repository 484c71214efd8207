// One-colour formulas: chromaticity notations, colour-space conversions, HSV,
// transfer functions, built-in matrices and the 3 x 3 inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"

using namespace DeReraze;

namespace {

void ExpectNear3(const cVector3& got, float x, float y, float z, float tol) {
    EXPECT_NEAR(got.x, x, tol);
    EXPECT_NEAR(got.y, y, tol);
    EXPECT_NEAR(got.z, z, tol);
}

} // namespace

// ---- HSV -------------------------------------------------------------------

namespace {

struct HsvCase {
    const char* name;
    cVector3 rgb, hsv;
    bool back; // HSVToRGB of hsv gives rgb again
};

void PrintTo(const HsvCase& c, std::ostream* os) { *os << c.name; }

const HsvCase kHsv[] = {
    {"red", {1, 0, 0}, {0, 1, 1}, true},
    {"green", {0, 1, 0}, {120, 1, 1}, true},
    {"blue", {0, 0, 1}, {240, 1, 1}, true},
    {"rose", {1, 0, 0.5f}, {330, 1, 1}, true},
    {"dark_orange", {0.5f, 0.25f, 0}, {30, 1, 0.5f}, true},
    {"pale_cyan", {0.5f, 1, 1}, {180, 0.5f, 1}, true},
    {"grey", {0.5f, 0.5f, 0.5f}, {0, 0, 0.5f}, true},
    {"black", {0, 0, 0}, {0, 0, 0}, true},
    {"above_one_counts_as_one", {2, 0, -1}, {0, 1, 1}, false},
};

class Hsv : public ::testing::TestWithParam<HsvCase> {};

} // namespace

TEST_P(Hsv, BothWays) {
    const HsvCase& c = GetParam();
    ExpectNear3(cColorFormulas::RGBToHSV(c.rgb), c.hsv.x, c.hsv.y, c.hsv.z, 1e-5f);
    if (c.back) {
        float r, g, b;
        cColorFormulas::HSVToRGB(c.hsv.x, c.hsv.y, c.hsv.z, &r, &g, &b);
        EXPECT_NEAR(r, c.rgb.x, 1e-6);
        EXPECT_NEAR(g, c.rgb.y, 1e-6);
        EXPECT_NEAR(b, c.rgb.z, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Colours, Hsv, ::testing::ValuesIn(kHsv),
                         [](const ::testing::TestParamInfo<HsvCase>& p) {
                             return std::string(p.param.name);
                         });

// Any hue names the same colour as its value modulo 360; below -360 too,
// where adding 360 once would leave a negative sector.
TEST(DeRerazeColorFormulas, HueWrapsAroundTheWheel) {
    const struct {
        float hue, same;
    } cases[] = {{-30, 330},   {720, 0},    {360, 0},  {-360, 0},    {-390, 330},
                 {-1000, 80},  {-720, 0},   {1110, 30}, {-1e-5f, 0}, {359.99997f, 0},
                 {-3590, 10}};
    for (const auto& c : cases) {
        const cVector3 got = cColorFormulas::HSVToRGB(cVector3{c.hue, 0.8f, 0.9f});
        const cVector3 want = cColorFormulas::HSVToRGB(cVector3{c.same, 0.8f, 0.9f});
        EXPECT_NEAR(got.x, want.x, 2e-5) << "hue " << c.hue;
        EXPECT_NEAR(got.y, want.y, 2e-5) << "hue " << c.hue;
        EXPECT_NEAR(got.z, want.z, 2e-5) << "hue " << c.hue;
    }
    // A hue that is no angle counts as red; S and V outside [0, 1] clamp.
    ExpectNear3(cColorFormulas::HSVToRGB(cVector3{std::numeric_limits<float>::quiet_NaN(), 1, 1}),
                1, 0, 0, 0);
    ExpectNear3(cColorFormulas::HSVToRGB(cVector3{240, 3, -1}), 0, 0, 0, 0);
}

TEST(DeRerazeColorFormulas, HsvRoundTripOverRandomColours) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        const cVector3 rgb{unit(rng), unit(rng), unit(rng)};
        const cVector3 hsv = cColorFormulas::RGBToHSV(rgb);
        ASSERT_GE(hsv.x, 0.0f);
        ASSERT_LT(hsv.x, 360.0f);
        ExpectNear3(cColorFormulas::HSVToRGB(hsv), rgb.x, rgb.y, rgb.z, 2e-6f);
    }
}

// ---- transfer functions ----------------------------------------------------------

TEST(DeRerazeColorFormulas, SRGBCurvesSwitchAtTheirThresholds) {
    float a, b, c;
    cColorFormulas::sRGBToLinear(0.04045f, 1.0f, 0.0f, &a, &b, &c);
    EXPECT_EQ(a, 0.04045f * 0.07739938f); // the linear segment, 0.0031308
    EXPECT_NEAR(a, 0.0031308f, 1e-7);
    EXPECT_NEAR(b, 1.0f, 1e-6);
    EXPECT_EQ(c, 0.0f);
    // Just above the threshold the power segment takes over and joins it.
    cColorFormulas::sRGBToLinear(std::nextafter(0.04045f, 1.0f), 0.5f, 0.2f, &a, &b, &c);
    EXPECT_NEAR(a, 0.0031308f, 1e-7);
    EXPECT_NEAR(b, 0.2140411f, 1e-6); // ((0.5 + 0.055) / 1.055)^2.4
    EXPECT_NEAR(c, 0.0331048f, 1e-6);

    cColorFormulas::LinearTo_sRGB(0.0031308f, 1.0f, 0.2140411f, &a, &b, &c);
    EXPECT_EQ(a, 12.92f * 0.0031308f); // the linear segment, 0.04045
    EXPECT_NEAR(a, 0.04045f, 1e-6);
    EXPECT_NEAR(b, 1.0f, 1e-6);
    EXPECT_NEAR(c, 0.5f, 1e-6);

    for (int i = 0; i <= 1000; ++i) {
        const float v = static_cast<float>(i) / 1000.0f;
        cColorFormulas::sRGBToLinear(v, v, v, &a, &b, &c);
        cColorFormulas::LinearTo_sRGB(a, a, a, &a, &b, &c);
        ASSERT_NEAR(a, v, 2e-6) << v;
    }
}

TEST(DeRerazeColorFormulas, ProPhotoCurvesArePowers) {
    float a, b, c;
    cColorFormulas::ProPhotoToLinear(0.5f, 1.0f, 0.0f, &a, &b, &c);
    EXPECT_NEAR(a, std::pow(0.5, 1.8), 1e-6);
    EXPECT_EQ(b, 1.0f);
    EXPECT_EQ(c, 0.0f);
    cColorFormulas::LinearToProPhoto(a, 0.25f, 1.0f, &a, &b, &c);
    EXPECT_NEAR(a, 0.5f, 1e-6);
    EXPECT_NEAR(b, std::pow(0.25, 1 / 1.8), 1e-6);
}

// ---- built-in matrices -------------------------------------------------------------

// The built-in matrices agree with the colour spaces' own (derived from the
// primaries, adapted to D50): a mistyped digit would show here.
TEST(DeRerazeColorFormulas, BuiltInMatricesAgreeWithTheColourSpaces) {
    cColorSpace_sRGB srgb;
    cColorSpace_ProPhotoRGB prophoto;
    // Inside the gamut, away from its edges: a primary's zero channels can
    // come back a hair below 0, where the ProPhoto power gives NaN.
    const float probes[][3] = {{0.9f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f}, {0.1f, 0.1f, 0.9f},
                               {0.2f, 0.5f, 0.9f}};
    for (const auto& p : probes) {
        float lin[3], X, Y, Z, x2, y2, z2;
        cColorFormulas::sRGBToLinear(p[0], p[1], p[2], &lin[0], &lin[1], &lin[2]);
        cColorFormulas::sRGBToXYZD50(p[0], p[1], p[2], &X, &Y, &Z);
        cColorFormulas::RGBToXYZD50(&srgb, lin[0], lin[1], lin[2], &x2, &y2, &z2);
        EXPECT_NEAR(X, x2, 2e-4);
        EXPECT_NEAR(Y, y2, 2e-4);
        EXPECT_NEAR(Z, z2, 2e-4);
        // Back to the same encoded values.
        ExpectNear3(cColorFormulas::XYZD50To_sRGB(cVector3{X, Y, Z}), p[0], p[1], p[2], 2e-4f);

        cColorFormulas::ProPhotoToLinear(p[0], p[1], p[2], &lin[0], &lin[1], &lin[2]);
        const cVector3 pro = cColorFormulas::ProPhotoToXYZD50(cVector3{p[0], p[1], p[2]});
        cColorFormulas::RGBToXYZD50(&prophoto, lin[0], lin[1], lin[2], &x2, &y2, &z2);
        ExpectNear3(pro, x2, y2, z2, 2e-4f);
        ExpectNear3(cColorFormulas::XYZD50ToProPhoto(pro), p[0], p[1], p[2], 2e-4f);

        // The direct matrices are the products of the two.
        const cVector3 xyz = cColorFormulas::sRGBToXYZD50(cVector3{p[0], p[1], p[2]});
        const cVector3 viaXYZ = cColorFormulas::XYZD50ToProPhoto(xyz);
        float r, g, b;
        cColorFormulas::sRGBToProPhoto(p[0], p[1], p[2], &r, &g, &b);
        ExpectNear3(cVector3{r, g, b}, viaXYZ.x, viaXYZ.y, viaXYZ.z, 2e-4f);
        cColorFormulas::ProPhotoTo_sRGB(r, g, b, &r, &g, &b);
        ExpectNear3(cVector3{r, g, b}, p[0], p[1], p[2], 2e-4f);
    }
    // White goes to the D50 white.
    ExpectNear3(cColorFormulas::sRGBToXYZD50(cVector3{1, 1, 1}), 0.96421f, 1.0f, 0.82519f, 1e-4f);
    ExpectNear3(cColorFormulas::ProPhotoToXYZD50(cVector3{1, 1, 1}), 0.96421f, 1.0f, 0.82519f,
                1e-4f);
}

// ProPhoto's pure green lies far outside sRGB: only ProPhotoTo_sRGB clamps.
TEST(DeRerazeColorFormulas, OnlyProPhotoToSRGBClamps) {
    float r, g, b;
    cColorFormulas::ProPhotoTo_sRGB(0, 1, 0, &r, &g, &b);
    for (float v : {r, g, b}) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(g, 1.055f - 0.055f); // 0.99999994: the encoding of 1 in single precision
    const cVector3 xyz = cColorFormulas::ProPhotoToXYZD50(cVector3{0, 1, 0});
    float sr, sg, sb;
    cColorFormulas::XYZD50To_sRGB(xyz.x, xyz.y, xyz.z, &sr, &sg, &sb);
    EXPECT_GT(sg, 1.0f);
    EXPECT_LT(sr, 0.0f); // negative values take the linear segment
    cColorFormulas::sRGBToProPhoto(2, 2, 2, &r, &g, &b);
    EXPECT_GT(r, 1.0f);
    EXPECT_GT(b, 1.0f);
}

// ---- chromaticities and colour spaces -------------------------------------------------

TEST(DeRerazeColorFormulas, ChromaticityNotations) {
    const cVector3 d50 = cColorFormulas::xyToXYZ(cVector2{0.34567f, 0.3585f});
    ExpectNear3(d50, 0.96421f, 1.0f, 0.82519f, 1e-5f);
    const cVector2 xy = cColorFormulas::XYZToxy(d50);
    EXPECT_NEAR(xy.x, 0.34567f, 1e-6);
    EXPECT_NEAR(xy.y, 0.3585f, 1e-6);

    float X, Y, Z, x, y, z, Yo;
    cColorFormulas::YxyToXYZ(0.5f, 0.3127f, 0.329f, &X, &Y, &Z);
    EXPECT_EQ(Y, 0.5f);
    cColorFormulas::XYZToxyY(X, Y, Z, &x, &y, &Yo);
    EXPECT_NEAR(x, 0.3127f, 1e-6);
    EXPECT_NEAR(y, 0.329f, 1e-6);
    EXPECT_EQ(Yo, 0.5f);
    cColorFormulas::XYZToxyz(2, 1, 1, &x, &y, &z);
    EXPECT_EQ(x, 0.5f);
    EXPECT_EQ(z, 0.25f);
}

TEST(DeRerazeColorFormulas, ThroughAColourSpace) {
    cColorSpace_sRGB srgb;
    float x, y, r, g, b;
    cColorFormulas::RGBToxy(&srgb, 1, 1, 1, &x, &y);
    EXPECT_NEAR(x, 0.31271f, 1e-5);
    EXPECT_NEAR(y, 0.32902f, 1e-5);
    cColorFormulas::RGBToxy(&srgb, 1, 0, 0, &x, &y);
    EXPECT_NEAR(x, 0.64f, 1e-5);

    // The white point in its own space: all three channels, in gamut.
    EXPECT_TRUE(cColorFormulas::xyToRGB(&srgb, 0.31271f, 0.32902f, &r, &g, &b));
    ExpectNear3(cVector3{r, g, b}, 1, 1, 1, 1e-5f);
    // Its u'v' (0.19783, 0.46833) gives the same.
    EXPECT_TRUE(cColorFormulas::uvToRGB(&srgb, 0.19783f, 0.46833f, &r, &g, &b));
    ExpectNear3(cVector3{r, g, b}, 1, 1, 1, 1e-4f);
    // A spectral green outside the gamut: refused, negatives at 0, largest 1.
    EXPECT_FALSE(cColorFormulas::xyToRGB(&srgb, 0.1f, 0.8f, &r, &g, &b));
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(g, 1.0f);
    cColorFormulas::RGBToXYZ(&srgb, 1, 1, 1, &x, &y, &r);
    EXPECT_NEAR(y, 1.0f, 1e-5);

    // YxyToRGB clamps and flags by the last channel that needed clamping.
    EXPECT_TRUE(cColorFormulas::YxyToRGB(&srgb, 0.5f, 0.31271f, 0.32902f, &r, &g, &b));
    ExpectNear3(cVector3{r, g, b}, 0.5f, 0.5f, 0.5f, 1e-5f);
    // A bright green: R -0.31 then G 1.48; the last clamp is above 1.
    EXPECT_TRUE(cColorFormulas::YxyToRGB(&srgb, 1.0f, 0.25f, 0.6f, &r, &g, &b));
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(g, 1.0f);
    // A purple: R 1.69 then G -0.24; the last clamp is below 0.
    EXPECT_FALSE(cColorFormulas::YxyToRGB(&srgb, 0.2f, 0.64f, 0.2f, &r, &g, &b));
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(g, 0.0f);
}

TEST(DeRerazeColorFormulas, ConvertRGBBetweenSpaces) {
    cColorSpace_sRGB srgb;
    cColorSpace_ProPhotoRGB prophoto;
    float r, g, b;
    EXPECT_TRUE(cColorFormulas::ConvertRGB(&srgb, &prophoto, 1, 1, 1, &r, &g, &b));
    ExpectNear3(cVector3{r, g, b}, 1, 1, 1, 1e-4f);
    // ProPhoto's green primary in sRGB: R and B below 0 (B last, flag
    // false), G above 1.
    EXPECT_FALSE(cColorFormulas::ConvertRGB(&prophoto, &srgb, 0, 1, 0, &r, &g, &b));
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(g, 1.0f);
    EXPECT_EQ(b, 0.0f);
}

// ---- matrix inverse ----------------------------------------------------------------

TEST(DeRerazeColorFormulas, InvertMatrix33) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float out[9];
    ASSERT_TRUE(cColorFormulas::InvertMatrix33(identity, out));
    EXPECT_EQ(std::memcmp(out, identity, sizeof out), 0);

    const float m[9] = {2, 1, 0, 0, 3, 1, 1, 0, 4};
    ASSERT_TRUE(cColorFormulas::InvertMatrix33(m, out));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            float sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += m[3 * r + k] * out[3 * k + c];
            EXPECT_NEAR(sum, r == c ? 1.0f : 0.0f, 1e-6) << r << "," << c;
        }
    EXPECT_NEAR(out[0], 12.0f / 25.0f, 1e-7); // det 25, cofactor 12

    // In place: the same result.
    float inPlace[9];
    std::memcpy(inPlace, m, sizeof inPlace);
    ASSERT_TRUE(cColorFormulas::InvertMatrix33(inPlace, inPlace));
    EXPECT_EQ(std::memcmp(inPlace, out, sizeof out), 0);

    // Singular: refused, the destination untouched.
    const float zeroRow[9] = {1, 2, 3, 0, 0, 0, 4, 5, 6};
    float sentinel[9];
    for (float& v : sentinel)
        v = -7.5f;
    EXPECT_FALSE(cColorFormulas::InvertMatrix33(zeroRow, sentinel));
    for (float v : sentinel)
        EXPECT_EQ(v, -7.5f);
}

// cImageUtils: rectangle copies, scaling and curve conversions, bit depth,
// matrix transforms and channels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "dereraze_test_util.h"

using namespace DeReraze;

namespace {

// Runs the cImageUtils operations on small bitmaps whose results can be worked out by hand.
// Bitmaps are filled through fData, passed to an operation, and read back sample by sample or with
// memcmp. Strides are in bytes and rows carry padding, so access to later rows goes through the
// stride; this helper does it for float bitmaps. The padding tests depend on an order: fill the
// whole block with a pattern, run the operation, then look for the pattern outside the pixels.
// Refused calls are wrapped in lambdas and judged by exception class and message through
// MessageOf.
float* Px(cBitmapXYZ32& b, int x, int y) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(b.fData) + y * b.fStride) +
           3 * x;
}

// Fills a whole padded buffer, padding included, with a byte pattern so that
// tests can prove the padding was left alone.
void FillBlock(void* data, int stride, int height, unsigned char seed) {
    // The block holds a multiple of four rows, so the height is rounded up: 3 becomes 4, 7 becomes
    // 8 and 8 stays 8.
    const int rows = (height + 3) & ~3;
    auto* p = static_cast<unsigned char*>(data);
    // Neighbouring bytes differ by 7 modulo 256, so a run of one repeated byte, such as zeros,
    // cannot pass for the pattern.
    for (int k = 0; k < stride * rows; ++k)
        p[k] = static_cast<unsigned char>(seed + k * 7);
}

// True when every byte outside the first `rowBytes` of the first `height`
// rows still holds the FillBlock pattern.
bool PaddingIntact(const void* data, int stride, int height, int rowBytes, unsigned char seed) {
    // Stride, height and seed must be those given to FillBlock, since the expected byte is
    // recomputed from its position.
    const int rows = (height + 3) & ~3;
    const auto* p = static_cast<const unsigned char*>(data);
    // In real rows the scan starts after the pixel bytes; in the spare rows below the image it
    // starts at 0 and covers the whole stride.
    for (int y = 0; y < rows; ++y)
        for (int x = (y < height ? rowBytes : 0); x < stride; ++x) {
            const int k = y * stride + x;
            if (p[k] != static_cast<unsigned char>(seed + k * 7))
                return false;
        }
    return true;
}

} // namespace

TEST(DeRerazeImageUtils, EightBitScaleRoundTripIsExact) {
    cBitmapBGR8 src(86, 1, eColorSpaceID_sRGB); // 258 samples: every value
    for (int k = 0; k < 258; ++k)
        src.fData[k] = static_cast<unsigned char>(k % 256);
    std::unique_ptr<cBitmapXYZ32> f(cImageUtils::BGR8ToBGR32(&src));
    // The expected value is a product with the single-precision reciprocal, which need not equal a
    // division by 255 in the last bit.
    EXPECT_EQ(Px(*f, 0, 0)[1], 1.0f * (1.0f / 255.0f));
    // The conversion only scales: asking for another colour space labels the result with it but
    // leaves the bytes as they were.
    std::unique_ptr<cBitmapBGR8> back(cImageUtils::BGR32ToBGR8(f.get(), eColorSpaceID_AdobeRGB98));
    EXPECT_EQ(std::memcmp(back->fData, src.fData, 258), 0);
    EXPECT_STREQ(back->GetColorSpace()->GetName(), "Adobe RGB (1998)");
}

// s x float(1/65535) x 65535, truncated, comes back one lower for exactly 512
// of the 65536 values: this pins single precision and truncation (double
// arithmetic or rounding to nearest would give none).
TEST(DeRerazeImageUtils, SixteenBitScaleRoundTripLosesOneOn512Values) {
    // 65536 is not a multiple of 3, so one more pixel is needed: 21846 pixels hold 65538 samples,
    // and the last two repeat 0 and 1.
    cBitmapBGR16 src(65536 / 3 + 1, 1, eColorSpaceID_sRGB);
    for (int k = 0; k < 3 * src.fWidth; ++k)
        src.fData[k] = static_cast<unsigned short>(k % 65536);
    std::unique_ptr<cBitmapXYZ32> f(cImageUtils::BGR16ToBGR32(&src));
    std::unique_ptr<cBitmapBGR16> back(cImageUtils::BGR32ToBGR16(f.get(), eColorSpaceID_sRGB));
    int lower = 0, other = 0;
    for (int k = 0; k < 65536; ++k) {
        // Positive d means the value came back lower; other collects anything that is neither
        // exact nor one lower, including a value that grew.
        const int d = src.fData[k] - back->fData[k];
        lower += d == 1;
        other += d != 0 && d != 1;
    }
    EXPECT_EQ(lower, 512);
    EXPECT_EQ(other, 0);
    // One of the 512 by name, so that a change in which values are lost is noticed even if the
    // count stays the same.
    EXPECT_EQ(back->fData[257], 256);
}

TEST(DeRerazeImageUtils, FloatToIntegerClampsAndTruncates) {
    cBitmapXYZ32 f(2, 1);
    // The cases are the top of the range, above it, just below it, below zero, not a number, and a
    // half. The float just under 1 gives 254.99998, which must truncate to 254, and 0.5 gives
    // 127.5, which becomes 127.
    const float in[6] = {1.0f, 1.5f, std::nextafter(1.0f, 0.0f), -0.1f,
                         std::numeric_limits<float>::quiet_NaN(), 0.5f};
    // Six samples fill the single row of two pixels, so they can be copied in one block without
    // using the stride.
    std::memcpy(f.fData, in, sizeof in);
    cBitmapBGR8 b8(2, 1, eColorSpaceID_sRGB);
    cImageUtils::BGR32ToBGR8(&f, &b8);
    const unsigned char want8[6] = {255, 255, 254, 0, 0, 127};
    EXPECT_EQ(std::memcmp(b8.fData, want8, 6), 0);
    cBitmapBGR16 b16(2, 1, eColorSpaceID_sRGB);
    cImageUtils::BGR32ToBGR16(&f, &b16);
    const unsigned short want16[6] = {65535, 65535, 65534, 0, 0, 32767};
    EXPECT_EQ(std::memcmp(b16.fData, want16, sizeof want16), 0);
}

TEST(DeRerazeImageUtils, BitDepthConvert) {
    cBitmapBGR16 b16(2, 1, eColorSpaceID_sRGB);
    // Going down to 8 bits the results equal v / 257 rounded down: 65534 gives 254 and 256 gives
    // 0. Dropping the low byte would give 255 and 1 instead, so these inputs tell the two methods
    // apart.
    const unsigned short in[6] = {65535, 65534, 257, 256, 1, 0};
    std::memcpy(b16.fData, in, sizeof in);
    cBitmapBGR8 b8(2, 1, eColorSpaceID_sRGB);
    cImageUtils::Convert(&b16, &b8);
    const unsigned char want[6] = {255, 254, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b8.fData, want, 6), 0);
    cImageUtils::Convert(&b8, &b16);
    // Going up multiplies by 257, which maps 255 to exactly 65535 and 254 to 65278; what the first
    // step dropped does not come back.
    const unsigned short back[6] = {65535, 65278, 257, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b16.fData, back, sizeof back), 0);
}

TEST(DeRerazeImageUtils, CurveConversionsUseTheRightSpace) {
    cBitmapBGR8 src(1, 1, eColorSpaceID_AdobeRGB98);
    src.fData[0] = 0;
    src.fData[1] = 128;
    src.fData[2] = 255;
    std::unique_ptr<cBitmapXYZ32> lin(cImageUtils::BGR8ToBGR32Linear(&src));
    // 128 / 255 raised to 2.2 is about 0.2195, while the sRGB curve would give about 0.2159, so
    // the tolerance separates the two spaces.
    EXPECT_NEAR(Px(*lin, 0, 0)[1], std::pow(128.0 / 255.0, 2.2), 1e-6);
    EXPECT_EQ(Px(*lin, 0, 0)[2], 1.0f);
    // Encoded by the destination's curve: sRGB of 0.2200 is 128 as well
    // (0.21586 decodes from 128); ProPhoto gives 1.8 gamma.
    std::unique_ptr<cBitmapBGR8> pro(cImageUtils::BGR32LinearToBGR8(lin.get(), eColorSpaceID_ProPhotoRGB));
    // With about 0.2195 as input, the 1.8 gamma gives 0.4307, and times 255 that truncates to 109.
    // Encoding with the source's own curve would land near 128, so the allowance of 1 cannot hide
    // a wrong space.
    const int expected = static_cast<int>(
        static_cast<float>(std::pow(static_cast<double>(Px(*lin, 0, 0)[1]), 1 / 1.8)) * 255.0f);
    EXPECT_NEAR(pro->fData[1], expected, 1);
    EXPECT_EQ(pro->fData[2], 255);
    EXPECT_EQ(pro->fData[0], 0);

    cBitmapBGR16 src16(1, 1, eColorSpaceID_sRGB);
    src16.fData[0] = 0;
    // 32896 is 128 x 257, so it stands for the same fraction as 128 in 8 bits and decodes to the
    // same linear value.
    src16.fData[1] = 32896;
    src16.fData[2] = 65535;
    std::unique_ptr<cBitmapXYZ32> lin16(cImageUtils::BGR16ToBGR32Linear(&src16));
    EXPECT_NEAR(Px(*lin16, 0, 0)[1], 0.2158605f, 1e-6);
    std::unique_ptr<cBitmapBGR16> again(cImageUtils::BGR32LinearToBGR16(lin16.get(), eColorSpaceID_sRGB));
    // The allowance of 4 covers the rounding of two curve evaluations and the final truncation;
    // the end point 65535 must come back exactly.
    EXPECT_NEAR(again->fData[1], 32896, 4);
    EXPECT_EQ(again->fData[2], 65535);
}

TEST(DeRerazeImageUtils, Float3ReadsRGBAndWritesXYZFirst) {
    cBitmapBGR8 src(1, 1, eColorSpaceID_sRGB);
    src.fData[0] = 51;  // B
    src.fData[1] = 102; // G
    src.fData[2] = 255; // R
    cTransferGamma identity(1.0f);
    // With a gamma of 1 the table only divides by 255, so the samples become R = 1, G = 0.4, B =
    // 0.2 and the matrix does the rest.
    auto toFloat = std::make_unique<cTransferLUT_I8F32>(&identity);
    cMatrix33 m; // X = R, Y = 2 G, Z = B + R
    // Columns take R, G and B in that order although the bitmap stores blue first. Y becomes 2 x
    // 0.4 = 0.8 and Z becomes 1 + 0.2 = 1.2.
    m.At(0, 0) = 1.0f;
    m.At(1, 1) = 2.0f;
    m.At(2, 0) = 1.0f;
    m.At(2, 2) = 1.0f;
    cBitmapXYZ32 f(1, 1);
    cImageUtils::BGR8ToFloat3(&src, &f, toFloat.get(), m);
    EXPECT_FLOAT_EQ(Px(f, 0, 0)[0], 1.0f);
    EXPECT_FLOAT_EQ(Px(f, 0, 0)[1], 0.8f);
    EXPECT_FLOAT_EQ(Px(f, 0, 0)[2], 1.2f);

    // Back with the identity: X goes to the third sample (R), and a value
    // above 1 takes the table's last entry.
    auto toInt = std::make_unique<cTransferLUT_F32I8>(&identity);
    cBitmapBGR8 out(1, 1, eColorSpaceID_sRGB);
    cImageUtils::Float3ToBGR8(&f, &out, toInt.get(), cMatrix33::Identity());
    // X = 1 lands in the red sample, Y = 0.8 gives 204, and Z = 1.2 in the blue sample is held at
    // 255 instead of wrapping.
    EXPECT_EQ(out.fData[2], 255);
    EXPECT_EQ(out.fData[1], 204);
    EXPECT_EQ(out.fData[0], 255);
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [&] { cImageUtils::Float3ToBGR8(&f, &out, nullptr, m); }),
              "Argument pTransfer cannot be null.");
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [&] { cImageUtils::BGR8ToFloat3(&src, &f, nullptr, m); }),
              "Argument pTransferLUT cannot be null.");
}

TEST(DeRerazeImageUtils, ConversionChecksInOrder) {
    cBitmapBGR8 a8(2, 2, eColorSpaceID_sRGB);
    cBitmapBGR16 a16(2, 2, eColorSpaceID_sRGB);
    // wide differs from the 2 x 2 bitmaps in both dimensions, so a width message proves that width
    // is tested first; tall differs only in height.
    cBitmapXYZ32 wide(3, 3), tall(2, 3);
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { cImageUtils::BGR8ToBGR32(nullptr, nullptr); }, "Argument pSrcBGR8 cannot be null."},
        {[&] { cImageUtils::BGR8ToBGR32(&a8, nullptr); }, "Argument pDstBGR32 cannot be null."},
        {[&] { cImageUtils::BGR8ToBGR32(&a8, &wide); }, "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth."},
        {[&] { cImageUtils::BGR8ToBGR32Linear(&a8, &tall); }, "Argument pDstBGR32->fHeight must be equal to pSrcBGR8->fHeight."},
        {[&] { cImageUtils::BGR16ToBGR32(&a16, &wide); }, "Argument pDstBGR32->fWidth must be equal to pSrcBGR16->fWidth."},
        {[&] { cImageUtils::BGR32ToBGR8(&wide, &a8); }, "Argument pSrcBGR32->fWidth must be equal to pDstBGR8->fWidth."},
        {[&] { cImageUtils::BGR32LinearToBGR16(&tall, &a16); }, "Argument pSrcBGR32->fHeight must be equal to pDstBGR16->fHeight."},
        {[&] { cImageUtils::Convert(&a16, static_cast<cBitmapBGR8*>(nullptr)); }, "Argument pToBGR8 cannot be null."},
        {[&] { cImageUtils::ColorTransform(&wide, &tall, cMatrix33::Identity()); }, "Argument pSrcXYZ32->fWidth must be equal to pDstXYZ32->fWidth."},
        {[&] { cImageUtils::ColorTransform(nullptr, cMatrix33::Identity()); }, "Argument pXYZ32 cannot be null."},
        {[&] { cImageUtils::BGR32ToBGR8(static_cast<const cBitmapXYZ32*>(nullptr), eColorSpaceID_sRGB); }, "Argument pSrcBGR32 cannot be null."},
        {[&] { cImageUtils::BGR16ToBGR32Linear(static_cast<const cBitmapBGR16*>(nullptr)); }, "Argument pSrcBGR16 cannot be null."},
    };
    for (const Case& c : cases) {
        // rfind with position 0 tests for a prefix. A text starting with "wrong class" means that
        // another class was thrown, so the call is repeated for the null-argument class; repeating
        // is harmless because the call is refused.
        std::string got = MessageOf<cArgumentException>(c.call);
        if (got.rfind("wrong class", 0) == 0)
            got = MessageOf<cArgumentNullException>(c.call);
        EXPECT_EQ(got, c.message);
    }
    // A creating form given an unknown space creates nothing (LeakSanitizer).
    EXPECT_EQ(MessageOf<cArgumentException>([&] { delete cImageUtils::BGR32ToBGR8(&wide, static_cast<eColorSpaceID>(7)); }),
              "Argument pID refers to an unknown color space.");
}

TEST(DeRerazeImageUtils, RectangleCopyChecks) {
    cBitmapBGR8 s(4, 3, eColorSpaceID_sRGB), d(5, 5, eColorSpaceID_sRGB);
    // The fields are source left and top, destination left and top, then width and height. The
    // second row also has four bad corners, yet the height is reported, so sizes are checked
    // before positions. A corner equal to the bitmap's size is already outside: top 3 in a height
    // of 3.
    struct Case {
        int sl, st, dl, dt, w, h;
        const char* message;
    } const cases[] = {
        {0, 0, 0, 0, 0, 1, "Argument pWidth must be greater than zero."},
        {9, 9, 9, 9, 1, -1, "Argument pHeight must be greater than zero."},
        {-1, 0, 0, 0, 1, 1, "Top/Left corner of source rectangle is out of range."},
        {0, 3, 0, 0, 1, 1, "Top/Left corner of source rectangle is out of range."},
        {1, 0, 0, 0, 4, 1, "Bottom/Right corner of source rectangle is out of range."},
        {0, 0, 5, 0, 1, 1, "Top/Left corner of destination rectangle is out of range."},
        {0, 0, 2, 3, 2, 3, "Bottom/Right corner of destination rectangle is out of range."},
    };
    for (const Case& c : cases) {
        const std::string want = c.message;
        // Only the two size messages in this table begin with "Argument", so the prefix chooses
        // the exception class to expect.
        const bool sizeCheck = want.rfind("Argument", 0) == 0;
        auto call = [&] { cImageUtils::Copy(&s, &d, c.sl, c.st, c.dl, c.dt, c.w, c.h); };
        // Width and height are refused with the null-argument class.
        EXPECT_EQ(sizeCheck ? MessageOf<cArgumentNullException>(call)
                            : MessageOf<cArgumentException>(call),
                  want);
    }
    // The limits are inclusive of the edge: 1 + 3 = 4 is the full source width, 0 + 3 = 3 its full
    // height, and 2 + 3 = 5 the full destination height.
    cImageUtils::Copy(&s, &d, 1, 0, 1, 2, 3, 3); // reaches the last column and row of s
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [&] { cImageUtils::Copy(static_cast<const cBitmapBGR8*>(nullptr), &d, 0, 0, 0, 0, 1, 1); }),
              "Argument pSrcBGR cannot be null.");
    cBitmapBGR16 d16(5, 5, eColorSpaceID_sRGB);
    EXPECT_EQ(MessageOf<cArgumentException>([&] {
                  // Passing base-class pointers selects the overload that has to find out the bit
                  // depth at run time, which is where a mismatch can occur.
                  cImageUtils::Copy(static_cast<const cBitmapLDR*>(&s), static_cast<cBitmapLDR*>(&d16), 0, 0, 0, 0, 1, 1);
              }),
              "Argument pSrcBGR and pDstBGR must have the same bit depth.");
    cBitmapY8 g(2, 2);
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [&] { cImageUtils::Copy(&g, static_cast<cBitmapY8*>(nullptr), 0, 0, 0, 0, 1, 1); }),
              "Argument pDstY8 cannot be null.");
}

// Overlapping rectangles inside one bitmap give what a copy through a
// temporary gives, in every direction of overlap, for each pixel size.
TEST(DeRerazeImageUtils, OverlappingCopiesWithinOneBitmap) {
    const int W = 9, H = 7, w = 5, h = 4;
    // Each row holds source left and top, then destination left and top. For {0, 0, 0, 2}, rows 0
    // to 3 go to rows 2 to 5, so copying from the top would overwrite rows 2 and 3 before they are
    // read; {0, 2, 0, 0} needs the opposite order. {0, 0, 3, 0} overlaps inside each row, and {1,
    // 1, 1, 1} copies a rectangle onto itself.
    const int offsets[][4] = {{0, 0, 2, 1}, {2, 1, 0, 0}, {0, 2, 0, 0}, {0, 0, 0, 2},
                              {0, 0, 3, 0}, {3, 0, 0, 0}, {1, 1, 1, 1}, {4, 3, 0, 0}};
    for (const auto& o : offsets) {
        cBitmapBGR8 b(W, H, eColorSpaceID_sRGB), temp(W, H, eColorSpaceID_sRGB),
            expected(W, H, eColorSpaceID_sRGB);
        FillBlock(b.fData, b.fStride, H, 3);
        // Seven rows are stored as eight, so stride x 8 covers the whole block, and the later
        // comparison includes pixels outside the rectangle and padding.
        std::memcpy(expected.fData, b.fData, static_cast<size_t>(b.fStride) * 8);
        // The oracle: source rectangle to a separate bitmap, then back.
        cImageUtils::Copy(&b, &temp, o[0], o[1], 0, 0, w, h);
        cImageUtils::Copy(&temp, &expected, 0, 0, o[2], o[3], w, h);
        cImageUtils::Copy(&b, &b, o[0], o[1], o[2], o[3], w, h);
        EXPECT_EQ(std::memcmp(b.fData, expected.fData, static_cast<size_t>(b.fStride) * 8), 0)
            << o[0] << "," << o[1] << " -> " << o[2] << "," << o[3];

        cBitmapBGR16 b16(W, H, eColorSpaceID_sRGB), t16(W, H, eColorSpaceID_sRGB),
            e16(W, H, eColorSpaceID_sRGB);
        FillBlock(b16.fData, b16.fStride, H, 9);
        std::memcpy(e16.fData, b16.fData, static_cast<size_t>(b16.fStride) * 8);
        cImageUtils::Copy(&b16, &t16, o[0], o[1], 0, 0, w, h);
        cImageUtils::Copy(&t16, &e16, 0, 0, o[2], o[3], w, h);
        // The 16-bit case goes through the base-class overload, so its dispatch is covered for
        // overlapping rectangles as well.
        cImageUtils::Copy(static_cast<const cBitmapLDR*>(&b16), static_cast<cBitmapLDR*>(&b16), o[0], o[1], o[2], o[3], w, h);
        EXPECT_EQ(std::memcmp(b16.fData, e16.fData, static_cast<size_t>(b16.fStride) * 8), 0);

        cBitmapY8 g(W, H), tg(W, H), eg(W, H);
        FillBlock(g.fData, g.fStride, H, 1);
        std::memcpy(eg.fData, g.fData, static_cast<size_t>(g.fStride) * 8);
        cImageUtils::Copy(&g, &tg, o[0], o[1], 0, 0, w, h);
        cImageUtils::Copy(&tg, &eg, 0, 0, o[2], o[3], w, h);
        cImageUtils::Copy(&g, &g, o[0], o[1], o[2], o[3], w, h);
        EXPECT_EQ(std::memcmp(g.fData, eg.fData, static_cast<size_t>(g.fStride) * 8), 0);
    }
}

TEST(DeRerazeImageUtils, ColorTransformFormsAgree) {
    std::mt19937 rng(7);
    // The range reaches below 0 and above 1 on purpose: a transform that clamped its input or
    // output would not match the exact check at the end.
    std::uniform_real_distribution<float> u(-0.5f, 1.5f);
    cBitmapXYZ32 a(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int k = 0; k < 15; ++k)
            Px(a, 0, y)[k] = u(rng);
    const cMatrix33 m = cColorSpace_sRGB().GetRGBToXYZD50();
    // The two copies are made before any transform runs, so the three forms start from the same
    // samples while a itself stays unchanged.
    cBitmapXYZ32 inPlace(&a), viaMethod(&a), fresh(5, 3);
    cImageUtils::ColorTransform(&a, &fresh, m);
    cImageUtils::ColorTransform(&inPlace, m);
    viaMethod.TransformInPlace(m);
    for (int y = 0; y < 3; ++y) {
        // 60 bytes are the 5 pixels of 3 floats in a row. Rows are compared one by one because the
        // padding between them is not part of the result.
        EXPECT_EQ(std::memcmp(Px(inPlace, 0, y), Px(fresh, 0, y), 60), 0);
        EXPECT_EQ(std::memcmp(Px(viaMethod, 0, y), Px(fresh, 0, y), 60), 0);
    }
    const float* p = Px(a, 2, 1);
    // The middle output is the second matrix row times the input pixel. Equality is exact, so the
    // sum has to be formed in single precision and in this order.
    EXPECT_EQ(Px(fresh, 2, 1)[1], m.m[3] * p[0] + m.m[4] * p[1] + m.m[5] * p[2]);
}

TEST(DeRerazeImageUtils, ChannelsRoundTrip) {
    cBitmapXYZ32 b(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int k = 0; k < 9; ++k)
            Px(b, 0, y)[k] = static_cast<float>(100 * y + k);
    // The plane is packed, one float for each of the 3 x 2 pixels with no padding, unlike the rows
    // of the bitmap.
    std::vector<float> plane(6);
    cImageUtils::ExtractChannel(&b, plane.data(), 1);
    const std::vector<float> want = {1, 4, 7, 101, 104, 107};
    EXPECT_EQ(plane, want);
    for (float& v : plane)
        v += 0.5f;
    // Sample 1 of the last pixel goes from 107 to 107.5, while 106 and 108 beside it show that the
    // other channels keep their values.
    cImageUtils::ReplaceChannel(plane.data(), &b, 1);
    EXPECT_EQ(Px(b, 2, 1)[1], 107.5f);
    EXPECT_EQ(Px(b, 2, 1)[0], 106.0f);
    EXPECT_EQ(Px(b, 2, 1)[2], 108.0f);

    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { cImageUtils::ExtractChannel(&b, plane.data(), 3); }),
              "pChannel cannot be greater than two.");
    EXPECT_EQ(MessageOf<cInvalidOperationException>([&] { cImageUtils::ReplaceChannel(plane.data(), &b, -1); }),
              "pChannel cannot be less than zero.");
    // Both pointers are null here, and the message names the destination, so that one is checked
    // first.
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { cImageUtils::ReplaceChannel(nullptr, nullptr, 0); }),
              "Argument pDstXYZ32 cannot be null.");
}

// No operation writes into the padding of a destination: rows are padded to
// a multiple of 4 pixels and the buffer to a multiple of 4 rows.
TEST(DeRerazeImageUtils, DestinationPaddingIsNeverTouched) {
    // Neither size is a multiple of 4, which makes both kinds of padding exist: a row holds 8
    // pixels of which 5 are used, and a fourth row lies below the image.
    const int W = 5, H = 3;
    cBitmapBGR8 s8(W, H, eColorSpaceID_sRGB);
    cBitmapBGR16 s16(W, H, eColorSpaceID_sRGB);
    cBitmapXYZ32 sf(W, H);
    std::memset(s8.fData, 100, static_cast<size_t>(s8.fStride) * H);
    // The byte 0x40 in both halves makes each 16-bit sample 0x4040, a mid-range value.
    std::memset(s16.fData, 0x40, static_cast<size_t>(s16.fStride) * H);
    for (int y = 0; y < H; ++y)
        for (int k = 0; k < 3 * W; ++k)
            Px(sf, 0, y)[k] = 0.25f;
    cTransferGamma identity(1.0f);
    auto lut8 = std::make_unique<cTransferLUT_F32I8>(&identity);
    auto lut16 = std::make_unique<cTransferLUT_F32I16>(&identity);
    auto lutIn8 = std::make_unique<cTransferLUT_I8F32>(&identity);
    const cMatrix33 I = cMatrix33::Identity();

    // Wrapping the operations in one signature lets a single loop give each of them a fresh,
    // patterned destination and apply the same check.
    const std::function<void(cBitmapBGR8*)> to8[] = {
        [&](cBitmapBGR8* d) { cImageUtils::BGR32ToBGR8(&sf, d); },
        [&](cBitmapBGR8* d) { cImageUtils::BGR32LinearToBGR8(&sf, d); },
        [&](cBitmapBGR8* d) { cImageUtils::Float3ToBGR8(&sf, d, lut8.get(), I); },
        [&](cBitmapBGR8* d) { cImageUtils::Convert(&s16, d); },
        [&](cBitmapBGR8* d) { d->FromXYZ32(&sf); },
        [&](cBitmapBGR8* d) { cImageUtils::Copy(&s8, d, 0, 0, 0, 0, W, H); },
    };
    for (const auto& op : to8) {
        cBitmapBGR8 d(W, H, eColorSpaceID_sRGB);
        FillBlock(d.fData, d.fStride, H, 11);
        op(&d);
        // The last width is in bytes: 3 for each 8-bit pixel, 6 for 16-bit and 12 for float, so
        // the same 5 pixels end at byte 15, 30 or 60.
        EXPECT_TRUE(PaddingIntact(d.fData, d.fStride, H, 3 * W, 11));
    }
    const std::function<void(cBitmapBGR16*)> to16[] = {
        [&](cBitmapBGR16* d) { cImageUtils::BGR32ToBGR16(&sf, d); },
        [&](cBitmapBGR16* d) { cImageUtils::BGR32LinearToBGR16(&sf, d); },
        [&](cBitmapBGR16* d) { cImageUtils::Float3ToBGR16(&sf, d, lut16.get(), I); },
        [&](cBitmapBGR16* d) { cImageUtils::Convert(&s8, d); },
        [&](cBitmapBGR16* d) { d->FromXYZ32(&sf); },
    };
    for (const auto& op : to16) {
        cBitmapBGR16 d(W, H, eColorSpaceID_sRGB);
        FillBlock(d.fData, d.fStride, H, 13);
        op(&d);
        EXPECT_TRUE(PaddingIntact(d.fData, d.fStride, H, 6 * W, 13));
    }
    std::vector<float> plane(W * H, 0.5f);
    const std::function<void(cBitmapXYZ32*)> toF[] = {
        [&](cBitmapXYZ32* d) { cImageUtils::BGR8ToBGR32(&s8, d); },
        [&](cBitmapXYZ32* d) { cImageUtils::BGR16ToBGR32(&s16, d); },
        [&](cBitmapXYZ32* d) { cImageUtils::BGR8ToBGR32Linear(&s8, d); },
        [&](cBitmapXYZ32* d) { cImageUtils::BGR16ToBGR32Linear(&s16, d); },
        [&](cBitmapXYZ32* d) { cImageUtils::BGR8ToFloat3(&s8, d, lutIn8.get(), I); },
        [&](cBitmapXYZ32* d) { s16.ToXYZ32(d); },
        [&](cBitmapXYZ32* d) { cImageUtils::ColorTransform(&sf, d, I); },
        [&](cBitmapXYZ32* d) { cImageUtils::ReplaceChannel(plane.data(), d, 2); },
    };
    for (const auto& op : toF) {
        cBitmapXYZ32 d(W, H);
        FillBlock(d.fData, d.fStride, H, 17);
        // ReplaceChannel writes one sample in three and leaves pattern bytes in the pixels too;
        // that does not matter, since only bytes outside the pixels are examined.
        op(&d);
        EXPECT_TRUE(PaddingIntact(d.fData, d.fStride, H, 12 * W, 17));
    }
}

// ---- arithmetic and statistics ------------------------------------------------

namespace {

// A w x h float bitmap whose value at (x, y), channel c is pValue(x, y, c).
template <class F>
std::unique_ptr<cBitmapXYZ32> FloatBitmap(int w, int h, F pValue) {
    // Only pixel samples are written, through the stride, so tests built on this must not rely on
    // the contents of the padding.
    auto b = std::make_unique<cBitmapXYZ32>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                Px(*b, x, y)[c] = pValue(x, y, c);
    return b;
}

} // namespace

TEST(DeRerazeImageArithmetic, FillStoresRedGreenBlueAsBlueGreenRed) {
    cBitmapBGR8 b8(3, 2, eColorSpaceID_sRGB);
    cImageUtils::Fill(&b8, 10, 20, 30);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const unsigned char* p = b8.fData + y * b8.fStride + 3 * x;
            EXPECT_EQ(p[0], 30);
            EXPECT_EQ(p[1], 20);
            EXPECT_EQ(p[2], 10);
        }
    cBitmapBGR16 b16(3, 2, eColorSpaceID_sRGB);
    cImageUtils::Fill(&b16, 1000, 2000, 65535);
    const unsigned short want16[3] = {65535, 2000, 1000};
    // fStride counts bytes while fData points to 16-bit samples, hence the division by 2; adding 6
    // reaches the third pixel of the second row.
    EXPECT_EQ(std::memcmp(b16.fData + b16.fStride / 2 + 6, want16, sizeof want16), 0);
    cBitmapXYZ32 f(3, 2);
    cImageUtils::Fill(&f, 1, 2, 3);
    // Float bitmaps keep the argument order: the first value goes to sample 0, with no swap as in
    // the integer formats.
    EXPECT_EQ(Px(f, 2, 1)[0], 1.0f);
    EXPECT_EQ(Px(f, 2, 1)[2], 3.0f);
    cImageUtils::Fill(&f, 0.25f);
    // The cast selects the overload that sets the three channels to one value in the bitmap's own
    // sample type.
    cImageUtils::Fill(&b8, static_cast<unsigned char>(7));
    cImageUtils::Fill(&b16, static_cast<unsigned short>(9));
    EXPECT_EQ(Px(f, 1, 1)[1], 0.25f);
    EXPECT_EQ(b8.fData[b8.fStride + 5], 7);
    EXPECT_EQ(b16.fData[b16.fStride / 2 + 4], 9);
}

TEST(DeRerazeImageArithmetic, SubAndMul) {
    auto a = FloatBitmap(3, 2, [](int x, int y, int c) { return float(x + 10 * y + 100 * c); });
    auto b = FloatBitmap(3, 2, [](int x, int, int c) { return float(x + c); });
    // The result replaces the first operand, and the x terms cancel; the second operand is still
    // used as a factor below.
    cImageUtils::Sub(a.get(), b.get()); // a = 10 y + 99 c
    EXPECT_EQ(Px(*a, 2, 1)[2], 10.0f + 198.0f);
    EXPECT_EQ(Px(*a, 0, 0)[0], 0.0f);

    cBitmapXYZ32 d(3, 2);
    cImageUtils::Mul(a.get(), &d, 0.5f);
    EXPECT_EQ(Px(d, 2, 1)[2], 104.0f);
    // At pixel 2 of row 1, channel 2, a holds 10 + 198 = 208 and b holds 2 + 2 = 4, so the product
    // is 832 and the doubling in place gives 1664.
    cImageUtils::Mul(a.get(), b.get(), &d);
    EXPECT_EQ(Px(d, 2, 1)[2], 208.0f * 4.0f);
    cImageUtils::Mul(&d, 2.0f);
    EXPECT_EQ(Px(d, 2, 1)[2], 208.0f * 8.0f);
}

// Multiplying by 1 in place returns at once: a signalling NaN, which any
// arithmetic would quiet, keeps its bits; the two-bitmap form does pass.
TEST(DeRerazeImageArithmetic, MulByOneInPlaceMakesNoPass) {
    // The exponent bits are all ones, the top mantissa bit is clear and the rest is not zero: that
    // makes a signalling NaN on the usual platforms.
    const uint32_t signalling = 0x7FA00001u;
    cBitmapXYZ32 f(2, 1);
    cImageUtils::Fill(&f, 0.5f);
    // The bits are copied with memcpy because loading and storing the value as a float might
    // already change them.
    std::memcpy(&f.fData[4], &signalling, sizeof signalling);
    cImageUtils::Mul(&f, 1.0f);
    uint32_t bits;
    std::memcpy(&bits, &f.fData[4], sizeof bits);
    EXPECT_EQ(bits, signalling);
    cBitmapXYZ32 d(2, 1);
    cImageUtils::Mul(&f, &d, 1.0f);
    std::memcpy(&bits, &d.fData[4], sizeof bits);
    EXPECT_TRUE(std::isnan(d.fData[4]));
    // The changed bits prove that the multiplication was really carried out for this sample, and
    // the 0.5 next to it shows that ordinary values survive.
    EXPECT_NE(bits, signalling);
    EXPECT_EQ(d.fData[0], 0.5f);
}

TEST(DeRerazeImageArithmetic, DiffAndMaxDiff) {
    cBitmapBGR8 zero8(4, 3, eColorSpaceID_sRGB), full8(4, 3, eColorSpaceID_sRGB);
    cImageUtils::Fill(&zero8, static_cast<unsigned char>(0));
    cImageUtils::Fill(&full8, 255, 0, 1); // stored B 1, G 0, R 255
    // Both orders are tried because the samples are unsigned: a difference taken in 8 bits would
    // turn 0 - 255 into 1 in one of them.
    EXPECT_EQ(cImageUtils::MaxDiff(&zero8, &full8), 255);
    EXPECT_EQ(cImageUtils::MaxDiff(&full8, &zero8), 255);
    EXPECT_EQ(cImageUtils::MaxDiff(&full8, &full8), 0);
    double d0, d1, d2;
    // The three sums follow the stored order, so the first result is blue and the last is red, and
    // they add up over 12 pixels.
    cImageUtils::Diff(&zero8, &full8, d0, d1, d2);
    EXPECT_EQ(d0, 12.0);       // blue: 1 per pixel
    EXPECT_EQ(d1, 0.0);
    EXPECT_EQ(d2, 12 * 255.0); // red
    // The single-value form adds the channels together: 1 + 0 + 255 = 256 for each of the 12
    // pixels.
    EXPECT_EQ(cImageUtils::Diff(&full8, &zero8), 12.0 * 256.0);
    EXPECT_EQ(cImageUtils::Diff(&full8, &full8), 0.0);

    cBitmapBGR16 zero16(4, 3, eColorSpaceID_sRGB), full16(4, 3, eColorSpaceID_sRGB);
    cImageUtils::Fill(&zero16, static_cast<unsigned short>(0));
    cImageUtils::Fill(&full16, static_cast<unsigned short>(65535));
    EXPECT_EQ(cImageUtils::MaxDiff(&zero16, &full16), 65535);
    EXPECT_EQ(cImageUtils::MaxDiff(&full16, &zero16), 65535);
    // 4 x 3 pixels with 3 samples each make 36 differences of 65535, or 2359260, which double
    // holds exactly.
    EXPECT_EQ(cImageUtils::Diff(&zero16, &full16), 36.0 * 65535.0);

    // Channel 1 is negative so that a sum without absolute values would show as -6 instead of 6;
    // the others give 6 x 0.5 = 3.
    auto a = FloatBitmap(3, 2, [](int x, int, int c) { return c == 1 ? -float(x) : 0.5f; });
    auto b = FloatBitmap(3, 2, [](int, int, int) { return 0.0f; });
    cImageUtils::Diff(a.get(), b.get(), d0, d1, d2);
    EXPECT_EQ(d0, 3.0);
    EXPECT_EQ(d1, 6.0); // |0| + |-1| + |-2|, twice
    EXPECT_EQ(d2, 3.0);
    EXPECT_EQ(cImageUtils::Diff(a.get(), a.get()), 0.0);
}

TEST(DeRerazeImageArithmetic, MeanMinMaxAndClampLow) {
    auto one = FloatBitmap(1, 1, [](int, int, int c) { return 0.1f * float(c + 1); });
    float m0, m1, m2;
    // With a single pixel the mean has to return the sample itself, unchanged by the summing and
    // scaling.
    cImageUtils::Mean(one.get(), m0, m1, m2);
    EXPECT_EQ(m0, 0.1f);
    EXPECT_EQ(m1, 0.2f);
    EXPECT_EQ(m2, 0.1f * 3.0f);

    auto b = FloatBitmap(5, 3, [](int x, int y, int c) {
        return c == 0 ? float(x * y) - 4.0f : c == 1 ? float(x) - 2.0f : 7.0f;
    });
    cImageUtils::Mean(b.get(), m0, m1, m2);
    // The 4 subtracted at each of 15 pixels makes 60, so the mean is about -2. Sum and reciprocal
    // are taken in double and narrowed once at the end, and the exact comparison depends on that.
    EXPECT_EQ(m0, static_cast<float>((30.0 - 60.0) * (1.0 / 15.0))); // x y sums to 30
    EXPECT_EQ(m1, 0.0f);
    EXPECT_EQ(m2, 7.0f);
    // The product x y runs from 0 to 4 x 2 = 8, so subtracting 4 gives the range -4 to 4.
    EXPECT_EQ(cImageUtils::GetMin(b.get(), 0), -4.0f);
    EXPECT_EQ(cImageUtils::GetMax(b.get(), 0), 4.0f);
    float lo, hi;
    cImageUtils::GetMinMax(b.get(), 2, lo, hi);
    EXPECT_EQ(lo, 7.0f);
    EXPECT_EQ(hi, 7.0f);

    // Channel 1 holds x - 2, from -2 to 2; raising the negative values to 0 must leave the upper
    // end at 2.
    cImageUtils::ClampLow(b.get(), 1, 0.0f);
    cImageUtils::GetMinMax(b.get(), 1, lo, hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 2.0f);
    EXPECT_EQ(Px(*b, 3, 2)[1], 1.0f);                 // above low: kept
    EXPECT_EQ(cImageUtils::GetMin(b.get(), 0), -4.0f); // other channels untouched
}

TEST(DeRerazeImageArithmetic, NormalizePerChannelAndGlobally) {
    // Channel 0 runs from 2 to 6, channel 1 is constant, channel 2 from -1 to 1.
    auto make = [] {
        return FloatBitmap(5, 2, [](int x, int y, int c) {
            return c == 0 ? 2.0f + float(x) : c == 1 ? 3.0f : (y == 0 ? -1.0f : 1.0f);
        });
    };
    auto per = make();
    cImageUtils::Normalize(per.get(), true);
    for (int x = 0; x < 5; ++x) {
        // Expected as (v - min) x (1 / range), with the reciprocal taken first: x = 4 holds 6 and
        // gives (6 - 2) x 0.25 = 1.
        EXPECT_EQ(Px(*per, x, 1)[0], (float(2 + x) - 2.0f) * (1.0f / 4.0f));
        // A constant channel has a range of zero, which cannot be divided by, so its samples
        // become 0.5.
        EXPECT_EQ(Px(*per, x, 1)[1], 0.5f);
        EXPECT_EQ(Px(*per, x, 0)[2], 0.0f);
        EXPECT_EQ(Px(*per, x, 1)[2], 1.0f);
    }
    auto all = make();
    cImageUtils::Normalize(all.get(), false); // one range: -1 to 6
    EXPECT_EQ(Px(*all, 4, 0)[0], 1.0f);
    EXPECT_EQ(Px(*all, 0, 0)[2], 0.0f);
    // With a shared range of 7 starting at -1, the constant 3 is no longer a special case and
    // becomes 4 / 7.
    EXPECT_EQ(Px(*all, 0, 0)[1], (3.0f + 1.0f) * (1.0f / 7.0f));

    auto flat = FloatBitmap(3, 3, [](int, int, int) { return -2.5f; });
    cImageUtils::Normalize(flat.get(), false);
    EXPECT_EQ(Px(*flat, 2, 2)[2], 0.5f);
    // The same rule is tried with a large constant and in per-channel mode, so 0.5 must not depend
    // on the size of the value or on the mode.
    flat = FloatBitmap(3, 3, [](int, int, int) { return 1e6f; });
    cImageUtils::Normalize(flat.get(), true);
    EXPECT_EQ(Px(*flat, 1, 2)[0], 0.5f);
}

TEST(DeRerazeImageArithmetic, RefusalsInOrderChangeNothing) {
    cBitmapBGR8 a8(2, 2, eColorSpaceID_sRGB), wide8(3, 2, eColorSpaceID_sRGB);
    cBitmapBGR16 a16(2, 2, eColorSpaceID_sRGB), tall16(2, 3, eColorSpaceID_sRGB);
    cBitmapXYZ32 a(2, 2), wide(3, 2), tall(2, 3);
    // The value 0.75 marks the bitmap that most cases pass in; the loop at the end looks for it to
    // prove that no refused call wrote anything.
    cImageUtils::Fill(&a, 0.75f);
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const cBitmapXYZ32* noF = nullptr;
    const Case cases[] = {
        {[&] { cImageUtils::Fill(static_cast<cBitmapBGR8*>(nullptr), 1, 2, 3); }, "Argument pBGR cannot be null."},
        {[&] { cImageUtils::Fill(static_cast<cBitmapBGR16*>(nullptr), static_cast<unsigned short>(1)); }, "Argument pBGR cannot be null."},
        {[&] { cImageUtils::Fill(static_cast<cBitmapXYZ32*>(nullptr), 1.0f); }, "Argument pXYZ32 cannot be null."},
        {[&] { cImageUtils::Sub(nullptr, &a); }, "Argument pSrc1 cannot be null."},
        {[&] { cImageUtils::Sub(&a, nullptr); }, "Argument pSrc2 cannot be null."},
        {[&] { cImageUtils::Sub(&a, &wide); }, "Argument pSrc1->fWidth must be equal to pSrc2->fWidth."},
        {[&] { cImageUtils::Diff(&a, &tall); }, "Argument pSrc1->fHeight must be equal to pSrc2->fHeight."},
        {[&] { cImageUtils::Diff(&a8, &wide8); }, "Argument pSrc1->fWidth must be equal to pSrc2->fWidth."},
        {[&] { cImageUtils::MaxDiff(&a16, &tall16); }, "Argument pSrc1->fHeight must be equal to pSrc2->fHeight."},
        {[&] { cImageUtils::MaxDiff(static_cast<const cBitmapBGR8*>(nullptr), &a8); }, "Argument pSrc1 cannot be null."},
        {[&] { cImageUtils::Mul(static_cast<cBitmapXYZ32*>(nullptr), 2.0f); }, "Argument pXYZ32 cannot be null."},
        {[&] { cImageUtils::Mul(noF, &a, 2.0f); }, "Argument pSrc cannot be null."},
        {[&] { cImageUtils::Mul(&wide, nullptr, 2.0f); }, "Argument pDst cannot be null."},
        {[&] { cImageUtils::Mul(&wide, &a, 2.0f); }, "Argument pSrc->fWidth must be equal to pDst->fWidth."},
        {[&] { cImageUtils::Mul(&tall, &a, 2.0f); }, "Argument pSrc->fHeight must be equal to pDst->fHeight."},
        {[&] { cImageUtils::Mul(&a, &a, nullptr); }, "Argument pDst cannot be null."},
        {[&] { cImageUtils::Mul(&wide, &a, &a); }, "Argument pSrc1->fWidth must be equal to pDst->fWidth."},
        {[&] { cImageUtils::Mul(&a, &tall, &a); }, "Argument pSrc2->fHeight must be equal to pDst->fHeight."},
        {[&] { float m; cImageUtils::Mean(nullptr, m, m, m); }, "Argument pSrc cannot be null."},
        {[&] { cImageUtils::GetMin(nullptr, 0); }, "Argument pSrcXYZ32 cannot be null."},
        {[&] { cImageUtils::GetMax(&a, -1); }, "pChannel cannot be less than zero."},
        {[&] { float lo, hi; cImageUtils::GetMinMax(&a, 3, lo, hi); }, "pChannel cannot be greater than two."},
        {[&] { cImageUtils::ClampLow(&a, -1, 1.0f); }, "pChannel cannot be less than zero."},
        {[&] { cImageUtils::ClampLow(&a, 3, 1.0f); }, "pChannel cannot be greater than two."},
        {[&] { cImageUtils::Normalize(nullptr, true); }, "Argument pXYZ32 cannot be null."},
    };
    for (const Case& c : cases) {
        // Three exception classes occur in the table, so they are tried in turn until the text no
        // longer starts with "wrong class"; the refused call may run up to three times.
        std::string got = MessageOf<cArgumentException>(c.call);
        if (got.rfind("wrong class", 0) == 0)
            got = MessageOf<cArgumentNullException>(c.call);
        if (got.rfind("wrong class", 0) == 0)
            got = MessageOf<cInvalidOperationException>(c.call);
        EXPECT_EQ(got, c.message);
    }
    for (int y = 0; y < 2; ++y)
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(Px(a, 0, y)[k], 0.75f);
}

TEST(DeRerazeImageArithmetic, WritersLeaveRowPaddingAlone) {
    const int W = 5, H = 3;
    // The values include negatives and differ between channels, so the operations work on varied
    // input, not on a flat image.
    auto src = FloatBitmap(W, H, [](int x, int y, int c) { return float(x - y + c); });
    // Several of these read the destination too, so they compute on whatever floats the pattern
    // bytes form; only the padding is judged. The large bound for ClampLow makes it replace the
    // samples that lie below it.
    const std::function<void(cBitmapXYZ32*)> ops[] = {
        [&](cBitmapXYZ32* d) { cImageUtils::Fill(d, 1, 2, 3); },
        [&](cBitmapXYZ32* d) { cImageUtils::Sub(d, src.get()); },
        [&](cBitmapXYZ32* d) { cImageUtils::Mul(d, 3.0f); },
        [&](cBitmapXYZ32* d) { cImageUtils::Mul(src.get(), d, 3.0f); },
        [&](cBitmapXYZ32* d) { cImageUtils::Mul(src.get(), src.get(), d); },
        [&](cBitmapXYZ32* d) { cImageUtils::ClampLow(d, 1, 1e30f); },
        [&](cBitmapXYZ32* d) { cImageUtils::Normalize(d, true); },
    };
    for (const auto& op : ops) {
        cBitmapXYZ32 d(W, H);
        FillBlock(d.fData, d.fStride, H, 19);
        // The pattern has to be in place before this call, because a later fill would cover up any
        // stray write.
        op(&d);
        EXPECT_TRUE(PaddingIntact(d.fData, d.fStride, H, 12 * W, 19));
    }
    cBitmapBGR8 b8(W, H, eColorSpaceID_sRGB);
    FillBlock(b8.fData, b8.fStride, H, 23);
    cImageUtils::Fill(&b8, 1, 2, 3);
    EXPECT_TRUE(PaddingIntact(b8.fData, b8.fStride, H, 3 * W, 23));
    cBitmapBGR16 b16(W, H, eColorSpaceID_sRGB);
    FillBlock(b16.fData, b16.fStride, H, 29);
    cImageUtils::Fill(&b16, 1, 2, 3);
    EXPECT_TRUE(PaddingIntact(b16.fData, b16.fStride, H, 6 * W, 29));
}

// The bitmap classes: geometry, ownership, decoding to XYZ (D50) and back,
// bit-depth conversions, and the grey and tiled bitmaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "dereraze_test_util.h"

using namespace DeReraze;

namespace {

// Writes straight into fData instead of calling a bitmap method, so the tests do not lean on the
// code they check. The samples lie blue, green, red, and fStride counts bytes, so pixel x of row y
// starts at y * fStride + 3 * x. Nothing checks x or y, and the casts keep just the low eight bits
// of a value.
void SetBGR8(cBitmapBGR8& b, int x, int y, int blue, int green, int red) {
    unsigned char* p = b.fData + y * b.fStride + 3 * x;
    p[0] = static_cast<unsigned char>(blue);
    p[1] = static_cast<unsigned char>(green);
    p[2] = static_cast<unsigned char>(red);
}

const unsigned char* BGR8At(const cBitmapBGR8& b, int x, int y) {
    return b.fData + y * b.fStride + 3 * x;
}

// fStride is in bytes while fData is a float pointer, so the row offset is added to a byte pointer
// and 3 * x after the cast back, in floats. Adding the stride to fData itself would step four
// times too far. With a stride of 48, row 1 starts at float 12.
float* XYZAt(cBitmapXYZ32& b, int x, int y) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(b.fData) + y * b.fStride) +
           3 * x;
}

// Byte arithmetic for the row and sample arithmetic for the pixel, as in XYZAt: with a stride of
// 24 bytes, row 1 starts at sample 12.
unsigned short* BGR16At(cBitmapBGR16& b, int x, int y) {
    return reinterpret_cast<unsigned short*>(reinterpret_cast<unsigned char*>(b.fData) +
                                             y * b.fStride) +
           3 * x;
}

// The spaces that the round-trip test runs through. The values 3 and -1 serve as unknown
// identifiers elsewhere in these tests, so a new space with the value 3 would break those checks.
const eColorSpaceID kIDs[] = {eColorSpaceID_sRGB, eColorSpaceID_AdobeRGB98,
                              eColorSpaceID_ProPhotoRGB};

} // namespace

// The width is rounded up to a multiple of four pixels before it is turned into bytes: 1 pixel of
// 3 bytes gives 4 x 3 = 12, 5 pixels of 6 bytes give 8 x 6 = 48, and 4 pixels of 12 bytes need no
// padding and give 48.
TEST(DeRerazeBitmap, GeometryPadsToGroupsOfFour) {
    cBitmapBGR8 b8(1, 1, eColorSpaceID_sRGB);
    cBitmapBGR16 b16(5, 3, eColorSpaceID_sRGB);
    cBitmapXYZ32 f(4, 4);
    cBitmapY8 y8(5, 1);
    cBitmapY32 y32(1, 1);
    EXPECT_EQ(b8.fStride, 12);
    EXPECT_EQ(b8.GetStride(), 12);
    EXPECT_EQ(b16.fStride, 48);
    EXPECT_EQ(b16.GetStride(), 48);
    EXPECT_EQ(f.GetStride(), 48);
    EXPECT_EQ(y8.fStride, 8);
    EXPECT_EQ(y32.fStride, 16);
    EXPECT_EQ(b16.GetHeight(), 3);
    // The whole padded block exists (AddressSanitizer checks the ends).
    std::memset(b8.fData, 0, 48);
    // The height is padded in the same way: 3 rows become 4, hence 4 x 48 = 192 bytes, although
    // GetHeight() still answers 3.
    std::memset(b16.fData, 0, 192);
    std::memset(f.fData, 0, 192);
    EXPECT_EQ(b8.GetBitsPerChannel(), 8);
    EXPECT_EQ(b16.GetBitsPerChannel(), 16);
    EXPECT_EQ(b8.GetData(), b8.GetData8());
    EXPECT_EQ(b16.GetData(), b16.GetData16());
}

// The messages are compared word for word, so the parameter names inside them (pWidth,
// pFromStride) are part of what callers can see: renaming one in a message breaks this test.
TEST(DeRerazeBitmap, ConstructorChecksAndUnknownColorSpaces) {
    EXPECT_EQ(MessageOf<cArgumentException>([] { cBitmapBGR8 b(0, 1, eColorSpaceID_sRGB); }),
              "Argument pWidth must be greater than zero.");
    EXPECT_EQ(MessageOf<cArgumentException>([] { cBitmapBGR16 b(1, -2, eColorSpaceID_sRGB); }),
              "Argument pHeight must be greater than zero.");
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [] { cBitmapBGR16 b(1, 1, static_cast<cColorSpace*>(nullptr)); }),
              "Argument pReferentColorSpace cannot be null.");
    EXPECT_EQ(MessageOf<cArgumentException>([] { cBitmapXYZ32 b(1, 0); }),
              "Argument pHeight must be greater than zero.");
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [] { cBitmapXYZ32 b(static_cast<const cBitmapXYZ32*>(nullptr)); }),
              "Argument pFrom cannot be null.");
    unsigned char pixels[12] = {};
    // Two pixels of 3 bytes need 6 bytes a row, so a stride of 5 is the largest that must be
    // refused. The 12 bytes of pixels are just enough for 2 rows of 6.
    EXPECT_EQ(MessageOf<cArgumentException>(
                  [&] { cBitmapBGR8 b(2, 2, 5, pixels, eColorSpaceID_sRGB); }),
              "Argument pFromStride must be greater than or equal to 3*pFromWidth.");
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [] { cBitmapBGR8 b(2, 2, 6, nullptr, eColorSpaceID_sRGB); }),
              "Argument pFromBGR8 cannot be null.");
    // Unknown identifiers: the buffer made before the space is released
    // (LeakSanitizer).
    for (int id : {3, -1}) {
        const auto bad = static_cast<eColorSpaceID>(id);
        const char* kUnknown = "Argument pID refers to an unknown color space.";
        EXPECT_EQ(MessageOf<cArgumentException>([&] { cBitmapBGR8 b(4, 4, bad); }), kUnknown);
        EXPECT_EQ(MessageOf<cArgumentException>([&] { cBitmapBGR16 b(4, 4, bad); }), kUnknown);
        EXPECT_EQ(MessageOf<cArgumentException>([&] { cBitmapBGR8 b(2, 2, 6, pixels, bad); }),
                  kUnknown);
        // The factory returns an object that the caller must delete. The delete matters when no
        // exception comes: the check then fails without leaking the bitmap as well.
        EXPECT_EQ(MessageOf<cArgumentException>(
                      [&] { delete cBitmapBGR16::FromBGR16Data(1, 1, 6, pixels, bad); }),
                  kUnknown);
    }
    EXPECT_EQ(MessageOf<cInvalidOperationException>([] { cBitmapBGR8(1, 1, eColorSpaceID_sRGB).SwapWidthHeight(); }),
              "SwapWidthHeight() is not implemented for this class.");
    // Freeing null is an error for these functions, unlike for delete, so callers must test the
    // pointer first. These messages put the parameter name in quotes, which the constructors'
    // messages do not.
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { cBitmapBGR8::FreeBitmapData(nullptr); }),
              "Argument 'pBGR8' cannot be null.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { cBitmapBGR16::FreeBitmapData(nullptr); }),
              "Argument 'pBGR16' cannot be null.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { cBitmapXYZ32::FreeBitmapData(nullptr); }),
              "Argument 'pXYZ32' cannot be null.");
}

// With the bitmap's own stride the copy is one block: the padding of every
// row comes along, but the source need not own the last row's padding (the
// buffer here ends right after the last pixel; AddressSanitizer would see an
// over-read).
TEST(DeRerazeBitmap, CopyFromBGR8WithEqualStrideStopsAtTheLastPixel) {
    cBitmapBGR8 b(3, 3, eColorSpaceID_sRGB); // stride 12, rows of 9 bytes
    // Two full strides and one bare row: 33 bytes, where three full strides would be 36.
    const size_t exact = 2 * 12 + 9;
    std::unique_ptr<unsigned char[]> src(new unsigned char[exact]);
    for (size_t k = 0; k < exact; ++k)
        src[k] = static_cast<unsigned char>(k + 1);
    b.CopyFromBGR8(3, 3, 12, src.get());
    for (size_t k = 0; k < exact; ++k)
        ASSERT_EQ(b.fData[k], k + 1) << k; // row padding of rows 0 and 1 included

    // A tightly packed source: 9 bytes a row.
    std::vector<unsigned char> packed(27);
    for (size_t k = 0; k < packed.size(); ++k)
        packed[k] = static_cast<unsigned char>(200 + k);
    // The source stride of 9 differs from the bitmap's 12, so the rows cannot go over as one
    // block. Nine bytes a row are written: row 1 begins with packed[9], which is 209, and the
    // padding byte at offset 9 still holds the 10 of the previous copy.
    b.CopyFromBGR8(3, 3, 9, packed.data());
    EXPECT_EQ(BGR8At(b, 0, 1)[0], 209);
    EXPECT_EQ(b.fData[9], 10); // padding left as it was

    // The same for 16-bit and float bitmaps.
    cBitmapBGR16 b16(1, 2, eColorSpaceID_sRGB); // stride 24, rows of 6 bytes
    std::unique_ptr<unsigned char[]> src16(new unsigned char[24 + 6]());
    // The stride is 24 bytes, so offset 24 is the first sample of row 1. The low byte comes first,
    // which reads back as 0x1234 on a little-endian machine.
    src16[24] = 0x34;
    src16[25] = 0x12;
    b16.CopyFromBGR16(1, 2, 24, src16.get());
    EXPECT_EQ(BGR16At(b16, 0, 1)[0], 0x1234);
    cBitmapXYZ32 f(1, 2); // stride 48, rows of 12 bytes
    std::unique_ptr<float[]> srcF(new float[12 + 3]());
    // Row 1 starts 48 bytes in, which is float 12. The value 0.5 is exact in binary, so the
    // comparisons below can ask for equality.
    srcF[12] = 0.5f;
    f.CopyFromXYZ32(1, 2, 48, srcF.get());
    EXPECT_EQ(XYZAt(f, 0, 1)[0], 0.5f);
    cBitmapXYZ32 copy(&f);
    EXPECT_EQ(XYZAt(copy, 0, 1)[0], 0.5f);
}

TEST(DeRerazeBitmap, CopyToBGR8KeepsTheRestOfEachRow) {
    cBitmapBGR8 b(2, 2, eColorSpaceID_sRGB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            SetBGR8(b, x, y, 10 * y + x, 1, 2);
    // The rows are 8 bytes apart but hold 6 bytes of pixels. The 0xEE filler shows whether the
    // copy touches the 2 bytes after each row, which belong to the caller.
    std::vector<unsigned char> dst(2 * 8, 0xEE);
    b.CopyToBGR8(dst.data(), 2, 2, 8);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[3], 1);
    EXPECT_EQ(dst[8], 10);
    EXPECT_EQ(dst[6], 0xEE);
    EXPECT_EQ(dst[7], 0xEE);
    EXPECT_EQ(dst[15], 0xEE);
    EXPECT_EQ(MessageOf<cArgumentException>([&] { b.CopyToBGR8(dst.data(), 2, 2, 5); }),
              "Argument pDstStride must be greater than or equal to 3*pDstWidth.");
    // A stride of 9 suits a width of 3, so the mismatch with the bitmap's width of 2 is what gets
    // refused. The check has to come before the first write: two rows of 9 bytes would not fit in
    // the 16 bytes of dst.
    EXPECT_EQ(MessageOf<cArgumentException>([&] { b.CopyToBGR8(dst.data(), 3, 2, 9); }),
              "Argument pDstWidth must be equal to this->fWidth.");
}

// The stride is in bytes, not in samples. Two pixels are 6 samples but 12 bytes, so a stride of 6
// would describe half a row.
TEST(DeRerazeBitmap, FromBGR16DataRefusesAStrideOfHalfARow) {
    std::vector<unsigned short> src(6, 0);
    EXPECT_EQ(MessageOf<cArgumentException>([&] {
                  delete cBitmapBGR16::FromBGR16Data(
                      2, 1, 6, reinterpret_cast<unsigned char*>(src.data()), eColorSpaceID_sRGB);
              }),
              "Argument pFromStride must be greater than or equal to 2*3*pFromWidth.");
    src = {1, 2, 3, 4, 5, 6};
    std::unique_ptr<cBitmapBGR16> b(cBitmapBGR16::FromBGR16Data(
        2, 1, 12, reinterpret_cast<unsigned char*>(src.data()), eColorSpaceID_AdobeRGB98));
    // Sample 5 of the source, the red of pixel 1, keeps its place: this factory takes blue, green,
    // red and reorders nothing.
    EXPECT_EQ(BGR16At(*b, 1, 0)[2], 6);
    EXPECT_STREQ(b->GetColorSpace()->GetName(), "Adobe RGB (1998)");
}

TEST(DeRerazeBitmap, CopyFromLittleEndianRGB16SwapsBytesAndChannels) {
    cBitmapBGR16 b(1, 2, eColorSpaceID_sRGB);
    // Stride of 14 bytes: rows start 7 samples apart.
    const unsigned short src[14] = {0x0102, 0x0304, 0x0506, 0, 0, 0, 0,
                                    0x1112, 0x1314, 0x1516, 0, 0, 0, 0};
    // The source is red, green, blue, so its third sample becomes the first of the bitmap, with
    // its two bytes exchanged: 0x0506 turns into 0x0605. Row 1 is found 14 bytes on, at sample 7,
    // where 0x1516 becomes 0x1615.
    b.CopyFromLittleEndianRGB16(1, 2, 14, src);
    const unsigned short* p = BGR16At(b, 0, 0);
    EXPECT_EQ(p[0], 0x0605);
    EXPECT_EQ(p[1], 0x0403);
    EXPECT_EQ(p[2], 0x0201);
    EXPECT_EQ(BGR16At(b, 0, 1)[0], 0x1615);
}

TEST(DeRerazeBitmap, SetColorSpaceClonesFirst) {
    cBitmapBGR8 b(2, 2, eColorSpaceID_sRGB);
    // Its own space: must survive (AddressSanitizer would catch a use after
    // free had the old space been released before cloning).
    b.SetColorSpace(b.GetColorSpace());
    EXPECT_STREQ(b.GetColorSpace()->GetName(), "sRGB IEC61966-2.1");

    cColorSpace_ProPhotoRGB prophoto;
    // The bitmap keeps a clone, so the pointer it returns differs from the one passed in, and the
    // caller's object may end its life before the bitmap does.
    b.SetColorSpace(&prophoto);
    EXPECT_NE(b.GetColorSpace(), &prophoto);
    EXPECT_STREQ(b.GetColorSpace()->GetName(), "ProPhoto RGB");

    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [&] { b.SetColorSpace(static_cast<cColorSpace*>(nullptr)); }),
              "Argument pColorSpace cannot be null.");
    // A refused identifier must leave the present space in place, so the new space has to exist
    // before the old one is given up. The name checked afterwards is still ProPhoto RGB.
    EXPECT_EQ(MessageOf<cArgumentException>([&] { b.SetColorSpace(static_cast<eColorSpaceID>(3)); }),
              "Argument pID refers to an unknown color space.");
    EXPECT_STREQ(b.GetColorSpace()->GetName(), "ProPhoto RGB");
    b.SetColorSpace(eColorSpaceID_AdobeRGB98);
    float x = 0, y = 0;
    // The white point is the space's own (D65 for Adobe RGB), not the D50 white that the XYZ
    // values of the bitmaps refer to. ProPhoto RGB, set just before, has D50 as its white, so a
    // stale space would show here.
    b.GetWhitePoint(x, y);
    EXPECT_EQ(x, 0.31271f);
    EXPECT_EQ(y, 0.32902f);
}

// Decoding an 8-bit white pixel gives the D50 white; a pure red pixel gives
// the red column of the space's D50 matrix (which catches a channel-order or
// matrix-direction slip); encoding goes back within one code for a grey ramp
// and the primaries and secondaries of every space.
TEST(DeRerazeBitmap, RoundTripThroughXYZD50) {
    for (eColorSpaceID id : kIDs) {
        // One row holds everything: pixels 0 to 255 are the grey ramp and 256 to 261 the six
        // colours, so white is pixel 255 and pure red is pixel 256.
        const int n = 256 + 6;
        cBitmapBGR8 src(n, 1, id);
        for (int v = 0; v < 256; ++v)
            SetBGR8(src, v, 0, v, v, v);
        // Listed as blue, green, red: red, green, blue, then yellow, magenta and cyan.
        const int colours[6][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0},
                                   {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};
        for (int k = 0; k < 6; ++k)
            SetBGR8(src, 256 + k, 0, colours[k][0], colours[k][1], colours[k][2]);

        cBitmapXYZ32 xyz(n, 1);
        src.ToXYZ32(&xyz);
        const float* white = XYZAt(xyz, 255, 0);
        EXPECT_NEAR(white[0], 0.9642120f, 2e-6);
        EXPECT_NEAR(white[1], 1.0f, 2e-6);
        EXPECT_NEAR(white[2], 0.8251882f, 2e-6);
        const cMatrix33 m = src.GetColorSpace()->GetRGBToXYZD50();
        const float* red = XYZAt(xyz, 256, 0);
        // Pure red decodes to linear (1, 0, 0), so the product with the matrix is its first
        // column. The matrix is stored row by row, which puts that column at elements 0, 3 and 6.
        // A transposed matrix would give elements 0, 1 and 2.
        EXPECT_FLOAT_EQ(red[0], m.m[0]);
        EXPECT_FLOAT_EQ(red[1], m.m[3]);
        EXPECT_FLOAT_EQ(red[2], m.m[6]);

        cBitmapBGR8 back(n, 1, id);
        back.FromXYZ32(&xyz);
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(BGR8At(back, x, 0)[c], BGR8At(src, x, 0)[c], 1)
                    << src.GetColorSpace()->GetName() << " pixel " << x << " sample " << c;

        // 16 bits. The encoding table is indexed by linear light in steps of
        // 1/65535, so in the deep shadows, where the curve is steep, one step
        // spans many codes (gamma 2.2: hundreds); above a quarter of full
        // scale the round trip holds within a few codes, below it within one
        // 8-bit code.
        cBitmapBGR16 src16(n, 1, id);
        // Widening multiplies by 257, so 255 becomes 65535 and white stays full scale, as the
        // check of pixel 255 needs.
        src16.FromBGR8(&src);
        cBitmapXYZ32 xyz16(n, 1);
        src16.ToXYZ32(&xyz16);
        EXPECT_NEAR(XYZAt(xyz16, 255, 0)[0], 0.9642120f, 2e-6);
        cBitmapBGR16 back16(n, 1, id);
        back16.FromXYZ32(&xyz16);
        // The grey 64 widens to 16448 and is the first of the ramp held to 8 codes; 63 gives 16191
        // and may be off by 257, which is one 8-bit step.
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(BGR16At(back16, x, 0)[c], BGR16At(src16, x, 0)[c],
                            BGR16At(src16, x, 0)[c] >= 16384 ? 8 : 257)
                    << src.GetColorSpace()->GetName() << " pixel " << x << " sample " << c;
    }
}

TEST(DeRerazeBitmap, EncodingClampsOutOfRangeAndNaN) {
    cBitmapXYZ32 xyz(3, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One pixel too bright, one negative and one NaN. NaN fails every ordered comparison, so a
    // clamp has to be written to catch it, and converting it to an integer for the table index
    // would be undefined behaviour.
    const float values[3][3] = {{5.0f, 5.0f, 5.0f}, {-1.0f, -1.0f, -1.0f}, {nan, nan, nan}};
    for (int x = 0; x < 3; ++x)
        std::memcpy(XYZAt(xyz, x, 0), values[x], sizeof values[x]);
    // The identity matrix and the sRGB table: what goes in is the index.
    cTransferLinearTo_sRGB curve;
    auto table = std::make_unique<cTransferLUT_F32I8>(&curve);
    cBitmapBGR8 out(3, 1, eColorSpaceID_sRGB);
    out.FromXYZ32(&xyz, table.get(), cMatrix33::Identity());
    // Too large a value takes the last entry of the table, while a negative one and NaN take the
    // first, so NaN comes out as black does.
    EXPECT_EQ(BGR8At(out, 0, 0)[0], table->fCache[65535]);
    EXPECT_EQ(BGR8At(out, 1, 0)[0], table->fCache[0]);
    EXPECT_EQ(BGR8At(out, 2, 0)[2], table->fCache[0]);
}

TEST(DeRerazeBitmap, BitDepthGoldens) {
    cBitmapBGR16 b16(2, 1, eColorSpaceID_sRGB);
    const unsigned short in[6] = {65535, 65534, 257, 256, 0, 1};
    std::memcpy(b16.fData, in, sizeof in);
    cBitmapBGR8 b8(2, 1, eColorSpaceID_ProPhotoRGB);
    b16.ToBGR8(&b8);
    // Narrowing is a division by 257 that drops the fraction, not a shift by 8: 65534 / 257 is
    // 254.99 and gives 254, and 256 gives 0, where the high bytes would be 255 and 1.
    const unsigned char want8[6] = {255, 254, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b8.fData, want8, 6), 0);
    EXPECT_STREQ(b8.GetColorSpace()->GetName(), "ProPhoto RGB"); // keeps its own space

    const unsigned char up[6] = {255, 1, 0, 128, 2, 254};
    std::memcpy(b8.fData, up, 6);
    b16.FromBGR8(&b8);
    // Each value is the 8-bit one times 257, for instance 128 x 257 = 32896 and 254 x 257 = 65278.
    // Dividing by 257 undoes this exactly, so going from 8 bits to 16 and back loses nothing.
    const unsigned short want16[6] = {65535, 257, 0, 32896, 514, 65278};
    EXPECT_EQ(std::memcmp(b16.fData, want16, sizeof want16), 0);
    EXPECT_STREQ(b16.GetColorSpace()->GetName(), "sRGB IEC61966-2.1");

    // Sizes that differ in both: the width is reported, nothing is written.
    cBitmapBGR8 other(3, 2, eColorSpaceID_sRGB);
    std::memset(other.fData, 0x5A, 12 * 2);
    EXPECT_EQ(MessageOf<cArgumentException>([&] { b16.ToBGR8(&other); }),
              "Argument pToBGR8->fWidth must be equal to this->fWidth.");
    EXPECT_EQ(other.fData[0], 0x5A);
    cBitmapXYZ32 f(3, 2);
    EXPECT_EQ(MessageOf<cArgumentException>([&] { b8.ToXYZ32(&f); }),
              "Argument pToXYZ32->fWidth must be equal to this->fWidth.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { b8.ToXYZ32(nullptr); }),
              "Argument pToXYZ32 cannot be null.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { b16.FromBGR8(nullptr); }),
              "Argument pFromBGR8 cannot be null.");
}

TEST(DeRerazeBitmap, BGRFloatToBGR8DataTruncates) {
    cBitmapXYZ32 f(2, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The input covers both clamps, NaN and the truncation: 0.5 x 255 = 127.5 gives 127 and 0.999
    // x 255 = 254.7 gives 254. Rounding to the nearest code would give 128 and 255 instead.
    const float in[6] = {-0.5f, 0.5f, 0.999f, 1.0f, 7.0f, nan};
    std::memcpy(f.fData, in, sizeof in);
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    f.BGRFloatToBGR8Data(2, 1, 8, out);
    // The samples stay in memory order without any matrix or transfer curve. The last two bytes
    // lie between the 6 bytes of the row and its stride of 8 and must not change.
    const unsigned char want[8] = {0, 127, 254, 255, 255, 0, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
    EXPECT_EQ(MessageOf<cArgumentException>([&] { f.BGRFloatToBGR8Data(3, 1, 9, out); }),
              "Argument pToWidth must be equal to  this->fWidth.");
    EXPECT_EQ(MessageOf<cArgumentException>([&] { f.BGRFloatToBGR8Data(2, 1, 4, out); }),
              "Argument pToStride must be greater than or equal to 3*pToWidth.");
}

TEST(DeRerazeBitmap, LinearCopiesKeepMemoryOrder) {
    cBitmapBGR8 b(1, 1, eColorSpaceID_sRGB);
    // Three different samples, so that an exchange of channels would show: blue 0, green 10, red
    // 255.
    SetBGR8(b, 0, 0, 0, 10, 255);
    cBitmapXYZ32 f(1, 1);
    b.ToXYZ32Linear(&f);
    EXPECT_EQ(XYZAt(f, 0, 0)[0], 0.0f);
    // 10 / 255 is about 0.039, below the sRGB threshold of 0.04045, so the curve is its straight
    // part, a division by 12.92, which is the factor 0.07739938. No matrix is applied: blue stays
    // in element 0 and red in element 2.
    EXPECT_FLOAT_EQ(XYZAt(f, 0, 0)[1], 10.0f / 255.0f * 0.07739938f);
    EXPECT_EQ(XYZAt(f, 0, 0)[2], 1.0f);
}

// ---- grey and tiled bitmaps ----------------------------------------------------

TEST(DeRerazeBitmap, GreyFromColourGoldens) {
    // White, black, pure red and pure blue, in blue, green, red order. Red and blue give 76 and
    // 29, in line with the luma weights 0.299 and 0.114 with the fraction dropped.
    const unsigned char bgr8[12] = {255, 255, 255, 0, 0, 0, 0, 0, 255, 255, 0, 0};
    std::unique_ptr<cBitmapY8> g(cBitmapY8::FromBGR8(bgr8, 4, 1, 12));
    const unsigned char want[4] = {254, 0, 76, 29};
    EXPECT_EQ(std::memcmp(g->fData, want, 4), 0);

    cBitmapBGR16 white16(1, 1, eColorSpaceID_sRGB);
    white16.fData[0] = white16.fData[1] = white16.fData[2] = 65535;
    // The same factory takes either depth through the common bitmap type. The results for white
    // differ: 255 from a 16-bit source, 254 from an 8-bit one, so the two paths need goldens of
    // their own.
    std::unique_ptr<cBitmapY8> g16(cBitmapY8::FromBitmapLDR(&white16));
    EXPECT_EQ(g16->fData[0], 255);
    cBitmapBGR8 white8(1, 1, eColorSpaceID_sRGB);
    SetBGR8(white8, 0, 0, 255, 255, 255);
    std::unique_ptr<cBitmapY8> g8(cBitmapY8::FromBitmapLDR(&white8));
    EXPECT_EQ(g8->fData[0], 254);

    std::vector<unsigned char> dst(4 * 3 + 2, 0xEE);
    // Each grey value is written three times: pixel 2, at bytes 6 to 8, holds 76 throughout. Byte
    // 12 lies past the 4 x 3 bytes of pixels, inside the stride of 14, and is left alone.
    g->CopyToBGR8(dst.data(), 4, 1, 14);
    EXPECT_EQ(dst[6], 76);
    EXPECT_EQ(dst[7], 76);
    EXPECT_EQ(dst[8], 76);
    EXPECT_EQ(dst[12], 0xEE);
}

// 16-bit rows are 6 bytes a pixel: a stride of only 3 bytes a pixel would
// read past the source, so it is refused.
TEST(DeRerazeBitmap, GreyFromBGR16NeedsWholeRows) {
    std::vector<unsigned short> src(6, 65535);
    EXPECT_EQ(MessageOf<cArgumentException>([&] { delete cBitmapY8::FromBGR16(src.data(), 2, 1, 6); }),
              "Argument pSrcStride must be greater than or equal to 2*3*pSrcWidth.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { delete cBitmapY8::FromBGR16(nullptr, 2, 1, 12); }),
              "Argument pSrcBGR16 cannot be null.");
    // The string stands in for six readable pixel bytes; the stride of 5, one short of two pixels,
    // is what gets refused.
    EXPECT_EQ(MessageOf<cArgumentException>([] { delete cBitmapY8::FromBGR8(reinterpret_cast<const unsigned char*>("abcdef"), 2, 1, 5); }),
              "Argument pSrcStride must be greater than or equal to 3*pSrcWidth.");
    std::unique_ptr<cBitmapY8> g(cBitmapY8::FromBGR16(src.data(), 2, 1, 12));
    EXPECT_EQ(g->fData[1], 255);
}

// Each output pixel is the mean of a 2 x 2 block with the fraction dropped: 0 + 1 + 10 + 11 = 22
// gives 5, and 2 + 3 + 12 + 13 = 30 gives 7. Both sizes are halved downwards, so column 4 and row
// 2 of the 5 x 3 source take no part.
TEST(DeRerazeBitmap, HalfSize) {
    cBitmapY8 g(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            g.fData[y * g.fStride + x] = static_cast<unsigned char>(10 * y + x);
    std::unique_ptr<cBitmapY8> h(g.HalfSize());
    EXPECT_EQ(h->fWidth, 2);
    EXPECT_EQ(h->fHeight, 1);
    EXPECT_EQ(h->fData[0], (0 + 1 + 10 + 11) >> 2);
    EXPECT_EQ(h->fData[1], (2 + 3 + 12 + 13) >> 2);
    // A width of 1 halves to 0, which is refused with the message of the ordinary size check.
    // Callers building a pyramid must stop before a side reaches 1.
    cBitmapY8 thin(1, 4);
    EXPECT_EQ(MessageOf<cArgumentException>([&] { delete thin.HalfSize(); }),
              "Argument pWidth must be greater than zero.");
}

// Tiled rows are split over several blocks, so a row must be reached through GetRow and not by
// stepping a pointer on from the row before: rows 747 and 748 here lie in different tiles. The
// stride is 1000 x 7 planes x 2 bytes = 14000.
TEST(DeRerazeBitmap, TiledBitmaps) {
    cBitmapU16T work(1000, 1000, 7);
    EXPECT_EQ(work.fStride, 14000);
    // 748 rows of 14000 bytes are the most that fit in 10 x 1024 x 1024 bytes; the same holds for
    // the 873 rows of 12000 bytes further down. 1000 rows therefore take two tiles in both cases.
    EXPECT_EQ(work.fTileHeight, 748);
    EXPECT_EQ(work.fTileCount, 2);
    EXPECT_EQ(work.GetRow(748), reinterpret_cast<unsigned short*>(work.fTiles[1]));
    // 7000 is the row length in 16-bit samples, half the stride in bytes, because the offset is
    // added to a pointer to samples.
    EXPECT_EQ(work.GetRow(747), reinterpret_cast<unsigned short*>(work.fTiles[0]) + 747 * 7000);
    work.GetRow(999)[7 * 1000 - 1] = 1; // last sample of the last row exists

    EXPECT_EQ(MessageOf<cArgumentException>([] { cBitmapU16T b(10, 10, 0); }),
              "Argument pPlane must be greater than zero.");

    cBitmapXYZ32 flat(1000, 1000);
    // The last sample of each row carries its row number, so a row copied to the wrong place or
    // cut short would show.
    for (int y = 0; y < 1000; ++y)
        XYZAt(flat, 999, y)[2] = static_cast<float>(y);
    cBitmapXYZ32T tiled(&flat);
    EXPECT_EQ(tiled.fStride, 12000);
    EXPECT_EQ(tiled.fTileHeight, 873);
    EXPECT_EQ(tiled.fTileCount, 2);
    // Row 873 is the first of the second tile and row 999 the last of the image, the two places
    // where a slip in the tile arithmetic would be seen.
    EXPECT_EQ(tiled.GetRow(873)[3 * 999 + 2], 873.0f);
    EXPECT_EQ(tiled.GetRow(999)[3 * 999 + 2], 999.0f);
    EXPECT_EQ(MessageOf<cArgumentException>([&] { tiled.CopyFromXYZ32(1000, 1000, 11999, flat.fData); }),
              "Argument pFromStride must be greater than or equal to 12*this->fWidth.");
}

// The argument checks are shared helpers, yet every exception must still name
// the public operation that refused its arguments (signature, file, line), as
// a throw written in that operation's own body would.
TEST(DeRerazeBitmap, SharedChecksNameThePublicOperation) {
    struct Case {
        std::function<void()> call;
        const char* function; // part of the pretty signature
        const char* file;
    };
    unsigned char pixels[48] = {};
    cBitmapBGR8 bgr8(2, 2, eColorSpaceID_sRGB);
    cBitmapY8 grey(2, 2);
    int stride = 0;
    // The cases mix constructors, static functions and member functions across several classes, so
    // that a shared check reporting its own name or file would be caught. The opening bracket that
    // ends each function string keeps a longer name with the same beginning from matching.
    const Case cases[] = {
        {[] { cBitmapBGR8 b(0, 1, eColorSpaceID_sRGB); }, "DeReraze::cBitmapBGR8::cBitmapBGR8(",
         "cBitmapBGR8.cpp"},
        {[&] { cBitmapY32::AllocBitmapData(1, 0, stride); },
         "DeReraze::cBitmapY32::AllocBitmapData(", "cBitmapY32.cpp"},
        {[&] { bgr8.CopyFromBGR8(2, 2, 5, pixels); }, "DeReraze::cBitmapBGR8::CopyFromBGR8(",
         "cBitmapBGR8.cpp"},
        {[&] { grey.CopyToBGR8(pixels, 3, 2, 9); }, "DeReraze::cBitmapY8::CopyToBGR8(",
         "cBitmapY8.cpp"},
        {[] { delete cBitmapY8::FromBGR16(nullptr, 1, 1, 6); }, "DeReraze::cBitmapY8::FromBGR16(",
         "cBitmapY8.cpp"},
        {[] { cBitmapXYZ32T b(static_cast<const cBitmapXYZ32*>(nullptr)); },
         "DeReraze::cBitmapXYZ32T::cBitmapXYZ32T(", "cBitmapXYZ32T.cpp"},
        {[&] { cImageUtils::Copy(&grey, &grey, 0, 0, 1, 1, 2, 1); },
         "DeReraze::cImageUtils::Copy(", "cImageUtils.cpp"},
        {[] { cTransferLUT_F32I16 table(nullptr); },
         "DeReraze::cTransferLUT_F32I16::cTransferLUT_F32I16(", "cTransfer.cpp"},
    };
    // A failure inside the loop does not end it: ADD_FAILURE and the EXPECT checks record and go
    // on, and SCOPED_TRACE adds the expected function to the report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const cException& e) {
            // The text is searched for, not compared whole, since the signature also carries
            // parameters and may carry a return type, in a form that depends on the compiler. The
            // file is searched for in the same way because its path depends on the build.
            EXPECT_NE(std::string(e.GetFunction()).find(c.function), std::string::npos)
                << e.GetFunction();
            EXPECT_NE(std::string(e.GetFile()).find(c.file), std::string::npos) << e.GetFile();
            // The line number itself is not fixed, so edits to the library's sources do not break
            // the test.
            EXPECT_GT(e.GetLine(), 0);
        }
    }
}

/*
 * Exercises Manip and the RGBE pixel functions on tiny synthetic images whose results can be
 * worked out by hand. make_rep and sample write and read interleaved 8- or 16-bit pixels, while
 * HDR data is held as bytes in planar rows: runs of R, G, B and E, one image width each. The merge
 * tests write uniform TIFFs into a TempDir, run hdrTileProcess, read its file back with
 * zq_io_read_rgbe and compare it with expected pixels or with another merge. Refused input shows
 * as a result that tests false or, for the merge, as a negative code.
 */
#include "imageio/imageio.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

namespace fs = std::filesystem;

// A packed representation whose sample k of pixel (x, y) is value(x, y, k).
template <typename F>
BitmapRep make_rep(int w, int h, int bits, int spp, F value)
{
    auto rep = bitmap_rep_create(w, h, bits, spp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < spp; ++k) {
                unsigned char* p = rep->bytes.data() + y * rep->bytesPerRow +
                                   static_cast<size_t>((x * spp + k) * (bits / 8));
                const auto v = static_cast<uint32_t>(value(x, y, k));
                if (bits == 8) {
                    *p = static_cast<unsigned char>(v);
                } else {
                    const auto s = static_cast<uint16_t>(v);
                    // memcpy stores the sample in the host's byte order without needing p to be
                    // aligned; sample() reads it back the same way.
                    std::memcpy(p, &s, 2);
                }
            }
    return *rep;
}

// Reads one sample back by the addressing make_rep writes with, widened to 32 bits so that both
// depths compare with the same type. Nothing checks x, y or k, so they must lie inside the
// representation.
uint32_t sample(const BitmapRep& rep, int x, int y, int k)
{
    const unsigned char* p = rep.bytes.data() + y * rep.bytesPerRow +
                             static_cast<size_t>((x * rep.samplesPerPixel + k) * (rep.bitsPerSample / 8));
    if (rep.bitsPerSample == 8)
        return *p;
    uint16_t s;
    std::memcpy(&s, p, 2);
    return s;
}

TEST(ManipPlusNet, StrengthZeroKeepsTheFirstThreeSamples)
{
    for (int bits : {8, 16}) {
        // The largest value is 4 x 37 + 3 x 11 + 3 x 5 = 196, and 196 x 251 = 49196, so neither
        // modulus wraps; the factor 251 brings the high byte of 16-bit samples into play.
        const auto rep = make_rep(5, 4, bits, 4, [&](int x, int y, int k) { return (x * 37 + y * 11 + k * 5) * (bits == 16 ? 251 : 1) % (bits == 16 ? 65536 : 256); });
        const auto out = Manip().plusNet(rep, 0.0f);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->samplesPerPixel, 3);
        EXPECT_EQ(out->bitsPerSample, bits);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(sample(*out, x, y, k), sample(rep, x, y, k)) << bits << " bits";
    }
}

TEST(ManipPlusNet, FlatImageBrightensTheBorderWithTheStatedRounding)
{
    // Interior pixels have L = 0; corners (3 neighbours) gain 0.5 V, edges (5) 0.3 V.
    // 8 bits round halves to even, 16 bits truncate.
    struct Case {
        int bits, value, corner, edge;
    };
    const Case cases[] = {
        {8, 7, 10, 9},   // 10.5 -> 10, 9.1 -> 9
        {8, 5, 8, 6},    // 7.5 -> 8, 6.5 -> 6
        {16, 7, 10, 9},  // 10.5 -> 10
        {16, 5, 7, 6},   // 7.5 -> 7, 6.5 -> 6
        {8, 200, 255, 255}, // clamped
    };
    for (const auto& c : cases) {
        const auto rep = make_rep(4, 4, c.bits, 3, [&](int, int, int) { return c.value; });
        // The gain is strength x L, with L = 8 V less the neighbours present: a corner lacks 5,
        // giving 0.1 x 5 V, and an edge lacks 3, giving 0.1 x 3 V. For 200 that makes 300 and 260,
        // both cut to 255.
        const auto out = Manip().plusNet(rep, 0.1f);
        ASSERT_TRUE(out);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(sample(*out, 0, 0, k), static_cast<uint32_t>(c.corner)) << c.bits << " " << c.value;
            EXPECT_EQ(sample(*out, 3, 3, k), static_cast<uint32_t>(c.corner));
            EXPECT_EQ(sample(*out, 1, 0, k), static_cast<uint32_t>(c.edge)) << c.bits << " " << c.value;
            EXPECT_EQ(sample(*out, 1, 1, k), static_cast<uint32_t>(c.value));
        }
    }
    EXPECT_FALSE(Manip().plusNet(make_rep(4, 4, 8, 1, [](int, int, int) { return 1; }), 0.1f));
}

TEST(ManipGetHisto32, RefusesEmptyRangesAndCountsLitPixels)
{
    // Four pixels: black (E 0, not counted), one of luminance 256, one far
    // below the range, one far above. Y = (54 + 183 + 19) x m / 256 = m.
    const int w = 4;
    std::vector<uint8_t> img(16, 0);
    const uint8_t mant[4] = {0, 128, 1, 255};
    const uint8_t expo[4] = {0, 129, 60, 200};
    for (int x = 0; x < w; ++x) {
        // One row of four pixels, planar: R at 0, G at w, B at 2w and E at 3w. Equal mantissas
        // make Y = m, so pixel 1 is 128 x 2^(129 - 128) = 256.
        img[static_cast<size_t>(x)] = img[static_cast<size_t>(w + x)] = img[static_cast<size_t>(2 * w + x)] = mant[x];
        img[static_cast<size_t>(3 * w + x)] = expo[x];
    }
    const Manip m;
    EXPECT_FALSE(m.getHisto32(img, 4, 1, 0.5f, 1.0f));   // ln 1 = 0
    EXPECT_FALSE(m.getHisto32(img, 4, 1, 8.0f, 8.0f));   // no range
    EXPECT_FALSE(m.getHisto32(img, 4, 1, 0.0f, 8.0f));   // ln 0 is not finite
    EXPECT_FALSE(m.getHisto32(img, 4, 2, 1.0f, 65536.0f)); // too few bytes
    const auto h = m.getHisto32(img, 4, 1, 1.0f, 65536.0f);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 65536u);
    int64_t total = 0;
    for (int32_t c : *h)
        total += c;
    // Pixels outside the range still count, pushed into the first or last bin, so only the black
    // one is missing from the total.
    EXPECT_EQ(total, 3);
    EXPECT_EQ((*h)[0], 1);      // 2^-68: below the range
    EXPECT_EQ((*h)[65535], 1);  // 255 x 2^72: above it
    // 256 is halfway between 1 and 65536 on the log scale.
    EXPECT_EQ((*h)[32767] + (*h)[32768] + (*h)[32766], 1);
}

TEST(ManipCsNameFromSpp, WhiteForOneSampleOnly)
{
    EXPECT_STREQ(Manip().csNameFromSpp(1), "NSCalibratedWhiteColorSpace");
    EXPECT_STREQ(Manip().csNameFromSpp(3), "NSCalibratedRGBColorSpace");
    EXPECT_STREQ(Manip().csNameFromSpp(4), "NSCalibratedRGBColorSpace");
}

TEST(RgbePixelFunctions, WorkedValuesAndRoundTrip)
{
    struct Case {
        float rgb[3];
        uint8_t bytes[4];
    };
    // For 256, E = 129 stands for a step of 2^(129 - 128) = 2, so the mantissas are 256 / 2 = 128
    // and 128 / 2 = 64. For 1.0 the step is 2^(121 - 128) = 1 / 128, giving 128, 64, 32. The 1e9
    // case fills the whole pixel with 255, zero channels included, and 1e-33 becomes four zero
    // bytes.
    const Case cases[] = {
        {{256.0f, 128.0f, 0.0f}, {128, 64, 0, 129}},
        {{1e9f, 0.0f, 0.0f}, {255, 255, 255, 255}},
        {{0.0f, 0.0f, 0.0f}, {0, 0, 0, 0}},
        {{1e-33f, 0.0f, 0.0f}, {0, 0, 0, 0}},
        {{1.0f, 0.5f, 0.25f}, {128, 64, 32, 121}},
    };
    for (const auto& c : cases) {
        uint8_t b[4] = {9, 9, 9, 9};
        float3_to_rgbe_pixel(c.rgb, 1, 2, 3, 0, b);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 4), std::vector<uint8_t>(c.bytes, c.bytes + 4)) << c.rgb[0];
    }

    // Planar addressing (offsets width, 2 width, 3 width) and decoding with
    // 2^(E - 128) give the floats back to the mantissa's precision.
    float table[256];
    fill_rgbe_exponent_table(table, 0);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> mag(-20.0f, 20.0f);
    const int w = 3;
    std::vector<uint8_t> row(4 * w, 0);
    for (int i = 0; i < 200; ++i) {
        const float in[3] = {std::exp2(mag(rng)), std::exp2(mag(rng)), std::exp2(mag(rng))};
        // Pixel 1 of a 3-wide row: its bytes sit at 1, 4, 7 and 10.
        float3_to_rgbe_pixel(in, w, 2 * w, 3 * w, 1, row.data());
        float out[3];
        const int e = rgbe_pixel_to_float3(row.data(), table, w, 2 * w, 3 * w, 1, out);
        EXPECT_EQ(e, row[3 * w + 1]);
        const float mx = std::fmax(in[0], std::fmax(in[1], in[2]));
        // The largest channel's mantissa lies in 128 to 255, so one step of 2^(E - 128) is at most
        // mx / 128. The smaller channels share that E, so their error is bounded by the largest
        // channel and not by their own size.
        for (int k = 0; k < 3; ++k) {
            EXPECT_LE(out[k], in[k]);                      // truncation
            EXPECT_LE(in[k] - out[k], mx / 128.0f) << in[k]; // one mantissa step
        }
    }
    float out[3] = {1, 1, 1};
    const uint8_t black[4] = {200, 100, 50, 0};
    // E = 0 means black whatever the mantissas hold; out starts at 1 to prove that it is
    // overwritten.
    EXPECT_EQ(rgbe_pixel_to_float3(black, table, 1, 2, 3, 0, out), 0);
    EXPECT_EQ(out[0] + out[1] + out[2], 0.0f);
}

TEST(ManipGeometry, RotatesAndCropsRepresentationsAndRgbeData)
{
    const Manip m;
    // 3 x 2, 16 bits, 4 samples: the result has 3 samples, rows (d a) (e b) (f c) for 90.
    const auto rep = make_rep(3, 2, 16, 4, [](int x, int y, int k) { return 1000 * (y * 3 + x) + k; });
    const auto r90 = m.ldrRotate(rep, 90);
    ASSERT_TRUE(r90);
    EXPECT_EQ(r90->width, 2);
    EXPECT_EQ(r90->height, 3);
    EXPECT_EQ(r90->samplesPerPixel, 3);
    EXPECT_EQ(r90->bytesPerRow, 12u);
    // Entry i names the source pixel, counted row by row from a = 0 to f = 5, expected at column i
    // % 2, row i / 2. For 90 the first entry is 3: pixel d, at the bottom left, moves to the top
    // left.
    const int order90[6] = {3, 0, 4, 1, 5, 2};
    const int order270[6] = {2, 5, 1, 4, 0, 3};
    const auto r270 = m.ldrRotate(rep, 270);
    ASSERT_TRUE(r270);
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(sample(*r90, i % 2, i / 2, k), static_cast<uint32_t>(1000 * order90[i] + k));
            EXPECT_EQ(sample(*r270, i % 2, i / 2, k), static_cast<uint32_t>(1000 * order270[i] + k));
        }
    EXPECT_FALSE(m.ldrRotate(rep, -90));

    const auto big = make_rep(6, 5, 8, 3, [](int x, int y, int k) { return 10 * y + x + 100 * k; });
    const auto crop = m.ldrCrop(big, ManipRect{1.9, 2.2, 3.7, 2.0}); // (1, 2) 3 x 2
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->width, 3);
    EXPECT_EQ(crop->height, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(sample(*crop, x, y, k), static_cast<uint32_t>(10 * (y + 2) + x + 1 + 100 * k));
    // In order: 4 + 3 = 7 passes the width 6, 4 + 2 = 6 passes the height 5, x is negative, and a
    // width of 0.5 is cut to 0. NaN and 1e300 have no int value, so they must be turned away
    // before a conversion that C++ leaves undefined for them.
    for (const ManipRect bad : {ManipRect{4, 0, 3, 1}, ManipRect{0, 4, 1, 2}, ManipRect{-1, 0, 2, 2},
                                ManipRect{0, 0, 0.5, 2}, ManipRect{0, 0, NAN, 2}, ManipRect{0, 0, 1e300, 1}})
        EXPECT_FALSE(m.ldrCrop(big, bad)) << bad.x << "," << bad.y << " " << bad.width << "x" << bad.height;

    // RgbePlanarRows 5 x 3: plane k of (x, y) = 50 k + 5 y + x.
    std::vector<uint8_t> hdr(4 * 5 * 3);
    for (int y = 0; y < 3; ++y)
        for (int k = 0; k < 4; ++k)
            for (int x = 0; x < 5; ++x)
                hdr[static_cast<size_t>(y * 20 + k * 5 + x)] = static_cast<uint8_t>(50 * k + 5 * y + x);
    for (int angle : {90, 270}) {
        const auto turned = m.hdrRotate(hdr, 5, 3, angle);
        ASSERT_TRUE(turned);
        std::vector<uint8_t> expected(hdr.size());
        // One 32-bit sample per pixel stands for the four RGBE bytes, and the returned 5 is the
        // height after the turn.
        ASSERT_EQ(rotate_image_90(angle, 5, 3, 1, 32, hdr.data(), expected.data()), 5);
        EXPECT_EQ(*turned, expected);
    }
    EXPECT_FALSE(m.hdrRotate(hdr, 5, 4, 90)); // too few bytes
    // hdrCrop is given no height and has to derive it from the size: 60 bytes / (4 x 5) = 3 rows.
    // That is why the last rectangle below, reaching row 2 + 2 = 4, is refused.
    const auto hc = m.hdrCrop(hdr, 5, ManipRect{3, 1, 2, 2});
    ASSERT_TRUE(hc);
    ASSERT_EQ(hc->size(), 16u);
    for (int y = 0; y < 2; ++y)
        for (int k = 0; k < 4; ++k)
            for (int x = 0; x < 2; ++x)
                EXPECT_EQ((*hc)[static_cast<size_t>(y * 8 + k * 2 + x)], 50 * k + 5 * (y + 1) + x + 3);
    EXPECT_FALSE(m.hdrCrop(hdr, 5, ManipRect{4, 0, 2, 1}));
    EXPECT_FALSE(m.hdrCrop(hdr, 5, ManipRect{0, 2, 1, 2}));
}

// ---- the TIFF bracket merge -------------------------------------------------

struct TempDir {
    fs::path path;
    TempDir()
    {
        // The test's name in the path keeps the tests of one run apart. current_test_info() is
        // null when no test is running, so a TempDir can only be made while one is.
        path = fs::path(::testing::TempDir()) /
               ("manip_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // Runs on the early return of a failed ASSERT too, so the files do not pile up.
    ~TempDir() { fs::remove_all(path); }
};

// A single-strip, uncompressed RGB TIFF of one colour written by libtiff
// ("b" for big-endian).
void write_uniform_tiff(const fs::path& p, int w, int h, int bits, const uint32_t rgb[3], bool bigEndian)
{
    TIFF* t = TIFFOpen(p.c_str(), bigEndian ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    // TIFFSetField takes variadic arguments, so the casts give each value the type libtiff reads
    // for that tag; nothing would convert a wrong one.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(3));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(h));
    std::vector<uint8_t> row(static_cast<size_t>(w * 3 * bits / 8));
    for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
            if (bits == 8) {
                row[static_cast<size_t>(x * 3 + k)] = static_cast<uint8_t>(rgb[k]);
            } else {
                const auto s = static_cast<uint16_t>(rgb[k]);
                std::memcpy(&row[static_cast<size_t>((x * 3 + k) * 2)], &s, 2);
            }
        }
    for (int y = 0; y < h; ++y) {
        std::vector<uint8_t> copy = row; // libtiff swaps a big-endian row in place
        ASSERT_EQ(TIFFWriteScanline(t, copy.data(), static_cast<uint32_t>(y), 0), 1);
    }
    TIFFClose(t);
}

TEST(ManipHdrTileProcess, MergesTwoPhotosIntoARadianceFileTheReaderOpens)
{
    TempDir dir;
    constexpr int W = 6, H = 3; // fewer than 5 rows: the ranking pass must still end
    const uint32_t bright[3] = {100, 100, 100};
    const uint32_t dark[3] = {50, 40, 30};
    const auto a = dir.path / "a.tif", b = dir.path / "b.tif", skip = dir.path / "other.tif";
    // Set 0 gets another width, so merging the wrong pair would give a file that does not fit W x
    // H.
    write_uniform_tiff(skip, W + 1, H, 8, dark, false);
    write_uniform_tiff(a, W, H, 8, bright, false);
    write_uniform_tiff(b, W, H, 8, dark, false);
    const std::vector<std::vector<uint8_t>> exif(2, std::vector<uint8_t>(240, 0));
    const auto out = dir.path / "merged.hdr";
    // Set 1 of two photos: paths 2 and 3.
    ASSERT_EQ(Manip().hdrTileProcess({skip.string(), skip.string(), a.string(), b.string()}, exif, 1.0f, 0, 1, 2,
                                     out.string()),
              H);

    // By hand: ranked brightest first, factors 2^-1 (a) and 2^0 (b). 8-bit
    // weights W = L / 256 + 1; values (s / 256)^2.2.
    auto lin = [](uint32_t s) { return std::pow(static_cast<float>(s) / 256.0f, 2.2f); };
    // The luminance weights add up to 54 + 183 + 19 = 256, so the even grey 100 gives 100 + 1 =
    // 101. For the dark photo (2700 + 7320 + 570) / 256 is cut to 41, and 1 more is 42.
    const int32_t wa = 100 + 1;
    const int32_t wb = (54 * 50 + 183 * 40 + 19 * 30) / 256 + 1;
    // 101 x 0.5 = 50.5 is cut to 50, a step the expected value has to repeat. The divisor below
    // keeps the unscaled weights, 101 + 42 = 143, so the factors change the brightness and not
    // just the balance between the photos.
    const auto ia = static_cast<float>(static_cast<int32_t>(static_cast<float>(wa) * 0.5f));
    const auto ib = static_cast<float>(wb);
    float px[3];
    for (int k = 0; k < 3; ++k)
        px[k] = (ia * lin(bright[k]) + ib * lin(dark[k])) / static_cast<float>(wa + wb);
    const RgbeBytes expected = rgbe_encode_split(px[0], px[1], px[2]);

    std::vector<uint8_t> planar(4 * W * H, 0);
    ASSERT_EQ(zq_io_read_rgbe(W, H, out.c_str(), planar.data()), H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t* r = planar.data() + y * 4 * W;
            EXPECT_EQ(r[x], expected.r);
            EXPECT_EQ(r[W + x], expected.g);
            EXPECT_EQ(r[2 * W + x], expected.b);
            EXPECT_EQ(r[3 * W + x], expected.e);
        }
}

TEST(ManipHdrTileProcess, WithoutAnEvStepFactorsComeFromTheExposures)
{
    // Equal exposures: every factor is 1 / e, then scaled by 2 / t with t
    // the factor of the first photo that has half the others on one side.
    TempDir dir;
    constexpr int W = 4, H = 6;
    const uint32_t grey[3] = {60, 90, 120};
    const auto a = dir.path / "a.tif";
    write_uniform_tiff(a, W, H, 8, grey, false);
    const std::vector<std::vector<uint8_t>> exif(2, std::vector<uint8_t>(240, 0));
    const auto out = dir.path / "equal.hdr";
    ASSERT_EQ(Manip().hdrTileProcess({a.string(), a.string()}, exif, 0.0f, 0, 0, 2, out.string()), H);

    const float e = MetaData().getEV(exif)[0];
    ASSERT_GT(e, 0.0f);
    const float inv = 1.0f / e;
    // Mathematically 2, but computed in floats by the steps described above, because the scaled
    // weight is cut to an integer: w = 21990 / 256 + 1 = 86, doubled, is 172, while a factor a
    // hair below 2 would give 171.
    const float factor = inv * (2.0f / inv);
    const int32_t w = (54 * 60 + 183 * 90 + 19 * 120) / 256 + 1;
    const auto wi = static_cast<float>(static_cast<int32_t>(static_cast<float>(w) * factor));
    float px[3];
    for (int k = 0; k < 3; ++k) {
        const float v = std::pow(static_cast<float>(grey[k]) / 256.0f, 2.2f);
        px[k] = (wi * v + wi * v) / static_cast<float>(2 * w);
    }
    const RgbeBytes expected = rgbe_encode_split(px[0], px[1], px[2]);
    std::vector<uint8_t> planar(4 * W * H, 0);
    ASSERT_EQ(zq_io_read_rgbe(W, H, out.c_str(), planar.data()), H);
    EXPECT_EQ(planar[0], expected.r);
    EXPECT_EQ(planar[W], expected.g);
    EXPECT_EQ(planar[2 * W], expected.b);
    EXPECT_EQ(planar[3 * W], expected.e);
    // Index 4 x 4 x 5 + 12 + 3 = 95 is the last of the 96 bytes, the exponent of the bottom right
    // pixel, so a merge that stopped early is caught.
    EXPECT_EQ(planar[4 * W * (H - 1) + 3 * W + W - 1], expected.e);
}

TEST(ManipHdrTileProcess, SixteenBitPhotosReadTheSameInEitherByteOrder)
{
    TempDir dir;
    constexpr int W = 5, H = 7;
    const uint32_t c1[3] = {30000, 20000, 1000}, c2[3] = {9000, 8000, 60000};
    const std::vector<std::vector<uint8_t>> exif(2, std::vector<uint8_t>(240, 0));
    std::vector<std::vector<uint8_t>> results;
    for (bool big : {false, true}) {
        const auto p1 = dir.path / (big ? "b1.tif" : "l1.tif"), p2 = dir.path / (big ? "b2.tif" : "l2.tif");
        write_uniform_tiff(p1, W, H, 16, c1, big);
        write_uniform_tiff(p2, W, H, 16, c2, big);
        const auto out = dir.path / (big ? "big.hdr" : "little.hdr");
        ASSERT_EQ(Manip().hdrTileProcess({p1.string(), p2.string()}, exif, 0.5f, 2, 0, 2, out.string()), H);
        std::vector<uint8_t> planar(4 * W * H, 0);
        ASSERT_EQ(zq_io_read_rgbe(W, H, out.c_str(), planar.data()), H);
        // Without this, two all-black results would compare equal and prove nothing.
        EXPECT_NE(planar[3 * W], 0); // lit
        results.push_back(planar);
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(ManipHdrTileProcess, RefusesMismatchedPhotosBeforeCreatingTheOutput)
{
    TempDir dir;
    const uint32_t grey[3] = {80, 80, 80};
    const auto a = dir.path / "a.tif", b = dir.path / "b.tif", junk = dir.path / "junk.tif";
    write_uniform_tiff(a, 6, 6, 8, grey, false);
    write_uniform_tiff(b, 7, 6, 8, grey, false);
    {
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a tiff at all", f);
        std::fclose(f);
    }
    const std::vector<std::vector<uint8_t>> exif(2, std::vector<uint8_t>(240, 0));
    const auto out = dir.path / "out.hdr";
    const Manip m;
    // The codes tell the causes apart: -3 for photos of different sizes, -2 for a file that is
    // missing or is no TIFF, -1 for a set that runs past the given paths.
    EXPECT_EQ(m.hdrTileProcess({a.string(), b.string()}, exif, 1.0f, 0, 0, 2, out.string()), -3);
    EXPECT_EQ(m.hdrTileProcess({a.string(), junk.string()}, exif, 1.0f, 0, 0, 2, out.string()), -2);
    EXPECT_EQ(m.hdrTileProcess({a.string(), (dir.path / "missing.tif").string()}, exif, 1.0f, 0, 0, 2,
                               out.string()),
              -2);
    EXPECT_EQ(m.hdrTileProcess({a.string(), a.string()}, exif, 1.0f, 0, 1, 2, out.string()), -1); // set 1 absent
    // One check covers the four calls, as they share the output path.
    EXPECT_FALSE(fs::exists(out));
}

} // namespace

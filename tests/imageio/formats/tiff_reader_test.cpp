// TIFF reading: descriptions of files written by libtiff in both byte
// orders, hand-built directory chains for the first-value rules and hostile
// chains, the embedded ICC profile, raw strip rows and float pixels.
#include "imageio/imageio.h"

#include "imageio/reader_test_util.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tv;

namespace {

using readertest::ByteWriter;
using readertest::Bytes;

// ---------------------------------------------------------------------------
// Files written by libtiff

struct TiffCase {
    // Becomes the test name suffix, so it must be unique within the suite and made of letters,
    // digits and underscores.
    const char* name;
    // Selects the byte order libtiff writes, and with it the code expected from read_tiff_info: 1
    // for big-endian, 2 for little-endian.
    bool big;
    // Use 8 or 16 here: the helpers below treat any value other than 8 as 16.
    int bits;
    int spp;          // 1 grey, 3 RGB, 4 RGBA (extra sample), 2 grey + alpha
    int rowsPerStrip; // 0: one strip
    bool icc;
    int orientation;
};

void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

// Seven rows do not divide evenly into the strips used below: 2 rows a strip gives 2+2+2+1 and 3
// gives 3+3+1, so a short last strip is covered too.
constexpr int kW = 5;
constexpr int kH = 7;

// A byte pattern, not a real profile: the tests compare length and content alone. Neighbouring
// bytes differ by 7 modulo 256, so a copy that starts one byte off does not match.
Bytes fake_icc(size_t n)
{
    Bytes p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

// Sample i of the image as written (8 or 16 bits).
uint32_t sample_value(int bits, size_t i)
{
    // Both multipliers are odd, so values repeat only after 256 or 65536 samples and a wrong
    // offset shows. The first 16-bit sample is 513 (0x0201), which would read as 258 if its bytes
    // were left unswapped.
    return bits == 8 ? static_cast<uint32_t>((i * 37 + 11) & 0xFF)
                     : static_cast<uint32_t>((i * 4099 + 513) & 0xFFFF);
}

// Returns void because the ASSERT macros leave the function with a plain return.
void write_libtiff(const std::string& path, const TiffCase& c)
{
    // In a libtiff mode string the letter after "w" is the byte order of the file, so "wb" means
    // big-endian here and not binary.
    TIFF* t = TIFFOpen(path.c_str(), c.big ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip > 0 ? c.rowsPerStrip : kH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ORIENTATION, c.orientation);
    // Two or four samples are one more than grey or RGB needs, and the surplus sample has to be
    // declared as alpha.
    if (c.spp == 2 || c.spp == 4) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    Bytes icc = fake_icc(300);
    if (c.icc)
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
    const size_t rowSamples = static_cast<size_t>(kW) * c.spp;
    std::vector<uint8_t> row8(rowSamples);
    std::vector<uint16_t> row16(rowSamples);
    for (int y = 0; y < kH; ++y) {
        for (size_t i = 0; i < rowSamples; ++i) {
            // The index runs on over the whole image, so the expected value of a sample depends on
            // its position alone and not on how the rows are cut into strips. Both buffers are
            // filled, and the one matching the bit depth is written.
            const uint32_t v = sample_value(c.bits, y * rowSamples + i);
            row8[i] = static_cast<uint8_t>(v);
            row16[i] = static_cast<uint16_t>(v);
        }
        void* data = c.bits == 8 ? static_cast<void*>(row8.data()) : static_cast<void*>(row16.data());
        // libtiff takes samples in the machine's byte order and swaps them if the file's order
        // differs, so the test data needs no swapping of its own.
        ASSERT_EQ(TIFFWriteScanline(t, data, static_cast<uint32_t>(y), 0), 1);
    }
    // Closing writes out the last strip and the directory; the file cannot be read back before
    // this.
    TIFFClose(t);
}

// Reads a per-strip array through libtiff, as an independent reference for the reader under test.
// It yields an empty vector if the file does not open or the tag is absent.
std::vector<uint64_t> libtiff_strip_field(const std::string& path, uint32_t tag)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(t, nullptr);
    std::vector<uint64_t> v;
    if (t == nullptr)
        return v;
    uint64_t* values = nullptr;
    // The array belongs to the open handle, so its values are copied out before TIFFClose frees
    // it.
    if (TIFFGetField(t, tag, &values) == 1)
        v.assign(values, values + TIFFNumberOfStrips(t));
    TIFFClose(t);
    return v;
}

// WithParamInterface adds the parameter to a fixture that already has a test base; TestWithParam
// would bring in a second one.
class TiffInfoTest : public readertest::TempDirTest, public ::testing::WithParamInterface<TiffCase> {};

TEST_P(TiffInfoTest, DescribesFileWrittenByLibtiff)
{
    const TiffCase& c = GetParam();
    const std::string file = path("in.tif");
    write_libtiff(file, c);

    ImageDims info{};
    ASSERT_EQ(read_tiff_info(file.c_str(), &info), c.big ? 1 : 2);
    EXPECT_EQ(info.width, kW);
    EXPECT_EQ(info.height, kH);
    EXPECT_EQ(info.bitsIn, c.bits); // RGB: three values stored at an offset
    EXPECT_EQ(info.samplesPerPixel, c.spp);
    EXPECT_EQ(info.resolution, 300);
    EXPECT_EQ(info.iccLength, c.icc ? 300 : 0);
    EXPECT_EQ(info.tiff.rowsPerStrip, c.rowsPerStrip > 0 ? c.rowsPerStrip : kH);
    EXPECT_EQ(info.tiff.planarConfig, 1);
    EXPECT_EQ(info.orientation, c.orientation);
    EXPECT_EQ(info.tiff.compression, 1);

    // The strip offsets: the only strip's offset, or the offset of the offset array.
    const auto offsets = libtiff_strip_field(file, TIFFTAG_STRIPOFFSETS);
    // Array entries are stored in the file's byte order, so the order found in the header has to
    // be handed on with the offset.
    const int order = c.big ? kTiffBigEndian : kTiffLittleEndian;
    std::vector<int32_t> listed(offsets.size());
    // An assertion rather than an expectation, because the row reader further down takes its strip
    // positions from this list.
    ASSERT_EQ(read_tiff_long_array(file.c_str(), static_cast<int32_t>(offsets.size()), info.tiff.stripOffsets,
                                   listed.data(), order),
              static_cast<int>(offsets.size()));
    for (size_t i = 0; i < offsets.size(); ++i)
        EXPECT_EQ(static_cast<uint64_t>(listed[i]), offsets[i]) << "strip " << i;

    // The profile comes back byte for byte; a buffer too small gets nothing.
    if (c.icc) {
        // One byte more than the profile needs, so the result must be the profile's length and not
        // the buffer's.
        Bytes buf(301, 0xEE);
        ASSERT_EQ(read_tiff_icc_profile(file.c_str(), buf.data(), buf.size()), 300);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 300, fake_icc(300).begin()));
        // One byte too few. The first profile byte is 3, so finding 0xEE still there shows that no
        // partial copy was made.
        Bytes small(299, 0xEE);
        EXPECT_EQ(read_tiff_icc_profile(file.c_str(), small.data(), small.size()), -1);
        EXPECT_EQ(small[0], 0xEE);
    } else {
        // A file without a profile gives 0, which a caller can tell from the -1 of a buffer that
        // is too small.
        Bytes buf(16);
        EXPECT_EQ(read_tiff_icc_profile(file.c_str(), buf.data(), buf.size()), 0);
    }

    // Raw strip rows from row 2 on, across strip boundaries, in the
    // machine's byte order.
    if (c.bits == 16 || c.bits == 8) {
        // Rows 2 to 5. With 2 rows a strip they fill strips 1 and 2 exactly; with 3 they begin at
        // the last row of strip 0 and go on through strip 1; with a single strip they begin inside
        // it.
        const int first = 2;
        const int count = 4;
        const size_t rowSamples = static_cast<size_t>(kW) * c.spp;
        std::vector<uint16_t> out16(count * rowSamples);
        std::vector<uint8_t> out8(count * rowSamples);
        void* out = c.bits == 8 ? static_cast<void*>(out8.data()) : static_cast<void*>(out16.data());
        ASSERT_EQ(read_tiff_rows(file.c_str(), 1, first, kW, count, c.spp, c.bits, info.tiff.rowsPerStrip, kH,
                                 listed.data(), c.big ? 1 : 2, out),
                  count);
        for (size_t i = 0; i < count * rowSamples; ++i) {
            // The output starts at the first requested row, so its sample 0 is image sample first
            // * rowSamples. For 8-bit RGB that is sample 30, with the value (30 * 37 + 11) & 255 =
            // 97.
            const uint32_t expect = sample_value(c.bits, first * rowSamples + i);
            const uint32_t got = c.bits == 8 ? out8[i] : out16[i];
            ASSERT_EQ(got, expect) << "sample " << i;
        }
    }
}

// The sample counts also vary where BitsPerSample is stored: one or two shorts fit in the four
// bytes of the directory entry, while three or four lie at an offset.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffInfoTest,
    ::testing::Values(TiffCase{"MM_rgb8_one_strip_icc", true, 8, 3, 0, true, 1},
                      TiffCase{"II_rgb8_one_strip_icc", false, 8, 3, 0, true, 6},
                      TiffCase{"MM_rgb16_strips", true, 16, 3, 2, false, 8},
                      TiffCase{"II_rgb16_strips_icc", false, 16, 3, 3, true, 1},
                      TiffCase{"MM_rgba16_alpha", true, 16, 4, 0, true, 3},
                      TiffCase{"II_rgba8_strips", false, 8, 4, 2, false, 1},
                      TiffCase{"II_grey8_strips", false, 8, 1, 3, false, 1},
                      TiffCase{"MM_grey_alpha8", true, 8, 2, 0, false, 5}),
    [](const ::testing::TestParamInfo<TiffCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Hand-built directory chains

struct Entry {
    uint16_t tag;
    uint16_t type; // 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED
    // Held as 32 bits whatever the type; build_tiff narrows them to the width of the type when it
    // writes them.
    std::vector<uint32_t> values; // RATIONAL: numerator, denominator pairs
};

// IFDs one after another, each followed by its out-of-line values.
// lastLinksTo >= 0 makes the last IFD point back to that one.
Bytes build_tiff(bool big, const std::vector<std::vector<Entry>>& ifds, int lastLinksTo = -1)
{
    ByteWriter w{big, {}};
    w.text(big ? "MM" : "II");
    w.u16(42);
    // The first directory follows the header directly: 2 bytes of order mark, 2 of version and 4
    // for this offset make 8.
    w.u32(8);
    // Positions are noted during layout and the links patched afterwards, since where the next
    // directory starts is not known until the values of this one are placed.
    std::vector<size_t> ifdPos;
    std::vector<size_t> linkPos;
    for (const auto& ifd : ifds) {
        ifdPos.push_back(w.b.size());
        // Out-of-line values begin after the 2-byte entry count, 12 bytes an entry and the 4-byte
        // link. A directory of six entries at offset 8 has them from 8 + 2 + 72 + 4 = 86.
        const size_t dataStart = w.b.size() + 2 + 12 * ifd.size() + 4;
        ByteWriter extra{big, {}};
        w.u16(static_cast<uint32_t>(ifd.size()));
        for (const Entry& e : ifd) {
            ByteWriter vals{big, {}};
            for (uint32_t v : e.values) {
                if (e.type == 3)
                    vals.u16(v);
                else if (e.type == 7)
                    vals.u8(v);
                else
                    vals.u32(v);
            }
            // A RATIONAL is a pair of numbers counted as one value, so {72, 0} has count 1.
            const uint32_t count = static_cast<uint32_t>(e.type == 5 ? e.values.size() / 2 : e.values.size());
            w.u16(e.tag);
            w.u16(e.type);
            w.u32(count);
            // Values of up to four bytes sit in the entry itself, at its front and padded behind.
            // The SHORT 480 in a big-endian file is thus 01 E0 00 00, not 00 00 01 E0.
            if (vals.b.size() <= 4 && e.type != 5) {
                vals.b.resize(4, 0);
                w.bytes(vals.b);
            } else {
                w.u32(static_cast<uint32_t>(dataStart + extra.b.size()));
                extra.bytes(vals.b);
                // Keeps the next value at an even offset, as TIFF asks; dataStart is even already.
                if (extra.b.size() % 2)
                    extra.u8(0);
            }
        }
        // A link of 0 ends the chain. The last directory keeps it unless lastLinksTo is given.
        linkPos.push_back(w.b.size());
        w.u32(0);
        w.bytes(extra.b);
    }
    for (size_t i = 0; i + 1 < ifds.size(); ++i)
        w.put_u32_at(linkPos[i], static_cast<uint32_t>(ifdPos[i + 1]));
    // Needs at least one directory, and lastLinksTo must be the index of one that was built.
    if (lastLinksTo >= 0)
        w.put_u32_at(linkPos.back(), static_cast<uint32_t>(ifdPos[static_cast<size_t>(lastLinksTo)]));
    return w.b;
}

class TiffChainTest : public readertest::TempDirTest {};

TEST_F(TiffChainTest, LaterDirectoriesFillOnlySlotsStillOpen)
{
    for (bool big : {true, false}) {
        SCOPED_TRACE(big ? "MM" : "II");
        std::vector<uint32_t> icc(40);
        // The values run from 200 down to 161, so each fits in a byte and a shifted copy would
        // differ.
        for (size_t i = 0; i < icc.size(); ++i)
            icc[i] = static_cast<uint32_t>(200 - i);
        const Bytes file = build_tiff(
            big, {{{256, 4, {640}},
                   {257, 3, {480}},
                   {258, 3, {8, 8}},        // grey + alpha: two shorts kept inline
                   {274, 3, {0}},           // orientation 0 leaves the orientation open
                   {282, 5, {72, 0}},       // 72/0 leaves the resolution open
                   {339, 3, {3}}},          // one SampleFormat kept inline
                  {{256, 4, {160}},         // a thumbnail: does not override
                   {274, 3, {6}},
                   {282, 5, {300, 1}},
                   {34675, 7, icc}}});
        const std::string p = path("chain.tif");
        readertest::write_file(p, file);
        ImageDims info{};
        ASSERT_EQ(read_tiff_info(p.c_str(), &info), big ? 1 : 2);
        EXPECT_EQ(info.width, 640);
        EXPECT_EQ(info.height, 480);
        // Two shorts of 8 fill the entry's four bytes, and the first one is reported. Taking those
        // bytes for an offset or a single LONG would give 0x00080008.
        EXPECT_EQ(info.bitsIn, 8);
        // In the big-endian file the entry holds 00 03 00 00, so a reader that took it as a LONG
        // would get 196608.
        EXPECT_EQ(info.tiff.sampleFormat, 3);
        EXPECT_EQ(info.orientation, 6);
        EXPECT_EQ(info.resolution, 300);
        EXPECT_EQ(info.iccLength, 40);
        Bytes buf(40);
        ASSERT_EQ(read_tiff_icc_profile(p.c_str(), buf.data(), buf.size()), 40);
        for (size_t i = 0; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], icc[i]);
    }
}

TEST_F(TiffChainTest, CyclicChainsEnd)
{
    const std::string p = path("cycle.tif");
    // A directory pointing at itself, and two pointing at each other.
    for (int back : {0, 1}) {
        std::vector<std::vector<Entry>> ifds = {{{256, 4, {10}}}};
        if (back == 1)
            ifds.push_back({{257, 4, {20}}});
        // Linking the last directory to index 0 makes a self-loop when there is one directory and
        // a loop of two otherwise.
        readertest::write_file(p, build_tiff(false, ifds, 0));
        ImageDims info{};
        EXPECT_EQ(read_tiff_info(p.c_str(), &info), 2);
        EXPECT_EQ(info.width, 10);
        // The height stands in the second directory alone, so 20 shows that the walk went through
        // the whole loop before it stopped.
        EXPECT_EQ(info.height, back == 1 ? 20 : 0);
        Bytes buf(8);
        // The profile search follows the same links, so it has to end on a loop too.
        EXPECT_EQ(read_tiff_icc_profile(p.c_str(), buf.data(), buf.size()), 0);
    }
}

TEST_F(TiffChainTest, HeaderErrorsAndTruncation)
{
    const std::string p = path("bad.tif");
    ImageDims info{};
    Bytes buf(8);
    // A file that cannot be opened gives -1 from both functions.
    EXPECT_EQ(read_tiff_info(path("missing.tif").c_str(), &info), -1);
    EXPECT_EQ(read_tiff_icc_profile(path("missing.tif").c_str(), buf.data(), buf.size()), -1);

    readertest::write_file(p, Bytes{'X', 'X', 0, 42, 0, 0, 0, 8});
    // An unknown order mark is -2 for the description, yet the profile function just reports that
    // there is no profile.
    EXPECT_EQ(read_tiff_info(p.c_str(), &info), -2);
    EXPECT_EQ(read_tiff_icc_profile(p.c_str(), buf.data(), buf.size()), 0);

    // A valid order mark with version 43 in place of 42, which both functions refuse with -3.
    readertest::write_file(p, Bytes{'M', 'M', 0, 43, 0, 0, 0, 8});
    EXPECT_EQ(read_tiff_info(p.c_str(), &info), -3);
    EXPECT_EQ(read_tiff_icc_profile(p.c_str(), buf.data(), buf.size()), -3);

    // Cut inside the first directory: not an error, the walk just ends.
    Bytes good = build_tiff(true, {{{256, 4, {33}}, {257, 4, {44}}, {277, 3, {3}}}});
    // Keeps the header, the entry count, the whole width entry and 5 bytes of the height entry, 27
    // bytes in all. The width is therefore read and the height stays 0.
    good.resize(8 + 2 + 12 + 5);
    readertest::write_file(p, good);
    // Cleared so that a value left by an earlier read cannot pass for one found in this file.
    info = ImageDims{};
    EXPECT_EQ(read_tiff_info(p.c_str(), &info), 1);
    EXPECT_EQ(info.width, 33);
    EXPECT_EQ(info.height, 0);

    // A profile announced beyond the end of the file is not reported, so no
    // caller allocates a buffer for it.
    Bytes lying = build_tiff(false, {{{256, 4, {1}}, {34675, 7, std::vector<uint32_t>(64, 1)}}});
    // The 64 profile bytes are the last thing in the file, at offset 38. Cutting 10 leaves 92
    // bytes where the profile would need 102.
    lying.resize(lying.size() - 10);
    readertest::write_file(p, lying);
    info = ImageDims{};
    EXPECT_EQ(read_tiff_info(p.c_str(), &info), 2);
    EXPECT_EQ(info.iccLength, 0);
    // The result is 0 and not the -1 of a small buffer, although 8 bytes could not hold the 64
    // announced: the profile counts as absent.
    EXPECT_EQ(read_tiff_icc_profile(p.c_str(), buf.data(), buf.size()), 0);
}

// ---------------------------------------------------------------------------
// Floating-point samples

TEST(TiffFloat, DecodersKeepHalfScaleAndRejectNonFinite)
{
    const unsigned char one[4] = {0x3F, 0x80, 0, 0};      // 1.0f
    const unsigned char minus2[4] = {0xC0, 0, 0, 0};      // -2.0f
    const unsigned char inf[4] = {0x7F, 0x80, 0, 0};
    const unsigned char nan[4] = {0x7F, 0xC0, 0, 0};
    const unsigned char zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(decode_be_float32(one), 0.5f);
    // The sign survives decoding; negatives become 0 later, when pixels are turned into RGBE.
    EXPECT_EQ(decode_be_float32(minus2), -1.0f);
    EXPECT_EQ(decode_be_float32(inf), 0.0f);
    EXPECT_EQ(decode_be_float32(nan), 0.0f);
    EXPECT_EQ(decode_be_float32(zero), 0.0f);

    EXPECT_EQ(half_to_float(0x3C00), 1.0f);
    EXPECT_EQ(half_to_float(0xC000), -2.0f);
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24)); // smallest subnormal
    // The largest subnormal, next to the smallest above: without an implied leading 1 the value is
    // the fraction times 2^-24.
    EXPECT_EQ(half_to_float(0x03FF), 1023.0f * std::ldexp(1.0f, -24));
    // The largest finite half: 2047 * 2^5 = 65504.
    EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
    // Unlike decode_be_float32, this function passes infinity and NaN through, so code that uses
    // it has to filter them itself.
    EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
    EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
}

struct FloatCase {
    const char* name;
    bool big;
    int bits; // 16 half, 32 float
    int spp;  // 3, or 4 with alpha
};
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

class TiffFloatFile : public readertest::TempDirTest, public ::testing::WithParamInterface<FloatCase> {};

// Covers just the values the test image uses, each exact as a half. Anything not listed becomes 0,
// so a new pixel value needs a line here as well.
uint16_t to_half(float v)
{
    if (std::isnan(v))
        return 0x7E00;
    if (std::isinf(v))
        return 0x7C00;
    if (v == 1.0f) return 0x3C00;
    if (v == 0.5f) return 0x3800;
    if (v == 0.25f) return 0x3400;
    if (v == 2.0f) return 0x4000;
    if (v == -1.0f) return 0xBC00;
    if (v == 3.0f) return 0x4200;
    return 0;
}

TEST_P(TiffFloatFile, EncodesPixelsAsRgbeRows)
{
    const FloatCase& c = GetParam();
    constexpr int w = 3;
    constexpr int h = 2;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first row mixes ordinary colour, NaN beside a negative, and infinity; the second is
    // uniform, which makes its share of the mean easy to check.
    const float rgb[h][w][3] = {{{1.0f, 0.5f, 0.25f}, {nan, 2.0f, -1.0f}, {inf, 0.0f, 0.0f}},
                                {{3.0f, 3.0f, 3.0f}, {3.0f, 3.0f, 3.0f}, {3.0f, 3.0f, 3.0f}}};
    const std::string file = path("float.tif");
    TIFF* t = TIFFOpen(file.c_str(), c.big ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1); // two strips: the offset array is followed
    if (c.spp == 4) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    for (int y = 0; y < h; ++y) {
        std::vector<float> f32;
        std::vector<uint16_t> f16;
        for (int x = 0; x < w; ++x) {
            for (int s = 0; s < 3; ++s) {
                f32.push_back(rgb[y][x][s]);
                f16.push_back(to_half(rgb[y][x][s]));
            }
            if (c.spp == 4) {
                f32.push_back(7.0f); // alpha, never read as colour
                f16.push_back(0x4700);
            }
        }
        void* row = c.bits == 32 ? static_cast<void*>(f32.data()) : static_cast<void*>(f16.data());
        ASSERT_EQ(TIFFWriteScanline(t, row, static_cast<uint32_t>(y), 0), 1);
    }
    TIFFClose(t);

    ImageDims info{};
    // The pixel reader below works from this description, so it has to be filled first.
    ASSERT_EQ(read_tiff_info(file.c_str(), &info), c.big ? 1 : 2);
    // The filler 0xCD equals none of the expected bytes, so a byte left unwritten would fail the
    // comparison.
    std::vector<uint8_t> out(4 * w * h, 0xCD);
    float lo = 0;
    float hi = 0;
    float mean = 0;
    ASSERT_EQ(read_float_tiff_to_rgbe(file.c_str(), &info, &lo, &hi, &mean, out.data()), 1);

    // Expected bytes worked out by hand: 32-bit samples decode at half their
    // IEEE value, half floats at their value; NaN, infinity and negatives
    // count as 0.
    const int e = c.bits == 32 ? 0 : 1; // exponent shift of the half-float files
    // RGBE stores a mantissa times 256 and an exponent plus 128. The 32-bit 3.0 decodes to 1.5 =
    // 0.75 * 2^1, giving 192 and 129; as a half it stays 3.0 = 0.75 * 2^2, giving 192 and 130.
    // Black is four zeros.
    const uint8_t expect[h][w][4] = {
        {{128, 64, 32, static_cast<uint8_t>(128 + e)}, {0, 128, 0, static_cast<uint8_t>(129 + e)}, {0, 0, 0, 0}},
        {{192, 192, 192, static_cast<uint8_t>(129 + e)},
         {192, 192, 192, static_cast<uint8_t>(129 + e)},
         {192, 192, 192, static_cast<uint8_t>(129 + e)}}};
    // A row is stored as four runs of w bytes, red, green, blue and then exponent, not pixel by
    // pixel. The exponent of pixel 0 in row 1 is at 12 + 3 * 3 + 0 = 21.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int p = 0; p < 4; ++p)
                EXPECT_EQ(out[static_cast<size_t>(y * 4 * w + p * w + x)], expect[y][x][p])
                    << "pixel " << x << "," << y << " plane " << p;
    // Luminances of the 32-bit file: 0.3125, 0.6, 0 and three of 1.5; the
    // half-float file's are twice those.
    const double scale = c.bits == 32 ? 1.0 : 2.0;
    // The black pixel is left out of the minimum, which would otherwise be 0, but counts in the
    // mean, whose sum is divided by all 6 pixels. The results are luminance times 256: 80, 384 and
    // about 230.9 for the 32-bit files.
    EXPECT_NEAR(lo, 256 * scale * 0.3125, 1e-3);
    EXPECT_NEAR(hi, 256 * scale * 1.5, 1e-3);
    EXPECT_NEAR(mean, 256 * scale * (0.3125 + 0.6 + 0 + 4.5) / 6, 1e-2);
}

INSTANTIATE_TEST_SUITE_P(Files, TiffFloatFile,
                         ::testing::Values(FloatCase{"MM_float32", true, 32, 3},
                                           FloatCase{"II_float32_alpha", false, 32, 4},
                                           FloatCase{"MM_half_alpha", true, 16, 4},
                                           FloatCase{"II_half", false, 16, 3}),
                         [](const ::testing::TestParamInfo<FloatCase>& i) { return std::string(i.param.name); });

TEST(TiffFloat, FloatPixelsInMemory)
{
    // The fourth sample of each pixel is 9.0, far above the colours, so using it by mistake would
    // change the bytes and the luminances.
    const float px[2 * 4] = {1.0f, 0.5f, 0.25f, 9.0f, 0.0f, 0.0f, 0.0f, 9.0f};
    std::vector<uint8_t> out(4 * 2, 0xCD);
    float lo = 0;
    float hi = 0;
    float mean = 0;
    ASSERT_EQ(float_pixels_to_rgbe_rows(2, 1, 4, &lo, &hi, &mean, px, out.data()), 1);
    // Memory pixels are not halved: 1.0 = 0.5 * 2^1 gives 128 with exponent 129. The bytes are the
    // red, green, blue and exponent runs, two pixels each.
    EXPECT_EQ(out, (std::vector<uint8_t>{128, 0, 64, 0, 32, 0, 129, 0}));
    EXPECT_NEAR(hi, 256 * 0.625, 1e-4);
    // Minimum and maximum agree because the second pixel is black and does not count as a minimum;
    // the mean below does include it and is half as large.
    EXPECT_NEAR(lo, 256 * 0.625, 1e-4);
    EXPECT_NEAR(mean, 256 * 0.3125, 1e-4);
    // A width of 0 returns 0, and the range is still overwritten with a very high minimum and a
    // maximum of 0, so the return value has to be checked before the range is used.
    EXPECT_EQ(float_pixels_to_rgbe_rows(0, 1, 3, &lo, &hi, &mean, px, out.data()), 0);
    EXPECT_EQ(lo, 2.56e10f);
    EXPECT_EQ(hi, 0.0f);
}

TEST(TiffShooting, RecordBecomesRationals)
{
    PhotoMetadata md{};
    md.exposure_time = 0.004f;
    md.f_number = 2.8f;
    md.focal_length = 50.0f;
    md.iso = 400;
    md.focal_length_35mm = 75;
    std::strcpy(md.model, "Camera X");
    std::strcpy(md.capture_time, "2024:01:02 03:04:05");
    ExifRecord exif{};
    ASSERT_EQ(shooting_record_to_exif_record(&md, &exif), 1);
    EXPECT_EQ(exif.words[0], 100000);
    // The exposure time is a fraction with a fixed numerator: 100000 / 0.004f is about 24999998.8,
    // since the float lies just above 0.004, and the decimals are dropped.
    EXPECT_EQ(exif.words[1], 24999998);
    // 2.8f lies just below 2.8, so times 100000 it is about 279999.995 and is cut to 279999.
    // Multiplying in float precision would round to 280000 and change this result.
    EXPECT_EQ(exif.words[2], 279999);
    EXPECT_EQ(exif.words[3], 100000);
    EXPECT_EQ(exif.words[10], 5000000);
    EXPECT_EQ(exif.words[13], 0); // focal-plane resolution 0 leaves the words
    EXPECT_EQ(exif.words[5], 400);
    EXPECT_EQ(exif.words[12], 75);
    EXPECT_STREQ(exif.model(), "Camera X");
    // Takes exactly the 19 characters of the timestamp, so the comparison does not depend on a
    // terminator after them.
    EXPECT_EQ(std::string(exif.capture_time(), 19), "2024:01:02 03:04:05");
}

// ---------------------------------------------------------------------------
// Hostile input

class TiffHostile : public readertest::TempDirTest {};

TEST_F(TiffHostile, DamagedFilesNeverCrash)
{
    const std::string good = path("good.tif");
    write_libtiff(good, TiffCase{"MM_rgb16", true, 16, 3, 2, true, 1});
    // Also a float file, read through to the pixels.
    const Bytes chain = build_tiff(false, {{{256, 4, {4}},
                                            {257, 4, {3}},
                                            {258, 3, {32}},
                                            {277, 3, {3}},
                                            {273, 4, {200}},
                                            {339, 3, {3}},
                                            {34675, 7, std::vector<uint32_t>(16, 9)}}});
    Bytes floatFile = chain;
    // Pixels start at 200, the strip offset given above, and take 4 * 3 pixels * 4 bytes * 3
    // samples = 144 bytes. The directory and profile end before 200, and the filler 0x3F makes
    // every sample a finite float.
    floatFile.resize(200 + 4 * 3 * 4 * 3, 0x3F);
    const std::string p = path("bad.tif");
    for (const Bytes& fixture : {readertest::read_file(good), floatFile}) {
        readertest::for_each_damaged_copy(fixture, [&](const Bytes& bad) {
            readertest::write_file(p, bad);
            ImageDims info{};
            const int rc = read_tiff_info(p.c_str(), &info);
            // -1 is not accepted: it stands for a file that cannot be opened, and this one was
            // just written.
            EXPECT_TRUE(rc == 1 || rc == 2 || rc == -2 || rc == -3) << rc;
            Bytes icc(4096);
            const int n = read_tiff_icc_profile(p.c_str(), icc.data(), icc.size());
            EXPECT_GE(n, -3);
            // A reported length can never exceed the damaged file itself, however large the count
            // in its directory.
            EXPECT_LE(n, static_cast<int>(bad.size()));
            // Damage can turn the dimensions into huge numbers. The product is taken in 64 bits so
            // that it cannot overflow, and the limit of 2^20 pixels keeps the output buffer at 4
            // MiB or less.
            if (rc > 0 && info.width > 0 && info.height > 0 &&
                static_cast<int64_t>(info.width) * info.height <= (1 << 20)) {
                std::vector<uint8_t> out(4 * static_cast<size_t>(info.width) * info.height);
                float lo = 0;
                float hi = 0;
                float mean = 0;
                const int r = read_float_tiff_to_rgbe(p.c_str(), &info, &lo, &hi, &mean, out.data());
                // Success and refusal are both acceptable for a damaged file; the point is that
                // the call returns, with no code below -4.
                EXPECT_GE(r, -4);
            }
        });
    }
}

} // namespace

// The DNG layer: LinearRaw DNGs written by our own TIFF writer and, with
// deflate compression and floating-point samples, by libtiff in the test; each
// is described, routed to this layer by develop_raw and returns its pixels
// through the output curve. DNGs whose strips cannot hold the size they
// declare (strips that share their bytes) are refused by this layer and by
// LibRaw's identification alike, while a flat field compressed near
// Deflate's limit is still read.
#include "imageio/imageio.h"

#include "imageio/metadata_test_util.h"
#include "imageio/raw/develop_rows_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

using namespace tv;

namespace fs = std::filesystem;

namespace {

constexpr int kW = 40, kH = 24;

// A description of a kW x kH image, as dng_convert's callers pass it.
RawInfo sized_info()
{
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    info.words[0] = info.words[4] = kW;
    info.words[1] = info.words[5] = kH;
    return info;
}

// A smooth 16-bit test image: each channel its own ramp.
std::vector<uint16_t> ramp()
{
    std::vector<uint16_t> px(size_t(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint16_t* p = &px[(size_t(y) * kW + size_t(x)) * 3];
            p[0] = uint16_t(1000 + x * 1500);
            p[1] = uint16_t(2000 + y * 2500);
            p[2] = uint16_t(30000 + (x - y) * 300);
        }
    return px;
}

class DngLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir()) / ("dng_lib_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A LinearRaw DNG of width x height opened by libtiff for writing, with
    // bits 16 (integer), 16 or 32 (float), deflate or none, its strips or
    // tiles still to be chosen; null when it cannot be created.
    static TIFF* open_linear(const fs::path& p, uint32_t width, uint32_t height, int bits, bool is_float, bool deflate)
    {
        TIFF* t = TIFFOpen(p.c_str(), "w");
        EXPECT_TRUE(t);
        if (!t)
            return nullptr;
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
        const uint8_t version[4] = {1, 4, 0, 0};
        TIFFSetField(t, TIFFTAG_DNGVERSION, version);
        return t;
    }

    // Writes a LinearRaw DNG of kW x kH with libtiff (as open_linear),
    // ColorMatrix1 = XYZ -> linear sRGB; in strips of 8 rows, or in square
    // tiles of side `tile`.
    fs::path write_libtiff(const char* name, int bits, bool is_float, bool deflate, const std::vector<uint16_t>& px,
                           int tile = 0)
    {
        const fs::path p = dir_ / name;
        TIFF* t = open_linear(p, kW, kH, bits, is_float, deflate);
        if (!t)
            return p;
        if (tile) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
            TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
        }
        TIFFSetField(t, TIFFTAG_MAKE, "Test");
        TIFFSetField(t, TIFFTAG_MODEL, "Linear");
        // XYZ -> linear sRGB (the inverse of the sRGB primaries' matrix).
        const float cm[9] = {3.240479f, -1.53715f, -0.498535f, -0.969256f, 1.875991f,
                             0.041556f, 0.055648f, -0.204043f, 1.057311f};
        TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, cm);
        std::vector<uint8_t> row(size_t(kW) * 3 * size_t(bits / 8));
        std::vector<uint8_t> whole;
        for (int y = 0; y < kH; ++y) {
            for (int i = 0; i < kW * 3; ++i) {
                const uint16_t v = px[size_t(y) * kW * 3 + size_t(i)];
                if (!is_float) {
                    std::memcpy(&row[size_t(i) * 2], &v, 2);
                } else {
                    const float f = float(v) / 65535.f;
                    if (bits == 32) {
                        std::memcpy(&row[size_t(i) * 4], &f, 4);
                    } else {
                        // float -> half for values in [2^-14, 1]
                        uint32_t b;
                        std::memcpy(&b, &f, 4);
                        const int e = int((b >> 23) & 0xFF) - 127 + 15;
                        const uint16_t h = f <= 0.f ? 0 : uint16_t((e << 10) | ((b >> 13) & 0x3FF));
                        std::memcpy(&row[size_t(i) * 2], &h, 2);
                    }
                }
            }
            if (tile)
                whole.insert(whole.end(), row.begin(), row.end());
            else
                EXPECT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
        }
        if (tile) {
            // The edge tiles padded with zeros.
            const size_t px_bytes = 3 * size_t(bits / 8);
            std::vector<uint8_t> block(size_t(tile) * size_t(tile) * px_bytes);
            for (int y0 = 0; y0 < kH; y0 += tile)
                for (int x0 = 0; x0 < kW; x0 += tile) {
                    std::fill(block.begin(), block.end(), 0);
                    for (int r = 0; r < tile && y0 + r < kH; ++r)
                        for (int x = 0; x < tile && x0 + x < kW; ++x)
                            std::memcpy(&block[(size_t(r) * size_t(tile) + size_t(x)) * px_bytes],
                                        &whole[(size_t(y0 + r) * kW + size_t(x0 + x)) * px_bytes], px_bytes);
                    EXPECT_GT(TIFFWriteEncodedTile(t, TIFFComputeTile(t, uint32_t(x0), uint32_t(y0), 0, 0),
                                                   block.data(), tmsize_t(block.size())),
                              0);
                }
        }
        TIFFClose(t);
        return p;
    }

    // Describes and develops path (linear curve, given output space); checks
    // the result against the input within tol (16-bit units).
    void expect_round_trip(const fs::path& p, int output_color, const std::vector<uint16_t>& px, int tol,
                           int expected_bits = 16)
    {
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        const int bits = getRawInfo(p.c_str(), nullptr, &info);
        ASSERT_TRUE(bits == 16 || bits == expected_bits) << p;
        EXPECT_EQ(info.words[RawInfo::kDevelopmentHint], 0) << "a LinearRaw DNG never goes to LibRaw";
        EXPECT_EQ(info.words[0], kW);
        EXPECT_EQ(info.words[1], kH);
        std::vector<uint16_t> out(size_t(kW) * kH * 4, 0);
        const RawConversionOptions opt{1, output_color, 0, 0};
        ASSERT_EQ(develop_raw(1, p.c_str(), &opt, &info, 0, 0, out.data()), kH);
        int worst = 0;
        for (size_t i = 0; i < size_t(kW) * kH * 3; ++i)
            worst = std::max(worst, std::abs(int(out[i]) - int(px[i])));
        EXPECT_LE(worst, tol) << p;
    }
    fs::path dir_;
};

TEST_F(DngLayer, LinearDngFromOurWriter)
{
    const auto px = ramp();
    ImageDims fi{};
    fi.width = kW;
    fi.height = kH;
    fi.samplesPerPixel = 3;
    fi.bitsOut = 16;
    fi.tiff.linearDng = 1; // linear DNG
    const fs::path p = dir_ / "ours.dng";
    ASSERT_EQ(write_tiff(reinterpret_cast<const uint8_t*>(px.data()), &fi, kW * 6, nullptr, nullptr, nullptr, 0,
                         nullptr, 0, nullptr, 0, nullptr, p.c_str()),
              kH);
    EXPECT_EQ(dng_probe(p.c_str()), 1);
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(get_dng_info(p.c_str(), nullptr, &info), 16);
    EXPECT_EQ(info.words[RawInfo::kSensorWidth], kW);
    // The writer's matrix is XYZ -> Adobe RGB in thousandths: Adobe out is
    // the identity up to that rounding (0.3 % of full scale).
    expect_round_trip(p, 1, px, 200);

    // Through the BT.709 curve: every sample is the curve of the linear one.
    std::vector<uint16_t> curve(65536), out(size_t(kW) * kH * 4), lin(size_t(kW) * kH * 4);
    raw_gamma_lut(curve.data(), 0);
    RawInfo a, b;
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    ASSERT_EQ(getRawInfo(p.c_str(), nullptr, &a), 16);
    b = a;
    const RawConversionOptions gamma{0, 1, 0, 0}, linear{1, 1, 0, 0};
    ASSERT_EQ(develop_raw(1, p.c_str(), &gamma, &a, 0, 0, out.data()), kH);
    ASSERT_EQ(develop_raw(1, p.c_str(), &linear, &b, 0, 0, lin.data()), kH);
    for (size_t i = 0; i < size_t(kW) * kH * 3; ++i)
        ASSERT_EQ(out[i], curve[lin[i]]) << i;
}

TEST_F(DngLayer, DeflateAndFloatDngs)
{
    const auto px = ramp();
    expect_round_trip(write_libtiff("deflate16.dng", 16, false, true, px), 0, px, 40);
    expect_round_trip(write_libtiff("plain16.dng", 16, false, false, px), 0, px, 40);
    expect_round_trip(write_libtiff("float32.dng", 32, true, true, px), 0, px, 40, 32);
    expect_round_trip(write_libtiff("tiled16.dng", 16, false, true, px, 16), 0, px, 40);
    expect_round_trip(write_libtiff("tiledf32.dng", 32, true, true, px, 16), 0, px, 40, 32);
    // Half floats keep 11 significant bits: 1/2048 of the value.
    expect_round_trip(write_libtiff("float16.dng", 16, true, false, px), 0, px, 40, 32);
    EXPECT_EQ(dng_probe((dir_ / "float32.dng").c_str()), 2);
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(get_dng_info((dir_ / "float32.dng").c_str(), nullptr, &info), 32);
}

TEST_F(DngLayer, DamagedAndForeignFiles)
{
    const auto px = ramp();
    const fs::path p = write_libtiff("cut.dng", 16, false, true, px);
    fs::resize_file(p, fs::file_size(p) - 200);
    RawInfo info = sized_info();
    std::vector<uint16_t> out(size_t(kW) * kH * 4, 0);
    const RawConversionOptions opt{0, 0, 0, 0};
    EXPECT_LT(dng_convert(p.c_str(), &opt, &info, 0, 0, 1, out.data()), 0);
    EXPECT_EQ(dng_convert((dir_ / "missing.dng").c_str(), &opt, &info, 0, 0, 1, out.data()), -1);
    EXPECT_EQ(get_dng_info((dir_ / "missing.dng").c_str(), nullptr, &info), -1);
}

// A tile's sides come from the file. One tile may cover the whole image, and
// a small image may sit in a tile of the usual few hundred pixels; a tile of
// gigabytes over a 20 x 18 image is refused as a damaged layout before its
// buffer is asked for. (Found by fuzzing: the buffer was allocated first.)
// The file cannot hold the tile's data either, so it is not even described.
TEST_F(DngLayer, TilesLargerThanAnyImageNeedsAreRefused)
{
    const auto px = ramp();
    expect_round_trip(write_libtiff("tile48.dng", 16, false, true, px, 48), 0, px, 40);
    expect_round_trip(write_libtiff("tile1024.dng", 32, true, false, px, 1024), 0, px, 40, 32);

    // 176 bytes: 20 x 18, three 16-bit samples, uncompressed, one tile of
    // 65520 x 65520 pixels (25.7 GB) whose data would start at byte 8.
    static const uint8_t kHugeTile[] = {
        0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x0d, 0x00, 0xfe, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
        0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03, 0x00, 0x03,
        0x00, 0x00, 0x00, 0xaa, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4c, 0x88, 0x00, 0x00, 0x15, 0x01, 0x03,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x1c, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x42, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xf0, 0xff, 0x00, 0x00, 0x43,
        0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xf0, 0xff, 0x00, 0x00, 0x44, 0x01, 0x04, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x45, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
        0x00, 0x12, 0xc6, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x10, 0x00, 0x10, 0x00, 0x10, 0x00,
    };
    const fs::path p = dir_ / "huge_tile.dng";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(kHugeTile), sizeof kHugeTile);
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(get_dng_info(p.c_str(), nullptr, &info), -3) << "the tile's 25.7 GB cannot come from 16 bytes";
    std::vector<uint16_t> out(size_t(20) * 18 * 4, 0x5A5A);
    const RawConversionOptions opt{1, 0, 0, 0};
    EXPECT_EQ(dng_convert(p.c_str(), &opt, &info, 0, 0, 1, out.data()), -2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0x5A5A; }));
}

// Everything the DNG layer answers for a file: probe, description and
// developments with both curves and strides, as bytes.
std::vector<int32_t> dng_answers(const fs::path& p)
{
    std::vector<int32_t> all;
    all.push_back(dng_probe(p.c_str()));
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    RawColorInfo color{};
    all.push_back(get_dng_info(p.c_str(), &color, &info));
    all.insert(all.end(), info.words, info.words + 72);
    for (int v = 0; v < 4; ++v) {
        RawInfo i2 = sized_info();
        std::vector<uint16_t> out(size_t(kW) * kH * 4, 0x5A5A);
        const RawConversionOptions opt{v & 1, v / 2, 0, 0};
        all.push_back(dng_convert(p.c_str(), &opt, &i2, (v & 2) ? -4 : 0, v & 1, 1, out.data()));
        all.insert(all.end(), i2.words, i2.words + 72);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// Adds `extra` to the byte count of the last strip (little-endian files, as
// libtiff writes them here): the counts are rewritten as LONGs appended to
// the file, so that any count fits.
void lengthen_last_strip(const fs::path& p, uint32_t extra)
{
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    auto u16 = [&](std::streamoff at) {
        uint8_t b[2] = {};
        f.seekg(at);
        f.read(reinterpret_cast<char*>(b), 2);
        return uint32_t(b[0] | b[1] << 8);
    };
    auto u32 = [&](std::streamoff at) { return u16(at) | u16(at + 2) << 16; };
    auto put32 = [&](std::streamoff at, uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        f.seekp(at);
        f.write(reinterpret_cast<const char*>(b), 4);
    };
    const uint32_t ifd = u32(4);
    for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
        const std::streamoff e = ifd + 2 + 12 * std::streamoff(i);
        if (u16(e) != 279)
            continue;
        const uint32_t type = u16(e + 2), count = u32(e + 4), size = type == 3 ? 2 : 4;
        const std::streamoff values = count * size <= 4 ? e + 8 : std::streamoff(u32(e + 8));
        std::vector<uint32_t> counts;
        for (uint32_t k = 0; k < count; ++k)
            counts.push_back(size == 2 ? u16(values + 2 * k) : u32(values + 4 * k));
        counts.back() += extra;
        const std::streamoff end = std::streamoff((fs::file_size(p) + 3) / 4 * 4);
        for (uint32_t k = 0; k < count; ++k)
            put32(end + 4 * k, counts[k]);
        f.seekp(e + 2);
        f.put(4);
        f.put(0);
        put32(e + 8, uint32_t(end));
        return;
    }
    FAIL() << "no StripByteCounts in " << p;
}

// develop_raw_rows (the program's path) grows its rows only once the file
// is known to hold its data; it gives the bytes and the record develop_raw
// gives into a buffer of the capacity rule, at full size, half size and the
// small 8-bit image.
TEST_F(DngLayer, RowsIntoAVectorEqualTheBuffer)
{
    const auto px = ramp();
    const fs::path p = write_libtiff("rows.dng", 16, false, true, px);
    RawInfo described;
    std::memset(&described, 0, sizeof described);
    ASSERT_EQ(getRawInfo(p.c_str(), nullptr, &described), 16);
    rawtest::expect_rows_into_a_vector_equal_the_buffer(p.string(), described, size_t(kW) * kH * 8, 30, 20);
}

// Files up to 64 KiB are read whole into memory, larger ones mapped: the
// answers must not depend on which. The same DNG padded past 64 KiB (bytes
// after the data change nothing) answers as the small one; a strip whose
// byte count reaches past the end of the file is refused either way, as a
// mapped libtiff refuses it, even where its rows would be there to read.
struct SizeCase {
    const char* name;
    int bits;
    bool is_float, deflate, tiled;
    uint32_t strip_overrun; // added to the last strip's byte count
};

class DngFileSizes : public DngLayer, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DngFileSizes, SmallAndLargeFilesAnswerAlike)
{
    const SizeCase& c = GetParam();
    const auto px = ramp();
    const fs::path small = write_libtiff("small.dng", c.bits, c.is_float, c.deflate, px, c.tiled ? 16 : 0);
    if (c.strip_overrun)
        lengthen_last_strip(small, c.strip_overrun);
    const fs::path large = dir_ / "large.dng";
    fs::copy_file(small, large);
    ASSERT_LT(fs::file_size(small), 64u << 10);
    fs::resize_file(large, 80 << 10);
    const auto a = dng_answers(small), b = dng_answers(large);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], c.is_float ? 2 : 1);
    RawInfo info = sized_info();
    std::vector<uint16_t> out(size_t(kW) * kH * 4, 0);
    const RawConversionOptions opt{1, 0, 0, 0};
    EXPECT_EQ(dng_convert(small.c_str(), &opt, &info, 0, 0, 1, out.data()), c.strip_overrun ? -3 : kH);
}

INSTANTIATE_TEST_SUITE_P(DngLayer, DngFileSizes,
                         ::testing::Values(SizeCase{"strips", 16, false, false, false, 0},
                                           SizeCase{"deflate_tiles", 16, false, true, true, 0},
                                           SizeCase{"float", 32, true, true, false, 0},
                                           SizeCase{"strip_past_the_end", 16, false, false, false, 100u << 10}),
                         [](const auto& c) { return std::string(c.param.name); });

// Which directory is the image: the largest full-size LinearRaw directory,
// the first in file order (each main directory, then its SubIFDs) among
// equals; previews (subfile type 1) and other kinds are passed over.
struct Dir {
    int photometric; // 34892 LinearRaw, 32803 mosaic, 2 RGB
    uint32_t subfile;
    int width;
    bool is_float; // tells equal-sized directories apart in the probe
};
struct ChoiceCase {
    const char* name;
    std::vector<Dir> main;  // the main chain
    std::vector<Dir> subs;  // SubIFDs of the first main directory
    int probe;              // 0 none, 1 integer, 2 float
    int width;              // of the chosen directory (0: none)
};

class DngDirectoryChoice : public DngLayer, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    static void write_dir(TIFF* t, const Dir& d)
    {
        const int h = 4, bits = d.is_float ? 32 : 16;
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, d.subfile);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, d.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, d.photometric == 32803 ? 1 : 3);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, d.is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, d.photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        std::vector<uint8_t> rows(size_t(d.width) * h * (d.photometric == 32803 ? 1 : 3) * size_t(bits / 8), 0);
        TIFFWriteEncodedStrip(t, 0, rows.data(), tmsize_t(rows.size()));
    }
};

TEST_P(DngDirectoryChoice, LargestFullSizeLinearRawFirstInFileOrder)
{
    const ChoiceCase& c = GetParam();
    const fs::path p = dir_ / "choice.dng";
    TIFF* t = TIFFOpen(p.c_str(), "w");
    ASSERT_TRUE(t);
    for (size_t m = 0; m < c.main.size(); ++m) {
        if (m == 0 && !c.subs.empty()) {
            std::vector<toff_t> placeholders(c.subs.size(), 0);
            TIFFSetField(t, TIFFTAG_SUBIFD, uint16_t(c.subs.size()), placeholders.data());
        }
        if (m == 0) {
            const uint8_t version[4] = {1, 4, 0, 0};
            TIFFSetField(t, TIFFTAG_DNGVERSION, version);
        }
        write_dir(t, c.main[m]);
        ASSERT_TRUE(TIFFWriteDirectory(t));
        if (m == 0)
            for (const Dir& d : c.subs) {
                write_dir(t, d);
                ASSERT_TRUE(TIFFWriteDirectory(t));
            }
    }
    TIFFClose(t);
    EXPECT_EQ(dng_probe(p.c_str()), c.probe);
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    const int bits = get_dng_info(p.c_str(), nullptr, &info);
    if (c.width == 0) {
        EXPECT_LT(bits, 0);
        return;
    }
    EXPECT_EQ(bits, c.probe == 2 ? 32 : 16);
    EXPECT_EQ(info.words[RawInfo::kSensorWidth], c.width);
}

const Dir kLinear40{34892, 0, 40, false}, kLinear20{34892, 0, 20, false}, kFloat40{34892, 0, 40, true};
const Dir kPreview60{34892, 1, 60, false}, kMosaic60{32803, 0, 60, false}, kRgb60{2, 0, 60, false};

INSTANTIATE_TEST_SUITE_P(
    DngLayer, DngDirectoryChoice,
    ::testing::Values(ChoiceCase{"main_only", {kLinear40}, {}, 1, 40},
                      ChoiceCase{"main_larger_than_sub", {kLinear40}, {kLinear20}, 1, 40},
                      ChoiceCase{"sub_larger_than_main", {kLinear20}, {kFloat40}, 2, 40},
                      ChoiceCase{"main_preview_sub_image", {kPreview60}, {kLinear20, kFloat40}, 2, 40},
                      ChoiceCase{"equal_main_first", {kLinear40}, {kFloat40}, 1, 40},
                      ChoiceCase{"equal_subs_first", {kRgb60}, {kFloat40, kLinear40}, 2, 40},
                      ChoiceCase{"sub_before_later_main", {kRgb60, kFloat40}, {kLinear40}, 1, 40},
                      ChoiceCase{"second_main_larger", {kLinear20, kFloat40}, {}, 2, 40},
                      ChoiceCase{"mosaic_main_linear_sub", {kMosaic60}, {kLinear20}, 1, 20},
                      ChoiceCase{"previews_and_rgb_only", {kRgb60}, {kPreview60}, 0, 0}),
    [](const auto& c) { return std::string(c.param.name); });

// Two strips of 12 rows of 40 pixels, uncompressed, over the data of both
// that end the file: LinearRaw (three 16-bit samples, 2880 bytes a strip) or
// a colour filter array (one, 960 bytes). Each strip's place in the data.
struct DngClaimCase {
    const char* name;
    int samples;
    uint32_t at[2]; // in strips: 0, or 1 for the second strip's place
    int32_t shift;  // bytes added to the second strip's place
    bool holds;
};

void PrintTo(const DngClaimCase& c, std::ostream* os) { *os << c.name; }

// The bytes the strips hold, counted once however many strips claim them:
// uncompressed, they must be all the bytes of the rows.
const DngClaimCase kDngClaims[] = {
    {"linear_side_by_side", 3, {0, 1}, 0, true},
    {"linear_overlapping_by_a_byte", 3, {0, 1}, -1, false},
    {"linear_both_at_one_place", 3, {0, 0}, 0, false},
    {"cfa_side_by_side", 1, {0, 1}, 0, true},
    {"cfa_overlapping_by_a_byte", 1, {0, 1}, -1, false},
    {"cfa_both_at_one_place", 1, {0, 0}, 0, false},
};

class DngClaims : public DngLayer, public ::testing::WithParamInterface<DngClaimCase> {};

TEST_P(DngClaims, EachByteOfTheFileCountsOnceHoweverManyStripsClaimIt)
{
    const DngClaimCase& c = GetParam();
    const uint32_t strip = uint32_t(kW) * 12 * 2 * uint32_t(c.samples);
    metatest::TiffComposer t(false);
    const uint32_t offsets = t.add_data(std::vector<uint8_t>(8, 0));
    const uint32_t counts = t.add_data(std::vector<uint8_t>(8, 0));
    const uint32_t bits = t.add_data({16, 0, 16, 0, 16, 0});
    std::vector<metatest::TiffComposer::Entry> entries = {
        t.long_entry(254, 0), t.long_entry(256, kW), t.long_entry(257, kH),
        c.samples == 3 ? t.entry(258, 3, 3, bits) : t.short_entry(258, 16), t.short_entry(259, COMPRESSION_NONE),
        t.short_entry(262, c.samples == 3 ? 34892 : 32803), t.ascii_entry(271, "Kit"), t.ascii_entry(272, "Kit"),
        t.entry(273, 4, 2, offsets), t.short_entry(277, uint32_t(c.samples)), t.long_entry(278, 12),
        t.entry(279, 4, 2, counts)};
    if (c.samples == 1) // red, green / green, blue
        entries.insert(entries.end(), {t.raw_entry(33421, 3, 2, {2, 0, 2, 0}), t.raw_entry(33422, 1, 4, {0, 1, 1, 2})});
    entries.insert(entries.end(), {t.raw_entry(50706, 1, 4, {1, 4, 0, 0}), t.ascii_entry(50708, "Kit")});
    t.set_first_ifd(t.add_ifd(entries));
    std::vector<uint8_t> rows(2 * size_t(strip));
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = uint8_t(i * 7);
    const uint32_t data = t.add_data(rows);
    for (uint32_t i = 0; i < 2; ++i) {
        t.patch32(offsets + 4 * i, data + c.at[i] * strip + uint32_t(i == 1 ? c.shift : 0));
        t.patch32(counts + 4 * i, strip);
    }
    const fs::path p = dir_ / "claims.dng";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(t.bytes.data()), std::streamsize(t.bytes.size()));
    // LibRaw's identification, which describes both kinds.
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(getRawInfo(p.c_str(), nullptr, &info), c.holds ? 16 : -3);
    if (c.samples == 1)
        return;
    // Our own layer: its description and its development.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(get_dng_info(p.c_str(), nullptr, &info), c.holds ? 16 : -3);
    info = sized_info();
    std::vector<uint16_t> out(size_t(kW) * kH * 4, 0x5A5A);
    const RawConversionOptions opt{1, 0, 0, 0};
    EXPECT_EQ(dng_convert(p.c_str(), &opt, &info, 0, 0, 1, out.data()), c.holds ? kH : -3);
    if (!c.holds) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0x5A5A; }));
    }
}

INSTANTIATE_TEST_SUITE_P(DngLayer, DngClaims, ::testing::ValuesIn(kDngClaims),
                         [](const auto& c) { return std::string(c.param.name); });

// A flat field is the most Deflate compresses a photo, about 1000:1 against
// zlib's bound of 1032: such a DNG is described and developed all the same.
TEST_F(DngLayer, FlatFieldDeflatedNearItsLimitIsRead)
{
    constexpr uint32_t w = 1500, h = 1000;
    const fs::path p = dir_ / "flat.dng";
    TIFF* t = open_linear(p, w, h, 16, false, true);
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 9);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h); // one strip: zlib sees the whole field at once
    const std::vector<uint16_t> flat(size_t(w) * h * 3, 30000);
    ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, const_cast<uint16_t*>(flat.data()), tmsize_t(flat.size() * 2)),
              tmsize_t(flat.size() * 2));
    TIFFClose(t);
    ASSERT_GT(double(flat.size() * 2) / double(fs::file_size(p)), 900.0) << "not near Deflate's limit";
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(getRawInfo(p.c_str(), nullptr, &info), 16);
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(get_dng_info(p.c_str(), nullptr, &info), 16);
    std::vector<uint8_t> rows;
    const RawConversionOptions opt{1, 0, 0, 0};
    ASSERT_EQ(develop_raw_rows(p.c_str(), &opt, &info, 0, &rows), int(h));
    ASSERT_EQ(rows.size(), size_t(w) * h * 6);
    EXPECT_TRUE(std::equal(rows.begin() + 6, rows.end(), rows.begin())) << "a flat field develops flat";
}

} // namespace

// A 20 x 18 Deflate DNG of four 16 x 16 tiles that a fuzz run found: libtiff
// answered its last tile whole without writing all of it, and each
// development showed other heap bytes there. Two developments, with the heap
// written over in between, give the same rows.
TEST(DngDeflateTiles, ATileLibtiffDoesNotWriteWholeShowsNoHeapBytes)
{
    std::ifstream in(std::string(TV_FUZZ_FINDINGS_DIR) + "/fuzz_dng/deflate-tile-bytes-unwritten.bin",
                     std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 1242u);
    const std::string path = (fs::temp_directory_path() / ("tv_deflate_tiles_" + std::to_string(getpid()) + ".dng"));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    RawInfo described{};
    ASSERT_EQ(get_dng_info(path.c_str(), nullptr, &described), 16);
    std::vector<std::vector<uint8_t>> developed;
    for (uint8_t fill : {0x00, 0xA5, 0x5A}) {
        // Blocks of the tile buffer's size, freed with a byte of their own.
        for (int k = 0; k < 64; ++k) {
            std::vector<uint8_t> litter(1536, fill);
            asm volatile("" : : "r"(litter.data()) : "memory");
        }
        RawInfo info = described;
        RawConversionOptions options{};
        std::vector<uint8_t> rows;
        ASSERT_EQ(develop_raw_rows(path.c_str(), &options, &info, 0, &rows), 18);
        developed.push_back(std::move(rows));
    }
    fs::remove(path);
    EXPECT_EQ(developed[0], developed[1]);
    EXPECT_EQ(developed[0], developed[2]);
}

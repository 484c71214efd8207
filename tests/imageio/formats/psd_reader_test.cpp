// PSD and PSB reading: documents made by a small writer in this file (raw
// and PackBits, 8/16/32 bits, with and without resources), the two real
// documents of the test data, and damaged copies.
#include "imageio/imageio.h"

#include "kit/packbits.h"
#include "kit/source_files.h"
#include "kit/testdata.h"
#include "imageio/reader_test_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

using namespace tv;

namespace {

using readertest::ByteWriter;
using readertest::Bytes;

// What read_psd_info gives for a document with these values and nothing else.
ImageDims described(int32_t width, int32_t height, int32_t depth, int32_t channels, int32_t xRes, int32_t yRes,
                    int32_t iccLength, int32_t layerSection, int32_t exifOffset)
{
    ImageDims d;
    d.width = width;
    d.height = height;
    d.bitsIn = depth;
    d.samplesPerPixel = channels;
    d.resolution = xRes;
    d.yResolution = yRes;
    d.iccLength = iccLength;
    d.psd.layerSectionOffset = layerSection;
    d.psd.exifOffset = exifOffset;
    return d;
}

struct Resource {
    uint16_t id;
    Bytes data;
    std::string name; // Photoshop writes it empty
};

struct PsdDoc {
    uint16_t version = 1; // 2: PSB
    uint16_t channels = 3;
    uint16_t mode = 3;
    uint32_t width = 4;
    uint32_t height = 3;
    uint16_t depth = 8;
    uint16_t compression = 0;
    std::vector<Resource> resources;
    Bytes layerSection = {1, 2, 3, 4, 5}; // skipped by the reader
    const char* signature = "8BPS";
};

// One plane's big-endian bytes: value v(c, i) for every pixel i.
uint32_t plane_value(int depth, int c, size_t i)
{
    return depth == 8 ? static_cast<uint32_t>((i * 13 + c * 50) & 0xFF)
                      : static_cast<uint32_t>((i * 2531 + c * 7001) & 0xFFFF);
}

Bytes make_plane(const PsdDoc& s, int c)
{
    Bytes p;
    const size_t n = static_cast<size_t>(s.width) * s.height;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = plane_value(s.depth, c, i);
        if (s.depth == 16)
            p.push_back(static_cast<uint8_t>(v >> 8));
        p.push_back(static_cast<uint8_t>(v));
    }
    return p;
}

// PackBits data written as it is given: each channel's coded rows, plane
// after plane, and the byte count table, which may lie about them.
struct PackedRows {
    std::vector<Bytes> rows;
    std::vector<uint32_t> counts;
};

// Each row of each plane coded on its own, counted truly.
PackedRows packed_rows(const PsdDoc& s, const std::vector<Bytes>& planes)
{
    PackedRows packed;
    const size_t rowBytes = static_cast<size_t>(s.width) * s.depth / 8;
    for (const Bytes& p : planes)
        for (size_t y = 0; y < s.height; ++y) {
            packed.rows.push_back(tvkit::packbits_row(p.data() + y * rowBytes, rowBytes));
            packed.counts.push_back(static_cast<uint32_t>(packed.rows.back().size()));
        }
    return packed;
}

Bytes build_psd(const PsdDoc& s, const std::vector<Bytes>& planes, const PackedRows* given = nullptr)
{
    ByteWriter w{true, {}};
    w.text(s.signature);
    w.u16(s.version);
    for (int i = 0; i < 6; ++i)
        w.u8(0);
    w.u16(s.channels);
    w.u32(s.height);
    w.u32(s.width);
    w.u16(s.depth);
    w.u16(s.mode);
    w.u32(0); // colour mode data
    ByteWriter res{true, {}};
    for (const Resource& r : s.resources) {
        res.text("8BIM");
        res.u16(r.id);
        res.u8(static_cast<uint32_t>(r.name.size()));
        res.text(r.name);
        if ((1 + r.name.size()) % 2)
            res.u8(0);
        res.u32(static_cast<uint32_t>(r.data.size()));
        res.bytes(r.data);
        if (r.data.size() % 2)
            res.u8(0);
    }
    w.u32(static_cast<uint32_t>(res.b.size()));
    w.bytes(res.b);
    if (s.version == 2)
        w.u64(s.layerSection.size());
    else
        w.u32(static_cast<uint32_t>(s.layerSection.size()));
    w.bytes(s.layerSection);
    w.u16(s.compression);
    if (s.compression == 0 && given == nullptr) {
        for (const Bytes& p : planes)
            w.bytes(p);
    } else {
        const PackedRows packed = given != nullptr ? *given : packed_rows(s, planes);
        for (uint32_t n : packed.counts)
            s.version == 2 ? w.u32(n) : w.u16(n);
        for (const Bytes& r : packed.rows)
            w.bytes(r);
    }
    return w.b;
}

std::vector<Bytes> all_planes(const PsdDoc& s)
{
    std::vector<Bytes> planes;
    for (int c = 0; c < s.channels; ++c)
        planes.push_back(make_plane(s, c));
    return planes;
}

class PsdTest : public readertest::TempDirTest {};

struct DecodeCase {
    const char* name;
    uint16_t version;
    uint16_t channels;
    uint16_t depth;
    uint16_t compression;
    int order;       // channel order argument
    int extraSamples; // row padding beyond 3 x width
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class PsdDecode : public PsdTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(PsdDecode, MergedImageLandsInterleaved)
{
    const DecodeCase& c = GetParam();
    PsdDoc s;
    s.version = c.version;
    s.channels = c.channels;
    s.depth = c.depth;
    s.compression = c.compression;
    s.width = 37; // PackBits rows longer than one code
    s.height = 5;
    // Named ".psd" whatever the version: the header decides.
    const std::string p = path("doc.psd");
    readertest::write_file(p, build_psd(s, all_planes(s)));

    ImageDims info{};
    const int layerSection = read_psd_info(p.c_str(), &info);
    ASSERT_GT(layerSection, 0);
    EXPECT_EQ(info.width, 37);
    EXPECT_EQ(info.height, 5);
    EXPECT_EQ(info.bitsIn, c.depth);
    EXPECT_EQ(info.samplesPerPixel, c.channels);
    EXPECT_EQ(info.psd.layerSectionOffset, layerSection);
    EXPECT_EQ(psd_header_version(p.c_str()), c.version);

    const int bytes = c.depth / 8;
    const size_t stride = 3 * s.width + c.extraSamples;
    Bytes out(stride * s.height * bytes, 0xAB);
    info.psd.lengthFieldBits = c.version == 2 ? 64 : 32;
    ASSERT_EQ(load_psd(c.order, p.c_str(), &info, static_cast<int32_t>(stride), out.data()), 5);
    for (size_t y = 0; y < s.height; ++y) {
        for (size_t x = 0; x < s.width; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                const int pos = c.order >= 1 ? ch : 2 - ch;
                const size_t at = (y * stride + 3 * x + pos) * bytes;
                uint32_t got = out[at];
                if (bytes == 2) {
                    uint16_t v;
                    std::memcpy(&v, &out[at], 2);
                    got = v;
                }
                ASSERT_EQ(got, plane_value(c.depth, ch, y * s.width + x)) << x << "," << y << " ch " << ch;
            }
        }
        for (size_t b = 3 * s.width * bytes; b < stride * bytes; ++b)
            ASSERT_EQ(out[y * stride * bytes + b], 0xAB) << "padding written";
    }

    // The manipulation object's bitmap holds the same RGB pixels, packed.
    auto rep = manip_read_psd(p.c_str(), &info);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(info.psd.lengthFieldBits, c.version == 2 ? 64 : 32);
    EXPECT_EQ(rep->width, 37);
    EXPECT_EQ(rep->height, 5);
    EXPECT_EQ(rep->bitsPerSample, c.depth);
    EXPECT_EQ(rep->samplesPerPixel, 3);
    EXPECT_EQ(rep->bytesPerRow, 37u * 3 * bytes);
    EXPECT_EQ(rep->colorSpaceName, "NSCalibratedRGBColorSpace");
    Bytes packed(37u * 5 * 3 * bytes);
    ASSERT_EQ(load_psd(1, p.c_str(), &info, 0, packed.data()), 5);
    EXPECT_EQ(rep->bytes, packed);

    // And as Process decodes it, a row at a time into a stack slot of the
    // document's depth.
    PhotoDescription d;
    ASSERT_EQ(describe_photo(p, PhotoFormat::Psd, &d), 1);
    Bytes slot(packed.size(), 0);
    ASSERT_EQ(decode_photo_into(p, d, PhotoPurpose::FullResolution, 1, {slot.data(), 37, 5, 3, c.depth}), 1);
    EXPECT_EQ(slot, packed);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, PsdDecode,
    ::testing::Values(DecodeCase{"psd8_raw", 1, 3, 8, 0, 1, 0},
                      DecodeCase{"psd8_raw_alpha_bgr_padded", 1, 4, 8, 0, 0, 5},
                      DecodeCase{"psd8_packbits", 1, 3, 8, 1, 1, 0},
                      DecodeCase{"psd16_packbits", 1, 3, 16, 1, 1, 0},
                      DecodeCase{"psd16_raw_alpha", 1, 4, 16, 0, 1, 2},
                      DecodeCase{"psb8_raw", 2, 3, 8, 0, 1, 0},
                      DecodeCase{"psb16_packbits_alpha", 2, 4, 16, 1, 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

Bytes be_floats(const std::vector<float>& v)
{
    ByteWriter w{true, {}};
    for (float f : v)
        w.u32(std::bit_cast<uint32_t>(f));
    return w.b;
}

TEST_F(PsdTest, ThirtyTwoBitRawBecomesRgbeRows)
{
    for (uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        PsdDoc s;
        s.version = version;
        s.depth = 32;
        s.width = 3;
        s.height = 2;
        s.channels = 4;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Pixels: (1, .5, .25), (NaN, 2, -1), (0, 0, 0) / three of (3, 3, 3).
        const std::vector<Bytes> planes = {be_floats({1.0f, nan, 0, 3, 3, 3}), be_floats({0.5f, 2, 0, 3, 3, 3}),
                                           be_floats({0.25f, -1, 0, 3, 3, 3}), be_floats({9, 9, 9, 9, 9, 9})};
        const std::string p = path("hdr.psd");
        readertest::write_file(p, build_psd(s, planes));
        ImageDims info{};
        ASSERT_GT(read_psd_info(p.c_str(), &info), 0);
        info.psd.lengthFieldBits = version == 2 ? 64 : 32;
        Bytes out(4 * 3 * 2, 0xCD);
        ASSERT_EQ(load_psd(1, p.c_str(), &info, 0, out.data()), 2);
        // Samples decode at half their IEEE value; bad samples count as 0.
        const Bytes expect = {128, 0, 0, 64, 128, 0, 32, 0, 0, 128, 129, 0,
                              192, 192, 192, 192, 192, 192, 192, 192, 192, 129, 129, 129};
        EXPECT_EQ(out, expect);
        EXPECT_EQ(manip_read_psd(p.c_str(), &info), nullptr); // the bitmap is 8 or 16 bits only

        s.compression = 1;
        readertest::write_file(p, build_psd(s, planes));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(load_psd(1, p.c_str(), &info, 0, out.data()), -2);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "load_psd rle 1 not supported for 32-bit PSD\n");
    }
}

TEST_F(PsdTest, ResourcesFillTheirSlots)
{
    PsdDoc s;
    const Bytes icc = {0, 0, 0, 7, 'a', 'b', 'c'};
    s.resources = {{1028, {1, 2, 3}, "named"}, // a named block must not shift the next ones
                   {1005, {0x01, 0x2C, 0x80, 0x00, 0, 1, 0, 1, 0x00, 0xF0, 0, 0, 0, 1, 0, 1}, ""},
                   {1039, icc, ""},
                   {1058, {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}, ""}};
    const std::string p = path("res.psd");
    const Bytes file = build_psd(s, all_planes(s));
    readertest::write_file(p, file);
    ImageDims info{};
    const int layerSection = read_psd_info(p.c_str(), &info);
    ASSERT_GT(layerSection, 0);
    EXPECT_EQ(info.resolution, 300);
    EXPECT_EQ(info.yResolution, 240);
    EXPECT_EQ(info.iccLength, 7);
    ASSERT_GT(info.psd.exifOffset, 0);
    EXPECT_EQ(file[static_cast<size_t>(info.psd.exifOffset)], 'M');
    Bytes buf(8, 0xEE);
    EXPECT_EQ(read_psd_icc_profile(p.c_str(), buf.data(), buf.size()), 7);
    EXPECT_TRUE(std::equal(icc.begin(), icc.end(), buf.begin()));
    EXPECT_EQ(read_psd_icc_profile(p.c_str(), buf.data(), 6), -1);

    s.resources.clear();
    readertest::write_file(p, build_psd(s, all_planes(s)));
    info = ImageDims{};
    ASSERT_GT(read_psd_info(p.c_str(), &info), 0);
    EXPECT_EQ(info.iccLength, 0);
    EXPECT_EQ(read_psd_icc_profile(p.c_str(), buf.data(), buf.size()), 0);
}

TEST_F(PsdTest, RefusesWhatIsNotAnRgbDocument)
{
    struct Bad {
        const char* what;
        PsdDoc doc;
        int code;
    };
    PsdDoc grey;
    grey.mode = 1;
    PsdDoc cmyk;
    cmyk.mode = 4;
    cmyk.channels = 4;
    PsdDoc two;
    two.channels = 2;
    PsdDoc one;
    one.channels = 1;
    PsdDoc sig;
    sig.signature = "8BPX";
    PsdDoc huge;
    huge.width = 400000;
    const Bad cases[] = {{"grey", grey, -3}, {"cmyk", cmyk, -3}, {"two channels", two, -3},
                         {"one channel", one, -3}, {"signature", sig, -2}, {"width", huge, -3}};
    const std::string p = path("bad.psd");
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        readertest::write_file(p, build_psd(b.doc, all_planes(b.doc)));
        ImageDims info{};
        EXPECT_EQ(read_psd_info(p.c_str(), &info), b.code);
        EXPECT_EQ(info, ImageDims{}); // nothing written on failure
        Bytes buf(16);
        EXPECT_EQ(read_psd_icc_profile(p.c_str(), buf.data(), buf.size()), b.code);
    }
    ImageDims info{};
    EXPECT_EQ(read_psd_info(path("missing.psd").c_str(), &info), -1);
    readertest::write_file(p, Bytes{'8', 'B'});
    EXPECT_EQ(read_psd_info(p.c_str(), &info), -1);
}

TEST_F(PsdTest, PackBitsRowsDecodeFromTheirOwnCounts)
{
    PsdDoc s;
    s.width = 4;
    s.height = 1;
    s.compression = 1;
    // Red: -128 is skipped, then a copy of 4. Green: a run of 4. Blue:
    // copy 2, run 2, then a byte left over once the row is full, skipped.
    PackedRows rows{{{0x80, 0x03, 1, 2, 3, 4}, {0xFD, 7}, {0x01, 5, 6, 0xFF, 8, 0x42}}, {6, 2, 6}};
    const std::string p = path("pb.psd");
    readertest::write_file(p, build_psd(s, {}, &rows));
    ImageDims info{};
    ASSERT_GT(read_psd_info(p.c_str(), &info), 0);
    Bytes out(12, 0);
    ASSERT_EQ(load_psd(1, p.c_str(), &info, 0, out.data()), 1);
    EXPECT_EQ(out, (Bytes{1, 7, 5, 2, 7, 6, 3, 7, 8, 4, 7, 8}));

    // A run of 6 in green runs past its row's end: damage, not a row cut
    // to size (random bytes do that in nearly every row).
    rows.rows[1] = {0xFB, 7};
    readertest::write_file(p, build_psd(s, {}, &rows));
    EXPECT_EQ(load_psd(1, p.c_str(), &info, 0, out.data()), -3);
    EXPECT_EQ(manip_read_psd(p.c_str(), &info), nullptr);
    // Blue's data ends before its row is full.
    rows.rows[1] = {0xFD, 7};
    rows.rows[2] = {0x01, 5, 6, 0xFF};
    rows.counts[2] = 4;
    readertest::write_file(p, build_psd(s, {}, &rows));
    EXPECT_EQ(load_psd(1, p.c_str(), &info, 0, out.data()), -3);
    EXPECT_EQ(manip_read_psd(p.c_str(), &info), nullptr);
}

namespace {

// How one row's PackBits data or count is damaged.
enum class RowDamage {
    RandomBytes,  // its bytes random, its count true to them
    PastTheEnd,   // its last code one byte longer than the row
    EndsEarly,    // its count one byte short, the next one byte long
    PadByte,      // a byte after its codes, counted: not damage
    CountTooLow,  // a count below the fewest bytes a row takes (runs of 128)
    CountTooHigh, // a count above the most (copies of one byte)
    PastTheFile,  // its count the most a row takes: the counts add up past the file's end
};

struct RowDamageCase {
    const char* name;
    uint16_t version;
    uint16_t depth;
    int plane;
    uint32_t row;
    RowDamage damage;
    int code;           // load_psd's
    uint32_t wholeRows; // written, from the top; the others are left as they were
};
void PrintTo(const RowDamageCase& c, std::ostream* os) { *os << c.name; }

// A row coded as copies of at most 128 bytes each, its last code
// lengthened by one byte: it runs past the row's end.
Bytes copies_past_the_end(const uint8_t* row, size_t n)
{
    Bytes out;
    for (size_t i = 0; i < n; i += 128) {
        const size_t k = std::min<size_t>(128, n - i);
        const bool last = i + k == n;
        out.push_back(static_cast<uint8_t>(last ? k : k - 1));
        out.insert(out.end(), row + i, row + i + k);
    }
    out.push_back(0x42);
    return out;
}

class PsdRowDamage : public PsdTest, public ::testing::WithParamInterface<RowDamageCase> {};

} // namespace

TEST_P(PsdRowDamage, RowsAboveTheDamageAreWrittenAndNoneBelow)
{
    const RowDamageCase& c = GetParam();
    PsdDoc s;
    s.version = c.version;
    s.depth = c.depth;
    s.compression = 1;
    s.width = 300; // three codes a row at the least
    s.height = 12;
    const std::vector<Bytes> planes = all_planes(s);
    PackedRows packed = packed_rows(s, planes);
    const size_t rowBytes = static_cast<size_t>(s.width) * s.depth / 8;
    const size_t at = static_cast<size_t>(c.plane) * s.height + c.row;
    Bytes& row = packed.rows[at];
    uint32_t& count = packed.counts[at];
    switch (c.damage) {
    case RowDamage::RandomBytes: row = tvkit::random_bytes(row.size(), 7); break;
    case RowDamage::PastTheEnd:
        row = copies_past_the_end(planes[static_cast<size_t>(c.plane)].data() + c.row * rowBytes, rowBytes);
        count = static_cast<uint32_t>(row.size());
        break;
    case RowDamage::EndsEarly:
        count -= 1;
        packed.counts[at + 1] += 1;
        break;
    case RowDamage::PadByte:
        row.push_back(0x42);
        count += 1;
        break;
    case RowDamage::CountTooLow: count = 2 * ((static_cast<uint32_t>(rowBytes) + 127) / 128) - 1; break;
    case RowDamage::CountTooHigh: count = 2 * static_cast<uint32_t>(rowBytes) + 1; break;
    case RowDamage::PastTheFile: count = 2 * static_cast<uint32_t>(rowBytes); break;
    }
    const std::string p = path("damaged.psd");
    readertest::write_file(p, build_psd(s, planes, &packed));
    ImageDims info{};
    ASSERT_GT(read_psd_info(p.c_str(), &info), 0);
    info.psd.lengthFieldBits = c.version == 2 ? 64 : 32;
    const size_t outRow = 3 * rowBytes;
    Bytes out(outRow * s.height, 0xAB);
    EXPECT_EQ(load_psd(1, p.c_str(), &info, 0, out.data()), c.code);
    for (uint32_t y = 0; y < s.height; ++y) {
        int wrong = 0;
        for (size_t x = 0; x < s.width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const size_t i = y * outRow + (3 * x + static_cast<size_t>(ch)) * (s.depth / 8);
                uint32_t got = out[i];
                if (s.depth == 16) {
                    uint16_t v;
                    std::memcpy(&v, &out[i], 2);
                    got = v;
                }
                const uint32_t want = plane_value(s.depth, ch, y * s.width + x);
                wrong += y < c.wholeRows ? got != want : out[i] != 0xAB;
            }
        EXPECT_EQ(wrong, 0) << "row " << y;
    }
    EXPECT_EQ(manip_read_psd(p.c_str(), &info) != nullptr, c.code > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PsdRowDamage,
    ::testing::Values(RowDamageCase{"random_green_row", 1, 8, 1, 5, RowDamage::RandomBytes, -3, 5},
                      RowDamageCase{"psb16_random_first_red_row", 2, 16, 0, 0, RowDamage::RandomBytes, -3, 0},
                      RowDamageCase{"random_last_blue_row", 1, 8, 2, 11, RowDamage::RandomBytes, -3, 11},
                      RowDamageCase{"code_past_the_row_end", 1, 8, 0, 3, RowDamage::PastTheEnd, -3, 3},
                      RowDamageCase{"psb16_code_past_the_row_end", 2, 16, 2, 7, RowDamage::PastTheEnd, -3, 7},
                      RowDamageCase{"data_ends_early", 1, 8, 1, 9, RowDamage::EndsEarly, -3, 9},
                      RowDamageCase{"pad_byte_skipped", 1, 8, 1, 4, RowDamage::PadByte, 12, 12},
                      RowDamageCase{"count_too_low", 1, 8, 2, 6, RowDamage::CountTooLow, -3, 0},
                      RowDamageCase{"psb_count_too_high", 2, 8, 0, 2, RowDamage::CountTooHigh, -3, 0},
                      RowDamageCase{"counts_past_the_file", 1, 16, 2, 11, RowDamage::PastTheFile, -3, 0}),
    [](const ::testing::TestParamInfo<RowDamageCase>& i) { return std::string(i.param.name); });

TEST_F(PsdTest, LoadChecksItsDescription)
{
    PsdDoc s;
    const std::string p = path("d.psd");
    readertest::write_file(p, build_psd(s, all_planes(s)));
    ImageDims info{};
    ASSERT_GT(read_psd_info(p.c_str(), &info), 0);
    Bytes out(4 * 3 * 3 * 4);
    ImageDims bad = info;
    bad.bitsIn = 1;
    EXPECT_EQ(load_psd(1, p.c_str(), &bad, 0, out.data()), -1);
    bad = info;
    bad.height = 100; // planes beyond the end of the file
    std::vector<uint8_t> big(100 * 4 * 3);
    EXPECT_EQ(load_psd(1, p.c_str(), &bad, 0, big.data()), -1);
    bad = info;
    bad.psd.layerSectionOffset = 1 << 30;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_psd(1, p.c_str(), &bad, 0, out.data()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "load_psd fseek 1073741824 failed \n");
}

TEST(PsdRealFiles, CreditsDocument)
{
    TV_REQUIRE_TESTDATA(file, "psd/credits.psd");
    const std::string p = file.string();
    ImageDims info{};
    ASSERT_EQ(read_psd_info(p.c_str(), &info), 29664);
    EXPECT_EQ(info, described(320, 200, 8, 3, 72, 72, 3144, 29664, 29006));
    Bytes icc(3145);
    ASSERT_EQ(read_psd_icc_profile(p.c_str(), icc.data(), icc.size()), 3144);
    EXPECT_EQ(icc[2] * 256 + icc[3], 3144); // the profile's own size field
    EXPECT_EQ(std::string(icc.begin() + 36, icc.begin() + 40), "acsp");

    auto rep = manip_read_psd(p.c_str(), &info);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(rep->bytes.size(), 320u * 200 * 3);
    // Values from an independent PackBits decoding of the file.
    auto px = [&](int x, int y, int c) { return rep->bytes[(static_cast<size_t>(y) * 320 + x) * 3 + c]; };
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(px(0, 0, c), 51);
        EXPECT_EQ(px(160, 100, c), 26);
        EXPECT_EQ(px(319, 199, c), 1);
        EXPECT_EQ(px(10, 20, c), 50);
    }
    uint64_t sums[3] = {0, 0, 0};
    for (size_t i = 0; i < rep->bytes.size(); ++i)
        sums[i % 3] += rep->bytes[i];
    EXPECT_EQ(sums[0], 2683088u);
    EXPECT_EQ(sums[1], 2604838u);
    EXPECT_EQ(sums[2], 2496798u);
}

TEST(PsdRealFiles, ShadowsDocumentWithAlpha)
{
    TV_REQUIRE_TESTDATA(file, "psd/shadows.psd");
    const std::string p = file.string();
    ImageDims info{};
    ASSERT_EQ(read_psd_info(p.c_str(), &info), 21884);
    EXPECT_EQ(info, described(256, 128, 8, 4, 71, 71, 3144, 21884, 21282));
    auto rep = manip_read_psd(p.c_str(), &info);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->samplesPerPixel, 3); // the alpha plane is not read
    // The colour planes are black; the shadows live in the alpha plane.
    EXPECT_EQ(std::accumulate(rep->bytes.begin(), rep->bytes.end(), uint64_t{0}), 0u);
}

TEST(PsdHelpers, UnitFloatsAndHighBytes)
{
    // Two pixels: luminance index 128 x 2^0 and 255 x 2^1; a black third.
    const Bytes rgbe = {128, 255, 0, 128, 255, 0, 128, 255, 0, 128, 129, 0};
    std::vector<float> out(12, -1.0f);
    ASSERT_EQ(rgbe_rows_to_unit_floats(3, 1, rgbe.data(), out.data()), 1);
    // lo 128, hi 510: channels 128 and 510 map to 0 and 1.
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[4], 1.0f);
    EXPECT_FLOAT_EQ(out[8], 0.0f);
    EXPECT_EQ(out[3], -1.0f); // the fourth float is not written
    const Bytes flat = {10, 10, 10, 128};
    EXPECT_EQ(rgbe_rows_to_unit_floats(1, 1, flat.data(), out.data()), -1);
    EXPECT_EQ(rgbe_rows_to_unit_floats(1, 0, flat.data(), out.data()), 0);

    const uint16_t samples[4] = {0x1234, 0xABCD, 0xFF00, 0x00FF};
    Bytes high(4);
    EXPECT_EQ(high_bytes_copy(2, 1, 2, samples, high.data()), 1);
    EXPECT_EQ(high, (Bytes{0x12, 0xAB, 0xFF, 0x00}));
    Bytes inPlace(8);
    std::memcpy(inPlace.data(), samples, 8);
    EXPECT_EQ(high_bytes_in_place(0, 2, 0, 4, inPlace.data()), 2);
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 4), (Bytes{0x12, 0xAB, 0xFF, 0x00}));
    // An odd row length must not read past the buffer (checked under ASan).
    Bytes odd = {1, 2, 3};
    EXPECT_EQ(high_bytes_in_place(0, 1, 0, 3, odd.data()), 1);
}

TEST_F(PsdTest, DamagedFilesNeverCrash)
{
    PsdDoc packed;
    packed.width = 9;
    packed.height = 4;
    packed.channels = 4;
    packed.compression = 1;
    packed.depth = 16;
    packed.resources = {{1005, Bytes(16, 1), ""}, {1039, Bytes(30, 2), ""}};
    PsdDoc hdr;
    hdr.version = 2;
    hdr.depth = 32;
    hdr.width = 5;
    hdr.height = 2;
    const std::string p = path("bad.psd");
    for (const Bytes& good : {build_psd(packed, all_planes(packed)), build_psd(hdr, all_planes(hdr))}) {
        readertest::for_each_damaged_copy(good, [&](const Bytes& bad) {
            readertest::write_file(p, bad);
            ImageDims info{};
            const int rc = read_psd_info(p.c_str(), &info);
            Bytes icc(64);
            EXPECT_GE(read_psd_icc_profile(p.c_str(), icc.data(), icc.size()), -3);
            if (rc <= 0)
                return;
            const int64_t pixels = static_cast<int64_t>(info.width) * info.height;
            if (pixels > (1 << 20))
                return;
            Bytes out(static_cast<size_t>(pixels) * 8);
            info.psd.lengthFieldBits = psd_header_version(p.c_str()) == 2 ? 64 : 32;
            EXPECT_GE(load_psd(1, p.c_str(), &info, 0, out.data()), -4);
            (void)manip_read_psd(p.c_str(), &info);
        });
    }
}

} // namespace

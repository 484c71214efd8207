// 16-bit TIFF photos whose Deflate streams run past their tiles or rows:
// libtiff answers each such block as whole but leaves unwritten the bytes of
// the match that crossed its end (libdeflate stops there), and nothing it
// says tells such a block from a whole one. Decoded again and again, with the
// heap's blocks written over between the decodes, such a photo gives the
// same pixels every time: the bytes the file's streams hold (as zlib inflates
// them) where libtiff wrote them, black where it did not. No byte the
// decoder did not write reaches the photo.
#include "imageio/imageio.h"

#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <tiffio.h>
#include <zlib.h>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

// Sample c of pixel (x, y): spread over all 16 bits, so that a sample of the
// file is seldom 0.
uint16_t sample_at(int x, int y, int c)
{
    return static_cast<uint16_t>((static_cast<uint32_t>(x) * 2654435761u + static_cast<uint32_t>(y) * 40503u +
                                  static_cast<uint32_t>(c) * 9973u) >>
                                 7);
}

// The block's bytes and a run past its end, deflated: its last kFlat bytes
// and the run repeat its last sample or pixel (`unit` bytes), so that zlib
// codes them as matches of 258 bytes at that distance, the one over the
// block's end starting 100 bytes (unit 6) or 104 (unit 2) before it. That
// many bytes the decoder does not write.
Bytes deflated_past_its_end(Bytes block, size_t unit)
{
    constexpr size_t kFlat = 364, kPast = 600;
    const size_t start = block.size() - kFlat;
    const Bytes last(block.end() - static_cast<std::ptrdiff_t>(unit), block.end());
    for (size_t i = start; i < block.size(); ++i)
        block[i] = last[(i - start) % unit];
    for (size_t i = 0; i < kPast; ++i)
        block.push_back(last[(block.size() - start) % unit]);
    uLongf size = compressBound(block.size());
    Bytes z(size);
    EXPECT_EQ(compress2(z.data(), &size, block.data(), block.size(), 9), Z_OK);
    z.resize(size);
    return z;
}

struct RunPastCase {
    const char* name;
    int width;
    int height;
    int tile; // 0: strips of one row
    bool planar;
};

void PrintTo(const RunPastCase& c, std::ostream* os) { *os << c.name; }

// A 16-bit RGB Deflate TIFF of that layout, each block deflated past its end;
// its path.
std::string write_run_past(const tvkit::ScratchDir& dir, const RunPastCase& c)
{
    const int planes = c.planar ? 3 : 1, inBlock = c.planar ? 1 : 3;
    const int bw = c.tile > 0 ? c.tile : c.width, bh = c.tile > 0 ? c.tile : 1;
    std::vector<Bytes> blocks;
    for (int s = 0; s < planes; ++s)
        for (int y0 = 0; y0 < c.height; y0 += bh)
            for (int x0 = 0; x0 < c.width; x0 += bw) {
                Bytes block(static_cast<size_t>(bw) * bh * inBlock * 2);
                for (int y = 0; y < bh; ++y)
                    for (int x = 0; x < bw; ++x)
                        for (int k = 0; k < inBlock; ++k) {
                            const uint16_t v = sample_at(x0 + x, y0 + y, c.planar ? s : k);
                            std::memcpy(&block[((static_cast<size_t>(y) * bw + x) * inBlock + k) * 2], &v, 2);
                        }
                blocks.push_back(deflated_past_its_end(std::move(block), static_cast<size_t>(inBlock) * 2));
            }
    return tvkit::write_tiff_blocks(dir, "run_past.tif",
                                    {c.width, c.height, 3, 16, c.tile, c.planar, COMPRESSION_ADOBE_DEFLATE, 1}, blocks);
}

// What the photo of the file at path must be: each block as zlib inflates
// its stream whole, cut at the block's end, but black where libtiff leaves
// the block unwritten (found by decoding it twice, into blocks of 0x00 and
// of 0xFF); as packed 16-bit RGB. Also how many bytes libtiff leaves so, and
// how many streams run past their blocks.
struct Expected {
    std::vector<uint16_t> rgb;
    size_t unwritten = 0;
    uint32_t runPast = 0;
};

Expected expected_photo(const std::string& path)
{
    Expected out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(t);
    if (!t)
        return out;
    uint32_t w = 0, h = 0, bw = 0, bh = 0;
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    const bool tiled = TIFFIsTiled(t) != 0, separate = planar == PLANARCONFIG_SEPARATE;
    if (tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &bw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &bh);
    } else {
        bw = w;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &bh);
    }
    const auto blockBytes = static_cast<size_t>(tiled ? TIFFTileSize(t) : TIFFStripSize(t));
    const uint32_t count = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    std::vector<Bytes> blocks(count);
    for (uint32_t i = 0; i < count; ++i) {
        Bytes raw(static_cast<size_t>(TIFFGetStrileByteCount(t, i)));
        const auto rawBytes = static_cast<tmsize_t>(raw.size());
        EXPECT_EQ(tiled ? TIFFReadRawTile(t, i, raw.data(), rawBytes) : TIFFReadRawStrip(t, i, raw.data(), rawBytes),
                  rawBytes);
        // One byte more than the block, if the stream holds it.
        Bytes block(blockBytes + 1);
        z_stream z{};
        EXPECT_EQ(inflateInit(&z), Z_OK);
        z.next_in = raw.data();
        z.avail_in = static_cast<uInt>(raw.size());
        z.next_out = block.data();
        z.avail_out = static_cast<uInt>(block.size());
        inflate(&z, Z_SYNC_FLUSH);
        inflateEnd(&z);
        EXPECT_GE(z.total_out, blockBytes) << "zlib finds block " << i << " short";
        out.runPast += z.total_out > blockBytes;
        block.resize(blockBytes);
        Bytes zeros(blockBytes, 0x00), ones(blockBytes, 0xFF);
        for (Bytes* into : {&zeros, &ones})
            EXPECT_EQ(tiled ? TIFFReadEncodedTile(t, i, into->data(), static_cast<tmsize_t>(blockBytes))
                            : TIFFReadEncodedStrip(t, i, into->data(), static_cast<tmsize_t>(blockBytes)),
                      static_cast<tmsize_t>(blockBytes));
        for (size_t k = 0; k < blockBytes; ++k) {
            if (zeros[k] != ones[k]) {
                block[k] = 0;
                ++out.unwritten;
            } else {
                EXPECT_EQ(zeros[k], block[k]) << "libtiff and zlib differ in block " << i << " at " << k;
            }
        }
        blocks[i] = std::move(block);
    }
    out.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint16_t c = 0; c < 3; ++c) {
                const uint16_t plane = separate ? c : 0;
                const uint32_t i = tiled ? TIFFComputeTile(t, x, y, 0, plane) : TIFFComputeStrip(t, y, plane);
                const size_t at = (static_cast<size_t>(y % bh) * bw + x % bw) * (separate ? 1 : 3) + (separate ? 0 : c);
                std::memcpy(&out.rgb[(static_cast<size_t>(y) * w + x) * 3 + c], &blocks[i][at * 2], 2);
            }
    TIFFClose(t);
    return out;
}

// While it lives, every block the heap hands out or takes back (but the
// small ones its per-thread cache keeps, up to 1032 bytes) is filled with a
// byte of the guard's own: a decode that shows bytes nobody wrote shows
// another value under each guard.
struct HeapWrittenOver {
    explicit HeapWrittenOver(int fill) { mallopt(M_PERTURB, fill); }
    ~HeapWrittenOver() { mallopt(M_PERTURB, 0); }
    HeapWrittenOver(const HeapWrittenOver&) = delete;
    HeapWrittenOver& operator=(const HeapWrittenOver&) = delete;
};

// Decoded three times, each under another heap fill, as Step 1 lists it (8
// bits) and into a 16-bit stack slot filled with another byte each time:
// every decode is the expected photo.
void expect_every_decode_to_be(const std::string& path, const std::vector<uint16_t>& expected)
{
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Tiff, &d), 1);
    ASSERT_EQ(static_cast<size_t>(d.width) * d.height * 3, expected.size());
    Bytes high(expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        high[i] = static_cast<uint8_t>(expected[i] >> 8);
    for (const int fill : {0xA5, 0x3C, 0x0F}) {
        PhotoImage listed;
        std::vector<uint16_t> slot(expected.size(), static_cast<uint16_t>(fill * 257));
        {
            const HeapWrittenOver heap(fill);
            ASSERT_EQ(decode_photo(path, d, PhotoPurpose::Thumbnail, 1, &listed), 1);
            ASSERT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 1,
                                        {reinterpret_cast<uint8_t*>(slot.data()), d.width, d.height, 3, 16}),
                      1);
        }
        EXPECT_EQ(listed.pixels, high) << "heap filled with " << fill;
        EXPECT_EQ(slot, expected) << "heap filled with " << fill;
    }
}

struct RunPast : ::testing::TestWithParam<RunPastCase> {};

} // namespace

TEST_P(RunPast, EveryDecodeShowsTheStreamAndBlackWhereNothingWasWritten)
{
    const RunPastCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_run_past");
    const std::string path = write_run_past(scratch, c);
    const Expected file = expected_photo(path);
    const int perPlane = c.tile > 0 ? ((c.width + c.tile - 1) / c.tile) * ((c.height + c.tile - 1) / c.tile) : c.height;
    const auto blocks = static_cast<uint32_t>(perPlane * (c.planar ? 3 : 1));
    EXPECT_EQ(file.runPast, blocks);
    EXPECT_EQ(file.unwritten, blocks * (c.planar ? 104u : 100u));
    expect_every_decode_to_be(path, file.rgb);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RunPast,
                         ::testing::Values(RunPastCase{"tiles", 40, 36, 16, false},
                                           RunPastCase{"planar_tiles", 40, 36, 32, true},
                                           RunPastCase{"strips", 600, 4, 0, false},
                                           RunPastCase{"planar_strips", 600, 4, 0, true}),
                         [](const ::testing::TestParamInfo<RunPastCase>& i) { return std::string(i.param.name); });

// The DNG of 20 x 18 16-bit samples in four 16 x 16 Deflate tiles that a
// fuzz run found, its Photometric set to RGB: libtiff leaves 65 bytes of its
// first tile unwritten.
TEST(RunPastFinding, EveryDecodeShowsTheStreamAndBlackWhereNothingWasWritten)
{
    const std::string path = std::string(TV_FUZZ_FINDINGS_DIR) + "/fuzz_photo/deflate-tile-bytes-unwritten-rgb.bin";
    const Expected file = expected_photo(path);
    ASSERT_EQ(file.unwritten, 65u);
    expect_every_decode_to_be(path, file.rgb);
}

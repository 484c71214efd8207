// RAW data held to what their files hold, before LibRaw reserves and decodes
// them: a DNG's lossless JPEG blocks to at least a bit a sample, each byte of
// the file counted once. Files built here byte by byte; the oracle for the
// files that are read is LibRaw's own decode, in which every site carries
// the flat field's value and none is left zero.
#include "imageio/imageio.h"
#include "imageio/raw/zq_libraw.h"

#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

// 512 x 512 colour filter samples in four tiles of 256, or strips.
constexpr uint32_t kSide = 512;
constexpr uint32_t kTile = 256;

Bytes flat_tile() { return tvkit::flat_lossless_jpeg(kTile, kTile, 1); }

struct BlockCase {
    const char* name;
    bool tiled;
    uint32_t unit; // a tile's side, or rows a strip
    std::function<std::vector<Bytes>()> blocks;
    bool read;                          // described and decoded whole; else refused as damaged (-3)
    std::vector<uint32_t> blockOf = {}; // the block of each tile or strip; by default its own
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

const BlockCase kBlockCases[] = {
    {"flat_tiles_at_a_bit_a_sample", true, kTile, [] { return std::vector<Bytes>(4, flat_tile()); }, true},
    {"one_strip", false, kSide, [] { return std::vector<Bytes>{tvkit::flat_lossless_jpeg(kSide, kSide, 1)}; }, true},
    // Every tile decodes whole from the same 8 KB, a quarter of the bit a
    // sample the four take.
    {"four_tiles_on_one_block", true, kTile, [] { return std::vector<Bytes>{flat_tile()}; }, false, {0, 0, 0, 0}},
};

struct DngBlocks : ::testing::TestWithParam<BlockCase> {};

TEST_P(DngBlocks, EveryBlockDecodesWholeOrTheFileIsDamaged)
{
    const BlockCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_dng_blocks");
    const std::string path = tvkit::write_cfa_dng(scratch, std::string(c.name) + ".dng", kSide, kSide,
                                                  tvkit::kDngLosslessJpeg, c.tiled, c.unit, c.blocks(), c.blockOf);
    RawInfo info{};
    EXPECT_EQ(getRawInfo(path.c_str(), nullptr, &info), c.read ? 16 : -3);
    ZQLibRaw raw;
    ASSERT_EQ(raw.open_scanned(path.c_str(), nullptr), c.read ? LIBRAW_SUCCESS : -3);
    if (!c.read)
        return;
    ASSERT_EQ(raw.unpack_checked(), LIBRAW_SUCCESS);
    const auto& s = raw.imgdata.sizes;
    ASSERT_EQ(s.raw_width * s.raw_height, kSide * kSide);
    size_t off = 0;
    for (size_t i = 0; i < size_t{kSide} * kSide; ++i)
        off += raw.imgdata.rawdata.raw_image[i] != 32768;
    EXPECT_EQ(off, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DngBlocks, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.name); });

} // namespace

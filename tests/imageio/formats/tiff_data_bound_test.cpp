// The size bound of TIFF image data: the bytes a directory's strips or tiles
// hold in the file, each byte counted once, against the size they declare
// at their codec's greatest expansion. Values worked out by hand.
#include "imageio/formats/tiff_data_bound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <tiffio.h>

using namespace tv;

namespace {

struct HeldCase {
    const char* name;
    std::vector<FileBlock> blocks;
    uint64_t held; // in a file of 1000 bytes
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

struct BytesHeld : ::testing::TestWithParam<HeldCase> {};

TEST_P(BytesHeld, EachByteOfTheFileCountsOnce)
{
    std::vector<FileBlock> blocks = GetParam().blocks;
    EXPECT_EQ(bytes_held(blocks, 1000), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BytesHeld,
    ::testing::Values(HeldCase{"none", {}, 0}, HeldCase{"side_by_side", {{0, 100}, {100, 100}}, 200},
                      HeldCase{"out_of_order_with_a_gap", {{500, 100}, {0, 100}}, 200},
                      HeldCase{"overlapping", {{0, 100}, {50, 100}}, 150},
                      HeldCase{"one_inside_another", {{0, 300}, {100, 50}}, 300},
                      HeldCase{"all_at_one_place", {{8, 64}, {8, 64}, {8, 64}, {8, 64}}, 64},
                      HeldCase{"counts_to_the_end", {{100, 0xFFFFFFFF}, {200, 0xFFFFFFFF}}, 900},
                      HeldCase{"at_or_past_the_end", {{1000, 10}, {5000, 10}, {990, 100}}, 10},
                      HeldCase{"empty_blocks", {{0, 0}, {10, 0}, {20, 5}}, 5},
                      HeldCase{"beyond_64_bits", {{900, UINT64_MAX}}, 100}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

TEST(TiffDataFits, DeclaredSizeAgainstTheCodecsGreatestExpansion)
{
    struct Case {
        uint64_t declared, held;
        uint16_t compression;
        int code;
    };
    const Case cases[] = {
        {1000, 1000, COMPRESSION_NONE, 1},
        {1001, 1000, COMPRESSION_NONE, -3},
        {1032 * 10, 10, COMPRESSION_ADOBE_DEFLATE, 1},
        {1032 * 10 + 1, 10, COMPRESSION_ADOBE_DEFLATE, -3},
        {1024 * 10, 10, COMPRESSION_JPEG, 1},
        {1024 * 10 + 1, 10, COMPRESSION_JPEG, -3},
        // A codec without a bound of its own is held to 65536, and beyond it
        // refused as a layout the program cannot read.
        {65536, 1, COMPRESSION_WEBP, 1},
        {65537, 1, COMPRESSION_WEBP, -2},
        {1, 0, COMPRESSION_LZW, -3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tiff_data_fits(c.declared, c.held, c.compression), c.code)
            << c.declared << " from " << c.held << ", compression " << c.compression;
}

TEST(DngRawDataFits, LosslessJpegTakesABitASample)
{
    // 65536 16-bit samples (131072 bytes) take at least 8192 bytes of
    // lossless JPEG, where a JPEG photo's 1024:1 would let 128 do; any other
    // code keeps its bound.
    struct Case {
        uint64_t held;
        uint16_t compression;
        int code;
    };
    const Case cases[] = {
        {8192, COMPRESSION_JPEG, 1},     {8191, COMPRESSION_JPEG, -3},   {128, COMPRESSION_JPEG, -3},
        {131072, COMPRESSION_NONE, 1},   {131071, COMPRESSION_NONE, -3}, {128, COMPRESSION_ADOBE_DEFLATE, 1},
        {127, COMPRESSION_ADOBE_DEFLATE, -3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dng_raw_data_fits(131072, 65536, c.held, c.compression), c.code)
            << c.held << " bytes, compression " << c.compression;
}

} // namespace

// One image record for every reader and writer: what a writer is told in a
// slot, the matching reader gives back in the same slot (bits written come
// back as the bits of the file read), whatever the format.
#include "imageio/imageio.h"
#include "imageio/reader_test_util.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tv;

namespace {

// Drives one write-then-read round trip per row of the table at the end. Each case fills an
// ImageDims, goes through the JPEG or TIFF writer into a scratch file, and the matching reader
// fills a second, zeroed ImageDims that is compared slot by slot. Pixel values are not compared.
struct RoundTripCase {
    const char* name;
    bool jpeg;
    int32_t samplesPerPixel;
    int32_t bitsOut;  // written
    int32_t is16to8;  // 16-bit pixels given, their high bytes written
    int32_t resolution;
    int32_t orientation;
    bool icc;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure names the case instead
// of dumping the struct's bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ImageDimsRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ImageDimsRoundTrip, ReaderGivesBackWhatTheWriterWasTold)
{
    const RoundTripCase& c = GetParam();
    const int32_t w = 37, h = 21;
    // True when the source buffer holds two bytes per sample, whether they are written whole or
    // cut to 8 bits.
    const bool sixteenIn = c.bitsOut == 16 || c.is16to8 != 0;
    const std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * c.samplesPerPixel * (sixteenIn ? 2 : 1), 0x5A);
    const std::vector<uint8_t> icc = build_icc_profile(IccSpace::sRGB);

    ImageDims told;
    told.width = w;
    told.height = h;
    told.samplesPerPixel = c.samplesPerPixel;
    told.bitsOut = c.bitsOut;
    told.is16to8 = c.is16to8;
    told.resolution = c.resolution;
    told.orientation = c.orientation;
    // The profile pointer is passed in either case; a length of 0 is what marks the file as having
    // none.
    told.iccLength = c.icc ? static_cast<int32_t>(icc.size()) : 0;
    // Bytes per row as written, not as supplied: 37 * 3 * 2 = 222 for Tiff16, but 37 * 3 = 111 for
    // TiffHighBytesOf16, whose source rows take 222.
    const int32_t rowLength = w * c.samplesPerPixel * (sixteenIn && !c.is16to8 ? 2 : 1);

    tvkit::ScratchDir dir("tv_dims");
    const std::string path = dir.path(c.jpeg ? "out.jpg" : "out.tif").string();
    ImageDims read{};
    if (c.jpeg) {
        ASSERT_EQ(ZQwritejpg(path.c_str(), 90, &told, rowLength, icc.data(), nullptr, nullptr, 0, nullptr, 0,
                             nullptr, pixels.data()),
                  h);
        // The result is bits per sample, so 8 holds for grey as well as RGB.
        ASSERT_EQ(infojpg(path.c_str(), &read), 8);
        EXPECT_EQ(read.yResolution, c.resolution); // no vertical density given: the horizontal one
    } else {
        ASSERT_EQ(write_tiff(pixels.data(), &told, rowLength, icc.data(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, path.c_str()),
                  h);
        ASSERT_GT(read_tiff_info(path.c_str(), &read), 0);
        EXPECT_EQ(read.orientation, c.orientation);
    }
    EXPECT_EQ(read.width, w);
    EXPECT_EQ(read.height, h);
    EXPECT_EQ(read.samplesPerPixel, c.samplesPerPixel);
    // The written depth returns in a different slot: bitsOut on writing, bitsIn on reading.
    EXPECT_EQ(read.bitsIn, c.bitsOut);
    EXPECT_EQ(read.resolution, c.resolution);
    EXPECT_EQ(read.iccLength, told.iccLength);
    // Zero even for cases written with 1, as the file itself holds plain 8-bit samples.
    EXPECT_EQ(read.is16to8, 0);
    EXPECT_EQ(read.iptcLength, 0);
    EXPECT_EQ(read.previewLevel, 0);
}

// Names become test name suffixes, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageDimsRoundTrip,
    ::testing::Values(RoundTripCase{"JpegRgb", true, 3, 8, 0, 300, 1, true},
                      RoundTripCase{"JpegGreyFrom16Bit", true, 1, 8, 1, 72, 1, false},
                      RoundTripCase{"Tiff8", false, 3, 8, 0, 240, 6, true},
                      RoundTripCase{"Tiff16", false, 3, 16, 0, 300, 8, false},
                      RoundTripCase{"TiffHighBytesOf16", false, 3, 8, 1, 96, 3, true},
                      RoundTripCase{"TiffGrey", false, 1, 8, 0, 150, 1, false}),
    [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

} // namespace

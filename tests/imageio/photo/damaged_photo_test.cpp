// Photos whose image data ends early or is corrupt: every decode refuses them
// (-3) rather than filling what is missing with grey, and leaves the image it
// was given as it was. Files from our own writers and from libtiff and
// libjpeg, cut at several points or with bytes overwritten, and copies of the
// real photos of the test data cut in a scratch folder.
#include "imageio/imageio.h"

#include "kit/scratch_dir.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <jpeglib.h>
#include <tiffio.h>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kW = 240, kH = 160;

// Pixels with enough detail that the compressed data is spread over the
// file: gradients and a fine pattern.
Bytes test_pixels(int w, int h)
{
    Bytes p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 3];
            q[0] = static_cast<uint8_t>(x * 255 / w);
            q[1] = static_cast<uint8_t>(y * 255 / h);
            q[2] = static_cast<uint8_t>((x * 7 + y * 13) % 256);
        }
    return p;
}

Bytes read_bytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What our writers are given for a kW x kH RGB image of `bits`.
ImageDims rgb_info(int bits)
{
    ImageDims info{};
    info.width = kW;
    info.height = kH;
    info.samplesPerPixel = 3;
    info.bitsOut = bits;
    return info;
}

std::string our_jpeg(const tvkit::ScratchDir& dir)
{
    const Bytes pixels = test_pixels(kW, kH);
    const ImageDims info = rgb_info(8);
    const std::string path = dir.path("ours.jpg").string();
    EXPECT_EQ(write_jpeg_with_blocks(path.c_str(), 95, &info, kW * 3, {}, pixels.data()), kH);
    return path;
}

// A JPEG through libjpeg itself. Progressive: its scans are all read before
// the first row comes out. A restart interval puts restart markers in the
// image data.
std::string libjpeg_file(const tvkit::ScratchDir& dir, bool progressive, int restartRows = 0)
{
    const std::string path =
        dir.path(std::string(progressive ? "progressive" : "baseline") + std::to_string(restartRows) + ".jpg").string();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(f);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    if (progressive)
        jpeg_simple_progression(&c);
    c.restart_in_rows = restartRows;
    jpeg_start_compress(&c, TRUE);
    const Bytes pixels = test_pixels(kW, kH);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(&pixels[static_cast<size_t>(c.next_scanline) * kW * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return path;
}

// A libtiff file of strips of 8 rows in the given compression.
std::string libtiff_file(const tvkit::ScratchDir& dir, uint16_t compression)
{
    const std::string path = dir.path("libtiff_" + std::to_string(compression) + ".tif").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    Bytes pixels = test_pixels(kW, kH);
    for (int y = 0; y < kH; ++y)
        TIFFWriteScanline(t, &pixels[static_cast<size_t>(y) * kW * 3], static_cast<uint32_t>(y), 0);
    TIFFClose(t);
    return path;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The same file with its directory (and what follows it) moved in front of
// the strips, as cameras and most editors write it: cut short, such a file
// keeps its description and loses strips. libtiff's little-endian classic
// files only, whose directory is the last thing written.
Bytes directory_first(const Bytes& file)
{
    const uint32_t ifd = le32(&file[4]);
    const size_t tail = file.size() - ifd;
    Bytes out(file.size());
    std::memcpy(out.data(), file.data(), 8);
    put32(&out[4], 8);
    std::memcpy(&out[8], &file[ifd], tail);
    std::memcpy(&out[8 + tail], &file[8], ifd - 8);
    uint8_t* dir = &out[8];
    const int sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    for (int i = 0; i < le16(dir); ++i) {
        uint8_t* e = dir + 2 + 12 * i;
        const uint16_t tag = le16(e), type = le16(e + 2);
        const uint32_t count = le32(e + 4);
        uint8_t* value = e + 8;
        if (type < 13 && count * sizes[type] > 4) {
            put32(e + 8, le32(e + 8) - ifd + 8);
            value = &out[le32(e + 8)];
        }
        if (tag == TIFFTAG_STRIPOFFSETS && type == TIFF_LONG)
            for (uint32_t k = 0; k < count; ++k)
                put32(value + 4 * k, le32(value + 4 * k) + static_cast<uint32_t>(tail));
    }
    return out;
}

std::string our_tiff(const tvkit::ScratchDir& dir)
{
    const Bytes pixels = test_pixels(kW, kH);
    const ImageDims info = rgb_info(8);
    const std::string path = dir.path("ours.tif").string();
    EXPECT_EQ(write_tiff_with_blocks(pixels.data(), &info, kW * 3, {}, path.c_str()), kH);
    return path;
}

std::string our_linear_dng(const tvkit::ScratchDir& dir)
{
    std::vector<uint16_t> pixels(static_cast<size_t>(kW) * kH * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint16_t>(i * 97 % 65536);
    ImageDims info = rgb_info(16);
    info.tiff.linearDng = 1;
    const std::string path = dir.path("ours.dng").string();
    EXPECT_EQ(write_tiff_with_blocks(reinterpret_cast<const uint8_t*>(pixels.data()), &info, kW * 6, {},
                                     path.c_str()),
              kH);
    return path;
}

enum class Source { OurJpeg, ProgressiveJpeg, OurTiff, OurLinearDng, TiffNone, TiffLzw, TiffDeflate, TiffPackBits, TiffJpeg };

struct DamageCase {
    const char* name;
    Source source;
    double cutAt;     // keep this fraction of the file; below 0: drop that many bytes from its end;
                      // 0: overwrite 256 bytes at 40 % with `pattern` instead
    bool describable; // the description still reads (else describe_photo refuses it)
    // Two bytes repeated: an end-of-image marker inside JPEG data, PackBits
    // runs longer than a row.
    uint8_t pattern[2] = {0, 0};
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

struct DamagedPhoto : ::testing::TestWithParam<DamageCase> {
    tvkit::ScratchDir scratch{"tv_damaged"};

    // The whole file and its format.
    std::pair<Bytes, PhotoFormat> whole(Source s) const
    {
        switch (s) {
        case Source::OurJpeg: return {read_bytes(our_jpeg(scratch)), PhotoFormat::Jpeg};
        case Source::ProgressiveJpeg: return {read_bytes(libjpeg_file(scratch, true)), PhotoFormat::Jpeg};
        case Source::OurTiff: return {read_bytes(our_tiff(scratch)), PhotoFormat::Tiff};
        case Source::OurLinearDng: return {read_bytes(our_linear_dng(scratch)), PhotoFormat::Raw};
        case Source::TiffNone: return {directory_first(read_bytes(libtiff_file(scratch, COMPRESSION_NONE))), PhotoFormat::Tiff};
        case Source::TiffLzw: return {directory_first(read_bytes(libtiff_file(scratch, COMPRESSION_LZW))), PhotoFormat::Tiff};
        case Source::TiffDeflate:
            return {directory_first(read_bytes(libtiff_file(scratch, COMPRESSION_ADOBE_DEFLATE))), PhotoFormat::Tiff};
        case Source::TiffPackBits:
            return {directory_first(read_bytes(libtiff_file(scratch, COMPRESSION_PACKBITS))), PhotoFormat::Tiff};
        case Source::TiffJpeg: return {directory_first(read_bytes(libtiff_file(scratch, COMPRESSION_JPEG))), PhotoFormat::Tiff};
        }
        return {};
    }
};

} // namespace

TEST_P(DamagedPhoto, EveryDecodeRefusesItAndLeavesTheImageAsItWas)
{
    const DamageCase& c = GetParam();
    auto [file, format] = whole(c.source);
    ASSERT_GT(file.size(), 1000u);
    // The whole file decodes: only the damage makes the difference.
    const std::string good = scratch.write("whole", file);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(good, format, &d), 1);
    PhotoImage image;
    ASSERT_EQ(decode_photo(good, d, PhotoPurpose::Preview, 1, &image), 1);

    if (c.cutAt > 0) {
        file.resize(static_cast<size_t>(static_cast<double>(file.size()) * c.cutAt));
    } else if (c.cutAt < 0) {
        file.resize(file.size() - static_cast<size_t>(-c.cutAt));
    } else {
        const size_t at = file.size() * 4 / 10;
        // Longer than any literal run of PackBits (128 bytes), which would
        // take the pattern for pixels.
        for (size_t i = 0; i < 256; ++i)
            file[at + i] = c.pattern[i % 2];
    }
    const std::string path = scratch.write("damaged", file);
    PhotoDescription damaged;
    const int described = describe_photo(path, format, &damaged);
    if (!c.describable) {
        EXPECT_LT(described, 0);
        return;
    }
    ASSERT_EQ(described, 1);
    const PhotoImage before = image;
    for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview, PhotoPurpose::FullResolution}) {
        EXPECT_EQ(decode_photo(path, damaged, purpose, 1, &image), -3) << static_cast<int>(purpose);
        EXPECT_EQ(image.pixels, before.pixels);
        EXPECT_EQ(image.width, before.width);
    }
    Bytes stack(static_cast<size_t>(kW) * kH * 3);
    EXPECT_EQ(decode_photo_into(path, damaged, PhotoPurpose::FullResolution, 1, {stack.data(), kW, kH, 3, 8}), -3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPhoto,
    ::testing::Values(DamageCase{"our_jpeg_cut_at_30_percent", Source::OurJpeg, 0.3, true},
                      DamageCase{"our_jpeg_cut_at_90_percent", Source::OurJpeg, 0.9, true},
                      DamageCase{"our_jpeg_without_its_end_marker", Source::OurJpeg, -2, true},
                      DamageCase{"our_jpeg_overwritten", Source::OurJpeg, 0, true, {0xFF, 0xD9}},
                      DamageCase{"progressive_jpeg_cut_at_50_percent", Source::ProgressiveJpeg, 0.5, true},
                      DamageCase{"progressive_jpeg_cut_at_95_percent", Source::ProgressiveJpeg, 0.95, true},
                      DamageCase{"tiff_strips_cut_at_40_percent", Source::TiffNone, 0.4, true},
                      DamageCase{"tiff_strips_cut_at_95_percent", Source::TiffNone, 0.95, true},
                      DamageCase{"lzw_tiff_cut", Source::TiffLzw, 0.6, true},
                      DamageCase{"deflate_tiff_cut", Source::TiffDeflate, 0.6, true},
                      DamageCase{"packbits_tiff_cut", Source::TiffPackBits, 0.6, true},
                      DamageCase{"packbits_tiff_overwritten", Source::TiffPackBits, 0, true, {0x81, 0x81}},
                      DamageCase{"jpeg_tiff_cut", Source::TiffJpeg, 0.6, true},
                      DamageCase{"jpeg_tiff_overwritten", Source::TiffJpeg, 0, true, {0xFF, 0xD9}},
                      // Our writers put the directory after the pixels: cut,
                      // the file has no description left.
                      DamageCase{"our_tiff_cut", Source::OurTiff, 0.7, false},
                      DamageCase{"our_linear_dng_cut", Source::OurLinearDng, 0.7, false}),
    [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// A JPEG whose list thumbnail is the small JPEG it embeds is not decoded
// when it is added; the Thumbnail decode still refuses it when its data ends
// before its end marker, which the bytes alone show. Corrupt data inside a
// whole file is left to the decode at Next. The embedded thumbnail sits in
// an APP15 segment right after the start marker, where a cut leaves it
// whole, as a camera's APP1 thumbnail is.
struct ListedJpegCase {
    const char* name;
    double keep;    // fraction of the file kept; below 0: drop that many bytes from its end
    size_t trailer; // bytes of a maker's trailer appended after the photo (not an image)
    bool overwrite; // end markers written over 256 bytes at 60 % instead
    int thumbnail;  // the Thumbnail decode's result
};

void PrintTo(const ListedJpegCase& c, std::ostream* os) { *os << c.name; }

struct ListedJpeg : ::testing::TestWithParam<ListedJpegCase> {};

TEST_P(ListedJpeg, ThumbnailDecodeRefusesDataThatEndsEarly)
{
    const ListedJpegCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_listed_jpeg");
    const ImageDims small = [] {
        ImageDims i = rgb_info(8);
        i.width = 48;
        i.height = 32;
        return i;
    }();
    const Bytes thumbPixels = test_pixels(48, 32);
    const std::string thumbPath = scratch.path("thumb.jpg").string();
    ASSERT_EQ(write_jpeg_with_blocks(thumbPath.c_str(), 90, &small, 48 * 3, {}, thumbPixels.data()), 32);
    const Bytes thumb = read_bytes(thumbPath);
    // Baseline (our writer), with restart markers in its data, and
    // progressive: the walk passes stuffed bytes, restarts and several scans.
    for (const std::string& source :
         {our_jpeg(scratch), libjpeg_file(scratch, false, 2), libjpeg_file(scratch, true, 4)}) {
        const Bytes photo = read_bytes(source);
        Bytes file = {0xFF, 0xD8, 0xFF, 0xEF, static_cast<uint8_t>((thumb.size() + 2) >> 8),
                      static_cast<uint8_t>(thumb.size() + 2)};
        file.insert(file.end(), thumb.begin(), thumb.end());
        file.insert(file.end(), photo.begin() + 2, photo.end());
        if (c.keep > 0)
            file.resize(static_cast<size_t>(static_cast<double>(file.size()) * c.keep));
        else if (c.keep < 0)
            file.resize(file.size() - static_cast<size_t>(-c.keep));
        if (c.overwrite)
            for (size_t i = 0, at = file.size() * 6 / 10; i < 256; ++i)
                file[at + i] = i % 2 ? 0xD9 : 0xFF;
        file.insert(file.end(), c.trailer, uint8_t{'t'});
        const std::string path = scratch.write("listed.jpg", file);
        PhotoDescription d;
        ASSERT_EQ(describe_photo(path, PhotoFormat::Jpeg, &d), 1) << source;
        d.thumbnail = {6, static_cast<int32_t>(thumb.size())};
        PhotoImage image;
        EXPECT_EQ(decode_photo(path, d, PhotoPurpose::Thumbnail, 1, &image), c.thumbnail) << source;
        EXPECT_EQ(image.embedded, c.thumbnail == 1) << source;
        if (c.thumbnail == 1)
            EXPECT_EQ(image.width, 48) << source;
        else
            EXPECT_TRUE(image.pixels.empty()) << source;
        // The photo itself decodes only when it is whole.
        const int whole = c.keep == 1 && !c.overwrite ? 1 : -3;
        EXPECT_EQ(decode_photo(path, d, PhotoPurpose::Preview, 1, &image), whole) << source;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedJpeg,
    ::testing::Values(ListedJpegCase{"whole", 1, 0, false, 1},
                      // Not ending with its end marker, the file is walked.
                      ListedJpegCase{"whole_with_a_trailer", 1, 1000, false, 1},
                      ListedJpegCase{"cut_at_30_percent", 0.3, 0, false, -3},
                      ListedJpegCase{"cut_at_90_percent", 0.9, 0, false, -3},
                      ListedJpegCase{"without_its_end_marker", -2, 0, false, -3},
                      // Bytes appended to a cut file do not make it whole.
                      ListedJpegCase{"cut_at_70_percent_with_a_trailer", 0.7, 1000, false, -3},
                      ListedJpegCase{"overwritten_inside", 1, 0, true, 1}),
    [](const ::testing::TestParamInfo<ListedJpegCase>& i) { return std::string(i.param.name); });

// Copies of real photos cut in a scratch folder. The phone's JPEG is listed
// from its whole embedded thumbnail, but its own data ends early, which the
// Thumbnail decode sees from the bytes; bytes overwritten inside it are
// found when the photo itself is decoded. A cut PSD fails every decode; a cut
// RAW file is refused by its description, since its image data lies outside
// it.
struct RealCut {
    const char* name;
    const char* file;
    PhotoFormat format;
    double keep;       // fraction of the file kept; above 1: bytes kept; 0: whole, 256 bytes at 60 % overwritten
    int describe;      // describe_photo's result
    int thumbnail;     // the Thumbnail decode's
};

void PrintTo(const RealCut& c, std::ostream* os) { *os << c.name; }

struct RealPhotoCut : ::testing::TestWithParam<RealCut> {};

TEST_P(RealPhotoCut, IsRefusedWhereItsDataIsRead)
{
    const RealCut& c = GetParam();
    TV_REQUIRE_TESTDATA(original, c.file);
    const tvkit::ScratchDir scratch("tv_real_cut");
    Bytes file = read_bytes(original);
    if (c.keep == 0)
        for (size_t i = 0, at = file.size() * 6 / 10; i < 256; ++i)
            file[at + i] = i % 2 ? 0xD9 : 0xFF;
    else
        file.resize(c.keep > 1 ? static_cast<size_t>(c.keep)
                               : static_cast<size_t>(static_cast<double>(file.size()) * c.keep));
    const std::string path = scratch.write(original.filename().string(), file);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, c.format, &d), c.describe);
    if (c.describe < 0)
        return;
    const int32_t shown = photo_shown_orientation(d);
    PhotoImage image;
    EXPECT_EQ(decode_photo(path, d, PhotoPurpose::Thumbnail, shown, &image), c.thumbnail);
    PhotoImage untouched;
    EXPECT_EQ(decode_photo(path, d, PhotoPurpose::Preview, shown, &untouched), -3);
    EXPECT_TRUE(untouched.pixels.empty());
    const PhotoSize size = photo_shown_size(d, shown);
    Bytes stack(static_cast<size_t>(size.width) * size.height * 3);
    EXPECT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, shown,
                                {stack.data(), size.width, size.height, 3, 8}),
              -3);
}

INSTANTIATE_TEST_SUITE_P(
    Testdata, RealPhotoCut,
    ::testing::Values(
        RealCut{"phone_jpeg_first_1000000_bytes", "brackets/phone-building1/20240401_175701.JPG", PhotoFormat::Jpeg,
                1000000, 1, -3},
        RealCut{"phone_jpeg_at_25_percent", "brackets/phone-building1/20240401_175712.JPG", PhotoFormat::Jpeg, 0.25,
                1, -3},
        RealCut{"phone_jpeg_at_99_percent", "brackets/phone-library1/20240401_185055.JPG", PhotoFormat::Jpeg, 0.99,
                1, -3},
        RealCut{"phone_jpeg_overwritten", "brackets/phone-library1/20240401_184958.JPG", PhotoFormat::Jpeg, 0, 1, 1},
        // Its image data is the last eighth of the file, after the maker's
        // notes.
        RealCut{"camera_jpeg_at_95_percent", "brackets/sony-rx100m6-autobracket/DSC08198.JPG", PhotoFormat::Jpeg,
                0.95, 1, -3},
        RealCut{"psd_at_60_percent", "psd/credits.psd", PhotoFormat::Psd, 0.6, 1, -3},
        RealCut{"psd_at_99_percent", "psd/credits.psd", PhotoFormat::Psd, 0.99, 1, -3},
        RealCut{"cr2_at_50_percent", "raw/canon-eos30d-IMG_5952.CR2", PhotoFormat::Raw, 0.5, -3, 0},
        RealCut{"cr2_at_99_percent", "raw/canon-eos30d-IMG_5952.CR2", PhotoFormat::Raw, 0.99, -3, 0},
        RealCut{"dng_at_70_percent", "raw/canon-kissx4-colorchart.dng", PhotoFormat::Raw, 0.7, -3, 0}),
    [](const ::testing::TestParamInfo<RealCut>& i) { return std::string(i.param.name); });

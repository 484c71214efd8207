// Source photos: the description call against files written by our own
// writers and by libtiff, decoding for each purpose (layouts, turns,
// embedded thumbnails, the RAW preview rule), photo stacks filled slot by
// slot, and the real photos of the test data.
#include "imageio/imageio.h"
#include "imageio/photo/photo_rows.h"

#include "imageio/metadata_test_util.h"
#include "kit/compare.h"
#include "kit/icc_kinds.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <tiffio.h>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

// A w x h bitmap whose pixel (x, y) sample c is 10 x c + x + 30 y (8-bit) or
// its value x 256 + 0xAB (16-bit), with an extra channel of 0xEE (0xEEEE).
std::unique_ptr<BitmapRep> layout(int w, int h, int bits, int spp, BitmapAlpha alpha, int extraAt, size_t padBytes,
                                  int bitsPerPixel = 0)
{
    auto rep = std::make_unique<BitmapRep>();
    rep->width = w;
    rep->height = h;
    rep->bitsPerSample = bits;
    rep->samplesPerPixel = spp;
    const int stride = bitsPerPixel ? bitsPerPixel / bits : spp;
    rep->bitsPerPixel = stride * bits;
    rep->alpha = alpha;
    rep->bytesPerRow = static_cast<size_t>(w) * stride * (bits / 8) + padBytes;
    rep->bytes.assign(rep->bytesPerRow * h, 0x55);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int colour = 0;
            for (int s = 0; s < stride; ++s) {
                const bool extra = s == extraAt;
                const int v8 = extra ? 0xEE : 10 * colour++ + x + 30 * y;
                uint8_t* p = rep->bytes.data() + y * rep->bytesPerRow + (x * stride + s) * (bits / 8);
                if (bits == 8) {
                    *p = static_cast<uint8_t>(v8);
                } else {
                    const uint16_t v = static_cast<uint16_t>(v8 * 256 + 0xAB);
                    std::memcpy(p, &v, 2);
                }
            }
        }
    return rep;
}

// A libtiff-written file whose row y byte i is i + 7 y (8-bit) or whose
// 16-bit sample i of row y is ((i + 7 y) & 0xFF) << 8 | 0xAB.
std::string write_tiff(const std::filesystem::path& file, int w, int h, int spp, int bits, int photometric,
                       bool alpha)
{
    TIFF* t = TIFFOpen(file.c_str(), "w");
    EXPECT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (alpha) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const tmsize_t row = TIFFScanlineSize(t);
    std::vector<uint8_t> line(static_cast<size_t>(row));
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < line.size(); ++i)
            line[i] = static_cast<uint8_t>(i + 7 * y);
        if (bits == 16)
            for (size_t i = 0; i + 1 < line.size(); i += 2) {
                const uint16_t v = static_cast<uint16_t>(((i / 2 + 7 * y) & 0xFF) << 8 | 0xAB);
                std::memcpy(&line[i], &v, 2);
            }
        TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(t);
    return file.string();
}

PhotoDescription described(const std::string& path, PhotoFormat format)
{
    PhotoDescription d;
    EXPECT_EQ(describe_photo(path, format, &d), 1) << path;
    return d;
}

// A JPEG of w x h RGB through our own writer: flat grey, or its left half
// white and its right half black.
std::string write_jpeg(const std::filesystem::path& file, int w, int h, bool leftWhite, int spp = 3)
{
    Bytes pixels(static_cast<size_t>(w) * h * spp, 90);
    if (leftWhite)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < spp; ++c)
                    pixels[(static_cast<size_t>(y) * w + x) * spp + c] = x < w / 2 ? 255 : 0;
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = spp;
    EXPECT_GT(write_jpeg_with_blocks(file.c_str(), 95, &info, w * spp, {}, pixels.data()), 0);
    return file.string();
}

} // namespace

TEST(ReduceBitmap, LayoutsToPackedEightBit)
{
    const struct {
        const char* name;
        int bits, spp;
        BitmapAlpha alpha;
        int extraAt; // -1 none
        size_t pad;
        int bitsPerPixel;
        int outSpp;
    } cases[] = {
        {"rgb", 8, 3, BitmapAlpha::None, -1, 0, 0, 3},
        {"rgba alpha last", 8, 4, BitmapAlpha::Last, 3, 0, 0, 3},
        {"argb alpha first", 8, 4, BitmapAlpha::First, 0, 0, 0, 3},
        {"premultiplied last", 16, 4, BitmapAlpha::PremultipliedLast, 3, 0, 0, 3},
        {"16-bit rgb high bytes", 16, 3, BitmapAlpha::None, -1, 0, 0, 3},
        {"padded rows", 8, 3, BitmapAlpha::None, -1, 13, 0, 3},
        {"rgbx padded pixels", 8, 3, BitmapAlpha::SkipLast, 3, 0, 32, 3},
        {"grey", 8, 1, BitmapAlpha::None, -1, 0, 0, 1},
        {"grey alpha", 8, 2, BitmapAlpha::Last, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        const int w = 5, h = 4;
        auto rep = layout(w, h, c.bits, c.spp, c.alpha, c.extraAt, c.pad, c.bitsPerPixel);
        const auto photo = reduce_bitmap_to_8bit(*rep, false);
        ASSERT_TRUE(photo) << c.name;
        EXPECT_EQ(photo->samples, c.outSpp) << c.name;
        EXPECT_EQ(photo->bits, 8);
        ASSERT_EQ(photo->pixels.size(), static_cast<size_t>(w * h * c.outSpp)) << c.name;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int s = 0; s < c.outSpp; ++s)
                    ASSERT_EQ(photo->pixels[(y * w + x) * c.outSpp + s], 10 * s + x + 30 * y)
                        << c.name << " at " << x << "," << y << "," << s;
    }
}

TEST(ReduceBitmap, SixteenBitSampleKeepsItsHighByte)
{
    auto rep = bitmap_rep_create(1, 1, 16, 3);
    const uint16_t v[3] = {0x12AB, 0xFF00, 0x00FF};
    std::memcpy(rep->bytes.data(), v, 6);
    const auto photo = reduce_bitmap_to_8bit(*rep, false);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->pixels, (Bytes{0x12, 0xFF, 0x00}));
}

TEST(ReduceBitmap, RefusedLayouts)
{
    auto oneBit = layout(8, 2, 8, 1, BitmapAlpha::None, -1, 0);
    oneBit->bitsPerSample = 1;
    EXPECT_FALSE(reduce_bitmap_to_8bit(*oneBit, false));
    auto thirtyTwo = layout(2, 2, 8, 3, BitmapAlpha::None, -1, 0);
    thirtyTwo->bitsPerSample = 32;
    EXPECT_FALSE(reduce_bitmap_to_8bit(*thirtyTwo, false));
    auto fiveSamples = layout(2, 2, 8, 5, BitmapAlpha::None, -1, 0);
    EXPECT_FALSE(reduce_bitmap_to_8bit(*fiveSamples, false));
    auto shortBytes = layout(4, 4, 8, 3, BitmapAlpha::None, -1, 0);
    shortBytes->bytes.resize(10);
    EXPECT_FALSE(reduce_bitmap_to_8bit(*shortBytes, false));
}

TEST(ThumbnailFit, TurnsAfterReducingRgbAndGreyWithinBounds)
{
    // 3 x 2 RGB, marked top-left corner; clockwise it lands top-right.
    PhotoImage rgb;
    rgb.width = 3;
    rgb.height = 2;
    rgb.samples = 3;
    rgb.pixels.assign(18, 0);
    rgb.pixels[0] = 200;
    rgb.pendingTurn = 6;
    Bytes out;
    ASSERT_EQ(photo_fit_thumbnail(rgb, 2, 3, &out), 1);
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[(0 * 2 + 1) * 3], 200); // (x 1, y 0) of the 2 x 3 result
    // A grey image is turned with a 1-byte stride (no overrun under ASan).
    PhotoImage grey;
    grey.width = 3;
    grey.height = 2;
    grey.samples = 1;
    grey.pixels = {1, 2, 3, 4, 5, 6};
    const struct {
        int turn;
        Bytes expected;
    } cases[] = {{6, {4, 1, 5, 2, 6, 3}}, {8, {3, 6, 2, 5, 1, 4}}};
    for (const auto& c : cases) {
        grey.pendingTurn = c.turn;
        ASSERT_EQ(photo_fit_thumbnail(grey, 2, 3, &out), 1);
        EXPECT_EQ(out, c.expected) << "turn " << c.turn;
    }
    // Reduced before the turn: a quarter turn asks the resize for the
    // swapped size.
    PhotoImage wide = rgb;
    wide.width = 160;
    wide.height = 120;
    wide.pixels.assign(160 * 120 * 3, 77);
    ASSERT_EQ(photo_fit_thumbnail(wide, 90, 120, &out), 1);
    ASSERT_EQ(out.size(), 90u * 120u * 3u);
    // Uniform in, uniform out, up to the resize's truncation of float sums.
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 77);
    EXPECT_GE(*std::min_element(out.begin(), out.end()), 76);
    wide.bits = 16;
    wide.pixels.resize(wide.pixels.size() * 2);
    EXPECT_EQ(photo_fit_thumbnail(wide, 90, 120, &out), -2);
}

TEST(ThumbnailFit, AOnePixelSideIsTheFirstLineOfTheTwoPixelFit)
{
    // A 10 x 1000 grey photo, each row its own level: its 1 x 120 thumbnail
    // is the first column of the 2 x 120 one (whose second column copies
    // it).
    // w x h grey, level long / 4 + short along the long and short sides.
    const auto levels = [](int w, int h) {
        PhotoImage image;
        image.width = w;
        image.height = h;
        image.samples = 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.pixels.push_back(static_cast<uint8_t>(w > h ? x / 4 + y : y / 4 + x));
        return image;
    };
    const PhotoImage tall = levels(10, 1000);
    Bytes one, two;
    ASSERT_EQ(photo_fit_thumbnail(tall, 1, 120, &one), 1);
    ASSERT_EQ(photo_fit_thumbnail(tall, 2, 120, &two), 1);
    ASSERT_EQ(one.size(), 120u);
    for (size_t y = 0; y < 120; ++y) {
        EXPECT_EQ(one[y], two[2 * y]) << y;
        EXPECT_EQ(two[2 * y + 1], two[2 * y]) << y;
    }
    EXPECT_LT(one.front(), one.back());
    // Stored wide and still to be turned clockwise (a JPEG tagged 6): fitted
    // to a 120 x 1 row first, which the turn stands up top to bottom.
    PhotoImage wide = levels(1000, 10);
    Bytes row;
    ASSERT_EQ(photo_fit_thumbnail(wide, 120, 1, &row), 1);
    ASSERT_EQ(row.size(), 120u);
    wide.pendingTurn = 6;
    Bytes turned;
    ASSERT_EQ(photo_fit_thumbnail(wide, 1, 120, &turned), 1);
    EXPECT_EQ(turned, row);
    // A one-pixel photo fits a one-pixel thumbnail as it is.
    PhotoImage dot;
    dot.width = dot.height = 1;
    dot.samples = 3;
    dot.pixels = {1, 2, 3};
    ASSERT_EQ(photo_fit_thumbnail(dot, 1, 1, &one), 1);
    EXPECT_EQ(one, dot.pixels);
}

TEST(PhotoTurn, OneRuleForEveryFormat)
{
    const struct {
        PhotoFormat format;
        int orientation, w, h, turn;
    } cases[] = {
        {PhotoFormat::Jpeg, 6, 60, 40, 6}, {PhotoFormat::Jpeg, 6, 40, 60, 6}, {PhotoFormat::Jpeg, 3, 60, 40, 3},
        {PhotoFormat::Jpeg, 1, 60, 40, 1}, {PhotoFormat::Jpeg, 0, 60, 40, 1}, {PhotoFormat::Jpeg, 9, 60, 40, 1},
        {PhotoFormat::Raw, 6, 60, 40, 6},  {PhotoFormat::Raw, 8, 60, 40, 8},  {PhotoFormat::Raw, 6, 40, 60, 1},
        {PhotoFormat::Raw, 3, 60, 40, 3},  {PhotoFormat::Raw, 3, 40, 60, 3},  {PhotoFormat::Raw, 2, 60, 40, 1},
        {PhotoFormat::Tiff, 6, 60, 40, 1}, {PhotoFormat::Tiff, 3, 60, 40, 1}, {PhotoFormat::Psd, 8, 60, 40, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(photo_turn(c.format, c.orientation, c.w, c.h), c.turn)
            << int(c.format) << " orientation " << c.orientation << " " << c.w << " x " << c.h;
    PhotoDescription d;
    d.format = PhotoFormat::Jpeg;
    d.width = 6000;
    d.height = 4000;
    d.bits = 8;
    d.orientation = 6;
    EXPECT_EQ(photo_shown_orientation(d), 6);
    EXPECT_EQ(photo_shown_size(d, 6), (PhotoSize{4000, 6000}));
    d.bits = 16; // only 8-bit JPEGs are shown turned by the program
    EXPECT_EQ(photo_shown_orientation(d), 1);
    d.format = PhotoFormat::Raw; // a RAW description is upright already
    d.orientation = 8;
    EXPECT_EQ(photo_shown_orientation(d), 8);
    EXPECT_EQ(photo_shown_size(d, 8), (PhotoSize{6000, 4000}));
    d.orientation = 3; // taken upside down: shown turned half round
    EXPECT_EQ(photo_shown_orientation(d), 3);
    EXPECT_EQ(photo_shown_size(d, 3), (PhotoSize{6000, 4000}));
    d.orientation = 2; // LibRaw's flips never mirror
    EXPECT_EQ(photo_shown_orientation(d), 1);
}

TEST(RawPreviewRule, LargeEnoughPreviewsStandIn)
{
    PhotoDescription d;
    d.format = PhotoFormat::Raw;
    d.width = 6000;
    d.height = 4000;
    const struct {
        int w, h;
        bool used;
    } cases[] = {{1620, 1080, false}, {6000, 4000, true}, {4800, 3200, true}, {4799, 3200, false}, {0, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(raw_preview_is_large_enough(c.w, c.h, d), c.used) << c.w << " x " << c.h;
}

TEST(RawDescription, RawInfoToExifRecord)
{
    RawInfo raw{};
    raw.words[RawInfo::kExposureTime] = 0; // no exposure: no denominator
    raw.words[RawInfo::kFNumber] = 560000;
    raw.words[RawInfo::kIso] = 400;
    raw.words[RawInfo::kFocalLength] = 5000000;
    raw.words[RawInfo::kFocalLength35mm] = 80;
    raw.words[RawInfo::kThumbnailOffset] = 1234;
    raw.words[RawInfo::kThumbnailLength] = 5678;
    std::strcpy(raw.make_model(), "Canon EOS 30D");
    std::strcpy(raw.capture_time(), "2009:07:21 10:00:00");
    ExifRecord exif{};
    exif_record_from_raw_info(raw, &exif);
    EXPECT_EQ(exif.words[0], 0);
    EXPECT_EQ(exif.words[1], 0);
    EXPECT_EQ(exif.words[2], 560000);
    EXPECT_EQ(exif.words[3], 100000);
    EXPECT_EQ(exif.words[5], 400);
    EXPECT_EQ(exif.words[10], 5000000);
    EXPECT_EQ(exif.words[11], 100000);
    EXPECT_EQ(exif.words[12], 80);
    EXPECT_EQ(exif.words[16], 1234);
    EXPECT_EQ(exif.words[17], 5678);
    EXPECT_STREQ(exif.model(), "Canon EOS 30D");
    EXPECT_STREQ(exif.capture_time(), "2009:07:21 10:00:00");
    for (int w : {4, 7, 8, 9, 18, 19, 20, 21, 22})
        EXPECT_EQ(exif.words[w], 0) << w;
    EXPECT_EQ(MetaData().scanExif(exif), 0);
    exif.words[0] = 1;
    exif.words[1] = 100;
    EXPECT_EQ(MetaData().scanExif(exif), 1);
    exif.words[ExifRecord::kFlag] = 2;
    EXPECT_EQ(MetaData().scanExif(exif), 2);
}

TEST(RawDescription, NoCaptureTimeGivesNoDate)
{
    // A RAW file without a capture time (LibRaw's timestamp 0) reads as the
    // epoch in local time; the record, which saved images take their
    // DateTimeOriginal from, gets no date at all.
    RawIdentification id;
    id.is_raw = true;
    id.width = 64;
    id.height = 48;
    RawInfo raw{};
    RawColorInfo color{};
    ASSERT_EQ(raw_info_from_identification(id, &color, &raw), 16);
    EXPECT_TRUE(raw_capture_time_unknown(raw));
    ExifRecord exif{};
    exif_record_from_raw_info(raw, &exif);
    EXPECT_STREQ(exif.capture_time(), "");

    id.timestamp = 1248170600; // 2009-07-21
    RawInfo dated{};
    ASSERT_EQ(raw_info_from_identification(id, &color, &dated), 16);
    EXPECT_FALSE(raw_capture_time_unknown(dated));
    ExifRecord withDate{};
    exif_record_from_raw_info(dated, &withDate);
    EXPECT_EQ(std::string(withDate.capture_time()).substr(0, 7), "2009:07");
}

TEST(DescribePhoto, JpegMetadataRoundTrip)
{
    // Our writer puts Exif (orientation, exposure, camera), IPTC and a
    // profile into the file; one description call gives them back.
    const tvkit::ScratchDir scratch("tv_photo_describe");
    const std::string file = scratch.path("tagged.jpg").string();
    const int w = 64, h = 48;
    const Bytes pixels(static_cast<size_t>(w) * h * 3, 120);
    Bytes icc(560);
    ASSERT_EQ(extract_profile(1, 560, icc.data()), 560);
    const Bytes iptc{0x1C, 2, 0x50, 0, 3, 'B', 'o', 'b'};
    ExifRecord exif{};
    exif.words[ExifRecord::kExposureNum] = 1;
    exif.words[ExifRecord::kExposureDen] = 250;
    exif.words[ExifRecord::kIso] = 200;
    std::strcpy(exif.model(), "Test camera");
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.resolution = info.yResolution = 240;
    info.iccLength = static_cast<int32_t>(icc.size());
    info.orientation = 6;
    ASSERT_GT(ZQwritejpg(file.c_str(), 95, &info, w * 3, icc.data(), &exif, nullptr, static_cast<int32_t>(iptc.size()),
                         iptc.data(), 0, nullptr, pixels.data()),
              0);
    const PhotoDescription d = described(file, PhotoFormat::Jpeg);
    EXPECT_EQ(d.format, PhotoFormat::Jpeg);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.bits, 8);
    EXPECT_EQ(d.samples, 3);
    EXPECT_EQ(d.resolution, 240);
    EXPECT_EQ(d.orientation, 6);
    EXPECT_EQ(d.iccLength, 560);
    EXPECT_EQ(d.iccProfile, icc);
    EXPECT_EQ(d.iptc, iptc);
    EXPECT_EQ(d.exif.words[ExifRecord::kIso], 200);
    EXPECT_EQ(MetaData().scanExif(d.exif), 1);
    EXPECT_STREQ(d.exif.model(), "Test camera");
    EXPECT_EQ(d.fileSize, static_cast<int64_t>(std::filesystem::file_size(file)));
    EXPECT_EQ(photo_shown_orientation(d), 6);
    // A file that is no JPEG gives the reader's code.
    PhotoDescription bad;
    EXPECT_LT(describe_photo(scratch.write("bad.jpg", Bytes(100, 7)), PhotoFormat::Jpeg, &bad), 0);
    EXPECT_EQ(describe_photo(file, PhotoFormat::Unknown, &bad), -1);
}

TEST(DescribePhoto, LengthsFromTheFileAreBoundedByIt)
{
    // A TIFF that announces a caption block past its end and an absurd
    // profile length: neither is read, and the profile length becomes 0.
    metatest::TiffComposer t(false);
    const uint32_t strip = t.add_data(Bytes(4 * 2 * 3, 100));
    const uint32_t ifd = t.add_ifd({
        t.long_entry(256, 4),
        t.long_entry(257, 2),
        t.short_entry(258, 8),
        t.short_entry(262, 2),
        t.long_entry(273, strip),
        t.short_entry(277, 3),
        t.long_entry(278, 2),
        t.long_entry(279, 24),
        t.entry(0x83BB, 7, 4000, 2000), // IPTC: 4000 bytes at 2000
        t.entry(34675, 7, 0x7FFFFFF0, 8), // ICC profile
    });
    t.set_first_ifd(ifd);
    const tvkit::ScratchDir scratch("tv_photo_bounds");
    const std::string file = scratch.write("bounded.tif", t.bytes);
    PhotoDescription d;
    ASSERT_GT(describe_photo(file, PhotoFormat::Tiff, &d), 0);
    EXPECT_EQ(d.width, 4);
    EXPECT_EQ(d.exif.words[ExifRecord::kIptcLength], 4000);
    EXPECT_TRUE(d.iptc.empty());
    EXPECT_EQ(d.iccLength, 0);
    EXPECT_TRUE(d.iccProfile.empty());
}

TEST(DecodePhoto, TiffLayoutsItReadsAndOnesItRefuses)
{
    const tvkit::ScratchDir scratch("tv_photo_tiff");
    auto decode = [&](const std::string& path, PhotoImage* out) {
        PhotoDescription d;
        d.format = PhotoFormat::Tiff;
        return decode_photo(path, d, PhotoPurpose::Preview, 1, out);
    };
    // RGBA 8-bit: alpha last, dropped.
    PhotoImage rgba;
    ASSERT_EQ(decode(write_tiff(scratch.path("rgba.tif"), 4, 3, 4, 8, PHOTOMETRIC_RGB, true), &rgba), 1);
    EXPECT_EQ(rgba.samples, 3);
    EXPECT_EQ(rgba.pixels[3], 4); // pixel 1 starts at file byte 4
    // 16-bit RGB: each sample keeps its high byte.
    PhotoImage deep;
    ASSERT_EQ(decode(write_tiff(scratch.path("rgb16.tif"), 4, 2, 3, 16, PHOTOMETRIC_RGB, false), &deep), 1);
    EXPECT_EQ(deep.pixels[5], 5);
    EXPECT_EQ(deep.pixels[12 + 1], (1 + 7) & 0xFF);
    // CMYK and 1-bit files are refused, never read as RGB; the image given
    // is left as it was.
    PhotoImage untouched = rgba;
    EXPECT_EQ(decode(write_tiff(scratch.path("cmyk.tif"), 4, 2, 4, 8, PHOTOMETRIC_SEPARATED, false), &untouched), -2);
    EXPECT_EQ(decode(write_tiff(scratch.path("bw.tif"), 16, 2, 1, 1, PHOTOMETRIC_MINISBLACK, false), &untouched), -2);
    EXPECT_EQ(decode(scratch.path("missing.tif").string(), &untouched), -1);
    EXPECT_EQ(untouched.pixels, rgba.pixels);
}

TEST(DecodePhoto, EmbeddedThumbnailOrThePhoto)
{
    // A TIFF with a small JPEG stored after its pixels, its place given the
    // way the metadata reader reports an embedded thumbnail.
    const tvkit::ScratchDir scratch("tv_photo_thumb");
    const std::string tiff = write_tiff(scratch.path("photo.tif"), 60, 40, 3, 8, PHOTOMETRIC_RGB, false);
    const Bytes jpeg = metatest::read_file(write_jpeg(scratch.path("t.jpg"), 32, 24, true));
    Bytes file = metatest::read_file(tiff);
    const auto offset = static_cast<int32_t>(file.size());
    file.insert(file.end(), jpeg.begin(), jpeg.end());
    const std::string path = scratch.write("with_thumb.tif", file);
    PhotoDescription d = described(path, PhotoFormat::Tiff);
    d.thumbnail = {offset, static_cast<int32_t>(jpeg.size())};
    const struct {
        const char* name;
        EmbeddedThumbnail place;
        bool embedded;
        int w, h;
    } cases[] = {
        {"embedded", {offset, static_cast<int32_t>(jpeg.size())}, true, 32, 24},
        {"past the end of the file", {offset, 0x7FFFFF00}, false, 60, 40},
        {"not a whole JPEG", {offset + 2, static_cast<int32_t>(jpeg.size()) - 2}, false, 60, 40},
        {"too short for a thumbnail", {offset, 32}, false, 60, 40},
    };
    for (const auto& c : cases) {
        d.thumbnail = c.place;
        PhotoImage image;
        ASSERT_EQ(decode_photo(path, d, PhotoPurpose::Thumbnail, 1, &image), 1) << c.name;
        EXPECT_EQ(image.embedded, c.embedded) << c.name;
        EXPECT_EQ(image.width, c.w) << c.name;
        EXPECT_EQ(image.height, c.h) << c.name;
        EXPECT_EQ(image.pixels.size(), static_cast<size_t>(c.w * c.h * 3)) << c.name;
    }
    // An embedded thumbnail of a JPEG shown turned keeps its turn pending;
    // the photo itself comes back turned.
    const std::string photo = write_jpeg(scratch.path("photo.jpg"), 60, 40, true);
    PhotoDescription j = described(photo, PhotoFormat::Jpeg);
    PhotoImage image;
    ASSERT_EQ(decode_photo(photo, j, PhotoPurpose::Thumbnail, 6, &image), 1);
    EXPECT_FALSE(image.embedded);
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ(image.height, 60);
    EXPECT_EQ(image.pendingTurn, 1);
    Bytes withThumb = metatest::read_file(photo);
    const auto at = static_cast<int32_t>(withThumb.size());
    withThumb.insert(withThumb.end(), jpeg.begin(), jpeg.end());
    const std::string tagged = scratch.write("tagged.jpg", withThumb);
    j.thumbnail = {at, static_cast<int32_t>(jpeg.size())};
    j.fileSize = static_cast<int64_t>(withThumb.size());
    ASSERT_EQ(decode_photo(tagged, j, PhotoPurpose::Thumbnail, 6, &image), 1);
    EXPECT_TRUE(image.embedded);
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.pendingTurn, 6);
}

// Without an embedded thumbnail a JPEG is decoded reduced: a 1600 x 1200
// photo at 2/8 (its shorter side 300, where 1/8 would give 150 < 180), turned
// as shown, standing for its full shown size. Reduced to a list thumbnail it
// matches the thumbnail of the full decode within a few levels.
TEST(DecodePhoto, ThumbnailOfAJpegWithoutOneIsDecodedReduced)
{
    tvkit::ScratchDir scratch("tv_photo_reduced");
    const int w = 1600, h = 1200;
    Bytes pixels(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &pixels[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 255 / w);
            p[1] = uint8_t(y * 255 / h);
            p[2] = ((x / 100 + y / 100) % 2) ? 220 : 30; // a checkerboard of 100-pixel squares
        }
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    const std::string path = scratch.path("big.jpg").string();
    ASSERT_EQ(write_jpeg_with_blocks(path.c_str(), 95, &info, w * 3, {}, pixels.data()), h);
    const PhotoDescription d = described(path, PhotoFormat::Jpeg);

    PhotoImage small, full;
    ASSERT_EQ(decode_photo(path, d, PhotoPurpose::Thumbnail, 6, &small), 1);
    ASSERT_EQ(decode_photo(path, d, PhotoPurpose::Preview, 6, &full), 1);
    EXPECT_FALSE(small.embedded);
    EXPECT_EQ(small.width, 300); // turned a quarter: 1200 x 1600 at 2/8
    EXPECT_EQ(small.height, 400);
    EXPECT_EQ(small.fullWidth, 1200);
    EXPECT_EQ(small.fullHeight, 1600);
    EXPECT_EQ(full.width, 1200);
    EXPECT_EQ(full.fullWidth, 0);

    Bytes a, b;
    ASSERT_EQ(photo_fit_thumbnail(small, 90, 120, &a), 1);
    ASSERT_EQ(photo_fit_thumbnail(full, 90, 120, &b), 1);
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int e = std::abs(int(a[i]) - int(b[i]));
        worst = std::max(worst, e);
        sum += e;
    }
    EXPECT_LE(sum / double(a.size()), 2.0);
    EXPECT_LE(worst, 60); // only along the squares' edges
    if (const char* dump = std::getenv("TV_DUMP_THUMBNAILS")) {
        std::ofstream(std::string(dump) + "-reduced.ppm", std::ios::binary)
            << "P6\n90 120\n255\n" << std::string(a.begin(), a.end());
        std::ofstream(std::string(dump) + "-full.ppm", std::ios::binary)
            << "P6\n90 120\n255\n" << std::string(b.begin(), b.end());
    }
}

TEST(PhotoStack, SlotsFilledAtTheirDepth)
{
    // Three photos decoded one after another into one stack: 16-bit TIFF
    // samples arrive exactly as stored in a 16-bit stack and as their high
    // bytes in an 8-bit one; a JPEG shown turned arrives turned, widened
    // x 257 in a 16-bit stack.
    const tvkit::ScratchDir scratch("tv_photo_stack");
    const int w = 6, h = 4;
    const std::string a = write_tiff(scratch.path("a.tif"), w, h, 3, 16, PHOTOMETRIC_RGB, false);
    const std::string b = write_tiff(scratch.path("b.tif"), w, h, 4, 16, PHOTOMETRIC_RGB, true);
    const std::string c = write_jpeg(scratch.path("c.jpg"), h, w, true); // stored 4 x 6, shown 6 x 4
    const PhotoDescription da = described(a, PhotoFormat::Tiff), db = described(b, PhotoFormat::Tiff),
                           dc = described(c, PhotoFormat::Jpeg);
    for (const int bits : {16, 8}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit stack");
        const auto bytes = photo_stack_bytes(3, w, h, 3, bits);
        ASSERT_TRUE(bytes);
        Bytes stack(*bytes, 0xCD);
        auto slot = [&](int k) { return photo_stack_slot(stack.data(), k, w, h, 3, bits); };
        ASSERT_EQ(decode_photo_into(a, da, PhotoPurpose::FullResolution, 1, slot(0)), 1);
        ASSERT_EQ(decode_photo_into(b, db, PhotoPurpose::FullResolution, 1, slot(1)), 1);
        ASSERT_EQ(decode_photo_into(c, dc, PhotoPurpose::FullResolution, 8, slot(2)), 1);
        const size_t photo = static_cast<size_t>(w) * h * 3;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int s = 0; s < 3; ++s) {
                    const size_t i = (static_cast<size_t>(y) * w + x) * 3 + s;
                    auto at = [&](int k) {
                        if (bits == 8)
                            return uint32_t{stack[k * photo + i]};
                        uint16_t v;
                        std::memcpy(&v, stack.data() + 2 * (k * photo + i), 2);
                        return uint32_t{v};
                    };
                    // File sample j of row y is ((j + 7 y) & 0xFF) << 8 | 0xAB.
                    const uint32_t fromA = ((i - static_cast<size_t>(y) * w * 3 + 7 * y) & 0xFF) << 8 | 0xAB;
                    const uint32_t fromB = (((x * 4 + s) + 7 * y) & 0xFF) << 8 | 0xAB;
                    ASSERT_EQ(at(0), bits == 16 ? fromA : fromA >> 8) << x << "," << y << "," << s;
                    ASSERT_EQ(at(1), bits == 16 ? fromB : fromB >> 8) << x << "," << y << "," << s;
                }
        // The JPEG against its own 8-bit decode, turned the same way.
        PhotoImage c8;
        ASSERT_EQ(decode_photo(c, dc, PhotoPurpose::Preview, 8, &c8), 1);
        ASSERT_EQ(c8.width, w);
        for (size_t i = 0; i < photo; ++i) {
            uint16_t v16 = 0;
            if (bits == 16)
                std::memcpy(&v16, stack.data() + 2 * (2 * photo + i), 2);
            const uint32_t v = bits == 8 ? stack[2 * photo + i] : v16;
            ASSERT_EQ(v, bits == 8 ? c8.pixels[i] : c8.pixels[i] * 257u) << i;
        }
        // A photo of another size is refused and its slot left as it was.
        const std::string other = write_tiff(scratch.path("other.tif"), w + 1, h, 3, 16, PHOTOMETRIC_RGB, false);
        const Bytes before = stack;
        EXPECT_EQ(decode_photo_into(other, described(other, PhotoFormat::Tiff), PhotoPurpose::FullResolution, 1,
                                    slot(1)),
                  -2);
        EXPECT_EQ(stack, before);
    }
    EXPECT_EQ(decode_photo_into(a, da, PhotoPurpose::Thumbnail, 1, photo_stack_slot(nullptr, 0, w, h, 3, 8)), -1);
    EXPECT_FALSE(photo_stack_bytes(0, w, h, 3, 8));
    EXPECT_FALSE(photo_stack_bytes(5, 0x7FFFFFFF, 0x7FFFFFFF, 3, 16));
}

TEST(PhotoStack, SetDecodedSideBySideAsOneByOne)
{
    // A set of TIFF and JPEG photos decoded into a stack on 1, 2 and 3
    // threads gives the bytes of decoding them one by one; a photo that
    // fails gives its code while the others are still decoded.
    const tvkit::ScratchDir scratch("tv_photo_stack_set");
    const int w = 48, h = 40;
    const std::vector<std::string> paths = {write_tiff(scratch.path("a.tif"), w, h, 3, 16, PHOTOMETRIC_RGB, false),
                                            write_jpeg(scratch.path("b.jpg"), w, h, true),
                                            write_jpeg(scratch.path("c.jpg"), w, h, false)};
    const std::vector<PhotoDescription> ds = {described(paths[0], PhotoFormat::Tiff),
                                              described(paths[1], PhotoFormat::Jpeg),
                                              described(paths[2], PhotoFormat::Jpeg)};
    Bytes expected = photo_stack_buffer(3, w, h, 3, 8);
    ASSERT_EQ(expected.size(), *photo_stack_bytes(3, w, h, 3, 8));
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(decode_photo_into(paths[static_cast<size_t>(k)], ds[static_cast<size_t>(k)],
                                    PhotoPurpose::FullResolution, 1, photo_stack_slot(expected.data(), k, w, h, 3, 8)),
                  1);
    for (int threads : {1, 2, 3}) {
        Bytes stack(expected.size(), 0xCD);
        EXPECT_EQ(decode_photo_stack(paths, ds, PhotoPurpose::FullResolution, 1, threads, stack.data(), w, h, 3, 8), 1);
        EXPECT_EQ(stack, expected) << threads;
    }
    std::vector<std::string> missing = paths;
    missing[1] = scratch.path("gone.jpg").string();
    Bytes stack(expected.size(), 0xCD);
    EXPECT_LT(decode_photo_stack(missing, ds, PhotoPurpose::FullResolution, 1, 3, stack.data(), w, h, 3, 8), 0);
    const size_t photo = static_cast<size_t>(w) * h * 3;
    EXPECT_TRUE(std::equal(stack.begin() + 2 * photo, stack.end(), expected.begin() + 2 * photo));
    EXPECT_EQ(decode_photo_stack({}, {}, PhotoPurpose::FullResolution, 1, 1, stack.data(), w, h, 3, 8), -1);
    EXPECT_EQ(decode_photo_stack(paths, {ds[0]}, PhotoPurpose::FullResolution, 1, 1, stack.data(), w, h, 3, 8), -1);
    EXPECT_TRUE(photo_stack_buffer(0, w, h, 3, 8).empty());
}

TEST(DecodePhoto, RealRawFilesThroughPreviewOrDevelopment)
{
    TV_REQUIRE_TESTDATA(cr2, "raw/canon-eos30d-IMG_5952.CR2");
    const PhotoDescription d = described(cr2.string(), PhotoFormat::Raw);
    EXPECT_EQ(d.bits, 16);
    // Developed (its preview is too small): labelled sRGB, the space it is
    // developed into.
    std::vector<uint8_t> srgb;
    ASSERT_GT(application_profile(0, &srgb), 0);
    EXPECT_FALSE(d.rawFromPreview);
    EXPECT_EQ(d.iccProfile, srgb);
    EXPECT_EQ(d.iccLength, static_cast<int32_t>(srgb.size()));
    EXPECT_GT(MetaData().scanExif(d.exif), 0);
    // The smaller DNG is decoded (developed, as it embeds no large preview):
    // preview or development, a photo comes back at about its described
    // size, since a preview is used only from 80 % of width + height on.
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    const PhotoDescription dd = described(dng.string(), PhotoFormat::Raw);
    PhotoImage image;
    ASSERT_EQ(decode_photo(dng.string(), dd, PhotoPurpose::Preview, photo_shown_orientation(dd), &image), 1);
    EXPECT_EQ(image.samples, 3);
    EXPECT_EQ(image.bits, 8);
    EXPECT_GE(int64_t{image.width} + image.height, 0.8 * (int64_t{dd.width} + dd.height));
    EXPECT_LE(int64_t{image.width} + image.height, int64_t{dd.width} + dd.height);

    // Its list thumbnail is developed at half size and stands for the full
    // shown size, the size the list's thumbnail shape is taken from; reduced
    // to a list thumbnail it matches the one made from the full development
    // within a few levels (the half-size pixel takes one site of each colour
    // where demosaicing interpolates).
    PhotoImage small;
    ASSERT_EQ(decode_photo(dng.string(), dd, PhotoPurpose::Thumbnail, photo_shown_orientation(dd), &small), 1);
    EXPECT_FALSE(small.embedded);
    EXPECT_EQ(small.width, (image.width + 1) / 2);
    EXPECT_EQ(small.height, (image.height + 1) / 2);
    EXPECT_EQ(small.fullWidth, image.width);
    EXPECT_EQ(small.fullHeight, image.height);
    EXPECT_EQ(image.fullWidth, 0);
    const int32_t tw = 180, th = static_cast<int32_t>(std::lround(180.0 * image.height / image.width));
    Bytes a, b;
    ASSERT_EQ(photo_fit_thumbnail(small, tw, th, &a), 1);
    ASSERT_EQ(photo_fit_thumbnail(image, tw, th, &b), 1);
    const auto half = tvkit::ImageView::u8(a.data(), tw, th, 3), full = tvkit::ImageView::u8(b.data(), tw, th, 3);
    const tvkit::DiffStats diff = tvkit::diff_stats(half, full);
    ASSERT_TRUE(diff.comparable);
    EXPECT_LE(diff.mean_abs, 2.0);
    EXPECT_LE(diff.max_abs, 40.0);
    if (const char* dump = std::getenv("TV_DUMP_THUMBNAILS")) {
        tvkit::write_pnm(std::string(dump) + "-raw-half.ppm", half);
        tvkit::write_pnm(std::string(dump) + "-raw-full.ppm", full);
    }
}

// Conversion type 2 is LibRaw's small 8-bit image, not a photo: it is
// refused rather than handed back as a full-size photo of which only the
// first bytes were written (black otherwise), and the image is left as it was.
TEST(DevelopPhoto, SmallImageTypeIsRefused)
{
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    const PhotoDescription d = described(dng.string(), PhotoFormat::Raw);
    RawDevelopment settings;
    settings.conversionType = 2;
    PhotoImage image;
    image.width = 7;
    EXPECT_EQ(develop_photo(dng.string(), d.raw, settings, &image), -3);
    EXPECT_EQ(image.width, 7);
    EXPECT_TRUE(image.pixels.empty());
}

TEST(DecodePhoto, RawTakenUpsideDownIsShownTurnedHalfRound)
{
    // The colour-chart DNG with its orientation tag (IFD0, value at byte
    // 126) set to 3, as a camera held upside down records it: described
    // with the half turn, it decodes as the upright file turned half round,
    // at 8 bits and straight into a 16-bit stack slot alike.
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    std::ifstream in(dng, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 130u);
    ASSERT_EQ(bytes[118], 0x12); // tag 0x0112, little-endian
    ASSERT_EQ(bytes[119], 0x01);
    ASSERT_EQ(bytes[126], 1);
    bytes[126] = 3;
    tvkit::ScratchDir dir("tv_raw_turn");
    const std::string turned = dir.write("upside_down.dng", bytes);

    const PhotoDescription up = described(dng.string(), PhotoFormat::Raw);
    const PhotoDescription down = described(turned, PhotoFormat::Raw);
    EXPECT_EQ(down.orientation, 3);
    EXPECT_EQ(photo_shown_orientation(down), 3);
    EXPECT_EQ(photo_shown_size(down, 3), photo_shown_size(up, 1));

    auto half_turned = [](const Bytes& px, size_t pixelBytes) {
        Bytes out(px.size());
        const size_t n = px.size() / pixelBytes;
        for (size_t i = 0; i < n; ++i)
            std::memcpy(out.data() + i * pixelBytes, px.data() + (n - 1 - i) * pixelBytes, pixelBytes);
        return out;
    };
    // Two developments only (they dominate the time): the upright file at
    // 8 bits, the turned one at 16 bits, whose high bytes are the 8-bit photo.
    PhotoImage a;
    ASSERT_EQ(decode_photo(dng.string(), up, PhotoPurpose::Preview, photo_shown_orientation(up), &a), 1);
    Bytes stack(static_cast<size_t>(a.width) * a.height * 6);
    ASSERT_EQ(decode_photo_into(turned, down, PhotoPurpose::FullResolution, photo_shown_orientation(down),
                                photo_stack_slot(stack.data(), 0, a.width, a.height, 3, 16)),
              1);
    Bytes high(stack.size() / 2);
    for (size_t i = 0; i < high.size(); ++i) {
        uint16_t v;
        std::memcpy(&v, stack.data() + 2 * i, 2);
        high[i] = static_cast<uint8_t>(v >> 8);
    }
    EXPECT_TRUE(half_turned(a.pixels, 3) == high);
}

// --- embedded colour profiles -------------------------------------------------

namespace {

Bytes adobe_profile()
{
    Bytes icc(560);
    EXPECT_EQ(extract_profile(1, 560, icc.data()), 560);
    return icc;
}

void set_size_field(Bytes& icc, uint32_t size)
{
    for (int i = 0; i < 4; ++i)
        icc[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
}

struct ProfileCase {
    const char* name;
    Bytes (*make)();
    bool kept;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

const ProfileCase kProfileCases[] = {
    {"adobe_rgb", [] { return adobe_profile(); }, true},
    // A block whose header says 8 bytes and is 8 bytes long: no header.
    {"eight_bytes", [] { return Bytes{0, 0, 0, 8, 'a', 'p', 'p', 'l'}; }, false},
    // Three copies end to end: the size field says a third of the block.
    {"three_copies",
     [] {
         const Bytes one = adobe_profile();
         Bytes three;
         for (int i = 0; i < 3; ++i)
             three.insert(three.end(), one.begin(), one.end());
         return three;
     },
     false},
    {"size_field_all_ones",
     [] {
         Bytes icc = adobe_profile();
         set_size_field(icc, 0xFFFFFFFFu);
         return icc;
     },
     false},
    // The size agrees, but it is not a profile: Little CMS refuses it.
    {"no_profile_signature",
     [] {
         Bytes icc = adobe_profile();
         icc[36] = 'x'; // "acsp"
         return icc;
     },
     false},
    // Tags outside the profile, which Little CMS opens all the same: every
    // offset 0xFFFFFFF0, or the last tag (bXYZ, at 540 + 20) a byte longer.
    {"tag_offsets_0xFFFFFFF0",
     [] {
         Bytes icc = adobe_profile();
         for (size_t i = 0; i < 10; ++i)
             for (size_t k = 0; k < 4; ++k)
                 icc[132 + 12 * i + 4 + k] = k < 3 ? 0xFF : 0xF0;
         return icc;
     },
     false},
    {"last_tag_a_byte_past_the_end",
     [] {
         Bytes icc = adobe_profile();
         icc[132 + 12 * 9 + 11] = 21;
         return icc;
     },
     false},
};

std::string jpeg_with_profile(const tvkit::ScratchDir& dir, const std::string& name, const Bytes& icc)
{
    const int w = 16, h = 8;
    const Bytes pixels(static_cast<size_t>(w) * h * 3, 120);
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.iccLength = static_cast<int32_t>(icc.size());
    const std::string file = dir.path(name).string();
    EXPECT_GT(ZQwritejpg(file.c_str(), 95, &info, w * 3, icc.data(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                         pixels.data()),
              0);
    return file;
}

std::string tiff_with_profile(const tvkit::ScratchDir& dir, const std::string& name, const Bytes& icc)
{
    const std::string file = write_tiff(dir.path(name), 16, 8, 3, 8, PHOTOMETRIC_RGB, false);
    EXPECT_TRUE(tvkit::embed_tiff_profile(file, icc));
    return file;
}

Bytes libtiff_profile(const std::string& file)
{
    TIFF* t = TIFFOpen(file.c_str(), "r");
    EXPECT_TRUE(t);
    uint32_t length = 0;
    void* data = nullptr;
    Bytes out;
    if (t && TIFFGetField(t, TIFFTAG_ICCPROFILE, &length, &data) && data)
        out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    if (t)
        TIFFClose(t);
    return out;
}

struct EmbeddedProfile : ::testing::TestWithParam<ProfileCase> {};

} // namespace

TEST_P(EmbeddedProfile, OnlyOneUsableProfileIsKeptAndSaved)
{
    const ProfileCase& c = GetParam();
    const Bytes icc = c.make();
    EXPECT_EQ(icc_profile_is_usable(icc.data(), icc.size(), IccColour::Rgb), c.kept);
    const tvkit::ScratchDir scratch("tv_photo_profile");
    const std::string jpeg = jpeg_with_profile(scratch, "photo.jpg", icc);
    const std::string tiff = tiff_with_profile(scratch, "photo.tif", icc);
    ASSERT_EQ(libtiff_profile(tiff), icc); // the source carries it as written
    for (const auto& [file, format] : {std::pair{jpeg, PhotoFormat::Jpeg}, std::pair{tiff, PhotoFormat::Tiff}}) {
        SCOPED_TRACE(file);
        const PhotoDescription d = described(file, format);
        EXPECT_EQ(d.iccProfile, c.kept ? icc : Bytes{});
        EXPECT_EQ(d.iccLength, c.kept ? static_cast<int32_t>(icc.size()) : 0);
        PhotoImage image;
        ASSERT_EQ(decode_photo(file, d, PhotoPurpose::Preview, 1, &image), 1);

        // What the description kept is what a saved file embeds.
        ImageDims info{};
        info.width = d.width;
        info.height = d.height;
        info.samplesPerPixel = 3;
        info.bitsIn = info.bitsOut = 8;
        info.iccLength = d.iccLength;
        const std::string saved = scratch.path("saved.tif").string();
        ASSERT_GT(tv::write_tiff(image.pixels.data(), &info, d.width * 3, d.iccProfile.data(), nullptr, nullptr, 0,
                                 nullptr, 0, nullptr, 0, nullptr, saved.c_str()),
                  0);
        EXPECT_EQ(libtiff_profile(saved), c.kept ? icc : Bytes{});
        const std::string savedJpeg = scratch.path("saved.jpg").string();
        ASSERT_GT(ZQwritejpg(savedJpeg.c_str(), 90, &info, d.width * 3, d.iccProfile.data(), nullptr, nullptr, 0,
                             nullptr, 0, nullptr, image.pixels.data()),
                  0);
        if (!metatest::have_exiftool())
            continue;
        const auto embedded = metatest::run_exiftool({"-b", "-ICC_Profile", savedJpeg});
        ASSERT_TRUE(embedded);
        EXPECT_EQ(Bytes(embedded->begin(), embedded->end()), c.kept ? icc : Bytes{});
        // exiftool finds nothing wrong with what either saved file carries.
        for (const std::string& s : {saved, savedJpeg}) {
            const auto warnings = metatest::run_exiftool({"-a", "-s3", "-Warning", s});
            ASSERT_TRUE(warnings);
            EXPECT_EQ(warnings->find("ICC_Profile"), std::string::npos) << s << ": " << *warnings;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmbeddedProfile, ::testing::ValuesIn(kProfileCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& i) { return std::string(i.param.name); });

// Found by fuzzing the photo description: a PSD whose profile gives
// 0xAEC14220 as its data colour space. The profile check loaded it into
// Little CMS's colour-space enumeration, which no enumerator of that value
// covers: undefined (clang's undefined-behaviour check stops there; GCC's
// -fsanitize=undefined does not see that load, and the profile was dropped
// all the same, so under GCC only the header rows of the profile check's
// own table fail without the fix: a device class of zero was taken). The
// header's signatures are now judged as numbers. The input, minimised by
// hand from the fuzzer's 1,762 bytes: a 2 x 2 RGB PSD whose one image
// resource is a 132-byte profile (header and an empty tag table).
Bytes psd_with_unknown_colour_space()
{
    Bytes psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, // signature, version 1, reserved
                 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 8, 0, 3,  // 3 channels, 2 x 2, 8 bits, RGB
                 0, 0, 0, 0,                                 // no colour mode data
                 0, 0, 0, 0x90,                              // image resources: 144 bytes
                 '8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0,       // resource 1039 (ICC profile), no name
                 0, 0, 0, 0x84};                             // 132 bytes
    Bytes icc(132, 0);
    const uint8_t head[] = {0, 0, 0, 0x84, 0, 0, 0, 0, 2, 0x10, 0, 0, // size 132, version 2.1
                            'm', 'n', 't', 'r', 0xAE, 0xC1, 0x42, 0x20, 'X', 'Y', 'Z', ' '};
    std::copy(std::begin(head), std::end(head), icc.begin());
    std::memcpy(&icc[36], "acsp", 4); // tag count (at 128) 0
    psd.insert(psd.end(), icc.begin(), icc.end());
    const uint8_t tail[] = {0, 0, 0, 0,  // no layer and mask section
                            0, 0};       // raw image data: 3 planes of 2 x 2 black
    psd.insert(psd.end(), std::begin(tail), std::end(tail));
    psd.resize(psd.size() + 12, 0);
    return psd;
}

TEST(EmbeddedProfileFound, UnknownColourSpaceIsNoProfile)
{
    const Bytes psd = psd_with_unknown_colour_space();
    ASSERT_EQ(psd.size(), 196u);
    const tvkit::ScratchDir scratch("tv_photo_profile_space");
    const std::string file = scratch.write("fuzzed.psd", psd);
    const PhotoDescription d = described(file, PhotoFormat::Psd);
    EXPECT_EQ(d.width, 2);
    EXPECT_TRUE(d.iccProfile.empty());
    EXPECT_EQ(d.iccLength, 0);
    PhotoImage image;
    ASSERT_EQ(decode_photo(file, d, PhotoPurpose::Preview, 1, &image), 1);
    EXPECT_EQ(image.pixels, Bytes(12, 0));
}

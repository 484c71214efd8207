// TIFF and PSD source photos beyond plain RGB strips, and files whose headers
// declare more pixels than they hold: tiled TIFFs (contiguous and planar,
// 8 and 16 bits) decode to the RGB their description promises, and grey
// photos of every kind to their grey in each of three channels;
// a header declaring tens of thousands of pixels a side over a few kilobytes
// (in one strip, or in strips or tiles that all point at the same bytes) is
// refused by the readers' size check before anything is reserved for it,
// while genuine data compressed near its codec's limit still decodes; junk
// within that bound (TIFF strips and tiles, PSD rows) is refused at its
// first strip, tile or row, and a PSD's rows go straight into a stack slot.
// DNGs alike, through the description and every road a RAW file is decoded
// or developed by. JPEGs alike, through every JPEG decode path: the
// description, the file's rows in full and reduced, and rows from memory as
// a RAW file's preview arrives; and JPEGs whose scans break their sequence
// or outnumber the limit.
#include "imageio/imageio.h"
#include "imageio/photo/photo_rows.h"

#include "imageio/metadata_test_util.h"

#include "kit/child_run.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include <tiffio.h>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

// Sample s of pixel (x, y): an 8-bit value that differs between neighbours
// and between samples; at 16 bits it is the high byte over a low byte that
// the 8-bit decode must drop.
uint8_t value8(int x, int y, int s) { return static_cast<uint8_t>(x * 3 + y * 5 + s * 70); }
uint16_t value16(int x, int y, int s) { return static_cast<uint16_t>(value8(x, y, s) << 8 | ((x + y) & 0xFF)); }

// The interleaved samples of a photo of that layout.
Bytes photo_samples(const tvkit::TiffLayout& l)
{
    Bytes out;
    for (int y = 0; y < l.height; ++y)
        for (int x = 0; x < l.width; ++x)
            for (int s = 0; s < l.samples; ++s) {
                if (l.bits == 8) {
                    out.push_back(value8(x, y, s));
                } else {
                    const uint16_t v = value16(x, y, s);
                    const auto* b = reinterpret_cast<const uint8_t*>(&v);
                    out.insert(out.end(), b, b + 2);
                }
            }
    return out;
}

// Output colour c of a pixel comes from sample c, or from the one grey
// sample; an alpha sample is dropped.
int colour_sample(const tvkit::TiffLayout& l, int c) { return l.samples <= 2 ? 0 : c; }

struct SourceLayoutCase {
    const char* name;
    tvkit::TiffLayout layout;
};

void PrintTo(const SourceLayoutCase& c, std::ostream* os) { *os << c.name; }

struct SourceTiffLayouts : ::testing::TestWithParam<SourceLayoutCase> {};

} // namespace

TEST_P(SourceTiffLayouts, DecodeToTheRgbTheirDescriptionPromises)
{
    const tvkit::TiffLayout& l = GetParam().layout;
    const tvkit::ScratchDir scratch("tv_tiff_layouts");
    const std::string path = tvkit::write_tiff_photo(scratch, "photo.tif", l, photo_samples(l));
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Tiff, &d), 1);
    EXPECT_EQ(d.width, l.width);
    EXPECT_EQ(d.bits, l.bits);
    // Every purpose, at 8 bits: RGB, the high byte of 16-bit samples.
    for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview}) {
        PhotoImage image;
        ASSERT_EQ(decode_photo(path, d, purpose, 1, &image), 1) << static_cast<int>(purpose);
        ASSERT_EQ(image.width, l.width);
        ASSERT_EQ(image.height, l.height);
        ASSERT_EQ(image.samples, 3);
        int wrong = 0;
        for (int y = 0; y < l.height; ++y)
            for (int x = 0; x < l.width; ++x)
                for (int c = 0; c < 3; ++c)
                    wrong += image.pixels[(static_cast<size_t>(y) * l.width + x) * 3 + c] !=
                             value8(x, y, colour_sample(l, c));
        EXPECT_EQ(wrong, 0) << static_cast<int>(purpose);
    }
    // Into a 16-bit RGB stack slot: 16-bit samples as stored, 8-bit ones
    // widened by 257.
    std::vector<uint16_t> slot(static_cast<size_t>(l.width) * l.height * 3);
    ASSERT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 1,
                                {reinterpret_cast<uint8_t*>(slot.data()), l.width, l.height, 3, 16}),
              1);
    int wrong = 0;
    for (int y = 0; y < l.height; ++y)
        for (int x = 0; x < l.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int s = colour_sample(l, c);
                const uint16_t want = l.bits == 16 ? value16(x, y, s) : static_cast<uint16_t>(value8(x, y, s) * 257);
                wrong += slot[(static_cast<size_t>(y) * l.width + x) * 3 + c] != want;
            }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceTiffLayouts,
    ::testing::Values(
        // Tiles: the sizes are not multiples of the tile side, so the edge
        // tiles are partly padding.
        SourceLayoutCase{"rgb16_tiles_of_16", {37, 21, 3, 16, 16, false, COMPRESSION_NONE}},
        SourceLayoutCase{"rgb8_tiles_of_16", {37, 21, 3, 8, 16, false, COMPRESSION_NONE}},
        SourceLayoutCase{"rgba8_lzw_tiles_of_32", {70, 40, 4, 8, 32, false, COMPRESSION_LZW}},
        SourceLayoutCase{"rgb16_planar_deflate_tiles", {37, 21, 3, 16, 16, true, COMPRESSION_ADOBE_DEFLATE}},
        // Tiles of 6.3 MB, the first one held as its rows decode, in a
        // photo whose rows are held twice before the whole.
        SourceLayoutCase{"rgb16_lzw_tiles_of_1024", {1100, 1030, 3, 16, 1024, false, COMPRESSION_LZW}},
        // Planes of strips of 8 rows, each plane read in order.
        SourceLayoutCase{"rgb8_planar_lzw_strips", {300, 200, 3, 8, 0, true, COMPRESSION_LZW}},
        // Grey: strips, tiles, and with alpha in planes.
        SourceLayoutCase{"grey8_strips", {37, 21, 1, 8, 0, false, COMPRESSION_NONE}},
        SourceLayoutCase{"grey16_strips", {37, 21, 1, 16, 0, false, COMPRESSION_LZW}},
        SourceLayoutCase{"grey8_tiles", {37, 21, 1, 8, 16, false, COMPRESSION_NONE}},
        SourceLayoutCase{"grey_alpha16_planar_strips", {37, 21, 2, 16, 0, true, COMPRESSION_NONE}},
        SourceLayoutCase{"rgb8_strips", {37, 21, 3, 8, 0, false, COMPRESSION_NONE}}),
    [](const ::testing::TestParamInfo<SourceLayoutCase>& i) { return std::string(i.param.name); });

// A grey photo comes out as RGB with its grey in each channel, whatever its
// format and whatever road decodes it (the list's thumbnail, the preview,
// full resolution, a stack slot of 8 or 16 bits): one widening for every
// kind of file, as the merge, the alignment and the fusion take three
// samples; or with its one sample as stored, when asked, for a caller that
// spreads it once reduced. The grey expected is the one the file stores: a TIFF's as
// written, a JPEG's as libjpeg decodes it on its own (the embedded
// thumbnail decoder, another road through the library).
namespace {

enum class GreyKind { Jpeg, JpegWithGreyThumbnail, Tiff8, Tiff16 };

struct GreyCase {
    const char* name;
    GreyKind kind;
};

void PrintTo(const GreyCase& c, std::ostream* os) { *os << c.name; }

struct GreyPhoto : ::testing::TestWithParam<GreyCase> {
    static constexpr int kW = 48, kH = 32, kThumbW = 16, kThumbH = 12;
    const tvkit::ScratchDir scratch{"tv_grey_photo"};

    // A grey JPEG of w x h as the program writes one, and its grey as
    // libjpeg decodes it.
    static Bytes grey_jpeg(const std::string& path, int w, int h, uint8_t first, Bytes* decoded)
    {
        Bytes grey(static_cast<size_t>(w) * h);
        for (size_t i = 0; i < grey.size(); ++i)
            grey[i] = static_cast<uint8_t>(first + i * 5);
        ImageDims info{};
        info.width = w;
        info.height = h;
        info.samplesPerPixel = 1;
        EXPECT_EQ(write_jpeg_with_blocks(path.c_str(), 90, &info, w, {}, grey.data()), h);
        const Bytes file = metatest::read_file(path);
        int32_t dw = 0, dh = 0, spp = 0;
        decoded->assign(grey.size(), 0);
        EXPECT_EQ(zqread_jpg_thumbnail(file.data(), file.size(), 2, &dw, &dh, &spp, nullptr, decoded->data(),
                                       decoded->size()),
                  static_cast<int32_t>(grey.size()));
        EXPECT_EQ(spp, 1);
        return file;
    }
};

} // namespace

TEST_P(GreyPhoto, DecodesToItsGreyInEachOfThreeChannelsOnEveryRoad)
{
    const GreyKind kind = GetParam().kind;
    std::string path;
    PhotoFormat format = PhotoFormat::Jpeg;
    Bytes grey8;            // the photo's grey, 8 bits
    std::vector<uint16_t> grey16; // at 16 bits, as a 16-bit slot holds it
    Bytes thumbGrey;        // the embedded thumbnail's grey, when there is one
    EmbeddedThumbnail thumbnail;
    if (kind == GreyKind::Jpeg || kind == GreyKind::JpegWithGreyThumbnail) {
        path = scratch.path("grey.jpg").string();
        Bytes file = grey_jpeg(path, kW, kH, 0, &grey8);
        if (kind == GreyKind::JpegWithGreyThumbnail) {
            // A small grey JPEG after the photo's data, where an Exif
            // thumbnail's place points.
            const Bytes thumb = grey_jpeg(scratch.path("thumb.jpg").string(), kThumbW, kThumbH, 40, &thumbGrey);
            thumbnail = {static_cast<int32_t>(file.size()), static_cast<int32_t>(thumb.size())};
            file.insert(file.end(), thumb.begin(), thumb.end());
            path = scratch.write("grey_with_thumbnail.jpg", file);
        }
        for (uint8_t g : grey8)
            grey16.push_back(static_cast<uint16_t>(g * 257));
    } else {
        format = PhotoFormat::Tiff;
        const bool deep = kind == GreyKind::Tiff16;
        Bytes stored;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const uint16_t v = deep ? value16(x, y, 0) : static_cast<uint16_t>(value8(x, y, 0) * 257);
                grey8.push_back(static_cast<uint8_t>(v >> 8));
                grey16.push_back(v);
                if (deep) {
                    const auto* b = reinterpret_cast<const uint8_t*>(&v);
                    stored.insert(stored.end(), b, b + 2);
                } else {
                    stored.push_back(value8(x, y, 0));
                }
            }
        path = tvkit::write_tiff_photo(scratch, "grey.tif", {kW, kH, 1, deep ? 16 : 8, 0, false, COMPRESSION_NONE},
                                       stored);
    }
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, format, &d), 1);
    // Described as the file stores it: one sample a pixel.
    EXPECT_EQ(d.samples, 1);
    d.thumbnail = thumbnail;
    d.fileSize = static_cast<int64_t>(std::filesystem::file_size(path));

    const auto spread = [](const Bytes& g) {
        Bytes rgb;
        for (uint8_t v : g)
            rgb.insert(rgb.end(), {v, v, v});
        return rgb;
    };
    for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview, PhotoPurpose::FullResolution}) {
        SCOPED_TRACE(static_cast<int>(purpose));
        PhotoImage image;
        ASSERT_EQ(decode_photo(path, d, purpose, 1, &image), 1);
        EXPECT_EQ(image.samples, 3);
        const bool fromThumbnail = purpose == PhotoPurpose::Thumbnail && !thumbGrey.empty();
        EXPECT_EQ(image.embedded, fromThumbnail);
        EXPECT_EQ(image.pixels, spread(fromThumbnail ? thumbGrey : grey8));
        EXPECT_FALSE(image.greyAsStored);
        // Kept as stored, for a caller that reduces it before spreading it:
        // one sample a pixel, the same grey, upright or turned.
        PhotoImage kept;
        ASSERT_EQ(decode_photo(path, d, purpose, 1, &kept, PhotoGrey::AsStored), 1);
        EXPECT_EQ(kept.samples, 1);
        EXPECT_TRUE(kept.greyAsStored);
        EXPECT_EQ(kept.embedded, fromThumbnail);
        EXPECT_EQ(kept.pixels, fromThumbnail ? thumbGrey : grey8);
        EXPECT_EQ(photo_grey_as_rgb(kept.pixels), image.pixels);
        PhotoImage turned, turnedKept;
        ASSERT_EQ(decode_photo(path, d, purpose, 6, &turned), 1);
        ASSERT_EQ(decode_photo(path, d, purpose, 6, &turnedKept, PhotoGrey::AsStored), 1);
        EXPECT_EQ(turnedKept.width, turned.width);
        EXPECT_EQ(turnedKept.pendingTurn, turned.pendingTurn);
        EXPECT_EQ(photo_grey_as_rgb(turnedKept.pixels), turned.pixels);
    }
    Bytes slot8(static_cast<size_t>(kW) * kH * 3);
    ASSERT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 1, {slot8.data(), kW, kH, 3, 8}), 1);
    EXPECT_EQ(slot8, spread(grey8));
    std::vector<uint16_t> slot16(static_cast<size_t>(kW) * kH * 3);
    ASSERT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 1,
                                {reinterpret_cast<uint8_t*>(slot16.data()), kW, kH, 3, 16}),
              1);
    std::vector<uint16_t> want16;
    for (uint16_t v : grey16)
        want16.insert(want16.end(), {v, v, v});
    EXPECT_EQ(slot16, want16);
    // Shown in orientation 6 (a JPEG turned a quarter; a TIFF as stored),
    // the grey is held and turned at one sample and spread as it lands: in
    // a slot of 8 bits as in the decoded photo, and of 16 bits the same
    // high bytes, the three samples of a pixel equal.
    PhotoImage turned;
    ASSERT_EQ(decode_photo(path, d, PhotoPurpose::FullResolution, 6, &turned, PhotoGrey::AsStored), 1);
    ASSERT_EQ(turned.width, format == PhotoFormat::Jpeg ? kH : kW);
    const int32_t tw = turned.width, th = turned.height;
    ASSERT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 6, {slot8.data(), tw, th, 3, 8}), 1);
    EXPECT_EQ(slot8, spread(turned.pixels));
    ASSERT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 6,
                                {reinterpret_cast<uint8_t*>(slot16.data()), tw, th, 3, 16}),
              1);
    Bytes high;
    for (uint16_t v : slot16)
        high.push_back(static_cast<uint8_t>(v >> 8));
    EXPECT_EQ(high, slot8);
    for (size_t i = 0; i < slot16.size(); i += 3)
        ASSERT_TRUE(slot16[i] == slot16[i + 1] && slot16[i] == slot16[i + 2]) << i;
    // A slot of one sample is not one a photo decodes into.
    EXPECT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 1, {slot8.data(), kW, kH, 1, 8}), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, GreyPhoto,
                         ::testing::Values(GreyCase{"jpeg", GreyKind::Jpeg},
                                           GreyCase{"jpeg_with_grey_thumbnail", GreyKind::JpegWithGreyThumbnail},
                                           GreyCase{"tiff8", GreyKind::Tiff8}, GreyCase{"tiff16", GreyKind::Tiff16}),
                         [](const ::testing::TestParamInfo<GreyCase>& i) { return std::string(i.param.name); });

// --- sizes a file cannot hold ---------------------------------------------------

namespace {

struct DeclaredCase {
    tvkit::DeclaredFile file;
};

void PrintTo(const DeclaredCase& c, std::ostream* os) { *os << c.file.name; }

struct DeclaredSize : ::testing::TestWithParam<DeclaredCase> {};

// A child still running after this long is stopped (its result then says
// nothing), and one may map no more than this beyond what it had mapped at
// the start (its allocation then fails, and it answers -4): a size check
// that lets a hostile file through must fail the test, not hold the suite
// or the machine while gigabytes are zero-filled.
constexpr unsigned kChildLimitSeconds = 20;
constexpr double kChildHeadroomMb = 1024;

// A file of junk may map no more than this: what a refusal may cost.
constexpr double kJunkHeadroomMb = 200;

// Answered with `code` in a child of its own, within 100 MB (its time is
// the declared-size benchmark's to measure; a child that runs away is
// stopped and fails here), mapping at most headroomMb more than it started
// with.
void expect_cheap_answer(const std::function<int()>& call, int code, const std::string& what,
                         double headroomMb = kChildHeadroomMb)
{
    const tvkit::ChildRun r = tvkit::run_in_child(call, kChildLimitSeconds, headroomMb);
    EXPECT_EQ(r.code, code) << what;
    EXPECT_GE(r.addedMb, 0) << what;
    EXPECT_LT(r.addedMb, 100) << what;
    // A RAW file is read by the RAW reader: its memory counts the same.
    EXPECT_LT(r.readersMb, 100) << what;
}

// Decoded for each purpose, the photo is answered with `code` as
// expect_cheap_answer has it, the image left empty.
void expect_every_purpose_answers(const std::string& path, const PhotoDescription& d, int code,
                                  double headroomMb = kChildHeadroomMb)
{
    for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview, PhotoPurpose::FullResolution})
        expect_cheap_answer(
            [&] {
                PhotoImage image;
                const int r = decode_photo(path, d, purpose, 1, &image);
                return image.pixels.empty() ? r : 1;
            },
            code, "purpose " + std::to_string(static_cast<int>(purpose)), headroomMb);
}

} // namespace

TEST_P(DeclaredSize, FileThatCannotHoldItsRowsIsRefusedBeforeTheyAreReserved)
{
    const tvkit::DeclaredFile& c = GetParam().file;
    const tvkit::ScratchDir scratch("tv_declared_size");
    const std::string path = tvkit::write_declared(scratch, c);
    const PhotoFormat format = c.format == tvkit::DeclaredFormat::Tiff ? PhotoFormat::Tiff : PhotoFormat::Psd;
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, format, &d), 1);
    EXPECT_EQ(d.width, static_cast<int32_t>(c.width));
    // Listed as a dropped file is (the thumbnail), or decoded for the
    // preview or in full, the photo is refused before its rows are reserved
    // (they took gigabytes, zero-filled for a minute and more), as damaged
    // as a file whose data ends early.
    expect_every_purpose_answers(path, d, -3);
    if (c.format == tvkit::DeclaredFormat::Tiff) {
        // The size check itself, which runs before a row is reserved: the
        // rows of a photo in a stack slot come from here too.
        expect_cheap_answer(
            [&] {
                int code = 0;
                return open_tiff_rows(path, &code) ? 1 : code;
            },
            -3, "rows");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaredSize,
    ::testing::Values(DeclaredCase{tvkit::kReportedDeclaredFiles[0]}, DeclaredCase{tvkit::kReportedDeclaredFiles[1]},
                      DeclaredCase{tvkit::kReportedDeclaredFiles[2]}, DeclaredCase{tvkit::kReportedDeclaredFiles[3]},
                      DeclaredCase{{"deflate_65000_square.tif", tvkit::DeclaredFormat::Tiff, 65000, 65000, COMPRESSION_ADOBE_DEFLATE, 72000}},
                      DeclaredCase{{"packbits_20000_square.tif", tvkit::DeclaredFormat::Tiff, 20000, 20000, COMPRESSION_PACKBITS, 500000}},
                      DeclaredCase{{"raw_30000_square.psd", tvkit::DeclaredFormat::Psd, 30000, 30000, 0, 25000}}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

// Strips or tiles that all point at the same few kilobytes, of each layout
// the rows are read in: strips, tiles, planes.
INSTANTIATE_TEST_SUITE_P(
    SharedBytes, DeclaredSize,
    ::testing::Values(DeclaredCase{tvkit::kSharingDeclaredTiffs[0]}, DeclaredCase{tvkit::kSharingDeclaredTiffs[1]},
                      DeclaredCase{tvkit::kSharingDeclaredTiffs[2]}, DeclaredCase{tvkit::kSharingDeclaredTiffs[3]},
                      DeclaredCase{tvkit::kSharingDeclaredTiffs[4]}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

namespace {

struct JunkTiff : ::testing::TestWithParam<DeclaredCase> {};

// The rows a source gives before it fails or ends; the code it was refused
// with when it did not open.
int rows_or_code(const std::unique_ptr<RowSource>& rows, int code)
{
    if (!rows)
        return code;
    std::vector<uint8_t> row(rows->layout().rowBytes());
    int decoded = 0;
    while (rows->next(row.data()))
        ++decoded;
    return decoded;
}

} // namespace

TEST_P(JunkTiff, IsRefusedAtItsFirstStripBeforeItsRowsAreHeld)
{
    const tvkit::DeclaredFile& c = GetParam().file;
    const tvkit::ScratchDir scratch("tv_junk_tiff");
    const std::string path = tvkit::write_declared(scratch, c);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Tiff, &d), 1);
    // Within the size bound: the bytes could decode to the rows declared.
    // The first strip or tile of junk is what shows they do not: the rows
    // before it come, it does not. JPEG strips are each walked as they
    // open, before libtiff decodes any: junk there is refused at once.
    const int rowsOrCode = c.compression == COMPRESSION_JPEG ? -3 : c.honestUnits * c.unit;
    expect_cheap_answer(
        [&] {
            int code = 0;
            const auto rows = open_tiff_rows(path, &code);
            return rows_or_code(rows, code);
        },
        rowsOrCode, "rows before the junk", kJunkHeadroomMb);
    // Listed (the thumbnail), loaded at Next (the preview) or in full, the
    // photo is refused as damaged within the cap: nothing near its declared
    // size (0.77 to 3.44 GB) is held for rows that never decode, and no more
    // than 32 times the rows that did.
    expect_every_purpose_answers(path, d, -3, kJunkHeadroomMb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JunkTiff,
    ::testing::Values(DeclaredCase{tvkit::kJunkDeclaredTiffs[0]}, DeclaredCase{tvkit::kJunkDeclaredTiffs[1]},
                      DeclaredCase{tvkit::kJunkDeclaredTiffs[2]}, DeclaredCase{tvkit::kJunkDeclaredTiffs[3]},
                      DeclaredCase{tvkit::kJunkDeclaredTiffs[4]}, DeclaredCase{tvkit::kJunkDeclaredTiffs[5]},
                      DeclaredCase{tvkit::kJunkDeclaredTiffs[6]}, DeclaredCase{tvkit::kJunkDeclaredTiffs[7]}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

namespace {

struct JunkPsd : ::testing::TestWithParam<DeclaredCase> {};

} // namespace

TEST_P(JunkPsd, IsRefusedAtItsFirstRowBeforeItsRowsAreHeld)
{
    const tvkit::DeclaredFile& c = GetParam().file;
    const tvkit::ScratchDir scratch("tv_junk_psd");
    const std::string path = tvkit::write_declared(scratch, c);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Psd, &d), 1);
    // Within the size bound. Counts that lie are refused as the rows open;
    // random rows under counts true to them at the first of them, the rows
    // before it decoded.
    const bool countsLie = c.psdData == tvkit::PsdData::RandomCounts || c.psdData == tvkit::PsdData::LongCounts;
    expect_cheap_answer(
        [&] {
            int code = 0;
            const auto rows = open_psd_rows(path, &code);
            return rows_or_code(rows, code);
        },
        countsLie ? -3 : c.honestUnits, "rows before the junk", kJunkHeadroomMb);
    // Listed, loaded at Next or in full, the photo is refused as damaged
    // within the cap: nothing near its declared size (108 MB to 1.2 GB) is
    // held for rows that never decode, nor is a photo of noise listed.
    expect_every_purpose_answers(path, d, -3, kJunkHeadroomMb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JunkPsd,
    ::testing::Values(DeclaredCase{tvkit::kJunkDeclaredPsds[0]}, DeclaredCase{tvkit::kJunkDeclaredPsds[1]},
                      DeclaredCase{tvkit::kJunkDeclaredPsds[2]}, DeclaredCase{tvkit::kJunkDeclaredPsds[3]},
                      DeclaredCase{tvkit::kJunkDeclaredPsds[4]}, DeclaredCase{tvkit::kJunkDeclaredPsds[5]},
                      DeclaredCase{tvkit::kJunkDeclaredPsds[6]}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

TEST(PsdRows, GoStraightIntoTheirStackSlot)
{
    // A 16-bit PackBits document of 3000 x 2000 into a 16-bit slot (36 MB)
    // the stack made beforehand: its rows arrive in the slot as they decode,
    // with no photo, and no plane, held beside it.
    const int w = 3000, h = 2000;
    const tvkit::TiffLayout l{w, h, 3, 16, 0, false, COMPRESSION_NONE};
    const Bytes samples = photo_samples(l);
    const tvkit::ScratchDir scratch("tv_psd_slot");
    const std::string path = tvkit::write_psd_photo(scratch, "photo.psd", {w, h, 16, 1, false}, samples);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Psd, &d), 1);
    Bytes slot(samples.size(), 0); // touched here: the child's writes add nothing
    const tvkit::ChildRun r = tvkit::run_in_child(
        [&] {
            const int code = decode_photo_into(path, d, PhotoPurpose::FullResolution, 1, {slot.data(), w, h, 3, 16});
            return code == 1 && slot == samples ? 1 : code == 1 ? 0 : code;
        },
        kChildLimitSeconds, kChildHeadroomMb);
    EXPECT_EQ(r.code, 1);
    EXPECT_GE(r.addedMb, 0);
    // The windows of the file (3 x 256 KB), a row of each plane and the
    // counts: nothing of the photo's size.
    EXPECT_LT(r.addedMb, 8);
}

TEST(DecodedHold, GrowsToTheWholeHeldToWhatHasDecoded)
{
    // Hand-worked: share = whole / 32 rounded up; the holds run ...,
    // share / 32, share, whole from the first that reaches 1 MB.
    struct Case {
        size_t whole;
        std::vector<size_t> holds; // from nothing decoded, each block full
    };
    const size_t mb = kFirstDecodedHold;
    const Case cases[] = {
        {500000, {500000}},                            // below the first hold: whole at once
        {10000000, {mb, 10000000}},                    // share 312500 < 1 MB
        {72000000, {2250000, 72000000}},               // 24 megapixels of RGB
        {1200000000, {1171875, 37500000, 1200000000}}, // 400 megapixels
        {3438000000, {3357421, 107437500, 3438000000}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> holds;
        for (size_t decoded = 0; holds.empty() || holds.back() < c.whole; decoded = holds.back())
            holds.push_back(decoded_bytes_to_hold(decoded, c.whole));
        EXPECT_EQ(holds, c.holds) << c.whole;
    }
    // Whatever the size, never more than 32 times what has decoded (but the
    // first hold, below 32 MB), and the whole once a 32nd of it has.
    for (size_t whole = 1; whole < (size_t{1} << 40); whole = whole * 3 + 7)
        for (size_t decoded = 0; decoded < whole; decoded = decoded * 5 + 1) {
            const size_t hold = decoded_bytes_to_hold(decoded, whole);
            EXPECT_GT(hold, decoded) << whole << " " << decoded;
            EXPECT_LE(hold, whole) << whole << " " << decoded;
            EXPECT_LE(hold, std::max(32 * mb, kDecodedGrowth * (decoded + 1))) << whole << " " << decoded;
            EXPECT_TRUE(decoded * kDecodedGrowth < whole || hold == whole) << whole << " " << decoded;
        }
}

TEST(DeclaredSize, UncompressedRowsMustAllBeInTheFile)
{
    // 100 x 50 RGB needs 15000 bytes, here the last thing in the file: one
    // byte fewer is refused before a row is read; all of them decode.
    const tvkit::ScratchDir scratch("tv_declared_exact");
    for (const uint32_t bytes : {15000u, 14999u}) {
        metatest::TiffComposer t(false);
        const uint32_t strip = 8 + 2 + 9 * 12 + 4; // right after the directory
        t.set_first_ifd(t.add_ifd({t.long_entry(256, 100), t.long_entry(257, 50), t.short_entry(258, 8),
                                   t.short_entry(259, COMPRESSION_NONE), t.short_entry(262, PHOTOMETRIC_RGB),
                                   t.long_entry(273, strip), t.short_entry(277, 3), t.long_entry(278, 50),
                                   t.long_entry(279, bytes)}));
        ASSERT_EQ(t.add_data(Bytes(bytes, 90)), strip);
        const std::string path = scratch.write("exact.tif", t.bytes);
        int code = 0;
        const bool opened = open_tiff_rows(path, &code) != nullptr;
        EXPECT_EQ(opened, bytes == 15000) << bytes;
        EXPECT_EQ(code, bytes == 15000 ? 1 : -3) << bytes;
    }
}

namespace {

// Two strips of 25 rows of 100 RGB pixels (7500 bytes each), uncompressed,
// over `dataBytes` of data that end the file; each strip's place in the
// data and its byte count.
struct ClaimCase {
    const char* name;
    uint32_t dataBytes;
    uint32_t at[2];
    uint32_t count[2];
    bool opens;
};

constexpr uint32_t kToTheEnd = 0xFFFFFFFF;

// The bytes the strips hold, counted once however many strips claim them:
// uncompressed, they must be all 15000 bytes of the rows.
constexpr ClaimCase kClaimCases[] = {
    {"side_by_side", 15000, {0, 7500}, {7500, 7500}, true},
    {"overlapping_by_a_byte", 15000, {0, 7499}, {7500, 7500}, false},
    {"both_at_one_place", 15000, {0, 0}, {7500, 7500}, false},
    {"both_at_one_place_to_the_end", 7500, {0, 0}, {kToTheEnd, kToTheEnd}, false},
    {"counts_to_the_end", 15000, {0, 7500}, {kToTheEnd, kToTheEnd}, true},
    {"counts_to_the_end_a_byte_short", 14999, {0, 7500}, {kToTheEnd, kToTheEnd}, false},
};

} // namespace

TEST(DeclaredSize, EachByteOfTheFileCountsOnceHoweverManyStripsClaimIt)
{
    const tvkit::ScratchDir scratch("tv_declared_claims");
    for (const ClaimCase& c : kClaimCases) {
        metatest::TiffComposer t(false);
        const uint32_t offsets = t.add_data(Bytes(8, 0));
        const uint32_t counts = t.add_data(Bytes(8, 0));
        t.set_first_ifd(t.add_ifd({t.long_entry(256, 100), t.long_entry(257, 50), t.short_entry(258, 8),
                                   t.short_entry(259, COMPRESSION_NONE), t.short_entry(262, PHOTOMETRIC_RGB),
                                   t.entry(273, 4, 2, offsets), t.short_entry(277, 3), t.long_entry(278, 25),
                                   t.entry(279, 4, 2, counts)}));
        const uint32_t data = t.add_data(Bytes(c.dataBytes, 90));
        for (uint32_t i = 0; i < 2; ++i) {
            t.patch32(offsets + 4 * i, data + c.at[i]);
            t.patch32(counts + 4 * i, c.count[i]);
        }
        const std::string path = scratch.write("claims.tif", t.bytes);
        int code = 0;
        EXPECT_EQ(open_tiff_rows(path, &code) != nullptr, c.opens) << c.name;
        EXPECT_EQ(code, c.opens ? 1 : -3) << c.name;
    }
}

TEST(DeclaredSize, FlatFieldsCompressedNearTheirCodecsLimitStillDecode)
{
    // A flat field is the most a codec compresses a photo: its ratio stays
    // within the bound of its codec (LZW some 500:1 here, Deflate about
    // 1000:1 against zlib's 1032), so the photo decodes.
    const tvkit::ScratchDir scratch("tv_declared_flat");
    // One strip: the codec sees the whole field at once.
    const tvkit::TiffLayout flat{3000, 2000, 3, 8, 0, false, COMPRESSION_LZW, 2000};
    const Bytes pixels(static_cast<size_t>(flat.width) * flat.height * 3, 200);
    for (const uint16_t compression : {uint16_t{COMPRESSION_LZW}, uint16_t{COMPRESSION_ADOBE_DEFLATE}}) {
        tvkit::TiffLayout l = flat;
        l.compression = compression;
        const std::string path = tvkit::write_tiff_photo(scratch, "flat.tif", l, pixels);
        PhotoDescription d;
        ASSERT_EQ(describe_photo(path, PhotoFormat::Tiff, &d), 1);
        PhotoImage image;
        ASSERT_EQ(decode_photo(path, d, PhotoPurpose::Preview, 1, &image), 1) << compression;
        EXPECT_EQ(image.pixels, pixels) << compression;
    }
}

// --- RAW files whose data cannot hold their size ------------------------------------

namespace {

struct DeclaredRaw : ::testing::TestWithParam<DeclaredCase> {};

} // namespace

TEST_P(DeclaredRaw, FileThatCannotHoldItsSamplesIsRefusedBeforeTheyAreReserved)
{
    const tvkit::DeclaredFile& c = GetParam().file;
    const tvkit::ScratchDir scratch("tv_declared_dng");
    const std::string path = tvkit::write_declared(scratch, c);
    // Not described (the workflow would reserve a stack of its size), as
    // damaged as a file whose data ends early. Described, the first of them
    // had its thumbnail pass 3 GB.
    expect_cheap_answer(
        [&] {
            PhotoDescription d;
            return describe_photo(path, PhotoFormat::Raw, &d);
        },
        -3, "description");
    // Decoded or developed from a description of the size it declares, as
    // the identification gives it (LinearRaw samples go to our own DNG
    // layer, a colour filter array to LibRaw first): every road refuses it
    // before it reserves anything for that size.
    PhotoDescription d;
    d.format = PhotoFormat::Raw;
    d.width = d.raw.words[RawInfo::kWidth] = d.raw.words[RawInfo::kSensorWidth] = static_cast<int32_t>(c.width);
    d.height = d.raw.words[RawInfo::kHeight] = d.raw.words[RawInfo::kSensorHeight] = static_cast<int32_t>(c.height);
    d.bits = d.raw.words[RawInfo::kBitsPerSample] = 16;
    d.samples = d.raw.words[RawInfo::kSamplesPerPixel] = 3;
    d.raw.words[RawInfo::kDevelopmentHint] = c.samples == 3 ? 0 : c.compression << 16 | 16 << 8 | 1;
    d.fileSize = static_cast<int64_t>(std::filesystem::file_size(path));
    expect_every_purpose_answers(path, d, -3);
    expect_cheap_answer(
        [&] {
            PhotoImage image;
            return develop_photo(path, d.raw, RawDevelopment{}, &image);
        },
        -3, "development");
}

INSTANTIATE_TEST_SUITE_P(
    SharedBytes, DeclaredRaw,
    ::testing::Values(DeclaredCase{tvkit::kSharingDeclaredDngs[0]}, DeclaredCase{tvkit::kSharingDeclaredDngs[1]},
                      DeclaredCase{tvkit::kSharingDeclaredDngs[2]}, DeclaredCase{tvkit::kSharingDeclaredDngs[3]},
                      DeclaredCase{tvkit::kSharingDeclaredDngs[4]}, DeclaredCase{tvkit::kSharingDeclaredDngs[5]}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

// The raw files of the reports: a DNG of random tiles and a Nikon raw whose
// strip holds 4 KB.
INSTANTIATE_TEST_SUITE_P(
    RawOfTheReports, DeclaredRaw,
    ::testing::Values(DeclaredCase{tvkit::kDeclaredRawFiles[0]}, DeclaredCase{tvkit::kDeclaredRawFiles[1]}),
    [](const ::testing::TestParamInfo<DeclaredCase>& i) { return tvkit::declared_test_name(i.param.file); });

namespace {

// A LinearRaw DNG of 40 x 24 pixels whose first directory is an
// uncompressed 8-bit RGB preview of width x height with one strip of
// `bytes` bytes, written by libtiff.
std::string write_dng_with_preview(const tvkit::ScratchDir& dir, uint32_t width, uint32_t height, size_t bytes)
{
    const std::string path = dir.path("preview.dng").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(t);
    if (!t)
        return path;
    auto layout = [t](uint32_t subfile, uint32_t w, uint32_t h, int bits, int photometric) {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, subfile);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    };
    layout(FILETYPE_REDUCEDIMAGE, width, height, 8, PHOTOMETRIC_RGB);
    const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    toff_t sub[1] = {0};
    TIFFSetField(t, TIFFTAG_SUBIFD, 1, sub);
    Bytes preview(bytes);
    for (size_t i = 0; i < preview.size(); ++i)
        preview[i] = static_cast<uint8_t>(i * 5);
    // libtiff warns that the strip is shorter than its rows.
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
    EXPECT_EQ(TIFFWriteRawStrip(t, 0, preview.data(), static_cast<tmsize_t>(preview.size())),
              static_cast<tmsize_t>(preview.size()));
    TIFFSetWarningHandler(warnings);
    EXPECT_TRUE(TIFFWriteDirectory(t));
    layout(0, 40, 24, 16, 34892); // LinearRaw
    std::vector<uint16_t> image(40 * 24 * 3, 20000);
    EXPECT_GT(TIFFWriteEncodedStrip(t, 0, image.data(), static_cast<tmsize_t>(image.size() * 2)), 0);
    TIFFClose(t);
    return path;
}

} // namespace

TEST(DeclaredDng, BitmapPreviewIsReservedOnlyForTheBytesItHolds)
{
    // LibRaw hands a bitmap preview over at the size its directory declares,
    // with the bytes the file holds. A whole one stands in for the photo; one
    // whose 4 KB declare 9000 x 6000 pixels is passed over before they are
    // reserved (162 MB; for 20000 x 20000, 1.2 GB zero-filled for 7 s, which
    // the child's limit would refuse by itself), and the photo developed.
    struct Case {
        uint32_t width, height;
        size_t bytes;
        int32_t shownWidth;
    };
    const tvkit::ScratchDir scratch("tv_declared_dng_preview");
    for (const Case& c : {Case{64, 40, 64 * 40 * 3, 64}, Case{9000, 6000, 4000, 40}}) {
        const std::string path = write_dng_with_preview(scratch, c.width, c.height, c.bytes);
        PhotoDescription d;
        ASSERT_EQ(describe_photo(path, PhotoFormat::Raw, &d), 1);
        for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview, PhotoPurpose::FullResolution})
            expect_cheap_answer(
                [&] {
                    PhotoImage image;
                    const int r = decode_photo(path, d, purpose, 1, &image);
                    return r == 1 ? image.width : r;
                },
                c.shownWidth,
                std::to_string(c.width) + " wide, purpose " + std::to_string(static_cast<int>(purpose)));
    }
}

// --- JPEGs whose data cannot hold their frame ------------------------------------

namespace {

struct DeclaredJpegCase {
    tvkit::DeclaredFile file;
    int code; // -3 damaged (Huffman), -2 a layout not read (arithmetic)
};

void PrintTo(const DeclaredJpegCase& c, std::ostream* os) { *os << c.file.name; }

struct DeclaredJpeg : ::testing::TestWithParam<DeclaredJpegCase> {};

Bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST_P(DeclaredJpeg, FileWhoseDataCannotHoldItsFrameIsRefusedBeforeAnythingIsReserved)
{
    const DeclaredJpegCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_declared_jpeg");
    const std::string path = tvkit::write_declared(scratch, c.file);
    // Not described: the workflow would reserve the stack for its size.
    PhotoDescription described;
    EXPECT_EQ(describe_photo(path, PhotoFormat::Jpeg, &described), c.code);
    // Decoded from a description of the size it declares (as a set saved
    // before would give), for every purpose: the thumbnail decodes it
    // reduced, the others in full.
    PhotoDescription d = described;
    d.width = static_cast<int32_t>(c.file.width);
    d.height = static_cast<int32_t>(c.file.height);
    d.samples = 3;
    d.bits = 8;
    expect_every_purpose_answers(path, d, c.code);
    // Each row source, before libjpeg's coefficients or a row are reserved.
    for (const int32_t minSide : {0, kThumbnailDecodeSide})
        expect_cheap_answer(
            [&] {
                int code = 0;
                return open_jpeg_file_rows(path, &code, minSide) ? 1 : code;
            },
            c.code, "file rows, minSide " + std::to_string(minSide));
    const Bytes bytes = file_bytes(path);
    expect_cheap_answer(
        [&] {
            int code = 0;
            return open_jpeg_memory_rows(bytes, &code) ? 1 : code;
        },
        c.code, "memory rows");
}

INSTANTIATE_TEST_SUITE_P(Cases, DeclaredJpeg,
                         ::testing::Values(DeclaredJpegCase{tvkit::kDeclaredJpegFiles[0], -3},
                                           DeclaredJpegCase{tvkit::kDeclaredJpegFiles[1], -3},
                                           DeclaredJpegCase{tvkit::kDeclaredJpegFiles[2], -2}),
                         [](const ::testing::TestParamInfo<DeclaredJpegCase>& i) {
                             return tvkit::declared_test_name(i.param.file);
                         });

TEST(DeclaredJpeg, EmbeddedThumbnailDeclaringMoreThanItHoldsIsPassedOver)
{
    // The progressive 65500 x 65500 file as the thumbnail of a whole photo,
    // in an APP15 segment after the start marker: its size is read to
    // reserve its pixels, so it is refused there, and the photo itself is
    // decoded reduced in its place.
    const tvkit::ScratchDir scratch("tv_declared_thumbnail");
    const Bytes thumb = file_bytes(tvkit::write_declared(scratch, tvkit::kDeclaredJpegFiles[1]));
    const Bytes photo = tvkit::encode_jpeg({240, 160, 3, tvkit::kJpegBaseline, 0, false});
    Bytes file = {0xFF, 0xD8, 0xFF, 0xEF, static_cast<uint8_t>((thumb.size() + 2) >> 8),
                  static_cast<uint8_t>(thumb.size() + 2)};
    file.insert(file.end(), thumb.begin(), thumb.end());
    file.insert(file.end(), photo.begin() + 2, photo.end());
    const std::string path = scratch.write("photo.jpg", file);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Jpeg, &d), 1);
    d.thumbnail = {6, static_cast<int32_t>(thumb.size())};
    constexpr int kEmbedded = 2;
    expect_cheap_answer(
        [&] {
            PhotoImage image;
            const int r = decode_photo(path, d, PhotoPurpose::Thumbnail, 1, &image);
            return image.embedded ? kEmbedded : r;
        },
        1, "thumbnail");
}

// --- JPEGs whose scans repeat or run past the limit ------------------------------

namespace {

// A progressive JPEG whose scans break their sequence or outnumber the
// limit: damaged, or of more scans than are read, for every road, found by
// the walk before anything is decoded; a progression that holds up to the
// limit is a photo. 256 x 256 flat grey: 6 scans as libjpeg writes it.
struct JpegScansCase {
    const char* name;
    Bytes (*make)();
    int code;             // every road's: the description's and every decode's
    PhotoRefusal refusal; // why the description was refused
};

void PrintTo(const JpegScansCase& c, std::ostream* os) { *os << c.name; }

struct JpegScans : ::testing::TestWithParam<JpegScansCase> {};

Bytes flat_grey_progressive() { return tvkit::encode_jpeg({256, 256, 1, tvkit::kJpegProgressive, 0, true}); }

const JpegScansCase kJpegScansCases[] = {
    {"last_scan_repeated_three_times", [] { return tvkit::repeat_last_scan(flat_grey_progressive(), 3); }, -3,
     PhotoRefusal::Damaged},
    {"colour_last_scan_repeated_once",
     [] {
         return tvkit::repeat_last_scan(tvkit::encode_jpeg({256, 256, 3, tvkit::kJpegProgressive, 0, true}), 1);
     },
     -3, PhotoRefusal::Damaged},
    // Broken long before the limit.
    {"last_scan_repeated_past_the_limit",
     [] { return tvkit::repeat_last_scan(flat_grey_progressive(), kMaxJpegScans - 5); }, -3, PhotoRefusal::Damaged},
    {"progression_of_the_most_scans", [] { return tvkit::grey_jpeg_of_scans(256, 256, kMaxJpegScans); }, 1,
     PhotoRefusal::Damaged},
    // Valid, but more scans than are read.
    {"progression_a_scan_beyond", [] { return tvkit::grey_jpeg_of_scans(256, 256, kMaxJpegScans + 1); },
     kJpegTooManyScans, PhotoRefusal::TooManyScans},
};

} // namespace

TEST_P(JpegScans, EveryRoadRefusesABrokenOrEndlessProgression)
{
    const JpegScansCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_jpeg_scans");
    const Bytes bytes = c.make();
    const std::string path = scratch.write("photo.jpg", bytes);
    // Step 1's description, and the reason a refusal is given.
    PhotoDescription d;
    EXPECT_EQ(describe_photo(path, PhotoFormat::Jpeg, &d), c.code);
    if (c.code < 0) {
        EXPECT_EQ(photo_refusal(path, PhotoFormat::Jpeg, c.code), c.refusal);
        // As a set saved before would describe it.
        d.width = d.height = 256;
        d.samples = 1;
        d.bits = 8;
    }
    // The list's reduced decode, the preview and the full-resolution one.
    for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview, PhotoPurpose::FullResolution}) {
        PhotoImage image;
        EXPECT_EQ(decode_photo(path, d, purpose, 1, &image), c.code) << static_cast<int>(purpose);
        EXPECT_EQ(image.pixels.empty(), c.code < 0) << static_cast<int>(purpose);
    }
    Bytes stack(size_t{256} * 256 * 3);
    EXPECT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 1, {stack.data(), 256, 256, 3, 8}),
              c.code);
    // Each row source: the file's, in full and reduced, and memory's, as a
    // RAW file's preview arrives.
    for (const int32_t minSide : {0, kThumbnailDecodeSide}) {
        int code = 0;
        EXPECT_EQ(open_jpeg_file_rows(path, &code, minSide) != nullptr, c.code > 0) << minSide;
        EXPECT_EQ(code, c.code) << minSide;
    }
    int code = 0;
    EXPECT_EQ(open_jpeg_memory_rows(bytes, &code) != nullptr, c.code > 0);
    EXPECT_EQ(code, c.code);
    // An embedded thumbnail's decoder.
    int32_t w = 0, h = 0, spp = 0;
    Bytes pixels(stack.size());
    const int32_t thumb = zqread_jpg_thumbnail(bytes.data(), bytes.size(), 2, &w, &h, &spp, nullptr, pixels.data(),
                                               pixels.size());
    EXPECT_EQ(thumb, c.code > 0 ? 256 * 256 * d.samples : c.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegScans, ::testing::ValuesIn(kJpegScansCases),
                         [](const ::testing::TestParamInfo<JpegScansCase>& i) { return std::string(i.param.name); });

TEST(TiffJpegStrip, OfABrokenOrEndlessProgressionIsRefusedBeforeItIsDecoded)
{
    // A JPEG-compressed TIFF whose one strip is a whole progressive JPEG:
    // libtiff decodes it with libjpeg, every scan before the first row, and
    // goes on past a broken progression with a warning. Its strips are
    // walked first: the row source is refused as it opens, before libtiff
    // decodes a strip.
    const tvkit::ScratchDir scratch("tv_tiff_jpeg_scans");
    const Bytes photo = flat_grey_progressive();
    for (const auto& [strip, code] : {std::pair{photo, 1}, std::pair{tvkit::repeat_last_scan(photo, 3), -3},
                                      std::pair{tvkit::grey_jpeg_of_scans(256, 256, 99), 1},
                                      std::pair{tvkit::grey_jpeg_of_scans(256, 256, kMaxJpegScans + 1),
                                                kJpegTooManyScans}}) {
        const std::string path = tvkit::write_tiff_strip(
            scratch, "strip.tif", {256, 256, 1, 8, 0, false, COMPRESSION_JPEG, 256}, strip);
        int opened = 0;
        EXPECT_EQ(open_tiff_rows(path, &opened) != nullptr, code > 0) << strip.size();
        EXPECT_EQ(opened, code) << strip.size();
        PhotoDescription d;
        ASSERT_EQ(describe_photo(path, PhotoFormat::Tiff, &d), 1);
        for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview}) {
            PhotoImage image;
            EXPECT_EQ(decode_photo(path, d, purpose, 1, &image), code) << strip.size();
            EXPECT_EQ(image.pixels.empty(), code < 0) << strip.size();
        }
    }
    // Every strip is walked, not the first alone: two strips of 128 rows,
    // the second broken.
    const Bytes half = tvkit::encode_jpeg({256, 128, 1, tvkit::kJpegProgressive, 0, true});
    const std::string path = scratch.path("two.tif").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 256);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 256);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 128);
    for (const auto& [i, strip] : {std::pair{0, half}, std::pair{1, tvkit::repeat_last_scan(half, 1)}})
        ASSERT_GT(TIFFWriteRawStrip(t, static_cast<uint32_t>(i), const_cast<uint8_t*>(strip.data()),
                                    static_cast<tmsize_t>(strip.size())),
                  0);
    TIFFClose(t);
    int opened = 0;
    EXPECT_EQ(open_tiff_rows(path, &opened), nullptr);
    EXPECT_EQ(opened, -3);
}

namespace {

// A grey 40 x 24 JPEG-compressed TIFF in tiles of 16 x 16 (three across, two
// down, the last of each cut by the photo's edge) or in strips of 16 rows
// (the last cut at 8), each block's JPEG frame of the sides the case gives
// it. libtiff decodes a frame smaller than its block's part of the photo
// with a warning alone, and leaves the rest of the block unwritten: such a
// file is refused as damaged before a block is decoded, as a DNG's lossy
// tiles are. A frame cut to the photo at its edge, and a last strip as tall
// as the others, are the photo all the same.
enum class BlockFrames { Whole, CutAtTheEdges, HalfAsTall, HalfAsWide };

struct JpegBlockCase {
    const char* name;
    bool tiled;
    BlockFrames frames;
    int code;
};

void PrintTo(const JpegBlockCase& c, std::ostream* os) { *os << c.name; }

struct TiffJpegBlocks : ::testing::TestWithParam<JpegBlockCase> {};

} // namespace

TEST_P(TiffJpegBlocks, WhoseFramesDoNotCoverTheirPartOfThePhotoAreRefused)
{
    const JpegBlockCase& c = GetParam();
    constexpr int kW = 40, kH = 24, kSide = 16;
    const int bw = c.tiled ? kSide : kW;
    std::vector<Bytes> blocks;
    for (int top = 0; top < kH; top += kSide)
        for (int left = 0; left < kW; left += bw) {
            int w = bw, h = kSide;
            if (c.frames == BlockFrames::CutAtTheEdges) {
                w = std::min(bw, kW - left);
                h = std::min(kSide, kH - top);
            }
            w /= c.frames == BlockFrames::HalfAsWide ? 2 : 1;
            h /= c.frames == BlockFrames::HalfAsTall ? 2 : 1;
            blocks.push_back(tvkit::encode_jpeg({w, h, 1, tvkit::kJpegBaseline, 0, false}));
        }
    const tvkit::ScratchDir scratch("tv_tiff_jpeg_blocks");
    const std::string path = tvkit::write_tiff_blocks(
        scratch, "blocks.tif", {kW, kH, 1, 8, c.tiled ? kSide : 0, false, COMPRESSION_JPEG, kSide}, blocks);
    int opened = 0;
    EXPECT_EQ(open_tiff_rows(path, &opened) != nullptr, c.code > 0);
    EXPECT_EQ(opened, c.code);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Tiff, &d), 1);
    for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview}) {
        PhotoImage image;
        EXPECT_EQ(decode_photo(path, d, purpose, 1, &image), c.code) << static_cast<int>(purpose);
        EXPECT_EQ(image.pixels.empty(), c.code < 0) << static_cast<int>(purpose);
    }
    Bytes stack(size_t{kW} * kH * 3);
    EXPECT_EQ(decode_photo_into(path, d, PhotoPurpose::FullResolution, 1, {stack.data(), kW, kH, 3, 8}), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TiffJpegBlocks,
    ::testing::Values(JpegBlockCase{"tiles_whole", true, BlockFrames::Whole, 1},
                      JpegBlockCase{"tiles_cut_at_the_photos_edges", true, BlockFrames::CutAtTheEdges, 1},
                      JpegBlockCase{"tiles_half_as_tall", true, BlockFrames::HalfAsTall, -3},
                      JpegBlockCase{"tiles_half_as_wide", true, BlockFrames::HalfAsWide, -3},
                      JpegBlockCase{"last_strip_as_tall_as_the_others", false, BlockFrames::Whole, 1},
                      JpegBlockCase{"last_strip_cut_at_the_photos_end", false, BlockFrames::CutAtTheEdges, 1},
                      JpegBlockCase{"strips_half_as_wide", false, BlockFrames::HalfAsWide, -3}),
    [](const ::testing::TestParamInfo<JpegBlockCase>& i) { return std::string(i.param.name); });

namespace {

// A JPEG at or near the bound that is a photo all the same.
struct JpegNearBoundCase {
    const char* name;
    tvkit::JpegLayout layout; // libjpeg's; a width of 0 for the hand-made file
};

void PrintTo(const JpegNearBoundCase& c, std::ostream* os) { *os << c.name; }

struct JpegNearBound : ::testing::TestWithParam<JpegNearBoundCase> {};

} // namespace

TEST_P(JpegNearBound, DecodesWholeThroughEveryPath)
{
    const tvkit::JpegLayout& l = GetParam().layout;
    // Hand-made: 2048 bytes of one-bit blocks, the 128 x 128 of 1024 x
    // 1024 pixels; flat 128.
    const bool handMade = l.width == 0;
    const int w = handMade ? 1024 : l.width, h = handMade ? 1024 : l.height;
    const Bytes bytes = handMade ? tvkit::dc_scan_grey_jpeg(1024, 1024, 2048) : tvkit::encode_jpeg(l);
    const tvkit::ScratchDir scratch("tv_jpeg_near_bound");
    const std::string path = scratch.write("photo.jpg", bytes);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Jpeg, &d), 1);
    ASSERT_EQ(d.width, w);
    PhotoImage thumbnail;
    ASSERT_EQ(decode_photo(path, d, PhotoPurpose::Thumbnail, 1, &thumbnail), 1);
    EXPECT_EQ(thumbnail.fullWidth, w); // reduced
    PhotoImage image;
    ASSERT_EQ(decode_photo(path, d, PhotoPurpose::Preview, 1, &image), 1);
    ASSERT_EQ(image.height, h);
    // A flat field: every pixel as the first, no grey filler.
    const auto n = static_cast<size_t>(image.samples);
    size_t differing = 0;
    for (size_t i = n; i < image.pixels.size(); ++i)
        differing += image.pixels[i] != image.pixels[i % n];
    EXPECT_EQ(differing, 0u);
    if (handMade) {
        EXPECT_EQ(image.pixels.front(), 128);
    }
    int code = 0;
    EXPECT_TRUE(open_jpeg_memory_rows(bytes, &code)) << code;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegNearBound,
    ::testing::Values(
        // One bit a block in its first DC scan: on the bound exactly.
        JpegNearBoundCase{"flat_grey_8000_square_progressive", {8000, 8000, 1, tvkit::kJpegProgressive, 0, true}},
        JpegNearBoundCase{"flat_grey_8000_square_baseline", {8000, 8000, 1, tvkit::kJpegBaseline, 0, true}},
        JpegNearBoundCase{"flat_rgb_progressive_with_restarts", {3000, 2000, 3, tvkit::kJpegProgressive, 4, true}},
        // 211 bytes: 8500 samples a byte, where the arithmetic bound is 65536
        // (a flat 8000 x 8000 is 127 bytes, and refused).
        JpegNearBoundCase{"flat_rgb_arithmetic", {1000, 600, 3, tvkit::kJpegArithmetic, 0, true}},
        JpegNearBoundCase{"hand_made_dc_scan_on_the_bound", {}}),
    [](const ::testing::TestParamInfo<JpegNearBoundCase>& i) { return std::string(i.param.name); });

// --- libjpeg's buffers held to the memory room --------------------------------

namespace {

// A JPEG decoded with a fixed memory room (set_memory_room). libjpeg
// reserves the coefficients of a photo in several scans whole before its
// first row, at any scale; beyond the room it refuses them itself, before
// reserving them (kMemoryRoomExceeded, nothing delivered). 512 x 512 grey
// progressive: 64 x 64 blocks of 128 bytes, 524288 bytes. A baseline photo
// has no such buffer.
struct JpegRoomCase {
    const char* name;
    uint16_t mode; // tvkit::kJpegProgressive or kJpegBaseline
    PhotoPurpose purpose;
    uint64_t room;
    int code;
};

void PrintTo(const JpegRoomCase& c, std::ostream* os) { *os << c.name; }

struct JpegRoom : ::testing::TestWithParam<JpegRoomCase> {
    void TearDown() override { set_memory_room(0); }
};

const JpegRoomCase kJpegRoomCases[] = {
    {"progressive_thumbnail_beyond_its_coefficients", tvkit::kJpegProgressive, PhotoPurpose::Thumbnail, 400000,
     kMemoryRoomExceeded},
    {"progressive_preview_beyond_its_coefficients", tvkit::kJpegProgressive, PhotoPurpose::Preview, 400000,
     kMemoryRoomExceeded},
    {"progressive_preview_within", tvkit::kJpegProgressive, PhotoPurpose::Preview, 1 << 20, 1},
    {"baseline_preview_in_a_small_room", tvkit::kJpegBaseline, PhotoPurpose::Preview, 400000, 1},
};

} // namespace

TEST_P(JpegRoom, LibrarysWholePhotoBuffersAreHeldToTheRoom)
{
    const JpegRoomCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_jpeg_room");
    const std::string path = scratch.write("grey.jpg", tvkit::encode_jpeg({512, 512, 1, c.mode, 0, false}));
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Jpeg, &d), 1);
    set_memory_room(c.room);
    PhotoImage image;
    image.width = -1;
    EXPECT_EQ(decode_photo(path, d, c.purpose, 1, &image), c.code);
    EXPECT_EQ(image.width == -1 && image.pixels.empty(), c.code < 0);
    // The embedded thumbnail's decoder holds them the same way.
    const Bytes bytes = tvkit::encode_jpeg({512, 512, 1, c.mode, 0, false});
    int32_t w = 0, h = 0, spp = 0;
    Bytes pixels(size_t{512} * 512);
    EXPECT_EQ(zqread_jpg_thumbnail(bytes.data(), bytes.size(), 2, &w, &h, &spp, nullptr, pixels.data(), pixels.size()),
              c.code < 0 ? c.code : 512 * 512);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegRoom, ::testing::ValuesIn(kJpegRoomCases),
                         [](const ::testing::TestParamInfo<JpegRoomCase>& i) { return std::string(i.param.name); });

TEST(JpegRoom, LegalJpegOf65500SquareIsTooLargeNotDamagedUnderARealLimit)
{
    // A flat grey progressive JPEG of 65500 x 65500 pixels, its DC scan
    // alone (8.4 MB, one bit a block): legal, and libjpeg asks 8.6 GB of
    // coefficients for any decode of it. With the process's data held to
    // 500 MB more, every decode is refused for the memory before it is
    // reserved; the limit refusing the library's request had it called
    // damaged.
    const tvkit::ScratchDir scratch("tv_jpeg_room_real");
    const std::string path =
        scratch.write("huge.jpg", tvkit::dc_scan_grey_jpeg(65500, 65500));
    const tvkit::ChildRun r = tvkit::run_in_child(
        [&] {
            PhotoDescription d;
            if (describe_photo(path, PhotoFormat::Jpeg, &d) != 1 || d.width != 65500)
                return 1;
            for (PhotoPurpose purpose : {PhotoPurpose::Thumbnail, PhotoPurpose::Preview}) {
                PhotoImage image;
                if (decode_photo(path, d, purpose, 1, &image) != kMemoryRoomExceeded)
                    return 2;
            }
            return 0;
        },
        60, 500);
    EXPECT_EQ(r.code, 0);
    EXPECT_LT(r.addedMb, 500);
}

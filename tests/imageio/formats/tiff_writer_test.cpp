// The TIFF and DNG writer, read back by libtiff (pixels, tags, their order,
// the Exif and GPS directories), by LibRaw (the linear DNG) and by exiftool
// (the same metadata from a TIFF and a JPEG written from one buffer).
#include "imageio/imageio.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libraw/libraw.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

using namespace tv;

// Handed to posix_spawn so that exiftool runs with the environment of the test process. POSIX
// leaves this declaration to the program.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the whole file as raw bytes. A file that cannot be opened gives an empty vector, not an
// error, so callers must check the size or have opened the file another way before indexing.
Bytes read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The top byte is widened before its shift so that a value of 0x80 or more does not land in the
// sign bit of an int. There is no bounds check: at + 3 must lie inside the buffer.
uint32_t le32(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24); }
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// libtiff's warnings and errors, collected instead of printed: an unsorted
// directory, a bad count or a wrong type shows up here.
std::vector<std::string>& tiff_messages()
{
    // One list for the whole process, because libtiff's handlers carry no user pointer. It holds
    // the messages since the last TiffFile was constructed.
    static std::vector<std::string> m;
    return m;
}

// Has the signature libtiff wants for both its warning and its error handler. The module may be
// null, and messages longer than 511 characters are cut.
void collect(const char* module, const char* fmt, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    tiff_messages().push_back(std::string(module ? module : "") + ": " + text);
}

// Owns one libtiff handle and ties the message list to it. The constructor does not fail on a bad
// file but leaves t null, so a test asserts on t before it reads tags. Copying is disabled because
// two owners would close the same handle twice.
struct TiffFile {
    TIFF* t;
    explicit TiffFile(const fs::path& p)
    {
        TIFFSetWarningHandler(collect);
        TIFFSetErrorHandler(collect);
        // Cleared before the open, not after it, since libtiff already reads and checks the first
        // directory inside TIFFOpen and its complaints must be kept.
        tiff_messages().clear();
        t = TIFFOpen(p.c_str(), "r");
    }
    ~TiffFile()
    {
        if (t)
            TIFFClose(t);
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    // Gives 0 for a tag that is not in the file. TIFFGetField is variadic and writes through the
    // pointer unchecked, so this fits only tags that libtiff hands out as a 32-bit value; u16 is
    // for the 16-bit ones.
    uint32_t u32(ttag_t tag)
    {
        uint32_t v = 0;
        TIFFGetField(t, tag, &v);
        return v;
    }
    uint16_t u16(ttag_t tag)
    {
        uint16_t v = 0;
        TIFFGetField(t, tag, &v);
        return v;
    }
};

// The image a case writes: every sample a distinct value.
Bytes pattern(size_t bytes)
{
    Bytes b(bytes);
    // As 37 is odd, 256 consecutive bytes take 256 different values, and i >> 8 shifts the next
    // run by one: byte 0 is 0, byte 1 is 37, byte 256 is 1. A sample or row read from the wrong
    // place therefore shows up.
    for (size_t i = 0; i < bytes; ++i)
        b[i] = uint8_t(i * 37 + (i >> 8));
    return b;
}

// Fields not set here stay zero, which leaves out the ICC length, the 16-to-8 switch and the
// linear DNG flag until a test sets them. The format goes into bitsOut as a code: 8, 16, 32 for
// 32-bit float or 3216 for 16-bit float.
ImageDims tiff_info(int w, int h, int spp, int format)
{
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = spp;
    info.bitsOut = format;
    info.resolution = 300;
    info.orientation = 1;
    return info;
}

class TiffWriter : public ::testing::Test {
protected:
    // Must stay declared before dir_, which is initialised from it; members are built in the order
    // of declaration.
    tvkit::ScratchDir scratch_{"tv-tiff"};
    const fs::path& dir_ = scratch_.dir();
};

// The first three numbers describe the source and the request, the last four the tags expected in
// the file. In TIFF terms sample format 1 is unsigned integer and 3 is floating point; photometric
// 1 is grey with black at zero and 2 is RGB.
struct LayoutCase {
    const char* name;
    int spp_in, format, high_bytes;
    uint16_t spp_out, bits, sample_format, photometric;
};

// Found by GoogleTest through its argument's namespace; without it a failing case would be printed
// as a dump of the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TiffLayouts : public TiffWriter, public ::testing::WithParamInterface<LayoutCase> {};

} // namespace

TEST_P(TiffLayouts, LibtiffReadsWhatWasWritten)
{
    const LayoutCase& c = GetParam();
    const int w = 5, h = 3; // odd sizes: odd strip lengths for 8-bit data
    // Bytes per source sample: 2 when only the high bytes are wanted, otherwise 1 for format 8, 4
    // for format 32, and 2 for both 16 and 3216.
    const size_t in_sample = c.high_bytes ? 2 : c.format == 8 ? 1 : c.format == 32 ? 4 : 2;
    const size_t out_sample = c.bits / 8;
    const int pad = 3; // bytes (or samples) of row padding in the source
    // The unit of the row length depends on the case. For rgb16 it is bytes, 5 * 3 * 2 + 3 = 33;
    // for rgb16_high_bytes it is 16-bit samples, 5 * 3 + 3 = 18, or 36 bytes. That is why the
    // buffer size and the row start below double it for high_bytes.
    const int row_length = w * c.spp_in * int(c.high_bytes ? 1 : in_sample) + pad;
    const Bytes src = pattern(size_t(row_length) * (c.high_bytes ? 2 : 1) * h);
    ImageDims info = tiff_info(w, h, c.spp_in, c.format);
    info.is16to8 = c.high_bytes;
    const fs::path p = dir_ / "layout.tif";
    ASSERT_EQ(write_tiff_with_blocks(src.data(), &info, row_length, {}, p.c_str()), h);

    TiffFile f(p);
    ASSERT_NE(f.t, nullptr);
    EXPECT_EQ(f.u32(TIFFTAG_IMAGEWIDTH), uint32_t(w));
    EXPECT_EQ(f.u32(TIFFTAG_IMAGELENGTH), uint32_t(h));
    EXPECT_EQ(f.u16(TIFFTAG_SAMPLESPERPIXEL), c.spp_out);
    EXPECT_EQ(f.u16(TIFFTAG_BITSPERSAMPLE), c.bits);
    EXPECT_EQ(f.u16(TIFFTAG_PHOTOMETRIC), c.photometric);
    uint16_t sf = 0;
    // The defaulted getter also answers when the tag is absent, with 1 for unsigned integer, so
    // the check does not depend on the writer storing the default.
    TIFFGetFieldDefaulted(f.t, TIFFTAG_SAMPLEFORMAT, &sf);
    EXPECT_EQ(sf, c.sample_format);
    const size_t out_row = size_t(w) * c.spp_out * out_sample;
    // Fatal on purpose: TIFFReadScanline fills this many bytes of line, so a larger scanline would
    // overrun the buffer.
    ASSERT_EQ(size_t(TIFFScanlineSize(f.t)), out_row);
    Bytes line(out_row);
    for (int y = 0; y < h; ++y) {
        ASSERT_EQ(TIFFReadScanline(f.t, line.data(), uint32_t(y), 0), 1);
        const uint8_t* row = src.data() + size_t(y) * size_t(row_length) * (c.high_bytes ? 2 : 1);
        for (int x = 0; x < w; ++x)
            for (int s = 0; s < c.spp_out; ++s)
                for (size_t b = 0; b < out_sample; ++b) {
                    // The source steps by spp_in and the output by spp_out, which is how dropped
                    // alpha is checked. In rgba8, pixel 1 starts at source byte 4 but at output
                    // byte 3.
                    const size_t in_at = (size_t(x) * c.spp_in + size_t(s)) * in_sample;
                    // Source samples are little-endian, so the high byte of a 16-bit sample is the
                    // second one.
                    const uint8_t expect = c.high_bytes ? row[in_at + 1] : row[in_at + b];
                    ASSERT_EQ(line[(size_t(x) * c.spp_out + size_t(s)) * out_sample + b], expect)
                        << "x " << x << " y " << y << " sample " << s;
                }
    }
    if (c.format == 32 || c.format == 3216) {
        char* software = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_SOFTWARE, &software));
        EXPECT_STREQ(software, "Tonalvista Merge To 32-bit HDR");
    }
    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty list.
    EXPECT_TRUE(tiff_messages().empty()) << tiff_messages().front();
}

// The last argument turns each case's name into the test's suffix, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    All, TiffLayouts,
    ::testing::Values(LayoutCase{"rgb8", 3, 8, 0, 3, 8, 1, 2}, LayoutCase{"rgb16", 3, 16, 0, 3, 16, 1, 2},
                      LayoutCase{"grey8", 1, 8, 0, 1, 8, 1, 1}, LayoutCase{"grey16", 1, 16, 0, 1, 16, 1, 1},
                      LayoutCase{"rgba8_alpha_dropped", 4, 8, 0, 3, 8, 1, 2},
                      LayoutCase{"greyalpha16_alpha_dropped", 2, 16, 0, 1, 16, 1, 1},
                      LayoutCase{"rgb16_high_bytes", 3, 8, 1, 3, 8, 1, 2},
                      LayoutCase{"float32", 3, 32, 0, 3, 32, 3, 2}, LayoutCase{"float16", 3, 3216, 0, 3, 16, 3, 2}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(TiffWriter, LargeImageLayoutAndWideImages)
{
    // 4000 x 3000, 16-bit RGB, no metadata: directory right after the pixels,
    // 14 entries.
    {
        const int w = 4000, h = 3000;
        std::vector<uint16_t> px(size_t(w) * h * 3, 0x1234);
        const ImageDims info = tiff_info(w, h, 3, 16);
        const fs::path p = dir_ / "big.tif";
        ASSERT_EQ(write_tiff_with_blocks(reinterpret_cast<const uint8_t*>(px.data()), &info, w * 6, {}, p.c_str()), h);
        std::ifstream in(p, std::ios::binary);
        uint8_t head[8];
        in.read(reinterpret_cast<char*>(head), 8);
        // The header's directory offset: 8 bytes of header plus 4000 * 3000 * 6 = 72,000,000 bytes
        // of pixels.
        EXPECT_EQ(le32(Bytes(head, head + 8), 4), 8u + 72000000u);
        in.seekg(8 + 72000000);
        uint8_t count[2];
        in.read(reinterpret_cast<char*>(count), 2);
        EXPECT_EQ(count[0] | (count[1] << 8), 14);
        TiffFile f(p);
        ASSERT_NE(f.t, nullptr);
        std::vector<uint16_t> line(size_t(w) * 3);
        // Reading the last row makes libtiff use the last strip's offset and size, where a mistake
        // in the strip tables would have added up.
        ASSERT_EQ(TIFFReadScanline(f.t, line.data(), h - 1, 0), 1);
        EXPECT_EQ(line[size_t(w) * 3 - 1], 0x1234);
    }
    // Wider than 65535: LONG sizes, which libtiff reads back.
    {
        const int w = 70000, h = 2;
        const Bytes px = pattern(size_t(w) * h);
        const ImageDims info = tiff_info(w, h, 1, 8);
        const fs::path p = dir_ / "wide.tif";
        ASSERT_EQ(write_tiff_with_blocks(px.data(), &info, w, {}, p.c_str()), h);
        TiffFile f(p);
        ASSERT_NE(f.t, nullptr);
        EXPECT_EQ(f.u32(TIFFTAG_IMAGEWIDTH), uint32_t(w));
        // With two rows, half the buffer is one row; row 1 is read so that the comparison also
        // depends on the row stride.
        Bytes line(px.size() / 2);
        ASSERT_EQ(TIFFReadScanline(f.t, line.data(), 1, 0), 1);
        EXPECT_TRUE(std::equal(line.begin(), line.end(), px.begin() + w));
    }
    // Beyond 32-bit offsets: refused before anything is written.
    {
        // 40000 * 40000 * 6 bytes is 9.6 billion, past the 4,294,967,295 a 32-bit offset can
        // reach.
        const ImageDims info = tiff_info(40000, 40000, 3, 16);
        // One byte is enough only because the size has to be refused from the dimensions alone; a
        // writer that touched the pixels first would read past it.
        const uint8_t dummy[1] = {0};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(write_tiff_with_blocks(dummy, &info, 40000 * 6, {}, (dir_ / "huge.tif").c_str()), -2);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(dir_ / "huge.tif"));
    }
}

namespace {

// One set of metadata shared by the libtiff test and the exiftool test, so the values expected
// there come from this constructor. The pixel-independent parts are passed by pointer and must
// outlive the write call.
struct Metadata {
    ExifRecord exif{};
    GpsRecord gps{};
    Bytes iptc;
    Bytes icc;
    MethodParams params{};

    Metadata()
    {
        exif.words[ExifRecord::kExposureNum] = 1;
        exif.words[ExifRecord::kExposureDen] = 125;
        exif.words[ExifRecord::kFNumberNum] = 8;
        exif.words[ExifRecord::kFNumberDen] = 1;
        exif.words[ExifRecord::kIso] = 200;
        exif.words[ExifRecord::kFocalLengthNum] = 50;
        exif.words[ExifRecord::kFocalLengthDen] = 1;
        std::strcpy(exif.model(), "NIKON D800");
        std::strcpy(exif.capture_time(), "2024:05:06 07:08:09");
        std::strcpy(exif.lens(), "AF-S Nikkor 24-70mm f/2.8G");
        gps.latitude_ref = 'N';
        // Degrees, minutes and seconds as numerator and denominator pairs: 48/1, 30/1, 0/1 is 48.5
        // degrees. The longitude below is 2 degrees 15 minutes, or 2.25.
        gps.words[0] = 48, gps.words[1] = 1, gps.words[2] = 30, gps.words[3] = 1, gps.words[4] = 0, gps.words[5] = 1;
        gps.longitude_ref = 'E';
        gps.words[6] = 2, gps.words[7] = 1, gps.words[8] = 15, gps.words[9] = 1, gps.words[10] = 0, gps.words[11] = 1;
        std::strcpy(gps.date, "2024:05:06");
        // Record version, then one keyword: 45 bytes.
        const std::string head("\x1C\x02\x00\x00\x02\x00\x04\x1C\x02\x19\x00\x21", 12);
        const std::string set = head + "bracketed-exposure-test-keyword-x";
        iptc.assign(set.begin(), set.end());
        icc = build_icc_profile(IccSpace::sRGB);
        default_method_params(4, &params);
    }
};

} // namespace

TEST_F(TiffWriter, MetadataTagsReadByLibtiff)
{
    const Metadata md;
    // The calls pass 45 as a literal, and 45 is chosen not to be a multiple of 4 so that the
    // padding to whole LONGs is exercised.
    ASSERT_EQ(md.iptc.size(), 45u);
    const int w = 6, h = 4;
    const Bytes px = pattern(size_t(w) * h * 6);
    ImageDims info = tiff_info(w, h, 3, 16);
    info.iccLength = int32_t(md.icc.size());
    info.orientation = 0; // written as 1
    const fs::path p = dir_ / "meta.tif";
    // The profile's length travels in info.iccLength while its pointer is an argument. Method code
    // 4 with an empty packet (length 0, null) makes the writer build the XMP itself.
    ASSERT_EQ(write_tiff(px.data(), &info, w * 6, md.icc.data(), &md.exif, &md.gps, 45, md.iptc.data(), 4, &md.params,
                         0, nullptr, p.c_str()),
              h);

    TiffFile f(p);
    ASSERT_NE(f.t, nullptr);
    EXPECT_EQ(f.u16(TIFFTAG_ORIENTATION), 1);
    char* text = nullptr;
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_MAKE, &text));
    // The metadata sets only the model; the make has to come from the writer.
    EXPECT_STREQ(text, "NIKON CORPORATION");
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_MODEL, &text));
    EXPECT_STREQ(text, "NIKON D800");
    float xres = 0;
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_XRESOLUTION, &xres));
    EXPECT_EQ(xres, 300.0f);

    uint32_t count = 0;
    void* data = nullptr;
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_ICCPROFILE, &count, &data));
    ASSERT_EQ(count, 3144u);
    EXPECT_EQ(0, std::memcmp(data, md.icc.data(), 3144));

    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_RICHTIFFIPTC, &count, &data));
    // 45 bytes round up to 12 LONGs, 48 bytes, which leaves three bytes that must be zero.
    ASSERT_EQ(count, 48u) << "libtiff counts the bytes of the 12 LONGs";
    const auto* iptc = static_cast<const uint8_t*>(data);
    EXPECT_EQ(0, std::memcmp(iptc, md.iptc.data(), 45));
    EXPECT_EQ(iptc[45] | iptc[46] | iptc[47], 0);

    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_XMLPACKET, &count, &data));
    const std::string xmp(static_cast<const char*>(data), count);
    const std::string built = settings_xmp_packet(1, 4, md.params, md.exif.lens());
    EXPECT_EQ(xmp, built + " ") << "the built packet and one space";

    // In the file the entry is 12 LONGs.
    const Bytes file = read_file(p);
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. There a 2-byte count
    // is followed by 12-byte entries: tag at 0, type at 2, count at 4, value or offset at 8.
    const uint32_t ifd = le32(file, 4);
    bool found_iptc = false;
    for (uint32_t i = 0; i < le16(file, ifd); ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (le16(file, e) == 0x83BB) {
            found_iptc = true;
            // Type 4 is LONG. The raw entry is read because libtiff reports the count already
            // converted to bytes.
            EXPECT_EQ(le16(file, e + 2), 4);
            EXPECT_EQ(le32(file, e + 4), 12u);
        }
    }
    EXPECT_TRUE(found_iptc);

    // Both offsets are fetched while the main directory is current. Reading the Exif or GPS
    // directory replaces it, after which the main tags and the pointers libtiff gave for them can
    // no longer be used.
    toff_t exif_offset = 0, gps_offset = 0;
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_EXIFIFD, &exif_offset));
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_GPSIFD, &gps_offset));
    EXPECT_TRUE(tiff_messages().empty()) << tiff_messages().front();

    ASSERT_TRUE(TIFFReadEXIFDirectory(f.t, exif_offset));
    float exposure = 0, fnumber = 0; // libtiff hands Exif rationals out as floats
    ASSERT_TRUE(TIFFGetField(f.t, EXIFTAG_EXPOSURETIME, &exposure));
    EXPECT_NEAR(exposure, 1.0 / 125.0, 1e-6);
    ASSERT_TRUE(TIFFGetField(f.t, EXIFTAG_FNUMBER, &fnumber));
    EXPECT_NEAR(fnumber, 8.0, 1e-6);
    // ISO is an array tag in libtiff: the getter needs a count and a pointer, not a single
    // uint16_t.
    uint16_t iso_count = 0;
    uint16_t* iso = nullptr;
    ASSERT_TRUE(TIFFGetField(f.t, EXIFTAG_ISOSPEEDRATINGS, &iso_count, &iso));
    EXPECT_EQ(iso[0], 200);
    ASSERT_TRUE(TIFFGetField(f.t, EXIFTAG_DATETIMEORIGINAL, &text));
    EXPECT_STREQ(text, "2024:05:06 07:08:09");

    ASSERT_TRUE(TIFFReadGPSDirectory(f.t, gps_offset));
    ASSERT_TRUE(TIFFGetField(f.t, GPSTAG_LATITUDEREF, &text));
    EXPECT_STREQ(text, "N");
    ASSERT_TRUE(TIFFGetField(f.t, GPSTAG_DATESTAMP, &text));
    EXPECT_STREQ(text, "2024:05:06");
    EXPECT_TRUE(tiff_messages().empty()) << tiff_messages().front();
}

namespace {

// A little-endian TIFF structure as a tag copy leaves it: IFD0 at 8 with its
// values after it, then an Exif IFD whose maker-note-like data holds an
// offset from the block's start (such offsets cannot be moved).
Bytes whole_exif_block()
{
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&b](uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto put32 = [&b](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); };
    struct E { uint16_t tag, type; uint32_t count, value; };
    // Offsets are worked out before anything is emitted: the directory ends at 8 + 2 + 72 + 4 =
    // 86, so the make is at 86, the software at 92 and the Exif directory at 108. The pushes below
    // must follow this order and these sizes exactly.
    const uint32_t n0 = 6, ifd0_end = 8 + 2 + 12 * n0 + 4;
    const uint32_t make_at = ifd0_end, software_at = make_at + 6, exif_at = software_at + 16;
    // Tags ascend, as TIFF requires. Orientation 6 and resolution unit 3 differ from what the
    // writer stores itself, so the test can tell whose value won. A SHORT sits in the low half of
    // the value field, which a little-endian put32 gives.
    const E ifd0[n0] = {{0x010F, 2, 6, make_at},       {0x0112, 3, 1, 6},       {0x0128, 3, 1, 3},
                        {0x0131, 2, 15, software_at}, {0x0213, 3, 1, 2},       {0x8769, 4, 1, exif_at}};
    put16(n0);
    for (const E& e : ifd0) {
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        put32(e.value);
    }
    put32(0);
    // Length 6 takes in the terminating NUL, matching the entry's count.
    for (char c : std::string("Canon", 6))
        b.push_back(uint8_t(c));
    // Its 15 bytes with the NUL, and one of padding to the Exif directory.
    for (char c : std::string("Tonalvista 9.9\0", 16))
        b.push_back(uint8_t(c));
    // The Exif directory ends at 108 + 2 + 24 + 4 = 138, where the exposure time starts; the note
    // follows at 146 and the block ends at 154.
    const uint32_t n1 = 2, exif_end = exif_at + 2 + 12 * n1 + 4, exposure_at = exif_end, note_at = exposure_at + 8;
    put16(n1);
    // Type 5 is RATIONAL, one pair of LONGs; type 7 is UNDEFINED, here the 8 bytes of the note.
    for (const E& e : {E{0x829A, 5, 1, exposure_at}, E{0x927C, 7, 8, note_at}}) {
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        put32(e.value);
    }
    put32(0);
    put32(1);
    put32(400);
    put32(0xCAFE);
    put32(exposure_at); // the maker note points back into the block
    return b;
}

} // namespace

TEST_F(TiffWriter, AWholeExifBlockGoesFirstAndKeepsItsOffsets)
{
    const int w = 5, h = 3;
    const Bytes px = pattern(size_t(w) * h * 6);
    const ImageDims info = tiff_info(w, h, 3, 16);
    const Bytes block = whole_exif_block();
    // Holds pointers and lengths, so block has to stay alive and unresized until the write
    // returns.
    TiffMetadataBlocks blocks;
    blocks.exif_tiff = block.data();
    blocks.exif_tiff_length = block.size();
    blocks.exif_tiff_whole = true;
    const fs::path p = dir_ / "whole.tif";
    ASSERT_EQ(write_tiff_with_blocks(px.data(), &info, w * 6, blocks, p.c_str()), h);

    // The block lies at the start unchanged but for the header's directory
    // offset and its own first directory, blanked; the pixels follow it.
    const Bytes file = read_file(p);
    ASSERT_GT(file.size(), block.size());
    // Count, six entries and the next-directory offset: 78 bytes, from 8 up to 86. The size is
    // tied to the six entries in whole_exif_block.
    const size_t ifd0_size = 2 + 12 * 6 + 4;
    EXPECT_TRUE(std::all_of(file.begin() + 8, file.begin() + 8 + ifd0_size, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(block.begin() + 8 + ifd0_size, block.end(), file.begin() + 8 + ifd0_size));

    TiffFile f(p);
    ASSERT_NE(f.t, nullptr);
    EXPECT_EQ(f.u32(TIFFTAG_IMAGEWIDTH), uint32_t(w));
    std::vector<uint8_t> row(size_t(w) * 6);
    for (int y = 0; y < h; ++y) {
        ASSERT_EQ(TIFFReadScanline(f.t, row.data(), uint32_t(y)), 1);
        EXPECT_EQ(0, std::memcmp(row.data(), px.data() + size_t(y) * w * 6, row.size())) << y;
    }
    char* text = nullptr;
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_MAKE, &text));
    EXPECT_STREQ(text, "Canon");
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_SOFTWARE, &text));
    EXPECT_STREQ(text, "Tonalvista 9.9");
    // The writer's own tags win over the block's; a compressed image's
    // YCbCr layout is not taken into an RGB file.
    EXPECT_EQ(f.u16(TIFFTAG_ORIENTATION), 1);
    EXPECT_EQ(f.u16(TIFFTAG_RESOLUTIONUNIT), 2);
    // Walks the directory the header now names, the writer's own, not the blanked one at 8.
    const uint32_t ifd = le32(file, 4);
    for (uint32_t i = 0; i < le16(file, ifd); ++i)
        EXPECT_NE(le16(file, ifd + 2 + 12 * i), 0x0213);
    toff_t exif_offset = 0;
    ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_EXIFIFD, &exif_offset));
    ASSERT_TRUE(TIFFReadEXIFDirectory(f.t, exif_offset));
    float exposure = 0;
    ASSERT_TRUE(TIFFGetField(f.t, EXIFTAG_EXPOSURETIME, &exposure));
    EXPECT_NEAR(exposure, 1.0 / 400.0, 1e-7);
    // The maker note's offset still names the exposure time's data.
    const size_t note = block.size() - 8;
    EXPECT_EQ(le32(file, le32(file, note + 4)), 1u);
    EXPECT_EQ(le32(file, le32(file, note + 4) + 4), 400u);
    EXPECT_TRUE(tiff_messages().empty()) << tiff_messages().front();
}

TEST_F(TiffWriter, ProfilesThatDoNotFitAreLeftOut)
{
    Bytes cmyk = build_icc_profile(IccSpace::AdobeRGB1998);
    // Bytes 16 to 19 of an ICC header name the colour space of the data, so this makes an
    // otherwise complete RGB profile claim CMYK.
    std::memcpy(cmyk.data() + 16, "CMYK", 4);
    // Shorter than the 128-byte header every ICC profile begins with.
    const Bytes tiny(20, 0);
    const Bytes rgb = build_icc_profile(IccSpace::AdobeRGB1998);
    struct Case {
        const char* name;
        const Bytes* icc;
        int spp;
        bool kept;
    };
    const Case cases[] = {{"CMYK profile", &cmyk, 3, false},
                          {"20 bytes", &tiny, 3, false},
                          {"RGB profile on grey", &rgb, 1, false},
                          {"RGB profile on RGB", &rgb, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes px(size_t(4) * 4 * size_t(c.spp), 100);
        ImageDims info = tiff_info(4, 4, c.spp, 8);
        TiffMetadataBlocks blocks;
        blocks.icc = c.icc->data();
        blocks.icc_length = c.icc->size();
        const fs::path p = dir_ / "icc.tif";
        ::testing::internal::CaptureStderr();
        // An unsuitable profile costs only the profile: the image must still be written with all 4
        // rows.
        ASSERT_EQ(write_tiff_with_blocks(px.data(), &info, 4 * c.spp, blocks, p.c_str()), 4);
        ::testing::internal::GetCapturedStderr();
        TiffFile f(p);
        uint32_t count = 0;
        void* data = nullptr;
        EXPECT_EQ(TIFFGetField(f.t, TIFFTAG_ICCPROFILE, &count, &data) != 0, c.kept);
    }
}

// Each case gives a packet and a method code that may disagree. A packet from settings_xmp_packet
// wins over the code; another packet survives only when the code is 0.
TEST_F(TiffWriter, GivenXmpPacketRules)
{
    MethodParams dz{};
    default_method_params(4, &dz);
    const std::string ours = settings_xmp_packet(1, 4, dz);
    const std::string foreign = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
    MethodParams tc{};
    default_method_params(2, &tc);
    struct Case {
        const char* name;
        const std::string* given;
        int method;
        // The trailing space marks a packet built by the writer; a given packet must come back
        // byte for byte, without it.
        std::string expected;
    };
    const Case cases[] = {
        {"our packet wins over the method code", &ours, 2, ours},
        {"our packet with method 0", &ours, 0, ours},
        {"foreign packet replaced by a built one", &foreign, 2, settings_xmp_packet(1, 2, tc) + " "},
        {"foreign packet kept with method 0", &foreign, 0, foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes px(16 * 3, 9);
        const ImageDims info = tiff_info(4, 4, 3, 8);
        const fs::path p = dir_ / "xmp.tif";
        ASSERT_EQ(write_tiff(px.data(), &info, 12, nullptr, nullptr, nullptr, 0, nullptr, c.method, &tc,
                             int32_t(c.given->size()), reinterpret_cast<const uint8_t*>(c.given->data()), p.c_str()),
                  4);
        TiffFile f(p);
        uint32_t count = 0;
        void* data = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_XMLPACKET, &count, &data));
        EXPECT_EQ(std::string(static_cast<const char*>(data), count), c.expected);
    }
}

TEST_F(TiffWriter, LinearDngOpensInLibtiffAndLibRaw)
{
    const int w = 64, h = 48;
    std::vector<uint16_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint16_t(i * 13);
    ImageDims info = tiff_info(w, h, 3, 16);
    // The only difference from an ordinary 16-bit RGB save.
    info.tiff.linearDng = 1;
    const fs::path p = dir_ / "linear.dng";
    ASSERT_EQ(write_tiff_with_blocks(reinterpret_cast<const uint8_t*>(px.data()), &info, w * 6, {}, p.c_str()), h);

    const Bytes file = read_file(p);
    const uint32_t ifd = le32(file, 4);
    EXPECT_EQ(le16(file, ifd), 21) << "14 + 7 DNG entries";
    {
        TiffFile f(p);
        ASSERT_NE(f.t, nullptr);
        // 34892 is the DNG value LinearRaw: demosaiced samples, three per pixel.
        EXPECT_EQ(f.u16(TIFFTAG_PHOTOMETRIC), 34892);
        uint16_t n = 0;
        // libtiff widens the levels to 32 bits whatever type is stored, so the stored type is
        // checked on the raw entry below.
        uint32_t* white = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_WHITELEVEL, &n, &white));
        ASSERT_EQ(n, 3);
        EXPECT_EQ(white[0], 65535u);
        uint8_t* version = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_DNGVERSION, &version));
        EXPECT_EQ(version[0], 1);
        EXPECT_EQ(version[1], 4);
        EXPECT_TRUE(tiff_messages().empty()) << tiff_messages().front();
    }
    // The white level is stored as SHORTs: entry type 3.
    for (uint32_t i = 0; i < 21; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (le16(file, e) == 0xC61D) {
            EXPECT_EQ(le16(file, e + 2), 3);
        }
        // The first entry has no predecessor; 12 bytes before it lie outside the entries.
        if (i > 0) {
            EXPECT_LT(le16(file, e - 12), le16(file, e)) << "ascending tags";
        }
    }

    libraw_data_t* raw = libraw_init(0);
    ASSERT_NE(raw, nullptr);
    // The checks up to libraw_close do not return on failure, so the handle is closed even when
    // one of them fails.
    EXPECT_EQ(libraw_open_file(raw, p.c_str()), LIBRAW_SUCCESS);
    EXPECT_EQ(libraw_unpack(raw), LIBRAW_SUCCESS);
    EXPECT_EQ(raw->sizes.width, w);
    EXPECT_EQ(raw->sizes.height, h);
    // LibRaw's maximum has to agree with the white level tag.
    EXPECT_EQ(raw->color.maximum, 65535u);
    libraw_close(raw);
}

TEST_F(TiffWriter, FailedSaveKeepsTheExistingFile)
{
    const int w = 128, h = 128;
    const Bytes px = pattern(size_t(w) * h * 3);
    const ImageDims info = tiff_info(w, h, 3, 8);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write_tiff_with_blocks(px.data(), &info, w * 3, {}, (dir_ / "no" / "x.tif").c_str()), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Could not open for writing file:  "), std::string::npos);

    const fs::path target = dir_ / "keep.tif";
    { std::ofstream(target) << "old file"; }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with an error the writer can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // The image needs 128 * 128 * 3 = 49,152 bytes, so the save breaks off partway. Only the soft
    // limit is lowered, because an unprivileged process could not raise the hard one again.
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int32_t result = write_tiff_with_blocks(px.data(), &info, w * 3, {}, target.c_str());
    // The limit and the handler apply to the whole process, so both are restored before any check;
    // otherwise a failure could leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, -3);
    const Bytes content = read_file(target);
    EXPECT_EQ(std::string(content.begin(), content.end()), "old file");
    // Only keep.tif may remain: neither failed save leaves a partial or temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

namespace {

// exiftool's -n -T output for the given tags, run without a shell; empty when
// exiftool is missing or fails.
std::string run_exiftool(const fs::path& file, const std::vector<std::string>& tags, const fs::path& out)
{
    // -n prints plain numbers, such as 0.008 for 1/125, and -T prints the values of a file as one
    // tab-separated line in the order of the tags.
    std::vector<std::string> args = {"/usr/bin/exiftool", "-n", "-T"};
    args.insert(args.end(), tags.begin(), tags.end());
    args.push_back(file.string());
    // The pointers refer to the strings inside args, so args must be complete before this and stay
    // unchanged until the spawn. The list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the output file as descriptor 1 in the child only; the test's own standard output is
    // untouched.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. Without a child there is nothing to wait for.
    if (rc != 0)
        return {};
    int status = 0;
    // The output is complete only once the child has ended, so the file is read after this.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

TEST_F(TiffWriter, ExiftoolReadsTheSameTagsFromTiffAndJpeg)
{
    if (access("/usr/bin/exiftool", X_OK) != 0)
        GTEST_SKIP() << "exiftool is not installed";
    const Metadata md;
    const int w = 32, h = 20;
    std::vector<uint16_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint16_t(i * 101);
    const auto* bytes = reinterpret_cast<const uint8_t*>(px.data());

    ImageDims tinfo = tiff_info(w, h, 3, 16);
    tinfo.iccLength = int32_t(md.icc.size());
    tinfo.orientation = 6;
    const fs::path tif = dir_ / "out.tif";
    ASSERT_EQ(write_tiff(bytes, &tinfo, w * 6, md.icc.data(), &md.exif, &md.gps, 45, md.iptc.data(), 4, &md.params, 0,
                         nullptr, tif.c_str()),
              h);
    ImageDims jinfo{};
    jinfo.width = w, jinfo.height = h, jinfo.samplesPerPixel = 3, jinfo.resolution = 300, jinfo.yResolution = 300;
    jinfo.iccLength = int32_t(md.icc.size());
    // The JPEG is made from the same 16-bit buffer reduced to 8 bits, so its row length below is w
    // * 3 samples, whereas the TIFF call takes w * 6 bytes.
    jinfo.is16to8 = 1;
    jinfo.orientation = 6;
    const fs::path jpg = dir_ / "out.jpg";
    ASSERT_EQ(ZQwritejpg(jpg.c_str(), 90, &jinfo, w * 3, md.icc.data(), &md.exif, &md.gps, 45, md.iptc.data(), 4,
                         &md.params, bytes),
              h);

    // The order here is the column order of the expected line; a tag added or moved needs the same
    // change there.
    const std::vector<std::string> tags = {
        "-IFD0:Make",          "-IFD0:Model",          "-IFD0:Orientation",     "-ExifIFD:ExposureTime",
        "-ExifIFD:FNumber",    "-ExifIFD:ISO",         "-ExifIFD:FocalLength",  "-ExifIFD:DateTimeOriginal",
        "-GPS:GPSLatitude",    "-GPS:GPSLatitudeRef",  "-GPS:GPSLongitude",     "-GPS:GPSDateStamp",
        "-IPTC:Keywords",      "-ICC_Profile:ProfileDescription", "-XMP-aux:Lens", "-ImageWidth",
        "-XResolution"};
    const std::string from_tif = run_exiftool(tif, tags, dir_ / "tif.txt");
    const std::string from_jpg = run_exiftool(jpg, tags, dir_ / "jpg.txt");
    // Two failed runs would both give an empty string and compare equal, so this comes first.
    ASSERT_FALSE(from_tif.empty());
    EXPECT_EQ(from_tif, from_jpg);
    EXPECT_EQ(from_tif,
              "NIKON CORPORATION\tNIKON D800\t6\t0.008\t8\t200\t50\t2024:05:06 07:08:09\t48.5\tN\t2.25\t2024:05:06\t"
              "bracketed-exposure-test-keyword-x\tsRGB IEC61966-2.1\tAF-S Nikkor 24-70mm f/2.8G\t32\t300");
}

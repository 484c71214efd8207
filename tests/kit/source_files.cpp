#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

namespace tvkit {

namespace {

void quiet(const char*, const char*, va_list) {}

// A file opened for writing with the fields of the layout, strips or tiles
// not yet chosen.
TIFF* open_with_layout(const std::string& path, const TiffLayout& l)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(t);
    if (!t)
        return nullptr;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(l.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(l.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.samples == 2 || l.samples == 4) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    return t;
}

// The one strip of a photo of that layout (strips of all its rows), as
// libtiff's codec writes it.
std::vector<uint8_t> coded_strip(const ScratchDir& dir, const TiffLayout& layout, const std::vector<uint8_t>& samples)
{
    const std::string path = write_tiff_photo(dir, "declared_size_source.tif", layout, samples);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(t);
    if (!t)
        return {};
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFGetStrileByteCount(t, 0)));
    EXPECT_EQ(TIFFReadRawStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())),
              static_cast<tmsize_t>(strip.size()));
    TIFFClose(t);
    return strip;
}

// The compressed strip of a small textured RGB image whose raw size is
// about rawBytes.
std::vector<uint8_t> compressed_strip(const ScratchDir& dir, uint16_t compression, size_t rawBytes)
{
    const int w = 256;
    const int h = static_cast<int>(std::max<size_t>(1, rawBytes / (3 * w)));
    std::vector<uint8_t> samples(static_cast<size_t>(3 * w) * h);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>((i * 7 + (i / 768) * 13 + i % 5) & 0xFF);
    return coded_strip(dir, {w, h, 3, 8, 0, false, compression, h}, samples);
}

// A lossless JPEG (as DNGs code their raw data) of width x height pixels of
// `components` 16-bit samples that decodes to a flat field: one Huffman code,
// one bit long, for "no difference", so each byte of its scan codes eight
// samples, the fewest bits a sample takes.
std::vector<uint8_t> flat_lossless_jpeg(int width, int height, int components)
{
    const auto hi = [](int v) { return static_cast<uint8_t>(v >> 8); };
    const auto lo = [](int v) { return static_cast<uint8_t>(v); };
    std::vector<uint8_t> b = {0xFF, 0xD8};
    // Table 0 of the DC class: one code of one bit, for difference category 0.
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 1});
    b.insert(b.end(), 15, 0);
    b.push_back(0);
    const auto n = static_cast<uint8_t>(components);
    b.insert(b.end(), {0xFF, 0xC3, 0x00, static_cast<uint8_t>(8 + 3 * n), 16, hi(height), lo(height), hi(width),
                       lo(width), n});
    for (uint8_t c = 1; c <= n; ++c)
        b.insert(b.end(), {c, 0x11, 0});
    b.insert(b.end(), {0xFF, 0xDA, 0x00, static_cast<uint8_t>(6 + 2 * n), n});
    for (uint8_t c = 1; c <= n; ++c)
        b.insert(b.end(), {c, 0x00});
    b.insert(b.end(), {1, 0, 0}); // predictor 1 (the sample on the left), no point transform
    b.insert(b.end(), (static_cast<size_t>(width) * height * components + 7) / 8, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A strip or tile of one plane of a TIFF built by hand, a flat field as its
// codec codes it.
std::vector<uint8_t> flat_block(const ScratchDir& dir, const DeclaredFile& f, bool tiled)
{
    const int unitSamples = f.planar ? 1 : f.samples;
    const int unitWidth = tiled ? f.unit : static_cast<int>(f.width);
    std::vector<uint8_t> flat(static_cast<size_t>(unitWidth) * f.unit * unitSamples * (f.bits / 8), 128);
    return f.compression == kDngLosslessJpeg
               ? flat_lossless_jpeg(unitWidth, f.unit, unitSamples)
               : coded_strip(dir, {unitWidth, f.unit, unitSamples, f.bits, 0, false, f.compression, f.unit}, flat);
}

// `bytes` random bytes, the same on every run.
std::vector<uint8_t> junk_bytes(size_t bytes)
{
    std::mt19937 random(20240613);
    std::vector<uint8_t> junk(bytes);
    for (uint8_t& b : junk)
        b = static_cast<uint8_t>(random());
    return junk;
}

// A little-endian TIFF or DNG built by hand whose strips or tiles point where
// the claim says (see DeclaredFile): header, data (the flat block that the
// sharing strips or tiles, or the first honestUnits of junk, point at, then
// the junk), the offset and byte-count arrays, the bits of each sample, then
// the directory.
std::string write_tiff_by_hand(const ScratchDir& dir, const DeclaredFile& f)
{
    const bool tiled = f.claim == TiffClaim::SharedTiles || f.claim == TiffClaim::JunkTiles;
    const bool junk = f.claim == TiffClaim::JunkStrips || f.claim == TiffClaim::JunkTiles;
    const bool dng = f.format == DeclaredFormat::Dng;
    const auto unit = static_cast<uint32_t>(f.unit);
    const auto honest = static_cast<uint32_t>(junk ? f.honestUnits : 0);
    std::vector<uint8_t> data;
    if (f.claim != TiffClaim::OwnArrays && (!junk || honest > 0))
        data = flat_block(dir, f, tiled);
    const auto flatBytes = static_cast<uint32_t>(data.size());
    const uint32_t across = tiled ? (f.width + unit - 1) / unit : 1;
    const uint32_t down = (f.height + unit - 1) / unit;
    const uint32_t blocks = across * down * (f.planar ? static_cast<uint32_t>(f.samples) : 1);
    const auto junkEach = static_cast<uint32_t>(junk ? f.dataBytes / (blocks - honest) : 0);
    if (junk) {
        const std::vector<uint8_t> random = junk_bytes(f.dataBytes);
        data.insert(data.end(), random.begin(), random.end());
    }
    // Where block i lies and its byte count, from the places of the data and
    // of the offset array.
    auto block_at = [&](uint32_t i, uint32_t dataAt, uint32_t offsetsAt) -> uint32_t {
        if (f.claim == TiffClaim::OwnArrays)
            return offsetsAt + 8 * i;
        return junk && i >= honest ? dataAt + flatBytes + (i - honest) * junkEach : dataAt;
    };
    auto count_of = [&](uint32_t i) -> uint32_t {
        if (f.claim == TiffClaim::CountsToTheEnd)
            return 0xFFFFFFFFu;
        if (f.claim == TiffClaim::OwnArrays)
            return 8;
        return junk && i >= honest ? junkEach : flatBytes;
    };

    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put('I' | 'I' << 8, 2);
    put(42, 2);
    put(0, 4); // the directory's place, below
    auto align = [&b] {
        if (b.size() % 2)
            b.push_back(0);
    };
    const auto dataAt = static_cast<uint32_t>(b.size());
    b.insert(b.end(), data.begin(), data.end());
    align();
    const auto offsetsAt = static_cast<uint32_t>(b.size());
    for (uint32_t i = 0; i < blocks; ++i)
        put(block_at(i, dataAt, offsetsAt), 4);
    const auto countsAt = static_cast<uint32_t>(b.size());
    for (uint32_t i = 0; i < blocks; ++i)
        put(count_of(i), 4);
    const auto bitsAt = static_cast<uint32_t>(b.size());
    for (int i = 0; i < f.samples; ++i)
        put(static_cast<uint32_t>(f.bits), 2);
    align();
    const auto ifdAt = static_cast<uint32_t>(b.size());
    b[4] = static_cast<uint8_t>(ifdAt);
    b[5] = static_cast<uint8_t>(ifdAt >> 8);
    b[6] = static_cast<uint8_t>(ifdAt >> 16);
    b[7] = static_cast<uint8_t>(ifdAt >> 24);

    constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4;
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const bool inlineBits = f.samples <= 2;
    const uint32_t bitsValue =
        inlineBits ? static_cast<uint32_t>(f.bits) | (f.samples == 2 ? static_cast<uint32_t>(f.bits) << 16 : 0)
                   : bitsAt;
    // RGB or grey, black at 0; a DNG's LinearRaw or colour filter array.
    const uint32_t photometric = dng ? (f.samples == 3 ? 34892u : 32803u) : f.samples >= 3 ? 2u : 1u;
    std::vector<Entry> entries = {
        {256, kLong, 1, f.width},
        {257, kLong, 1, f.height},
        {258, kShort, static_cast<uint32_t>(f.samples), bitsValue},
        {259, kShort, 1, f.compression},
        {262, kShort, 1, photometric},
        {static_cast<uint16_t>(tiled ? 324 : 273), kLong, blocks,
         blocks == 1 ? block_at(0, dataAt, offsetsAt) : offsetsAt},
        {277, kShort, 1, static_cast<uint32_t>(f.samples)},
        {static_cast<uint16_t>(tiled ? 325 : 279), kLong, blocks, blocks == 1 ? count_of(0) : countsAt},
        {284, kShort, 1, f.planar ? 2u : 1u},
    };
    if (!tiled)
        entries.push_back({278, kLong, 1, unit});
    else
        entries.insert(entries.end(), {{322, kLong, 1, unit}, {323, kLong, 1, unit}});
    if (f.samples == 2 || f.samples == 4)
        entries.push_back({338, kShort, 1, 2}); // unassociated alpha
    if (dng) {
        const uint32_t kit = 'K' | 'i' << 8 | 't' << 16; // "Kit" and its terminating zero
        entries.insert(entries.end(), {{254, kLong, 1, 0},     // the full-size image
                                       {271, kAscii, 4, kit},  // make
                                       {272, kAscii, 4, kit},  // model
                                       {50706, kByte, 4, 1 | 4 << 8}, // DNG version 1.4
                                       {50708, kAscii, 4, kit}});    // unique camera model
        if (f.samples == 1) // red, green / green, blue in 2 x 2
            entries.insert(entries.end(), {{33421, kShort, 2, 2 | 2 << 16}, {33422, kByte, 4, 0 | 1 << 8 | 1 << 16 | 2 << 24}});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.tag < y.tag; });
    put(static_cast<uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        put(e.value, 4);
    }
    put(0, 4);
    return dir.write(f.name, b);
}

std::string write_tiff_declaring(const ScratchDir& dir, const DeclaredFile& f)
{
    if (f.claim != TiffClaim::OneStrip)
        return write_tiff_by_hand(dir, f);
    std::vector<uint8_t> strip;
    if (f.compression == COMPRESSION_NONE) {
        strip.resize(f.dataBytes);
        for (size_t i = 0; i < strip.size(); ++i)
            strip[i] = static_cast<uint8_t>(i * 255 / strip.size());
    } else {
        strip = compressed_strip(dir, f.compression, f.dataBytes);
    }
    // libtiff warns that the strip is shorter than the rows it declares.
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(quiet);
    const auto w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    const std::string path = write_tiff_strip(dir, f.name, {w, h, 3, 8, 0, false, f.compression, h}, strip);
    TIFFSetWarningHandler(warnings);
    return path;
}

// Where the frame header's height (then width, two bytes each) lies: the
// segments are stepped over by their lengths up to the first frame marker.
size_t jpeg_frame_size_offset(const std::vector<uint8_t>& b)
{
    for (size_t at = 2; at + 9 <= b.size();) {
        if (b[at] != 0xFF)
            break;
        const int marker = b[at + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return at + 5;
        at += 2 + (size_t{b[at + 2]} << 8 | b[at + 3]);
    }
    ADD_FAILURE() << "no frame header";
    return 0;
}

std::string write_jpeg_declaring(const ScratchDir& dir, const DeclaredFile& f)
{
    const int side = std::max(8, static_cast<int>(std::sqrt(static_cast<double>(f.dataBytes) / 3)));
    std::vector<uint8_t> b = encode_jpeg({side, side, 3, f.compression, 0, false});
    if (const size_t at = jpeg_frame_size_offset(b); at > 0) {
        b[at] = static_cast<uint8_t>(f.height >> 8);
        b[at + 1] = static_cast<uint8_t>(f.height);
        b[at + 2] = static_cast<uint8_t>(f.width >> 8);
        b[at + 3] = static_cast<uint8_t>(f.width);
    }
    return dir.write(f.name, b);
}

std::string write_psd_declaring(const ScratchDir& dir, const DeclaredFile& f)
{
    std::vector<uint8_t> b;
    auto be = [&b](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    b = {'8', 'B', 'P', 'S'};
    be(f.psb ? 2 : 1, 2);
    be(0, 6);
    be(3, 2); // channels
    be(f.height, 4);
    be(f.width, 4);
    be(8, 2); // depth
    be(3, 2); // RGB
    be(0, 4); // colour mode data
    be(0, 4); // image resources
    be(0, f.psb ? 8 : 4); // layer and mask information
    be(f.compression, 2);
    for (size_t i = 0; i < f.dataBytes; ++i)
        b.push_back(f.compression == 0 ? static_cast<uint8_t>(i) : i % 2 ? 0x40 : 0x81);
    return dir.write(f.name, b);
}

} // namespace

std::string write_tiff_strip(const ScratchDir& dir, const std::string& name, const TiffLayout& l,
                             const std::vector<uint8_t>& strip)
{
    const std::string path = dir.path(name).string();
    if (TIFF* t = open_with_layout(path, l)) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(l.height));
        EXPECT_EQ(TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(strip.data()), static_cast<tmsize_t>(strip.size())),
                  static_cast<tmsize_t>(strip.size()));
        TIFFClose(t);
    }
    return path;
}

std::string write_tiff_photo(const ScratchDir& dir, const std::string& name, const TiffLayout& l,
                             const std::vector<uint8_t>& samples)
{
    const std::string path = dir.path(name).string();
    TIFF* t = open_with_layout(path, l);
    if (!t)
        return path;
    const size_t sampleBytes = static_cast<size_t>(l.bits) / 8;
    const size_t pixelBytes = sampleBytes * static_cast<size_t>(l.samples);
    const auto w = static_cast<uint32_t>(l.width), h = static_cast<uint32_t>(l.height);
    EXPECT_EQ(samples.size(), pixelBytes * w * h);
    const int planes = l.planar ? l.samples : 1;
    // Sample s of pixel (x, y) from the interleaved samples.
    auto copy_sample = [&](uint8_t* dst, uint32_t x, uint32_t y, int s) {
        std::memcpy(dst, &samples[(static_cast<size_t>(y) * w + x) * pixelBytes + static_cast<size_t>(s) * sampleBytes],
                    sampleBytes);
    };
    const size_t unit = l.planar ? sampleBytes : pixelBytes;
    if (l.tileSide > 0) {
        const auto side = static_cast<uint32_t>(l.tileSide);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(t, TIFFTAG_TILELENGTH, side);
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(t)));
        for (int p = 0; p < planes; ++p)
            for (uint32_t top = 0; top < h; top += side)
                for (uint32_t left = 0; left < w; left += side) {
                    std::fill(tile.begin(), tile.end(), uint8_t{0});
                    for (uint32_t y = top; y < std::min(h, top + side); ++y)
                        for (uint32_t x = left; x < std::min(w, left + side); ++x)
                            for (int s = 0; s < (l.planar ? 1 : l.samples); ++s)
                                copy_sample(&tile[((y - top) * side + (x - left)) * unit + s * sampleBytes], x, y,
                                            l.planar ? p : s);
                    EXPECT_GE(TIFFWriteTile(t, tile.data(), left, top, 0, static_cast<uint16_t>(p)), 0);
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
        std::vector<uint8_t> row(unit * w);
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x)
                    for (int s = 0; s < (l.planar ? 1 : l.samples); ++s)
                        copy_sample(&row[x * unit + s * sampleBytes], x, y, l.planar ? p : s);
                EXPECT_GE(TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(p)), 0);
            }
    }
    TIFFClose(t);
    return path;
}

namespace {

// A flat field of grey 200 when `flat`, else a texture that differs between
// neighbours, encoded by libjpeg at quality 90 as `code` sets it up after
// the defaults.
std::vector<uint8_t> libjpeg_encoded(int width, int height, int components, bool flat,
                                     const std::function<void(jpeg_compress_struct&)>& code)
{
    std::vector<uint8_t> samples(static_cast<size_t>(width) * height * components, 200);
    if (!flat)
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>((i * 7 + (i / 768) * 13 + i % 5) & 0xFF);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err); // an error exits: the test's own image is never refused
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    code(c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = samples.data() + static_cast<size_t>(c.next_scanline) * width * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

} // namespace

std::vector<uint8_t> encode_jpeg(const JpegLayout& l)
{
    return libjpeg_encoded(l.width, l.height, l.components, l.flat, [&](jpeg_compress_struct& c) {
        if (l.coding == kJpegProgressive)
            jpeg_simple_progression(&c);
        c.arith_code = l.coding == kJpegArithmetic ? TRUE : FALSE;
        c.restart_in_rows = l.restartRows;
    });
}

std::vector<uint8_t> grey_jpeg_of_scans(int width, int height, int scans)
{
    constexpr int kFirstShift = 10; // libjpeg's largest point transform
    std::vector<jpeg_scan_info> script(1, jpeg_scan_info{1, {0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k)
        for (int al = kFirstShift; al >= 0; --al)
            script.push_back({1, {0}, k, k, al == kFirstShift ? 0 : al + 1, al});
    EXPECT_GE(scans, 1);
    EXPECT_LE(static_cast<size_t>(scans), script.size());
    script.resize(std::clamp<size_t>(static_cast<size_t>(scans), 1, script.size()));
    return libjpeg_encoded(width, height, 1, true, [&](jpeg_compress_struct& c) {
        c.scan_info = script.data();
        c.num_scans = static_cast<int>(script.size());
    });
}

std::vector<uint8_t> repeat_last_scan(const std::vector<uint8_t>& jpeg, int times)
{
    // Segments are stepped over by their lengths; a scan's data runs to the
    // first marker that is neither a stuffed zero nor a restart.
    size_t lastScan = 0, end = 0;
    for (size_t at = 2; at + 2 <= jpeg.size() && jpeg[at] == 0xFF;) {
        const int marker = jpeg[at + 1];
        if (marker == 0xD9) {
            end = at;
            break;
        }
        if (at + 4 > jpeg.size())
            break;
        const size_t next = at + 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        if (marker != 0xDA) {
            at = next;
            continue;
        }
        lastScan = at;
        at = next;
        while (at + 1 < jpeg.size() &&
               !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7)))
            ++at;
    }
    EXPECT_TRUE(lastScan > 0 && end > lastScan) << "no scan before the end marker";
    if (lastScan == 0 || end <= lastScan)
        return jpeg;
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(lastScan),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
    return out;
}

std::vector<uint8_t> dc_scan_grey_jpeg(uint16_t width, uint16_t height, size_t dataBytes)
{
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00}; // one table of 64 ones
    b.insert(b.end(), 64, 1);
    const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
    // Progressive frame of one component sampled 1 x 1.
    b.insert(b.end(), {0xFF, 0xC2, 0x00, 0x0B, 8, hi(height), lo(height), hi(width), lo(width), 1, 1, 0x11, 0});
    // DC table 0: one code of one bit, for difference category 0.
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 1});
    b.insert(b.end(), 15, 0);
    b.push_back(0);
    // The first DC scan: coefficient 0 only, no successive approximation.
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 0, 0x00});
    b.insert(b.end(), dataBytes, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

std::string write_declared(const ScratchDir& dir, const DeclaredFile& file)
{
    switch (file.format) {
    case DeclaredFormat::Tiff: return write_tiff_declaring(dir, file);
    case DeclaredFormat::Psd: return write_psd_declaring(dir, file);
    case DeclaredFormat::Jpeg: return write_jpeg_declaring(dir, file);
    case DeclaredFormat::Dng: return write_tiff_by_hand(dir, file);
    }
    return {};
}

std::string declared_test_name(const DeclaredFile& file)
{
    std::string name = file.name;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

} // namespace tvkit

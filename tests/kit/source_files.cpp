#include "kit/source_files.h"

#include "kit/packbits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <cstring>
#include <functional>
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

} // namespace

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> b(n);
    uint32_t state = seed * 2654435761u | 1; // xorshift32 from a non-zero state
    for (uint8_t& v : b) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v = static_cast<uint8_t>(state);
    }
    return b;
}

std::vector<uint8_t> flat_lossless_jpeg(int width, int height, int components, size_t scanBytes)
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
    const size_t fewest = (static_cast<size_t>(width) * height * components + 7) / 8;
    b.insert(b.end(), scanBytes == kOneBitASample ? fewest : scanBytes, 0);
    return b;
}

namespace {

// Appends v as `bytes` little-endian bytes.
void put_le(std::vector<uint8_t>& b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// What a little-endian TIFF, DNG or maker's raw of blocks says of itself.
struct BlockDirectory {
    DeclaredFormat format; // Tiff, Dng, NikonRaw or KodakRaw
    uint32_t width, height;
    uint16_t compression;
    int samples, bits;
    bool planar;
    bool tiled;
    uint32_t unit; // rows a strip, or a tile's side
    bool countsToTheEnd;
    bool ownArrays = false; // strip i is the 8 bytes at 8 x i of the arrays, and blocks are not used
    uint32_t activeMargin = 0; // DNG: an ActiveArea this many pixels inside each edge; 0 none
    uint16_t photometric = 0;  // 0: the format's own
    std::vector<uint32_t> activeArea = {}; // DNG: top, left, bottom, right of an ActiveArea, in activeMargin's place
    std::vector<uint8_t> opcodeList2 = {}; // DNG: OpcodeList2's bytes; empty none
    std::vector<uint8_t> opcodeList3 = {}; // DNG: OpcodeList3's bytes; empty none
};

// The file of that directory over distinct blocks of data, strip or tile i
// (of every plane, across then down) pointing at blocks[blockOf[i]]: header,
// the offset and byte-count arrays, the bits of each sample, the texts, the
// directory, then the blocks, which end the file. Built byte by byte:
// libtiff writes no block twice.
std::string write_blocks(const ScratchDir& dir, const std::string& name, const BlockDirectory& f,
                         const std::vector<std::vector<uint8_t>>& blocks, const std::vector<uint32_t>& blockOf)
{
    const bool dng = f.format == DeclaredFormat::Dng;
    const bool nikon = f.format == DeclaredFormat::NikonRaw, kodak = f.format == DeclaredFormat::KodakRaw;
    const bool maker = nikon || kodak;
    const auto n = static_cast<uint32_t>(blockOf.size());
    // Everything before the blocks, for blocks from dataStart on.
    auto directory = [&](uint32_t dataStart) {
        std::vector<uint8_t> b;
        auto put = [&b](uint32_t v, int bytes) { put_le(b, v, bytes); };
        auto align = [&b] {
            if (b.size() % 2)
                b.push_back(0);
        };
        std::vector<uint32_t> at;
        for (const std::vector<uint8_t>& data : blocks) {
            at.push_back(dataStart);
            dataStart += static_cast<uint32_t>(data.size() + data.size() % 2);
        }
        // The arrays start after the 8-byte header.
        constexpr uint32_t kArraysAt = 8;
        auto offset_of = [&](uint32_t i) { return f.ownArrays ? kArraysAt + 8 * i : at[blockOf[i]]; };
        auto count_of = [&](uint32_t i) {
            if (f.ownArrays)
                return 8u;
            return f.countsToTheEnd ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks[blockOf[i]].size());
        };
        put('I' | 'I' << 8, 2);
        put(42, 2);
        put(0, 4); // the directory's place, below
        const auto offsetsAt = static_cast<uint32_t>(b.size());
        for (uint32_t i = 0; i < n; ++i)
            put(offset_of(i), 4);
        const auto countsAt = static_cast<uint32_t>(b.size());
        for (uint32_t i = 0; i < n; ++i)
            put(count_of(i), 4);
        const auto bitsAt = static_cast<uint32_t>(b.size());
        for (int i = 0; i < f.samples; ++i)
            put(static_cast<uint32_t>(f.bits), 2);
        align();
        // Top, left, bottom, right.
        const auto areaAt = static_cast<uint32_t>(b.size());
        const std::vector<uint32_t> area =
            !f.activeArea.empty() ? f.activeArea
            : f.activeMargin      ? std::vector<uint32_t>{f.activeMargin, f.activeMargin, f.height - f.activeMargin,
                                                     f.width - f.activeMargin}
                                  : std::vector<uint32_t>{};
        for (uint32_t v : area)
            put(v, 4);
        const auto opcodesAt = static_cast<uint32_t>(b.size());
        b.insert(b.end(), f.opcodeList2.begin(), f.opcodeList2.end());
        align();
        const auto opcodes3At = static_cast<uint32_t>(b.size());
        b.insert(b.end(), f.opcodeList3.begin(), f.opcodeList3.end());
        align();
        // A text's value field: the text itself when it fits in four bytes.
        auto text = [&](const char* t) {
            const size_t bytes = std::strlen(t) + 1;
            uint32_t field = 0;
            if (bytes <= 4) {
                for (size_t i = 0; i < bytes; ++i)
                    field |= static_cast<uint32_t>(static_cast<uint8_t>(t[i])) << (8 * i);
                return field;
            }
            field = static_cast<uint32_t>(b.size());
            b.insert(b.end(), t, t + bytes);
            align();
            return field;
        };
        const char* make = nikon ? "NIKON CORPORATION" : kodak ? "Kodak" : "Kit";
        const char* model = nikon ? "NIKON D90" : kodak ? "DCS Pro 14N" : "Kit";
        const uint32_t makeAt = text(make), modelAt = text(model);
        const auto ifdAt = static_cast<uint32_t>(b.size());
        for (int i = 0; i < 4; ++i)
            b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(ifdAt >> (8 * i));

        constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kUndefined = 7;
        struct Entry {
            uint16_t tag, type;
            uint32_t count, value;
        };
        const bool inlineBits = f.samples <= 2;
        const uint32_t bitsValue =
            inlineBits ? static_cast<uint32_t>(f.bits) | (f.samples == 2 ? static_cast<uint32_t>(f.bits) << 16 : 0)
                       : bitsAt;
        // RGB or grey, black at 0; a raw file's LinearRaw or colour filter array.
        uint32_t photometric = dng || maker ? (f.samples == 3 ? 34892u : 32803u) : f.samples >= 3 ? 2u : 1u;
        if (f.photometric)
            photometric = f.photometric;
        std::vector<Entry> entries = {
            {256, kLong, 1, f.width},
            {257, kLong, 1, f.height},
            {258, kShort, static_cast<uint32_t>(f.samples), bitsValue},
            {259, kShort, 1, f.compression},
            {262, kShort, 1, photometric},
            {static_cast<uint16_t>(f.tiled ? 324 : 273), kLong, n, n == 1 ? offset_of(0) : offsetsAt},
            {277, kShort, 1, static_cast<uint32_t>(f.samples)},
            {static_cast<uint16_t>(f.tiled ? 325 : 279), kLong, n, n == 1 ? count_of(0) : countsAt},
            {284, kShort, 1, f.planar ? 2u : 1u},
        };
        if (!f.tiled)
            entries.push_back({278, kLong, 1, f.unit});
        else
            entries.insert(entries.end(), {{322, kLong, 1, f.unit}, {323, kLong, 1, f.unit}});
        if (f.samples == 2 || f.samples == 4)
            entries.push_back({338, kShort, 1, 2}); // unassociated alpha
        if (dng || maker)
            entries.insert(entries.end(), {{254, kLong, 1, 0}, // the full-size image
                                           {271, kAscii, static_cast<uint32_t>(std::strlen(make) + 1), makeAt},
                                           {272, kAscii, static_cast<uint32_t>(std::strlen(model) + 1), modelAt}});
        if (dng) {
            entries.insert(entries.end(), {{50706, kByte, 4, 1 | 4 << 8}, // DNG version 1.4
                                           {50708, kAscii, 4, modelAt}}); // unique camera model
            if (!area.empty())
                entries.push_back({50829, kLong, 4, areaAt});
            if (!f.opcodeList2.empty())
                entries.push_back({51009, kUndefined, static_cast<uint32_t>(f.opcodeList2.size()), opcodesAt});
            if (!f.opcodeList3.empty())
                entries.push_back({51022, kUndefined, static_cast<uint32_t>(f.opcodeList3.size()), opcodes3At});
            if (f.samples == 1) // red, green / green, blue in 2 x 2
                entries.insert(entries.end(),
                               {{33421, kShort, 2, 2 | 2 << 16}, {33422, kByte, 4, 0 | 1 << 8 | 1 << 16 | 2 << 24}});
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
        return b;
    };
    // The directory's size does not depend on where the blocks start.
    std::vector<uint8_t> b = directory(static_cast<uint32_t>(directory(0).size()));
    for (size_t k = 0; k < blocks.size(); ++k) {
        b.insert(b.end(), blocks[k].begin(), blocks[k].end());
        if (blocks[k].size() % 2 && k + 1 < blocks.size())
            b.push_back(0);
    }
    return dir.write(name, b);
}

// The strips or tiles of the file, of every plane.
uint32_t block_count(const DeclaredFile& f, bool tiled)
{
    const auto unit = static_cast<uint32_t>(f.unit);
    const uint32_t across = tiled ? (f.width + unit - 1) / unit : 1;
    return across * ((f.height + unit - 1) / unit) * (f.planar ? static_cast<uint32_t>(f.samples) : 1);
}

// A strip or tile of one plane, a flat field as its codec codes it.
std::vector<uint8_t> flat_block(const ScratchDir& dir, const DeclaredFile& f, bool tiled)
{
    const int unitSamples = f.planar ? 1 : f.samples;
    const int unitWidth = tiled ? f.unit : static_cast<int>(f.width);
    std::vector<uint8_t> flat(static_cast<size_t>(unitWidth) * f.unit * unitSamples * (f.bits / 8), 128);
    return f.compression == kDngLosslessJpeg
               ? flat_lossless_jpeg(unitWidth, f.unit, unitSamples)
               : coded_strip(dir, {unitWidth, f.unit, unitSamples, f.bits, 0, false, f.compression, f.unit}, flat);
}

// A TIFF or DNG whose strips or tiles all point at one block of data, whose
// tiles are each dataBytes of their own random bytes, whose strips or tiles
// share dataBytes of junk (after honestUnits of a flat field), or whose
// strips are its own arrays (see DeclaredFile).
std::string write_tiff_sharing(const ScratchDir& dir, const DeclaredFile& f)
{
    const bool tiled =
        f.claim == TiffClaim::SharedTiles || f.claim == TiffClaim::RandomTiles || f.claim == TiffClaim::JunkTiles;
    BlockDirectory d{f.format, f.width, f.height, f.compression, f.samples, f.bits, f.planar, tiled,
                     static_cast<uint32_t>(f.unit), f.claim == TiffClaim::CountsToTheEnd};
    const uint32_t n = block_count(f, tiled);
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint32_t> blockOf;
    switch (f.claim) {
    case TiffClaim::RandomTiles:
        for (uint32_t i = 0; i < n; ++i) {
            blocks.push_back(random_bytes(f.dataBytes, i + 1));
            blockOf.push_back(i);
        }
        break;
    case TiffClaim::JunkStrips:
    case TiffClaim::JunkTiles: {
        const auto honest = static_cast<uint32_t>(f.honestUnits);
        if (honest > 0)
            blocks.push_back(flat_block(dir, f, tiled));
        const std::vector<uint8_t> junk = random_bytes(f.dataBytes, 20240613);
        const size_t each = f.dataBytes / (n - honest);
        for (uint32_t i = 0; i < n; ++i) {
            if (i < honest) {
                blockOf.push_back(0);
                continue;
            }
            const auto from = junk.begin() + static_cast<std::ptrdiff_t>((i - honest) * each);
            blockOf.push_back(static_cast<uint32_t>(blocks.size()));
            blocks.emplace_back(from, from + static_cast<std::ptrdiff_t>(each));
        }
        break;
    }
    case TiffClaim::OwnArrays:
        d.ownArrays = true;
        blockOf.assign(n, 0);
        break;
    default:
        blocks.push_back(flat_block(dir, f, tiled));
        blockOf.assign(n, 0);
        break;
    }
    return write_blocks(dir, f.name, d, blocks, blockOf);
}

// A TIFF raw as a Nikon or Kodak camera's: the make and model of one,
// samples of f.bits (f.samples a pixel) in one strip of f.dataBytes bytes (of
// a texture) under f.compression.
std::string write_maker_raw(const ScratchDir& dir, const DeclaredFile& f)
{
    std::vector<uint8_t> data(f.dataBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 7 + (i / 768) * 13 + i % 5) & 0xFF);
    BlockDirectory d{f.format, f.width, f.height, f.compression, f.samples, f.bits, false, false, f.height, false};
    d.photometric = f.photometric;
    return write_blocks(dir, f.name, d, {data}, {0});
}

std::string write_tiff_declaring(const ScratchDir& dir, const DeclaredFile& f)
{
    if (f.claim != TiffClaim::OneStrip)
        return write_tiff_sharing(dir, f);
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

// Appends v as `bytes` big-endian bytes.
void put_be(std::vector<uint8_t>& b, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool says_anything(const CameraExif& exif)
{
    return exif.exposureNum != 0 || exif.colorSpace != 0 || *exif.interopIndex;
}

constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7;

// A directory entry: its value inline (at most four bytes), or `data`
// stored after the directories; `ifd` or `block` name what a pointer's
// value is the offset of.
struct Entry {
    uint16_t tag, type;
    uint32_t count, value = 0;
    std::vector<uint8_t> data = {};
    int ifd = -1, block = -1;
};

Entry text_entry(uint16_t tag, const char* t)
{
    const auto bytes = static_cast<uint32_t>(std::strlen(t) + 1);
    Entry e{tag, kAscii, bytes};
    if (bytes <= 4)
        for (uint32_t i = 0; i + 1 < bytes; ++i)
            e.value |= static_cast<uint32_t>(static_cast<uint8_t>(t[i])) << (8 * i);
    else
        e.data.assign(t, t + bytes);
    return e;
}

// A little-endian TIFF structure: header, the directories (the first is
// IFD0; none chains to another, the others are pointed at), their
// out-of-line values, then the blocks. Offsets count from the header.
std::vector<uint8_t> tiff_structure(std::vector<std::vector<Entry>> ifds, const std::vector<std::vector<uint8_t>>& blocks)
{
    std::vector<uint32_t> ifdAt, blockAt;
    uint32_t at = 8;
    for (const auto& ifd : ifds) {
        ifdAt.push_back(at);
        at += static_cast<uint32_t>(2 + 12 * ifd.size() + 4);
    }
    for (auto& ifd : ifds)
        for (Entry& e : ifd)
            if (!e.data.empty()) {
                e.value = at;
                at += static_cast<uint32_t>(e.data.size() + e.data.size() % 2);
            }
    for (const auto& block : blocks) {
        blockAt.push_back(at);
        at += static_cast<uint32_t>(block.size() + block.size() % 2);
    }
    std::vector<uint8_t> b;
    put_le(b, 'I' | 'I' << 8, 2);
    put_le(b, 42, 2);
    put_le(b, ifdAt[0], 4);
    for (const auto& ifd : ifds) {
        put_le(b, static_cast<uint32_t>(ifd.size()), 2);
        for (const Entry& e : ifd) {
            put_le(b, e.tag, 2);
            put_le(b, e.type, 2);
            put_le(b, e.count, 4);
            put_le(b, e.ifd >= 0 ? ifdAt[size_t(e.ifd)] : e.block >= 0 ? blockAt[size_t(e.block)] : e.value, 4);
        }
        put_le(b, 0, 4);
    }
    auto append = [&b](const std::vector<uint8_t>& data) {
        b.insert(b.end(), data.begin(), data.end());
        if (data.size() % 2)
            b.push_back(0);
    };
    for (const auto& ifd : ifds)
        for (const Entry& e : ifd)
            if (!e.data.empty())
                append(e.data);
    for (const auto& block : blocks)
        append(block);
    return b;
}

// Adds to IFD0 (ifds[0], kept in tag order) a pointer to an Exif directory
// that says `exif`, and that directory, with an interoperability directory
// when it names an index; nothing when it says nothing.
void add_exif_directories(std::vector<std::vector<Entry>>& ifds, const CameraExif& exif)
{
    if (!says_anything(exif))
        return;
    const int exifIfd = static_cast<int>(ifds.size());
    auto& ifd0 = ifds[0];
    const auto after = std::find_if(ifd0.begin(), ifd0.end(), [](const Entry& e) { return e.tag > 34665; });
    ifd0.insert(after, Entry{34665, kLong, 1, 0, {}, exifIfd});
    std::vector<Entry> entries;
    if (exif.exposureNum != 0) {
        Entry e{33434, kRational, 1};
        put_le(e.data, exif.exposureNum, 4);
        put_le(e.data, exif.exposureDen, 4);
        entries.push_back(e);
    }
    if (exif.colorSpace != 0)
        entries.push_back({40961, kShort, 1, exif.colorSpace});
    if (*exif.interopIndex)
        entries.push_back({40965, kLong, 1, 0, {}, exifIfd + 1});
    ifds.push_back(entries);
    if (*exif.interopIndex)
        ifds.push_back({text_entry(1, exif.interopIndex), {2, kUndefined, 4, '0' | '1' << 8 | '0' << 16 | '0' << 24}});
}

// The TIFF structure of an Exif block that says `exif`: IFD0 (Model "Kit")
// and the directories it asks for.
std::vector<uint8_t> exif_tiff_block(const CameraExif& exif)
{
    std::vector<std::vector<Entry>> ifds = {{text_entry(272, "Kit")}};
    add_exif_directories(ifds, exif);
    return tiff_structure(std::move(ifds), {});
}

// A document's header, empty colour mode data, resources and layer section,
// and its compression field: the merged image's data follows.
std::vector<uint8_t> psd_head(uint32_t width, uint32_t height, int bits, uint16_t compression, bool psb,
                              const CameraExif& exif = {})
{
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S'};
    put_be(b, psb ? 2 : 1, 2);
    put_be(b, 0, 6);
    put_be(b, 3, 2); // channels
    put_be(b, height, 4);
    put_be(b, width, 4);
    put_be(b, static_cast<uint64_t>(bits), 2);
    put_be(b, 3, 2);         // RGB
    put_be(b, 0, 4);         // colour mode data
    if (says_anything(exif)) {
        // One resource: the Exif block (1058), an empty name, its size.
        const std::vector<uint8_t> block = exif_tiff_block(exif);
        const size_t padded = block.size() + block.size() % 2;
        put_be(b, 4 + 2 + 2 + 4 + padded, 4);
        b.insert(b.end(), {'8', 'B', 'I', 'M', 0x04, 0x22, 0, 0});
        put_be(b, block.size(), 4);
        b.insert(b.end(), block.begin(), block.end());
        b.resize(b.size() + padded - block.size(), 0);
    } else {
        put_be(b, 0, 4); // image resources
    }
    put_be(b, 0, psb ? 8 : 4); // layer and mask information
    put_be(b, compression, 2);
    return b;
}

// The byte count table of rows coded as `rows`, then the rows.
void put_packbits_rows(std::vector<uint8_t>& b, const std::vector<std::vector<uint8_t>>& rows, bool psb,
                       uint32_t extra = 0)
{
    for (const std::vector<uint8_t>& r : rows)
        put_be(b, r.size() + extra, psb ? 4 : 2);
    for (const std::vector<uint8_t>& r : rows)
        b.insert(b.end(), r.begin(), r.end());
}

std::string write_psd_declaring(const ScratchDir& dir, const DeclaredFile& f)
{
    std::vector<uint8_t> b = psd_head(f.width, f.height, f.bits, f.compression, f.psb);
    if (f.compression == 0) {
        for (size_t i = 0; i < f.dataBytes; ++i)
            b.push_back(static_cast<uint8_t>(i));
        return dir.write(f.name, b);
    }
    const size_t rows = size_t{3} * f.height;
    const std::vector<uint8_t> grey(static_cast<size_t>(f.width) * (f.bits / 8), 128);
    const std::vector<uint8_t> flat = packbits_row(grey.data(), grey.size());
    const size_t head = b.size();
    if (f.psdData == PsdData::RandomCounts) {
        const std::vector<uint8_t> junk = random_bytes(f.dataBytes, 20240613);
        b.insert(b.end(), junk.begin(), junk.end());
        return dir.write(f.name, b);
    }
    if (f.psdData == PsdData::RandomRows) {
        // Plane after plane: honestUnits flat rows, then rows of junk.
        const auto honest = static_cast<size_t>(f.honestUnits);
        const std::vector<uint8_t> junk = random_bytes(f.dataBytes, 20240613);
        const size_t each = f.dataBytes / (rows - 3 * honest);
        std::vector<std::vector<uint8_t>> coded;
        size_t taken = 0;
        for (size_t i = 0; i < rows; ++i) {
            if (i % f.height < honest) {
                coded.push_back(flat);
                continue;
            }
            const auto from = junk.begin() + static_cast<std::ptrdiff_t>(taken);
            coded.emplace_back(from, from + static_cast<std::ptrdiff_t>(each));
            taken += each;
        }
        put_packbits_rows(b, coded, f.psb);
        return dir.write(f.name, b);
    }
    // Every row codes alike: all the counts, then rows only as far as the
    // file keeps them (the 300000-row PSB built 4 GB of rows to cut away,
    // and took over a minute to write).
    const uint32_t extra = f.psdData == PsdData::LongCounts ? 1 : 0;
    for (size_t i = 0; i < rows; ++i)
        put_be(b, flat.size() + extra, f.psb ? 4 : 2);
    const size_t end = f.dataBytes == kEveryRow ? kEveryRow : head + f.dataBytes;
    for (size_t i = 0; i < rows && b.size() < end; ++i)
        b.insert(b.end(), flat.begin(), flat.end());
    if (b.size() > end)
        b.resize(end);
    return dir.write(f.name, b);
}

} // namespace

std::string write_psd_photo(const ScratchDir& dir, const std::string& name, const PsdLayout& l,
                            const std::vector<uint8_t>& samples)
{
    const auto w = static_cast<size_t>(l.width), h = static_cast<size_t>(l.height);
    const size_t sampleBytes = static_cast<size_t>(l.bits) / 8;
    EXPECT_EQ(samples.size(), w * h * 3 * sampleBytes);
    std::vector<uint8_t> b =
        psd_head(static_cast<uint32_t>(l.width), static_cast<uint32_t>(l.height), l.bits, l.compression, l.psb, l.exif);
    // Row y of plane c, big-endian.
    std::vector<uint8_t> row(w * sampleBytes);
    auto plane_row = [&](int c, size_t y) {
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* s = &samples[((y * w + x) * 3 + static_cast<size_t>(c)) * sampleBytes];
            if (sampleBytes == 1) {
                row[x] = s[0];
                continue;
            }
            uint16_t v = 0;
            std::memcpy(&v, s, 2);
            row[2 * x] = static_cast<uint8_t>(v >> 8);
            row[2 * x + 1] = static_cast<uint8_t>(v);
        }
        return row;
    };
    if (l.compression == 0) {
        for (int c = 0; c < 3; ++c)
            for (size_t y = 0; y < h; ++y) {
                plane_row(c, y);
                b.insert(b.end(), row.begin(), row.end());
            }
    } else {
        std::vector<std::vector<uint8_t>> coded;
        for (int c = 0; c < 3; ++c)
            for (size_t y = 0; y < h; ++y) {
                plane_row(c, y);
                coded.push_back(packbits_row(row.data(), row.size()));
            }
        put_packbits_rows(b, coded, l.psb);
    }
    return dir.write(name, b);
}

std::string write_tiff_strip(const ScratchDir& dir, const std::string& name, const TiffLayout& l,
                             const std::vector<uint8_t>& strip)
{
    TiffLayout whole = l;
    whole.tileSide = 0;
    whole.rowsPerStrip = l.height;
    return write_tiff_blocks(dir, name, whole, {strip});
}

std::string write_tiff_blocks(const ScratchDir& dir, const std::string& name, const TiffLayout& l,
                              const std::vector<std::vector<uint8_t>>& blocks)
{
    const std::string path = dir.path(name).string();
    TIFF* t = open_with_layout(path, l);
    if (!t)
        return path;
    if (l.tileSide > 0) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(l.tileSide));
        TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<uint32_t>(l.tileSide));
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(l.rowsPerStrip));
    }
    EXPECT_EQ(blocks.size(), l.tileSide > 0 ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t));
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto* data = const_cast<uint8_t*>(blocks[i].data());
        const auto bytes = static_cast<tmsize_t>(blocks[i].size());
        const auto index = static_cast<uint32_t>(i);
        EXPECT_EQ(l.tileSide > 0 ? TIFFWriteRawTile(t, index, data, bytes) : TIFFWriteRawStrip(t, index, data, bytes),
                  bytes);
    }
    TIFFClose(t);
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
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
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

std::vector<uint8_t> dc_scan_grey_jpeg(uint16_t width, uint16_t height)
{
    const size_t blocks = size_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
    return dc_scan_grey_jpeg(width, height, (blocks + 7) / 8);
}

std::string write_cfa_dng(const ScratchDir& dir, const std::string& name, uint32_t width, uint32_t height,
                          uint16_t compression, bool tiled, uint32_t unit,
                          const std::vector<std::vector<uint8_t>>& blocks, std::vector<uint32_t> blockOf)
{
    if (blockOf.empty())
        for (uint32_t i = 0; i < blocks.size(); ++i)
            blockOf.push_back(i);
    const BlockDirectory d{DeclaredFormat::Dng, width, height, compression, 1, 16, false, tiled, unit, false};
    return write_blocks(dir, name, d, blocks, blockOf);
}

std::string write_lossy_dng(const ScratchDir& dir, const std::string& name, const LossyDng& dng)
{
    const uint32_t side = dng.tileSide;
    const uint32_t across = dng.strips ? 1 : (dng.width + side - 1) / side;
    const uint32_t count = across * ((dng.height + side - 1) / side);
    std::vector<uint32_t> blockOf;
    for (uint32_t i = 0; i < count; ++i)
        blockOf.push_back(i % static_cast<uint32_t>(dng.tiles.size()));
    BlockDirectory d{DeclaredFormat::Dng, dng.width, dng.height, kDngLossyJpeg, dng.cfa ? 1 : 3, 8, false, !dng.strips,
                     side, false};
    d.activeMargin = dng.activeMargin;
    d.activeArea = dng.activeArea;
    d.opcodeList2 = dng.opcodeList2;
    d.opcodeList3 = dng.opcodeList3;
    return write_blocks(dir, name, d, dng.tiles, blockOf);
}

std::string write_lossy_dng_of_size(const ScratchDir& dir, const std::string& name, uint32_t width, uint32_t height)
{
    constexpr uint32_t kTile = 256;
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t y = 0; y < height; y += kTile)
        for (uint32_t x = 0; x < width; x += kTile)
            blocks.push_back(encode_jpeg({static_cast<int>(std::min(kTile, width - x)),
                                          static_cast<int>(std::min(kTile, height - y)), 3, kJpegBaseline, 0, false}));
    return write_lossy_dng(dir, name, {width, height, kTile, blocks, 0});
}

namespace {

// Little-endian 16-bit colour filter samples of a texture, width x height.
std::vector<uint8_t> cfa_texture(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> samples(size_t(width) * height * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const auto v = static_cast<uint16_t>(800 + (i * 37) % 3000);
        samples[2 * i] = static_cast<uint8_t>(v);
        samples[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return samples;
}

} // namespace

std::string write_small_cfa_dng(const ScratchDir& dir, const std::string& name, uint32_t width, uint32_t height)
{
    return write_cfa_dng(dir, name, width, height, 1, false, height, {cfa_texture(width, height)});
}

std::string write_previewed_dng(const ScratchDir& dir, const std::string& name, const PreviewedDng& dng)
{
    const std::vector<uint8_t> cfa = cfa_texture(dng.width, dng.height);
    std::vector<std::vector<Entry>> ifds(2);
    ifds[0] = {{254, kLong, 1, 1}, // a reduced image: the preview
               {256, kLong, 1, dng.previewWidth},
               {257, kLong, 1, dng.previewHeight},
               {258, kShort, 3, 0, {8, 0, 8, 0, 8, 0}},
               {259, kShort, 1, 7},
               {262, kShort, 1, 6},
               text_entry(271, "Kit"),
               text_entry(272, "Kit"),
               {273, kLong, 1, 0, {}, -1, 0},
               {277, kShort, 1, 3},
               {278, kLong, 1, dng.previewHeight},
               {279, kLong, 1, static_cast<uint32_t>(dng.preview.size())},
               {330, kLong, 1, 0, {}, 1},
               {50706, kByte, 4, 1 | 4 << 8}, // DNG version 1.4
               text_entry(50708, "Kit")};
    ifds[1] = {{254, kLong, 1, 0}, // the full-size image
               {256, kLong, 1, dng.width},
               {257, kLong, 1, dng.height},
               {258, kShort, 1, 16},
               {259, kShort, 1, 1},
               {262, kShort, 1, 32803},
               {273, kLong, 1, 0, {}, -1, 1},
               {277, kShort, 1, 1},
               {278, kLong, 1, dng.height},
               {279, kLong, 1, static_cast<uint32_t>(cfa.size())},
               {33421, kShort, 2, 2 | 2 << 16},                  // red, green / green, blue in 2 x 2
               {33422, kByte, 4, 0 | 1 << 8 | 1 << 16 | 2 << 24}};
    add_exif_directories(ifds, CameraExif{0, 0, dng.colorSpace, dng.interopIndex});
    // The directories and their out-of-line values, then the two images.
    return dir.write(name, tiff_structure(std::move(ifds), {dng.preview, cfa}));
}

std::vector<uint8_t> jpeg_with_exif(const std::vector<uint8_t>& jpeg, const CameraExif& exif)
{
    if (!says_anything(exif))
        return jpeg;
    const std::vector<uint8_t> block = exif_tiff_block(exif);
    std::vector<uint8_t> b(jpeg.begin(), jpeg.begin() + std::min<size_t>(2, jpeg.size()));
    const size_t length = 2 + 6 + block.size();
    b.insert(b.end(), {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    b.insert(b.end(), {'E', 'x', 'i', 'f', 0, 0});
    b.insert(b.end(), block.begin(), block.end());
    if (jpeg.size() > 2)
        b.insert(b.end(), jpeg.begin() + 2, jpeg.end());
    return b;
}

std::string write_camera_tiff(const ScratchDir& dir, const std::string& name, uint32_t width, uint32_t height,
                              const std::vector<uint8_t>& rgb, const CameraExif& exif,
                              const std::vector<uint8_t>& icc)
{
    EXPECT_EQ(rgb.size(), size_t(width) * height * 3);
    std::vector<std::vector<Entry>> ifds(1);
    ifds[0] = {{256, kLong, 1, width},
               {257, kLong, 1, height},
               {258, kShort, 3, 0, {8, 0, 8, 0, 8, 0}},
               {259, kShort, 1, 1},
               {262, kShort, 1, 2},
               {273, kLong, 1, 0, {}, -1, 0},
               {277, kShort, 1, 3},
               {278, kLong, 1, height},
               {279, kLong, 1, static_cast<uint32_t>(rgb.size())},
               {284, kShort, 1, 1}};
    if (!icc.empty())
        ifds[0].push_back({34675, kUndefined, static_cast<uint32_t>(icc.size()), 0, icc});
    add_exif_directories(ifds, exif);
    return dir.write(name, tiff_structure(std::move(ifds), {rgb}));
}

std::string write_declared(const ScratchDir& dir, const DeclaredFile& file)
{
    switch (file.format) {
    case DeclaredFormat::Tiff: return write_tiff_declaring(dir, file);
    case DeclaredFormat::Psd: return write_psd_declaring(dir, file);
    case DeclaredFormat::Jpeg: return write_jpeg_declaring(dir, file);
    case DeclaredFormat::Dng: return write_tiff_sharing(dir, file);
    case DeclaredFormat::NikonRaw:
    case DeclaredFormat::KodakRaw: return write_maker_raw(dir, file);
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

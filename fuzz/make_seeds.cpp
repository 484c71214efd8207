// Seeds made by our own writers: small TIFF, linear DNG, JPEG, Radiance, PSD
// and PSB files, settings packets, preset files, ghost-mask files and colour
// profiles, each into the seed folder of every target that reads it.
//
//   tv_fuzz_seeds OUT_DIR ICC_DIR
//
// OUT_DIR/<target>/<name> for each target; ICC_DIR holds the application's
// profiles (resources/icc). There is no PSD writer in the program: the PSD
// and PSB seeds are laid out here, raw and PackBits, 8, 16 and 32 bits.
#include "imageio/imageio.h"
#include "kit/icc_kinds.h"
#include "kit/packbits.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

using namespace tv;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

fs::path g_out;
int g_failures = 0;

Bytes read_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put(std::initializer_list<const char*> targets, const std::string& name, const Bytes& bytes)
{
    if (bytes.empty()) {
        std::fprintf(stderr, "tv_fuzz_seeds: %s came out empty\n", name.c_str());
        ++g_failures;
        return;
    }
    for (const char* t : targets) {
        fs::create_directories(g_out / t);
        std::ofstream(g_out / t / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
    }
}

// Writes through a path-taking writer into a scratch file and returns its bytes.
template <typename Write>
Bytes via_file(const char* name, Write write)
{
    const fs::path p = g_out / ".scratch" / name;
    fs::create_directories(p.parent_path());
    fs::remove(p);
    if (write(p.string().c_str()) < 0) {
        std::fprintf(stderr, "tv_fuzz_seeds: writing %s failed\n", name);
        ++g_failures;
        return {};
    }
    return read_bytes(p);
}

// A smooth gradient with a bright corner: w x h x spp samples of bytes bytes.
Bytes gradient(int w, int h, int spp, int bytes)
{
    Bytes out(static_cast<size_t>(w) * h * spp * bytes);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) {
                const uint32_t v = static_cast<uint32_t>((x * 255 / std::max(1, w - 1) + y * 40 + c * 70) % 256);
                uint8_t* p = &out[((static_cast<size_t>(y) * w + x) * spp + c) * bytes];
                if (bytes == 1)
                    p[0] = static_cast<uint8_t>(v);
                else if (bytes == 2) {
                    const uint16_t s = static_cast<uint16_t>(v * 257);
                    std::memcpy(p, &s, 2);
                } else {
                    const float f = static_cast<float>(v) / 64.0f;
                    std::memcpy(p, &f, 4);
                }
            }
    return out;
}

ExifRecord sample_exif()
{
    ExifRecord e{};
    e.words[ExifRecord::kExposureNum] = 1;
    e.words[ExifRecord::kExposureDen] = 250;
    e.words[ExifRecord::kFNumberNum] = 56;
    e.words[ExifRecord::kFNumberDen] = 10;
    e.words[ExifRecord::kIso] = 200;
    e.words[ExifRecord::kFocalLengthNum] = 35;
    e.words[ExifRecord::kFocalLengthDen] = 1;
    e.words[ExifRecord::kFocalLength35mm] = 50;
    std::strcpy(e.model(), "Seed Camera");
    std::strcpy(e.capture_time(), "2024:04:01 17:57:28");
    std::strcpy(e.lens(), "Seed 35mm <f/2>");
    return e;
}

GpsRecord sample_gps()
{
    GpsRecord g{};
    const int32_t lat[6] = {48, 1, 51, 1, 3000, 100}, lon[6] = {2, 1, 17, 1, 4000, 100};
    std::memcpy(&g.words[GpsRecord::kLatitude], lat, sizeof lat);
    std::memcpy(&g.words[GpsRecord::kLongitude], lon, sizeof lon);
    g.words[GpsRecord::kAltitude] = 35;
    g.words[GpsRecord::kAltitude + 1] = 1;
    g.latitude_ref = 'N';
    g.longitude_ref = 'E';
    std::strcpy(g.date, "2024:04:01");
    return g;
}

Bytes profile(int index)
{
    const fs::path p = icc_resource_path(index);
    return p.empty() ? Bytes{} : read_bytes(p);
}

void tiff_seeds()
{
    const ExifRecord exif = sample_exif();
    const GpsRecord gps = sample_gps();
    const Bytes icc = profile(1);
    const uint8_t iptc[] = {0x1C, 2, 25, 0, 4, 'S', 'e', 'e', 'd', 0, 0, 0};
    MethodParams params{};
    default_method_params(2, &params);
    struct Case {
        const char* name;
        int spp, bitsOut, sourceBytes, orientation;
        bool withIcc, dng;
    };
    const Case cases[] = {
        {"rgb8.tif", 3, 8, 1, 1, true, false},     {"rgb16.tif", 3, 16, 2, 6, true, false},
        {"grey8.tif", 1, 8, 1, 8, false, false},    {"rgba8.tif", 4, 8, 1, 3, false, false},
        {"float32.tif", 3, 32, 4, 1, false, false}, {"half.tif", 3, 3216, 4, 1, false, false},
        {"linear16.dng", 3, 16, 2, 1, false, true},
    };
    for (const Case& c : cases) {
        const int w = 13, h = 9;
        const Bytes px = gradient(w, h, c.spp, c.sourceBytes);
        ImageDims info{};
        info.width = w;
        info.height = h;
        info.samplesPerPixel = c.spp;
        info.bitsOut = c.bitsOut;
        info.resolution = 300;
        info.orientation = c.orientation;
        info.iccLength = c.withIcc ? static_cast<int32_t>(icc.size()) : 0;
        info.tiff.linearDng = c.dng ? 1 : 0;
        const Bytes file = via_file(c.name, [&](const char* path) {
            return write_tiff(px.data(), &info, w * c.spp * c.sourceBytes, c.withIcc ? icc.data() : nullptr, &exif,
                              &gps, sizeof iptc, iptc, 2, &params, 0, nullptr, path);
        });
        if (c.dng)
            put({"fuzz_dng", "fuzz_raw_identify", "fuzz_photo"}, c.name, file);
        else
            put({"fuzz_tiff", "fuzz_photo_metadata", "fuzz_photo"}, c.name, file);
    }
}

// LinearRaw DNGs of the kinds our own writer does not make: deflate strips,
// tiles, floating-point samples (libtiff, as the DNG layer's tests make them).
void dng_seeds()
{
    struct Case {
        const char* name;
        int bits;
        bool isFloat, deflate, tiled;
    };
    const Case cases[] = {{"deflate16.dng", 16, false, true, false},
                          {"tiled16.dng", 16, false, true, true},
                          {"float32.dng", 32, true, true, false},
                          {"half16.dng", 16, true, false, false}};
    const int w = 20, h = 18;
    for (const Case& c : cases) {
        const Bytes file = via_file(c.name, [&](const char* path) {
            TIFF* t = TIFFOpen(path, "w");
            if (!t)
                return -1;
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892);
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(t, TIFFTAG_COMPRESSION, c.deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
            if (c.tiled) {
                TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
                TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
            } else {
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
            }
            TIFFSetField(t, TIFFTAG_MAKE, "Seed");
            TIFFSetField(t, TIFFTAG_MODEL, "Linear");
            const uint8_t version[4] = {1, 4, 0, 0};
            TIFFSetField(t, TIFFTAG_DNGVERSION, version);
            const float cm[9] = {3.240479f, -1.53715f, -0.498535f, -0.969256f, 1.875991f,
                                 0.041556f, 0.055648f, -0.204043f, 1.057311f};
            TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, cm);
            const float neutral[3] = {0.5f, 1.0f, 0.7f};
            TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
            const size_t sampleBytes = static_cast<size_t>(c.bits / 8);
            Bytes whole(static_cast<size_t>(w) * h * 3 * sampleBytes);
            for (size_t i = 0; i < static_cast<size_t>(w) * h * 3; ++i) {
                const float v = static_cast<float>(i % 97) / 97.0f;
                if (!c.isFloat) {
                    const uint16_t s = static_cast<uint16_t>(v * 65535.0f);
                    std::memcpy(&whole[i * 2], &s, 2);
                } else if (c.bits == 32) {
                    std::memcpy(&whole[i * 4], &v, 4);
                } else {
                    // Half precision of v in [0, 1): exponent and 10 mantissa bits.
                    int e = 0;
                    const float m = std::frexp(v, &e);
                    const uint16_t half = v <= 0x1p-14f ? 0
                                          : static_cast<uint16_t>(((e - 1 + 15) << 10) |
                                                                  (static_cast<uint16_t>((m * 2 - 1) * 1024) & 0x3FF));
                    std::memcpy(&whole[i * 2], &half, 2);
                }
            }
            const size_t rowBytes = static_cast<size_t>(w) * 3 * sampleBytes;
            if (c.tiled) {
                Bytes tile(16 * 16 * 3 * sampleBytes);
                for (int y0 = 0; y0 < h; y0 += 16)
                    for (int x0 = 0; x0 < w; x0 += 16) {
                        std::fill(tile.begin(), tile.end(), 0);
                        for (int r = 0; r < 16 && y0 + r < h; ++r)
                            for (int x = 0; x < 16 && x0 + x < w; ++x)
                                std::memcpy(&tile[(static_cast<size_t>(r) * 16 + x) * 3 * sampleBytes],
                                            &whole[static_cast<size_t>(y0 + r) * rowBytes + x0 * 3 * sampleBytes + x * 3 * sampleBytes],
                                            3 * sampleBytes);
                        TIFFWriteEncodedTile(t, TIFFComputeTile(t, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), 0, 0),
                                             tile.data(), static_cast<tmsize_t>(tile.size()));
                    }
            } else {
                for (int y = 0; y < h; ++y)
                    TIFFWriteScanline(t, &whole[static_cast<size_t>(y) * rowBytes], static_cast<uint32_t>(y), 0);
            }
            TIFFClose(t);
            return 1;
        });
        put({"fuzz_dng", "fuzz_raw_identify", "fuzz_photo"}, c.name, file);
    }
}

using Entry = std::array<uint32_t, 4>; // tag, type, count, value (or the offset of its bytes in the texts)

// One directory of a little-endian TIFF: its entries, and the blocks of
// data (strips or tiles) it points at through offsetsTag and countsTag,
// whose places and sizes tiff_of writes. A value of more than four bytes (a
// text, several LONGs or SHORTs, a rational) lies in `texts`, at the offset
// from its start that its entry gives.
struct TiffDir {
    std::vector<Entry> entries;
    uint16_t offsetsTag = 273, countsTag = 279;
    std::vector<Bytes> blocks;
    std::string texts;
};

uint32_t tiff_type_bytes(uint32_t type)
{
    switch (type) {
    case 3: return 2;
    case 4:
    case 9:
    case 11: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 1;
    }
}

// A little-endian TIFF of these directories: the first is IFD0, the others
// its SubIFDs (330). Each directory is followed by its offset and count
// arrays and its texts; the blocks, in the directories' order, end the file.
Bytes tiff_of(std::vector<TiffDir> dirs)
{
    const auto subs = static_cast<uint32_t>(dirs.size() - 1);
    std::vector<uint32_t> dirAt, arraysAt, textsAt;
    uint32_t at = 8;
    for (size_t d = 0; d < dirs.size(); ++d) {
        TiffDir& dir = dirs[d];
        const auto n = static_cast<uint32_t>(dir.blocks.size());
        dir.entries.push_back({dir.offsetsTag, 4, n, 0});
        dir.entries.push_back({dir.countsTag, 4, n, 0});
        if (d == 0 && subs > 0)
            dir.entries.push_back({330, 4, subs, 0});
        std::sort(dir.entries.begin(), dir.entries.end());
        if (dir.texts.size() & 1)
            dir.texts.push_back('\0');
        dirAt.push_back(at);
        at += 2 + 12 * static_cast<uint32_t>(dir.entries.size()) + 4;
        arraysAt.push_back(at);
        at += 8 * n;
        textsAt.push_back(at);
        at += static_cast<uint32_t>(dir.texts.size());
    }
    const uint32_t subsAt = at;
    if (subs > 1)
        at += 4 * subs;
    Bytes b;
    auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put('I' | 'I' << 8, 2);
    put(42, 2);
    put(dirAt[0], 4);
    for (size_t d = 0; d < dirs.size(); ++d) {
        const TiffDir& dir = dirs[d];
        const auto n = static_cast<uint32_t>(dir.blocks.size());
        put(static_cast<uint32_t>(dir.entries.size()), 2);
        for (auto e : dir.entries) {
            if (e[0] == dir.offsetsTag)
                e[3] = n == 1 ? at : arraysAt[d];
            else if (e[0] == dir.countsTag)
                e[3] = n == 1 ? static_cast<uint32_t>(dir.blocks[0].size()) : arraysAt[d] + 4 * n;
            else if (d == 0 && e[0] == 330)
                e[3] = subs == 1 ? dirAt[1] : subsAt;
            else if (e[2] * tiff_type_bytes(e[1]) > 4)
                e[3] += textsAt[d];
            put(e[0], 2);
            put(e[1], 2);
            put(e[2], 4);
            put(e[3], 4);
        }
        put(0, 4);
        for (const Bytes& block : dir.blocks) {
            put(at, 4);
            at += static_cast<uint32_t>(block.size());
        }
        for (const Bytes& block : dir.blocks)
            put(static_cast<uint32_t>(block.size()), 4);
        b.insert(b.end(), dir.texts.begin(), dir.texts.end());
    }
    if (subs > 1)
        for (size_t d = 1; d < dirs.size(); ++d)
            put(dirAt[d], 4);
    for (const TiffDir& dir : dirs)
        for (const Bytes& block : dir.blocks)
            b.insert(b.end(), block.begin(), block.end());
    return b;
}

// A TIFF of one directory (tiff_of).
Bytes tiff_over_blocks(std::vector<Entry> entries, uint16_t offsetsTag, uint16_t countsTag,
                       const std::vector<Bytes>& blocks, const std::string& texts)
{
    return tiff_of({TiffDir{std::move(entries), offsetsTag, countsTag, blocks, texts}});
}

// Layouts of lossy DNGs our own decoder reads in LibRaw's place, and the
// ones refused before it decodes, each small, so that fuzzing starts from
// them: strips; an ActiveArea whose top and left margins differ; one
// MapPolynomial for all three planes (developed), the same after a warp
// marked optional (skipped, developed), a MapTable and a warp not marked
// optional (corrections we do not apply); a grey tile and a tile JPEG
// smaller than its tile (not the tile); a 3 x 5 photo below LibRaw's
// smallest side.
template <typename TiledDng>
void lossy_layout_seeds(const TiledDng& tiled_dng, const Bytes& tile32)
{
    const uint32_t side = 64;
    const auto jpeg = [](const char* name, int w, int h, int spp) {
        ImageDims info{};
        info.width = w;
        info.height = h;
        info.samplesPerPixel = spp;
        const Bytes pixels = gradient(w, h, spp, 1);
        return via_file(name, [&](const char* path) {
            return write_jpeg_with_blocks(path, 85, &info, w * spp, {}, pixels.data());
        });
    };
    const std::vector<Entry> rgb8 = {{258, 3, 1, 8}, {259, 3, 1, 34892}, {262, 3, 1, 34892}, {277, 3, 1, 3}};
    const auto with = [](std::vector<Entry> a, std::initializer_list<Entry> more) {
        a.insert(a.end(), more);
        return a;
    };
    const auto le32 = [](std::initializer_list<uint32_t> values) {
        std::string b;
        for (uint32_t v : values)
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<char>(v >> (8 * i)));
        return b;
    };
    const auto be32 = [](std::initializer_list<uint32_t> values) {
        std::string b;
        for (uint32_t v : values)
            for (int i = 3; i >= 0; --i)
                b.push_back(static_cast<char>(v >> (8 * i)));
        return b;
    };
    const uint32_t kit = 'K' | 'i' << 8 | 't' << 16;
    const std::vector<Entry> stripDng = with(rgb8, {{254, 4, 1, 0},
                                                    {256, 4, 1, side},
                                                    {257, 4, 1, side},
                                                    {271, 2, 4, kit},
                                                    {272, 2, 4, kit},
                                                    {278, 4, 1, side / 2},
                                                    {50706, 1, 4, 1 | 4 << 8},
                                                    {50708, 2, 4, kit}});
    const Bytes strip = jpeg("lossy_strip.jpg", side, side / 2, 3);
    put({"fuzz_dng", "fuzz_raw_identify", "fuzz_photo"}, "lossy_strips.dng",
        tiff_over_blocks(stripDng, 273, 279, {strip, strip}, ""));
    put({"fuzz_dng", "fuzz_photo"}, "lossy_active_area.dng",
        tiff_over_blocks(tiled_dng(with(rgb8, {{50829, 4, 4, 0}})), 324, 325, std::vector<Bytes>(4, tile32),
                         le32({2, 6, 60, 62})));
    // MapPolynomial (8) of the whole image, Plane 0, Planes 3, degree 1: 0 + 1 x.
    std::string allPlanes = be32({1, 8, 0x01030000, 0, 4 * 9 + 2 * 8, 0, 0, side, side, 0, 3, 1, 1, 1});
    allPlanes += be32({0, 0, 0x3FF00000, 0});
    put({"fuzz_dng", "fuzz_photo"}, "lossy_all_planes_map.dng",
        tiff_over_blocks(tiled_dng(with(rgb8, {{51009, 7, static_cast<uint32_t>(allPlanes.size()), 0}})), 324, 325,
                         std::vector<Bytes>(4, tile32), allPlanes));
    // WarpRectilinear (1) of one set of coefficients that corrects nothing
    // (kr0 1, the centre in the middle), marked optional, then that map; and
    // the warp alone, not marked optional.
    const auto warp = [&](uint32_t flags) {
        return be32({1, 0x01030000, flags, 4 + 6 * 8 + 2 * 8, 1}) + be32({0x3FF00000, 0}) +
               std::string(8 * 5, '\0') + be32({0x3FE00000, 0, 0x3FE00000, 0});
    };
    const std::string optionalWarp = be32({2}) + warp(1) + allPlanes.substr(4);
    put({"fuzz_dng", "fuzz_photo"}, "lossy_optional_warp.dng",
        tiff_over_blocks(tiled_dng(with(rgb8, {{51009, 7, static_cast<uint32_t>(optionalWarp.size()), 0}})), 324,
                         325, std::vector<Bytes>(4, tile32), optionalWarp));
    const std::string requiredWarp = be32({1}) + warp(0);
    put({"fuzz_dng", "fuzz_photo"}, "lossy_required_warp.dng",
        tiff_over_blocks(tiled_dng(with(rgb8, {{51009, 7, static_cast<uint32_t>(requiredWarp.size()), 0}})), 324,
                         325, std::vector<Bytes>(4, tile32), requiredWarp));
    // MapTable (7) of the whole image, all planes, two entries.
    const std::string mapTable =
        be32({1, 7, 0x01030000, 0, 4 * 9 + 4, 0, 0, side, side, 0, 3, 1, 1, 2}) + std::string("\0\0\xFF\xFF");
    put({"fuzz_dng", "fuzz_photo"}, "lossy_map_table.dng",
        tiff_over_blocks(tiled_dng(with(rgb8, {{51009, 7, static_cast<uint32_t>(mapTable.size()), 0}})), 324, 325,
                         std::vector<Bytes>(4, tile32), mapTable));
    put({"fuzz_dng", "fuzz_photo"}, "lossy_grey_tile.dng",
        tiff_over_blocks(tiled_dng(rgb8), 324, 325, std::vector<Bytes>(4, jpeg("lossy_grey.jpg", 32, 32, 1)), ""));
    put({"fuzz_dng", "fuzz_photo"}, "lossy_small_tile.dng",
        tiff_over_blocks(tiled_dng(rgb8), 324, 325, std::vector<Bytes>(4, jpeg("lossy_small.jpg", 16, 16, 3)), ""));
    put({"fuzz_dng", "fuzz_photo"}, "lossy_3x5.dng",
        tiff_over_blocks(with(rgb8, {{254, 4, 1, 0},
                                     {256, 4, 1, 3},
                                     {257, 4, 1, 5},
                                     {271, 2, 4, kit},
                                     {272, 2, 4, kit},
                                     {278, 4, 1, 5},
                                     {50706, 1, 4, 1 | 4 << 8},
                                     {50708, 2, 4, kit}}),
                         273, 279, {jpeg("lossy_3x5.jpg", 3, 5, 3)}, ""));
}

// Raw data that LibRaw decodes, for the checks made before it does: a
// colour filter DNG in lossless JPEG tiles (a flat field, a bit a sample), a
// LinearRaw DNG in lossy JPEG tiles and a Nikon TIFF raw under Nikon's
// Huffman code.
void raw_block_seeds()
{
    const uint8_t side = 64, tile = 32;
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x14, 0x00, 1};
    jpeg.insert(jpeg.end(), 15, 0);
    jpeg.push_back(0); // one code of one bit: difference category 0
    jpeg.insert(jpeg.end(), {0xFF, 0xC3, 0x00, 0x0B, 16, 0, tile, 0, tile, 1, 1, 0x11, 0});
    jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 0, 0});
    jpeg.insert(jpeg.end(), size_t{tile} * tile / 8, 0);
    // A full-size DNG image of side x side in tiles of `tile` (make and model
    // "Kit"), with the entries of its own layout.
    const auto tiled_dng = [&](std::vector<Entry> entries) {
        const uint32_t kit = 'K' | 'i' << 8 | 't' << 16; // "Kit" and its terminating zero
        entries.insert(entries.end(), {{254, 4, 1, 0},
                                       {256, 4, 1, side},
                                       {257, 4, 1, side},
                                       {271, 2, 4, kit},
                                       {272, 2, 4, kit},
                                       {322, 4, 1, tile},
                                       {323, 4, 1, tile},
                                       {50706, 1, 4, 1 | 4 << 8},
                                       {50708, 2, 4, kit}});
        return entries;
    };
    put({"fuzz_dng", "fuzz_raw_identify", "fuzz_photo"}, "ljpeg_tiles.dng",
        tiff_over_blocks(tiled_dng({{258, 3, 1, 16},
                                    {259, 3, 1, 7},
                                    {262, 3, 1, 32803},
                                    {277, 3, 1, 1},
                                    {33421, 3, 2, 2 | 2 << 16},
                                    {33422, 1, 4, 0 | 1 << 8 | 1 << 16 | 2 << 24}}),
                         324, 325, std::vector<Bytes>(4, jpeg), ""));
    // A lossy DNG: LinearRaw in tiles of baseline JPEG, each walked before
    // LibRaw's lossy decoder may decode it, its warnings heard as it does.
    // Its ActiveArea (2 pixels inside each edge) crops the photo below the
    // directory's size, so LibRaw's decoder develops it.
    std::string activeArea;
    for (uint32_t v : {2u, 2u, side - 2u, side - 2u})
        for (int i = 0; i < 4; ++i)
            activeArea.push_back(static_cast<char>(v >> (8 * i)));
    ImageDims tileInfo{};
    tileInfo.width = tileInfo.height = tile;
    tileInfo.samplesPerPixel = 3;
    const Bytes tilePixels = gradient(tile, tile, 3, 1);
    const Bytes lossyTile = via_file("lossy_tile.jpg", [&](const char* path) {
        return write_jpeg_with_blocks(path, 85, &tileInfo, tile * 3, {}, tilePixels.data());
    });
    const auto lossy =
        tiled_dng({{258, 3, 1, 8}, {259, 3, 1, 34892}, {262, 3, 1, 34892}, {277, 3, 1, 3}, {50829, 4, 4, 0}});
    put({"fuzz_dng", "fuzz_raw_identify", "fuzz_photo"}, "lossy_tiles.dng",
        tiff_over_blocks(lossy, 324, 325, std::vector<Bytes>(4, lossyTile), activeArea));
    lossy_layout_seeds(tiled_dng, lossyTile);
    // Make and model texts at the offsets the entries give (from the texts' start).
    const std::string texts = std::string("NIKON CORPORATION") + '\0' + "NIKON D90" + '\0';
    // A byte a site: LibRaw reads a Nikon file's first 4 KB whatever it holds.
    Bytes data(size_t{side} * side);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    put({"fuzz_raw_identify", "fuzz_photo"}, "nikon_34713.nef",
        tiff_over_blocks({{254, 4, 1, 0},
                          {256, 4, 1, side},
                          {257, 4, 1, side},
                          {258, 3, 1, 12},
                          {259, 3, 1, 34713},
                          {262, 3, 1, 32803},
                          {271, 2, 18, 0},
                          {272, 2, 10, 18},
                          {277, 3, 1, 1},
                          {278, 4, 1, side}},
                         273, 279, {data}, texts));
}

// Values of more than four bytes for a directory's texts (TiffDir).
struct Texts {
    std::string bytes;
    // Appends values of `size` bytes each; returns their offset.
    uint32_t add(const std::vector<uint32_t>& values, int size)
    {
        const auto at = static_cast<uint32_t>(bytes.size());
        for (uint32_t v : values)
            for (int i = 0; i < size; ++i)
                bytes.push_back(static_cast<char>(v >> (8 * i)));
        return at;
    }
    uint32_t text(const std::string& t)
    {
        const auto at = static_cast<uint32_t>(bytes.size());
        bytes += t;
        bytes.push_back('\0');
        if (bytes.size() & 1)
            bytes.push_back('\0');
        return at;
    }
};

// A colour filter scene of w x h sites (RGGB) in `bits`: smooth ramps of
// each colour under a black level of 64, crossed by sharp vertical,
// horizontal and diagonal edges and a little noise, so that demosaicing
// meets both flat areas and edges in every direction.
std::vector<uint16_t> cfa_scene(int w, int h, int bits)
{
    const int top = (1 << bits) - 1;
    std::vector<uint16_t> out(static_cast<size_t>(w) * h);
    uint32_t noise = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int colour = (y & 1) + (x & 1); // 0 red, 1 green, 2 blue
            double v = 0.15 + 0.5 * x / w + 0.2 * y / h - 0.1 * colour;
            if ((x / 24) % 3 == 1)
                v *= 0.4;
            if (y > h / 2 && x > 2 * w / 3)
                v = 0.98;
            if ((x + 2 * y) % 37 < 3)
                v = 0.05;
            noise = noise * 1103515245u + 12345u;
            v += static_cast<double>((noise >> 16) % 64) / 64.0 * 0.01;
            const int level = 64 + static_cast<int>(std::clamp(v, 0.0, 1.0) * (top - 64));
            out[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(level);
        }
    return out;
}

// A lossless JPEG (SOF3, predictor 1) of `comps` interleaved components, w
// samples of each across, h rows, of `bits` precision, as a DNG's tile is
// written: every difference category has a code of 5 bits.
Bytes lossless_jpeg(const std::vector<uint16_t>& samples, int w, int h, int comps, int bits)
{
    Bytes b = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 3 + 16 + 17, 0x00};
    for (int len = 1; len <= 16; ++len)
        b.push_back(len == 5 ? 17 : 0);
    for (uint8_t category = 0; category <= 16; ++category)
        b.push_back(category);
    b.insert(b.end(), {0xFF, 0xC3, 0x00, static_cast<uint8_t>(8 + 3 * comps), static_cast<uint8_t>(bits),
                       static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), static_cast<uint8_t>(w >> 8),
                       static_cast<uint8_t>(w), static_cast<uint8_t>(comps)});
    for (int c = 0; c < comps; ++c)
        b.insert(b.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
    b.insert(b.end(), {0xFF, 0xDA, 0x00, static_cast<uint8_t>(6 + 2 * comps), static_cast<uint8_t>(comps)});
    for (int c = 0; c < comps; ++c)
        b.insert(b.end(), {static_cast<uint8_t>(c + 1), 0x00});
    b.insert(b.end(), {1, 0, 0});
    uint32_t acc = 0;
    int filled = 0;
    const auto bits_out = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1);
            if (++filled == 8) {
                b.push_back(static_cast<uint8_t>(acc));
                if (acc == 0xFF)
                    b.push_back(0);
                acc = 0;
                filled = 0;
            }
        }
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                const size_t at = (static_cast<size_t>(y) * w + x) * comps + c;
                const int predicted = x > 0   ? samples[at - comps]
                                      : y > 0 ? samples[at - static_cast<size_t>(w) * comps]
                                              : 1 << (bits - 1);
                const int diff = samples[at] - predicted;
                int category = 0;
                while ((std::abs(diff) >> category) != 0)
                    ++category;
                bits_out(static_cast<uint32_t>(category), 5);
                if (category > 0 && category < 16)
                    bits_out(static_cast<uint32_t>(diff < 0 ? diff + (1 << category) - 1 : diff), category);
            }
    if (filled > 0)
        bits_out(0xFF, 8 - filled);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// The DNG-wide entries of IFD0: version, make and model, and the colour of
// a daylight camera.
std::vector<Entry> dng_entries(Texts& texts)
{
    std::vector<uint32_t> matrix;
    for (const int m : {7500, -2200, -700, -4000, 12000, 1700, -700, 1600, 6500})
        matrix.insert(matrix.end(), {static_cast<uint32_t>(m), 10000u});
    const uint32_t make = texts.text("Kit Seed"), model = texts.text("Kit Seed Sensor");
    return {{271, 2, 9, make},
            {272, 2, 16, model},
            {50706, 1, 4, 1 | 4 << 8},
            {50708, 2, 16, model},
            {50721, 10, 9, texts.add(matrix, 4)},
            {50728, 5, 3, texts.add({1000, 2000, 1000, 1000, 1000, 1600}, 4)},
            {50778, 3, 1, 21}};
}

// A colour filter directory of w x h sites of `bits` (RGGB, black 64),
// its full-size image in the blocks it is given; `layout` adds the
// compression's entries (and the dng_entries when it stands as IFD0).
TiffDir cfa_dir(int w, int h, int bits, std::vector<Entry> layout, std::vector<Bytes> blocks, Texts texts)
{
    layout.insert(layout.end(), {{254, 4, 1, 0},
                                 {256, 4, 1, static_cast<uint32_t>(w)},
                                 {257, 4, 1, static_cast<uint32_t>(h)},
                                 {258, 3, 1, static_cast<uint32_t>(bits)},
                                 {262, 3, 1, 32803},
                                 {277, 3, 1, 1},
                                 {33421, 3, 2, 2 | 2 << 16},
                                 {33422, 1, 4, 0 | 1 << 8 | 1 << 16 | 2 << 24},
                                 {50714, 4, 1, 64},
                                 {50717, 4, 1, (1u << bits) - 1}});
    TiffDir d{std::move(layout), 273, 279, std::move(blocks), std::move(texts.bytes)};
    return d;
}

// A colour filter directory of w x h sites of 12 bits (cfa_dir) in
// lossless JPEG tiles of 128 x h sites, each coded as two components of 64
// columns, as a DNG converter writes them.
TiffDir ljpeg_cfa_dir(int w, int h, std::vector<Entry> layout)
{
    const int tile = 128;
    const std::vector<uint16_t> scene = cfa_scene(w, h, 12);
    std::vector<Bytes> tiles;
    for (int x0 = 0; x0 < w; x0 += tile) {
        std::vector<uint16_t> t;
        for (int y = 0; y < h; ++y)
            t.insert(t.end(), scene.begin() + y * w + x0, scene.begin() + y * w + x0 + tile);
        tiles.push_back(lossless_jpeg(t, tile / 2, h, 2, 12));
    }
    layout.insert(layout.end(), {{259, 3, 1, 7}, {322, 4, 1, tile}, {323, 4, 1, static_cast<uint32_t>(h)}});
    TiffDir d = cfa_dir(w, h, 12, std::move(layout), std::move(tiles), {});
    d.offsetsTag = 324;
    d.countsTag = 325;
    return d;
}

// Bytes of 16-bit samples, little-endian.
Bytes sample_bytes(const std::vector<uint16_t>& samples)
{
    Bytes b;
    for (uint16_t v : samples)
        b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    return b;
}

// The seeds of the photo-sized RAW roads, named .dng and of odd size (so
// that fuzz_photo reads them as RAW files, tvfuzz::raw_extension):
//  - colour filter DNGs 256 sites wide, which LibRaw develops: the rows of
//    a 64-site image (512 bytes a row in LibRaw's image) stay inside the
//    1,024 bytes LibRaw adds to each block it allocates, so an overrun of
//    ours by a row goes unseen there; 256 sites make a row of 2 KB. In
//    lossless JPEG tiles, uncompressed 16-bit and 8-bit through a
//    linearisation table; and one 512 sites wide, whose rows are 2 KB in
//    a half-size development too (a list thumbnail's);
//  - DNGs with an embedded preview (a JPEG, an RGB bitmap) as IFD0, the raw
//    image in its SubIFD, as the DNG converter writes them: they reach
//    LibRaw's preview extraction and our copy of what it gives.
void photo_sized_raw_seeds()
{
    const auto put_raw = [](const std::string& name, Bytes file) {
        if ((file.size() & 1) == 0)
            file.push_back(0);
        else if (file.back() % 4 != 0)
            file.insert(file.end(), {0, 0});
        put({"fuzz_dng", "fuzz_raw_identify", "fuzz_photo"}, name, file);
    };
    const int w = 256, h = 64;
    for (const int width : {w, 2 * w}) {
        Texts texts;
        TiffDir d = ljpeg_cfa_dir(width, h, dng_entries(texts));
        d.texts = texts.bytes;
        put_raw("cfa" + std::to_string(width) + "_ljpeg_tiles.dng", tiff_of({d}));
    }
    {
        Texts texts;
        std::vector<Entry> layout = dng_entries(texts);
        layout.insert(layout.end(), {{259, 3, 1, 1}, {278, 4, 1, 16}});
        const std::vector<uint16_t> scene16 = cfa_scene(w, h, 16);
        std::vector<Bytes> strips;
        for (int y = 0; y < h; y += 16)
            strips.push_back(sample_bytes({scene16.begin() + y * w, scene16.begin() + (y + 16) * w}));
        put_raw("cfa256_16bit.dng", tiff_of({cfa_dir(w, h, 16, layout, strips, texts)}));
    }
    {
        // 8-bit codes through a linearisation table of 256 entries to 14 bits.
        Texts texts;
        std::vector<Entry> layout = dng_entries(texts);
        std::vector<uint32_t> table;
        for (int i = 0; i < 256; ++i)
            table.push_back(static_cast<uint32_t>(std::lround(16383.0 * (i / 255.0) * (i / 255.0))));
        layout.insert(layout.end(),
                      {{259, 3, 1, 1}, {278, 4, 1, static_cast<uint32_t>(h)}, {50712, 3, 256, texts.add(table, 2)}});
        const std::vector<uint16_t> scene8 = cfa_scene(w, h, 8);
        Bytes codes(scene8.begin(), scene8.end());
        TiffDir d = cfa_dir(w, h, 8, layout, {codes}, texts);
        for (Entry& e : d.entries)
            if (e[0] == 50717)
                e[3] = 16383;
        put_raw("cfa256_8bit_linearised.dng", tiff_of({d}));
    }
    // Previews: IFD0 holds the preview and the DNG-wide entries, its SubIFD
    // the raw image (lossless JPEG tiles as above, or 16-bit strips for a
    // smaller one beside a bitmap preview, which is stored as it is).
    const auto preview_ifd0 = [](int pw, int ph, uint32_t compression, uint32_t photometric, Bytes data) {
        Texts texts;
        std::vector<Entry> e = dng_entries(texts);
        e.insert(e.end(), {{254, 4, 1, 1},
                           {256, 4, 1, static_cast<uint32_t>(pw)},
                           {257, 4, 1, static_cast<uint32_t>(ph)},
                           {258, 3, 3, texts.add({8, 8, 8}, 2)},
                           {259, 3, 1, compression},
                           {262, 3, 1, photometric},
                           {277, 3, 1, 3},
                           {278, 4, 1, static_cast<uint32_t>(ph)},
                           {284, 3, 1, 1}});
        return TiffDir{e, 273, 279, {std::move(data)}, texts.bytes};
    };
    {
        ImageDims info{};
        info.width = w;
        info.height = h;
        info.samplesPerPixel = 3;
        const Bytes pixels = gradient(w, h, 3, 1);
        const Bytes jpeg = via_file("preview.jpg", [&](const char* path) {
            return write_jpeg_with_blocks(path, 80, &info, w * 3, {}, pixels.data());
        });
        put_raw("preview_jpeg.dng", tiff_of({preview_ifd0(w, h, 7, 6, jpeg), ljpeg_cfa_dir(w, h, {})}));
    }
    {
        const int sw = 128, sh = 48;
        const std::vector<uint16_t> scene = cfa_scene(sw, sh, 16);
        TiffDir raw =
            cfa_dir(sw, sh, 16, {{259, 3, 1, 1}, {278, 4, 1, static_cast<uint32_t>(sh)}}, {sample_bytes(scene)}, {});
        put_raw("preview_bitmap.dng", tiff_of({preview_ifd0(sw, sh, 1, 2, gradient(sw, sh, 3, 1)), raw}));
    }
}

void jpeg_seeds()
{
    const ExifRecord exif = sample_exif();
    const GpsRecord gps = sample_gps();
    const Bytes icc = profile(0);
    const uint8_t iptc[] = {0x1C, 2, 25, 0, 4, 'S', 'e', 'e', 'd'};
    MethodParams params{};
    default_method_params(1, &params);
    for (int spp : {3, 1}) {
        const int w = 24, h = 17;
        const Bytes px = gradient(w, h, spp, 1);
        ImageDims info{};
        info.width = w;
        info.height = h;
        info.samplesPerPixel = spp;
        info.resolution = 240;
        info.orientation = spp == 3 ? 6 : 1;
        info.iccLength = spp == 3 ? static_cast<int32_t>(icc.size()) : 0;
        const std::string name = spp == 3 ? "rgb.jpg" : "grey.jpg";
        const Bytes file = via_file(name.c_str(), [&](const char* path) {
            return ZQwritejpg(path, 85, &info, w * spp, spp == 3 ? icc.data() : nullptr, &exif, &gps,
                              sizeof iptc, iptc, 1, &params, px.data());
        });
        put({"fuzz_jpeg", "fuzz_photo_metadata", "fuzz_photo"}, name, file);
    }
}

void radiance_seeds()
{
    ExifRecord exif = sample_exif();
    exif.words[7] = 1;
    for (int w : {40, 5}) {
        const int h = 6;
        Bytes px(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                rgbe_store_planar(&px[static_cast<size_t>(y) * w * 4], w, x,
                                  rgbe_encode_split(0.01f * x, 0.5f + y, x == 0 ? 0.0f : 3.0f));
        const std::string name = w >= 8 ? "rle.hdr" : "flat.hdr";
        put({"fuzz_radiance"}, name, via_file(name.c_str(), [&](const char* path) {
                return zq_io_rgbe_write_with_exif(path, w, h, &exif, "Adobe RGB (1998)", px.data());
            }));
    }
}

// Photoshop documents: header, colour mode data, image resources (1005
// resolution, 1039 ICC, 1058 Exif), a layer section and the merged image.
struct Psd {
    Bytes b;
    void u8(uint8_t v) { b.push_back(v); }
    void be16(uint32_t v) { u8(static_cast<uint8_t>(v >> 8)); u8(static_cast<uint8_t>(v)); }
    void be32(uint32_t v) { be16(v >> 16); be16(v & 0xFFFF); }
    void bytes(const Bytes& d) { b.insert(b.end(), d.begin(), d.end()); }
};

Bytes psd_file(int version, int depth, bool packbits)
{
    const int w = 11, h = 7, channels = 3;
    Psd f;
    f.bytes({'8', 'B', 'P', 'S'});
    f.be16(static_cast<uint32_t>(version));
    f.bytes(Bytes(6, 0));
    f.be16(channels);
    f.be32(h);
    f.be32(w);
    f.be16(static_cast<uint32_t>(depth));
    f.be16(3);
    f.be32(0); // colour mode data
    Psd res;
    const auto resource = [&res](uint16_t id, const Bytes& data) {
        res.bytes({'8', 'B', 'I', 'M'});
        res.be16(id);
        res.be16(0); // empty name, padded
        res.be32(static_cast<uint32_t>(data.size()));
        res.bytes(data);
        if (data.size() & 1)
            res.u8(0);
    };
    Psd resolution;
    resolution.be32(300u << 16);
    resolution.be16(1);
    resolution.be16(1);
    resolution.be32(300u << 16);
    resolution.be16(1);
    resolution.be16(1);
    resource(1005, resolution.b);
    resource(1039, profile(1));
    std::vector<uint8_t> exifBlock;
    const ExifRecord exif = sample_exif();
    if (build_exif_tiff_block(&exif, nullptr, 1, &exifBlock) > 0)
        resource(1058, exifBlock);
    f.be32(static_cast<uint32_t>(res.b.size()));
    f.bytes(res.b);
    if (version == 2) {
        f.be32(0);
        f.be32(0);
    } else {
        f.be32(0);
    }
    const int sampleBytes = depth / 8;
    f.be16(packbits ? 1 : 0);
    std::vector<Bytes> rows;
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < h; ++y) {
            Bytes row(static_cast<size_t>(w) * sampleBytes);
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < sampleBytes; ++k)
                    row[static_cast<size_t>(x) * sampleBytes + k] =
                        static_cast<uint8_t>(k == 0 ? (x < 5 ? 40 * c : x * 20 + y) : 0);
            rows.push_back(packbits ? tvkit::packbits_row(row.data(), row.size()) : row);
        }
    if (packbits)
        for (const Bytes& r : rows)
            version == 2 ? f.be32(static_cast<uint32_t>(r.size())) : f.be16(static_cast<uint32_t>(r.size()));
    for (const Bytes& r : rows)
        f.bytes(r);
    return f.b;
}

void psd_seeds()
{
    struct Case {
        const char* name;
        int version, depth;
        bool packbits;
    };
    const Case cases[] = {{"raw8.psd", 1, 8, false},    {"rle8.psd", 1, 8, true}, {"raw16.psd", 1, 16, false},
                          {"rle16.psd", 1, 16, true},   {"raw32.psd", 1, 32, false}, {"rle8.psb", 2, 8, true},
                          {"raw16.psb", 2, 16, false}};
    for (const Case& c : cases)
        put({"fuzz_psd", "fuzz_photo_metadata", "fuzz_photo"}, c.name, psd_file(c.version, c.depth, c.packbits));
}

void settings_seeds()
{
    for (int method : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15}) {
        MethodParams params{};
        default_method_params(method, &params);
        const std::string packet = settings_xmp_packet(1, method, params, method == 2 ? "Seed 50mm & <macro>" : "");
        const std::string name = "method" + std::to_string(method) + ".xmp";
        put({"fuzz_xmp_settings"}, name, Bytes(packet.begin(), packet.end()));
    }
    // The settings path: every method's defaults as a preset file and as a
    // stored block ('B', the method's index among Step 2's six, 240 bytes).
    const int step2[6] = {1, 2, 3, 4, 10, 15};
    for (int i = 0; i < 6; ++i) {
        MethodParams params{};
        default_method_params(step2[i], &params);
        const std::string packet = settings_xmp_packet(1, step2[i], params);
        put({"fuzz_settings"}, "method" + std::to_string(step2[i]) + ".xmp", Bytes(packet.begin(), packet.end()));
        Bytes block{'B', static_cast<uint8_t>(i)};
        const auto* raw = reinterpret_cast<const uint8_t*>(params.slot);
        block.insert(block.end(), raw, raw + sizeof params);
        put({"fuzz_settings"}, "block" + std::to_string(step2[i]), block);
    }
    MethodParams params{};
    default_method_params(3, &params);
    put({"fuzz_xmp_settings"}, "preset3.xmp",
        via_file("preset3.xmp", [&](const char* path) { return write_settings_file(path, 3, &params); }));
}

void mask_seeds()
{
    const int e[3] = {-2, 0, 2}, counts[3] = {3, 0, 4};
    const int points[14] = {1, 1, 10, 1, 5, 8, 20, 20, 30, 20, 30, 30, 20, 30};
    put({"fuzz_ghost_mask"}, "three.mask",
        via_file("three.mask", [&](const char* path) { return write_mask_file(path, 64, 48, 3, e, counts, points); }));
    put({"fuzz_ghost_mask"}, "empty.mask",
        via_file("empty.mask", [&](const char* path) { return write_mask_file(path, 64, 48, 0, e, counts, points); }));
}

// Colour profiles of every kind a photo may embed: the application's three
// (which its writers embed), grey, RGB and CMYK through colour tables, an RGB
// device link, Lab, and Adobe RGB (1998) with the colour space of a fuzzed
// PSD (0xAEC14220, no signature's).
void icc_seeds()
{
    const char* t = "fuzz_icc";
    for (int i = 0; i < 3; ++i)
        put({t}, "resource_" + std::to_string(i) + ".icc", profile(i));
    put({t}, "grey_gamma_2_2.icc", tvkit::grey_gamma_profile(2.2));
    put({t}, "rgb_table_9.icc", tvkit::rgb_table_profile(9));
    put({t}, "rgb_table_17.icc", tvkit::rgb_table_profile(17));
    put({t}, "cmyk_table_5.icc", tvkit::cmyk_table_profile(5));
    put({t}, "rgb_device_link.icc", tvkit::rgb_device_link());
    put({t}, "lab.icc", tvkit::lab_profile());
    Bytes unknown = profile(1);
    if (unknown.size() >= 20) {
        const uint8_t space[4] = {0xAE, 0xC1, 0x42, 0x20};
        std::memcpy(&unknown[16], space, 4);
    }
    put({t}, "adobe_unknown_colour_space.icc", unknown);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tv_fuzz_seeds OUT_DIR ICC_DIR\n");
        return 2;
    }
    g_out = argv[1];
    set_icc_resource_dir(argv[2]);
    tiff_seeds();
    dng_seeds();
    raw_block_seeds();
    photo_sized_raw_seeds();
    jpeg_seeds();
    radiance_seeds();
    psd_seeds();
    settings_seeds();
    mask_seeds();
    icc_seeds();
    fs::remove_all(g_out / ".scratch");
    return g_failures == 0 ? 0 : 1;
}

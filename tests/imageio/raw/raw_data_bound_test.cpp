// RAW data held to what their files hold, before LibRaw reserves and decodes
// them: each lossless JPEG block of a DNG must decode whole (LibRaw stops at
// the first it cannot read, reports success and leaves zeros), and another
// RAW file's sites must fit in the bytes from where its data begin, at the
// fewest bits its decoder spends on one. Files built here byte by byte;
// the oracle for the files that are read is LibRaw's own decode, in which
// every site carries the flat field's value and none is left zero.
#include "imageio/imageio.h"
#include "imageio/raw/decoder/zq_libraw.h"

#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

// 512 x 512 colour filter samples in four tiles of 256, or strips.
constexpr uint32_t kSide = 512;
constexpr uint32_t kTile = 256;

Bytes flat_tile() { return tvkit::flat_lossless_jpeg(kTile, kTile, 1); }

// Where the segment with this marker starts (its 0xFF).
size_t segment(const Bytes& jpeg, uint8_t marker)
{
    for (size_t at = 2; at + 4 <= jpeg.size();) {
        if (jpeg[at + 1] == marker)
            return at;
        at += 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    }
    ADD_FAILURE() << "no marker " << int(marker);
    return 0;
}

// The tile with its Huffman table emptied of its one code: LibRaw then
// decodes every sample from no bits.
Bytes without_codes(Bytes jpeg)
{
    const size_t dht = segment(jpeg, 0xC4);
    jpeg[dht + 5] = 0;                                                // no code of one bit
    jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(dht + 21)); // nor its symbol
    jpeg[dht + 3] -= 1;
    return jpeg;
}

Bytes with_marker_before_frame(Bytes jpeg, const Bytes& seg)
{
    jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
    return jpeg;
}

struct BlockCase {
    const char* name;
    bool tiled;
    uint32_t unit; // a tile's side, or rows a strip
    std::function<std::vector<Bytes>()> blocks;
    bool read;                          // described and decoded whole; else refused as damaged (-3)
    std::vector<uint32_t> blockOf = {}; // the block of each tile or strip; by default its own
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

std::vector<Bytes> flat_tiles_but(size_t k, const Bytes& tile)
{
    std::vector<Bytes> tiles(4, flat_tile());
    tiles[k] = tile;
    return tiles;
}

const BlockCase kBlockCases[] = {
    {"flat_tiles_at_a_bit_a_sample", true, kTile, [] { return std::vector<Bytes>(4, flat_tile()); }, true},
    {"one_strip", false, kSide, [] { return std::vector<Bytes>{tvkit::flat_lossless_jpeg(kSide, kSide, 1)}; }, true},
    // Each tile a bit a sample of random bytes: the file holds enough, but
    // LibRaw stops at the first tile and the photo came out black.
    {"random_tiles", true, kTile,
     [] {
         std::vector<Bytes> tiles;
         for (uint32_t k = 0; k < 4; ++k)
             tiles.push_back(tvkit::random_bytes(kTile * kTile / 8 + 64, k + 1));
         return tiles;
     },
     false},
    {"third_tile_random", true, kTile, [] { return flat_tiles_but(2, tvkit::random_bytes(kTile * kTile / 8 + 64, 7)); },
     false},
    // Its frame covers half its tile; the other half stayed zero.
    {"frame_of_half_a_tile", true, kTile,
     [] { return flat_tiles_but(0, tvkit::flat_lossless_jpeg(kTile, kTile / 2, 1)); }, false},
    // One byte short of a bit a sample: the decoder reads on into the next tile.
    {"tile_a_byte_short", true, kTile,
     [] { return flat_tiles_but(1, tvkit::flat_lossless_jpeg(kTile, kTile, 1, kTile * kTile / 8 - 1)); }, false},
    {"table_without_codes", true, kTile, [] { return flat_tiles_but(3, without_codes(flat_tile())); }, false},
    {"restart_interval_of_zero", true, kTile,
     [] {
         return flat_tiles_but(0, with_marker_before_frame(flat_tile(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00}));
     },
     false},
    {"frame_of_another_coding", true, kTile,
     [] {
         Bytes tile = flat_tile();
         tile[segment(tile, 0xC3) + 1] = 0xC1;
         return flat_tiles_but(0, tile);
     },
     false},
    // Every tile decodes whole from the same 8 KB, a quarter of the bit a
    // sample the four take.
    {"four_tiles_on_one_block", true, kTile, [] { return std::vector<Bytes>{flat_tile()}; }, false, {0, 0, 0, 0}},
    // LibRaw 0.20 reads the first strip of a DNG alone: the rows of the
    // second stayed zero.
    {"two_strips", false, kSide / 2,
     [] { return std::vector<Bytes>(2, tvkit::flat_lossless_jpeg(kSide, kSide / 2, 1)); }, false},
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

struct MakerCase {
    tvkit::DeclaredFile file;
    bool read;
};

void PrintTo(const MakerCase& c, std::ostream* os) { *os << c.file.name; }

tvkit::DeclaredFile nikon(const char* name, uint32_t width, uint32_t height, uint16_t compression, int bits,
                          size_t dataBytes)
{
    return {.name = name,
            .format = tvkit::DeclaredFormat::NikonRaw,
            .width = width,
            .height = height,
            .compression = compression,
            .dataBytes = dataBytes,
            .samples = 1,
            .bits = bits};
}

// A Kodak TIFF raw of RGB (photometric 2) or YCbCr (6) under Kodak's
// compression 65000, whose one 8-bit sample a pixel LibRaw reads as three.
tvkit::DeclaredFile kodak(const char* name, uint32_t width, uint32_t height, uint16_t photometric, size_t dataBytes)
{
    return {.name = name,
            .format = tvkit::DeclaredFormat::KodakRaw,
            .width = width,
            .height = height,
            .compression = 65000,
            .dataBytes = dataBytes,
            .samples = 1,
            .bits = 8,
            .photometric = photometric};
}

// 600 x 400 sites: uncompressed at their full depth (16-bit words: 480000
// bytes; 12 bits packed: 360000), under Nikon's Huffman code at a bit a
// site (30000); a byte less is refused. Then the reported file.
const MakerCase kMakerCases[] = {
    {nikon("words_exact.nef", 600, 400, 1, 16, 480000), true},
    {nikon("words_a_byte_short.nef", 600, 400, 1, 16, 479999), false},
    {nikon("packed_exact.nef", 600, 400, 1, 12, 360000), true},
    {nikon("packed_a_byte_short.nef", 600, 400, 1, 12, 359999), false},
    {nikon("huffman_a_bit_a_site.nef", 600, 400, 34713, 12, 30000), true},
    {nikon("huffman_a_byte_short.nef", 600, 400, 34713, 12, 29999), false},
    {tvkit::kDeclaredRawFiles[1], false},
    // Kodak's compression 65000 of RGB and of YCbCr samples (its RGB and YCbCr
    // decoders), 11500 x 11500 declared in 4 KB: refused as soon as described.
    {kodak("kodak_rgb_11500_square.nef", 11500, 11500, 2, 4096), false},
    {kodak("kodak_ycbcr_11500_square.dng", 11500, 11500, 6, 4096), false},
    // The same decoders at a bit a site and a byte short of it.
    {kodak("kodak_rgb_a_bit_a_site.nef", 600, 400, 2, 30000), true},
    {kodak("kodak_rgb_a_byte_short.nef", 600, 400, 2, 29999), false},
    {kodak("kodak_ycbcr_a_bit_a_site.cr2", 600, 400, 6, 30000), true},
};

struct MakerRaw : ::testing::TestWithParam<MakerCase> {};

TEST_P(MakerRaw, SitesMustFitTheBytesFromWhereTheDataBegin)
{
    const MakerCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_maker_raw");
    const std::string path = tvkit::write_declared(scratch, c.file);
    RawInfo info{};
    EXPECT_EQ(getRawInfo(path.c_str(), nullptr, &info), c.read ? 16 : -3);
}

INSTANTIATE_TEST_SUITE_P(Cases, MakerRaw, ::testing::ValuesIn(kMakerCases),
                         [](const ::testing::TestParamInfo<MakerCase>& i) {
                             return tvkit::declared_test_name(i.param.file);
                         });

// Every decoder LibRaw can choose, as the library itself names them: each
// member function of LibRaw without arguments among its library's dynamic
// symbols is put where LibRaw keeps the decoder it chose, and
// get_decoder_info, which compares that member with each decoder it knows,
// gives its name. Nothing is called but get_decoder_info.
class DecoderProbe : public LibRaw {
public:
    // The name get_decoder_info gives the member at `code`, or "" when it is
    // no decoder.
    std::string name_of(void* code)
    {
        // A pointer to a non-virtual member function: its code, then an
        // adjustment of 0 (the Itanium C++ ABI).
        const struct {
            void* code;
            ptrdiff_t adjustment;
        } member{code, 0};
        void (LibRaw::*decoder)() = nullptr;
        static_assert(sizeof decoder == sizeof member);
        std::memcpy(&decoder, &member, sizeof decoder);
        load_raw = decoder;
        libraw_decoder_info_t info{};
        const int r = get_decoder_info(&info);
        load_raw = nullptr;
        const std::string name = r == LIBRAW_SUCCESS && info.decoder_name ? info.decoder_name : "";
        return name == "Unknown unpack function" ? "" : name;
    }
};

std::vector<std::string> libraw_decoders()
{
    Dl_info where{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&libraw_version), &where), 0);
    if (!where.dli_fname)
        return {};
    std::ifstream in(where.dli_fname, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    void* library = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_TRUE(library) << where.dli_fname;
    if (!library || file.size() < sizeof(Elf64_Ehdr))
        return {};
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    std::vector<std::string> names;
    DecoderProbe probe;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        std::memcpy(&section, file.data() + header.e_shoff + i * sizeof section, sizeof section);
        if (section.sh_type != SHT_DYNSYM)
            continue;
        Elf64_Shdr strings;
        std::memcpy(&strings, file.data() + header.e_shoff + section.sh_link * sizeof strings, sizeof strings);
        for (size_t k = 0; k < section.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + section.sh_offset + k * sizeof symbol, sizeof symbol);
            const std::string mangled = file.data() + strings.sh_offset + symbol.st_name;
            // LibRaw::name() is _ZN6LibRaw<length><name>Ev.
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
                mangled.rfind("_ZN6LibRaw", 0) != 0 || mangled.size() < 2 ||
                mangled.compare(mangled.size() - 2, 2, "Ev") != 0)
                continue;
            if (void* code = dlsym(library, mangled.c_str())) {
                const std::string name = probe.name_of(code);
                if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            }
        }
    }
    dlclose(library);
    return names;
}

// Each has its density: none is left to the bound of about 32768 sites a
// byte, which let 4 KB declare 132 megapixels to Kodak's RGB decoder.
TEST(RawDecoderDensity, EveryDecoderLibRawCanChooseHasAnEntry)
{
    const std::vector<std::string> names = libraw_decoders();
    // LibRaw 0.20 names 66 decoders; the probe must have found them.
    EXPECT_GE(names.size(), 60u);
    EXPECT_NE(std::find(names.begin(), names.end(), "kodak_rgb_load_raw()"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "lossless_jpeg_load_raw()"), names.end());
    for (const std::string& name : names) {
        const RawDecoderDensity* d = raw_decoder_density(name.c_str());
        EXPECT_TRUE(d) << name << " has no entry";
        if (d) {
            EXPECT_GT(d->sites, 0u) << name;
            EXPECT_LE(d->bits, 16u) << name;
        }
    }
    EXPECT_FALSE(raw_decoder_density("no_such_load_raw()"));
}

} // namespace

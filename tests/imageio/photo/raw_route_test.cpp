// Which road a RAW file takes is decided by its content, never by its name: a
// TIFF structure whose first directory holds DNGVersion is a DNG whatever it
// is called, and no other file is one for being called .dng. Each file is
// described and decoded as Step 1 does (describe_photo, decode_photo, in the
// RAW reader's process), once under each name, and a development that a
// decoder reports as damaged is refused as damaged rather than shown with
// the decoder's filler.
#include "imageio/imageio.h"
#include "imageio/raw/decoder/zq_libraw.h"

#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <libraw/libraw_const.h>
#include <tiffio.h>

using namespace tv;

namespace {

// A 57 KB lossy DNG whose one 2048 x 2048 tile is a flat progressive JPEG
// with its last scan repeated 1,990 times: a progression that does not hold
// together, every repeat one more pass over all its blocks. LibRaw's lossy
// decoder took 6-7 s of processor time a call on it and developed a flat
// grey photo.
std::vector<uint8_t> broken_progressive_tile()
{
    static const std::vector<uint8_t> tile =
        tvkit::repeat_last_scan(tvkit::encode_jpeg({2048, 2048, 3, tvkit::kJpegProgressive, 0, true}), 1990);
    return tile;
}

std::string damaged_lossy_dng(const tvkit::ScratchDir& dir, const std::string& name)
{
    return tvkit::write_lossy_dng(dir, name, {2048, 2048, 2048, {broken_progressive_tile()}, 0});
}

// A textured baseline JPEG tile of 256 x 256, as a lossy DNG's tiles are.
std::vector<uint8_t> baseline_tile() { return tvkit::encode_jpeg({256, 256, 3, tvkit::kJpegBaseline, 0, false}); }

// A camera's lossy DNG of four tiles with a masked border (ActiveArea 8
// pixels inside each edge): LibRaw crops the border away, so the photo is not
// the size of its LinearRaw directory and LibRaw's lossy decoder develops it.
std::string lossy_dng_with_border(const tvkit::ScratchDir& dir, const std::string& name)
{
    const std::vector<uint8_t> tile = baseline_tile();
    return tvkit::write_lossy_dng(dir, name, {512, 512, 256, {tile, tile, tile, tile}, 8});
}

// The same of one tile whose coded data stop half-way: libjpeg warns of the
// premature end and fills the rest of the tile with grey.
std::string lossy_dng_tile_cut_short(const tvkit::ScratchDir& dir, const std::string& name)
{
    std::vector<uint8_t> tile = baseline_tile();
    tile.resize(tile.size() / 2);
    return tvkit::write_lossy_dng(dir, name, {256, 256, 256, {tile}, 8});
}

// The same without the border: a LinearRaw directory of the photo's own
// size, which our DNG layer has LibRaw's lossy decoder develop.
std::string lossy_dng_own_size_tile_cut_short(const tvkit::ScratchDir& dir, const std::string& name)
{
    std::vector<uint8_t> tile = baseline_tile();
    tile.resize(tile.size() / 2);
    return tvkit::write_lossy_dng(dir, name, {256, 256, 256, {tile}, 0});
}

// The lossy DNG with a border whose first tile's Huffman table counts more
// codes than there are (all sixteen counts 255): libjpeg stops at its
// header with an error, which LibRaw throws out of its decoder.
std::string lossy_dng_bad_huffman_table(const tvkit::ScratchDir& dir, const std::string& name)
{
    std::vector<uint8_t> tile = baseline_tile(), broken = tile;
    for (size_t at = 2; at + 21 < broken.size(); ++at)
        if (broken[at] == 0xFF && broken[at + 1] == 0xC4) {
            std::fill(broken.begin() + std::ptrdiff_t(at + 5), broken.begin() + std::ptrdiff_t(at + 21), 0xFF);
            break;
        }
    EXPECT_NE(broken, tile);
    return tvkit::write_lossy_dng(dir, name, {512, 512, 256, {broken, tile, tile, tile}, 8});
}

// The file at path written again as `name` with the entry of `tag` in its
// first directory lost: its tag's high byte made `highByte`, a tag no reader
// knows, as fuzzing found such files.
std::string with_entry_lost(const tvkit::ScratchDir& dir, const std::string& name, const std::string& path,
                            uint16_t tag, uint8_t highByte)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
    const size_t ifd = size_t(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24);
    for (size_t i = 0, at = ifd + 2; i < u16(ifd); ++i, at += 12)
        if (u16(at) == tag) {
            b[at + 1] = highByte;
            return dir.write(name, b);
        }
    ADD_FAILURE() << "no entry of tag " << tag;
    return path;
}

// The lossy DNG with a border whose TileLength entry is lost (tag 323 made
// 9795): LibRaw then reads its several tile offsets as one block that
// begins at the offset array itself, and decodes the array as the photo's
// JPEG.
std::string lossy_dng_without_tile_length(const tvkit::ScratchDir& dir, const std::string& name)
{
    return with_entry_lost(dir, name, lossy_dng_with_border(dir, name), 323, 0x26);
}

// A 659-byte colour filter DNG of lossless JPEG whose DNGVersion entry is
// lost (tag 50706 made 2578): LibRaw reads it as another maker's TIFF, whose
// lossless JPEG decoder misreads the frame, writes none of the photo's sites
// and reports no error. The photo showed whatever the reader's heap held,
// different at every call.
std::string lossless_dng_without_version(const tvkit::ScratchDir& dir, const std::string& name)
{
    const std::string path = tvkit::write_cfa_dng(dir, name, 64, 48, tvkit::kDngLosslessJpeg, false, 48,
                                                  {tvkit::flat_lossless_jpeg(64, 48, 1)});
    return with_entry_lost(dir, name, path, 50706, 0x0A);
}

// The same without its StripOffsets entry too (tag 273 made 9745): LibRaw
// identifies it and its decoder reads from the file's start and writes none
// of the sites, as before; libtiff cannot open a directory without strip
// offsets, so our DNG layer, asked after LibRaw when the file is named .dng,
// has no answer of its own about it.
std::string lossless_dng_without_version_or_strips(const tvkit::ScratchDir& dir, const std::string& name)
{
    return with_entry_lost(dir, name, lossless_dng_without_version(dir, name), 273, 0x26);
}

// The same without its ImageWidth entry (tag 256 made 9728): LibRaw does
// not take it, nor can libtiff open it.
std::string lossless_dng_without_version_or_width(const tvkit::ScratchDir& dir, const std::string& name)
{
    return with_entry_lost(dir, name, lossless_dng_without_version(dir, name), 256, 0x26);
}

constexpr int kW = 40, kH = 24;

// kW x kH pixels of three 16-bit samples that look random: a name that
// changed one of them would show.
std::vector<uint16_t> samples()
{
    const std::vector<uint8_t> bytes = tvkit::random_bytes(size_t(kW) * kH * 3 * 2, 7);
    std::vector<uint16_t> px(bytes.size() / 2);
    std::memcpy(px.data(), bytes.data(), bytes.size());
    return px;
}

// A LinearRaw DNG of our own TIFF writer: 16-bit, uncompressed.
std::string our_linear_dng(const tvkit::ScratchDir& dir, const std::string& name)
{
    const std::vector<uint16_t> px = samples();
    ImageDims fi{};
    fi.width = kW;
    fi.height = kH;
    fi.samplesPerPixel = 3;
    fi.bitsOut = 16;
    fi.tiff.linearDng = 1;
    const std::string path = dir.path(name).string();
    EXPECT_EQ(write_tiff(reinterpret_cast<const uint8_t*>(px.data()), &fi, kW * 6, nullptr, nullptr, nullptr, 0,
                         nullptr, 0, nullptr, 0, nullptr, path.c_str()),
              kH);
    return path;
}

// A 16-bit LinearRaw image written by libtiff in strips of 8 rows, with a
// DNGVersion or without one, in a classic TIFF or a BigTIFF.
std::string libtiff_linear(const tvkit::ScratchDir& dir, const std::string& name, uint16_t compression, bool dngVersion,
                           bool big = false)
{
    const std::string path = dir.path(name).string();
    TIFF* t = TIFFOpen(path.c_str(), big ? "w8" : "w");
    EXPECT_TRUE(t);
    if (!t)
        return path;
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    TIFFSetField(t, TIFFTAG_MAKE, "Kit");
    TIFFSetField(t, TIFFTAG_MODEL, "Linear");
    if (dngVersion) {
        const uint8_t version[4] = {1, 4, 0, 0};
        TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    }
    const std::vector<uint16_t> px = samples();
    for (int y = 0; y < kH; ++y)
        EXPECT_EQ(TIFFWriteScanline(t, const_cast<uint16_t*>(&px[size_t(y) * kW * 3]), uint32_t(y), 0), 1);
    TIFFClose(t);
    return path;
}

std::string deflate_linear_dng(const tvkit::ScratchDir& dir, const std::string& name)
{
    return libtiff_linear(dir, name, COMPRESSION_ADOBE_DEFLATE, true);
}

std::string bigtiff_linear_dng(const tvkit::ScratchDir& dir, const std::string& name)
{
    return libtiff_linear(dir, name, COMPRESSION_NONE, true, true);
}

std::string linear_tiff_without_version(const tvkit::ScratchDir& dir, const std::string& name)
{
    return libtiff_linear(dir, name, COMPRESSION_NONE, false);
}

using Writer = std::string (*)(const tvkit::ScratchDir&, const std::string&);

// The reader's limits for these calls: a quarter of its own, so that a file
// sent down a road that runs away (the damaged DNG's 6-7 s) is stopped by
// the reader and refused for it, not listed; an honest file here takes a few
// milliseconds.
class RawRoute : public ::testing::Test {
protected:
    void SetUp() override { set_raw_reader_limits(raw_reader_seconds(false, nullptr) / 4, 0); }
    void TearDown() override { set_raw_reader_limits(0, 0); }
    const tvkit::ScratchDir dir_{"tv_raw_route"};
};

// How the file is described and decoded (Preview) as Step 1 does it.
struct Reading {
    int described = 0;
    PhotoDescription d;
    int decoded = 0;
    PhotoImage image;
    PhotoRefusal refusal{};
};

Reading read_as_step1(const std::string& path)
{
    Reading r;
    r.described = describe_photo(path, PhotoFormat::Raw, &r.d);
    if (r.described < 0) {
        r.refusal = photo_refusal(path, PhotoFormat::Raw, r.described);
        return r;
    }
    r.decoded = decode_photo(path, r.d, PhotoPurpose::Preview, photo_shown_orientation(r.d), &r.image);
    if (r.decoded < 0)
        r.refusal = photo_refusal(path, PhotoFormat::Raw, r.decoded);
    return r;
}

struct RefusedCase {
    const char* name;
    Writer write;
    const char* fileName;
    bool atDescription; // refused by its description already, else by its decode
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RawRouteRefused : public RawRoute, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RawRouteRefused, AsDamaged)
{
    const RefusedCase& c = GetParam();
    const Reading r = read_as_step1(c.write(dir_, c.fileName));
    if (c.atDescription) {
        EXPECT_EQ(r.described, -3);
    } else {
        ASSERT_EQ(r.described, 1);
        EXPECT_EQ(r.decoded, -3);
        EXPECT_TRUE(r.image.pixels.empty()) << "no filler is shown";
    }
    EXPECT_EQ(r.refusal, PhotoRefusal::Damaged);
}

INSTANTIATE_TEST_SUITE_P(Table, RawRouteRefused,
                         ::testing::Values(
                             // Under every name, by its tile's walk, before LibRaw decodes a block.
                             RefusedCase{"broken_progression_named_dng", damaged_lossy_dng, "lossy.dng", true},
                             RefusedCase{"broken_progression_named_cr2", damaged_lossy_dng, "lossy.cr2", true},
                             RefusedCase{"broken_progression_named_nef", damaged_lossy_dng, "lossy.NEF", true},
                             RefusedCase{"broken_progression_named_arw", damaged_lossy_dng, "lossy.arw", true},
                             // libjpeg's warning, which LibRaw leaves unheard, refuses the decode.
                             RefusedCase{"tile_cut_short_named_dng", lossy_dng_tile_cut_short, "cut.dng", false},
                             RefusedCase{"tile_cut_short_named_cr2", lossy_dng_tile_cut_short, "cut.cr2", false},
                             RefusedCase{"own_size_tile_cut_short_named_dng", lossy_dng_own_size_tile_cut_short,
                                         "own.dng", false},
                             RefusedCase{"own_size_tile_cut_short_named_nef", lossy_dng_own_size_tile_cut_short,
                                         "own.nef", false},
                             // libjpeg's error, which LibRaw throws: damage, not a layout our
                             // DNG layer (tried next) does not read.
                             RefusedCase{"bad_huffman_table", lossy_dng_bad_huffman_table, "huffman.dng", false},
                             // What LibRaw would decode is no tile at all.
                             RefusedCase{"tile_length_lost", lossy_dng_without_tile_length, "length.dng", true},
                             // Sites the decoder never wrote.
                             RefusedCase{"unwritten_sites_named_dng", lossless_dng_without_version, "unwritten.dng",
                                         false},
                             RefusedCase{"unwritten_sites_named_cr2", lossless_dng_without_version, "unwritten.cr2",
                                         false}),
                         [](const auto& c) { return std::string(c.param.name); });

// DNGs whose raw data no decoder writes, under every name: the same bytes
// give one code at each step that reads them, and that code says damaged.
// Named .dng the development went on to our DNG layer after LibRaw had
// refused it, and the layer's "cannot be opened" (-1) replaced LibRaw's
// "damaged" (-3): the user read that the file is no camera RAW photo.
struct UndecodedCase {
    const char* name;
    Writer write;
    const char* fileName;
};

void PrintTo(const UndecodedCase& c, std::ostream* os) { *os << c.name; }

class RawRouteUndecoded : public RawRoute, public ::testing::WithParamInterface<UndecodedCase> {};

TEST_P(RawRouteUndecoded, IsDamagedAtEveryStep)
{
    const UndecodedCase& c = GetParam();
    const std::string path = c.write(dir_, c.fileName);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(path, PhotoFormat::Raw, &d), 1) << "LibRaw identifies it";
    const int32_t shown = photo_shown_orientation(d);
    PhotoImage thumbnail, preview, full, developed;
    const int codes[] = {decode_photo(path, d, PhotoPurpose::Thumbnail, shown, &thumbnail),
                         decode_photo(path, d, PhotoPurpose::Preview, shown, &preview),
                         decode_photo(path, d, PhotoPurpose::FullResolution, shown, &full),
                         develop_photo(path, d.raw, RawDevelopment{}, &developed)};
    const char* steps[] = {"thumbnail", "preview", "full resolution", "development"};
    for (size_t i = 0; i < std::size(codes); ++i) {
        EXPECT_EQ(codes[i], -3) << steps[i];
        EXPECT_EQ(photo_refusal(path, PhotoFormat::Raw, codes[i]), PhotoRefusal::Damaged) << steps[i];
    }
    for (const PhotoImage* image : {&thumbnail, &preview, &full, &developed})
        EXPECT_TRUE(image->pixels.empty()) << "no filler is shown";
}

INSTANTIATE_TEST_SUITE_P(Table, RawRouteUndecoded,
                         ::testing::Values(UndecodedCase{"strips_lost_named_dng", lossless_dng_without_version_or_strips,
                                                         "strips.dng"},
                                           UndecodedCase{"strips_lost_named_DNG", lossless_dng_without_version_or_strips,
                                                         "strips.DNG"},
                                           UndecodedCase{"strips_lost_named_cr2", lossless_dng_without_version_or_strips,
                                                         "strips.cr2"},
                                           UndecodedCase{"strips_lost_named_nef", lossless_dng_without_version_or_strips,
                                                         "strips.nef"},
                                           UndecodedCase{"strips_lost_named_arw", lossless_dng_without_version_or_strips,
                                                         "strips.arw"},
                                           UndecodedCase{"version_lost_named_dng", lossless_dng_without_version,
                                                         "version.dng"},
                                           UndecodedCase{"version_lost_named_nef", lossless_dng_without_version,
                                                         "version.nef"}),
                         [](const auto& c) { return std::string(c.param.name); });

struct SameCase {
    const char* name;
    Writer write;
    const char* asNamed;   // the name under test
    const char* reference; // the name whose reading it must equal
    bool develops;         // the reference is a photo (else refused)
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class RawRouteSame : public RawRoute, public ::testing::WithParamInterface<SameCase> {};

TEST_P(RawRouteSame, AsUnderItsOwnName)
{
    const SameCase& c = GetParam();
    const Reading want = read_as_step1(c.write(dir_, std::string("reference") + c.reference));
    const Reading got = read_as_step1(c.write(dir_, std::string("renamed") + c.asNamed));
    if (c.develops) {
        ASSERT_EQ(want.described, 1);
        ASSERT_EQ(want.decoded, 1);
        EXPECT_FALSE(want.image.pixels.empty());
    } else {
        EXPECT_LT(want.described < 0 ? want.described : want.decoded, 0);
    }
    EXPECT_EQ(got.described, want.described);
    EXPECT_EQ(got.decoded, want.decoded);
    EXPECT_EQ(got.refusal, want.refusal);
    EXPECT_EQ(got.d.width, want.d.width);
    EXPECT_EQ(got.d.height, want.d.height);
    EXPECT_EQ(got.d.bits, want.d.bits);
    EXPECT_EQ(std::memcmp(&got.d.raw, &want.d.raw, sizeof want.d.raw), 0) << "the description, word for word";
    EXPECT_EQ(got.d.iccProfile, want.d.iccProfile);
    EXPECT_EQ(got.image.width, want.image.width);
    EXPECT_EQ(got.image.height, want.image.height);
    EXPECT_TRUE(got.image.pixels == want.image.pixels) << "the decode, byte for byte";
}

INSTANTIATE_TEST_SUITE_P(Table, RawRouteSame,
                         ::testing::Values(
                             // LibRaw identifies it: named .dng our DNG layer develops it.
                             SameCase{"our_linear_dng_named_cr2", our_linear_dng, ".cr2", ".dng", true},
                             // LibRaw (built without zlib) does not identify it: our layer reads it.
                             SameCase{"deflate_dng_named_nef", deflate_linear_dng, ".nef", ".dng", true},
                             // LibRaw reads no BigTIFF; our layer (libtiff) does.
                             SameCase{"bigtiff_dng_named_cr2", bigtiff_linear_dng, ".CR2", ".dng", true},
                             // An honest lossy DNG that LibRaw develops: its tiles' walk and
                             // libjpeg's warnings refuse nothing of it.
                             SameCase{"lossy_dng_with_border_named_arw", lossy_dng_with_border, ".arw", ".dng", true},
                             // Refused by its description: LibRaw's refusal, not libtiff's, under .dng too.
                             SameCase{"width_lost_named_dng", lossless_dng_without_version_or_width, ".dng", ".cr2",
                                      false}),
                         [](const auto& c) { return std::string(c.param.name); });

// A LinearRaw TIFF without DNGVersion, which LibRaw does not identify, is
// read as a DNG by its name alone: named .dng our DNG layer describes and
// develops it, to the pixels of the same samples in a DNG; under another
// name no reader takes it.
TEST_F(RawRoute, ALinearRawTiffWithoutDngVersionIsReadByTheNameDng)
{
    const Reading asDng = read_as_step1(linear_tiff_without_version(dir_, "linear.dng"));
    const Reading dng = read_as_step1(libtiff_linear(dir_, "versioned.dng", COMPRESSION_NONE, true));
    ASSERT_EQ(asDng.described, 1);
    ASSERT_EQ(asDng.decoded, 1);
    EXPECT_EQ(asDng.d.width, kW);
    EXPECT_EQ(asDng.d.height, kH);
    EXPECT_EQ(asDng.d.raw.words[RawInfo::kDevelopmentHint], 0) << "our DNG layer develops it";
    ASSERT_EQ(dng.decoded, 1);
    EXPECT_TRUE(asDng.image.pixels == dng.image.pixels) << "the decode, byte for byte";

    const Reading asCr2 = read_as_step1(linear_tiff_without_version(dir_, "linear.cr2"));
    EXPECT_LT(asCr2.described, 0);
    EXPECT_EQ(asCr2.refusal, PhotoRefusal::RawNotRecognised);
}

// --- lossy DNGs -------------------------------------------------------------

// Appends v to b big-endian, as DNG writes opcode lists.
void put_be32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(uint8_t(v >> shift));
}

// Appends v to b as a big-endian IEEE double.
void put_be_double(std::vector<uint8_t>& b, double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    put_be32(b, uint32_t(u >> 32));
    put_be32(b, uint32_t(u));
}

// One MapPolynomial (opcode 8) over the whole width x height image, of
// `planes` planes from `plane`, of the coefficients given from the constant
// up: by default of degree 1 and coefficients 0 and 1, which takes the 8-bit
// samples to linear values.
void put_map_polynomial(std::vector<uint8_t>& b, uint32_t width, uint32_t height, uint32_t plane, uint32_t planes,
                        const std::vector<double>& coefficients = {0.0, 1.0})
{
    const auto degree = uint32_t(coefficients.size() - 1);
    put_be32(b, 8);                           // MapPolynomial
    put_be32(b, 0x01030000);                  // DNG 1.3
    put_be32(b, 0);                           // flags
    put_be32(b, 4 * 9 + 8 * (degree + 1));    // its parameters' bytes
    for (uint32_t v : {0u, 0u, height, width, plane, planes, 1u, 1u, degree}) // area, plane, planes, pitches
        put_be32(b, v);
    for (const double c : coefficients)
        put_be_double(b, c);
}

// One WarpRectilinear (opcode 1) of one plane set that corrects nothing
// (kr0 1, every other coefficient 0, the centre in the middle), marked
// optional or not.
void put_warp_rectilinear(std::vector<uint8_t>& b, bool optional)
{
    put_be32(b, 1);                  // WarpRectilinear
    put_be32(b, 0x01030000);         // DNG 1.3
    put_be32(b, optional ? 1 : 0);   // flags: optional
    put_be32(b, 4 + 6 * 8 + 2 * 8);  // its parameters' bytes
    put_be32(b, 1);                  // one set of coefficients, for every plane
    for (const double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5}) // kr0-kr3, kt0, kt1, centre x, y
        put_be_double(b, v);
}

// OpcodeList2 as a converter writes it for a lossy DNG: for each of the three
// planes a MapPolynomial over the whole image.
std::vector<uint8_t> map_polynomial_opcodes(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> b;
    put_be32(b, 3);
    for (uint32_t plane = 0; plane < 3; ++plane)
        put_map_polynomial(b, width, height, plane, 1);
    return b;
}

// The same map in DNG's form for all planes: one MapPolynomial, Plane 0,
// Planes 3.
std::vector<uint8_t> all_planes_map_polynomial(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> b;
    put_be32(b, 1);
    put_map_polynomial(b, width, height, 0, 3);
    return b;
}

// An OpcodeList3 of one TrimBounds (opcode 6) that crops `margin` pixels off
// each edge of a side x side image. LibRaw 0.20 applies no opcode list's
// crop, and neither does our DNG layer: the photo keeps its whole size.
std::vector<uint8_t> trim_bounds_opcodes(uint32_t side, uint32_t margin)
{
    std::vector<uint8_t> b;
    for (uint32_t v : {1u, 6u, 0x01030000u, 0u, 16u, margin, margin, side - margin, side - margin})
        put_be32(b, v); // count; opcode, DNG 1.3, flags, bytes; top, left, bottom, right
    return b;
}

// A flat tile of one colour, or a texture.
std::vector<uint8_t> lossy_tile(bool flat, int components = 3)
{
    return tvkit::encode_jpeg({256, 256, components, tvkit::kJpegBaseline, 0, flat});
}

struct LossyLayout {
    const char* name;
    bool flat;         // every tile a flat grey field
    uint32_t margin;   // an ActiveArea this far inside each edge (LibRaw crops it)
    bool opcodes;      // an OpcodeList2 that linearises the samples
    bool cfa = false;  // colour filter samples, one a pixel
    bool trim = false; // an OpcodeList3 that would crop 8 pixels off each edge
    bool allPlanes = false; // the OpcodeList2 as one MapPolynomial for all planes
    bool strips = false;    // in strips of 128 rows, not tiles
    bool optionalWarp = false; // the OpcodeList2 opens with a WarpRectilinear marked optional
};

void PrintTo(const LossyLayout& c, std::ostream* os) { *os << c.name; }

std::string write_lossy(const tvkit::ScratchDir& dir, const LossyLayout& c, const std::string& name)
{
    constexpr uint32_t kSide = 512;
    const std::vector<uint8_t> tile = lossy_tile(c.flat, c.cfa ? 1 : 3);
    tvkit::LossyDng dng{kSide, kSide, 256, {tile, tile, tile, tile}, c.margin, c.cfa, {}, {}};
    if (c.strips) {
        dng.tileSide = 128;
        dng.strips = true;
        dng.tiles.assign(4, tvkit::encode_jpeg({int(kSide), 128, 3, tvkit::kJpegBaseline, 0, c.flat}));
    }
    if (c.opcodes)
        dng.opcodeList2 = c.allPlanes ? all_planes_map_polynomial(kSide, kSide) : map_polynomial_opcodes(kSide, kSide);
    if (c.optionalWarp) {
        // One opcode more, before the others.
        std::vector<uint8_t> list;
        put_be32(list, 1 + (dng.opcodeList2.empty() ? 0 : dng.opcodeList2[3]));
        put_warp_rectilinear(list, true);
        if (!dng.opcodeList2.empty())
            list.insert(list.end(), dng.opcodeList2.begin() + 4, dng.opcodeList2.end());
        dng.opcodeList2 = std::move(list);
    }
    if (c.trim)
        dng.opcodeList3 = trim_bounds_opcodes(kSide, 8);
    return tvkit::write_lossy_dng(dir, name, dng);
}

class LossyDngRoute : public RawRoute, public ::testing::WithParamInterface<LossyLayout> {};

// An honest lossy DNG is developed under every name, to the same pixels at
// every call; a flat field comes out flat, a texture does not.
TEST_P(LossyDngRoute, IsDevelopedUnderEveryName)
{
    const LossyLayout& c = GetParam();
    const Reading want = read_as_step1(write_lossy(dir_, c, "lossy.dng"));
    ASSERT_EQ(want.described, 1);
    ASSERT_EQ(want.decoded, 1) << "refused as " << int(want.refusal);
    ASSERT_FALSE(want.image.pixels.empty());
    const uint32_t side = 512 - 2 * c.margin;
    EXPECT_EQ(want.d.width, int32_t(side));
    EXPECT_EQ(want.d.height, int32_t(side));
    const auto& px = want.image.pixels;
    const size_t bytes = px.size() / (size_t(want.image.width) * want.image.height) / 3;
    bool flat = true;
    for (size_t i = 3 * bytes; i < px.size() && flat; ++i)
        flat = px[i] == px[i % (3 * bytes)];
    EXPECT_EQ(flat, c.flat) << "a flat field in, a flat field out";
    for (const char* name : {"again.dng", "lossy.cr2", "lossy.NEF", "lossy.arw"}) {
        const Reading got = read_as_step1(write_lossy(dir_, c, name));
        EXPECT_EQ(got.described, 1) << name;
        EXPECT_EQ(got.decoded, 1) << name;
        EXPECT_EQ(std::memcmp(&got.d.raw, &want.d.raw, sizeof want.d.raw), 0) << name;
        EXPECT_TRUE(got.image.pixels == want.image.pixels) << name << ": the decode, byte for byte";
    }
    // The development at full size.
    PhotoImage full;
    EXPECT_EQ(develop_photo(write_lossy(dir_, c, "full.cr2"), want.d.raw, RawDevelopment{}, &full), 1);
    EXPECT_EQ(full.width, int32_t(side));
    EXPECT_EQ(full.height, int32_t(side));
}

INSTANTIATE_TEST_SUITE_P(Layouts, LossyDngRoute,
                         ::testing::Values(
                             // LinearRaw of its own size: our DNG layer, which has LibRaw's lossy
                             // decoder develop it.
                             LossyLayout{"linear_rgb", false, 0, false, false},
                             LossyLayout{"linear_rgb_flat", true, 0, false, false},
                             LossyLayout{"linear_rgb_opcodes", false, 0, true, false},
                             // A crop in an opcode list, which nothing applies.
                             LossyLayout{"linear_rgb_opcode_list_crop", false, 0, true, false, true},
                             // Cropped by its ActiveArea: LibRaw first.
                             LossyLayout{"linear_rgb_border", false, 8, false, false},
                             LossyLayout{"linear_rgb_border_opcodes_flat", true, 8, true, false},
                             // One MapPolynomial for all three planes.
                             LossyLayout{"linear_rgb_all_planes_map", false, 0, true, false, false, true},
                             LossyLayout{"linear_rgb_border_all_planes_map_flat", true, 8, true, false, false, true},
                             // Strips: every one decoded.
                             LossyLayout{"linear_rgb_strips", false, 0, false, false, false, false, true},
                             LossyLayout{"linear_rgb_strips_flat_border", true, 8, true, false, false, true, true},
                             // A warp marked optional, skipped as DNG allows: the maps after it
                             // still apply.
                             LossyLayout{"linear_rgb_optional_warp", false, 0, true, false, false, false, false, true},
                             LossyLayout{"linear_rgb_border_optional_warp_flat", true, 8, true, false, false, false,
                                         false, true}),
                         [](const auto& c) { return std::string(c.param.name); });

// Lossy colour filter samples: LibRaw 0.20's lossy decoder develops three
// colours a pixel only, and ends such a file in an I/O error. It is a kind
// of file the program cannot read, under every name, not a damaged one.
TEST_F(RawRoute, ALossyColourFilterDngIsNoRawFileThatCanBeRead)
{
    for (const char* name : {"cfa.dng", "cfa.cr2", "cfa.nef"}) {
        const Reading r = read_as_step1(write_lossy(dir_, {"cfa", false, 0, false, true}, name));
        EXPECT_EQ(r.described, LIBRAW_FILE_UNSUPPORTED) << name;
        EXPECT_EQ(r.refusal, PhotoRefusal::RawNotRecognised) << name;
    }
}

// The bytes of pixel (x, y) of a photo.
std::vector<uint8_t> pixel_at(const PhotoImage& image, int x, int y)
{
    const size_t bytes = size_t(image.samples) * size_t(image.bits / 8);
    const auto at = image.pixels.begin() + ptrdiff_t((size_t(y) * size_t(image.width) + size_t(x)) * bytes);
    return std::vector<uint8_t>(at, at + ptrdiff_t(bytes));
}

// Whether every pixel of columns [x0, x1) and rows [y0, y1) is `value`.
bool all_of_value(const PhotoImage& image, int x0, int y0, int x1, int y1, const std::vector<uint8_t>& value)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (pixel_at(image, x, y) != value)
                return false;
    return true;
}

// One MapPolynomial for all three planes (Plane 0, Planes 3) maps each of
// them: the development equals that of one map a plane, at every call.
// LibRaw 0.20 filled the first plane's curve alone and read the other two
// from its stack's left-overs.
TEST_F(RawRoute, OneMapPolynomialForAllPlanesMapsEachOfThem)
{
    const LossyLayout perPlane{"per_plane", false, 0, true, false};
    const LossyLayout allPlanes{"all_planes", false, 0, true, false, false, true};
    PhotoImage want, got, again;
    const Reading d = read_as_step1(write_lossy(dir_, perPlane, "per_plane.dng"));
    ASSERT_EQ(d.described, 1);
    ASSERT_EQ(develop_photo(write_lossy(dir_, perPlane, "per_plane.dng"), d.d.raw, RawDevelopment{}, &want), 1);
    ASSERT_EQ(develop_photo(write_lossy(dir_, allPlanes, "all_planes.dng"), d.d.raw, RawDevelopment{}, &got), 1);
    ASSERT_EQ(develop_photo(write_lossy(dir_, allPlanes, "all_planes.cr2"), d.d.raw, RawDevelopment{}, &again), 1);
    EXPECT_TRUE(got.pixels == want.pixels) << "the development, byte for byte";
    EXPECT_TRUE(again.pixels == want.pixels) << "the development, byte for byte";
}

// Each plane is mapped by its own MapPolynomial. Four flat tiles whose
// JPEGs decode to 200 in every plane (x = 200/255; 65535 is 257 x 255), and
// three polynomials whose values there, worked out by hand, are far from
// any whole number, so each raw value is one number:
//   0.25 + 0.5 x:  16383.75 + 25700    = 42083.75 -> 42083
//   0.75:                                 49151.25 -> 49151
//   x^2:           65535 x 40000 / 65025 = 40313.7  -> 40313
struct PlaneMap {
    uint32_t plane, planes;
    std::vector<double> coefficients;
};

struct PlaneMapsCase {
    const char* name;
    std::vector<PlaneMap> maps;
    uint16_t want[3]; // the raw value of every pixel, plane by plane
};

void PrintTo(const PlaneMapsCase& c, std::ostream* os) { *os << c.name; }

const std::vector<double> kLine{0.25, 0.5}, kConstant{0.75}, kSquare{0.0, 0.0, 1.0};

class LossyDngPlaneMaps : public RawRoute, public ::testing::WithParamInterface<PlaneMapsCase> {};

TEST_P(LossyDngPlaneMaps, MapEachPlaneByItsOwnCurve)
{
    const PlaneMapsCase& c = GetParam();
    constexpr uint32_t kSide = 512;
    std::vector<uint8_t> list;
    put_be32(list, uint32_t(c.maps.size()));
    for (const PlaneMap& m : c.maps)
        put_map_polynomial(list, kSide, kSide, m.plane, m.planes, m.coefficients);
    const std::vector<uint8_t> flat = lossy_tile(true);
    const std::string path =
        tvkit::write_lossy_dng(dir_, "maps.dng", {kSide, kSide, 256, {flat, flat, flat, flat}, 0, false, list, {}});
    ZQLibRaw raw;
    ASSERT_EQ(raw.open_scanned(path.c_str(), nullptr), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.unpack_checked(), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.imgdata.sizes.width, kSide);
    ASSERT_EQ(raw.imgdata.sizes.height, kSide);
    // Unpacked, the samples are LibRaw's four-colour raw image.
    const auto* pixels = raw.imgdata.rawdata.color4_image;
    ASSERT_NE(pixels, nullptr);
    size_t wrong = 0;
    for (size_t i = 0; i < size_t{kSide} * kSide; ++i)
        for (int p = 0; p < 3; ++p)
            wrong += pixels[i][p] != c.want[p];
    EXPECT_EQ(wrong, 0u) << "first pixel: " << pixels[0][0] << ", " << pixels[0][1] << ", " << pixels[0][2];
}

INSTANTIATE_TEST_SUITE_P(
    Table, LossyDngPlaneMaps,
    ::testing::Values(
        PlaneMapsCase{"a_map_a_plane", {{0, 1, kLine}, {1, 1, kConstant}, {2, 1, kSquare}}, {42083, 49151, 40313}},
        PlaneMapsCase{"listed_from_the_last_plane",
                      {{2, 1, kLine}, {1, 1, kConstant}, {0, 1, kSquare}},
                      {40313, 49151, 42083}},
        PlaneMapsCase{"the_last_two_in_one_map", {{0, 1, kConstant}, {1, 2, kSquare}}, {49151, 40313, 40313}}),
    [](const auto& c) { return std::string(c.param.name); });

// A lossy DNG in strips is decoded strip by strip: LibRaw 0.20 decoded the
// first and left the rows of the others black. 640 x 480 in four strips of
// 120 rows, flat and textured by turns.
TEST_F(RawRoute, ALossyDngInStripsShowsEveryStrip)
{
    const std::vector<uint8_t> flat = tvkit::encode_jpeg({640, 120, 3, tvkit::kJpegBaseline, 0, true});
    const std::vector<uint8_t> texture = tvkit::encode_jpeg({640, 120, 3, tvkit::kJpegBaseline, 0, false});
    tvkit::LossyDng dng{640, 480, 120, {flat, texture, flat, texture}, 0, false, {}, {}};
    dng.strips = true;
    const std::string path = tvkit::write_lossy_dng(dir_, "strips.dng", dng);
    const Reading r = read_as_step1(path);
    ASSERT_EQ(r.described, 1);
    ASSERT_EQ(r.decoded, 1) << "refused as " << int(r.refusal);
    PhotoImage image;
    ASSERT_EQ(develop_photo(path, r.d.raw, RawDevelopment{}, &image), 1);
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 480);
    const std::vector<uint8_t> f = pixel_at(image, 0, 0);
    EXPECT_NE(f, std::vector<uint8_t>(f.size(), 0)) << "the flat field is not black";
    EXPECT_TRUE(all_of_value(image, 0, 0, 640, 120, f));
    EXPECT_FALSE(all_of_value(image, 0, 120, 640, 240, pixel_at(image, 0, 120))) << "the second strip's texture";
    EXPECT_TRUE(all_of_value(image, 0, 240, 640, 360, f)) << "the third strip, flat as the first";
    EXPECT_FALSE(all_of_value(image, 0, 360, 640, 480, pixel_at(image, 0, 360))) << "the fourth strip's texture";
}

// The photo is the active area, where it lies: 512 x 512 in four tiles, flat
// at the top left and bottom right and textured elsewhere, with ActiveArea
// 8, 16, 504, 488. The flat tiles' parts then end at column 240 and row 248
// of the photo (LibRaw 0.20 showed the stored image's top-left corner: the
// masked border, and the flat tile to column 256).
TEST_F(RawRoute, ALossyDngShowsItsActiveAreaWhereItLies)
{
    const std::vector<uint8_t> flat = lossy_tile(true), texture = lossy_tile(false);
    tvkit::LossyDng dng{512, 512, 256, {flat, texture, texture, flat}, 0, false, {}, {}};
    dng.activeArea = {8, 16, 504, 488};
    for (const char* name : {"area.dng", "area.cr2"}) {
        const std::string path = tvkit::write_lossy_dng(dir_, name, dng);
        const Reading r = read_as_step1(path);
        ASSERT_EQ(r.described, 1) << name;
        ASSERT_EQ(r.decoded, 1) << name;
        EXPECT_EQ(r.d.width, 472) << name;
        EXPECT_EQ(r.d.height, 496) << name;
        PhotoImage image;
        ASSERT_EQ(develop_photo(path, r.d.raw, RawDevelopment{}, &image), 1) << name;
        ASSERT_EQ(image.width, 472) << name;
        ASSERT_EQ(image.height, 496) << name;
        const std::vector<uint8_t> f = pixel_at(image, 0, 0);
        EXPECT_TRUE(all_of_value(image, 0, 0, 240, 248, f)) << name;
        EXPECT_FALSE(all_of_value(image, 240, 0, 241, 248, f)) << name << ": the top-right tile from column 240";
        EXPECT_FALSE(all_of_value(image, 0, 248, 240, 249, f)) << name << ": the bottom-left tile from row 248";
        EXPECT_TRUE(all_of_value(image, 240, 248, 472, 496, f)) << name << ": the bottom-right tile to the last row";
    }
}

// Tile JPEGs that are not the tile they stand for, refused before LibRaw
// decodes them: LibRaw 0.20 read three samples a pixel from a row of one
// (a grey tile: left-overs, different at every call) or of four (a CMYK
// tile: a heap overrun that aborted the reader), and left the rest of a tile
// larger than its JPEG black.
struct NotTheTileCase {
    const char* name;
    tvkit::JpegLayout tile;
};

void PrintTo(const NotTheTileCase& c, std::ostream* os) { *os << c.name; }

class LossyDngTileRefused : public RawRoute, public ::testing::WithParamInterface<NotTheTileCase> {};

TEST_P(LossyDngTileRefused, AsDamagedAtItsDescription)
{
    const NotTheTileCase& c = GetParam();
    const std::vector<uint8_t> good = lossy_tile(false), odd = tvkit::encode_jpeg(c.tile);
    for (const char* name : {"odd.dng", "odd.cr2"}) {
        const Reading r =
            read_as_step1(tvkit::write_lossy_dng(dir_, name, {512, 512, 256, {good, good, good, odd}, 0}));
        EXPECT_EQ(r.described, -3) << name;
        EXPECT_EQ(r.refusal, PhotoRefusal::Damaged) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LossyDngTileRefused,
                         ::testing::Values(NotTheTileCase{"grey", {256, 256, 1, tvkit::kJpegBaseline, 0, false}},
                                           NotTheTileCase{"cmyk", {256, 256, 4, tvkit::kJpegBaseline, 0, false}},
                                           NotTheTileCase{"quarter", {128, 128, 3, tvkit::kJpegBaseline, 0, false}},
                                           NotTheTileCase{"a_row_short", {256, 255, 3, tvkit::kJpegBaseline, 0, false}},
                                           NotTheTileCase{"a_column_short", {255, 256, 3, tvkit::kJpegBaseline}},
                                           NotTheTileCase{"larger", {512, 256, 3, tvkit::kJpegBaseline, 0, false}}),
                         [](const auto& c) { return std::string(c.param.name); });

// An edge tile's JPEG may be cut to the part of the image it covers, or
// have the tile's whole size: both are the tile.
TEST_F(RawRoute, ALossyDngsEdgeTilesMayBeCutOrWhole)
{
    const std::vector<uint8_t> whole = lossy_tile(false);
    const std::vector<uint8_t> cut = tvkit::encode_jpeg({300 - 256, 300 - 256, 3, tvkit::kJpegBaseline, 0, false});
    const std::vector<uint8_t> right = tvkit::encode_jpeg({300 - 256, 256, 3, tvkit::kJpegBaseline, 0, false});
    const std::vector<uint8_t> below = tvkit::encode_jpeg({256, 300 - 256, 3, tvkit::kJpegBaseline, 0, false});
    const Reading w = read_as_step1(tvkit::write_lossy_dng(dir_, "whole.dng", {300, 300, 256, {whole, whole, whole, whole}, 0}));
    EXPECT_EQ(w.decoded, 1);
    EXPECT_EQ(w.image.width, 300);
    const Reading c =
        read_as_step1(tvkit::write_lossy_dng(dir_, "cut.dng", {300, 300, 256, {whole, right, below, cut}, 0}));
    EXPECT_EQ(c.decoded, 1);
    EXPECT_EQ(c.image.width, 300);
}

// An opcode list that asks for a correction we do not apply (an opcode not
// marked optional other than a MapPolynomial, or a MapPolynomial of other
// than whole planes over the whole image) is refused at its description,
// for that reason: not as damaged, nor developed without it or from curves
// no one filled.
struct UnappliedListCase {
    const char* name;
    std::vector<uint8_t> (*list)();
};

void PrintTo(const UnappliedListCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> map_table_list()
{
    std::vector<uint8_t> b;
    put_be32(b, 1);
    for (uint32_t v : {7u, 0x01030000u, 0u, 4u * 9 + 2 * 256}) // MapTable
        put_be32(b, v);
    for (uint32_t v : {0u, 0u, 512u, 512u, 0u, 3u, 1u, 1u, 256u}) // area, plane, planes, pitches, entries
        put_be32(b, v);
    for (uint32_t i = 0; i < 256; ++i) {
        b.push_back(uint8_t(i));
        b.push_back(uint8_t(i));
    }
    return b;
}

std::vector<uint8_t> two_planes_mapped()
{
    std::vector<uint8_t> b;
    put_be32(b, 2);
    put_map_polynomial(b, 512, 512, 0, 1);
    put_map_polynomial(b, 512, 512, 1, 1);
    return b;
}

std::vector<uint8_t> map_of_part()
{
    std::vector<uint8_t> b;
    put_be32(b, 1);
    put_map_polynomial(b, 256, 512, 0, 3);
    return b;
}

// A warp not marked optional before the three maps of an honest list.
std::vector<uint8_t> required_warp()
{
    std::vector<uint8_t> b;
    put_be32(b, 4);
    put_warp_rectilinear(b, false);
    const std::vector<uint8_t> maps = map_polynomial_opcodes(512, 512);
    b.insert(b.end(), maps.begin() + 4, maps.end());
    return b;
}

class LossyDngListUnapplied : public RawRoute, public ::testing::WithParamInterface<UnappliedListCase> {};

TEST_P(LossyDngListUnapplied, IsRefusedAsACorrectionNotApplied)
{
    const UnappliedListCase& c = GetParam();
    const std::vector<uint8_t> tile = lossy_tile(false);
    tvkit::LossyDng dng{512, 512, 256, {tile, tile, tile, tile}, 0, false, c.list(), {}};
    for (const char* name : {"list.dng", "list.nef"}) {
        const Reading r = read_as_step1(tvkit::write_lossy_dng(dir_, name, dng));
        EXPECT_EQ(r.described, kRawCorrectionNotApplied) << name;
        EXPECT_EQ(r.refusal, PhotoRefusal::RawCorrectionNotApplied) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LossyDngListUnapplied,
                         ::testing::Values(UnappliedListCase{"map_table", map_table_list},
                                           UnappliedListCase{"required_warp", required_warp},
                                           UnappliedListCase{"two_planes_of_three", two_planes_mapped},
                                           UnappliedListCase{"part_of_the_image", map_of_part}),
                         [](const auto& c) { return std::string(c.param.name); });

// Lossy DNGs thinner than LibRaw identifies (22 pixels a side) are
// described with their own size, so that Step 1's rule on a photo's
// smallest side speaks for them, not a refusal as no RAW file at all; their
// development is refused as too small for the RAW decoder.
struct TinyCase {
    const char* name;
    uint32_t width, height;
};

void PrintTo(const TinyCase& c, std::ostream* os) { *os << c.name; }

class TinyLossyDng : public RawRoute, public ::testing::WithParamInterface<TinyCase> {};

TEST_P(TinyLossyDng, IsDescribedWithItsSize)
{
    const TinyCase& c = GetParam();
    for (const char* name : {"tiny.dng", "tiny.cr2"}) {
        const std::string path = tvkit::write_lossy_dng_of_size(dir_, name, c.width, c.height);
        PhotoDescription d;
        ASSERT_EQ(describe_photo(path, PhotoFormat::Raw, &d), 1) << name;
        EXPECT_EQ(d.width, int32_t(c.width)) << name;
        EXPECT_EQ(d.height, int32_t(c.height)) << name;
        PhotoImage image;
        const int decoded = decode_photo(path, d, PhotoPurpose::Preview, photo_shown_orientation(d), &image);
        EXPECT_EQ(decoded, kRawTooSmallToDevelop) << name;
        EXPECT_TRUE(image.pixels.empty()) << name;
        EXPECT_EQ(photo_refusal(path, PhotoFormat::Raw, decoded), PhotoRefusal::RawTooSmall) << name;
    }
}

// The RAW decoder's floor is LibRaw's own: a lossy DNG with a side of 10 to
// 21 pixels, across or down (the other 22), is described and then refused
// as too small; one of 22 x 22 LibRaw identifies and develops.
TEST_F(RawRoute, ALossyDngsSidesBelowTheRawDecodersFloorAreTooSmall)
{
    const auto develop = [&](uint32_t width, uint32_t height) {
        const std::string path = tvkit::write_lossy_dng_of_size(dir_, "side.dng", width, height);
        PhotoDescription d;
        const int described = describe_photo(path, PhotoFormat::Raw, &d);
        EXPECT_EQ(described, 1);
        EXPECT_EQ(d.width, int32_t(width));
        EXPECT_EQ(d.height, int32_t(height));
        PhotoImage image;
        return described == 1 ? decode_photo(path, d, PhotoPurpose::Preview, photo_shown_orientation(d), &image)
                              : described;
    };
    for (uint32_t side = 10; side < 22; ++side) {
        SCOPED_TRACE(side);
        EXPECT_EQ(develop(side, 22), kRawTooSmallToDevelop);
        EXPECT_EQ(develop(22, side), kRawTooSmallToDevelop);
    }
    EXPECT_EQ(develop(22, 22), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, TinyLossyDng,
                         ::testing::Values(TinyCase{"one_by_one", 1, 1}, TinyCase{"three_by_five", 3, 5},
                                           TinyCase{"wide_and_low", 4097, 3}, TinyCase{"just_below", 21, 400}),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace

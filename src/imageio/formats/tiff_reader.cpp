/*
 * Reads classic TIFF files directly: the facts in their directories, the ICC profile, strip
 * offsets, raw rows, and float samples turned into RGBE rows with luminance statistics. The
 * directory readers share one path: read_header settles the byte order and file size, then
 * walk_ifds hands each entry to a visitor that picks out its tags. read_tiff_info comes first in
 * practice, since the fields it fills are what the pixel readers take as arguments, with 0
 * standing for a tag that was not found. Nothing is kept between calls: a function given a path
 * opens the file itself, and results travel through arguments. The last function turns photo
 * metadata into an Exif record and touches no file.
 */
#include "imageio/formats/tiff_reader.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/metadata/exif_fields.h"
#include "imageio/formats/file_util.h"
#include "imageio/kernels/rgbe_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

namespace tv {

namespace {

using fileio::FilePtr;
using fileio::file_size;
using fileio::load_u16;
using fileio::load_u32;
using fileio::read_u16;
using fileio::read_u32;
using fileio::seek_to;

// No real TIFF has more than a handful of IFDs (image, thumbnail, a few
// pages); the limit only stops hostile chains that never repeat an offset.
constexpr int kMaxIfds = 4096;
// One budget of 1048576 entries for a whole walk, not for each directory: 4096 directories of
// 65535 entries would otherwise allow some 268 million visits.
constexpr int64_t kMaxEntries = int64_t{1} << 20;

constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagOrientation = 274;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagRowsPerStrip = 278;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagPlanarConfig = 284;
constexpr uint16_t kTagSampleFormat = 339;
constexpr uint16_t kTagIccProfile = 34675;

// Byte size of one value of each TIFF field type 0..13; other types count as 1.
int type_size(uint16_t type)
{
    static constexpr int kSizes[14] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 8};
    return type < 14 ? kSizes[type] : 1;
}

// One 12-byte directory entry. The last four bytes are kept twice: raw in field, still in the
// file's byte order, and decoded in value, which is either the value itself or the file offset
// where the values lie.
struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    unsigned char field[4];
    uint32_t value; // SHORT with count <= 2: the first short; otherwise the whole field
    // The values fit in the field itself (TIFF keeps them inline then).
    bool inline_values() const
    {
        // Two SHORTs (4 bytes) are inline, three (6 bytes) are not. The product is taken in 64
        // bits because a count of 0x80000000 SHORTs would wrap to 0 in 32 bits and pass as inline.
        return static_cast<uint64_t>(count) * static_cast<uint64_t>(type_size(type)) <= 4;
    }
};

// What the rest of a read needs from the start of the file: the byte-order mark, passed on to
// every multi-byte load, and the file size that offsets are checked against.
struct TiffHeader {
    int order = 0;
    int64_t size = 0;
};

// Reads the byte-order mark and version. 0 on success, else the negative code
// read_tiff_info gives (-2 bad mark, -3 bad version).
int read_header(FILE* f, TiffHeader* h)
{
    h->size = file_size(f);
    if (h->size < 0)
        return -3;
    unsigned char mark[2];
    if (std::fread(mark, 1, 2, f) != 2)
        return -2;
    // The mark is two equal letters, II (0x4949) or MM (0x4D4D), so it can be put together before
    // the byte order is known.
    const int order = (mark[0] << 8) | mark[1];
    if (order != kTiffLittleEndian && order != kTiffBigEndian)
        return -2;
    h->order = order;
    uint16_t version = 0;
    // The version is read in the order just found, so a mark that contradicts the rest of the
    // header fails here. BigTIFF, whose version is 43, is refused as well.
    if (!read_u16(f, order, &version) || version != 42)
        return -3;
    return 0;
}

// Walks the IFD chain from the header, calling visit(entry) for every entry
// whose value can be used as a file position; visit returns false to stop.
// Ends quietly at an offset of 0, at an offset already visited, after
// kMaxIfds directories, or where the file ends.
template <class Visit>
void walk_ifds(FILE* f, const TiffHeader& h, Visit visit)
{
    // Offsets of the directories already entered. A chain that links back to one of them ends
    // there instead of looping.
    std::unordered_set<uint32_t> visited;
    int64_t budget = kMaxEntries;
    std::vector<unsigned char> block;
    // The header keeps the first directory's offset at byte 4; later rounds point this at the four
    // bytes that follow a directory's entries.
    int64_t link = 4; // where the next IFD's offset is stored
    for (int n = 0; n < kMaxIfds; ++n) {
        uint32_t ifd = 0;
        // Each round seeks to an absolute position, because visit may have moved the file while
        // reading a value stored elsewhere.
        if (!seek_to(f, link) || !read_u32(f, h.order, &ifd))
            return;
        if (ifd == 0 || static_cast<int64_t>(ifd) >= h.size || !visited.insert(ifd).second)
            return;
        uint16_t count = 0;
        if (!seek_to(f, ifd) || !read_u16(f, h.order, &count))
            return;
        // The entries are read in one piece; a directory cut by the end of
        // the file keeps the entries that are whole.
        const int64_t room = (h.size - static_cast<int64_t>(ifd) - 2) / 12;
        // For a directory at 100 in a file of 200 bytes, (200 - 100 - 2) / 12 leaves room for 8
        // entries, so a declared count of 20 is cut to 8 and the buffer never grows beyond what
        // the file holds.
        const int64_t whole = std::min<int64_t>(count, std::max<int64_t>(room, 0));
        block.resize(static_cast<size_t>(whole) * 12);
        if (whole > 0 && std::fread(block.data(), 1, block.size(), f) != block.size())
            return;
        for (int64_t i = 0; i < whole; ++i) {
            // Directories that overlap each other could otherwise make a
            // small file cost billions of entry visits.
            if (--budget < 0)
                return;
            // An entry is laid out as tag (2 bytes), type (2), count (4) and value field (4).
            const unsigned char* raw = block.data() + 12 * i;
            TiffEntry e{};
            e.tag = load_u16(raw, h.order);
            e.type = load_u16(raw + 2, h.order);
            e.count = load_u32(raw + 4, h.order);
            std::memcpy(e.field, raw + 8, 4);
            // A SHORT sits in the first two bytes of the field in either byte order. In a
            // big-endian file the value 3 is stored as 00 03 00 00, which read as 32 bits would
            // give 196608.
            e.value = (e.type == 3 && e.count <= 2) ? load_u16(e.field, h.order)
                                                    : load_u32(e.field, h.order);
            // A value that is no valid file position (negative as a signed
            // offset) is skipped, as the value doubles as an offset below.
            if (e.value > 0x7FFFFFFFu)
                continue;
            if (!visit(e))
                return;
        }
        if (whole < count)
            return; // the file ends inside this directory
        // The link follows the two count bytes and all the declared entries: a directory at 8 with
        // 10 entries has it at 8 + 2 + 120 = 130.
        link = static_cast<int64_t>(ifd) + 2 + 12 * static_cast<int64_t>(count);
    }
}

// The first 16-bit value of an entry: inline when the values fit the field,
// else at the offset the field holds. False when it cannot be read.
bool first_short(FILE* f, const TiffHeader& h, const TiffEntry& e, uint32_t* out)
{
    // Works from the raw field because value holds all four bytes for a BYTE entry, where the
    // first byte alone is wanted.
    if (e.inline_values()) {
        *out = e.type == 3 ? load_u16(e.field, h.order)
                           : (e.type == 4 ? load_u32(e.field, h.order) : e.field[0]);
        return true;
    }
    // Three SHORTs, such as 8, 8, 8 bits for an RGB image, take 6 bytes and so lie at the offset.
    // The first one stands for all samples.
    uint16_t v = 0;
    if (!seek_to(f, e.value) || !read_u16(f, h.order, &v))
        return false;
    *out = v;
    return true;
}

// The profile's bytes must lie inside the file: the workflow allocates a
// buffer of the announced length.
bool icc_entry_usable(const TiffHeader& h, const TiffEntry& e)
{
    // The length is handed on as a signed 32-bit number, so a larger count could not be
    // represented.
    if (e.count == 0 || e.count > 0x7FFFFFFFu)
        return false;
    if (e.inline_values())
        return true;
    // Count is taken as a number of bytes. The sum is made in 64 bits, since two values near 2^31
    // would overflow a 32-bit one.
    return static_cast<int64_t>(e.value) + static_cast<int64_t>(e.count) <= h.size;
}

// Fills a slot once. As 0 means not set, the first non-zero value along the chain wins: the first
// directory takes precedence over thumbnails and later pages, yet a later directory can still
// supply a tag that the earlier ones lack. A value that does not fit int32_t is dropped and leaves
// the slot open.
void keep_first(int32_t* word, int64_t value)
{
    if (*word == 0 && value != 0 && value <= 0x7FFFFFFF)
        *word = static_cast<int32_t>(value);
}

} // namespace

// Gathers the tags of the whole directory chain into info. Fields that are already non-zero on
// entry are kept, so the caller should pass a cleared structure to get the values of this file.
int read_tiff_info(const char* path, ImageDims* info)
{
    if (path == nullptr || info == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    TiffHeader h;
    if (const int rc = read_header(f.get(), &h); rc != 0)
        return rc;
    ImageDims& d = *info;
    walk_ifds(f.get(), h, [&](const TiffEntry& e) {
        switch (e.tag) {
        case kTagImageWidth: keep_first(&d.width, e.value); break;
        case kTagImageLength: keep_first(&d.height, e.value); break;
        case kTagSamplesPerPixel: keep_first(&d.samplesPerPixel, e.value); break;
        // With a single LONG this is the offset of the strip itself; with several it is the offset
        // of the array listing them. read_tiff_long_array tells the two apart by the count it is
        // given.
        case kTagStripOffsets: keep_first(&d.tiff.stripOffsets, e.value); break;
        case kTagRowsPerStrip: keep_first(&d.tiff.rowsPerStrip, e.value); break;
        case kTagStripByteCounts: keep_first(&d.tiff.stripByteCounts, e.value); break;
        case kTagPlanarConfig: keep_first(&d.tiff.planarConfig, e.value); break;
        case kTagOrientation: keep_first(&d.orientation, e.value); break;
        case kTagCompression: keep_first(&d.tiff.compression, e.value); break;
        case kTagIccProfile:
            if (icc_entry_usable(h, e))
                keep_first(&d.iccLength, e.count);
            break;
        case kTagBitsPerSample:
        case kTagSampleFormat: {
            int32_t* slot = e.tag == kTagBitsPerSample ? &d.bitsIn : &d.tiff.sampleFormat;
            uint32_t v = 0;
            // Testing the slot first spares a seek and a read for every later directory once the
            // value is known.
            if (*slot == 0 && first_short(f.get(), h, e, &v))
                keep_first(slot, v);
            break;
        }
        case kTagXResolution: {
            uint32_t num = 0;
            uint32_t den = 0;
            // A RATIONAL takes 8 bytes and cannot be inline, so value is the offset of the
            // numerator, with the denominator right behind it. A zero denominator leaves the
            // resolution unset.
            if (d.resolution == 0 && seek_to(f.get(), e.value) && read_u32(f.get(), h.order, &num) &&
                read_u32(f.get(), h.order, &den) && den > 0) {
                const float q = static_cast<float>(num) / static_cast<float>(den);
                // The quotient is cut to a whole number: 3000000 / 10000 gives 300, while 1 / 2
                // gives 0, which keep_first ignores.
                if (q < 2147483648.0f)
                    keep_first(&d.resolution, static_cast<int64_t>(q));
            }
            break;
        }
        default: break;
        }
        return true;
    });
    // These are the byte-order codes read_tiff_rows expects, 1 for big-endian and 2 for
    // little-endian. They are returned even when the walk found no tag, so the caller has to check
    // the fields it needs.
    return h.order == kTiffBigEndian ? 1 : 2;
}

// Copies the first usable profile into buffer and returns its length, or 0 when there is none. It
// applies the same test as read_tiff_info, so a buffer of the iccLength found there, starting from
// a cleared structure, is large enough.
int read_tiff_icc_profile(const char* path, unsigned char* buffer, size_t capacity)
{
    if (path == nullptr || buffer == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    TiffHeader h;
    // A file without a TIFF mark is reported as having no profile rather than as an error; the
    // other header failures pass through.
    if (const int rc = read_header(f.get(), &h); rc != 0)
        return rc == -2 ? 0 : rc;
    bool found = false;
    TiffEntry icc{};
    walk_ifds(f.get(), h, [&](const TiffEntry& e) {
        if (e.tag != kTagIccProfile || !icc_entry_usable(h, e))
            return true;
        icc = e;
        found = true;
        // Returning false ends the walk, so a profile in a later directory cannot replace this
        // one.
        return false;
    });
    if (!found)
        return 0;
    // Checked before anything is copied, so a buffer that is too small is left untouched.
    if (icc.count > capacity)
        return -1;
    if (icc.inline_values()) {
        std::memcpy(buffer, icc.field, icc.count);
        return static_cast<int>(icc.count);
    }
    if (!seek_to(f.get(), icc.value) || std::fread(buffer, 1, icc.count, f.get()) != icc.count)
        return -3;
    return static_cast<int>(icc.count);
}

int read_tiff_long_array(const char* path, int32_t count, int32_t offset, int32_t* out,
                         int byteOrder)
{
    if (out == nullptr)
        return -1;
    // TIFF stores a lone LONG in the entry itself, so offset already is the value and no file is
    // opened. A count of 0 or less ends here too, so out needs room for one element in every case.
    if (count <= 1) {
        out[0] = offset;
        return 1;
    }
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        std::fprintf(stderr, "can't open %s\n", path ? path : "(null)");
        return -1;
    }
    const int64_t size = file_size(f.get());
    // The whole array must lie in the file before any of it is read: 10 values at offset 1000 need
    // at least 1040 bytes.
    if (offset < 0 || size < 0 || static_cast<int64_t>(offset) + 4 * static_cast<int64_t>(count) > size)
        return -3;
    if (!seek_to(f.get(), offset))
        return -3;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        if (!read_u32(f.get(), byteOrder, &v))
            return -3;
        // An offset of 2 GB or more turns negative here. The pixel readers cast it back through
        // uint32_t, which restores it.
        out[i] = static_cast<int32_t>(v);
    }
    return count;
}

// Reads up to rowCount rows of uncompressed 8-bit or 16-bit samples, packed one after another into
// out, starting at row bandIndex * bandHeight. Returns the number of rows read; other depths give
// 0. stripOffsets must have an entry for the strip of every row asked for.
int read_tiff_rows(const char* path, int32_t bandIndex, int32_t bandHeight, int32_t width,
                   int32_t rowCount, int32_t spp, int32_t bitsPerSample, int32_t rowsPerStrip,
                   int32_t imageHeight, const int32_t* stripOffsets, int byteOrder, void* out)
{
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f || rowsPerStrip <= 0) {
        std::fprintf(stderr, "can't open %s\n", path ? path : "(null)");
        return -1;
    }
    if (stripOffsets == nullptr || out == nullptr || bandIndex < 0 || bandHeight < 0 ||
        width <= 0 || spp <= 0 || rowCount < 0 || imageHeight <= 0)
        return -1;
    if (bitsPerSample != 8 && bitsPerSample != 16)
        return 0;
    if (bitsPerSample == 16 && byteOrder != 1 && byteOrder != 2)
        return 0;
    const auto rowBytes = checked_size_product({width, spp, bitsPerSample / 8});
    if (!rowBytes || *rowBytes > 0x7FFFFFFF)
        return -1;
    const int64_t first = static_cast<int64_t>(bandIndex) * bandHeight;
    // The request is cut at the bottom of the image. Band 2 of height 100 with 120 rows asked
    // starts at row 200; in an image of 250 rows it ends at 250, so 50 rows are read. A band that
    // starts below the image reads none.
    const int64_t end = std::min<int64_t>(first + rowCount, imageHeight);
    auto* dst = static_cast<unsigned char*>(out);
    int read = 0;
    for (int64_t y = first; y < end; ++y) {
        const int64_t strip = y / rowsPerStrip;
        const int64_t within = y % rowsPerStrip;
        // With 16 rows per strip, row 37 is row 5 of strip 2. The cast through uint32_t recovers
        // offsets of 2 GB and more from their signed storage.
        const int64_t pos = static_cast<int64_t>(static_cast<uint32_t>(stripOffsets[strip])) +
                            within * static_cast<int64_t>(*rowBytes);
        if (!seek_to(f.get(), pos) || std::fread(dst, 1, *rowBytes, f.get()) != *rowBytes) {
            std::fprintf(stderr, "fread failed for row: %d\n", static_cast<int>(y));
            return static_cast<int>(1 - (within + 1));
        }
        if (bitsPerSample == 16) {
            const bool fileBig = byteOrder == 1;
            const bool machineBig = std::endian::native == std::endian::big;
            // Samples leave in the machine's own order. The bytes 12 34 of a big-endian file
            // become 34 12 on a little-endian machine; when the orders agree, the row is used as
            // read.
            if (fileBig != machineBig)
                for (size_t i = 0; i + 1 < *rowBytes; i += 2)
                    std::swap(dst[i], dst[i + 1]);
        }
        dst += *rowBytes;
        ++read;
    }
    return read;
}

// Takes the bytes most significant first, whatever the machine's order. 3F 80 00 00 is 1.0 in IEEE
// terms and comes back as 0.5; infinities and NaN come back as 0.
float decode_be_float32(const unsigned char bytes[4])
{
    const uint32_t bits = (static_cast<uint32_t>(bytes[0]) << 24) |
                          (static_cast<uint32_t>(bytes[1]) << 16) |
                          (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    const float v = std::bit_cast<float>(bits);
    if (!std::isfinite(v))
        return 0.0f;
    // The engine has always read these samples at half their IEEE value (an
    // exponent bias of 128); HDR data made from them relies on that scale.
    return v * 0.5f;
}

float read_tiff_float32(int byteOrder, FILE* f)
{
    unsigned char b[4];
    // A short read gives 0, which the caller cannot tell from a stored zero.
    if (f == nullptr || std::fread(b, 1, 4, f) != 4)
        return 0.0f;
    // Little-endian bytes are reversed into the order the decoder expects: 00 00 80 3F becomes 3F
    // 80 00 00.
    if (byteOrder == kTiffLittleEndian) {
        std::swap(b[0], b[3]);
        std::swap(b[1], b[2]);
    }
    return decode_be_float32(b);
}

// Expands an IEEE half: 1 sign bit, 5 exponent bits with a bias of 15, 10 mantissa bits. For
// normal values the hidden bit makes the mantissa 1024 + m, and the 25 is the bias plus those 10
// bits: 0x3E00 has exponent 15 and m 512, so 1536 * 2^-10 = 1.5. Unlike the 32-bit decoder, it
// does not halve the value.
float half_to_float(uint16_t h)
{
    const bool negative = (h & 0x8000u) != 0;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float v = 0.0f;
    if (exponent == 0)
        v = std::ldexp(static_cast<float>(mantissa), -24); // zero or subnormal
    else if (exponent == 31)
        v = mantissa != 0 ? std::numeric_limits<float>::quiet_NaN()
                          : std::numeric_limits<float>::infinity();
    else
        v = std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
    // The sign is applied last, so it also reaches zero and infinity.
    return negative ? -v : v;
}

float read_half_float(FILE* f, int byteOrder)
{
    unsigned char b[2];
    if (f == nullptr || std::fread(b, 1, 2, f) != 2)
        return 0.0f;
    // Infinities and NaN are passed on as they are; a caller that cannot take them must filter
    // them.
    return half_to_float(load_u16(b, byteOrder));
}

namespace {

// Running luminance statistics of the float converters.
struct LumStats {
    // Has no default, as each converter sets its own ceiling. If no pixel is brighter than 0 the
    // ceiling stays and is written times 256: 1e11 gives 2.56e13 and 1e8 gives 2.56e10, the same
    // minimum each converter reports for an empty image.
    float lo;
    float hi = 0.0f;
    double sum = 0.0;
    int64_t count = 0;
    void add(float r, float g, float b)
    {
        // The weights add up to 1, so a grey pixel keeps its value as its luminance.
        const auto lum = static_cast<float>(0.3 * r + 0.6 * g + 0.1 * b);
        if (lum > hi)
            hi = lum;
        // Black pixels are left out of the minimum but still count in the mean. Luminances 0, 2
        // and 4 give a minimum of 2, a maximum of 4 and a mean of 2, written as 512, 1024 and 512.
        if (lum > 0.0f && lum < lo)
            lo = lum;
        sum += lum;
        ++count;
    }
    void write(float* minLum, float* maxLum, float* meanLum) const
    {
        *minLum = lo * 256.0f;
        *maxLum = hi * 256.0f;
        *meanLum = count > 0 ? static_cast<float>(sum / static_cast<double>(count) * 256.0) : 0.0f;
    }
};

float sane(float v)
{
    // NaN fails the comparison with 0, as negative values do; isfinite is there to stop positive
    // infinity.
    return (v >= 0.0f && std::isfinite(v)) ? v : 0.0f;
}

// Encodes one pixel (negative and non-finite samples as 0) into the planar
// RGBE row and counts it in the statistics: the one step both float
// converters share.
void store_pixel(LumStats& stats, unsigned char* dstRow, int32_t width, int32_t x, float r, float g, float b)
{
    r = sane(r);
    g = sane(g);
    b = sane(b);
    // Counted after the samples are cleaned, since a single NaN would turn the sum, and with it
    // the mean, into NaN.
    stats.add(r, g, b);
    rgbe_store_planar(dstRow, width, x, rgbe_encode_split(r, g, b));
}

} // namespace

// Converts an uncompressed, interleaved float TIFF of 16 or 32 bits into out, which must hold 4 *
// width * height bytes. info carries the layout, as read_tiff_info fills it. Returns 1 when done,
// 0 for an empty image or a file without a TIFF mark, and a negative code otherwise. The
// statistics of the pixels are written after the last row, so a failed read does not deliver
// partial ones.
int read_float_tiff_to_rgbe(const char* path, const ImageDims* info, float* minLum,
                            float* maxLum, float* meanLum, unsigned char* out)
{
    if (path == nullptr || info == nullptr || minLum == nullptr || maxLum == nullptr ||
        meanLum == nullptr || out == nullptr)
        return -1;
    const ImageDims& d = *info;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    TiffHeader h;
    const int rc = read_header(f.get(), &h);
    const int32_t width = d.width;
    const int32_t height = d.height;
    if (rc == -2 || width <= 0 || height <= 0) {
        *minLum = 2.56e13f;
        *maxLum = 0.0f;
        return 0;
    }
    if (rc != 0)
        return rc;
    const int32_t bits = d.bitsIn;
    const int32_t spp = d.samplesPerPixel == 0 ? 1 : d.samplesPerPixel;
    // A 0 in compression, planar configuration or sample format means the tag was absent and is
    // accepted beside the one value supported: 1, 1 and 3 (IEEE float).
    if ((bits != 16 && bits != 32) || spp < 1 || spp > 4 || d.tiff.compression > 1 ||
        d.tiff.planarConfig > 1 || (d.tiff.sampleFormat != 0 && d.tiff.sampleFormat != 3))
        return -2;
    const int bytesPerSample = bits / 8;
    const auto rowBytes = checked_size_product({width, spp, bytesPerSample});
    if (!rowBytes)
        return -3;

    // Where each row starts: one strip at the strip offset, or strips of the
    // rows per strip at the offsets listed there.
    const int32_t rps = d.tiff.rowsPerStrip;
    std::vector<int64_t> stripStart;
    int64_t stripRows = height;
    try {
        if (rps > 0 && rps < height) {
            stripRows = rps;
            // Rounds up so that a partial last strip counts: 100 rows at 32 per strip make 4
            // strips.
            const int64_t strips = (static_cast<int64_t>(height) + rps - 1) / rps;
            // Comes before the offsets are allocated, so the number of strips is bounded by what
            // the file can list. There are at least two strips in this branch, so the offset does
            // point at an array.
            if (static_cast<int64_t>(d.tiff.stripOffsets) + 4 * strips > h.size)
                return -3;
            std::vector<int32_t> offsets(static_cast<size_t>(strips));
            if (read_tiff_long_array(path, static_cast<int32_t>(strips), d.tiff.stripOffsets,
                                     offsets.data(), h.order) != strips)
                return -3;
            for (int32_t o : offsets)
                stripStart.push_back(static_cast<int64_t>(static_cast<uint32_t>(o)));
        } else {
            // With a single strip, the tag's value is the position of the pixels.
            stripStart.push_back(static_cast<int64_t>(static_cast<uint32_t>(d.tiff.stripOffsets)));
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (size_t s = 0; s < stripStart.size(); ++s) {
        // The last strip may be shorter: with 100 rows in strips of 32, strip 3 has 100 - 96 = 4.
        // Every strip is checked against the file size before the first pixel is written, so a
        // truncated file is refused with out untouched.
        const int64_t rowsHere = std::min<int64_t>(stripRows, height - static_cast<int64_t>(s) * stripRows);
        if (stripStart[s] + rowsHere * static_cast<int64_t>(*rowBytes) > h.size)
            return -3;
    }

    std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[*rowBytes]);
    if (!row)
        return -4;
    // The last of 2 or 4 samples is treated as an extra channel and dropped, leaving 1 or 3
    // colours.
    const int colours = (spp == 2 || spp == 4) ? spp - 1 : spp;
    const int ir = 0;
    // One colour gives indices 0, 0, 0, so grey fills all three channels; three give 0, 1, 2.
    const int ig = (colours - 1) / 2;
    const int ib = colours - 1;
    LumStats stats{1e11f};
    const int order = h.order;
    for (int64_t y = 0; y < height; ++y) {
        const int64_t s = y / stripRows;
        const int64_t pos = stripStart[static_cast<size_t>(s)] +
                            (y % stripRows) * static_cast<int64_t>(*rowBytes);
        if (!seek_to(f.get(), pos) || std::fread(row.get(), 1, *rowBytes, f.get()) != *rowBytes)
            return -3;
        unsigned char* dstRow = out + static_cast<size_t>(y) * 4 * static_cast<size_t>(width);
        for (int32_t x = 0; x < width; ++x) {
            // The step covers all spp samples, so a dropped channel is skipped here.
            const unsigned char* px = row.get() + static_cast<size_t>(x) * spp * bytesPerSample;
            float c[4] = {0, 0, 0, 0};
            for (int i = 0; i < colours; ++i) {
                const unsigned char* sp = px + i * bytesPerSample;
                if (bits == 16) {
                    c[i] = half_to_float(load_u16(sp, order));
                } else {
                    // The swap works on a copy, the same reversal read_tiff_float32 makes. 32-bit
                    // samples are thus halved, while 16-bit ones keep their full value.
                    unsigned char be[4] = {sp[0], sp[1], sp[2], sp[3]};
                    if (order == kTiffLittleEndian) {
                        std::swap(be[0], be[3]);
                        std::swap(be[1], be[2]);
                    }
                    c[i] = decode_be_float32(be);
                }
            }
            store_pixel(stats, dstRow, width, x, c[ir], c[ig], c[ib]);
        }
    }
    stats.write(minLum, maxLum, meanLum);
    return 1;
}

// Does the same conversion for floats already in memory, packed row after row with spp samples per
// pixel and used at full scale. Returns the height on success.
int float_pixels_to_rgbe_rows(int32_t width, int32_t height, int32_t spp, float* minLum,
                              float* maxLum, float* meanLum, const float* pixels,
                              unsigned char* out)
{
    if (minLum == nullptr || maxLum == nullptr || meanLum == nullptr)
        return -1;
    // Tested before the buffers, so an empty image gives 0 even when pixels or out is null.
    if (width <= 0 || height <= 0) {
        *minLum = 2.56e10f;
        *maxLum = 0.0f;
        return 0;
    }
    if (spp < 1 || spp > 4 || pixels == nullptr || out == nullptr)
        return -1;
    const int ir = 0;
    // With one or two samples the first serves as grey for all three channels; a fourth sample is
    // ignored.
    const int ig = spp >= 3 ? 1 : 0;
    const int ib = spp >= 3 ? 2 : 0;
    LumStats stats{1e8f};
    for (int64_t y = 0; y < height; ++y) {
        unsigned char* dstRow = out + static_cast<size_t>(y) * 4 * static_cast<size_t>(width);
        const float* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(width) * spp;
        for (int32_t x = 0; x < width; ++x) {
            const float* px = src + static_cast<size_t>(x) * spp;
            store_pixel(stats, dstRow, width, x, px[ir], px[ig], px[ib]);
        }
    }
    stats.write(minLum, maxLum, meanLum);
    return height;
}

int shooting_record_to_exif_record(const PhotoMetadata* md, ExifRecord* exif)
{
    if (md == nullptr || exif == nullptr)
        return -1;
    int32_t* w = exif->words;
    using exif_fields::float_to_fraction;
    // Each of these values fills two words, a numerator and a denominator, the form in which Exif
    // keeps rationals.
    float_to_fraction(md->exposure_time, &w[ExifRecord::kExposureNum], &w[ExifRecord::kExposureDen]);
    float_to_fraction(md->f_number, &w[ExifRecord::kFNumberNum], &w[ExifRecord::kFNumberDen]);
    float_to_fraction(md->focal_length, &w[ExifRecord::kFocalLengthNum], &w[ExifRecord::kFocalLengthDen]);
    float_to_fraction(md->focal_plane_x_resolution, &w[ExifRecord::kFocalPlaneXResNum],
                      &w[ExifRecord::kFocalPlaneXResDen]);
    exif_fields::copy_shooting_fields(*md, exif);
    return 1;
}

} // namespace tv

#include "imageio/formats/tiff_writer.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/formats/file_util.h"
#include "imageio/formats/saved_image.h"
#include "imageio/metadata/exif_writer.h"
#include "imageio/metadata/method_params.h"
#include "imageio/metadata/photo_metadata.h"
#include "imageio/metadata/xmp_settings.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tv {

// Pixel samples go to the file as they lie in memory while the header says
// "II": that is only right on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the TIFF writer assumes a little-endian host");

namespace {

using fileio::load_le16;
using fileio::load_le32;

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10 };

uint32_t type_size(uint16_t type)
{
    switch (type) {
    case kShort:
        return 2;
    case kLong:
    case 9:
    case 11:
        return 4;
    case kRational:
    case kSRational:
    case 12:
        return 8;
    default:
        return 1;
    }
}

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        b.push_back(uint8_t(v >> s));
}

void set32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// One directory entry. Values of 4 bytes or less sit in the entry; larger
// ones are placed after the directory in the order of `place`, the order the
// file layout gives (which is not the tag order).
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    Bytes data;
    int place = 0;
    // A directory pointer (Exif, GPS): the entry is one LONG holding the
    // position of `data`, a directory whose offsets listed in `relocate`
    // count from the start of `data` and get its position added.
    bool sub_ifd = false;
    std::vector<size_t> relocate;
    uint32_t position = 0; // where `data` lands in the file, once placed
};

Entry make_entry(uint16_t tag, uint16_t type, uint32_t count, Bytes data, int place = 0)
{
    return Entry{tag, type, count, std::move(data), place, false, {}, 0};
}

Bytes shorts(std::initializer_list<uint32_t> v)
{
    Bytes b;
    for (uint32_t x : v)
        put16(b, x);
    return b;
}

Bytes longs(std::initializer_list<uint32_t> v)
{
    Bytes b;
    for (uint32_t x : v)
        put32(b, x);
    return b;
}

// SHORT when the value fits, LONG beyond 65535: a SHORT would silently
// truncate the width, height or rows of a large image.
Entry size_entry(uint16_t tag, uint32_t v)
{
    return v <= 0xFFFF ? make_entry(tag, kShort, 1, shorts({v})) : make_entry(tag, kLong, 1, longs({v}));
}

// The parts of an Exif TIFF block (build_exif_block's layout) that become
// part of the image directory and its data.
struct ExifParts {
    Bytes make, model;
    bool has_make = false, has_model = false;
    Entry exif{0x8769, kLong, 1, {}, 11, true, {}, 0};
    Entry gps{0x8825, kLong, 1, {}, 12, true, {}, 0};
    bool has_exif = false, has_gps = false;
};

// Copies the directory at `offset` of the block with the data its entries
// point to (which follows it), noting the offsets to relocate. False for a
// directory that does not lie inside the block or points outside it.
bool copy_sub_ifd(const uint8_t* block, size_t length, uint32_t offset, Entry& out)
{
    if (offset < 8 || size_t(offset) + 2 > length)
        return false;
    const uint32_t n = load_le16(block + offset);
    const size_t dir_end = size_t(offset) + 2 + 12 * size_t(n) + 4;
    if (n == 0 || dir_end > length)
        return false;
    size_t end = dir_end;
    std::vector<size_t> reloc;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = block + offset + 2 + 12 * i;
        const uint64_t bytes = uint64_t(type_size(load_le16(e + 2))) * load_le32(e + 4);
        if (bytes <= 4)
            continue;
        const uint64_t at = load_le32(e + 8);
        if (at < dir_end || at + bytes > length)
            return false;
        end = std::max<size_t>(end, size_t(at + bytes));
        reloc.push_back(size_t(e + 8 - block) - offset);
    }
    out.data.assign(block + offset, block + end);
    // Make the stored offsets relative to the copy's start.
    for (size_t r : reloc)
        set32(out.data.data() + r, load_le32(out.data.data() + r) - offset);
    out.relocate = std::move(reloc);
    return true;
}

bool split_exif_block(const uint8_t* block, size_t length, ExifParts& parts)
{
    if (length < 8 || block[0] != 'I' || block[1] != 'I' || load_le16(block + 2) != 42)
        return false;
    const uint32_t ifd0 = load_le32(block + 4);
    if (ifd0 < 8 || size_t(ifd0) + 2 > length)
        return false;
    const uint32_t n = load_le16(block + ifd0);
    if (size_t(ifd0) + 2 + 12 * size_t(n) > length)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = block + ifd0 + 2 + 12 * i;
        const uint16_t tag = load_le16(e);
        const uint32_t count = load_le32(e + 4);
        const uint32_t value = load_le32(e + 8);
        if (tag == 0x010F || tag == 0x0110) {
            Bytes text;
            if (count <= 4)
                text.assign(e + 8, e + 8 + count);
            else if (uint64_t(value) + count <= length)
                text.assign(block + value, block + value + count);
            else
                return false;
            (tag == 0x010F ? parts.make : parts.model) = std::move(text);
            (tag == 0x010F ? parts.has_make : parts.has_model) = count > 0;
        } else if (tag == 0x8769) {
            parts.has_exif = copy_sub_ifd(block, length, value, parts.exif);
        } else if (tag == 0x8825) {
            parts.has_gps = copy_sub_ifd(block, length, value, parts.gps);
        }
    }
    return true;
}

// Tags of a whole Exif block's first directory that the image directory never
// takes from it: the ones that describe image data (strips, tiles, sub-images,
// a thumbnail, the YCbCr layout of a compressed image) or a sample layout.
// Tags the writer writes itself are skipped as well, wherever they are.
bool describes_image_data(uint16_t tag)
{
    switch (tag) {
    case 0x00FE: case 0x00FF: case 0x0100: case 0x0101: case 0x0102: case 0x0103: case 0x0106:
    case 0x0111: case 0x0115: case 0x0116: case 0x0117: case 0x011C: case 0x0140: case 0x0142:
    case 0x0143: case 0x0144: case 0x0145: case 0x014A: case 0x0152: case 0x0153: case 0x0201:
    case 0x0202: case 0x0211: case 0x0212: case 0x0213: case 0x0214:
        return true;
    default:
        return false;
    }
}

// The entries of a whole block's first directory, each as its tag, type,
// count and the four bytes of its value field (an offset into the block
// when the value does not fit). False for a block that is not a little-
// endian TIFF structure or whose directory or values lie outside it.
bool whole_block_entries(const uint8_t* block, size_t length, std::vector<Entry>& out, uint32_t* dir_offset,
                         uint32_t* dir_size)
{
    if (length < 8 || block[0] != 'I' || block[1] != 'I' || load_le16(block + 2) != 42)
        return false;
    const uint32_t ifd0 = load_le32(block + 4);
    if (ifd0 < 8 || size_t(ifd0) + 2 > length)
        return false;
    const uint32_t n = load_le16(block + ifd0);
    if (size_t(ifd0) + 2 + 12 * size_t(n) + 4 > length)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = block + ifd0 + 2 + 12 * i;
        const uint16_t type = load_le16(e + 2);
        const uint32_t count = load_le32(e + 4);
        const uint64_t bytes = uint64_t(type_size(type)) * count;
        if (bytes > 4 && uint64_t(load_le32(e + 8)) + bytes > length)
            return false;
        out.push_back(make_entry(load_le16(e), type, count, Bytes(e + 8, e + 12)));
    }
    *dir_offset = ifd0;
    *dir_size = 2 + 12 * n + 4;
    return true;
}

bool plausible_profile(const uint8_t* icc, size_t length, uint32_t samples)
{
    if (!icc || length < 128)
        return false;
    return std::memcmp(icc + 16, samples == 1 ? "GRAY" : "RGB ", 4) == 0;
}

// The text the DNG output names its maker tool by (ASCII, 31 bytes with the
// zero padding, like the floating-point text).
constexpr char kFloatSoftware[] = "Tonalvista Merge To 32-bit HDR";
constexpr char kDngSoftware[] = "Tonalvista Linear DNG Export";

} // namespace

int32_t write_tiff_with_blocks(const uint8_t* pixels, const ImageDims* info, int32_t row_length,
                               const TiffMetadataBlocks& blocks, const char* path)
{
    if (!pixels || !info || !path)
        return -1;
    const int32_t w = info->width, h = info->height, src_spp = info->samplesPerPixel, format = info->bitsOut;
    const bool high_bytes = info->is16to8 == 1;
    const bool dng = info->tiff.linearDng != 0;
    if (w <= 0 || h <= 0 || src_spp < 1 || row_length < 0)
        return -1;
    if (src_spp > 4)
        return -2;
    uint32_t bytes_per_sample = 0;
    switch (format) {
    case 8:
        bytes_per_sample = 1;
        break;
    case 16:
    case 3216:
        bytes_per_sample = 2;
        break;
    case 32:
        bytes_per_sample = 4;
        break;
    default:
        return -2;
    }
    if (high_bytes && format != 8)
        return -2;
    const bool is_float = format == 32 || format == 3216;
    const uint32_t spp = src_spp == 2 ? 1 : src_spp == 4 ? 3 : uint32_t(src_spp);
    const uint32_t bits = bytes_per_sample * 8;
    const size_t src_sample_bytes = high_bytes ? 2 : bytes_per_sample;
    const auto min_row = checked_size_product({w, src_spp});
    if (!min_row || uint64_t(row_length) < *min_row * (high_bytes ? 1 : bytes_per_sample))
        return -1;

    // 32-bit offsets: the whole file, directory and data included, must stay
    // below 4 GiB; refuse rather than write wrapped offsets.
    const auto strip = checked_size_product({w, h, int64_t(spp), int64_t(bytes_per_sample)});
    const size_t metadata_bound = blocks.exif_tiff_length + blocks.iptc_length + blocks.xmp_length +
                                  blocks.icc_length + 4096;
    if (!strip || *strip + metadata_bound >= (uint64_t(1) << 32)) {
        std::fprintf(stderr, "write_tiff - the image is too large for a TIFF with 32-bit offsets\n");
        return -2;
    }
    const uint32_t strip_bytes = uint32_t(*strip);

    std::vector<Entry> entries;
    // A whole block goes first in the file; the pixels follow it.
    std::vector<Entry> foreign;
    uint32_t foreign_dir = 0, foreign_dir_size = 0;
    bool whole = blocks.exif_tiff_whole && blocks.exif_tiff && blocks.exif_tiff_length > 0;
    try {
        if (whole && !whole_block_entries(blocks.exif_tiff, blocks.exif_tiff_length, foreign, &foreign_dir,
                                          &foreign_dir_size)) {
            std::fprintf(stderr, "write_tiff - the Exif block is damaged and was left out\n");
            whole = false;
            foreign.clear();
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const uint32_t lead = whole ? uint32_t(blocks.exif_tiff_length + (blocks.exif_tiff_length & 1)) : 8;
    // TIFF wants the directory and every value offset on a word boundary.
    const uint32_t ifd_offset = lead + strip_bytes + (strip_bytes & 1);

    try {
        ExifParts exif;
        if (!whole && blocks.exif_tiff && blocks.exif_tiff_length > 0 &&
            !split_exif_block(blocks.exif_tiff, blocks.exif_tiff_length, exif))
            std::fprintf(stderr, "write_tiff - the Exif block is damaged and was left out\n");

        if (dng)
            entries.push_back(make_entry(0x00FE, kLong, 1, longs({0})));
        entries.push_back(size_entry(0x0100, uint32_t(w)));
        entries.push_back(size_entry(0x0101, uint32_t(h)));
        if (spp == 1)
            entries.push_back(make_entry(0x0102, kShort, 1, shorts({bits})));
        else
            entries.push_back(make_entry(0x0102, kShort, 3, shorts({bits, bits, bits}), 1));
        entries.push_back(make_entry(0x0103, kShort, 1, shorts({1})));
        entries.push_back(make_entry(0x0106, kShort, 1, shorts({spp == 1 ? 1u : dng ? 34892u : 2u})));
        if (exif.has_make)
            entries.push_back(make_entry(0x010F, kAscii, uint32_t(exif.make.size()), exif.make, 2));
        if (exif.has_model)
            entries.push_back(make_entry(0x0110, kAscii, uint32_t(exif.model.size()), exif.model, 3));
        entries.push_back(make_entry(0x0111, kLong, 1, longs({lead})));
        const int32_t orientation = info->orientation >= 1 && info->orientation <= 8 ? info->orientation : 1;
        entries.push_back(make_entry(0x0112, kShort, 1, shorts({uint32_t(orientation)})));
        entries.push_back(make_entry(0x0115, kShort, 1, shorts({spp})));
        entries.push_back(size_entry(0x0116, uint32_t(h)));
        entries.push_back(make_entry(0x0117, kLong, 1, longs({strip_bytes})));
        // A resolution of 0 or less means none was known; 72 dpi is the TIFF
        // convention then. Large values stay inside the 32-bit numerator.
        const int32_t dpi = info->resolution > 0 ? std::min(info->resolution, 4294967) : 72;
        entries.push_back(make_entry(0x011A, kRational, 1, longs({uint32_t(dpi) * 1000u, 1000}), 4));
        entries.push_back(make_entry(0x011B, kRational, 1, longs({uint32_t(dpi) * 1000u, 1000}), 5));
        entries.push_back(make_entry(0x011C, kShort, 1, shorts({1})));
        entries.push_back(make_entry(0x0128, kShort, 1, shorts({2})));
        if (is_float) {
            const char* text = dng ? kDngSoftware : kFloatSoftware;
            Bytes sw(31, 0);
            std::memcpy(sw.data(), text, std::strlen(text));
            entries.push_back(make_entry(0x0131, kAscii, 31, std::move(sw), 6));
            Bytes formats;
            for (uint32_t i = 0; i < spp; ++i)
                put16(formats, 3);
            entries.push_back(make_entry(0x0153, kShort, spp, std::move(formats), 7));
        }
        if (blocks.xmp && blocks.xmp_length > 0)
            entries.push_back(make_entry(0x02BC, kByte, uint32_t(blocks.xmp_length),
                                         Bytes(blocks.xmp, blocks.xmp + blocks.xmp_length), 9));
        if (blocks.iptc && blocks.iptc_length > 0) {
            Bytes iptc(blocks.iptc, blocks.iptc + blocks.iptc_length);
            iptc.resize((iptc.size() + 3) / 4 * 4, 0);
            const auto count = uint32_t(iptc.size() / 4);
            entries.push_back(make_entry(0x83BB, kLong, count, std::move(iptc), 10));
        }
        if (exif.has_exif)
            entries.push_back(std::move(exif.exif));
        if (blocks.icc && blocks.icc_length > 0) {
            if (plausible_profile(blocks.icc, blocks.icc_length, spp))
                entries.push_back(make_entry(0x8773, kUndefined, uint32_t(blocks.icc_length),
                                             Bytes(blocks.icc, blocks.icc + blocks.icc_length), 8));
            else
                std::fprintf(stderr, "write_tiff - the ICC profile does not fit the image and was left out\n");
        }
        if (exif.has_gps)
            entries.push_back(std::move(exif.gps));
        if (dng) {
            entries.push_back(make_entry(0xC612, kByte, 4, Bytes{1, 4, 0, 0}));
            entries.push_back(make_entry(0xC614, kAscii, 5, Bytes{'J', 'P', 'E', 'G', 0}, 13));
            // Black level 0 as 0/1 for each sample: 0/0 would be no number.
            Bytes black;
            for (uint32_t i = 0; i < spp; ++i) {
                put32(black, 0);
                put32(black, 1);
            }
            entries.push_back(make_entry(0xC61A, kRational, spp, std::move(black), 14));
            // The white level is the largest sample value of integer data
            // (255 for 8-bit samples, not 65535, which would darken them).
            Bytes white;
            for (uint32_t i = 0; i < spp; ++i) {
                if (is_float)
                    put32(white, 32768);
                else
                    put16(white, bits == 8 ? 255 : 65535);
            }
            entries.push_back(make_entry(0xC61D, is_float ? kLong : kShort, spp, std::move(white), 15));
            // XYZ -> linear Adobe RGB (1998), in thousandths.
            const int32_t matrix[9] = {2041, -565, -344, -969, 1875, 41, 13, -118, 1015};
            Bytes cm;
            for (int32_t v : matrix) {
                put32(cm, uint32_t(v));
                put32(cm, 1000);
            }
            entries.push_back(make_entry(0xC621, kSRational, 9, std::move(cm), 16));
            entries.push_back(make_entry(0xC629, kRational, 2, longs({312, 1000, 328, 1000}), 17));
        }
        // Ours first: a tag of the block that the writer wrote itself is not
        // taken again.
        const size_t own = entries.size();
        for (Entry& e : foreign) {
            const auto mine = std::find_if(entries.begin(), entries.begin() + std::ptrdiff_t(own),
                                           [&](const Entry& o) { return o.tag == e.tag; });
            if (!describes_image_data(e.tag) && mine == entries.begin() + std::ptrdiff_t(own))
                entries.push_back(std::move(e));
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    // Place the out-of-line values after the directory, in layout order.
    const uint32_t n = uint32_t(entries.size());
    const uint64_t dir_size = 2 + 12 * uint64_t(n) + 4;
    std::vector<Entry*> placed;
    for (Entry& e : entries)
        if (e.sub_ifd || e.data.size() > 4)
            placed.push_back(&e);
    std::stable_sort(placed.begin(), placed.end(), [](const Entry* a, const Entry* b) { return a->place < b->place; });
    uint64_t pos = ifd_offset + dir_size;
    for (Entry* e : placed) {
        pos += pos & 1;
        e->position = uint32_t(pos);
        pos += e->data.size();
    }
    if (pos >= (uint64_t(1) << 32))
        return -2;

    const size_t block_size = size_t(pos - ifd_offset);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[block_size]());
    if (!block)
        return -1;
    uint8_t* d = block.get();
    d[0] = uint8_t(n);
    d[1] = uint8_t(n >> 8);
    for (uint32_t i = 0; i < n; ++i) {
        Entry& e = entries[i];
        uint8_t* p = d + 2 + 12 * i;
        p[0] = uint8_t(e.tag);
        p[1] = uint8_t(e.tag >> 8);
        p[2] = uint8_t(e.type);
        p[3] = uint8_t(e.type >> 8);
        set32(p + 4, e.count);
        if (e.sub_ifd) {
            set32(p + 8, e.position);
            for (size_t r : e.relocate)
                set32(e.data.data() + r, load_le32(e.data.data() + r) + e.position);
        } else if (e.data.size() <= 4) {
            std::memcpy(p + 8, e.data.data(), e.data.size());
            continue;
        } else {
            set32(p + 8, e.position);
        }
        std::memcpy(d + (e.position - ifd_offset), e.data.data(), e.data.size());
    }
    // Next-directory offset: the four zero bytes after the entries.

    std::unique_ptr<uint8_t[]> row;
    const size_t out_row = size_t(w) * spp * bytes_per_sample;
    const bool direct = !high_bytes && uint32_t(src_spp) == spp;
    if (!direct) {
        row.reset(new (std::nothrow) uint8_t[out_row]);
        if (!row)
            return -4;
    }

    ReplacementFile out;
    if (!out.open(path)) {
        std::fprintf(stderr, "Could not open for writing file:  %s\n", path);
        return -1;
    }
    FILE* f = out.file();
    if (whole) {
        // The block with its header pointing at the image directory and its
        // own first directory blanked: the image directory holds its entries.
        std::vector<uint8_t> head;
        try {
            head.assign(blocks.exif_tiff, blocks.exif_tiff + blocks.exif_tiff_length);
        } catch (const std::bad_alloc&) {
            return -4;
        }
        head.resize(lead, 0);
        set32(head.data() + 4, ifd_offset);
        std::fill_n(head.begin() + foreign_dir, foreign_dir_size, uint8_t(0));
        if (std::fwrite(head.data(), 1, head.size(), f) != head.size())
            return -2;
    } else {
        uint8_t header[8] = {'I', 'I', 42, 0};
        set32(header + 4, ifd_offset);
        if (std::fwrite(header, 1, 8, f) != 8)
            return -2;
    }

    const size_t src_row_bytes = size_t(row_length) * (high_bytes ? 2 : 1);
    const size_t src_pixel = size_t(src_spp) * src_sample_bytes;
    const size_t out_sample = bytes_per_sample;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = pixels + size_t(y) * src_row_bytes;
        const uint8_t* data = src;
        if (!direct) {
            uint8_t* q = row.get();
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* p = src + size_t(x) * src_pixel;
                for (uint32_t s = 0; s < spp; ++s) {
                    if (high_bytes)
                        *q++ = p[2 * s + 1];
                    else
                        for (size_t b = 0; b < out_sample; ++b)
                            *q++ = p[s * out_sample + b];
                }
            }
            data = row.get();
        }
        if (std::fwrite(data, 1, out_row, f) != out_row)
            return -3;
    }
    if (strip_bytes & 1) {
        if (std::fputc(0, f) == EOF)
            return -3;
    }
    if (std::fwrite(d, 1, block_size, f) != block_size)
        return -12;
    if (!out.commit())
        return -12;
    return h;
}

namespace {

// Method codes whose settings packets the application writes and recognises.
bool is_settings_method(int code)
{
    return code == 1 || code == 2 || code == 3 || code == 4 || code == 10 || code == 11 || code == 15;
}

} // namespace

int32_t write_tiff(const uint8_t* pixels, const ImageDims* info, int32_t row_length, const uint8_t* icc,
                   const ExifRecord* exif, const GpsRecord* gps, int32_t iptc_length, const uint8_t* iptc,
                   int32_t method, const MethodParams* params, int32_t xmp_length, const uint8_t* xmp,
                   const char* path)
{
    if (!pixels || !info || !path)
        return -1;
    SavedImageMetadata metadata;
    if (build_saved_image_metadata(SavedFormat::Tiff, info, icc, exif, gps, iptc_length, iptc, method, params,
                                   &metadata) < 0)
        return -1;
    try {
        if (xmp && xmp_length > 0) {
            // The parser wants a zero-terminated text.
            std::string given(reinterpret_cast<const char*>(xmp), size_t(xmp_length));
            if (given.back() != '\0')
                given.push_back('\0');
            MethodParams scratch{};
            char scratch_lens[64];
            const int code = parse_xmp_settings(kParseMethodCode, given.size(), given.data(), scratch_lens,
                                                sizeof scratch_lens, &scratch);
            if (is_settings_method(code) || method <= 0) {
                given.pop_back(); // embedded without its terminating zero
                metadata.xmp = std::move(given);
            }
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return write_tiff_with_blocks(pixels, info, row_length, metadata.tiffBlocks(), path);
}

} // namespace tv

#include "imageio/formats/psd_reader.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/formats/file_util.h"
#include "imageio/kernels/rgbe_codec.h"
#include "imageio/formats/tiff_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace tv {

namespace {

using fileio::FilePtr;
using fileio::file_size;
using fileio::seek_to;

// The format's own limits: PSD 30000 pixels a side, PSB 300000.
constexpr uint32_t kMaxSide = 300000;

constexpr uint16_t kResResolution = 1005;
constexpr uint16_t kResIccProfile = 1039;
constexpr uint16_t kResExif = 1058;

// PSD numbers are big-endian throughout.
bool be16(FILE* f, uint16_t* v) { return fileio::read_u16(f, fileio::kBigEndianMark, v); }
bool be32(FILE* f, uint32_t* v) { return fileio::read_u32(f, fileio::kBigEndianMark, v); }

bool be64(FILE* f, uint64_t* v)
{
    uint32_t hi = 0;
    uint32_t lo = 0;
    if (!be32(f, &hi) || !be32(f, &lo))
        return false;
    *v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
}

struct PsdHeader {
    int64_t size = 0;       // file size
    uint16_t version = 0;
    int64_t resourcesStart = 0;
    int64_t resourcesEnd = 0; // the layer section starts here
};

// Reads the header up to the image resources into info and h.
// 0 on success, else read_psd_info's negative code.
int read_header(FILE* f, ImageDims* info, PsdHeader* h)
{
    h->size = file_size(f);
    if (h->size < 0)
        return -1;
    char sig[4];
    if (std::fread(sig, 1, 4, f) != 4)
        return -1;
    if (std::memcmp(sig, "8BPS", 4) != 0)
        return -2;
    uint16_t channels = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    uint16_t depth = 0;
    uint16_t mode = 0;
    if (!be16(f, &h->version) || !seek_to(f, 12) || !be16(f, &channels))
        return -1;
    if (channels < 3)
        return -3;
    if (!be32(f, &height) || !be32(f, &width) || !be16(f, &depth) || !be16(f, &mode))
        return -1;
    if (mode != 3 || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return -3;
    info->width = static_cast<int32_t>(width);
    info->height = static_cast<int32_t>(height);
    info->bitsIn = depth;
    info->samplesPerPixel = channels;
    uint32_t colourData = 0;
    if (!be32(f, &colourData))
        return -1;
    uint32_t resources = 0;
    if (!seek_to(f, 26 + 4 + static_cast<int64_t>(colourData)) || !be32(f, &resources))
        return -1;
    h->resourcesStart = 26 + 4 + static_cast<int64_t>(colourData) + 4;
    h->resourcesEnd = h->resourcesStart + resources;
    if (h->resourcesEnd > h->size || h->resourcesEnd > 0x7FFFFFFF)
        return -1;
    info->psd.layerSectionOffset = static_cast<int32_t>(h->resourcesEnd);
    return 0;
}

struct PsdResource {
    uint16_t id;
    int64_t dataPos;
    uint32_t size;
};

// Walks the resource blocks; visit returns false to stop. Ends at a block
// that is not "8BIM" or that would run past the section.
template <class Visit>
void walk_resources(FILE* f, const PsdHeader& h, Visit visit)
{
    int64_t pos = h.resourcesStart;
    while (pos + 12 <= h.resourcesEnd) {
        char sig[4];
        uint16_t id = 0;
        unsigned char nameLen = 0;
        if (!seek_to(f, pos) || std::fread(sig, 1, 4, f) != 4 || std::memcmp(sig, "8BIM", 4) != 0 ||
            !be16(f, &id) || std::fread(&nameLen, 1, 1, f) != 1)
            return;
        // The name is a Pascal string padded to an even length; Photoshop
        // writes it empty (two zero bytes), but a named block must not shift
        // every block after it.
        const int64_t namePadded = (1 + static_cast<int64_t>(nameLen) + 1) & ~int64_t{1};
        uint32_t size = 0;
        if (!seek_to(f, pos + 6 + namePadded) || !be32(f, &size))
            return;
        const int64_t dataPos = pos + 6 + namePadded + 4;
        if (dataPos + size > h.resourcesEnd)
            return;
        if (!visit(PsdResource{id, dataPos, size}))
            return;
        pos = dataPos + size + (size & 1u);
    }
}

} // namespace

int read_psd_info(const char* path, ImageDims* info)
{
    if (path == nullptr || info == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    ImageDims local = *info;
    PsdHeader h;
    if (const int rc = read_header(f.get(), &local, &h); rc != 0)
        return rc;
    walk_resources(f.get(), h, [&](const PsdResource& r) {
        if (r.id == kResResolution && r.size >= 10) {
            uint16_t hRes = 0;
            uint16_t skip = 0;
            uint16_t vRes = 0;
            if (seek_to(f.get(), r.dataPos) && be16(f.get(), &hRes) && be16(f.get(), &skip) &&
                be16(f.get(), &skip) && be16(f.get(), &skip) && be16(f.get(), &vRes)) {
                local.resolution = hRes;
                local.yResolution = vRes;
            }
        } else if (r.id == kResIccProfile) {
            local.iccLength = static_cast<int32_t>(r.size);
        } else if (r.id == kResExif) {
            local.psd.exifOffset = static_cast<int32_t>(r.dataPos);
        }
        return true;
    });
    *info = local;
    return local.psd.layerSectionOffset;
}

int read_psd_icc_profile(const char* path, unsigned char* buffer, size_t capacity)
{
    if (path == nullptr || buffer == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    ImageDims scratch{};
    PsdHeader h;
    if (const int rc = read_header(f.get(), &scratch, &h); rc != 0)
        return rc;
    int result = 0;
    walk_resources(f.get(), h, [&](const PsdResource& r) {
        if (r.id != kResIccProfile)
            return true;
        if (r.size == 0)
            result = 0;
        else if (r.size > capacity)
            result = -1;
        else if (!seek_to(f.get(), r.dataPos) || std::fread(buffer, 1, r.size, f.get()) != r.size)
            result = -1;
        else
            result = static_cast<int>(r.size);
        return false;
    });
    return result;
}

int psd_header_version(const char* path)
{
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f)
        return -1;
    char sig[4];
    uint16_t version = 0;
    if (std::fread(sig, 1, 4, f.get()) != 4 || std::memcmp(sig, "8BPS", 4) != 0 ||
        !be16(f.get(), &version))
        return -1;
    return version;
}

namespace {

// Where the merged image's data lies and how it is stored.
struct PsdImageData {
    int64_t fileSize = 0;
    int64_t start = 0; // the first byte after the compression field
    uint16_t compression = 0;
    bool psb = false;
    size_t planeBytes = 0;
    size_t rowBytes = 0;
};

// Finds the merged image's data of the document d describes (its depth
// checked by the caller) and holds the three planes that are read to the
// file before anything is reserved for them: a header may declare 300000 x
// 300000 pixels over a few kilobytes. Raw planes must lie in the file;
// PackBits data must hold the row byte counts and then enough bytes to
// decode to the planes at the codec's greatest expansion, 64 (a run of 128
// bytes from 2). 0, or load_psd's negative code.
int locate_image_data(FILE* f, const ImageDims& d, PsdImageData* out)
{
    const int64_t size = file_size(f);
    if (size < 0 || !seek_to(f, d.psd.layerSectionOffset) || d.psd.layerSectionOffset > size) {
        std::fprintf(stderr, "load_psd fseek %d failed \n", d.psd.layerSectionOffset);
        return -1;
    }
    const bool psb = d.psd.lengthFieldBits == 64;
    uint64_t layerLength = 0;
    if (psb) {
        if (!be64(f, &layerLength))
            return -1;
    } else {
        uint32_t l32 = 0;
        if (!be32(f, &l32))
            return -1;
        layerLength = l32;
    }
    const int64_t afterLength = d.psd.layerSectionOffset + (psb ? 8 : 4);
    if (layerLength > static_cast<uint64_t>(size - afterLength))
        return -1;
    const int64_t compressionPos = afterLength + static_cast<int64_t>(layerLength);
    uint16_t compression = 0;
    if (!seek_to(f, compressionPos) || !be16(f, &compression))
        return -1;
    if (d.bitsIn == 32 && compression != 0) {
        std::fprintf(stderr, "load_psd rle %d not supported for 32-bit PSD\n", compression);
        return -2;
    }
    if (compression > 1)
        return -2;
    const int bytesPerSample = d.bitsIn / 8;
    const auto planeBytes = checked_size_product({d.width, d.height, bytesPerSample});
    const auto rowBytes = checked_size_product({d.width, bytesPerSample});
    if (!planeBytes || !rowBytes)
        return -1;
    out->fileSize = size;
    out->start = compressionPos + 2;
    out->compression = compression;
    out->psb = psb;
    out->planeBytes = *planeBytes;
    out->rowBytes = *rowBytes;
    const auto planes = static_cast<uint64_t>(3) * *planeBytes;
    const auto left = static_cast<uint64_t>(size - out->start);
    if (compression == 0)
        return planes > left ? -1 : 0;
    const uint64_t counts = static_cast<uint64_t>(d.height) * static_cast<uint64_t>(d.samplesPerPixel) * (psb ? 4 : 2);
    if (counts >= left)
        return -1;
    return planes / 64 + (planes % 64 != 0) > left - counts ? -3 : 0;
}

// Copies one plane row (big-endian samples) to position pos of each pixel
// of an interleaved RGB row.
void scatter_row(int32_t width, int depth, int pos, const unsigned char* src, void* row)
{
    if (depth == 8) {
        auto* dst = static_cast<unsigned char*>(row) + pos;
        for (int32_t x = 0; x < width; ++x)
            dst[3 * static_cast<int64_t>(x)] = src[x];
        return;
    }
    // Byte pointer and memcpy: the caller's buffer need not be aligned for
    // 16-bit stores.
    auto* dst = static_cast<unsigned char*>(row) + 2 * pos;
    for (int32_t x = 0; x < width; ++x) {
        const auto v = static_cast<uint16_t>((src[2 * x] << 8) | src[2 * x + 1]);
        std::memcpy(dst + 6 * static_cast<int64_t>(x), &v, 2);
    }
}

// Decodes the PackBits codes of one row, data[0, size), into row. True when
// they fill its rowBytes exactly: data that ends before the row is full, or
// a code that runs past the row's end, is damage. Random bytes are caught
// so at their first row: a random code's length is spread over 1 to 128
// bytes, so random codes end exactly on a row's end about once in 65 rows.
// Bytes left after the row is full are skipped, not refused: junk is caught
// by where its codes end, not by what follows them.
bool unpack_row(const unsigned char* data, size_t size, unsigned char* row, size_t rowBytes)
{
    size_t filled = 0;
    size_t p = 0;
    while (filled < rowBytes) {
        if (p >= size)
            return false;
        const auto n = static_cast<int8_t>(data[p++]);
        if (n >= 0) {
            const size_t count = static_cast<size_t>(n) + 1;
            if (count > size - p || count > rowBytes - filled)
                return false;
            std::memcpy(row + filled, data + p, count);
            filled += count;
            p += count;
        } else if (n != -128) {
            const size_t count = static_cast<size_t>(1 - n);
            if (p >= size || count > rowBytes - filled)
                return false;
            std::memset(row + filled, data[p++], count);
            filled += count;
        }
    }
    return true;
}

// The file's bytes are read ahead a window at a time for each plane: three
// reads a row, one for each plane, made an 8-bit 24-megapixel document 20-30
// % slower to decode from the page cache (PackBits 56 against 47 ms, raw 45
// against 34 ms; medians of 9, measured alternately), and a larger window
// gained nothing measurable.
constexpr size_t kPlaneWindowBytes = size_t{256} << 10;

// One colour plane's rows as they lie in the file: where the next row's
// bytes start and where the plane's end, and a window of its bytes read
// ahead.
struct PlaneCursor {
    int64_t next = 0;
    int64_t end = 0;
    int64_t windowAt = 0;    // the file offset of window[0]
    size_t windowBytes = 0;  // bytes of the plane held in the window
    Scratch<unsigned char> window;
};

} // namespace

struct PsdRows::State {
    FilePtr file;
    int32_t width = 0;
    int32_t height = 0;
    int depth = 8;
    int order = 1;
    bool packbits = false;
    int countBytes = 2;                 // of a row byte count: 2, 4 in a PSB
    size_t rowBytes = 0;                // of one plane row
    size_t windowCapacity = 0;
    Scratch<unsigned char> counts;      // the three colour planes' row byte counts, as stored
    Scratch<unsigned char> planeRows;   // PackBits: a decoded row of each plane
    PlaneCursor planes[3];
    int32_t row = 0;

    uint32_t count(int c, int32_t y) const
    {
        const unsigned char* p = counts.get() + (static_cast<size_t>(c) * height + y) * countBytes;
        return countBytes == 4 ? fileio::load_be32(p) : static_cast<uint32_t>(p[0] << 8 | p[1]);
    }

    // The next n bytes of plane c (n at most the window's capacity), or null
    // when they do not lie in the plane or cannot be read.
    const unsigned char* take(int c, size_t n)
    {
        PlaneCursor& pc = planes[c];
        if (static_cast<int64_t>(n) > pc.end - pc.next)
            return nullptr;
        const int64_t held = pc.windowAt + static_cast<int64_t>(pc.windowBytes) - pc.next;
        if (held < static_cast<int64_t>(n)) {
            // What is left of the window moves to its front; the rest is read.
            const auto keep = static_cast<size_t>(std::max<int64_t>(held, 0));
            if (keep > 0)
                std::memmove(pc.window.get(), pc.window.get() + pc.windowBytes - keep, keep);
            const auto want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(windowCapacity), pc.end - pc.next));
            const auto more = static_cast<int64_t>(want - keep);
            if (fileio::read_at_offset(fileno(file.get()), pc.window.get() + keep, more,
                                       pc.next + static_cast<int64_t>(keep)) != more)
                return nullptr;
            pc.windowAt = pc.next;
            pc.windowBytes = want;
        }
        const unsigned char* at = pc.window.get() + (pc.next - pc.windowAt);
        pc.next += static_cast<int64_t>(n);
        return at;
    }
};

PsdRows::PsdRows() = default;
PsdRows::~PsdRows() = default;
PsdRows::PsdRows(PsdRows&&) noexcept = default;
PsdRows& PsdRows::operator=(PsdRows&&) noexcept = default;

int PsdRows::open(const char* path, const ImageDims& d, int channelOrder)
{
    s_.reset();
    const int32_t depth = d.bitsIn;
    if (path == nullptr || (depth != 8 && depth != 16) || d.width <= 0 || d.height <= 0 ||
        d.samplesPerPixel < 3 || d.psd.layerSectionOffset <= 0)
        return -1;
    auto s = std::unique_ptr<State>(new (std::nothrow) State);
    if (!s)
        return -4;
    s->file.reset(std::fopen(path, "rb"));
    if (!s->file)
        return -1;
    PsdImageData where;
    if (const int rc = locate_image_data(s->file.get(), d, &where); rc < 0)
        return rc;
    s->width = d.width;
    s->height = d.height;
    s->depth = depth;
    s->order = channelOrder;
    s->packbits = where.compression == 1;
    s->rowBytes = where.rowBytes;
    const auto h = static_cast<int64_t>(d.height);
    if (!s->packbits) {
        for (int c = 0; c < 3; ++c) {
            s->planes[c].next = where.start + c * static_cast<int64_t>(where.planeBytes);
            s->planes[c].end = s->planes[c].next + static_cast<int64_t>(where.planeBytes);
        }
    } else {
        // The counts of every channel come first, then the planes: a row's
        // bytes start where the counts before it end. Each count must lie
        // between the fewest bytes a row can take (runs of 128, 2 bytes
        // each) and the most (copies of one byte, 2 bytes each), and the
        // planes they add up to must lie in the file: counts that lie are
        // refused before a row is read.
        s->countBytes = where.psb ? 4 : 2;
        const size_t countsBytes = static_cast<size_t>(3 * h) * static_cast<size_t>(s->countBytes);
        s->counts = scratch_alloc<unsigned char>(countsBytes);
        if (!s->counts)
            return -4;
        if (fileio::read_at_offset(fileno(s->file.get()), s->counts.get(), static_cast<int64_t>(countsBytes),
                                   where.start) != static_cast<int64_t>(countsBytes))
            return -3;
        const uint64_t fewest = 2 * ((where.rowBytes + 127) / 128);
        const uint64_t most = 2 * static_cast<uint64_t>(where.rowBytes);
        int64_t at = where.start + h * d.samplesPerPixel * s->countBytes;
        for (int c = 0; c < 3; ++c) {
            uint64_t bytes = 0;
            for (int32_t y = 0; y < d.height; ++y) {
                const uint32_t n = s->count(c, y);
                if (n < fewest || n > most)
                    return -3;
                bytes += n;
            }
            if (bytes > static_cast<uint64_t>(where.fileSize - at))
                return -3;
            s->planes[c].next = at;
            at += static_cast<int64_t>(bytes);
            s->planes[c].end = at;
        }
        s->planeRows = scratch_alloc<unsigned char>(3 * where.rowBytes);
        if (!s->planeRows)
            return -4;
    }
    // A window holds at least the longest row a plane may have.
    s->windowCapacity = std::max(kPlaneWindowBytes, s->packbits ? 2 * where.rowBytes : where.rowBytes);
    for (PlaneCursor& pc : s->planes) {
        pc.window = scratch_alloc<unsigned char>(
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(s->windowCapacity), pc.end - pc.next)));
        if (!pc.window)
            return -4;
    }
    s_ = std::move(s);
    return 1;
}

int PsdRows::next(void* row)
{
    if (!s_ || row == nullptr || s_->row >= s_->height)
        return -1;
    State& s = *s_;
    const unsigned char* src[3];
    for (int c = 0; c < 3; ++c) {
        if (!s.packbits) {
            src[c] = s.take(c, s.rowBytes);
            if (!src[c])
                return -1;
            continue;
        }
        const uint32_t n = s.count(c, s.row);
        const unsigned char* data = s.take(c, n);
        unsigned char* decoded = s.planeRows.get() + c * s.rowBytes;
        if (!data || !unpack_row(data, n, decoded, s.rowBytes))
            return -3;
        src[c] = decoded;
    }
    for (int c = 0; c < 3; ++c)
        scatter_row(s.width, s.depth, s.order >= 1 ? c : 2 - c, src[c], row);
    ++s.row;
    return 1;
}

int load_psd(int channelOrder, const char* path, const ImageDims* info, int32_t rowLength,
             void* out)
{
    if (info == nullptr)
        return -1;
    const ImageDims& d = *info;
    const int32_t depth = d.bitsIn;
    if (depth != 8 && depth != 16 && depth != 32)
        return -1;
    const int32_t width = d.width;
    const int32_t height = d.height;
    if (path == nullptr || out == nullptr || width <= 0 || height <= 0 || d.samplesPerPixel < 3 ||
        d.psd.layerSectionOffset <= 0)
        return -1;
    if (depth != 32) {
        PsdRows rows;
        if (const int rc = rows.open(path, d, channelOrder); rc < 0)
            return rc;
        const int64_t rowStride = std::max<int64_t>(rowLength, 3 * static_cast<int64_t>(width)) * (depth / 8);
        for (int64_t y = 0; y < height; ++y)
            if (const int rc = rows.next(static_cast<unsigned char*>(out) + y * rowStride); rc < 0)
                return rc;
        return height;
    }
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    PsdImageData where;
    if (const int rc = locate_image_data(f.get(), d, &where); rc < 0)
        return rc;
    const int64_t dataStart = where.start;
    const size_t planeBytes = where.planeBytes;
    const size_t rowBytes = where.rowBytes;
    std::unique_ptr<unsigned char[]> rows(new (std::nothrow) unsigned char[3 * rowBytes]);
    if (!rows)
        return -4;
    auto* dst = static_cast<unsigned char*>(out);
    for (int64_t y = 0; y < height; ++y) {
        for (int c = 0; c < 3; ++c) {
            const int64_t pos = dataStart + c * static_cast<int64_t>(planeBytes) +
                                y * static_cast<int64_t>(rowBytes);
            if (!seek_to(f.get(), pos) ||
                std::fread(rows.get() + c * rowBytes, 1, rowBytes, f.get()) != rowBytes)
                return -1;
        }
        unsigned char* row = dst + y * 4 * static_cast<int64_t>(width);
        for (int32_t x = 0; x < width; ++x) {
            const unsigned char* r = rows.get() + 4 * static_cast<size_t>(x);
            const float rv = decode_be_float32(r);
            const float gv = decode_be_float32(r + rowBytes);
            const float bv = decode_be_float32(r + 2 * rowBytes);
            rgbe_store_planar(row, width, x, rgbe_encode_split(rv, gv, bv));
        }
    }
    return height;
}

int psd_planes_fit_file(const char* path, const ImageDims* info)
{
    if (path == nullptr || info == nullptr)
        return -1;
    ImageDims d = *info;
    d.psd.lengthFieldBits = psd_header_version(path) == 2 ? 64 : 32;
    FilePtr f(std::fopen(path, "rb"));
    PsdImageData where;
    if (!f)
        return -1;
    const int rc = locate_image_data(f.get(), d, &where);
    return rc < 0 ? rc : 1;
}

std::unique_ptr<BitmapRep> manip_read_psd(const char* path, ImageDims* dims)
{
    if (path == nullptr || dims == nullptr)
        return nullptr;
    const int32_t depth = dims->bitsIn;
    if (depth != 8 && depth != 16)
        return nullptr;
    // The header's version says PSB, not the file name: a large document
    // saved under ".psd" must still be read with 64-bit section lengths.
    dims->psd.lengthFieldBits = psd_header_version(path) == 2 ? 64 : 32;
    // The bitmap is reserved only for planes whose row byte counts the file
    // can hold.
    PsdRows rows;
    if (rows.open(path, *dims, 1) < 0)
        return nullptr;
    auto rep = bitmap_rep_create(dims->width, dims->height, depth, 3);
    if (!rep)
        return nullptr;
    for (int32_t y = 0; y < dims->height; ++y)
        if (rows.next(rep->bytes.data() + static_cast<size_t>(y) * rep->bytesPerRow) < 0)
            return nullptr;
    return rep;
}

int rgbe_rows_to_unit_floats(int32_t width, int32_t rows, const unsigned char* rgbe, float* out)
{
    if (rows <= 0)
        return 0;
    if (width <= 0 || rgbe == nullptr || out == nullptr)
        return -1;
    float lo = 0.0f;
    float hi = 0.0f; // not 1.0: the data is only measured, never normalised
    float mean = 0.0f;
    rgbe_luminance_stats(width, rows, const_cast<unsigned char*>(rgbe), &lo, &hi, &mean);
    const float range = hi - lo;
    if (!(range > 0.0f))
        return -1;
    const int64_t w = width;
    for (int64_t y = 0; y < rows; ++y) {
        const unsigned char* row = rgbe + y * 4 * w;
        for (int64_t x = 0; x < w; ++x) {
            float* cell = out + 4 * (y * w + x);
            const int e = row[3 * w + x];
            if (e == 0) {
                cell[0] = cell[1] = cell[2] = 0.0f;
                continue;
            }
            const auto f = static_cast<float>(std::ldexp(1.0, e - 128));
            for (int c = 0; c < 3; ++c) {
                const float v = (static_cast<float>(row[c * w + x]) * f - lo) / range;
                cell[c] = std::clamp(v, 0.0f, 1.0f);
            }
        }
    }
    return rows;
}

int high_bytes_in_place(int32_t /*unused1*/, int32_t rows, int32_t /*unused2*/, int32_t bytesPerRow,
                        unsigned char* buffer)
{
    if (rows <= 0)
        return 0;
    if (bytesPerRow <= 0 || buffer == nullptr)
        return rows;
    const int64_t n = (static_cast<int64_t>(bytesPerRow) + 1) / 2;
    const int64_t total = static_cast<int64_t>(rows) * bytesPerRow;
    // The high byte of a machine-order 16-bit sample.
    const int high = std::endian::native == std::endian::little ? 1 : 0;
    for (int64_t j = 0; j < rows * n; ++j) {
        const int64_t src = 2 * j + high;
        if (src >= total)
            break; // an odd last byte: no whole sample left
        buffer[j] = buffer[src];
    }
    return rows;
}

int high_bytes_copy(int32_t width, int32_t height, int32_t spp, const uint16_t* in,
                    unsigned char* out)
{
    const auto count = checked_size_product({width, height, spp});
    if (!count || in == nullptr || out == nullptr)
        return 1;
    for (size_t i = 0; i < *count; ++i)
        out[i] = static_cast<unsigned char>(in[i] >> 8);
    return 1;
}

} // namespace tv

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

// Where plane c's samples go in an interleaved output row.
struct Scatter {
    int32_t width;
    int64_t rowStride; // samples
    int order;         // channel order argument
    int position(int c) const { return order >= 1 ? c : 2 - c; }
};

// Copies one plane row (big-endian samples) into the output.
void scatter_row(const Scatter& s, int depth, int c, int64_t y, const unsigned char* src, void* out)
{
    const int pos = s.position(c);
    if (depth == 8) {
        auto* dst = static_cast<unsigned char*>(out) + y * s.rowStride + pos;
        for (int32_t x = 0; x < s.width; ++x)
            dst[3 * static_cast<int64_t>(x)] = src[x];
    } else {
        // Byte pointer and memcpy: the caller's buffer need not be aligned
        // for 16-bit stores.
        auto* dst = static_cast<unsigned char*>(out) + 2 * (y * s.rowStride + pos);
        for (int32_t x = 0; x < s.width; ++x) {
            const auto v = static_cast<uint16_t>((src[2 * x] << 8) | src[2 * x + 1]);
            std::memcpy(dst + 6 * static_cast<int64_t>(x), &v, 2);
        }
    }
}

// Decodes PackBits codes from data[*pos, size) until plane holds planeBytes
// bytes. Runs and copies are cut at the plane's end. False when the data
// ends before the plane is complete.
bool unpack_plane(const unsigned char* data, size_t size, size_t* pos, unsigned char* plane,
                  size_t planeBytes)
{
    size_t filled = 0;
    size_t p = *pos;
    while (filled < planeBytes) {
        if (p >= size)
            break;
        const auto n = static_cast<int8_t>(data[p++]);
        if (n >= 0) {
            const size_t count = static_cast<size_t>(n) + 1;
            const size_t available = std::min(count, size - p);
            const size_t take = std::min(available, planeBytes - filled);
            std::memcpy(plane + filled, data + p, take);
            filled += take;
            p += available;
            if (available < count)
                break;
        } else if (n != -128) {
            if (p >= size)
                break;
            const size_t count = static_cast<size_t>(1 - n);
            const size_t take = std::min(count, planeBytes - filled);
            std::memset(plane + filled, data[p++], take);
            filled += take;
        }
    }
    *pos = p;
    return filled == planeBytes;
}

} // namespace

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

} // namespace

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
    const int32_t channels = d.samplesPerPixel;
    if (path == nullptr || out == nullptr || width <= 0 || height <= 0 || channels < 3 ||
        d.psd.layerSectionOffset <= 0)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    PsdImageData where;
    if (const int rc = locate_image_data(f.get(), d, &where); rc < 0)
        return rc;
    const int64_t size = where.fileSize;
    const int64_t dataStart = where.start;
    const size_t planeBytes = where.planeBytes;
    const size_t rowBytes = where.rowBytes;

    if (depth == 32) {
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

    const Scatter scatter{width, std::max<int64_t>(rowLength, 3 * static_cast<int64_t>(width)),
                          channelOrder};
    if (where.compression == 0) {
        std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[rowBytes]);
        if (!row)
            return -4;
        if (!seek_to(f.get(), dataStart))
            return -1;
        for (int c = 0; c < 3; ++c)
            for (int64_t y = 0; y < height; ++y) {
                if (std::fread(row.get(), 1, rowBytes, f.get()) != rowBytes)
                    return -1;
                scatter_row(scatter, depth, c, y, row.get(), out);
            }
        return height;
    }

    // PackBits: the row byte counts are not needed, the planes are one stream.
    const int64_t countsBytes = static_cast<int64_t>(height) * channels * (where.psb ? 4 : 2);
    const int64_t packed = size - dataStart - countsBytes;
    if (packed <= 0)
        return -1;
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[static_cast<size_t>(packed)]);
    std::unique_ptr<unsigned char[]> plane(new (std::nothrow) unsigned char[planeBytes]);
    if (!data || !plane)
        return -4;
    if (!seek_to(f.get(), dataStart + countsBytes) ||
        std::fread(data.get(), 1, static_cast<size_t>(packed), f.get()) != static_cast<size_t>(packed))
        return -3;
    size_t pos = 0;
    for (int c = 0; c < 3; ++c) {
        if (!unpack_plane(data.get(), static_cast<size_t>(packed), &pos, plane.get(), planeBytes))
            return -3;
        for (int64_t y = 0; y < height; ++y)
            scatter_row(scatter, depth, c, y, plane.get() + y * static_cast<int64_t>(rowBytes), out);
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
    // The bitmap is reserved only for planes the file can hold.
    if (psd_planes_fit_file(path, dims) < 0)
        return nullptr;
    auto rep = bitmap_rep_create(dims->width, dims->height, depth, 3);
    if (!rep)
        return nullptr;
    if (load_psd(1, path, dims, 0, rep->bytes.data()) < 0)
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

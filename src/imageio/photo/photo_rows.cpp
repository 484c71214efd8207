#include "imageio/photo/photo_rows.h"

#include "imageio/formats/file_util.h"
#include "imageio/formats/jpeg_io.h"
#include "imageio/formats/jpeg_markers.h"
#include "imageio/formats/psd_reader.h"
#include "imageio/formats/tiff_data_bound.h"
#include "imageio/formats/tiff_decoded.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

namespace tv {

size_t decoded_bytes_to_hold(size_t decoded, size_t whole)
{
    const size_t share = whole / kDecodedGrowth + (whole % kDecodedGrowth != 0);
    if (decoded >= share)
        return whole;
    if (share <= kFirstDecodedHold)
        return std::min(whole, kFirstDecodedHold);
    size_t hold = share;
    while (hold / kDecodedGrowth >= kFirstDecodedHold && hold / kDecodedGrowth > decoded)
        hold /= kDecodedGrowth;
    return hold;
}

std::optional<RowLayout> bitmap_row_layout(const BitmapRep& rep, bool isJpeg)
{
    const int32_t w = rep.width, h = rep.height, b = rep.bitsPerSample;
    int32_t s = rep.samplesPerPixel;
    // Depths other than 8 and 16 would divide the row stride by zero (1, 2
    // and 4 bits) or come back black: refuse them.
    if (w <= 0 || h <= 0 || (b != 8 && b != 16) || s <= 0)
        return std::nullopt;
    const BitmapAlpha a = rep.alpha;
    const bool alphaInfo = a == BitmapAlpha::PremultipliedLast || a == BitmapAlpha::PremultipliedFirst ||
                           a == BitmapAlpha::Last || a == BitmapAlpha::First;
    // Rows padded at their end alone are not an extra channel: they only
    // lengthen the row stride.
    const bool extra = alphaInfo || rep.bitsPerPixel > s * b;
    bool extraFirst = false;
    if (extra) {
        if (s != 2 && s != 4)
            s += 1;
        extraFirst = !(a == BitmapAlpha::PremultipliedLast || a == BitmapAlpha::Last || a == BitmapAlpha::SkipLast);
    }
    RowLayout l;
    l.samples = (s == 3 || s == 4) ? 3 : (s == 1 || s == 2) ? 1 : 0;
    if (l.samples == 0)
        return std::nullopt;
    const int32_t bytesPerSample = b / 8;
    l.width = w;
    l.height = h;
    l.bits = b;
    l.pixelStride = isJpeg ? rep.bitsPerPixel / 8 / bytesPerSample : s;
    l.first = extra && extraFirst ? 1 : 0;
    const int64_t rowStride = static_cast<int64_t>(rep.bytesPerRow) / bytesPerSample;
    if (l.pixelStride < l.first + l.samples || rowStride < int64_t{l.pixelStride} * w ||
        static_cast<uint64_t>(rowStride) * static_cast<uint64_t>(h) * bytesPerSample > rep.bytes.size())
        return std::nullopt;
    return l;
}

void convert_row(const RowLayout& l, const uint8_t* src, int32_t outBits, uint8_t* dst)
{
    const int n = l.samples;
    if (l.packedAs(outBits)) {
        std::memcpy(dst, src, static_cast<size_t>(l.width) * n * (outBits / 8));
        return;
    }
    // Source sample of output colour c: c, or the one grey sample.
    const int step = l.spreadGrey ? 0 : 1;
    if (l.bits == 8) {
        for (int32_t x = 0; x < l.width; ++x) {
            const uint8_t* p = src + static_cast<size_t>(x) * l.pixelStride + l.first;
            for (int c = 0; c < n; ++c) {
                if (outBits == 8) {
                    *dst++ = p[c * step];
                } else {
                    const uint16_t v = static_cast<uint16_t>(p[c * step] * 257);
                    std::memcpy(dst, &v, 2);
                    dst += 2;
                }
            }
        }
        return;
    }
    for (int32_t x = 0; x < l.width; ++x) {
        const uint8_t* p = src + (static_cast<size_t>(x) * l.pixelStride + l.first) * 2;
        if (outBits == 16 && step == 1) {
            std::memcpy(dst, p, static_cast<size_t>(n) * 2);
            dst += n * 2;
            continue;
        }
        for (int c = 0; c < n; ++c) {
            if (outBits == 16) {
                std::memcpy(dst, p + 2 * c * step, 2);
                dst += 2;
                continue;
            }
            uint16_t v;
            std::memcpy(&v, p + 2 * c * step, 2);
            *dst++ = static_cast<uint8_t>(v >> 8);
        }
    }
}

// --- bitmaps in memory -------------------------------------------------------

BitmapRowSource::BitmapRowSource(std::unique_ptr<BitmapRep> rep, const RowLayout& layout) : rep_(std::move(rep))
{
    layout_ = layout;
    icc_ = std::move(rep_->iccProfile);
}

const uint8_t* BitmapRowSource::next(uint8_t*)
{
    if (row_ >= layout_.height)
        return nullptr;
    return rep_->bytes.data() + static_cast<size_t>(row_++) * rep_->bytesPerRow;
}

std::unique_ptr<RowSource> bitmap_rows(std::unique_ptr<BitmapRep> rep, bool isJpeg, int* code)
{
    const auto layout = rep ? bitmap_row_layout(*rep, isJpeg) : std::nullopt;
    if (!layout) {
        *code = -2;
        return nullptr;
    }
    *code = 1;
    return std::make_unique<BitmapRowSource>(std::move(rep), *layout);
}

std::optional<PhotoImage> reduce_bitmap_to_8bit(const BitmapRep& rep, bool isJpeg)
{
    const auto l = bitmap_row_layout(rep, isJpeg);
    const auto total = l ? checked_size_product({l->width, l->height, l->samples}) : std::nullopt;
    if (!total)
        return std::nullopt;
    PhotoImage image;
    try {
        image.pixels.resize(*total);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const size_t outRow = static_cast<size_t>(l->width) * l->samples;
    for (int32_t y = 0; y < l->height; ++y)
        convert_row(*l, rep.bytes.data() + static_cast<size_t>(y) * rep.bytesPerRow, 8, image.pixels.data() + y * outRow);
    image.width = l->width;
    image.height = l->height;
    image.samples = l->samples;
    image.bits = 8;
    image.iccProfile = rep.iccProfile;
    return image;
}

// --- PSD ----------------------------------------------------------------------

namespace {

class PsdRowSource : public RowSource {
public:
    PsdRowSource(PsdRows rows, const RowLayout& layout) : rows_(std::move(rows)) { layout_ = layout; }

    const uint8_t* next(uint8_t* buffer) override { return rows_.next(buffer) == 1 ? buffer : nullptr; }

private:
    PsdRows rows_;
};

} // namespace

std::unique_ptr<RowSource> open_psd_rows(const std::string& path, int* code)
{
    ImageDims info{};
    *code = -1;
    if (read_psd_info(path.c_str(), &info) < 1)
        return nullptr;
    *code = -3;
    if (info.bitsIn != 8 && info.bitsIn != 16)
        return nullptr;
    // The header's version says PSB, not the file name.
    info.psd.lengthFieldBits = psd_header_version(path.c_str()) == 2 ? 64 : 32;
    PsdRows rows;
    if (const int rc = rows.open(path.c_str(), info, 1); rc < 0) {
        *code = rc == -4 ? -4 : -3;
        return nullptr;
    }
    RowLayout l;
    l.width = info.width;
    l.height = info.height;
    l.bits = info.bitsIn;
    l.pixelStride = 3;
    l.samples = 3;
    *code = 1;
    return std::make_unique<PsdRowSource>(std::move(rows), l);
}

// --- JPEG ---------------------------------------------------------------------

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void jpeg_error_exit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    longjmp(err->jump, 1);
}

// A library error jumps back into the member function that set the jump
// target; none of them keeps an object with a destructor across a library
// call, so nothing is skipped.
class JpegRowSource : public RowSource {
public:
    ~JpegRowSource() override
    {
        if (created_)
            jpeg_destroy_decompress(&cinfo_);
        if (file_)
            std::fclose(file_);
    }

    int openFile(const std::string& path, int32_t minSide = 0)
    {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_)
            return -1;
        path_ = path;
        minSide_ = minSide;
        return start();
    }

    int openMemory(std::vector<uint8_t> data)
    {
        if (data.size() < 4)
            return -1;
        data_ = std::move(data);
        return start();
    }

    const uint8_t* next(uint8_t* buffer) override
    {
        if (setjmp(err_.jump))
            return nullptr;
        JSAMPROW row = buffer;
        if (cinfo_.output_scanline >= cinfo_.output_height || jpeg_read_scanlines(&cinfo_, &row, 1) != 1)
            return nullptr;
        // Past the end of the data, or after corrupt data, the library makes
        // rows of filler (grey blocks): no row of the photo.
        if (err_.mgr.num_warnings > 0)
            return nullptr;
        return buffer;
    }

private:
    int start()
    {
        cinfo_.err = jpeg_std_error(&err_.mgr);
        err_.mgr.error_exit = jpeg_error_exit;
        err_.mgr.emit_message = jpeg_count_damage;
        if (setjmp(err_.jump))
            return jpeg_error_code(&err_.mgr, true);
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        if (file_)
            jpeg_stdio_src(&cinfo_, file_);
        else
            jpeg_mem_src(&cinfo_, data_.data(), static_cast<unsigned long>(data_.size()));
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
        jpeg_read_header(&cinfo_, TRUE);
        if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK)
            return -2; // refused rather than read as RGB
        // Before the library's coefficients or our rows are reserved for the
        // declared size.
        const JpegBytes bytes = file_ ? JpegBytes{path_.c_str()} : JpegBytes{nullptr, data_.data(), data_.size()};
        if (const int fits = jpeg_declared_size_fits(bytes, &cinfo_); fits < 0)
            return fits;
        cinfo_.out_color_space = cinfo_.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        if (minSide_ > 0)
            chooseScale();
        jpeg_hold_library_memory(&cinfo_);
        // Only what the image data says counts: stray bytes between the
        // header's markers leave the pixels whole.
        err_.mgr.num_warnings = 0;
        jpeg_start_decompress(&cinfo_);
        // A progressive or multi-scan photo is read whole here; a reduced
        // decode still reads every coefficient, so a thumbnail finds the
        // damage at no cost of its own.
        if (err_.mgr.num_warnings > 0)
            return -3;
        if (cinfo_.output_width == 0 || cinfo_.output_height == 0 || cinfo_.output_width > 0x7FFFFFFF ||
            cinfo_.output_height > 0x7FFFFFFF)
            return -2;
        layout_.width = static_cast<int32_t>(cinfo_.output_width);
        layout_.height = static_cast<int32_t>(cinfo_.output_height);
        layout_.bits = 8;
        layout_.samples = cinfo_.output_components;
        layout_.pixelStride = cinfo_.output_components;
        layout_.first = 0;
        return collectProfile();
    }

    // The smallest of the library's scales n/8 whose shorter side still
    // holds minSide_ pixels: the inverse transform then makes only the
    // low frequencies of each block (1/8: one value a block), a few times
    // faster than a full decode and 1/64 of its memory.
    void chooseScale()
    {
        cinfo_.scale_denom = 8;
        for (unsigned n = 1; n <= 8; ++n) {
            cinfo_.scale_num = n;
            jpeg_calc_output_dimensions(&cinfo_);
            if (std::min(cinfo_.output_width, cinfo_.output_height) >= static_cast<JDIMENSION>(minSide_))
                return;
        }
    }

    // The APP2 "ICC_PROFILE" chunks in sequence order. No library call.
    int collectProfile()
    {
        try {
            std::vector<std::pair<int, const jpeg_marker_struct*>> chunks;
            for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next)
                if (m->marker == JPEG_APP0 + 2 && m->data_length > 14 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0)
                    chunks.emplace_back(m->data[12], m);
            std::stable_sort(chunks.begin(), chunks.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& c : chunks)
                icc_.insert(icc_.end(), c.second->data + 14, c.second->data + c.second->data_length);
        } catch (const std::bad_alloc&) {
            return -4;
        }
        return 1;
    }

    jpeg_decompress_struct cinfo_{};
    JpegError err_{};
    bool created_ = false;
    FILE* file_ = nullptr;
    std::string path_;
    std::vector<uint8_t> data_;
    int32_t minSide_ = 0;
};

} // namespace

std::unique_ptr<RowSource> open_jpeg_file_rows(const std::string& path, int* code, int32_t minSide)
{
    auto source = std::make_unique<JpegRowSource>();
    *code = source->openFile(path, minSide);
    return *code > 0 ? std::move(source) : nullptr;
}

std::unique_ptr<RowSource> open_jpeg_memory_rows(std::vector<uint8_t> data, int* code)
{
    auto source = std::make_unique<JpegRowSource>();
    *code = source->openMemory(std::move(data));
    return *code > 0 ? std::move(source) : nullptr;
}

// --- TIFF ---------------------------------------------------------------------

namespace {

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

void tiff_quiet(const char*, const char*, va_list) {}

// What libtiff reported about one open file while its rows were read. An
// error there means lost data even where the read itself still succeeds (a
// JPEG-compressed strip whose data breaks off comes back as rows); of the
// warnings, PackBits dropping bytes and libjpeg's premature-end,
// corrupt-data and broken-progression messages do too. A broken progression
// or too many scans are found before libtiff decodes a strip
// (tiff_jpeg_strips_hold): libjpeg goes on past the warning, scan after
// scan, and a handler of libtiff's messages has no hold on the library's
// decoder to stop it; the warning is kept for whatever the walk missed.
// Other warnings (an LZW strip without its end code, whose rows are whole)
// and whatever the directory reading says are not damage. Nothing is
// printed: the decode's code says it.
struct TiffDamage {
    bool reading = false; // rows are being read
    bool found = false;
};

int tiff_error(TIFF*, void* user, const char*, const char*, va_list)
{
    auto* d = static_cast<TiffDamage*>(user);
    if (d->reading)
        d->found = true;
    return 1; // handled: the process-wide handler is not called
}

int tiff_warning(TIFF*, void* user, const char* module, const char* fmt, va_list args)
{
    auto* d = static_cast<TiffDamage*>(user);
    if (!d->reading || !module)
        return 1;
    if (std::strcmp(module, "PackBitsDecode") == 0) {
        d->found = true;
    } else if (std::strcmp(module, "JPEGLib") == 0) {
        char text[JMSG_LENGTH_MAX];
        // The format is libtiff's own, handed through; clang's -Wformat=2
        // (the fuzz build, warnings as errors) asks for a literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::vsnprintf(text, sizeof text, fmt, args);
#pragma GCC diagnostic pop
        d->found = std::strncmp(text, "Corrupt JPEG data", 17) == 0 ||
                   std::strncmp(text, "Premature end of JPEG file", 26) == 0 ||
                   std::strncmp(text, "Inconsistent progression sequence", 33) == 0;
    }
    return 1;
}

// Opens path with the handlers above reporting into *damage.
TIFF* open_tiff_reporting(const std::string& path, TiffDamage* damage)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, damage);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, damage);
    // Read, not memory-mapped ("m"): a mapped file's pages count against the
    // process as they are touched, so a 137 MB photo decoded row by row into
    // its stack slot would still weigh a whole photo (measured with
    // bench_photo_stack_bench); read in chopped strips, it weighs a few rows.
    TIFF* tif = TIFFOpenExt(path.c_str(), "rm", opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

class TiffRowSource : public RowSource {
public:
    TiffRowSource(TiffHandle tif, std::unique_ptr<TiffDamage> damage, uint16_t compression, const RowLayout& layout,
                  std::vector<uint8_t> icc)
        : tif_(std::move(tif)), damage_(std::move(damage)), compression_(compression)
    {
        layout_ = layout;
        icc_ = std::move(icc);
    }

    const uint8_t* next(uint8_t* buffer) override
    {
        if (row_ >= static_cast<uint32_t>(layout_.height) ||
            !tiff_decode_row(tif_.get(), compression_, row_, 0, buffer, layout_.rowBytes()) || damage_->found)
            return nullptr;
        ++row_;
        return buffer;
    }

private:
    TiffHandle tif_;
    std::unique_ptr<TiffDamage> damage_; // the handle's handlers write here
    uint16_t compression_;               // of the file's blocks (tiff_decoded.h)
    uint32_t row_ = 0;
};

// Planar strips keep each sample in a plane of its own, read through a
// handle of its own so that each plane's strips are decoded once, in order
// (on one handle, taking a row's samples from plane after plane would
// decode a strip again from its start for every row), and gathered into
// each row's pixels.
class TiffPlaneRowSource : public RowSource {
public:
    TiffPlaneRowSource(std::vector<TiffHandle> planes, std::unique_ptr<TiffDamage> damage, uint16_t compression,
                       const RowLayout& layout, std::vector<uint8_t> icc, Scratch<uint8_t> planeRow)
        : planes_(std::move(planes)), damage_(std::move(damage)), compression_(compression),
          planeRow_(std::move(planeRow))
    {
        layout_ = layout;
        icc_ = std::move(icc);
    }

    const uint8_t* next(uint8_t* buffer) override
    {
        if (row_ >= static_cast<uint32_t>(layout_.height))
            return nullptr;
        const size_t sampleBytes = static_cast<size_t>(layout_.bits) / 8;
        const size_t pixelBytes = static_cast<size_t>(layout_.pixelStride) * sampleBytes;
        for (size_t s = 0; s < planes_.size(); ++s) {
            if (!tiff_decode_row(planes_[s].get(), compression_, row_, static_cast<uint16_t>(s), planeRow_.get(),
                                 static_cast<size_t>(layout_.width) * sampleBytes) ||
                damage_->found)
                return nullptr;
            for (int32_t x = 0; x < layout_.width; ++x)
                std::memcpy(buffer + static_cast<size_t>(x) * pixelBytes + s * sampleBytes,
                            planeRow_.get() + static_cast<size_t>(x) * sampleBytes, sampleBytes);
        }
        ++row_;
        return buffer;
    }

private:
    std::vector<TiffHandle> planes_;     // plane s is read through planes_[s]
    std::unique_ptr<TiffDamage> damage_; // every handle's handlers write here
    uint16_t compression_;               // of the file's blocks (tiff_decoded.h)
    Scratch<uint8_t> planeRow_;          // one row of one plane: width samples
    uint32_t row_ = 0;
};

// Tiled files are read a band of tiles at a time, a tile's height across the
// whole width, each tile (of each plane) into a block of its own, and handed
// out a row at a time, gathered from the band's tiles: the band of a
// 24-megapixel photo in 256-row tiles is 4.6 MB. The blocks are made as the
// first band is read, each once the tiles before it have decoded, and kept
// for the bands that follow; the first tile itself is held as its data
// decodes (a tile of a file of junk may declare the whole photo).
class TiffTileRowSource : public RowSource {
public:
    struct Tiles {
        uint32_t width = 0;
        uint32_t height = 0;
        bool planar = false;
        size_t bytes = 0; // of one decoded tile
    };

    TiffTileRowSource(TiffHandle tif, std::unique_ptr<TiffDamage> damage, uint16_t compression, const RowLayout& layout,
                      std::vector<uint8_t> icc, const Tiles& tiles)
        : tif_(std::move(tif)), damage_(std::move(damage)), compression_(compression), tiles_(tiles)
    {
        layout_ = layout;
        icc_ = std::move(icc);
        const uint32_t across = (static_cast<uint32_t>(layout_.width) + tiles_.width - 1) / tiles_.width;
        band_.resize(static_cast<size_t>(across) * (tiles_.planar ? layout_.pixelStride : 1));
    }

    const uint8_t* next(uint8_t* buffer) override
    {
        if (row_ >= static_cast<uint32_t>(layout_.height))
            return nullptr;
        const uint32_t inBand = row_ % tiles_.height;
        if (inBand == 0 && !readBand(row_))
            return nullptr;
        gatherRow(inBand, buffer);
        ++row_;
        return buffer;
    }

private:
    size_t sampleBytes() const { return static_cast<size_t>(layout_.bits) / 8; }
    size_t pixelBytes() const { return static_cast<size_t>(layout_.pixelStride) * sampleBytes(); }
    size_t tileRowBytes() const { return tiles_.width * (tiles_.planar ? sampleBytes() : pixelBytes()); }

    bool readBand(uint32_t top)
    {
        const int planes = tiles_.planar ? layout_.pixelStride : 1;
        const size_t across = band_.size() / static_cast<size_t>(planes);
        for (int s = 0; s < planes; ++s)
            for (size_t c = 0; c < across; ++c) {
                const uint32_t index = TIFFComputeTile(tif_.get(), static_cast<uint32_t>(c) * tiles_.width, top, 0,
                                                       static_cast<uint16_t>(s));
                Scratch<uint8_t>& tile = band_[static_cast<size_t>(s) * across + c];
                if (!tile && !holdTile(index, tile))
                    return false;
                if (!decode(index, tile.get(), tiles_.bytes))
                    return false;
                decoded_ += tiles_.bytes;
            }
        return true;
    }

    // Makes the block of a tile. Until the tiles decoded so far warrant the
    // whole of it (decoded_bytes_to_hold), the tile's first rows are decoded
    // into a smaller block, again from the tile's start at each step: for a
    // tile of more than 32 MB, 3 % more decoding of the first tile.
    bool holdTile(uint32_t index, Scratch<uint8_t>& tile)
    {
        const size_t rowBytes = tileRowBytes();
        size_t proven = decoded_;
        for (;;) {
            const size_t hold = decoded_bytes_to_hold(proven, tiles_.bytes);
            tile.reset();
            if (hold >= tiles_.bytes) {
                tile = scratch_alloc<uint8_t>(tiles_.bytes);
                return tile != nullptr;
            }
            // Whole rows of the tile, at least one more than decoded.
            const size_t rows = std::max((hold + rowBytes - 1) / rowBytes, proven / rowBytes + 1);
            const size_t part = std::min(rows * rowBytes, tiles_.bytes);
            tile = scratch_alloc<uint8_t>(part);
            if (!tile || !decode(index, tile.get(), part))
                return false;
            proven = part;
        }
    }

    // The first `bytes` decoded bytes of tile `index`.
    bool decode(uint32_t index, uint8_t* into, size_t bytes)
    {
        return tiff_decode_block(tif_.get(), compression_, TiffBlock::Tile, index, into, bytes) && !damage_->found;
    }

    void gatherRow(uint32_t inBand, uint8_t* out) const
    {
        const auto width = static_cast<uint32_t>(layout_.width);
        const size_t sb = sampleBytes(), pb = pixelBytes(), tileRow = tileRowBytes();
        const int planes = tiles_.planar ? layout_.pixelStride : 1;
        const size_t across = band_.size() / static_cast<size_t>(planes);
        for (size_t c = 0; c < across; ++c) {
            const uint32_t left = static_cast<uint32_t>(c) * tiles_.width;
            const uint32_t columns = std::min(tiles_.width, width - left);
            uint8_t* dst = out + left * pb;
            if (!tiles_.planar) {
                std::memcpy(dst, band_[c].get() + inBand * tileRow, columns * pb);
                continue;
            }
            for (int s = 0; s < planes; ++s) {
                const uint8_t* src = band_[static_cast<size_t>(s) * across + c].get() + inBand * tileRow;
                for (uint32_t x = 0; x < columns; ++x)
                    std::memcpy(dst + x * pb + static_cast<size_t>(s) * sb, src + x * sb, sb);
            }
        }
    }

    TiffHandle tif_;
    std::unique_ptr<TiffDamage> damage_; // the handle's handlers write here
    uint16_t compression_;               // of the file's blocks (tiff_decoded.h)
    Tiles tiles_;
    std::vector<Scratch<uint8_t>> band_; // the band's tiles, plane after plane, left to right
    size_t decoded_ = 0;                 // bytes of tiles decoded so far
    uint32_t row_ = 0;
};

// The file's size as the bounds take it: -1 when it cannot be had.
int64_t tiff_file_size(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

} // namespace

int tiff_declared_size_holds(const std::string& path)
{
    TIFFSetWarningHandler(tiff_quiet);
    TIFFSetErrorHandler(tiff_quiet);
    TiffDamage damage;
    const TiffHandle tif(open_tiff_reporting(path, &damage));
    if (!tif)
        return -1;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    return tiff_data_fits_file(tif.get(), compression, tiff_file_size(path));
}

std::unique_ptr<RowSource> open_tiff_rows(const std::string& path, int* code)
{
    // A file that cannot be opened at all is reported before the handle
    // (and its own handlers) exists: quietly, as the workflow wants.
    TIFFSetWarningHandler(tiff_quiet);
    TIFFSetErrorHandler(tiff_quiet);
    auto damage = std::make_unique<TiffDamage>();
    TiffHandle tif(open_tiff_reporting(path, damage.get()));
    *code = -1;
    if (!tif)
        return nullptr;
    damage->reading = true;
    uint32_t w = 0, h = 0;
    uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    *code = -2;
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        return nullptr;
    const bool jpegYcc = photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG;
    if (jpegYcc) {
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    const int colour = photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
    if (colour == 0 || (bps != 8 && bps != 16) || format != SAMPLEFORMAT_UINT)
        return nullptr; // CMYK, palette, inverted grey, 1/2/4/32-bit, floats
    if (spp != colour && spp != colour + 1)
        return nullptr;
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        return nullptr;
    *code = tiff_data_fits_file(tif.get(), compression, tiff_file_size(path));
    if (*code > 0)
        *code = tiff_jpeg_strips_hold(tif.get(), compression, path.c_str());
    if (*code < 0)
        return nullptr;
    *code = -2;
    RowLayout l;
    l.width = static_cast<int32_t>(w);
    l.height = static_cast<int32_t>(h);
    l.bits = bps;
    l.pixelStride = spp;
    l.first = 0; // an extra sample follows the colour samples
    l.samples = colour;
    std::vector<uint8_t> icc;
    uint32_t iccLength = 0;
    void* iccData = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData && iccLength > 0) {
        const auto* p = static_cast<const uint8_t*>(iccData);
        try {
            icc.assign(p, p + iccLength);
        } catch (const std::bad_alloc&) {
            *code = -4;
            return nullptr;
        }
    }
    std::unique_ptr<RowSource> source;
    if (TIFFIsTiled(tif.get())) {
        TiffTileRowSource::Tiles tiles;
        tiles.planar = planar == PLANARCONFIG_SEPARATE;
        TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tiles.width);
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tiles.height);
        const uint64_t tileRow = uint64_t{tiles.width} * (tiles.planar ? bps / 8 : l.pixelStride * (bps / 8));
        const uint64_t tileBytes = TIFFTileSize64(tif.get());
        if (tiles.width == 0 || tiles.height == 0 || tileBytes != tileRow * tiles.height || tileBytes > SIZE_MAX)
            return nullptr;
        tiles.bytes = static_cast<size_t>(tileBytes);
        source = std::make_unique<TiffTileRowSource>(std::move(tif), std::move(damage), compression, l, std::move(icc),
                                                     tiles);
    } else if (planar != PLANARCONFIG_CONTIG) {
        const tmsize_t scanline = TIFFScanlineSize(tif.get());
        if (scanline <= 0 || static_cast<size_t>(scanline) > static_cast<size_t>(l.width) * (bps / 8))
            return nullptr;
        auto planeRow = scratch_alloc<uint8_t>(static_cast<size_t>(l.width) * (bps / 8));
        std::vector<TiffHandle> planes;
        try {
            planes.resize(spp);
        } catch (const std::bad_alloc&) {
            planeRow.reset();
        }
        if (!planeRow) {
            *code = -4;
            return nullptr;
        }
        planes[0] = std::move(tif);
        // The file opened again for each further plane: what its directory
        // says was said on the first opening already.
        damage->reading = false;
        for (uint16_t s = 1; s < spp; ++s) {
            planes[s].reset(open_tiff_reporting(path, damage.get()));
            if (!planes[s]) {
                *code = -1;
                return nullptr;
            }
            if (jpegYcc)
                TIFFSetField(planes[s].get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        damage->reading = true;
        source = std::make_unique<TiffPlaneRowSource>(std::move(planes), std::move(damage), compression, l,
                                                      std::move(icc), std::move(planeRow));
    } else {
        const tmsize_t scanline = TIFFScanlineSize(tif.get());
        if (scanline <= 0 || static_cast<size_t>(scanline) > l.rowBytes())
            return nullptr;
        source = std::make_unique<TiffRowSource>(std::move(tif), std::move(damage), compression, l, std::move(icc));
    }
    *code = 1;
    return source;
}

} // namespace tv

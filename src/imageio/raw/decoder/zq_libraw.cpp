#include "imageio/raw/decoder/zq_libraw.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/formats/file_util.h"
#include "imageio/formats/jpeg_markers.h"
#include "imageio/formats/tiff_data_bound.h"
#include "imageio/raw/raw_develop.h"
#include "imageio/raw/decoder/libraw_colour_tags.h"
#include "imageio/raw/decoder/libraw_text_guard.h"
#include "imageio/raw/decoder/lossless_jpeg_header.h"
#include "imageio/raw/decoder/raw_file_stream.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/decoder/raw_photo_file.h"

namespace tv {

namespace {

// Option 2: LibRaw's default data-error callback would print to stderr for
// every damaged block; we count the errors and refuse the file instead.
constexpr unsigned kNoDataErrorCallback = LIBRAW_OPIONS_NO_DATAERR_CALLBACK;

// Values larger than this in one StripOffsets/TileOffsets tag are not image
// layouts but damage; reading them all would only burn time.
constexpr int kMaxPlacementValues = 1 << 20;

// Seeks (tells included) an identification may take before the file is
// refused as damaged, and per byte of a larger file. Real camera files take
// at most about 1,200 (the test photos, JPEG, CR2, CR3, CRW, DNG, RAF, RW2),
// damaged ones up to 260,000 (the largest over 36,000 damaged files of up to
// 64 KiB); LibRaw 0.20 seeks about three million times a second.
constexpr int64_t kIdentificationSeeks = int64_t(1) << 20;
constexpr int64_t kIdentificationBytesPerSeek = 16;

uint64_t read_value(LibRaw_abstract_datastream* s, unsigned order, int type, bool* ok)
{
    unsigned char b[8] = {};
    int size = 0;
    switch (type) {
    case 1: case 6: case 7: size = 1; break;
    case 3: case 8: size = 2; break;
    case 4: case 9: case 13: size = 4; break;
    case 16: case 17: size = 8; break;
    default: *ok = false; return 0;
    }
    if (s->read(b, 1, size_t(size)) != size) {
        *ok = false;
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
        const int k = order == 0x4949 ? size - 1 - i : i;
        v = (v << 8) | b[k];
    }
    return v;
}

// A RATIONAL (5) or SRATIONAL (10) as float; 0 for a zero denominator.
float read_rational(LibRaw_abstract_datastream* s, unsigned order, int type)
{
    unsigned char b[8];
    if (s->read(b, 1, 8) != 8)
        return 0.f;
    auto u32 = [&](int at) {
        return order == 0x4949 ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                     uint32_t(b[at + 3]) << 24
                               : uint32_t(b[at + 3]) | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 1]) << 16 |
                                     uint32_t(b[at]) << 24;
    };
    const uint32_t n = u32(0), d = u32(4);
    if (d == 0)
        return 0.f;
    if (type == 10)
        return float(double(int32_t(n)) / double(int32_t(d)));
    return float(double(n) / double(d));
}

float read_number(LibRaw_abstract_datastream* s, unsigned order, int type)
{
    if (type == 5 || type == 10)
        return read_rational(s, order, type);
    bool ok = true;
    const uint64_t v = read_value(s, order, type, &ok);
    return ok ? float(v) : 0.f;
}

// A whole-number tag value as int32; 0 for one no int32 holds (a damaged
// Orientation of 4,278,720,000 was found by fuzzing: converting it is
// undefined).
int32_t whole_number(float v)
{
    return v > -2147483648.f && v < 2147483647.f ? int32_t(v) : 0;
}

// The interoperability directory the Exif tag 40965 points at, for its index
// (tag 1, four ASCII bytes held in the entry itself). LibRaw 0.20 does not
// read that directory; the stream is put back where it was.
void read_interop_index(LibRaw_abstract_datastream* s, unsigned order, int type, INT64 base, RawExifScan* scan)
{
    const INT64 back = s->tell();
    bool ok = true;
    const uint64_t offset = read_value(s, order, type, &ok);
    if (!ok || offset == 0 || base < 0 || s->seek(INT64(offset) + base, SEEK_SET) != 0) {
        s->seek(back, SEEK_SET);
        return;
    }
    const uint64_t entries = read_value(s, order, 3, &ok);
    // A few entries in any real file; a damaged count is not walked far.
    for (uint64_t i = 0; ok && i < std::min<uint64_t>(entries, 64); ++i) {
        const uint64_t tag = read_value(s, order, 3, &ok);
        const uint64_t kind = read_value(s, order, 3, &ok);
        const uint64_t count = read_value(s, order, 4, &ok);
        unsigned char value[4] = {};
        if (!ok || s->read(value, 1, 4) != 4)
            break;
        if (tag == 1 && kind == 2 && count >= 1 && count <= 4) {
            std::memcpy(scan->interop_index, value, std::min<size_t>(count, 4));
            scan->interop_index[3] = 0;
            break;
        }
    }
    s->seek(back, SEEK_SET);
}

// LibRaw calls this for every tag of the TIFF directories (tag | (directory
// + 1) << 20) and of the Exif directory (the bare tag), with the stream at
// the tag's data. LibRaw restores the position afterwards.
void exif_scan_callback(void* context, int tag, int type, int len, unsigned order, void* stream, INT64 base)
{
    auto* scan = static_cast<RawExifScan*>(context);
    auto* s = static_cast<LibRaw_abstract_datastream*>(stream);
    if (!scan || !s || len < 1)
        return;
    const int t = tag & 0xFFFF;
    const int dir = tag >> 20;
    if (((tag >> 16) & 0xF) != 0)
        return; // Panasonic's own tag space and the like
    if (dir == 0) {
        switch (t) {
        case 33434: scan->exposure = read_number(s, order, type); scan->has_exposure = true; break;
        case 33437: scan->fnumber = read_number(s, order, type); scan->has_fnumber = true; break;
        case 34855: scan->iso = read_number(s, order, type); scan->has_iso = true; break;
        case 37386: scan->focal = read_number(s, order, type); scan->has_focal = true; break;
        case 41989:
            scan->focal_35mm = whole_number(read_number(s, order, type));
            scan->has_focal_35mm = true;
            break;
        case 41486: scan->focal_plane_x_res = read_number(s, order, type); break;
        case 41488: scan->focal_plane_unit = whole_number(read_number(s, order, type)); break;
        case 40961: scan->color_space = whole_number(read_number(s, order, type)); break;
        case 40965: read_interop_index(s, order, type, base, scan); break;
        default: break;
        }
        return;
    }
    if (t == 274) {
        scan->last_orientation = whole_number(read_number(s, order, type));
        return;
    }
    if (t != 273 && t != 279 && t != 324 && t != 325)
        return;
    if (len > kMaxPlacementValues) {
        scan->damaged = true;
        return;
    }
    auto& place = (t == 273 || t == 279) ? scan->strips[dir] : scan->tiles[dir];
    auto& values = (t == 273 || t == 324) ? place.offsets : place.counts;
    values.clear();
    for (int i = 0; i < len; ++i) {
        bool ok = true;
        uint64_t v = read_value(s, order, type, &ok);
        if (!ok) {
            scan->damaged = true;
            return;
        }
        if (t == 273 || t == 324)
            v += uint64_t(base < 0 ? 0 : base);
        values.push_back(v);
    }
}

// The name LibRaw gives the decoder it chose ("" when none).
const char* decoder_name(LibRaw& raw)
{
    libraw_decoder_info_t di{};
    return raw.get_decoder_info(&di) == LIBRAW_SUCCESS && di.decoder_name ? di.decoder_name : "";
}

bool placement_inside(const RawExifScan::Placement& p, uint64_t size)
{
    for (size_t i = 0; i < p.offsets.size(); ++i) {
        const uint64_t off = p.offsets[i];
        const uint64_t count = i < p.counts.size() ? p.counts[i] : 0;
        if (off > size || count > size - off)
            return false;
    }
    return true;
}

} // namespace

namespace {

std::atomic<uint64_t> gOpenings{0};

struct KeptIdentification {
    std::string path;
    RawFileIdentity identity;
    std::unique_ptr<ZQLibRaw> raw;
};

struct IdentificationKeeper {
    std::mutex m;
    std::deque<KeptIdentification> kept; // oldest first
};

IdentificationKeeper& identification_keeper()
{
    static IdentificationKeeper keeper;
    return keeper;
}

} // namespace

bool raw_file_identity(const char* path, RawFileIdentity* out)
{
    struct stat st {};
    if (!path || !out || !stat_raw_photo(path, &st))
        return false;
    out->device = uint64_t(st.st_dev);
    out->inode = uint64_t(st.st_ino);
    out->size = int64_t(st.st_size);
    out->mtime_s = int64_t(st.st_mtim.tv_sec);
    out->mtime_ns = int64_t(st.st_mtim.tv_nsec);
    out->ctime_s = int64_t(st.st_ctim.tv_sec);
    out->ctime_ns = int64_t(st.st_ctim.tv_nsec);
    return true;
}

void keep_identified(const char* path, const RawFileIdentity& before, std::unique_ptr<ZQLibRaw> raw)
{
    RawFileIdentity after;
    if (!path || !raw || !raw_file_identity(path, &after) || !(after == before))
        return;
    std::unique_ptr<ZQLibRaw> dropped;
    IdentificationKeeper& k = identification_keeper();
    try {
        std::lock_guard<std::mutex> lock(k.m);
        for (auto it = k.kept.begin(); it != k.kept.end(); ++it)
            if (it->path == path) {
                dropped = std::move(it->raw);
                k.kept.erase(it);
                break;
            }
        if (!dropped && k.kept.size() >= size_t(kKeptIdentifications)) {
            dropped = std::move(k.kept.front().raw);
            k.kept.pop_front();
        }
        k.kept.push_back(KeptIdentification{path, before, std::move(raw)});
    } catch (const std::exception&) {
        // Not kept: the development identifies the file itself.
    }
    // dropped is destroyed here, outside the lock.
}

std::unique_ptr<ZQLibRaw> take_identified(const char* path)
{
    if (!path)
        return nullptr;
    std::unique_ptr<ZQLibRaw> found;
    RawFileIdentity identity;
    IdentificationKeeper& k = identification_keeper();
    {
        std::lock_guard<std::mutex> lock(k.m);
        for (auto it = k.kept.begin(); it != k.kept.end(); ++it)
            if (it->path == path) {
                found = std::move(it->raw);
                identity = it->identity;
                k.kept.erase(it);
                break;
            }
    }
    RawFileIdentity now;
    if (!found || !raw_file_identity(path, &now) || !(now == identity))
        return nullptr;
    return found;
}

void release_identified()
{
    std::deque<KeptIdentification> dropped;
    IdentificationKeeper& k = identification_keeper();
    std::lock_guard<std::mutex> lock(k.m);
    dropped.swap(k.kept);
}

uint64_t raw_file_openings()
{
    return gOpenings.load(std::memory_order_relaxed);
}

ZQLibRaw::ZQLibRaw() : LibRaw(kNoDataErrorCallback) {}

ZQLibRaw::ZQLibRaw(unsigned libraw_options) : LibRaw(libraw_options) {}

// LibRaw's open_file step for step, with the windowed stream in place of its
// own streams, for files of every size: LibRaw's stream for files past
// 250 MB opens the file by its name, which the RAW reader may not.
int ZQLibRaw::open_path(const char* path)
{
    const int cuts = libraw_text_cuts();
    // The tags go on to the handler the caller installed (open_scanned's).
    const exif_parser_callback handler = callbacks.exif_cb;
    void* const handlerContext = callbacks.exifparser_data;
    LibRawColourTags colourTags(handler, handlerContext);
    set_exifparser_handler(LibRawColourTags::handler, &colourTags);
    const int r = open_path_unchecked(path);
    set_exifparser_handler(handler, handlerContext);
    if (r != LIBRAW_SUCCESS || (libraw_text_cuts() == cuts && !colourTags.unset_read()))
        return r;
    // LibRaw's names of the camera ran past their fields, or its colour
    // filter layout or camera matrix was read from its stack: text no
    // camera writes, colours the file does not have, so the file is damaged.
    recycle();
    return LIBRAW_FILE_UNSUPPORTED;
}

int ZQLibRaw::open_path_unchecked(const char* path)
{
    struct stat st {};
    if (!path || !stat_raw_photo(path, &st))
        return LIBRAW_IO_ERROR;
    gOpenings.fetch_add(1, std::memory_order_relaxed);
    auto& internal = libraw_internal_data.internal_data;
    auto* stream = new (std::nothrow) WindowedFileStream(path, int64_t(st.st_size));
    if (!stream)
        return LIBRAW_UNSUFFICIENT_MEMORY;
    if (!stream->valid()) {
        delete stream;
        return LIBRAW_IO_ERROR;
    }
    internal.input_internal = 0; // LibRaw must not delete it on a failed open
    stream->set_seek_limit(std::max(kIdentificationSeeks, int64_t(st.st_size) / kIdentificationBytesPerSeek));
    int r = open_datastream(stream);
    stream->set_seek_limit(-1);
    if (r == LIBRAW_SUCCESS) {
        internal.input_internal = 1; // from now on LibRaw's to delete
    } else {
        // Identification that never ends is a damaged file, not a failed read.
        if (stream->seek_limit_reached())
            r = LIBRAW_FILE_UNSUPPORTED;
        delete stream;
        internal.input_internal = 0;
    }
    return r;
}

ZQLibRaw::~ZQLibRaw() = default;

int ZQLibRaw::open_scanned(const char* path, RawExifScan* scan)
{
    RawExifScan local;
    RawExifScan* s = scan ? scan : &local;
    fLossy = LossyBlocks{};
    set_exifparser_handler(exif_scan_callback, s);
    const int r = open_path(path);
    set_exifparser_handler(nullptr, nullptr);
    if (r != LIBRAW_SUCCESS)
        return r;
    LibRaw_abstract_datastream* in = libraw_internal_data.internal_data.input;
    s->file_size = in ? int64_t(in->size()) : 0;
    if (s->damaged)
        return -3;
    if (s->file_size > 0) {
        const uint64_t size = uint64_t(s->file_size);
        for (const auto& [dir, p] : s->strips)
            if (!placement_inside(p, size))
                return -3;
        for (const auto& [dir, p] : s->tiles)
            if (!placement_inside(p, size))
                return -3;
        // LibRaw's own data_size is not used: 0.20 misreads it for several
        // strips with SHORT byte counts; the tags themselves are checked above.
        const auto& u = libraw_internal_data.unpacker_data;
        if (u.data_offset < 0 || uint64_t(u.data_offset) > size)
            return -3;
        if (imgdata.idata.dng_version != 0 ? !dng_raw_data_fit(*s, size) || !dng_blocks_decode(*s, size)
                                           : !raw_data_fit(size))
            return -3;
        if (imgdata.idata.dng_version != 0 && imgdata.idata.filters == 0)
            if (const int lossy = dng_lossy_tiles_hold(*s, size); lossy != 1)
                return lossy;
    }
    // LibRaw 0.20's lossy decoder writes three colours a pixel: a lossy DNG
    // of colour filter samples ends in its I/O error, which would call an
    // honest file damaged.
    if (imgdata.idata.filters != 0 && std::strcmp(decoder_name(*this), "lossy_dng_load_raw()") == 0)
        return LIBRAW_FILE_UNSUPPORTED;
    return LIBRAW_SUCCESS;
}

const char* raw_opening_refusal(int code)
{
    switch (code) {
    case -3: return "the file does not hold its image data";
    case kRawCorrectionNotApplied: return "its opcode list asks for a correction that is not applied";
    default: return LibRaw::strerror(code);
    }
}

// A DNG's raw directory follows TIFF's rules of layout, so its data are held
// to the file as a TIFF photo's are. (Other makers' TIFF-like files declare
// sizes and codes that only their own decoders know how to read.) LibRaw
// 0.20's own limit is 2 GB of raw data: a 58 KB DNG declaring 20000 x 20000
// colour filter samples in lossless JPEG tiles that all point at the same
// 8 KB was decoded whole, 800 MB, and developed into 3.2 GB more, over 30 s.
bool ZQLibRaw::dng_raw_data_fit(const RawExifScan& scan, uint64_t fileSize) const
{
    const auto& u = libraw_internal_data.unpacker_data;
    const int count = std::min<int>(libraw_internal_data.identify_data.tiff_nifds, LIBRAW_IFD_MAXCOUNT);
    // The directory LibRaw reads the raw data from: the one whose data (or,
    // for tiles, whose offset array) lies where LibRaw starts reading.
    for (int i = 0; i < count; ++i) {
        const tiff_ifd_t& d = tiff_ifd[i];
        if (d.offset != u.data_offset || d.t_width <= 0 || d.t_height <= 0 || d.bps <= 0 || d.samples <= 0)
            continue;
        // LibRaw reads a single tile as one strip of the image (its tile
        // sides left 0), so its decoded size is the image's.
        const bool tiled = d.t_tile_width > 0 && d.t_tile_length > 0;
        const bool tileOffsets = tiled || scan.strips.find(i + 1) == scan.strips.end();
        const auto& recorded = tileOffsets ? scan.tiles : scan.strips;
        const auto places = recorded.find(i + 1);
        // The decoded size of its strips, or of its tiles (edge tiles whole).
        const uint64_t width = tiled ? uint64_t(d.t_tile_width) : uint64_t(d.t_width);
        const uint64_t rowBytes = (width * uint64_t(d.samples) * uint64_t(d.bps) + 7) / 8;
        uint64_t rows = uint64_t(d.t_height);
        if (tiled)
            rows = (uint64_t(d.t_width) + uint64_t(d.t_tile_width) - 1) / uint64_t(d.t_tile_width) *
                   ((uint64_t(d.t_height) + uint64_t(d.t_tile_length) - 1) / uint64_t(d.t_tile_length)) *
                   uint64_t(d.t_tile_length);
        std::vector<FileBlock> blocks;
        if (places != recorded.end()) {
            const RawExifScan::Placement& p = places->second;
            try {
                blocks.reserve(p.offsets.size());
            } catch (const std::bad_alloc&) {
                return false;
            }
            for (size_t k = 0; k < p.offsets.size(); ++k)
                blocks.push_back({p.offsets[k], k < p.counts.size() ? p.counts[k] : 0});
        }
        uint64_t declared = 0, samples = 0;
        if (__builtin_mul_overflow(rowBytes, rows, &declared) ||
            __builtin_mul_overflow(width * uint64_t(d.samples), rows, &samples) ||
            dng_raw_data_fits(declared, samples, bytes_held(blocks, fileSize), uint16_t(d.comp)) != 1)
            return false;
    }
    return true;
}

bool ZQLibRaw::dng_blocks(const RawExifScan& scan, DngBlocks* out) const
{
    const auto& u = libraw_internal_data.unpacker_data;
    const uint64_t rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    const bool tiled = u.tile_length < unsigned(INT_MAX);
    out->width = tiled ? u.tile_width : rawWidth;
    out->length = tiled ? u.tile_length : rawHeight;
    if (rawWidth == 0 || rawHeight == 0 || out->width == 0 || out->length == 0)
        return false;
    // (A DNG of one tile is read as one strip; its offset is still a tile's.)
    out->place = nullptr;
    for (int i = 0; i < std::min<int>(libraw_internal_data.identify_data.tiff_nifds, LIBRAW_IFD_MAXCOUNT) &&
                    !out->place;
         ++i) {
        if (tiff_ifd[i].offset != u.data_offset)
            continue;
        for (const auto* recorded : {tiled ? &scan.tiles : &scan.strips, tiled ? &scan.strips : &scan.tiles})
            if (const auto found = recorded->find(i + 1); found != recorded->end() && !out->place) {
                out->place = &found->second;
                out->dir = i;
            }
    }
    if (!out->place || out->place->offsets.empty())
        return false;
    // Not tiled, LibRaw reads its one block where its raw data begin. A
    // directory of several tile offsets but no tile length has them begin
    // at the offset array itself, which LibRaw then decodes as the image.
    if (!tiled && out->place->offsets[0] != uint64_t(std::max<INT64>(u.data_offset, 0)))
        return false;
    out->across = (rawWidth + out->width - 1) / out->width;
    out->count = out->across * ((rawHeight + out->length - 1) / out->length);
    // Fewer offsets than blocks: LibRaw would take offsets from the bytes
    // after the array.
    return out->place->offsets.size() >= out->count;
}

// LibRaw reads one lossless JPEG at the start of the raw data of a DNG in
// strips (the first strip only: 0.20 leaves the rows of every later strip
// zero), or one a tile, across then down, from the offsets there. Its tile
// loop ends silently at the first header it does not take; a frame smaller
// than its tile leaves the rest of the tile zero; and a block whose coded
// data end early is decoded on into whatever bytes follow it, or as zeros
// past the end of the file. Each is refused here as damaged before the
// samples are reserved (800 MB for 20000 x 20000): a 0.9 MB DNG whose 6,241
// tiles were random bytes was listed as a black photo after 13 s at 1.5 GB
// (measured on a loaded machine). Reading the headers costs 5 ms for those
// 6,241 tiles of a 51 MB file (bench/raw_bench).
bool ZQLibRaw::dng_blocks_decode(const RawExifScan& scan, uint64_t fileSize)
{
    if (std::strcmp(decoder_name(*this), "lossless_dng_load_raw()") != 0)
        return true;
    const auto& u = libraw_internal_data.unpacker_data;
    DngBlocks b;
    if (u.tiff_samples == 0 || !dng_blocks(scan, &b))
        return false;
    const uint64_t rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    LibRaw_abstract_datastream* in = libraw_internal_data.internal_data.input;
    if (!in)
        return false;
    const INT64 position = in->tell();
    const ReadAt read = [in](uint64_t offset, uint8_t* buf, size_t n) -> size_t {
        if (in->seek(INT64(offset), SEEK_SET) != 0)
            return 0;
        const int got = in->read(buf, 1, n);
        return got > 0 ? size_t(got) : 0;
    };
    // The headers of a real file lie apart, so together they are smaller
    // than it; blocks that share one are not read over and over.
    uint64_t headerBytes = 0;
    auto decodes = [&](uint64_t k) {
        const uint64_t offset = b.place->offsets[k];
        if (offset >= fileSize)
            return false;
        const uint64_t bytes = std::min(k < b.place->counts.size() ? b.place->counts[k] : 0, fileSize - offset);
        const uint64_t rows = std::min(b.length, rawHeight - k / b.across * b.length);
        const uint64_t part = rows * std::min(b.width, rawWidth) * u.tiff_samples;
        LosslessJpegFrame f;
        return read_lossless_jpeg_header(read, offset, bytes, &f) && f.samples() >= part &&
               bytes - f.headerBytes >= fileio::bytes_to_hold(f.samples(), 8) &&
               (headerBytes += f.headerBytes) <= fileSize;
    };
    bool whole = true;
    for (uint64_t k = 0; k < b.count && whole; ++k)
        whole = decodes(k);
    in->seek(position, SEEK_SET);
    return whole;
}

namespace {

// LibRaw's stream as a C stream that reads at positions of its own, for the
// JPEG walk (jpeg_markers.h): no file is opened, and the stream is put back
// where LibRaw left it by the caller.
struct StreamCookie {
    LibRaw_abstract_datastream* in;
    int64_t position = 0;
};

ssize_t cookie_read(void* cookie, char* buf, size_t n)
{
    auto* c = static_cast<StreamCookie*>(cookie);
    if (c->in->seek(INT64(c->position), SEEK_SET) != 0)
        return -1;
    const int got = c->in->read(buf, 1, std::min<size_t>(n, size_t(INT_MAX)));
    if (got <= 0)
        return 0;
    c->position += got;
    return got;
}

int cookie_seek(void* cookie, off64_t* offset, int whence)
{
    auto* c = static_cast<StreamCookie*>(cookie);
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = c->position;
    else if (whence == SEEK_END)
        base = int64_t(c->in->size());
    else if (whence != SEEK_SET)
        return -1;
    int64_t target = 0;
    if (__builtin_add_overflow(base, int64_t(*offset), &target) || target < 0)
        return -1;
    c->position = *offset = target;
    return 0;
}

} // namespace

// A lossy DNG's tiles are decoded with libjpeg (LibRaw's way, by our own
// decoder: lossy_dng_load_blocks), each from its offset to
// wherever libjpeg stops reading (not held to its byte count), and keeps
// whatever libjpeg makes of it: a scan that breaks the progression or data
// that end early are only warned of, and the photo comes out flat grey. A
// 57 KB DNG whose one 2048 x 2048 tile was a flat progressive JPEG with its
// last scan repeated 1,990 times (a pass over every block each) was so
// developed for 6-7 s of processor time a call on a loaded machine, and
// listed as a grey photo after two such calls. Each tile's JPEG is walked
// here first (jpeg_declared_size_fits: its size held to its data, its scans
// counted, its progression followed): that file's whole description now
// takes 0.06-0.6 ms, and the 384 baseline tiles of a 24-megapixel lossy DNG
// (19 MB) add 2.3 ms to its description (bench/raw_bench). The tiles of a real file lie apart, so together they
// are no larger than it: tiles that share their bytes are refused rather
// than walked over and over. Each JPEG's frame must also be its block's:
// LibRaw 0.20 read three samples a pixel from a row libjpeg filled with one
// (a grey tile: left-overs, different at every call) or overran with four (a
// CMYK tile: a heap overrun that aborted the reader), and a tile JPEG of a
// quarter of its tile left the rest black.
int ZQLibRaw::dng_lossy_tiles_hold(const RawExifScan& scan, uint64_t fileSize)
{
    if (std::strcmp(decoder_name(*this), "lossy_dng_load_raw()") != 0)
        return 1;
    const auto& u = libraw_internal_data.unpacker_data;
    // Our decoder writes three samples a pixel, as LibRaw's: a LinearRaw
    // image of another number is a layout we do not read.
    if (u.tiff_samples != 3)
        return LIBRAW_NOT_IMPLEMENTED;
    DngBlocks b;
    LibRaw_abstract_datastream* in = libraw_internal_data.internal_data.input;
    if (!in || !dng_blocks(scan, &b))
        return -3;
    const uint64_t rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    const bool tiled = u.tile_length < unsigned(INT_MAX);
    // In strips, every strip: LibRaw 0.20 decodes the first alone and leaves
    // the rows of the others black. A directory of one tile is read as one
    // strip of the whole image (LibRaw forgets its tile's sides), whose JPEG
    // may be larger than the image as an edge tile's may.
    uint64_t maxWidth = b.width, maxLength = b.length;
    if (!tiled) {
        const int perStrip = b.dir >= 0 ? tiff_ifd[b.dir].rows_per_strip : 0;
        if (perStrip > 0 && uint64_t(perStrip) < rawHeight)
            b.length = maxLength = uint64_t(perStrip);
        else
            maxWidth = maxLength = 65535;
        b.count = (rawHeight + b.length - 1) / b.length;
        if (b.place->offsets.size() < b.count)
            return -3;
    }
    uint64_t total = 0;
    for (uint64_t k = 0; k < b.count; ++k) {
        const uint64_t offset = b.place->offsets[k];
        const uint64_t bytes = k < b.place->counts.size() ? b.place->counts[k] : 0;
        if (offset >= fileSize || bytes == 0 || (total += std::min(bytes, fileSize - offset)) > fileSize)
            return -3;
    }
    const INT64 position = in->tell();
    StreamCookie cookie{in};
    const cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, nullptr};
    FILE* file = fopencookie(&cookie, "r", io);
    bool hold = file != nullptr;
    for (uint64_t k = 0; k < b.count && hold; ++k) {
        JpegBytes tile;
        tile.file = file;
        tile.offset = b.place->offsets[k];
        tile.size = size_t(std::min(b.place->counts[k], fileSize - tile.offset));
        // The part of the image the block covers.
        const uint64_t left = k % b.across * b.width, top = k / b.across * b.length;
        JpegFrameBounds frame;
        frame.components = 3;
        frame.minWidth = uint32_t(std::min(b.width, rawWidth - left));
        frame.minHeight = uint32_t(std::min(b.length, rawHeight - top));
        frame.maxWidth = uint32_t(std::min<uint64_t>(maxWidth, 65535));
        frame.maxHeight = uint32_t(std::min<uint64_t>(maxLength, 65535));
        hold = jpeg_declared_size_fits(tile, frame) == 1;
    }
    if (file)
        std::fclose(file);
    in->seek(position, SEEK_SET);
    if (!hold)
        return -3;
    const int curves = dng_lossy_curves(&fLossy.mapped);
    in->seek(position, SEEK_SET);
    if (curves != 1)
        return curves;
    try {
        fLossy.offsets.assign(b.place->offsets.begin(), b.place->offsets.begin() + ptrdiff_t(b.count));
    } catch (const std::bad_alloc&) {
        return LIBRAW_UNSUFFICIENT_MEMORY;
    }
    fLossy.width = uint32_t(b.width);
    fLossy.length = uint32_t(b.length);
    fLossy.across = uint32_t(b.across);
    fLossy.ready = true;
    return 1;
}

// LibRaw 0.20 reads OpcodeList2 for MapPolynomials alone, and of each only
// its Plane: a map of all three planes in one (Plane 0, Planes 3, as DNG
// writes it) fills the first plane's curve, every other opcode (a MapTable,
// a warp) is skipped, and a plane no map filled is read from whatever its
// decoder's stack held: three developments gave three pictures. Here every
// plane is mapped by one MapPolynomial over the whole image, with LibRaw's
// own arithmetic, or the list asks for a correction we do not apply
// (kRawCorrectionNotApplied); an opcode marked optional may be skipped, as
// DNG allows. A list that contradicts itself or runs past the file is
// damaged.
int ZQLibRaw::dng_lossy_curves(bool* mapped)
{
    *mapped = false;
    const auto& u = libraw_internal_data.unpacker_data;
    if (u.meta_offset <= 0)
        return 1;
    LibRaw_abstract_datastream* in = libraw_internal_data.internal_data.input;
    const auto size = uint64_t(in->size());
    uint64_t at = uint64_t(u.meta_offset);
    const auto get = [&](uint8_t* buf, size_t n) {
        if (at > size || size - at < n || in->seek(INT64(at), SEEK_SET) != 0 || in->read(buf, 1, n) != int(n))
            return false;
        at += n;
        return true;
    };
    const auto get4 = [&](uint32_t* v) {
        uint8_t b[4];
        if (!get(b, 4))
            return false;
        *v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        return true;
    };
    constexpr uint32_t kMapPolynomial = 8, kOptional = 1, kMaxDegree = 8;
    uint32_t count = 0;
    if (!get4(&count))
        return -3;
    bool planeMapped[3] = {false, false, false};
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t id = 0, version = 0, flags = 0, bytes = 0;
        if (!get4(&id) || !get4(&version) || !get4(&flags) || !get4(&bytes))
            return -3;
        if (id != kMapPolynomial) {
            if (!(flags & kOptional))
                return kRawCorrectionNotApplied;
            if (size - std::min(size, at) < bytes)
                return -3;
            at += bytes;
            continue;
        }
        uint32_t p[9];
        for (uint32_t& v : p)
            if (!get4(&v))
                return -3;
        const uint32_t top = p[0], left = p[1], bottom = p[2], right = p[3];
        const uint32_t plane = p[4], planes = p[5], rowPitch = p[6], colPitch = p[7], degree = p[8];
        if (degree > kMaxDegree || bytes != 4 * 9 + 8 * (degree + 1))
            return -3;
        double coeff[kMaxDegree + 1] = {};
        for (uint32_t i = 0; i <= degree; ++i) {
            uint8_t b[8];
            if (!get(b, 8))
                return -3;
            uint64_t bits = 0;
            for (const uint8_t byte : b)
                bits = bits << 8 | byte;
            std::memcpy(&coeff[i], &bits, sizeof bits);
        }
        // A map of part of the image, of every other row or column, of a
        // plane the image does not have, or of a plane mapped already.
        if (top != 0 || left != 0 || bottom < imgdata.sizes.height || right < imgdata.sizes.width ||
            rowPitch != 1 || colPitch != 1 || planes == 0 || plane > 2)
            return kRawCorrectionNotApplied;
        for (uint32_t c = plane; c < std::min<uint32_t>(3, plane + std::min<uint32_t>(planes, 3)); ++c) {
            if (planeMapped[c])
                return kRawCorrectionNotApplied;
            planeMapped[c] = true;
            for (unsigned i = 0; i < 256; ++i) {
                double tot = 0;
                for (uint32_t j = 0; j <= degree; ++j)
                    tot += coeff[j] * std::pow(i / 255.0, int(j));
                // LibRaw's conversion, held to the curve's range (beyond it
                // the conversion is undefined).
                const double v = tot * 0xffff;
                fLossy.curve[c][i] = v >= 65535.0 ? 65535 : v > 0 ? uint16_t(v) : 0;
            }
        }
    }
    const int planesMapped = int(planeMapped[0]) + planeMapped[1] + planeMapped[2];
    if (planesMapped != 0 && planesMapped != 3)
        return kRawCorrectionNotApplied;
    *mapped = planesMapped == 3;
    return 1;
}

namespace {

[[noreturn]] void lossy_jpeg_error(j_common_ptr)
{
    throw LIBRAW_EXCEPTION_DECODE_JPEG;
}

} // namespace

void ZQLibRaw::lossy_dng_load_blocks()
{
    if (!imgdata.image || !fLossy.ready)
        throw LIBRAW_EXCEPTION_IO_CORRUPT;
    auto& S = imgdata.sizes;
    uint16_t cur[3][256];
    if (fLossy.mapped) {
        std::memcpy(cur, fLossy.curve, sizeof cur);
    } else {
        gamma_curve(1 / 2.4, 12.92, 1, 255);
        for (auto& plane : cur)
            std::memcpy(plane, imgdata.color.curve, sizeof plane);
    }
    // The stored image's rows and columns the photo shows: its active area.
    const unsigned top = S.top_margin, left = S.left_margin, width = S.width, height = S.height;
    LibRaw_abstract_datastream* in = libraw_internal_data.internal_data.input;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr pub{};
    cinfo.err = jpeg_std_error(&pub);
    pub.error_exit = lossy_jpeg_error;
    jpeg_create_decompress(&cinfo);
    try {
        for (size_t k = 0; k < fLossy.offsets.size(); ++k) {
            const unsigned trow = unsigned(k / fLossy.across) * fLossy.length;
            const unsigned tcol = unsigned(k % fLossy.across) * fLossy.width;
            if (in->seek(INT64(fLossy.offsets[k]), SEEK_SET) != 0 || in->jpeg_src(&cinfo) == -1)
                throw LIBRAW_EXCEPTION_DECODE_JPEG;
            jpeg_read_header(&cinfo, TRUE);
            jpeg_start_decompress(&cinfo);
            // The walk held the frame to the block's part of the image and
            // three components; libjpeg's output must be as many.
            if (cinfo.output_components != 3)
                throw LIBRAW_EXCEPTION_DECODE_JPEG;
            JSAMPARRAY buf = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                        cinfo.output_width * 3, 1);
            const unsigned rows = std::min<unsigned>(cinfo.output_height, fLossy.length);
            const unsigned cols = std::min<unsigned>(cinfo.output_width, fLossy.width);
            while (cinfo.output_scanline < rows) {
                checkCancel();
                const unsigned row = trow + cinfo.output_scanline;
                jpeg_read_scanlines(&cinfo, buf, 1);
                if (row < top || row - top >= height)
                    continue;
                const JSAMPLE* pixel = buf[0];
                for (unsigned col = 0; col < cols; ++col) {
                    const unsigned c0 = tcol + col;
                    if (c0 < left || c0 - left >= width)
                        continue;
                    ushort* out = imgdata.image[size_t(row - top) * width + (c0 - left)];
                    for (int c = 0; c < 3; ++c)
                        out[c] = cur[c][pixel[3 * col + c]];
                }
            }
            jpeg_abort_decompress(&cinfo);
        }
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    imgdata.color.maximum = 0xffff;
}

namespace {

// Where a decoder's data lie.
constexpr bool kFromData = false; // from where LibRaw starts reading (unpack seeks there first), and on
constexpr bool kAnywhere = true;  // at places of the file's own (offset tables, fixed offsets): the whole file

// A decoder spending less than a bit a site, for which no bound below is
// known: held to 16-bit samples over kUnboundedCodecExpansion bytes each.
constexpr unsigned kUnboundedBits = 16, kUnboundedSites = unsigned(fileio::kUnboundedCodecExpansion);

// Every decoder LibRaw 0.20 can choose (the names its get_decoder_info
// gives; a test asks the library itself for every one), with the fewest
// bits it spends on a number of raw sites of an honest file:
//  - uncompressed data at their full depth: 16-bit words read whole; 8-bit
//    samples; samples packed at the directory's depth (0);
//  - every decoder whose codes spend at least a bit on each site: Huffman
//    codes (lossless JPEG, Nikon, Sony, Pentax, Hasselblad, Kodak 262, X3F,
//    Samsung's second), codes of fixed or bounded length (Panasonic,
//    Olympus, Fuji, Phase One, Canon's 10-bit and RMF data, Nikon's YUV,
//    14-bit and sRAW data, Sony's ARW2, ARQ and SRF data, Kodak 65000 and
//    its RGB and YCbCr forms, which read a 4-bit length for each sample),
//    and every packed or plain layout (Android, Broadcom, Nokia, Rollei,
//    Kodak DC120 and C330/C603, Minolta RD175, Coolscan, Leaf, Imacon,
//    Sinar and Pentax multi-shot, Fuji DBP): 1 a site;
//  - codes that spend less: Canon's CRW (a block of 64 sites ends with one
//    code after one code for its first: 2 bits at least), Kodak's RADC (a
//    repeat of up to 8 pairs of 2 x 2 sites costs 5 codes), Samsung's
//    first and third codes (a 16-site group of zero-length samples costs 9
//    bits and 1 bit), lossy JPEG (a bit for each 8 x 8 block of a
//    component, as jpeg_markers.h counts), deflate (1032 bytes from a byte
//    at most);
//  - adaptive and transform coders with no bound of their own (Canon's CR3
//    code, whose runs grow to 32768 samples a bit; SMaL's arithmetic coder;
//    RED's JPEG 2000, which this LibRaw cannot decode; GoPro's VC-5 and
//    floating-point DNGs, which it leaves to a DNG library it has not):
//    kUnboundedCodecExpansion.
// A DNG's own decoders are held by the DNG checks first (open_scanned).
//
// A decoder absent here was held to about 32768 sites a byte: a 4.2 KB
// Kodak TIFF (compression 65000, YCbCr) declaring 11500 x 11500 sites was
// listed, and each of its decodes then ran for 12-16 s in a 1 GB reader (a
// loaded machine) before it was refused; now its description refuses it.
constexpr RawDecoderDensity kDecoderDensity[] = {
    {"android_loose_load_raw()", 1, 1, kFromData},
    {"android_tight_load_raw()", 1, 1, kFromData},
    {"broadcom_load_raw()", 1, 1, kFromData},
    {"canon_600_load_raw()", 1, 1, kFromData},
    {"canon_load_raw()", 1, 32, kAnywhere},
    {"canon_rmf_load_raw()", 1, 1, kFromData},
    {"canon_sraw_load_raw()", 1, 1, kFromData},
    {"crxLoadRaw()", kUnboundedBits, kUnboundedSites, kAnywhere},
    {"deflate_dng_load_raw()", 8, 1032, kAnywhere},
    {"eight_bit_load_raw()", 8, 1, kFromData},
    {"float_dng_load_raw_placeholder()", kUnboundedBits, kUnboundedSites, kAnywhere},
    {"fuji_14bit_load_raw()", 1, 1, kFromData},
    {"fuji_compressed_load_raw()", 1, 1, kFromData},
    {"hasselblad_full_load_raw()", 1, 1, kFromData},
    {"hasselblad_load_raw()", 1, 1, kFromData},
    {"imacon_full_load_raw()", 1, 1, kFromData},
    {"kodak_262_load_raw()", 1, 1, kFromData},
    {"kodak_65000_load_raw()", 1, 1, kFromData},
    {"kodak_dc120_load_raw()", 1, 1, kFromData},
    {"kodak_jpeg_load_raw()", 1, 256, kFromData},
    {"kodak_radc_load_raw()", 1, 16, kFromData},
    {"kodak_rgb_load_raw()", 1, 1, kFromData},
    {"kodak_ycbcr_load_raw()", 1, 1, kFromData},
    {"kodak_yrgb_load_raw()", 1, 1, kFromData}, // the C330's and C603's decoders
    {"leaf_hdr_load_raw()", 1, 1, kAnywhere},
    {"lossless_dng_load_raw()", 1, 1, kAnywhere},
    {"lossless_jpeg_load_raw()", 1, 1, kFromData},
    {"lossy_dng_load_raw()", 1, 64, kAnywhere},
    {"minolta_rd175_load_raw()", 1, 1, kFromData},
    {"nikon_14bit_load_raw()", 1, 1, kFromData},
    {"nikon_coolscan_load_raw()", 1, 1, kFromData},
    {"nikon_load_padded_packed_raw()", 1, 1, kFromData},
    {"nikon_load_raw()", 1, 1, kFromData},
    {"nikon_load_sraw()", 1, 1, kFromData},
    {"nikon_load_striped_packed_raw()", 1, 1, kFromData},
    {"nikon_load_yuv_load_raw()", 1, 1, kFromData},
    {"nokia_load_raw()", 1, 1, kFromData},
    {"olympus_load_raw()", 1, 1, kFromData},
    {"packed_dng_load_raw()", 0, 1, kAnywhere},
    {"packed_load_raw()", 0, 1, kFromData},
    {"panasonicC6_load_raw()", 1, 1, kFromData},
    {"panasonicC7_load_raw()", 1, 1, kFromData},
    {"panasonic_load_raw()", 1, 1, kFromData},
    {"pentax_4shot_load_raw()", 1, 1, kAnywhere},
    {"pentax_load_raw()", 1, 1, kFromData},
    {"phase_one_load_raw()", 1, 1, kFromData},
    {"phase_one_load_raw_c()", 1, 1, kFromData},
    {"quicktake_100_load_raw()", 1, 1, kFromData},
    {"redcine_load_raw()", kUnboundedBits, kUnboundedSites, kAnywhere},
    {"rollei_load_raw()", 1, 1, kFromData},
    {"samsung2_load_raw()", 1, 1, kFromData},
    {"samsung3_load_raw()", 1, 16, kFromData},
    {"samsung_load_raw()", 1, 4, kAnywhere},
    {"sinar_4shot_load_raw()", 1, 1, kAnywhere},
    {"smal_v6_load_raw()", kUnboundedBits, kUnboundedSites, kAnywhere},
    {"smal_v9_load_raw()", kUnboundedBits, kUnboundedSites, kAnywhere},
    {"sony_arq_load_raw()", 1, 1, kFromData},
    {"sony_arw2_load_raw()", 1, 1, kFromData},
    {"sony_arw_load_raw()", 1, 1, kFromData},
    {"sony_load_raw()", 1, 1, kFromData},
    {"unpacked_load_raw()", 16, 1, kFromData},
    {"unpacked_load_raw_FujiDBP()", 1, 1, kFromData},
    {"unpacked_load_raw_fuji_f700s20()", 1, 1, kFromData},
    {"unpacked_load_raw_reversed()", 1, 1, kFromData},
    {"vc5_dng_load_raw_placeholder()", kUnboundedBits, kUnboundedSites, kAnywhere},
    {"x3f_load_raw()", 1, 1, kAnywhere},
};

} // namespace

const RawDecoderDensity* raw_decoder_density(const char* decoderName)
{
    if (!decoderName)
        return nullptr;
    for (const RawDecoderDensity& d : kDecoderDensity)
        if (std::strcmp(decoderName, d.name) == 0)
            return &d;
    return nullptr;
}

// LibRaw 0.20 reserves a file's raw sites before it decodes them (two bytes
// each, up to 2 GB) and fills what its data do not reach from nothing: a
// 4.3 KB TIFF of a NIKON make declaring 30000 x 30000 sites under Nikon's
// code 34713 had 1.72 GB reserved and was decoded for 23 s (a loaded
// machine) before it was refused.
bool ZQLibRaw::raw_data_fit(uint64_t fileSize)
{
    const auto& u = libraw_internal_data.unpacker_data;
    const uint64_t sites = uint64_t(imgdata.sizes.raw_width) * imgdata.sizes.raw_height;
    const RawDecoderDensity* d = raw_decoder_density(decoder_name(*this));
    // A decoder of another LibRaw than the one the table lists.
    if (!d)
        return fileio::bytes_to_hold(sites * kUnboundedBits, kUnboundedSites * 8) <= fileSize;
    const unsigned bits = d->bits ? d->bits : std::clamp(unsigned(u.tiff_bps), 1u, 16u);
    const uint64_t start = d->anywhere ? 0 : uint64_t(std::max<INT64>(u.data_offset, 0));
    // At most 2^32 sites of at most 16 bits: no product overflows.
    return start <= fileSize && fileio::bytes_to_hold(sites * bits / d->sites, 8) <= fileSize - start;
}

int ZQLibRaw::unpack_checked()
{
    auto* stream = dynamic_cast<WindowedFileStream*>(libraw_internal_data.internal_data.input);
    fRawBlockFilled = false;
    if (stream)
        stream->set_before_access(&ZQLibRaw::prepare_raw_block, this);
    // A lossy DNG is decoded by our own decoder in LibRaw's place (its
    // reasons at dng_lossy_curves and lossy_dng_load_blocks). unpack allocates
    // the same zeroed image of the active area's size for it as for LibRaw's:
    // neither decoder's flags ask for another.
    const auto librawLossy = load_raw;
    const auto ours = static_cast<void (LibRaw::*)()>(&ZQLibRaw::lossy_dng_load_blocks);
    const bool lossy = fLossy.ready && std::strcmp(decoder_name(*this), "lossy_dng_load_raw()") == 0;
    if (lossy)
        load_raw = ours;
    const int r = unpack();
    if (lossy && load_raw == ours)
        load_raw = librawLossy;
    // A decoder that throws makes LibRaw recycle itself, which deletes the
    // stream: the hook is taken off only a stream that is still the input.
    if (stream && libraw_internal_data.internal_data.input == stream)
        stream->set_before_access(nullptr, nullptr);
    // A decoder that threw found its data damaged: LibRaw's data error
    // (libjpeg's errors in a lossy DNG's tiles among them) and its I/O error
    // (data that end before the image does) are no kind of file the program
    // cannot read. Our DNG layer, tried after LibRaw, would otherwise call
    // such a DNG an unsupported layout.
    if (r == LIBRAW_DATA_ERROR || r == LIBRAW_IO_ERROR)
        return -3;
    if (r != LIBRAW_SUCCESS)
        return r;
    // A decoder that ran out of data counts errors and fills zeros; such a
    // photo would come out black or striped while reporting success. A lossy
    // DNG's JPEG tiles are decoded by libjpeg, whose warnings of damage only
    // the stream hears (WindowedFileStream::jpeg_src): their filler made a
    // flat grey photo.
    if (!raw_was_read() || error_count() > 0 || (stream && stream->jpeg_damaged()))
        return -3;
    // A decoder may also stop without a word: LibRaw's lossless JPEG decoder
    // left every site of a damaged 659-byte DNG unwritten and counted no
    // error, and the photo showed whatever the reader's heap held before.
    if (!raw_sites_written())
        return -3;
    return LIBRAW_SUCCESS;
}

namespace {

// What LibRaw's block of colour filter (or one-colour) sites holds before
// its decoder writes: four different values, in every group of four sites
// from the block's start. A decoder writes the values of a photo, never
// this sequence twice running, so eight sites that still hold it in the
// part of the image the photo shows were never written.
constexpr uint64_t kUnwrittenSites = 0xA55A'3CC3'5AA5'C33Cull;
constexpr int kUnwrittenRunWords = 2;

// The fill of this process. In a fuzzing build each reader's is its own
// (every byte changed by one of its process number's), so that a site shown
// unwritten in fewer than eight differs between two readers: the fuzz
// targets develop each file twice and report a difference.
uint64_t unwritten_sites()
{
#ifdef TV_RAW_READER_COVERAGE
    static const uint64_t fill = kUnwrittenSites ^ (0x0101'0101'0101'0101ull * uint8_t(getpid()));
    return fill;
#else
    return kUnwrittenSites;
#endif
}

} // namespace

bool ZQLibRaw::prepare_raw_block(void* self)
{
    auto* raw = static_cast<ZQLibRaw*>(self);
    auto& data = raw->imgdata.rawdata;
    // Decoders of three or four colours write an image LibRaw allocated
    // zero-filled: its sites that are not written are the same at every call.
    if (raw->imgdata.image)
        return true;
    void* block = data.raw_alloc;
    if (!block)
        return false; // not allocated yet: asked again at the next read or seek
    const size_t bytes = malloc_usable_size(block);
    advise_huge_pages(block, bytes);
    if (data.raw_image != block)
        return true;
    // LibRaw's malloc: whatever the heap held before. unpack seeks to the
    // raw data once the block exists, before its decoder reads a byte, so the
    // fill comes first.
    auto* words = static_cast<uint64_t*>(block);
    std::fill(words, words + bytes / 8, unwritten_sites());
    raw->fRawBlockFilled = true;
    return true;
}

bool ZQLibRaw::raw_sites_written() const
{
    const auto& data = imgdata.rawdata;
    if (!data.raw_image || data.raw_image != data.raw_alloc)
        return true;
    // A block the fill never reached would show the heap's leftovers.
    if (!fRawBlockFilled)
        return false;
    const auto& S = imgdata.sizes;
    // A Fuji sensor's sites are read across its diagonal layout: the fill
    // alone makes what it shows the same at every call.
    if (libraw_internal_data.internal_output_params.fuji_width)
        return true;
    const size_t pitchSites = S.raw_pitch / 2;
    const unsigned top = S.top_margin, left = S.left_margin;
    const unsigned bottom = std::min<unsigned>(S.raw_height, top + S.height);
    const size_t right = std::min<size_t>(std::min<unsigned>(S.raw_width, left + S.width), pitchSites);
    const auto* words = reinterpret_cast<const uint64_t*>(data.raw_image);
    const uint64_t fill = unwritten_sites();
    for (unsigned row = top; row < bottom; ++row) {
        // The whole groups of four sites (from the block's start) inside the
        // shown columns of the row.
        const size_t rowStart = size_t(row) * pitchSites;
        int run = 0;
        for (size_t k = (rowStart + left + 3) / 4; k < (rowStart + right) / 4; ++k) {
            run = words[k] == fill ? run + 1 : 0;
            if (run >= kUnwrittenRunWords)
                return false;
        }
    }
    return true;
}

void ZQLibRaw::release_raw_data()
{
    auto& r = imgdata.rawdata;
    if (!r.raw_alloc || r.raw_alloc == static_cast<void*>(imgdata.image))
        return;
    free(r.raw_alloc); // LibRaw's own, which its memory manager tracks
    r.raw_alloc = nullptr;
    r.raw_image = nullptr;
    r.color4_image = nullptr;
    r.color3_image = nullptr;
    r.float_image = nullptr;
    r.float3_image = nullptr;
    r.float4_image = nullptr;
}

void ZQLibRaw::prepare_image_block()
{
    auto& S = imgdata.sizes;
    const auto& IO = libraw_internal_data.internal_output_params;
    if (imgdata.image || IO.fuji_width || S.width == 0 || S.height == 0)
        return;
    // The working-image size raw2image_start will set.
    const auto& O = imgdata.params;
    const int shrink = imgdata.idata.filters && (O.half_size || O.threshold || O.aber[0] != 1 || O.aber[2] != 1);
    const size_t bytes = size_t((S.height + shrink) >> shrink) * size_t((S.width + shrink) >> shrink) * 8;
    void* block = malloc(bytes); // LibRaw's own, which its memory manager tracks
    if (!block)
        return; // LibRaw allocates it as it would have
    advise_huge_pages(block, bytes);
    imgdata.image = static_cast<ushort(*)[4]>(block);
}

unsigned ZQLibRaw::tiff_directory_count() const
{
    return std::min<unsigned>(libraw_internal_data.identify_data.tiff_nifds, LIBRAW_IFD_MAXCOUNT);
}

void ZQLibRaw::tiff_directory(unsigned i, int32_t* width, int32_t* height, int32_t* photometric) const
{
    *width = tiff_ifd[i].t_width;
    *height = tiff_ifd[i].t_height;
    *photometric = tiff_ifd[i].phint;
}

bool ZQLibRaw::kodak_ycbcr_decoder()
{
    libraw_decoder_info_t di{};
    if (get_decoder_info(&di) != LIBRAW_SUCCESS || !di.decoder_name)
        return false;
    return std::strcmp(di.decoder_name, "kodak_ycbcr_load_raw()") == 0;
}

bool ZQLibRaw::has_color_matrix() const
{
    float rows[3][3];
    camera_xyz_rows(rows);
    for (auto& r : rows)
        for (float v : r)
            if (v != 0.f)
                return true;
    return false;
}

void ZQLibRaw::camera_xyz_rows(float rows[3][3]) const
{
    bool any = false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            rows[i][j] = imgdata.color.cam_xyz[i][j];
            any = any || rows[i][j] != 0.f;
        }
    if (any)
        return;
    // LibRaw 0.20 keeps a DNG's ColorMatrix apart and leaves cam_xyz empty;
    // the second matrix (usually D65) suits a daylight temperature best.
    for (int k : {1, 0}) {
        const auto& m = imgdata.color.dng_color[k].colormatrix;
        bool set = false;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                set = set || m[i][j] != 0.f;
        if (!set)
            continue;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                rows[i][j] = m[i][j];
        return;
    }
}

bool ZQLibRaw::temperature_multipliers(int kelvin, float mul[4]) const
{
    float white[3] = {0.f, 0.f, 0.f};
    daylight_white_point(kelvin, white);
    white[1] = 1.f;
    float rows[3][3];
    camera_xyz_rows(rows);
    const float g = rows[1][0] * white[0] + rows[1][1] * white[1] + rows[1][2] * white[2];
    if (!(g > 0.f))
        return false;
    mul[1] = mul[3] = 1.f;
    const float r = rows[0][0] * white[0] + rows[0][1] * white[1] + rows[0][2] * white[2];
    if (r > 0.f)
        mul[0] = g / r;
    const float b = rows[2][0] * white[0] + rows[2][1] * white[1] + rows[2][2] * white[2];
    if (b > 0.f)
        mul[2] = g / b;
    return true;
}

int ZQLibRaw::blend_clipped_highlights()
{
    const int colors = std::min(imgdata.idata.colors, 4);
    const float* m = imgdata.color.pre_mul;
    float lo = m[0];
    int b = 0;
    if (colors > 0) {
        float hi = m[0];
        for (int c = 1; c < colors; ++c) {
            if (m[c] < lo)
                lo = m[c];
            if (m[c] > hi) {
                hi = m[c];
                b = c;
            }
        }
    }
    // The target channel must be one of the three the blend writes; with a
    // four-colour sensor whose largest multiplier is the second green (3),
    // the first green (1) carries the same colour.
    if (b == 3)
        b = 1;
    const float s = lo > 0.f ? 1.f / lo : 1.f;
    const size_t n = size_t(imgdata.sizes.height) * size_t(imgdata.sizes.width);
    ushort(*img)[4] = imgdata.image;
    if (!img)
        return 0;
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
        ushort* p = img[i];
        const float v = std::min(std::min(s * float(p[0]), s * float(p[1])), s * float(p[2]));
        if (!(v >= 33535.f))
            continue;
        const float w = std::max(65535.f - v, 0.f) * 3.125e-5f;
        const float o = float(double(p[b]) * (1.0 - double(w)));
        for (int c = 0; c < 3; ++c) {
            const float x = std::clamp(o + w * float(p[c]), 0.f, 65535.f);
            p[c] = ushort(x);
        }
        if (w > 0.f && w < 1.f)
            ++count;
    }
    return count;
}

// LibRaw 0.20's dcraw_process (src/postprocessing/dcraw_process.cpp),
// reconstructed from its public and protected steps in their documented
// order. Only two things differ: highlight mode 100, and PPG and the colour
// conversion on several threads (same output as LibRaw's single-thread
// passes, which a test checks byte for byte against LibRaw's own pipeline).
int ZQLibRaw::dcraw_process(RawInfo* info)
{
    auto& O = imgdata.params;
    auto& C = imgdata.color;
    auto& S = imgdata.sizes;
    auto& P1 = imgdata.idata;
    auto& IO = libraw_internal_data.internal_output_params;

    fProcessException = LIBRAW_EXCEPTION_NONE;
    if ((imgdata.progress_flags & LIBRAW_PROGRESS_THUMB_MASK) < LIBRAW_PROGRESS_LOAD_RAW)
        return LIBRAW_OUT_OF_ORDER_CALL;
    try {
        int no_crop = 1;
        if (~O.cropbox[2] && ~O.cropbox[3])
            no_crop = 0;

        libraw_decoder_info_t di{};
        get_decoder_info(&di);

        const bool is_bayer = (P1.filters || P1.colors == 1);
        const int subtract_inline = !O.bad_pixels && !O.dark_frame && is_bayer && !IO.zero_is_bad;

        prepare_image_block();
        const int rc = raw2image_ex(subtract_inline);
        if (rc != LIBRAW_SUCCESS)
            return rc;

        const int save_4color = O.four_color_rgb;

        if (IO.zero_is_bad) {
            remove_zeroes();
            imgdata.progress_flags |= LIBRAW_PROGRESS_REMOVE_ZEROES;
        }
        if (O.bad_pixels && no_crop) {
            bad_pixels(O.bad_pixels);
            imgdata.progress_flags |= LIBRAW_PROGRESS_BAD_PIXELS;
        }
        if (O.dark_frame && no_crop) {
            subtract(O.dark_frame);
            imgdata.progress_flags |= LIBRAW_PROGRESS_DARK_FRAME;
        }
        if (callbacks.pre_subtractblack_cb)
            (callbacks.pre_subtractblack_cb)(this);

        int quality = 2 + !IO.fuji_width;
        if (O.user_qual >= 0)
            quality = O.user_qual;

        if (!subtract_inline || !C.data_maximum) {
            adjust_bl();
            subtract_black_internal();
        }
        if (!(di.decoder_flags & LIBRAW_DECODER_FIXEDMAXC))
            adjust_maximum();
        if (O.user_sat > 0)
            C.maximum = unsigned(O.user_sat);

        if (P1.is_foveon) {
            // Negative values of the Foveon decoder arrive as large unsigned
            // ones; LibRaw zeroes them before scaling.
            const size_t n = size_t(S.height) * size_t(S.width);
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < 4; ++c)
                    if (short(imgdata.image[i][c]) < 0)
                        imgdata.image[i][c] = 0;
            imgdata.progress_flags |= LIBRAW_PROGRESS_FOVEON_INTERPOLATE;
        }

        if (O.green_matching && !O.half_size)
            green_matching();

        if (callbacks.pre_scalecolors_cb)
            (callbacks.pre_scalecolors_cb)(this);
        if (!O.no_auto_scale) {
            scale_colors();
            imgdata.progress_flags |= LIBRAW_PROGRESS_SCALE_COLORS;
        }

        if (callbacks.pre_preinterpolate_cb)
            (callbacks.pre_preinterpolate_cb)(this);
        pre_interpolate();
        imgdata.progress_flags |= LIBRAW_PROGRESS_PRE_INTERPOLATE;

        int iterations = -1, dcb_enhance = 1, noiserd = 0;
        if (O.dcb_iterations >= 0)
            iterations = O.dcb_iterations;
        if (O.dcb_enhance_fl >= 0)
            dcb_enhance = O.dcb_enhance_fl;
        if (O.fbdd_noiserd >= 0)
            noiserd = O.fbdd_noiserd;

        if (O.exp_correc > 0)
            exp_bef(O.exp_shift, O.exp_preser);

        if (callbacks.pre_interpolate_cb)
            (callbacks.pre_interpolate_cb)(this);

        if (P1.filters && !O.no_interpolation) {
            if (noiserd > 0 && P1.colors == 3 && P1.filters)
                fbdd(noiserd);

            if (P1.filters > 1000 && callbacks.interpolate_bayer_cb)
                (callbacks.interpolate_bayer_cb)(this);
            else if (P1.filters == 9 && callbacks.interpolate_xtrans_cb)
                (callbacks.interpolate_xtrans_cb)(this);
            else if (quality == 0)
                lin_interpolate();
            else if (quality == 1 || P1.colors > 3)
                vng_interpolate();
            else if (quality == 2 && P1.filters > 1000)
                ppg_interpolate_threaded(fThreads, false);
            else if (P1.filters == LIBRAW_XTRANS)
                xtrans_interpolate(quality > 2 ? 3 : 1);
            else if (quality == 3)
                ahd_interpolate_threaded(fThreads, false);
            else if (quality == 4)
                dcb(iterations, dcb_enhance);
            else if (quality == 11)
                dht_interpolate();
            else if (quality == 12)
                aahd_interpolate();
            else {
                ahd_interpolate_threaded(fThreads, false);
                imgdata.process_warnings |= LIBRAW_WARN_FALLBACK_TO_AHD;
            }
            imgdata.progress_flags |= LIBRAW_PROGRESS_INTERPOLATE;
        }
        if (IO.mix_green) {
            P1.colors = 3;
            const size_t n = size_t(S.height) * size_t(S.width);
            for (size_t i = 0; i < n; ++i)
                imgdata.image[i][1] = ushort((imgdata.image[i][1] + imgdata.image[i][3]) >> 1);
            imgdata.progress_flags |= LIBRAW_PROGRESS_MIX_GREEN;
        }

        if (!P1.is_foveon && P1.colors == 3) {
            median_filter();
            imgdata.progress_flags |= LIBRAW_PROGRESS_MEDIAN_FILTER;
        }

        if (O.highlight == 2) {
            blend_highlights();
            imgdata.progress_flags |= LIBRAW_PROGRESS_HIGHLIGHTS;
        }
        if (O.highlight == 100 && !P1.is_foveon) {
            const int blended = blend_clipped_highlights();
            if (info) {
                const float* m = C.pre_mul;
                const float hi = std::max({0.f, m[0], m[1], m[2], m[3]});
                const float lo = std::min({m[0], m[1], m[2], m[3]});
                if (hi > 0.f && lo > 0.f) {
                    const float ratio = hi * 1000.f / lo;
                    info->words[RawInfo::kHighlightRatio] = ratio >= 2147483647.f ? 2147483647 : int32_t(ratio);
                }
                const double pixels = double(S.width) * double(S.height);
                if (pixels > 0 && double(blended) / pixels > 0.001)
                    info->words[RawInfo::kHighlightRatio] = -info->words[RawInfo::kHighlightRatio];
            }
            imgdata.progress_flags |= LIBRAW_PROGRESS_HIGHLIGHTS;
        } else if (O.highlight > 2) {
            recover_highlights();
            imgdata.progress_flags |= LIBRAW_PROGRESS_HIGHLIGHTS;
        }

        if (O.use_fuji_rotate) {
            fuji_rotate();
            imgdata.progress_flags |= LIBRAW_PROGRESS_FUJI_ROTATE;
        }

        ensure_histogram();
#ifndef NO_LCMS
        if (O.camera_profile) {
            apply_profile(O.camera_profile, O.output_profile);
            imgdata.progress_flags |= LIBRAW_PROGRESS_APPLY_PROFILE;
        }
#endif
        if (callbacks.pre_converttorgb_cb)
            (callbacks.pre_converttorgb_cb)(this);
        convert_to_rgb();
        imgdata.progress_flags |= LIBRAW_PROGRESS_CONVERT_RGB;
        if (callbacks.post_converttorgb_cb)
            (callbacks.post_converttorgb_cb)(this);

        if (O.use_fuji_rotate) {
            stretch();
            imgdata.progress_flags |= LIBRAW_PROGRESS_STRETCH;
        }
        O.four_color_rgb = save_4color;
        return 0;
    } catch (LibRaw_exceptions err) {
        fProcessException = err;
        return -int(err);
    }
}

} // namespace tv

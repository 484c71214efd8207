#include "imageio/formats/jpeg_io.h"
#include "imageio/formats/jpeg_markers.h"
#include "imageio/formats/saved_image.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/metadata/exif_writer.h"
#include "imageio/metadata/method_params.h"
#include "imageio/metadata/photo_metadata.h"
#include "imageio/metadata/xmp_settings.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first; jerror.h after it.
#include <jpeglib.h>
#include <jerror.h>

namespace tv {

namespace {

// ---------------------------------------------------------------------------
// Error handling. libjpeg reports fatal errors through error_exit, which must
// not return. Each entry point owns one ErrorManager (with its own jump
// target) and runs its library calls inside run_guarded; the error exit jumps
// back there and the entry point cleans up from the state it keeps outside
// the guarded body. The bodies hold no objects with destructors, since
// longjmp skips them.

struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void jpeg_error_exit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// setjmp lives in this small function only, so no local of a caller can be
// clobbered by the jump. Returns the body's result, or -3 after an error exit.
template <class Body>
[[gnu::noinline]] int32_t run_guarded(ErrorManager& err, const char* function, Body&& body)
{
    if (setjmp(err.jump)) {
        // errno still tells why a failed write failed (full disk, file-size
        // limit); the file's clean-up notes it after this message.
        const int error = errno;
        std::fprintf(stderr, "jpeglib call from %s returned an error\n", function);
        errno = error;
        return jpeg_error_code(&err.pub, false);
    }
    return body();
}

void init_error_manager(ErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_exit;
}

// ---------------------------------------------------------------------------
// In-memory source: the whole JPEG is one buffer, owned by the caller and
// described per call (no process-wide globals).

struct MemorySource {
    jpeg_source_mgr pub;
    const JOCTET* data;
    size_t size;
};

void mem_init_source(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<MemorySource*>(cinfo->src);
    src->pub.next_input_byte = src->data;
    src->pub.bytes_in_buffer = src->size;
}

// Asked for only when the decoder has used up the buffer: the stream was cut
// short. A fatal error (rather than the usual fake end-of-image) makes the
// caller fall back to decoding the photo itself instead of using a half-grey
// thumbnail.
boolean mem_fill_input_buffer(j_decompress_ptr cinfo)
{
    ERREXIT(cinfo, JERR_INPUT_EOF);
    return FALSE;
}

void mem_skip_input_data(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    const size_t n = size_t(count) < src->bytes_in_buffer ? size_t(count) : src->bytes_in_buffer;
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

void mem_term_source(j_decompress_ptr) {}

// ---------------------------------------------------------------------------
// File source for the header readers. The library's stdio source meets the
// end of a file with two fake bytes (an end-of-image marker) per refill, so a
// file cut inside a large marker was skipped two bytes and one read call at a
// time: 24,000 reads and about 40 ms (sanitizer build) for a photo cut to
// 64 KiB inside its 48 KB Exif segment. The header ends before the image
// data, so a file that ends inside it is damaged: the end of the file is a
// fatal error here, and a skip moves the file position instead of reading.

struct HeaderFileSource {
    jpeg_source_mgr pub;
    FILE* file;
    JOCTET buffer[4096];
};

void file_init_source(j_decompress_ptr cinfo)
{
    cinfo->src->next_input_byte = nullptr;
    cinfo->src->bytes_in_buffer = 0;
}

boolean file_fill_input_buffer(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<HeaderFileSource*>(cinfo->src);
    const size_t n = std::fread(src->buffer, 1, sizeof src->buffer, src->file);
    if (n == 0)
        ERREXIT(cinfo, JERR_INPUT_EOF);
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = n;
    return TRUE;
}

void file_skip_input_data(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    auto* src = reinterpret_cast<HeaderFileSource*>(cinfo->src);
    if (size_t(count) <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= size_t(count);
        return;
    }
    const long beyond = count - long(src->pub.bytes_in_buffer);
    src->pub.bytes_in_buffer = 0;
    if (std::fseek(src->file, beyond, SEEK_CUR) != 0)
        ERREXIT(cinfo, JERR_INPUT_EOF);
}

// A source manager over `size` bytes at `data`.
MemorySource memory_source(const uint8_t* data, size_t size)
{
    MemorySource src{};
    src.data = data;
    src.size = size;
    src.pub.init_source = mem_init_source;
    src.pub.fill_input_buffer = mem_fill_input_buffer;
    src.pub.skip_input_data = mem_skip_input_data;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = mem_term_source;
    return src;
}

// ---------------------------------------------------------------------------
// Embedded ICC profile: APP2 markers holding "ICC_PROFILE\0", a sequence
// number (from 1), the chunk count, then the chunk's data.

constexpr size_t kIccHeader = 14;
constexpr size_t kIccChunkData = 65519; // 65533 marker bytes - 14 header bytes
constexpr unsigned kMaxMarkerData = 65533;

bool is_icc_marker(const jpeg_saved_marker_ptr m)
{
    return m->marker == JPEG_APP0 + 2 && m->data_length >= kIccHeader &&
           std::memcmp(m->data, "ICC_PROFILE", 12) == 0;
}

struct IccLayout {
    int count = 0;
    size_t total = 0;
    size_t offset[256] = {};
};

// The chunk series, or a total of 0 when it is inconsistent (a count that
// changes, number 0 with more than one chunk, a number above the count or
// seen twice, a gap) or holds no data.
IccLayout scan_icc_chunks(j_decompress_ptr cinfo)
{
    IccLayout layout;
    bool seen[256] = {};
    size_t size[256] = {};
    int count = 0;
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (!is_icc_marker(m))
            continue;
        const int chunks = m->data[13];
        int seq = m->data[12];
        if (seq == 0 && chunks == 1)
            seq = 1;
        if (count == 0)
            count = chunks;
        else if (chunks != count)
            return layout;
        if (seq == 0 || seq > count || seen[seq])
            return layout;
        seen[seq] = true;
        size[seq] = m->data_length - kIccHeader;
    }
    if (count == 0)
        return layout;
    size_t total = 0;
    for (int i = 1; i <= count; ++i) {
        if (!seen[i])
            return layout;
        layout.offset[i] = total;
        total += size[i];
    }
    layout.count = count;
    layout.total = total;
    return layout;
}

// The profile of a consistent chunk series (scan_icc_chunks) into profile,
// which holds layout.total bytes.
void copy_icc_chunks(j_decompress_ptr cinfo, const IccLayout& layout, uint8_t* profile)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (!is_icc_marker(m))
            continue;
        int seq = m->data[12];
        if (seq == 0 && layout.count == 1)
            seq = 1;
        std::memcpy(profile + layout.offset[seq], m->data + kIccHeader, m->data_length - kIccHeader);
    }
}

using fileio::FilePtr;

// Decompressor state that outlives the guarded body, so the entry point can
// release it after an error exit.
struct Decoder {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    bool created = false;

    Decoder()
    {
        std::memset(&cinfo, 0, sizeof cinfo);
        init_error_manager(err);
        cinfo.err = &err.pub;
    }
    ~Decoder()
    {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void create()
    {
        jpeg_create_decompress(&cinfo);
        created = true;
    }
};

int32_t read_header_from_file(const char* function, const char* path, ImageDims* info, uint8_t* profile,
                              size_t capacity)
{
    FilePtr file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    Decoder dec;
    HeaderFileSource src{};
    src.file = file.get();
    src.pub.init_source = file_init_source;
    src.pub.fill_input_buffer = file_fill_input_buffer;
    src.pub.skip_input_data = file_skip_input_data;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = mem_term_source;
    return run_guarded(dec.err, function, [&]() -> int32_t {
        dec.create();
        jpeg_save_markers(&dec.cinfo, JPEG_APP0 + 2, 0xFFFF);
        dec.cinfo.src = &src.pub;
        jpeg_read_header(&dec.cinfo, TRUE);
        const IccLayout icc = scan_icc_chunks(&dec.cinfo);
        if (info) {
            // A size the data cannot hold is not described: the caller would
            // reserve it.
            if (const int32_t fits = jpeg_declared_size_fits({path}, &dec.cinfo); fits < 0)
                return fits;
            jpeg_calc_output_dimensions(&dec.cinfo);
            info->width = int32_t(dec.cinfo.output_width);
            info->height = int32_t(dec.cinfo.output_height);
            info->samplesPerPixel = dec.cinfo.output_components;
            info->bitsIn = 8;
            info->resolution = dec.cinfo.X_density;
            info->yResolution = dec.cinfo.Y_density;
            if (icc.total > 0)
                info->iccLength = int32_t(icc.total);
            return 8;
        }
        if (icc.total == 0)
            return 0;
        if (icc.total > capacity) {
            std::fprintf(stderr, "jpg_profile - the profile of %zu bytes does not fit the buffer\n", icc.total);
            return -1;
        }
        copy_icc_chunks(&dec.cinfo, icc, profile);
        return int32_t(icc.total);
    });
}

// First, middle and last sample of every pixel add up to 30 or less.
bool is_black_row(const uint8_t* row, int32_t width, int32_t comps)
{
    const int32_t mid = (comps - 1) / 2;
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + size_t(x) * size_t(comps);
        if (int(p[0]) + int(p[mid]) + int(p[comps - 1]) > 30)
            return false;
    }
    return true;
}

} // namespace

void jpeg_hold_library_memory(jpeg_decompress_struct* cinfo)
{
    const uint64_t room = memory_room();
    if (room == std::numeric_limits<uint64_t>::max())
        return; // nothing known: 0, the library's own, is no bound at all
    cinfo->mem->max_memory_to_use =
        static_cast<long>(std::clamp<uint64_t>(room, 1, static_cast<uint64_t>(std::numeric_limits<long>::max())));
}

int32_t jpeg_error_code(const jpeg_error_mgr* err, bool memoryNotHad)
{
    if (err->msg_code == JERR_NO_BACKING_STORE)
        return kMemoryRoomExceeded;
    return memoryNotHad && err->msg_code == JERR_OUT_OF_MEMORY ? -4 : -3;
}

// Not damage: a sequential scan whose header gives another spectral range
// (JWRN_NOT_SEQUENTIAL), which libjpeg decodes in full all the same, as
// some baseline writers leave those bytes zero.
bool jpeg_warning_means_damage(int code)
{
    switch (code) {
    case JWRN_JPEG_EOF:          // the file ended inside the image data
    case JWRN_HIT_MARKER:        // a marker (or the faked end) inside a data segment
    case JWRN_HUFF_BAD_CODE:     // the entropy-coded bits make no code
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:       // a restart marker out of sequence: rows were lost
    case JWRN_EXTRANEOUS_DATA:   // bytes where a marker must be
    case JWRN_BOGUS_PROGRESSION: // a scan out of the progression's sequence
        return true;
    default:
        return false;
    }
}

void jpeg_count_damage(jpeg_common_struct* cinfo, int msg_level)
{
    const int code = cinfo->err->msg_code;
    if (msg_level >= 0 || !jpeg_warning_means_damage(code))
        return;
    ++cinfo->err->num_warnings;
    // The other damage leaves filler, which costs nothing; after a scan out
    // of sequence libjpeg goes on to the next scan, each a pass over every
    // block, and no later scan can mend the photo, so its decode ends here.
    // A flat 8000 x 8000 grey field whose last scan is repeated 20 times was
    // listed in 1.85 s; ended here, it is refused in 0.87 s, the time of its
    // own 6 scans (bench/declared_size_bench).
    if (code == JWRN_BOGUS_PROGRESSION)
        cinfo->err->error_exit(cinfo);
}

int32_t infojpg(const char* path, ImageDims* info)
{
    if (!path || !info)
        return -1;
    return read_header_from_file("infojpg", path, info, nullptr, 0);
}

int32_t jpg_profile(const char* path, uint8_t* buffer, size_t capacity)
{
    if (!path || (!buffer && capacity > 0))
        return -1;
    return read_header_from_file("jpg_profile", path, nullptr, buffer, capacity);
}

int32_t jpeg_memory_header(const uint8_t* data, size_t size, ImageDims* info, std::vector<uint8_t>* profile)
{
    if (!data || !info || !profile)
        return -1;
    profile->clear();
    Decoder dec;
    MemorySource src = memory_source(data, size);
    return run_guarded(dec.err, "jpeg_memory_header", [&]() -> int32_t {
        dec.create();
        jpeg_save_markers(&dec.cinfo, JPEG_APP0 + 2, 0xFFFF);
        dec.cinfo.src = &src.pub;
        jpeg_read_header(&dec.cinfo, TRUE);
        if (const int32_t fits = jpeg_declared_size_fits({nullptr, data, size}, &dec.cinfo); fits < 0)
            return fits;
        const IccLayout icc = scan_icc_chunks(&dec.cinfo);
        if (icc.total > 0) {
            profile->resize(icc.total);
            copy_icc_chunks(&dec.cinfo, icc, profile->data());
        }
        jpeg_calc_output_dimensions(&dec.cinfo);
        info->width = int32_t(dec.cinfo.output_width);
        info->height = int32_t(dec.cinfo.output_height);
        info->samplesPerPixel = dec.cinfo.output_components;
        info->bitsIn = 8;
        info->iccLength = int32_t(profile->size());
        return 8;
    });
}

int32_t zqread_jpg_thumbnail(const uint8_t* data, size_t size, int32_t mode, int32_t* width, int32_t* height,
                             int32_t* samples_per_pixel, const int32_t* row_bytes, uint8_t* dest,
                             size_t dest_capacity)
{
    if (!data || !width || !height || !samples_per_pixel || (mode != 1 && !dest))
        return -1;

    Decoder dec;
    MemorySource src = memory_source(data, size);
    std::unique_ptr<uint8_t[], FreeDeleter> row;
    uint8_t* row_ptr = nullptr;
    int32_t out_w = 0, out_h = 0, out_c = 0;
    size_t r = 0;
    int32_t top = 0, bottom = 0;

    const int32_t result = run_guarded(dec.err, "zqread_jpg_thumbnail", [&]() -> int32_t {
        dec.create();
        dec.cinfo.src = &src.pub;
        jpeg_read_header(&dec.cinfo, TRUE);
        // Mode 1 gives the size the caller reserves; the other modes start
        // the library's decode, which reserves it too.
        if (const int32_t fits = jpeg_declared_size_fits({nullptr, data, size}, &dec.cinfo); fits < 0)
            return fits;
        jpeg_calc_output_dimensions(&dec.cinfo);
        out_w = int32_t(dec.cinfo.output_width);
        out_h = int32_t(dec.cinfo.output_height);
        out_c = dec.cinfo.output_components;
        if (mode == 1)
            return out_h;

        const size_t pixel_row = size_t(out_w) * size_t(out_c);
        const bool swap = row_bytes && *row_bytes > 0;
        r = swap && size_t(*row_bytes) > pixel_row ? size_t(*row_bytes) : pixel_row;
        const auto total = checked_size_product({int64_t(r), int64_t(out_h)});
        if (!total || *total > size_t(INT32_MAX))
            return -2;
        if (*total > dest_capacity) {
            std::fprintf(stderr, "zqread_jpg_thumbnail - destination of %zu bytes is too small for %zu\n",
                         dest_capacity, *total);
            return -1;
        }
        row_ptr = static_cast<uint8_t*>(std::malloc(pixel_row));
        if (!row_ptr)
            return -4;
        row.reset(row_ptr);

        jpeg_hold_library_memory(&dec.cinfo);
        dec.err.pub.emit_message = jpeg_count_damage;
        dec.err.pub.num_warnings = 0;
        jpeg_start_decompress(&dec.cinfo);
        if (dec.err.pub.num_warnings > 0)
            return -3; // a progressive stream is read whole here
        bool all_black_so_far = true;
        while (dec.cinfo.output_scanline < dec.cinfo.output_height) {
            const int32_t y = int32_t(dec.cinfo.output_scanline);
            JSAMPROW rows[1] = {row_ptr};
            jpeg_read_scanlines(&dec.cinfo, rows, 1);
            if (dec.err.pub.num_warnings > 0)
                return -3;
            uint8_t* out = dest + size_t(y) * r;
            if (swap) {
                for (int32_t x = 0; x < out_w; ++x) {
                    const uint8_t* p = row_ptr + size_t(x) * size_t(out_c);
                    uint8_t* q = out + size_t(x) * size_t(out_c);
                    std::memcpy(q, p, size_t(out_c));
                    q[0] = p[out_c - 1];
                    q[out_c - 1] = p[0];
                }
                std::memset(out + pixel_row, 0, r - pixel_row);
            } else {
                std::memcpy(out, row_ptr, pixel_row);
            }
            if (mode == 2) {
                const bool black = is_black_row(row_ptr, out_w, out_c);
                if (all_black_so_far && black)
                    ++top;
                else
                    all_black_so_far = false;
                if (top > 0 && y >= out_h - top - 2)
                    bottom = black ? bottom + 1 : 0;
            }
        }
        jpeg_finish_decompress(&dec.cinfo);
        return int32_t(*total);
    });
    if (result < 0)
        return result;

    *width = out_w;
    *samples_per_pixel = out_c;
    *height = out_h;
    if (mode == 2 && (top > 0 || bottom > 0) && top + bottom < out_h / 4) {
        const int32_t kept = out_h - top - bottom;
        std::memmove(dest, dest + size_t(top) * r, size_t(kept) * r);
        *height = kept;
    }
    return result;
}

int32_t copy_oriented_rgb8(int32_t code, int32_t width, int32_t height, int32_t samples, const uint8_t* src,
                           uint8_t* dst)
{
    if (width <= 0)
        return 0;
    if ((code != 5 && code != 6) || samples < 1 || (height > 0 && (!src || !dst)))
        return -1;
    const size_t s = size_t(samples);
    const size_t src_row = size_t(width) * s;
    const size_t dst_row = size_t(height) * s;
    const size_t i1 = (s - 1) / 2, i2 = s - 1;
    // Destination is `height` pixels wide and `width` rows high.
    for (int32_t y = 0; y < width; ++y) {
        uint8_t* out = dst + size_t(y) * dst_row;
        for (int32_t x = 0; x < height; ++x) {
            const size_t sx = code == 5 ? size_t(width - 1 - y) : size_t(y);
            const size_t sy = code == 5 ? size_t(x) : size_t(height - 1 - x);
            const uint8_t* p = src + sy * src_row + sx * s;
            uint8_t* q = out + size_t(x) * s;
            q[0] = p[0];
            q[i1] = p[i1];
            q[i2] = p[i2];
        }
    }
    return width;
}

namespace {

struct Encoder {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    bool created = false;

    Encoder()
    {
        std::memset(&cinfo, 0, sizeof cinfo);
        init_error_manager(err);
        cinfo.err = &err.pub;
    }
    ~Encoder()
    {
        if (created)
            jpeg_destroy_compress(&cinfo);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
};

// ---------------------------------------------------------------------------
// In-memory destination: the encoded image in blocks of one size, filled in
// order (no block is moved or copied as the image grows). From 4 MB on they
// are large blocks, which a save after a Process finds already touched.

struct MemoryDestination {
    jpeg_destination_mgr pub;
    size_t block_bytes = 0;
    std::vector<Scratch<uint8_t>> blocks;
    bool out_of_memory = false;

    // Adds a block and points the library at it; false when out of memory.
    bool add_block()
    {
        Scratch<uint8_t> block = large_block<uint8_t>(block_bytes, false);
        if (!block)
            return false;
        try {
            blocks.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return false;
        }
        pub.next_output_byte = blocks.back().get();
        pub.free_in_buffer = block_bytes;
        return true;
    }
    // Bytes held so far.
    size_t size() const { return blocks.size() * block_bytes - pub.free_in_buffer; }
};

void mem_init_destination(j_compress_ptr) {}

// Called with the last block full.
boolean mem_empty_output_buffer(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    if (!dest->add_block()) {
        dest->out_of_memory = true;
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    }
    return TRUE;
}

void mem_term_destination(j_compress_ptr) {}

// File destination: the encoded image straight into the open file through a
// buffer, for a write whose blocks are known before it starts (no second
// pass over the encoded bytes: holding a 24 MP JPEG in memory first made a
// plain write 60 % slower on busy images, measured).
struct FileDestination {
    jpeg_destination_mgr pub;
    FILE* file = nullptr;
    bool write_failed = false;
    uint8_t buffer[size_t(64) << 10];

    // Writes what the library has put in the buffer; false on a failed write.
    bool flush()
    {
        const size_t n = sizeof buffer - pub.free_in_buffer;
        pub.next_output_byte = buffer;
        pub.free_in_buffer = sizeof buffer;
        if (n != 0 && std::fwrite(buffer, 1, n, file) != n)
            write_failed = true;
        return !write_failed;
    }
};

void file_init_destination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean file_empty_output_buffer(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
    dest->pub.free_in_buffer = 0; // the whole buffer is full
    if (!dest->flush())
        ERREXIT(cinfo, JERR_FILE_WRITE);
    return TRUE;
}

void file_term_destination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
    if (!dest->flush() || std::fflush(dest->file) != 0) {
        dest->write_failed = true;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
}

// The data length of a marker must fit its 16-bit length field together with
// the field itself; a larger block would wrap it and corrupt the file.
bool marker_fits(const char* what, size_t data_length)
{
    if (data_length <= kMaxMarkerData)
        return true;
    std::fprintf(stderr, "ZQwritejpg - %s of %zu bytes is too large for a JPEG marker and was left out\n", what,
                 data_length);
    return false;
}

// A marker as the library writes one: 0xFF, the code, the length of the
// data and of the length field itself (16 bits, big-endian), the data.
class MarkerBytes {
public:
    explicit MarkerBytes(std::vector<uint8_t>& out) : out_(out) {}
    void header(int code, size_t data_length)
    {
        const size_t length = data_length + 2;
        byte(0xFF);
        byte(code);
        byte(int(length >> 8));
        byte(int(length & 0xFF));
    }
    void bytes(const void* data, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + n);
    }
    void byte(int value) { out_.push_back(uint8_t(value)); }

private:
    std::vector<uint8_t>& out_;
};

std::vector<uint8_t> marker_bytes(const JpegMarkerBlocks& b)
{
    std::vector<uint8_t> out;
    MarkerBytes m(out);
    if (b.exif_tiff && b.exif_tiff_length > 0 && marker_fits("the Exif block", b.exif_tiff_length + 6)) {
        m.header(JPEG_APP0 + 1, b.exif_tiff_length + 6);
        m.bytes("Exif\0\0", 6);
        m.bytes(b.exif_tiff, b.exif_tiff_length);
    }
    if (b.iptc && b.iptc_length > 0) {
        const size_t len = b.iptc_length;
        const size_t pad = len % 2;
        if (marker_fits("the IPTC block", 26 + len + pad)) {
            m.header(JPEG_APP0 + 13, 26 + len + pad);
            m.bytes("Photoshop 3.0\0", 14);
            m.bytes("8BIM\x04\x04\0\0", 8);
            const uint8_t be[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
            m.bytes(be, 4);
            m.bytes(b.iptc, len);
            if (pad)
                m.byte(0);
        }
    }
    if (b.xmp && b.xmp_length > 0 && marker_fits("the XMP packet", b.xmp_length + 29)) {
        m.header(JPEG_APP0 + 1, b.xmp_length + 29);
        m.bytes("http://ns.adobe.com/xap/1.0/", 29);
        m.bytes(b.xmp, b.xmp_length);
    }
    if (b.icc && b.icc_length > 0) {
        const size_t n = (b.icc_length + kIccChunkData - 1) / kIccChunkData;
        if (n > 255) {
            std::fprintf(stderr, "ZQwritejpg - the ICC profile of %zu bytes needs more than 255 markers and was "
                                 "left out\n", b.icc_length);
            return out;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t at = i * kIccChunkData;
            const size_t len = b.icc_length - at < kIccChunkData ? b.icc_length - at : kIccChunkData;
            m.header(JPEG_APP0 + 2, len + kIccHeader);
            m.bytes("ICC_PROFILE", 12);
            m.byte(int(i + 1));
            m.byte(int(n));
            m.bytes(b.icc + at, len);
        }
    }
    return out;
}

bool write_all(FILE* f, const uint8_t* data, size_t n) { return n == 0 || std::fwrite(data, 1, n, f) == n; }

} // namespace

struct JpegFileWriter::Encoded {
    std::string path;
    int32_t quality = 100;
    ImageDims info{};
    int32_t row_length = 0;
    const uint8_t* pixels = nullptr;
    Scratch<uint8_t> row; // the high bytes of a 16-bit row
    MemoryDestination dest{};
    size_t header = 0; // what jpeg_start_compress wrote: SOI, JFIF
    int32_t rows = 0;  // encoded
};

JpegFileWriter::JpegFileWriter() = default;
JpegFileWriter::~JpegFileWriter() = default;

int32_t JpegFileWriter::open(const char* path, int32_t quality, const ImageDims* info, int32_t row_length,
                             const uint8_t* pixels)
{
    encoded_.reset();
    if (!path || !info || !pixels)
        return -1;
    const int32_t w = info->width, h = info->height, spp = info->samplesPerPixel;
    if (w <= 0 || h <= 0 || w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION || spp < 1)
        return -1;
    if (spp != 1 && spp != 3 && spp != 4)
        return -2;
    const size_t pixel_row = size_t(w) * size_t(spp);
    // row_length counts samples (16-bit source) or bytes (8-bit): either way
    // at least the pixels of one row.
    if (row_length < 0 || size_t(row_length) < pixel_row)
        return -1;
    auto e = std::unique_ptr<Encoded>(new (std::nothrow) Encoded);
    if (!e)
        return -4;
    try {
        e->path = path;
    } catch (const std::bad_alloc&) {
        return -4;
    }
    e->quality = quality < 20 || quality > 100 ? 100 : quality;
    e->info = *info;
    e->row_length = row_length;
    e->pixels = pixels;
    if (info->is16to8 == 1) {
        e->row = scratch_alloc<uint8_t>(pixel_row);
        if (!e->row)
            return -4;
    }
    if (!out_.open(path)) {
        std::fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    encoded_ = std::move(e);
    return 0;
}

int32_t JpegFileWriter::run_encoder(jpeg_destination_mgr* dest, const std::function<void(j_compress_ptr)>& started)
{
    Encoded& e = *encoded_;
    const int32_t w = e.info.width, h = e.info.height, spp = e.info.samplesPerPixel;
    const size_t pixel_row = size_t(w) * size_t(spp);
    Encoder enc;
    const ImageDims& info = e.info;
    const int32_t quality = e.quality;
    const bool high_bytes = info.is16to8 == 1;
    uint8_t* row_ptr = e.row.get();
    return run_guarded(enc.err, "ZQwritejpg", [&]() -> int32_t {
        jpeg_create_compress(&enc.cinfo);
        enc.created = true;
        enc.cinfo.dest = dest;
        enc.cinfo.image_width = JDIMENSION(w);
        enc.cinfo.image_height = JDIMENSION(h);
        enc.cinfo.input_components = spp;
        enc.cinfo.in_color_space = spp == 1 ? JCS_GRAYSCALE : spp == 3 ? JCS_RGB : JCS_EXT_RGBX;
        jpeg_set_defaults(&enc.cinfo);
        enc.cinfo.density_unit = 1;
        const int32_t y_density = info.yResolution != 0 ? info.yResolution : info.resolution;
        enc.cinfo.X_density = UINT16(info.resolution & 0xFFFF);
        enc.cinfo.Y_density = UINT16(y_density & 0xFFFF);
        jpeg_set_quality(&enc.cinfo, quality, TRUE);
        // From quality 90 on the chroma keeps full resolution (4:4:4): the
        // library's 4:2:0 loses up to 219 levels on saturated colour edges
        // even at quality 100 (3 at 4:4:4), which a high-quality save must
        // not. The file grows (twice on pure colour stripes); below 90 size
        // matters more.
        if (quality >= kFullChromaQuality && enc.cinfo.num_components == 3)
            for (int c = 0; c < 3; ++c) {
                enc.cinfo.comp_info[c].h_samp_factor = 1;
                enc.cinfo.comp_info[c].v_samp_factor = 1;
            }
        jpeg_start_compress(&enc.cinfo, TRUE);
        // The blocks go here: after SOI and JFIF, before the tables.
        started(&enc.cinfo);

        const uint8_t* src = e.pixels;
        while (enc.cinfo.next_scanline < enc.cinfo.image_height) {
            JSAMPROW rows[1];
            if (high_bytes) {
                // Little-endian 16-bit samples: the high byte is the second.
                for (size_t i = 0; i < pixel_row; ++i)
                    row_ptr[i] = src[2 * i + 1];
                rows[0] = row_ptr;
                src += 2 * size_t(e.row_length);
            } else {
                rows[0] = const_cast<JSAMPROW>(src);
                src += size_t(e.row_length);
            }
            jpeg_write_scanlines(&enc.cinfo, rows, 1);
        }
        jpeg_finish_compress(&enc.cinfo);
        return h;
    });
}

int32_t JpegFileWriter::encode()
{
    if (!encoded_ || !out_.file())
        return -1;
    Encoded& e = *encoded_;
    const size_t pixel_row = size_t(e.info.width) * size_t(e.info.samplesPerPixel);
    MemoryDestination& dest = e.dest;
    dest.blocks.clear();
    dest.out_of_memory = false;
    dest.block_bytes = std::max<size_t>(size_t(64) << 10, pixel_row * size_t(e.info.height) / 4);
    try {
        dest.blocks.reserve(8);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    if (!dest.add_block())
        return -4;
    dest.pub.init_destination = mem_init_destination;
    dest.pub.empty_output_buffer = mem_empty_output_buffer;
    dest.pub.term_destination = mem_term_destination;
    const int32_t result = run_encoder(&dest.pub, [&](j_compress_ptr) { e.header = dest.size(); });
    if (result < 0) {
        dest.blocks.clear();
        return dest.out_of_memory ? -4 : result;
    }
    e.rows = result;
    return result;
}

int32_t JpegFileWriter::write(const JpegMarkerBlocks& blocks)
{
    if (!encoded_ || !out_.file())
        return -1;
    std::vector<uint8_t> markers;
    std::unique_ptr<FileDestination> dest(new (std::nothrow) FileDestination);
    try {
        markers = marker_bytes(blocks);
    } catch (const std::bad_alloc&) {
        dest.reset();
    }
    if (!dest) {
        out_.abandon();
        encoded_.reset();
        return -4;
    }
    dest->file = out_.file();
    dest->pub.init_destination = file_init_destination;
    dest->pub.empty_output_buffer = file_empty_output_buffer;
    dest->pub.term_destination = file_term_destination;
    const int32_t result = run_encoder(&dest->pub, [&](j_compress_ptr cinfo) {
        if (!dest->flush() || !write_all(dest->file, markers.data(), markers.size())) {
            dest->write_failed = true;
            ERREXIT(cinfo, JERR_FILE_WRITE);
        }
    });
    if (!dest->write_failed && result < 0) {
        encoded_.reset();
        return result; // `out_` removes the unfinished file
    }
    return complete(!dest->write_failed, result);
}

int32_t JpegFileWriter::complete(bool written, int32_t rows)
{
    // errno tells why a write failed (full disk, file-size limit);
    // abandoning the file notes it.
    const int error = errno;
    const std::string path = encoded_->path;
    encoded_.reset();
    if (!written) {
        std::fprintf(stderr, "ZQwritejpg - could not write %s\n", path.c_str());
        errno = error;
        out_.abandon();
        return -3;
    }
    if (!out_.commit()) {
        std::fprintf(stderr, "ZQwritejpg - could not complete %s\n", path.c_str());
        return -3;
    }
    return rows;
}

int32_t JpegFileWriter::finish(const JpegMarkerBlocks& blocks)
{
    if (!encoded_ || encoded_->rows <= 0 || !out_.file())
        return -1;
    Encoded& e = *encoded_;
    std::vector<uint8_t> markers;
    try {
        markers = marker_bytes(blocks);
    } catch (const std::bad_alloc&) {
        out_.abandon();
        encoded_.reset();
        return -4;
    }
    FILE* f = out_.file();
    const MemoryDestination& dest = e.dest;
    const size_t size = dest.size();
    const uint8_t* first = dest.blocks.front().get();
    bool written = write_all(f, first, e.header) && write_all(f, markers.data(), markers.size());
    for (size_t i = 0, at = 0; written && i < dest.blocks.size(); ++i, at += dest.block_bytes) {
        const size_t from = i == 0 ? e.header : 0;
        const size_t to = std::min(size - at, dest.block_bytes);
        written = write_all(f, dest.blocks[i].get() + from, to - from);
    }
    return complete(written, e.rows);
}

int32_t write_jpeg_with_blocks(const char* path, int32_t quality, const ImageDims* info, int32_t row_length,
                               const JpegMarkerBlocks& blocks, const uint8_t* pixels)
{
    JpegFileWriter writer;
    if (const int32_t opened = writer.open(path, quality, info, row_length, pixels); opened < 0)
        return opened;
    return writer.write(blocks);
}

int32_t ZQwritejpg(const char* path, int32_t quality, const ImageDims* info, int32_t row_length,
                   const uint8_t* icc, const ExifRecord* exif, const GpsRecord* gps, int32_t iptc_length,
                   const uint8_t* iptc, int32_t method, const MethodParams* params, const uint8_t* pixels)
{
    if (!path || !info || !pixels)
        return -1;
    // Blocks that cannot be built (no memory) are left out: the pixels are
    // what the user saves.
    SavedImageMetadata metadata;
    build_saved_image_metadata(SavedFormat::Jpeg, info, icc, exif, gps, iptc_length, iptc, method, params,
                               &metadata);
    return write_jpeg_with_blocks(path, quality, info, row_length, metadata.jpegBlocks(), pixels);
}

} // namespace tv

#include "imageio/formats/radiance.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/metadata/c_locale_numbers.h"
#include "imageio/metadata/exif_fields.h"
#include "imageio/formats/file_util.h"
#include "imageio/kernels/rgbe_codec.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace tv {

namespace {

using exif_fields::float_to_fraction;
using fileio::FilePtr;

constexpr int kLineBuffer = 128;
// Rows this wide or wider are written flat: the scanline header keeps the
// width in 15 bits.
constexpr int kMaxRleWidth = 32768;
constexpr const char* kGenerator = "Tonalvista 0.1";

bool read_piece(FILE* f, char* line)
{
    return std::fgets(line, kLineBuffer, f) != nullptr;
}

// The resolution line as scanf("-Y %d +X %d") reads it: what does not match
// stays 0.
void parse_resolution(const char* line, int* height, int* width)
{
    *height = 0;
    *width = 0;
    const char* end = line + std::strlen(line);
    if (line[0] != '-' || line[1] != 'Y')
        return;
    const char* p = line + 2;
    if (!parse_c_int(p, end, height, &p))
        return;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
        ++p;
    if (end - p < 2 || p[0] != '+' || p[1] != 'X')
        return;
    parse_c_int(p + 2, end, width);
}

// Reads the header and the resolution line that follows its blank line.
// Returns the number of header lines (the blank one included), -1 when the
// file ends first; a resolution the line does not give stays 0.
int read_resolution(FILE* f, int* height, int* width)
{
    char line[kLineBuffer];
    if (!read_piece(f, line))
        return -1;
    for (int lines = 1;; ++lines) {
        const bool blank = is_blank_header_line(line, kLineBuffer);
        if (!read_piece(f, line))
            return -1;
        if (blank) {
            parse_resolution(line, height, width);
            return lines;
        }
    }
}

enum class RleStatus { Ok, EofAtCount, EofInCode, BadCode };

// Decodes one plane of width bytes into dst.
RleStatus decode_plane(FILE* f, int width, unsigned char* dst)
{
    int filled = 0;
    while (filled < width) {
        const int count = getc_unlocked(f); // the stream is this call's own
        if (count == EOF)
            return RleStatus::EofAtCount;
        if (count == 0)
            return RleStatus::BadCode;
        if (count <= 128) {
            if (count > width - filled)
                return RleStatus::BadCode;
            if (std::fread(dst + filled, 1, static_cast<size_t>(count), f) != static_cast<size_t>(count))
                return RleStatus::EofInCode;
            filled += count;
        } else {
            const int n = count - 128;
            if (n > width - filled)
                return RleStatus::BadCode;
            const int v = getc_unlocked(f);
            if (v == EOF)
                return RleStatus::EofInCode;
            std::memset(dst + filled, v, static_cast<size_t>(n));
            filled += n;
        }
    }
    return RleStatus::Ok;
}

// Decodes the four planes of one run-length row (after its scanline header)
// straight into a RgbePlanarRows row.
RleStatus decode_row(FILE* f, int width, unsigned char* row)
{
    for (int c = 0; c < 4; ++c) {
        const RleStatus s = decode_plane(f, width, row + static_cast<size_t>(c) * static_cast<size_t>(width));
        if (s != RleStatus::Ok)
            return s;
    }
    return RleStatus::Ok;
}

bool looks_rle(const unsigned char first[4])
{
    return first[0] == 2 && first[1] == 2 && first[2] < 128;
}

// Reads the first four bytes of the pixels and steps back over them: they
// settle whether every scanline is run-length encoded. False when they
// cannot be read.
bool peek_rle(FILE* f, bool* rle)
{
    const off_t start = ftello(f);
    unsigned char first[4];
    if (start < 0 || std::fread(first, 1, 4, f) != 4 || fseeko(f, start, SEEK_SET) != 0)
        return false;
    *rle = looks_rle(first);
    return true;
}

} // namespace

bool is_blank_header_line(const char* line, size_t bufferSize)
{
    if (bufferSize == 0)
        return false;
    if (line[0] == '\0' || line[0] == '\n')
        return true;
    if (line[0] != '\t' && line[0] != ' ')
        return false;
    for (size_t i = 1; i < bufferSize && line[i] != '\0'; ++i)
        if (line[i] != '\t' && line[i] != '\n' && line[i] != ' ')
            return false;
    return true;
}

int zq_io_read_rgbe(int width, int height, const char* path, unsigned char* out)
{
    if (height <= 0)
        return 0;
    if (width <= 0 || path == nullptr || out == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f) {
        std::fprintf(stderr, "zq_io_read_rgbe - could not open input Radiance file\n");
        return -1;
    }
    int fileHeight = 0;
    int fileWidth = 0;
    if (read_resolution(f.get(), &fileHeight, &fileWidth) < 0)
        return -1;
    if (fileWidth != width || fileHeight != height) {
        std::fprintf(stderr, "zq_io_read_rgbe - dim found in Radiance file is %d x %d  while should be %d x %d\n",
                     fileWidth, fileHeight, width, height);
        return -200;
    }
    bool rle = false;
    if (!peek_rle(f.get(), &rle))
        return -1;

    const size_t w = static_cast<size_t>(width);
    if (!rle) {
        std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[4 * w]);
        if (!buf)
            return -4;
        for (int y = 0; y < height; ++y) {
            if (std::fread(buf.get(), 1, 4 * w, f.get()) != 4 * w)
                return -1;
            unsigned char* row = out + static_cast<size_t>(y) * 4 * w;
            for (size_t x = 0; x < w; ++x) {
                row[x] = buf[4 * x];
                row[w + x] = buf[4 * x + 1];
                row[2 * w + x] = buf[4 * x + 2];
                row[3 * w + x] = buf[4 * x + 3];
            }
        }
        return height;
    }
    for (int y = 0; y < height; ++y) {
        unsigned char head[4];
        if (std::fread(head, 1, 4, f.get()) != 4)
            return -1;
        // The first two bytes are not tested after the first row: the file's
        // form was settled by the first scanline.
        if (head[2] >= 128)
            return -201;
        if (head[2] * 256 + head[3] != width)
            return -4;
        switch (decode_row(f.get(), width, out + static_cast<size_t>(y) * 4 * w)) {
        case RleStatus::Ok: break;
        case RleStatus::EofAtCount:
        case RleStatus::EofInCode: return -1;
        case RleStatus::BadCode: return -202;
        }
    }
    return height;
}

int zq_io_read_preview_rgbe(int width, int height, int previewWidth, int previewHeight,
                            const char* path, unsigned char* out)
{
    if (height <= 0)
        return 0;
    if (width <= 0 || previewWidth <= 0 || previewHeight <= 0 || previewWidth > width ||
        previewHeight > height || path == nullptr || out == nullptr)
        return -1;
    const size_t w = static_cast<size_t>(width);
    const size_t pw = static_cast<size_t>(previewWidth);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[4 * w]);
    std::unique_ptr<int[]> column(new (std::nothrow) int[pw]);
    if (!buf || !column)
        return -4;
    const float colStep = static_cast<float>(width) / static_cast<float>(previewWidth);
    const float rowStep = static_cast<float>(height) / static_cast<float>(previewHeight);
    for (size_t i = 0; i < pw; ++i)
        column[i] = std::min(static_cast<int>(static_cast<float>(i) * colStep), width - 1);
    auto file_row_of = [&](int n) {
        return std::min(static_cast<int>(static_cast<float>(n) * rowStep), height - 1);
    };

    FilePtr f(std::fopen(path, "rb"));
    if (!f) {
        std::printf("zq_io_read_preview_rgbe - could not open input Radiance file\n");
        return -1;
    }
    int fileHeight = 0;
    int fileWidth = 0;
    if (read_resolution(f.get(), &fileHeight, &fileWidth) < 0)
        return -1;
    if (fileWidth != width || fileHeight != height)
        return -200;
    bool rle = false;
    if (!peek_rle(f.get(), &rle)) {
        std::printf("zq_io_read_preview_rgbe - fread failed\n");
        return -2;
    }
    int next = 0; // next preview row to fill
    for (int y = 0; y < height; ++y) {
        if (!rle) {
            if (std::fread(buf.get(), 1, 4 * w, f.get()) != 4 * w) {
                std::printf("zq_io_read_preview_rgbe - fread failed for row: %d\n", y);
                return -2;
            }
        } else {
            unsigned char head[4];
            if (std::fread(head, 1, 4, f.get()) != 4) {
                std::printf("zq_io_read_preview_rgbe - fread failed for row: %d\n", y);
                return -2;
            }
            if (head[2] >= 128)
                return -201;
            if (head[2] * 256 + head[3] != width)
                return -4;
            switch (decode_row(f.get(), width, buf.get())) {
            case RleStatus::Ok: break;
            case RleStatus::EofAtCount:
            case RleStatus::EofInCode:
                std::printf("zq_io_read_preview_rgbe - EOF for row: %d\n", y);
                return -5;
            case RleStatus::BadCode: return -202;
            }
        }
        while (next < previewHeight && file_row_of(next) <= y) {
            unsigned char* dst = out + static_cast<size_t>(next) * 4 * pw;
            for (size_t i = 0; i < pw; ++i) {
                const auto x = static_cast<size_t>(column[i]);
                if (rle) {
                    dst[i] = buf[x];
                    dst[pw + i] = buf[w + x];
                    dst[2 * pw + i] = buf[2 * w + x];
                    dst[3 * pw + i] = buf[3 * w + x];
                } else {
                    dst[i] = buf[4 * x];
                    dst[pw + i] = buf[4 * x + 1];
                    dst[2 * pw + i] = buf[4 * x + 2];
                    dst[3 * pw + i] = buf[4 * x + 3];
                }
            }
            ++next;
        }
    }
    return height;
}

int read_rgbe_dims(const char* path, int dims[3])
{
    if (path == nullptr || dims == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    const int64_t size = fileio::file_size(f.get());
    if (size < 0 || size > 0x7FFFFFFF)
        return -1;
    int h = 0;
    int w = 0;
    const int index = read_resolution(f.get(), &h, &w);
    if (index < 0)
        return -2;
    if (w <= 0 || h <= 0)
        return -3;
    dims[0] = w;
    dims[1] = h;
    dims[2] = static_cast<int>(size);
    return index;
}

namespace {

bool starts_with(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Copies the value after a key, up to the newline and at most size
// characters, zero-padding the field.
void copy_text_value(const char* value, char* field, size_t size)
{
    std::memset(field, 0, size);
    for (size_t i = 0; i < size && value[i] != '\0' && value[i] != '\n'; ++i)
        field[i] = value[i];
}

void parse_header_key(const char* line, ExifRecord* rec)
{
    const char* end = line + std::strlen(line);
    int32_t* w = rec->words;
    float v = 0.0f;
    if (starts_with(line, "CAMERA=")) {
        copy_text_value(line + 7, rec->model(), ExifRecord::kModelSize);
    } else if (starts_with(line, "CAPDATE=")) {
        copy_text_value(line + 8, rec->capture_time(), ExifRecord::kCaptureTimeSize);
    } else if (starts_with(line, "ICC_PROFILE=")) {
        const char* name = line + 12;
        if (starts_with(name, "sRGB"))
            w[7] = 0;
        else if (starts_with(name, "Adobe RGB"))
            w[7] = 1;
        else if (starts_with(name, "ProPhoto RGB"))
            w[7] = 2;
    } else if (starts_with(line, "SHUTTER=")) {
        if (parse_c_float(line + 8, end, &v))
            float_to_fraction(v, &w[ExifRecord::kExposureNum], &w[ExifRecord::kExposureDen]);
    } else if (starts_with(line, "APERTURE=")) {
        if (parse_c_float(line + 9, end, &v))
            float_to_fraction(v, &w[ExifRecord::kFNumberNum], &w[ExifRecord::kFNumberDen]);
    } else if (starts_with(line, "ISO=")) {
        int iso = 0;
        if (parse_c_int(line + 4, end, &iso))
            w[ExifRecord::kIso] = iso;
    } else if (starts_with(line, "FOCAL_LENGTH=")) {
        if (parse_c_float(line + 13, end, &v))
            float_to_fraction(v, &w[ExifRecord::kFocalLengthNum], &w[ExifRecord::kFocalLengthDen]);
    }
}

} // namespace

int read_rgbe_header_info(const char* path, ExifRecord* record)
{
    if (path == nullptr || record == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    // Filled in a copy: a file whose header never ends leaves the record alone.
    ExifRecord rec = *record;
    rec.words[7] = -1;
    char line[kLineBuffer];
    for (int index = 0;; ++index) {
        if (!read_piece(f.get(), line))
            return -1;
        parse_header_key(line, &rec);
        if (is_blank_header_line(line, kLineBuffer)) {
            *record = rec;
            return index + 1;
        }
    }
}

namespace {

// Eight bytes at p as one little-endian word (byte i in bits 8i..8i+7).
inline uint64_t load8(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// The index of the lowest zero byte of v, 8 when none. The borrow trick
// can flag bytes above a zero byte, never one below the lowest.
inline int lowest_zero_byte(uint64_t v)
{
    const uint64_t z = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
    return z ? std::countr_zero(z) / 8 : 8;
}

// The first q in [p, limit) with plane[q] == plane[q + 1], else limit;
// limit < the plane's width. Eight pairs a step: the scan of the literal
// stretches is most of the encoding (4.5 ns a byte one at a time).
inline int first_equal_pair(const unsigned char* plane, int p, int limit)
{
    while (p + 8 <= limit) {
        const int k = lowest_zero_byte(load8(plane + p) ^ load8(plane + p + 1));
        if (k < 8)
            return p + k;
        p += 8;
    }
    while (p < limit && plane[p] != plane[p + 1])
        ++p;
    return p;
}

// How many bytes from p equal plane[p], at most limit - p.
inline int run_length(const unsigned char* plane, int p, int limit)
{
    const uint64_t same = 0x0101010101010101ull * plane[p];
    int q = p;
    while (q + 8 <= limit) {
        const uint64_t d = load8(plane + q) ^ same;
        if (d != 0)
            return q + std::countr_zero(d) / 8 - p;
        q += 8;
    }
    while (q < limit && plane[q] == plane[p])
        ++q;
    return q - p;
}

} // namespace

size_t rgbe_rle_encode_plane(const unsigned char* plane, int width, unsigned char* codes)
{
    size_t o = 0;
    int start = 0; // the pending stretch of bytes to copy
    int len = 0;
    auto flush = [&] {
        if (len > 0) {
            codes[o++] = static_cast<unsigned char>(len);
            std::memcpy(codes + o, plane + start, static_cast<size_t>(len));
            o += static_cast<size_t>(len);
            start += len;
            len = 0;
        }
    };
    while (start + len < width) {
        int p = start + len;
        if (p == width - 1) {
            // The last byte joins the stretch, which may so reach 128.
            ++len;
        } else {
            if (plane[p] != plane[p + 1]) {
                // Grow the stretch up to the next pair of equal bytes, by
                // at most 127 - len bytes and never onto the last byte.
                const int q = first_equal_pair(plane, p, std::min(p + (127 - len), width - 1));
                len += q - p;
                p = q;
                if (p == width - 1)
                    continue; // the last byte is added above
                if (len >= 127) {
                    flush();
                    continue;
                }
            }
            // plane[p] == plane[p + 1]: measure the run.
            const int run = run_length(plane, p, std::min(p + 127, width));
            if (run >= 5) {
                flush();
                codes[o++] = static_cast<unsigned char>(128 + run);
                codes[o++] = plane[p];
                start = p + run;
                continue;
            }
            // Short runs cost more as run codes than inside a copy.
            len = std::min(len + run, 127);
        }
        if (len >= 127 || start + len == width)
            flush();
    }
    return o;
}

namespace {

// Rows are encoded in chunks of kRowsPerChunk rows, each chunk on whichever
// thread takes it next, and written in order by whichever thread finds the
// next chunk ready (only one writes at a time): the file's bytes do not
// depend on the thread count, and writing overlaps encoding. 16 rows of a
// 6000-pixel image are about 1 ms of encoding. At most 2 chunks per thread
// wait encoded, which bounds the memory at 2 x threads x 16 worst-case rows
// (12 MB for 8 threads at 6000 pixels).
constexpr int kRowsPerChunk = 16;

// The run-length rows: 0 on success, -1 a failed write, -4 memory.
int write_rle_rows(FILE* f, int width, int rows, const unsigned char* pixels, int nThreads)
{
    const size_t w = static_cast<size_t>(width);
    const size_t rowCodes = 4 + 4 * (2 * w + 2); // the scanline header and four planes at worst
    const int chunks = (rows + kRowsPerChunk - 1) / kRowsPerChunk;
    const int threads = std::min(engine_thread_count(nThreads, rows, width), chunks);
    const int window = threads > 1 ? 2 * threads : 1;
    struct Slot {
        std::unique_ptr<unsigned char[]> codes;
        size_t size = 0;
        bool ready = false;
    };
    std::vector<Slot> slots(static_cast<size_t>(window));
    for (Slot& s : slots) {
        s.codes.reset(new (std::nothrow) unsigned char[kRowsPerChunk * rowCodes]);
        if (!s.codes)
            return -4;
    }
    const unsigned char head[4] = {2, 2, static_cast<unsigned char>(width / 256),
                                   static_cast<unsigned char>(width % 256)};
    std::mutex m;
    std::condition_variable cv;
    int next = 0;    // the next chunk to encode
    int written = 0; // chunks written
    bool writing = false;
    bool failed = false;
    parallel_for_bands(threads, threads, [&](int32_t, int32_t) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return failed || next >= chunks || next < written + window; });
            if (failed || next >= chunks)
                return;
            const int k = next++;
            Slot& slot = slots[static_cast<size_t>(k % window)];
            lock.unlock();
            const int y0 = k * kRowsPerChunk;
            const int y1 = std::min(rows, y0 + kRowsPerChunk);
            unsigned char* out = slot.codes.get();
            size_t n = 0;
            for (int y = y0; y < y1; ++y) {
                const unsigned char* row = pixels + static_cast<size_t>(y) * 4 * w;
                std::memcpy(out + n, head, 4);
                n += 4;
                for (int c = 0; c < 4; ++c)
                    n += rgbe_rle_encode_plane(row + static_cast<size_t>(c) * w, width, out + n);
            }
            lock.lock();
            slot.size = n;
            slot.ready = true;
            if (writing)
                continue; // the thread writing takes it in its turn
            writing = true;
            for (;;) {
                Slot& s = slots[static_cast<size_t>(written % window)];
                if (failed || written >= chunks || !s.ready)
                    break;
                lock.unlock();
                const bool ok = std::fwrite(s.codes.get(), 1, s.size, f) == s.size;
                lock.lock();
                s.ready = false;
                ++written;
                failed = failed || !ok;
                cv.notify_all();
            }
            writing = false;
        }
    });
    return failed ? -1 : 0;
}

// Writes rows RgbePlanarRows rows. 0 on success, else the writers' code.
int write_pixels(FILE* f, int width, int rows, const unsigned char* pixels, int nThreads)
{
    const size_t w = static_cast<size_t>(width);
    if (width < kMaxRleWidth)
        return write_rle_rows(f, width, rows, pixels, nThreads);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[4 * w]);
    if (!buf)
        return -4;
    for (int y = 0; y < rows; ++y) {
        const unsigned char* row = pixels + static_cast<size_t>(y) * 4 * w;
        for (size_t x = 0; x < w; ++x) {
            buf[4 * x] = row[x];
            buf[4 * x + 1] = row[w + x];
            buf[4 * x + 2] = row[2 * w + x];
            buf[4 * x + 3] = row[3 * w + x];
        }
        if (std::fwrite(buf.get(), 1, 4 * w, f) != 4 * w) {
            std::printf("zq_io_rgbe_write uncompressed failed on line %d\n", y);
            return -2;
        }
    }
    return 0;
}

bool write_text(FILE* f, const std::string& s)
{
    return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}

// A text field up to its first NUL, at most size characters, cut before a
// line break: a newline inside a value would end the header early.
std::string header_text(const char* field, size_t size)
{
    std::string s;
    for (size_t i = 0; i < size && field[i] != '\0' && field[i] != '\n' && field[i] != '\r'; ++i)
        s.push_back(field[i]);
    return s;
}

void append_quotient(std::string& h, const char* key, int32_t num, int32_t den, int precision)
{
    if (num < 1 || den < 1)
        return;
    h += key;
    append_c_fixed(h, static_cast<double>(static_cast<float>(num) / static_cast<float>(den)), precision);
    h += '\n';
}

void append_int(std::string& h, const char* key, int32_t v)
{
    if (v < 1)
        return;
    h += key;
    h += std::to_string(v);
    h += '\n';
}

std::string resolution_line(int width, int height)
{
    return "-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
}

// Moves the finished file over its path, turning a failed final flush or
// rename into the write failure code; after a failure the path keeps what
// it held.
int finish(ReplacementFile& f, int result)
{
    if (result < 0) {
        f.abandon();
        return result;
    }
    return f.commit() ? result : -1;
}

} // namespace

int zq_io_rgbe_write_with_exif(const char* path, int width, int height, const ExifRecord* record,
                               const char* profileName, const unsigned char* pixels, int nThreads)
{
    if (height <= 0)
        return 0;
    if (path == nullptr || pixels == nullptr || width <= 0)
        return -1;
    std::string h = "#?RADIANCE\n";
    if (record != nullptr) {
        const int32_t* w = record->words;
        const std::string model = header_text(record->model(), ExifRecord::kModelSize);
        if (!model.empty())
            h += "CAMERA=" + model + "\n";
        const std::string date = header_text(record->capture_time(), ExifRecord::kCaptureTimeSize);
        if (!date.empty())
            h += "CAPDATE=" + date + "\n";
        if (profileName != nullptr && profileName[0] != '\0') {
            const std::string name = header_text(profileName, 32);
            h += "ICC_PROFILE=" + name + "\n";
        }
        append_quotient(h, "SHUTTER=", w[ExifRecord::kExposureNum], w[ExifRecord::kExposureDen], 6);
        append_quotient(h, "APERTURE=", w[ExifRecord::kFNumberNum], w[ExifRecord::kFNumberDen], 2);
        append_int(h, "ISO=", w[ExifRecord::kIso]);
        append_quotient(h, "FOCAL_LENGTH=", w[ExifRecord::kFocalLengthNum],
                        w[ExifRecord::kFocalLengthDen], 2);
        append_int(h, "35MM_EQUIV=", w[ExifRecord::kFocalLength35mm]);
        append_quotient(h, "FOCAL_PLANE_XRESOLUTION=", w[ExifRecord::kFocalPlaneXResNum],
                        w[ExifRecord::kFocalPlaneXResDen], 2);
        append_int(h, "FOCAL_PLANE_RESOLUTIONUNIT=", w[ExifRecord::kFocalPlaneResUnit]);
    } else if (profileName != nullptr && profileName[0] != '\0') {
        h += "ICC_PROFILE=" + header_text(profileName, 32) + "\n";
    }
    h += std::string("Generated with ") + kGenerator + " for Linux\n";
    h += "FORMAT=32-bit_rle_rgbe\n\n";
    h += resolution_line(width, height);

    ReplacementFile f;
    if (!f.open(path))
        return -1;
    if (!write_text(f.file(), h))
        return finish(f, -1);
    const int rc = write_pixels(f.file(), width, height, pixels, nThreads > 0 ? nThreads : engine_processor_count());
    return finish(f, rc < 0 ? rc : height);
}

int zq_io_rgbe_write(const char* path, int stripIndex, int rowsPerStrip, int width, int height,
                     const unsigned char* stripPixels)
{
    if (path == nullptr || stripIndex < 0 || rowsPerStrip <= 0 || width <= 0)
        return -1;
    const int64_t first = static_cast<int64_t>(stripIndex) * rowsPerStrip;
    int64_t rows = rowsPerStrip;
    if (static_cast<int64_t>(height) < first + rowsPerStrip)
        rows = height - first;
    // A strip past the end has nothing to add: the file was completed by
    // the last strip.
    if (rows <= 0 && stripIndex > 0)
        return 0;
    if (rows > 0 && stripPixels == nullptr)
        return -1;
    // The strips gather in a staged file beside the path, which the last
    // strip moves over it: until then (and after any failure, which removes
    // the staged file) the path keeps what it held.
    ReplacementFile f;
    if (!f.open_staged(path, stripIndex > 0))
        return -1;
    if (stripIndex == 0) {
        std::string h = "#?RADIANCE\n";
        h += std::string("# Generated by ") + kGenerator + " for Linux\n";
        h += "FORMAT=32-bit_rle_rgbe\n\n";
        h += resolution_line(width, height);
        if (!write_text(f.file(), h))
            return finish(f, -1);
    }
    const int rc =
        rows > 0 ? write_pixels(f.file(), width, static_cast<int>(rows), stripPixels, engine_processor_count()) : 0;
    if (rc < 0)
        return finish(f, rc);
    if (first + rows < height)
        return f.suspend() ? static_cast<int>(rows) : -1;
    return finish(f, static_cast<int>(std::max<int64_t>(rows, 0)));
}

int read_rgbe_fill_extremes(int count, const float* minima, const float* maxima, const char* path,
                            int width, int height, unsigned char* out)
{
    if (height <= 0)
        return 0;
    if (minima == nullptr || maxima == nullptr)
        return -1;
    float lo = minima[0];
    float hi = maxima[0];
    for (int i = 1; i < count; ++i) {
        lo = std::min(lo, minima[i]);
        hi = std::max(hi, maxima[i]);
    }
    const int rc = zq_io_read_rgbe(width, height, path, out);
    if (rc < 0)
        return rc;
    const RgbeBytes dark = rgbe_encode_grey(lo);
    const RgbeBytes bright = rgbe_encode_grey(hi);
    const size_t w = static_cast<size_t>(width);
    for (int y = 0; y < height; ++y) {
        unsigned char* row = out + static_cast<size_t>(y) * 4 * w;
        for (size_t x = 0; x < w; ++x) {
            const unsigned char e = row[3 * w + x];
            if (e == 0)
                rgbe_store_planar(row, width, static_cast<int32_t>(x), dark);
            else if (e == 255)
                rgbe_store_planar(row, width, static_cast<int32_t>(x), bright);
        }
    }
    return height;
}

} // namespace tv

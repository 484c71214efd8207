#include "imageio/raw/decoder/dng_lib.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/formats/file_util.h"
#include "imageio/formats/tiff_data_bound.h"
#include "imageio/formats/tiff_decoded.h"
#include "imageio/metadata/photo_metadata.h"
#include "imageio/raw/raw_develop.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/decoder/raw_photo_file.h"

namespace tv {

namespace {

constexpr uint16_t kPhotometricLinearRaw = 34892;
constexpr uint16_t kPhotometricCfa = 32803;
constexpr uint16_t kCompressionLossyJpeg = 34892;
// Largest developed image this layer allocates (four 16-bit channels a
// pixel): 512 megapixels, far beyond any camera, keeps a damaged size from
// asking for terabytes.
constexpr int64_t kMaxPixels = int64_t(1) << 29;

int quiet_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const
    {
        if (t)
            TIFFClose(t);
    }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The file under a libtiff handle of this layer: the system calls of
// libtiff's own handle, except that a file of up to 64 KiB is "mapped" by
// reading it whole into memory with one call. libtiff maps the file on each
// open and unmaps it on close, and for a small file the unmapping (a flush of
// the processor's address cache) cost more than reading its directories: a
// tenth of the time of probing, describing and developing a 64 KiB DNG, which
// opens it three times. Reading unmapped instead is no cure: libtiff then
// reads a few bytes at a time (about 60 system calls an open), allocates tag
// data before knowing whether the file holds it, and refuses strips that
// reach past the end only when mapped. With the whole file in memory libtiff
// takes its mapped paths, so every answer stays the same; larger files are
// mapped as libtiff maps them.
class TiffSource {
public:
    static constexpr uint64_t kReadWhole = 64 << 10;

    explicit TiffSource(int fd) : fd_(fd) {}
    ~TiffSource() { ::close(fd_); }
    TiffSource(const TiffSource&) = delete;
    TiffSource& operator=(const TiffSource&) = delete;

    // libtiff's own procedures for a file descriptor, but for the mapping,
    // and reading at a position of this source's own: in the RAW reader the
    // descriptor is a copy of one that LibRaw's stream reads too
    // (raw_photo_file.h), and a copy shares the file's position.
    static tmsize_t read(thandle_t h, void* buf, tmsize_t n)
    {
        auto* s = static_cast<TiffSource*>(h);
        if (n < 0)
            return -1;
        const int64_t done = fileio::read_at_offset(s->fd_, buf, int64_t(n), s->position_);
        s->position_ += done;
        return tmsize_t(done);
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t seek(thandle_t h, toff_t off, int whence)
    {
        auto* s = static_cast<TiffSource*>(h);
        int64_t base = 0;
        if (whence == SEEK_CUR)
            base = s->position_;
        else if (whence == SEEK_END)
            base = int64_t(size(h));
        else if (whence != SEEK_SET)
            return toff_t(-1);
        // libtiff passes a negative offset from the end or the current place
        // as its unsigned wrap.
        int64_t target = 0;
        if (__builtin_add_overflow(base, int64_t(off), &target) || target < 0)
            return toff_t(-1);
        s->position_ = target;
        return toff_t(target);
    }
    static int close(thandle_t h)
    {
        delete static_cast<TiffSource*>(h);
        return 0;
    }
    static toff_t size(thandle_t h)
    {
        struct stat st {};
        return fstat(static_cast<TiffSource*>(h)->fd_, &st) == 0 ? toff_t(st.st_size) : 0;
    }
    static int map(thandle_t h, void** base, toff_t* size_out)
    {
        auto* s = static_cast<TiffSource*>(h);
        const toff_t n = size(h);
        if (n == 0 || n != toff_t(size_t(n)))
            return 0;
        if (n <= kReadWhole) {
            s->whole_.reset(new (std::nothrow) uint8_t[n]);
            if (!s->whole_ || fileio::read_at_offset(s->fd_, s->whole_.get(), int64_t(n), 0) != int64_t(n)) {
                s->whole_.reset();
                return 0;
            }
            *base = s->whole_.get();
            *size_out = n;
            return 1;
        }
        void* p = mmap(nullptr, size_t(n), PROT_READ, MAP_SHARED, s->fd_, 0);
        if (p == MAP_FAILED)
            return 0;
        *base = p;
        *size_out = n;
        return 1;
    }
    static void unmap(thandle_t h, void* base, toff_t n)
    {
        auto* s = static_cast<TiffSource*>(h);
        if (base == s->whole_.get())
            s->whole_.reset();
        else
            munmap(base, size_t(n));
    }

private:
    int fd_;
    int64_t position_ = 0;
    std::unique_ptr<uint8_t[]> whole_;
};

// libtiff warns about every DNG tag it does not know; those lines would only
// bury our own diagnostics, so this handle keeps its messages to itself.
TiffPtr open_quiet(const char* path)
{
    const int fd = open_raw_photo(path);
    if (fd < 0)
        return nullptr;
    auto* source = new (std::nothrow) TiffSource(fd);
    if (!source) {
        ::close(fd);
        return nullptr;
    }
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) {
        delete source;
        return nullptr;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet_handler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet_handler, nullptr);
    TIFF* t = TIFFClientOpenExt(path, "r", source, TiffSource::read, TiffSource::write, TiffSource::seek,
                                TiffSource::close, TiffSource::size, TiffSource::map, TiffSource::unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!t)
        delete source; // libtiff closes only what it opened
    return TiffPtr(t);
}

struct LinearLayout {
    toff_t offset = 0;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, format = 1, samples = 0, compression = 1, planar = 1;
    bool tiled = false;
    // Whether the bytes of the file its strips or tiles lie in can decode to
    // its declared size (tiff_data_fits_file): 1, or the code to refuse with.
    int data = 1;
};

// The LinearRaw directory of the main image: a full-resolution (subfile type
// 0) directory in the main chain or among the SubIFDs, the largest if several
// (the first of those in file order: each main directory, then its SubIFDs).
// Returns 1 found, 0 none (mosaic reports itself through *cfa). The data
// of the chosen directory are held to the file (LinearLayout::data) as it is
// chosen, while it is the current directory.
//
// A main directory is judged as the walk reads it; only the SubIFDs are read
// afterwards. Reading the main directories a second time took a third of the
// time of describing a small DNG.
int find_linear_raw(TIFF* t, LinearLayout* out, bool* cfa)
{
    *cfa = false;
    const auto file_size = int64_t(TiffSource::size(TIFFClientdata(t)));
    bool found = false;
    size_t best = 0; // the winner's place in file order
    // The current directory, at offset `off` and place `order`.
    auto judge = [&](toff_t off, size_t order) {
        uint16_t photometric = 0;
        uint32_t subfile = 0;
        if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
            return;
        TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile);
        if (subfile & 1)
            return; // a preview
        if (photometric == kPhotometricCfa)
            *cfa = true;
        if (photometric != kPhotometricLinearRaw)
            return;
        LinearLayout l;
        l.offset = off;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.format);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.compression);
        TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
        l.tiled = TIFFIsTiled(t) != 0;
        const uint64_t area = uint64_t(l.width) * l.height, best_area = uint64_t(out->width) * out->height;
        if (!found || area > best_area || (area == best_area && order < best)) {
            l.data = tiff_data_fits_file(t, l.compression, file_size);
            *out = l;
            best = order;
        }
        found = true;
    };
    std::vector<std::pair<toff_t, size_t>> subs; // SubIFD offsets with their place
    size_t count = 0;
    do {
        judge(TIFFCurrentDirOffset(t), count++);
        uint16_t n = 0;
        toff_t* sub = nullptr;
        if (TIFFGetField(t, TIFFTAG_SUBIFD, &n, &sub) && sub)
            for (uint16_t i = 0; i < n && i < 64; ++i)
                subs.emplace_back(sub[i], count++);
    } while (count < 256 && TIFFReadDirectory(t));
    for (const auto& [off, order] : subs)
        if (TIFFSetSubDirectory(t, off))
            judge(off, order);
    return found ? 1 : 0;
}

bool supported(const LinearLayout& l)
{
    const bool int16 = l.format == SAMPLEFORMAT_UINT && l.bits == 16;
    const bool flt = l.format == SAMPLEFORMAT_IEEEFP && (l.bits == 16 || l.bits == 32);
    const bool comp = l.compression == COMPRESSION_NONE || l.compression == COMPRESSION_ADOBE_DEFLATE ||
                      l.compression == COMPRESSION_DEFLATE;
    return (int16 || flt) && comp && l.samples == 3 && l.planar == PLANARCONFIG_CONTIG &&
           l.width > 0 && l.height > 0 && int64_t(l.width) * l.height <= kMaxPixels;
}

// JPEG tiles of 8-bit RGB samples (compression 34892), as the lossy DNGs
// of DNG 1.4 hold them.
bool lossy_tiles(const LinearLayout& l)
{
    return l.compression == kCompressionLossyJpeg && l.bits == 8 && l.samples == 3 &&
           l.planar == PLANARCONFIG_CONTIG;
}

// LibRaw develops no lossy DNG with a side under kRawDecoderSmallestSide
// (raw_info.h). Such a photo is described with its own size, so that the
// program's rule on a photo's smallest side speaks for it rather than a
// refusal as no RAW file at all; its development is refused with
// kRawTooSmallToDevelop, which names the reason.
bool lossy_below_libraw(const LinearLayout& l)
{
    constexpr auto kSmallest = uint32_t(kRawDecoderSmallestSide);
    return lossy_tiles(l) && (l.width < kSmallest || l.height < kSmallest);
}

float half_to_float(uint16_t h)
{
    const int sign = h >> 15, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    float v;
    if (exp == 0)
        v = std::ldexp(float(mant), -24);
    else if (exp == 31)
        v = mant ? NAN : INFINITY;
    else
        v = std::ldexp(float(mant | 0x400), exp - 25);
    return sign ? -v : v;
}

bool invert3(const double m[3][3], double inv[3][3])
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 1e-12))
        return false;
    inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return true;
}

// Output RGB -> XYZ of the colour spaces LibRaw offers (index as in
// RawConversionOptions word 1; anything else is LibRaw's default, sRGB).
void output_rgb_to_xyz(int index, double m[3][3])
{
    static const double srgb[3][3] = {
        {0.412453, 0.35758, 0.180423}, {0.212671, 0.71516, 0.072169}, {0.019334, 0.119193, 0.950227}};
    static const double adobe[3][3] = {
        {0.5767, 0.18556, 0.188212}, {0.297361, 0.627355, 0.0752847}, {0.0270328, 0.0706879, 0.991248}};
    static const double prophoto[3][3] = {
        {0.797675, 0.135192, 0.0313534}, {0.28804, 0.711874, 0.000086}, {0.0, 0.0, 0.82521}};
    const double(*src)[3] = index == 1 ? adobe : index == 2 ? prophoto : srgb;
    std::memcpy(m, src, sizeof(double) * 9);
}

void flip_from_orientation(int orientation, int* flip)
{
    static const char kFlips[] = "50132467";
    *flip = kFlips[((orientation % 8) + 8) % 8] - '0';
}

void copy_text(char* dst, size_t size, const char* src)
{
    if (!src)
        return;
    const size_t n = std::min(std::strlen(src), size - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

} // namespace

int dng_probe(const char* path)
{
    if (!path)
        return -1;
    TiffPtr t = open_quiet(path);
    if (!t)
        return -1;
    LinearLayout l;
    bool cfa = false;
    if (find_linear_raw(t.get(), &l, &cfa) != 1)
        return 0;
    return l.format == SAMPLEFORMAT_IEEEFP ? 2 : 1;
}

int get_dng_info(const char* path, RawColorInfo* color, RawInfo* info)
{
    return get_dng_info(path, color, info, nullptr, 0);
}

int get_dng_info(const char* path, RawColorInfo* color, RawInfo* info, ZQLibRaw* opened_raw, int opened)
{
    if (!path || !info)
        return -1;
    TiffPtr t = open_quiet(path);
    if (!t) {
        // A file libtiff cannot open is described as LibRaw describes it, as
        // under a camera's name: a colour filter DNG without its image width,
        // which LibRaw calls unsupported (-2), was a file that cannot be
        // opened (-1) as .dng. One that does not open at all stays -1.
        if (opened_raw)
            return libraw_info_from_open(opened_raw, opened, info);
        const int fd = open_raw_photo(path);
        if (fd < 0)
            return -1;
        ::close(fd);
        return libraw_read_info(path, color, info);
    }
    char make[64] = {}, model[64] = {}, datetime[20] = {};
    char* text = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_MAKE, &text))
        copy_text(make, sizeof make, text);
    if (TIFFGetField(t.get(), TIFFTAG_MODEL, &text))
        copy_text(model, sizeof model, text);
    if (TIFFGetField(t.get(), TIFFTAG_DATETIME, &text))
        copy_text(datetime, sizeof datetime, text);
    uint16_t orientation = 1;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orientation);

    LinearLayout l;
    bool cfa = false;
    if (find_linear_raw(t.get(), &l, &cfa) != 1) {
        t.reset();
        if (!cfa)
            return -2;
        return opened_raw ? libraw_info_from_open(opened_raw, opened, info) : libraw_read_info(path, color, info);
    }
    if (!supported(l) && !lossy_below_libraw(l))
        return -2;
    t.reset();
    if (l.data != 1) {
        std::fprintf(stderr, "get_dng_info - %s cannot hold the image data of the size it declares\n", path);
        return l.data;
    }

    // Shooting data through the shared metadata reader.
    PhotoMetadata md;
    clear_photo_metadata(&md);
    const bool have_md = read_photo_metadata(path, kMetadataTiff, &md) == 1;

    RawInfo r;
    std::memset(&r, 0, sizeof r);
    int flip = 0;
    flip_from_orientation(have_md && md.orientation > 0 ? md.orientation : orientation, &flip);
    const bool swap = (flip & 4) != 0;
    r.words[RawInfo::kWidth] = int32_t(swap ? l.height : l.width);
    r.words[RawInfo::kHeight] = int32_t(swap ? l.width : l.height);
    r.words[RawInfo::kSamplesPerPixel] = 3;
    r.words[RawInfo::kBitsPerSample] = l.format == SAMPLEFORMAT_IEEEFP ? 32 : 16;
    r.words[RawInfo::kSensorWidth] = int32_t(l.width);
    r.words[RawInfo::kSensorHeight] = int32_t(l.height);
    r.words[RawInfo::kConstant32] = 32;
    auto scaled = [](float v) {
        const double d = double(v) * 100000.0;
        return d > 0 && d < 2147483647.0 ? int32_t(d) : 0;
    };
    if (have_md) {
        r.words[RawInfo::kExposureTime] = scaled(md.exposure_time);
        r.words[RawInfo::kFNumber] = scaled(md.f_number);
        r.words[RawInfo::kIso] = md.iso;
        r.words[RawInfo::kFocalLength] = scaled(md.focal_length);
        r.words[RawInfo::kFocalLength35mm] = md.focal_length_35mm;
        r.words[RawInfo::kFocalPlaneXRes] = scaled(md.focal_plane_x_resolution);
        r.words[RawInfo::kFocalPlaneResUnit] = md.focal_plane_resolution_unit;
        if (md.capture_time[0])
            copy_text(datetime, sizeof datetime, md.capture_time);
    }
    r.words[RawInfo::kDevelopmentHint] = 0; // developed by this layer, never by LibRaw
    r.words[RawInfo::kFlip] = flip;
    char mm[130];
    std::snprintf(mm, sizeof mm, "%s %s", make, model);
    copy_text(r.make_model(), RawInfo::kMakeModelSize, mm);
    if (std::strlen(datetime) == 19)
        copy_text(r.capture_time(), RawInfo::kCaptureTimeSize, datetime);
    std::memcpy(info, &r, sizeof r);
    if (color)
        fill_raw_color_info(color);
    return r.words[RawInfo::kBitsPerSample];
}

int dng_convert(const char* path, const RawConversionOptions* options, RawInfo* info, int stride, int order,
                int /*unused*/, void* out)
{
    if (!path || !options || !info || !out)
        return -1;
    RawOutputTarget target;
    target.buffer = out;
    return dng_convert_into(path, options, info, stride, order, target);
}

int dng_convert_into(const char* path, const RawConversionOptions* options, RawInfo* info, int stride, int order,
                     const RawOutputTarget& target, DngLossyTiles lossy)
{
    if (!path || !options || !info || (!target.buffer && !target.grown && !target.reserve))
        return -1;
    TiffPtr t = open_quiet(path);
    if (!t) {
        std::fprintf(stderr, "dng_convert - could not open %s\n", path);
        return -1;
    }
    char model[64] = {};
    char* text = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_MODEL, &text))
        copy_text(model, sizeof model, text);
    LinearLayout l;
    bool cfa = false;
    const bool found = find_linear_raw(t.get(), &l, &cfa) == 1;
    if (found && lossy_below_libraw(l))
        return kRawTooSmallToDevelop;
    if (found && lossy_tiles(l) && lossy == DngLossyTiles::ThroughLibRaw) {
        t.reset();
        return libraw_develop_into(path, options, info, stride, order, target);
    }
    if (!found || !supported(l)) {
        std::fprintf(stderr, "dng_convert - not a LinearRaw DNG this layer reads\n");
        return -2;
    }
    if (!TIFFSetSubDirectory(t.get(), l.offset))
        return -3;

    // Levels, colour matrix and neutral of the image directory.
    float black[3] = {0, 0, 0}, white[3] = {65535, 65535, 65535};
    uint16_t count = 0;
    float* fv = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_BLACKLEVEL, &count, &fv) && fv && count > 0)
        for (int c = 0; c < 3; ++c)
            black[c] = fv[count >= 3 ? c : 0];
    uint32_t* uv = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_WHITELEVEL, &count, &uv) && uv && count > 0)
        for (int c = 0; c < 3; ++c)
            white[c] = float(uv[count >= 3 ? c : 0]);
    double cam_xyz[3][3] = {};
    bool have_matrix = false;
    if (TIFFGetField(t.get(), TIFFTAG_COLORMATRIX1, &count, &fv) && fv && count >= 9) {
        for (int i = 0; i < 9; ++i)
            cam_xyz[i / 3][i % 3] = fv[i];
        have_matrix = true;
    }
    double mul[3] = {1, 1, 1};
    if (TIFFGetField(t.get(), TIFFTAG_ASSHOTNEUTRAL, &count, &fv) && fv && count >= 3 && fv[0] > 0 && fv[1] > 0 &&
        fv[2] > 0) {
        const double mx = std::max({double(fv[0]), double(fv[1]), double(fv[2])});
        for (int c = 0; c < 3; ++c)
            mul[c] = mx / double(fv[c]);
    }

    // rgb_cam: camera -> output, with camera white mapped to output white
    // (rows of cam_rgb summing to 1), as LibRaw treats a DNG's ColorMatrix.
    double rgb_cam[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    if (have_matrix) {
        double rgb_xyz[3][3];
        output_rgb_to_xyz(options->output_color, rgb_xyz);
        double cam_rgb[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                cam_rgb[i][j] = 0;
                for (int k = 0; k < 3; ++k)
                    cam_rgb[i][j] += cam_xyz[i][k] * rgb_xyz[k][j];
            }
        for (auto& row : cam_rgb) {
            const double sum = row[0] + row[1] + row[2];
            if (std::fabs(sum) > 1e-12)
                for (double& v : row)
                    v /= sum;
        }
        if (!invert3(cam_rgb, rgb_cam)) {
            std::fprintf(stderr, "dng_convert - the colour matrix cannot be inverted\n");
            return -2;
        }
    }

    const auto pixels = checked_size_product({int64_t(l.width), int64_t(l.height), 4});
    if (!pixels)
        return -2;
    // A tile's sides come from the file and are bounded by nothing else: a
    // 20 x 18 image may declare a tile of gigabytes. Writers cut tiles to the
    // image, rounded up to the 16-pixel steps tiles are made in, or use a
    // fixed size of a few hundred pixels; a tile larger than both describes no
    // image and is refused before its buffer is asked for. (A strip is never
    // longer than the image, and libtiff sizes it so.)
    uint32_t tw = 0, th = 0;
    if (l.tiled) {
        TIFFGetField(t.get(), TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t.get(), TIFFTAG_TILELENGTH, &th);
        constexpr uint32_t kAnyImageTile = 1024;
        auto fits = [](uint32_t tile, uint32_t side) {
            return tile > 0 && tile <= std::max<uint64_t>((uint64_t(side) + 15) / 16 * 16, kAnyImageTile);
        };
        if (!fits(tw, l.width) || !fits(th, l.height)) {
            std::fprintf(stderr, "dng_convert - the tiles are larger than the image\n");
            return -2;
        }
    }
    if (l.data != 1) {
        std::fprintf(stderr, "dng_convert - the file cannot hold the image data of the size it declares\n");
        return l.data;
    }
    std::unique_ptr<uint16_t[][4]> image(new (std::nothrow) uint16_t[*pixels / 4][4]);
    // One strip or one tile at a time, through tiff_decoded.h: no byte
    // libtiff answers but does not write shows another picture at every
    // development.
    const tmsize_t block_size = l.tiled ? TIFFTileSize(t.get()) : TIFFStripSize(t.get());
    if (block_size <= 0)
        return -3;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size_t(block_size)]);
    if (!image || !block)
        return -4;
    const size_t bytes_per_sample = l.bits / 8;
    const bool is_float = l.format == SAMPLEFORMAT_IEEEFP;

    // Camera samples of one pixel -> output RGB, 16-bit linear.
    auto develop_pixel = [&](const uint8_t* src, uint16_t* dst) {
        double cam[3];
        for (int c = 0; c < 3; ++c) {
            const uint8_t* p = src + size_t(c) * bytes_per_sample;
            double v;
            if (!is_float) {
                uint16_t s;
                std::memcpy(&s, p, 2);
                const double range = double(white[c]) - double(black[c]);
                v = range > 0 ? (double(s) - double(black[c])) / range : 0.0;
            } else if (l.bits == 16) {
                uint16_t h;
                std::memcpy(&h, p, 2);
                v = half_to_float(h);
            } else {
                float f;
                std::memcpy(&f, p, 4);
                v = f;
            }
            // Floating-point data are scene-referred with 1.0 as white;
            // anything brighter clips as a camera would.
            if (!(v > 0))
                v = 0;
            cam[c] = std::min(v * mul[c], 1.0);
        }
        for (int c = 0; c < 3; ++c) {
            const double o = rgb_cam[c][0] * cam[0] + rgb_cam[c][1] * cam[1] + rgb_cam[c][2] * cam[2];
            dst[c] = uint16_t(std::clamp(o, 0.0, 1.0) * 65535.0 + 0.5);
        }
        dst[3] = 0;
    };

    if (l.tiled) {
        if (uint64_t(tw) * th * 3 * bytes_per_sample > uint64_t(block_size))
            return -2;
        const size_t tile_row_bytes = size_t(tw) * 3 * bytes_per_sample;
        for (uint32_t y0 = 0; y0 < l.height; y0 += th)
            for (uint32_t x0 = 0; x0 < l.width; x0 += tw) {
                if (!tiff_decode_block(t.get(), l.compression, TiffBlock::Tile, TIFFComputeTile(t.get(), x0, y0, 0, 0),
                                       block.get(), size_t(block_size))) {
                    std::fprintf(stderr, "dng_convert - could not read the image data\n");
                    return -3;
                }
                const uint32_t rows = std::min(th, l.height - y0), cols = std::min(tw, l.width - x0);
                for (uint32_t r = 0; r < rows; ++r)
                    for (uint32_t x = 0; x < cols; ++x)
                        develop_pixel(block.get() + size_t(r) * tile_row_bytes + size_t(x) * 3 * bytes_per_sample,
                                      image[size_t(y0 + r) * l.width + x0 + x]);
            }
    } else {
        uint32_t rows_per_strip = l.height;
        TIFFGetFieldDefaulted(t.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, l.height);
        const size_t row_bytes = size_t(l.width) * 3 * bytes_per_sample;
        for (uint32_t row0 = 0; row0 < l.height; row0 += rows_per_strip) {
            const uint32_t rows = std::min(rows_per_strip, l.height - row0);
            const tmsize_t need = tmsize_t(row_bytes * rows);
            if (need > block_size ||
                !tiff_decode_block(t.get(), l.compression, TiffBlock::Strip, TIFFComputeStrip(t.get(), row0, 0),
                                   block.get(), size_t(need))) {
                std::fprintf(stderr, "dng_convert - could not read the image data\n");
                return -3;
            }
            for (uint32_t r = 0; r < rows; ++r)
                for (uint32_t x = 0; x < l.width; ++x)
                    develop_pixel(block.get() + size_t(r) * row_bytes + size_t(x) * 3 * bytes_per_sample,
                                  image[size_t(row0 + r) * l.width + x]);
        }
    }
    return raw_output_stage(image.get(), int(l.width), int(l.height), options, info, stride, order, model, target);
}

} // namespace tv

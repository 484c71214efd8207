/*
 * Sorts a RAW file by its first bytes into CR3, DNG or other, has LibRaw identify it, and turns
 * the outcome into the integer words and texts of RawInfo. getRawInfo drives this:
 * identify_raw_file fills a RawIdentification, and raw_info_from_identification computes the
 * description from it without touching the file again. When LibRaw refuses the file, the opened
 * object travels back in a RawRefusal, and either the DNG layer or the plain LibRaw copy describes
 * the file from it. Identification reports success as 1, the two functions that fill RawInfo here
 * as 16, and failures come back as other codes.
 */
#include "imageio/raw/raw_info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "imageio/formats/file_util.h"
#include "imageio/raw/decoder/dng_lib.h"
#include "imageio/raw/decoder/raw_photo_file.h"
#include "imageio/raw/decoder/zq_libraw.h"

namespace tv {

static_assert(kRawLayoutNotRead == LIBRAW_NOT_IMPLEMENTED, "the callers read LibRaw's code by this name");

namespace {

// Cameras whose colour data need the 45 class of matrix (byte-exact,
// case-sensitive prefixes of the make-and-model text).
constexpr const char* kClass45Prefixes[] = {
    "Canon EOS-1D", "Phase One P45", "Phase One P25", "Phase One P20",
    "Phase One P30", "Phase One P 45", "Phase One P 15", "Phase One P 30",
};

// Truncates and does not round: 2.8f is stored slightly below 2.8, so it gives 279999 and not
// 280000. The product is taken in double so that a second float rounding cannot change the last
// digits.
int32_t scaled_100000(float v)
{
    const double d = double(v) * 100000.0;
    // Written as a negated range test because NaN fails both comparisons and so ends up here as 0;
    // converting NaN or an out-of-range value to int32_t is undefined.
    if (!(d > -2147483648.0 && d < 2147483647.0))
        return 0;
    return int32_t(d);
}

int32_t truncated(float v)
{
    // As a float, 2147483647 rounds up to 2147483648, so the strict comparison is what keeps 2^31
    // itself away from the conversion.
    if (!(v > -2147483648.f && v < 2147483647.f))
        return 0;
    return int32_t(v);
}

// Needs size to be at least 1, since size - 1 would wrap. At most size - 1 bytes of src are read,
// so the result is terminated even when src is cut. The unused tail is zeroed too, and since dst
// is cleared first, src must not overlap it.
void copy_cut(char* dst, size_t size, const char* src)
{
    std::memset(dst, 0, size);
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
}

constexpr uint16_t kDngVersionTag = 50706;

// The most entries a first directory is read for. A camera's DNG has about
// 60 in its first directory; more than this is damage, not a directory.
constexpr uint64_t kMaxDirectoryEntries = 4096;

// Joins two 32-bit halves, the first being the low half only in little-endian files: the bytes 08
// 00 00 00 00 00 00 00 give a = 8, b = 0 and so 8, and in big-endian order 00 00 00 00 00 00 00 08
// gives a = 0, b = 8 and again 8.
uint64_t load_u64(const unsigned char* p, int order)
{
    const uint64_t a = fileio::load_u32(p, order), b = fileio::load_u32(p + 4, order);
    return order == fileio::kLittleEndianMark ? a | b << 32 : a << 32 | b;
}

// Whether the first directory of the TIFF structure of fd (classic, or
// BigTIFF when `big`) holds the tag: its entry count, then its entries, each
// read once.
bool first_directory_has_tag(int fd, const unsigned char* head, bool big, uint16_t tag)
{
    // The first byte is enough to tell the order, because content_of has already required "II" or
    // "MM".
    const int order = head[0] == 'I' ? fileio::kLittleEndianMark : fileio::kBigEndianMark;
    const uint64_t at = big ? load_u64(head + 8, order) : fileio::load_u32(head + 4, order);
    const int countBytes = big ? 8 : 2;
    const size_t entryBytes = big ? 20 : 12;
    unsigned char count[8] = {};
    // The offset comes from the file and may be anything; the bound keeps it, and the offset plus
    // up to 8 count bytes used below, within int64_t.
    if (at > uint64_t(INT64_MAX) - 8 || fileio::read_at_offset(fd, count, countBytes, int64_t(at)) != countBytes)
        return false;
    const uint64_t entries = big ? load_u64(count, order) : fileio::load_u16(count, order);
    // Checked before the table is allocated, so a damaged count cannot ask for more than 4096 * 20
    // = 81920 bytes.
    if (entries == 0 || entries > kMaxDirectoryEntries)
        return false;
    std::vector<unsigned char> table(size_t(entries) * entryBytes);
    const auto n = int64_t(table.size());
    // A directory cut off by the end of the file counts as not holding the tag, even if the
    // entries that are present include it.
    if (fileio::read_at_offset(fd, table.data(), n, int64_t(at) + countBytes) != n)
        return false;
    // Each entry begins with its 16-bit tag. The whole table is searched, so entries out of
    // ascending order do no harm.
    for (size_t i = 0; i < table.size(); i += entryBytes)
        if (fileio::load_u16(&table[i], order) == tag)
            return true;
    return false;
}

// A file shorter than 16 bytes is still examined: each test first asks whether enough bytes were
// read. Can throw std::bad_alloc through the directory table, which read_raw_content catches.
RawContent content_of(int fd)
{
    // Classic TIFF needs 8 bytes, BigTIFF 16, an ISO media file's brand 12.
    unsigned char head[16] = {};
    const int64_t got = fileio::read_at_offset(fd, head, sizeof head, 0);
    if (got >= 12 && std::memcmp(head + 4, "ftypcrx ", 8) == 0)
        return RawContent::Cr3;
    const bool ii = got >= 8 && head[0] == 'I' && head[1] == 'I', mm = got >= 8 && head[0] == 'M' && head[1] == 'M';
    if (!ii && !mm)
        return RawContent::Other;
    const int order = ii ? fileio::kLittleEndianMark : fileio::kBigEndianMark;
    const uint16_t version = fileio::load_u16(head + 2, order);
    // BigTIFF: 8-byte offsets (bytes 4-5), then 0.
    const bool big = version == 43 && got >= 16 && fileio::load_u16(head + 4, order) == 8 &&
                     fileio::load_u16(head + 6, order) == 0;
    if (version != 42 && !big)
        return RawContent::Other;
    return first_directory_has_tag(fd, head, big, kDngVersionTag) ? RawContent::Dng : RawContent::Other;
}

} // namespace

// Ignores case and accepts null. The length must exceed 4, so "a.DNG" passes and a bare ".dng"
// does not.
bool raw_named_dng(const char* path)
{
    const size_t n = path ? std::strlen(path) : 0;
    return n > 4 && strcasecmp(path + n - 4, ".dng") == 0;
}

// Either sign is enough: a DNG under another name, or a file named .dng whose content was not
// recognised.
bool raw_dng_road(const char* path, RawContent content)
{
    return content == RawContent::Dng || raw_named_dng(path);
}

// The result tells only whether the file could be opened. A file that opens but is short, damaged
// or of another kind gives true with RawContent::Other.
bool read_raw_content(const char* path, RawContent* content)
{
    if (!content)
        return false;
    *content = RawContent::Other;
    const int fd = open_raw_photo(path);
    if (fd < 0)
        return false;
    // The exception is caught here so that the descriptor is closed on that path as well.
    try {
        *content = content_of(fd);
    } catch (const std::bad_alloc&) {
        *content = RawContent::Other;
    }
    ::close(fd);
    return true;
}

// An unopenable file is indistinguishable from an unrecognised one here; callers that need the
// difference use read_raw_content.
RawContent raw_file_content(const char* path)
{
    RawContent content = RawContent::Other;
    read_raw_content(path, &content);
    return content;
}

// Word 0 is the request on entry and, except for index 3, part of the matrix on return. Call it
// once per request: after index 2 it holds 0.797675, which a second call would read as index 0 and
// replace with the sRGB matrix.
void fill_raw_color_info(RawColorInfo* color)
{
    if (!color)
        return;
    const float w0 = color->words[0];
    // Index = word 0 truncated, negatives as 0; NaN and huge values must not
    // reach a float-to-int conversion.
    const int index = !(w0 >= 1.f) ? 0 : w0 >= 4.f ? 4 : int(w0);
    // In these tables the first nine values are the matrix in rows and the last three its white
    // point.
    static const float srgb[12] = {0.412453f, 0.35758f, 0.180423f, 0.212671f, 0.71516f, 0.072169f,
                                   0.019334f, 0.119193f, 0.950227f, 0.9504f,  1.f,       1.08896f};
    static const float adobe[12] = {0.5767f,    0.18556f,   0.188212f, 0.297361f, 0.627355f, 0.0752847f,
                                    0.0270328f, 0.0706879f, 0.991248f, 0.9504f,   1.f,       1.08896f};
    static const float prophoto[12] = {0.797675f, 0.135192f, 0.0313534f, 0.28804f, 0.711874f, 0.000086f,
                                       0.f,       0.f,       0.82521f,   0.9643f,  1.f,       0.8251f};
    if (index == 0)
        std::memcpy(color->words, srgb, sizeof srgb);
    else if (index == 2)
        std::memcpy(color->words, prophoto, sizeof prophoto);
    else if (index == 3) {
        // No matrix is defined for this index; only the D65 white is given.
        color->words[9] = 0.9504f;
        // Words 0 to 8 stay as the caller left them.
        color->words[10] = 1.f;
        color->words[11] = 1.08896f;
    } else
        std::memcpy(color->words, adobe, sizeof adobe);
}

// Packs compression, bits and samples into one word: 7, 14 and 1 give 7 << 16 | 14 << 8 | 1 =
// 462337. The masks keep a wide value out of its neighbour's bits. A compression of 32768 or more
// sets the top bit, so the result can be negative.
int32_t raw_development_hint(const RawIdentification& id)
{
    return int32_t(((id.tiff_compress & 0xFFFFu) << 16) | ((id.tiff_bps & 0xFFu) << 8) | (id.tiff_samples & 0xFFu));
}

// Requires a successful identification and a non-null info; color may be null. The steps depend on
// their order: sensor size, then Fuji size, then the swap for orientation, then pixel aspect, each
// working on what was stored before.
int raw_info_from_identification(const RawIdentification& id, RawColorInfo* color, RawInfo* info)
{
    info->words[RawInfo::kDevelopmentHint] = raw_development_hint(id);
    // Both dimensions must equal the identified size, so a directory of another size with the same
    // photometric value leaves the hint alone.
    if (id.dng_road())
        for (const RawTiffDirectory& d : id.tiff_dirs)
            if (d.photometric == 34892 && d.width == id.width && d.height == id.height)
                info->words[RawInfo::kDevelopmentHint] = 0;

    char make_model[130];
    // Needs at most 63 + 1 + 63 characters and a terminator, 128 bytes, so nothing is cut here.
    // The prefix test below uses this full text, not the shorter copy stored in info.
    std::snprintf(make_model, sizeof make_model, "%.63s %.63s", id.make, id.model);

    int64_t iw = id.width, ih = id.height;
    if (id.kodak_ycbcr) {
        // Rounds odd sizes up to even: 3039 becomes 3040.
        iw += iw & 1;
        ih += ih & 1;
    }
    info->words[RawInfo::kSensorWidth] = int32_t(iw);
    info->words[RawInfo::kSensorHeight] = int32_t(ih);

    int64_t w = iw, h = ih;
    // Computes the size after a 45-degree turn, each side scaled by the square root of 2. With
    // fuji_width 2001 and height 3501, f is 2000, giving 2828 by (3501 - 2000) * 1.4142 = 2122.
    // The sensor words keep the size before the turn.
    if (id.fuji_width != 0) {
        const int64_t f = int64_t(id.fuji_width) - 1;
        w = int64_t(double(f) * 1.414213562373095);
        h = int64_t(double(ih - f) * 1.414213562373095);
    }
    info->words[RawInfo::kWidth] = int32_t(w);
    info->words[RawInfo::kHeight] = int32_t(h);

    int code = id.flip;
    // For CR3 the scanned orientation wins only when its code is 5, 6 or 7, the ones that exchange
    // width and height.
    if (id.content == RawContent::Cr3 && id.last_orientation_flip > 4)
        code = id.last_orientation_flip;
    // Brings an angle into 0 to 359, negative ones included: -90 becomes 270 and so code 5. Small
    // flip codes match none of the angles and pass through unchanged.
    const int64_t a = ((int64_t(code) + 3600) % 360 + 360) % 360;
    bool swap = false;
    if (a == 90) {
        code = 6;
        swap = true;
    } else if (a == 270) {
        code = 5;
        swap = true;
    } else if (a == 180) {
        code = 3;
    } else {
        // Bit 2 of a flip code means rows and columns trade places, as in 5 and 6.
        swap = (code & 4) != 0;
    }
    if (swap)
        std::swap(info->words[RawInfo::kWidth], info->words[RawInfo::kHeight]);

    // Stretches one side and never shrinks the other: aspect 1.5 turns width 2000 into 3000,
    // aspect 0.5 turns height 1000 into 2000. Zero, negative, NaN and infinite aspects are
    // ignored.
    const double p = id.pixel_aspect;
    if (p != 1.0 && p > 0.0 && std::isfinite(p)) {
        const double v = p >= 1.0 ? double(iw) * p + 0.5 : double(ih) / p + 0.5;
        // A tiny aspect can push the height beyond int32_t, so the value is capped before
        // conversion.
        const int32_t vi = v < 2147483647.0 ? int32_t(v) : 2147483647;
        info->words[p >= 1.0 ? RawInfo::kWidth : RawInfo::kHeight] = vi;
    }

    info->words[RawInfo::kSamplesPerPixel] = 3;
    info->words[RawInfo::kBitsPerSample] = 16;
    info->words[RawInfo::kConstant32] = 32;
    info->words[RawInfo::kExposureTime] = scaled_100000(id.shutter);
    info->words[RawInfo::kFNumber] = scaled_100000(id.aperture);
    info->words[RawInfo::kIso] = truncated(id.iso_speed);
    info->words[RawInfo::kFocalLength] = scaled_100000(id.focal_len);
    info->words[RawInfo::kFocalLength35mm] = id.focal_35mm;
    info->words[RawInfo::kFocalPlaneXRes] = scaled_100000(id.focal_plane_x_res);
    info->words[RawInfo::kFocalPlaneResUnit] = id.focal_plane_unit;
    // Keeps the low 32 bits, so an offset from 2 GiB up reads as negative: 3000000000 is stored as
    // -1294967296 and must be cast back to uint32_t.
    info->words[RawInfo::kThumbnailOffset] = int32_t(uint32_t(uint64_t(id.thumb_offset) & 0xFFFFFFFFu));
    info->words[RawInfo::kThumbnailLength] = id.thumb_length;
    info->words[RawInfo::kFlip] = code;

    copy_cut(info->make_model(), RawInfo::kMakeModelSize, make_model);
    format_capture_time(id.timestamp, info->capture_time());
    std::memcpy(info->lens(), id.lens, RawInfo::kLensSize);

    fill_raw_color_info(color);

    // The camera list is applied afterwards and overrides both 0 and 1 with 45.
    info->words[RawInfo::kColorMatrixClass] = id.has_color_matrix ? 1 : 0;
    for (const char* prefix : kClass45Prefixes)
        if (std::strncmp(make_model, prefix, std::strlen(prefix)) == 0)
            info->words[RawInfo::kColorMatrixClass] = 45;
    return 16;
}

// Defined here, where ZQLibRaw is a complete type, as destroying the object held by raw requires.
RawRefusal::RawRefusal() = default;
RawRefusal::~RawRefusal() = default;

// Returns 1 on success, -1 for a null argument or a file that cannot be opened, -4 when memory is
// short, otherwise the refusal code. After a refusal by LibRaw, id still carries the content and
// the name test, which getRawInfo needs to choose its fallback.
int identify_raw_file(const char* path, RawIdentification* id, RawRefusal* refusal)
{
    RawContent content = RawContent::Other;
    if (!path || !id || !read_raw_content(path, &content))
        return -1;
    *id = RawIdentification{};
    id->content = content;
    id->dng_name = raw_named_dng(path);
    std::unique_ptr<ZQLibRaw> raw(new (std::nothrow) ZQLibRaw);
    if (!raw)
        return -4;
    RawFileIdentity identity;
    // Taken before LibRaw reads the file, so the identity is no newer than the data later kept
    // under it.
    const bool identified = raw_file_identity(path, &identity);
    RawExifScan scan;
    const int r = raw->open_scanned(path, &scan);
    if (r != LIBRAW_SUCCESS || raw->imgdata.idata.raw_count <= 0) {
        // The object is handed over with LibRaw's own code, which may be LIBRAW_SUCCESS when the
        // file opened but holds no raw image. The three excluded codes end getRawInfo at once, so
        // nobody would use the object.
        if (refusal && r != -1 && r != -3 && r != -4) {
            refusal->raw = std::move(raw);
            refusal->opened = r;
        }
        return r != LIBRAW_SUCCESS ? r : LIBRAW_FILE_UNSUPPORTED;
    }
    const auto& d = raw->imgdata;
    id->is_raw = true;
    id->width = d.sizes.width;
    id->height = d.sizes.height;
    id->fuji_width = raw->fuji_width();
    id->flip = d.sizes.flip;
    if (scan.last_orientation > 0) {
        static const char kFlips[] = "50132467";
        // The table is indexed by orientation modulo 8, so 8 uses entry 0: orientation 8 gives 5,
        // 6 gives 6, 3 gives 3 and 1 gives 0.
        id->last_orientation_flip = kFlips[scan.last_orientation % 8] - '0';
    }
    id->pixel_aspect = d.sizes.pixel_aspect;
    // Values found by the Exif scan take precedence; LibRaw's fill in only where the scan found
    // none.
    id->shutter = scan.has_exposure ? scan.exposure : d.other.shutter;
    id->aperture = scan.has_fnumber ? scan.fnumber : d.other.aperture;
    id->iso_speed = scan.has_iso ? scan.iso : d.other.iso_speed;
    id->focal_len = scan.has_focal ? scan.focal : d.other.focal_len;
    id->focal_35mm = scan.has_focal_35mm ? scan.focal_35mm : int32_t(d.lens.FocalLengthIn35mmFormat);
    id->focal_plane_x_res = scan.focal_plane_x_res;
    id->focal_plane_unit = scan.focal_plane_unit;
    id->thumb_offset = d.thumbnail.tlength > 0 ? raw->thumbnail_offset() : 0;
    id->thumb_length = int32_t(d.thumbnail.tlength);
    id->timestamp = int64_t(d.other.timestamp);
    copy_cut(id->make, sizeof id->make, d.idata.make);
    copy_cut(id->model, sizeof id->model, d.idata.model);
    id->kodak_ycbcr = raw->kodak_ycbcr_decoder();
    for (unsigned i = 0; i < raw->tiff_directory_count(); ++i) {
        RawTiffDirectory dir{};
        raw->tiff_directory(i, &dir.width, &dir.height, &dir.photometric);
        id->tiff_dirs.push_back(dir);
    }
    // The Canon maker-note lens model (tag 0x0095) as LibRaw read it.
    if (std::strcmp(d.idata.make, "Canon") == 0)
        copy_cut(id->lens, sizeof id->lens, d.lens.makernotes.Lens);
    id->has_color_matrix = raw->has_color_matrix();
    id->tiff_compress = raw->tiff_compress();
    id->tiff_bps = raw->tiff_bps();
    id->tiff_samples = raw->tiff_samples();
    id->exif_color_space = scan.color_space;
    std::memcpy(id->interop_index, scan.interop_index, sizeof id->interop_index);
    // The development that follows the description unpacks from this object.
    if (identified)
        keep_identified(path, identity, std::move(raw));
    return 1;
}

int getRawInfo(const char* path, RawColorInfo* color, RawInfo* info)
{
    return getRawInfo(path, color, info, nullptr);
}

// The codes that no fallback can improve are returned first; only then are refused files sent to
// the DNG layer or to LibRaw's plain description. exifColour may be null and is written only when
// identification succeeds.
int getRawInfo(const char* path, RawColorInfo* color, RawInfo* info, RawExifColour* exifColour)
{
    if (!path || !info)
        return -1;
    RawIdentification id;
    // A file the identification refuses is described from the object that
    // opened it: opening and identifying it again doubled the time of every
    // such file.
    RawRefusal refusal;
    const int r = identify_raw_file(path, &id, &refusal);
    if (r == -1)
        return -1;
    if (r == -3) {
        std::fprintf(stderr, "getRawInfo - %s does not hold its image data\n", path);
        return -3;
    }
    if (r == -4)
        return -4;
    // A layout of a DNG's raw data that no reader of ours reads, or a
    // correction in its opcode list that we do not apply: said as it is,
    // not passed on to our DNG layer, which would call it no RAW file at
    // all.
    if (r == LIBRAW_NOT_IMPLEMENTED || r == kRawCorrectionNotApplied)
        return r;
    info->words[RawInfo::kDevelopmentHint] = raw_development_hint(id);
    if (r != 1) {
        // A DNG whatever its name, or a file named .dng: the
        // identification's refusal is not the last word on it (our own layer
        // reads LinearRaw DNGs LibRaw does not).
        if (id.dng_road())
            return get_dng_info(path, color, info, refusal.raw.get(), refusal.opened);
        // The opening code goes along because it decides between an error message and a
        // description.
        if (refusal.raw)
            return libraw_info_from_open(refusal.raw.get(), refusal.opened, info);
        return libraw_read_info(path, color, info);
    }
    if (exifColour) {
        exifColour->colorSpace = id.exif_color_space;
        std::memcpy(exifColour->interopIndex, id.interop_index, sizeof exifColour->interopIndex);
    }
    return raw_info_from_identification(id, color, info);
}

int libraw_read_info(const char* path, RawColorInfo* /*color*/, RawInfo* info)
{
    if (!path || !info)
        return -1;
    std::unique_ptr<ZQLibRaw> raw(new (std::nothrow) ZQLibRaw);
    if (!raw)
        return -4;
    return libraw_info_from_open(raw.get(), raw->open_scanned(path, nullptr), info);
}

// opened must be the result of opening this same raw: on failure its fields are not read, and the
// code is returned unchanged.
int libraw_info_from_open(ZQLibRaw* raw, int opened, RawInfo* info)
{
    if (opened != LIBRAW_SUCCESS) {
        std::fprintf(stderr, "Error loading RAW: %s\n", raw_opening_refusal(opened));
        return opened;
    }
    return copy_libraw_info(raw, info);
}

// Describes the file from LibRaw's fields alone, without the Fuji, pixel-aspect and angle handling
// of raw_info_from_identification. raw must have been opened successfully.
int copy_libraw_info(ZQLibRaw* raw, RawInfo* info)
{
    const auto& d = raw->imgdata;
    const bool swap = (d.sizes.flip & 4) != 0;
    info->words[RawInfo::kWidth] = swap ? d.sizes.height : d.sizes.width;
    info->words[RawInfo::kHeight] = swap ? d.sizes.width : d.sizes.height;
    info->words[RawInfo::kSamplesPerPixel] = d.idata.colors;
    info->words[RawInfo::kBitsPerSample] = 16;
    info->words[RawInfo::kSensorWidth] = d.sizes.width;
    info->words[RawInfo::kSensorHeight] = d.sizes.height;
    info->words[RawInfo::kConstant32] = 32;
    info->words[RawInfo::kExposureTime] = scaled_100000(d.other.shutter);
    info->words[RawInfo::kFNumber] = scaled_100000(d.other.aperture);
    info->words[RawInfo::kIso] = truncated(d.other.iso_speed);
    info->words[RawInfo::kColorMatrixClass] = 0;
    info->words[RawInfo::kFocalLength] = scaled_100000(d.other.focal_len);
    info->words[RawInfo::kFocalLength35mm] = int32_t(d.lens.FocalLengthIn35mmFormat);
    // This and the next two are fixed values, not read from the file; the hint replaces the one
    // getRawInfo stored earlier.
    info->words[RawInfo::kFocalPlaneXRes] = 75;
    info->words[RawInfo::kFocalPlaneResUnit] = 0;
    info->words[RawInfo::kDevelopmentHint] = 1;
    info->words[RawInfo::kThumbnailOffset] = 0;
    info->words[RawInfo::kThumbnailLength] = 0;
    // LibRaw 0.20 has no thumbnail list; its one thumbnail is the first.
    if (d.thumbnail.tlength > 0) {
        info->words[RawInfo::kThumbnailOffset] = int32_t(uint32_t(uint64_t(raw->thumbnail_offset()) & 0xFFFFFFFFu));
        info->words[RawInfo::kThumbnailLength] = int32_t(d.thumbnail.tlength);
    }
    info->words[RawInfo::kFlip] = d.sizes.flip;
    // Make, blank, model, limited to 64 bytes with the terminator.
    char mm[130];
    std::snprintf(mm, sizeof mm, "%.63s %.63s", d.idata.normalized_make, d.idata.normalized_model);
    copy_cut(info->make_model(), RawInfo::kMakeModelSize, mm);
    format_capture_time(int64_t(d.other.timestamp), info->capture_time());
    // Copied for every make, whereas identify_raw_file takes the lens for Canon only.
    copy_cut(info->lens(), RawInfo::kLensSize, d.lens.makernotes.Lens);
    return 16;
}

} // namespace tv

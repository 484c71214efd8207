// Describing a camera RAW or DNG file without developing it: the size and
// orientation the developed photo will have, the shooting data, where the
// embedded thumbnail lies, make, model, capture time and lens.
//
// The identification is LibRaw's own, run on a fresh object per call, so
// getRawInfo may be called from any thread. The identified object is then
// kept for the development that follows (keep_identified, zq_libraw.h), which
// unpacks from it instead of identifying the file again; the development
// reads the model text from that object, never from another call's.
// Diagnostics go to stderr. Return codes: 16 (or 32 for a floating-point DNG)
// is the bits per sample of the developed photo; negative codes are failures
// (-1 cannot open, LibRaw's own negative codes, -3 image data the file does
// not hold: strips or tiles outside it, too few bytes for the size the raw
// data declare, or, in a DNG, a lossless JPEG block LibRaw would not decode
// whole or a lossy JPEG tile that does not hold together, or is not the
// tile it stands for; LIBRAW_NOT_IMPLEMENTED (-8) raw data laid out in a way
// no reader of ours reads; kRawCorrectionNotApplied a DNG that asks for a
// correction of its samples that we do not apply).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tv {

// LibRaw's "not implemented", and ours for raw data laid out in a way no
// reader of ours reads (a lossy DNG of other than three samples a pixel):
// the file may be honest, so a refusal with this code says the kind of
// image is not read, never that it is damaged.
inline constexpr int32_t kRawLayoutNotRead = -8;

// The codes below, like the one above, say what an honest file is that the
// program does not read; each has its own words for the user, so none is
// one of LibRaw's (-1 to -8, -100007 on), of the decode codes (photo.h,
// memory_room.h, jpeg_markers.h) or of the RAW reader's (-12 to -22,
// raw_reader.h). They pass the reader's wire as its code, as every code does.
//
// A DNG whose OpcodeList2 asks for a correction of its samples that we do
// not apply: a MapTable, a warp (WarpRectilinear and the like) or any other
// opcode not marked optional, or a MapPolynomial of part of the image, of
// every other row or column, or of only some of its planes. Refused at the
// description: shown without it, the photo would not be what its file
// means. An opcode marked optional is skipped, as DNG allows.
inline constexpr int32_t kRawCorrectionNotApplied = -23;

// LibRaw identifies no image with a side under this many pixels (its
// identification's own floor), so it develops none. A lossy DNG that small
// is described by our DNG layer with its own size, and its development
// refused with kRawTooSmallToDevelop.
inline constexpr int32_t kRawDecoderSmallestSide = 22;
inline constexpr int32_t kRawTooSmallToDevelop = -24;

// 72 signed 32-bit words. The caller zero-fills it; words not listed stay 0.
struct RawInfo {
    enum Word : int {
        kWidth = 0,            // delivered width (after rotation and stretch)
        kHeight = 1,           // delivered height
        kSamplesPerPixel = 2,  // type-2 development: target width
        kBitsPerSample = 3,    // type-2 development: target height
        kSensorWidth = 4,      // with row stride -4: the row length in samples
        kSensorHeight = 5,
        kConstant32 = 6,
        kExposureTime = 7,     // seconds x 100000
        kFNumber = 8,          // x 100000
        kIso = 9,
        kColorMatrixClass = 10,
        kFocalLength = 11,     // millimetres x 100000
        kFocalLength35mm = 12, // millimetres
        kFocalPlaneXRes = 13,  // x 100000
        kFocalPlaneResUnit = 14,
        kDevelopmentHint = 15, // (compression << 16) | (bits << 8) | samples
        kThumbnailOffset = 16,
        kThumbnailLength = 17,
        kFlip = 18,
        kHighlightRatio = 19,
    };
    static constexpr int kMakeModelByte = 140; // 64 bytes, byte 203 always 0
    static constexpr int kMakeModelSize = 64;
    static constexpr int kCaptureTimeByte = 204; // 20 bytes
    static constexpr int kCaptureTimeSize = 20;
    static constexpr int kLensByte = 224; // 64 bytes
    static constexpr int kLensSize = 64;

    int32_t words[72];

    char* make_model() { return reinterpret_cast<char*>(words) + kMakeModelByte; }
    const char* make_model() const { return reinterpret_cast<const char*>(words) + kMakeModelByte; }
    char* capture_time() { return reinterpret_cast<char*>(words) + kCaptureTimeByte; }
    const char* capture_time() const { return reinterpret_cast<const char*>(words) + kCaptureTimeByte; }
    char* lens() { return reinterpret_cast<char*>(words) + kLensByte; }
    const char* lens() const { return reinterpret_cast<const char*>(words) + kLensByte; }
};
static_assert(sizeof(RawInfo) == 288, "RawInfo travels as exactly 288 bytes");

// In: word 0 the output colour-space index as a number. Out: words 0-8 the
// RGB-to-XYZ matrix of that space row by row, words 9-11 its white point.
struct RawColorInfo {
    float words[12];
};
static_assert(sizeof(RawColorInfo) == 48, "RawColorInfo is 12 floats");

// One TIFF directory the identification read.
struct RawTiffDirectory {
    int32_t width;
    int32_t height;
    int32_t photometric;
};

// What a RAW file's own bytes say it is. Its name says nothing: a DNG
// renamed .cr2 or .nef is still a DNG, and a CR2 renamed .dng is no DNG.
enum class RawContent : int32_t {
    Other = 0,
    Dng = 1, // a TIFF structure (classic or BigTIFF, either byte order) whose first directory has DNGVersion (50706)
    Cr3 = 2, // an ISO media file of the brand "crx "
};

// Whether path ends in ".dng" (letters in either case) after at least one
// other character.
bool raw_named_dng(const char* path);

// Whether a RAW file takes the DNG road (our DNG layer when the
// identification refuses it, the development hint of a LinearRaw directory
// of the image's size, the development's order of LibRaw and our layer): its
// content is a DNG whatever its name, or it is named .dng. The name alone
// hands a file no one else reads to our layer (a LinearRaw TIFF without
// DNGVersion); a file LibRaw identifies is read as it says whatever its
// name, and our layer reads nothing of a CR2 called .dng but its refusal.
bool raw_dng_road(const char* path, RawContent content);

// Reads what the file at path is: its header and, for a TIFF structure, the
// entries of its first directory, at their own offsets through
// open_raw_photo (two or three reads of a few hundred bytes for a camera's
// file). False (errno set) when the file cannot be opened; a file too short
// or too damaged to say is Other.
bool read_raw_content(const char* path, RawContent* content);
// The same, Other for a file that cannot be opened.
RawContent raw_file_content(const char* path);

// What the identification step leaves behind for one file: the input of the
// pure mapping raw_info_from_identification.
struct RawIdentification {
    RawContent content = RawContent::Other; // read from the file, whether or not LibRaw accepted it
    bool dng_name = false;                  // the path ends in ".dng" (raw_named_dng)
    bool dng_road() const { return content == RawContent::Dng || dng_name; } // raw_dng_road
    bool is_raw = false;
    int32_t width = 0;        // image size as identified
    int32_t height = 0;
    int32_t fuji_width = 0;   // rotated Fuji sensor layout, 0 for others
    int32_t flip = 0;         // flip code (or an angle 90/180/270)
    int32_t last_orientation_flip = -1; // of the last Orientation tag, -1 none
    double pixel_aspect = 1.0;
    float shutter = 0, aperture = 0, iso_speed = 0, focal_len = 0;
    int32_t focal_35mm = 0;          // Exif 41989
    float focal_plane_x_res = 0;     // Exif 41486
    int32_t focal_plane_unit = 0;    // Exif 41488
    int64_t thumb_offset = 0;
    int32_t thumb_length = 0;
    int64_t timestamp = 0;    // seconds since the epoch, 0 when none
    char make[64] = {};
    char model[64] = {};
    bool kodak_ycbcr = false; // the chosen decoder is the Kodak YCbCr one
    std::vector<RawTiffDirectory> tiff_dirs;
    char lens[64] = {};       // Canon maker-note lens model
    bool has_color_matrix = false;
    uint32_t tiff_compress = 0, tiff_bps = 0, tiff_samples = 0;
    int32_t exif_color_space = 0; // Exif ColorSpace, 0 when absent
    char interop_index[8] = {};   // the Exif interoperability index, empty when absent
};

// What a file's Exif says of the colour space of the images its camera made
// itself (its embedded previews among them).
struct RawExifColour {
    int32_t colorSpace = 0;  // Exif ColorSpace: 1 sRGB, 0xFFFF uncalibrated, 0 absent
    char interopIndex[8] = {}; // "R98" (sRGB), "R03" (Adobe RGB), empty when absent
};

// Writes `timestamp` (seconds since the epoch) as YYYY:MM:DD HH:MM:SS of the
// local calendar time into dst, RawInfo::kCaptureTimeSize bytes, the rest
// zero: a description's capture time.
void format_capture_time(int64_t timestamp, char* dst);

// True when info's capture time is the text a file without one gets (the
// epoch in local time): no capture time is known.
bool raw_capture_time_unknown(const RawInfo& info);

// Fills info (and color) from an identification result as getRawInfo does
// after the identification accepted the file; keeps no state. On the DNG
// road (raw_dng_road: its content, or its name) a LinearRaw directory of the
// image's size makes the development hint 0; the content says whether it
// is a CR3 (whose last Orientation tag above 4 gives the flip). Returns 16.
int raw_info_from_identification(const RawIdentification& id, RawColorInfo* color, RawInfo* info);

// Writes the matrix and white of the output colour space named by color
// word 0 (0 or less sRGB, 2 ProPhoto, 3 the white only, others Adobe RGB).
void fill_raw_color_info(RawColorInfo* color);

// The development hint: (compression << 16) | (bits << 8) | samples.
int32_t raw_development_hint(const RawIdentification& id);

class ZQLibRaw;

// What an identification that refused the file leaves for the descriptions
// that follow: the object that opened the file and what its open returned.
// Describing from it answers as opening the file again would, without
// identifying the file a second time.
struct RawRefusal {
    std::unique_ptr<ZQLibRaw> raw;
    int opened = 0;
    RawRefusal();
    ~RawRefusal();
};

// Runs LibRaw's identification on path. Returns 1 when accepted as raw, the
// LibRaw code (negative) when it was not, -1 when the file cannot be opened
// and -3 when the file's strips or tiles lie outside it, its raw data cannot
// hold the size they declare, or a DNG's lossless JPEG blocks do not decode
// whole or its lossy JPEG tiles do not hold together (ZQLibRaw::open_scanned;
// a damaged, truncated or hostile file, which LibRaw would otherwise develop
// into a black or flat grey image, or reserve gigabytes for).
// id->content is read in every case but -1.
// refusal (may be null) receives the object when LibRaw opened the file but
// the identification refused it (any other code than 1, -1, -3, -4).
int identify_raw_file(const char* path, RawIdentification* id, RawRefusal* refusal = nullptr);

// Describes the RAW or DNG file at path. color may be null. Returns 16 (the
// bits per sample of the developed photo), -1 when it cannot be opened, -3
// when it does not hold its image data; when the identification does not
// accept the file, the result of get_dng_info for a file on the DNG road
// (raw_dng_road), else of libraw_read_info.
int getRawInfo(const char* path, RawColorInfo* color, RawInfo* info);
// The same, with what the Exif says of the colour space in exifColour (may
// be null; left zero when the identification did not accept the file).
int getRawInfo(const char* path, RawColorInfo* color, RawInfo* info, RawExifColour* exifColour);

// LibRaw's description alone. Returns 16 or LibRaw's negative code.
int libraw_read_info(const char* path, RawColorInfo* color, RawInfo* info);

// Lets every identified object kept for a development go (zq_libraw.h says
// what is kept); a program may call it when it is idle.
void release_identified();

// How many times this process has opened a file through LibRaw (each opening
// identifies the file): benchmarks and tests show with it that a development
// after a description does not identify again.
uint64_t raw_file_openings();

class ZQLibRaw;
// Fills words 0-18 and the texts from an opened object. Returns 16.
int copy_libraw_info(ZQLibRaw* raw, RawInfo* info);

// libraw_read_info for a file already opened into raw, where opened is what
// ZQLibRaw::open_scanned returned: the same answer without opening the file
// again.
int libraw_info_from_open(ZQLibRaw* raw, int opened, RawInfo* info);

} // namespace tv

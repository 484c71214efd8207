// Capture metadata of source photos (JPEG, TIFF, PSD): exposure, lens and
// camera texts, orientation, the places of the thumbnail, IPTC block and XMP
// packet, and the GPS position; and the two fixed-size records the rest of the
// system carries per photo (ExifRecord, GpsRecord).
//
// Every reader here treats the file as hostile: offsets and counts read from
// it are checked against the bytes that actually hold the TIFF structure (the
// APP1 segment of a JPEG, the Exif resource of a PSD, the whole TIFF file), an
// IFD chain that loops back on itself ends, and damaged files give a negative
// code. The functions keep no state between calls and run on the calling
// thread.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tv {

// The reader's record. Texts are zero-terminated 8-bit characters; the caller
// never needs more than the fixed fields.
struct PhotoMetadata {
    int32_t flag;                       // not set by the reader; ExifRecord word 6
    float exposure_time;                // seconds
    float f_number;
    int32_t iso;
    float focal_length;                 // millimetres
    int32_t focal_length_35mm;          // millimetres
    float focal_plane_x_resolution;
    int32_t focal_plane_resolution_unit; // Exif code
    char model[64];
    char capture_time[20];              // YYYY:MM:DD HH:MM:SS
    char lens[64];
    int32_t thumbnail_width;            // Photoshop thumbnail resource
    int32_t thumbnail_height;
    int32_t thumbnail_row_bytes;
    int32_t thumbnail_length;           // bytes
    int32_t thumbnail_offset;           // absolute position in the file
    int32_t orientation;                // 1 to 8, 0 when absent
    int32_t iptc_length;
    int32_t iptc_offset;
    int32_t xmp_length;
    int32_t xmp_offset;
    char latitude_ref;                  // 'N' or 'S'
    int32_t latitude[6];                // degrees, minutes, seconds as num, den
    char longitude_ref;                 // 'E' or 'W'
    int32_t longitude[6];
    uint8_t altitude_ref;               // 0 above, 1 below sea level
    int32_t altitude[2];                // metres as num, den
    int32_t gps_time[6];                // hours, minutes, seconds (UTC)
    char gps_date[11];                  // YYYY:MM:DD
    // What the Exif says of the image's colour space, which labels a photo
    // that embeds no profile: ColorSpace (1 sRGB, 0xFFFF uncalibrated; 0 when
    // absent) and the interoperability index ("R98", "R03"; empty when
    // absent).
    int32_t color_space;
    char interop_index[4];
};

// 60 signed 32-bit words per source photo. The texts live in the last words
// and are reached through the byte accessors, never through the words.
struct ExifRecord {
    enum Word : int {
        kExposureNum = 0,
        kExposureDen = 1,
        kFNumberNum = 2,
        kFNumberDen = 3,
        kExposureValueX1000 = 4, // read by the exposure computation only
        kIso = 5,
        kFlag = 6,
        kFocalLengthNum = 10,
        kFocalLengthDen = 11,
        kFocalLength35mm = 12,
        kFocalPlaneXResNum = 13,
        kFocalPlaneXResDen = 14,
        kFocalPlaneResUnit = 15,
        kThumbnailOffset = 16,
        kThumbnailLength = 17,
        kIptcOffset = 18,
        kIptcLength = 19,
        kOrientation = 20,
        kXmpOffset = 21,
        kXmpLength = 22,
    };
    static constexpr int kModelByte = 92;        // 64 bytes
    static constexpr int kModelSize = 64;
    static constexpr int kCaptureTimeByte = 156; // 20 bytes
    static constexpr int kCaptureTimeSize = 20;
    static constexpr int kLensByte = 176;        // 64 bytes
    static constexpr int kLensSize = 64;

    int32_t words[60];

    char* model() { return reinterpret_cast<char*>(words) + kModelByte; }
    const char* model() const { return reinterpret_cast<const char*>(words) + kModelByte; }
    char* capture_time() { return reinterpret_cast<char*>(words) + kCaptureTimeByte; }
    const char* capture_time() const { return reinterpret_cast<const char*>(words) + kCaptureTimeByte; }
    char* lens() { return reinterpret_cast<char*>(words) + kLensByte; }
    const char* lens() const { return reinterpret_cast<const char*>(words) + kLensByte; }
};
static_assert(sizeof(ExifRecord) == 240, "ExifRecord is 60 32-bit words");

// 24 signed 32-bit words; the last four as bytes.
struct GpsRecord {
    enum Word : int {
        kLatitude = 0,   // words 0-5: degrees, minutes, seconds as num, den
        kLongitude = 6,  // words 6-11
        kAltitude = 12,  // words 12-13
        kTime = 14,      // words 14-19: hours, minutes, seconds
    };
    int32_t words[20];
    char latitude_ref;     // byte 80
    char longitude_ref;    // byte 81
    uint8_t altitude_ref;  // byte 82
    uint8_t reserved0;     // byte 83
    char date[11];         // bytes 84-94
    uint8_t reserved1;     // byte 95
};
static_assert(sizeof(GpsRecord) == 96, "GpsRecord is 24 32-bit words");

// Byte-order marks of a TIFF header.
constexpr int kTiffLittleEndian = 0x4949; // "II"
constexpr int kTiffBigEndian = 0x4D4D;    // "MM"

// Container kinds of read_photo_metadata.
constexpr int kMetadataJpeg = 1;
constexpr int kMetadataPsd = 2;
constexpr int kMetadataTiff = 0; // any other value reads a TIFF too

// Clears the whole record.
void clear_photo_metadata(PhotoMetadata* md);

// Fills md from the photo at path. The record is cleared first and keeps what
// was read up to a failure.
// 1 success; -1 cannot open, not a JPEG, damaged marker, PSD resource trouble;
// -2 no Exif segment before the image data of a JPEG, no "8BPS" signature, or
// a byte-order mark other than "II"/"MM"; -3 wrong TIFF magic number, a PSD
// with fewer than 3 channels or not RGB, or a file that ends inside the
// structure it announces (first IFD, JPEG markers); -10 a JPEG marker that
// does not start with 0xFF during the IPTC search.
int read_photo_metadata(const char* path, int kind, PhotoMetadata* md);

// The sub-IFD readers, for a file positioned at the IFD's entry count, with
// base the file position of the TIFF header. Offsets are bounded by the file
// size. Return 1 (an empty or unreadable IFD reads nothing).
int read_exif_ifd(FILE* f, int byte_order, int64_t base, PhotoMetadata* md);
int read_gps_ifd(FILE* f, int byte_order, int64_t base, PhotoMetadata* md);

// Looks through length bytes of Photoshop image resources from the current
// position for the thumbnail (0x040C) and IPTC (0x0404) resources. The length
// is capped at what the file holds. Returns the thumbnail length when a
// thumbnail resource was found, else 1; -4 out of memory.
int read_photoshop_irb(FILE* f, int64_t length, PhotoMetadata* md);

// Reads the IPTC block of length bytes at offset into buffer. Returns length;
// 0 when the block does not lie inside the file (offset + length must stay
// below the file size); -1 cannot open, empty file, bad argument or short
// read; -2 the block does not begin with the IPTC tag marker 0x1C.
int read_iptc_block(const char* path, int32_t length, int32_t offset, uint8_t* buffer);

// Loads length bytes at offset (same position check as read_iptc_block) and
// returns the method code found in them by the settings parser (0 for a
// packet without a known method); 0 when the block does not lie inside the
// file; -1 cannot open, empty file or short read; -4 out of memory; or the
// parser's own negative code.
int read_settings_method_code(const char* path, int32_t length, int32_t offset);

// The rational of the per-photo records for a float value x: x of 1 or more
// gives (trunc(100 x), 100), 0 < x < 1 gives (100, trunc(100 / x)); the
// truncation forgives the float's own rounding error, so 1/250 s stored as a
// float gives 100/25000 and f/1.8 gives 180/100, and the words are clamped to
// the 32-bit range. Returns 1 when written; x of 0 or less (or not a number)
// leaves both words untouched and returns 0.
int float_to_rational(float x, int32_t* num, int32_t* den);

// Writes the reader's values into the per-photo records. Words it does not
// write keep their contents, so pass zero-filled records. Returns exif word 0.
int32_t metadata_to_exif_record(const PhotoMetadata* md, ExifRecord* exif, GpsRecord* gps);

// The next 16- or 32-bit value of f: byte_order 0x4949 little-endian, anything
// else big-endian. A short read gives 0 (test feof/ferror where it matters).
uint16_t read_u16_ordered(FILE* f, int byte_order);
uint32_t read_u32_ordered(FILE* f, int byte_order);
uint16_t read_be16(FILE* f);
uint32_t read_be32(FILE* f);

} // namespace tv

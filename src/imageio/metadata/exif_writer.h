// Exif, GPS and IPTC blocks for saved images: a fixed selection of the base
// photo's capture metadata (make, model, orientation, exposure time, f-number,
// ISO, capture time, focal length, GPS position, altitude, time and date).
//
// Every block is a little-endian ("II") TIFF structure with its entries in
// ascending tag order; offsets count from the first byte of the TIFF header.
// An entry is written only when the records hold a value for it:
//   ExposureTime, FNumber, FocalLength: both words of the rational above 0;
//   ISOSpeedRatings: ISO above 0; DateTimeOriginal: capture time not empty;
//   GPSLatitude, GPSLongitude, GPSAltitude, GPSTimeStamp: the first rational's
//   words above 0; the references: their byte above 0 (so GPSAltitudeRef only
//   for a position below sea level); GPSDateStamp: the date not empty;
//   GPSVersionID: any other GPS entry present.
// Text lengths count the terminating zero; the model and lens are cut to 62
// characters plus the zero, the capture time to 19 plus the zero.
#pragma once

#include "imageio/metadata/photo_metadata.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tv {

// Measures the blocks: Exif and GPS entry counts and data sizes, the text
// lengths, and the camera make derived from the model (written into make, 64
// bytes, cleared first; the records carry no make). Returns the number of Exif
// and GPS entries (callers may ignore it); -1 for a null argument.
int exif_block_layout(const ExifRecord* exif, int32_t* exif_count, int32_t* exif_data_size,
                      const GpsRecord* gps, int32_t* gps_count, int32_t* gps_data_size,
                      int32_t* model_length, int32_t* make_length, int32_t* time_length,
                      int32_t* date_length, int32_t* lens_length, char* make);

// Writes the whole block for an APP1 Exif marker: header, IFD0 (Make, Model,
// Orientation, ExifIFDPointer, GPSInfoIFDPointer), the make and model texts,
// the Exif IFD and the GPS IFD. The layout values must be those
// exif_block_layout gave for the same records (out is sized from them).
// Returns the bytes written; -1 when there is nothing but the orientation to
// write; -2 when the layout values do not match the records (nothing written).
int build_exif_block(int32_t exif_count, int32_t exif_data_size, int32_t gps_count,
                     int32_t gps_data_size, int32_t model_length, int32_t make_length,
                     int32_t time_length, int32_t date_length, int32_t orientation,
                     const ExifRecord* exif, const GpsRecord* gps, const char* make, uint8_t* out);

// The Exif block of a saved image (the TIFF structure that follows "Exif\0\0"
// in an APP1 marker, also the source of the TIFF writer's Exif and GPS
// directories), built from the records with orientation 1 to 8 (else 1).
// exif or gps may be null (treated as empty). Returns the block length; 0 when
// there is nothing to write besides the orientation (out cleared); -1 when the
// builder's length disagrees with its own layout (out cleared); -4 out of
// memory.
int32_t build_exif_tiff_block(const ExifRecord* exif, const GpsRecord* gps, int32_t orientation,
                              std::vector<uint8_t>* out);

// The Exif and the GPS IFD alone, for writers that place them inside their own
// file: the IFD (entry count, entries, next offset 0) at file offset
// ifd_offset, followed at once by its data. out receives the bytes from
// ifd_offset on. Returns the bytes written (data size + 12 x entries + 6), 0
// when the IFD has no entries.
int32_t build_exif_ifd(const ExifRecord* exif, uint32_t ifd_offset, uint8_t* out);
int32_t build_gps_ifd(const GpsRecord* gps, uint32_t ifd_offset, uint8_t* out);

// Inserts one Keywords data set (record 2, data set 25) into an IPTC block.
// out holds existing_length + keyword_length + 5 bytes, + 7 when there is no
// existing block. Returns the position of the inserted data set; -1 when a
// data set of the existing block runs past its length, or a bad argument.
int build_iptc_record(int32_t existing_length, const uint8_t* existing, int32_t keyword_length,
                      const uint8_t* keyword, uint8_t* out);

// Looks for tag in the IFD chain of a little-endian TIFF: the file position of
// its entry, with count and value (a SHORT with count 1 or 2 gives its first
// 16-bit number); -1 the chain ends without it; -2 not a little-endian TIFF
// or an empty IFD; -3 a seek or read failed.
int64_t find_tiff_tag(FILE* f, int tag, int32_t* count, int32_t* value);

// Replaces the embedded ICC profile (tag 34675) of a little-endian TIFF: the
// entry is pointed at the new profile, appended at the end of the file.
// Returns length; 0 when the file has no profile entry; -1 cannot open or a
// bad entry; -2 a failed write.
int patch_tiff_tag(int32_t length, const uint8_t* icc, const char* path);

} // namespace tv

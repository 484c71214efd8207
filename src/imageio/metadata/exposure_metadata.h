// How much light each photo of a bracketed set received, from its ExifRecord,
// and a small self-contained Exif reader working on bytes in memory.
//
// MetaData keeps no state: every member may be called from any thread, and
// callers may keep one object or make one per call. Records arrive as byte
// vectors of 240 bytes (an ExifRecord in this machine's byte order); a shorter
// vector reads as if its missing bytes were zero.
#pragma once

#include "imageio/metadata/photo_metadata.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

class MetaData {
public:
    // Relative exposure of each record, in order: proportional to exposure
    // time x ISO / f-number^2 (f/8 and ISO 100 stand in for missing values;
    // without an exposure time, 2^(word 4 / 1000)). Empty for no records.
    std::vector<float> getEV(const std::vector<std::vector<uint8_t>>& records) const;
    std::vector<float> getEV(const ExifRecord* records, size_t count) const;

    // 0 no exposure time (word 0 or 1 is 0); 2 exposure time and word 6 = 2;
    // 1 otherwise. The typed form serves records kept as records (the
    // application's photo descriptions).
    int scanExif(const std::vector<uint8_t>& record) const;
    int scanExif(const ExifRecord& record) const;

    // Reads a JPEG file's bytes or a TIFF structure into a new 240-byte
    // ExifRecord (zero where nothing could be read).
    std::vector<uint8_t> getMetaData(const std::vector<uint8_t>& bytes) const;

    // What getExifTags gathers from the IFDs of one structure.
    struct ExifTags {
        int32_t exposure[2] = {0, 0};
        int32_t f_number[2] = {0, 0};
        int32_t iso = 0;
        int32_t focal_length[2] = {0, 0};
        int32_t focal_length_35mm = 0;
        int32_t focal_plane_x_resolution[2] = {0, 0};
        int32_t focal_plane_resolution_unit = 0;
        int32_t thumbnail_offset = 0; // from the TIFF header
        int32_t thumbnail_length = 0;
        float shutter_seconds = 0.0f; // from ShutterSpeedValue
        char model[64] = {};
        char capture_time[20] = {};
    };

    // Handles the 12-byte entries of the IFD at offset (pointing at its entry
    // count, from the TIFF header at header; size bytes from there on are
    // readable) into tags. big_endian: non-zero for "MM". Only entries and
    // data inside those size bytes are read. Returns the Exif IFD offset found
    // (tag 0x8769), else 0.
    int32_t getExifTags(int32_t offset, const uint8_t* header, size_t size, int32_t entry_count,
                        int big_endian, ExifTags* tags) const;

    // Lens matching is not offered: always nothing.
    std::optional<std::vector<std::string>> getMatchingAndCompatibleLensesForFile(
        const std::string& file, const std::string& lens_info) const;
};

// t = word 0 / word 1 (0 when word 1 is 0), times ISO / N^2 when words 2, 3
// and 5 are all above 0. Stores the value; returns 1 when it is above 0.
int exposure_value(const ExifRecord* exif, float* value);

} // namespace tv

// The real phone brackets of the test data, as the alignment tests read
// them: the central 2048 x 1152 pixels of each photo, decoded by the
// engine's JPEG layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace aligntest {

inline constexpr int kCropW = 2048, kCropH = 1152;

// Appends the photo's central crop (8-bit RGB, rows packed) to `out`,
// decoding the whole photo into `full`, which callers keep between photos
// (fresh pages cost more than the decoding). False when the file cannot be
// read or decoded or is smaller than the crop.
bool decode_centre(const std::filesystem::path& path, std::vector<uint8_t>& full, std::vector<uint8_t>& out);

} // namespace aligntest

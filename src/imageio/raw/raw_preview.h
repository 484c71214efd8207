// The largest preview a RAW file embeds, read with LibRaw's own preview
// unpacker (the development path, ZQLibRaw, is not needed to reach it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv {

struct RawPreviewImage {
    bool jpeg = false;          // data is a JPEG stream
    int width = 0, height = 0;  // bitmap previews: pixels
    int bits = 0, colors = 0;
    std::vector<uint8_t> data;
};

// False when the file has no preview LibRaw can unpack.
bool read_largest_raw_preview(const std::string& path, RawPreviewImage* out);

} // namespace tv

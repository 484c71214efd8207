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

class ZQLibRaw;
// The same from an object that has opened and identified the file already
// (the description's, take_identified), without opening it again.
bool read_largest_raw_preview(ZQLibRaw* opened, RawPreviewImage* out);

// The rule by which an embedded preview of previewWidth x previewHeight
// stands in for a photo of width x height: it covers at least 80 % of its
// width + height (whichever way round either is).
inline bool raw_preview_covers(int64_t previewWidth, int64_t previewHeight, int64_t width, int64_t height)
{
    return previewWidth + previewHeight >= 0.8 * double(width + height);
}

} // namespace tv

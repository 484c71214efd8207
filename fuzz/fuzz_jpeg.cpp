// JPEG layer: the description and the ICC profile of a file, and the
// in-memory decoder of embedded thumbnails (size only, then the full decode
// with black-band trimming, and the BGR form with padded rows).
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <vector>

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = tvfuzz::put_file(data, size);
    if (!path)
        return -1;

    ImageDims info{};
    if (infojpg(path, &info) > 0 && info.iccLength > 0 && static_cast<size_t>(info.iccLength) <= size) {
        std::vector<uint8_t> icc(static_cast<size_t>(info.iccLength));
        jpg_profile(path, icc.data(), icc.size());
    }

    int32_t w = 0, h = 0, spp = 0;
    if (zqread_jpg_thumbnail(data, size, 1, &w, &h, &spp, nullptr, nullptr, 0) <= 0 ||
        !tvfuzz::plausible_size(w, h, spp))
        return 0;
    // Sized as the thumbnail reader sizes it: width x height x samples, or
    // rows of row_bytes for the BGR form (picked by an odd input size).
    const bool bgr = (size & 1) != 0;
    const int32_t rowBytes = w * spp + 3;
    const size_t capacity = bgr ? static_cast<size_t>(rowBytes) * h : static_cast<size_t>(w) * h * spp;
    auto pixels = tvfuzz::image_buffer<uint8_t>(capacity);
    zqread_jpg_thumbnail(data, size, bgr ? 3 : 2, &w, &h, &spp, bgr ? &rowBytes : nullptr, pixels.get(), capacity);
    return 0;
}

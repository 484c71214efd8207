// Radiance reader: the header (size, capture metadata), the whole image,
// the subsampled preview and the extremes fill.
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <vector>

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = tvfuzz::put_file(data, size);
    if (!path)
        return -1;

    ExifRecord record{};
    read_rgbe_header_info(path, &record);
    int dims[3] = {};
    if (read_rgbe_dims(path, dims) < 0)
        return 0;
    const int w = dims[0], h = dims[1];
    if (!tvfuzz::plausible_size(w, h))
        return 0;
    auto full = tvfuzz::image_buffer<unsigned char>(static_cast<size_t>(w) * h * 4);
    zq_io_read_rgbe(w, h, path, full.get());

    // A preview of about a quarter of each side, as the list shows one.
    const int pw = w > 4 ? w / 4 : w, ph = h > 4 ? h / 4 : h;
    auto preview = tvfuzz::image_buffer<unsigned char>(static_cast<size_t>(pw) * ph * 4);
    zq_io_read_preview_rgbe(w, h, pw, ph, path, preview.get());

    const float minima[2] = {0.001f, 0.002f}, maxima[2] = {100.0f, 50.0f};
    read_rgbe_fill_extremes(2, minima, maxima, path, w, h, full.get());
    return 0;
}

// TIFF reader: the description, the ICC profile, strip rows through the
// strip offset array, and floating-point pixels to RgbePlanarRows; each
// buffer sized from the description as a caller sizes it.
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
    const int order = read_tiff_info(path, &info);
    if (order != 1 && order != 2)
        return 0;

    if (info.iccLength > 0 && static_cast<size_t>(info.iccLength) <= size) {
        std::vector<unsigned char> icc(static_cast<size_t>(info.iccLength));
        read_tiff_icc_profile(path, icc.data(), icc.size());
    }

    const int32_t w = info.width, h = info.height, spp = info.samplesPerPixel, bits = info.bitsIn;
    if (!tvfuzz::plausible_size(w, h, spp))
        return 0;

    if (info.tiff.sampleFormat == 3 || bits == 32) {
        // RgbePlanarRows: 4 bytes a pixel.
        auto rgbe = tvfuzz::image_buffer<unsigned char>(static_cast<size_t>(w) * h * 4);
        float lo = 0, hi = 0, mean = 0;
        read_float_tiff_to_rgbe(path, &info, &lo, &hi, &mean, rgbe.get());
        return 0;
    }
    if ((bits != 8 && bits != 16) || info.tiff.rowsPerStrip <= 0)
        return 0;
    // The strip offset array, one entry per strip (a single strip keeps its
    // offset in the value field itself).
    const int64_t strips = (int64_t{h} + info.tiff.rowsPerStrip - 1) / info.tiff.rowsPerStrip;
    if (strips > h || static_cast<uint64_t>(strips) > size)
        return 0;
    std::vector<int32_t> offsets(static_cast<size_t>(strips));
    if (read_tiff_long_array(path, static_cast<int32_t>(strips), info.tiff.stripOffsets, offsets.data(),
                             order == 2 ? kTiffLittleEndian : kTiffBigEndian) < 1)
        return 0;
    // Bands of up to 64 rows, as the readers' callers take them.
    const int32_t band = h < 64 ? h : 64;
    auto rows = tvfuzz::image_buffer<uint8_t>(static_cast<size_t>(band) * w * spp * (bits / 8));
    for (int32_t b = 0; int64_t{b} * band < h; ++b)
        if (read_tiff_rows(path, b, band, w, band, spp, bits, info.tiff.rowsPerStrip, h, offsets.data(), order,
                           rows.get()) < 1)
            break;
    return 0;
}

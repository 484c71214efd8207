// PSD and PSB reader: the description, the ICC profile, the version, the
// merged image through load_psd (both channel orders, padded rows) and the
// manipulation object's decoder.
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
    const int version = psd_header_version(path);
    if (read_psd_info(path, &info) < 1)
        return 0;
    if (info.iccLength > 0 && static_cast<size_t>(info.iccLength) <= size) {
        std::vector<unsigned char> icc(static_cast<size_t>(info.iccLength));
        read_psd_icc_profile(path, icc.data(), icc.size());
    }
    const int32_t w = info.width, h = info.height;
    if (!tvfuzz::plausible_size(w, h))
        return 0;
    info.psd.lengthFieldBits = version == 2 ? 64 : 32;

    // 8 and 16 bits: 3 samples a pixel; 32 bits: RgbePlanarRows (4 bytes a
    // pixel). An odd input size picks padded rows and BGR order, so
    // both layouts are reached from any seed.
    const bool padded = (size & 1) != 0;
    const int32_t rowLength = padded ? 3 * w + 5 : 0;
    const size_t sampleBytes = info.bitsIn == 16 ? 2 : 1;
    const size_t bytes = info.bitsIn == 32 ? static_cast<size_t>(w) * h * 4
                                           : static_cast<size_t>(h) * (3 * static_cast<size_t>(w) + (padded ? 5 : 0)) *
                                                 sampleBytes;
    auto out = tvfuzz::image_buffer<uint8_t>(bytes);
    load_psd(padded ? 0 : 1, path, &info, rowLength, out.get());

    ImageDims dims = info;
    manip_read_psd(path, &dims);
    return 0;
}

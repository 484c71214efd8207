// The DNG layer: the probe, the description and, for LinearRaw files, the
// development into rows sized from the description as the developer's
// callers size them (both packed and 4-sample rows). A LinearRaw DNG is our
// own layer's alone (libtiff, no LibRaw), fuzzed here in this process; any
// other DNG is described through LibRaw, so it goes through the RAW
// reader's process, as the program reads it (raw_reader.h), with the
// development of a small one. The file is named .dng or as a camera's file.
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <algorithm>
#include <vector>

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Named .dng or as a camera's file (tvfuzz::raw_extension): a DNG is
    // one by its content, whatever its name.
    const char* path = tvfuzz::put_raw(data, size);
    if (!path)
        return -1;

    const int kind = dng_probe(path);
    RawInfo info{};
    RawColorInfo color{};
    color.words[0] = 1;
    if (kind != 1 && kind != 2) {
        tvfuzz::limit_raw_reader();
        if (read_raw_description(path, &color, &info, nullptr) == 16 &&
            tvfuzz::plausible_size(info.words[RawInfo::kWidth], info.words[RawInfo::kHeight])) {
            RawConversionOptions options{};
            options.conversion_type = (size & 1) ? 1 : 0;
            options.output_color = static_cast<int32_t>(size % 3);
            RawRows rows;
            read_raw_development(path, options, &info, static_cast<int>(size & 4), &rows);
        }
        return 0;
    }
    const int bits = get_dng_info(path, &color, &info);
    if (bits != 16 && bits != 32)
        return 0;
    const int32_t w = info.words[RawInfo::kWidth], h = info.words[RawInfo::kHeight];
    const int32_t sw = info.words[RawInfo::kSensorWidth], sh = info.words[RawInfo::kSensorHeight];
    if (!tvfuzz::plausible_size(w, h) || !tvfuzz::plausible_size(std::max(sw, 1), std::max(sh, 1)))
        return 0;
    // At least max(sensor, delivered) pixels of 8 bytes.
    const size_t pixels = std::max(static_cast<size_t>(w) * h, static_cast<size_t>(std::max(sw, 0)) * std::max(sh, 0));
    auto out = tvfuzz::image_buffer<uint16_t>(pixels * 4);
    RawConversionOptions options{};
    options.conversion_type = (size & 1) ? 1 : 0;
    options.output_color = static_cast<int32_t>(size % 3);
    dng_convert(path, &options, &info, (size & 2) ? -4 : 0, static_cast<int>(size & 4), 1, out.get());
    return 0;
}

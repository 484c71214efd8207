// The DNG layer: the probe, the description and, for LinearRaw files, the
// development into rows sized from the description as the developer's
// callers size them (both packed and 4-sample rows), twice, to the same
// bytes (tvfuzz::require_same_development), in this process: our own layer
// (libtiff, no LibRaw) under the target's sanitizers. Then every DNG as the
// program reads it: described in the RAW reader's process (raw_reader.h)
// and, a small one, developed there twice, each time in a reader of its own
// (tvfuzz::develop_in_two_readers), to the same bytes. A lossy LinearRaw
// DNG is LibRaw's to decode on that road only. The file is named .dng or as
// a camera's file.
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <algorithm>
#include <vector>

using namespace tv;

namespace {

// Our layer's own development of a LinearRaw DNG, in this process.
void develop_linear_raw(const char* path, size_t size)
{
    RawInfo info{};
    RawColorInfo color{};
    color.words[0] = 1;
    const int bits = get_dng_info(path, &color, &info);
    if (bits != 16 && bits != 32)
        return;
    const int32_t w = info.words[RawInfo::kWidth], h = info.words[RawInfo::kHeight];
    const int32_t sw = info.words[RawInfo::kSensorWidth], sh = info.words[RawInfo::kSensorHeight];
    if (!tvfuzz::plausible_size(w, h) || !tvfuzz::plausible_size(std::max(sw, 1), std::max(sh, 1)))
        return;
    // At least max(sensor, delivered) pixels of 8 bytes.
    const size_t pixels = std::max(static_cast<size_t>(w) * h, static_cast<size_t>(std::max(sw, 0)) * std::max(sh, 0));
    auto out = tvfuzz::image_buffer<uint16_t>(pixels * 4);
    auto again = tvfuzz::image_buffer<uint16_t>(pixels * 4);
    RawConversionOptions options{};
    options.conversion_type = (size & 1) ? 1 : 0;
    options.output_color = static_cast<int32_t>(size % 3);
    const int stride = (size & 2) ? -4 : 0, order = static_cast<int>(size & 4);
    RawInfo second = info;
    const int rows = dng_convert(path, &options, &info, stride, order, 1, out.get());
    if (rows > 0 && dng_convert(path, &options, &second, stride, order, 1, again.get()) == rows) {
        // The samples written: 3 x width of each row, rows padded to 4
        // samples with stride -4 when the capacity holds them.
        const size_t width = size_t(info.words[RawInfo::kWidth]), padded = (3 * width + 3) / 4 * 4;
        const size_t rowSamples = stride == -4 && padded * size_t(rows) <= 8 * pixels ? padded : 3 * width;
        std::vector<uint16_t> first, next;
        for (size_t r = 0; r < size_t(rows); ++r) {
            first.insert(first.end(), out.get() + r * rowSamples, out.get() + r * rowSamples + 3 * width);
            next.insert(next.end(), again.get() + r * rowSamples, again.get() + r * rowSamples + 3 * width);
        }
        tvfuzz::require_same_development(reinterpret_cast<const uint8_t*>(first.data()), first.size() * 2,
                                         reinterpret_cast<const uint8_t*>(next.data()), next.size() * 2, "fuzz_dng");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Named .dng or as a camera's file (tvfuzz::raw_extension): a DNG is
    // one by its content, whatever its name.
    const char* path = tvfuzz::put_raw(data, size);
    if (!path)
        return -1;

    const int kind = dng_probe(path);
    if (kind == 1 || kind == 2)
        develop_linear_raw(path, size);

    tvfuzz::limit_raw_reader();
    RawConversionOptions options{};
    options.conversion_type = (size & 1) ? 1 : 0;
    options.output_color = static_cast<int32_t>(size % 3);
    tvfuzz::develop_in_two_readers(path, options, static_cast<int>(size & 4), "fuzz_dng");
    return 0;
}

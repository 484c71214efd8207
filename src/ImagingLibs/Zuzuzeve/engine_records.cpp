#include "ImagingLibs/Zuzuzeve/engine_records.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tv {

void init_image_desc(ImageDesc* desc)
{
    std::memset(desc, 0, sizeof *desc);
    desc->spp = 3;
    desc->bpsIn = 8;
    desc->bpsOut = 8;
}

void init_optim_param(optimParam* param)
{
    *param = optimParam{};
}

PhotoSize photo_size_of(const ImageDesc& desc, const optimParam& opt)
{
    if (opt.photo.width > 0 && opt.photo.height > 0)
        return opt.photo;
    return {desc.iMax, desc.jMax};
}

int report_progress(progress_callback cb, float fraction)
{
    if (cb == nullptr)
        return 1;
    // A fresh flag on every call: a request to cancel is seen only by the call
    // during which the callback made it.
    int cancel = 0;
    cb(&cancel, fraction);
    return cancel == 0 ? 1 : 0;
}

int fill_rgbe_exponent_table(float* table, int offset)
{
    for (int i = 0; i < 256; ++i) {
        const double v = std::ldexp(1.0, i + offset - 128);
        // Large offsets (the aberration pass derives one from the image) can
        // exceed the float range; a double beyond it must not be narrowed.
        table[i] = v > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                         : static_cast<float>(v);
    }
    return 256;
}

std::optional<size_t> checked_size_product(std::initializer_list<int64_t> factors)
{
    size_t product = 1;
    for (int64_t f : factors) {
        if (f < 0)
            return std::nullopt;
        const auto uf = static_cast<size_t>(f);
        if (uf != 0 && product > std::numeric_limits<size_t>::max() / uf)
            return std::nullopt;
        product *= uf;
    }
    return product;
}

} // namespace tv

#include "app/common/combined_preview.h"

#include "app/common/preview_merge.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "tonemap/tonemap.h"

#include <array>
#include <cmath>
#include <cstring>

namespace tv {

int32_t combined_preview_scale_term(int32_t v)
{
    const double l = std::log2(static_cast<double>(v) / 32.0);
    const auto whole = static_cast<int32_t>(l);
    return l - whole > 0.5 ? whole + 1 : whole;
}

MethodParams combined_preview_params(int32_t w, int32_t h)
{
    MethodParams p{};
    default_method_params(1, &p);
    if (combined_preview_scale_term(w) + combined_preview_scale_term(h) < 4)
        p.slot[16] = 0.0f;
    return p;
}

void combined_preview_frame(int32_t w, int32_t h, double* frameWidth, double* frameHeight)
{
    double fw = std::min(w, 180), fh = h;
    if (w > 180)
        fh = static_cast<double>(h) * 180.0 / w;
    if (fh > 120.0) {
        fw = static_cast<double>(w) * 120.0 / h;
        fh = 120.0;
    }
    *frameWidth = fw;
    *frameHeight = fh;
}

std::optional<Bytes> enhancer_tone_map_preview(const MethodParams& params, const Bytes& hdr, int32_t w, int32_t h,
                                               int32_t samples, int32_t threads)
{
    if (w <= 0 || h <= 0 || hdr.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
        return std::nullopt;
    ImageDesc desc;
    init_image_desc(&desc);
    desc.iMax = w;
    desc.jMax = h;
    desc.spp = samples;
    desc.bpsIn = 8;
    desc.bpsOut = 8;
    desc.rowIn = w * samples;
    desc.rowOut = w * samples;
    optimParam options;
    init_optim_param(&options);
    options.nbProc = std::clamp(threads, 1, 32);
    int64_t total = 0;
    if (details_enhancer_work_size(0, &params, nullptr, &total, desc) < 0)
        return std::nullopt;
    Scratch<unsigned char> work = details_enhancer_work_block(total, options.nbProc);
    if (!work)
        return std::nullopt;
    std::array<float, 256> exponents{};
    fill_rgbe_exponent_table(exponents.data(), -8);
    HdrStats stats{};
    if (details_enhancer(0, &params, nullptr, &stats, exponents.data(), nullptr, desc, options, nullptr, hdr.data(),
                         work.get()) <= 0)
        return std::nullopt;
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(samples);
    if (static_cast<int64_t>(bytes) > total)
        return std::nullopt;
    return Bytes(work.get(), work.get() + bytes);
}

std::optional<CombinedPreview> make_combined_preview(ZQHdrImageDocument& document, const UserDefaults& defaults,
                                                     int32_t threads)
{
    std::vector<MergePhoto> photos;
    for (const SourcePhoto& p : document.photos) {
        if (p.thumbnail.empty())
            continue;
        photos.push_back(MergePhoto{std::make_shared<const Bytes>(p.thumbnail), p.description.exif, p.selected});
    }
    if (photos.empty())
        return std::nullopt;
    PreviewMerge merge(document, defaults, threads);
    const SharedBytes hdr = merge.mergedHDRimageFrom(photos, kAlignByBitmaps, false, false, true, false);
    if (!hdr)
        return std::nullopt;
    const ImageShape& s = document.thumbnail;
    CombinedPreview out;
    out.width = s.width;
    out.height = s.height;
    out.samples = s.samples;
    auto image = enhancer_tone_map_preview(combined_preview_params(s.width, s.height), *hdr, s.width, s.height,
                                           s.samples, threads);
    if (!image || image->size() != static_cast<size_t>(s.width) * s.height * s.samples)
        return std::nullopt;
    out.pixels = std::move(*image);
    combined_preview_frame(out.width, out.height, &out.frameWidth, &out.frameHeight);
    return out;
}

} // namespace tv

// Inputs the Contrast Optimizer tests share: HDR images in RgbePlanarRows,
// image descriptors and run options, and a render that widens any output to
// 16-bit samples for comparison.
#pragma once

#include "tonemap/tonemap.h"

#include "imageio/imageio.h"
#include "kit/kit.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace contrast_test {

using namespace tv;

struct Hdr {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgbe;
};

inline Hdr hdr_of(const tvkit::Scene& s)
{
    return {s.width, s.height, tvkit::encode_rgbe_planar(s.rgb.data(), s.width, s.height)};
}

inline Hdr hdr_from_radiance(int w, int h, const std::vector<float>& rgb)
{
    return {w, h, tvkit::encode_rgbe_planar(rgb.data(), w, h)};
}

// The scene as a photo of `bits` at `exposure` (see tvkit::render_photo).
inline tvkit::Photo photo_of(const tvkit::Scene& scene, float exposure, int bits,
                             tvkit::CodeScale scale = tvkit::CodeScale::PowerOfTwo)
{
    tvkit::RenderOptions o;
    o.exposure = exposure;
    o.bits = bits;
    o.code_scale = scale;
    return tvkit::render_photo(scene, o);
}

inline ImageDesc rgbe_desc(int w, int h, int bitsOut = 8)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    d.bpsIn = 32;
    d.bpsOut = bitsOut;
    d.rowOut = 3 * w;
    return d;
}

inline ImageDesc photo_desc(int w, int h, int bitsIn, int bitsOut = 8)
{
    ImageDesc d = rgbe_desc(w, h, bitsOut);
    d.bpsIn = bitsIn;
    d.rowIn = 3 * w;
    return d;
}

inline optimParam threads(int n)
{
    optimParam o;
    init_optim_param(&o);
    o.nbProc = n;
    return o;
}

// The method's factory settings (Strength 50, LightingEffect 20, WhiteClip
// 0.6, BlackClip 0.25) with the given words changed.
inline tvkit::SettingsBlock optimizer_settings(std::initializer_list<std::pair<int, float>> words = {})
{
    MethodParams p;
    default_method_params(3, &p);
    tvkit::SettingsBlock b{};
    std::memcpy(b.data(), p.slot, sizeof p.slot);
    for (const auto& [word, value] : words)
        b[static_cast<size_t>(word)] = value;
    return b;
}

// Output samples widened to 16 bits; `fill` is the sentinel the output starts with.
struct Render {
    int rc = 0;
    std::vector<uint16_t> out;
    tvkit::SettingsBlock settings{};
};

inline Render render_optimizer(const Hdr& hdr, tvkit::SettingsBlock settings, int nThreads = 1, int bits = 8,
                               float* workData = nullptr, int reuse = 0, uint16_t fill = 0xA5A5)
{
    ImageDesc d = rgbe_desc(hdr.width, hdr.height, bits);
    const size_t samples = static_cast<size_t>(hdr.width) * static_cast<size_t>(hdr.height) * 3;
    Render r;
    if (bits == 8) {
        std::vector<uint8_t> out(samples, static_cast<uint8_t>(fill));
        r.rc = tv::contrast_optimizer(nullptr, settings.data(), nullptr, reuse, workData, hdr.rgbe.data(), d,
                                      threads(nThreads), 0, out.data());
        r.out.assign(out.begin(), out.end());
    } else {
        r.out.assign(samples, fill);
        r.rc = tv::contrast_optimizer(nullptr, settings.data(), nullptr, reuse, workData, hdr.rgbe.data(), d,
                                      threads(nThreads), 0, r.out.data());
    }
    r.settings = settings;
    return r;
}

inline tvkit::ImageView view8(const std::vector<uint8_t>& v, int w, int h)
{
    return tvkit::ImageView::u8(v.data(), w, h, 3);
}

} // namespace contrast_test

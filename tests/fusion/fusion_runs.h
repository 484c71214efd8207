// Runs of the fusion engines for tests: brackets of the kit's scene, one
// call of exposure_fusion with its buffers made to measure, and the real
// brackets of the test data decoded (and reduced) through imageio.
#pragma once

#include "fusion/fusion.h"

#include "kit/kit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fusiontest {

struct Photos {
    int n = 0, w = 0, h = 0, bits = 8;
    std::vector<uint8_t> bytes; // n photos back to back

    size_t photo_bytes() const { return static_cast<size_t>(w) * static_cast<size_t>(h) * 3u * (bits / 8u); }
};

// n photos of the kit scene, `step` stops apart.
inline Photos scene_bracket(int n, int w, int h, int bits = 8, float step = 2.0f)
{
    tvkit::BracketOptions options;
    options.bits = bits;
    const std::vector<tvkit::Photo> photos =
        tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(n, step), options);
    return Photos{n, w, h, bits, tvkit::pack_photos(photos)};
}

// One engine run's settings beyond the photos.
struct RunOptions {
    int outBits = 8;
    int threads = 4;
    int rowOut = 0; // 0: w x 3
    int bgr = 0;
    int wrap = 0;
    int weightBits = 16;
    int pyramidBits = 16;
    uint64_t workSize = 0;
    const int32_t* fixed = nullptr;
    const unsigned char* mask = nullptr;
    unsigned char* kept = nullptr;
    tv::progress_callback progress = nullptr;
};

struct FusionRun {
    int32_t code = 0;
    std::vector<uint8_t> image;  // rowOut x h x outBits/8 bytes of the output
    tv::MethodParams settings{}; // as the engine left them
    std::vector<uint8_t> photos; // the photos buffer after the run (Interior lays its layers there)
};

// The geometry of w x h RGB photos: packed input rows, output rows of
// rowOut samples (0: packed).
inline tv::ImageDesc image_desc(int w, int h, int bitsIn, int bitsOut, int bgr = 0, int rowOut = 0)
{
    tv::ImageDesc d;
    tv::init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    d.spp = 3;
    d.bpsIn = bitsIn;
    d.bpsOut = bitsOut;
    d.rowIn = w * 3;
    d.rowOut = rowOut > 0 ? rowOut : w * 3;
    d.bgrOrder = bgr;
    return d;
}

inline tv::ImageDesc desc_of(const Photos& p, const RunOptions& o)
{
    return image_desc(p.w, p.h, p.bits, o.outBits, o.bgr, o.rowOut);
}

// The output buffer as the engine gets it: 16-bit storage, so aligned.
inline std::vector<uint16_t> output_buffer(const tv::ImageDesc& d, uint16_t fill = 0)
{
    return std::vector<uint16_t>((std::max<uint64_t>(tv::exposure_fusion_output_bytes(d), 64) + 1) / 2, fill);
}

// One run on a copy of the photos ("Fusion/Interior" writes its layers
// over them), so that runs on the same Photos see the same bytes.
inline FusionRun fuse(const Photos& p, tv::MethodParams settings, const RunOptions& o = {})
{
    const tv::ImageDesc d = desc_of(p, o);
    std::vector<uint16_t> out = output_buffer(d);
    tv::optimParam options;
    tv::init_optim_param(&options);
    options.nbProc = o.threads;
    FusionRun r;
    r.photos = p.bytes;
    r.code = tv::exposure_fusion(o.progress, &settings, nullptr, p.n, o.weightBits, o.pyramidBits, 0.0, options, d,
                                 o.wrap, 0, o.kept, r.photos.data(), o.fixed, o.mask, o.workSize,
                                 reinterpret_cast<unsigned char*>(out.data()));
    const size_t bytes =
        static_cast<size_t>(d.rowOut) * static_cast<size_t>(d.jMax) * static_cast<size_t>(o.outBits / 8);
    r.image.assign(reinterpret_cast<const uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(out.data()) + bytes);
    r.settings = settings;
    return r;
}

inline tv::MethodParams natural_defaults()
{
    tv::MethodParams p{};
    tv::default_method_params(tv::kMethodFusionNatural, &p);
    return p;
}

inline tv::MethodParams interior_defaults()
{
    tv::MethodParams p{};
    tv::default_method_params(tv::kMethodFusionInterior, &p);
    return p;
}

// 16-bit sample i of a byte image.
inline uint16_t u16_at(const std::vector<uint8_t>& image, size_t i)
{
    uint16_t v;
    std::memcpy(&v, image.data() + 2 * i, 2);
    return v;
}

// The JPEGs of a bracket folder of the test data, in name order, decoded at
// full size (8-bit RGB) and reduced `divisor` times; empty when a file is
// missing or does not decode.
inline Photos real_bracket(const std::filesystem::path& folder, const std::vector<std::string>& names, int divisor)
{
    Photos out;
    for (const std::string& name : names) {
        const std::filesystem::path path = folder / name;
        std::vector<uint8_t> file(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0);
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            const size_t got = std::fread(file.data(), 1, file.size(), f);
            std::fclose(f);
            if (got != file.size())
                return {};
        } else {
            return {};
        }
        int32_t w = 0, h = 0, spp = 0;
        if (tv::zqread_jpg_thumbnail(file.data(), file.size(), 1, &w, &h, &spp, nullptr, nullptr, 0) < 0 || spp != 3)
            return {};
        std::vector<uint8_t> full(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
        if (tv::zqread_jpg_thumbnail(file.data(), file.size(), 3, &w, &h, &spp, nullptr, full.data(), full.size()) < 0)
            return {};
        const int rw = w / divisor, rh = h / divisor;
        if (out.n > 0 && (rw != out.w || rh != out.h))
            return {};
        std::vector<uint8_t> reduced(static_cast<size_t>(rw) * static_cast<size_t>(rh) * 3);
        if (divisor == 1)
            reduced = full;
        else if (tv::resample_area(w, h, w * 3, rw, rh, rw * 3, 3, 8, full.data(), reduced.data()) <= 0)
            return {};
        out.w = rw;
        out.h = rh;
        out.bits = 8;
        ++out.n;
        out.bytes.insert(out.bytes.end(), reduced.begin(), reduced.end());
    }
    return out;
}

} // namespace fusiontest

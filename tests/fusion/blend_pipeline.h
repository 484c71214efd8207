// A whole Natural blend made of the fusion kernels, the way the fusion
// engine chains them: weights, then for every photo from the last to the
// first its weight pyramid and its weighted Laplacian levels, then the
// collapse. Tests use it for round trips and for looking at real brackets.
#pragma once

#include "fusion/fusion.h"
#include "pyramid/pyramid.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace fusiontest {

struct Blend {
    int32_t code = 0;               // the first negative code of a step, else the collapse's result
    std::vector<uint8_t> output;    // w x h x spp samples of outBits (16-bit native order)
    std::vector<uint16_t> weights;  // the n weight planes
};

// The engine's level count: floor(log2(shorter side)) - 1.
inline int32_t blend_levels(int32_t w, int32_t h) { return tv::pyramid_log2_levels(w, h) - 1; }

// Fills a result pyramid: detail levels at 32767, the coarse level at 0.
inline void init_result_pyramid(const tv::PyramidLevels& lt, int32_t L, int32_t spp, std::vector<uint16_t>& result)
{
    const uint64_t n = static_cast<uint64_t>(spp);
    std::fill(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(lt.off[L] * n), uint16_t{32767});
    std::fill(result.begin() + static_cast<std::ptrdiff_t>(lt.off[L] * n), result.end(), uint16_t{0});
}

// photos: n photos of `bits` (8 or 16) samples; weights: n planes to use, or
// empty to compute them with fusion_weights.
inline Blend blend_photos(int32_t threads, tv::MethodParams settings, int32_t n, int32_t w, int32_t h, int32_t spp,
                          int32_t bits, int32_t outBits, int32_t wrap, const void* photos,
                          std::vector<uint16_t> weights = {})
{
    Blend b;
    const int32_t L = blend_levels(w, h);
    const tv::PyramidLevels lt = tv::pyramid_levels(w, h, L + 1);
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (weights.empty()) {
        weights.assign(static_cast<size_t>(n) * pixels, 0);
        int32_t darkest = -1;
        b.code = tv::fusion_weights(threads, &settings, n, w, h, spp, bits, 16, photos, nullptr, nullptr, &darkest,
                                    weights.data());
        if (b.code < 0)
            return b;
    }
    std::vector<uint16_t> result(static_cast<size_t>(lt.total()) * static_cast<size_t>(spp));
    init_result_pyramid(lt, L, spp, result);
    std::vector<uint16_t> weightPyramid(static_cast<size_t>(lt.total()));
    std::vector<uint16_t> photoPyramid(result.size());
    for (int32_t k = n - 1; k >= 0; --k) {
        std::copy_n(weights.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(k) * pixels), pixels,
                    weightPyramid.begin());
        if (L > 0 && tv::build_gaussian_pyramid(L, w, h, 16, wrap, weightPyramid.data()) != L) {
            b.code = -1;
            return b;
        }
        const size_t samples = pixels * static_cast<size_t>(spp);
        for (size_t s = 0; s < samples; ++s) {
            const size_t i = static_cast<size_t>(k) * samples + s;
            if (bits == 8) {
                photoPyramid[s] = static_cast<uint16_t>(static_cast<const uint8_t*>(photos)[i] << 7);
            } else {
                uint16_t v;
                std::memcpy(&v, static_cast<const uint8_t*>(photos) + 2 * i, 2);
                photoPyramid[s] = static_cast<uint16_t>(v >> 1);
            }
        }
        const int32_t r = tv::accumulate_weighted_laplacian_threaded(threads, L, w, h, spp, 16, 16, wrap,
                                                                     weightPyramid.data(), photoPyramid.data(),
                                                                     result.data());
        if (r < 0) {
            b.code = r;
            return b;
        }
    }
    b.output.assign(pixels * static_cast<size_t>(spp) * static_cast<size_t>(outBits / 8), 0);
    b.code = tv::collapse_pyramid_threaded(threads, &settings, L, w, h, spp, 16, wrap, result.data(),
                                           tv::CollapseOutput{outBits, w * spp, 0, b.output.data()});
    b.weights = std::move(weights);
    return b;
}

} // namespace fusiontest

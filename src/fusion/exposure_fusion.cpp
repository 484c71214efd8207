#include "fusion/exposure_fusion.h"

#include "fusion/fusion_weights.h"
#include "fusion/interior_stage.h"
#include "fusion/laplacian_blend.h"
#include "fusion/luminance_bins.h"

#include "colorstage/colorstage.h"
#include "pyramid/pyramid.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>

namespace tv {

std::atomic<uint8_t> fusion_interior_flag{0};

namespace {

constexpr uint16_t kDetailZero = 32767; // detail levels start at "no detail"

// Progress: where the weights end and how much the blends of all photos
// take, for each method (the rest belongs to the collapse and the colour
// stage, and for Interior to its second stage).
constexpr double kNaturalAfterWeights = 0.3;
constexpr double kNaturalBlendSpan = 1.0 - 0.2 - kNaturalAfterWeights;
constexpr double kInteriorAfterWeights = 0.12;
constexpr double kInteriorBlendSpan = 0.4 - 0.08 - kInteriorAfterWeights;

// The result pyramid is filled in chunks of this many samples, one chunk a
// band: 1 M samples (2 MB) keeps each thread's share well above the cost of
// starting it.
constexpr uint64_t kFillChunk = uint64_t{1} << 20;

bool aligned_for_16(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) == 0;
}

void fill_parallel(int nThreads, uint16_t* first, uint64_t count, uint16_t value)
{
    const auto chunks = static_cast<int32_t>(std::min<uint64_t>((count + kFillChunk - 1) / kFillChunk, INT32_MAX));
    parallel_for_bands(engine_thread_count(nThreads, chunks, kFillChunk), chunks, [&](int32_t a, int32_t b) {
        const uint64_t from = static_cast<uint64_t>(a) * kFillChunk;
        const uint64_t to = std::min(count, static_cast<uint64_t>(b) * kFillChunk);
        std::fill(first + from, first + to, value);
    });
}

// Photo samples on the 15-bit scale of the pyramids: 8-bit x 128, 16-bit / 2.
void photo_to_15bit(int nThreads, int32_t bits, const unsigned char* photo, int32_t w, int32_t h, int32_t spp,
                    uint16_t* out)
{
    const uint64_t rowSamples = static_cast<uint64_t>(w) * static_cast<uint64_t>(spp);
    parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
        const uint64_t from = static_cast<uint64_t>(a) * rowSamples;
        const uint64_t to = static_cast<uint64_t>(b) * rowSamples;
        if (bits == 8) {
            for (uint64_t s = from; s < to; ++s)
                out[s] = static_cast<uint16_t>(photo[s] << 7);
        } else {
            const auto* p16 = reinterpret_cast<const uint16_t*>(photo);
            for (uint64_t s = from; s < to; ++s)
                out[s] = static_cast<uint16_t>(p16[s] >> 1);
        }
    });
}

// The 8-bit image before the colour stage, packed (w x spp bytes a row),
// into or out of the kept buffer.
void keep_image(const ImageDesc& d, const unsigned char* output, unsigned char* kept)
{
    const size_t row = static_cast<size_t>(d.iMax) * static_cast<size_t>(d.spp);
    for (int32_t y = 0; y < d.jMax; ++y)
        std::memcpy(kept + static_cast<size_t>(y) * row,
                    output + static_cast<size_t>(y) * static_cast<size_t>(d.rowOut), row);
}

void restore_image(const ImageDesc& d, const unsigned char* kept, unsigned char* output)
{
    const size_t row = static_cast<size_t>(d.iMax) * static_cast<size_t>(d.spp);
    for (int32_t y = 0; y < d.jMax; ++y)
        std::memcpy(output + static_cast<size_t>(y) * static_cast<size_t>(d.rowOut),
                    kept + static_cast<size_t>(y) * row, row);
}

// The colour stage every run ends with; its failure is the run's failure
// (an image whose colour settings were not applied is not a result).
int32_t colour_stage(int nThreads, int method, const MethodParams& settings, const uint8_t* regionMap,
                     unsigned char* output, const ImageDesc& desc)
{
    const int rc = final_color_pass(nThreads, 0, method, settings.slot, regionMap, output, desc);
    return rc < 0 ? rc : 1;
}

// Interior's settings for the blend: the Shadows setting becomes the
// balance, the curve and shape settings are cleared, and the second stage's
// slots are set.
void rewrite_for_interior(MethodParams& s)
{
    const double shadows = s.slot[kInteriorShadowsSlot];
    s.slot[kFusionExposureBalanceSlot] = static_cast<float>(shadows * (shadows > 0.0 ? 0.4 : 0.8));
    s.slot[kFusionShadowsContrastSlot] = 0.0f;
    s.slot[kFusionInteriorLiftSlot] = 5.625f;
    s.slot[kFusionStrengthSlot] = 0.0f;
    s.slot[kFusionInteriorStageSlot] = 1.0f;
    fusion_interior_flag.store(1, std::memory_order_relaxed);
}

// Interior after its stage one (the blended image packed in the output):
// the two layers, over the photos buffer or `layers`, and the second stage
// with the result pyramid's memory as its scratch. A kept buffer keeps the
// photos' bytes the layers go over and gets them back afterwards; with
// 8-bit output it then keeps the image before the colour stage.
int32_t interior_stage_two(progress_callback progress, MethodParams* settings, const MethodParams& entry,
                           optimParam options, const ImageDesc& desc, int32_t wrap, unsigned char* keptBuffer,
                           unsigned char* photos, int32_t darkest, const unsigned char* ghostMask,
                           unsigned char* layers, uint16_t* scratch, unsigned char* output)
{
    const int32_t w = desc.iMax, h = desc.jMax, spp = desc.spp;
    const uint64_t layerBytes = 2 * static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(spp);
    const bool overPhotos = layers == photos;
    if (keptBuffer != nullptr && overPhotos)
        std::memcpy(keptBuffer, photos, layerBytes);
    // The second stage reads Highlights as it was given.
    settings->slot[kInteriorHighlightsSlot] = entry.slot[kInteriorHighlightsSlot];
    settings->slot[kInteriorShadowsSlot] = 0.0f;

    const double g = interior_lift_gamma(entry.slot[kInteriorDepthHighlightsSlot]);
    interior_layers(w, h, spp, desc.bpsOut, output, desc.bpsIn, photos, darkest, g,
                    reinterpret_cast<uint8_t*>(scratch), layers);
    ImageDesc stage;
    init_image_desc(&stage);
    stage.iMax = w;
    stage.jMax = h;
    stage.spp = spp;
    stage.bpsOut = desc.bpsOut;
    stage.rowOut = desc.rowOut;
    stage.bgrOrder = desc.bgrOrder;
    const int32_t rc = interior_second_stage(2, progress, settings, wrap, layers, stage, options, ghostMask,
                                             reinterpret_cast<int16_t*>(scratch), 0, nullptr, output);
    if (keptBuffer != nullptr) {
        if (overPhotos)
            std::memcpy(photos, keptBuffer, layerBytes);
        if (desc.bpsOut == 8)
            keep_image(desc, output, keptBuffer);
    }
    return rc;
}

} // namespace

int32_t fusion_level_count(int32_t w, int32_t h)
{
    return std::max(pyramid_log2_levels(w, h) - 1, 0);
}

uint64_t exposure_fusion_output_bytes(const ImageDesc& d)
{
    if (d.iMax < 1 || d.jMax < 1 || d.spp < 1 || (d.bpsOut != 8 && d.bpsOut != 16) ||
        int64_t{d.rowOut} < int64_t{d.iMax} * d.spp)
        return 0;
    const uint64_t P = pyramid_buffer_size(d.iMax, d.jMax);
    const auto pyramid = checked_size_product({d.spp, static_cast<int64_t>(P), 2});
    const auto image = checked_size_product({d.rowOut, d.jMax, d.bpsOut / 8});
    if (!pyramid || !image)
        return 0;
    return std::max<uint64_t>(*pyramid, *image);
}

int32_t fusion_memory_estimate(int32_t type, int32_t n, int32_t weightBits, int32_t pyramidBits, uint64_t* outSize,
                               ImageDesc desc)
{
    if ((type != 1 && type != 2) || outSize == nullptr || n < 1 || desc.iMax < 0 || desc.jMax < 0 || desc.spp < 0 ||
        weightBits < 0 || pyramidBits < 0)
        return -1;
    const uint64_t P = pyramid_buffer_size(desc.iMax, desc.jMax);
    const uint64_t wh = static_cast<uint64_t>(desc.iMax) * static_cast<uint64_t>(desc.jMax);
    const uint64_t spp = static_cast<uint64_t>(desc.spp);
    const uint64_t pyramid = spp * P * static_cast<uint64_t>(pyramidBits / 8);
    const uint64_t natural = pyramid + (P + wh * static_cast<uint64_t>(n - 1)) * static_cast<uint64_t>(weightBits / 8);
    if (type == 1) {
        *outSize = natural;
        return 1;
    }
    *outSize = std::max(natural, pyramid + 4 * P + 2 * spp * (wh + 4 * P));
    return 1;
}

int32_t exposure_fusion(progress_callback progress, MethodParams* settings, const uint8_t* regionMap, int32_t n,
                        int32_t weightBits, int32_t pyramidBits, double /*unused*/, optimParam options, ImageDesc desc,
                        int32_t wrap, int64_t /*reserved*/, unsigned char* keptBuffer, unsigned char* photos,
                        const int32_t* indexFixedExpo, const unsigned char* ghostMask, uint64_t workSize,
                        unsigned char* output)
{
    // Arguments. A caller-supplied work area inside the output buffer would
    // trust a size nobody checks; no caller passes one.
    if (settings == nullptr || photos == nullptr || output == nullptr || n < 1 || workSize != 0)
        return -1;
    const int32_t w = desc.iMax, h = desc.jMax, spp = desc.spp;
    if (w < 1 || h < 1 || spp < 1 || int64_t{desc.rowOut} < int64_t{w} * spp)
        return -1;
    // Interior's second stage works on R, G, B in that order.
    const bool interior = settings->slot[kFusionInteriorSlot] == 1.0f;
    if (interior && desc.bgrOrder != 0)
        return -1;
    if (interior && spp != 3)
        return -2;
    if ((desc.bpsIn != 8 && desc.bpsIn != 16) || (desc.bpsOut != 8 && desc.bpsOut != 16) ||
        (weightBits != 8 && weightBits != 16))
        return -2;
    if (pyramidBits != 16)
        return -16;
    if (!aligned_for_16(output) || (desc.bpsIn == 16 && !aligned_for_16(photos)) ||
        !checked_size_product({n, w, h, spp, desc.bpsIn / 8}) || exposure_fusion_output_bytes(desc) == 0)
        return -1;

    const int method = interior ? kMethodFusionInterior : kMethodFusionNatural;
    if (check_render_settings(method, settings) != 1)
        return kSettingsNotRenderable;
    const int nThreads = std::clamp(options.nbProc, 1, kMaxEngineThreads);
    const bool keep = keptBuffer != nullptr && desc.bpsOut == 8;

    // Reuse of the kept image: only the colour stage runs again. Without a
    // kept 8-bit image (16-bit output keeps none) it runs over the output as
    // it is.
    if (settings->slot[kFusionRunModeSlot] == 1.0f) {
        if (keep)
            restore_image(desc, keptBuffer, output);
        return colour_stage(nThreads, method, *settings, regionMap, output, desc);
    }

    // All scratch before anything is written: the result pyramid and the
    // weight planes, whose last plane doubles as level 0 of the pyramid
    // area where each photo's weight pyramid is built in turn.
    const int32_t L = fusion_level_count(w, h);
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    assert(lt.total() <= pyramid_buffer_size(w, h)); // the photo pyramid fits the output
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint64_t weightBytes = static_cast<uint64_t>(weightBits / 8);
    const auto resultSamples = checked_size_product({spp, static_cast<int64_t>(lt.total())});
    const auto weightSamples = checked_size_product({static_cast<int64_t>(pixels), n - 1});
    if (!resultSamples || !weightSamples)
        return -1;
    // Interior lends the result pyramid's memory to its second stage as
    // the pyramid scratch, which needs spp x P values (P is at least the
    // stage-one pyramid).
    const uint64_t P = pyramid_buffer_size(w, h);
    const uint64_t resultAlloc =
        interior ? std::max<uint64_t>(*resultSamples, P * static_cast<uint64_t>(spp)) : *resultSamples;
    Scratch<uint16_t> result = scratch_alloc<uint16_t>(resultAlloc);
    Scratch<unsigned char> weights = scratch_alloc<unsigned char>((*weightSamples + lt.total()) * weightBytes);
    // The two 8-bit layers of Interior's second stage go over the first
    // photos when the photos buffer holds them (one 8-bit photo does not).
    const uint64_t layerBytes = 2 * pixels * static_cast<uint64_t>(spp);
    const bool ownLayers = interior && static_cast<uint64_t>(n) * pixels * static_cast<uint64_t>(spp) *
                                               static_cast<uint64_t>(desc.bpsIn / 8) <
                                           layerBytes;
    Scratch<unsigned char> layers;
    if (ownLayers)
        layers = scratch_alloc<unsigned char>(layerBytes);
    if (!result || !weights || (ownLayers && !layers))
        return -4;
    advise_huge_pages(result.get(), resultAlloc * sizeof(uint16_t));
    advise_huge_pages(weights.get(), (*weightSamples + lt.total()) * weightBytes);

    const MethodParams entry = *settings;
    if (interior)
        rewrite_for_interior(*settings);
    const double afterWeights = interior ? kInteriorAfterWeights : kNaturalAfterWeights;
    const double blendSpan = interior ? kInteriorBlendSpan : kNaturalBlendSpan;

    // Weights. The override needs its mask: entries without one force nothing.
    int32_t darkest = 0;
    const int32_t rc =
        fusion_weights(nThreads, settings, n, w, h, spp, desc.bpsIn, weightBits, photos,
                       ghostMask != nullptr ? indexFixedExpo : nullptr, ghostMask, &darkest, weights.get());
    if (rc < 0) {
        *settings = entry;
        return rc;
    }
    report_progress(progress, static_cast<float>(afterWeights));

    // Blend every photo, the last first, into the result pyramid: detail
    // levels start at "no detail", the coarse level at 0.
    fill_parallel(nThreads, result.get(), lt.off[L] * static_cast<uint64_t>(spp), kDetailZero);
    fill_parallel(nThreads, result.get() + lt.off[L] * static_cast<uint64_t>(spp),
                  lt.elements(L) * static_cast<uint64_t>(spp), 0);
    auto* photoPyramid = reinterpret_cast<uint16_t*>(output);
    unsigned char* tail = weights.get() + *weightSamples * weightBytes;
    const uint64_t photoBytes = pixels * static_cast<uint64_t>(spp) * static_cast<uint64_t>(desc.bpsIn / 8);
    for (int32_t k = n - 1; k >= 0; --k) {
        if (k != n - 1)
            std::memcpy(tail, weights.get() + static_cast<uint64_t>(k) * pixels * weightBytes, pixels * weightBytes);
        if (L > 0 && build_gaussian_pyramid_threaded(nThreads, L, w, h, weightBits, wrap, tail) != L)
            return -1; // cannot happen: L reductions fit every side
        photo_to_15bit(nThreads, desc.bpsIn, photos + static_cast<uint64_t>(k) * photoBytes, w, h, spp, photoPyramid);
        const int32_t added = accumulate_weighted_laplacian_threaded(nThreads, L, w, h, spp, pyramidBits, weightBits,
                                                                     wrap, tail, photoPyramid, result.get());
        if (added < 0)
            return added;
        report_progress(progress, static_cast<float>(afterWeights + static_cast<double>(n - k) / n * blendSpan));
    }
    weights.reset();

    // Collapse into the output (Interior: packed rows, R, G, B, for its
    // second stage). An image too small for a pyramid (shorter side below
    // 4) has its blended image in level 0 already.
    const int32_t rowLength = interior ? w * spp : desc.rowOut;
    const int32_t order = interior ? 0 : desc.bgrOrder;
    const int32_t collapsed =
        L > 0 ? collapse_pyramid_threaded(nThreads, settings, L, w, h, spp, desc.bpsOut, pyramidBits, rowLength,
                                          order, wrap, result.get(), output)
              : write_level0_output(nThreads, w, h, spp, desc.bpsOut, rowLength, order, result.get(), output);
    if (collapsed < 0)
        return collapsed;

    if (interior) {
        const int32_t staged = interior_stage_two(progress, settings, entry, options, desc, wrap, keptBuffer, photos,
                                                  darkest, ghostMask, ownLayers ? layers.get() : photos,
                                                  result.get(), output);
        if (staged < 0)
            return staged;
    } else if (keep) {
        keep_image(desc, output, keptBuffer);
    }
    result.reset();
    return colour_stage(nThreads, method, *settings, regionMap, output, desc);
}

// ---------------------------------------------------------------------------
// The lifted photo.

double interior_lift_gamma(float depthHighlights)
{
    const double s0 = depthHighlights;
    return std::max(s0 * (s0 > 0.0 ? 0.1 : 0.05) + 1.2, 0.5);
}

int32_t interior_lift_point(int32_t w, int32_t h, int32_t spp, const uint8_t* photo8)
{
    if (w < 1 || h < 1 || spp < 1 || photo8 == nullptr)
        return 256;
    int64_t histogram[256] = {};
    const int64_t mid = (spp - 1) / 2, last = spp - 1;
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    for (uint64_t p = 0; p < pixels; ++p) {
        const uint8_t* s = photo8 + p * static_cast<uint64_t>(spp);
        ++histogram[(51 * s[0] + 179 * s[mid] + 25 * s[last]) >> 8];
    }
    return histogram_bin(histogram, static_cast<float>(w) * static_cast<float>(h), 0.9999);
}

int32_t interior_lift_table(int32_t c, double g, uint8_t* table)
{
    const float s = 255.0f / static_cast<float>(std::min(c, 255));
    for (int32_t i = 0; i < 256; ++i) {
        const float scaled = static_cast<float>(i) * s;
        const float v = static_cast<float>(std::pow(static_cast<double>(scaled) * 0.00392156862745098, g) * 255.0);
        // Checked before any integer conversion: c = 0 makes s infinite.
        const double t = static_cast<double>(v) + 0.5;
        table[i] = std::isfinite(t) && t >= 0.0 ? static_cast<uint8_t>(std::min(std::trunc(t), 255.0)) : 0;
    }
    return 256;
}

int32_t interior_layers(int32_t w, int32_t h, int32_t spp, int32_t blendedBits, const void* blended, int32_t bits,
                        const void* photos, int32_t darkest, double g, uint8_t* scratch, uint8_t* layers)
{
    if (w < 1 || h < 1 || spp < 1 || (bits != 8 && bits != 16) || (blendedBits != 8 && blendedBits != 16) ||
        blended == nullptr || photos == nullptr || scratch == nullptr || layers == nullptr || darkest < 0)
        return -1;
    const uint64_t samples = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(spp);
    const uint64_t first = static_cast<uint64_t>(darkest) * samples;
    for (uint64_t s = 0; s < samples; ++s)
        scratch[s] = bits == 8 ? static_cast<const uint8_t*>(photos)[first + s]
                               : static_cast<uint8_t>(static_cast<const uint16_t*>(photos)[first + s] >> 8);
    uint8_t table[256];
    interior_lift_table(interior_lift_point(w, h, spp, scratch), g, table);
    for (uint64_t s = 0; s < samples; ++s)
        scratch[s] = table[scratch[s]];
    for (uint64_t s = 0; s < samples; ++s)
        layers[s] = blendedBits == 8 ? static_cast<const uint8_t*>(blended)[s]
                                     : static_cast<uint8_t>(static_cast<const uint16_t*>(blended)[s] >> 8);
    std::memcpy(layers + samples, scratch, samples);
    return h;
}

} // namespace tv

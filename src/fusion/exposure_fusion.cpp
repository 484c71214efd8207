#include "fusion/exposure_fusion.h"
#include "fusion/fusion_reuse.h"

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
#include <span>
#include <vector>

namespace tv {

namespace {

// Progress: where the weights end and how much the blends of all photos
// take, for each method (the rest belongs to the collapse and the colour
// stage, and for Interior to its second stage).
constexpr double kNaturalAfterWeights = 0.3;
constexpr double kNaturalBlendSpan = 1.0 - 0.2 - kNaturalAfterWeights;
constexpr double kInteriorAfterWeights = 0.12;
constexpr double kInteriorBlendSpan = 0.4 - 0.08 - kInteriorAfterWeights;

bool aligned_for_16(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) == 0;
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

// A run is some 90 passes, each splitting its rows over threads created
// and joined within the pass. At 450 x 300 (a preset thumbnail) most passes
// are over in well under a millisecond, and creating, scheduling and
// joining up to eight threads for each of them cost far more than the work:
// 62.9 ms for a run on eight threads where the thumbnails, one thread a
// render, took 7.1 ms each; on a loaded machine 155-226 ms on eight threads
// against 16-30 ms on the calling thread, 58 % of the time in the kernel
// (thread creation, stacks). Images below kThreadedRunPixels (512 x 512)
// run on the calling thread.
constexpr int64_t kThreadedRunPixels = int64_t{1} << 18;

int run_threads(int nbProc, int32_t w, int32_t h)
{
    if (int64_t{w} * int64_t{h} < kThreadedRunPixels)
        return 1;
    return clamp_engine_threads(nbProc);
}

// The arguments' refusal code, 0 when the run can go ahead.
int32_t refusal(const MethodParams* settings, int32_t n, int32_t weightBits, int32_t pyramidBits,
                const ImageDesc& desc, const unsigned char* photos, const unsigned char* output)
{
    if (settings == nullptr || photos == nullptr || output == nullptr || n < 1)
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
    if (check_render_settings(interior ? kMethodFusionInterior : kMethodFusionNatural, settings) != 1)
        return kSettingsNotRenderable;
    return 0;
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
}

// What a run of the Interior second stage reads besides its buffers.
struct SecondStageRun {
    progress_callback progress = nullptr;
    MethodParams* settings = nullptr;     // rewritten: Highlights as given, Shadows cleared
    const MethodParams* entry = nullptr;  // the settings as the run was given them
    optimParam options{};
    ImageDesc desc{};
    int32_t wrap = 0;
    int32_t darkest = 0;                  // the photo the lifted layer is made from
    const unsigned char* ghostMask = nullptr;
};

// The second stage of Interior from the blended image (packed rows at
// bpsOut bits): the settings as it reads them (Highlights as it was given,
// Shadows cleared), the two layers and the stage itself, which leaves the
// image in `output`; `scratch` holds the layers' lifted photo first and
// then the stage's pyramids.
int32_t second_stage(const SecondStageRun& run, const unsigned char* photos, const unsigned char* blended,
                     unsigned char* layers, uint16_t* scratch, unsigned char* output)
{
    const ImageDesc& desc = run.desc;
    const MethodParams& entry = *run.entry;
    MethodParams* settings = run.settings;
    const int32_t darkest = run.darkest;
    settings->slot[kInteriorHighlightsSlot] = entry.slot[kInteriorHighlightsSlot];
    settings->slot[kInteriorShadowsSlot] = 0.0f;
    const double g = interior_lift_gamma(entry.slot[kInteriorDepthHighlightsSlot]);
    interior_layers(desc.iMax, desc.jMax, desc.spp, desc.bpsOut, blended, desc.bpsIn, photos, darkest, g,
                    reinterpret_cast<uint8_t*>(scratch), layers);
    ImageDesc stage;
    init_image_desc(&stage);
    stage.iMax = desc.iMax;
    stage.jMax = desc.jMax;
    stage.spp = desc.spp;
    stage.bpsOut = desc.bpsOut;
    stage.rowOut = desc.rowOut;
    stage.bgrOrder = desc.bgrOrder;
    return interior_second_stage(2, run.progress, settings, run.wrap, layers, stage, run.options, run.ghostMask,
                                 reinterpret_cast<int16_t*>(scratch), 0, nullptr, output);
}

// Interior after its stage one (the blended image packed in the output):
// the two layers, over the photos buffer or `layers`, and the second stage
// with the result pyramid's memory as its scratch. A kept buffer keeps the
// photos' bytes the layers go over and gets them back afterwards; with
// 8-bit output it then keeps the image before the colour stage.
int32_t interior_stage_two(const SecondStageRun& run, unsigned char* keptBuffer, unsigned char* photos,
                           unsigned char* layers, uint16_t* scratch, unsigned char* output)
{
    const ImageDesc& desc = run.desc;
    const int32_t w = desc.iMax, h = desc.jMax, spp = desc.spp;
    const uint64_t layerBytes = 2 * static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(spp);
    const bool overPhotos = layers == photos;
    if (keptBuffer != nullptr && overPhotos)
        std::memcpy(keptBuffer, photos, layerBytes);
    const int32_t rc = second_stage(run, photos, output, layers, scratch, output);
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
    if (workSize != 0)
        return -1;
    if (const int32_t refused = refusal(settings, n, weightBits, pyramidBits, desc, photos, output); refused < 0)
        return refused;
    const int32_t w = desc.iMax, h = desc.jMax, spp = desc.spp;
    const bool interior = settings->slot[kFusionInteriorSlot] == 1.0f;

    const int method = interior ? kMethodFusionInterior : kMethodFusionNatural;
    const int nThreads = run_threads(options.nbProc, w, h);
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
    // levels start at "no detail", the coarse level at 0. The first photo
    // blended writes those starting values with its own (no fill first).
    auto* photoPyramid = reinterpret_cast<uint16_t*>(output);
    unsigned char* tail = weights.get() + *weightSamples * weightBytes;
    const uint64_t photoBytes = pixels * static_cast<uint64_t>(spp) * static_cast<uint64_t>(desc.bpsIn / 8);
    for (int32_t k = n - 1; k >= 0; --k) {
        if (k != n - 1)
            std::memcpy(tail, weights.get() + static_cast<uint64_t>(k) * pixels * weightBytes, pixels * weightBytes);
        if (L > 0 && build_gaussian_pyramid_threaded(nThreads, L, w, h, weightBits, wrap, tail) != L)
            return -1; // cannot happen: L reductions fit every side
        photo_to_15bit(nThreads, desc.bpsIn, photos + static_cast<uint64_t>(k) * photoBytes, w, h, spp, photoPyramid);
        const auto accumulate =
            k == n - 1 ? accumulate_weighted_laplacian_first_threaded : accumulate_weighted_laplacian_threaded;
        const int32_t added =
            accumulate(nThreads, L, w, h, spp, pyramidBits, weightBits, wrap, tail, photoPyramid, result.get());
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
        L > 0 ? collapse_pyramid_threaded(nThreads, settings, L, w, h, spp, pyramidBits, wrap, result.get(),
                                          CollapseOutput{desc.bpsOut, rowLength, order, output})
              : write_level0_output(nThreads, w, h, spp, desc.bpsOut, rowLength, order, result.get(), output);
    if (collapsed < 0)
        return collapsed;

    if (interior) {
        const SecondStageRun run{progress, settings, &entry, options, desc, wrap, darkest, ghostMask};
        const int32_t staged =
            interior_stage_two(run, keptBuffer, photos, ownLayers ? layers.get() : photos, result.get(), output);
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


// ---------------------------------------------------------------------------
// Runs that keep their stages.

struct FusionReuse::State {
    // The source every kept stage was made from.
    int32_t n = 0, w = 0, h = 0, spp = 0, bpsIn = 0;
    std::vector<unsigned char> photos, mask;
    std::vector<int32_t> fixed; // empty: no ghost override
    int32_t L = 0;
    PyramidLevels lt;
    // The photos' band-pass levels, n pyramids of spp x total samples, and
    // their saturated counts and brightness order.
    Scratch<int16_t> bands;
    std::vector<int32_t> saturated, keys, order;
    // The weight pyramids (n of total samples) and the blended pyramid,
    // from the blend settings (slots 0, 1, 2 as rewritten).
    bool blended = false;
    float blendKey[3] = {};
    Scratch<uint16_t> weightPyramids, result;
    int32_t darkest = 0;
    // The collapse, from slots 8 and 13 and the output's depth and order:
    // the image of stage one (packed rows at bpsOut bits) and slot 8 as the
    // collapse leaves it. `rebuilt` is the collapse's pyramid and then
    // Interior's pyramid scratch.
    bool collapsed = false;
    float collapseKey[2] = {};
    int32_t collapseBits = 0, collapseOrder = 0;
    float gainAfter = 0.0f;
    Scratch<uint16_t> rebuilt;
    Scratch<unsigned char> stageOne;
    // Interior's second stage, from slots 0, 1, 14, 16 and 17 as given: the
    // image before the colour stage.
    bool staged = false;
    float stageKey[5] = {};
    Scratch<unsigned char> layers, stageOutput, preColour;
    FusionReuse::Stages last;
};

FusionReuse::FusionReuse() : state_(std::make_unique<State>()) {}
FusionReuse::~FusionReuse() = default;
FusionReuse::FusionReuse(FusionReuse&&) noexcept = default;
FusionReuse& FusionReuse::operator=(FusionReuse&&) noexcept = default;

void FusionReuse::clear()
{
    state_ = std::make_unique<State>();
}

const FusionReuse::Stages& FusionReuse::lastRun() const
{
    static const Stages none;
    return state_ ? state_->last : none;
}

namespace {

bool same_floats(const float* a, const float* b, size_t count)
{
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// Whether the kept source is the one given; the ghost mask counts only
// where it overrides the weights (the planes its list names).
bool same_source(const FusionReuse::State& st, int32_t n, const ImageDesc& d, const unsigned char* photos,
                 uint64_t photoBytes, const int32_t* fixed, const unsigned char* mask, uint64_t maskBytes)
{
    if (st.n != n || st.w != d.iMax || st.h != d.jMax || st.spp != d.spp || st.bpsIn != d.bpsIn)
        return false;
    if (st.photos.size() != photoBytes || std::memcmp(st.photos.data(), photos, photoBytes) != 0)
        return false;
    if (maskBytes == 0)
        return st.fixed.empty();
    return st.fixed.size() == static_cast<size_t>(n) && std::equal(st.fixed.begin(), st.fixed.end(), fixed) &&
           st.mask.size() == maskBytes && std::memcmp(st.mask.data(), mask, maskBytes) == 0;
}

// The photos' band-pass levels, through one photo pyramid of scratch.
int32_t make_bands(FusionReuse::State& st, int nThreads)
{
    const uint64_t samples = st.lt.total() * static_cast<uint64_t>(st.spp);
    st.bands = large_block<int16_t>(samples * static_cast<uint64_t>(st.n), false, nThreads);
    Scratch<uint16_t> pyramid = large_block<uint16_t>(samples, false, nThreads);
    if (!st.bands || !pyramid)
        return -4;
    const uint64_t photoBytes = static_cast<uint64_t>(st.w) * static_cast<uint64_t>(st.h) *
                                static_cast<uint64_t>(st.spp) * static_cast<uint64_t>(st.bpsIn / 8);
    try {
        st.saturated.assign(static_cast<size_t>(st.n), 0);
        st.keys.assign(static_cast<size_t>(st.n), 0);
        st.order.assign(static_cast<size_t>(st.n), 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int32_t keyed =
        fusion_luminance_keys_threaded(nThreads, PhotoStack{st.n, st.w, st.h, st.spp, st.bpsIn, st.photos.data()},
                                       st.saturated.data(), st.keys.data(), st.order.data());
    if (keyed < 0)
        return keyed;
    for (int32_t k = 0; k < st.n; ++k) {
        photo_to_15bit(nThreads, st.bpsIn, st.photos.data() + static_cast<uint64_t>(k) * photoBytes, st.w, st.h,
                       st.spp, pyramid.get());
        photo_band_levels_threaded(nThreads, st.L, st.w, st.h, st.spp, 0, pyramid.get(),
                                   st.bands.get() + static_cast<uint64_t>(k) * samples);
    }
    return 1;
}

// Weights, their pyramids and the blended pyramid for the settings s.
int32_t make_blend(FusionReuse::State& st, int nThreads, const MethodParams& s)
{
    const uint64_t total = st.lt.total();
    const uint64_t plane = static_cast<uint64_t>(st.w) * static_cast<uint64_t>(st.h);
    const uint64_t samples = total * static_cast<uint64_t>(st.spp);
    if (!st.weightPyramids)
        st.weightPyramids = large_block<uint16_t>(total * static_cast<uint64_t>(st.n), false, nThreads);
    if (!st.result)
        st.result = large_block<uint16_t>(samples, false, nThreads);
    if (!st.weightPyramids || !st.result)
        return -4;
    const bool override = !st.fixed.empty();
    uint16_t* planes = st.weightPyramids.get();
    const PhotoStack stack{st.n, st.w, st.h, st.spp, st.bpsIn, st.photos.data()};
    const int32_t rc = fusion_weights_keyed(nThreads, &s, stack, 16, override ? st.fixed.data() : nullptr,
                                            override ? st.mask.data() : nullptr,
                                            KnownRanking{st.saturated.data(), st.order.data()}, &st.darkest, planes);
    if (rc < 0)
        return rc;
    // Plane k moves from k x plane to k x total, the last first: no plane
    // is overwritten before it has moved.
    for (int32_t k = st.n - 1; k >= 1; --k)
        std::memmove(planes + static_cast<uint64_t>(k) * total, planes + static_cast<uint64_t>(k) * plane,
                     plane * sizeof(uint16_t));
    std::vector<const int16_t*> bands(static_cast<size_t>(st.n));
    std::vector<const uint16_t*> weights(static_cast<size_t>(st.n));
    for (int32_t k = 0; k < st.n; ++k) {
        uint16_t* pyramid = planes + static_cast<uint64_t>(k) * total;
        build_gaussian_pyramid_threaded(nThreads, st.L, st.w, st.h, 16, 0, pyramid);
        weights[static_cast<size_t>(k)] = pyramid;
        bands[static_cast<size_t>(k)] = st.bands.get() + static_cast<uint64_t>(k) * samples;
    }
    return blend_band_levels_threaded(nThreads, st.L, st.w, st.h, st.spp, st.n, bands.data(), weights.data(),
                                      st.result.get());
}

// A run without anything kept (an image too small for a pyramid): the
// engine itself on copies, with a zeroed output as the Fusion front hands
// it.
int32_t run_unkept(MethodParams* settings, int32_t n, optimParam options, const ImageDesc& desc,
                   std::span<const unsigned char> photos, const int32_t* fixed, const unsigned char* mask,
                   std::span<unsigned char> image)
{
    std::vector<unsigned char> copy(photos.begin(), photos.end());
    std::vector<uint16_t> output((exposure_fusion_output_bytes(desc) + 1) / 2, 0);
    const int32_t rc = exposure_fusion(nullptr, settings, nullptr, n, 16, 16, 0.0, options, desc, 0, 0, nullptr,
                                       copy.data(), fixed, mask, 0, reinterpret_cast<unsigned char*>(output.data()));
    if (rc >= 0)
        std::memcpy(image.data(), output.data(), image.size());
    return rc;
}

} // namespace

int32_t exposure_fusion_reusing(FusionReuse& reuse, MethodParams* settings, int32_t n, optimParam options,
                                const ImageDesc& desc, const unsigned char* photos, const int32_t* indexFixedExpo,
                                const unsigned char* ghostMask, unsigned char* image)
{
    if (const int32_t refused = refusal(settings, n, 16, 16, desc, photos, image); refused < 0)
        return refused;
    const int32_t w = desc.iMax, h = desc.jMax, spp = desc.spp;
    if (int64_t{desc.rowOut} != int64_t{w} * spp)
        return -1;
    if (!reuse.state_)
        reuse.state_ = std::make_unique<FusionReuse::State>();
    FusionReuse::State& st = *reuse.state_;
    st.last = {};
    const bool interior = settings->slot[kFusionInteriorSlot] == 1.0f;
    const int method = interior ? kMethodFusionInterior : kMethodFusionNatural;
    const int nThreads = run_threads(options.nbProc, w, h);
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint64_t imageBytes = pixels * static_cast<uint64_t>(spp) * static_cast<uint64_t>(desc.bpsOut / 8);
    const uint64_t photoBytes =
        static_cast<uint64_t>(n) * pixels * static_cast<uint64_t>(spp) * static_cast<uint64_t>(desc.bpsIn / 8);

    // A kept image is asked for, and there is none: the colour stage over
    // the zeroed output, as the engine runs it.
    if (settings->slot[kFusionRunModeSlot] == 1.0f) {
        std::memset(image, 0, imageBytes);
        return colour_stage(nThreads, method, *settings, nullptr, image, desc);
    }
    const int32_t L = fusion_level_count(w, h);
    if (L == 0) {
        reuse.clear();
        return run_unkept(settings, n, options, desc, {photos, photoBytes}, indexFixedExpo, ghostMask,
                          {image, imageBytes});
    }

    // The source: the ghost override needs its mask and the planes its list
    // names.
    const bool override = ghostMask != nullptr && indexFixedExpo != nullptr && indexFixedExpo[0] >= 0;
    uint64_t maskBytes = 0;
    if (override) {
        int64_t planes = 0;
        for (int32_t j = 0; j < n; ++j)
            if (indexFixedExpo[j] >= 0)
                planes = j + 1;
        maskBytes = (static_cast<uint64_t>(planes) * pixels + 7) / 8;
    }
    if (!same_source(st, n, desc, photos, photoBytes, indexFixedExpo, ghostMask, maskBytes)) {
        reuse.clear();
        FusionReuse::State& fresh = *reuse.state_;
        try {
            fresh.photos.assign(photos, photos + photoBytes);
            if (override) {
                fresh.fixed.assign(indexFixedExpo, indexFixedExpo + n);
                fresh.mask.assign(ghostMask, ghostMask + maskBytes);
            }
        } catch (const std::bad_alloc&) {
            reuse.clear();
            return -4;
        }
        fresh.n = n;
        fresh.w = w;
        fresh.h = h;
        fresh.spp = spp;
        fresh.bpsIn = desc.bpsIn;
        fresh.L = L;
        fresh.lt = pyramid_levels(w, h, L + 1);
    }
    FusionReuse::State& kept = *reuse.state_;
    const auto fail = [&](int32_t rc, const MethodParams& entry) {
        *settings = entry;
        reuse.clear();
        return rc;
    };
    const MethodParams entry = *settings;
    if (!kept.bands) {
        if (const int32_t rc = make_bands(kept, nThreads); rc < 0)
            return fail(rc, entry);
        kept.last.bands = true;
    }

    MethodParams s = entry;
    if (interior)
        rewrite_for_interior(s);
    const float blendKey[3] = {s.slot[kFusionStrengthSlot], s.slot[kFusionExposureBalanceSlot],
                               s.slot[kFusionShadowsContrastSlot]};
    if (!kept.blended || !same_floats(kept.blendKey, blendKey, 3)) {
        kept.blended = false;
        kept.collapsed = false;
        if (const int32_t rc = make_blend(kept, nThreads, s); rc < 0)
            return fail(rc, entry);
        std::copy(blendKey, blendKey + 3, kept.blendKey);
        kept.blended = true;
        kept.last.blend = true;
    }

    // Collapse (Interior: packed R, G, B rows for its second stage).
    const int32_t order = interior ? 0 : desc.bgrOrder;
    const float collapseKey[2] = {s.slot[kFusionSharpnessSlot], s.slot[kFusionGainVariantSlot]};
    if (!kept.collapsed || !same_floats(kept.collapseKey, collapseKey, 2) || kept.collapseBits != desc.bpsOut ||
        kept.collapseOrder != order) {
        kept.collapsed = false;
        kept.staged = false;
        const uint64_t pyramidSamples = kept.lt.total() * static_cast<uint64_t>(spp);
        // Interior's second stage takes it as its pyramid scratch of spp x P.
        const uint64_t rebuiltSamples =
            interior ? std::max<uint64_t>(pyramidSamples, pyramid_buffer_size(w, h) * static_cast<uint64_t>(spp))
                     : pyramidSamples;
        kept.rebuilt = large_block<uint16_t>(rebuiltSamples, false, nThreads);
        kept.stageOne = large_block<unsigned char>(imageBytes, false, nThreads);
        if (!kept.rebuilt || !kept.stageOne)
            return fail(-4, entry);
        MethodParams c = s;
        const int32_t rc =
            collapse_pyramid_into_threaded(nThreads, &c, L, w, h, spp, 16, 0, kept.result.get(), kept.rebuilt.get(),
                                           CollapseOutput{desc.bpsOut, w * spp, order, kept.stageOne.get()});
        if (rc < 0)
            return fail(rc, entry);
        kept.gainAfter = c.slot[kFusionSharpnessSlot];
        std::copy(collapseKey, collapseKey + 2, kept.collapseKey);
        kept.collapseBits = desc.bpsOut;
        kept.collapseOrder = order;
        kept.collapsed = true;
        kept.last.collapse = true;
    }
    s.slot[kFusionSharpnessSlot] = kept.gainAfter;

    const unsigned char* finished = kept.stageOne.get();
    if (interior) {
        const float stageKey[5] = {entry.slot[kInteriorDepthHighlightsSlot], entry.slot[kInteriorHighlightsSlot],
                                   entry.slot[kInteriorClashSlot], entry.slot[kInteriorGhostWeightsSlot],
                                   entry.slot[kInteriorCurveFamilySlot]};
        if (!kept.staged || !same_floats(kept.stageKey, stageKey, 5)) {
            kept.staged = false;
            const uint64_t layerBytes = 2 * pixels * static_cast<uint64_t>(spp);
            if (!kept.layers)
                kept.layers = large_block<unsigned char>(layerBytes, false, nThreads);
            if (!kept.stageOutput)
                kept.stageOutput = large_block<unsigned char>(exposure_fusion_output_bytes(desc), false, nThreads);
            if (!kept.preColour)
                kept.preColour = large_block<unsigned char>(imageBytes, false, nThreads);
            if (!kept.layers || !kept.stageOutput || !kept.preColour)
                return fail(-4, entry);
            const SecondStageRun run{nullptr, &s, &entry, options, desc, 0, kept.darkest, ghostMask};
            const int32_t rc = second_stage(run, kept.photos.data(), kept.stageOne.get(), kept.layers.get(),
                                            kept.rebuilt.get(), kept.stageOutput.get());
            if (rc < 0)
                return fail(rc, entry);
            std::memcpy(kept.preColour.get(), kept.stageOutput.get(), imageBytes);
            std::copy(stageKey, stageKey + 5, kept.stageKey);
            // With base weights from the ghost mask the stage reads a mask
            // whose length is not known here: it is not kept.
            kept.staged = entry.slot[kInteriorGhostWeightsSlot] != 1.0f;
            kept.last.secondStage = true;
        } else {
            s.slot[kInteriorHighlightsSlot] = entry.slot[kInteriorHighlightsSlot];
            s.slot[kInteriorShadowsSlot] = 0.0f;
        }
        finished = kept.preColour.get();
    }
    std::memcpy(image, finished, imageBytes);
    *settings = s;
    return colour_stage(nThreads, method, s, nullptr, image, desc);
}

} // namespace tv

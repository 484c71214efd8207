// The engine entries the two tone-mapping fronts (the ToneMap class and
// tone_map_by_method) call, gathered in one table so that tests can put
// recording stand-ins in their place, and the settings words the fronts
// themselves read or write. Private to the tone-mapping library.
//
// The fusion entries (method codes 10 to 15) are slots of the same table,
// filled from the fusion library. "Fusion/Interior" (15) has a slot of its
// own although today it is the same exposure_fusion as "Fusion/Natural"
// (10), which renders Interior's first stage only: when the second stage
// comes as an entry of its own, default_method_engines() (method_engines.cpp)
// points that one slot at it and nothing else changes.
#pragma once

#include "tonemap/contrast_optimizer.h"
#include "tonemap/details_enhancer.h"
#include "tonemap/tone_compressor.h"
#include "tonemap/tone_zuzuzeve.h"

#include "colorstage/colorstage.h"
#include "fusion/fusion.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

namespace method_words {
// Words of a settings block that the fronts read or write for every method.
inline constexpr int kFusionPanoramaWord = setting_slot(Method::FusionNatural, "IsPano360"); // and of Interior
inline constexpr int kInteriorWord = setting_slot(Method::FusionInterior, "Interior"); // 1: the fusion engine's Interior
inline constexpr int kBlackLevelWord = 17;    // Daza Zuzuzeve black level
inline constexpr int kWhiteLevelWord = 18;    // Daza Zuzuzeve white level; Contrast Optimizer dynamic range
inline constexpr int kRunModeWord = 19;       // 0 full render, 1 reuse the kept result, 2 keep it
inline constexpr int kFirstColumnWord = 56;   // first column of a partial re-render
inline constexpr int kEndColumnWord = 57;     // last column of a partial re-render

inline constexpr float kRunFull = 0.0f;
inline constexpr float kRunReuse = 1.0f;
inline constexpr float kRunKeep = 2.0f;
} // namespace method_words

// "Fusion/Natural" (10) and "Fusion/Interior" (15): exposure_fusion's own
// signature (fusion/exposure_fusion.h).
using ExposureFusionEntry = ExposureFusionFn;
// "Fusion/Intensive" (11): threads, settings, region map, photo count, work
// buffer and its size, photos, geometry, output.
using CombiIntensiveEntry = int32_t (*)(int32_t, const MethodParams*, const uint8_t*, int32_t, uint8_t*, uint64_t,
                                        const void*, ImageDesc, void*);
// Code 12: photo count, width, height, output row length, channel order,
// bits in, bits out, samples a pixel, plane buffer, photos, output.
using MeanPhotosEntry = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                    uint8_t*, const void*, void*);
// "Fusion/2 images" (13) and "Average" (14): threads, settings, region map,
// photo count, photos, output, geometry.
using SimpleBlendEntry = int32_t (*)(int32_t, const MethodParams*, const uint8_t*, int32_t, const void*, void*,
                                     ImageDesc);

struct FusionEngines {
    ExposureFusionEntry exposureFusion = nullptr; // code 10
    ExposureFusionEntry interiorFusion = nullptr; // code 15, called with word 9 = 1
    CombiIntensiveEntry combiIntensive = nullptr; // code 11
    MeanPhotosEntry meanPhotosWithAlpha = nullptr; // code 12
    SimpleBlendEntry fuseTwoPhotos = nullptr;     // code 13
    SimpleBlendEntry averagePhotos = nullptr;     // code 14
};

struct MethodEngines {
    decltype(&details_enhancer) detailsEnhancer = nullptr;     // code 1
    decltype(&tone_compressor) toneCompressor = nullptr;       // code 2
    decltype(&contrast_optimizer) contrastOptimizer = nullptr; // code 3
    decltype(&tone_zuzuzeve) toneZuzuzeve = nullptr;           // code 4
    FusionEngines fusion;
};

// The real entries.
const MethodEngines& default_method_engines();

// ---- One engine call of a tone-mapping method (codes 1 to 4) --------------
//
// Both fronts render a method through these, so that what an engine is
// handed (its tables, source kind, work size and argument order) is decided
// in one place; what each front keeps between renders stays with the front.

// What code 0 of an 8- or 16-bit source becomes in the linearisation table.
// The preset thumbnails keep a black sample black (Zero); the ToneMap front
// keeps linearisation_table's own entry 0, which repeats entry 1
// (FirstStep), as every other caller of the Details Enhancer sees it.
enum class BlackSample { Zero, FirstStep };

// The tables a source of `depth` bits is read through: the RGBE exponents
// (entry E = 2^(E - 136)) and, for 8 and 16 bits, the linearisation of its
// 2^depth codes.
class SourceTables {
public:
    // -4 when the linearisation table cannot be allocated.
    int32_t build(int32_t depth, BlackSample black);
    const float* exponents() const { return exponents_; }
    const float* linear() const { return linear_.get(); }

private:
    float exponents_[256] = {};
    Scratch<float> linear_;
};

// One render as a front hands it to the method's engine.
struct ToneCall {
    const MethodEngines& engines;
    MethodParams* settings;             // the front's private copy; engines change words of it
    const uint8_t* regionMap = nullptr; // null: none
    ImageDesc desc{};
    optimParam options{};
    progress_callback progress = nullptr; // null: no reports (the Details Enhancer and Contrast Optimizer)
};

// The Details Enhancer's work block for the call: details_enhancer_work_size
// with the source kind of desc.bpsIn. Returns its result (below 0 the
// engine's refusal).
struct EnhancerWork {
    int64_t solutionOffset = 0; // the normalised solution a keeping render leaves in the block
    int64_t bytes = 0;
};
int32_t enhancer_work(const ToneCall& call, EnhancerWork* work);

int32_t run_details_enhancer(const ToneCall& call, const SourceTables& tables, HdrStats* stats, const void* input,
                             unsigned char* block);
// The log statistics the Tone Compressor places its curve by, measured on
// the RgbePlanarRows it reads; compute_hdr_log_stats's result.
int32_t measure_compressor_stats(const ToneCall& call, const SourceTables& tables, const void* rgbe, HdrStats* stats);
int32_t run_tone_compressor(const ToneCall& call, const SourceTables& tables, const HdrStats* stats,
                            const void* rgbe, void* output);
int32_t run_contrast_optimizer(const ToneCall& call, bool reuse, float* workData, const void* source,
                               size_t workBytes, void* output);
// session: a preview's renderer session (the real engine only; see
// tone_zuzuzeve_in_session), or null for the table's entry with `kept`.
int32_t run_zuzuzeve(const ToneCall& call, ZuzuzeveSession* session, bool sameInput, uint8_t* kept,
                     const void* source, void* output);

// tone_zuzuzeve with another renderer in place of cpp_tm_zuzuzeve (the
// entry's tests record the calls it makes).
using zuzuzeve_renderer_fn = decltype(&cpp_tm_zuzuzeve);
int32_t tone_zuzuzeve_using(zuzuzeve_renderer_fn renderer, int32_t colourSpace, float* settings,
                            const uint8_t* regionMap, uint8_t* keptResult, const void* source, void* output,
                            ImageDesc desc, optimParam options);

// tone_map_by_method with another table of engines.
struct MethodRender;
struct MethodBuffers;
int32_t tone_map_by_method_using(const MethodEngines& engines, const MethodRender& render,
                                 const MethodBuffers& buffers);

} // namespace tv

/*
 * Turns one ToneCall into the argument list each tone-mapping engine expects, and builds the table
 * of engine entries and the lookup tables a source is read through. SourceTables must be built
 * before the Details Enhancer, the Tone Compressor or its statistics run, as they read its
 * exponents. enhancer_work precedes run_details_enhancer, since it gives the size of the block
 * that render works in. Engine results are passed back unchanged.
 */
#include "tonemap/method_engines.h"

namespace tv {

const MethodEngines& default_method_engines()
{
    // Filled once, on the first call, even when several threads arrive together; the reference
    // stays valid until the program ends.
    static const MethodEngines engines = [] {
        MethodEngines e;
        e.detailsEnhancer = &details_enhancer;
        e.toneCompressor = &tone_compressor;
        e.contrastOptimizer = &contrast_optimizer;
        e.toneZuzuzeve = &tone_zuzuzeve;
        e.fusion.exposureFusion = &exposure_fusion;
        // "Fusion/Interior": exposure_fusion with word 9 = 1 renders its
        // first stage and finishes it with the colour stage of code 15. The
        // one place to switch when the second stage lands as an entry of
        // its own.
        e.fusion.interiorFusion = &exposure_fusion;
        e.fusion.combiIntensive = &zq_combi_intensive;
        e.fusion.meanPhotosWithAlpha = &mean_photos_with_alpha;
        e.fusion.fuseTwoPhotos = &fuse_two_photos;
        e.fusion.averagePhotos = &average_photos;
        return e;
    }();
    return engines;
}

// Returns 1 on success. At depth 32 no linearisation table is made, so linear() stays null on a
// fresh object.
int32_t SourceTables::build(int32_t depth, BlackSample black)
{
    // The -8 folds the mantissa's division by 256 into the entry: byte 128 with exponent 129 gives
    // 128 x 2^(129 - 136) = 1.
    fill_rgbe_exponent_table(exponents_, -8);
    if (depth == 32)
        return 1;
    const int32_t n = 1 << depth;
    if (!(linear_ = scratch_alloc<float>(static_cast<size_t>(n))))
        return -4;
    linearisation_table(0, n, linear_.get());
    // Must follow the fill, which writes entry 0 too.
    if (black == BlackSample::Zero)
        linear_[0] = 0.0f;
    return 1;
}

namespace {

// The Details Enhancer's source kind: 0 RgbePlanarRows, 1 16-bit, 2 8-bit.
int32_t enhancer_source_kind(int32_t depth)
{
    return depth == 16 ? 1 : (depth == 8 ? 2 : 0);
}

} // namespace

int32_t enhancer_work(const ToneCall& call, EnhancerWork* work)
{
    int64_t offsets[2] = {0, 0};
    int64_t total = 0;
    const int32_t r =
        details_enhancer_work_size(enhancer_source_kind(call.desc.bpsIn), call.settings, offsets, &total, call.desc);
    // Stored even when r is negative, so callers must check the result before using the size or
    // offset.
    work->solutionOffset = offsets[0];
    work->bytes = total;
    return r;
}

int32_t run_details_enhancer(const ToneCall& call, const SourceTables& tables, HdrStats* stats, const void* input,
                             unsigned char* block)
{
    return call.engines.detailsEnhancer(enhancer_source_kind(call.desc.bpsIn), call.settings, call.regionMap, stats,
                                        tables.exponents(), tables.linear(), call.desc, call.options, call.progress,
                                        static_cast<const unsigned char*>(input), block);
}

int32_t measure_compressor_stats(const ToneCall& call, const SourceTables& tables, const void* rgbe, HdrStats* stats)
{
    // Called directly, not through call.engines, so a substituted table does not replace this
    // measurement.
    return compute_hdr_log_stats(call.desc.iMax, call.desc.jMax, tables.exponents(), rgbe, stats, call.options.nbProc);
}

int32_t run_tone_compressor(const ToneCall& call, const SourceTables& tables, const HdrStats* stats,
                            const void* rgbe, void* output)
{
    return call.engines.toneCompressor(call.settings->slot, call.regionMap, stats, tables.exponents(), rgbe, output,
                                       call.desc, call.options);
}

int32_t run_contrast_optimizer(const ToneCall& call, bool reuse, float* workData, const void* source,
                               size_t workBytes, void* output)
{
    return call.engines.contrastOptimizer(call.progress, call.settings->slot, call.regionMap, reuse ? 1 : 0, workData,
                                          source, call.desc, call.options, workBytes, output);
}

// With a session, kept is ignored and the engine table bypassed; without one, sameInput has no
// effect.
int32_t run_zuzuzeve(const ToneCall& call, ZuzuzeveSession* session, bool sameInput, uint8_t* kept,
                     const void* source, void* output)
{
    // Colour space 0: the fronts render sRGB.
    if (session != nullptr)
        return tone_zuzuzeve_in_session(session, sameInput, 0, call.settings->slot, call.regionMap, source, output,
                                        call.desc, call.options);
    return call.engines.toneZuzuzeve(0, call.settings->slot, call.regionMap, kept, source, output, call.desc,
                                     call.options);
}

} // namespace tv

/*
 * Checks one render request against its settings, buffers and engine table, then runs the engine
 * its method number picks. The raw-pointer entry wraps its pointers in sized buffers, the sized
 * entry takes those directly, and both end in dispatch, which refuses a bad request before any
 * engine runs. dispatch then writes the run mode into the first settings block and gathers the
 * request into a Call that the tone or the fusion branch reads. Results from the engines pass
 * through; the codes added here are -1 for geometry or buffers, -2 for a method or bit depth with
 * no engine, -4 for failed allocations or tables, and kSettingsNotRenderable.
 */
#include "tonemap/method_dispatch.h"

#include "tonemap/method_engines.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tv {

namespace {

using namespace method_words;

bool is_tone_method(int32_t m)
{
    return m >= 1 && m <= 4;
}

bool is_fusion_method(int32_t m)
{
    return m >= 10 && m <= 15;
}

// Unknown numbers and null entries both give false. dispatch asks this first, so the later
// switches never call a null engine, and a method that is not a tone method is known to be one of
// 10 to 15.
bool has_engine(const MethodEngines& e, int32_t m)
{
    switch (m) {
    case 1: return e.detailsEnhancer != nullptr;
    case 2: return e.toneCompressor != nullptr;
    case 3: return e.contrastOptimizer != nullptr;
    case 4: return e.toneZuzuzeve != nullptr;
    case 10: return e.fusion.exposureFusion != nullptr;
    case 15: return e.fusion.interiorFusion != nullptr;
    case 11: return e.fusion.combiIntensive != nullptr;
    case 12: return e.fusion.meanPhotosWithAlpha != nullptr;
    case 13: return e.fusion.fuseTwoPhotos != nullptr;
    case 14: return e.fusion.averagePhotos != nullptr;
    default: return false;
    }
}

// rowOut counts samples, not bytes, and may exceed width * spp when output rows are padded. The
// product is taken in 64 bits, so it cannot wrap before the comparison. photoCount matters only to
// the fusion methods.
bool geometry_valid(const MethodRender& r)
{
    return r.width >= 1 && r.height >= 1 && r.spp >= 1 && int64_t{r.rowOut} >= int64_t{r.width} * r.spp &&
           (!is_fusion_method(r.method) || r.photoCount >= 1);
}

// Products of sizes saturate, so a need that overflows can never be met.
uint64_t times(uint64_t a, uint64_t b)
{
    // The division tests for overflow without causing it: for a = 2 and b = 2^63, max / 2 is 2^63
    // - 1, below b, so the result saturates. The a != 0 test keeps the division from dividing by
    // zero.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// A negative size becomes 0; a bare cast would turn -1 into 2^64 - 1.
uint64_t u(int32_t v)
{
    return static_cast<uint64_t>(std::max(v, 0));
}

// Everything one render shares between the steps.
struct Call {
    // The references and params point at the caller's objects, so a Call must not outlive the
    // dispatch that built it.
    const MethodEngines& engines;
    const MethodRender& render;
    const MethodBuffers& buffers;
    MethodParams* params;
    ImageDesc desc;
    optimParam options;
    uint64_t sourceBytes;
    uint64_t outputBytes;

    // An empty buffer is handed on as null, which is how an engine call shows that the optional
    // map or work buffer was not given.
    const uint8_t* region_map() const { return buffers.regionMap.empty() ? nullptr : buffers.regionMap.data(); }
    uint8_t* work() const { return buffers.work.empty() ? nullptr : buffers.work.data(); }
    // Four bytes per pixel. The plain product cannot wrap: two int32_t sizes multiply to less than
    // 2^62, and four times that is still below 2^64.
    uint64_t kept_solution_bytes() const { return 4 * u(render.width) * u(render.height); }
    // The engine call of a tone-mapping method; no progress reports.
    ToneCall tone() const { return ToneCall{engines, params, region_map(), desc, options, nullptr}; }
};

// Reuse asks for a partial re-render when word 56 or 57 lies inside the
// image (compared as floats, so a not-a-number word asks for nothing).
bool partial_render(const Call& c)
{
    const float first = c.params->slot[kFirstColumnWord];
    const float end = c.params->slot[kEndColumnWord];
    const auto w = static_cast<float>(c.render.width);
    // Both bounds are strict. With a width of 100, a first column of 0 or 99 asks for nothing and
    // neither does an end of 100, while a first column of 40 or an end of 60 alone is enough.
    return c.render.reuse && ((0.0f < first && first < w - 1.0f) || (0.0f < end && end < w));
}

// The work buffer has two roles: between calls it carries the kept solution, during the run it
// holds a copy of the source. The engine writes into a scratch block with the image at its start
// and the solution at plan.solutionOffset, and the results are copied out afterwards.
int32_t render_details_enhancer(const Call& c, const SourceTables& tables, HdrStats* stats)
{
    const ToneCall call = c.tone();
    EnhancerWork plan;
    const int32_t levels = enhancer_work(call, &plan);
    if (levels < 0)
        return levels;
    Scratch<unsigned char> block = details_enhancer_work_block(plan.bytes, c.options.nbProc);
    if (!block)
        return -4;
    uint8_t* work = c.buffers.work.data();
    const size_t kept = c.kept_solution_bytes();
    // This must come before the source is copied into work, which overwrites the kept solution.
    if (c.render.reuse)
        std::memcpy(block.get() + plan.solutionOffset, work, kept);
    // A partial render starts from the previous image, so the block is first filled with the
    // caller's current output.
    if (partial_render(c))
        std::memcpy(block.get(), c.buffers.output.data(), c.outputBytes);
    std::memcpy(work, c.buffers.source.data(), c.sourceBytes);
    const int32_t r = run_details_enhancer(call, tables, stats, work, block.get());
    if (r >= 0) {
        // Output is written only on success, so a failed run leaves the previous image in place.
        // The work buffer by then already holds the source instead of an earlier solution.
        std::memcpy(c.buffers.output.data(), block.get(), c.outputBytes);
        if (c.render.keep)
            std::memcpy(work, block.get() + plan.solutionOffset, kept);
    }
    return r;
}

int32_t render_tone_compressor(const Call& c, const SourceTables& tables, HdrStats* stats)
{
    const void* source = c.buffers.source.data();
    Scratch<unsigned char> rgbe;
    // The later steps take four bytes per pixel. A 32-bit source already has that form and is used
    // in place; 8 and 16-bit sources are converted into rgbe, which has to stay alive until the
    // engine returns because source then points into it.
    if (c.render.bitsIn != 32) {
        if (!(rgbe = scratch_alloc<unsigned char>(c.kept_solution_bytes())))
            return -4;
        const int32_t r = rgb_to_rgbe_rows(c.render.bitsIn, c.render.width, c.render.height, c.render.spp,
                                           c.render.width * c.render.spp, 0, tables.linear(), source, rgbe.get());
        if (r < 0)
            return r;
        source = rgbe.get();
    }
    const ToneCall call = c.tone();
    // Without given statistics they are measured from the same converted source. A measurement of
    // 0 ends the render as well as a negative one, before the engine has written any output.
    if (!c.render.statsGiven) {
        const int32_t r = measure_compressor_stats(call, tables, source, stats);
        if (r <= 0)
            return r;
    }
    return run_tone_compressor(call, tables, stats, source, c.buffers.output.data());
}

int32_t render_tone(const Call& c)
{
    HdrStats stats{};
    SourceTables tables;
    if (tables.build(c.render.bitsIn, BlackSample::Zero) < 0)
        return -4;
    const int32_t m = c.render.method;
    // The caller's statistics are read only where they belong to an earlier run or were supplied
    // on purpose; in the other cases the engine starts from zeroed ones.
    if (c.buffers.stats != nullptr && ((m == 1 && c.render.reuse) || (m == 2 && c.render.statsGiven)))
        stats = *c.buffers.stats;

    int32_t r = -2;
    switch (m) {
    case 1:
        r = render_details_enhancer(c, tables, &stats);
        break;
    case 2:
        r = render_tone_compressor(c, tables, &stats);
        break;
    case 3:
        // The work buffer was checked to be float-aligned.
        r = run_contrast_optimizer(c.tone(), c.render.reuse, reinterpret_cast<float*>(c.work()),
                                   c.buffers.source.data(), 0, c.buffers.output.data());
        break;
    case 4: {
        ToneCall call = c.tone();
        const float* words = c.params->slot;
        const float black = words[kBlackLevelWord], white = words[kWhiteLevelWord];
        // A not-a-number level fails these comparisons and gives 0. Black 0.2 with white 0.8 gives
        // 1, while equal levels give 0. Only the local call is changed, not the shared options.
        call.options.passMode = c.render.levelsGiven && white > 0.0f && white > black ? 1 : 0;
        r = run_zuzuzeve(call, nullptr, false, c.work(), c.buffers.source.data(), c.buffers.output.data());
        break;
    }
    default:
        break;
    }
    // Written back whatever the engine returned. Methods 3 and 4 are not passed the statistics, so
    // after them the caller finds zeros here.
    if (c.buffers.stats != nullptr)
        *c.buffers.stats = stats;
    return r;
}

int32_t render_fusion(const Call& c)
{
    const FusionEngines& f = c.engines.fusion;
    const MethodRender& r = c.render;
    uint8_t* source = c.buffers.source.data();
    uint8_t* output = c.buffers.output.data();
    switch (r.method) {
    case 10:
    case 15: {
        // The engine rewrites words of the block (Interior more than
        // Natural); the caller gets its block back as it gave it.
        const MethodParams saved = *c.params;
        // Set after the copy above was taken, so restoring that copy also undoes this word.
        if (r.method == 15)
            c.params->slot[kInteriorWord] = 1.0f;
        const int32_t wrap = setting_as_int(c.params->slot[kFusionPanoramaWord]);
        const int32_t* index = c.buffers.indexFixedExpo.empty() ? nullptr : c.buffers.indexFixedExpo.data();
        const ExposureFusionEntry engine = r.method == 15 ? f.interiorFusion : f.exposureFusion;
        const int32_t result = engine(nullptr, c.params, c.region_map(), r.photoCount, 16, 16, 0.0,
                                                c.options, c.desc, wrap, 0, c.work(), source, index,
                                                c.buffers.ghostMask, 0, output);
        *c.params = saved;
        return result;
    }
    case 11:
        return f.combiIntensive(c.options.nbProc, c.params, c.region_map(), r.photoCount, c.work(),
                                c.buffers.work.size(), source, c.desc, output);
    case 12:
        return f.meanPhotosWithAlpha(r.photoCount, r.width, r.height, r.rowOut, 0, r.bitsIn, r.bitsOut, r.spp,
                                     c.work(), source, output);
    case 13:
        return f.fuseTwoPhotos(c.options.nbProc, c.params, c.region_map(), r.photoCount, source, output, c.desc);
    case 14:
        return f.averagePhotos(c.options.nbProc, c.params, c.region_map(), r.photoCount, source, output, c.desc);
    default:
        return -2;
    }
}

int32_t dispatch(const MethodEngines& engines, const MethodRender& r, const MethodBuffers& b)
{
    MethodParams* params = b.settings.data();
    const int32_t m = r.method;
    if (!has_engine(engines, m))
        return -2;
    if (!geometry_valid(r))
        return -1;
    if ((r.bitsOut != 8 && r.bitsOut != 16) ||
        (is_tone_method(m) ? (r.bitsIn != 8 && r.bitsIn != 16 && r.bitsIn != 32) : (r.bitsIn != 8 && r.bitsIn != 16)))
        return -2;
    const uint8_t* map = b.regionMap.empty() ? nullptr : b.regionMap.data();
    // One block for the whole image plus one per chained region. Reading params->slot needs at
    // least one block, which tone_map_by_method_using has already made sure of.
    if (b.settings.size() < 1 + static_cast<size_t>(region_chain_count(params->slot, map)))
        return -1;
    // The map takes two bytes per pixel.
    if (map != nullptr && b.regionMap.size() < times(2, times(u(r.width), u(r.height))))
        return -1;
    // Whether a work buffer was given decides what it must hold: for most methods a missing one
    // needs 0 bytes and passes. Method 1 needs one in every case, so it is refused without it.
    const MethodBufferNeeds needs = method_buffer_needs(r, !b.work.empty());
    if (b.source.size() < needs.source || b.output.size() < needs.output || b.work.size() < needs.work)
        return -1;
    // The work bytes are later used as floats. A null pointer gives remainder 0 and passes, as the
    // buffer is optional for method 3.
    if (m == 3 && reinterpret_cast<uintptr_t>(b.work.data()) % alignof(float) != 0)
        return -1;
    if ((m == 10 || m == 15) && !b.indexFixedExpo.empty() && b.indexFixedExpo.size() < u(r.photoCount))
        return -1;
    // Settings from a preset or a stored block the engine cannot render
    // (NaN, a smoothing that runs the solver for hours, a black clip that
    // leaves a black image): refused before anything is written.
    const size_t blocks = 1 + static_cast<size_t>(region_chain_count(params->slot, map));
    for (size_t k = 0; k < blocks; ++k)
        if (check_render_settings(m, &params[k]) != 1)
            return kSettingsNotRenderable;

    float* words = params->slot;
    // Keep wins over reuse: method 1 with both set runs as kRunKeep. Method 3 never gets
    // kRunReuse, since its engine receives the reuse flag as an argument. This must follow the
    // settings check, because a refused block may not be changed before then.
    if (r.keep && (m == 1 || m == 3 || m == 4))
        words[kRunModeWord] = kRunKeep;
    else if (r.reuse && m != 3)
        words[kRunModeWord] = kRunReuse;
    else
        words[kRunModeWord] = kRunFull;

    // The last value is the size of the finished image. needs.output can be larger for methods 10
    // and 15, so it is not used here.
    Call c{engines, r, b, params, {}, {}, needs.source, times(u(r.height), times(u(r.rowOut), u(r.bitsOut / 8)))};
    init_image_desc(&c.desc);
    c.desc.iMax = r.width;
    c.desc.jMax = r.height;
    c.desc.spp = r.spp;
    c.desc.bpsIn = r.bitsIn;
    c.desc.bpsOut = r.bitsOut;
    // Source rows are packed, without padding. The product fits int32_t because geometry_valid has
    // shown it to be no larger than rowOut.
    c.desc.rowIn = r.width * r.spp;
    c.desc.rowOut = r.rowOut;
    init_optim_param(&c.options);
    c.options.nbProc = clamp_engine_threads(r.threads);
    c.options.photo = r.photo;
    return is_tone_method(m) ? render_tone(c) : render_fusion(c);
}

} // namespace

MethodBufferNeeds method_buffer_needs(const MethodRender& r, bool workGiven)
{
    MethodBufferNeeds n;
    const uint64_t wh = times(u(r.width), u(r.height));
    const bool tone = is_tone_method(r.method);
    // A 32-bit tone source takes four bytes per pixel whatever spp says. Otherwise 100 x 50 pixels
    // of 3 samples at 16 bits take 30000 bytes, and a fusion of five such photos takes 150000.
    const uint64_t image = tone && r.bitsIn == 32 ? times(4, wh) : times(wh, times(u(r.spp), u(r.bitsIn / 8)));
    n.source = tone ? image : times(image, u(r.photoCount));
    n.output = times(u(r.height), times(u(r.rowOut), u(r.bitsOut / 8)));
    const uint64_t pyramid = pyramid_buffer_size(r.width, r.height);
    switch (r.method) {
    case 1:
        // The buffer holds the source copy during the run and the solution between runs, so it
        // must fit the larger of the two.
        n.work = std::max(n.source, r.reuse || r.keep ? times(4, wh) : 0);
        break;
    case 3:
        n.work = workGiven ? times(4, pyramid) : 0;
        break;
    case 4:
        n.work = workGiven && (r.reuse || r.keep) && r.bitsOut == 8 ? n.output : 0;
        break;
    case 10:
    case 15: {
        // During the run the output holds the 16-bit pyramid of a photo.
        ImageDesc d;
        init_image_desc(&d);
        d.iMax = r.width;
        d.jMax = r.height;
        d.spp = r.spp;
        d.bpsOut = r.bitsOut;
        d.rowOut = r.rowOut;
        n.output = std::max(n.output, exposure_fusion_output_bytes(d));
        n.work = workGiven ? times(2, times(wh, u(r.spp))) : 0;
        break;
    }
    case 11:
        n.work = workGiven ? times(wh, u(r.photoCount)) : 0;
        break;
    case 12:
        n.work = workGiven ? times(2, wh) : 0;
        break;
    default:
        break;
    }
    return n;
}

int32_t tone_map_by_method_using(const MethodEngines& engines, const MethodRender& render,
                                 const MethodBuffers& buffers)
{
    if (buffers.settings.empty())
        return -1;
    const int32_t result = dispatch(engines, render, buffers);
    // Reset after refusals too, so a keep or reuse mode never stays in the caller's block for a
    // later call.
    buffers.settings.data()->slot[kRunModeWord] = kRunFull;
    return result;
}

int32_t tone_map_by_method(const MethodRender& render, const MethodBuffers& buffers)
{
    return tone_map_by_method_using(default_method_engines(), render, buffers);
}

// The caller vouches for the real sizes, since the checks in dispatch then compare each need with
// itself. They still catch a null source or output, which stays an empty buffer and falls short of
// its need.
int32_t tone_map_by_method(int32_t threads, int32_t photoCount, int32_t width, int32_t height, int32_t spp,
                           int32_t rowOut, int32_t bitsIn, int32_t bitsOut, int32_t method, float* settings,
                           const uint8_t* regionMap, HdrStats* stats, int32_t reuse, int32_t keep, int32_t statsGiven,
                           int32_t levelsGiven, uint8_t* work, const int32_t* indexFixedExpo,
                           const uint8_t* ghostMask, uint8_t* source, uint8_t* output)
{
    if (settings == nullptr)
        return -1;
    MethodRender r;
    r.threads = threads;
    r.photoCount = photoCount;
    r.width = width;
    r.height = height;
    r.spp = spp;
    r.rowOut = rowOut;
    r.bitsIn = bitsIn;
    r.bitsOut = bitsOut;
    r.method = method;
    r.reuse = reuse != 0;
    r.keep = keep != 0;
    r.statsGiven = statsGiven != 0;
    r.levelsGiven = levelsGiven != 0;

    // A raw pointer carries no size: each buffer is taken to be as large as
    // this render needs (a given work buffer at least one byte, so that it
    // counts as given).
    MethodBufferNeeds needs;
    // With bad geometry the sizes are not worked out at all; dispatch checks geometry before it
    // looks at sizes and refuses the call.
    if (geometry_valid(r))
        needs = method_buffer_needs(r, work != nullptr);
    // Saturated needs are capped at SIZE_MAX, so that a narrower size_t cannot wrap them to a
    // small size.
    auto bytes = [](uint64_t n) { return static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)); };
    const uint64_t wh = times(u(width), u(height));
    MethodBuffers b;
    b.settings = {reinterpret_cast<MethodParams*>(settings), 1 + static_cast<size_t>(region_chain_count(settings, regionMap))};
    if (regionMap != nullptr)
        b.regionMap = {regionMap, bytes(times(2, wh))};
    b.stats = stats;
    if (work != nullptr)
        b.work = {work, bytes(std::max<uint64_t>(needs.work, 1))};
    if (indexFixedExpo != nullptr)
        b.indexFixedExpo = {indexFixedExpo, static_cast<size_t>(std::max(photoCount, 1))};
    b.ghostMask = ghostMask;
    if (source != nullptr)
        b.source = {source, bytes(needs.source)};
    if (output != nullptr)
        b.output = {output, bytes(needs.output)};
    return tone_map_by_method(r, b);
}

} // namespace tv

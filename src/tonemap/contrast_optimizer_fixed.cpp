/*
 * Tone maps an 8-bit photo locally, holding its log luminance and detail samples as 16-bit
 * integers. The log luminance goes into level 0 of pyramid B, with a copy in L0, and B is reduced
 * one level past the last detail level. From the finest level to the coarsest, plain details are
 * taken into A, replaced by a blend of two class planes or by a coefficient computed from a window
 * of L0, and copied over that level of B. B is then collapsed from the top down, exponentiated,
 * normalised and handed to the colour stage. The stages share their buffers through one Run16, so
 * their order matters: a level of B must stay Gaussian until its details are combined.
 */
#include "tonemap/contrast_optimizer_fixed.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "colorstage/colorstage.h"
#include "imageio/imageio.h"
#include "tonemap/contrast_optimizer.h"
#include "tonemap/contrast_optimizer_color.h"
#include "tonemap/contrast_optimizer_parts.h"
#include "tonemap/lum_pyramid.h"
#include "tonemap/lum_pyramid_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tv {

namespace {

using namespace contrast;

constexpr double kUnitsPerLog = 5913.0;
constexpr double kLogPerUnit = 0.00016911889058007779; // 1/5913
constexpr int kDirectTraces = 4;
constexpr int kInterpolatedTraces = 7;

// Remapping of 16-bit log values around g.
struct Remap16 {
    // Held in 32 bits because g plus or minus sigma can leave the 16-bit range: g = 32000 with
    // sigma = 5439 gives hi = 37439, which no sample exceeds.
    int32_t lo, hi; // g - sigma, g + sigma
    // Both weights are truncated, so they add up to 32768 or 32767: m = 0.3 gives q = 9830 and qc
    // = 22937.
    int64_t q, qc;  // (int)(m x 32768) and (int)(32768 - m x 32768)

    int16_t operator()(int16_t x) const
    {
        if (x > hi)
            return moved(hi, x);
        if (x < lo)
            return moved(lo, x);
        return x;
    }
    bool outside(int16_t x) const { return x > hi || x < lo; }
    int16_t moved(int32_t edge, int16_t x) const
    {
        // Pulls x towards the edge it passed, by the slope. With edge = 1000, x = 3000 and m = 0.5
        // the sum is 1000 x 16384 + 3000 x 16384, and the shift by 15 gives 2000. The 64-bit
        // weights keep the products from overflowing.
        const int64_t v = (edge * qc + x * q) >> 15;
        return static_cast<int16_t>(std::clamp<int64_t>(v, -32767, 32767));
    }
};

// The terms depend on the pyramid level, so a remapping is valid for one g and one level.
// level_remap holds the slope within 0 .. 1: at 1 samples stay as they are, at 0 everything
// outside the band lands on its edge.
Remap16 make_remap16(int32_t g, const Controls& c, const LevelTerms& t)
{
    const LevelRemap lr = level_remap(c, t);
    // sigma0 x 5913 / (word 5 + 1) as the integer units of the band.
    const int32_t sigma = static_cast<int32_t>(c.sigma0 * kUnitsPerLog / (static_cast<double>(t.band) + 1.0));
    Remap16 r;
    r.lo = g - sigma;
    r.hi = g + sigma;
    r.q = static_cast<int64_t>(lr.slope * 32768.0);
    r.qc = static_cast<int64_t>(32768.0 - lr.slope * 32768.0);
    return r;
}

using Run16 = RunImages<int16_t>;

// The linearisation of 8-bit samples with its darkest entry raised to 1/255.
void fill_floor_table(float* table)
{
    // The floor also catches entry 1, which would be about 0.0013 against 1/255, about 0.0039. No
    // entry is 0, so the logarithm taken later stays finite.
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<float>(std::max(std::pow(i / 255.0, 2.2) * 255.0, 1.0 / 255.0));
}

// (int)(ln(Y) x 5913 + 0.5), clamped, of 8-bit samples through the table.
void log_luminance_rows(const ImageDesc& d, const uint8_t* source, const float* table, int16_t* out, int threads)
{
    const ChannelPositions ch = channel_positions(d.spp, d.bgrOrder != 0);
    const int64_t w = d.iMax;
    // Each band writes only its own rows of out, so the split over threads does not affect the
    // result. Source rows are rowIn bytes apart, while out is packed at w values a row.
    parallel_for_bands(engine_thread_count(threads, d.jMax, w), d.jMax, [&](int32_t first, int32_t end) {
        for (int64_t y = first; y < end; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const uint8_t* px = source + y * d.rowIn + x * d.spp;
                const float Y = 0.2126f * table[px[ch.r]] + 0.7152f * table[px[ch.g]] + 0.0722f * table[px[ch.b]];
                // A white pixel (Y = 255) gives 32765 and a black one (Y = 1/255) gives -32764, so
                // 8-bit input just fits the signed range. The cast truncates towards zero.
                const double v = std::log(static_cast<double>(Y)) * kUnitsPerLog + 0.5;
                out[y * w + x] = static_cast<int16_t>(std::clamp(static_cast<int32_t>(v), -32767, 32767));
            }
    });
}

// Fills level k + 1 from level k of the same buffer. Calls must therefore run upwards from level
// 0, and the layout must hold level k + 1.
void reduce_level(const LumPyramidLayout& L, int k, bool wrap, int threads, int16_t* pyramid)
{
    lum16_pyramid_reduce_parallel(L.width[k], L.height[k], L.width[k + 1], L.height[k + 1], wrap ? 1 : 0, L.offset[k],
                                  L.offset[k + 1], threads, pyramid);
}

// One class: L0 remapped around g into level 0 of `scratch`, its pyramid and
// the details of every level into `plane`.
void build_class_pyramid_fixed(const Run16& r, int32_t g, int16_t* plane, int16_t* scratch, int threads)
{
    const LumPyramidLayout& L = r.layout;
    const uint64_t n = L.size(0);
    auto remapAll = [&](const Remap16& m) {
        for (uint64_t i = 0; i < n; ++i)
            scratch[i] = m(r.L0[i]);
    };
    auto detail = [&](int k) {
        lum16_pyramid_detail(L.width[k], L.height[k], L.width[k + 1], L.height[k + 1], r.wrap ? 1 : 0,
                             scratch + L.offset[k + 1], scratch + L.offset[k], plane + L.offset[k]);
    };
    // With lighting 0 level_terms returns 0 for both terms at every level, so one remapping serves
    // them all and a single pass up the pyramid is enough.
    if (r.controls.lighting == 0.0f) {
        remapAll(make_remap16(g, r.controls, level_terms(r.controls, 0, r.top)));
        for (int k = 0; k <= r.top; ++k) {
            reduce_level(L, k, r.wrap, threads, scratch);
            detail(k);
        }
        return;
    }
    // Here each level has its own remapping, so L0 is remapped afresh and the pyramid rebuilt as
    // far as level k + 1, which the detail of level k needs. For top = 3 that takes 1 + 2 + 3 + 4
    // = 10 reductions instead of 4.
    for (int k = 0; k <= r.top; ++k) {
        remapAll(make_remap16(g, r.controls, level_terms(r.controls, k, r.top)));
        for (int q = 0; q <= k; ++q)
            reduce_level(L, q, r.wrap, threads, scratch);
        detail(k);
    }
}

// A direct coefficient: 16-bit window pyramid in Z, never wrapping. Sets
// *pyramid when the window needed one.
int16_t direct_coefficient_fixed(const Run16& r, int k, int32_t o, int32_t j, const Remap16& m, int16_t plain,
                                 bool* pyramid)
{
    *pyramid = false;
    // Passing false for wrap keeps the window inside the image, so first is not negative and each
    // window row is one contiguous run of L0.
    const Window win = coefficient_window(k, o, j, r.w, r.h, false);
    if (win.rows < 1 || win.width < 1)
        return 0;
    bool outside = false;
    for (int32_t y = 0; y < win.rows; ++y) {
        const int16_t* src = r.L0 + static_cast<int64_t>(win.r0 + y) * r.w + win.first;
        int16_t* dst = r.Z + static_cast<int64_t>(y) * win.width;
        for (int32_t x = 0; x < win.width; ++x) {
            // The loop does not stop at the first sample outside the band, because the whole
            // remapped window must be in Z if a pyramid is needed.
            outside = outside || m.outside(src[x]);
            dst[x] = m(src[x]);
        }
    }
    // No sample left the band, so the remapping changed nothing and the detail already computed
    // for this place stands. This saves the window pyramid.
    if (!outside)
        return plain;
    *pyramid = true;
    const LumPyramidLayout wl = lum_pyramid_layout(win.width, win.rows, k + 2);
    for (int q = 0; q <= k; ++q)
        reduce_level(wl, q, false, r.threads, r.Z);
    // Position of the coefficient within level k of the window. For k = 1 and o = 5 the window
    // starts at row 4, rowIn is 10 - 4 = 6, and ri is 3.
    const int32_t ri = win.rowIn >> k, ci = win.colIn >> k;
    if (ri >= wl.height[k] || ci >= wl.width[k])
        return 0;
    const int16_t at = r.Z[wl.offset[k] + static_cast<uint64_t>(ri) * wl.width[k] + ci];
    // Only one sample of the detail level is wanted, so the coarser level is expanded at that
    // single place instead of over the whole window.
    const int16_t e = lum_rows::expand_at<int16_t>(r.Z + wl.offset[k + 1], wl.width[k + 1], wl.height[k + 1], false, ri, ci);
    return lum_rows::clamped_detail(int32_t{at} - e);
}

// On entry A holds the plain details of level k and level k of B is still Gaussian; on return A
// holds the final details. Direct coefficients all build their windows in the shared Z, so the
// loop runs on one thread.
void combine_level_details_fixed(const Run16& r, int k, const LevelTerms& terms)
{
    const LumPyramidLayout& L = r.layout;
    const int32_t wk = L.width[k], hk = L.height[k];
    const int16_t* G = r.B + L.offset[k];
    const int count = r.classCount;
    const float* v = r.classes.values;
    int directTraces = 0, interpolatedTraces = 0;
    for (int32_t o = 0; o < hk; ++o)
        for (int32_t j = 0; j < wk; ++j) {
            const size_t at = static_cast<size_t>(o) * static_cast<size_t>(wk) + static_cast<size_t>(j);
            const int16_t g = G[at];
            const int16_t plain = r.A[at];
            const float gf = g;
            ClassBracket c;
            if (class_bracket(v, count, gf, &c)) {
                const int I = c.upper, J = c.lower;
                const float K = c.K;
                const uint64_t offset = L.offset[k] + at;
                const float upper = r.planes[static_cast<uint64_t>(I) * r.pyramidSamples + offset];
                const float lower = r.planes[static_cast<uint64_t>(J) * r.pyramidSamples + offset];
                // K is the weight of the lower class: K = 0.25 with upper = 200 and lower = 100
                // gives 150 + 25 = 175.
                const float mix = (1.0f - K) * upper + K * lower;
                const int16_t value = static_cast<int16_t>(std::clamp(static_cast<int32_t>(mix), -32767, 32767));
                r.A[at] = value;
                if (value != plain && interpolatedTraces < kInterpolatedTraces) {
                    ++interpolatedTraces;
                    std::fprintf(stderr,
                                 " %d, %d (%zu)  -  G0: %1.0f  (%1.0f) - interp. (%d %d)  %1.0f &  %1.0f   coeff: %1.2f  "
                                 "sampledPyrams:  [%1.0f &  %1.0f]:   %d   -->  %d\n",
                                 j, o, at, static_cast<double>(gf) / 128.0, static_cast<double>(gf), J, I,
                                 static_cast<double>(v[J]) / 128.0, static_cast<double>(v[I]) / 128.0,
                                 static_cast<double>(K), static_cast<double>(lower), static_cast<double>(upper), plain,
                                 value);
                }
                continue;
            }
            bool pyramid = false;
            // Without a bracketing pair of classes the remapping is centred on this coefficient's
            // own g, which is exact but costs a window per coefficient.
            const int16_t value =
                direct_coefficient_fixed(r, k, o, j, make_remap16(g, r.controls, terms), plain, &pyramid);
            r.A[at] = value;
            if (pyramid && directTraces < kDirectTraces) {
                ++directTraces;
                std::fprintf(stderr, "** %d, %d (%zu) l%d - Edge   - g0: %d (%d) -->  local coeff from  %d  to  %d\n", j,
                             o, at, k, g, g, plain, value);
            }
        }
}

} // namespace

int log_luminance_image_fixed(ImageDesc desc, const uint8_t* source, int16_t* out, int nThreads)
{
    if (source == nullptr || out == nullptr || desc.iMax < 1 || desc.jMax < 1 || desc.spp < 1 ||
        int64_t{desc.rowIn} < int64_t{desc.iMax} * desc.spp)
        return -1;
    if (desc.bpsIn != 8)
        return -2;
    float table[256];
    fill_floor_table(table);
    log_luminance_rows(desc, source, table, out, clamp_engine_threads(nThreads));
    return desc.jMax;
}

size_t contrast_optimizer_fixed_work_offset(ImageDesc desc)
{
    // The result is rounded up so that 16-bit values can start there: one pixel of three 8-bit
    // samples takes 3 bytes, and the offset is 4.
    return work_area_offset(desc, sizeof(int16_t));
}

int contrast_optimizer_fixed_work_size(int /*nThreads*/, size_t* bytes, ImageDesc desc)
{
    return work_area_size(desc, sizeof(int16_t), contrast_optimizer_pyramid_size(desc.iMax, desc.jMax), bytes);
}

int contrast_optimizer_fixed(progress_callback progress, float* settings, int reuse, int16_t* workData,
                             const uint8_t* source, size_t workBytes, ImageDesc desc, optimParam options, void* output)
{
    if (settings == nullptr || source == nullptr || output == nullptr)
        return -1;
    if (desc.iMax < 1 || desc.jMax < 1)
        return -102;
    if (desc.spp < 1 || int64_t{desc.rowOut} < int64_t{desc.iMax} * desc.spp ||
        int64_t{desc.rowIn} < int64_t{desc.iMax} * desc.spp)
        return -1;
    if (desc.bpsIn != 8 || (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;

    // The run works on a copy, and hand_back returns selected words only when the colour stage
    // reports a positive result. Early error returns therefore leave the caller's settings alone.
    float words[kMethodParamSlots];
    std::memcpy(words, settings, sizeof words);
    words[kClassModeWord] = 0.0f;
    words[kWhiteClipWord] = 0.0f;
    words[kBlackClipWord] = 0.0f;
    auto hand_back = [&](int rc) {
        if (rc > 0)
            for (int w : {kWhiteClipWord, kBlackClipWord, kLevelBandWord, kLevelSlopeWord, kClassModeWord,
                          kDetailScaleWord, kDynamicRangeWord})
                settings[w] = words[w];
        return rc;
    };
    if (reuse != 0 && workData != nullptr)
        return hand_back(contrast_optimizer_color_fixed(progress, words, source, workData, output, 0.0f, desc, options));

    Run16 r;
    // Assigns only the base part of r. The buffer pointers and the classes are filled in below,
    // and must be set before the stages that read them.
    static_cast<RunShape&>(r) = run_shape(desc, options, words);
    const LumPyramidLayout& L = r.layout;
    const uint64_t wh = r.wh;
    const ProgressPlan plan = progress_plan(true, r.controls.lighting, true);

    unsigned char* area = lent_area(output, workBytes, contrast_optimizer_fixed_work_offset(desc), alignof(int16_t));
    const size_t aBytes = static_cast<size_t>(wh) * sizeof(int16_t);
    WorkBuffers<int16_t> buffers;
    if (!place_work_buffers(area, workBytes, workData, pyramid_buffer_size(r.w, r.h), wh, r.pyramidSamples, &buffers))
        return -4;
    r.A = buffers.A;
    r.B = buffers.B;
    r.Z = buffers.Z;
    // L0 needs its own storage: level 0 of B is overwritten with details after the first round,
    // while direct coefficients of coarser levels still read the original log luminance.
    Scratch<int16_t> L0 = scratch_alloc<int16_t>(wh);
    Scratch<float> table = scratch_alloc<float>(256);
    Scratch<int32_t> histogram = scratch_alloc<int32_t>(kHistogramBins);
    Scratch<int64_t> cumulative = scratch_alloc<int64_t>(kHistogramBins);
    if (!L0 || !table || !histogram || !cumulative)
        return -4;
    r.L0 = L0.get();

    fill_floor_table(table.get());
    log_luminance_rows(desc, source, table.get(), r.B, r.threads);
    std::memcpy(L0.get(), r.B, aBytes);
    for (int k = 0; k <= r.top; ++k)
        reduce_level(L, k, r.wrap, r.threads, r.B);

    // Must run while all levels of B are still Gaussian, since the class positions come from
    // histograms of every detail level.
    choose_classes_fixed(r.top + 1, L, r.B, histogram.get(), cumulative.get(), &r.classes);
    r.classCount = record_classes(r.classes, words);
    float fraction = plan.base;
    report_progress(progress, fraction);

    // The count can be 0. A log range of 4000 gives 65535 / 4000 x 4351 = 71284 bins a class step,
    // more than the 65535 available, so no class fits and planes stays null.
    Scratch<int16_t> planes;
    if (r.classCount > 0 &&
        !(planes = scratch_alloc<int16_t>(static_cast<uint64_t>(r.classCount) * r.pyramidSamples)))
        return -4;
    r.planes = planes.get();
    // Builder 0 uses Z as its scratch pyramid and the others take theirs from the pool: 8 threads
    // and 4 classes make 4 builders and 3 pool pyramids. If the pool cannot be allocated the run
    // goes on with one builder.
    int builders = r.threads > 1 ? std::min(r.threads, r.classCount) : 1;
    Scratch<int16_t> pool;
    if (builders > 1 && !(pool = scratch_alloc<int16_t>(static_cast<uint64_t>(builders - 1) * r.pyramidSamples)))
        builders = 1; // one class after another instead

    for (int k = 0; k <= r.top; ++k) {
        lum16_pyramid_detail(L.width[k], L.height[k], L.width[k + 1], L.height[k + 1], r.wrap ? 1 : 0,
                             r.B + L.offset[k + 1], r.B + L.offset[k], r.A);
        // Classes are built once, before the first combination reads their planes. A holds the
        // plain level 0 details at this moment, which is what the detail scale measures; after
        // combining they would be gone.
        if (k == 0 && r.classCount > 0) {
            int32_t largest = -999999;
            for (uint64_t i = 0; i < wh; ++i)
                largest = std::max(largest, std::abs(int32_t{r.A[i]}));
            words[kDetailScaleWord] = static_cast<float>(largest);
            build_classes_in_batches(
                r.classCount, builders, r.threads,
                [&](int c, int slot, int own) {
                    // Builders running at the same time need different slots, as each overwrites
                    // its whole scratch pyramid.
                    int16_t* scratch = slot == 0 ? r.Z : pool.get() + static_cast<uint64_t>(slot - 1) * r.pyramidSamples;
                    build_class_pyramid_fixed(r, static_cast<int32_t>(r.classes.values[c]),
                                              r.planes + static_cast<uint64_t>(c) * r.pyramidSamples, scratch, own);
                },
                [&](int batches) {
                    fraction += plan.classSpan / static_cast<float>(batches);
                    report_progress(progress, fraction);
                });
        }
        combine_level_details_fixed(r, k, level_words(r.controls, k, r.top, words));
        // With lighting 0 and top = 4 each level adds 0.4 / 5 = 0.08. Once the classes have added
        // their 0.2 to the base of 0.05, the colour stage starts at 0.65.
        fraction += plan.levelSpan / static_cast<float>(r.top + 1);
        report_progress(progress, fraction);
        // Safe for the next round, which reads only levels k + 1 and k + 2 of B. Level top + 1 is
        // not replaced and remains the Gaussian base of the collapse.
        std::memcpy(r.B + L.offset[k], r.A, L.size(k) * sizeof(int16_t));
    }

    // Collapse with every sum held in 0 .. 32767.
    for (int k = r.top; k >= 0; --k) {
        int16_t* fine = r.B + L.offset[k];
        const int16_t* coarse = r.B + L.offset[k + 1];
        const int32_t fw = L.width[k];
        for (int32_t i = 0; i < L.height[k]; ++i)
            for (int32_t j = 0; j < fw; ++j) {
                int16_t& f = fine[static_cast<int64_t>(i) * fw + j];
                const int16_t e = lum_rows::expand_at<int16_t>(coarse, L.width[k + 1], L.height[k + 1], r.wrap, i, j);
                f = static_cast<int16_t>(std::clamp(int32_t{f} + e, 0, 32767));
            }
    }
    // Exponential and normalisation in place on level 0.
    int32_t lo = 32767, hi = 0;
    for (uint64_t i = 0; i < wh; ++i) {
        // After the collapse B lies in 0 .. 32767, so 0 becomes 1 and 32767 becomes 255: the
        // values are whole luminance steps.
        const double e = std::exp(static_cast<double>(r.B[i]) * kLogPerUnit);
        const int32_t v = static_cast<int32_t>(std::min(e, 32767.0));
        r.B[i] = static_cast<int16_t>(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    lo = std::max(lo, 0);
    const int32_t range = hi > lo ? hi - lo : 0;
    for (uint64_t i = 0; i < wh; ++i) {
        const int32_t d = r.B[i] - lo;
        // With lo = 5 and hi = 205 a value of 105 becomes 100 x 32767 / 200 = 16383. A uniform
        // image has range 0, which skips the division and gives 0 everywhere.
        r.B[i] = static_cast<int16_t>(std::min(range > 0 ? d * 32767 / range : d, 32767));
    }
    // Leaves the normalised luminance where a later reuse call looks for it. When the pyramid was
    // already placed in workData the values are there, and memcpy must not be given the same
    // region twice.
    if (workData != nullptr && r.B != workData)
        std::memcpy(workData, r.B, aBytes);
    return hand_back(contrast_optimizer_color_fixed(progress, words, source, r.B, output, fraction, desc, options));
}

} // namespace tv

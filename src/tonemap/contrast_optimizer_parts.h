// The pieces the float and the fixed-point Contrast Optimizer share: how the
// settings become the remapping band and slope of each level, the choice of
// the class values (and the measured dynamic range) from histograms of the
// Gaussian levels, and the window of level 0 that decides one detail
// coefficient directly. Private to the tonemap library.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "tonemap/lum_pyramid.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tv::contrast {

// Settings words of method code 3, by their names in the method schema.
consteval int named_word(std::string_view name) { return setting_slot(Method::ContrastOptimizer, name); }
inline constexpr int kStrengthWord = named_word("Strength");
inline constexpr int kToneCompressionWord = named_word("ToneCompression");
inline constexpr int kLightingWord = named_word("LightingEffect");
inline constexpr int kWhiteClipWord = named_word("WhiteClip");
inline constexpr int kBlackClipWord = named_word("BlackClip");
inline constexpr int kPanoramaWord = named_word("IsPano360");
// Words no file or slider sets: the engine's own tuning, and what the
// callers set for a run.
inline constexpr int kLevelBandWord = 5;
inline constexpr int kLevelSlopeWord = 7;
inline constexpr int kClassModeWord = 10;
inline constexpr int kDetailScaleWord = 11;
inline constexpr int kDynamicRangeWord = 18;
inline constexpr int kRunModeWord = 19;

inline constexpr int kMaxClasses = 8;
inline constexpr int kHistogramBins = 65536;

// Strength, ToneCompression and LightingEffect as the remapping uses them.
struct Controls {
    double beta = 0.55;   // edge slope: 0.9 - 0.007 Strength below 50, else 1.1 - 0.011 Strength
    double sigma0 = 0.92; // band half-width: 0.92 - 0.05 ToneCompression above 0, else 0.92 - 0.1 ToneCompression
    float lighting = 0.0f;
    int mode = 2;         // class mode: 4 for ToneCompression < 0, 2 below 2, else 0
};

// Not a number in a word counts as 0.
Controls read_controls(const float* settings);

// The scratch words of detail level k (of 0 .. top): f = k x (1/top) in
// single precision (0 for top 0), band term LightingEffect x f^5 x 0.015,
// slope term (2^(0.04 LightingEffect) - 1) x f^5.
struct LevelTerms {
    float band;
    float slope;
};
LevelTerms level_terms(const Controls& c, int k, int top);

// The terms of level k written into the scratch words 5 and 7 of `words`.
inline LevelTerms level_words(const Controls& c, int k, int top, float* words)
{
    const LevelTerms t = level_terms(c, k, top);
    words[kLevelBandWord] = t.band;
    words[kLevelSlopeWord] = t.slope;
    return t;
}

// Remapping around a value g: x inside [g - sigma, g + sigma] stays,
// x above becomes x m + (g + sigma)(1 - m), below x m + (g - sigma)(1 - m).
struct LevelRemap {
    double sigma; // sigma0 / (band + 1)
    double slope; // beta / (slope + 1) limited to 0..1 (a negative or undefined quotient gives 0)
};
LevelRemap level_remap(const Controls& c, const LevelTerms& t);

// The progress plan: base before the levels, and the spans of the class
// builds and of the levels.
struct ProgressPlan {
    float base;
    float classSpan;
    float levelSpan;
};
ProgressPlan progress_plan(bool classesWanted, float lighting, bool fixedPoint);

// The classes chosen from a Gaussian pyramid, and the dynamic range measured
// on its level 1.
struct Classes {
    int count = 0;
    float values[kMaxClasses] = {};
    bool rangeMeasured = false;
    float dynamicRange = 0.0f; // natural-log units, 2.5 .. 8.5
};

// histogram: kHistogramBins counters; cumulative: kHistogramBins sums
// (scratch of the caller). Float levels: the coverage search over 4 to 8
// classes of 0.46 + 0.092 x mode log units. Levels 0 .. detailLevels - 1 of
// `layout` are read. With bandHistograms (kHistogramBins counters for each
// of `threads` bands) the levels are measured and counted in bands over the
// threads: the same classes for any thread count.
void choose_classes(int detailLevels, const LumPyramidLayout& layout, int mode, const float* pyramid,
                    int32_t* histogram, int64_t* cumulative, Classes* out, int32_t* bandHistograms = nullptr,
                    int threads = 1);
// 16-bit levels (5913 units a log unit): four classes of 4351 units (0.7358
// log units), no coverage search; the range converted to log units.
void choose_classes_fixed(int detailLevels, const LumPyramidLayout& layout, const int16_t* pyramid,
                          int32_t* histogram, int64_t* cumulative, Classes* out);

// The two classes a Gaussian value g lies between: I the first class above
// g and J = I - 1, or both the first at v_0 and both the last from v_last
// up; K = (v_I - g)/(v_I - v_J), or 1 when the classes coincide. False (a
// direct coefficient) when g lies outside [v_0, v_last] or there are no
// classes. The coefficient is then (plane_I (1 - K) + plane_J K).
struct ClassBracket {
    int upper;
    int lower;
    float K;
};

inline bool class_bracket(const float* v, int count, float g, ClassBracket* out)
{
    if (count < 1 || !(g >= v[0] && g <= v[count - 1]))
        return false;
    int I = 0, J = 0;
    if (g == v[0]) {
        I = J = 0;
    } else if (g >= v[count - 1]) {
        I = J = count - 1;
    } else {
        I = 1;
        while (!(g < v[I]))
            ++I;
        J = I - 1;
    }
    const float spread = v[I] - v[J];
    *out = {I, J, spread > 0.0f ? (v[I] - g) / spread : 1.0f};
    return true;
}

// What the class choice writes back: the measured range in word 18 and, when
// no class could be placed, -1 in word 10. Returns the classes to build.
inline int record_classes(const Classes& c, float* words)
{
    if (c.rangeMeasured)
        words[kDynamicRangeWord] = c.dynamicRange;
    if (c.count < 1) {
        words[kClassModeWord] = -1.0f;
        return 0;
    }
    return c.count;
}

// The window of level 0 whose remapped pyramid decides coefficient (o, j) of
// level k directly: rows [r0, r1), columns either [first, first + width)
// clipped to the image or, in wrap mode when the window crosses one side
// border, width columns from `first` (negative or past the end) read modulo
// the image width.
struct Window {
    int32_t r0 = 0;
    int32_t rows = 0;
    int32_t first = 0; // first column (may be negative or past w in modulo mode)
    int32_t width = 0;
    bool modulo = false;
    bool wholeRow = false; // the window holds every column 0 .. w - 1 in order: its reductions may wrap
    int32_t rowIn = 0;     // the coefficient's position in the window at level 0
    int32_t colIn = 0;
};
Window coefficient_window(int k, int32_t o, int32_t j, int32_t w, int32_t h, bool wrap);

// The largest window any coefficient of level k can have.
inline int64_t max_window_rows(int k, int32_t h)
{
    const int64_t six = int64_t{6} << k;
    return six < h ? six : h;
}
inline int64_t max_window_cols(int k, int32_t w)
{
    const int64_t six = int64_t{6} << k;
    return six < w ? six : w;
}

// The shape of one run: image and pyramid sizes, wrap mode, threads (nbProc
// limited to 1..32, 1 with useTempFiles) and the remapping controls.
struct RunShape {
    int32_t w = 0, h = 0;
    uint64_t wh = 0;
    int top = 0;              // coarsest detail level
    LumPyramidLayout layout;  // levels 0 .. top + 1
    uint64_t pyramidSamples = 0; // N: contrast_optimizer_pyramid_size
    bool wrap = false;
    int threads = 1;
    Controls controls;
};
RunShape run_shape(const ImageDesc& desc, const optimParam& options, const float* words);

// A run's images, of float or 16-bit samples: L0 (the level-0 log luminance
// every remapping reads), A (the level being combined), the pyramid B, the
// scratch pyramid Z, the classes and their 16-bit planes (classCount x N).
template <class T>
struct RunImages : RunShape {
    const T* L0 = nullptr;
    T* A = nullptr;
    T* B = nullptr;
    T* Z = nullptr;
    Classes classes;
    int classCount = 0;
    int16_t* planes = nullptr;
};

// The work area lent in the output block, or null when none is lent or the
// block is not aligned for the samples.
unsigned char* lent_area(void* output, size_t workBytes, size_t offset, size_t alignment);

// The luminance image A (wh samples), the pyramid B and the scratch pyramid
// Z (n samples each) of a run, from what the caller lends or allocated:
// B is the work data when it holds the whole pyramid (n <= workDataSize);
// the work area (workBytes at `area`, null for none) is laid out
// [A][B][Z], or [A][Z] when B is the work data, and a slot is used only when
// the area reaches its end (none when A does not fit).
template <class T>
struct WorkBuffers {
    T* A = nullptr;
    T* B = nullptr;
    T* Z = nullptr;
    Scratch<T> ownA, ownB, ownZ;
};

template <class T>
T* lent_slot(unsigned char* area, size_t areaBytes, size_t at, uint64_t count)
{
    if (area == nullptr || count > (SIZE_MAX - at) / sizeof(T))
        return nullptr;
    const size_t end = at + static_cast<size_t>(count) * sizeof(T);
    return end <= areaBytes ? reinterpret_cast<T*>(area + at) : nullptr;
}

// False when an allocation fails.
template <class T>
bool place_work_buffers(unsigned char* area, size_t workBytes, T* workData, uint64_t workDataSize, uint64_t wh,
                        uint64_t n, WorkBuffers<T>* out)
{
    const size_t aBytes = static_cast<size_t>(wh) * sizeof(T);
    const bool aLent = area != nullptr && workBytes >= aBytes;
    const bool bFromData = workData != nullptr && n <= workDataSize;
    if (aLent)
        out->A = reinterpret_cast<T*>(area);
    out->B = bFromData ? workData : (aLent ? lent_slot<T>(area, workBytes, aBytes, n) : nullptr);
    if (aLent)
        out->Z = lent_slot<T>(area, workBytes, bFromData ? aBytes : aBytes + static_cast<size_t>(n) * sizeof(T), n);
    if (out->A == nullptr && !(out->ownA = large_block<T>(wh, false)))
        return false;
    if (out->B == nullptr && !(out->ownB = large_block<T>(n, false)))
        return false;
    if (out->Z == nullptr && !(out->ownZ = large_block<T>(n, false)))
        return false;
    if (out->A == nullptr)
        out->A = out->ownA.get();
    if (out->B == nullptr)
        out->B = out->ownB.get();
    if (out->Z == nullptr)
        out->Z = out->ownZ.get();
    return true;
}

// The work area of samples of `sampleBytes` bytes: it starts behind
// max(wh x sampleBytes, wh x spp x bpsOut / 8) bytes of the output block,
// rounded up to a whole sample, and holds A (wh samples), B and Z
// (pyramidSamples each).
size_t work_area_offset(const ImageDesc& desc, size_t sampleBytes);
int work_area_size(const ImageDesc& desc, size_t sampleBytes, uint64_t pyramidSamples, size_t* bytes);

// Threads a class build may use for its own passes: what its batch leaves
// when fewer classes than threads were left, else none beyond its own.
inline int build_threads(int threads, int inBatch, int left)
{
    return left < threads ? std::max(1, threads - inBatch) : 1;
}

// Builds `count` classes in batches of `builders` threads (one a class):
// build(class, slot in its batch, threads for its own passes), then
// afterBatch(number of batches) once a batch is joined. With builders 1 the
// classes are built one after another with all the threads.
template <class Build, class AfterBatch>
void build_classes_in_batches(int count, int builders, int threads, const Build& build, const AfterBatch& afterBatch)
{
    builders = std::max(builders, 1);
    const int batches = (count + builders - 1) / builders;
    int first = 0;
    for (int left = count; left > 0;) {
        const int inBatch = std::min(builders, left);
        const int own = builders > 1 ? build_threads(threads, inBatch, left) : threads;
        parallel_for_bands(inBatch, inBatch, [&](int32_t a, int32_t b) {
            for (int32_t slot = a; slot < b; ++slot)
                build(first + slot, slot, own);
        });
        first += inBatch;
        left -= inBatch;
        afterBatch(batches);
    }
}

} // namespace tv::contrast

// Recording stand-ins for the engines the tone-mapping fronts call (the four
// methods and the fusion slots), for tests of the fronts' call protocol:
// what each engine was handed, and a recognisable fill of what it writes.
// One process-wide log; tests run one at a time.
#pragma once

#include "tonemap/method_engines.h"
#include "tonemap/tonemap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fake {

using namespace tv;

// What one engine call was handed.
struct Seen {
    // Number of the engine that was called: 1 to 4 for the methods, 10 or 15 for exposure fusion,
    // 11 to 14 for the other fusion slots.
    int method = 0;
    MethodParams settings{}; // the first block on entry
    ImageDesc desc{};
    optimParam options{};
    // Stays -1 unless the Contrast Optimizer fake ran, since no other fake sets it.
    int reuse = -1;
    bool progress = false;
    // Pointers are kept for comparing addresses; nothing here owns the buffers, so they may be
    // gone by the time a test reads the log.
    const void* input = nullptr;
    const void* work = nullptr; // kept buffer, work data, or the Details Enhancer's work block
    // Both stay -1 when no table was handed over or the mode is 0.
    float linear0 = -1.0f;      // linearisation table entries 0 and last (8-bit and 16-bit sources)
    float linearTop = -1.0f;
    HdrStats stats{};
    uint64_t workBytes = 0;
    int32_t wrap = -1;
    int32_t weightBits = 0;
    int32_t pyramidBits = 0;
    int32_t photos = 0;
    const int32_t* indexFixedExpo = nullptr;
    std::vector<uint8_t> blockHead; // Details Enhancer: its work block's first 16 bytes as handed over
    std::vector<uint8_t> blockKept; // Details Enhancer: 16 bytes at floatOffset as handed over
};

// Calls are kept in the order they were made, failed ones included, because each fake records
// before it looks at the result.
struct Log {
    std::vector<Seen> calls;
    int32_t result = 1; // what every fake returns
};

inline Log& log()
{
    // Being a static of an inline function, this is one object for the whole test program. Nothing
    // locks it.
    static Log l;
    return l;
}

// Call it before each scenario: both the calls and the chosen result outlive a test otherwise. A
// result of 0 or less makes the fakes record the call but write no output.
inline void reset(int32_t result = 1)
{
    log().calls.clear();
    log().result = result;
}

// The byte each fake fills its output with.
inline uint8_t fill_of(int method)
{
    // Method 1 gives 0xC1 and method 14 gives 0xCE, so the first output byte tells which engine
    // wrote the image.
    return static_cast<uint8_t>(0xC0 + method);
}
// The byte the Details Enhancer fake leaves as its kept solution.
inline constexpr uint8_t kKeptFill = 0x2E;
// What the Contrast Optimizer fake measures as the dynamic range.
inline constexpr float kMeasuredRange = 4.5f;

inline size_t image_bytes(const ImageDesc& d)
{
    // rowOut counts samples, not bytes: 2 rows of 12 samples take 24 bytes at 8 bits and 48 at 16
    // bits.
    return static_cast<size_t>(d.jMax) * static_cast<size_t>(d.rowOut) * static_cast<size_t>(d.bpsOut / 8);
}

// Copies the whole settings block, so settings must point to a full one. The returned reference
// lets a fake add its own fields; it holds only until the next call is recorded or the log is
// reset.
inline Seen& record(int method, const float* settings, ImageDesc d, optimParam o)
{
    Seen s;
    s.method = method;
    std::memcpy(s.settings.slot, settings, sizeof s.settings.slot);
    s.desc = d;
    s.options = o;
    log().calls.push_back(s);
    return log().calls.back();
}

inline int32_t details_enhancer(int32_t mode, const MethodParams* params, const uint8_t*, HdrStats* stats,
                                const float*, const float* linear, ImageDesc d, optimParam o,
                                progress_callback progress, const unsigned char* input, unsigned char* work)
{
    Seen& s = record(1, params->slot, d, o);
    s.progress = progress != nullptr;
    s.input = input;
    s.work = work;
    // Copied here because word 0 is overwritten at the end; the log keeps what the caller passed
    // in.
    s.stats = *stats;
    if (linear != nullptr && mode != 0) {
        s.linear0 = linear[0];
        // The last entry depends on the source: mode 1 has a table of 65536 entries, other nonzero
        // modes one of 256.
        s.linearTop = linear[mode == 1 ? 65535 : 255];
    }
    // The kept solution's place comes from the same size function the callers use, so both agree
    // on where it starts.
    int64_t offsets[2] = {0, 0};
    tv::details_enhancer_work_size(mode, params, offsets, nullptr, d);
    // Both snapshots must come before the fills below, which would overwrite what the caller left
    // in the block.
    s.blockHead.assign(work, work + 16);
    s.blockKept.assign(work + offsets[0], work + offsets[0] + 16);
    if (log().result <= 0)
        return log().result;
    std::memset(work, fill_of(1), image_bytes(d));
    // The kept solution is one 4-byte float per pixel, and it is left only when the settings ask
    // to keep it; otherwise the bytes at the offset stay as they were.
    if (params->slot[method_words::kRunModeWord] == method_words::kRunKeep)
        std::memset(work + offsets[0], kKeptFill, 4 * static_cast<size_t>(d.iMax) * static_cast<size_t>(d.jMax));
    // A recognisable value, so a test can see whether the engine's statistics reach the caller.
    stats->word[0] = 11.0f;
    return log().result;
}

inline int32_t tone_compressor(const float* settings, const uint8_t*, const HdrStats* stats, const float*,
                               const void* source, void* output, ImageDesc d, optimParam o)
{
    Seen& s = record(2, settings, d, o);
    s.input = source;
    s.stats = *stats;
    if (log().result > 0)
        std::memset(output, fill_of(2), image_bytes(d));
    return log().result;
}

inline int contrast_optimizer(progress_callback progress, float* settings, const uint8_t*, int reuse,
                              float* workData, const void* source, ImageDesc d, optimParam o, size_t workBytes,
                              void* output)
{
    Seen& s = record(3, settings, d, o);
    s.progress = progress != nullptr;
    s.reuse = reuse;
    s.work = workData;
    s.input = source;
    s.workBytes = workBytes;
    if (log().result <= 0)
        return log().result;
    std::memset(output, fill_of(3), image_bytes(d));
    // Measures when told not to reuse or when there is no buffer to reuse from. With reuse set and
    // a buffer given, settings and buffer stay untouched. The log holds the white level from
    // before this write.
    if (reuse == 0 || workData == nullptr) {
        settings[method_words::kWhiteLevelWord] = kMeasuredRange;
        if (workData != nullptr && settings[method_words::kRunModeWord] == method_words::kRunKeep)
            std::fill(workData, workData + static_cast<size_t>(d.iMax) * static_cast<size_t>(d.jMax), 3.0f);
    }
    // Only a successful call gets here, so a failing one reports no progress.
    if (progress != nullptr) {
        tv::report_progress(progress, 0.5f);
        tv::report_progress(progress, 1.0f);
    }
    return log().result;
}

inline int32_t tone_zuzuzeve(int32_t, float* settings, const uint8_t*, uint8_t* kept, const void* source,
                             void* output, ImageDesc d, optimParam o)
{
    Seen& s = record(4, settings, d, o);
    s.work = kept;
    s.input = source;
    if (log().result > 0)
        std::memset(output, fill_of(4), image_bytes(d));
    return log().result;
}

inline int32_t exposure_fusion(progress_callback, MethodParams* settings, const uint8_t*, int32_t n,
                               int32_t weightBits, int32_t pyramidBits, double, optimParam o, ImageDesc d,
                               int32_t wrap, int64_t, unsigned char* kept, unsigned char* photos,
                               const int32_t* indexFixedExpo, const unsigned char*, uint64_t, unsigned char* output)
{
    // Two slots share this function, so the interior word of the settings decides which number is
    // logged.
    Seen& s = record(settings->slot[method_words::kInteriorWord] == 1.0f ? 15 : 10, settings->slot, d, o);
    s.photos = n;
    s.weightBits = weightBits;
    s.pyramidBits = pyramidBits;
    s.wrap = wrap;
    s.work = kept;
    s.input = photos;
    s.indexFixedExpo = indexFixedExpo;
    // The engine may rewrite any word of the block.
    std::fill(settings->slot, settings->slot + kMethodParamSlots, 99.0f);
    // The settings are overwritten even when the call fails. The fill is that of 10 for the
    // interior variant too, so only the logged method tells the two apart.
    if (log().result > 0)
        std::memset(output, fill_of(10), image_bytes(d));
    return log().result;
}

inline int32_t combi_intensive(int32_t, const MethodParams* settings, const uint8_t*, int32_t n, uint8_t* work,
                               uint64_t workBytes, const void* photos, ImageDesc d, void* output)
{
    Seen& s = record(11, settings->slot, d, optimParam{});
    s.photos = n;
    s.work = work;
    s.workBytes = workBytes;
    s.input = photos;
    if (log().result > 0)
        std::memset(output, fill_of(11), image_bytes(d));
    return log().result;
}

inline int32_t mean_photos(int32_t n, int32_t w, int32_t h, int32_t rowOut, int32_t, int32_t bitsIn, int32_t bitsOut,
                           int32_t spp, uint8_t* planes, const void* photos, void* output)
{
    // This engine takes loose numbers instead of a descriptor, so one is rebuilt for the log and
    // for the output size. The input row length is not handed over and keeps its default.
    ImageDesc d{};
    d.iMax = w;
    d.jMax = h;
    d.spp = spp;
    d.bpsIn = bitsIn;
    d.bpsOut = bitsOut;
    d.rowOut = rowOut;
    // There are no settings either, but record() copies a full block, so it gets one of zeros.
    const float zeros[kMethodParamSlots] = {};
    Seen& s = record(12, zeros, d, optimParam{});
    s.photos = n;
    s.work = planes;
    s.input = photos;
    if (log().result > 0)
        std::memset(output, fill_of(12), image_bytes(d));
    return log().result;
}

// The slot's signature carries no method number, so each slot gets its own instantiation with the
// number built in.
template <int Method>
int32_t simple_blend(int32_t, const MethodParams* settings, const uint8_t*, int32_t n, const void* photos,
                     void* output, ImageDesc d)
{
    Seen& s = record(Method, settings->slot, d, optimParam{});
    s.photos = n;
    s.input = photos;
    if (log().result > 0)
        std::memset(output, fill_of(Method), image_bytes(d));
    return log().result;
}

// Every slot filled, the fusion ones included.
inline const MethodEngines& engines()
{
    // Built on the first call and shared afterwards; callers get a reference that stays valid for
    // the rest of the run.
    static const MethodEngines e = [] {
        MethodEngines t;
        t.detailsEnhancer = &details_enhancer;
        t.toneCompressor = &tone_compressor;
        t.contrastOptimizer = &contrast_optimizer;
        t.toneZuzuzeve = &tone_zuzuzeve;
        t.fusion.exposureFusion = &exposure_fusion;
        t.fusion.interiorFusion = &exposure_fusion;
        t.fusion.combiIntensive = &combi_intensive;
        t.fusion.meanPhotosWithAlpha = &mean_photos;
        t.fusion.fuseTwoPhotos = &simple_blend<13>;
        t.fusion.averagePhotos = &simple_blend<14>;
        return t;
    }();
    return e;
}

} // namespace fake

/*
 * Renders an image with one tone-mapping engine and then runs the shared colour pass over the
 * engine's output in place. The public entry points differ only in which renderer they hand to one
 * common template: the plain engine, one passed in by the caller, or a session that keeps stages
 * between calls. Large images go through the renderer twice, first on a reduced copy to measure
 * levels and then at full size, both times with the same settings block. An 8-bit result can be
 * kept as it stood before the colour pass, so that a later call redoes only the colour. The
 * remaining functions are small helpers for scaled powers, reading and clearing records.
 */
#include "tonemap/tone_zuzuzeve.h"

#include "tonemap/method_engines.h"

#include "colorstage/colorstage.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tv {

namespace {

using namespace method_words;

// Long sides up to this render in one pass; above it the levels are
// measured on a copy whose long side is kStatisticsSide.
constexpr int32_t kOnePassLongSide = 2048;
constexpr int32_t kStatisticsSide = 1024;
// The resampler writes its last row and column as copies of the ones
// before them, so it needs two of each.
constexpr int32_t kResampleMinSide = 2;

// The integer part of v, plus 1 when the fraction is above 0.5, held inside
// the int range (a preset's exponent can make v anything).
int32_t round_scaled(double v)
{
    // Only NaN differs from itself. It would slip past both limit tests below, and casting it to
    // an integer is undefined.
    if (!(v == v))
        return 0;
    const double whole = std::floor(v);
    const double r = v - whole > 0.5 ? whole + 1.0 : whole;
    // Compared as doubles before the cast, because casting an out-of-range double is undefined; an
    // infinite v also ends at a limit here.
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// Bytes of the whole output, row padding included: 1500 x 1000 with a rowOut of 4500 takes
// 4,500,000 bytes at 8 bits and twice that at 16. A kept result must be this long.
size_t output_bytes(const ImageDesc& d)
{
    return static_cast<size_t>(d.jMax) * static_cast<size_t>(d.rowOut) * static_cast<size_t>(d.bpsOut / 8);
}

} // namespace

// Scales the long side to 1024 and the short side in proportion, cutting off the fraction: 6000 x
// 4000 gives 1024 x 682. A very narrow image is held at two pixels, so 5000 x 4 gives 1024 x 2 and
// not 1024 x 0. The longer side must be above 0, as it is the divisor.
void zuzuzeve_statistics_size(int32_t width, int32_t height, int32_t* reducedWidth, int32_t* reducedHeight)
{
    const int32_t longSide = std::max(width, height);
    const int32_t shortSide = std::min(width, height);
    const auto reduced = static_cast<int32_t>(static_cast<float>(shortSide) * static_cast<float>(kStatisticsSide) /
                                              static_cast<float>(longSide));
    const int32_t shortReduced = std::max(kResampleMinSide, reduced);
    *reducedWidth = width > height ? kStatisticsSide : shortReduced;
    *reducedHeight = width > height ? shortReduced : kStatisticsSide;
}

namespace {

// tone_zuzuzeve's body; render(colourSpace, settings, in, out, desc,
// options) renders one pass.
template <class Render>
int32_t tone_zuzuzeve_with(const Render& renderer, int32_t colourSpace, float* settings, const uint8_t* regionMap,
                           uint8_t* keptResult, const void* source, void* output, ImageDesc desc,
                           optimParam options)
{
    // The product is taken in 64 bits so that a huge width cannot overflow and pass the row check.
    if (settings == nullptr || source == nullptr || output == nullptr || desc.iMax < 1 || desc.jMax < 1 ||
        desc.spp < 1 || int64_t{desc.rowOut} < int64_t{desc.iMax} * desc.spp)
        return -1;
    if ((desc.bpsIn != 8 && desc.bpsIn != 16 && desc.bpsIn != 32) || (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;
    // The input row length is checked only for 8-bit and 16-bit samples; 32-bit input is counted
    // below as four bytes a pixel, whatever spp says.
    if (desc.bpsIn != 32 && int64_t{desc.rowIn} < int64_t{desc.iMax} * desc.spp)
        return -1;
    options.nbProc = clamp_engine_threads(options.nbProc);
    const auto* in = static_cast<const unsigned char*>(source);
    auto* out = static_cast<unsigned char*>(output);
    const bool eightBit = desc.bpsOut == 8;

    // Without a kept buffer, or with 16-bit output, a reuse request falls through to a full
    // render.
    const bool reuse = keptResult != nullptr && eightBit && settings[kRunModeWord] == kRunReuse;
    if (reuse) {
        std::memcpy(out, keptResult, output_bytes(desc));
    } else {
        const int32_t longSide = std::max(desc.iMax, desc.jMax);
        const bool large = longSide > kOnePassLongSide;
        const int32_t passMode = options.passMode;
        // Mode 9 asks for the measurement alone, at any size. Mode 0 measures first only above
        // 2048 and then renders; other modes go straight to the full render.
        if (passMode == 9 || (passMode == 0 && large)) {
            ImageDesc reduced = desc;
            Scratch<unsigned char> copy;
            const unsigned char* measured = in;
            if (large) {
                zuzuzeve_statistics_size(desc.iMax, desc.jMax, &reduced.iMax, &reduced.jMax);
                reduced.rowIn = reduced.rowOut = reduced.iMax * desc.spp;
                const size_t pixels = static_cast<size_t>(reduced.iMax) * static_cast<size_t>(reduced.jMax);
                // Zero-filled: samples the resampler does not carry (beyond
                // three a pixel) must not be whatever the allocator left.
                copy = scratch_alloc_zeroed<unsigned char>(desc.bpsIn == 32 ? pixels * 4
                                                                              : pixels * static_cast<size_t>(desc.spp) *
                                                                                    static_cast<size_t>(desc.bpsIn / 8));
                if (!copy)
                    return -4;
                const int32_t r = resample_area(desc.iMax, desc.jMax, desc.rowIn, reduced.iMax, reduced.jMax,
                                                reduced.rowIn, desc.spp, desc.bpsIn, in, copy.get());
                // A resampler result of 0 becomes -2, so that no failure reaches the caller as 0.
                if (r < 1)
                    return r < 0 ? r : -2;
                measured = copy.get();
            }
            // The copy shows the photo the image shows (the image itself when
            // no photo is named): its grid widens as the full render's does,
            // so the levels are measured on the base layer that is rendered.
            optimParam statistics = options;
            statistics.passMode = 9;
            statistics.photo = photo_size_of(desc, options);
            const int32_t r = renderer(colourSpace, settings, measured, out, reduced, statistics);
            if (r < 1)
                return r < 0 ? r : -1;
            // A measurement-only call ends here with 9, before the colour pass, since no full
            // image has been rendered.
            if (passMode == 9)
                return 9;
            // The levels are measured now, so the full-size render runs as the second pass. The
            // options are a copy, so the caller's pass mode stays as it was.
            options.passMode = 1;
        }
        const int32_t r = renderer(colourSpace, settings, in, out, desc, options);
        if (r < 1)
            return r < 0 ? r : -1;
        // Stored before the colour pass, which works in place on the output; storing it afterwards
        // would apply the colour twice on reuse.
        if (keptResult != nullptr && eightBit && settings[kRunModeWord] == kRunKeep)
            std::memcpy(keptResult, out, output_bytes(desc));
    }
    // Runs for fresh and reused results alike. Success is always reported as 1, whatever
    // non-negative code the pass gives.
    const int32_t c = final_color_pass(options.nbProc, 0, 4, settings, regionMap, out, desc);
    return c < 0 ? c : 1;
}

} // namespace

int32_t tone_zuzuzeve_using(zuzuzeve_renderer_fn renderer, int32_t colourSpace, float* settings,
                            const uint8_t* regionMap, uint8_t* keptResult, const void* source, void* output,
                            ImageDesc desc, optimParam options)
{
    return tone_zuzuzeve_with(renderer, colourSpace, settings, regionMap, keptResult, source, output, desc,
                              options);
}

int32_t tone_zuzuzeve_in_session(ZuzuzeveSession* session, bool sameInput, int32_t colourSpace, float* settings,
                                 const uint8_t* regionMap, const void* source, void* output, ImageDesc desc,
                                 optimParam options)
{
    // The session serves only calls that run the renderer exactly once, so it never sees a reduced
    // copy in between. A long side of 2048 still uses it; 2049 does not.
    const bool single = std::max(desc.iMax, desc.jMax) <= kOnePassLongSide && options.passMode == 0;
    if (session == nullptr || !single)
        return tone_zuzuzeve(colourSpace, settings, regionMap, nullptr, source, output, desc, options);
    return tone_zuzuzeve_with(
        [&](int32_t space, float* words, const unsigned char* in, unsigned char* out, ImageDesc d, optimParam o) {
            return session->render(space, words, in, out, d, o, sameInput);
        },
        colourSpace, settings, regionMap, nullptr, source, output, desc, options);
}

int32_t tone_zuzuzeve(int32_t colourSpace, float* settings, const uint8_t* regionMap, uint8_t* keptResult,
                      const void* source, void* output, ImageDesc desc, optimParam options)
{
    return tone_zuzuzeve_using(&cpp_tm_zuzuzeve, colourSpace, settings, regionMap, keptResult, source, output,
                               desc, options);
}

// Computes (a / 100)^p x 200000, rounded: a = 50 with p = 2 gives 50000. A negative a with a
// fractional p yields NaN and so 0; a = 0 with a negative p ends at the largest int.
int32_t scaled_power_int(int32_t a, double p)
{
    return round_scaled(std::pow(static_cast<double>(a) * 0.01, p) * 200000.0);
}

// Computes (a / 10)^p x 100, rounded: a = 5 with p = 2 gives 25.
int32_t scaled_power_float(float a, double p)
{
    return round_scaled(std::pow(static_cast<double>(a) * 0.1, p) * 100.0);
}

int32_t read_rgbe_with_size(const char* path, const int32_t size[2], unsigned char* output)
{
    if (size == nullptr)
        return -1;
    return zq_io_read_rgbe(size[0], size[1], path, output);
}

// Clears words 0 to 8 and 31 to 35 and leaves 9 to 30 untouched, so the record must hold at least
// 36 words.
void clear_record_words(int32_t* record)
{
    if (record == nullptr)
        return;
    std::fill(record, record + 9, 0);
    std::fill(record + 31, record + 36, 0);
}

// Reads eight bytes, highest first: six zero bytes, then 01 and 02, give 258. An early end gives
// -1, with the bytes read so far already consumed from the stream.
int64_t read_be64(std::FILE* stream)
{
    if (stream == nullptr)
        return -1;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const int c = std::fgetc(stream);
        if (c == EOF)
            return -1;
        // Shifting an unsigned value keeps this well defined when the top bit is set.
        v = (v << 8) | static_cast<uint64_t>(c);
    }
    return static_cast<int64_t>(v);
}

} // namespace tv

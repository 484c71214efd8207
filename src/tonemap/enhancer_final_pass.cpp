/*
 * Blends a solved, compressed luminance with the source colours and writes the 8- or 16-bit image.
 * calc_tm3 checks its arguments, fills one Tm3Run for the call and one Tm3Block per settings
 * block, stretches the solution in place unless it is a kept one, and then renders rows, in chunks
 * on a thread team or band by band on the calling thread. For each pixel, source_pixel fetches
 * colour and log luminance, shade computes the result, a second shade may be mixed in from the
 * region map, and store writes it. Run and blocks must be complete before rendering starts,
 * because the workers read them without locks. The upsampling and ramp functions at the end keep
 * no state.
 */
#include "tonemap/enhancer_final_pass.h"
#include "tonemap/enhancer_pixel.h"
#include "tonemap/poisson_files.h"
#include "tonemap/poisson_team.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace tv {

namespace {

using namespace enhancer;

constexpr int32_t kHistogramBins = 65536;
constexpr int32_t kMethodCode = 1;
constexpr int32_t kPlanarLayout = 3;
constexpr int32_t kHuePoints = 8;
constexpr int32_t kRegionNone = 255;
// Solution values above this are clipped before the range step.
constexpr float kSolutionCeiling = 5.0f;

// The settings that can differ between regions. hue and lightness point into the table memory
// calc_tm3 holds for the call, and they are used only when built is true.
struct Tm3Block {
    float brightExp = 1.0f;
    float satBase = 0.5f;
    bool whiteBalance = false;
    float kx = 1.0f, kz = 1.0f;
    bool built = false;  // hue tables
    int curve = 0;       // 1: a lightness curve
    const float* hue = nullptr;
    const float* lightness = nullptr;
};

// What the rows of one call share. It owns none of its pointers, so the buffers, the open file and
// the block array must outlive the rendering.
struct Tm3Run {
    int32_t mode = 0;
    int32_t w = 0, h = 0, spp = 3;
    size_t rowIn = 0;  // samples (floats for mode 10)
    int32_t bits = 8;
    float outMax = 255.0f;
    ChannelPositions in{}; // the output's channels sit where the source's do
    const float* exponentTable = nullptr;
    const float* linearTable = nullptr;
    const unsigned char* source = nullptr;
    std::FILE* sourceRows = nullptr; // out of core
    unsigned char* rowBuffer = nullptr;
    const float* solution = nullptr;
    RgbDestination destination{};
    const uint8_t* regionMap = nullptr;
    // Half-open column range. Columns outside it are not written, so a partial re-render keeps
    // what output already holds there.
    int32_t firstColumn = 0, endColumn = 0;

    // Per-run constants (block 0).
    float curveExp = 0.45f;
    // Factor on the HSL saturation of the source copy that smoothing mixes in. Exactly 1 skips the
    // conversion to HSL and back.
    float boost = 1.0f;
    // Share of the global logarithmic curve in the luminance mix; the solution gets the rest.
    float globalWeight = 0.0f;
    float gm = 1.0f;
    float curveScale = 1.0f;
    float invMax = 1.0f;
    // Log luminances that bound the shadow clip: it begins below blackLog and has full weight
    // below lowLog.
    float blackLog = 0.0f, lowLog = 0.0f;
    float hiSat = 0.0f, loSat = 0.0f;
    float smoothK = 1.0f, smoothExp = 0.45f;
    float st3 = 0.0f, st4 = 0.0f, st5 = 0.0f;
    float highlightsSmoothing = 0.0f, shadowsSmoothing = 0.0f;
    bool globalCurve = false, shadowClip = false, satHighlights = false, satShadows = false, smoothing = false;
    const Tm3Block* blocks = nullptr;
    int chain = 0;
};

// Turns the brightness setting into an exponent on the compressed luminance, where an exponent
// below 1 brightens values between 0 and 1. -10 gives exp(0.693) = 2.0, 0 gives 1 and 10 gives
// exp(-1.04) = 0.354. A setting whose exponent leaves 0.34 .. 2.01, or one that is not a number,
// counts as neutral.
float brightness_exponent(float b)
{
    const double e = b < 0.0f ? std::exp(-0.06931471805599453 * static_cast<double>(b))
                              : std::exp(-0.1039720770839918 * static_cast<double>(b));
    return e > 0.34 && e < 2.01 ? static_cast<float>(e) : 1.0f;
}

// kx and kz matter only when whiteBalance ends up true, which takes both a set temperature word
// and success from the factor function.
void white_point(const float* block, Tm3Block* b)
{
    const float t = block[kColourTemperatureWord];
    b->whiteBalance = colour_word_set(t) && white_balance_factors(t, &b->kx, &b->kz);
}

// Derives the constants of the run from block 0 and the image statistics, together with block 0's
// own entry. r's members must not be rendered with before this has run, as their defaults describe
// no image.
void run_constants(const float* w, const HdrStats& st, int32_t mode, Tm3Run* r, Tm3Block* first)
{
    const double S = w[kSaturationWord];
    const double s = std::max(static_cast<double>(w[kStrengthWord]), 1.0);
    // Up to 10 the setting spans -10 .. 10 and maps to 0 .. 1, so 0 gives 0.5. Above 10 it is read
    // as hundredths, so 60 gives 0.6.
    const double satBase = S <= 10.0 ? 0.05 * S + 0.5 : 0.01 * S;
    first->satBase = static_cast<float>(satBase);
    r->curveExp = static_cast<float>(S <= 50.0 ? 0.45 : 0.35 + 0.011 * (S - 50.0));
    r->boost = S > 0.0 || S < -2.0 ? static_cast<float>(1.0 + 0.1 * setting_as_int(static_cast<float>(S))) : 1.0f;
    double gw = 0.0;
    // A stronger effect leaves less of the global curve. For 8- and 16-bit sources the two lines
    // meet near strength 40 at 0.456, and strength 100 leaves about 0.15. For RGBE and float
    // sources strength 1 gives 0.891 and strength 100 about 0.
    if (mode == kEnhancerRgb16 || mode == kEnhancerRgb8)
        gw = s > 40.0 ? 0.65994 - 0.0051 * s : 0.76 - 0.0076 * s;
    else if (mode == kEnhancerRgbe || mode == kEnhancerFloat)
        gw = 0.9 - 0.009 * s;
    r->globalWeight = static_cast<float>(gw);
    first->brightExp = brightness_exponent(w[kBrightnessWord]) * (mode == kEnhancerFloat ? 2.2f : 1.0f);
    white_point(w, first);

    const float st0 = st.word[kEnhancerGeoMean];
    const float st1 = st.word[kEnhancerMaxOverMean];
    r->gm = st0 > 0.0f ? st0 : 1.0f;
    // With curveScale = ln 10 / ln(max + 1), the global curve in shade reaches exactly 1 at the
    // brightest luminance. Without a positive maximum the neutral defaults stay, which avoids
    // dividing by zero.
    if (st1 > 0.0f) {
        r->curveScale = static_cast<float>(std::log(10.0) / std::log(static_cast<double>(st1) + 1.0));
        r->invMax = 1.0f / st1;
    }
    r->st3 = st.word[kEnhancerLogBalance];
    r->st4 = st.word[kEnhancerLogBalanceLow];
    r->st5 = st.word[kEnhancerLogBalanceHigh];
    const float logMin = std::log(st.word[kEnhancerMinLuminance]);
    const float logMax = std::log(st0 * st1);
    const float clip = w[kShadowsClippingWord];
    // The clip setting moves the black point by percent from the darkest luminance toward the
    // balance point st3. With logMin = -8, st3 = 0, logMax = 5 and clip = 10, blackLog is -7.2.
    // lowLog is then -7.2 + 0.4 * (0 - 5) = -9.2, below blackLog as long as st3 is below logMax.
    r->blackLog = logMin + 0.01f * clip * (r->st3 - logMin);
    r->lowLog = r->blackLog + 0.4f * (r->st3 - logMax);
    const double hi = w[kSaturationHighlightsWord];
    const double lo = w[kSaturationShadowsWord];
    // Scaled so that a setting of 10 lifts block 0's saturation exactly to 1 and -10 lowers it
    // exactly to 0. With satBase = 0.6, hi = 5 gives 0.5 * 0.4 = +0.2 and hi = -5 gives -0.3.
    r->hiSat = static_cast<float>(hi > 0.0 ? 0.1 * hi * (1.0 - satBase) : 0.1 * hi * satBase);
    r->loSat = static_cast<float>(lo > 0.0 ? 0.1 * lo * (1.0 - satBase) : 0.1 * lo * satBase);
    r->highlightsSmoothing = w[kHighlightsSmoothingWord];
    r->shadowsSmoothing = w[kShadowsSmoothingWord];
    if (r->highlightsSmoothing > 0.0f) {
        const double wc = w[kWhiteClipWord];
        // Places the white level just under 1: a white clip of 2 gives 0.97999. A value outside 0
        // .. 10 falls back to the factor that a clip of 0.25 would give. Dividing by exp(log
        // white) makes smoothK a scale on linear source values.
        const double q = wc > 10.0 || wc < 0.0 ? 0.99748998880386353 : 1.0 - 0.01 * (wc + 0.001);
        r->smoothK = static_cast<float>(q * std::exp(-static_cast<double>(st.word[kEnhancerLogWhite])));
    }
    r->smoothExp = mode == kEnhancerFloat ? 1.0f : 0.45f;
    r->globalCurve = clip > 0.0f || r->globalWeight > 0.0f;
    r->shadowClip = clip > 0.0f;
    r->satHighlights = colour_word_set(w[kSaturationHighlightsWord]);
    r->satShadows = colour_word_set(w[kSaturationShadowsWord]);
    r->smoothing = r->highlightsSmoothing > 0.0f || r->shadowsSmoothing > 0.0f;
}

// Steps 3 to 10 for one block. c: the source channels; y their luminance;
// x the log luminance; L the normalised solution; light: 2^(E - 136) for an
// RGBE pixel, else 1.
void shade(const Tm3Run& r, const Tm3Block& b, const float c[3], float y, float x, float L, float light, float out[3])
{
    // v carries the compressed luminance through the next steps: the mix with the global curve,
    // then the shadow clip, then the brightness exponent.
    float v = L;
    if (r.globalCurve) {
        // Luminance relative to the geometric mean. At the image's maximum both the scaled
        // logarithm and the divisor ln(2 + 8) equal ln 10, so d is 1; at yn = 0 it is 0.
        const float yn = y * light / r.gm;
        const float d = std::pow(std::log(yn + 1.0f) * r.curveScale /
                                     std::log(2.0f + 8.0f * std::pow(yn * r.invMax, 0.23f)),
                                 r.curveExp);
        v = r.globalWeight * d + (1.0f - r.globalWeight) * L;
    }
    // Draws deep shadows toward 0.02 rather than 0. The weight is 1 below lowLog and falls
    // smoothly to 0 at blackLog, so no edge shows where the clip begins.
    if (r.shadowClip && x < r.blackLog) {
        const float wgt =
            x < r.lowLog ? 1.0f : clamp_unit(static_cast<float>(smooth_ramp(x, r.lowLog, r.blackLog, 1.0, 0.0)));
        v = 0.02f * wgt + (1.0f - wgt) * v;
    }
    // Works on a copy because the caller passes the same c to a second shade for the region's
    // block. y stays the luminance before white balance.
    float ch[3] = {c[0], c[1], c[2]};
    if (b.whiteBalance)
        white_balance_linear_srgb(ch, y, b.kx, b.kz);
    float delta = 0.0f;
    // st3 divides highlights from shadows. Both ramps start at 0 there, so saturation does not
    // jump between neighbouring tones on either side of it.
    if (x >= r.st3) {
        if (r.satHighlights)
            delta = static_cast<float>(smooth_ramp(x, r.st3, r.st5, 0.0, r.hiSat));
    } else if (r.satShadows) {
        delta = static_cast<float>(smooth_ramp(x, r.st3, r.st4, 0.0, r.loSat));
    }
    // A chained block adds offsets derived from block 0 to its own base, so the sum can leave 0 ..
    // 1 and is clamped. The clamp comes before the float factor, which lets the exponent reach 2.2
    // in that mode.
    float sat = std::min(std::max(b.satBase + delta, 0.0f), 1.0f);
    if (r.mode == kEnhancerFloat)
        sat *= 2.2f;
    const float lo = b.brightExp == 1.0f ? v : std::pow(v, b.brightExp);
    // Colour is carried by the ratio of channel to luminance, and sat sets how strongly it shows.
    // For RGBE both ch and y are in unscaled mantissa units, so the exponent's factor cancels
    // here; yn above and k below need absolute values and therefore multiply by light.
    for (int k = 0; k < 3; ++k)
        out[k] = power(ch[k] / y, sat) * lo;

    // Mixes in the plainly encoded source pixel s where its brightness ys differs from the
    // compressed luminance lo. A brighter source falls under the highlights setting, a darker one
    // under the shadows setting.
    if (r.smoothing) {
        const float k = r.smoothK * light;
        float s[3];
        for (int i = 0; i < 3; ++i)
            s[i] = std::pow(k * ch[i], r.smoothExp);
        const float ys = 0.2f * s[0] + 0.7f * s[1] + 0.1f * s[2];
        const float d = ys - lo;
        float t = 0.0f;
        bool pull = false;
        if (d > 0.0f) {
            // The difference is capped at 0.1, which bounds the mix. A highlights setting of 10
            // reaches at most t = 0.1 * 10 * 0.1 = 0.1, and the shadows branch half of that.
            t = 0.1f * r.highlightsSmoothing * std::min(d, 0.1f);
            pull = true;
        } else if (d < 0.0f && r.shadowsSmoothing > 0.0f) {
            t = 0.05f * r.shadowsSmoothing * std::min(-d, 0.1f);
            pull = true;
        }
        if (pull) {
            // Applies the saturation setting to the source copy too, so that mixing it in does not
            // work against that setting. The cap at 1 keeps the HSL saturation in range.
            if (r.boost != 1.0f) {
                float hh, ss, ll;
                rgb_to_hsl(s[0], s[1], s[2], &hh, &ss, &ll);
                hsl_to_rgb(hh, std::min(ss * r.boost, 1.0f), ll, &s[0], &s[1], &s[2]);
            }
            for (int i = 0; i < 3; ++i)
                out[i] = (1.0f - t) * out[i] + t * s[i];
        }
    }
    // The hue and lightness tables come last, so they act on the pixel after smoothing. Each block
    // brings its own tables.
    if (b.built)
        apply_hue_tables(b.curve, b.lightness, b.hue, out);
}

template <class T>
void store(const Tm3Run& r, int64_t y, int64_t x, const float v[3])
{
    // T has to match r.outMax, 255 for uint8_t and 65535 for uint16_t, or the cast would cut
    // codes. calc_tm3 sets outMax from the same bit count that selects T.
    const T q[3] = {static_cast<T>(unit_to_code(v[0], r.outMax)), static_cast<T>(unit_to_code(v[1], r.outMax)),
                    static_cast<T>(unit_to_code(v[2], r.outMax))};
    store_rgb<T>(r.destination, y, x, q);
}

// The source channels of pixel x of a row; false for a pixel without light.
bool source_pixel(const Tm3Run& r, const unsigned char* row, int32_t x, float c[3], float* y, float* logY,
                  float* light)
{
    const auto w = static_cast<size_t>(r.w);
    const auto at = static_cast<size_t>(x);
    // An RGBE row is four planes of w bytes with the exponents last. With w = 4000, pixel 10 is
    // read from bytes 10, 4010, 8010 and 12010. c and y stay in mantissa units, and light holds
    // the scale.
    if (r.mode == kEnhancerRgbe) {
        const uint8_t e = row[3 * w + at];
        c[0] = row[at];
        c[1] = row[w + at];
        c[2] = row[2 * w + at];
        *light = r.exponentTable[e];
        *y = luminance(c[0], c[1], c[2]);
        return rgbe_log_luminance(row[at], row[w + at], row[2 * w + at], e, r.exponentTable, logY);
    }
    const size_t px = at * static_cast<size_t>(r.spp);
    // The remaining modes are interleaved, spp samples to a pixel, with the colour positions given
    // by r.in. Float samples are used directly, while integer samples index linearTable.
    if (r.mode == kEnhancerFloat) {
        const auto* f = reinterpret_cast<const float*>(row) + px;
        c[0] = f[r.in.r];
        c[1] = f[r.in.g];
        c[2] = f[r.in.b];
    } else {
        const int bits = r.mode == kEnhancerRgb16 ? 16 : 8;
        c[0] = r.linearTable[sample_at(row, bits, px + r.in.r)];
        c[1] = r.linearTable[sample_at(row, bits, px + r.in.g)];
        c[2] = r.linearTable[sample_at(row, bits, px + r.in.b)];
    }
    *light = 1.0f;
    *y = luminance(c[0], c[1], c[2]);
    // Written as a negation so that a luminance that is not a number also counts as no light. The
    // logarithm below needs a positive value.
    if (!(*y > 0.0f))
        return false;
    *logY = std::log(*y);
    return true;
}

// The distance between source rows. RGBE rows are packed at 4 bytes a pixel and ignore rowIn; the
// others advance by rowIn samples, which may include padding.
size_t source_row_bytes(const Tm3Run& r)
{
    if (r.mode == kEnhancerRgbe)
        return 4 * static_cast<size_t>(r.w);
    const size_t sample = r.mode == kEnhancerFloat ? 4 : r.mode == kEnhancerRgb16 ? 2 : 1;
    return r.rowIn * sample;
}

// Renders rows [first, end) and returns their count, or -312 when the source file ends early. With
// a file source the rows are read in sequence from the current position, so one thread has to call
// this in row order, starting at row 0.
template <class T>
int32_t calc_tm3_rows(const Tm3Run& r, int32_t first, int32_t end, progress_callback progress)
{
    const int32_t rows = end - first;
    // Reports about every tenth of the rows: 100 rows give a report every 10 rows, ten in total,
    // from 0.82 to 1.0.
    const int32_t every = std::max(1, static_cast<int32_t>(0.1f * static_cast<float>(rows) + 0.5f));
    int32_t reports = 0;
    const size_t rowBytes = source_row_bytes(r);
    for (int32_t y = first; y < end; ++y) {
        const unsigned char* row;
        if (r.sourceRows != nullptr) {
            // One row of w pixels at 4 bytes each. Nothing seeks, so the file position alone
            // decides which row arrives.
            const size_t got = std::fread(r.rowBuffer, 4, static_cast<size_t>(r.w), r.sourceRows);
            if (got != static_cast<size_t>(r.w)) {
                std::printf("tm3 could not read from input file at %zu  - returned  %d  instead of 4\n",
                            static_cast<size_t>(y) * rowBytes, static_cast<int>(got));
                return -312;
            }
            row = r.rowBuffer;
        } else {
            row = r.source + static_cast<size_t>(y) * rowBytes;
        }
        const float* solution = r.solution + static_cast<size_t>(y) * static_cast<size_t>(r.w);
        const uint8_t* map =
            r.regionMap != nullptr ? r.regionMap + 2 * static_cast<size_t>(y) * static_cast<size_t>(r.w) : nullptr;
        for (int32_t x = r.firstColumn; x < r.endColumn; ++x) {
            float c[3], yl, logY, light;
            // A pixel without light keeps this black. shade is skipped for it, since it divides by
            // the luminance and needs its logarithm.
            float v[3] = {0.0f, 0.0f, 0.0f};
            if (source_pixel(r, row, x, c, &yl, &logY, &light)) {
                shade(r, r.blocks[0], c, yl, logY, solution[x], light, v);
                // The map has two bytes a pixel: the region's weight, then its index. Weight 0 or
                // index 255 leaves the result of block 0.
                const uint8_t u = map != nullptr ? map[2 * x] : 0;
                const uint8_t index = map != nullptr ? map[2 * x + 1] : kRegionNone;
                if (r.chain > 0 && u != 0 && index != kRegionNone) {
                    float other[3];
                    shade(r, r.blocks[region_other_block(index, r.chain)], c, yl, logY, solution[x], light, other);
                    // Full weight takes the region's result as it is. Otherwise the two weights
                    // add up to (u + 1 + 255 - u) / 256 = 1, so brightness is kept; u = 127 gives
                    // exactly one half each.
                    if (u == 255) {
                        std::memcpy(v, other, sizeof v);
                    } else {
                        const float a = static_cast<float>(u + 1) / 256.0f;
                        const float k = static_cast<float>(255 - u) / 256.0f;
                        for (int i = 0; i < 3; ++i)
                            v[i] = k * v[i] + a * other[i];
                    }
                }
            }
            store<T>(r, y, x, v);
        }
        if (progress != nullptr && (y - first) % every == 0)
            report_progress(progress, 0.8f + 0.02f * static_cast<float>(++reports));
    }
    return rows;
}

// Band body: rows [t h / n, (t + 1) h / n); only band 0 reports progress.
struct Tm3BandArgs {
    const Tm3Run* run;
    progress_callback progress;
    int32_t threadIndex;
    int32_t threadCount;
    int32_t result;
};

// Computes its band in 64 bits, as index times height could overflow 32. The cuts tile the image
// without gap or overlap: 10 rows over 3 bands give 0-3, 3-6 and 6-10. The outcome goes to result,
// to be read once the band has ended.
void* calc_tm3_thread(void* args)
{
    auto* a = static_cast<Tm3BandArgs*>(args);
    const Tm3Run& r = *a->run;
    const auto first = static_cast<int32_t>(static_cast<int64_t>(a->threadIndex) * r.h / a->threadCount);
    const auto end = static_cast<int32_t>(static_cast<int64_t>(a->threadIndex + 1) * r.h / a->threadCount);
    progress_callback progress = a->threadIndex == 0 ? a->progress : nullptr;
    a->result = r.bits == 8 ? calc_tm3_rows<uint8_t>(r, first, end, progress)
                            : calc_tm3_rows<uint16_t>(r, first, end, progress);
    return nullptr;
}

// Rows of the final pass in chunks that the team's members take in turn as
// they come free. A row's cost depends on the picture (its light, its
// colours), so equal bands of rows, one a member, left members idle for a
// quarter of the pass at 24 MP on 4 cores while the slowest band ended.
// Every pixel is computed alone, so the cut changes no byte.
constexpr int32_t kTm3ChunksPerBand = 16;

// calc_tm3_rows over the chunks of [0, h) on `bands` tasks of `team`; task 0
// (the calling thread) reports progress as the chunks are done. Returns the
// rows of the last of `bands` equal bands, as the banded pass did, or the
// first chunk's error in row order.
int32_t calc_tm3_chunks(SolverTeam& team, int32_t bands, const Tm3Run& r, progress_callback progress)
{
    // Capped at the row count so that no chunk is empty. 3000 rows on 4 bands make 64 chunks of 46
    // or 47 rows.
    const int32_t chunks = std::max<int32_t>(1, std::min<int32_t>(r.h, bands * kTm3ChunksPerBand));
    // One slot a chunk, written by the task that took the chunk and read after team.run has
    // returned, so it needs no lock.
    std::vector<int32_t> results(static_cast<size_t>(chunks), 0);
    // next hands out each chunk number once; a task stops when it draws a number past the end.
    // done counts finished chunks across the tasks, for progress alone.
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> done{0};
    team.run(bands, [&](int32_t t) {
        int32_t reports = 0;
        const auto report_to = [&](int32_t finished) {
            if (progress == nullptr || t != 0)
                return;
            // One report is due at the start and ten when everything is finished: with 32 of 64
            // chunks done, 1 + 4 = 5 reports bring progress to 0.90. The loop catches up on steps
            // that passed while task 0 was busy with its own chunk.
            const int32_t due = 1 + static_cast<int32_t>(static_cast<int64_t>(finished) * 9 / chunks);
            while (reports < due)
                report_progress(progress, 0.8f + 0.02f * static_cast<float>(++reports));
        };
        for (int32_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
            report_to(done.load());
            const auto first = static_cast<int32_t>(static_cast<int64_t>(c) * r.h / chunks);
            const auto end = static_cast<int32_t>(static_cast<int64_t>(c + 1) * r.h / chunks);
            // The row function gets no callback here, because its own count would restart at 0.82
            // in each chunk.
            results[static_cast<size_t>(c)] = r.bits == 8 ? calc_tm3_rows<uint8_t>(r, first, end, nullptr)
                                                          : calc_tm3_rows<uint16_t>(r, first, end, nullptr);
            done.fetch_add(1);
        }
        // Other tasks may still be rendering when task 0 gets here, so this last report can stay
        // below 1.0.
        report_to(done.load());
    });
    for (const int32_t e : results)
        if (e < 0)
            return e;
    return r.h - static_cast<int32_t>(static_cast<int64_t>(bands - 1) * r.h / bands);
}

// Applied at each read of the raw solution, so that the minimum and maximum, the histogram and the
// final stretch see the same values. Negative values pass unchanged.
float solution_value(float v)
{
    if (!(v == v))
        return 0.0f; // not a number: no light
    return v > kSolutionCeiling ? kSolutionCeiling : v;
}

} // namespace

namespace {

// The range step on `threads` threads of `runner` (min and max per band of
// rows, the histogram per band, added up): the same values for every count.
int32_t normalise_range(const TaskRunner& runner, int32_t threads, const MethodParams* params, float* values,
                        int32_t width, int32_t height)
{
    if (params == nullptr || values == nullptr || width < 1 || height < 1)
        return -1;
    const int32_t bands = engine_thread_count(threads, height, width);
    Scratch<int32_t> histogram = scratch_alloc<int32_t>(kHistogramBins);
    // A minimum and maximum pair for each band, merged on the calling thread afterwards, so the
    // threads share no running value.
    Scratch<float> ends = scratch_alloc<float>(2 * static_cast<size_t>(bands));
    if (!histogram || !ends)
        return -4;
    // Not a number counts as 0: std::clamp passes it through, and it would
    // reach the integer conversions of the clip counts below.
    const auto clip = [](float v) { return v == v ? std::clamp(v, 0.0f, 10.0f) : 0.0f; };
    const float whiteClip = clip(params->slot[kWhiteClipWord]);
    const float blackClip = clip(params->slot[kBlackClipWord]);
    const auto w = static_cast<size_t>(width);
    const size_t n = w * static_cast<size_t>(height);
    runner.run(bands, [&](int32_t b) {
        const size_t first = static_cast<size_t>(static_cast<int64_t>(b) * height / bands) * w;
        const size_t end = static_cast<size_t>(static_cast<int64_t>(b + 1) * height / bands) * w;
        float lo = solution_value(values[first]), hi = lo;
        for (size_t i = first + 1; i < end; ++i) {
            const float v = solution_value(values[i]);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        ends[2 * static_cast<size_t>(b)] = lo;
        ends[2 * static_cast<size_t>(b) + 1] = hi;
    });
    float lowest = ends[0], highest = ends[1];
    for (int32_t b = 1; b < bands; ++b) {
        lowest = std::min(lowest, ends[2 * static_cast<size_t>(b)]);
        highest = std::max(highest, ends[2 * static_cast<size_t>(b) + 1]);
    }
    // Histogram bins per unit of solution value.
    float r;
    if (highest > lowest) {
        r = 65535.0f / (highest - lowest);
    } else {
        // A flat image has no range to divide by. Measuring from 0 instead puts its single value
        // near the middle bin: 0.5 gives r = 65535 and lands in bin 32768. Values near or below
        // zero use a fixed scale so that the division stays finite.
        lowest = 0.0f;
        r = highest < 1e-30f ? 3.27675e8f : 32767.5f / highest;
    }
    banded_histogram(runner, threads, height, width, kHistogramBins, histogram.get(),
                     [&](int32_t firstRow, int32_t endRow, int32_t* counts) {
                         const size_t end = static_cast<size_t>(endRow) * w;
                         for (size_t i = static_cast<size_t>(firstRow) * w; i < end; ++i) {
                             // Rounds to the nearest bin and bounds the index at both ends before
                             // it is used.
                             const float b = (solution_value(values[i]) - lowest) * r + 0.5f;
                             ++counts[b > 0.0f ? (b < 65535.0f ? static_cast<size_t>(b) : kHistogramBins - 1) : 0];
                         }
                     });

    // Half a percent of the pixels per unit of black clip: a setting of 2 on a million pixels
    // looks for the bin where the count from below reaches 10,000. A setting of 0 is met at bin 0,
    // which leaves lo at the lowest value.
    const double blackTarget = 0.005 * static_cast<double>(blackClip) * static_cast<double>(n);
    int32_t black = kHistogramBins;
    int64_t running = 0;
    for (int32_t b = 0; b < kHistogramBins; ++b) {
        running += histogram[static_cast<size_t>(b)];
        if (static_cast<double>(running) >= blackTarget) {
            black = b;
            break;
        }
    }
    // The number of pixels to keep below white. A million pixels with a white clip of 0.25 give
    // about 997,499.
    const auto J =
        static_cast<int64_t>(static_cast<double>(n) * (1.0 - 0.01 * static_cast<double>(whiteClip) - 0.000001));
    int32_t white = kHistogramBins - 2;
    if (static_cast<int64_t>(n) > J) {
        int64_t rest = static_cast<int64_t>(n);
        white = -1;
        // Walks down from bin 65534, taking pixels away until at most J remain; white is the bin
        // below that point. If J is not reached, white stays -1 and the range test below fails.
        for (int32_t b = kHistogramBins - 2; b >= 0; --b) {
            rest -= histogram[static_cast<size_t>(b)];
            if (rest <= J) {
                white = b - 1;
                break;
            }
        }
    }
    const float lo = lowest + static_cast<float>(black) / r;
    const float hi = lowest + static_cast<float>(white) / r;
    // The clip points can meet or cross. A flat image with a black clip above 0 gets black = 32768
    // and white = 32767, and ends here with the values still untouched.
    if (!(lo < hi))
        return -5;
    const float span = hi - lo;
    // Maps lo to 0 and hi to 1; with lo = 0.2 and hi = 1.2, a value of 0.7 becomes 0.5. Values
    // under lo become 0, while those over hi stay above 1.
    runner.run_rows(threads, height, width, [&](int32_t firstRow, int32_t endRow, int32_t) {
        const size_t end = static_cast<size_t>(endRow) * w;
        for (size_t i = static_cast<size_t>(firstRow) * w; i < end; ++i)
            values[i] = std::max((solution_value(values[i]) - lo) / span, 0.0f);
    });
    return height;
}

} // namespace

// The range step alone, on the calling thread. It overwrites values and returns the height, or -1
// for bad arguments, -4 for lack of memory and -5 when clipping leaves no range.
int32_t normalise_luminance_range(const MethodParams* params, float* values, int32_t width, int32_t height)
{
    return normalise_range(TaskRunner{}, 1, params, values, width, height);
}

// Unless the run mode is reuse, solution is overwritten with its normalised form. params must hold
// block 0 followed by as many blocks as region_chain_count reports. Returns the rows of the last
// band, or a negative code.
int32_t calc_tm3(int32_t mode, const MethodParams* params, const uint8_t* regionMap, const HdrStats* stats,
                 const float* exponentTable, const float* linearTable, ImageDesc desc, optimParam opt,
                 progress_callback progress, int32_t keepFlag, float* keep, const void* source, float* solution,
                 void* output)
{
    const bool outOfCore = opt.useTempFiles != 0;
    if (mode != kEnhancerRgbe && mode != kEnhancerRgb16 && mode != kEnhancerRgb8 && mode != kEnhancerFloat)
        return -2;
    if (desc.bpsOut != 8 && desc.bpsOut != 16)
        return -2;
    const int32_t w = desc.iMax;
    const int32_t h = desc.jMax;
    if (params == nullptr || stats == nullptr || solution == nullptr || output == nullptr || w < 1 || h < 1 ||
        desc.spp < 1 || (!outOfCore && source == nullptr))
        return -1;
    // Planar output takes its stride from w, so rowOut is checked only for interleaved rows.
    const bool planar = desc.outLayout == kPlanarLayout;
    const int64_t pixelSamples = static_cast<int64_t>(w) * desc.spp;
    if (!planar && desc.rowOut < pixelSamples)
        return -1;
    // RGBE needs the exponent table and no row length. Integer modes need the linear table, float
    // needs neither, and both kinds need rows that hold w pixels.
    if (mode == kEnhancerRgbe ? exponentTable == nullptr
                              : (mode != kEnhancerFloat && linearTable == nullptr) || desc.rowIn < pixelSamples)
        return -1;
    if (outOfCore && (mode != kEnhancerRgbe || opt.tempPath0 == nullptr))
        return -1;

    const int chain = region_chain_count(params->slot, regionMap);
    const int nBlocks = 1 + chain;
    const bool reuse = params->slot[kRunModeWord] == kRunReuse;

    // Scratch first: the tables of every block.
    const size_t tableFloats = 4 * static_cast<size_t>(kHueTableSize); // hue (3) + lightness (1)
    // Each block has a run of four tables: three for hue, then one for lightness.
    Scratch<float> tables = scratch_alloc_zeroed<float>(tableFloats * static_cast<size_t>(nBlocks));
    Scratch<Tm3Block> blocks = scratch_alloc<Tm3Block>(static_cast<size_t>(nBlocks));
    Scratch<unsigned char> rowBuffer;
    if (outOfCore)
        rowBuffer = scratch_alloc<unsigned char>(4 * static_cast<size_t>(w));
    if (!tables || !blocks || (outOfCore && !rowBuffer))
        return -4;

    Tm3Run r;
    r.mode = mode;
    r.w = w;
    r.h = h;
    r.spp = desc.spp;
    // RGBE calls are accepted with any rowIn, and a negative one would wrap to a huge size in the
    // conversion.
    r.rowIn = static_cast<size_t>(std::max(desc.rowIn, 0));
    r.bits = desc.bpsOut;
    r.outMax = desc.bpsOut == 8 ? 255.0f : 65535.0f;
    r.in = channel_positions(desc.spp, desc.bgrOrder != 0);
    r.exponentTable = exponentTable;
    r.linearTable = linearTable;
    r.source = static_cast<const unsigned char*>(source);
    r.rowBuffer = rowBuffer.get();
    r.solution = solution;
    r.destination = {static_cast<unsigned char*>(output), planar, w, static_cast<int64_t>(w) * h,
                     static_cast<int64_t>(desc.rowOut), desc.spp, r.in};
    r.regionMap = regionMap;
    r.chain = chain;
    const float c56 = params->slot[kFirstColumnWord];
    const float c57 = params->slot[kEndColumnWord];
    // Each bound falls back to the full width on its own when its word is not inside the image.
    // With w = 4000, words 1000 and 2000 render columns 1000 to 1999.
    r.firstColumn = c56 > 0.0f && c56 < static_cast<float>(w - 1) ? setting_as_int(c56) : 0;
    r.endColumn = c57 > 0.0f && c57 < static_cast<float>(w) ? setting_as_int(c57) : w;

    for (int b = 0; b < nBlocks; ++b) {
        const float* words = params[b].slot;
        Tm3Block& blk = blocks[static_cast<size_t>(b)];
        // Sets the neutral defaults first, since scratch memory does not carry them and a block
        // without tables must have built false.
        blk = Tm3Block{};
        if (b == 0) {
            run_constants(words, *stats, mode, &r, &blk);
        } else {
            // A chained block takes brightness, saturation and white point from its own words, and
            // its hue tables below. The curve, clip and smoothing constants in r remain those of
            // block 0.
            blk.brightExp = brightness_exponent(words[kBrightnessWord]);
            blk.satBase = static_cast<float>(0.05 * static_cast<double>(words[kSaturationWord]) + 0.5);
            white_point(words, &blk);
        }
        // shade applies saturation, brightness and temperature itself, so they are zeroed in a
        // copy before the tables are built; otherwise they would count twice.
        MethodParams copy = params[b];
        copy.slot[kSaturationWord] = 0.0f;
        copy.slot[kBrightnessWord] = 0.0f;
        copy.slot[kColourTemperatureWord] = 0.0f;
        if (color_adjustment_level(kMethodCode, copy.slot) == 2) {
            float* hue = tables.get() + tableFloats * static_cast<size_t>(b);
            float* lightness = hue + 3 * static_cast<size_t>(kHueTableSize);
            float sf, t, br;
            const int e = build_hue_tables(kMethodCode, copy.slot, kHueTableSize, kHuePoints, &sf, &t, &br, hue,
                                           lightness);
            // A negative result leaves the block without tables and the render goes on. Otherwise
            // the value tells shade whether there is a lightness curve.
            if (e >= 0) {
                blk.built = true;
                blk.curve = e;
                blk.hue = hue;
                blk.lightness = lightness;
            }
        }
    }
    r.blocks = blocks.get();

    StreamPtr sourceRows;
    if (outOfCore) {
        sourceRows.reset(std::fopen(opt.tempPath0, "rb"));
        if (!sourceRows)
            return -1;
        r.sourceRows = sourceRows.get();
    }
    // Out of core there is one file position and one row buffer, which threads could not share.
    const int32_t threads = outOfCore ? 1 : clamp_engine_threads(opt.nbProc);
    const int32_t bands = threads < 2 ? 1 : engine_thread_count(threads, h, w);
    // Band 0 runs on the calling thread (the team's first member), so its
    // progress reports come from there; without a team every band does.
    std::unique_ptr<SolverTeam> team(bands >= 2 ? new (std::nothrow) SolverTeam(bands) : nullptr);
    Scratch<Tm3BandArgs> args = scratch_alloc<Tm3BandArgs>(static_cast<size_t>(bands));
    if (!args)
        return -4;
    // A kept solution was already normalised by the run that stored it, and a second pass would
    // stretch and clip it again.
    if (!reuse) {
        const int32_t e = normalise_range(TaskRunner{team.get()}, bands, params, solution, w, h);
        if (e < 0)
            return e;
        // Copied after the range step, so that a later reuse can go straight to rendering. keep
        // needs room for w x h floats and must not overlap solution.
        if (keepFlag != 0 && keep != nullptr && !outOfCore)
            std::memcpy(keep, solution, static_cast<size_t>(w) * static_cast<size_t>(h) * sizeof(float));
    }

    if (team)
        return calc_tm3_chunks(*team, bands, r, progress);
    // Runs for a single band, and also when the team could not be allocated. The bands go in row
    // order on this thread, which reading from a file depends on.
    for (int32_t t = 0; t < bands; ++t)
        args[static_cast<size_t>(t)] = {&r, progress, t, bands, 0};
    for (int32_t t = 0; t < bands; ++t)
        calc_tm3_thread(&args[static_cast<size_t>(t)]);
    for (int32_t t = 0; t < bands; ++t)
        if (args[static_cast<size_t>(t)].result < 0)
            return args[static_cast<size_t>(t)].result;
    return args[static_cast<size_t>(bands - 1)].result;
}

int32_t upsample_2x(int32_t tw, int32_t th, int32_t sw, int32_t sh, int32_t wrap, const float* source, float* target)
{
    upsample_2x_rows(tw, th, sw, sh, wrap, source, target, 0, th);
    return th;
}

// Fills target rows [firstRow, endRow) of an image about twice the source size. Each sample
// depends on source alone, so bands of rows can be computed independently as long as the two
// arrays do not overlap. Bad arguments write nothing.
void upsample_2x_rows(int32_t tw, int32_t th, int32_t sw, int32_t sh, int32_t wrap, const float* source,
                      float* target, int32_t firstRow, int32_t endRow)
{
    if (source == nullptr || target == nullptr || tw < 1 || th < 1 || sw < 1 || sh < 1)
        return;
    const auto sW = static_cast<size_t>(sw);
    const bool wraps = wrap != 0;
    for (int32_t i = std::max(firstRow, 0); i < std::min(endRow, th); ++i) {
        // The target can be larger than twice the source: row 10 of 11 over 5 source rows would
        // ask for row 5 and gets row 4.
        const int32_t ci = std::min(i / 2, sh - 1);
        // At the top and bottom the border row stands in for the missing neighbour; wrap has no
        // effect vertically.
        const int32_t ia = ci > 0 ? ci - 1 : ci;
        const int32_t ib = ci + 1 < sh ? ci + 1 : ci;
        const float* rc = source + static_cast<size_t>(ci) * sW;
        const float* ra = source + static_cast<size_t>(ia) * sW;
        const float* rb = source + static_cast<size_t>(ib) * sW;
        float* out = target + static_cast<size_t>(i) * static_cast<size_t>(tw);
        for (int32_t j = 0; j < tw; ++j) {
            const int32_t cj = std::min(j / 2, sw - 1);
            // With wrap the first and last columns are neighbours, which keeps the seam
            // continuous. Without it the border column is repeated.
            int32_t jl = cj - 1, jr = cj + 1;
            if (jl < 0)
                jl = wraps ? sw - 1 : cj;
            if (jr >= sw)
                jr = wraps ? 0 : cj;
            const bool rowEven = i % 2 == 0;
            const bool colEven = j % 2 == 0;
            // Even positions lie on a source sample and odd ones halfway to the next. In each of
            // the four cases the weights add up to 1, such as 0.5626 + 4 * 0.09375 + 4 * 0.0156,
            // so a flat area keeps its value.
            float v;
            if (rowEven && colEven)
                v = 0.5626f * rc[cj] + 0.09375f * (ra[cj] + rb[cj] + rc[jl] + rc[jr]) +
                    0.0156f * (ra[jl] + ra[jr] + rb[jl] + rb[jr]);
            else if (rowEven)
                v = 0.375f * (rc[cj] + rc[jr]) + 0.0625f * (ra[cj] + ra[jr] + rb[cj] + rb[jr]);
            else if (colEven)
                v = 0.375f * (rc[cj] + rb[cj]) + 0.0625f * (rc[jl] + rc[jr] + rb[jl] + rb[jr]);
            else
                v = 0.25f * (rc[cj] + rc[jr] + rb[cj] + rb[jr]);
            out[j] = v;
        }
    }
}

// Half of an S-shaped ramp: value g with zero slope at e, value d at l. The coefficients are
// stored from the cubic term down to the constant.
void cubic_half_step(double coefficients[4], double e, double g, double l, double d)
{
    const double span = l - e;
    // A zero span would divide by zero below; the polynomial then evaluates to 0.
    if (span == 0.0) {
        coefficients[0] = coefficients[1] = coefficients[2] = coefficients[3] = 0.0;
        return;
    }
    // y = g + A (x - e)^2 + B (x - e)^3 with y''(l) = 0 and y(l) = d.
    const double B = (g - d) / (2.0 * span * span * span);
    const double A = -3.0 * B * span;
    coefficients[0] = B;
    coefficients[1] = A - 3.0 * B * e;
    coefficients[2] = 3.0 * B * e * e - 2.0 * A * e;
    coefficients[3] = g + A * e * e - B * e * e * e;
}

// Goes smoothly from ya at a to yb at b and holds the end values outside. b may lie below a, as a
// ramp running down into the shadows needs, and the comparisons then turn round.
double smooth_ramp(double x, double a, double b, double ya, double yb)
{
    if (a == b)
        return x == a ? 0.0 : yb;
    const bool rising = b > a;
    if (rising ? x >= b : x <= b)
        return yb;
    if (rising ? x <= a : x >= a)
        return ya;
    const double mid = 0.5 * (a + b);
    const double ymid = 0.5 * (ya + yb);
    double c[4];
    // Each half is built from its own flat end, and the two meet at the midpoint with the same
    // value and slope. From 0 to 1 over 0 .. 1, x = 0.25 gives 0.15625.
    if (rising ? x <= mid : x >= mid)
        cubic_half_step(c, a, ya, mid, ymid);
    else
        cubic_half_step(c, b, yb, mid, ymid);
    return ((c[0] * x + c[1]) * x + c[2]) * x + c[3];
}

} // namespace tv

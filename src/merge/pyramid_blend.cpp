#include "merge/pyramid_blend.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/imageio.h"
#include "pyramid/pyramid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

namespace tv {

namespace {

// The fills of the weights and the accumulator store a sample and stream
// through memory: 0.1 ns a sample on one core (measured), so a thread,
// which costs 30-150 us to create and join on a busy machine, pays for itself
// only from about a million samples: far above the engine's one floor of
// 16384 pixels, which the per-pixel passes here use.
constexpr int64_t kMinSamplesPerStreamingThread = int64_t{1} << 20;
// The streaming passes hand out their samples in chunks of this many.
constexpr int64_t kSampleChunk = 65536;

// The feather of a photo filling ghost areas: 30 pixels (10 for a zero
// strength) on a long side of 6000 pixels, in proportion to the long side,
// at least 2.
constexpr int64_t kFeatherRadius = 30;
constexpr int64_t kWeakFeatherRadius = 10;
constexpr int64_t kFeatherSide = 6000;
constexpr int64_t kFeatherMinimum = 2;

// The chunks of a streaming pass over `count` samples.
int32_t sample_chunks(uint64_t count)
{
    return static_cast<int32_t>(std::min<uint64_t>((count + kSampleChunk - 1) / kSampleChunk, INT32_MAX));
}

// Threads for a streaming pass of `chunks` chunks.
int streaming_threads(int32_t nThreads, int32_t chunks)
{
    return engine_thread_count(nThreads, chunks, kSampleChunk, kMinSamplesPerStreamingThread);
}

// A band-pass sample plus its prediction from the next coarser level.
uint16_t expand_add_sample(uint16_t level, int32_t prediction)
{
    return static_cast<uint16_t>(std::clamp(int32_t{level} + prediction - 32767, 0, 65535));
}

int32_t expand_add_level_impl(int32_t nThreads, int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp,
                              int32_t bits, uint16_t* level, const uint16_t* next)
{
    if (bits != 16)
        return -16;
    parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
        for_each_expanded_sample(w, wn, hn, spp, next, a, b,
                                 [&](int64_t s, int64_t, int32_t pred) { level[s] = expand_add_sample(level[s], pred); });
    });
    return h;
}

template <class TW>
void accumulate_low_pass(uint64_t pixels, int32_t spp, const uint16_t* image, const TW* weights, float invScale,
                         uint16_t* acc)
{
    for (uint64_t p = 0; p < pixels; ++p) {
        const float f = static_cast<float>(weights[p]) * invScale;
        for (int32_t c = 0; c < spp; ++c) {
            const uint64_t s = p * static_cast<uint64_t>(spp) + static_cast<uint64_t>(c);
            const int32_t v = std::clamp(static_cast<int32_t>(static_cast<float>(image[s]) * f), 0, 65535);
            acc[s] = static_cast<uint16_t>(acc[s] + v); // 16-bit arithmetic, as the accumulator is
        }
    }
}

// Where an image's weight levels come from: the weight pyramid in memory,
// or else read level by level from a scratch file into fileBuffer.
struct WeightLevels {
    int32_t bits = 16; // 8 or 16
    const void* pyramid = nullptr;
    std::FILE* file = nullptr;
    void* fileBuffer = nullptr;
};

// Levels fromLevel..L of one image: with fromLevel 1 level 1 of the image
// is there already and level 0 has been accumulated (accumulate_level0).
int32_t accumulate_image_pyramid_impl(int32_t nThreads, const PyramidLevels& lt, int32_t L, int32_t spp,
                                      int32_t accBits, int32_t edgeFlag, const WeightLevels& source,
                                      uint16_t* image, uint16_t* acc, int32_t fromLevel = 0)
{
    const void* weightPyramid = source.pyramid;
    std::FILE* weightFile = source.file;
    void* fileBuffer = source.fileBuffer;
    const int32_t weightBits = source.bits;
    if (weightPyramid == nullptr && (weightFile == nullptr || fileBuffer == nullptr))
        return -1;
    if (accBits != 16)
        return -16;
    const uint64_t wb = static_cast<uint64_t>(weightBits / 8);
    const uint64_t n = static_cast<uint64_t>(spp);
    auto weight_level = [&](int32_t l) -> const void* {
        const uint64_t count = static_cast<uint64_t>(lt.w[l]) * static_cast<uint64_t>(lt.h[l]);
        if (weightPyramid != nullptr)
            return static_cast<const unsigned char*>(weightPyramid) + lt.off[l] * wb;
        const size_t got = std::fread(fileBuffer, wb, count, weightFile);
        if (got != count) {
            std::fprintf(stderr,
                         l < L ? "accumulate_image_pyramid - could not read fpPyramPoids - returned %d instead of %d\n"
                               : "accumulate_image_pyramid - could not read fpPyramPoids low pass - returned %d "
                                 "instead of %d\n",
                         static_cast<int>(got), static_cast<int>(count));
            return nullptr;
        }
        return fileBuffer;
    };
    for (int32_t l = fromLevel; l < L; ++l) {
        pyramid_reduce_threaded(nThreads, level_step(lt, l, spp, edgeFlag), 16, lt.off[l] * n, lt.off[l + 1] * n,
                                image);
        const void* weights = weight_level(l);
        if (weights == nullptr)
            return -3;
        // The expansion of the accumulation keeps its borders apart even
        // when the reduction joins them.
        accumulate_laplacian_level_threaded(nThreads, level_step(lt, l, spp, 0), accBits, weightBits,
                                            image + lt.off[l] * n, image + lt.off[l + 1] * n, weights,
                                            acc + lt.off[l] * n);
    }
    const void* weights = weight_level(L);
    if (weights == nullptr)
        return -3;
    const uint64_t pixels = static_cast<uint64_t>(lt.w[L]) * static_cast<uint64_t>(lt.h[L]);
    if (weightBits == 8)
        accumulate_low_pass(pixels, spp, image + lt.off[L] * n, static_cast<const uint8_t*>(weights), 1.0f / 256.0f,
                            acc + lt.off[L] * n);
    else
        accumulate_low_pass(pixels, spp, image + lt.off[L] * n, static_cast<const uint16_t*>(weights),
                            1.0f / 65536.0f, acc + lt.off[L] * n);
    return static_cast<int32_t>(std::min<uint64_t>(pixels * n, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Output

// m / 256 = f x 2^e: the bytes decode as mantissa x 2^(E - 128) = q, the
// units of 256 x radiance the statistics use.
RgbeBytes encode_blend_pixel(float r, float g, float b)
{
    const float m = std::max(r, std::max(g, b));
    if (!(static_cast<double>(m) > 1e-32))
        return {0, 0, 0, 0};
    if (static_cast<double>(m) >= 999999999.0)
        return {255, 255, 255, 255};
    int e = 0;
    const double f = std::frexp(static_cast<double>(m) / 256.0, &e);
    const double s = f * 256.0 / static_cast<double>(m);
    auto mant = [s](float q) -> uint8_t {
        const double v = static_cast<double>(q) * s;
        if (!(v > 0.0))
            return 0;
        return v >= 255.0 ? uint8_t{255} : static_cast<uint8_t>(static_cast<int32_t>(v));
    };
    const uint8_t eb = e >= 127 ? uint8_t{255} : (e < -128 ? uint8_t{0} : static_cast<uint8_t>(e + 128));
    return {mant(r), mant(g), mant(b), eb};
}

struct RowStats {
    float minY;
    float maxY;
    double sum;
    int64_t count;
    bool extreme; // a pixel with exponent byte 255 or 0, for the grey post-pass
};

// Rows: const uint16_t* rows(band, y) gives row y of level 0, band being
// the parallel band asking (for a row made in the band's own scratch).
template <class Rows>
int32_t output_rgbe(int32_t nThreads, int32_t width, int32_t height, int32_t spp, const Rows& levelRows, float* stats,
                    unsigned char* output)
{
    Scratch<double> curve = scratch_alloc_zeroed<double>(65536);
    Scratch<RowStats> rows = scratch_alloc_zeroed<RowStats>(static_cast<size_t>(height));
    if (!curve || !rows)
        return -4;
    const float minimum = stats[0];
    const float range = stats[0] < stats[1] ? stats[1] - stats[0] : 1.0f;
    // The accumulator holds 16-bit samples, so the power is tabulated once,
    // in bands (65536 powers take a few ms, a share of 8 threads' time).
    parallel_for_bands(engine_thread_count(nThreads, 256, 256), 256, [&](int32_t a, int32_t b) {
        for (int32_t s = a * 256; s < b * 256; ++s)
            curve[s] = std::pow(static_cast<double>(s) * (1.0 / 32768.0), 2.2000000476837158);
    });
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t n = static_cast<uint64_t>(spp);
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int band, int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y) {
            RowStats st{1e9f, 0.0f, 0.0, 0, false};
            unsigned char* row = output + static_cast<uint64_t>(y) * 4 * w;
            const uint16_t* src = levelRows(band, y);
            for (int32_t x = 0; x < width; ++x) {
                float q[3];
                for (int c = 0; c < 3; ++c) {
                    const double v = static_cast<double>(minimum) +
                                     curve[src[static_cast<uint64_t>(x) * n + static_cast<uint64_t>(c)]] *
                                         static_cast<double>(range);
                    q[c] = static_cast<float>(std::max(0.0, v));
                }
                const float Y = static_cast<float>((0.2 * q[0] + 0.7 * q[1]) + 0.1 * q[2]);
                if (Y < 1e9f) {
                    st.maxY = std::max(st.maxY, Y);
                    st.sum += Y;
                    ++st.count;
                }
                if (Y > 0.0f && Y < st.minY)
                    st.minY = Y;
                const RgbeBytes px = encode_blend_pixel(q[0], q[1], q[2]);
                st.extreme = st.extreme || px.e == 255 || px.e == 0;
                rgbe_store_planar(row, width, x, px);
            }
            rows[y] = st;
        }
    });
    // Rows combined in order: the statistics do not depend on the thread count.
    float minY = 1e9f;
    float maxY = 0.0f;
    double sum = 0.0;
    int64_t count = 0;
    for (int32_t y = 0; y < height; ++y) {
        minY = std::min(minY, rows[y].minY);
        maxY = std::max(maxY, rows[y].maxY);
        sum += rows[y].sum;
        count += rows[y].count;
    }
    stats[0] = minY;
    stats[1] = maxY;
    stats[2] = static_cast<float>(sum / static_cast<double>(count == 0 ? 1 : count));
    // Saturated pixels become a grey of the largest luminance and black ones a
    // grey of the smallest; an image without a positive pixel keeps its black
    // pixels black rather than turning them into a grey of the 1e9 start value.
    const RgbeBytes bright = encode_blend_pixel(maxY, maxY, maxY);
    const bool haveMin = minY < 1e9f;
    const RgbeBytes dark = haveMin ? encode_blend_pixel(minY, minY, minY) : RgbeBytes{0, 0, 0, 0};
    // Only rows holding such pixels are read again (usually none: another
    // pass over the whole result, with its threads, for nothing).
    bool anyExtreme = false;
    for (int32_t y = 0; y < height; ++y)
        anyExtreme = anyExtreme || rows[y].extreme;
    if (!anyExtreme)
        return height;
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y) {
            if (!rows[y].extreme)
                continue;
            unsigned char* row = output + static_cast<uint64_t>(y) * 4 * w;
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t e = row[3 * w + static_cast<uint64_t>(x)];
                if (e == 255)
                    rgbe_store_planar(row, width, x, bright);
                else if (e == 0 && haveMin)
                    rgbe_store_planar(row, width, x, dark);
            }
        }
    });
    return height;
}

uint16_t clamp16(double v)
{
    if (!(v > 0.0))
        return 0;
    return v >= 65535.0 ? uint16_t{65535} : static_cast<uint16_t>(static_cast<int32_t>(v));
}

// Where and how the blend writes its image.
struct BlendOutput {
    const float* params = nullptr; // words 3 to 6: saturation, white, black, power (8/16-bit output)
    int32_t bpsOut = 32;           // 8, 16, or 32 for RgbePlanarRows
    int32_t rowOut = 0;            // samples; 8/16-bit output only (0: packed)
    int32_t bgrOrder = 0;          // 8/16-bit output: non-zero B, G, R
    float* stats = nullptr;        // 32-bit output: min, max, mean out
    void* pixels = nullptr;
};

template <class Rows>
int32_t output_integer(int32_t nThreads, int32_t width, int32_t height, int32_t spp, const BlendOutput& target,
                       const Rows& rows)
{
    const float* params = target.params;
    const int32_t bpsOut = target.bpsOut, rowOut = target.rowOut, bgrOrder = target.bgrOrder;
    void* output = target.pixels;
    const uint64_t n = static_cast<uint64_t>(spp);
    const uint64_t row = rowOut > 0 ? static_cast<uint64_t>(rowOut) : static_cast<uint64_t>(width) * n;
    const float saturation = params[3];
    const float power = params[6];
    const float white = params[4];
    const float black = params[5];
    const bool colour = spp >= 3 && (saturation != 0.0f || power != 0.0f);
    const bool levels = white > 0.0f || black > 0.0f;
    const double gammaExp = std::pow(2.0, -static_cast<double>(power) / 20.0);
    const double blackV = 0.01 * static_cast<double>(black);
    const double levelScale = 65536.0 / ((1.0 - 0.01 * static_cast<double>(white)) * 65536.0 - blackV);
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int band, int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y) {
            const uint16_t* src = rows(band, y);
            for (int32_t x = 0; x < width; ++x) {
                const uint16_t* px = src + static_cast<uint64_t>(x) * n;
                const uint64_t o = static_cast<uint64_t>(y) * row + static_cast<uint64_t>(x) * n;
                if (bpsOut == 8) {
                    auto* out = static_cast<uint8_t*>(output) + o;
                    for (uint64_t c = 0; c < n; ++c) {
                        const uint64_t dc = bgrOrder != 0 ? n - 1 - c : c;
                        out[dc] = static_cast<uint8_t>(std::min(255, px[c] >> 7));
                    }
                    continue;
                }
                double v[64];
                for (uint64_t c = 0; c < n && c < 64; ++c)
                    v[c] = 2.0 * px[c];
                if (colour) {
                    double r = v[0] / 65536.0, g = v[(n - 1) / 2] / 65536.0, bl = v[n - 1] / 65536.0;
                    if (saturation != 0.0f) {
                        double h, s, l;
                        rgb_to_hsl_double3(r, g, bl, &h, &s, &l);
                        s = std::min(1.0, s * (1.0 + 0.1 * static_cast<double>(saturation)));
                        hsl_to_rgb_double3(h, s, l, &r, &g, &bl);
                    }
                    if (power != 0.0f) {
                        r = std::pow(std::max(0.0, r), gammaExp);
                        g = std::pow(std::max(0.0, g), gammaExp);
                        bl = std::pow(std::max(0.0, bl), gammaExp);
                    }
                    v[0] = r * 65536.0;
                    v[(n - 1) / 2] = g * 65536.0;
                    v[n - 1] = bl * 65536.0;
                }
                auto* out = static_cast<uint16_t*>(output) + o;
                for (uint64_t c = 0; c < n && c < 64; ++c) {
                    double value = v[c];
                    if (levels)
                        value = (value - blackV) * levelScale;
                    const uint64_t dc = bgrOrder != 0 ? n - 1 - c : c;
                    out[dc] = clamp16(value);
                }
            }
        }
    });
    return height;
}

template <class Rows>
int32_t pyramid_blend_output_impl(int32_t nThreads, int32_t width, int32_t height, int32_t spp,
                                  const BlendOutput& target, const Rows& rows)
{
    const int32_t bpsOut = target.bpsOut;
    float* stats = target.stats;
    if (height < 1 || width < 1) {
        if (bpsOut == 32 && stats != nullptr) {
            stats[0] = 1e9f;
            stats[1] = 0.0f;
            stats[2] = 0.0f;
        }
        return height < 1 ? height : 0;
    }
    if (bpsOut == 32)
        return output_rgbe(nThreads, width, height, spp, rows, stats, static_cast<unsigned char*>(target.pixels));
    if (bpsOut == 8 || bpsOut == 16)
        return output_integer(nThreads, width, height, spp, target, rows);
    return -2;
}

int32_t collapse_impl(int32_t nThreads, const PyramidLevels& lt, int32_t L, int32_t spp, int32_t accBits,
                      uint16_t* acc, const BlendOutput& target)
{
    if (L < 1)
        return 0;
    if (accBits != 16)
        return -16;
    const uint64_t n = static_cast<uint64_t>(spp);
    for (int32_t l = L - 1; l >= 1; --l)
        expand_add_level_impl(nThreads, lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, accBits,
                              acc + lt.off[l] * n, acc + lt.off[l + 1] * n);
    // Level 0 is collapsed row by row as the output takes it, in each band's
    // own row: written back whole and read again it cost two more passes
    // over 144 MB at 24 MP, bandwidth that 8 threads wait for.
    const uint64_t rowSamples = static_cast<uint64_t>(lt.w[0]) * n;
    Scratch<uint16_t> bandRows = scratch_alloc<uint16_t>(static_cast<size_t>(std::max(nThreads, 1)) * rowSamples);
    if (!bandRows)
        return -4;
    const uint16_t* next = acc + lt.off[1] * n;
    auto rows = [&](int band, int32_t y) -> const uint16_t* {
        uint16_t* row = bandRows.get() + static_cast<uint64_t>(band) * rowSamples;
        const uint16_t* level = acc + static_cast<uint64_t>(y) * rowSamples;
        for_each_expanded_sample(lt.w[0], lt.w[1], lt.h[1], spp, next, y, y + 1, [&](int64_t s, int64_t, int32_t pred) {
            const uint64_t i = static_cast<uint64_t>(s) - static_cast<uint64_t>(y) * rowSamples;
            row[i] = expand_add_sample(level[i], pred);
        });
        return row;
    };
    const int32_t r = pyramid_blend_output_impl(nThreads, lt.w[0], lt.h[0], spp, target, rows);
    if (r < 0)
        return r;
    return static_cast<int32_t>(std::min<uint64_t>(lt.off[L] * n, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Conversion to the 15-bit scale

uint16_t to_15bit(double entry)
{
    const double v = entry + 0.5;
    if (!(v > 0.0))
        return 0;
    return v >= 32767.0 ? uint16_t{32767} : static_cast<uint16_t>(static_cast<int32_t>(v));
}

// The HDR image: every (exponent, mantissa) pair has one 15-bit value, so the
// power is tabulated over the 65536 pairs instead of taken per sample; the
// exponents are shared out over threads (65536 powers take a few ms).
void hdr_15bit_table(int32_t nThreads, float minimum, float scale, uint16_t* table)
{
    float exponent[256];
    fill_rgbe_exponent_table(exponent, 0);
    parallel_for_bands(engine_thread_count(nThreads, 256, 256), 256, [&](int32_t a, int32_t b) {
        for (int32_t e = a; e < b; ++e) {
            for (int32_t m = 0; m < 256; ++m) {
                const float value = e != 0 ? static_cast<float>(m) * exponent[e] : 0.0f;
                const float v = (value - minimum) * scale;
                uint16_t s = 0;
                if (v > 0.0f)
                    s = to_15bit(32768.0 * std::pow(static_cast<double>(v), 0.4545454680919647));
                table[e * 256 + m] = s;
            }
        }
    });
}

// A photo of the deghosting stack, put on the HDR image's normalised scale
// through its exposure. The HDR image's minimum is subtracted here as it is
// from the HDR image: the output adds it back to every pixel, so a photo
// converted without it would come out brighter by that minimum.
// A value on the HDR image's scale, as a photo's code or a fill gives it,
// on the 15-bit scale.
uint16_t photo_value_15bit(double value, float minimum, float scale)
{
    const double a = (value - static_cast<double>(minimum)) * static_cast<double>(scale);
    return to_15bit(a > 0.0 ? 32768.0 * std::pow(a, 0.4545454680919647) : 0.0);
}

void photo_15bit_table(float minimum, float scale, float exposure, uint16_t* table)
{
    const double toHdr = 256.0 / static_cast<double>(exposure);
    for (int32_t i = 0; i < 256; ++i)
        table[i] = photo_value_15bit(std::pow(static_cast<double>(i) / 256.0, 2.2000000476837158) * toHdr, minimum,
                                     scale);
}

// Rows of one image's level 0 on the 15-bit scale, made from the caller's
// stack when they are wanted rather than stored as a whole level.
struct SourceRows {
    enum Kind { Hdr, Photo, Integer8, Integer16 };
    Kind kind = Integer8;
    int32_t width = 0;
    int32_t spp = 0;
    const unsigned char* image = nullptr; // the image's first byte
    const uint16_t* table = nullptr;      // Hdr: 65536 entries, Photo: 256
    const SlotFill* fill = nullptr;       // Photo: pixels given as values
    float minimum = 0.0f;                 // Photo: the 15-bit scale of the fill
    float scale = 1.0f;

    void operator()(int32_t y, uint16_t* dst) const
    {
        const uint64_t w = static_cast<uint64_t>(width);
        const uint64_t n = static_cast<uint64_t>(spp);
        const uint64_t count = w * n;
        switch (kind) {
        case Hdr: {
            const unsigned char* row = image + static_cast<uint64_t>(y) * 4 * w;
            for (uint64_t x = 0; x < w; ++x) {
                const uint16_t* t = table + row[3 * w + x] * 256;
                uint16_t* px = dst + x * n;
                px[0] = t[row[x]];
                px[1] = t[row[w + x]];
                px[2] = t[row[2 * w + x]];
                for (uint64_t c = 3; c < n; ++c)
                    px[c] = 0;
            }
            break;
        }
        case Photo: {
            const unsigned char* src = image + static_cast<uint64_t>(y) * count;
            for (uint64_t i = 0; i < count; ++i)
                dst[i] = table[src[i]];
            if (fill != nullptr && fill->count > 0)
                fill_row(y, dst);
            break;
        }
        case Integer8: {
            const unsigned char* src = image + static_cast<uint64_t>(y) * count;
            for (uint64_t i = 0; i < count; ++i)
                dst[i] = static_cast<uint16_t>(src[i] << 7);
            break;
        }
        case Integer16: {
            const auto* src = reinterpret_cast<const uint16_t*>(image) + static_cast<uint64_t>(y) * count;
            for (uint64_t i = 0; i < count; ++i)
                dst[i] = static_cast<uint16_t>(src[i] >> 1);
            break;
        }
        }
    }

    // The fill's pixels of row y over the photo's own.
    void fill_row(int32_t y, uint16_t* dst) const
    {
        const uint64_t w = static_cast<uint64_t>(width);
        const uint64_t first = static_cast<uint64_t>(y) * w;
        const uint32_t* end = fill->pixels + fill->count;
        for (const uint32_t* p = std::lower_bound(fill->pixels, end, first); p != end && *p < first + w; ++p) {
            const float* v = fill->rgb + 3 * static_cast<uint64_t>(p - fill->pixels);
            uint16_t* px = dst + (*p - first) * static_cast<uint64_t>(spp);
            for (int c = 0; c < 3; ++c)
                px[c] = photo_value_15bit(v[c], minimum, scale);
        }
    }
};

// Level 1 of an image and the accumulation of its band-pass level 0, with
// level 0 made row by row from the source: stored whole (144 MB at 24 MP)
// it was written once and read twice more, passes whose bandwidth 8 threads
// share and wait for, while a row made again costs a table look-up a sample.
// Each band keeps three source rows in its part of rowScratch (3 x width x
// spp samples a band). The first image's level 0 adds to the band-pass
// offset 32767 instead of reading an accumulator filled with it.
template <class TW>
void accumulate_level0(int32_t nThreads, const PyramidLevels& lt, int32_t spp, int32_t edgeFlag,
                       const SourceRows& source, const TW* weights, float invScale, bool first,
                       uint16_t* rowScratch, uint16_t* level1, uint16_t* acc)
{
    const int32_t W = lt.w[0];
    const int32_t H = lt.h[0];
    const uint64_t rowSamples = static_cast<uint64_t>(W) * static_cast<uint64_t>(spp);
    const uint64_t rowSamples1 = static_cast<uint64_t>(lt.w[1]) * static_cast<uint64_t>(spp);
    parallel_for_bands(engine_thread_count(nThreads, lt.h[1], int64_t{W} * 2), lt.h[1],
                       [&](int band, int32_t a, int32_t b) {
        uint16_t* rows = rowScratch + static_cast<uint64_t>(band) * 3 * rowSamples;
        int32_t held[3] = {-1, -1, -1};
        auto row = [&](int32_t y) -> const uint16_t* {
            if (y < 0 || y >= H)
                return nullptr;
            uint16_t* r = rows + static_cast<uint64_t>(y % 3) * rowSamples;
            if (held[y % 3] != y) {
                source(y, r);
                held[y % 3] = y;
            }
            return r;
        };
        for (int32_t y = a; y < b; ++y) {
            const uint16_t* up = row(2 * y - 1);
            const uint16_t* mid = row(2 * y);
            const uint16_t* dn = row(2 * y + 1);
            pyramid_reduce_row16(W, spp, edgeFlag, up, mid, dn, level1 + static_cast<uint64_t>(y) * rowSamples1);
        }
    });
    parallel_for_bands(engine_thread_count(nThreads, H, W), H, [&](int band, int32_t a, int32_t b) {
        uint16_t* level = rowScratch + static_cast<uint64_t>(band) * 3 * rowSamples;
        for (int32_t y = a; y < b; ++y) {
            source(y, level);
            const uint64_t base = static_cast<uint64_t>(y) * rowSamples;
            auto add = [&](auto firstImage) {
                for_each_expanded_sample(W, lt.w[1], lt.h[1], spp, level1, y, y + 1,
                                         [&](int64_t s, int64_t p, int32_t pred) {
                    const int32_t start = firstImage ? 32767 : acc[s];
                    acc[s] = accumulate_laplacian_sample(start, level[static_cast<uint64_t>(s) - base], pred,
                                                         static_cast<float>(weights[p]) * invScale);
                });
            };
            if (first)
                add(std::true_type{});
            else
                add(std::false_type{});
        }
    });
}

// The luminance range, on the HDR image's scale (as photo_to_15bit puts
// them there), of the photo pixels that have weight in the blend: the
// smallest positive and the largest luminance, the channels weighed as the
// HDR image's range weighs them. A photo filling a ghost area may hold
// values the merged image does not (a dark object moving past: the merge
// shows it faded, the photo as dark as it is), and the blend's 15-bit
// scale is widened to them. lo stays above hi when no pixel has weight.
template <class TW>
void weighted_photo_range(int32_t nThreads, int32_t width, int32_t height, int32_t spp, int32_t photos,
                          const uint8_t* stack, const float* exposures, const TW* weights, const SlotFill* fills,
                          float* lo, float* hi)
{
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t n = static_cast<uint64_t>(spp);
    const int threads = engine_thread_count(nThreads, height, int64_t{width} * photos);
    const int32_t bands = std::max(threads, 1);
    float bandLo[kMaxEngineThreads], bandHi[kMaxEngineThreads];
    std::fill(bandLo, bandLo + kMaxEngineThreads, std::numeric_limits<float>::max());
    std::fill(bandHi, bandHi + kMaxEngineThreads, 0.0f);
    for (int32_t k = 0; k < photos; ++k) {
        float value[256];
        const double toHdr = 256.0 / static_cast<double>(exposures[k]);
        for (int32_t i = 0; i < 256; ++i)
            value[i] = static_cast<float>(std::pow(static_cast<double>(i) / 256.0, 2.2000000476837158) * toHdr);
        const uint8_t* photo = stack + static_cast<uint64_t>(k) * plane * n;
        const TW* weight = weights + static_cast<uint64_t>(k) * plane;
        parallel_for_bands(threads, bands, [&](int32_t a, int32_t b) {
            for (int32_t band = a; band < b; ++band) {
                float l = bandLo[band], m = bandHi[band];
                const uint64_t p0 = plane * static_cast<uint64_t>(band) / static_cast<uint64_t>(bands);
                const uint64_t p1 = plane * static_cast<uint64_t>(band + 1) / static_cast<uint64_t>(bands);
                for (uint64_t p = p0; p < p1; ++p) {
                    if (weight[p] == 0)
                        continue;
                    const uint8_t* px = photo + p * n;
                    const float v = (54.0f * value[px[0]] + 183.0f * value[px[1]] + 19.0f * value[px[2]]) / 256.0f;
                    m = std::max(m, v);
                    if (v > 1e-7f)
                        l = std::min(l, v);
                }
                bandLo[band] = l;
                bandHi[band] = m;
            }
        });
        // The values a fill gives in place of the photo's codes (theirs,
        // counted above, lie within the fill's for a clipped pixel and
        // change nothing for a black one).
        for (uint64_t i = 0; fills != nullptr && i < fills[k].count; ++i) {
            if (weight[fills[k].pixels[i]] == 0)
                continue;
            const float* rgb = fills[k].rgb + 3 * i;
            const float v = (54.0f * rgb[0] + 183.0f * rgb[1] + 19.0f * rgb[2]) / 256.0f;
            bandHi[0] = std::max(bandHi[0], v);
            if (v > 1e-7f)
                bandLo[0] = std::min(bandLo[0], v);
        }
    }
    *lo = *std::min_element(bandLo, bandLo + bands);
    *hi = *std::max_element(bandHi, bandHi + bands);
}

// Fills in parallel: the first touch of fresh pages (hundreds of megabytes
// at 24 MP) is itself the cost, and it spreads over threads.
template <class T>
void parallel_fill(int32_t nThreads, T* p, uint64_t count, T value)
{
    const int32_t chunks = sample_chunks(count);
    parallel_for_bands(streaming_threads(nThreads, chunks), chunks, [&](int32_t a, int32_t b) {
        std::fill(p + static_cast<uint64_t>(a) * kSampleChunk, p + std::min(count, static_cast<uint64_t>(b) * kSampleChunk),
                  value);
    });
}

// Non-zero weights become full weight: the box-blurred mask turned into
// the mask grown by the blur's radius.
void saturate_weights(int32_t nThreads, uint64_t count, int32_t weightBits, void* plane)
{
    const int32_t chunks = sample_chunks(count);
    parallel_for_bands(streaming_threads(nThreads, chunks), chunks, [&](int32_t a, int32_t b) {
        const uint64_t end = std::min(count, static_cast<uint64_t>(b) * kSampleChunk);
        for (uint64_t i = static_cast<uint64_t>(a) * kSampleChunk; i < end; ++i) {
            if (weightBits == 16) {
                uint16_t& w = static_cast<uint16_t*>(plane)[i];
                w = w != 0 ? uint16_t{65535} : uint16_t{0};
            } else {
                uint8_t& w = static_cast<uint8_t*>(plane)[i];
                w = w != 0 ? uint8_t{255} : uint8_t{0};
            }
        }
    });
}

// Photo planes whose grown weights overlap are scaled down where their sum
// passes full weight, so that no pixel takes more than full weight in all.
void normalise_weights(int32_t nThreads, uint64_t count, int32_t weightBits, int32_t planes, unsigned char* weights)
{
    const uint64_t wb = static_cast<uint64_t>(weightBits / 8);
    const double full = weightBits == 16 ? 65535.0 : 255.0;
    const int32_t chunks = sample_chunks(count);
    parallel_for_bands(streaming_threads(nThreads, chunks), chunks, [&](int32_t a, int32_t b) {
        const uint64_t end = std::min(count, static_cast<uint64_t>(b) * kSampleChunk);
        for (uint64_t i = static_cast<uint64_t>(a) * kSampleChunk; i < end; ++i) {
            auto at = [&](int32_t k) -> double {
                const unsigned char* p = weights + (static_cast<uint64_t>(k) * count + i) * wb;
                return weightBits == 16 ? *reinterpret_cast<const uint16_t*>(p) : *p;
            };
            double sum = 0.0;
            for (int32_t k = 0; k < planes; ++k)
                sum += at(k);
            if (sum <= full)
                continue;
            for (int32_t k = 0; k < planes; ++k) {
                unsigned char* p = weights + (static_cast<uint64_t>(k) * count + i) * wb;
                const double v = std::floor(at(k) * full / sum);
                if (weightBits == 16)
                    *reinterpret_cast<uint16_t*>(p) = static_cast<uint16_t>(v);
                else
                    *p = static_cast<uint8_t>(v);
            }
        }
    });
}

int32_t thread_count(const optimParam& opt)
{
    return opt.nbProc > 0 ? std::min(opt.nbProc, kMaxEngineThreads) : engine_processor_count();
}


// ---------------------------------------------------------------------------
// Out-of-core mode

struct ScratchFiles {
    std::FILE* stack = nullptr;   // the image stack
    std::FILE* planes = nullptr;  // the weight planes
    std::FILE* pyramid = nullptr; // the current weight pyramid
    ~ScratchFiles()
    {
        for (std::FILE* f : {stack, planes, pyramid})
            if (f != nullptr)
                std::fclose(f);
    }
};

bool write_all(std::FILE* f, const void* data, uint64_t bytes)
{
    return std::fwrite(data, 1, bytes, f) == bytes && std::fflush(f) == 0;
}

// One blend as merge_pyramid_blend has checked it: the photo stack, its
// masks and the output with their geometry, and the pyramid the blend
// builds (lt, L levels below level 0, S samples of one channel).
struct BlendCall {
    int32_t nThreads;
    progress_callback progress;
    const float* params;
    int32_t n;
    int32_t width;
    int32_t height;
    int32_t rowOut;
    int32_t bgrOrder;
    int32_t spp;
    int32_t bpsIn;
    int32_t bpsOut;
    int32_t weightBits;
    int32_t edgeFlag;
    const PyramidLevels& lt;
    int32_t L;
    uint64_t S;
    void* images;
    const unsigned char* masks;
    float* stats;
    void* output;
};

// The photo stack moves to scratch files and the caller's stack buffer is
// reused for the weight planes and then the accumulator, so that only the
// weight pyramid and one row are allocated. Scratch files are opened only at
// the caller's temporary paths: sourceFile names a real Radiance input and
// is never opened for writing. Returns false (nothing changed, caller's
// stack intact) when the mode cannot be set up; the merge then runs in
// memory. Otherwise *result holds the merge's result.
bool blend_out_of_core(const BlendCall& c, const optimParam& opt, int32_t* result)
{
    const uint64_t plane = static_cast<uint64_t>(c.width) * static_cast<uint64_t>(c.height);
    const uint64_t nspp = static_cast<uint64_t>(c.spp);
    const uint64_t wb = static_cast<uint64_t>(c.weightBits / 8);
    const uint64_t sampleBytes = static_cast<uint64_t>(c.bpsIn / 8);
    const uint64_t stackBytes = static_cast<uint64_t>(c.n) * plane * nspp * sampleBytes;
    const uint64_t accSamples = nspp * c.S;
    // The stack buffer must hold the weight planes and later the accumulator,
    // aligned for 16-bit samples.
    if (stackBytes < static_cast<uint64_t>(c.n) * plane * wb || stackBytes < accSamples * 2 ||
        reinterpret_cast<uintptr_t>(c.images) % alignof(uint16_t) != 0)
        return false;

    ScratchFiles files;
    files.stack = std::fopen(opt.tempPath0, "wb+");
    files.planes = files.stack ? std::fopen(opt.tempPath1, "wb+") : nullptr;
    files.pyramid = files.planes ? std::fopen(opt.tempPath2, "wb+") : nullptr;
    if (files.pyramid == nullptr)
        return false;
    Scratch<unsigned char> rowBuffer =
        scratch_alloc<unsigned char>(nspp * static_cast<uint64_t>(c.width) * sampleBytes);
    Scratch<unsigned char> weightPyramid = large_block<unsigned char>(c.S * wb, false);
    Scratch<int64_t> colSum = scratch_alloc_zeroed<int64_t>(static_cast<size_t>(c.width));
    if (!rowBuffer || !weightPyramid || !colSum) {
        *result = -4;
        return true;
    }
    if (!write_all(files.stack, c.images, stackBytes))
        return false; // the stack buffer is still intact

    // Weight planes 0..N-1 in the stack buffer.
    auto* buffer = static_cast<unsigned char*>(c.images);
    parallel_fill(c.nThreads, buffer, static_cast<uint64_t>(c.n) * plane * wb, static_cast<unsigned char>(0));
    int32_t r = masks_to_weights_threaded(c.nThreads, c.width, c.height, c.weightBits, c.n - 1, c.masks, buffer);
    if (r < 0) {
        *result = r;
        return true;
    }
    if (c.n >= 2) {
        const int32_t radius = c.params[0] > 0.0f ? 30 : 10;
        if (2 * radius < c.height && 2 * radius < c.width) {
            const uint64_t band = static_cast<uint64_t>(radius) * static_cast<uint64_t>(c.width) * wb;
            std::memset(c.output, 0, band);
            std::memset(static_cast<unsigned char*>(c.output) + plane * wb - band, 0, band);
        }
        for (int32_t k = 0; k + 1 < c.n; ++k)
            weight_box_blur_threaded(c.nThreads, radius, c.width, c.height, c.weightBits, c.output,
                                     buffer + static_cast<uint64_t>(k) * plane * wb, colSum.get());
    }
    r = weight_complement_threaded(c.nThreads, c.width, c.height, c.weightBits, c.n, buffer);
    if (r < 0) {
        *result = r;
        return true;
    }
    if (!write_all(files.planes, buffer, static_cast<uint64_t>(c.n) * plane * wb)) {
        *result = -2;
        return true;
    }
    const float p0 = 0.3f;
    report_progress(c.progress, p0);

    // The accumulator takes the stack buffer's place.
    auto* acc = reinterpret_cast<uint16_t*>(buffer);
    parallel_fill(c.nThreads, acc, c.lt.off[c.L] * nspp, uint16_t{32767});
    parallel_fill(c.nThreads, acc + c.lt.off[c.L] * nspp, accSamples - c.lt.off[c.L] * nspp, uint16_t{0});
    auto* image = static_cast<uint16_t*>(c.output);
    const uint64_t rowSamples = nspp * static_cast<uint64_t>(c.width);
    for (int32_t k = c.n - 1; k >= 0; --k) {
        const uint64_t planeBytes = plane * wb;
        if (std::fseek(files.planes, static_cast<long>(static_cast<uint64_t>(k) * planeBytes), SEEK_SET) != 0 ||
            std::fread(weightPyramid.get(), 1, planeBytes, files.planes) != planeBytes) {
            std::fprintf(stderr, "merge_pyramid_blend - could not read fpPoids - returned %d instead of %d\n", -1,
                         static_cast<int>(std::min<uint64_t>(planeBytes, INT32_MAX)));
            *result = -3;
            return true;
        }
        for (int32_t l = 0; l < c.L; ++l)
            pyramid_reduce_threaded(c.nThreads, level_step(c.lt, l, 1, c.edgeFlag), c.weightBits, c.lt.off[l],
                                    c.lt.off[l + 1], weightPyramid.get());
        if (std::fseek(files.pyramid, 0, SEEK_SET) != 0 ||
            !write_all(files.pyramid, weightPyramid.get(), c.lt.off[c.L + 1] * wb) ||
            std::fseek(files.pyramid, 0, SEEK_SET) != 0) {
            *result = -2;
            return true;
        }
        const uint64_t imageOffset = static_cast<uint64_t>(k) * plane * nspp * sampleBytes;
        if (std::fseek(files.stack, static_cast<long>(imageOffset), SEEK_SET) != 0) {
            *result = -3;
            return true;
        }
        for (int32_t y = 0; y < c.height; ++y) {
            const size_t got = std::fread(rowBuffer.get(), sampleBytes, rowSamples, files.stack);
            if (got != rowSamples) {
                std::fprintf(stderr,
                             "merge_pyramid_blend - could not read fpSource - returned %d instead of %d  at  %d\n",
                             static_cast<int>(got), static_cast<int>(rowSamples), y);
                *result = -3;
                return true;
            }
            uint16_t* dst = image + static_cast<uint64_t>(y) * rowSamples;
            if (c.bpsIn == 8) {
                for (uint64_t i = 0; i < rowSamples; ++i)
                    dst[i] = static_cast<uint16_t>(rowBuffer[i] << 7);
            } else {
                for (uint64_t i = 0; i < rowSamples; ++i) {
                    uint16_t v;
                    std::memcpy(&v, rowBuffer.get() + 2 * i, 2);
                    dst[i] = static_cast<uint16_t>(v >> 1);
                }
            }
        }
        // The weight levels come back from the file into the pyramid buffer,
        // whose contents the file now holds.
        r = accumulate_image_pyramid_impl(c.nThreads, c.lt, c.L, c.spp, 16, c.edgeFlag,
                                          WeightLevels{c.weightBits, nullptr, files.pyramid, weightPyramid.get()},
                                          image, acc);
        if (r < 0) {
            *result = r;
            return true;
        }
        report_progress(c.progress, p0 + static_cast<float>(c.n - k) * (0.8f - p0) / static_cast<float>(c.n));
    }
    weightPyramid.reset();
    *result = collapse_impl(c.nThreads, c.lt, c.L, c.spp, 16, acc,
                            BlendOutput{c.params, c.bpsOut, c.rowOut, c.bgrOrder, c.stats, c.output});
    report_progress(c.progress, 0.95f);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Public entries

int32_t deghost_feather_radius(int32_t width, int32_t height, bool strong)
{
    const int64_t side = std::max(width, height);
    const int64_t radius = ((strong ? kFeatherRadius : kWeakFeatherRadius) * side + kFeatherSide / 2) / kFeatherSide;
    return static_cast<int32_t>(std::clamp<int64_t>(radius, kFeatherMinimum, INT32_MAX / 4));
}

int32_t deghost_blend_levels(int32_t radius)
{
    int32_t levels = 1;
    while (levels < 30 && (int64_t{1} << (levels + 1)) < 2 * int64_t{radius})
        ++levels;
    return levels;
}

int32_t deghost_blend_reach(int32_t width, int32_t height, bool strong)
{
    const int64_t radius = deghost_feather_radius(width, height, strong);
    const int64_t reach = 2 * radius + (int64_t{4} << deghost_blend_levels(static_cast<int32_t>(radius)));
    return static_cast<int32_t>(std::min<int64_t>(reach, INT32_MAX));
}

int32_t accumulate_image_pyramid(int32_t levels, int32_t width, int32_t height, int32_t spp, int32_t, int32_t accBits,
                                 int32_t weightBits, int32_t edgeFlag, const void* weightPyramid, std::FILE* weightFile,
                                 void* fileBuffer, uint16_t* imagePyramid, uint16_t* accumulator)
{
    if (levels < 0 || width < 1 || height < 1 || spp < 1 || imagePyramid == nullptr || accumulator == nullptr ||
        (weightBits != 8 && weightBits != 16))
        return -1;
    const PyramidLevels lt = pyramid_levels(width, height, levels + 1);
    if (lt.count != levels + 1)
        return -1;
    return accumulate_image_pyramid_impl(1, lt, levels, spp, accBits, edgeFlag,
                                         WeightLevels{weightBits, weightPyramid, weightFile, fileBuffer}, imagePyramid,
                                         accumulator);
}

int32_t expand_add_level(int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp, int32_t bits, uint16_t* level,
                         const uint16_t* next)
{
    return expand_add_level_impl(1, w, h, wn, hn, spp, bits, level, next);
}

int32_t collapse_blend_pyramid(const float* params, int32_t levels, int32_t width, int32_t height, int32_t spp,
                               int32_t bpsOut, int32_t accBits, int32_t rowOut, int32_t bgrOrder, int32_t,
                               uint16_t* accumulator, float* stats, void* output)
{
    if (levels < 1)
        return 0;
    const PyramidLevels lt = pyramid_levels(width, height, levels + 1);
    return collapse_impl(1, lt, levels, spp, accBits, accumulator,
                         BlendOutput{params, bpsOut, rowOut, bgrOrder, stats, output});
}

int32_t pyramid_blend_output(const float* params, int32_t width, int32_t height, int32_t spp, int32_t bpsOut,
                             int32_t rowOut, int32_t bgrOrder, const uint16_t* level0, float* stats, void* output)
{
    const uint64_t rowSamples = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(spp, 0));
    auto rows = [&](int, int32_t y) { return level0 + static_cast<uint64_t>(y) * rowSamples; };
    const BlendOutput target{params, bpsOut, rowOut, bgrOrder, stats, output};
    return pyramid_blend_output_impl(1, width, height, spp, target, rows);
}

int32_t merge_pyramid_blend(progress_callback progress, const float* params, int32_t n, int32_t width, int32_t height,
                            int32_t rowOut, float, optimParam opt, int32_t bgrOrder, int32_t spp, int32_t bpsIn,
                            int32_t bpsOut, int32_t weightBits, int32_t accBits, int64_t pyramidSize, int32_t edgeFlag,
                            const float* exposures, void* images, const int32_t*, const unsigned char* masks,
                            float* stats, void* output, const SlotFill* fills)
{
    auto supported = [](int32_t b) { return b == 8 || b == 16 || b == 32; };
    if (!supported(bpsIn) || !supported(bpsOut) || (bpsIn == 16 && bpsOut == 8)) {
        std::fprintf(stderr, "merge_pyramid_blend - bpsIn=%d  and bpsOut=%d is not a supported case\n", bpsIn, bpsOut);
        return -5;
    }
    int32_t acc = accBits;
    if (bpsIn == 32) {
        if (bpsOut != 32 || accBits != 32)
            return -2;
        acc = 16; // "32" names the HDR path; its accumulator is the 16-bit one
    } else if (accBits != 16) {
        // Only the 16-bit accumulator is complete; a float one would add
        // nothing to the pyramid and collapse garbage.
        return -16;
    }
    if (weightBits != 8 && weightBits != 16)
        return -2;
    if (n < 1 || width < 0 || height < 0 || spp < 1 || spp > 64 || params == nullptr || images == nullptr ||
        stats == nullptr || output == nullptr || (n > 1 && masks == nullptr))
        return -1;
    if ((bpsIn == 32 || bpsOut == 32) && spp < 3)
        return -1;
    if (bpsIn == 32 && n > 1) {
        if (exposures == nullptr)
            return -1;
        for (int32_t k = 0; k + 1 < n; ++k)
            if (!std::isfinite(exposures[k]) || !(exposures[k] > 0.0f))
                return -1;
    }
    if (bpsOut != 32 && rowOut > 0 && static_cast<int64_t>(rowOut) < static_cast<int64_t>(width) * spp)
        return -1;
    if (bpsIn != 32)
        fills = nullptr;
    for (int32_t k = 0; fills != nullptr && k + 1 < n; ++k) {
        const SlotFill& f = fills[k];
        if (f.count > 0 && (f.pixels == nullptr || f.rgb == nullptr ||
                            f.pixels[f.count - 1] >= static_cast<uint64_t>(width) * static_cast<uint64_t>(height)))
            return -1;
    }

    const int32_t V = pyramid_log2_levels(width, height);
    int32_t L = V - 1 - ((bpsOut == 32 && V >= 7) ? 1 : 0) - (params[1] > 0.0f ? 1 : 0);
    if (bpsIn == 32 && L > 1)
        L = std::min(L, deghost_blend_levels(deghost_feather_radius(width, height, params[0] > 0.0f)));
    if (L < 1)
        return 0; // too small for a band-pass level: nothing to blend
    const PyramidLevels lt = pyramid_levels(width, height, L + 1);
    if (pyramidSize < 0 || static_cast<uint64_t>(pyramidSize) < lt.off[L + 1])
        return -1;

    const int32_t nThreads = thread_count(opt);
    if (bpsIn != 32 && opt.useTempFiles != 0 && opt.tempPath0 != nullptr && opt.tempPath1 != nullptr &&
        opt.tempPath2 != nullptr && (n > 2 || bpsIn == 16)) {
        int32_t result = 0;
        const BlendCall call{.nThreads = nThreads,
                             .progress = progress,
                             .params = params,
                             .n = n,
                             .width = width,
                             .height = height,
                             .rowOut = rowOut,
                             .bgrOrder = bgrOrder,
                             .spp = spp,
                             .bpsIn = bpsIn,
                             .bpsOut = bpsOut,
                             .weightBits = weightBits,
                             .edgeFlag = edgeFlag,
                             .lt = lt,
                             .L = L,
                             .S = static_cast<uint64_t>(pyramidSize),
                             .images = images,
                             .masks = masks,
                             .stats = stats,
                             .output = output};
        if (blend_out_of_core(call, opt, &result))
            return result;
    }
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t S = static_cast<uint64_t>(pyramidSize);
    const auto weightCount = checked_size_product({n - 1, width, height});
    const auto accCount = checked_size_product({spp, pyramidSize});
    if (!weightCount || !accCount || *weightCount > SIZE_MAX / 2 - S)
        return -1;
    const uint64_t wb = static_cast<uint64_t>(weightBits / 8);
    const uint64_t nspp = static_cast<uint64_t>(spp);

    // Weights: planes 0..N-2, then the weight pyramid area whose level 0 is
    // plane N-1.
    // Image-sized blocks (100-200 MB at 24 MP) are touched for the first
    // time on most calls, and that is slow: 0.4-0.75 s for 192 MB on one
    // thread of a loaded machine, 0.25-0.5 s on 8 (measured). So the blend
    // works in the output its caller provides as far as it can:
    //  - level 0 of the image pyramids is never stored (accumulate_level0),
    //    and its place, plane x spp 16-bit samples, holds the weights when
    //    they fit (one photo and the HDR image: 112 of 144 MB at 24 MP); the
    //    result, written last, comes there when they are no longer needed;
    //  - with 32-bit output the caller's output holds 4 x spp x S bytes,
    //    twice the image pyramid, and the accumulator takes the upper half;
    //  - the blur of the weights works in the accumulator before its first
    //    use.
    // What does not fit comes from large blocks, the accumulator, the
    // larger, asked for first: a blend following this one then finds each
    // of the two blocks this one leaves behind again.
    Scratch<uint16_t> ownAccumulator;
    if (bpsOut != 32)
        ownAccumulator = large_block<uint16_t>(*accCount, false);
    uint16_t* accumulator = bpsOut == 32 ? static_cast<uint16_t*>(output) + *accCount : ownAccumulator.get();
    const uint64_t weightBytes = (*weightCount + S) * wb;
    const bool weightsInOutput = weightBytes <= plane * nspp * 2;
    Scratch<unsigned char> ownWeights;
    if (!weightsInOutput)
        ownWeights = large_block<unsigned char>(weightBytes, false);
    unsigned char* weights = weightsInOutput ? static_cast<unsigned char*>(output) : ownWeights.get();
    Scratch<int64_t> colSum = scratch_alloc_zeroed<int64_t>(static_cast<size_t>(width));
    // 15-bit values of every (exponent, mantissa) pair of the HDR image.
    Scratch<uint16_t> hdrTable = scratch_alloc_zeroed<uint16_t>(bpsIn == 32 ? 65536 : 1);
    // Three source rows a band (accumulate_level0).
    Scratch<uint16_t> sourceRows = scratch_alloc<uint16_t>(static_cast<size_t>(nThreads) * 3 * nspp *
                                                           static_cast<size_t>(width));
    if (accumulator == nullptr || weights == nullptr || !colSum || !hdrTable || !sourceRows)
        return -4;
    // masks_to_weights writes plane 0 at every pixel, so only the planes
    // after it need clearing (none in the usual case of one photo).
    if (n > 2)
        parallel_fill(nThreads, weights + plane * wb, (*weightCount - plane) * wb, static_cast<unsigned char>(0));
    int32_t r = masks_to_weights_threaded(nThreads, width, height, weightBits, n - 1, masks, weights);
    if (r < 0)
        return r;
    // Photos filling ghost areas (input bits 32) take full weight on their
    // whole mask and fade out beyond it; see deghost_feather_radius.
    const bool outward = bpsIn == 32;
    if (n >= 2) {
        const int32_t radius =
            outward ? deghost_feather_radius(width, height, params[0] > 0.0f) : (params[0] > 0.0f ? 30 : 10);
        // The blur's work rows outside its inner band enter the column sums;
        // they are cleared here rather than trusted to the caller.
        if (2 * radius < height && 2 * radius < width) {
            const uint64_t band = static_cast<uint64_t>(radius) * static_cast<uint64_t>(width) * wb;
            std::memset(accumulator, 0, band);
            std::memset(reinterpret_cast<unsigned char*>(accumulator) + plane * wb - band, 0, band);
        }
        for (int32_t k = 0; k + 1 < n; ++k) {
            void* planeK = weights + static_cast<uint64_t>(k) * plane * wb;
            if (outward) {
                r = weight_box_blur_threaded(nThreads, radius, width, height, weightBits, accumulator, planeK,
                                             colSum.get());
                if (r < 0)
                    return r;
                saturate_weights(nThreads, plane, weightBits, planeK);
            }
            r = weight_box_blur_threaded(nThreads, radius, width, height, weightBits, accumulator, planeK,
                                         colSum.get());
        }
        if (r < 0)
            return r;
        if (outward && n > 2)
            normalise_weights(nThreads, plane, weightBits, n - 1, weights);
    }
    colSum.reset();
    r = weight_complement_threaded(nThreads, width, height, weightBits, n, weights);
    if (r < 0)
        return r;
    const float p0 = accBits == 32 ? 0.1f : 0.3f;
    report_progress(progress, p0);

    // Band-pass levels start at the offset 32767, the low-pass level at 0;
    // level 0 is written by the first image (accumulate_level0).
    parallel_fill(nThreads, accumulator + lt.off[1] * nspp, (lt.off[L] - lt.off[1]) * nspp, uint16_t{32767});
    parallel_fill(nThreads, accumulator + lt.off[L] * nspp, *accCount - lt.off[L] * nspp, uint16_t{0});

    // The weight pyramid's level 0 is plane N-1; the other images' level 1
    // is reduced straight from their own plane, which serves as their level 0.
    unsigned char* weightPyramid = weights + static_cast<uint64_t>(n - 1) * plane * wb;
    auto* image = static_cast<uint16_t*>(output);
    auto* stack = static_cast<unsigned char*>(images);
    float scale = 1.0f;
    uint16_t photoTable[256];
    for (int32_t k = n - 1; k >= 0; --k) {
        pyramid_reduce_threaded(nThreads, level_step(lt, 0, 1, edgeFlag), weightBits, static_cast<uint64_t>(k) * plane,
                                static_cast<uint64_t>(n - 1) * plane + lt.off[1], weights);
        for (int32_t l = 1; l < L; ++l)
            pyramid_reduce_threaded(nThreads, level_step(lt, l, 1, edgeFlag), weightBits, lt.off[l], lt.off[l + 1],
                                    weightPyramid);
        SourceRows source;
        source.width = width;
        source.spp = spp;
        if (bpsIn == 32) {
            const unsigned char* photo = stack + static_cast<uint64_t>(k) * plane * nspp;
            if (k == n - 1) {
                float mn = 0.0f, mx = 0.0f, mean = 0.0f;
                // The range on every thread; the mean, a sum in row order, is
                // needed only for an image handed back unblended.
                rgbe_luminance_range(nThreads, width, height, photo, &mn, &mx);
                if (!(mn < mx)) {
                    // A black or empty HDR image has no range to normalise by:
                    // hand it back as it is rather than a flat grey.
                    rgbe_luminance_stats(width, height, const_cast<unsigned char*>(photo), &mn, &mx, &mean);
                    std::memcpy(output, photo, plane * 4);
                    stats[0] = mn;
                    stats[1] = mx;
                    stats[2] = mean;
                    return height;
                }
                // The 15-bit scale spans the HDR image's range widened to
                // the photo pixels that have weight (see
                // weighted_photo_range), so a photo filling a ghost area
                // keeps its own darkest and brightest values; with no weight
                // anywhere it is the HDR image's range alone.
                float photoLo = 0.0f, photoHi = 0.0f;
                if (weightBits == 16)
                    weighted_photo_range(nThreads, width, height, spp, n - 1, stack, exposures,
                                         reinterpret_cast<const uint16_t*>(weights), fills, &photoLo, &photoHi);
                else
                    weighted_photo_range(nThreads, width, height, spp, n - 1, stack, exposures, weights, fills,
                                         &photoLo, &photoHi);
                if (photoLo <= photoHi) {
                    mn = std::min(mn, photoLo);
                    mx = std::max(mx, photoHi);
                }
                // The blend's output writes all three, the mean its own.
                stats[0] = mn;
                stats[1] = mx;
                scale = 1.0f / (mx - mn);
                hdr_15bit_table(nThreads, mn, scale, hdrTable.get());
                source.kind = SourceRows::Hdr;
                source.table = hdrTable.get();
            } else {
                photo_15bit_table(stats[0], scale, exposures[k], photoTable);
                source.kind = SourceRows::Photo;
                source.table = photoTable;
                source.fill = fills != nullptr ? &fills[k] : nullptr;
                source.minimum = stats[0];
                source.scale = scale;
            }
            source.image = photo;
        } else {
            source.kind = bpsIn == 8 ? SourceRows::Integer8 : SourceRows::Integer16;
            source.image = stack + static_cast<uint64_t>(k) * plane * nspp * static_cast<uint64_t>(bpsIn / 8);
        }
        const bool first = k == n - 1;
        const unsigned char* weights0 = weights + static_cast<uint64_t>(k) * plane * wb;
        if (weightBits == 8)
            accumulate_level0(nThreads, lt, spp, edgeFlag, source, weights0, 1.0f / 256.0f, first, sourceRows.get(),
                              image + lt.off[1] * nspp, accumulator);
        else
            accumulate_level0(nThreads, lt, spp, edgeFlag, source, reinterpret_cast<const uint16_t*>(weights0),
                              1.0f / 65536.0f, first, sourceRows.get(), image + lt.off[1] * nspp, accumulator);
        r = accumulate_image_pyramid_impl(nThreads, lt, L, spp, acc, edgeFlag, WeightLevels{weightBits, weightPyramid},
                                          image, accumulator, 1);
        if (r < 0)
            return r;
        report_progress(progress, p0 + static_cast<float>(n - k) * (0.8f - p0) / static_cast<float>(n));
    }
    ownWeights.reset();
    r = collapse_impl(nThreads, lt, L, spp, acc, accumulator,
                      BlendOutput{params, bpsOut, rowOut, bgrOrder, stats, output});
    report_progress(progress, 0.95f);
    return r;
}

} // namespace tv

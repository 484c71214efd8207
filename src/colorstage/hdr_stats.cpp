#include "colorstage/hdr_stats.h"

#include "colorstage/pixel_layout.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace tv {

namespace {

constexpr int32_t kPercentileBins = 65536;

// Pixels of one chunk of log luminances (4 MB of floats).
constexpr int64_t kChunkPixels = int64_t{1} << 20;

// 8-bit luma bounds of rgb_to_rgbe_rows: below 5 a pixel is crushed shadow,
// from 254 up a blown highlight.
constexpr uint32_t kShadowLuma = 1280;
constexpr uint32_t kHighlightLuma = 65024;

// 54 R + 183 G + 19 B of the 8-bit samples (16-bit: their high bytes).
inline uint32_t luma_of(uint32_t r, uint32_t g, uint32_t b, int bits)
{
    const int shift = bits == 16 ? 8 : 0;
    return 54 * (r >> shift) + 183 * (g >> shift) + 19 * (b >> shift);
}

// The log luminance of pixel x of row y, or NaN for a pixel that counts
// nowhere (exponent byte 0, luminance 0 or not a number). A counted pixel's
// log is never NaN: its luminance is above 0.
inline float pixel_log(bool floatSource, const float* floats, const unsigned char* bytes, size_t w, size_t spp,
                       const ChannelPositions& ch, const float* exponentTable, int64_t y, size_t x)
{
    double lum;
    if (floatSource) {
        const float* px = floats + (static_cast<size_t>(y) * w + x) * spp;
        lum = 0.0721 * px[ch.b] + 0.7154 * px[ch.g] + 0.2125 * px[ch.r];
    } else {
        const unsigned char* row = bytes + static_cast<size_t>(y) * 4 * w;
        const uint8_t e = row[3 * w + x];
        if (e == 0)
            return std::numeric_limits<float>::quiet_NaN();
        lum = (0.0721 * row[2 * w + x] + 0.7154 * row[w + x] + 0.2125 * row[x]) * exponentTable[e];
    }
    if (!(lum > 0.0))
        return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(std::log(lum));
}

} // namespace

int32_t compute_hdr_log_stats(int32_t width, int32_t height, const float* exponentTable, const void* source,
                              HdrStats* stats, int32_t threads)
{
    if (stats == nullptr || source == nullptr || width < 0 || height < 0)
        return -1;
    const float kind = stats->word[kHdrLogMin];
    const float floatSpp = stats->word[kHdrLogMax];
    const bool floatSource = kind == kHdrFloatSource && (floatSpp == 1.0f || floatSpp == 3.0f);
    if (!floatSource && exponentTable == nullptr)
        return -1;

    Scratch<float> samples = scratch_alloc<float>(kHdrStatsSamples);
    // The logs are worked out in chunks of rows side by side, then summed in
    // pixel order on this thread: the double sum must see them in the order
    // one thread would (another order rounds differently), and the logs
    // themselves are independent. On one thread a 24 MP image took 150-250
    // ms, nearly all of it the logs.
    const size_t w = static_cast<size_t>(width);
    const int32_t chunkRows =
        width == 0 ? 1 : static_cast<int32_t>(std::clamp<int64_t>(kChunkPixels / width, 1, std::max(height, 1)));
    Scratch<float> logs = scratch_alloc<float>(static_cast<size_t>(chunkRows) * std::max<size_t>(w, 1));
    if (!samples || !logs)
        return -4;

    const int64_t pixels = int64_t{width} * height;
    const int64_t step = pixels / kHdrStatsSamples + 1;
    float lowest = 1e11f, highest = 0.0f;
    double sum = 0.0;
    int64_t count = 0;
    uint64_t taken = 0;
    int64_t nextSample = 0; // the next pixel index that is a multiple of step

    const size_t spp = floatSource ? static_cast<size_t>(floatSpp) : 0;
    const ChannelPositions ch = channel_positions(static_cast<int32_t>(spp), false);
    const auto* floats = static_cast<const float*>(source);
    const auto* bytes = static_cast<const unsigned char*>(source);
    // Per band of a chunk: its lowest and highest log and how many pixels
    // count (order does not matter to those).
    struct Band {
        float lowest, highest;
        int64_t count;
    };
    std::array<Band, kMaxEngineThreads> bands;
    for (int64_t y0 = 0; y0 < height; y0 += chunkRows) {
        const auto rows = static_cast<int32_t>(std::min<int64_t>(chunkRows, height - y0));
        float* chunk = logs.get();
        const int nBands = engine_thread_count(clamp_engine_threads(threads), rows, width);
        // A band that does not run (the whole range on one band when the
        // threads cannot be set up) adds nothing.
        bands.fill(Band{1e11f, 0.0f, 0});
        parallel_for_bands(nBands, rows, [&](int band, int32_t first, int32_t end) {
            Band b{1e11f, 0.0f, 0};
            for (int32_t r = first; r < end; ++r)
                for (size_t x = 0; x < w; ++x) {
                    const float l = pixel_log(floatSource, floats, bytes, w, spp, ch, exponentTable, y0 + r, x);
                    chunk[static_cast<size_t>(r) * w + x] = l;
                    if (l != l)
                        continue;
                    b.lowest = std::min(b.lowest, l);
                    b.highest = std::max(b.highest, l);
                    ++b.count;
                }
            bands[static_cast<size_t>(band)] = b;
        });
        for (int i = 0; i < nBands; ++i) {
            lowest = std::min(lowest, bands[static_cast<size_t>(i)].lowest);
            highest = std::max(highest, bands[static_cast<size_t>(i)].highest);
            count += bands[static_cast<size_t>(i)].count;
        }
        const int64_t chunkStart = y0 * width;
        const int64_t n = int64_t{rows} * width;
        // A pixel that counts nowhere adds +0, which leaves the sum as it is
        // (the sum is never -0: it starts at +0 and no log is -0).
        for (int64_t i = 0; i < n; ++i) {
            const float l = chunk[i];
            sum += l == l ? static_cast<double>(l) : 0.0;
        }
        for (; nextSample < chunkStart + n; nextSample += step) {
            const float l = chunk[nextSample - chunkStart];
            if (l == l)
                samples[taken++] = l;
        }
    }

    HdrStats out = *stats;
    const float mean = static_cast<float>(sum / static_cast<double>(count != 0 ? count : 1));
    out.word[kHdrLogMin] = lowest;
    out.word[kHdrLogMax] = highest;
    out.word[kHdrLogMean] = mean;
    out.word[kHdrLogMedian] = mean;
    out.word[kHdrLogP995] = highest;
    if (highest > lowest) {
        // Without room for the histogram the mean and maximum stand in.
        Scratch<int32_t> histogram = scratch_alloc_zeroed<int32_t>(kPercentileBins);
        if (histogram) {
            histogram_floats(taken, kPercentileBins, samples.get(), histogram.get(), lowest, highest);
            const float span = highest - lowest;
            const struct {
                int word;
                float fraction;
            } points[3] = {{kHdrLogMedian, 0.5f}, {kHdrLogP995, 0.995f}, {kHdrLogP333, 0.33333334f}};
            for (const auto& p : points) {
                const int64_t bin = histogram_percentile_index(taken, kPercentileBins, histogram.get(), p.fraction);
                out.word[p.word] = static_cast<float>(bin) * span / static_cast<float>(kPercentileBins) + lowest;
            }
        }
    }
    *stats = out;
    return height;
}

int32_t linearisation_table(int32_t mode, int32_t n, float* table)
{
    if (table == nullptr || n < 2)
        return -1;
    const double gamma = mode > 0 ? 1.0 : 2.2;
    const float top = static_cast<float>(n - 1);
    for (int32_t i = 1; i < n; ++i) {
        const float ratio = static_cast<float>(i) / top;
        table[i] = static_cast<float>(std::pow(static_cast<double>(ratio), gamma) * static_cast<double>(n - 1));
    }
    table[0] = table[1];
    return n;
}

int32_t rgb_to_rgbe_rows(int32_t bits, int32_t width, int32_t height, int32_t spp, int32_t rowLength,
                         int32_t bgrOrder, const float* table, const void* source, unsigned char* output)
{
    if (table == nullptr || source == nullptr || output == nullptr || width < 0 || height < 0 || spp < 1 ||
        int64_t{rowLength} < int64_t{width} * spp)
        return -1;
    if (bits != 8 && bits != 16)
        return -2;
    if (width == 0)
        return height;

    const auto* src = static_cast<const unsigned char*>(source);
    const ChannelPositions ch = channel_positions(spp, bgrOrder != 0);
    const size_t w = static_cast<size_t>(width);
    const size_t step = static_cast<size_t>(spp);
    float darkest = 1e11f, brightest = 0.0f;

    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        const size_t rowStart = y * static_cast<size_t>(rowLength);
        unsigned char* out = output + y * 4 * w;
        for (size_t x = 0; x < w; ++x) {
            const size_t i = rowStart + x * step;
            const uint32_t r = sample_at(src, bits, i + ch.r);
            const uint32_t g = sample_at(src, bits, i + ch.g);
            const uint32_t b = sample_at(src, bits, i + ch.b);
            const uint32_t m = luma_of(r, g, b, bits);
            RgbeBytes p;
            if (m < kShadowLuma) {
                p = {0, 0, 0, 0};
            } else if (m >= kHighlightLuma) {
                p = {255, 255, 255, 255};
            } else {
                const float lr = table[r], lg = table[g], lb = table[b];
                const float u = static_cast<float>(0.3 * lr + 0.6 * lg + 0.1 * lb);
                if (u > 0.0f)
                    darkest = std::min(darkest, u);
                brightest = std::max(brightest, u);
                p = rgbe_encode_split(lr, lg, lb);
            }
            rgbe_store_planar(out, width, static_cast<int32_t>(x), p);
        }
    }

    // Markers take the darkest and brightest real tones. Without any real
    // tone there is nothing to take: shadows stay black and highlights take
    // the table's top value, so the image keeps its two levels.
    const bool haveDark = darkest < 1e11f;
    const bool haveBright = brightest > 0.0f;
    const RgbeBytes shadow = haveDark ? rgbe_encode_grey(darkest) : RgbeBytes{0, 0, 0, 0};
    const RgbeBytes highlight = rgbe_encode_grey(haveBright ? brightest : table[(size_t{1} << bits) - 1]);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        const size_t rowStart = y * static_cast<size_t>(rowLength);
        unsigned char* out = output + y * 4 * w;
        for (size_t x = 0; x < w; ++x) {
            const size_t i = rowStart + x * step;
            const uint32_t m = luma_of(sample_at(src, bits, i + ch.r), sample_at(src, bits, i + ch.g),
                                       sample_at(src, bits, i + ch.b), bits);
            if (m < kShadowLuma)
                rgbe_store_planar(out, width, static_cast<int32_t>(x), shadow);
            else if (m >= kHighlightLuma)
                rgbe_store_planar(out, width, static_cast<int32_t>(x), highlight);
        }
    }
    return height;
}

int32_t log_luminance_map(int32_t kind, int32_t width, int32_t height, int32_t spp, int32_t rowLength,
                          float out[3], const float* table, const void* source, float* map)
{
    if (out == nullptr || source == nullptr || map == nullptr || width < 0 || height < 0 || spp < 1 ||
        int64_t{rowLength} < int64_t{width} * spp || kind < 0 || kind > 2 || (kind != 0 && table == nullptr))
        return -1;
    const ChannelPositions ch = channel_positions(spp, false);
    const size_t w = static_cast<size_t>(width);
    const int bits = kind == 1 ? 16 : 8;
    const auto* bytes = static_cast<const unsigned char*>(source);
    const auto* floats = static_cast<const float*>(source);
    double sum = 0.0;
    float smallest = 0.0f, largest = 0.0f;
    int32_t count = 0;
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * static_cast<size_t>(rowLength) + x * static_cast<size_t>(spp);
            float r, g, b;
            if (kind == 0) {
                r = floats[i + ch.r];
                g = floats[i + ch.g];
                b = floats[i + ch.b];
            } else {
                r = table[sample_at(bytes, bits, i + ch.r)];
                g = table[sample_at(bytes, bits, i + ch.g)];
                b = table[sample_at(bytes, bits, i + ch.b)];
            }
            const float lum = 0.2126f * r + 0.7152f * g + 0.0722f * b;
            float& cell = map[y * w + x];
            if (!(lum > 0.0f)) {
                cell = std::nanf("");
                continue;
            }
            const float l = std::log(lum);
            cell = l;
            smallest = count == 0 ? l : std::min(smallest, l);
            largest = count == 0 ? l : std::max(largest, l);
            sum += l;
            ++count;
        }
    }
    const size_t cells = w * static_cast<size_t>(height);
    for (size_t i = 0; i < cells; ++i)
        if (map[i] != map[i])
            map[i] = smallest;
    if (count == 0) {
        out[0] = out[1] = out[2] = 1.0f;
        return 0;
    }
    out[0] = std::exp(static_cast<float>(sum / count));
    out[1] = std::exp(largest) / out[0];
    out[2] = std::exp(smallest);
    return count;
}

} // namespace tv

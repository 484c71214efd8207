/*
 * Denoises an RGBE image by splitting planes into details of growing size, shrinking the small
 * details and adding the rest back up. The driver first measures percentiles of the logarithms of
 * channel sum and luminance. These set where the chrominance pass smooths the channels' shares of
 * their sum, and how strongly the luminance pass, run from strength 100 up on the chrominance
 * result, smooths log luminance. The passes reuse one block of work planes and overwrite what lay
 * there, so the statistics travel between them as plain numbers.
 */
#include "merge/hdr_noise.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace tv {

namespace {

// The holes double from 1 to 16, so after five levels a value draws on samples up to 1 + 2 + 4 + 8
// + 16 = 31 pixels away along either axis.
constexpr int kLevels = 5;
// measure divides its ranges by the same number written as a literal, so the two must change
// together.
constexpr int32_t kHistogramBins = 65536;

// Columns are smoothed in blocks of this many, gathered into a buffer of
// height x block floats per thread: 16 floats are one 64-byte cache line of
// every row, so the gather reads whole lines.
constexpr int32_t kColumnBlock = 16;

// Index j of a line of n samples, mirrored at both ends without repeating
// the edge sample, as often as it takes.
inline int32_t mirror(int32_t j, int32_t n)
{
    // A single sample would make the period below 0, and the remainder would divide by it.
    if (n <= 1)
        return 0;
    // The mirrored line repeats after 2(n - 1) samples and is symmetric about 0, so the sign can
    // be dropped first. With n = 5 the period is 8: -2 becomes 2, 5 becomes 8 - 5 = 3, and 9
    // becomes 1.
    const int32_t period = 2 * (n - 1);
    j = j < 0 ? -j : j;
    j %= period;
    return j < n ? j : period - j;
}

// The weights 1/4, 1/2, 1/4 add up to 1, so a flat area keeps its value and yields no detail.
inline float smooth3(float centre, float before, float after)
{
    return 0.25f * (2.0f * centre + before + after);
}

// Threshold factor of level L: 10.773683175608355 e^(-2.6 sqrt(L)).
float level_factor(int level)
{
    // The factor falls quickly, from about 0.80 at level 1 to 0.27 at level 2 and 0.03 at level 5,
    // so fine detail is shrunk far more than coarse.
    return static_cast<float>(10.773683175608355 * std::exp(-2.6 * std::sqrt(static_cast<double>(level))));
}

// Soft threshold: with t = 0.2 a detail of 0.5 becomes 0.3 and one of -0.1 becomes 0, with no jump
// at the limit. A threshold of 0 returns the detail unchanged, which luma_pass uses to leave
// brighter areas alone.
inline float shrink(float d, float t)
{
    if (d >= 0.0f)
        return d > t ? d - t : 0.0f;
    return d < -t ? d + t : 0.0f;
}

// Shared by the passes over one image. The band count must be the one columnBuffers was sized for,
// because a band's index selects its slice of that buffer.
struct Geometry {
    int32_t width;
    int32_t height;
    int bands;        // threads for a pass over the whole plane
    float* columnBuffers; // bands x height x kColumnBlock floats
};

size_t plane_floats(int32_t width, int32_t height)
{
    // Both sides are widened before multiplying, as the product may not fit in 32 bits.
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

// dst = src smoothed with hole d along rows, then along columns.
void smooth_plane(const Geometry& g, const float* src, float* dst, int32_t hole)
{
    const int64_t w = g.width;
    // The rows go into dst and leave src whole, since denoise_plane still needs src to form the
    // detail. The column pass reads rows from all over dst, so the row pass has to be complete
    // before it starts.
    parallel_for_bands(g.bands, g.height, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            const float* in = src + static_cast<size_t>(y) * static_cast<size_t>(w);
            float* out = dst + static_cast<size_t>(y) * static_cast<size_t>(w);
            for (int32_t x = 0; x < g.width; ++x) {
                // Away from the ends both neighbours exist, which spares the remainder in mirror
                // for most pixels of a wide row.
                const bool inside = x >= hole && x + hole < g.width;
                const float before = inside ? in[x - hole] : in[mirror(x - hole, g.width)];
                const float after = inside ? in[x + hole] : in[mirror(x + hole, g.width)];
                out[x] = smooth3(in[x], before, after);
            }
        }
    });
    // Rounded up so that a narrower last block is covered: a width of 100 gives 7 blocks, the last
    // with a span of 4.
    const int32_t blocks = (g.width + kColumnBlock - 1) / kColumnBlock;
    parallel_for_bands(g.bands, blocks, [&](int band, int32_t first, int32_t end) {
        float* buffer = g.columnBuffers + static_cast<size_t>(band) * static_cast<size_t>(g.height) * kColumnBlock;
        for (int32_t b = first; b < end; ++b) {
            const int32_t x0 = b * kColumnBlock;
            const int32_t span = std::min(kColumnBlock, g.width - x0);
            // The block is copied out first because the results go back into dst. Read straight
            // from dst, the row above would already be smoothed by the time a lower row needed it.
            for (int32_t y = 0; y < g.height; ++y)
                std::memcpy(buffer + static_cast<size_t>(y) * kColumnBlock,
                            dst + static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x0),
                            static_cast<size_t>(span) * sizeof(float));
            for (int32_t y = 0; y < g.height; ++y) {
                const float* centre = buffer + static_cast<size_t>(y) * kColumnBlock;
                const float* before = buffer + static_cast<size_t>(mirror(y - hole, g.height)) * kColumnBlock;
                const float* after = buffer + static_cast<size_t>(mirror(y + hole, g.height)) * kColumnBlock;
                float* out = dst + static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x0);
                for (int32_t i = 0; i < span; ++i)
                    out[i] = smooth3(centre[i], before[i], after[i]);
            }
        }
    });
}

// Denoises `plane` in place: five levels in the two approximation planes,
// each detail shrunk by threshold(level, new approximation value).
template <class Threshold>
void denoise_plane(const Geometry& g, float* plane, float* approxA, float* approxB, const Threshold& threshold)
{
    const size_t count = plane_floats(g.width, g.height);
    // The input plane serves as level 0 and also collects the details. That works because
    // smoothing has finished before level 1 writes to it, and each element is read before it is
    // overwritten at the same index. From level 2 on, the previous level lies in one of the two
    // approximation planes.
    const float* previous = plane;
    float* next = approxA;
    for (int level = 1; level <= kLevels; ++level) {
        smooth_plane(g, previous, next, int32_t{1} << (level - 1));
        const int64_t w = g.width;
        parallel_for_bands(g.bands, g.height, [&](int32_t first, int32_t end) {
            const size_t i0 = static_cast<size_t>(first) * static_cast<size_t>(w);
            const size_t i1 = static_cast<size_t>(end) * static_cast<size_t>(w);
            for (size_t i = i0; i < i1; ++i) {
                // The threshold is picked by the smoothed value rather than the pixel's own, so
                // noise in a single pixel has less influence on how strongly it is treated.
                const float detail = shrink(previous[i] - next[i], threshold(level, next[i]));
                plane[i] = level == 1 ? detail : plane[i] + detail;
            }
        });
        previous = next;
        // The two planes take turns: the newest approximation becomes the input, and the one
        // before it is no longer needed and is overwritten.
        next = next == approxA ? approxB : approxA;
    }
    // Adding the coarsest approximation completes the sum. With all thresholds at 0 the
    // differences would cancel in pairs and give back the input, apart from rounding.
    parallel_for_bands(g.bands, g.height, [&](int32_t first, int32_t end) {
        const size_t i0 = static_cast<size_t>(first) * static_cast<size_t>(g.width);
        const size_t i1 = std::min(count, static_cast<size_t>(end) * static_cast<size_t>(g.width));
        for (size_t i = i0; i < i1; ++i)
            plane[i] += previous[i];
    });
}

struct Decoder {
    float table[256];
    Decoder() { fill_rgbe_exponent_table(table, -8); }
    void pixel(const unsigned char* row, int64_t w, int64_t x, float rgb[3]) const
    {
        // A row holds four runs of w bytes: red, green, blue, then the shared exponent. Exponent 0
        // marks black in RGBE, so the mantissas are then ignored.
        const unsigned char e = row[3 * w + x];
        const float t = e == 0 ? 0.0f : table[e];
        rgb[0] = static_cast<float>(row[x]) * t;
        rgb[1] = static_cast<float>(row[w + x]) * t;
        rgb[2] = static_cast<float>(row[2 * w + x]) * t;
    }
};

// Black has no logarithm and is stored as 0, the same value as a luminance of 1. The plane alone
// cannot tell the two apart, so luma_pass checks the decoded pixel again before writing.
inline float log_or_zero(float v)
{
    return v > 0.0f ? static_cast<float>(std::log(static_cast<double>(v))) : 0.0f;
}

inline float luma_of(const float rgb[3])
{
    float ycc[3];
    rgb_to_ycbcr(rgb, ycc);
    return ycc[0];
}

const unsigned char* row_of(const unsigned char* image, int64_t w, int32_t y)
{
    return image + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
}

unsigned char* row_of(unsigned char* image, int64_t w, int32_t y)
{
    return image + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
}

// Calls f(band, y, x, i, rgb) with every pixel of the image decoded, i its
// index in a plane; rows are shared out over the bands.
template <class F>
void for_each_decoded(const Geometry& g, const unsigned char* image, const F& f)
{
    const Decoder dec;
    const int64_t w = g.width;
    parallel_for_bands(g.bands, g.height, [&](int band, int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            const unsigned char* row = row_of(image, w, y);
            const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w);
            for (int64_t x = 0; x < w; ++x) {
                float rgb[3];
                dec.pixel(row, w, x, rgb);
                f(band, y, static_cast<int32_t>(x), at + static_cast<size_t>(x), rgb);
            }
        }
    });
}

// Writes one pixel of a RgbePlanarRows output with the merge's clamped rules.
inline void store(const Geometry& g, unsigned char* output, int32_t y, int32_t x, const float rgb[3])
{
    rgbe_store_planar(row_of(output, g.width, y), g.width, x, rgbe_encode_pixel(rgb[0], rgb[1], rgb[2]));
}

// The statistics on planes the caller provides (two planes, two histograms).
int32_t measure(const Geometry& g, float x, const unsigned char* image, float* logSum, float* logLuma,
                int32_t* histSum, int32_t* histLuma, HdrNoiseStats* stats)
{
    struct Range {
        float sMin = 1e9f, sMax = 0.0f, yMin = 1e9f, yMax = 0.0f;
    };
    // One range per band lets the threads work without locks. Entries of unused bands keep their
    // starting values, which change nothing when the ranges are merged.
    Range ranges[kMaxEngineThreads];
    for_each_decoded(g, image, [&](int band, int32_t, int32_t, size_t i, const float rgb[3]) {
        Range& r = ranges[band];
        const float ls = log_or_zero(rgb[0] + rgb[1] + rgb[2]);
        const float ly = log_or_zero(luma_of(rgb));
        logSum[i] = ls;
        logLuma[i] = ly;
        r.sMin = std::min(r.sMin, ls);
        r.sMax = std::max(r.sMax, ls);
        r.yMin = std::min(r.yMin, ly);
        r.yMax = std::max(r.yMax, ly);
    });
    Range all;
    for (int p = 0; p < kMaxEngineThreads; ++p) {
        all.sMin = std::min(all.sMin, ranges[p].sMin);
        all.sMax = std::max(all.sMax, ranges[p].sMax);
        all.yMin = std::min(all.yMin, ranges[p].yMin);
        all.yMax = std::max(all.yMax, ranges[p].yMax);
    }
    // A wholly black image has both ends at 0, and an image without pixels still has its minimum
    // at 1e9. Both stop here, before a histogram is asked to divide an empty range into bins.
    if (!(all.sMax > all.sMin) || !(all.yMax > all.yMin))
        return -3;

    const size_t pixels = plane_floats(g.width, g.height);
    std::fill(histSum, histSum + kHistogramBins, 0);
    std::fill(histLuma, histLuma + kHistogramBins, 0);
    histogram_floats(pixels, kHistogramBins, logSum, histSum, all.sMin, all.sMax);
    histogram_floats(pixels, kHistogramBins, logLuma, histLuma, all.yMin, all.yMax);
    auto bin = [&](const int32_t* hist, float fraction) {
        return static_cast<float>(histogram_percentile_index(pixels, kHistogramBins, hist, fraction));
    };
    // The width of one bin turns a percentile's bin index back into a logarithm. For a range from
    // 0 to 8, bin 32768 stands for 0 + 32768 x 8 / 65536 = 4.
    const float qs = (all.sMax - all.sMin) / 65536.0f;
    const float qy = (all.yMax - all.yMin) / 65536.0f;
    const float s01 = all.sMin + bin(histSum, 0.01f) * qs;
    const float s50 = all.sMin + bin(histSum, 0.5f) * qs;
    const float s99 = all.sMin + bin(histSum, 0.99f) * qs;
    const float y01 = all.yMin + bin(histLuma, 0.01f) * qy;
    const float y50 = all.yMin + bin(histLuma, 0.5f) * qy;
    const float y99 = all.yMin + bin(histLuma, 0.99f) * qy;

    HdrNoiseStats out{};
    // The limits lie a quarter of the way from the median down to the 1st percentile and half of
    // the way up to the 99th. With percentiles -4, 0 and 4 they are -1 and 2. They are logarithms,
    // and low cannot exceed high.
    out.chromaLow = s50 - 0.25f * (s50 - s01);
    out.chromaHigh = s50 + 0.5f * (s99 - s50);
    out.lumaShadow = (y01 + y50) / 2.0f;
    out.lumaMedian = y50;
    out.lumaP99 = y99;
    // The base threshold grows with both the upper spread and the full range of log luminance.
    // With a spread of 2, a range of 10 and x = 0.4 / 300 it is 2 x 2 x 10 x 0.00133, about 0.053.
    out.lumaBase = (y99 - y50) * 2.0f * (all.yMax - all.yMin) * x;
    *stats = out;
    return 1;
}

void chroma_pass(const Geometry& g, bool extend, float k, float lo, float hi, float* work,
                 const unsigned char* image, unsigned char* output)
{
    const size_t plane = plane_floats(g.width, g.height);
    // work must hold five planes: three of channel shares and the two approximations that
    // denoise_plane alternates between.
    float* chroma[3] = {work, work + plane, work + 2 * plane};
    float* approxA = work + 3 * plane;
    float* approxB = work + 4 * plane;
    for_each_decoded(g, image, [&](int, int32_t, int32_t, size_t i, const float rgb[3]) {
        const float sum = rgb[0] + rgb[1] + rgb[2];
        // Dividing by the sum separates colour from brightness, so smoothing the shares does not
        // blur brightness edges as smoothing the channels would.
        for (int c = 0; c < 3; ++c)
            chroma[c][i] = sum > 0.0f ? rgb[c] / sum : 0.0f;
    });
    float thresholds[kLevels + 1];
    for (int level = 1; level <= kLevels; ++level)
        thresholds[level] = k * level_factor(level);
    for (float* c : chroma)
        denoise_plane(g, c, approxA, approxB, [&](int level, float) { return thresholds[level]; });

    // The pixels are decoded again because only their shares were kept. Multiplying the original
    // sum by the smoothed shares keeps the brightness close to what it was; the three shares were
    // shrunk separately and need not add up to exactly 1.
    for_each_decoded(g, image, [&](int, int32_t y, int32_t x, size_t i, const float in[3]) {
        float rgb[3] = {in[0], in[1], in[2]};
        const float sum = rgb[0] + rgb[1] + rgb[2];
        if (!(sum > 0.0f)) {
            rgb[0] = rgb[1] = rgb[2] = 0.0f;
        } else if (sum < lo) {
            for (int c = 0; c < 3; ++c)
                rgb[c] = sum * chroma[c][i];
        } else if (extend && sum < hi) {
            // The smoothed colour fades out between the limits: with lo = 1 and hi = 3, a sum of 2
            // gives u = 0.5, an even mix. At lo the mix equals the branch above, so no step shows.
            // This branch needs lo <= sum < hi, so the divisor cannot be 0.
            const float u = (hi - sum) / (hi - lo);
            for (int c = 0; c < 3; ++c)
                rgb[c] = (1.0f - u) * rgb[c] + u * sum * chroma[c][i];
        }
        store(g, output, y, x, rgb);
    });
}

void luma_pass(const Geometry& g, bool extend, float shadow, float median, float p99, float base, float* work,
               const unsigned char* image, unsigned char* output)
{
    const size_t plane = plane_floats(g.width, g.height);
    float* logLuma = work;
    float* approxA = work + plane;
    float* approxB = work + 2 * plane;
    for_each_decoded(g, image, [&](int, int32_t, int32_t, size_t i, const float rgb[3]) {
        logLuma[i] = log_or_zero(luma_of(rgb));
    });

    float q[kLevels + 1];
    for (int level = 1; level <= kLevels; ++level)
        q[level] = base * level_factor(level);
    // u is the smoothed log luminance, in the same units as shadow, median and p99. Without
    // extend, smoothing stops at the shadow limit.
    auto threshold = [&](int level, float u) -> float {
        const float full = q[level];
        if (u < shadow)
            return full;
        if (!extend)
            return 0.0f;
        const float low = 0.1f * full;
        // A straight line from the full threshold at shadow to a tenth of it at median. With
        // shadow 0, median 2 and full 1, u = 1 gives (0.9 - 2) / -2 = 0.55. If shadow equals
        // median, no u gets here, so the division is not by 0.
        if (u < median)
            return (u * (full - low) + low * shadow - full * median) / (shadow - median);
        // Where the median is the 99th percentile the upper range is empty:
        // no threshold there rather than 0/0.
        if (median == p99)
            return 0.0f;
        // From the median the line runs on from low to 0 at the 99th percentile: with median 2,
        // p99 4 and low 0.1, u = 3 gives 0.05.
        return (u - p99) * low / (median - p99);
    };
    denoise_plane(g, logLuma, approxA, approxB, threshold);

    // Image and output may be the same buffer. The plane was filled before this loop stores
    // anything, and a pixel's four bytes are decoded before the same four are written.
    for_each_decoded(g, image, [&](int, int32_t y, int32_t x, size_t i, const float in[3]) {
        float rgb[3] = {0.0f, 0.0f, 0.0f};
        float ycc[3];
        rgb_to_ycbcr(in, ycc);
        // Black has no luminance to denoise: e^0 would turn it into a grey
        // of 1.
        if (ycc[0] > 0.0f) {
            // Only the luminance is replaced; Cb and Cr keep the values decoded from the input
            // pixel.
            ycc[0] = static_cast<float>(std::exp(static_cast<double>(logLuma[i])));
            ycbcr_to_rgb(ycc, rgb);
        }
        store(g, output, y, x, rgb);
    });
}

// Checks both the image's bytes and the bytes of the work planes, since the latter are larger and
// would overflow first. Zero sides pass.
bool sizes_ok(int32_t width, int32_t height)
{
    return width >= 0 && height >= 0 && checked_size_product({width, height, 4}).has_value() &&
           checked_size_product({width, height, kHdrNoiseWorkPlanes, int64_t{sizeof(float)}}).has_value();
}

int bands_for(int32_t nThreads, int32_t width, int32_t height)
{
    return engine_thread_count(clamp_engine_threads(nThreads), height, width);
}

Scratch<float> column_buffers(int bands, int32_t height)
{
    // At least one row is requested, so a height of 0 does not turn into an empty allocation.
    // Eight bands at height 1000 take 8 x 1000 x 16 floats, or 512,000 bytes.
    return scratch_alloc<float>(static_cast<size_t>(bands) * static_cast<size_t>(std::max(height, 1)) *
                                kColumnBlock);
}

} // namespace

// The weights 2, 1, 1 are not divided by 4 here, so the results are four times the smoothed
// values. The stride counts floats: 1 walks a row and the plane's width walks a column, while out
// is written without gaps. The two must not overlap, because later samples still read earlier
// inputs.
void atrous_line_pass(float* out, const float* in, int32_t stride, int32_t n, int32_t hole)
{
    if (out == nullptr || in == nullptr || n < 1)
        return;
    const auto at = [&](int32_t j) { return in[static_cast<ptrdiff_t>(mirror(j, n)) * stride]; };
    for (int32_t i = 0; i < n; ++i)
        out[i] = 2.0f * at(i) + at(i - hole) + at(i + hole);
}

// The luminance weights add up to 1 and those of Cb and Cr to 0, so a grey pixel gives its own
// value and zero chrominance. The inputs are read before anything is written, so both arguments
// may be the same array.
int32_t rgb_to_ycbcr(const float rgb[3], float ycc[3])
{
    const double r = rgb[0];
    const double g = rgb[1];
    const double b = rgb[2];
    ycc[0] = static_cast<float>(0.299 * r + 0.587 * g + 0.114 * b);
    ycc[1] = static_cast<float>(-0.1687 * r - 0.3313 * g + 0.5 * b);
    ycc[2] = static_cast<float>(0.5 * r - 0.4187 * g - 0.0813 * b);
    return 1;
}

int32_t ycbcr_to_rgb(const float ycc[3], float rgb[3])
{
    const double y = ycc[0];
    const double cb = ycc[1];
    const double cr = ycc[2];
    // A strong colour difference can push a channel below 0, which RGBE cannot store, so it is cut
    // off there. Such a pixel does not convert back to the same values.
    rgb[0] = static_cast<float>(std::max(0.0, y + 1.402 * cr));
    rgb[1] = static_cast<float>(std::max(0.0, y - 0.34414 * cb - 0.71414 * cr));
    rgb[2] = static_cast<float>(std::max(0.0, y + 1.772 * cb));
    return 1;
}

int32_t hdr_noise_statistics(int32_t width, int32_t height, float x, const unsigned char* image,
                             HdrNoiseStats* stats)
{
    if (!sizes_ok(width, height) || image == nullptr || stats == nullptr)
        return -1;
    const size_t plane = plane_floats(width, height);
    auto planes = scratch_alloc<float>(2 * plane);
    auto hist = scratch_alloc<int32_t>(2 * static_cast<size_t>(kHistogramBins));
    if (!planes || !hist)
        return -4;
    // No column buffers are needed, because measure decodes and counts but does not smooth.
    const Geometry g{width, height, bands_for(engine_processor_count(), width, height), nullptr};
    return measure(g, x, image, planes.get(), planes.get() + plane, hist.get(), hist.get() + kHistogramBins, stats);
}

// lo and hi are plain channel sums, not the logarithms that HdrNoiseStats holds, so the caller has
// to take exponentials first.
int32_t denoise_hdr_chroma(int32_t extend, int32_t width, int32_t height, int32_t bits, float k, float lo,
                           float hi, float* work, const unsigned char* image, unsigned char* output)
{
    if (!sizes_ok(width, height) || work == nullptr || image == nullptr || output == nullptr)
        return -1;
    // Another depth gives 0 here but -2 in denoise_hdr_luma, so a caller should accept only
    // results above 0.
    if (bits != 32)
        return 0;
    const int bands = bands_for(engine_processor_count(), width, height);
    auto columns = column_buffers(bands, height);
    if (!columns)
        return -4;
    const Geometry g{width, height, bands, columns.get()};
    chroma_pass(g, extend != 0, k, lo, hi, work, image, output);
    return height;
}

// Unlike the chrominance limits, shadow, median and p99 are passed as logarithms, just as
// measured.
int32_t denoise_hdr_luma(int32_t extend, int32_t width, int32_t height, int32_t bits, float shadow,
                         float median, float p99, float base, float* work, const unsigned char* image,
                         unsigned char* output)
{
    if (!sizes_ok(width, height) || work == nullptr || image == nullptr || output == nullptr)
        return -1;
    if (bits != 32)
        return -2;
    const int bands = bands_for(engine_processor_count(), width, height);
    auto columns = column_buffers(bands, height);
    if (!columns)
        return -4;
    const Geometry g{width, height, bands, columns.get()};
    luma_pass(g, extend != 0, shadow, median, p99, base, work, image, output);
    return height;
}

int32_t reduce_hdr_noise(int32_t strength, int32_t width, int32_t height, int32_t rowLength, int32_t spp,
                         int32_t bits, const unsigned char* image, unsigned char* output)
{
    return reduce_hdr_noise_threaded(engine_processor_count(), strength, width, height, rowLength, spp, bits,
                                     image, output);
}

int32_t reduce_hdr_noise_threaded(int32_t nThreads, int32_t strength, int32_t width, int32_t height,
                                  int32_t /*rowLength*/, int32_t /*spp*/, int32_t bits, const unsigned char* image,
                                  unsigned char* output)
{
    if (!sizes_ok(width, height) || image == nullptr || output == nullptr)
        return -1;
    // Values out of range are not clamped to the nearer end: 160 and 10 both become 100.
    if (strength < 50 || strength > 150)
        strength = 100;
    const bool extend = strength > 100;
    // k sets the threshold scale for both passes and rises faster above 100 than it falls below:
    // 50 gives 0.2, 100 gives 0.4 and 150 gives 1.0.
    float k = 0.4f;
    if (strength > 100)
        k = static_cast<float>(0.4 + 0.012 * static_cast<double>(strength - 100));
    else if (strength < 100)
        k = static_cast<float>(0.4 + 0.004 * static_cast<double>(strength - 100));
    if (bits != 32)
        return 0;

    const size_t plane = plane_floats(width, height);
    const int bands = bands_for(nThreads, width, height);
    auto work = scratch_alloc<float>(kHdrNoiseWorkPlanes * plane);
    auto hist = scratch_alloc<int32_t>(2 * static_cast<size_t>(kHistogramBins));
    auto columns = column_buffers(bands, height);
    if (!work || !hist || !columns)
        return -4;
    const Geometry g{width, height, bands, columns.get()};

    HdrNoiseStats stats{};
    // The first two work planes are borrowed for the logarithms and overwritten by chroma_pass
    // afterwards. A failure here returns before output has been touched.
    const int32_t measured = measure(g, k * (1.0f / 300.0f), image, work.get(), work.get() + plane, hist.get(),
                                     hist.get() + kHistogramBins, &stats);
    if (measured < 0)
        return measured;
    // chroma_pass compares these limits with plain channel sums, so the logarithms are undone
    // here.
    const auto lo = static_cast<float>(std::exp(static_cast<double>(stats.chromaLow)));
    const auto hi = static_cast<float>(std::exp(static_cast<double>(stats.chromaHigh)));
    chroma_pass(g, extend, k, lo, hi, work.get(), image, output);
    // Below 100 only colour noise is reduced. The luminance limits still come from the input
    // image, measured before the chrominance pass changed it.
    if (strength >= 100) {
        // The luminance pass reads the chrominance result where it lies, so
        // the caller's image is never written.
        luma_pass(g, extend, stats.lumaShadow, stats.lumaMedian, stats.lumaP99, stats.lumaBase, work.get(), output,
                  output);
    }
    return height;
}

} // namespace tv

#include "screens/step3/core/finishing_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tv {

namespace {

// The sample scales of the HSL map (1/255 and 1/65535 as floats).
constexpr float kScale8 = 0.003921569f;
constexpr float kScale16 = 1.5259022e-05f;

struct ChannelIndices {
    int32_t red, green, blue;
};

ChannelIndices channel_indices(int32_t samplesPerPixel, int32_t bgr)
{
    ChannelIndices c{0, (samplesPerPixel - 1) / 2, samplesPerPixel - 1};
    if (bgr != 0)
        std::swap(c.red, c.blue);
    return c;
}

uint8_t truncated_byte(float v)
{
    // Truncation toward zero; the clamp only guards the last ulp of a
    // 16-bit white, whose scale factor lies a hair above 1/65535.
    const int32_t i = static_cast<int32_t>(v);
    return static_cast<uint8_t>(std::clamp(i, 0, 255));
}

void hsl_pixel(float r, float g, float b, uint8_t* out)
{
    const float mx = std::max(r, std::max(g, b));
    const float mn = std::min(r, std::min(g, b));
    const float d = mx - mn;
    const float sum = mx + mn;
    float hue = 0.0f;
    float sat = 0.0f;
    if (d != 0.0f) {
        if (sum * 0.5f < 0.5f)
            sat = d / sum;
        else
            sat = static_cast<float>(static_cast<double>(d) /
                                     (2.0 + static_cast<double>(0.00001f) - static_cast<double>(sum)));
        if (r == mx)
            hue = (g - b) / d;
        else if (g == mx)
            hue = (b - r) / d + 2.0f;
        else
            hue = (r - g) / d + 4.0f;
    }
    float hue6 = static_cast<float>(static_cast<double>(hue) * (1.0 / 6.0));
    if (hue6 < 0.0f)
        hue6 += 1.0f;
    if (hue6 > 1.0f)
        hue6 -= 1.0f;
    out[0] = truncated_byte(hue6 * 255.0f);
    out[1] = truncated_byte(sat * 255.0f);
    out[2] = truncated_byte(sum * 127.5f);
}

template <class T>
void hsl_rows(int32_t width, int32_t rows, int32_t spp, ChannelIndices c, int32_t rowLength, const T* image,
              uint8_t* map)
{
    const float scale = sizeof(T) == 1 ? kScale8 : kScale16;
    for (int32_t y = 0; y < rows; ++y) {
        const T* px = image + static_cast<size_t>(y) * rowLength;
        uint8_t* m = map + static_cast<size_t>(y) * width * 3;
        for (int32_t x = 0; x < width; ++x, px += spp, m += 3)
            hsl_pixel(px[c.red] * scale, px[c.green] * scale, px[c.blue] * scale, m);
    }
}

void hsl_rows_any(int32_t width, int32_t rows, int32_t spp, int32_t bgr, int32_t rowLength, int32_t bits,
                  const void* image, uint8_t* map)
{
    const ChannelIndices c = channel_indices(spp, bgr);
    if (bits == 8)
        hsl_rows(width, rows, spp, c, rowLength, static_cast<const uint8_t*>(image), map);
    else
        hsl_rows(width, rows, spp, c, rowLength, static_cast<const uint16_t*>(image), map);
}

// The blur's weights: exp(-2 ((i - r) / r)^2) in double, stored as float.
void blur_weights(int32_t r, float* w)
{
    const double inv = 1.0 / r;
    for (int32_t i = 0; i <= 2 * r; ++i) {
        const double t = (i - r) * inv;
        w[i] = static_cast<float>(std::exp(-2.0 * t * t));
    }
}

uint8_t blur_quotient(float sum, float weights)
{
    if (!(weights > 0.0f))
        return 0;
    return truncated_byte(sum / weights);
}

size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }

// Scratch of one blur of width x rows (r >= 1): the horizontal result
// (rounded to 16 bytes so the floats after it stay aligned), one row of
// vertical sums and the weights.
size_t blur_scratch_bytes(int32_t width, int32_t rows, int32_t r)
{
    return round16(static_cast<size_t>(width) * rows) + sizeof(float) * (static_cast<size_t>(width) + 2 * r + 1);
}

// Blurs `rows` rows of `width` bytes, src bytes `srcStep` apart (1 for a
// plane, 3 for the lightness of an hslMap), into dst (packed plane).
// scratch: blur_scratch_bytes (unused for r 0). Each output sums its taps
// in tap order, so a window holding all the taps of its rows gives the same
// bytes as the whole plane.
void blur_rows(int32_t r, int32_t width, int32_t rows, const uint8_t* src, int32_t srcStep, uint8_t* scratch,
               uint8_t* dst)
{
    if (r <= 0) { // one tap of weight 1 would be 0/0: the identity instead
        for (size_t i = 0, n = static_cast<size_t>(width) * rows; i < n; ++i)
            dst[i] = src[i * srcStep];
        return;
    }
    uint8_t* tmp = scratch;
    float* acc = reinterpret_cast<float*>(scratch + round16(static_cast<size_t>(width) * rows));
    float* w = acc + width;
    blur_weights(r, w);
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * width * srcStep;
        uint8_t* t = tmp + static_cast<size_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t i0 = std::max(0, r - x);
            const int32_t i1 = std::min(2 * r, width - 1 - x + r);
            float sum = 0.0f, ws = 0.0f;
            for (int32_t i = i0; i <= i1; ++i) {
                sum += w[i] * s[static_cast<size_t>(x - r + i) * srcStep];
                ws += w[i];
            }
            t[x] = blur_quotient(sum, ws);
        }
    }
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t i0 = std::max(0, r - y);
        const int32_t i1 = std::min(2 * r, rows - 1 - y + r);
        std::fill(acc, acc + width, 0.0f);
        float ws = 0.0f;
        for (int32_t i = i0; i <= i1; ++i) {
            const uint8_t* t = tmp + static_cast<size_t>(y - r + i) * width;
            const float wi = w[i];
            for (int32_t x = 0; x < width; ++x)
                acc[x] += wi * t[x];
            ws += wi;
        }
        uint8_t* d = dst + static_cast<size_t>(y) * width;
        for (int32_t x = 0; x < width; ++x)
            d[x] = blur_quotient(acc[x], ws);
    }
}

// HSL back to RGB of one changed pixel; hue and saturation bytes, lightness
// 0..255 as float. Channels 0..1.
float hue_channel(float p, float q, float t)
{
    if (t < 0.0f)
        t += 1.0f;
    if (t > 1.0f)
        t -= 1.0f;
    if (6.0 * t < 1.0)
        return static_cast<float>(p + (static_cast<double>(q) - p) * 6.0 * t);
    if (2.0 * t < 1.0)
        return q;
    if (3.0 * t < 2.0)
        return static_cast<float>(p + (static_cast<double>(q) - p) * (4.0 - 6.0 * t));
    return p;
}

void rgb_from_hsl(uint8_t hueByte, uint8_t satByte, float lightness, float rgb[3])
{
    const float l = lightness * kScale8;
    const float s = satByte * kScale8;
    const float h = hueByte * kScale8;
    if (s == 0.0f) {
        rgb[0] = rgb[1] = rgb[2] = l;
        return;
    }
    const double ld = l, sd = s;
    const float q = static_cast<float>(l > 0.5f ? ld + sd - ld * sd : ld * (1.0 + sd));
    const float p = static_cast<float>(2.0 * ld - q);
    rgb[0] = hue_channel(p, q, static_cast<float>(h + 0.333333333333));
    rgb[1] = hue_channel(p, q, h);
    rgb[2] = hue_channel(p, q, static_cast<float>(h - 0.3333333333333));
}

struct PassParams {
    int32_t width, spp, rowLength;
    ChannelIndices c;
    const uint16_t* lut;
    uint8_t lut8[256];
    bool sharpen;
    float amount;
    int32_t threshold;
    int32_t blurRadius;
};

template <class T>
void finish_rows(const PassParams& a, int32_t firstRow, int32_t endRow, const uint8_t* map, const uint8_t* blurred,
                 T* image)
{
    static constexpr float kTop = sizeof(T) == 1 ? 255.0f : 65535.0f;
    const auto table = [&a](int32_t v) -> T {
        if constexpr (sizeof(T) == 1)
            return a.lut8[v];
        else
            return a.lut[v];
    };
    for (int32_t y = firstRow; y < endRow; ++y) {
        T* px = image + static_cast<size_t>(y) * a.rowLength;
        const size_t base = static_cast<size_t>(y) * a.width;
        for (int32_t x = 0; x < a.width; ++x, px += a.spp) {
            const uint8_t* m = map + 3 * (base + x);
            bool changed = false;
            float lp = 0.0f;
            if (a.sharpen) {
                const int32_t l = m[2];
                const int32_t b = blurred[base + x];
                if (std::abs(l - b) > a.threshold) {
                    lp = static_cast<float>(l - b) * a.amount + static_cast<float>(b);
                    lp = lp >= 0.0f ? std::min(lp, 255.0f) : 0.0f; // NaN fails the test: 0
                    changed = true;
                }
            }
            T r, g, b;
            if (!changed) {
                r = table(px[a.c.red]);
                g = table(px[a.c.green]);
                b = table(px[a.c.blue]);
            } else {
                float rgb[3];
                rgb_from_hsl(m[0], m[1], lp, rgb);
                const auto level = [](float v) {
                    return static_cast<int32_t>(std::clamp(v * kTop, 0.0f, kTop));
                };
                r = table(level(rgb[0]));
                g = table(level(rgb[1]));
                b = table(level(rgb[2]));
            }
            // Read all three before writing: with fewer than 3 samples the
            // indices share a sample.
            px[a.c.red] = r;
            px[a.c.green] = g;
            px[a.c.blue] = b;
        }
    }
}

// Scratch of one window of `rows` rows: the map when the caller gave none,
// the blurred lightness and the blur's own scratch when sharpening. Each
// part rounded up to 16 bytes so the float parts stay aligned.

size_t window_scratch_bytes(const PassParams& a, int32_t rows, bool needMap)
{
    size_t n = 0;
    if (needMap)
        n += round16(static_cast<size_t>(a.width) * rows * 3);
    if (a.sharpen)
        n += round16(static_cast<size_t>(a.width) * rows) + round16(blur_scratch_bytes(a.width, rows, a.blurRadius));
    return n;
}

// One window: rows 0..rows-1 of `image` (and of map when given), finishing
// rows firstRow..endRow-1. scratch holds window_scratch_bytes.
void finish_window(const PassParams& a, int32_t bits, int32_t bgr, int32_t rows, int32_t firstRow, int32_t endRow,
                   const uint8_t* map, void* image, uint8_t* scratch)
{
    if (map == nullptr) {
        uint8_t* own = scratch;
        scratch += round16(static_cast<size_t>(a.width) * rows * 3);
        hsl_rows_any(a.width, rows, a.spp, bgr, a.rowLength, bits, image, own);
        map = own;
    }
    const uint8_t* blurred = nullptr;
    if (a.sharpen) {
        uint8_t* plane = scratch;
        scratch += round16(static_cast<size_t>(a.width) * rows);
        blur_rows(a.blurRadius, a.width, rows, map + 2, 3, scratch, plane);
        blurred = plane;
    }
    if (bits == 8)
        finish_rows(a, firstRow, endRow, map, blurred, static_cast<uint8_t*>(image));
    else
        finish_rows(a, firstRow, endRow, map, blurred, static_cast<uint16_t*>(image));
}

// Checks common to both forms: -1 for bad buffers or layout, 0 for nothing
// to do or another depth, 1 to go on.
int32_t check_image(int32_t width, int32_t rows, int32_t spp, int32_t rowLength, int32_t bits, const void* image)
{
    if (image == nullptr || spp < 1)
        return -1;
    if (width < 1 || rows < 1)
        return 0;
    if (static_cast<int64_t>(rowLength) < static_cast<int64_t>(width) * spp)
        return -1;
    if (bits != 8 && bits != 16)
        return 0;
    return 1;
}

void make_pass_params(PassParams& a, int32_t width, int32_t spp, int32_t bgr, int32_t rowLength, const uint16_t* lut,
                      const SharpenParams& params)
{
    a.width = width;
    a.spp = spp;
    a.rowLength = rowLength;
    a.c = channel_indices(spp, bgr);
    a.lut = lut;
    for (int32_t k = 0; k < 256; ++k)
        a.lut8[k] = static_cast<uint8_t>(lut[256 * k] >> 8);
    a.amount = params.amount;
    a.threshold = static_cast<int32_t>(params.threshold);
    a.blurRadius = static_cast<int32_t>(2.0f * params.radius);
    a.sharpen = params.amount > 0.0f;
    // A blur of radius 0 is the identity: no lightness can move by more
    // than a threshold of 0 or more, so the planes are not worth making.
    if (a.sharpen && a.blurRadius <= 0 && a.threshold >= 0)
        a.sharpen = false;
    if (a.blurRadius < 0)
        a.blurRadius = 0;
}

// Rows a band must have at least: its windows reach 2 x radius + 1 rows
// beyond it, and a band shorter than that would cost more in overlap than
// it saves; below 3 rows a band is not worth a thread at all.
int32_t min_band_rows(const PassParams& a) { return std::max(3, (a.sharpen ? a.blurRadius : 0) + 1); }

} // namespace

ContrastCurveLUT identity_contrast_curve()
{
    ContrastCurveLUT lut(kContrastCurveEntries);
    for (int32_t k = 0; k < kContrastCurveEntries; ++k)
        lut[k] = static_cast<uint16_t>(k);
    return lut;
}

namespace {

// build_hsl_map's answer before any work: 0 nothing to do or another depth,
// rows for a width below 1, -1 bad buffers or layout, 1 to go on.
int32_t check_hsl_map(int32_t width, int32_t rows, int32_t spp, int32_t rowLength, int32_t bits, const void* image,
                      const uint8_t* map)
{
    if (rows <= 0 || (bits != 8 && bits != 16))
        return 0;
    if (width < 1)
        return rows;
    if (image == nullptr || map == nullptr || spp < 1 ||
        static_cast<int64_t>(rowLength) < static_cast<int64_t>(width) * spp)
        return -1;
    return 1;
}

} // namespace

int32_t build_hsl_map(int32_t width, int32_t rows, int32_t samplesPerPixel, int32_t bgr, int32_t rowLength,
                      int32_t bitsPerSample, const void* image, uint8_t* map)
{
    if (width < 1 || check_hsl_map(width, rows, samplesPerPixel, rowLength, bitsPerSample, image, map) != 1)
        return check_hsl_map(width, rows, samplesPerPixel, rowLength, bitsPerSample, image, map);
    hsl_rows_any(width, rows, samplesPerPixel, bgr, rowLength, bitsPerSample, image, map);
    return rows;
}

int32_t build_hsl_map_threaded(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel, int32_t bgr,
                               int32_t rowLength, int32_t bitsPerSample, const void* image, uint8_t* map,
                               int64_t minPixelsPerThread)
{
    const int32_t check = check_hsl_map(width, height, samplesPerPixel, rowLength, bitsPerSample, image, map);
    if (width < 1 || check != 1)
        return check;
    const int n = engine_thread_count(std::min(threads, kMaxEngineThreads), height, width, minPixelsPerThread);
    const size_t bytesPerSample = static_cast<size_t>(bitsPerSample / 8);
    parallel_for_bands(n, height, [&](int32_t y0, int32_t y1) {
        hsl_rows_any(width, y1 - y0, samplesPerPixel, bgr, rowLength, bitsPerSample,
                     static_cast<const uint8_t*>(image) + static_cast<size_t>(y0) * rowLength * bytesPerSample,
                     map + static_cast<size_t>(y0) * width * 3);
    });
    return height;
}

int32_t gaussian_blur8(int32_t radius, int32_t width, int32_t height, int32_t samplesPerPixel,
                       int32_t bitsPerSample, int32_t unused, const uint8_t* src, uint8_t* dst)
{
    (void)unused;
    if (bitsPerSample != 8)
        return -2;
    if (src == nullptr || dst == nullptr || samplesPerPixel != 1 || radius < 0)
        return -1;
    if (width < 1 || height < 1)
        return 0;
    Scratch<uint8_t> scratch;
    if (radius > 0) {
        scratch = scratch_alloc<uint8_t>(blur_scratch_bytes(width, height, radius));
        if (!scratch)
            return -4;
    }
    blur_rows(radius, width, height, src, 1, scratch.get(), dst);
    return height;
}

int32_t apply_finish_pass(int32_t width, int32_t rows, int32_t firstRow, int32_t endRow, int32_t samplesPerPixel,
                          int32_t bgr, int32_t rowLength, int32_t bitsPerSample, const uint16_t* lut,
                          const SharpenParams& params, const uint8_t* map, void* image)
{
    const int32_t check = check_image(width, rows, samplesPerPixel, rowLength, bitsPerSample, image);
    if (check != 1)
        return check;
    if (lut == nullptr || firstRow < 0 || endRow > rows || firstRow > endRow)
        return -1;
    PassParams a{};
    make_pass_params(a, width, samplesPerPixel, bgr, rowLength, lut, params);
    Scratch<uint8_t> scratch = scratch_alloc<uint8_t>(window_scratch_bytes(a, rows, map == nullptr));
    if (!scratch)
        return -4;
    finish_window(a, bitsPerSample, bgr, rows, firstRow, endRow, map, image, scratch.get());
    return endRow;
}

int32_t apply_finish_pass_threaded(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel,
                                   int32_t bgr, int32_t rowLength, int32_t bitsPerSample, const uint16_t* lut,
                                   const SharpenParams& params, const uint8_t* map, void* image,
                                   int64_t minPixelsPerThread)
{
    const int32_t check = check_image(width, height, samplesPerPixel, rowLength, bitsPerSample, image);
    if (check != 1)
        return check;
    if (lut == nullptr)
        return -1;
    PassParams a{};
    make_pass_params(a, width, samplesPerPixel, bgr, rowLength, lut, params);

    // Bands of m rows (the last takes the rest), never shorter than their
    // overlap: a band's window reaches `reach` rows beyond it on each side,
    // cut at the image's edges.
    int32_t n = engine_thread_count(std::min(threads, kMaxEngineThreads), height, width, minPixelsPerThread);
    n = std::max(1, std::min(n, height / min_band_rows(a)));
    const int32_t m = height / n;
    const int32_t reach = a.sharpen ? a.blurRadius + 1 : 0;
    struct Window {
        int32_t start, rows, first, end;
        size_t scratchOffset;
    };
    Window windows[kMaxEngineThreads];
    // Without a map the bands share one built first: a window's overlap rows
    // belong to a neighbour that may already be rewriting them, so no band
    // may compute map bytes from the image outside its own rows.
    const size_t mapBytes = map == nullptr ? round16(static_cast<size_t>(width) * height * 3) : 0;
    size_t scratchBytes = mapBytes;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t b0 = m * k;
        const int32_t b1 = k == n - 1 ? height : m * (k + 1);
        const int32_t w0 = std::max(0, b0 - reach);
        const int32_t w1 = std::min(height, b1 + reach);
        windows[k] = {w0, w1 - w0, b0 - w0, b1 - w0, scratchBytes};
        scratchBytes += round16(window_scratch_bytes(a, w1 - w0, false));
    }
    // All scratch before the first write: a failure leaves the image as it was.
    Scratch<uint8_t> scratch = scratch_alloc<uint8_t>(scratchBytes);
    if (!scratch)
        return -4;
    const size_t bytesPerSample = static_cast<size_t>(bitsPerSample / 8);
    if (map == nullptr) {
        uint8_t* own = scratch.get();
        parallel_for_bands(n, height, [&](int32_t y0, int32_t y1) {
            hsl_rows_any(width, y1 - y0, samplesPerPixel, bgr, rowLength, bitsPerSample,
                         static_cast<const uint8_t*>(image) + static_cast<size_t>(y0) * rowLength * bytesPerSample,
                         own + static_cast<size_t>(y0) * width * 3);
        });
        map = own;
    }
    parallel_for_bands(n, n, [&](int32_t k0, int32_t k1) {
        for (int32_t k = k0; k < k1; ++k) {
            const Window& w = windows[k];
            finish_window(a, bitsPerSample, bgr, w.rows, w.first, w.end, map + static_cast<size_t>(w.start) * width * 3,
                          static_cast<uint8_t*>(image) + static_cast<size_t>(w.start) * rowLength * bytesPerSample,
                          scratch.get() + w.scratchOffset);
        }
    });
    return height;
}

} // namespace tv

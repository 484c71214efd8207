#include "imageio/kernels/resample.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/kernels/rgbe_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv {

namespace {

// Everything a row band needs; copied byte for byte into each thread's record.
struct ResampleJob {
    ParallelForArgs header;
    int32_t srcWidth, srcHeight, dstWidth, dstHeight;
    int64_t srcRowLength, dstRowLength; // samples of each side's own type
    int32_t chan[3];                    // samples 0, (spp-1)/2, spp-1 of a pixel
    int32_t spp;
    int32_t sampleType;
    float sx, sy;
    const void* src;
    void* dst;
    const float* expTable; // 2^(e - 136), RgbePlanarRows input only
};

// Three carried channels, passed by value so they stay in registers.
struct F3 {
    float c0, c1, c2;
};

// One axis of the grid: the two neighbours and the fraction. The second
// neighbour is clamped to the last column/row: when enlarging by two or more
// it would otherwise lie one past the source. The first is clamped too, in
// case float rounding of i x s ever reaches the source size.
struct Axis {
    int32_t p0, p1;
    float f;
};

inline Axis axis_at(int32_t i, float s, int32_t last)
{
    const float v = static_cast<float>(i) * s;
    auto p0 = static_cast<int32_t>(v);
    const float f = v - static_cast<float>(p0);
    if (p0 > last)
        p0 = last;
    return Axis{p0, p0 < last ? p0 + 1 : last, f};
}

// Readers fetch the three carried channels of source pixel x of a row (found
// once per destination row) as floats.
template <typename T, int Shift>
struct InterleavedReader {
    const T* base;
    int64_t row;
    int32_t c0, c1, c2;
    int64_t spp;
    using Row = const T*;
    Row row_at(int32_t y) const { return base + static_cast<int64_t>(y) * row; }
    F3 fetch(Row r, int32_t x) const
    {
        const T* p = r + static_cast<int64_t>(x) * spp;
        return F3{static_cast<float>(p[c0] >> Shift), static_cast<float>(p[c1] >> Shift),
                  static_cast<float>(p[c2] >> Shift)};
    }
};

struct FloatReader {
    const float* base;
    int64_t row;
    int32_t c0, c1, c2;
    int64_t spp;
    using Row = const float*;
    Row row_at(int32_t y) const { return base + static_cast<int64_t>(y) * row; }
    F3 fetch(Row r, int32_t x) const
    {
        const float* p = r + static_cast<int64_t>(x) * spp;
        return F3{p[c0], p[c1], p[c2]};
    }
};

struct RgbeReader {
    const unsigned char* base;
    int64_t width;
    const float* table;
    using Row = const unsigned char*;
    Row row_at(int32_t y) const { return base + static_cast<int64_t>(y) * 4 * width; }
    F3 fetch(Row r, int32_t x) const
    {
        const unsigned e = r[3 * width + x];
        if (e == 0)
            return F3{0.0f, 0.0f, 0.0f};
        const float scale = table[e];
        return F3{static_cast<float>(r[x]) * scale, static_cast<float>(r[width + x]) * scale,
                  static_cast<float>(r[2 * width + x]) * scale};
    }
};

// Writers store the interpolated channels and make the edge copies.
template <typename T, uint32_t MaxCode>
struct IntWriter {
    T* base;
    int64_t row;
    int32_t c0, c1, c2;
    int64_t spp;
    T* at(int32_t i, int32_t j) const
    {
        return base + static_cast<int64_t>(j) * row + static_cast<int64_t>(i) * spp;
    }
    static T code(float v)
    {
        // The weights sum to 1, so v stays within the sample range; the
        // bound only keeps a float rounding from ever wrapping the cast.
        const auto c = static_cast<uint32_t>(v);
        return static_cast<T>(c > MaxCode ? MaxCode : c);
    }
    void store(int32_t i, int32_t j, F3 v) const
    {
        T* p = at(i, j);
        p[c0] = code(v.c0);
        p[c1] = code(v.c1);
        p[c2] = code(v.c2);
    }
    void copy_pixel(int32_t fromI, int32_t fromJ, int32_t toI, int32_t toJ) const
    {
        const T* s = at(fromI, fromJ);
        T* d = at(toI, toJ);
        d[c0] = s[c0];
        d[c1] = s[c1];
        d[c2] = s[c2];
    }
};

struct FloatWriter {
    float* base;
    int64_t row;
    int32_t c0, c1, c2;
    int64_t spp;
    float* at(int32_t i, int32_t j) const
    {
        return base + static_cast<int64_t>(j) * row + static_cast<int64_t>(i) * spp;
    }
    void store(int32_t i, int32_t j, F3 v) const
    {
        float* p = at(i, j);
        p[c0] = v.c0;
        p[c1] = v.c1;
        p[c2] = v.c2;
    }
    void copy_pixel(int32_t fromI, int32_t fromJ, int32_t toI, int32_t toJ) const
    {
        const float* s = at(fromI, fromJ);
        float* d = at(toI, toJ);
        d[c0] = s[c0];
        d[c1] = s[c1];
        d[c2] = s[c2];
    }
};

struct RgbeWriter {
    unsigned char* base;
    int64_t width;
    void store(int32_t i, int32_t j, F3 v) const
    {
        rgbe_store_planar(base + static_cast<int64_t>(j) * 4 * width, static_cast<int32_t>(width), i,
                          rgbe_encode_split(v.c0, v.c1, v.c2));
    }
    void copy_pixel(int32_t fromI, int32_t fromJ, int32_t toI, int32_t toJ) const
    {
        const unsigned char* s = base + static_cast<int64_t>(fromJ) * 4 * width + fromI;
        unsigned char* d = base + static_cast<int64_t>(toJ) * 4 * width + toI;
        for (int k = 0; k < 4; ++k)
            d[k * width] = s[k * width];
    }
};

// Interpolates destination rows [j0, j1) (all below the last row), each with
// its last column copied from the one before.
template <typename Reader, typename Writer>
void resample_rows(const ResampleJob& job, const Reader& in, const Writer& out, int32_t j0,
                   int32_t j1)
{
    const int32_t lastX = job.srcWidth - 1;
    const int32_t lastY = job.srcHeight - 1;
    for (int32_t j = j0; j < j1; ++j) {
        const Axis ay = axis_at(j, job.sy, lastY);
        const float gy = 1.0f - ay.f;
        const auto r0 = in.row_at(ay.p0);
        const auto r1 = in.row_at(ay.p1);
        for (int32_t i = 0; i < job.dstWidth - 1; ++i) {
            const Axis ax = axis_at(i, job.sx, lastX);
            const float gx = 1.0f - ax.f;
            const float w00 = gx * gy;
            const float w10 = ax.f * gy;
            const float w01 = gx * ay.f;
            const float w11 = ax.f * ay.f;
            const F3 a = in.fetch(r0, ax.p0);
            const F3 b = in.fetch(r0, ax.p1);
            const F3 c = in.fetch(r1, ax.p0);
            const F3 d = in.fetch(r1, ax.p1);
            // Summed in this order, in float: callers compare against it.
            out.store(i, j, F3{w00 * a.c0 + w10 * b.c0 + w01 * c.c0 + w11 * d.c0,
                               w00 * a.c1 + w10 * b.c1 + w01 * c.c1 + w11 * d.c1,
                               w00 * a.c2 + w10 * b.c2 + w01 * c.c2 + w11 * d.c2});
        }
        out.copy_pixel(job.dstWidth - 2, j, job.dstWidth - 1, j);
    }
}

template <typename Writer>
void copy_last_row(const ResampleJob& job, const Writer& out)
{
    for (int32_t i = 0; i < job.dstWidth; ++i)
        out.copy_pixel(i, job.dstHeight - 2, i, job.dstHeight - 1);
}

// Builds the reader and writer of the job's layouts and hands them to f.
template <typename F>
void with_layouts(const ResampleJob& job, F&& f)
{
    const int32_t c0 = job.chan[0], c1 = job.chan[1], c2 = job.chan[2];
    const int64_t spp = job.spp;
    switch (job.sampleType) {
    case kResampleU8:
        f(InterleavedReader<uint8_t, 0>{static_cast<const uint8_t*>(job.src), job.srcRowLength, c0, c1,
                                        c2, spp},
          IntWriter<uint8_t, 255>{static_cast<uint8_t*>(job.dst), job.dstRowLength, c0, c1, c2, spp});
        break;
    case kResampleU16:
        f(InterleavedReader<uint16_t, 0>{static_cast<const uint16_t*>(job.src), job.srcRowLength, c0,
                                         c1, c2, spp},
          IntWriter<uint16_t, 65535>{static_cast<uint16_t*>(job.dst), job.dstRowLength, c0, c1, c2,
                                     spp});
        break;
    case kResampleU16HighByte:
        f(InterleavedReader<uint16_t, 8>{static_cast<const uint16_t*>(job.src), job.srcRowLength, c0,
                                         c1, c2, spp},
          IntWriter<uint8_t, 255>{static_cast<uint8_t*>(job.dst), job.dstRowLength, c0, c1, c2, spp});
        break;
    case kResampleRgbe:
        f(RgbeReader{static_cast<const unsigned char*>(job.src), job.srcWidth, job.expTable},
          RgbeWriter{static_cast<unsigned char*>(job.dst), job.dstWidth});
        break;
    case kResampleFloatToRgbe:
        f(FloatReader{static_cast<const float*>(job.src), job.srcRowLength, c0, c1, c2, spp},
          RgbeWriter{static_cast<unsigned char*>(job.dst), job.dstWidth});
        break;
    case kResampleFloat:
        f(FloatReader{static_cast<const float*>(job.src), job.srcRowLength, c0, c1, c2, spp},
          FloatWriter{static_cast<float*>(job.dst), job.dstRowLength, c0, c1, c2, spp});
        break;
    default:
        break;
    }
}

void* resample_worker(void* args)
{
    const auto& job = *static_cast<const ResampleJob*>(args);
    with_layouts(job, [&](const auto& in, const auto& out) {
        resample_rows(job, in, out, job.header.start, job.header.end);
    });
    return nullptr;
}

bool known_type(int32_t t)
{
    return t == kResampleU8 || t == kResampleU16 || t == kResampleU16HighByte || t == kResampleRgbe ||
           t == kResampleFloatToRgbe || t == kResampleFloat;
}

bool interleaved_source(int32_t t) { return t != kResampleRgbe; }
bool interleaved_destination(int32_t t) { return t != kResampleRgbe && t != kResampleFloatToRgbe; }

} // namespace

int32_t resample_bilinear_threads(int32_t srcWidth, int32_t srcHeight, int32_t srcRowLength,
                                  int32_t dstWidth, int32_t dstHeight, int32_t dstRowLength,
                                  int32_t samplesPerPixel, int32_t sampleType, const void* src,
                                  void* dst, int32_t nThreads)
{
    if (!known_type(sampleType))
        return 0;
    if (src == nullptr || dst == nullptr || srcWidth < 1 || srcHeight < 1 || dstWidth < 2 ||
        dstHeight < 2)
        return -1;
    const bool inInterleaved = interleaved_source(sampleType);
    const bool outInterleaved = interleaved_destination(sampleType);
    if ((inInterleaved || outInterleaved) && samplesPerPixel < 1)
        return -1;
    if (inInterleaved &&
        int64_t{srcRowLength} < int64_t{srcWidth} * int64_t{samplesPerPixel})
        return -1;
    if (outInterleaved &&
        int64_t{dstRowLength} < int64_t{dstWidth} * int64_t{samplesPerPixel})
        return -1;

    float table[256];
    if (sampleType == kResampleRgbe)
        fill_rgbe_exponent_table(table, -8); // 2^(e - 136): mantissa bytes carry 8 bits

    ResampleJob job{};
    job.srcWidth = srcWidth;
    job.srcHeight = srcHeight;
    job.dstWidth = dstWidth;
    job.dstHeight = dstHeight;
    job.srcRowLength = srcRowLength;
    job.dstRowLength = dstRowLength;
    job.spp = samplesPerPixel;
    job.chan[0] = 0;
    job.chan[1] = (samplesPerPixel - 1) / 2;
    job.chan[2] = samplesPerPixel - 1;
    job.sampleType = sampleType;
    job.sx = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
    job.sy = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
    job.src = src;
    job.dst = dst;
    job.expTable = table;

    // Every row but the last is interpolated; the last is a copy made after
    // all threads have joined, so no band reads a row another band writes.
    // A destination pixel costs some 12 ns on one core (24 MP to the preview
    // size, measured), so the engine's one floor of 16384 pixels a thread
    // keeps a thumbnail on the calling thread.
    const int32_t rows = dstHeight - 1;
    const int threads = engine_thread_count(nThreads, rows, dstWidth);
    if (threads == 1) {
        job.header = ParallelForArgs{0, 0, 0, rows};
        resample_worker(&job);
    } else {
        parallel_for(0, rows, threads, resample_worker, &job, sizeof job);
    }
    with_layouts(job, [&](const auto&, const auto& out) { copy_last_row(job, out); });
    return dstHeight - 1;
}

int32_t resample_bilinear(int32_t srcWidth, int32_t srcHeight, int32_t srcRowLength,
                          int32_t dstWidth, int32_t dstHeight, int32_t dstRowLength,
                          int32_t samplesPerPixel, int32_t sampleType, const void* src, void* dst)
{
    return resample_bilinear_threads(srcWidth, srcHeight, srcRowLength, dstWidth, dstHeight,
                                     dstRowLength, samplesPerPixel, sampleType, src, dst, 1);
}

int32_t resample_area(int32_t srcWidth, int32_t srcHeight, int32_t srcRowLength, int32_t dstWidth,
                      int32_t dstHeight, int32_t dstRowLength, int32_t samplesPerPixel,
                      int32_t sampleType, const void* src, void* dst)
{
    return resample_bilinear(srcWidth, srcHeight, srcRowLength, dstWidth, dstHeight, dstRowLength,
                             samplesPerPixel, sampleType, src, dst);
}

} // namespace tv

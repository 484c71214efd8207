/*
 * Turns 1-bit masks into weight planes, fills a last plane with what the others leave of full
 * weight, and box-blurs a plane in two passes. The _threaded functions check the arguments, choose
 * the sample type from the bit depth and hand bands of rows or columns to the row, range and
 * column templates. The plain forms pass on to them with one thread. In a blur the row pass has to
 * finish before the column pass starts, because the columns read what the rows wrote into work.
 */
#include "pyramid/weights.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>

namespace tv {

namespace {

template <class T>
void masks_to_weights_rows(int32_t width, int32_t planes, const unsigned char* masks, T* weights, uint64_t plane,
                           int32_t row0, int32_t row1)
{
    const T full = std::numeric_limits<T>::max();
    for (int32_t y = row0; y < row1; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x);
            for (int32_t k = 0; k < planes; ++k) {
                // Mask planes are packed without padding to a whole byte: with 15 pixels a plane,
                // pixel 0 of plane 1 is bit 15, the lowest bit of byte 1.
                const uint64_t bit = static_cast<uint64_t>(k) * plane + p;
                const bool set = (masks[bit >> 3] >> (7 - (bit & 7))) & 1;
                if (set) {
                    weights[static_cast<uint64_t>(k) * plane + p] = full;
                    // The lowest-numbered plane with a set bit wins, so overlapping masks never
                    // give one pixel full weight twice in this walk.
                    break;
                }
                weights[static_cast<uint64_t>(k) * plane + p] = 0;
            }
        }
    }
}

template <class T>
void complement_range(uint64_t first, uint64_t end, int32_t n, uint64_t plane, T* weights)
{
    const int64_t full = std::numeric_limits<T>::max();
    T* last = weights + static_cast<uint64_t>(n - 1) * plane;
    for (uint64_t p = first; p < end; ++p) {
        int64_t sum = 0;
        for (int32_t k = 0; k + 1 < n; ++k)
            sum += weights[static_cast<uint64_t>(k) * plane + p];
        // With 8 bits, 100 + 90 leaves 65. 200 + 90 is over 255 and is held at 0, since -35 would
        // wrap to 221 in the unsigned sample.
        last[p] = static_cast<T>(std::max<int64_t>(0, full - sum));
    }
}

// Both passes keep a running sum of the window's current contents. When work
// and plane are one buffer a written sample is still inside the next window,
// so the sum takes the new value in its place: the result is that of summing
// the window afresh from the buffers as they stand, sample by sample.
template <class T>
void blur_pass_rows(int32_t r, int32_t width, float x, const T* plane, T* work, bool alias, int32_t row0,
                    int32_t row1)
{
    for (int32_t row = row0; row < row1; ++row) {
        const T* src = plane + static_cast<uint64_t>(row) * static_cast<uint64_t>(width);
        T* dst = work + static_cast<uint64_t>(row) * static_cast<uint64_t>(width);
        int64_t sum = 0;
        // The first window is centred on column r and covers columns 0..2r, which lie inside the
        // row because the blur runs only when 2r < width.
        for (int32_t c = 0; c <= 2 * r; ++c)
            sum += src[c];
        for (int32_t col = r; col < width - r; ++col) {
            const T out = static_cast<T>(static_cast<uint32_t>(static_cast<float>(sum) * x));
            // Has to come before dst[col] is written, as src[col] is that same sample. With r = 1
            // and a row 10 20 40 60, the sum 70 writes 23 over the 20 and becomes 73; the slide
            // then adds 60 and drops 10, giving 123 = 23 + 40 + 60.
            if (alias)
                sum += int64_t{out} - int64_t{src[col]};
            dst[col] = out;
            // No slide after the last column: src[col + r + 1] would lie past the end of the row.
            if (col + 1 < width - r)
                sum += int64_t{src[col + r + 1]} - int64_t{src[col - r]};
        }
    }
}

// Columns are independent of each other, so walking rows top to bottom with
// one running sum per column gives the column-by-column result.
template <class T>
void blur_pass_columns(int32_t r, int32_t width, int32_t height, float x, const T* work, T* plane, bool alias,
                       int64_t* colSum, int32_t col0, int32_t col1)
{
    const uint64_t w = static_cast<uint64_t>(width);
    // Each column's sum starts with rows 0..2r, the window centred on row r. Sums are indexed by
    // the column's place in the plane, so bands on different threads use separate entries of
    // colSum.
    for (int32_t col = col0; col < col1; ++col) {
        int64_t sum = 0;
        for (int32_t row = 0; row <= 2 * r; ++row)
            sum += work[static_cast<uint64_t>(row) * w + static_cast<uint64_t>(col)];
        colSum[col] = sum;
    }
    for (int32_t row = r; row < height - r; ++row) {
        const T* up = work + static_cast<uint64_t>(row - r) * w;
        const T* down = work + static_cast<uint64_t>(row + r + 1) * w;
        T* out = plane + static_cast<uint64_t>(row) * w;
        // On the last row down points just past the buffer, and this flag keeps it from being
        // read.
        const bool more = row + 1 < height - r;
        for (int32_t col = col0; col < col1; ++col) {
            int64_t sum = colSum[col];
            const T v = static_cast<T>(static_cast<uint32_t>(static_cast<float>(sum) * x));
            if (alias)
                sum += int64_t{v} - int64_t{out[col]};
            out[col] = v;
            if (more)
                sum += int64_t{down[col]} - int64_t{up[col]};
            colSum[col] = sum;
        }
    }
}

template <class T>
void box_blur(int32_t nThreads, int32_t r, int32_t width, int32_t height, T* work, T* plane, int64_t* colSum)
{
    // Both passes scale by this factor, once for each direction. With r = 0 it is 1 and the window
    // is a single sample, so the values pass through unchanged.
    const float x = 1.0f / static_cast<float>(2 * r + 1);
    const bool alias = work == plane;
    // Bands count from 0 over the rows to be written, and adding r moves them past the frame: with
    // height 10 and r = 2 there are 6 rows, 2..7.
    parallel_for_bands(engine_thread_count(nThreads, height - 2 * r, width), height - 2 * r, [&](int32_t a, int32_t b) {
        blur_pass_rows(r, width, x, plane, work, alias, a + r, b + r);
    });
    // This pass splits columns because its running sums go down the plane. Keeping a column whole
    // within one band also keeps the in-place result independent of the thread count.
    parallel_for_bands(engine_thread_count(nThreads, width - 2 * r, height), width - 2 * r, [&](int32_t a, int32_t b) {
        blur_pass_columns(r, width, height, x, work, plane, alias, colSum, a + r, b + r);
    });
}

} // namespace

int32_t masks_to_weights_threaded(int32_t nThreads, int32_t width, int32_t height, int32_t weightBits, int32_t planes,
                              const unsigned char* masks, void* weights)
{
    if (height <= 0)
        return 0;
    // Null buffers are accepted with 0 planes, as the walk then reads and writes nothing.
    if (width < 0 || planes < 0 || (planes > 0 && (masks == nullptr || weights == nullptr)))
        return -1;
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (weightBits == 8)
        parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
            masks_to_weights_rows(width, planes, masks, static_cast<uint8_t*>(weights), plane, a, b);
        });
    else if (weightBits == 16)
        parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
            masks_to_weights_rows(width, planes, masks, static_cast<uint16_t*>(weights), plane, a, b);
        });
    return height;
}

int32_t weight_complement_threaded(int32_t nThreads, int32_t width, int32_t height, int32_t weightBits, int32_t n,
                               void* weights)
{
    if (n < 1 || weights == nullptr)
        return -1;
    if (width < 1 || height < 1 || (weightBits != 8 && weightBits != 16))
        return 0;
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Bands hold separate pixels, and a pixel reads planes 0..n-2 and writes only plane n-1, so no
    // thread reads or writes a sample that another one writes.
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
        const uint64_t first = static_cast<uint64_t>(a) * static_cast<uint64_t>(width);
        const uint64_t end = static_cast<uint64_t>(b) * static_cast<uint64_t>(width);
        if (weightBits == 8)
            complement_range(first, end, n, plane, static_cast<uint8_t*>(weights));
        else
            complement_range(first, end, n, plane, static_cast<uint16_t*>(weights));
    });
    return static_cast<int32_t>(std::min<uint64_t>(plane, INT32_MAX));
}

int32_t weight_box_blur_threaded(int32_t nThreads, int32_t r, int32_t width, int32_t height, int32_t weightBits,
                             void* work, void* plane, int64_t* colSum)
{
    if (weightBits != 8 && weightBits != 16)
        return 0;
    // The upper limit also keeps 2 * r within int32 in the tests below.
    if (r < 0 || r > 1000000)
        return 0;
    // Height is tested before width, which decides the code when the box fits neither side. For r
    // = 3, a plane 20 wide and 6 high returns 17, and one 6 wide and 20 high returns 3.
    if (2 * r >= height)
        return std::max(r, width - r);
    if (2 * r >= width)
        return r;
    if (work == nullptr || plane == nullptr || colSum == nullptr)
        return 0;
    if (weightBits == 8)
        box_blur(nThreads, r, width, height, static_cast<uint8_t*>(work), static_cast<uint8_t*>(plane), colSum);
    else
        box_blur(nThreads, r, width, height, static_cast<uint16_t*>(work), static_cast<uint16_t*>(plane), colSum);
    return width - r;
}

int32_t masks_to_weights(int32_t width, int32_t height, int32_t weightBits, int32_t planes, const unsigned char* masks,
                         void* weights)
{
    return masks_to_weights_threaded(1, width, height, weightBits, planes, masks, weights);
}

int32_t weight_complement(int32_t width, int32_t height, int32_t weightBits, int32_t n, void* weights)
{
    return weight_complement_threaded(1, width, height, weightBits, n, weights);
}

int32_t weight_box_blur(int32_t radius, int32_t width, int32_t height, int32_t weightBits, int32_t, void* work,
                        void* plane)
{
    if (weightBits != 8 && weightBits != 16)
        return 0;
    Scratch<int64_t> colSum;
    // Compared in 64 bits because the radius has not been limited yet and doubling it could
    // overflow int32. When the box does not fit, no sums are allocated, and the threaded form
    // returns its code before it looks at them.
    if (radius >= 0 && 2 * static_cast<int64_t>(radius) < height && 2 * static_cast<int64_t>(radius) < width) {
        colSum = scratch_alloc_zeroed<int64_t>(static_cast<size_t>(width));
        if (!colSum)
            return -4;
    }
    return weight_box_blur_threaded(1, radius, width, height, weightBits, work, plane, colSum.get());
}

} // namespace tv

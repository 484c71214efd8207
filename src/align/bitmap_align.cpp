#include "align/bitmap_align.h"
#include "align/luminance.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace tv {

namespace {

constexpr int kBins = 256;
constexpr int kBrightMedian = 235; // median bins above this: target 17 %
constexpr int kDarkMedian = 15;    // below this: target 90 %
constexpr int kBlackMedian = 4;    // at or below this: keyed by the 95 % bin
constexpr int kFirstPackedWidth = 16; // a level is filled when the one above was this wide
constexpr int kFirstPackedHeight = 2; // ... and this high

struct Targets {
    int32_t half, low, high, top;
};

Targets targets_for(int64_t pixels)
{
    const double n = static_cast<double>(pixels);
    return Targets{static_cast<int32_t>(0.5 * n), static_cast<int32_t>(0.17 * n), static_cast<int32_t>(0.9 * n),
                   static_cast<int32_t>(0.95 * n)};
}

// The first bin whose running count exceeds k; kBins when none does.
int32_t percentile_bin(const int32_t* histogram, int64_t k)
{
    int64_t running = 0;
    for (int32_t b = 0; b < kBins; ++b) {
        running += histogram[b];
        if (running > k)
            return b;
    }
    return kBins;
}

int32_t row_bytes(int32_t width) { return (width + 7) / 8; }

int64_t level_offset(int32_t w, int32_t h, int32_t level)
{
    int64_t offset = 0;
    for (int32_t l = 0; l < level; ++l)
        offset += int64_t{h >> l} * row_bytes(w >> l);
    return offset;
}

// Luminance of every pixel of one photo into the histogram (cleared first)
// and, when given, the plane.
template <class T>
void luminance_pass(const unsigned char* photo, size_t first, int64_t pixels, int32_t spp, uint8_t* plane,
                    int32_t* histogram)
{
    std::fill(histogram, histogram + kBins, 0);
    size_t s = first;
    for (int64_t i = 0; i < pixels; ++i, s += static_cast<size_t>(spp)) {
        const uint8_t v = align_detail::luminance8<T>(photo, s, 1, 2);
        ++histogram[v];
        if (plane != nullptr)
            plane[i] = v;
    }
}

// Packs a w x h plane: bit set where the value is above the threshold; the
// bytes of the last w mod 8 pixels are left as they are (cleared).
void pack_level(const uint8_t* plane, int32_t w, int32_t h, int32_t threshold, uint8_t* bits)
{
    const int32_t whole = w / 8;
    const int32_t stride = row_bytes(w);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = plane + static_cast<size_t>(y) * static_cast<size_t>(w);
        uint8_t* dst = bits + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int32_t k = 0; k < whole; ++k) {
            uint32_t byte = 0;
            for (int b = 0; b < 8; ++b)
                byte = (byte << 1) | (static_cast<int32_t>(src[8 * k + b]) > threshold ? 1u : 0u);
            dst[k] = static_cast<uint8_t>(byte);
        }
    }
}

// dst = the stored row src moved so that dst bit x = src bit x + shift;
// bits read from outside the row are 0.
void shift_row(const uint8_t* src, int32_t bytes, int32_t shift, uint8_t* dst)
{
    const int32_t q = shift >= 0 ? shift / 8 : -((-shift + 7) / 8); // floor(shift / 8)
    const int32_t r = shift - 8 * q;                                  // 0..7
    const auto get = [&](int64_t i) -> uint32_t { return i >= 0 && i < bytes ? src[i] : 0u; };
    const auto edge = [&](int32_t k) {
        const int64_t i = int64_t{k} + q;
        dst[k] = static_cast<uint8_t>(r == 0 ? get(i) : (get(i) << r) | (get(i + 1) >> (8 - r)));
    };
    // Destination bytes whose two source bytes both lie in the row go
    // without bounds checks (and vectorise); the few at the ends with them.
    const int32_t lo = std::clamp(-q, 0, bytes);
    const int32_t hi = std::clamp(bytes - q - 1, lo, bytes);
    for (int32_t k = 0; k < lo; ++k)
        edge(k);
    const uint8_t* from = src + q;
    if (r == 0) {
        for (int32_t k = lo; k < hi; ++k)
            dst[k] = from[k];
    } else {
        for (int32_t k = lo; k < hi; ++k)
            dst[k] = static_cast<uint8_t>((uint32_t{from[k]} << r) | (uint32_t{from[k + 1]} >> (8 - r)));
    }
    for (int32_t k = hi; k < bytes; ++k)
        edge(k);
}

int64_t popcount_bytes(const uint8_t* a, int32_t bytes)
{
    int64_t n = 0;
    int32_t k = 0;
    for (; k + 8 <= bytes; k += 8) {
        uint64_t v;
        std::memcpy(&v, a + k, 8);
        n += std::popcount(v);
    }
    for (; k < bytes; ++k)
        n += std::popcount(static_cast<unsigned>(a[k]));
    return n;
}

int64_t popcount_xor(const uint8_t* a, const uint8_t* b, int32_t bytes)
{
    int64_t n = 0;
    int32_t k = 0;
    for (; k + 8 <= bytes; k += 8) {
        uint64_t u, v;
        std::memcpy(&u, a + k, 8);
        std::memcpy(&v, b + k, 8);
        n += std::popcount(u ^ v);
    }
    for (; k < bytes; ++k)
        n += std::popcount(static_cast<unsigned>(a[k] ^ b[k]));
    return n;
}

// Bits in which level bitmap A and B' differ, B'(x, y) = B(x + sx, y + sy)
// where that lies inside the level (w x h pixels), else 0.
int64_t count_differences(const uint8_t* a, const uint8_t* b, int32_t w, int32_t h, int32_t sx, int32_t sy,
                          uint8_t* row)
{
    const int32_t bytes = row_bytes(w);
    // Bits beyond the level's width are not pixels of it: B' has none there.
    const uint8_t lastMask = w % 8 == 0 ? uint8_t{0xFF} : static_cast<uint8_t>(0xFFu << (8 - w % 8));
    int64_t total = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* ar = a + static_cast<size_t>(y) * static_cast<size_t>(bytes);
        const int64_t from = int64_t{y} + sy;
        if (from < 0 || from >= h) {
            total += popcount_bytes(ar, bytes);
            continue;
        }
        shift_row(b + static_cast<size_t>(from) * static_cast<size_t>(bytes), bytes, sx, row);
        row[bytes - 1] &= lastMask;
        total += popcount_xor(ar, row, bytes);
    }
    return total;
}

struct Shift {
    int32_t x = 0;
    int32_t y = 0;
};

// The shift of pyramid B against pyramid A, coarse to fine.
Shift search_pair(const uint8_t* a, const uint8_t* b, int32_t w, int32_t h, int32_t levels, uint8_t* row)
{
    Shift acc;
    for (int32_t l = levels - 1; l >= 0; --l) {
        const int32_t wl = w >> l, hl = h >> l;
        const int64_t offset = level_offset(w, h, l);
        int64_t best = int64_t{wl} * hl;
        Shift bestStep;
        int q = 0;
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int64_t count = wl > 0 ? count_differences(a + offset, b + offset, wl, hl, acc.x + dx,
                                                                 acc.y + dy, row)
                                             : 0;
                if (count <= best)
                    ++q;
                if (count < best) {
                    best = count;
                    bestStep = Shift{dx, dy};
                }
            }
        // Counts that never rose in scan order: no move at this level.
        if (q == 9)
            bestStep = Shift{};
        acc.x += bestStep.x;
        acc.y += bestStep.y;
        if (l > 0) {
            acc.x *= 2;
            acc.y *= 2;
        }
    }
    return acc;
}

} // namespace

int32_t bitmap_search_levels(int32_t w, float fraction)
{
    // f / 4 in float, the product and the logarithm in double: a width of
    // 1600 gives log2(63.99999857) and 5 levels, where a float product would
    // round to 64 and give 6.
    const float quarter = fraction / 4.0f;
    const double reach = static_cast<double>(quarter) * w * 2.0;
    if (!(reach >= 2.0))
        return 0; // also NaN and non-positive fractions (no logarithm)
    const double levels = std::log2(reach);
    return levels >= kBitmapMaxLevels ? kBitmapMaxLevels : static_cast<int32_t>(levels);
}

int64_t bitmap_pyramid_bytes(int32_t w, int32_t h, int32_t levels)
{
    if (w < 1 || h < 1 || levels < 1)
        return 0;
    return level_offset(w, h, std::min(levels, kBitmapMaxLevels));
}

void halving_reduce(const uint8_t* src, int32_t w, int32_t h, uint8_t* dst)
{
    const int32_t w2 = w / 2, h2 = h / 2;
    const size_t in = static_cast<size_t>(w);
    const auto at = [&](int32_t x, int32_t y) -> uint32_t { return src[static_cast<size_t>(y) * in + static_cast<size_t>(x)]; };
    for (int32_t y = 0; y < h2; ++y) {
        const int32_t cy = 2 * y + 1;
        const bool lastRow = y == h2 - 1;
        uint8_t* out = dst + static_cast<size_t>(y) * static_cast<size_t>(w2);
        for (int32_t x = 0; x < w2; ++x) {
            const int32_t cx = 2 * x + 1;
            const bool lastColumn = x == w2 - 1;
            uint32_t v;
            if (!lastRow && !lastColumn)
                v = 16 * (at(cx - 1, cy - 1) + at(cx + 1, cy - 1) + at(cx - 1, cy + 1) + at(cx + 1, cy + 1)) +
                    32 * (at(cx, cy - 1) + at(cx, cy + 1) + at(cx - 1, cy) + at(cx + 1, cy)) + 64 * at(cx, cy);
            else if (!lastRow)
                v = 85 * at(cx, cy) + 43 * (at(cx - 1, cy) + at(cx, cy - 1) + at(cx, cy + 1)) +
                    21 * (at(cx - 1, cy - 1) + at(cx - 1, cy + 1));
            else if (!lastColumn)
                v = 83 * at(cx, cy) + 43 * (at(cx - 1, cy) + at(cx + 1, cy) + at(cx, cy - 1)) +
                    21 * (at(cx - 1, cy - 1) + at(cx + 1, cy - 1));
            else
                v = 113 * at(cx, cy) + 57 * (at(cx - 1, cy) + at(cx, cy - 1)) + 16 * at(cx - 1, cy - 1);
            out[x] = static_cast<uint8_t>(v >> 8);
        }
    }
}

int32_t adjust_percentile_bin(const int32_t* histograms, int32_t photo, int32_t rounds, int32_t target)
{
    if (histograms == nullptr || photo < 0)
        return target;
    const int32_t* histogram = histograms + static_cast<size_t>(photo) * kBins;
    int32_t t = target;
    for (int32_t round = std::max(rounds, 0); round < kBitmapMaxAdjustRounds; ++round) {
        const int32_t bin = percentile_bin(histogram, t);
        if (bin > kBrightMedian)
            t = static_cast<int32_t>(t * 0.95);
        else if (bin < kDarkMedian)
            t = static_cast<int32_t>(t * 1.05);
        else
            break;
    }
    return t;
}

int32_t build_bitmap_pyramid(int32_t w, int32_t h, int32_t spp, int32_t bps, int64_t offset, int32_t* histogram,
                             uint8_t* plane, uint8_t* scratch, const void* photos, uint8_t* bitmaps, int32_t levels,
                             int32_t target)
{
    if (histogram == nullptr || plane == nullptr || scratch == nullptr || photos == nullptr ||
        (bitmaps == nullptr && levels > 0) || w < 1 || h < 1 || spp < 3 || offset < 0 || levels < 0)
        return -1;
    if (bps != 8 && bps != 16)
        return -2;
    levels = std::min(levels, kBitmapMaxLevels);

    const auto* photo = static_cast<const unsigned char*>(photos);
    const int64_t pixels = int64_t{w} * h;
    if (bps == 8)
        luminance_pass<uint8_t>(photo, static_cast<size_t>(offset), pixels, spp, plane, histogram);
    else
        luminance_pass<uint16_t>(photo, static_cast<size_t>(offset), pixels, spp, plane, histogram);
    const int32_t threshold = percentile_bin(histogram, target);
    if (levels < 1)
        return threshold;

    std::memset(bitmaps, 0, static_cast<size_t>(bitmap_pyramid_bytes(w, h, levels)));
    if (w >= 8)
        pack_level(plane, w, h, threshold, bitmaps);
    uint8_t* current = plane;
    uint8_t* next = scratch;
    int32_t wl = w, hl = h;
    // Levels below one too small to be filled stay cleared, and so do all
    // smaller ones: the reduction stops there.
    for (int32_t l = 1; l < levels && wl >= kFirstPackedWidth && hl >= kFirstPackedHeight; ++l) {
        halving_reduce(current, wl, hl, next);
        wl /= 2;
        hl /= 2;
        pack_level(next, wl, hl, threshold, bitmaps + level_offset(w, h, l));
        std::swap(current, next);
    }
    return threshold;
}

namespace {

// Checks shared by the two entries; 0 when the stack can be worked on.
int32_t check_stack(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps, const void* photos)
{
    if (photos == nullptr || n < 1 || w < 1 || h < 1 || spp < 3)
        return -1;
    if (bps != 8 && bps != 16)
        return -2;
    // Histogram counts are int32: a photo of more pixels cannot be counted.
    if (int64_t{w} * h > std::numeric_limits<int32_t>::max() ||
        !checked_size_product({n, w, h, spp, bps / 8}))
        return -1;
    return 0;
}

// Steps 1 to 8 on a checked stack: every photo's shift. Returns 0, or -4
// with the shifts untouched.
int32_t measure_shifts(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps, float fraction,
                       const unsigned char* stack, int32_t* shiftX, int32_t* shiftY)
{
    const int32_t levels = bitmap_search_levels(w, fraction);
    // One photo has no pair (and no second photo to be the reference); with
    // no levels nothing is searched.
    if (n == 1 || levels < 1) {
        std::fill(shiftX, shiftX + n, 0);
        std::fill(shiftY, shiftY + n, 0);
        return 0;
    }

    const int64_t pixels = int64_t{w} * h;
    const size_t planeBytes = static_cast<size_t>(pixels);
    const size_t pyramidBytes = static_cast<size_t>(bitmap_pyramid_bytes(w, h, levels));
    const size_t count = static_cast<size_t>(n);
    Scratch<int32_t> histograms = scratch_alloc<int32_t>(count * kBins);
    Scratch<int32_t> perPhoto = scratch_alloc<int32_t>(5 * count); // target, key, order, shift x, shift y
    Scratch<uint8_t> pyramids = scratch_alloc<uint8_t>(2 * pyramidBytes);
    Scratch<uint8_t> planes = scratch_alloc<uint8_t>(2 * planeBytes);
    Scratch<uint8_t> row = scratch_alloc<uint8_t>(static_cast<size_t>(row_bytes(w)));
    if (!histograms || !perPhoto || !pyramids || !planes || !row)
        return -4;
    int32_t* target = perPhoto.get();
    int32_t* key = target + count;
    int32_t* order = key + count;
    int32_t* sx = order + count;
    int32_t* sy = sx + count;
    uint8_t* pyramidA = pyramids.get();
    uint8_t* pyramidB = pyramidA + pyramidBytes;
    uint8_t* plane = planes.get();
    uint8_t* scratchPlane = plane + planeBytes;
    const size_t samplesPerPhoto = static_cast<size_t>(pixels) * static_cast<size_t>(spp);

    // 1. Histograms, keys and targets.
    const Targets t = targets_for(pixels);
    for (int32_t p = 0; p < n; ++p) {
        int32_t* histogram = histograms.get() + static_cast<size_t>(p) * kBins;
        const size_t first = static_cast<size_t>(p) * samplesPerPhoto;
        if (bps == 8)
            luminance_pass<uint8_t>(stack, first, pixels, spp, nullptr, histogram);
        else
            luminance_pass<uint16_t>(stack, first, pixels, spp, nullptr, histogram);
        const int32_t median = percentile_bin(histogram, t.half);
        if (median > kBrightMedian) {
            target[p] = t.low;
            key[p] = 256 * median;
        } else if (median >= kDarkMedian) {
            target[p] = t.half;
            key[p] = 256 * median;
        } else if (median > kBlackMedian) {
            target[p] = t.high;
            key[p] = 256 * median;
        } else {
            target[p] = t.high;
            key[p] = percentile_bin(histogram, t.top);
        }
    }

    // 2. Brightest first; insertion keeps equal keys in photo order.
    for (int32_t p = 0; p < n; ++p) {
        int32_t i = p;
        for (; i > 0 && key[order[i - 1]] < key[p]; --i)
            order[i] = order[i - 1];
        order[i] = p;
    }

    // 5 to 7. Pairs of neighbours in that order; A is the fixed side.
    const auto build = [&](uint8_t* pyramid, int32_t photo, int32_t thresholdCount) {
        build_bitmap_pyramid(w, h, spp, bps, static_cast<int64_t>(static_cast<size_t>(photo) * samplesPerPhoto),
                             histograms.get() + static_cast<size_t>(photo) * kBins, plane, scratchPlane, stack,
                             pyramid, levels, thresholdCount);
    };
    std::fill(sx, sx + count, 0);
    std::fill(sy, sy + count, 0);
    int32_t current = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (i == 1) {
            const int32_t brighter = order[0], reference = order[1];
            const int32_t wanted = target[brighter] == t.low  ? t.low
                                   : target[reference] == t.half ? target[brighter]
                                                                 : target[reference];
            current = adjust_percentile_bin(histograms.get(), reference, 0, wanted);
            build(pyramidA, reference, current);
            build(pyramidB, brighter, current);
        } else {
            const int32_t fixed = order[i - 1], moved = order[i];
            const int32_t wanted = target[fixed] == t.half ? target[moved] : target[fixed];
            if (!(i == 2 && wanted == current)) {
                current = adjust_percentile_bin(histograms.get(), fixed, 0, wanted);
                build(pyramidA, fixed, current);
            }
            build(pyramidB, moved, current);
        }
        const Shift s = search_pair(pyramidA, pyramidB, w, h, levels, row.get());
        // 8. Chained from the reference order[1].
        const int32_t moved = i == 1 ? order[0] : order[i];
        sx[moved] = s.x + (i == 1 ? 0 : sx[order[i - 1]]);
        sy[moved] = s.y + (i == 1 ? 0 : sy[order[i - 1]]);
    }
    std::copy(sx, sx + count, shiftX);
    std::copy(sy, sy + count, shiftY);
    return 0;
}

} // namespace

int32_t find_bitmap_shifts(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps, float fraction,
                           const void* photos, int32_t* shiftX, int32_t* shiftY)
{
    if (shiftX == nullptr || shiftY == nullptr)
        return -1;
    if (const int32_t code = check_stack(n, w, h, spp, bps, photos); code != 0)
        return code;
    return measure_shifts(n, w, h, spp, bps, fraction, static_cast<const unsigned char*>(photos), shiftX, shiftY);
}

int32_t align_photos_by_bitmaps(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps, int32_t* frameSize,
                                float fraction, void* photos)
{
    if (frameSize == nullptr)
        return -1;
    if (const int32_t code = check_stack(n, w, h, spp, bps, photos); code != 0)
        return code;
    const size_t count = static_cast<size_t>(n);
    const size_t pixelBytes = static_cast<size_t>(spp) * static_cast<size_t>(bps / 8);
    const size_t photoBytes = static_cast<size_t>(w) * static_cast<size_t>(h) * pixelBytes;
    Scratch<int32_t> shifts = scratch_alloc<int32_t>(2 * count);
    if (!shifts)
        return -4;
    int32_t* shiftX = shifts.get();
    int32_t* shiftY = shiftX + count;
    auto* stack = static_cast<unsigned char*>(photos);
    if (measure_shifts(n, w, h, spp, bps, fraction, stack, shiftX, shiftY) != 0)
        return -4;

    // 9. Size, over every photo's shift (the reference's 0 among them).
    const auto [minX, maxX] = std::minmax_element(shiftX, shiftX + count);
    const auto [minY, maxY] = std::minmax_element(shiftY, shiftY + count);
    const int32_t spreadX = *maxX - *minX, spreadY = *maxY - *minY;
    const bool keepFrame = frameSize[0] == 1;
    const int32_t outW = keepFrame ? w : w - spreadX;
    const int32_t outH = keepFrame ? h : h - spreadY;
    // Shifts as large as the frame (only a search fraction far above 0.08
    // reaches them) leave no area that every photo covers: there is no crop
    // to make, and a size of 0 or less would be written as one.
    if (outW < 1 || outH < 1)
        return -1;

    // 10. Move every photo into place, photo by photo and row by row from
    // the top, inside the caller's buffer. A row's destination never lies
    // after its source (the offsets into the source are 0 or more, and the
    // output is no larger than a photo), and it ends before the next row's
    // source begins, so each row is read before anything overwrites it and
    // no copy of a photo is needed.
    const size_t rowBytes = static_cast<size_t>(w) * pixelBytes;
    const size_t outRowBytes = static_cast<size_t>(outW) * pixelBytes;
    const size_t outPhotoBytes = outRowBytes * static_cast<size_t>(outH);
    for (int32_t p = 0; p < n; ++p) {
        const int32_t ox = shiftX[p] - *minX, oy = shiftY[p] - *minY;
        if (outW == w && outH == h && ox == 0 && oy == 0)
            continue; // already in place
        const unsigned char* src = stack + static_cast<size_t>(p) * photoBytes;
        unsigned char* out = stack + static_cast<size_t>(p) * outPhotoBytes;
        // 0xFF bytes are white at both depths (255, 65535).
        const int32_t inside = std::clamp(w - ox, 0, outW);
        for (int32_t j = 0; j < outH; ++j) {
            unsigned char* dst = out + static_cast<size_t>(j) * outRowBytes;
            if (j + oy >= h) {
                std::memset(dst, 0xFF, outRowBytes);
                continue;
            }
            if (inside > 0)
                std::memmove(dst, src + static_cast<size_t>(j + oy) * rowBytes + static_cast<size_t>(ox) * pixelBytes,
                             static_cast<size_t>(inside) * pixelBytes);
            std::memset(dst + static_cast<size_t>(inside) * pixelBytes, 0xFF,
                        static_cast<size_t>(outW - inside) * pixelBytes);
        }
    }

    frameSize[0] = outW;
    frameSize[1] = outH;
    return spreadX + spreadY;
}

} // namespace tv

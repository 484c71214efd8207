#include "imageio/kernels/ordering.h"

#include "pyramid/pyramid.h"

#include <algorithm>
#include <limits>

namespace tv {

namespace {

// Values at or below this (the marker -100000000 among them) and NaN are
// "missing": photos without a usable exposure value or key.
constexpr double kPresentAbove = -99999999.0;

// order[from..to) holds the ranked indices; gives every position listed by
// `positionOf(k)`, k from `kept` to `count` - 1, the next index in increasing
// order that the ranked part does not hold. Quadratic, like the ranking
// itself: the callers rank a handful of photos.
template <class PositionOf>
void fill_unranked(int32_t count, int32_t kept, int32_t* order, PositionOf positionOf)
{
    int32_t candidate = 0;
    for (int32_t k = kept; k < count; ++k) {
        for (;; ++candidate) {
            bool ranked = false;
            for (int32_t r = 0; r < kept && !ranked; ++r)
                ranked = order[positionOf(r)] == candidate;
            if (!ranked)
                break;
        }
        order[positionOf(k)] = candidate++;
    }
}

} // namespace

int32_t sort_indices_ascending(int32_t count, const float* values, int32_t* order)
{
    if (count <= 0)
        return 0;

    // Repeated maximum, lowest index first among equal values. Instead of
    // overwriting a scratch copy with the missing marker once a value is
    // taken, each pass takes the largest present value below the previous
    // pass's (value, index) pair: the same ranking without any scratch
    // memory, so the routine cannot fail.
    // Slot k (pass k) is stored at order[count - 1 - k]: the ranking is
    // written reversed so that order lists the values increasing.
    const auto positionOf = [count](int32_t k) { return count - 1 - k; };
    int32_t ranked = 0;
    double lastValue = 0.0;
    int32_t lastIndex = -1;
    for (int32_t k = 0; k < count; ++k) {
        int32_t best = -1;
        double bestValue = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            const double v = static_cast<double>(values[i]);
            if (!(v > kPresentAbove))
                continue;
            if (lastIndex >= 0 && !(v < lastValue || (v == lastValue && i > lastIndex)))
                continue; // taken by an earlier pass
            if (best < 0 || v > bestValue) {
                best = i;
                bestValue = v;
            }
        }
        if (best < 0)
            break;
        order[positionOf(k)] = best;
        lastValue = bestValue;
        lastIndex = best;
        ++ranked;
    }

    // A pass that finds nothing repeats the previous slot (index 0 when no
    // value was present at all); those repeats become the missing indices in
    // increasing order.
    int32_t kept = ranked;
    if (kept == 0) {
        order[positionOf(0)] = 0;
        kept = 1;
    }
    fill_unranked(count, kept, order, positionOf);
    return count;
}

int32_t order_distinct_descending(int32_t count, const int32_t* values, int32_t* order)
{
    if (count <= 0)
        return count;

    // Each pass takes the largest value strictly below the previous one, so
    // a repeated value is ranked once, at its first index.
    int32_t ceiling = 100000000;
    int32_t ranked = 0;
    for (int32_t k = 0; k < count; ++k) {
        int32_t best = -1;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t v = values[i];
            if (v > 0 && v < ceiling && (best < 0 || v > values[best]))
                best = i;
        }
        if (best < 0)
            break;
        order[k] = best;
        ceiling = values[best];
        ++ranked;
    }

    int32_t kept = ranked;
    if (kept == 0) {
        order[0] = 0;
        kept = 1;
    }
    fill_unranked(count, kept, order, [](int32_t k) { return k; });
    return kept;
}

uint64_t pyramid_buffer_size(int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        return 0;
    // The product in 64 bits: a 32-bit product wraps beyond 46340 x 46340.
    // Below that the value is the same as the 32-bit one, and the size is
    // deliberately rounded at single precision, as the callers expect.
    const float area = static_cast<float>(static_cast<int64_t>(width) * height);
    const float sized = static_cast<float>(static_cast<double>(area) * 1.5 + 0.5);
    return static_cast<uint64_t>(sized);
}

int64_t pyramid_element_count(int32_t width, int32_t height)
{
    // log(0) and log of a negative number have no integer level count.
    if (width < 1 || height < 1)
        return 0;
    // A side of 1 has no level to reduce, yet level 0 still counts.
    const int32_t levels = std::max(pyramid_log2_levels(width, height), 1);
    return static_cast<int64_t>(pyramid_levels(width, height, levels).total());
}

int32_t histogram_floats(uint64_t count, int32_t binCount, const float* values, int32_t* histogram,
                         float low, float high)
{
    if (!(low < high) || binCount < 1)
        return -1;

    const float scale = 1.0f / (high - low);
    const float span = static_cast<float>(binCount - 1);
    const int32_t last = binCount - 1;
    for (uint64_t i = 0; i < count; ++i) {
        const float f = (values[i] - low) * span * scale;
        // Clamp before converting: NaN, infinities and values billions of
        // bins away have no 32-bit index, and converting them is undefined.
        int32_t index;
        if (!(f > 0.0f))
            index = 0;
        else if (f >= 2147483648.0f)
            index = last;
        else
            index = std::min(static_cast<int32_t>(f), last);
        // Counters added to across calls stop at the largest count rather
        // than overflow into negative counts.
        if (histogram[index] != std::numeric_limits<int32_t>::max())
            ++histogram[index];
    }
    return 1;
}

int64_t histogram_percentile_index(uint64_t total, int32_t binCount, const int32_t* histogram, float fraction)
{
    if (binCount < 1)
        return 0;

    const float scaled = static_cast<float>(total) * fraction;
    uint64_t threshold;
    if (!(scaled > 0.0f))
        threshold = 0; // also a negative or NaN fraction: no defined conversion
    else if (scaled >= 18446744073709551616.0f)
        threshold = std::numeric_limits<uint64_t>::max();
    else
        threshold = static_cast<uint64_t>(scaled);

    int64_t sum = 0;
    for (int32_t b = 0; b < binCount; ++b) {
        sum += histogram[b];
        if (sum > 0 && static_cast<uint64_t>(sum) > threshold)
            return b;
    }
    return binCount;
}

} // namespace tv

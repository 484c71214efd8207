// Ranking photos, sizing pyramid buffers, histograms of floats.
//
// Plain functions without state: they allocate nothing, touch only their own
// arguments and may be called from any thread at once.
#pragma once

#include <cstdint>

namespace tv {

// Lists the indices 0..count-1 in `order` by increasing value. A value is
// missing unless, widened to double, it is greater than -99999999.0 (so the
// marker -100000000, lower values and NaN are missing). `order` begins with
// the missing indices in decreasing index order, continues with the present
// ones by increasing value (of two equal values the higher index first) and
// ends with the largest value's index (the lowest index among equal largest).
// Returns count; 0 when count <= 0, and then nothing is written.
int32_t sort_indices_ascending(int32_t count,          // number of values
                               const float* values,    // read only
                               int32_t* order);        // room for count indices

// Ranks integers by decreasing value, front to back: one index per distinct
// value in 1..99999999 (the first index carrying it), then the indices of
// repeated and out-of-range values in increasing order. Returns count minus
// the number of entries filled in after the ranking ran out (so 1 when no
// value qualifies); count unchanged when count <= 0, and then nothing is written.
int32_t order_distinct_descending(int32_t count,
                                  const int32_t* values,  // read only
                                  int32_t* order);        // room for count indices

// Elements (samples per channel, not bytes) to hold a whole pyramid of a
// width x height level with room to spare: 1.5 x width x height rounded to
// the nearest integer at single precision. 0 when a side is negative.
uint64_t pyramid_buffer_size(int32_t width, int32_t height);

// Exact elements of a pyramid whose levels halve (odd sides rounding up) with
// trunc(float(log2(min(width, height)))) levels. 0 when a side is below 1.
int64_t pyramid_element_count(int32_t width, int32_t height);

// Adds `count` values to `histogram` (not cleared first): bin index
// trunc((v - low) * (binCount - 1) * (1 / (high - low))) in single precision,
// clamped to [0, binCount - 1]; NaN counts in bin 0, infinities and values far
// outside the range in the end bins. Returns 1; -1 (nothing counted) when low
// is not below high or binCount < 1.
int32_t histogram_floats(uint64_t count,
                         int32_t binCount,
                         const float* values,
                         int32_t* histogram,   // binCount counters, added to
                         float low,
                         float high);

// First bin at which the running sum of counts exceeds
// trunc(float(total) x fraction); binCount when it never does, 0 when
// binCount < 1. A negative or NaN fraction acts as 0.
int64_t histogram_percentile_index(uint64_t total,
                                   int32_t binCount,
                                   const int32_t* histogram,
                                   float fraction);

} // namespace tv

// Internal to the imaging core: row bands with an index, for the passes of
// the Daza Zuzuzeve renderer and its kernels that keep one partial result per
// band (extremes, histograms) and combine them afterwards in band order.
//
// The band count comes from the engine's one thread-floor rule
// (engine_thread_count) and the bands run through parallel_for_bands, so
// nothing here decides anything of its own about threads. Band b covers
// rows [rows * b / bands, rows * (b + 1) / bands). Callers combine partial
// results only with operations whose result does not depend on how the rows
// were grouped (min, max, integer sums), so every thread count gives the
// same bytes. Workers must not throw.
#pragma once

#include <cstdint>

#include "ImagingLibs/Zuzuzeve/parallel_for.h"

namespace tv {

// The number of bands for_each_row_band will use.
inline int row_band_count(int nThreads, int32_t rows, int64_t rowPixels)
{
    return engine_thread_count(nThreads, rows, rowPixels);
}

// f(band, firstRow, endRow) once for each band of [0, rows), on up to
// nThreads threads; bandCount is what row_band_count gave for the same rows.
template <class F>
void for_each_row_band(int bandCount, int32_t rows, const F& f)
{
    if (rows <= 0 || bandCount <= 0)
        return;
    parallel_for_bands(bandCount, bandCount, [&](int32_t first, int32_t end) {
        for (int32_t b = first; b < end; ++b) {
            const int32_t y0 = static_cast<int32_t>(int64_t{rows} * b / bandCount);
            const int32_t y1 = static_cast<int32_t>(int64_t{rows} * (b + 1) / bandCount);
            f(b, y0, y1);
        }
    });
}

} // namespace tv

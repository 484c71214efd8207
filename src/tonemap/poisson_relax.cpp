#include "tonemap/poisson_relax.h"
#include "tonemap/poisson_internal.h"
#include "tonemap/poisson_stencil.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <sys/types.h>

#include <algorithm>
#include <cstddef>

namespace tv {

namespace {

// c(3) is 0.3333, not 1/3, applied in double to the float difference.
inline float third(float d) { return static_cast<float>(static_cast<double>(d) * 0.3333); }

// Updates the cells of `colour` in row i of a level (rows of w floats), F of
// the row in frow.
inline void relax_row(stencil::RowKind kind, int32_t i, int32_t w, int32_t wrap, float scale, int32_t colour,
                      stencil::Rows<float> rows, const float* frow)
{
    const int32_t first = (colour ^ (i & 1)) & 1;
    float* row = rows.row;
    stencil::visit_row<float>(kind, w, wrap, false, first, 2, rows, [&](int32_t j, float sum, int n) {
        const float d = sum - scale * frow[j];
        row[j] = n == 4 ? d * 0.25f : n == 2 ? d * 0.5f : third(d);
    });
}

// Row i of an h-row level and the rows around it.
inline stencil::Rows<float> rows_around(float* row, size_t width, int32_t i, int32_t h)
{
    return {i > 0 ? row - width : nullptr, row, i + 1 < h ? row + width : nullptr};
}

void report_half_sweep(const SolveProgress& progress, int32_t halfSweep)
{
    if (progress.callback != nullptr)
        report_progress(progress.callback,
                        progress.base + static_cast<float>(halfSweep) * progress.step);
}

bool bad_level(int32_t w, int32_t h, const float* u) { return w < 2 || h < 2 || u == nullptr; }

} // namespace

void relax_band(int32_t w, int32_t rows, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                int32_t colour)
{
    const auto width = static_cast<size_t>(w);
    float* level = u + index;
    const float* rhs = f + index;
    for (int32_t i = 1; i + 1 < rows; ++i) {
        float* row = level + static_cast<size_t>(i) * width;
        relax_row(stencil::RowKind::Inner, i, w, wrap, scale, colour, {row - width, row, row + width},
                  rhs + static_cast<size_t>(i) * width);
    }
}

void* relax_band_thread(void* args)
{
    const auto* a = static_cast<const RelaxBandArgs*>(args);
    relax_band(a->width, a->rows, a->wrap, a->scale, a->firstCell, a->u, a->f, a->colour);
    return nullptr;
}

void relax_inner_rows(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                      int32_t threads, int32_t colour)
{
    const int32_t bands = relax_band_count(h, threads);
    if (bands == 1) {
        relax_band(w, h, wrap, scale, index, u, f, colour);
        return;
    }
    const int32_t b = h / bands;
    TaskRunner{}.run(bands, [&](int32_t d) {
        // The band reads the row above and below the rows it updates.
        const int32_t start = d == 0 ? 0 : d * b - 1;
        const int32_t rows = d == 0 ? b + 1 : d + 1 == bands ? h - d * b + 1 : b + 2;
        RelaxBandArgs a{w, rows, scale, index + static_cast<int64_t>(start) * w, wrap, colour ^ (start & 1), u, f,
                        d, bands};
        relax_band_thread(&a);
    });
}

int32_t relax_band_count(int32_t h, int32_t threads)
{
    threads = clamp_engine_threads(threads);
    return threads < 2 || h / threads < kRelaxMinRowsPerThread ? 1 : threads;
}

void relax_iterations_on(const TaskRunner& runner, const RelaxLevel& level, int32_t threads, int32_t iterations,
                         SolveProgress progress)
{
    // Each iteration makes one pass over the level instead of two: within a
    // band, colour 1 of row i - 1 follows colour 0 of row i, when every
    // colour-0 cell it reads is final and the colour-1 cells that colour 0
    // of row i read were still old. The first and last row of a band read
    // rows of the neighbouring bands, so their colour 1 waits until all
    // bands are through, as do the top and bottom rows (whose colour 0 goes
    // first). Every cell sees the same values as in two plain half-sweeps.
    const int32_t w = level.w;
    const int32_t h = level.h;
    const auto width = static_cast<size_t>(w);
    float* cells = level.u + level.index;
    const float* rhs = level.f + level.index;
    auto update = [&](int32_t i, int32_t colour) {
        float* row = cells + static_cast<size_t>(i) * width;
        relax_row(stencil::row_kind(i, h), i, w, level.wrap, level.scale, colour, rows_around(row, width, i, h),
                  rhs + static_cast<size_t>(i) * width);
    };
    const int32_t bands = relax_band_count(h, threads);
    const int32_t b = h / bands;
    auto band_rows = [&](int32_t d, int32_t* first, int32_t* end) {
        *first = std::max(1, d * b);
        *end = d + 1 == bands ? h - 1 : (d + 1) * b;
    };
    for (int32_t t = 0; t < iterations; ++t) {
        update(0, 0);
        update(h - 1, 0);
        if (h > 2) {
            runner.run(bands, [&](int32_t d) {
                int32_t first = 0, end = 0;
                band_rows(d, &first, &end);
                for (int32_t i = first; i < end; ++i) {
                    update(i, 0);
                    if (i - 1 > first)
                        update(i - 1, 1);
                }
            });
            for (int32_t d = 0; d < bands; ++d) {
                int32_t first = 0, end = 0;
                band_rows(d, &first, &end);
                update(first, 1);
                if (end - 1 > first)
                    update(end - 1, 1);
            }
        }
        update(0, 1);
        update(h - 1, 1);
        report_half_sweep(progress, 2 * t);
        report_half_sweep(progress, 2 * t + 1);
    }
}

int32_t relax_red_black(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                        int32_t threads, int32_t iterations, SolveProgress progress)
{
    if (bad_level(w, h, u) || f == nullptr || index < 0)
        return -1;
    relax_iterations_on(TaskRunner{}, {w, h, wrap, scale, index, u, f}, threads, iterations, progress);
    return 1;
}

int32_t relax_red_black_serial(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u,
                               const float* f, int32_t iterations, SolveProgress progress, int32_t useFile,
                               std::FILE* file)
{
    if (bad_level(w, h, u) || (useFile != 0 ? file == nullptr : f == nullptr) || index < 0)
        return -1;
    if (useFile == 0) {
        // In memory the serial routine is the band split with one band.
        return relax_red_black(w, h, wrap, scale, index, u, f, 1, iterations, progress);
    }

    const auto width = static_cast<size_t>(w);
    Scratch<float> frow = scratch_alloc<float>(width);
    if (!frow)
        return -4;
    float* level = u + index;
    for (int32_t t = 0; t < iterations; ++t) {
        for (int32_t colour = 0; colour < 2; ++colour) {
            if (fseeko(file, static_cast<off_t>(index) * 4, SEEK_SET) != 0) {
                if (colour == 0)
                    std::printf("fseek blur1 failed for %zu\n", static_cast<size_t>(index));
                else
                    std::printf("fseek2 blur1 failed for %zu\n", static_cast<size_t>(index) * 4);
                return -1;
            }
            for (int32_t i = 0; i < h; ++i) {
                if (std::fread(frow.get(), sizeof(float), width, file) != width) {
                    std::printf("could not read from temporary file iofp11\n");
                    return -2;
                }
                float* row = level + static_cast<size_t>(i) * width;
                relax_row(stencil::row_kind(i, h), i, w, wrap, scale, colour, rows_around(row, width, i, h),
                          frow.get());
            }
            report_half_sweep(progress, 2 * t + colour);
        }
    }
    return 1;
}

int32_t relax_poisson(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                      int32_t threads, int32_t iterations, SolveProgress progress, int32_t useFile, std::FILE* file)
{
    if (iterations <= 0)
        return 1;
    // The banded routine reads F from memory only, so a file always goes to
    // the serial routine, whatever the thread count.
    if (useFile == 0 && threads >= 2 && static_cast<int64_t>(w) * h > kRelaxMaxSerialCells)
        return relax_red_black(w, h, wrap, scale, index, u, f, threads, iterations, progress);
    const int32_t r = relax_red_black_serial(w, h, wrap, scale, index, u, f, iterations, progress, useFile, file);
    return r < 0 ? r : 1;
}

} // namespace tv

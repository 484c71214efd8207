#include "tonemap/poisson_multigrid.h"
#include "tonemap/enhancer_pixel.h"
#include "tonemap/enhancer_wrap.h"
#include "tonemap/poisson_files.h"
#include "tonemap/poisson_internal.h"
#include "tonemap/poisson_memory.h"
#include "tonemap/poisson_stencil.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace tv {

namespace {

// 2^(Q+1) <= min(W, H) < 2^31 keeps Q at 29 or less.
constexpr int32_t kMaxLevels = 32;

struct Level {
    int32_t w;
    int32_t h;
    int64_t start; // first float of the level in a pyramid
    float scale;   // x_k
};

int64_t cells(const Level& l) { return static_cast<int64_t>(l.w) * l.h; }

// The levels one cycle visits, 0 .. coarsest.
struct Plan {
    Level level[kMaxLevels];
    int32_t coarsest = 0;
    int64_t length = 0;     // floats in a pyramid
    bool areaFirst = false; // the first restriction and prolongation are area-weighted
    bool rowsExact = true;  // H is a multiple of 2^Q
    bool colsExact = true;  // W is a multiple of 2^Q
};

// Builds the level list; false for sizes that break the preconditions.
bool make_plan(int32_t W, int32_t H, int32_t Q, int32_t wL, int32_t hL, uint64_t callerLength, Plan* plan)
{
    if (Q < 1 || Q > 29 || W < 2 || H < 2)
        return false;
    const int64_t unit = int64_t{1} << Q;
    if (2 * unit > std::min(W, H))
        return false;
    plan->colsExact = W % unit == 0;
    plan->rowsExact = H % unit == 0;
    plan->areaFirst = !(plan->colsExact && plan->rowsExact);
    Level* lv = plan->level;
    lv[0] = {W, H, 0, 1.0f};
    int32_t k = 0;
    if (!plan->areaFirst) {
        // Exact halvings down to the caller's coarsest level.
        while (lv[k].w != wL) {
            if (k == Q)
                return false;
            lv[k + 1] = {lv[k].w / 2, lv[k].h / 2, 0, 0.0f};
            ++k;
        }
        if (k == 0 || lv[k].h != hL)
            return false;
    } else {
        const auto mx = static_cast<int32_t>(W / unit);
        const auto my = static_cast<int32_t>(H / unit);
        for (k = 1; k <= Q; ++k)
            lv[k] = {mx << (Q - k), my << (Q - k), 0, 0.0f};
        k = Q;
    }
    plan->coarsest = k;
    int64_t start = 0;
    const uint64_t fine = static_cast<uint64_t>(H - 1) * static_cast<uint64_t>(W - 1);
    for (int32_t i = 0; i <= k; ++i) {
        lv[i].start = start;
        start += cells(lv[i]);
        const uint64_t coarse = static_cast<uint64_t>(lv[i].h - 1) * static_cast<uint64_t>(lv[i].w - 1);
        lv[i].scale = static_cast<float>(fine / coarse);
    }
    plan->length = start;
    // The caller's pyramids must hold every level the cycle touches.
    return plan->areaFirst || callerLength >= static_cast<uint64_t>(start);
}

// ---- Area-weighted first step

// The fine rows (or columns) of coarse row i of level 1 and their weights.
struct Taps {
    int32_t first;
    int32_t count; // 2 along an exact dimension, 3 otherwise
    float weight[3];
};

// fineSize D -> coarseSize d; exact: D is a multiple of 2^Q (d = D / 2).
void make_taps(int32_t D, int32_t d, bool exact, Taps* taps)
{
    const float s = static_cast<float>(D) / static_cast<float>(d);
    for (int32_t i = 0; i < d; ++i) {
        Taps& t = taps[i];
        if (exact) {
            t = {2 * i, 2, {0.5f, 0.5f, 0.0f}};
            continue;
        }
        const float pos = static_cast<float>(i) * s;
        const int32_t y0 = std::min(static_cast<int32_t>(pos), D - 3);
        float a = static_cast<float>(y0 + 1) - pos;
        if (a < 1e-30f)
            a = 1.0f;
        const float next = static_cast<float>(i + 1) * s;
        float b = next - std::trunc(next);
        if (b < 1e-30f)
            b = 1.0f;
        const float inv = 1.0f / s;
        float w0 = a / s, w1 = inv, w2 = b / s;
        if (static_cast<double>(w0) + static_cast<double>(w1) + static_cast<double>(w2) < 0.9)
            w2 = 1.0f - (w0 + w1);
        t = {y0, 3, {w0, w1, w2}};
    }
}

// Which coarse row (column) the first prolongation leaves in each fine row:
// the blocks of the coarse rows are written in order, a later block over an
// earlier one, so fine row y ends with the last coarse row whose block holds
// it. A fine row no block reaches (float rounding at the far end) takes the
// coarse row of the row before it.
void make_block_map(const Taps* taps, int32_t d, int32_t D, int32_t* map)
{
    std::fill(map, map + D, -1);
    for (int32_t i = 0; i < d; ++i)
        for (int32_t t = 0; t < taps[i].count; ++t)
            map[taps[i].first + t] = i;
    for (int32_t y = 0; y < D; ++y)
        if (map[y] < 0)
            map[y] = y > 0 ? map[y - 1] : 0;
}

// ---- Residual rows

// Rows of F of one level, from memory or from the right-hand-side file.
struct RhsRows {
    const float* memory;  // F of the level, or null: read from file
    std::FILE* file;
    int64_t levelStart;   // floats
    int32_t w;
    float* buffer;        // one row (file mode)

    // Row y, or null after printing why it could not be read (*error set).
    const float* row(int32_t y, int32_t* error) const
    {
        const auto width = static_cast<size_t>(w);
        if (memory != nullptr)
            return memory + static_cast<size_t>(y) * width;
        switch (read_floats(file, levelStart + static_cast<int64_t>(y) * w, width, buffer)) {
        case FileMove::Done:
            return buffer;
        case FileMove::SeekFailed:
            std::printf("fseek1 temporary file tempPath1 2 failed for %zu\n", static_cast<size_t>(levelStart) * 4);
            *error = -1;
            return nullptr;
        case FileMove::Short:
            break;
        }
        std::printf("could not read from temporary file tempPath1 2\n");
        *error = -2;
        return nullptr;
    }
};

// Residual rows of one level on demand, the last three kept (slot y % 3):
// the restriction asks for rows in increasing order, at most three at once.
class ResidualRows {
public:
    ResidualRows(const Level& level, const float* u, const RhsRows& f, int32_t wrap, float* buffer)
        : level_(level), u_(u), f_(f), wrap_(wrap), buffer_(buffer)
    {
    }

    const float* row(int32_t y, int32_t* error)
    {
        const auto width = static_cast<size_t>(level_.w);
        float* out = buffer_ + static_cast<size_t>(y % 3) * width;
        if (cached_[y % 3] == y)
            return out;
        const float* rhs = f_.row(y, error);
        if (rhs == nullptr)
            return nullptr;
        const float* row = u_ + static_cast<size_t>(y) * width;
        const double inv = static_cast<double>(1.0f / level_.scale);
        const stencil::Rows<const float> rows{y > 0 ? row - width : nullptr, row,
                                              y + 1 < level_.h ? row + width : nullptr};
        stencil::visit_row<double>(stencil::row_kind(y, level_.h), level_.w, wrap_, true, 0, 1, rows,
                                   [&](int32_t j, double sum, int n) {
                                       out[j] = static_cast<float>(static_cast<double>(rhs[j]) +
                                                                   (n * static_cast<double>(row[j]) - sum) * inv);
                                   });
        cached_[y % 3] = y;
        return out;
    }

private:
    const Level& level_;
    const float* u_;
    const RhsRows& f_;
    int32_t wrap_;
    float* buffer_;
    int32_t cached_[3] = {-1, -1, -1};
};

// Restricts the residual of coarse rows [first, end) of level k + 1 into
// `coarse` (level k + 1's grid). Returns 0 or a file error.
int32_t restrict_rows(const Plan& plan, int32_t k, const Taps* rowTaps, const Taps* colTaps, ResidualRows& residual,
                      int32_t first, int32_t end, float* coarse)
{
    const Level& c = plan.level[k + 1];
    const auto cw = static_cast<size_t>(c.w);
    int32_t error = 0;
    const bool area = plan.areaFirst && k == 0;
    for (int32_t i = first; i < end; ++i) {
        float* out = coarse + static_cast<size_t>(i) * cw;
        if (!area) {
            const float* r0 = residual.row(2 * i, &error);
            const float* r1 = r0 != nullptr ? residual.row(2 * i + 1, &error) : nullptr;
            if (r1 == nullptr)
                return error;
            for (int32_t j = 0; j < c.w; ++j)
                out[j] = 0.25f * (r0[2 * j] + r0[2 * j + 1] + r1[2 * j] + r1[2 * j + 1]);
            continue;
        }
        const Taps& ty = rowTaps[i];
        const float* rows[3] = {};
        for (int32_t t = 0; t < ty.count; ++t)
            if ((rows[t] = residual.row(ty.first + t, &error)) == nullptr)
                return error;
        for (int32_t j = 0; j < c.w; ++j) {
            const Taps& tx = colTaps[j];
            float sum = 0.0f;
            for (int32_t a = 0; a < ty.count; ++a)
                for (int32_t b = 0; b < tx.count; ++b)
                    sum += ty.weight[a] * tx.weight[b] * rows[a][tx.first + b];
            out[j] = sum;
        }
    }
    return 0;
}

// ---- The solve

struct Solve {
    Plan plan;
    int32_t wrap = 0;
    int32_t threads = 1;     // 0 or 1: the calling thread
    bool outOfCore = false;
    float* u = nullptr;      // U pyramid
    float* f = nullptr;      // F pyramid (memory mode)
    std::FILE* rhsFile = nullptr;
    Taps* rowTaps = nullptr; // first step, per row of level 1
    Taps* colTaps = nullptr;
    int32_t* rowMap = nullptr; // first prolongation, per row of level 0
    int32_t* colMap = nullptr;
    float* rows = nullptr;   // residual rows: 3 rows of W per band, plus one F row per band
    int32_t bands = 1;
    SolveProgress progress;
    TaskRunner runner;      // the solve's team (or the calling thread)
};

float* level_of(float* pyramid, const Level& l) { return pyramid + l.start; }

// Relaxes level k: on the team when there are threads (on the way down
// only above 1200 cells, where the bands pay), else on the calling thread,
// reading F from the file out of core. Every route gives the same bits.
int32_t relax_level(Solve& s, int32_t k, int32_t iterations, bool down)
{
    const Level& l = s.plan.level[k];
    const SolveProgress p = k == 0 ? s.progress : SolveProgress{};
    if (s.threads >= 2 && (!down || cells(l) > kRelaxMaxSerialCells)) {
        relax_iterations_on(s.runner, {l.w, l.h, s.wrap, l.scale, l.start, s.u, s.f}, s.threads, iterations, p);
        return 1;
    }
    return relax_red_black_serial(l.w, l.h, s.wrap, l.scale, l.start, s.u, s.f, iterations, p, s.outOfCore ? 1 : 0,
                                  s.rhsFile);
}

// Residual of level k restricted into F of level k + 1 (out of core: into
// U's place of level k + 1 and from there into the file), then U of level
// k + 1 cleared.
int32_t restrict_residual(Solve& s, int32_t k)
{
    const Level& l = s.plan.level[k];
    const Level& c = s.plan.level[k + 1];
    float* target = s.outOfCore ? level_of(s.u, c) : level_of(s.f, c);
    const int32_t bands = s.outOfCore ? 1 : std::min(s.bands, engine_thread_count(s.threads, c.h, 2 * int64_t{l.w}));
    int32_t errors[kMaxEngineThreads] = {};
    const auto rowFloats = 4 * static_cast<size_t>(s.plan.level[0].w);
    s.runner.run(bands, [&](int32_t band) {
        // Each band has its own rows; rows shared by two bands are computed
        // by both, with the same result.
        float* buffer = s.rows + static_cast<size_t>(band) * rowFloats;
        RhsRows rhs{s.outOfCore ? nullptr : level_of(s.f, l), s.rhsFile, l.start, l.w,
                    buffer + 3 * static_cast<size_t>(l.w)};
        ResidualRows residual(l, level_of(s.u, l), rhs, s.wrap, buffer);
        const auto first = static_cast<int32_t>(static_cast<int64_t>(band) * c.h / bands);
        const auto end = static_cast<int32_t>(static_cast<int64_t>(band + 1) * c.h / bands);
        errors[band] = restrict_rows(s.plan, k, s.rowTaps, s.colTaps, residual, first, end, target);
    });
    for (int32_t b = 0; b < bands; ++b)
        if (errors[b] < 0)
            return errors[b];
    if (s.outOfCore) {
        switch (write_floats(s.rhsFile, c.start, static_cast<uint64_t>(cells(c)), target)) {
        case FileMove::Done:
            break;
        case FileMove::SeekFailed:
            std::printf("fseek2 temporary file tempPath1 failed for %zu\n", static_cast<size_t>(c.start) * 4);
            return -1;
        case FileMove::Short:
            std::printf("could not write to temporary file tempPath1 %zux%zu\n", static_cast<size_t>(c.w),
                        static_cast<size_t>(c.h));
            return -2;
        }
    }
    std::memset(level_of(s.u, c), 0, static_cast<size_t>(cells(c)) * sizeof(float));
    return 0;
}

// U of level k += the correction of level k + 1, copied into blocks.
void add_correction(Solve& s, int32_t k)
{
    const Level& l = s.plan.level[k];
    const Level& c = s.plan.level[k + 1];
    const float* coarse = level_of(s.u, c);
    float* fine = level_of(s.u, l);
    const auto width = static_cast<size_t>(l.w);
    const auto cw = static_cast<size_t>(c.w);
    const bool area = s.plan.areaFirst && k == 0;
    const int32_t tasks = engine_thread_count(std::max(s.threads, 1), l.h, l.w);
    s.runner.run(tasks, [&](int32_t p) {
        const auto first = static_cast<int32_t>(static_cast<int64_t>(p) * l.h / tasks);
        const auto end = static_cast<int32_t>(static_cast<int64_t>(p + 1) * l.h / tasks);
        for (int32_t y = first; y < end; ++y) {
            float* row = fine + static_cast<size_t>(y) * width;
            if (area) {
                const float* from = coarse + static_cast<size_t>(s.rowMap[y]) * cw;
                for (int32_t x = 0; x < l.w; ++x)
                    row[x] = row[x] + from[s.colMap[x]];
            } else {
                const float* from = coarse + static_cast<size_t>(y / 2) * cw;
                for (int32_t x = 0; x < l.w; ++x)
                    row[x] = row[x] + from[x / 2];
            }
        }
    });
}

int32_t run_cycles(Solve& s, int32_t cycles)
{
    const int32_t q = s.plan.coarsest;
    int32_t e = 0;
    for (int32_t cycle = 0; cycle < cycles; ++cycle) {
        for (int32_t k = 0; k < q; ++k) {
            if ((e = relax_level(s, k, 3, true)) < 0)
                return e;
            if (k == 0)
                s.progress.base += 6.0f * s.progress.step;
            if ((e = restrict_residual(s, k)) < 0)
                return e;
        }
        // The coarsest level is never relaxed: its correction is zero (it was
        // cleared when its right-hand side was restricted into it).
        for (int32_t k = q - 1; k >= 0; --k) {
            add_correction(s, k);
            if ((e = relax_level(s, k, 2, false)) < 0)
                return e;
            if (k == 0)
                s.progress.base += 4.0f * s.progress.step;
        }
    }
    return 0;
}

} // namespace

int32_t solve_poisson_multigrid_wrapped(int32_t wL, int32_t hL, uint64_t pyramidLength, int64_t rhsOffset,
                                        int32_t levels, const MethodParams* params, ImageDesc desc, optimParam opt,
                                        std::FILE* rhsFile, progress_callback progress, float* base, int32_t wrap)
{
    const bool outOfCore = opt.useTempFiles != 0;
    // From here on the stream is the solver's.
    StreamPtr rhs(outOfCore ? rhsFile : nullptr);
    if (levels < 1)
        return -2;
    Solve s;
    const int32_t W = desc.iMax;
    const int32_t H = desc.jMax;
    if (params == nullptr || base == nullptr || (outOfCore && rhsFile == nullptr) ||
        !make_plan(W, H, levels, wL, hL, pyramidLength, &s.plan))
        return -1;
    const int64_t length = s.plan.length;
    const bool keepStart = opt.passMode == 1;
    if (!outOfCore && keepStart) {
        // F at base + rhsOffset must not overlap U at base.
        if (rhsOffset % static_cast<int64_t>(sizeof(float)) != 0 ||
            (rhsOffset / 4 < length && rhsOffset / 4 > -length))
            return -1;
    }
    s.wrap = wrap;
    s.outOfCore = outOfCore;
    s.threads = outOfCore ? 0 : clamp_engine_threads(opt.nbProc);
    s.bands = outOfCore ? 1 : s.threads;
    s.progress = {progress, 0.4f, keepStart ? 0.04f : 0.01f};

    // Scratch first: nothing is written before every block is had.
    Scratch<float> ownU;
    if (!outOfCore && !keepStart) {
        ownU = solver_vector(static_cast<size_t>(length), true);
        if (!ownU)
            return -4;
    }
    const Level& l1 = s.plan.level[1];
    Scratch<Taps> rowTaps = scratch_alloc<Taps>(static_cast<size_t>(l1.h));
    Scratch<Taps> colTaps = scratch_alloc<Taps>(static_cast<size_t>(l1.w));
    Scratch<int32_t> rowMap = scratch_alloc<int32_t>(static_cast<size_t>(H));
    Scratch<int32_t> colMap = scratch_alloc<int32_t>(static_cast<size_t>(W));
    Scratch<float> rows = scratch_alloc<float>(static_cast<size_t>(s.bands) * 4 * static_cast<size_t>(W));
    if (!rowTaps || !colTaps || !rowMap || !colMap || !rows)
        return -4;
    PoissonScratchFile result;
    if (outOfCore && !result.replace(opt.tempPath1)) {
        std::printf("can not open temporary file tempPath1 2\n");
        return -1;
    }

    if (s.plan.areaFirst) {
        make_taps(H, l1.h, s.plan.rowsExact, rowTaps.get());
        make_taps(W, l1.w, s.plan.colsExact, colTaps.get());
        make_block_map(rowTaps.get(), l1.h, H, rowMap.get());
        make_block_map(colTaps.get(), l1.w, W, colMap.get());
    }
    s.rowTaps = rowTaps.get();
    s.colTaps = colTaps.get();
    s.rowMap = rowMap.get();
    s.colMap = colMap.get();
    s.rows = rows.get();
    s.rhsFile = rhs.get();
    float* resultAt = nullptr;
    if (outOfCore) {
        s.u = base;
        if (!keepStart)
            std::memset(base, 0, static_cast<size_t>(W) * static_cast<size_t>(H) * sizeof(float));
        resultAt = base;
    } else if (keepStart) {
        s.u = base;
        s.f = reinterpret_cast<float*>(reinterpret_cast<char*>(base) + rhsOffset);
        resultAt = s.f;
    } else {
        s.u = ownU.get();
        s.f = base;
        resultAt = base;
    }

    // One team for the whole solve (none out of core, which runs on the
    // calling thread).
    std::unique_ptr<SolverTeam> team(s.threads >= 2 ? new (std::nothrow) SolverTeam(s.threads) : nullptr);
    s.runner.team = team.get();
    const int32_t e = run_cycles(s, keepStart ? 1 : 4);
    if (e < 0)
        return e;
    stencil::store_exp(s.runner, std::max(s.threads, 1), W, H, s.u, resultAt);
    if (outOfCore) {
        if (write_floats(result.file(), 0, static_cast<uint64_t>(W) * static_cast<uint64_t>(H), resultAt) !=
                FileMove::Done ||
            std::fflush(result.file()) != 0) {
            std::printf("could not write to temporary file tempPath1 2\n");
            return -2;
        }
        result.keep();
    }
    return H;
}

int32_t solve_poisson_multigrid(int32_t wL, int32_t hL, uint64_t pyramidLength, int64_t rhsOffset, int32_t levels,
                                const MethodParams* params, ImageDesc desc, optimParam opt, std::FILE* rhsFile,
                                progress_callback progress, float* base)
{
    return solve_poisson_multigrid_wrapped(wL, hL, pyramidLength, rhsOffset, levels, params, desc, opt, rhsFile,
                                           progress, base, enhancer_wrap_mode(params, desc, opt));
}

} // namespace tv

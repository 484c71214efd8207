#include "tonemap/details_enhancer.h"
#include "tonemap/enhancer_final_pass.h"
#include "tonemap/enhancer_levels.h"
#include "tonemap/enhancer_pixel.h"
#include "tonemap/enhancer_wrap.h"
#include "tonemap/gradient_attenuation.h"
#include "tonemap/poisson_cg.h"
#include "tonemap/poisson_files.h"
#include "tonemap/poisson_memory.h"
#include "tonemap/poisson_multigrid.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tv {

namespace {

using namespace enhancer;

// The reduced pass brings the long measure below this.
constexpr int32_t kReducedLongMeasure = 1025;
// Images whose long measure is at most this run one pass.
constexpr int32_t kSinglePassLongMeasure = 512;
constexpr int32_t kMaxReducedLevels = 40;
// Halvings of the reduced pass stop at sides below this.
constexpr int32_t kReducedMinSide = 4;

struct WorkPlan {
    int32_t levels = 0;
    int64_t floatOffset = 0;
    int64_t pyramidCells = 0; // S2
    int64_t total = 0;
    int64_t inputBytes = 0;
    int64_t outputBytes = 0;
};

int32_t round_log2_32(int32_t side)
{
    return static_cast<int32_t>(std::trunc(std::log2(static_cast<double>(side) / 32.0) + 0.5));
}

int32_t level_count(int32_t w, int32_t h, bool slider, float lightSmoothing)
{
    int32_t l = (round_log2_32(w) + round_log2_32(h)) / 2;
    if (!slider)
        l += 2 - setting_as_int(lightSmoothing);
    if (l < 2)
        l = 1;
    const auto lw = static_cast<int32_t>(std::log2(static_cast<double>(w)));
    if (l >= lw)
        l = lw - 1;
    const auto lh = static_cast<int32_t>(std::log2(static_cast<double>(h)));
    if (l >= lh)
        l = lh - 1;
    return l < 2 ? 1 : l;
}

bool plan_work(int32_t mode, const MethodParams* params, const ImageDesc& d, WorkPlan* plan)
{
    const int32_t w = d.iMax;
    const int32_t h = d.jMax;
    if (params == nullptr || w < kEnhancerMinSide || h < kEnhancerMinSide || d.spp < 1 || d.srcFormat != 0 ||
        (d.bpsOut != 8 && d.bpsOut != 16))
        return false;
    if (mode != kEnhancerRgbe && mode != kEnhancerRgb16 && mode != kEnhancerRgb8)
        return false;
    const int64_t pixelSamples = static_cast<int64_t>(w) * d.spp;
    if (d.rowOut < pixelSamples || (mode != kEnhancerRgbe && d.rowIn < pixelSamples))
        return false;
    const bool slider = slider_mode(params);
    WorkPlan p;
    p.levels = level_count(w, h, slider, params->slot[kLightSmoothingWord]);
    const int64_t n = static_cast<int64_t>(w) * h;
    const int32_t further = slider ? p.levels + 3 : 4;
    const int64_t s1 = n + further_level_cells({w, h}, further, kGradientMinSide, nullptr);
    const int64_t s2 = n + further_level_cells({w, h}, p.levels, kSolverMinSide, nullptr);
    const int64_t pyramidBytes = 4 * std::max(s1, s2);
    p.pyramidCells = s2;
    p.inputBytes = mode == kEnhancerRgbe ? 4 * n : static_cast<int64_t>(h) * d.rowIn * (mode == kEnhancerRgb16 ? 2 : 1);
    p.outputBytes = static_cast<int64_t>(h) * d.rowOut * (d.bpsOut / 8);
    // Whole floats: the float area must be aligned for them.
    p.floatOffset = (std::max(p.inputBytes, pyramidBytes) + 3) / 4 * 4;
    p.total = p.floatOffset + std::max(p.outputBytes, pyramidBytes);
    *plan = p;
    return true;
}

// "name.hdr", "name.HDR" and longer extensions beginning with them.
bool radiance_name(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr || std::strlen(dot) < 4)
        return false;
    return std::strncmp(dot + 1, "hdr", 3) == 0 || std::strncmp(dot + 1, "HDR", 3) == 0;
}

// The reduced copy of the image and the levels between it and the full size.
struct ReducedPlan {
    int32_t count = 0;                       // levels 0 (full size) .. count - 1 (reduced)
    PlaneSize size[kMaxReducedLevels + 2] = {};
    bool usable = false;                     // every level halves, the copy is large enough
};

ReducedPlan reduced_plan(int32_t w, int32_t h)
{
    const bool landscape = w > h;
    const auto longMeasure = [landscape](PlaneSize s) { return landscape ? s.w : 3 * s.h / 4; };
    ReducedPlan rp;
    int32_t g = 0;
    PlaneSize s{w, h};
    const auto k = static_cast<int32_t>(std::log2((static_cast<double>(w) + static_cast<double>(h)) / 2.0));
    if (longMeasure(s) >= kReducedLongMeasure && k > 0) {
        for (int32_t i = 0; i < k; ++i) {
            if (s.w >= kReducedMinSide && s.h >= kReducedMinSide)
                s = halved(s);
            if (longMeasure(s) < kReducedLongMeasure)
                break;
            ++g;
        }
    }
    // Light mode: one level below the last whose long measure reaches 1025.
    rp.count = std::min(g + 2, kMaxReducedLevels);
    rp.size[0] = {w, h};
    rp.usable = true;
    for (int32_t i = 1; i < rp.count; ++i) {
        if (rp.size[i - 1].w < kReducedMinSide || rp.size[i - 1].h < kReducedMinSide)
            rp.usable = false;
        rp.size[i] = halved(rp.size[i - 1]);
    }
    const PlaneSize r = rp.size[rp.count - 1];
    if (r.w < kEnhancerMinSide || r.h < kEnhancerMinSide)
        rp.usable = false;
    return rp;
}

// Arguments of a multigrid solve over `levels` levels below (w, h).
struct MultigridSizes {
    PlaneSize coarsest;
    uint64_t length;
};

MultigridSizes multigrid_sizes(int32_t w, int32_t h, int32_t levels)
{
    MultigridSizes m{};
    const int64_t further = further_level_cells({w, h}, levels, kSolverMinSide, &m.coarsest);
    m.length = static_cast<uint64_t>(static_cast<int64_t>(w) * h + further);
    return m;
}

// Removes a temporary file this call made, on every way out.
class RemoveOnExit {
public:
    ~RemoveOnExit()
    {
        if (path_ != nullptr)
            ::unlink(path_);
    }
    void arm(const char* path) { path_ = path; }

private:
    const char* path_ = nullptr;
};

// The entry's arguments the reduced pass reads.
struct PassInput {
    int32_t mode;
    const MethodParams* params;
    const float* exponentTable;
    const float* linearTable;
    const ImageDesc& desc;
    const optimParam& opt;
    const unsigned char* source;
    int32_t wrap; // the full image's wrap mode
};

// Runs the chain on the reduced copy (made in work); true when its solution
// (exp u, wr x hr floats) is at the start of *buffer.
bool reduced_pass(const PassInput& in, unsigned char* work, const ReducedPlan& rp, Scratch<unsigned char>* buffer,
                  int32_t* failure)
{
    const int32_t mode = in.mode;
    const ImageDesc& desc = in.desc;
    const PlaneSize r = rp.size[rp.count - 1];
    ImageDesc rd{};
    rd.iMax = r.w;
    rd.jMax = r.h;
    rd.spp = desc.spp;
    rd.bpsIn = 8;
    rd.bpsOut = 8;
    rd.rowIn = r.w * desc.spp; // the stages read 8- and 16-bit rows with rowIn
    rd.rowOut = r.w * desc.spp;
    optimParam ro{};
    ro.nbProc = in.opt.nbProc;
    WorkPlan rplan;
    if (!plan_work(mode, in.params, rd, &rplan))
        return false;
    *buffer = large_byte_block(static_cast<size_t>(rplan.total), true);
    if (!*buffer) {
        *failure = -4;
        return false;
    }
    // RgbePlanarRows resample as such, whatever bpsIn the caller gives.
    const int32_t type = mode == kEnhancerRgbe ? kResampleRgbe : mode == kEnhancerRgb16 ? kResampleU16 : kResampleU8;
    const int32_t srcRow = mode != kEnhancerRgbe ? desc.rowIn : desc.spp * desc.iMax;
    if (resample_area(desc.iMax, desc.jMax, srcRow, r.w, r.h, rd.rowOut, desc.spp, type, in.source, work) <= 0)
        return false;
    HdrStats scratchStats{};
    auto* area = reinterpret_cast<float*>(buffer->get());
    if (attenuate_gradients_wrapped(mode, in.params, rplan.levels, &scratchStats, in.exponentTable, in.linearTable, rd,
                                    ro, nullptr, work, area, in.wrap) < 0)
        return false;
    const MultigridSizes m = multigrid_sizes(r.w, r.h, rplan.levels);
    return solve_poisson_multigrid_wrapped(m.coarsest.w, m.coarsest.h, m.length, rplan.floatOffset, rplan.levels,
                                           in.params, rd, ro, nullptr, nullptr, area, in.wrap) >= 0;
}

// Puts the reduced solution at the level count - 1 slot of a pyramid at the
// start of work and enlarges it level by level to full size, in the log
// domain. False when the pyramid would reach the float area.
bool seed_solution(const ReducedPlan& rp, const float* reduced, bool wrap, float* pyramid, int64_t floatOffset,
                   int32_t threads)
{
    int64_t start[kMaxReducedLevels + 2];
    start[0] = 0;
    for (int32_t k = 1; k < rp.count; ++k)
        start[k] = start[k - 1] + cells_of(rp.size[k - 1]);
    const int32_t last = rp.count - 1;
    if (4 * (start[last] + cells_of(rp.size[last])) > floatOffset)
        return false;
    std::memcpy(pyramid + start[last], reduced, static_cast<size_t>(cells_of(rp.size[last])) * sizeof(float));
    for (int32_t k = last; k > 0; --k) {
        const PlaneSize f = rp.size[k - 1];
        const PlaneSize c = rp.size[k];
        parallel_for_bands(engine_thread_count(threads, f.h, f.w), f.h, [&](int32_t first, int32_t end) {
            upsample_2x_rows(f.w, f.h, c.w, c.h, wrap ? 1 : 0, pyramid + start[k], pyramid + start[k - 1], first, end);
        });
    }
    const PlaneSize full = rp.size[0];
    const auto w = static_cast<size_t>(full.w);
    parallel_for_bands(engine_thread_count(threads, full.h, full.w), full.h, [&](int32_t first, int32_t end) {
        for (size_t i = static_cast<size_t>(first) * w; i < static_cast<size_t>(end) * w; ++i)
            pyramid[i] = std::log(pyramid[i]);
    });
    return true;
}

// The final pass draws every column (the column words do not narrow it).
bool every_column(const MethodParams* params, int32_t w)
{
    const float c56 = params->slot[kFirstColumnWord];
    const float c57 = params->slot[kEndColumnWord];
    return !((c56 > 0.0f && c56 < static_cast<float>(w - 1)) || (c57 > 0.0f && c57 < static_cast<float>(w)));
}

int32_t read_radiance(const ImageDesc& d, const char* path, unsigned char* into)
{
    const int r = zq_io_read_rgbe(d.iMax, d.jMax, path, into);
    return r < 0 ? r - 100 : 0;
}

} // namespace

Scratch<unsigned char> details_enhancer_work_block(int64_t bytes, int32_t threads)
{
    if (bytes < 1)
        return Scratch<unsigned char>();
    return large_byte_block(static_cast<size_t>(bytes), true, clamp_engine_threads(threads));
}

bool same_enhancer_solution_words(const MethodParams* a, const MethodParams* b)
{
    if (a == nullptr || b == nullptr)
        return false;
    for (int w = 0; w < kMethodParamSlots; ++w) {
        const bool finalPassOnly = w == kStrengthWord || w == kSaturationWord ||
                                   (w >= kBrightnessWord && w <= kSaturationShadowsWord) || (w >= 21 && w <= 49);
        if (finalPassOnly || w == kRunModeWord)
            continue;
        if (std::memcmp(&a->slot[w], &b->slot[w], sizeof(float)) != 0)
            return false;
    }
    return true;
}

int32_t details_enhancer_work_size(int32_t mode, const MethodParams* params, int64_t* offsets, int64_t* total,
                                   ImageDesc desc)
{
    WorkPlan plan;
    if (!plan_work(mode, params, desc, &plan))
        return -1;
    if (offsets != nullptr) {
        offsets[0] = plan.floatOffset;
        offsets[1] = plan.pyramidCells;
    }
    if (total != nullptr)
        *total = plan.total;
    return plan.levels;
}

int32_t details_enhancer(int32_t mode, const MethodParams* params, const uint8_t* regionMap, HdrStats* stats,
                         const float* exponentTable, const float* linearTable, ImageDesc desc, optimParam opt,
                         progress_callback progress, const unsigned char* input, unsigned char* work)
{
    if (input == nullptr) {
        if (opt.sourceFile == nullptr) {
            std::printf("Input buffer is null and optimParam.sourceFile null as well\n");
            return -10;
        }
        if (!radiance_name(opt.sourceFile)) {
            std::printf("optimParam.sourceFile is not a Radiance (.hdr) file\n");
            return -11;
        }
    }
    if ((mode != kEnhancerRgbe && mode != kEnhancerRgb16 && mode != kEnhancerRgb8) || desc.srcFormat != 0 ||
        (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;
    const bool outOfCore = opt.useTempFiles != 0;
    if (params == nullptr || stats == nullptr || (mode == kEnhancerRgbe && exponentTable == nullptr) ||
        (mode != kEnhancerRgbe && (linearTable == nullptr || input == nullptr)) || (outOfCore && input != nullptr))
        return -1;
    // A clip that is not a number reached the final pass's clip counts and
    // gave a black image; refused here. (The slider smoothing's iteration
    // count is held at the solver's cap whatever the word says.)
    if (check_finite_words(params->slot) != 1)
        return kSettingsNotRenderable;
    const bool slider = slider_mode(params);
    int32_t passMode = opt.passMode;
    if (slider || (passMode != 1 && passMode != 9))
        passMode = 0;
    WorkPlan plan;
    if (!plan_work(mode, params, desc, &plan))
        return -1;
    if (work == nullptr)
        return -400;

    const int32_t w = desc.iMax;
    const int32_t h = desc.jMax;
    const int64_t n = static_cast<int64_t>(w) * h;
    const float runMode = params->slot[kRunModeWord];
    bool reuse = runMode == kRunReuse;
    bool keep = runMode == kRunKeep;
    if (outOfCore) {
        reuse = keep = false;
        if (passMode == 1)
            passMode = 0;
    }
    // The kept solution goes to floatOffset after the output has moved to the
    // start of work: an output reaching past floatOffset would be overwritten.
    if (keep && plan.outputBytes > plan.floatOffset)
        return -1;
    const auto inputBytes = static_cast<size_t>(plan.inputBytes);
    const auto outputBytes = static_cast<size_t>(plan.outputBytes);
    const auto floatOffset = static_cast<size_t>(plan.floatOffset);
    float* area = reinterpret_cast<float*>(outOfCore ? work : work + floatOffset);
    const int32_t threads = clamp_engine_threads(opt.nbProc);
    // Decided once, on the photo the image shows: every stage, every level
    // and the reduced pass wrap alike.
    const int32_t wrap = enhancer_wrap_mode(params, desc, opt);

    // Partial re-render: keep the previous output for the columns not drawn.
    Scratch<unsigned char> previous;
    if (reuse) {
        if (!every_column(params, w)) {
            previous = scratch_alloc<unsigned char>(outputBytes);
            if (previous)
                std::memcpy(previous.get(), work, outputBytes);
        }
    }

    RemoveOnExit removeRows, removeSolverFile;
    if (!reuse) {
        const unsigned char* fileImage = nullptr;
        if (input == nullptr && passMode == 1) {
            if (plan.total < 2 * plan.inputBytes) {
                std::printf("work has %zu bytes allocated, which is less than twice the size of the input image %zu\n",
                            static_cast<size_t>(plan.total), inputBytes);
                return -12;
            }
            if (const int32_t e = read_radiance(desc, opt.sourceFile, work + inputBytes); e < 0)
                return e;
            fileImage = work + inputBytes;
        }
        const int32_t longMeasure = w > h ? w : 3 * h / 4;
        if (passMode == 1 && longMeasure <= kSinglePassLongMeasure)
            passMode = 0;

        ReducedPlan rp;
        Scratch<unsigned char> reduced;
        if (passMode == 1 || passMode == 9) {
            rp = reduced_plan(w, h);
            if (passMode == 9) {
                const int32_t sides[2] = {rp.size[rp.count - 1].w, rp.size[rp.count - 1].h};
                std::memcpy(work, sides, sizeof sides);
                return rp.count;
            }
            int32_t failure = 0;
            const unsigned char* source = input != nullptr ? input : fileImage;
            const PassInput in{mode, params, exponentTable, linearTable, desc, opt, source, wrap};
            if (!rp.usable || !reduced_pass(in, work, rp, &reduced, &failure)) {
                if (failure < 0)
                    return failure;
                // No starting solution: one full-size pass.
                passMode = 0;
                reduced.reset();
            }
        }

        // The source at the start of work (out of core it stays in its file).
        if (!outOfCore) {
            if (input != nullptr)
                copy_in_bands(threads, work, input, inputBytes);
            else if (fileImage != nullptr)
                copy_in_bands(threads, work, fileImage, inputBytes);
            else if (const int32_t e = read_radiance(desc, opt.sourceFile, work); e < 0)
                return e;
        }

        const int32_t targets = attenuate_gradients_wrapped(mode, params, plan.levels, stats, exponentTable,
                                                            linearTable, desc, opt, progress,
                                                            outOfCore ? nullptr : work, area, wrap);
        if (targets < 0)
            return targets;
        if (outOfCore)
            removeRows.arm(opt.tempPath0);
        report_progress(progress, 0.4f);

        optimParam so = opt;
        so.passMode = passMode;
        int32_t e;
        if (!slider) {
            std::FILE* rhsFile = nullptr;
            if (outOfCore) {
                PoissonScratchFile f;
                if (!f.create(opt.tempPath1)) {
                    std::printf("can not open temporary file iofpTempPath1\n");
                    return -150;
                }
                removeSolverFile.arm(opt.tempPath1);
                if (std::fwrite(area, sizeof(float), static_cast<size_t>(n), f.file()) != static_cast<size_t>(n) ||
                    std::fflush(f.file()) != 0) {
                    std::printf("could not write to temporary file iofpTempPath1\n");
                    return -151;
                }
                rhsFile = f.release();
            }
            int32_t levels = plan.levels;
            float* base = area;
            if (passMode == 1) {
                levels = std::min(plan.levels, rp.count + 1);
                base = reinterpret_cast<float*>(work);
                if (!seed_solution(rp, reinterpret_cast<const float*>(reduced.get()), wraps_columns(wrap), base,
                                   plan.floatOffset, threads)) {
                    so.passMode = 0;
                    levels = plan.levels;
                    base = area;
                }
                reduced.reset();
            }
            const MultigridSizes m = multigrid_sizes(w, h, levels);
            e = solve_poisson_multigrid_wrapped(m.coarsest.w, m.coarsest.h, m.length, plan.floatOffset, levels, params,
                                                desc, so, rhsFile, progress, base, wrap);
        } else {
            // In memory the source's copy at the start of work is not read
            // again (the final pass reads the input anew): the solver may
            // keep its residual there.
            float* spare = outOfCore ? nullptr : reinterpret_cast<float*>(work);
            e = solve_poisson_cg_wrapped(targets, params, progress, area, desc, so, spare,
                                         outOfCore ? 0 : inputBytes / 4, wrap);
            // Out of core the solver leaves its result file at tempPath1
            // (from three levels on; fewer are solved in memory).
            if (outOfCore && e >= 0 && targets >= 3)
                removeSolverFile.arm(opt.tempPath1);
        }
        if (e < 0)
            return e;
        report_progress(progress, 0.8f);
    }

    int32_t result;
    if (outOfCore) {
        // The solution moves 2 n bytes up, so that the output rows written
        // from the start never reach solution rows still to be read.
        const size_t at = (2 * static_cast<size_t>(n) + 3) / 4 * 4;
        auto* solution = reinterpret_cast<float*>(work + at);
        std::memmove(solution, work, static_cast<size_t>(n) * sizeof(float));
        result = calc_tm3(mode, params, regionMap, stats, exponentTable, linearTable, desc, opt, progress, 0, nullptr,
                          nullptr, solution, work);
    } else {
        // With the caller's input at hand and an output whose every byte the
        // final pass writes (three samples a pixel, no row padding, every
        // column), the pass reads the input where it is and writes the
        // output at the start of work, where it is handed back: the source
        // copied into work and the output moved down after the pass (a
        // 144 MB move on one thread at 24 MP, 16 bits) are not needed.
        const bool direct = input != nullptr && !previous && desc.spp == 3 &&
                            static_cast<int64_t>(desc.rowOut) == 3 * static_cast<int64_t>(w) &&
                            every_column(params, w);
        if (!direct) {
            if (input != nullptr)
                copy_in_bands(threads, work, input, inputBytes);
            else if (const int32_t e = read_radiance(desc, opt.sourceFile, work); e < 0)
                return e;
        }
        Scratch<float> solution = solver_vector(static_cast<size_t>(n), false);
        if (!solution)
            return -304;
        Scratch<float> kept;
        if (keep) {
            kept = solver_vector(static_cast<size_t>(n), true);
            if (!kept)
                return -305;
        }
        copy_in_bands(threads, solution.get(), area, static_cast<size_t>(n) * sizeof(float));
        if (previous)
            copy_in_bands(threads, work + floatOffset, previous.get(), outputBytes);
        const unsigned char* source = direct ? input : work;
        unsigned char* output = direct ? work : work + floatOffset;
        result = calc_tm3(mode, params, regionMap, stats, exponentTable, linearTable, desc, opt, progress,
                          keep ? 1 : 0, kept.get(), source, solution.get(), output);
        if (result >= 0) {
            // Beyond the output, work holds the source's copy as on the
            // other road.
            if (direct && outputBytes < inputBytes)
                copy_in_bands(threads, work + outputBytes, input + outputBytes, inputBytes - outputBytes);
            if (!direct && outputBytes <= floatOffset)
                copy_in_bands(threads, work, work + floatOffset, outputBytes);
            else if (!direct)
                std::memmove(work, work + floatOffset, outputBytes);
            if (keep)
                copy_in_bands(threads, work + floatOffset, kept.get(), static_cast<size_t>(n) * sizeof(float));
        }
    }
    report_progress(progress, 1.0f);
    return result;
}

} // namespace tv

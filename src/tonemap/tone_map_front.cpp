#include "tonemap/tone_map_front.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "tonemap/method_engines.h"
#include "tonemap/tone_zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace tv {

namespace {

using namespace method_words;

constexpr const char* kToneMappingText = "Tone mapping...";
constexpr const char* kToneMappingDescription =
    "Tone Mapping compresses the tonal range of the image.  This has the effect of revealing highlight and shadow "
    "details, and is necessary to view the full tonal range captured by bracketed photos on the low dynamic range "
    "of monitors and prints.";

// The Details Enhancer's two-pass mode pays off above this long side.
constexpr int32_t kTwoPassLongSide = 2000;

uint64_t u(int32_t v)
{
    return static_cast<uint64_t>(std::max(v, 0));
}

// A full-size result (144 MB for 24 MP at 16 bits) is first touched as it is
// made, and on 4 kB pages that first touch is most of its cost: 1.0-2.0 s
// for 144 MB on the loaded test machine, against 30-870 ms on 2 MB pages
// (each 2 MB page faults once). Previews are small and stay on plain pages.

// A copy of the first `bytes` bytes of a (preview's) block, or nothing when
// memory runs out.
std::optional<ByteVector> copy_out(const unsigned char* block, uint64_t bytes)
{
    try {
        return ByteVector(block, block + bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// `bytes` zero bytes for an engine to write its image into, or nothing when
// memory runs out.
std::optional<ByteVector> zeroed_out(uint64_t bytes, bool fullSize)
{
    try {
        return fullSize ? huge_zeroed_bytes(bytes, engine_processor_count()) : ByteVector(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// ---- Contrast Optimizer work data: what it was built from ------------------
//
// The engine trusts work data on its length alone, and the Step 2 window
// keeps it across previews of what may be another image of the same size.
// The normalised luminance fills the first w x h floats of the work data's
// 4 x pyramid_buffer_size (about 6 w h) bytes; the engine leaves the rest
// as scratch once it returns, so the last bytes carry a mark of the source
// and size the luminance belongs to.

constexpr uint64_t kWorkMarkMagic = 0x4b524f574f435654ull; // "TVCOWORK"

struct WorkMark {
    uint64_t magic = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    int32_t reserved = 0;
    uint64_t source = 0;
    bool operator==(const WorkMark&) const = default;
};

// A 64-bit fingerprint of the bytes: any change of a byte changes it but for
// a chance of 2^-64. One multiply and shift a word: about 2 ms for a 2
// megapixel preview.
uint64_t fingerprint(std::span<const uint8_t> bytes)
{
    constexpr uint64_t kMul = 0xff51afd7ed558ccdull;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes.size();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 32;
    }
    for (; i < bytes.size(); ++i) {
        h = (h ^ bytes[i]) * kMul;
        h ^= h >> 32;
    }
    return h;
}

// Where the mark goes, or nothing when the work data has no room behind
// the luminance (images of fewer than 16 pixels: never reused).
std::optional<size_t> mark_offset(size_t workBytes, uint64_t wh)
{
    if (workBytes < sizeof(WorkMark) || workBytes - sizeof(WorkMark) < wh * sizeof(float))
        return std::nullopt;
    return workBytes - sizeof(WorkMark);
}

bool marked(const ByteVector& work, uint64_t wh, const WorkMark& mark)
{
    const auto at = mark_offset(work.size(), wh);
    if (!at)
        return false;
    WorkMark found;
    std::memcpy(&found, work.data() + *at, sizeof found);
    return found == mark;
}

void set_mark(ByteVector& work, uint64_t wh, const WorkMark& mark)
{
    if (const auto at = mark_offset(work.size(), wh))
        std::memcpy(work.data() + *at, &mark, sizeof mark);
}

} // namespace

ToneMapPreviewKeep::ToneMapPreviewKeep() = default;
ToneMapPreviewKeep::~ToneMapPreviewKeep() = default;
ToneMapPreviewKeep::ToneMapPreviewKeep(ToneMapPreviewKeep&&) noexcept = default;
ToneMapPreviewKeep& ToneMapPreviewKeep::operator=(ToneMapPreviewKeep&&) noexcept = default;

struct ToneMap::Render {
    MethodParams settings{};
    ImageDesc desc{};
    optimParam options{};

    // The engine call of these records as they stand.
    ToneCall call(const MethodEngines& engines, progress_callback progress)
    {
        return ToneCall{engines, &settings, nullptr, desc, options, progress};
    }
};

ToneMap::ToneMap() : ToneMap(default_method_engines()) {}

std::nullopt_t ToneMap::fail(int32_t code)
{
    lastResult_ = code;
    return std::nullopt;
}

std::optional<ByteVector> ToneMap::finish(std::optional<ByteVector> image)
{
    lastResult_ = image ? 1 : -4;
    return image;
}

ToneMap::ToneMap(const MethodEngines& engines) : engines_(&engines), nbProc_(engine_processor_count()) {}

void ToneMap::setImageDimsFrom(const ImageDims& dims)
{
    iMax_ = dims.width;
    jMax_ = dims.height;
    spp_ = dims.samplesPerPixel;
    bpsIn_ = dims.bitsIn;
    bpsOut_ = dims.bitsOut;
    rowOut_ = dims.rowLength;
}

void ToneMap::setDocType(int32_t docType)
{
    docType_ = docType;
}

void ToneMap::setTMParam1(std::optional<MethodParams> params)
{
    tmParam1_ = params;
}

void ToneMap::setTMParam2(std::optional<MethodParams> params)
{
    tmParam2_ = params;
}

void ToneMap::setTMParam3(std::optional<MethodParams> params)
{
    tmParam3_ = params;
}

void ToneMap::setTMParam4(std::optional<MethodParams> params)
{
    tmParam4_ = params;
}

void ToneMap::setParamToDefault()
{
    tmParam2_ = MethodParams{};
    MethodParams p;
    default_method_params(method_code(Method::DetailsEnhancer), &p);
    tmParam1_ = p;
    default_method_params(method_code(Method::ContrastOptimizer), &p);
    tmParam3_ = p;
}

void ToneMap::setTm3WorkPreview(ByteVector workData)
{
    tm3WorkPreview_ = std::move(workData);
    builtWork_ = nullptr;
}

void ToneMap::setTm3DR(float dynamicRange)
{
    tm3DR_ = dynamicRange;
}

void ToneMap::tone_map_progress(int* /*cancel*/, float fraction)
{
    // Fractions summed in steps may pass 1 by a rounding (1.0000001 from the
    // Contrast Optimizer's tenths): the window shows at most 100 %.
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, nullptr,
                                             {{kProgressText, localized_string(kToneMappingText)},
                                              {kProgressDescription, localized_string(kToneMappingDescription)},
                                              {kProgressStatus, static_cast<double>(fraction * 100.0f)}});
}

int32_t ToneMap::rowLen() const
{
    return static_cast<int32_t>(std::max<int64_t>(rowOut_, int64_t{iMax_} * spp_));
}

int32_t ToneMap::sourceDepth() const
{
    return docType_ == 0 ? 32 : (docType_ == 1 ? 16 : 8);
}

ToneMap::Render ToneMap::begin(const std::optional<MethodParams>& params, int32_t bpsIn, int32_t rowIn,
                               int32_t rowOut) const
{
    Render r;
    if (params)
        r.settings = *params;
    // runMode is the front's to set: a block read back from the user's
    // settings may carry any value in it, and a stored 1 made a plain
    // Details Enhancer render "reuse" a solution never computed (a flat
    // image reported as a success, and a preview from kept stages that
    // differed from it). A word that is not a number stays, to be refused
    // with the rest of the block.
    if (std::isfinite(r.settings.slot[kRunModeWord]))
        r.settings.slot[kRunModeWord] = kRunFull;
    init_optim_param(&r.options);
    r.options.nbProc = nbProc_;
    r.options.photo = photo_;
    init_image_desc(&r.desc);
    r.desc.iMax = iMax_;
    r.desc.jMax = jMax_;
    r.desc.spp = spp_;
    r.desc.bpsOut = bpsOut_;
    r.desc.bpsIn = bpsIn;
    r.desc.rowIn = rowIn;
    r.desc.rowOut = rowOut;
    return r;
}

namespace {

// Geometry every render needs before it can size anything.
bool geometry_set(int32_t w, int32_t h, int32_t spp)
{
    return w >= 1 && h >= 1 && spp >= 1;
}

// Bytes of a source of `depth` with rows of rowLength samples.
uint64_t source_bytes(int32_t depth, int32_t w, int32_t h, int32_t rowLength)
{
    return depth == 32 ? 4 * u(w) * u(h) : u(h) * u(rowLength) * u(depth / 8);
}

} // namespace

std::optional<ByteVector> ToneMap::enhancerToneMap(bool fullSize, std::span<const uint8_t> sourceHdrData,
                                                   ToneMapPreviewKeep* keep)
{
    if (sourceHdrData.empty() || !geometry_set(iMax_, jMax_, spp_))
        return fail(-1);
    const int32_t row = rowLen();
    const int32_t depth = sourceDepth();
    const uint64_t sourceNeed = source_bytes(depth, iMax_, jMax_, row);
    if (sourceHdrData.size() < sourceNeed)
        return fail(-1);
    Render r = begin(tmParam1_, depth, row, row);
    if (check_render_settings(method_code(Method::DetailsEnhancer), &r.settings) != 1)
        return fail(kSettingsNotRenderable);

    SourceTables tables;
    if (tables.build(depth, BlackSample::FirstStep) < 0)
        return fail(-4);
    r.options.passMode = fullSize && std::max(iMax_, jMax_) > kTwoPassLongSide ? 1 : 0;
    const ToneCall call = r.call(*engines_, fullSize ? &tone_map_progress : nullptr);
    EnhancerWork plan;
    if (const int32_t sized = enhancer_work(call, &plan); sized < 0)
        return fail(sized);
    const int64_t total = plan.bytes;
    HdrStats stats{};

    if (fullSize) {
        // The work block is the result: the output is at its start, and the
        // pages past it go back to the system. A copy of the output would
        // first touch 144 MB more at 24 MP, 16 bits (0.45 s of processor
        // time on the shared test machine).
        std::optional<ByteVector> work;
        try {
            work = huge_zeroed_bytes(static_cast<size_t>(total), nbProc_);
        } catch (const std::bad_alloc&) {
            return fail(-4);
        }
        const int32_t result = run_details_enhancer(call, tables, &stats, sourceHdrData.data(), work->data());
        if (result <= 0)
            return fail(result);
        shorten_giving_back(*work, u(jMax_) * u(row) * u(bpsOut_ / 8));
        return finish(std::move(work));
    }
    if (keep == nullptr) {
        Scratch<unsigned char> work = details_enhancer_work_block(total, nbProc_);
        if (!work)
            return fail(-4);
        const int32_t result = run_details_enhancer(call, tables, &stats, sourceHdrData.data(), work.get());
        if (result <= 0)
            return fail(result);
        return finish(copy_out(work.get(), u(jMax_) * u(row) * u(bpsOut_ / 8)));
    }

    // The preview: the work block stays with the keep (its first allocation
    // zero-fills it; the engine writes every byte it reads, so a block that
    // held an earlier render gives the same image), and the normalised
    // solution with it while only the final pass's words change.
    ToneMapPreviewKeep::Enhancer& k = keep->enhancer;
    const uint64_t n = u(iMax_) * u(jMax_);
    const PreviewSourceMark mark{iMax_, jMax_, depth, fingerprint(sourceHdrData.first(sourceNeed)),
                                 photo_.width, photo_.height};
    const bool reuse = k.valid && k.mark == mark && k.workBytes == total && k.solution.size() == n &&
                       same_enhancer_solution_words(&k.words, &r.settings);
    if (k.workBytes != total || !k.work) {
        k.valid = false;
        k.work.reset();
        k.workBytes = 0;
        if (!(k.work = details_enhancer_work_block(total, nbProc_)))
            return fail(-4);
        k.workBytes = total;
    }
    unsigned char* work = k.work.get();
    auto* solutionSlot = reinterpret_cast<float*>(work + plan.solutionOffset);
    if (reuse) {
        stats = k.stats;
        std::memcpy(solutionSlot, k.solution.data(), n * sizeof(float));
        r.settings.slot[kRunModeWord] = kRunReuse;
    } else {
        k.valid = false;
        r.settings.slot[kRunModeWord] = kRunKeep;
    }
    const int32_t result = run_details_enhancer(call, tables, &stats, sourceHdrData.data(), work);
    if (result <= 0) {
        k.valid = false;
        return fail(result);
    }
    if (!reuse) {
        try {
            k.solution.assign(solutionSlot, solutionSlot + n);
        } catch (const std::bad_alloc&) {
            k.solution.clear();
        }
        k.stats = stats;
        k.words = r.settings;
        k.mark = mark;
        k.valid = k.solution.size() == n;
    }
    return finish(copy_out(work, u(jMax_) * u(row) * u(bpsOut_ / 8)));
}

std::optional<ByteVector> ToneMap::compressorToneMap(bool fullSize, std::span<const uint8_t> sourceHdrData,
                                                     ToneMapPreviewKeep* keep)
{
    const uint64_t sourceNeed = source_bytes(32, iMax_, jMax_, 0);
    if (sourceHdrData.empty() || !geometry_set(iMax_, jMax_, spp_) || sourceHdrData.size() < sourceNeed)
        return fail(-1);
    const int32_t row = rowLen();
    // bpsIn and rowIn stay at their defaults: the Tone Compressor reads
    // RgbePlanarRows whatever they say.
    Render r = begin(tmParam2_, 8, 0, row);
    if (check_render_settings(method_code(Method::ToneCompressor), &r.settings) != 1)
        return fail(kSettingsNotRenderable);
    HdrStats stats{};
    SourceTables tables;
    tables.build(32, BlackSample::FirstStep); // RgbePlanarRows: no table to allocate
    const ToneCall call = r.call(*engines_, nullptr);
    // The statistics depend on the source alone: a preview keeps them.
    ToneMapPreviewKeep::Compressor* k = fullSize || keep == nullptr ? nullptr : &keep->compressor;
    PreviewSourceMark mark;
    if (k != nullptr)
        mark = {iMax_, jMax_, 32, fingerprint(sourceHdrData.first(sourceNeed))};
    if (k != nullptr && k->valid && k->mark == mark) {
        stats = k->stats;
    } else {
        measure_compressor_stats(call, tables, sourceHdrData.data(), &stats);
        if (k != nullptr) {
            k->stats = stats;
            k->mark = mark;
            k->valid = true;
        }
    }
    std::optional<ByteVector> out = zeroed_out(u(jMax_) * u(row) * u(bpsOut_ / 8), fullSize);
    if (!out)
        return fail(-4);
    const int32_t result = run_tone_compressor(call, tables, &stats, sourceHdrData.data(), out->data());
    if (result <= 0)
        return fail(result);
    return finish(std::move(out));
}

std::optional<ByteVector> ToneMap::zuzuzeveTonemapped(bool fullSize, std::span<const uint8_t> sourceHdrData,
                                                      ToneMapPreviewKeep* keep)
{
    if (sourceHdrData.empty() || !geometry_set(iMax_, jMax_, spp_))
        return fail(-1);
    const int32_t depth = sourceDepth();
    const int32_t row = iMax_ * spp_;
    const uint64_t sourceNeed = source_bytes(depth, iMax_, jMax_, row);
    if (sourceHdrData.size() < sourceNeed)
        return fail(-1);
    Render r = begin(tmParam4_, depth, row, row);
    if (check_render_settings(method_code(Method::DazaZuzuzeve), &r.settings) != 1)
        return fail(kSettingsNotRenderable);
    r.options.passMode = 0;
    std::optional<ByteVector> out = zeroed_out(u(jMax_) * u(row) * u(bpsOut_ / 8), fullSize);
    if (!out)
        return fail(-4);
    // A preview keeps the real renderer's session (a stand-in engine of the
    // tests renders as it is).
    ZuzuzeveSession* session = nullptr;
    bool sameInput = false;
    if (!fullSize && keep != nullptr && engines_->toneZuzuzeve == &tone_zuzuzeve) {
        ToneMapPreviewKeep::Zuzuzeve& k = keep->zuzuzeve;
        const PreviewSourceMark mark{iMax_, jMax_, depth, fingerprint(sourceHdrData.first(sourceNeed))};
        sameInput = k.session != nullptr && k.mark == mark;
        if (k.session == nullptr) {
            try {
                k.session = std::make_unique<ZuzuzeveSession>();
            } catch (const std::bad_alloc&) {
                return fail(-4);
            }
        }
        k.mark = mark;
        session = k.session.get();
    }
    const int32_t result =
        run_zuzuzeve(r.call(*engines_, nullptr), session, sameInput, nullptr, sourceHdrData.data(), out->data());
    if (result <= 0)
        return fail(result);
    return finish(std::move(out));
}

std::optional<ByteVector> ToneMap::optimizerToneMap(bool fullSize, bool sameCoreTm3,
                                                    std::span<const uint8_t> sourceHdrData, ByteVector* workData,
                                                    ToneMapPreviewKeep* keep)
{
    if (sourceHdrData.empty() || !geometry_set(iMax_, jMax_, spp_))
        return fail(-1);
    const int32_t row = rowLen();
    const int32_t depth = sourceDepth();
    const uint64_t sourceNeed = source_bytes(depth, iMax_, jMax_, row);
    if (sourceHdrData.size() < sourceNeed)
        return fail(-1);
    Render r = begin(tmParam3_, depth, row, row);
    if (check_render_settings(method_code(Method::ContrastOptimizer), &r.settings) != 1)
        return fail(kSettingsNotRenderable);
    float* words = r.settings.slot;

    // The image is written in rows of rowLen; the block holds the image
    // alone, since no work area is lent behind it.
    const uint64_t wh = u(iMax_) * u(jMax_);
    const uint64_t outBytes = u(jMax_) * u(row) * u(bpsOut_ / 8);
    // A preview keeps its block: the engine writes every byte of the image
    // it returns (its work lives in the work data and scratch of its own),
    // so the block needs clearing only once, and a render saves its
    // allocation and first touches.
    Scratch<unsigned char> ownBlock;
    ByteVector fullBlock;
    unsigned char* block = nullptr;
    if (fullSize) {
        // The block is the result, the image alone: a copy of it (144 MB at
        // 24 MP, 16 bits) was first touched and held beside the engine's
        // scratch as the render ended. No work area is lent behind it: this
        // zero fill touched a lent area whole, scratch pyramid and all (a
        // run writes about a quarter of that pyramid), where the engine's
        // own scratch is touched only as far as a run writes it; with the
        // lent area the 24 MP job's tone mapping peaked 118 MiB higher.
        try {
            fullBlock = huge_zeroed_bytes(static_cast<size_t>(outBytes), nbProc_);
        } catch (const std::bad_alloc&) {
            return fail(-4);
        }
        block = fullBlock.data();
    } else if (keep != nullptr) {
        ToneMapPreviewKeep::Optimizer& k = keep->optimizer;
        if (k.bytes != outBytes || !k.block) {
            k.block.reset();
            k.bytes = 0;
            if (!(k.block = scratch_alloc_zeroed<unsigned char>(outBytes)))
                return fail(-4);
            k.bytes = outBytes;
        }
        block = k.block.get();
    } else {
        if (!(ownBlock = scratch_alloc_zeroed<unsigned char>(outBytes)))
            return fail(-4);
        block = ownBlock.get();
    }

    const uint64_t pyramidBytes = 4 * pyramid_buffer_size(iMax_, jMax_);
    const bool kept = !fullSize && workData != nullptr && workData->size() == pyramidBytes;
    WorkMark mark;
    bool reuse = sameCoreTm3;
    if (kept) {
        mark = {kWorkMarkMagic, iMax_, jMax_, depth, 0, fingerprint(sourceHdrData.first(sourceNeed))};
        reuse = reuse && marked(*workData, wh, mark);
    }
    const bool building = !reuse && kept;
    float* keptWork = kept ? reinterpret_cast<float*>(workData->data()) : nullptr;

    int32_t result;
    if (fullSize) {
        result = run_contrast_optimizer(r.call(*engines_, &tone_map_progress), sameCoreTm3, nullptr,
                                        sourceHdrData.data(), 0, block);
        // The engine's scratch, kept for a later render, is let go: beside
        // the result it raised what the process held through the 8-bit copy
        // and the save that follow a full-size render.
        release_large_blocks();
        // The engine's colour stage reports whole tenths of its rows and
        // stops short of 1 when they do not divide (9 reports for 1049
        // rows), or by a float's rounding: the render ends at 100 %.
        if (result > 0)
            report_progress(&tone_map_progress, 1.0f);
    } else {
        bool reuseArg = false;
        if (building) {
            words[kRunModeWord] = kRunKeep;
        } else if (reuse) {
            if (tm3DR_ > 0.0f)
                words[kWhiteLevelWord] = tm3DR_;
            reuseArg = true;
        }
        result = run_contrast_optimizer(r.call(*engines_, nullptr), reuseArg, keptWork, sourceHdrData.data(), 0,
                                        block);
    }

    if (building) {
        // A failed build leaves scratch in the work data: unmarked, it is
        // never reused.
        set_mark(*workData, wh, result > 0 ? mark : WorkMark{});
        builtWork_ = workData;
        tm3DR_ = words[kWhiteLevelWord];
    } else if (!reuse) {
        tm3DR_ = words[kWhiteLevelWord];
    }
    if (result <= 0)
        return fail(result);
    if (fullSize)
        return finish(std::move(fullBlock));
    return finish(copy_out(block, outBytes));
}

} // namespace tv

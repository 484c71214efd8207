#include "merge/merge_to_hdr.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/imageio.h"
#include "merge/exposure_merge.h"
#include "merge/ghost_fill.h"
#include "merge/ghost_mask.h"
#include "merge/hdr_aberration_noise_pass.h"
#include "merge/pyramid_blend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace tv {

namespace {

// The exposure argument of the merge routines that takes the exposures as
// they are.
constexpr float kExposuresAsGiven = -1.0f;
// merge_exposures_rgbe: with its grey post-pass, over the 2.2 gamma curve.
constexpr int32_t kWithGreyPostPass = 0;
constexpr int32_t kCurveOfGamma22 = 0;
// Interleaved samples in R, G, B order; rows packed; no wrap at the sides.
constexpr int32_t kRgbOrder = 0;
constexpr int32_t kPackedRows = 0;
constexpr int32_t kNoWrap = 0;
// merge_pyramid_blend over the deghosting stack: RgbePlanarRows in and out
// (32 bits), 16-bit weights, and the accumulator depth that selects this
// path; the blend's 60-float parameter block.
constexpr int32_t kRgbeBits = 32;
constexpr int32_t kBlendWeightBits = 16;
constexpr int32_t kHdrAccumulator = 32;
constexpr size_t kBlendParams = 60;

const char* const kGhostsDescription =
    "'Ghosts' are artifacts that appear when merging bracketed photos of a dynamic scene. For example, people "
    "walking will appear multiple times in the merged image, faded and in different positions. Tonalvista "
    "detects ghosts and removes them when merging to HDR.";

// Fills the "%d" of a localised text. Done by hand: a translated text is not
// a trusted printf format.
std::string format_code(std::string format, int32_t code)
{
    const size_t at = format.find("%d");
    if (at != std::string::npos)
        format.replace(at, 2, std::to_string(code));
    return format;
}

bool bit_set(const uint8_t* bits, uint64_t index)
{
    return ((bits[index >> 3] >> (7 - (index & 7))) & 1) != 0;
}

void set_bit(uint8_t* bits, uint64_t index)
{
    bits[index >> 3] = static_cast<uint8_t>(bits[index >> 3] | (0x80u >> (index & 7)));
}

void post_progress(const void* object, const std::string& text, const std::string& description, double status)
{
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, object,
                                             {{kProgressText, text},
                                              {kProgressDescription, description},
                                              {kProgressStatus, status}});
}

} // namespace

MergeToHDR::MergeToHDR() = default;

void MergeToHDR::setImageDims(const ImageDims& dims)
{
    iMax_ = dims.width;
    jMax_ = dims.height;
    spp_ = dims.samplesPerPixel;
    bps_ = dims.bitsIn;
}

void MergeToHDR::setImageCount(int32_t count) { kMax_ = count; }
void MergeToHDR::setProfileData(ByteVector profile) { profileData_ = std::move(profile); }
void MergeToHDR::setCamCurve(std::vector<float> curve) { camCurve_ = std::move(curve); }
void MergeToHDR::setDeltaT(std::vector<float> exposures) { deltaT_ = std::move(exposures); }
void MergeToHDR::setTrc(float trc) { trc_ = trc; }
void MergeToHDR::setIndexBasePhoto(int32_t index) { indexBasePhoto_ = index; }
void MergeToHDR::setGhostedMasks(std::vector<ByteVector> masks) { ghostedMasks_ = std::move(masks); }
void MergeToHDR::setPhotoAssignedGhostedRects(std::vector<int32_t> photoIndices)
{
    photoAssignedGhostedRects_ = std::move(photoIndices);
}
void MergeToHDR::setFinalGhostingMaskInfo(std::optional<GhostingMaskInfo> info)
{
    finalGhostingMaskInfo_ = std::move(info);
}

std::vector<float> MergeToHDR::makeCurve(float gamma, int32_t batch)
{
    if (batch != 0 && gamma == 1.0f)
        linear_ = 1;
    const int32_t n = bps_ == 16 ? 65536 : 256;
    std::vector<float> curve(static_cast<size_t>(n));
    const float step = 1.0f / static_cast<float>(n);
    for (int32_t i = 1; i < n; ++i) {
        const float x = static_cast<float>(i) * step;
        curve[static_cast<size_t>(i)] =
            static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(gamma)));
    }
    curve[0] = curve[1];
    return curve;
}

void MergeToHDR::post_merge_progress(int*, float fraction)
{
    post_progress(nullptr, localized_string("Merging to HDR..."), "none",
                  static_cast<double>(fraction * 100.0f));
}

int64_t MergeToHDR::pyramidPixelCount(int32_t width, int32_t height)
{
    if (width < 1 || height < 1)
        return 0;
    return std::max<int64_t>(int64_t{width} * height, pyramid_element_count(width, height));
}

std::optional<ByteVector> MergeToHDR::failWithAlert(int32_t code, bool deghosting)
{
    Alert alert;
    alert.title = localized_string("Error");
    alert.buttons = {localized_string("OK")};
    if (code == -4 && deghosting)
        alert.message = localized_string("Insufficient memory to merge to HDR with deghosting. \r\n\r\n");
    else if (deghosting)
        alert.message = format_code(localized_string("Error when merging to HDR with deghosting - error code is: %d"),
                                    code);
    else
        alert.message = format_code(localized_string("Error when merging to HDR - error code is: %d"), code);
    show_alert(alert);
    return std::nullopt;
}

// One merge's working state, passed from step to step.
struct MergeToHDR::Run {
    int32_t quiet = 0;
    const ByteVector* sourceImages = nullptr;
    uint64_t plane = 0;               // pixels of one photo
    float exposureMode = 0.0f;        // the routines' exposure argument
    std::vector<float> exposures;     // one a photo, written back when estimated
    std::vector<int32_t> indexFixedExpo; // photo filling each mask plane, -1 after the last
    int32_t planes = 0;               // mask planes P
    Scratch<uint8_t> mask;            // P planes of 1 bit a pixel
    Scratch<unsigned char> stack;     // P photos at 8 bits, then the plain merge (RgbePlanarRows)
    uint64_t slotBytes = 0;           // bytes of the P photos
    std::vector<float> slotExposures; // exposure of each photo slot
    std::vector<ClippedFill> fills;   // per slot: its clipped and black pixels from other photos
    progress_callback progress = nullptr;
    float stats[3] = {0.0f, 0.0f, 0.0f};
};

bool MergeToHDR::checkMergeInputs(const ByteVector& sourceImages, int32_t exif) const
{
    // Inputs the routines below would otherwise read past or misread.
    if (iMax_ < 1 || jMax_ < 1 || spp_ < 3 || spp_ > 64 || (bps_ != 8 && bps_ != 16) || kMax_ < 1)
        return false;
    const auto plane = checked_size_product({iMax_, jMax_});
    const auto stackBytes = checked_size_product({kMax_, iMax_, jMax_, spp_, bps_ / 8});
    if (!plane || !stackBytes || *plane > static_cast<size_t>(INT32_MAX) - 8 || sourceImages.size() != *stackBytes)
        return false;
    return exif <= 0 || deltaT_.size() == static_cast<size_t>(kMax_);
}

void MergeToHDR::takeExposures(Run& run, int32_t exif, float ev) const
{
    // Metadata exposures are used as they are (the routines' -1); otherwise
    // ev tells the routines how to estimate them from the photos.
    run.indexFixedExpo.assign(static_cast<size_t>(kMax_), -1);
    run.exposures.assign(static_cast<size_t>(kMax_), 0.0f);
    if (exif > 0)
        run.exposures = deltaT_;
    run.exposureMode = exif > 0 ? kExposuresAsGiven : ev;
}

std::optional<ByteVector> MergeToHDR::mergePlain(Run& run)
{
    // The 96 MB result of a 24 MP merge on huge pages: on 4 kB pages its
    // zero fill took 0.35-0.5 s of page faults on one thread (measured).
    std::optional<ByteVector> result;
    try {
        result.emplace(huge_zeroed_bytes(run.plane * 4, engine_processor_count()));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    Scratch<float> curve = scratch_alloc_zeroed<float>(size_t{1} << bps_);
    if (!curve)
        return std::nullopt;
    const int32_t r = merge_exposures_rgbe(run.progress, kWithGreyPostPass, kMax_, iMax_, jMax_, spp_,
                                           run.exposureMode, bps_, kCurveOfGamma22, curve.get(), run.exposures.data(),
                                           run.sourceImages->data(), run.stats, result->data());
    if (r < 0)
        return std::nullopt;
    keepStats(run.stats);
    return result;
}

bool MergeToHDR::makeGhostMask(Run& run, bool automatic, int32_t strength, float* params)
{
    const uint64_t plane = run.plane;
    if (automatic) {
        if (run.quiet == 0)
            post_progress(nullptr, localized_string("Detecting ghosts..."), localized_string(kGhostsDescription), -1.0);
        run.mask = scratch_alloc_zeroed<uint8_t>(plane / 8 + 1);
        if (!run.mask)
            return false;
        params[0] = static_cast<float>(strength);
        // A failure leaves the mask empty: the merge then simply finds no ghosts.
        ghost_mask_auto(params, kMax_, iMax_, jMax_, spp_, bps_, run.exposureMode, kRgbOrder, run.exposures.data(),
                        run.sourceImages->data(), run.mask.get());
        int32_t base = indexBasePhoto_;
        if (base < 0 || base >= kMax_) {
            // A stored index that names no photo is treated as unset: the
            // photo of median exposure fills the ghosts.
            std::vector<int32_t> order(static_cast<size_t>(kMax_));
            sort_indices_ascending(kMax_, run.exposures.data(), order.data());
            base = order[static_cast<size_t>(kMax_ / 2)];
            setIndexBasePhoto(base);
        }
        run.indexFixedExpo[0] = base;
        run.planes = 1;
    } else {
        // Masks assigned to an index that names no photo get no plane and are
        // left out entirely; masks of one photo share its plane.
        std::vector<int32_t>& fixed = run.indexFixedExpo;
        int32_t& P = run.planes;
        for (int32_t idx : photoAssignedGhostedRects_) {
            if (idx < 0 || idx >= kMax_)
                continue;
            if (std::find(fixed.begin(), fixed.begin() + P, idx) == fixed.begin() + P)
                fixed[static_cast<size_t>(P++)] = idx;
        }
        const auto planeBytes = checked_size_product({std::max(P, 1), static_cast<int64_t>(plane / 8 + 1)});
        if (!planeBytes)
            return false;
        run.mask = scratch_alloc_zeroed<uint8_t>(*planeBytes);
        if (!run.mask)
            return false;
        for (size_t i = 0; i < ghostedMasks_.size(); ++i) {
            const int32_t idx = photoAssignedGhostedRects_[i];
            if (idx < 0 || idx >= kMax_)
                continue;
            const auto k = static_cast<uint64_t>(std::find(fixed.begin(), fixed.begin() + P, idx) - fixed.begin());
            const uint8_t* m = ghostedMasks_[i].data();
            for (uint64_t p = 0; p < plane; ++p)
                if (bit_set(m, p))
                    set_bit(run.mask.get(), k * plane + p);
        }
    }

    // The mask info, every bit of the last plane kept.
    GhostingMaskInfo info;
    try {
        const uint64_t bytes = (static_cast<uint64_t>(run.planes) * plane + 7) / 8;
        info.ghostMask.assign(run.mask.get(), run.mask.get() + bytes);
        info.indexFixedExpo = run.indexFixedExpo;
    } catch (const std::bad_alloc&) {
        return false;
    }
    setFinalGhostingMaskInfo(std::move(info));
    return true;
}

bool MergeToHDR::buildSlotStack(Run& run)
{
    // P photos at 8 bits, then the plain merge of all photos.
    const auto stackSize = checked_size_product({run.planes, iMax_, jMax_, spp_});
    if (!stackSize)
        return false;
    run.slotBytes = *stackSize;
    // Every byte is written below (the slots by copies, the rest by the
    // merge), so the block is not zeroed: its writers take the first faults.
    run.stack = large_block<unsigned char>(run.slotBytes + run.plane * 4, false);
    Scratch<float> curve = scratch_alloc_zeroed<float>(size_t{1} << bps_);
    if (!run.stack || !curve)
        return false;
    const int32_t r = merge_exposures_rgbe(nullptr, kWithGreyPostPass, kMax_, iMax_, jMax_, spp_, run.exposureMode,
                                           bps_, kCurveOfGamma22, curve.get(), run.exposures.data(),
                                           run.sourceImages->data(), run.stats, run.stack.get() + run.slotBytes);
    curve.reset();
    if (r < 0)
        return false;

    // Photo slots at 8 bits (16-bit photos give their high bytes) with their
    // exposures, written back by the merge when they were estimated.
    run.slotExposures.assign(static_cast<size_t>(std::max(run.planes, 1)), 1.0f);
    const uint64_t photoSamples = run.plane * static_cast<uint64_t>(spp_);
    for (int32_t j = 0; j < run.planes; ++j) {
        const auto photo = static_cast<uint64_t>(run.indexFixedExpo[static_cast<size_t>(j)]);
        unsigned char* slot = run.stack.get() + static_cast<uint64_t>(j) * photoSamples;
        if (bps_ == 8) {
            copy_in_bands(engine_processor_count(), slot, run.sourceImages->data() + photo * photoSamples,
                          photoSamples);
        } else {
            const uint8_t* src = run.sourceImages->data() + photo * photoSamples * 2;
            for (uint64_t i = 0; i < photoSamples; ++i) {
                uint16_t v;
                std::memcpy(&v, src + 2 * i, 2);
                slot[i] = static_cast<unsigned char>(v >> 8);
            }
        }
        run.slotExposures[static_cast<size_t>(j)] = run.exposures[photo];
    }
    return true;
}

void MergeToHDR::fillClippedSlots(Run& run, const float* params) const
{
    // Without the memory for them the slots fill as their photos have them.
    try {
        const PhotoStack photos{kMax_, iMax_, jMax_, spp_, bps_, run.sourceImages->data()};
        const int32_t reach = deghost_blend_reach(iMax_, jMax_, params[0] > 0.0f);
        for (int32_t j = 0; j < run.planes; ++j)
            run.fills.push_back(fill_clipped_pixels(photos, run.exposures.data(),
                                                    run.indexFixedExpo[static_cast<size_t>(j)],
                                                    run.stack.get() + run.slotBytes, run.mask.get(),
                                                    static_cast<uint64_t>(j) * run.plane, reach));
    } catch (const std::bad_alloc&) {
        run.fills.clear();
    }
}

std::optional<ByteVector> MergeToHDR::blendGhostAreas(Run& run, const float* params, int64_t pyramidPixels,
                                                      unsigned char* output)
{
    if (run.quiet == 0)
        post_progress(this, localized_string("Merging to HDR..."), localized_string(kGhostsDescription), -1.0);
    optimParam opt;
    init_optim_param(&opt);
    std::vector<SlotFill> fills;
    for (const ClippedFill& f : run.fills)
        fills.push_back(f.view());
    const int32_t r = merge_pyramid_blend(run.progress, params, run.planes + 1, iMax_, jMax_, kPackedRows, 0.0f, opt,
                                          kRgbOrder, spp_, kRgbeBits, kRgbeBits, kBlendWeightBits, kHdrAccumulator,
                                          pyramidPixels, kNoWrap, run.slotExposures.data(), run.stack.get(),
                                          run.indexFixedExpo.data(), run.mask.get(), run.stats, output,
                                          fills.size() == static_cast<size_t>(run.planes) ? fills.data() : nullptr);
    if (r < 0)
        return failWithAlert(r, true);
    std::optional<ByteVector> result;
    try {
        const unsigned char* hdr = run.stack.get() + run.slotBytes;
        if (r == 0) {
            // Too small for a pyramid level: nothing was blended, so the plain
            // merge is the answer rather than an untouched (black) buffer.
            result.emplace(hdr, hdr + run.plane * 4);
        } else {
            // The blend's freed blocks and the stack are let go before the
            // result is made: kept beside it they would raise the peak.
            run.stack.reset();
            release_large_blocks();
            result.emplace(huge_copy_of(output, run.plane * 4, engine_processor_count()));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    keepStats(run.stats);
    return result;
}

void MergeToHDR::keepStats(const float stats[3])
{
    imMin_ = stats[0];
    imMax_ = stats[1];
    imMoy_ = stats[2];
}

std::optional<ByteVector> MergeToHDR::mergeImagesToHDR(int32_t quiet, const ByteVector& sourceImages, int32_t exif,
                                                       float ev, const int32_t* ghost)
{
    const int32_t mode = ghost != nullptr ? ghost[0] : 0;
    const int32_t strength = ghost != nullptr ? ghost[1] : 0;

    if (!checkMergeInputs(sourceImages, exif))
        return std::nullopt;
    if (exif <= 0 && ev <= -0.5f) {
        // Neither metadata nor an estimate: the exposures would be unset.
        return failWithAlert(-1, mode > 0);
    }
    Run run;
    run.quiet = quiet;
    run.sourceImages = &sourceImages;
    run.plane = static_cast<uint64_t>(iMax_) * static_cast<uint64_t>(jMax_);
    // Progress only for a visible merge of several photos.
    run.progress = (quiet == 0 && kMax_ >= 2) ? &MergeToHDR::post_merge_progress : nullptr;
    takeExposures(run, exif, ev);

    if (mode <= 0)
        return mergePlain(run);

    // Deghosting: the selective inputs are checked before anything is done.
    const bool automatic = mode == 2;
    if (!automatic) {
        if (ghostedMasks_.empty() || ghostedMasks_.size() != photoAssignedGhostedRects_.size())
            return std::nullopt;
        for (const ByteVector& m : ghostedMasks_)
            if (m.size() < (run.plane + 7) / 8)
                return std::nullopt;
    }
    const int64_t pyramidPixels = pyramidPixelCount(iMax_, jMax_);
    const auto outputBytes = checked_size_product({4, spp_, pyramidPixels});
    if (!outputBytes)
        return std::nullopt;
    // The blend's working space and result: it writes before it reads.
    Scratch<unsigned char> output = large_block<unsigned char>(*outputBytes, false);
    Scratch<float> params = scratch_alloc_zeroed<float>(kBlendParams);
    if (!output || !params)
        return std::nullopt;
    if (!makeGhostMask(run, automatic, strength, params.get()) || !buildSlotStack(run))
        return std::nullopt;
    fillClippedSlots(run, params.get());
    std::optional<ByteVector> result = blendGhostAreas(run, params.get(), pyramidPixels, output.get());
    // Nor are the large blocks kept for a later merge: beside the caller's
    // photos and this result they would raise what the process holds above
    // what the merge itself needed.
    output.reset();
    run.stack.reset();
    release_large_blocks();
    return result;
}

void MergeToHDR::reduceCAorNoise(ByteVector& rgbeData, char isBatch, int32_t reduceCA, int32_t reduceNoiseAfter) const
{
    tv::reduceCAorNoise(iMax_, jMax_, this, rgbeData, isBatch, reduceCA, reduceNoiseAfter);
}

} // namespace tv

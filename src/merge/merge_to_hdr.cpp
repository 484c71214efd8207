#include "merge/merge_to_hdr.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/imageio.h"
#include "merge/exposure_merge.h"
#include "merge/ghost_mask.h"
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

std::optional<ByteVector> MergeToHDR::mergeImagesToHDR(int32_t quiet, const ByteVector& sourceImages, int32_t exif,
                                                       float ev, const int32_t* ghost)
{
    const int32_t mode = ghost != nullptr ? ghost[0] : 0;
    const int32_t strength = ghost != nullptr ? ghost[1] : 0;

    // Inputs the routines below would otherwise read past or misread.
    if (iMax_ < 1 || jMax_ < 1 || spp_ < 3 || spp_ > 64 || (bps_ != 8 && bps_ != 16) || kMax_ < 1)
        return std::nullopt;
    const auto plane64 = checked_size_product({iMax_, jMax_});
    const auto stackBytes = checked_size_product({kMax_, iMax_, jMax_, spp_, bps_ / 8});
    if (!plane64 || !stackBytes || *plane64 > static_cast<size_t>(INT32_MAX) - 8 || sourceImages.size() != *stackBytes)
        return std::nullopt;
    if (exif > 0 && deltaT_.size() != static_cast<size_t>(kMax_))
        return std::nullopt;
    if (exif <= 0 && ev <= -0.5f) {
        // Neither metadata nor an estimate: the exposures would be unset.
        return failWithAlert(-1, mode > 0);
    }
    const uint64_t plane = *plane64;
    const uint64_t nspp = static_cast<uint64_t>(spp_);

    // 1. Exposures and the exposure argument of the routines.
    std::vector<int32_t> indexFixedExpo(static_cast<size_t>(kMax_), -1);
    std::vector<float> exposures(static_cast<size_t>(kMax_), 0.0f);
    if (exif > 0)
        exposures = deltaT_;
    const float e = exif > 0 ? -1.0f : ev;

    // 2. Pyramid size of the deghosting merge.
    const int64_t S = pyramidPixelCount(iMax_, jMax_);

    // 3. Progress only for a visible merge of several photos.
    const progress_callback progress = (quiet == 0 && kMax_ >= 2) ? &MergeToHDR::post_merge_progress : nullptr;

    float stats[3] = {0.0f, 0.0f, 0.0f};
    const auto curveCount = static_cast<size_t>(1) << bps_;

    // Plain merge.
    if (mode <= 0) {
        std::optional<ByteVector> result;
        try {
            result.emplace(plane * 4, uint8_t{0});
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        Scratch<float> curve = scratch_alloc_zeroed<float>(curveCount);
        if (!curve)
            return std::nullopt;
        const int32_t r = merge_exposures_rgbe(progress, 0, kMax_, iMax_, jMax_, spp_, e, bps_, 0, curve.get(),
                                               exposures.data(), sourceImages.data(), stats, result->data());
        if (r < 0)
            return std::nullopt;
        imMin_ = stats[0];
        imMax_ = stats[1];
        imMoy_ = stats[2];
        return result;
    }

    // Deghosting: the selective inputs are checked before anything is done.
    const bool automatic = mode == 2;
    const uint64_t maskBytes = (plane + 7) / 8;
    if (!automatic) {
        if (ghostedMasks_.empty() || ghostedMasks_.size() != photoAssignedGhostedRects_.size())
            return std::nullopt;
        for (const ByteVector& m : ghostedMasks_)
            if (m.size() < maskBytes)
                return std::nullopt;
    }

    const auto outputBytes = checked_size_product({4, spp_, S});
    if (!outputBytes)
        return std::nullopt;
    Scratch<unsigned char> output = scratch_alloc_zeroed<unsigned char>(*outputBytes);
    Scratch<float> params = scratch_alloc_zeroed<float>(60);
    if (!output || !params)
        return std::nullopt;

    Scratch<uint8_t> planes;
    int32_t P = 0;
    if (automatic) {
        if (quiet == 0)
            post_progress(nullptr, localized_string("Detecting ghosts..."), localized_string(kGhostsDescription), -1.0);
        planes = scratch_alloc_zeroed<uint8_t>(plane / 8 + 1);
        if (!planes)
            return std::nullopt;
        params[0] = static_cast<float>(strength);
        // A failure leaves the mask empty: the merge then simply finds no ghosts.
        ghost_mask_auto(params.get(), kMax_, iMax_, jMax_, spp_, bps_, e, 0, exposures.data(), sourceImages.data(),
                        planes.get());
        int32_t base = indexBasePhoto_;
        if (base < 0 || base >= kMax_) {
            // A stored index that names no photo is treated as unset.
            std::vector<int32_t> order(static_cast<size_t>(kMax_));
            sort_indices_ascending(kMax_, exposures.data(), order.data());
            base = order[static_cast<size_t>(kMax_ / 2)];
            setIndexBasePhoto(base);
        }
        indexFixedExpo[0] = base;
        P = 1;
    } else {
        // Masks assigned to an index that names no photo get no plane and are
        // left out entirely.
        for (int32_t idx : photoAssignedGhostedRects_) {
            if (idx < 0 || idx >= kMax_)
                continue;
            if (std::find(indexFixedExpo.begin(), indexFixedExpo.begin() + P, idx) == indexFixedExpo.begin() + P)
                indexFixedExpo[static_cast<size_t>(P++)] = idx;
        }
        const auto planeBytes = checked_size_product({std::max(P, 1), static_cast<int64_t>(plane / 8 + 1)});
        if (!planeBytes)
            return std::nullopt;
        planes = scratch_alloc_zeroed<uint8_t>(*planeBytes);
        if (!planes)
            return std::nullopt;
        for (size_t i = 0; i < ghostedMasks_.size(); ++i) {
            const int32_t idx = photoAssignedGhostedRects_[i];
            if (idx < 0 || idx >= kMax_)
                continue;
            const auto k = static_cast<uint64_t>(
                std::find(indexFixedExpo.begin(), indexFixedExpo.begin() + P, idx) - indexFixedExpo.begin());
            const uint8_t* mask = ghostedMasks_[i].data();
            for (uint64_t p = 0; p < plane; ++p)
                if (bit_set(mask, p))
                    set_bit(planes.get(), k * plane + p);
        }
    }

    // 10. The mask info, every bit of the last plane kept.
    GhostingMaskInfo info;
    try {
        const uint64_t bytes = (static_cast<uint64_t>(P) * plane + 7) / 8;
        info.ghostMask.assign(planes.get(), planes.get() + bytes);
        info.indexFixedExpo = indexFixedExpo;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    setFinalGhostingMaskInfo(std::move(info));

    // 11. The image stack: P photos at 8 bits, then the plain merge.
    const auto stackSize = checked_size_product({P, iMax_, jMax_, spp_});
    if (!stackSize)
        return std::nullopt;
    const uint64_t slotBytes = *stackSize;
    Scratch<unsigned char> stack = scratch_alloc_zeroed<unsigned char>(slotBytes + plane * 4);
    Scratch<float> curve = scratch_alloc_zeroed<float>(curveCount);
    if (!stack || !curve)
        return std::nullopt;
    int32_t r = merge_exposures_rgbe(nullptr, 0, kMax_, iMax_, jMax_, spp_, e, bps_, 0, curve.get(), exposures.data(),
                                     sourceImages.data(), stats, stack.get() + slotBytes);
    curve.reset();
    if (r < 0)
        return std::nullopt;

    // 12. Photo slots at 8 bits with their exposures (written back by the
    // merge when they were estimated).
    std::vector<float> slotExposures(static_cast<size_t>(std::max(P, 1)), 1.0f);
    const uint64_t photoSamples = plane * nspp;
    for (int32_t j = 0; j < P; ++j) {
        const auto photo = static_cast<uint64_t>(indexFixedExpo[static_cast<size_t>(j)]);
        unsigned char* slot = stack.get() + static_cast<uint64_t>(j) * photoSamples;
        if (bps_ == 8) {
            std::memcpy(slot, sourceImages.data() + photo * photoSamples, photoSamples);
        } else {
            const uint8_t* src = sourceImages.data() + photo * photoSamples * 2;
            for (uint64_t i = 0; i < photoSamples; ++i) {
                uint16_t v;
                std::memcpy(&v, src + 2 * i, 2);
                slot[i] = static_cast<unsigned char>(v >> 8);
            }
        }
        slotExposures[static_cast<size_t>(j)] = exposures[photo];
    }

    // 13.
    if (quiet == 0)
        post_progress(this, localized_string("Merging to HDR..."), localized_string(kGhostsDescription), -1.0);

    // 14.
    optimParam opt;
    init_optim_param(&opt);
    r = merge_pyramid_blend(progress, params.get(), P + 1, iMax_, jMax_, 0, 0.0f, opt, 0, spp_, 32, 32, 16, 32, S, 0,
                            slotExposures.data(), stack.get(), indexFixedExpo.data(), planes.get(), stats,
                            output.get());
    // 15.
    if (r < 0)
        return failWithAlert(r, true);
    std::optional<ByteVector> result;
    try {
        if (r == 0) {
            // Too small for a pyramid level: nothing was blended, so the plain
            // merge is the answer rather than an untouched (black) buffer.
            result.emplace(stack.get() + slotBytes, stack.get() + slotBytes + plane * 4);
        } else {
            stack.reset();
            result.emplace(output.get(), output.get() + plane * 4);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    imMin_ = stats[0];
    imMax_ = stats[1];
    imMoy_ = stats[2];
    return result;
}

} // namespace tv

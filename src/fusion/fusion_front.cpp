#include "fusion/fusion_front.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace tv {

namespace {

// The engine's depths of every run the object starts: 16-bit weight planes
// and 16-bit pyramids.
constexpr int32_t kWeightBits = 16;
constexpr int32_t kPyramidBits = 16;

void alert_failure(int32_t code)
{
    Alert alert;
    alert.title = localized_string("Error");
    alert.message = localized_string(code == -4 ? "Insufficient memory to fuse images" : "Error with exposure fusion");
    alert.buttons = {localized_string("OK")};
    show_alert(alert);
}

} // namespace

Fusion::Fusion() = default;

void Fusion::setImageDimsFrom(const ImageDims& dims)
{
    iMax_ = dims.width;
    jMax_ = dims.height;
    spp_ = dims.samplesPerPixel;
    bpsIn_ = dims.bitsIn;
    bpsOut_ = dims.bitsOut;
    rowOut_ = dims.rowLength;
}

void Fusion::setImageCount(int32_t count)
{
    imageCount_ = count;
}
void Fusion::setParam(const MethodParams& params)
{
    ebParam_ = params;
}
void Fusion::setParamToDefault()
{
    ebParam_ = MethodParams{};
}
void Fusion::setMetadataArr(std::vector<ByteVector> records)
{
    metadataArr_ = std::move(records);
}
void Fusion::setIndexFixedExpo(std::vector<int32_t> indexFixedExpo)
{
    indexFixedExpo_ = std::move(indexFixedExpo);
}

int32_t Fusion::rowOut() const
{
    const int64_t row = std::max<int64_t>(rowOut_, int64_t{spp_} * iMax_);
    return row <= INT32_MAX ? static_cast<int32_t>(row) : -1;
}

std::vector<int32_t> Fusion::ghostFillList(bool withMask) const
{
    const int32_t n = std::max(imageCount_, 0);
    std::vector<int32_t> list(static_cast<size_t>(n), -1);
    if (!withMask || n < 1)
        return list;
    if (!metadataArr_.empty()) {
        // The middle exposure; missing values count as 0 (darkest).
        std::vector<float> exposures(static_cast<size_t>(n), 0.0f);
        const std::vector<float> read = MetaData().getEV(metadataArr_);
        std::copy_n(read.begin(), std::min(read.size(), exposures.size()), exposures.begin());
        std::vector<int32_t> order(static_cast<size_t>(n));
        sort_indices_ascending(n, exposures.data(), order.data());
        list[0] = order[static_cast<size_t>(n / 2)];
    } else if (indexFixedExpo_.size() == static_cast<size_t>(n)) {
        list = indexFixedExpo_;
    } else {
        list[0] = 0;
    }
    return list;
}

bool Fusion::inputsFit(size_t photoSize, const ByteVector* ghostMask, const std::vector<int32_t>& fill) const
{
    const int32_t n = imageCount_;
    if (n < 1 || iMax_ < 1 || jMax_ < 1 || spp_ < 1 || (bpsIn_ != 8 && bpsIn_ != 16) ||
        (bpsOut_ != 8 && bpsOut_ != 16) || rowOut() < 1)
        return false;
    const auto photoBytes = checked_size_product({n, iMax_, jMax_, spp_, bpsIn_ / 8});
    if (!photoBytes || photoSize != *photoBytes)
        return false;
    if (!metadataArr_.empty() && metadataArr_.size() != static_cast<size_t>(n))
        return false;
    if (ghostMask != nullptr) {
        // Every plane an entry names must be there, width x height bits each.
        int64_t planes = 0;
        for (size_t j = 0; j < fill.size(); ++j)
            if (fill[j] >= 0)
                planes = static_cast<int64_t>(j) + 1;
        const auto bits = checked_size_product({planes, iMax_, jMax_});
        if (!bits || ghostMask->size() < (*bits + 7) / 8)
            return false;
    }
    return true;
}

std::nullopt_t Fusion::fail(int32_t code)
{
    lastResult_ = code;
    if (showsAlerts_)
        alert_failure(code);
    return std::nullopt;
}

std::optional<Fusion::Run> Fusion::prepareRun(size_t photoSize, const ByteVector*& ghostMask, int32_t method)
{
    if (ghostMask != nullptr && ghostMask->empty())
        ghostMask = nullptr;
    Run run;
    run.fill = ghostFillList(ghostMask != nullptr);
    if (!inputsFit(photoSize, ghostMask, run.fill))
        return fail(-1);
    init_optim_param(&run.options);
    run.options.nbProc = engine_processor_count();
    init_image_desc(&run.desc);
    run.desc.iMax = iMax_;
    run.desc.jMax = jMax_;
    run.desc.spp = spp_;
    run.desc.bpsIn = bpsIn_;
    run.desc.bpsOut = bpsOut_;
    run.desc.rowOut = rowOut();
    run.settings = ebParam_.value_or(MethodParams{});
    // The run mode is the front's to set: a block read back from the user's
    // settings may carry a stored 1, which made a run copy back a kept image
    // it was never given (a black image reported as a success). A word that
    // is not a number stays, to be refused with the rest of the block, as
    // the tone-mapping front does.
    if (std::isfinite(run.settings.slot[kFusionRunModeSlot]))
        run.settings.slot[kFusionRunModeSlot] = 0.0f;
    if (method == kMethodFusionInterior)
        run.settings.slot[kFusionInteriorSlot] = 1.0f;
    if (check_render_settings(method, &run.settings) != 1)
        return fail(kSettingsNotRenderable);
    return run;
}

std::optional<ByteVector> Fusion::processFusion(ByteVector& photos, const ByteVector* ghostMask, int32_t method)
{
    const std::optional<Run> prepared = prepareRun(photos.size(), ghostMask, method);
    if (!prepared)
        return std::nullopt;
    Run run = *prepared;

    // The engine's output holds a 16-bit photo pyramid during the run and
    // may be larger than the image: a row length beyond width x samples
    // makes the image larger than that pyramid for narrow images.
    ByteVector output;
    try {
        output = huge_zeroed_bytes(exposure_fusion_output_bytes(run.desc), engine_processor_count());
    } catch (const std::bad_alloc&) {
        return fail(-4);
    }

    const int32_t rc = engine_(nullptr, &run.settings, nullptr, imageCount_, kWeightBits, kPyramidBits, 0.0,
                               run.options, run.desc, 0, 0, nullptr, photos.data(), run.fill.data(),
                               ghostMask != nullptr ? ghostMask->data() : nullptr, 0, output.data());
    if (rc < 0)
        return fail(rc);
    // The image alone, without the pyramid's spare room. When the image is
    // most of the output (16-bit RGB: three quarters) the output itself is
    // cut to it: a copy would first touch as many fresh pages again, on one
    // thread (some 0.1 s at 24 megapixels), and hold both at once. A copy
    // that cannot be allocated is treated like an output that cannot be.
    const size_t imageBytes =
        static_cast<size_t>(run.desc.rowOut) * static_cast<size_t>(jMax_) * static_cast<size_t>(bpsOut_ / 8);
    lastResult_ = rc;
    if (imageBytes <= output.size() && 3 * imageBytes >= 2 * output.size()) {
        output.resize(imageBytes);
        return output;
    }
    try {
        return huge_copy(output, imageBytes);
    } catch (const std::bad_alloc&) {
        return fail(-4);
    }
}

std::optional<ByteVector> Fusion::processFusionReusing(std::span<const uint8_t> photos, const ByteVector* ghostMask,
                                                       int32_t method, FusionReuse& reuse)
{
    const std::optional<Run> prepared = prepareRun(photos.size(), ghostMask, method);
    if (!prepared)
        return std::nullopt;
    Run run = *prepared;
    // Rows longer than the image keep what the engine's pyramid left there:
    // only the engine itself gives those bytes. A stand-in engine runs as
    // processFusion runs it.
    if (int64_t{run.desc.rowOut} != int64_t{iMax_} * spp_ || engine_ != &exposure_fusion) {
        try {
            ByteVector copy(photos.begin(), photos.end());
            return processFusion(copy, ghostMask, method);
        } catch (const std::bad_alloc&) {
            return fail(-4);
        }
    }
    ByteVector image;
    try {
        image.resize(static_cast<size_t>(run.desc.rowOut) * static_cast<size_t>(jMax_) *
                     static_cast<size_t>(bpsOut_ / 8));
    } catch (const std::bad_alloc&) {
        return fail(-4);
    }
    const int32_t rc = exposure_fusion_reusing(reuse, &run.settings, imageCount_, run.options, run.desc,
                                               photos.data(), run.fill.data(),
                                               ghostMask != nullptr ? ghostMask->data() : nullptr, image.data());
    if (rc < 0)
        return fail(rc);
    lastResult_ = rc;
    return image;
}

void Fusion::post_fusion_progress(int*, float fraction)
{
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, nullptr,
                                             {{kProgressText, localized_string("Fusing images...")},
                                              {kProgressDescription, std::string("none")},
                                              {kProgressStatus, static_cast<double>(fraction * 100.0f)}});
}

} // namespace tv

// The merge object: turns one set of aligned bracketed photos into one HDR
// image in RgbePlanarRows, plainly (merge_exposures_rgbe), with automatic
// deghosting (ghost_mask_auto marks moving areas, merge_pyramid_blend fills
// them from the base photo) or with selective deghosting from masks the
// caller gives.
//
// One object per merge, used by one thread at a time (the main thread for the
// preview, the workflow's worker for full resolution). Progress goes out as
// the "progressReportUpdated" notification, posted synchronously on the
// calling thread; a failed deghosting merge raises an alert through the
// engine's alert sink (engine_services.h). Images and masks are byte vectors
// (other contents typed vectors); a merge that gives no image returns
// std::nullopt.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tv {

// What a deghosting merge leaves behind.
struct GhostingMaskInfo {
    // P planes of 1 bit a pixel (ghostMask order), plane k from bit
    // k x width x height: ceil(P x width x height / 8) bytes.
    ByteVector ghostMask;
    // One entry per photo: entries 0..P-1 name the photo filling each plane,
    // the rest are -1.
    std::vector<int32_t> indexFixedExpo;
};

class MergeToHDR {
public:
    MergeToHDR();

    // Takes width, height, samples per pixel and bits per sample (bitsIn)
    // from the image record; its other slots are not read.
    void setImageDims(const ImageDims& dims);
    void setImageCount(int32_t count);
    void setProfileData(ByteVector profile);
    void setCamCurve(std::vector<float> curve);
    const std::vector<float>& camCurve() const { return camCurve_; }
    // One exposure per photo, larger = brighter; used when a merge is told
    // exposure metadata exists.
    void setDeltaT(std::vector<float> exposures);
    void setTrc(float trc);
    // -1: the merge picks the photo of median exposure (and stores it here).
    void setIndexBasePhoto(int32_t index);
    int32_t indexBasePhoto() const { return indexBasePhoto_; }
    // Selective deghosting: one mask per area (width x height bits, ghostMask
    // order) and, in the same order, the photo that fills each one. An empty
    // list of masks stands for none.
    void setGhostedMasks(std::vector<ByteVector> masks);
    void setPhotoAssignedGhostedRects(std::vector<int32_t> photoIndices);
    void setFinalGhostingMaskInfo(std::optional<GhostingMaskInfo> info);
    const std::optional<GhostingMaskInfo>& finalGhostingMaskInfo() const { return finalGhostingMaskInfo_; }

    // The clean-up of a merged image of this object's size, in place:
    // chromatic-aberration reduction when reduceCA is non-zero, then HDR
    // noise reduction at strength reduceNoiseAfter when it is above 0
    // (hdr_aberration_noise_pass.h says what each outcome leaves).
    void reduceCAorNoise(ByteVector& rgbeData, char isBatch, int32_t reduceCA, int32_t reduceNoiseAfter) const;

    // Statistics of the last merge result, in units of 256 x radiance.
    float imMin() const { return imMin_; }
    float imMax() const { return imMax_; }
    float imMoy() const { return imMoy_; }

    // The power curve (i / N)^gamma for N = 2^bits (256 or 65536) entries,
    // entry 0 = entry 1. batch non-zero with gamma 1 marks the set linear.
    std::vector<float> makeCurve(float gamma, int32_t batch);

    // Merges the photos (image count x width x height x spp samples, 16-bit
    // in the machine's byte order) into width x height x 4 bytes of
    // RgbePlanarRows, or std::nullopt.
    //  quiet non-zero: no notifications and no progress.
    //  exif > 0: the exposures set by setDeltaT; else estimated from ev
    //   (0 = from the photos' brightness, > 0 a step in stops). exif <= 0 with
    //   ev <= -0.5 leaves nothing to take exposures from: refused with an alert.
    //  ghost: null or {mode <= 0, _} plain merge; {2, strength} automatic
    //   deghosting; {other positive, _} selective deghosting.
    // Refused (nullopt) as well: dimensions never set or not positive, bits
    // other than 8 or 16, a photo buffer or exposure list of the wrong
    // length, masks shorter than width x height bits, a selective merge
    // without masks or with mask and photo lists of different lengths, and
    // any failing allocation or merge routine.
    std::optional<ByteVector> mergeImagesToHDR(int32_t quiet, const ByteVector& sourceImages, int32_t exif, float ev,
                                               const int32_t* ghost);

    // The progress callback of a non-quiet merge: posts "progressReportUpdated"
    // with "Merging to HDR...", description "none" and the percentage. Never
    // asks to cancel.
    static void post_merge_progress(int* cancel, float fraction);

    // Pixels of the pyramid the deghosting merge works in: width x height
    // plus the further levels of a trunc(log2(min side))-level pyramid.
    static int64_t pyramidPixelCount(int32_t width, int32_t height);

private:
    struct Run; // one merge's working state

    // The steps of mergeImagesToHDR: check the inputs, take the exposures,
    // then either merge plainly or make the ghost mask, stack the photos that
    // fill it beside the plain merge, take what they clip or leave black from
    // the other photos, and blend.
    bool checkMergeInputs(const ByteVector& sourceImages, int32_t exif) const;
    void takeExposures(Run& run, int32_t exif, float ev) const;
    std::optional<ByteVector> mergePlain(Run& run);
    bool makeGhostMask(Run& run, bool automatic, int32_t strength, float* params);
    bool buildSlotStack(Run& run);
    void fillClippedSlots(Run& run, const float* params) const;
    std::optional<ByteVector> blendGhostAreas(Run& run, const float* params, int64_t pyramidPixels,
                                              unsigned char* output);
    void keepStats(const float stats[3]);
    std::optional<ByteVector> failWithAlert(int32_t code, bool deghosting);

    int32_t iMax_ = 0;
    int32_t jMax_ = 0;
    int32_t spp_ = 3;
    int32_t bps_ = 8;
    int32_t kMax_ = 0;
    int32_t rowStride_ = 0; // never set: the photos' rows are packed
    float imMin_ = 0.0f;
    float imMax_ = 0.0f;
    float imMoy_ = 0.0f;
    int32_t linear_ = 0;    // kept for the caller; the merge does not read it
    float trc_ = 0.0f;      // kept for the caller; the merge does not read it
    int32_t iccLength_ = 0;
    ByteVector profileData_;
    std::vector<float> deltaT_;
    std::vector<float> camCurve_;
    std::vector<ByteVector> ghostedMasks_;
    std::vector<int32_t> photoAssignedGhostedRects_;
    int32_t indexBasePhoto_ = -1;
    std::optional<GhostingMaskInfo> finalGhostingMaskInfo_;
};

} // namespace tv

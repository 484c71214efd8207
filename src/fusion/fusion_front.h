// The Fusion object: how the interface runs "Fusion/Natural" (method code
// 10) and "Fusion/Interior" (15) at preview size (Step 2, main thread) and
// at full size (the workflow's worker thread). One object per run: the
// caller hands it the image record, the method's settings, the photo count
// and the photos' ExifRecords, then asks processFusion for the image.
//
// The run happens on the calling thread (the engine's passes start and
// join their own threads); the object is used by one thread at a time.
// Failures are shown through the engine's alert sink (engine_services.h),
// title "Error" and button "OK", localised with the English text as key:
// "Insufficient memory to fuse images" when the engine ran out of memory,
// "Error with exposure fusion" for any other failure, inputs that do not
// fit the record included; an output that cannot be allocated counts as
// running out of memory. The alert is shown on the calling thread; the
// application's sink moves it to the main thread and waits. A caller that
// shows its own alert for a failed run (the full-resolution pass, which
// tells of a lack of memory in the words it uses for every method) turns
// them off and reads lastResult. No progress is reported: the full-size
// caller posts "Fusing images..." itself.
#pragma once

#include "fusion/exposure_fusion.h"
#include "fusion/fusion_reuse.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tv {

class Fusion {
public:
    // Width and height 0, 3 samples, 8 bits in, 16 bits out, output row 0.
    Fusion();

    // Takes width, height, samples, bits in, bits out and the output row
    // length (rowLength; 0 for packed rows) from the record.
    void setImageDimsFrom(const ImageDims& dims);
    void setImageCount(int32_t count);
    void setParam(const MethodParams& params);
    // Every slot 0 (not the method's factory defaults): no collapse gain.
    void setParamToDefault();
    // One ExifRecord (240 bytes) per photo, in photo order; empty for none.
    void setMetadataArr(std::vector<ByteVector> records);
    // The ghost-fill list to use without metadata: one entry per photo.
    void setIndexFixedExpo(std::vector<int32_t> indexFixedExpo);

    // Fuses `photos` (count x width x height x samples x bits in / 8 bytes:
    // the photos back to back, rows packed) into rowOut x height x bits out
    // / 8 bytes, rowOut = the larger of the record's row length and width x
    // samples. With a ghost mask (at least one plane of width x height bits
    // for every plane the ghost-fill list names) the masked pixels come from
    // one photo: the middle exposure by the metadata (the brighter of the
    // two middle ones for an even count), else the list set by
    // setIndexFixedExpo when it has one entry per photo, else photo 0.
    // Method 15 sets slot 9 of a private copy of the settings to 1 (the
    // caller's settings are never changed); any other code runs the settings
    // as they are. With method 15 the engine may overwrite the first 2 x
    // width x height x samples bytes of `photos` (the second stage's
    // layers): pass a copy to keep them.
    // Returns std::nullopt after an alert when the inputs do not fit the
    // record (count below 1, sizes below 1, depths other than 8 or 16, a
    // photo buffer of another length, a short mask, a metadata list of
    // another length), the settings are not renderable by the method
    // (check_render_settings: a value that is not finite or outside its
    // range), the engine fails, or the output or the returned copy cannot
    // be allocated (the memory alert). No exception leaves it.
    std::optional<ByteVector> processFusion(ByteVector& photos, const ByteVector* ghostMask, int32_t method);

    // processFusion for a caller that renders the same photos again (the
    // Step 2 preview): the photos are only read, and the stages of the run
    // are kept in `reuse` for the next run (fusion_reuse.h), which then
    // makes only what its settings change. The same image, alerts and
    // failures as processFusion. A stand-in set by setEngine runs without
    // reuse, on a copy of the photos.
    std::optional<ByteVector> processFusionReusing(std::span<const uint8_t> photos, const ByteVector* ghostMask,
                                                   int32_t method, FusionReuse& reuse);

    // The ghost-fill list processFusion hands the engine (count entries, all
    // -1 without a mask).
    std::vector<int32_t> ghostFillList(bool withMask) const;

    // The engine a run calls: exposure_fusion, or a stand-in in tests.
    void setEngine(ExposureFusionFn engine) { engine_ = engine; }

    // Whether a failed run shows its alert (on by default).
    void setShowsAlerts(bool shows) { showsAlerts_ = shows; }
    // The last run's result: 1 an image; -4 out of memory (in the engine,
    // or for the output or its copy); kSettingsNotRenderable; -1 inputs that
    // do not fit the record; another engine code. 0 before any run.
    int32_t lastResult() const { return lastResult_; }

    // A progress callback posting "progressReportUpdated" with the localised
    // "Fusing images...", description "none" and the percentage; never asks
    // to cancel. processFusion passes none.
    static void post_fusion_progress(int* cancel, float fraction);

    int32_t width() const { return iMax_; }
    int32_t height() const { return jMax_; }
    // The output row length in samples a run uses.
    int32_t rowOut() const;

private:
    // What a run hands the engine.
    struct Run {
        std::vector<int32_t> fill;
        optimParam options;
        ImageDesc desc;
        MethodParams settings;
    };
    // The run's list, geometry and settings; nullopt after an alert when
    // the inputs do not fit the record (an empty mask counts as none).
    std::optional<Run> prepareRun(size_t photoSize, const ByteVector*& ghostMask, int32_t method);
    bool inputsFit(size_t photoSize, const ByteVector* ghostMask, const std::vector<int32_t>& fill) const;
    // Notes a failed run and shows its alert (when alerts are on); nullopt.
    std::nullopt_t fail(int32_t code);

    int32_t iMax_ = 0;
    int32_t jMax_ = 0;
    int32_t spp_ = 3;
    int32_t bpsIn_ = 8;
    int32_t bpsOut_ = 16;
    int32_t rowOut_ = 0;
    int32_t imageCount_ = 0;
    std::optional<MethodParams> ebParam_;
    std::vector<ByteVector> metadataArr_;
    std::vector<int32_t> indexFixedExpo_;
    ExposureFusionFn engine_ = &exposure_fusion;
    bool showsAlerts_ = true;
    int32_t lastResult_ = 0;
};

} // namespace tv

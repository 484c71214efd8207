// What Step 3 does to the image: a contrast curve built from four values
// (shadows, darks, lights, highlights) and an optional sharpening of the
// lightness, run on the 8-bit preview copy while the user works and once on
// the full-resolution final image when the user saves. This is the Qt-free
// half of the Step 3 controller: the window (FinishController) reads its
// controls into FinishSettings and calls FinishControllerCore; everything
// here is testable without widgets.
//
// Threads: the main thread calls, and runs a pass's work (FinishPassJob) on
// a worker; the kernels (finishing_kernels.h) spread rows over nbProc
// threads within each call. Buffers: the core owns the
// preview copy and the last finished preview; the document
// (ZQHdrImageDocument) owns the final image and the hslMap, which the core
// replaces only on success.
#pragma once

#include "app/common/hdr_image_document.h"
#include "screens/step3/core/finishing_kernels.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// a + (b - a) x t.
float lerp(float a, float b, float t);

// Cubic Hermite interpolation at x through n points (points: x0, y0, x1, y1,
// ...; 2n values) with one slope each (n values). The segment is the last
// one whose start is <= x (the first below x1, the last beyond x(n-1)).
// Point and slope counts that disagree: "inconsistent input in
// hermiteInterpolate" on the standard error, and 0.
float hermiteInterpolate(float x, const std::vector<float>& points, const std::vector<float>& slopes);

// The curve's five control points for [s, d, l, h] (below) as x0, y0, ...,
// x4, y4: (0, 0), a shadow point ((0.25, 0.25) when s and d are 0), the mid
// point (x2, 0.5), a highlight point ((0.75, 0.75) when l and h are 0), (1, 1).
std::array<float, 10> contrastCurvePoints(const std::array<float, 4>& values);

// The contrast curve for [s, d, l, h] = [-shadows, -darks, lights,
// highlights] x 0.01: a monotone-limited Hermite S through five points.
// Null when the table's memory cannot be had (the caller keeps identity).
std::shared_ptr<const ContrastCurveLUT> getContrastCurveLUT(const std::array<float, 4>& values);

// The four contrast sliders as they read.
struct ContrastSliders {
    float shadows = 0.0f;
    float darks = 0.0f;
    float lights = 0.0f;
    float highlights = 0.0f;
    // Every slider reads 0 as an integer.
    bool allZero() const;
    bool operator==(const ContrastSliders&) const = default;
};

// The table the pass uses: identity when allZero() (the curve routine is not
// called) or when the curve cannot be had; otherwise getContrastCurveLUT of
// the slider values scaled as above (products in double, stored as float).
ContrastCurveLUT contrastCurveForSliders(const ContrastSliders& sliders);

// The contrast popup's presets, in menu order ("None" first), and the text
// of its disabled last item after a manual change.
struct ContrastPreset {
    const char* title;
    ContrastSliders values;
};
extern const std::array<ContrastPreset, 6> kContrastPresets;
inline constexpr const char* kCustomContrastTitle = "Custom";

// The contrast preset whose four values the sliders hold (an index of
// kContrastPresets, 0 for "None"), or -1 when they hold none of them: then
// the popup reads "Custom". The popup is marked from the sliders after every
// preview pass, so it never names values the saved image does not get.
int contrastPresetHeldBy(const ContrastSliders& sliders);

// The sharpening popup's items in menu order ("None" first).
struct SharpenPreset {
    const char* title;
    SharpenParams params;
};
extern const std::array<SharpenPreset, 4> kSharpenPresets;

// The parameters for a popup title; any title not in kSharpenPresets is
// "None" (1, 0, 0), which changes nothing.
SharpenParams sharpenParamsForTitle(std::string_view title);

// YES when a sharpening or contrast preset above "None" is chosen or a
// contrast slider reads a non-zero integer.
bool hasUsedSharpenOrContrast(int sharpenIndex, int contrastIndex, const ContrastSliders& sliders);

// What the controls say when a pass runs.
struct FinishSettings {
    ContrastSliders contrast;
    SharpenParams sharpen;
};

// An applied crop in image pixels, origin top left (empty: width 0).
struct CropRectPixels {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const CropRectPixels&) const = default;
};

// The kernel pass refreshImage runs (a seam for tests that need it to fail).
using FinishPassFn = int32_t (*)(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel,
                                 int32_t bgr, int32_t rowLength, int32_t bitsPerSample, const uint16_t* lut,
                                 const SharpenParams& params, const uint8_t* map, void* image,
                                 int64_t minPixelsPerThread);

// An image the core replaces as a whole and never writes in place, shared
// with the jobs that read it: a pass or the window's display of it goes on
// with the image it was given while the main thread moves on to another.
// Reads as a const Bytes.
class SharedImageBytes {
public:
    SharedImageBytes& operator=(Bytes bytes)
    {
        shared_ = std::make_shared<const Bytes>(std::move(bytes));
        return *this;
    }
    const Bytes& bytes() const { return shared_ ? *shared_ : empty(); }
    operator const Bytes&() const { return bytes(); }
    const SharedBytes& shared() const { return shared_; }
    size_t size() const { return bytes().size(); }
    const uint8_t* data() const { return bytes().data(); }
    uint8_t operator[](size_t i) const { return bytes()[i]; }
    friend bool operator==(const SharedImageBytes& a, const SharedImageBytes& b) { return a.bytes() == b.bytes(); }
    friend bool operator==(const SharedImageBytes& a, const Bytes& b) { return a.bytes() == b; }

private:
    static const Bytes& empty()
    {
        static const Bytes none;
        return none;
    }
    SharedBytes shared_;
};

// One finishing pass as a job of its own (preparePass, run, adoptPass): it
// owns its copy of the image and co-owns the map, so run() may go on a
// worker while the main thread keeps the core; adoptPass puts the results
// in place on the main thread.
struct FinishPassJob {
    SharedBytes source; // the image the pass starts from
    size_t bytes = 0;   // of it, hOrig x row length x bytes a sample
    Bytes bitmap;       // the copy being finished (made by run)
    SharedBytes map;    // the document's map; built by run() when null
    bool mapBuilt = false;
    bool fullRes = false;
    int32_t width = 0, height = 0, spp = 3, rowStride = 0, bits = 8, threads = 1;
    FinishSettings settings;
    FinishPassFn pass = nullptr;
    int32_t result = 0; // the kernel's
    void run();
};

// The preview copy of a final image and its layout: updateInputImageForProcess's
// work on data it is given (the workflow makes it on a worker before Step 3
// opens). Nothing when the image information is missing or the image holds
// too few bytes.
struct PreviewCopy {
    Bytes bytes;
    int32_t width = 0, height = 0, samples = 0, bits = 0, rowStride = 0;
};
std::optional<PreviewCopy> make_preview_copy(const ImageInfoDico& info, const SharedBytes& final);

// The Qt-free state of the Step 3 controller: the layout of the image being
// finished, the preview copy, the last finished preview, the applied crop.
class FinishControllerCore {
public:
    // threads: the kernels' thread count (engine_processor_count() in the
    // window); 1 runs everything on the calling thread.
    explicit FinishControllerCore(int32_t threads = 1) : nbProc(threads) {}

    void setPointerToZQDoc(ZQHdrImageDocument* doc) { doc_ = doc; }
    ZQHdrImageDocument* document() const { return doc_; }

    // Builds the 8-bit preview copy from the document's final image (a
    // 16-bit image gives the high byte of each sample, rows packed) and
    // resets the layout fields, wInit and hInit included. false when the
    // image information is missing or the final image holds too few bytes
    // ("finalImageData is  %zu / %d   vs  %zu" on the standard error).
    bool updateInputImageForProcess();
    // The same with a copy made elsewhere.
    void usePreviewCopy(PreviewCopy copy);

    // The pass. fullRes false: on the preview copy; the result becomes
    // previewImageData. fullRes true: on the document's final image; on
    // success the finished image replaces it and the hslMap is dropped. Runs
    // only when needRefreshImage is set and a document is there; builds and
    // stores the hslMap first when the document has none.
    // Returns the kernel's row count (> 0) on success; 0 when nothing ran
    // (flag not set, no document or image); negative: the kernel's code
    // (-4 also when the map's memory cannot be had; -1 at full resolution
    // when the document's image is not of the layout's size, as after a
    // preview crop whose full-resolution crop failed). On a negative result
    // the document's final image and previewImageData are as they were: at
    // full resolution the caller reports the failure and goes back to the
    // save loop with the unfinished image.
    int32_t refreshImage(bool fullRes, const FinishSettings& settings);
    // refreshImage in three steps: preparePass gives the job what it reads
    // (1 ready, else refreshImage's result with nothing to run), job.run()
    // is the work (the copy included), adoptPass stores a map the job built
    // and, on success, the result, and returns refreshImage's result.
    int32_t preparePass(bool fullRes, const FinishSettings& settings, FinishPassJob* job) const;
    int32_t adoptPass(FinishPassJob& job);

    // Applies rectAppliedCrop (image pixels) to the preview copy and to the
    // document's hslMap. Returns crop_image's result; on success the layout
    // becomes the crop's and the copy the cropped one. A map that cannot be
    // cropped is dropped (set to null, rebuilt at the next pass), never kept
    // at the old size. Nothing changes on failure.
    int32_t cropPreview(const CropRectPixels& rect);

    // At save, when isCropped: crops the document's final image by
    // rectAppliedCrop. Sides below 5: nothing (returns 0). On success the
    // document's WidthFullRes, HeightFullRes and RowFullRes (crop width x
    // spp) describe the crop, the layout follows and isCropped is cleared.
    int32_t cropFullRes();

    // Back to the uncropped image: rectAppliedCrop cleared, the preview copy
    // rebuilt, the hslMap dropped, isCropped cleared. false (nothing else
    // changed but the rectangle) when the copy cannot be rebuilt.
    bool undoCrop();

    // Layout of the image being finished (after a crop: of the crop).
    int32_t wOrig = 0, hOrig = 0;
    int32_t spp = 3;
    int32_t bpsOrig = 16;
    int32_t rowStride = 0; // samples a row
    int32_t wInit = 0, hInit = 0; // the uncropped size
    int32_t nbProc = 1;

    bool needRefreshImage = false;
    bool isCropped = false;
    CropRectPixels rectAppliedCrop;

    SharedImageBytes inputImageForProcess; // 8-bit, hOrig x rowStride
    SharedImageBytes previewImageData;     // the last finished preview, same layout

    // The kernel pass refreshImage runs (a seam for tests that need it to fail).
    using FinishPassFn = tv::FinishPassFn;
    FinishPassFn finishPass = &apply_finish_pass_threaded;

private:
    ZQHdrImageDocument* doc_ = nullptr;
};

} // namespace tv

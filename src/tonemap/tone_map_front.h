// ToneMap: the object through which the interface renders a merged HDR image
// with one of the four tone-mapping methods: the Step 1 combined thumbnail
// (Details Enhancer, 8-bit, no progress), the Step 2 live preview (any
// method, 8-bit, no progress) and the full-resolution render (any method,
// 16-bit, progress). A caller creates one per render, gives it the method's
// settings and the geometry, calls one render method and drops it.
//
// It holds no pixels: each render copies the method's settings into a
// private block, builds the descriptor and options, allocates the output,
// calls the method's engine (details_enhancer, tone_compressor,
// contrast_optimizer, tone_zuzuzeve) on the calling thread, and returns the
// image as a byte vector, or std::nullopt when the settings are refused, the
// engine gives no image (a result of 0 or below), an allocation fails, the
// geometry is not set, or the source is shorter than the geometry says;
// lastResult() tells which.
//
// Geometry: rowLen = max(row length, width x spp); the source is
// RgbePlanarRows (docType 0, every caller), interleaved 16-bit (1) or 8-bit
// (any other) rows of rowLen samples. Result bytes: height x rowLen x
// bitsOut/8, except the Daza Zuzuzeve (width x height x spp x bitsOut/8: it
// ignores the row length). The Tone Compressor always reads RgbePlanarRows.
//
// The full-size flag: the Details Enhancer reports progress and takes its
// two-pass mode (passMode 1) for a long side above 2000; the Contrast
// Optimizer reports progress and, as the render ends, lets go of the large
// blocks the engine kept (large_blocks.h); the other two ignore it.
//
// Contrast Optimizer preview state: the work data (4 x pyramid_buffer_size
// bytes of the size) and the dynamic range (settings word 18) that the
// Step 2 window keeps between previews and hands back. With the full-size
// flag off and work data of exactly that length:
//  - reuse flag off: the render builds the work data (runMode 2) and
//    tm3WorkPreview() / getTm3DR() return it and the range it measured
//    (tm3WorkPreview() then refers to the caller's work data itself, not
//    a copy: 26 MB at the default size of a 24 MP set, a few ms a render;
//    it is valid while that buffer lives unchanged);
//  - reuse flag on: only the colour stage runs, from the work data, with
//    word 18 = the range set by setTm3DR (when above 0); both stay.
// Work data of another length is not used (a full render; tm3WorkPreview
// stays as it was). The work data is marked with the size and a
// fingerprint of the source it was built from, in bytes the engine leaves
// unused behind the normalised luminance; a reuse call whose work data was
// built from another source or size (or whose build failed) builds anew
// instead, so getTm3DR always gives the range of the work data.
//
// Preview keep (ToneMapPreviewKeep, the full-size flag off): what a Step 2
// window keeps of its renders of one source so that the next render redoes
// only the stages whose settings changed, giving the same bytes as a render
// from nothing. Each keep is marked with the size and a fingerprint of the
// source (as the Contrast Optimizer's work data), so a keep made from
// another source or size is rebuilt, never used:
//  - Details Enhancer: the work block (allocated once, not cleared again)
//    and the normalised solution with its statistics; a render whose
//    settings agree with the kept ones on every word but the final pass's
//    runs only the final pass (runMode 1);
//  - Tone Compressor: the log statistics of the source;
//  - Daza Zuzuzeve: the renderer's session (zuzuzeve.h), which reruns only
//    the stages whose settings changed, and the colour stage after it;
//  - Contrast Optimizer: the output block (its work data stays the
//    caller's, as above).
// A keep is used by one render at a time; different keeps may serve renders
// on different threads at once.
//
// Progress (the full-size flag; the Details Enhancer and the Contrast
// Optimizer, which then ends its reports with 100 %): tone_map_progress posts
// "progressReportUpdated" (object null) through the engine's notification
// centre on the rendering thread, with the localised "Tone mapping...",
// the localised description, and the percentage done (0 to 100).
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "colorstage/colorstage.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tv {

struct MethodEngines;
class ZuzuzeveSession;

// The size, depth and fingerprint of the source a kept result was made from;
// the Details Enhancer's also the photo it showed (its wrap follows the
// photo).
struct PreviewSourceMark {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    uint64_t fingerprint = 0;
    int32_t photoWidth = 0;
    int32_t photoHeight = 0;
    bool operator==(const PreviewSourceMark&) const = default;
};

// What the preview keeps between renders of one source (see above). Empty
// until the first render; movable, not copyable.
struct ToneMapPreviewKeep {
    ToneMapPreviewKeep();
    ~ToneMapPreviewKeep();
    ToneMapPreviewKeep(ToneMapPreviewKeep&&) noexcept;
    ToneMapPreviewKeep& operator=(ToneMapPreviewKeep&&) noexcept;

    struct Enhancer {
        Scratch<unsigned char> work; // the engine's work block
        int64_t workBytes = 0;
        std::vector<float> solution; // the normalised solution (w x h)
        HdrStats stats{};
        MethodParams words{};        // the settings it was made with
        PreviewSourceMark mark;
        bool valid = false;
    } enhancer;
    struct Compressor {
        HdrStats stats{};
        PreviewSourceMark mark;
        bool valid = false;
    } compressor;
    struct Zuzuzeve {
        std::unique_ptr<ZuzuzeveSession> session;
        PreviewSourceMark mark;
    } zuzuzeve;
    struct Optimizer {
        Scratch<unsigned char> block; // the output block, written whole by every render
        uint64_t bytes = 0;
    } optimizer;
};

class ToneMap {
public:
    // Threads: the processes this process may run on (1 to 32); size 0,
    // spp 3, bits in 8, bits out 16, docType 0; no settings.
    ToneMap();
    // The same with other engines (tests).
    explicit ToneMap(const MethodEngines& engines);

    // Width, height, samples a pixel, bits in, bits out and the output row
    // length (rowLength; 0 for packed rows) from the record.
    void setImageDimsFrom(const ImageDims& dims);
    void setDocType(int32_t docType);
    // The full size of the photo the source shows, handed to every engine
    // (optimParam::photo): the choices that must look the same at every size
    // of a photo are made on it. 0 x 0 (the start): the source is the photo.
    void setPhotoSize(PhotoSize photo) { photo_ = photo; }
    // Settings of method codes 1 to 4; std::nullopt renders on 60 zero words.
    void setTMParam1(std::optional<MethodParams> params);
    void setTMParam2(std::optional<MethodParams> params);
    void setTMParam3(std::optional<MethodParams> params);
    void setTMParam4(std::optional<MethodParams> params);
    // Code 2 all zeros, codes 1 and 3 their defaults; code 4 unchanged.
    void setParamToDefault();

    void setTm3WorkPreview(ByteVector workData);
    const ByteVector& tm3WorkPreview() const { return builtWork_ != nullptr ? *builtWork_ : tm3WorkPreview_; }
    void setTm3DR(float dynamicRange);
    float getTm3DR() const { return tm3DR_; }

    // keep: the preview keep of this source, or null (read and written only
    // with the full-size flag off).
    std::optional<ByteVector> enhancerToneMap(bool fullSize, std::span<const uint8_t> sourceHdrData,
                                              ToneMapPreviewKeep* keep = nullptr);
    std::optional<ByteVector> compressorToneMap(bool fullSize, std::span<const uint8_t> sourceHdrData,
                                                ToneMapPreviewKeep* keep = nullptr);
    std::optional<ByteVector> zuzuzeveTonemapped(bool fullSize, std::span<const uint8_t> sourceHdrData,
                                                 ToneMapPreviewKeep* keep = nullptr);
    // workData: the kept work data or null; the engine writes into it when
    // it builds (see above).
    std::optional<ByteVector> optimizerToneMap(bool fullSize, bool sameCoreTm3, std::span<const uint8_t> sourceHdrData,
                                               ByteVector* workData, ToneMapPreviewKeep* keep = nullptr);

    // The code of the last render: 1 for an image, else why there is none:
    // -1 the geometry is not set or the source is short, -4 out of memory
    // (the front's own allocations or the engine's), kSettingsNotRenderable
    // (-9) settings the method cannot render (check_render_settings: not
    // finite, or outside the range its engine renders; the engine is not
    // called), or the engine's own negative code (0 when it gave none).
    int32_t lastResult() const { return lastResult_; }

    // The progress callback of the full-size renders; never asks to cancel.
    static void tone_map_progress(int* cancel, float fraction);

    int32_t threadCount() const { return nbProc_; }

private:
    struct Render; // the records and settings copy of one render

    Render begin(const std::optional<MethodParams>& params, int32_t bpsIn, int32_t rowIn, int32_t rowOut) const;
    int32_t rowLen() const;
    // Keep a render's code: fail gives no image; finish 1 with an image, -4
    // when its copy could not be had.
    std::nullopt_t fail(int32_t code);
    std::optional<ByteVector> finish(std::optional<ByteVector> image);
    int32_t sourceDepth() const;

    const MethodEngines* engines_;
    int32_t iMax_ = 0;
    int32_t jMax_ = 0;
    int32_t spp_ = 3;
    int32_t bpsIn_ = 8; // kept; the renders take the source depth from docType_
    int32_t bpsOut_ = 16;
    int32_t rowOut_ = 0;
    int32_t docType_ = 0;
    PhotoSize photo_;
    std::optional<MethodParams> tmParam1_;
    std::optional<MethodParams> tmParam2_;
    std::optional<MethodParams> tmParam3_;
    std::optional<MethodParams> tmParam4_;
    ByteVector tm3WorkPreview_;
    const ByteVector* builtWork_ = nullptr; // the caller's work data the last render built
    float tm3DR_ = 0.0f;
    int32_t nbProc_ = 1;
    int32_t lastResult_ = 0;
};

} // namespace tv

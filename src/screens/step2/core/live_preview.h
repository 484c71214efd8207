// The Step 2 live preview, without widgets: the preview size of a zoom level,
// the reduced copies of the preview data made once per level, the rendering
// of one preview through the ToneMap front (methods 1 to 4) or the Fusion
// front (10 and 15), the Contrast Optimizer's work-data reuse, the layout of
// the preview area and the nearest-neighbour resize of the ghost mask.
//
// Buffers: the workflow's preview data (the HDR as RgbePlanarRows, the
// aligned 8-bit photos back to back, the one-bit ghost mask) are shared and
// never written; the renderer keeps its reduced copies and the Contrast
// Optimizer's work data. A reduced copy remembers its size, and a render
// uses a copy only at the size it renders, so a copy kept from an earlier
// level (after a failed allocation or reduction) never reaches an engine
// at the wrong size: the render gives nothing and the previous preview
// stays on screen.
//
// Kept between renders besides the Contrast Optimizer's work data: the
// ToneMap front's preview keep of the method rendered last (the Details
// Enhancer's solution and work block, the Tone Compressor's statistics, the
// Daza Zuzuzeve's renderer session), so a slider whose setting does not feed
// a method's expensive stages re-renders only the stages after it, with the
// bytes of a render from nothing. It belongs to the renderer object, is
// dropped when the sources or the size change and when another tone-mapping
// method renders; at the default size of a 24 MP set it holds at most about
// 55 MB (the Daza Zuzuzeve's colour planes, luminance layers and output).
//
// Threads: a renderer is used by one thread at a time (the window's render
// jobs run one after another, on a worker); the fronts spread their work
// over their own threads within the call. The kept dynamic range of the
// Contrast Optimizer is one value for the process, as every Step 2 window
// shares it; it is atomic, as the render jobs of two windows may run at once.
//
// Fast first previews: a render that rebuilds a method's expensive stages
// (slowRender) may be preceded by a draft of the same settings, the method
// rendered from copies of about kDraftPixels, which the window scales to
// the preview's size as it scales the Contrast Optimizer's renders. The
// draft renders on a renderer of its own (its own
// reduced copies and keeps, and it never touches the kept Contrast
// Optimizer dynamic range), so the exact render that follows gives the same
// bytes as without it. The caller shows the draft only until the exact
// render of the same settings replaces it.
//
// Work-data reuse: the Contrast Optimizer reuses its work data only when
// the caller's decision allows it (sameCore) AND the work data were built
// from settings with the same core slots. A render may be skipped (the
// newest request wins) or a change made while the preview is off is never
// rendered; either way the work data on hand may stem from older core
// settings than the caller's decision compared with, and reusing them would
// show an image that no synchronous sequence of renders of these settings
// gives. Built anew they give the same bytes as reused ones would.
#pragma once

#include "app/common/preview_sizes.h"
#include "app/common/workflow_records.h"
#include "fusion/fusion.h"
#include "imageio/imageio.h"
#include "tonemap/tonemap.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tv {

// --- sizes -----------------------------------------------------------------------
// Preview size (pw, ph) and Contrast Optimizer base size (tw, th) of a level,
// each side limited by the preview buffers' (W, H) and truncated.
struct PreviewGeometry {
    int32_t pw = 0, ph = 0;
    int32_t tw = 0, th = 0;
    bool operator==(const PreviewGeometry&) const = default;
};
PreviewGeometry preview_geometry(int32_t level, SizeF origDim, SizeF biggestPreviewDim);

// The largest level from `level` down to `minLevel` whose preview
// (preview_geometry) fits inside `area` on both sides; `minLevel` when none
// does, and `level` itself when it is at or below `minLevel` already.
int32_t preview_level_fitting(int32_t level, int32_t minLevel, SizeF origDim, SizeF biggestPreviewDim, SizeF area);

// --- the ghost mask's resize ---------------------------------------------------------
// Nearest neighbour: destination (i, j) takes source (trunc(i sx), trunc(j sy))
// with sx = srcW / dstW in single precision, limited to the last column and row.
// Type 16: 16-bit source, 8-bit destination, the high bytes of the first,
// middle ((spp - 1) / 2) and last samples; type 8 the same with 8-bit samples;
// row lengths in bytes, a length below samples x width counts as that. Type 1:
// one bit plane, rows packed end to end, most significant bit first; bits are
// only set (the destination must start zeroed). Returns the destination rows;
// -1 for another type or a null buffer; 0 for a destination height below 1.
int32_t resize_nearest_rgb8(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, int32_t srcSpp, int32_t dstSpp,
                            int32_t type, int32_t srcRowBytes, int32_t dstRowBytes, const uint8_t* src, uint8_t* dst);

// --- the preview area's layout (adjustScrollPreview) ----------------------------
struct FrameF {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FrameF&) const = default;
};
struct ScrollPreviewInput {
    FrameF initScroll;           // the preview scroll view as the layout gives it
    SizeF initWindow;            // the window's size as loaded
    SizeF window;                // its size now
    double initMinWidth = 0;     // the window's minimum width as loaded
    double thumbColumnWidth = 0; // the thumbnail column's width, at the window's left
    bool thumbnailsShown = true; // hidden, the area starts the column's width further left
    SizeF image;                 // the preview image's size (pw, ph)
};
struct ScrollPreviewLayout {
    FrameF frame;       // the scroll view's frame (top-left origin)
    double minWidth;    // the window's minimum width
};
// The area available to the preview (preview_area) is the initial frame
// grown or shrunk by the window's change in size (e = width change + the
// thumbnail column's width while it is hidden, f = height change). In each
// direction the scroll view is as large as the image where the image is
// smaller than that area, centred in it, and fills it otherwise: a window
// made smaller than it was laid out (a laptop screen) shrinks the preview
// area, whose image then scrolls (the window opens at a level that shows
// whole, preview_level_fitting). The window's minimum width stays the one
// loaded.
FrameF preview_area(const ScrollPreviewInput& in);
ScrollPreviewLayout adjustScrollPreview(const ScrollPreviewInput& in);

// --- the settings store's reuse decision ---------------------------------------------
// True when the stored block of the method and the new one agree on the
// method's core slots (same_core_params gives 1); false when either is
// missing.
bool checkSameCoreHdrParam(int method, const std::optional<MethodParams>& stored, const MethodParams& params);

// --- the renderer ----------------------------------------------------------------------
// What the workflow hands over, at the preview buffers' size (W, H).
struct PreviewSources {
    int32_t width = 0;           // W
    int32_t height = 0;          // H
    int32_t spp = 3;             // samples a pixel of the photos and results
    int32_t imageCount = 0;
    SharedBytes hdr;             // RgbePlanarRows, W x H x 4 bytes
    SharedBytes photos;          // imageCount x W x H x spp bytes
    SharedBytes ghostMask;       // (W x H) / 8 + 1 bytes, or none
    std::vector<ByteVector> metadata; // one ExifRecord per photo (fusion ghost fill)
    ImageDims dims;              // the workflow's record (bits 8 in and out)
};

// A reduced copy and the size it was made at.
struct ReducedCopy {
    ByteVector data;
    int32_t width = 0;
    int32_t height = 0;
    bool fits(int32_t w, int32_t h) const { return !data.empty() && width == w && height == h; }
};

// Resizes one RgbePlanarRows image or the photos into copies, keeping
// `keep` as it was when any step fails (allocation or a negative result).
// Returns whether the copy was replaced.
bool reduce_hdr_copy(const uint8_t* hdr, int32_t W, int32_t H, int32_t w, int32_t h, ReducedCopy& keep);
bool reduce_photos_copy(const uint8_t* photos, int32_t count, int32_t W, int32_t H, int32_t spp, int32_t w, int32_t h,
                        ReducedCopy& keep);
bool reduce_mask_copy(const uint8_t* mask, int32_t W, int32_t H, int32_t w, int32_t h, ReducedCopy& keep);

// The process's kept Contrast Optimizer dynamic range (0 before the first
// Contrast Optimizer render).
std::atomic<float>& kept_tm3_dynamic_range();

// Drafts are made from copies of at most this many pixels (364 x 243 for
// the default preview of a 24 MP set): the Contrast Optimizer's render
// does not shrink in proportion to its size down there (its levels and
// tables cost much the same), and at 512 x 341 it took some 70 ms on 4
// cores, over the 50 ms a first preview may take.
inline constexpr int64_t kDraftPixels = 90000;

// The size a draft of a w x h render is made at: both sides divided by the
// smallest whole factor (at least 2) that brings the area to kDraftPixels
// or below, truncated, at least 2 pixels each.
std::pair<int32_t, int32_t> draft_size(int32_t w, int32_t h);

class PreviewRenderer {
public:
    PreviewRenderer();
    ~PreviewRenderer();
    PreviewRenderer(PreviewRenderer&&) noexcept;
    PreviewRenderer& operator=(PreviewRenderer&&) noexcept;

    void setSources(PreviewSources sources)
    {
        src_ = std::move(sources);
        forgetKept();
    }
    const PreviewSources& sources() const { return src_; }
    void setOrigImageDim(SizeF dim) { origDim_ = dim; }
    SizeF origImageDim() const { return origDim_; }

    // changeBasePreviewSizeTo: the geometry of the level; the reduced copies
    // are rebuilt when pw is below W (the ghost mask only with useGhostMask,
    // at least two photos and a mask).
    const PreviewGeometry& changeSize(int32_t level, bool useGhostMask);
    // The same for a geometry worked out elsewhere (tests, benchmarks).
    const PreviewGeometry& useGeometry(const PreviewGeometry& geometry, bool useGhostMask);
    const PreviewGeometry& geometry() const { return geo_; }
    // The record of the current preview: the workflow's with entries 0 and 1
    // = pw, ph.
    ImageDims imageDimsData() const;

    // Renders `method` with the settings (nullopt: the front's defaults).
    // sameCore: the Contrast Optimizer may reuse its work data (the settings
    // store's decision). The bytes are w x h x spp, (w, h) = renderSize(method);
    // nullopt when the method is unknown, the sources do not fit or the
    // front gives nothing or a result of another length.
    std::optional<ByteVector> render(int method, const std::optional<MethodParams>& params, bool sameCore);
    // (pw, ph), or (tw, th) for the Contrast Optimizer.
    std::pair<int32_t, int32_t> renderSize(int method) const;

    // Whether render(method, params, sameCore) rebuilds the method's
    // expensive stages, so that a draft is worth showing first: for the
    // Details Enhancer, the Contrast Optimizer and the two fusions, the
    // first render of the method at this size and every render whose
    // settings differ from the last one's in a slot that feeds those
    // stages (the Contrast Optimizer: every render, as even one reusing its
    // work data takes 130 ms); never for the Tone Compressor and the Daza
    // Zuzuzeve, whose renders stay within 100 ms.
    bool slowRender(int method, const std::optional<MethodParams>& params, bool sameCore) const;
    // The draft of render(method, params, false): the method rendered at
    // draft_size(renderSize(method)) from copies reduced from the preview
    // buffers; width x height x spp bytes. Leaves this renderer's own
    // copies, keeps and the kept dynamic range as they were. nullopt when
    // the render fails (without an alert: the exact render that follows
    // tells of a failure once) or the size is too small for a draft.
    struct Draft {
        ByteVector bytes;
        int32_t width = 0;
        int32_t height = 0;
    };
    std::optional<Draft> renderDraft(int method, const std::optional<MethodParams>& params);
    // The engine of the fusion renders (drafts included): exposure_fusion,
    // or a stand-in in tests (which renders without reuse).
    void setFusionEngine(ExposureFusionFn engine) { fusionEngine_ = engine; }

    // The photo at `index` at the preview size (the preview check box off):
    // w x h x spp bytes, empty when out of range.
    ByteVector basePhoto(int32_t index) const;

    // What the last render did (tests and benchmarks).
    struct LastRender {
        int method = 0;
        bool usedReducedSource = false;
        bool sameCore = false;       // the Contrast Optimizer reused its work data
        bool gaveDynamicRange = false; // setTm3DR was called with the kept range
        bool noMemory = false;       // no image for want of memory
    };
    const LastRender& lastRender() const { return last_; }
    const ReducedCopy& reducedHdr() const { return hdr_; }
    const ReducedCopy& reducedTm3Hdr() const { return tm3Hdr_; }
    const ReducedCopy& reducedPhotos() const { return photos_; }
    const ReducedCopy& reducedMask() const { return mask_; }
    const ByteVector& tm3WorkPreview() const { return tm3Work_; }

private:
    void forgetKept();
    std::optional<ByteVector> renderToneMap(int method, const std::optional<MethodParams>& params, bool sameCore,
                                            int32_t w, int32_t h);
    std::optional<ByteVector> renderFusion(int method, const std::optional<MethodParams>& params, int32_t w,
                                           int32_t h);

    PreviewSources src_;
    SizeF origDim_;
    PreviewGeometry geo_;
    ReducedCopy hdr_, tm3Hdr_, photos_, mask_;
    ByteVector tm3Work_;
    std::optional<MethodParams> tm3WorkParams_; // the settings tm3Work_ was built from
    ToneMapPreviewKeep keep_;
    int keptMethod_ = 0;
    // What the fusion renders keep for the next render of the same photos.
    FusionReuse fusionReuse_;
    LastRender last_;
    // The settings of the last render that gave an image (its method in
    // lastRendered_), for slowRender.
    int lastRendered_ = 0;
    std::optional<MethodParams> lastParams_;
    bool useGhostMask_ = false;
    // A draft renderer publishes no Contrast Optimizer dynamic range.
    bool publishesRange_ = true;
    bool showsAlerts_ = true; // a failed fusion's alert
    ExposureFusionFn fusionEngine_ = &exposure_fusion;
    // The renderer drafts are made on, for the geometry draftFor_.
    std::unique_ptr<PreviewRenderer> draft_;
    PreviewGeometry draftFor_;
};

} // namespace tv

// The Step 2 preview area: the preview sizes (levels) and their zoom
// buttons, the render requests and the image shown, and the scroll view's
// place in the window as it is resized.
//
// Renders run on the runner given (the workflow's Worker; without one, at
// once on the calling thread), one at a time, the newest request winning
// (LatestJobQueue): a drag leaves at most one render queued behind the
// running one, a render that ends after a newer request is not shown, and
// the last preview stays on screen until the next one arrives. A render
// that gives no image takes the last preview off and says so in its place
// (txtNoPreview) until a render gives one: the Process pass would give none
// either; a render that failed for want of memory says that instead
// (preview_without_memory_text). The renderer
// (its reduced copies and the Contrast Optimizer's work data) belongs to the
// render jobs: the main thread only reads it while no render runs (tests).
// The image shown is converted and scaled on the worker too (up to 0.15 s
// at the largest level, measured), so the window keeps repainting.
//
// Drafts: a render whose exact form rebuilds its method's expensive stages
// (PreviewRenderer::slowRender) first shows a draft, rendered small and
// scaled here as the Contrast Optimizer's renders are; the exact render of
// the same request is then asked for in the same queue, so a drag still
// leaves at most one job waiting, a stale draft is dropped without its
// exact render, and a draft is never shown after the exact render of its
// own or newer settings. Renders made at once show no drafts: both would
// reach the screen in one go.
#pragma once

#include "app/common/background_work.h"
#include "screens/step2/core/live_preview.h"

#include <QImage>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace Ui {
class ImageAdjustment;
}

namespace tv {

// What one render needs besides the sources, taken by value: the main
// thread goes on changing the store and the controls while it runs.
struct PreviewRequest {
    int method = 0;
    std::optional<MethodParams> params;
    bool sameCore = false;            // the store's reuse decision
    std::optional<int32_t> basePhoto; // set: show this photo, not a render
};

// What the preview area says when a render failed for want of memory.
std::string preview_without_memory_text();

class AdjustmentPreviewArea {
public:
    // renders: kept, not owned; null: at once on the calling thread.
    AdjustmentPreviewArea(Ui::ImageAdjustment& ui, QWidget& window, BackgroundRunner* renders);

    // After the window is laid out: the frames the scroll view follows.
    void rememberLayout();
    // A new preview size: the sources as the renders are given them, the
    // geometry of the level, and what the next render job reduces the
    // copies to. useGhostMask: ghost removal ran (the reduced mask is made
    // only then).
    const PreviewGeometry& setSize(int32_t level, PreviewSources sources, SizeF origDim, bool useGhostMask);
    // The preview widget takes the size's geometry and the scroll view its
    // place, scrolled to the top.
    void fitToSize();
    // The zoom buttons, each off at its end of the levels.
    void showZoomButtons(int32_t level, int32_t minLevel, int32_t maxLevel);
    // Asks for a render (or the base photo); profile: the photos' colour
    // profile, for the conversion to the display.
    void request(const PreviewRequest& what, const SharedBytes& profile);
    // Shows the last rendered preview again (black when there is none), or
    // that the settings give no image.
    void showLastRender(const SharedBytes& profile);
    // Whether the area says that the settings give no image.
    bool showsNoImage() const { return noImage_; }
    // The scroll view follows the window's size and the thumbnail column.
    void adjustScrollPreview();
    // The room the window's size and the thumbnail column leave the preview.
    SizeF availableArea() const;

    // Called on the main thread when a render job ends (idle: no other waits
    // or runs) and when a rendered preview is shown.
    std::function<void(bool idle)> jobEnded;
    std::function<void()> renderShown;

    const QImage& shownPreview() const { return shownImage_; }
    const ByteVector& tonemappedImageData() const { return tonemapped_; }
    int renderCount() const { return renderCount_; }
    int renderJobsStarted() const { return renders_.started(); }
    int draftsShown() const { return draftsShown_; }
    bool showingDraft() const { return showingDraft_; }
    bool rendering() const { return renders_.busy(); }
    const PreviewRenderer& renderer() const { return render_->renderer; }
    const PreviewGeometry& geometry() const { return geometry_; }
    const PreviewSources& sources() const { return sources_; }

private:
    ScrollPreviewInput scrollPreviewInput() const;
    struct Job;
    void start(std::shared_ptr<Job> job);
    void showImage(const ByteVector& bytes, int32_t w, int32_t h, const SharedBytes& profile);
    void showPrepared(QImage image);
    void showNoImage();
    void hideNoImage();
    void placeNoImageText();

    Ui::ImageAdjustment& ui_;
    QWidget& window_;
    QRect initWinRect_;
    QRect initScrollPreviewRect_;
    QSize initWinMinSize_;

    // What the render jobs share: the renderer and the preview size it was
    // last set to (sizeSerial of setSize).
    struct RenderState {
        PreviewRenderer renderer;
        uint64_t sizeSerial = 0;
    };
    InlineRunner inlineRenders_;
    std::shared_ptr<RenderState> render_ = std::make_shared<RenderState>();
    LatestJobQueue renders_;
    PreviewSources sources_;
    PreviewGeometry geometry_;
    SizeF origDim_;
    int32_t level_ = 0;
    bool useGhostMask_ = true;
    uint64_t sizeSerial_ = 0;
    QImage shownImage_;
    int renderCount_ = 0;
    // Drafts only on a worker (see above).
    bool drafts_ = false;
    int draftsShown_ = 0;
    bool showingDraft_ = false;
    bool noImage_ = false; // the last render gave none
    bool noImageForMemory_ = false; // ... for want of memory
    QString settingsWithoutImageText_; // txtNoPreview's words as the window has them
    ByteVector tonemapped_;
    int32_t tonemappedW_ = 0, tonemappedH_ = 0;
};

} // namespace tv

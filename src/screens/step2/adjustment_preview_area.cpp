#include "screens/step2/adjustment_preview_area.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "app/common/shown_colours.h"
#include "ui_ImageAdjustment.h"

#include <QPainter>
#include <QPixmap>
#include <QScrollBar>

#include <tuple>

namespace tv {

namespace {

// Zoom button images drawn in code: a minus or plus in the window's text
// colour, its disabled colour when off.
QIcon zoom_icon(const QWidget* button, bool plus, bool on)
{
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = button->palette();
    p.setPen(QPen(pal.color(on ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText), 2.5));
    p.drawLine(QPointF(4, 10), QPointF(16, 10));
    if (plus)
        p.drawLine(QPointF(10, 4), QPointF(10, 16));
    return QIcon(pm);
}

// The preview as shown: w x h x spp bytes in the photos' colour space (the
// profile's, when given) converted for the display, which is taken as
// sRGB, and scaled to the preview size (the Contrast Optimizer renders at
// its base size); black at the preview size when the bytes do not fit.
// Reentrant: the render jobs make it on the worker.
QImage preview_image(const ByteVector& bytes, int32_t w, int32_t h, int spp, const SharedBytes& profile,
                     const PreviewGeometry& g)
{
    QImage image;
    if (w > 0 && h > 0 && (spp == 1 || spp == 3) && bytes.size() == static_cast<size_t>(w) * h * spp) {
        image =
            QImage(bytes.data(), w, h, w * spp, spp == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8).copy();
        if (profile)
            show_through_profile(image, profile->data(), profile->size());
        if (g.pw > 0 && g.ph > 0 && (w != g.pw || h != g.ph))
            image = image.scaled(g.pw, g.ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else if (g.pw > 0 && g.ph > 0) {
        image = QImage(g.pw, g.ph, QImage::Format_RGB888);
        image.fill(Qt::black);
    }
    // In the layout the screen's pixmaps use, made here on the worker: the
    // pixmap then takes the pixels as they are, where converting them on
    // the main thread took it 10-25 ms at 1824 x 1216.
    if (!image.isNull())
        image.convertTo(QImage::Format_RGB32);
    return image;
}

} // namespace

AdjustmentPreviewArea::AdjustmentPreviewArea(Ui::ImageAdjustment& ui, QWidget& window, BackgroundRunner* renders)
    : ui_(ui), window_(window), renders_(renders ? *renders : inlineRenders_), drafts_(renders != nullptr)
{
    ui_.txtNoPreview->hide();
    ui_.txtNoPreview->setAttribute(Qt::WA_TransparentForMouseEvents);
    settingsWithoutImageText_ = ui_.txtNoPreview->text();
}

std::string preview_without_memory_text()
{
    return localized_string("There is not enough memory to show this preview.") + " " +
           localized_string("Close other applications to free memory, then try again.");
}

void AdjustmentPreviewArea::rememberLayout()
{
    initWinRect_ = window_.geometry();
    initScrollPreviewRect_ = ui_.scrollPreview->geometry();
    initWinMinSize_ = window_.minimumSize();
}

const PreviewGeometry& AdjustmentPreviewArea::setSize(int32_t level, PreviewSources sources, SizeF origDim,
                                                      bool useGhostMask)
{
    sources_ = std::move(sources);
    origDim_ = origDim;
    level_ = level;
    useGhostMask_ = useGhostMask;
    // The render jobs reduce the copies for this size (changeSize) before
    // their next render; the geometry is the same rule's.
    ++sizeSerial_;
    geometry_ = preview_geometry(level, origDim,
                                 SizeF{static_cast<double>(sources_.width), static_cast<double>(sources_.height)});
    return geometry_;
}

void AdjustmentPreviewArea::fitToSize()
{
    ui_.previewImage->resize(geometry_.pw, geometry_.ph);
    adjustScrollPreview();
    ui_.scrollPreview->verticalScrollBar()->setValue(0);
}

void AdjustmentPreviewArea::showZoomButtons(int32_t level, int32_t minLevel, int32_t maxLevel)
{
    const bool minusOn = level > minLevel;
    const bool plusOn = level < maxLevel;
    ui_.btnZoomMinus->setIcon(zoom_icon(ui_.btnZoomMinus, false, minusOn));
    ui_.btnZoomMinus->setProperty("imageName", minusOn ? "ZoomMinusOn" : "ZoomMinusOff");
    ui_.btnZoomMinus->setEnabled(minusOn);
    ui_.btnZoomPlus->setIcon(zoom_icon(ui_.btnZoomPlus, true, plusOn));
    ui_.btnZoomPlus->setProperty("imageName", plusOn ? "ZoomPlusOn" : "ZoomPlusOff");
    ui_.btnZoomPlus->setEnabled(plusOn);
}

// Everything a render job needs, by value: the main thread goes on changing
// the store and the controls while it runs.
struct AdjustmentPreviewArea::Job {
    uint64_t sizeSerial = 0;
    PreviewSources sources;
    SizeF origDim;
    int32_t level = 0;
    bool useGhostMask = false;
    PreviewRequest what;
    // A render whose exact form rebuilds its expensive stages may show a
    // draft first; the exact render of the same job follows.
    bool mayDraft = false;
    SharedBytes profile;
    PreviewGeometry geometry;
};

void AdjustmentPreviewArea::request(const PreviewRequest& what, const SharedBytes& profile)
{
    auto job = std::make_shared<Job>();
    job->sizeSerial = sizeSerial_;
    job->sources = sources_;
    job->origDim = origDim_;
    job->level = level_;
    job->useGhostMask = useGhostMask_;
    job->what = what;
    job->mayDraft = drafts_ && !what.basePhoto;
    job->profile = profile;
    job->geometry = geometry_;
    start(std::move(job));
}

void AdjustmentPreviewArea::start(std::shared_ptr<Job> job)
{
    struct Result {
        std::optional<ByteVector> bytes;
        int32_t w = 0, h = 0;
        bool draft = false;
        bool noMemory = false; // no image for want of memory
        QImage shown;
    };
    auto result = std::make_shared<Result>();
    std::shared_ptr<RenderState> state = render_;
    renders_.request(
        [state, job, result] {
            PreviewRenderer& r = state->renderer;
            if (state->sizeSerial != job->sizeSerial) {
                r.setSources(job->sources);
                r.setOrigImageDim(job->origDim);
                r.changeSize(job->level, job->useGhostMask);
                state->sizeSerial = job->sizeSerial;
            }
            const int spp = job->sources.spp;
            const PreviewRequest& w = job->what;
            if (w.basePhoto) {
                result->bytes = r.basePhoto(*w.basePhoto);
                result->w = r.geometry().pw;
                result->h = r.geometry().ph;
                result->shown = preview_image(*result->bytes, result->w, result->h, spp, {}, job->geometry);
                return;
            }
            std::tie(result->w, result->h) = r.renderSize(w.method);
            if (job->mayDraft && r.slowRender(w.method, w.params, w.sameCore)) {
                if (std::optional<PreviewRenderer::Draft> d = r.renderDraft(w.method, w.params)) {
                    // preview_image scales it to the preview size.
                    result->bytes = std::move(d->bytes);
                    result->w = d->width;
                    result->h = d->height;
                    result->draft = true;
                }
            }
            if (!result->draft) {
                result->bytes = r.render(w.method, w.params, w.sameCore);
                result->noMemory = r.lastRender().noMemory;
            }
            if (result->bytes)
                result->shown = preview_image(*result->bytes, result->w, result->h, spp, job->profile, job->geometry);
        },
        [this, job, result](bool stale) {
            // After a draft the exact render follows: the job has not ended.
            if (!stale && result->draft) {
                ++draftsShown_;
                showingDraft_ = true;
                showPrepared(std::move(result->shown));
                // A newer request made meanwhile replaces it in turn.
                job->mayDraft = false;
                start(job);
                return;
            }
            if (jobEnded)
                jobEnded(!renders_.busy());
            // A newer request is on its way: this one is not shown (nor,
            // after a draft, rendered exactly).
            if (stale)
                return;
            if (job->what.basePhoto) {
                showingDraft_ = false;
                ui_.txtNoPreview->hide();
                showPrepared(std::move(result->shown));
                return;
            }
            if (!result->bytes) {
                // The previous preview (or a draft) is not what these
                // settings give: it goes, and the area says so.
                showingDraft_ = false;
                tonemapped_.clear();
                tonemappedW_ = tonemappedH_ = 0;
                noImageForMemory_ = result->noMemory;
                showNoImage();
                return;
            }
            ++renderCount_;
            showingDraft_ = false;
            hideNoImage();
            tonemapped_ = std::move(*result->bytes);
            tonemappedW_ = result->w;
            tonemappedH_ = result->h;
            showPrepared(std::move(result->shown));
            if (renderShown)
                renderShown();
        });
}

void AdjustmentPreviewArea::showLastRender(const SharedBytes& profile)
{
    if (noImage_)
        showNoImage();
    else if (tonemapped_.size() == static_cast<size_t>(tonemappedW_) * tonemappedH_ * sources_.spp)
        showImage(tonemapped_, tonemappedW_, tonemappedH_, profile);
    else
        showImage({}, geometry_.pw, geometry_.ph, {});
}

void AdjustmentPreviewArea::showImage(const ByteVector& bytes, int32_t w, int32_t h, const SharedBytes& profile)
{
    showPrepared(preview_image(bytes, w, h, sources_.spp, profile, geometry_));
}

void AdjustmentPreviewArea::showPrepared(QImage image)
{
    shownImage_ = std::move(image);
    ui_.previewImage->setPixmap(QPixmap::fromImage(shownImage_));
}

void AdjustmentPreviewArea::showNoImage()
{
    noImage_ = true;
    shownImage_ = QImage();
    ui_.previewImage->clear();
    ui_.txtNoPreview->setText(noImageForMemory_ ? QString::fromStdString(preview_without_memory_text())
                                                : settingsWithoutImageText_);
    placeNoImageText();
    ui_.txtNoPreview->show();
}

void AdjustmentPreviewArea::hideNoImage()
{
    noImage_ = false;
    ui_.txtNoPreview->hide();
}

void AdjustmentPreviewArea::placeNoImageText()
{
    // Over the preview's scroll view, centred in what it shows whatever
    // the level and the scrolling.
    ui_.txtNoPreview->setGeometry(ui_.scrollPreview->geometry());
    ui_.txtNoPreview->raise();
}

ScrollPreviewInput AdjustmentPreviewArea::scrollPreviewInput() const
{
    ScrollPreviewInput in;
    in.initScroll = {static_cast<double>(initScrollPreviewRect_.x()), static_cast<double>(initScrollPreviewRect_.y()),
                     static_cast<double>(initScrollPreviewRect_.width()),
                     static_cast<double>(initScrollPreviewRect_.height())};
    in.initWindow = {static_cast<double>(initWinRect_.width()), static_cast<double>(initWinRect_.height())};
    in.window = {static_cast<double>(window_.width()), static_cast<double>(window_.height())};
    // With the thumbnail column hidden the window may be narrower by its width.
    const bool shown = ui_.chkShowThumbnails->isChecked();
    in.initMinWidth = initWinMinSize_.width() - (shown ? 0 : ui_.scrollThumbnails->width());
    in.thumbColumnWidth = ui_.scrollThumbnails->width();
    in.thumbnailsShown = shown;
    in.image = {static_cast<double>(ui_.previewImage->width()), static_cast<double>(ui_.previewImage->height())};
    return in;
}

SizeF AdjustmentPreviewArea::availableArea() const
{
    const FrameF a = preview_area(scrollPreviewInput());
    return {a.width, a.height};
}

void AdjustmentPreviewArea::adjustScrollPreview()
{
    const ScrollPreviewLayout layout = tv::adjustScrollPreview(scrollPreviewInput());
    ui_.scrollPreview->setGeometry(static_cast<int>(layout.frame.x), static_cast<int>(layout.frame.y),
                                   static_cast<int>(layout.frame.width), static_cast<int>(layout.frame.height));
    ui_.scrollPreview->raise();
    if (ui_.txtNoPreview->isVisibleTo(&window_))
        placeNoImageText();
    window_.setMinimumWidth(static_cast<int>(layout.minWidth));
}

} // namespace tv

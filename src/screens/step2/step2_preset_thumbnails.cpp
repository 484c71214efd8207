// The column of preset thumbnails of Step2Presets: its views and labels,
// the background job that renders them and the column's layout.
#include "screens/step2/step2_presets.h"

#include "app/common/shown_colours.h"
#include "app/common/worker.h"

#include "screens/step2/adjustment_window.h"
#include "screens/step2/core/adjustment_window_rules.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step2/preset_thumbnail_view.h"
#include "ui_ImageAdjustment.h"

#include <QLabel>
#include <QScrollBar>

namespace tv {

namespace {

// A rendered thumbnail as shown: its samples are in the set's colour space,
// which `profile` describes, as the preview beside it is.
QImage thumbnail_image(const ThumbnailImage& t, const SharedBytes& profile)
{
    const QImage::Format format = t.spp == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    if (t.spp != 1 && t.spp != 3)
        return {};
    QImage image = QImage(t.pixels.data(), t.width, t.height, t.width * t.spp, format).copy();
    if (profile)
        show_through_profile(image, profile->data(), profile->size());
    return image;
}

} // namespace

// --- thumbnails ---------------------------------------------------------------------

void Step2Presets::generatePresetViewsArr()
{
    if (thumbnailsRunning())
        return;
    Ui::ImageAdjustment& u = c_.ui();
    records_ = shown_factory_presets(c_.imageCount(), resourceLoader());
    for (const PresetThumbRecord& r : records_) {
        const QString name = QString::fromStdString(r.name);
        auto* view = new ZQPresetThumbView(name, r.method, r.params, u.boxThumbnails);
        connect(view, &ZQPresetThumbView::presetThumbSelected, this, &Step2Presets::thumbSelected);
        auto* label = new QLabel(name, u.boxThumbnails);
        label->setFont(u.lblTmDef->font());
        label->setPalette(u.lblTmDef->palette());
        label->setAlignment(u.lblTmDef->alignment());
        label->setFrameStyle(QFrame::NoFrame);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setAutoFillBackground(false);
        view->show();
        label->show();
        views_.push_back(view);
        labels_.push_back(label);
    }
    u.boxThumbnails->installEventFilter(this);
    u.boxThumbnails->setFocusPolicy(Qt::StrongFocus);
    showPresetList();
}

bool Step2Presets::startThumbnails()
{
    const PreviewSources& p = c_.previewSources();
    if (!p.hdr || p.width <= 0 || p.height <= 0 || views_.empty())
        return false;
    ThumbnailSource src;
    src.width = p.width;
    src.height = p.height;
    src.spp = p.spp;
    src.photoCount = c_.imageCount();
    src.hdr = p.hdr;
    src.photos = p.photos;
    src.threads = c_.nbProc() > 0 ? c_.nbProc() : 1;
    src.photo = photo_size(c_.origImageDim());
    if (src.photoCount >= 2 && !src.photos)
        src.photoCount = 1; // no photos to fuse: the tone-mapping thumbnails only
    // The views are looked at only on the main thread, where they are
    // destroyed: the sink queues each image to the application object.
    std::vector<QPointer<ZQPresetThumbView>> targets(views_.begin(), views_.end());
    auto sink = [targets, profile = c_.profileData()](size_t index, ThumbnailImage&& image) {
        QImage shown = thumbnail_image(image, profile);
        if (index >= targets.size())
            return;
        QPointer<ZQPresetThumbView> view = targets[index];
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [view, shown] {
                if (view)
                    view->setImage(shown);
            },
            Qt::QueuedConnection);
    };
    // The job's done comes on the main thread after every image queued by
    // the sink; the worker drops it when this object is gone.
    auto onEnd = [this] {
        QMetaObject::invokeMethod(this, [this] { endCalculateThumbs(); }, Qt::QueuedConnection);
    };
    state_->stop = false;
    if (!start_preset_thumbnails(*worker_, std::move(src), records_, state_, std::move(sink), std::move(onEnd)))
        return false;
    c_.setThumbRefreshingInProgress(c_.isThumbRefreshingInProgress() + kThumbRunCounterStep);
    return true;
}

void Step2Presets::stopThumbnails() { state_->stop = true; }

void Step2Presets::waitForThumbnails()
{
    state_->stop = true;
    state_->waitIdle();
}

ZQPresetThumbView* Step2Presets::viewNamed(const QString& name) const
{
    for (ZQPresetThumbView* v : views_)
        if (v->presetLabel() == name)
            return v;
    return nullptr;
}

int Step2Presets::renderedCount() const
{
    int n = 0;
    for (const ZQPresetThumbView* v : views_)
        n += v->hasImage() ? 1 : 0;
    return n;
}

void Step2Presets::endCalculateThumbs()
{
    c_.setThumbRefreshingInProgress(std::max(0, c_.isThumbRefreshingInProgress() - kThumbRunCounterStep));
    AdjustmentWindow* w = c_.window();
    if (c_.needToClose() && c_.isThumbRefreshingInProgress() == 0) {
        // A close request came while the thumbnails were rendering: carry it
        // out now (after Process the window is already gone).
        if (static_cast<QWidget*>(w)->isVisible())
            static_cast<QWidget*>(w)->close();
    } else {
        showPresetList();
        if (const auto& name = c_.curPresetName())
            highlightPresetMatrixAndThumbFor(QString::fromStdString(*name));
    }
    emit thumbnailsEnded();
}

void Step2Presets::showPresetList()
{
    Ui::ImageAdjustment& u = c_.ui();
    const ImageDims& d = c_.imageDimsData();
    const double spacing = d.width > 0 && d.width < d.height ? kThumbSpacingPortrait : kThumbSpacing;
    const ThumbColumnLayout l =
        thumb_column_layout(d.width > 0 ? d.width : 3, d.height > 0 ? d.height : 2, static_cast<int>(views_.size()),
                            spacing, u.scrollThumbnails->viewport()->height(),
                            u.scrollThumbnails->viewport()->height(), u.lblTmDef->height());
    u.boxThumbnails->resize(u.boxThumbnails->width(), static_cast<int>(l.boxHeight));
    for (size_t k = 0; k < views_.size(); ++k) {
        const ThumbFrame& t = l.thumbs[k];
        const ThumbFrame& lb = l.labels[k];
        views_[k]->setGeometry(static_cast<int>(t.x), static_cast<int>(t.y), static_cast<int>(t.width),
                               static_cast<int>(t.height));
        labels_[k]->setGeometry(static_cast<int>(lb.x), static_cast<int>(lb.y),
                                std::max(static_cast<int>(lb.width), static_cast<int>(kThumbDim)),
                                static_cast<int>(lb.height));
    }
    u.scrollThumbnails->setVerticalScrollBarPolicy(l.verticalScroller ? Qt::ScrollBarAlwaysOn
                                                                      : Qt::ScrollBarAlwaysOff);
    u.scrollThumbnails->verticalScrollBar()->setValue(0);
}

void Step2Presets::showThumbnails(bool on)
{
    Ui::ImageAdjustment& u = c_.ui();
    QWidget* w = static_cast<QWidget*>(c_.window());
    const bool shown = !u.scrollThumbnails->isHidden();
    {
        // First: the preview area's layout reads the check box on every resize.
        const QSignalBlocker b1(u.chkShowThumbnails), b2(u.btxShowThumbnails);
        u.chkShowThumbnails->setChecked(on);
        u.btxShowThumbnails->setChecked(on);
    }
    if (shown != on) {
        // The column sits at the window's left: everything else moves by its
        // width, and the window grows or shrinks by as much.
        const int width = u.scrollThumbnails->width();
        columnWidth_ = width;
        const int dx = on ? width : -width;
        for (QObject* o : w->children()) {
            auto* child = qobject_cast<QWidget*>(o);
            if (!child || child->isWindow() || child == u.scrollThumbnails || child == u.vertLineThumbs1 ||
                child == u.vertLineThumbs2 || child == u.horizLineThumbs)
                continue;
            child->move(child->x() + dx, child->y());
        }
        u.scrollThumbnails->setVisible(on);
        u.vertLineThumbs1->setVisible(on);
        u.vertLineThumbs2->setVisible(on);
        u.horizLineThumbs->setVisible(on);
        const int target = w->width() + dx; // before the minimum grows the window
        w->setMinimumWidth(std::max(0, w->minimumWidth() + dx));
        w->resize(target, w->height());
    }
    c_.adjustScrollPreview();
    c_.defaults().setInteger(kShowPresetThumbnails, on ? 1 : 0);
    c_.defaults().synchronize();
}

void Step2Presets::setShowThumbnails(QAbstractButton* sender)
{
    Ui::ImageAdjustment& u = c_.ui();
    const bool on = sender ? sender->isChecked() : u.chkShowThumbnails->isChecked();
    showThumbnails(on);
}

} // namespace tv

// The Step 3 controller's preview and zoom: the fit zoom when the window
// opens, the zoom slider and field, the zoom following the window as it is
// resized, the image shown at the zoom (reduced on the runner, the newest
// zoom winning) and the scroll view's place.
#include "screens/step3/finish_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "app/common/preview_sizes.h"
#include "screens/step3/finish_widgets.h"
#include "screens/step3/finish_zoom.h"
#include "screens/step3/nyx_image_view.h"
#include "ui_Finish.h"

#include <QColorSpace>
#include <QScrollArea>
#include <QSignalBlocker>

#include <algorithm>

namespace tv {

void FinishController::fitZoom()
{
    QScrollArea* scroll = ui_->scrollFinalImage;
    const QSize view = ui_->imvFinalImage->size();
    const FitZoom fit =
        fit_zoom(scroll->width(), scroll->height(), view.width(), view.height(), core_.wOrig, core_.hOrig);
    scroll->resize(static_cast<int>(fit.scrollWidth), static_cast<int>(fit.scrollHeight));
    _initialZoom = fit.zoom;
    zoomTo(fit.zoom);
}

void FinishController::zoomTo(float fit)
{
    sliderFit_ = fit;
    ui_->sldZoom->setDefaultValue(static_cast<float>(zoom_slider_default(fit)));
    setUserZoom(fit, true);
    changeZoomTo(static_cast<int>(_zoom * 100.0f));
}

void FinishController::setUserZoom(float zoom, bool fitted)
{
    userZoom_ = zoom;
    fittedArea_ = previewArea();
    _zoom = fitted ? std::min(zoom, areaFitZoom(fittedArea_)) : zoom;
    updateZoomRange();
}

void FinishController::refitZoom()
{
    const QSize area = previewArea();
    if (area == fittedArea_ || core_.wOrig <= 0 || core_.hOrig <= 0) {
        adjustScrollPreviewFrame();
        return;
    }
    const float z = zoom_for_window(userZoom_, _zoom, areaFitZoom(fittedArea_), areaFitZoom(area));
    fittedArea_ = area;
    const bool changed = z != _zoom;
    _zoom = z;
    updateZoomRange();
    if (changed)
        changeZoomTo(static_cast<int>(_zoom * 100.0f));
    else
        adjustScrollPreviewFrame();
}

QSize FinishController::previewArea() const
{
    const QSize content = window_->size();
    return {content.width() - marginLeft_ - marginRight_, content.height() - marginTop_ - marginBottom_};
}

float FinishController::areaFitZoom(QSize area) const
{
    return fit_zoom(area.width(), area.height(), area.width(), area.height(), core_.wOrig, core_.hOrig).zoom;
}

void FinishController::updateZoomRange()
{
    // A window made smaller than the one the fit was found in shows less:
    // the slider reaches below that, and never stops short of the zoom shown.
    const float fit = std::min(sliderFit_, areaFitZoom(previewArea()));
    zoomMinimum_ = std::min(zoom_slider_minimum(fit), static_cast<double>(_zoom) * 100.0);
    zoomMaximum_ = std::max(100.0, zoom_slider_default(sliderFit_));
    ZQSlider* z = ui_->sldZoom;
    const QSignalBlocker block(z);
    z->setRange(static_cast<int>(zoomMinimum_ * kZoomSliderScale), static_cast<int>(zoomMaximum_ * kZoomSliderScale));
}

void FinishController::changeZoomTo(int percent)
{
    ui_->txtZoom->setText(QString::asprintf("%d%%", percent));
    {
        const QSignalBlocker block(ui_->sldZoom);
        ui_->sldZoom->setFloatValue(static_cast<float>(percent));
    }
    zoomImage();
}

void FinishController::setZoom()
{
    const float z = static_cast<float>(ui_->sldZoom->floatValue() * 0.01);
    if (z != _zoom) {
        setUserZoom(z, false);
        changeZoomTo(static_cast<int>(ui_->sldZoom->floatValue()));
    }
}

void FinishController::typeZoom()
{
    const int typed = ui_->txtZoom->text().remove('%').trimmed().toInt();
    const int v = clamp_typed_zoom(typed, zoomMinimum_, zoomMaximum_);
    setUserZoom(static_cast<float>(v * 0.01), false);
    changeZoomTo(v);
}

void FinishController::zoomImage()
{
    if (core_.wOrig <= 0 || core_.hOrig <= 0)
        return;
    const ZoomSize shown = displayed_size(_zoom, core_.wOrig, core_.hOrig);
    NYXImageView* view = ui_->imvFinalImage;
    view->resize(shown.width, shown.height);
    adjustScrollPreviewFrame();
    const SharedBytes src = shownBytes();
    if (!src)
        return;
    // The image of a 24 MP preview and its smooth reduction take about a
    // second on the main thread (0.4 to 0.8 s for the image alone,
    // measured): a job, on the shown bytes it co-owns, the newest zoom
    // winning.
    auto scaled = std::make_shared<QImage>();
    const int32_t w = core_.wOrig, h = core_.hOrig, spp = core_.spp, row = core_.rowStride;
    const SharedBytes profile = profileData();
    scales_.request(
        [src, w, h, spp, row, profile, scaled, shown] {
            const QImage full = image_of(*src, w, h, spp, row, profile);
            if (full.isNull())
                return;
            *scaled = full.scaled(shown.width, shown.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (scaled->colorSpace().isValid() && scaled->colorSpace() != QColorSpace(QColorSpace::SRgb))
                scaled->convertToColorSpace(QColorSpace(QColorSpace::SRgb));
            // In the screen's layout, here rather than at every repaint
            // (a 16-bit image would be converted each time it is drawn).
            scaled->convertTo(QImage::Format_RGB32);
        },
        [this, scaled](bool stale) {
            if (stale)
                return;
            if (!scaled->isNull())
                ui_->imvFinalImage->setImage(std::move(*scaled));
            if (imageView()->preparing())
                showPreparing(false);
        });
}

SharedBytes FinishController::shownBytes() const
{
    const size_t need = static_cast<size_t>(core_.hOrig) * static_cast<size_t>(core_.rowStride);
    if (core_.previewImageData.size() == need)
        return core_.previewImageData.shared();
    if (core_.inputImageForProcess.size() >= need)
        return core_.inputImageForProcess.shared();
    return {};
}

SharedBytes FinishController::profileData() const
{
    if (!_zqHdrImageDoc)
        return {};
    const auto& meta = _zqHdrImageDoc->getMetadataDico();
    const auto it = meta.find(kColorSyncProfileData);
    return it != meta.end() ? it->second : SharedBytes{};
}

QImage FinishController::previewImage() const
{
    const SharedBytes src = shownBytes();
    return src ? image_of(*src, core_.wOrig, core_.hOrig, core_.spp, core_.rowStride, profileData()) : QImage();
}

void FinishController::adjustScrollPreviewFrame()
{
    QScrollArea* scroll = ui_->scrollFinalImage;
    const QSize content = window_->size();
    const QSize shown = ui_->imvFinalImage->size();
    const Span h = scroll_span(content.width(), shown.width(), marginLeft_, marginRight_);
    const Span v = scroll_span(content.height(), shown.height(), marginTop_, marginBottom_);
    scroll->setGeometry(static_cast<int>(h.offset), static_cast<int>(v.offset), static_cast<int>(h.length),
                        static_cast<int>(v.length));
}

} // namespace tv

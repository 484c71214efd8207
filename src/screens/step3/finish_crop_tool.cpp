// The Step 3 controller's crop tool: the tool button, the rectangle drawn
// on the preview (free or at the image's ratio), Apply, Undo and Cancel, and
// the crop of the document's image at full resolution on Save.
#include "screens/step3/finish_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "screens/step3/finish_widgets.h"
#include "screens/step3/nyx_image_view.h"
#include "ui_Finish.h"

namespace tv {

void FinishController::clickToolCrop()
{
    ui_->btnToolCrop->setChecked(true);
    ui_->btnToolCrop->setIcon(crop_tool_icon(true));
    // The contrast options close before the crop page opens: with both
    // open at once the panel's layout would grow the window for a moment,
    // and a window never shrinks back by itself.
    showContrastOptions(false);
    ui_->tabTools->setCurrentIndex(1);
    ui_->imvFinalImage->setToolType(1);
    // The whole image, to crop it: the fit, as far as the window shows it.
    setUserZoom(_initialZoom, true);
    changeZoomTo(static_cast<int>(_zoom * 100.0f));
    handleActivationControls(false);
}

void FinishController::handleActivationControls(bool enabled)
{
    ui_->cmbContrastPreset->setEnabled(enabled);
    ui_->cmbSharpenPreset->setEnabled(enabled);
    ui_->btnContrastOptions->setEnabled(enabled);
    for (auto& c : controls_)
        c.slider->setEnabled(enabled);
    ui_->sldZoom->setEnabled(enabled);
    ui_->btnToolCrop->setEnabled(enabled);
}

void FinishController::handleActivationUndoCrop(bool on)
{
    ui_->btnCropUndo->setVisible(on);
    ui_->btnCropUndo->setEnabled(on);
    ui_->btnToolCrop->setEnabled(!on);
}

void FinishController::resetCrop()
{
    _cropRectPath.reset();
    ui_->btnToolCrop->setChecked(false);
    ui_->btnToolCrop->setIcon(crop_tool_icon(false));
    NYXImageView* v = ui_->imvFinalImage;
    v->setToolType(0);
    v->setAreaType(0);
    v->dropCropRect();
    _prevAreaType = 0;
    ui_->btnCropApply->setEnabled(false);
    ui_->tabTools->setCurrentIndex(0);
    handleActivationControls(true);
}

void FinishController::cropRectangleDrawn(CropRect cropRectPath)
{
    _cropRectPath = cropRectPath;
    ui_->btnCropApply->setEnabled(true);
}

void FinishController::mouseMoved(CropPoint point)
{
    if (!_cropRectPath)
        return;
    NYXImageView* v = ui_->imvFinalImage;
    const int32_t code = cropAreaTypeAt(*_cropRectPath, point, v->width(), v->height());
    v->setAreaType(code);
    _prevAreaType = code;
}

void FinishController::setCropFixedRatio() { updateCropFixedRatioTo(ui_->chkCropFixedRatio->isChecked()); }

void FinishController::updateCropFixedRatioTo(bool on)
{
    ui_->chkCropFixedRatio->setChecked(on);
    ui_->imvFinalImage->setCropRatio(cropRatioFor(on, core_.wInit, core_.hInit));
}

void FinishController::clickCropApply()
{
    cropImage(false);
    resetCrop();
    handleActivationUndoCrop(true);
}

void FinishController::cropImage(bool fullRes)
{
    if (fullRes) {
        core_.cropFullRes();
        return;
    }
    if (!_cropRectPath)
        return;
    const CropRectPixels rect =
        cropRectInImage(*_cropRectPath, ui_->imvFinalImage->height(), _zoom, core_.wOrig, core_.hOrig);
    // A refused crop (a side below 5 pixels) still counts as applied: Undo
    // is offered, and the save's own test skips the full-resolution crop.
    ++layoutSerial_;
    if (core_.cropPreview(rect) <= 0)
        return;
    populateSaveSizeMenu(false);
    if (hasUsedSharpenOrContrast()) {
        refreshImage(false);
        return;
    }
    // Shown as it is, refitted to the view's frame.
    core_.previewImageData = core_.inputImageForProcess;
    const QSize frame = ui_->imvFinalImage->size();
    const float fit = core_.wOrig > core_.hOrig ? static_cast<float>(frame.width()) / static_cast<float>(core_.wOrig)
                                                : static_cast<float>(frame.height()) / static_cast<float>(core_.hOrig);
    zoomTo(std::min(fit, 1.0f)); // never enlarged, as when the window opened
}

void FinishController::clickCropUndo()
{
    if (core_.isCropped)
        ++layoutSerial_;
    if (!core_.isCropped || !core_.undoCrop())
        return;
    populateSaveSizeMenu(false);
    zoomTo(_initialZoom);
    if (hasUsedSharpenOrContrast())
        refreshImage(false);
    handleActivationUndoCrop(false);
}

} // namespace tv

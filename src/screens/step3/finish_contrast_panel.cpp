// The Step 3 controller's contrast and sharpening panel: the preset menus,
// the four contrast sliders with their fields (a drag refreshes when the
// slider is released), their double click and reset, and the "Custom" mark
// when the sliders leave every preset.
#include "screens/step3/finish_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "screens/step3/finish_widgets.h"
#include "ui_Finish.h"

#include <QSignalBlocker>
#include <QStandardItemModel>

#include <algorithm>
#include <cstdio>

namespace tv {

void FinishController::clickContrastOptions() { showContrastOptions(ui_->btnContrastOptions->isChecked()); }

void FinishController::showContrastOptions(bool show)
{
    ui_->btnContrastOptions->setChecked(show);
    ui_->btnContrastOptions->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    // The panel's layout moves the tools up or down.
    ui_->boxContrastSettings->setVisible(show);
}

std::array<int, 4> FinishController::contrastValues() const
{
    std::array<int, 4> v{};
    for (size_t i = 0; i < 4; ++i)
        v[i] = controls_[i].slider->value();
    return v;
}

void FinishController::chooseContrastPreset()
{
    core_.needRefreshImage = false;
    const int preset = preset_for_popup_index(ui_->cmbContrastPreset->currentIndex(), kContrastPresets.size());
    if (preset >= 0) {
        const ContrastSliders& v = kContrastPresets[static_cast<size_t>(preset)].values;
        const float values[4] = {v.shadows, v.darks, v.lights, v.highlights};
        for (int p = 0; p < 4; ++p)
            handleSettingControlChangeFor({0, p, FinishControlType::ControlUpdate, double(values[p])});
        core_.needRefreshImage = true;
        refreshImage(false);
    }
}

void FinishController::chooseSharpenPreset()
{
    core_.needRefreshImage = false;
    if (preset_for_popup_index(ui_->cmbSharpenPreset->currentIndex(), kSharpenPresets.size()) >= 0) {
        core_.needRefreshImage = true;
        refreshImage(false);
    }
}

void FinishController::resetContrast()
{
    core_.needRefreshImage = false;
    resetProcess(0);
    core_.needRefreshImage = true;
    ui_->cmbContrastPreset->setCurrentIndex(0);
}

void FinishController::resetProcess(int process)
{
    if (process != 0) {
        std::fprintf(stderr, "nothing for key: Process%d\n", process);
        return;
    }
    for (int p = 0; p < 4; ++p)
        handleSettingControlChangeFor({process, p, FinishControlType::ControlUpdate, 0.0});
}

void FinishController::handleSettingControlChangeFor(const FinishControlChange& info)
{
    if (info.processType != 0 || info.paramIndex < 0 || info.paramIndex > 3) {
        std::fprintf(stderr, "nothing for key: Param%d\n", info.paramIndex);
        return;
    }
    ContrastControl& c = controls_[static_cast<size_t>(info.paramIndex)];
    switch (info.controlType) {
    case FinishControlType::SliderMoving:
        c.field->setText(QString::number(static_cast<int>(info.value)));
        // A mouse drag is finished by the slider's release; a key or wheel
        // step by a release scheduled after it (restarted by the next step).
        if (!c.slider->isSliderDown())
            c.release.start();
        break;
    case FinishControlType::SliderStopped:
        core_.needRefreshImage = true;
        refreshImage(false);
        break;
    case FinishControlType::DisplayedText: {
        const double v = std::clamp(info.value, double(c.slider->minimum()), double(c.slider->maximum()));
        updateControlFromSettingValue(v, info);
        core_.needRefreshImage = true;
        refreshImage(false);
        break;
    }
    case FinishControlType::SliderDoubleClicked:
        updateControlFromSettingValue(info.value, info);
        core_.needRefreshImage = true;
        refreshImage(false);
        break;
    case FinishControlType::ControlUpdate:
        updateControlFromSettingValue(info.value, info);
        break;
    }
}

void FinishController::updateControlFromSettingValue(double value, const FinishControlChange& info)
{
    ContrastControl& c = controls_[static_cast<size_t>(info.paramIndex)];
    const QSignalBlocker block(c.slider);
    c.slider->setValue(static_cast<int>(value));
    c.field->setText(QString::number(static_cast<int>(value)));
}

void FinishController::sliderReleased(int paramIndex)
{
    controls_[static_cast<size_t>(paramIndex)].release.stop();
    handleSettingControlChangeFor({0, paramIndex, FinishControlType::SliderStopped,
                                   double(controls_[static_cast<size_t>(paramIndex)].slider->value())});
}

void FinishController::sliderDoubleClicked(float sliderDefaultValue, ZQSlider* slider)
{
    // The slider that was double-clicked decides: the zoom slider (already
    // showing its default) returns to the fit zoom; a contrast slider is
    // reset and the image refreshed, so its field, the preview and the save
    // agree with what the slider shows.
    if (slider == ui_->sldZoom) {
        const float z = static_cast<float>(static_cast<double>(slider->floatValue()) * 0.01);
        if (z != _zoom) {
            // The fit, as far as the window shows the whole image at it.
            setUserZoom(z, true);
            changeZoomTo(static_cast<int>(_zoom * 100.0f));
        }
        return;
    }
    auto info = getIDforControl(slider);
    if (!info)
        return;
    info->value = sliderDefaultValue;
    handleSettingControlChangeFor(*info);
}

std::optional<FinishControlChange> FinishController::getIDforControl(const ZQSlider* slider) const
{
    for (int i = 0; i < 4; ++i)
        if (controls_[static_cast<size_t>(i)].slider == slider)
            return FinishControlChange{0, i, FinishControlType::SliderDoubleClicked, 0.0};
    return std::nullopt;
}

void FinishController::clickCancelAndBackToStep2() { window_->done(0); }

void FinishController::markContrastPopup()
{
    // The popup names what the sliders hold, whatever ran the pass (a preset
    // of either popup, a slider, a typed value, a double click, a crop).
    auto* combo = ui_->cmbContrastPreset;
    const QString custom = loc(kCustomContrastTitle);
    const int last = combo->count() - 1;
    const bool hasCustom = last >= 0 && combo->itemText(last) == custom;
    const int preset = contrastPresetHeldBy(finishSettings().contrast);
    if (preset >= 0) {
        if (hasCustom)
            combo->removeItem(last);
        combo->setCurrentIndex(popup_index_for_preset(preset));
        return;
    }
    if (!hasCustom)
        combo->addItem(custom);
    const int i = combo->count() - 1;
    combo->setCurrentIndex(i);
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
        model->item(i)->setEnabled(false);
}

} // namespace tv

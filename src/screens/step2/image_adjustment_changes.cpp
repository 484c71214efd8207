// The Step 2 controller's handling of the user's changes: a slider, text
// field, check box or level button changed becomes a store update and a
// render (see image_adjustment_controller.h for the drag rules); a preset
// or settings file applied shows the whole block.
#include "screens/step2/image_adjustment_controller.h"

#include "app/common/custom_controls.h"
#include "screens/step2/adjustment_window.h"
#include "ui_ImageAdjustment.h"

#include <QSignalBlocker>
#include <QTimer>
#include <QtDebug>

#include <cstring>

namespace tv {

// Wires each slider and text field in the control table to the shared change handler, then the
// buttons that have handlers of their own. It must run before any slider change is handled,
// because queueRelease and sliderReleased use the timer created at the end.
void ImageAdjustmentController::connectControls()
{
    for (const auto& [mk, params] : controls_->table()) {
        for (const auto& [pk, entry] : params) {
            const int m = entry.method, s = entry.slot;
            if (ZQSlider* sl = entry.slider) {
                connect(sl, &QSlider::valueChanged, this, [this, m, s, sl] {
                    handleSettingControlChangeFor({m, s, ControlType::SliderMoving, sl, sl->floatValue()});
                });
                // Acts only when a movement of this slider is waiting, so pressing and releasing
                // without moving renders nothing. The value is read again so that the final
                // position is the one stored.
                connect(sl, &QSlider::sliderReleased, this, [this, sl] {
                    if (pendingRelease_ && pendingRelease_->sender == sl) {
                        ControlChangeInfo info = *pendingRelease_;
                        info.value = sl->floatValue();
                        sliderReleased(info);
                    }
                });
                connect(sl, &ZQSlider::sliderDoubleClicked, this,
                        [this](float v, ZQSlider* slider) { sliderDoubleClicked(v, slider); });
            }
            if (QLineEdit* tf = entry.textField) {
                connect(tf, &QLineEdit::editingFinished, this, [this, m, s, tf] {
                    const std::optional<double> v = parse_setting_text(tf->text().toStdString());
                    if (!v) {
                        // Not a number: show the stored value again.
                        if (const auto it = store_.values().find(method_key(m)); it != store_.values().end())
                            controls_->showStoredValue(it->second.slot[s],
                                                       {m, s, ControlType::DisplayedText, tf, 0.0f});
                        return;
                    }
                    handleSettingControlChangeFor({m, s, ControlType::DisplayedText, tf, static_cast<float>(*v)});
                });
            }
        }
    }
    Ui::ImageAdjustment& u = *ui_;
    // clicked comes from the user and not from setChecked, so updating the twin button in code
    // does not start a second change.
    connect(u.chkSmoothingLightMode, &QAbstractButton::clicked, this,
            [this] { setSmoothingLightMode(ui_->chkSmoothingLightMode); });
    connect(u.btxSmoothingLightMode, &QAbstractButton::clicked, this,
            [this] { setSmoothingLightMode(ui_->btxSmoothingLightMode); });
    const std::vector<NYXButtonCell*>& levels = controls_->lightingButtons();
    for (int level = 0; level < static_cast<int>(levels.size()); ++level) {
        NYXButtonCell* b = levels[static_cast<size_t>(level)];
        // The button's index in the list is the level that gets stored, so the order of
        // lightingButtons matters.
        connect(b, &QAbstractButton::clicked, this, [this, level, b] { updateLightingEffectModeButtons(level, b); });
    }
    connect(u.chkPreview, &QAbstractButton::clicked, this, [this] { setPreviewState(ui_->chkPreview); });
    connect(u.btxPreview, &QAbstractButton::clicked, this, [this] { setPreviewState(ui_->btxPreview); });
    connect(u.btnZoomMinus, &QAbstractButton::clicked, this, [this] { clickZoomMinus(); });
    connect(u.btnZoomPlus, &QAbstractButton::clicked, this, [this] { clickZoomPlus(); });
    connect(u.btnProcess, &QAbstractButton::clicked, this, [this] { clickProcess(); });

    releaseTimer_ = new QTimer(this);
    releaseTimer_->setSingleShot(true);
    // With a zero interval the timeout comes only after control returns to the event loop, so a
    // burst of wheel or key steps handled together ends in one render.
    releaseTimer_->setInterval(0);
    connect(releaseTimer_, &QTimer::timeout, this, [this] {
        if (pendingRelease_)
            sliderReleased(*pendingRelease_);
    });
}

// Turns one control change into a stored value, a display update and a render. With continuous
// refresh off, a drag of method 1's slot 3 to 50 only shows about 1.196 and queues; the release
// comes back as SliderStopped, converts 50 again, stores it and renders.
void ImageAdjustmentController::handleSettingControlChangeFor(const ControlChangeInfo& info)
{
    // The conversion below also accepts slot 60, but a block ends at slot 59, so this check keeps
    // the write to block.slot in range.
    if (info.ParamIndex < 0 || info.ParamIndex > kLastStoredSlot)
        return;
    std::optional<float> value = settingValueFromControl(info);
    if (!value)
        return;
    if (info.controlType == ControlType::DisplayedText) {
        // While tabs are being switched, a finished edit is dropped before it is shown or stored.
        if (tabSwitching_)
            return;
        if (!controls_->hasMethod(info.tmMethod)) {
            qInfo("nothing for key: %s", method_key(info.tmMethod).c_str());
            return;
        }
        const AdjustmentControlEntry* e = controls_->entryFor(info.tmMethod, info.ParamIndex);
        if (e == nullptr) {
            qInfo("nothing for key: %s", param_key(info.ParamIndex).c_str());
            return;
        }
        // A field without a slider has no range to apply here; its value is limited only by the
        // bounds that store_.update applies.
        if (e->slider != nullptr) {
            const SliderRow* row = slider_row(info.tmMethod, info.ParamIndex);
            const float lo = row ? row->minimum : static_cast<float>(e->slider->minimum());
            const float hi = row ? row->maximum : static_cast<float>(e->slider->maximum());
            value = clamp_typed_setting(info.tmMethod, info.ParamIndex, *value, lo, hi);
        }
    }
    const bool continuous = defaults_.integerForKey(kRefreshContinuously).value_or(0) != 0;
    // The store is left alone during such a drag, so until the release it still holds the value
    // from before the drag.
    if (info.controlType == ControlType::SliderMoving && !continuous) {
        controls_->showStoredValue(*value, info);
        queueRelease(info);
        return;
    }
    switch (info.controlType) {
    case ControlType::DisplayedText:
    case ControlType::CheckBox:
    case ControlType::SliderDoubleClicked:
    case ControlType::SliderMoving:
        controls_->showStoredValue(*value, info);
        break;
    // The movement that queued this release has already updated the display.
    case ControlType::SliderStopped:
        break;
    }
    // Starts from zeros, so a method without a block in the store gets zeros in its other slots
    // before store_.update applies the bounds.
    MethodParams block{};
    if (const auto it = store_.values().find(method_key(info.tmMethod)); it != store_.values().end())
        block = it->second;
    block.slot[info.ParamIndex] = *value;
    store_.update(info.tmMethod, block);
    // A change of mode may have held another setting (Light mode renders
    // less ToneCompression than Slider mode): the fields show what is stored.
    if (const std::optional<MethodParams> held = store_.block(info.tmMethod);
        held && std::memcmp(held->slot, block.slot, sizeof block.slot) != 0)
        controls_->showBlock(info.tmMethod, *held);
    _curMethod = info.tmMethod;
    // True only with continuous refresh on, since other movements have returned above.
    refreshFromControlChange(info.controlType == ControlType::SliderMoving);
}

void ImageAdjustmentController::queueRelease(const ControlChangeInfo& info)
{
    // A release still waiting for another control runs first.
    if (pendingRelease_ && !pendingRelease_->sameControl(info)) {
        const ControlChangeInfo other = *pendingRelease_;
        releaseTimer_->stop();
        sliderReleased(other);
    }
    // Overwrites an earlier movement of the same slider, so only the newest value is rendered.
    pendingRelease_ = info;
    // Only slider movements may be queued: the cast takes sender for a slider, while a text change
    // carries a QLineEdit.
    const auto* slider = static_cast<const QSlider*>(info.sender);
    const bool held = slider != nullptr && slider->isSliderDown();
    // Held down: the slider's own release ends the drag. Otherwise (keys,
    // wheel, page clicks) a zero-delay timer, restarted by each newer change,
    // renders once the events have been handled.
    if (held)
        releaseTimer_->stop();
    else
        releaseTimer_->start();
}

void ImageAdjustmentController::sliderReleased(const ControlChangeInfo& info)
{
    pendingRelease_.reset();
    releaseTimer_->stop();
    ControlChangeInfo stopped = info;
    // SliderStopped converts exactly like SliderMoving but is not queued again, so this call goes
    // through to the store and the render.
    stopped.controlType = ControlType::SliderStopped;
    handleSettingControlChangeFor(stopped);
}

void ImageAdjustmentController::sliderDoubleClicked(float sliderDefaultValue, ZQSlider* slider)
{
    const std::optional<ControlChangeInfo> id = getIDforControl(slider);
    if (!id)
        return;
    // A release still queued for this slider is superseded.
    if (pendingRelease_ && pendingRelease_->sender == slider) {
        // Left in place, the queued release would run after the reset and store the old position
        // over the default.
        pendingRelease_.reset();
        releaseTimer_->stop();
    }
    // The default goes in as a stored value, with no sender because it is not read from the
    // slider's position.
    handleSettingControlChangeFor(
        {id->tmMethod, id->ParamIndex, ControlType::SliderDoubleClicked, nullptr, sliderDefaultValue});
}

void ImageAdjustmentController::updateAllControlsForMethod(int method)
{
    const auto block = store_.values().find(method_key(method));
    if (block != store_.values().end())
        controls_->showBlock(method, block->second);
}

void ImageAdjustmentController::refreshFromControlChange(bool moving)
{
    // A single changed control means the settings no longer match a preset. The name is cleared
    // before refreshWithLabel, because ownRefreshPresetSelections uses it to pick the menu entry.
    _presetType = 0;
    _curPresetName.reset();
    // Each step of a continuous drag refreshes the preview alone, without the label or the preset
    // menu.
    if (moving) {
        refreshPreview();
        return;
    }
    refreshWithLabel();
}

void ImageAdjustmentController::refreshWithLabel()
{
    showRefreshLabel(true);
    refreshPreview();
    // The hook replaces the built-in menu update; the two never both run.
    if (hooks_.refreshPresetSelections)
        hooks_.refreshPresetSelections(*this);
    else
        ownRefreshPresetSelections();
    // Shown until the render ends.
    showRefreshLabel(preview_->rendering());
}

// Shows a block that is already in the store, so the caller must update the store first. Unlike a
// single control change it keeps _curPresetName, which lets the menu show the applied preset. The
// hook runs last, after the refresh has been requested.
void ImageAdjustmentController::handleBulkSettingsUpdateForMethod(int method)
{
    _curMethod = method;
    updateAllControlsForMethod(method);
    refreshWithLabel();
    if (hooks_.afterBulkSettingsUpdate)
        hooks_.afterBulkSettingsUpdate(*this, method);
}

void ImageAdjustmentController::updateLightingEffectModeButtons(int level, QObject* sender)
{
    controls_->showLightingLevel(level);
    // Without a sender the call only shows the level; nothing is stored or rendered.
    if (sender == nullptr)
        return;
    // The fallback is the factory block, so a missing entry does not leave the other lighting
    // settings at zero.
    MethodParams block = default_params(kLightingMethod);
    if (const auto it = store_.values().find(method_key(kLightingMethod)); it != store_.values().end())
        block = it->second;
    qInfo("updateLightingEffectModeButtons - %1.0f  ->  %d", static_cast<double>(block.slot[kLightingLevelSlot]),
          level);
    block.slot[kLightingLevelSlot] = static_cast<float>(level);
    store_.update(kLightingMethod, block);
    refreshFromControlChange(false);
}

void ImageAdjustmentController::setSmoothingLightMode(QAbstractButton* sender)
{
    Ui::ImageAdjustment& u = ui();
    const bool state = sender != nullptr && sender->isChecked();
    QAbstractButton* other = sender == u.chkSmoothingLightMode ? static_cast<QAbstractButton*>(u.btxSmoothingLightMode)
                                                               : static_cast<QAbstractButton*>(u.chkSmoothingLightMode);
    {
        // Keeps listeners of the twin from seeing this as another change; the blocker ends with
        // the scope.
        const QSignalBlocker block(other);
        other->setChecked(state);
    }
    // The state is passed as shown and inverted in settingValueFromControl, so a checked box
    // stores 0. The record names the check box as sender whichever of the two was clicked.
    handleSettingControlChangeFor(
        {kLightingMethod, kLightingModeSlot, ControlType::CheckBox, u.chkSmoothingLightMode, state ? 1.0f : 0.0f});
}

void ImageAdjustmentController::ownDeselectPreset()
{
    ui_->cmbPreset->setCurrentIndex(0);
    _presetsDeselected = true;
}

// Selects the current preset by its exact text and falls back to the entry "none" when there is no
// name or no match. If that entry is absent too, the selection stays as it is.
void ImageAdjustmentController::ownRefreshPresetSelections()
{
    QComboBox* menu = ui_->cmbPreset;
    int index = -1;
    if (_curPresetName && !_curPresetName->empty())
        index = menu->findText(QString::fromStdString(*_curPresetName));
    if (index < 0)
        index = menu->findText(QStringLiteral("none"));
    if (index >= 0)
        menu->setCurrentIndex(index);
}

} // namespace tv

/*
 * Ties the sliders, text fields, check boxes and lighting buttons of the adjustment window to the
 * method and slot they stand for, and shows stored settings on them. A table keyed by method and
 * then slot is filled once by build(), and the lookups and updates work from it. One direction
 * finds the method and slot of a given slider; the other converts a stored value into what the
 * slider and the text field show. Sliders, check boxes and buttons get their values with signals
 * blocked, so showing a setting is not taken for a change by the user.
 */
#include "screens/step2/adjustment_controls.h"

#include "app/common/custom_controls.h"
#include "screens/step2/core/control_table.h"
#include "ui_ImageAdjustment.h"

#include <QDoubleValidator>
#include <QFont>
#include <QFontDatabase>
#include <QSignalBlocker>
#include <QtDebug>

#include <cmath>

namespace tv {

namespace {

QString text_of(double value, int digits) { return QString::fromStdString(format_setting_value(value, digits)); }

} // namespace

AdjustmentControls::AdjustmentControls(Ui::ImageAdjustment& ui, QWidget& window) : ui_(ui), window_(window)
{
    // The position in this array is the lighting level: showLightingLevel compares the index with
    // the stored number, so level 2 checks btnSmoothingM. Reordering the buttons would change what
    // stored levels show.
    lightingButtons_ = {ui.btnSmoothingVH, ui.btnSmoothingH, ui.btnSmoothingM, ui.btnSmoothingL, ui.btnSmoothingVL};
}

void AdjustmentControls::build()
{
    // Has to run first, since the two steps after it reach the widgets through the table it fills.
    findControls();
    applySliderRanges();
    attachTextFormats();
}

void AdjustmentControls::findControls()
{
    table_.clear();
    for (const SliderRow& row : step2_slider_rows()) {
        AdjustmentControlEntry e;
        e.method = row.method;
        e.slot = row.slot;
        // findChild gives null when the window has no child of that name and type. The entry is
        // stored all the same, so code using the table tests each widget pointer first.
        e.slider = window_.findChild<ZQSlider*>(QString::fromLatin1(row.slider));
        e.textField = window_.findChild<QLineEdit*>(QString::fromLatin1(row.textField));
        e.settingName = row.settingName;
        e.digits = row.digits;
        table_[method_key(row.method)][param_key(row.slot)] = e;
    }
    // The two lighting entries are added by hand after the rows. The level entry records one
    // button only; all five are driven through lightingButtons_.
    AdjustmentControlEntry lighting;
    lighting.method = kLightingMethod;
    lighting.slot = kLightingLevelSlot;
    lighting.lightingButton = ui_.btnSmoothingH;
    table_[method_key(kLightingMethod)][param_key(kLightingLevelSlot)] = lighting;
    AdjustmentControlEntry mode;
    mode.method = kLightingMethod;
    mode.slot = kLightingModeSlot;
    mode.checkBox = ui_.chkSmoothingLightMode;
    mode.settingName = kLightingModeSettingName;
    table_[method_key(kLightingMethod)][param_key(kLightingModeSlot)] = mode;
}

void AdjustmentControls::applySliderRanges()
{
    for (const SliderRow& row : step2_slider_rows()) {
        const AdjustmentControlEntry* e = entryFor(row.method, row.slot);
        if (e == nullptr || e->slider == nullptr)
            continue;
        // A new range can pull the slider's value to one of its ends, which would otherwise go out
        // as a value change.
        const QSignalBlocker block(e->slider);
        e->slider->setScale(row.scale);
        // The slider counts whole steps of 1/scale: with scale 10, a range of -2.5 to 2.5 becomes
        // -25 to 25. Rounding guards against a float product that falls just short of the whole
        // number.
        e->slider->setRange(static_cast<int>(std::lround(row.minimum * static_cast<float>(row.scale))),
                            static_cast<int>(std::lround(row.maximum * static_cast<float>(row.scale))));
        e->slider->setSingleStep(1);
        // A page is one unit of the setting, or ten when the range is wider than 50: scale 10 with
        // a range of 0 to 100 gives a page of 100 steps.
        e->slider->setPageStep(row.scale * (row.maximum - row.minimum > 50.0f ? 10 : 1));
        e->slider->setTracking(true);
        // The value a double click restores.
        e->slider->setDefaultValue(row.defaultValue);
    }
}

void AdjustmentControls::attachTextFormats()
{
    for (auto& [mk, params] : table_) {
        for (auto& [pk, e] : params) {
            if (e.textField == nullptr || e.digits < 0)
                continue;
            // Wide bounds: a value outside the slider's range is clamped, not
            // refused (the field must report it).
            auto* v = new QDoubleValidator(-1.0e6, 1.0e6, 6, e.textField);
            v->setNotation(QDoubleValidator::StandardNotation);
            // The C locale fixes the point as decimal separator, whatever the system's language.
            v->setLocale(QLocale::c());
            e.textField->setValidator(v);
        }
    }
}

// Looks up with find, so asking for an unknown key adds nothing to the table. The pointer leads
// into table_ and is valid only until findControls clears it.
const AdjustmentControlEntry* AdjustmentControls::entryFor(int method, int slot) const
{
    const auto m = table_.find(method_key(method));
    if (m == table_.end())
        return nullptr;
    const auto p = m->second.find(param_key(slot));
    return p == m->second.end() ? nullptr : &p->second;
}

bool AdjustmentControls::hasMethod(int method) const { return table_.find(method_key(method)) != table_.end(); }

std::optional<ControlChangeInfo> AdjustmentControls::changeOf(const ZQSlider* slider) const
{
    // Without this test a null slider would match the first entry that has no slider of its own.
    if (slider == nullptr)
        return std::nullopt;
    for (const auto& [mk, params] : table_) {
        const std::optional<int> m = method_from_key(mk);
        if (!m || *m < 1 || *m > kLastMethodCode)
            continue;
        for (const auto& [pk, e] : params) {
            const std::optional<int> s = slot_from_key(pk);
            if (!s || *s > kLastConvertedSlot)
                continue;
            // Reported as a double click, the kind for which showStoredValue rewrites both the
            // slider and its text.
            if (e.slider == slider)
                return ControlChangeInfo{*m, *s, ControlType::SliderDoubleClicked, slider, slider->floatValue()};
        }
    }
    return std::nullopt;
}

void AdjustmentControls::showStoredValue(float stored, const ControlChangeInfo& info)
{
    const int m = info.tmMethod, s = info.ParamIndex;
    if (m < 1 || m > kLastMethodCode || s < 0 || s > kLastConvertedSlot)
        return;
    // The level is shown on the five buttons, so it is handled before the table lookup and for
    // every control type.
    if (m == kLightingMethod && s == kLightingLevelSlot) {
        showLightingLevel(static_cast<int>(stored));
        return;
    }
    // Tested apart from the slot so that the log names the key that is missing, the method's or
    // the slot's.
    if (!hasMethod(m)) {
        qInfo("nothing for key: %s", method_key(m).c_str());
        return;
    }
    const AdjustmentControlEntry* e = entryFor(m, s);
    if (e == nullptr) {
        qInfo("nothing for key: %s", param_key(s).c_str());
        return;
    }
    const auto [sliderValue, textValue] = controlValuesFromInternalSettingValue(stored, m, s);
    switch (info.controlType) {
    case ControlType::DisplayedText:
    case ControlType::SliderDoubleClicked:
        // Slider and text change together here: if either is missing, neither is touched.
        if (e->slider != nullptr && e->textField != nullptr) {
            const QSignalBlocker block(e->slider);
            e->slider->setFloatValue(static_cast<float>(sliderValue));
            e->textField->setText(text_of(textValue, e->digits));
        }
        break;
    // During a drag the slider already stands where the user put it, so only the text follows.
    case ControlType::SliderMoving:
        if (e->textField != nullptr)
            e->textField->setText(text_of(textValue, e->digits));
        break;
    case ControlType::CheckBox:
        if (e->checkBox != nullptr) {
            const QSignalBlocker block(e->checkBox);
            // This box works the other way round from the rest: checked means the buttons,
            // unchecked means the slider. A stored 1 therefore unchecks it and a stored 0 checks
            // it.
            if (m == kLightingMethod && s == kLightingModeSlot) {
                showLightingMode(stored > 0.0f);
                e->checkBox->setChecked(stored <= 0.0f);
            } else {
                e->checkBox->setChecked(stored > 0.0f);
            }
        }
        break;
    case ControlType::SliderStopped:
        break;
    }
}

void AdjustmentControls::showBlock(int method, const MethodParams& block)
{
    const auto params = table_.find(method_key(method));
    if (params == table_.end())
        return;
    for (const auto& [pk, e] : params->second) {
        const float v = block.slot[e.slot];
        if (e.slot > kLastStoredSlot)
            continue;
        const auto [sliderValue, textValue] = controlValuesFromInternalSettingValue(v, method, e.slot);
        // Each widget is updated on its own, so a text field without a slider still gets its
        // value, unlike in showStoredValue.
        if (e.slider != nullptr) {
            const QSignalBlocker block2(e.slider);
            e.slider->setFloatValue(static_cast<float>(sliderValue));
        }
        if (e.textField != nullptr)
            e.textField->setText(text_of(textValue, e.digits));
        if (e.checkBox != nullptr) {
            const QSignalBlocker block3(e.checkBox);
            if (method == kLightingMethod && e.slot == kLightingModeSlot) {
                showLightingMode(v > 0.0f);
                e.checkBox->setChecked(v <= 0.0f);
            } else {
                e.checkBox->setChecked(v > 0.0f);
            }
        }
        if (method == kLightingMethod && e.slot == kLightingLevelSlot)
            showLightingLevel(static_cast<int>(v));
    }
}

// A level outside 0..4 matches no index, so all the buttons are told to uncheck.
void AdjustmentControls::showLightingLevel(int level)
{
    for (size_t i = 0; i < lightingButtons_.size(); ++i) {
        NYXButtonCell* b = lightingButtons_[i];
        const QSignalBlocker block(b);
        b->setChecked(static_cast<int>(i) == level);
        b->setIsSelectedPreset(static_cast<int>(i) == level);
    }
}

void AdjustmentControls::showLightingMode(bool sliderMode)
{
    {
        // Both controls show the same state, and blocking the two keeps either from setting off a
        // mode change while they are brought into line.
        const QSignalBlocker b1(ui_.chkSmoothingLightMode);
        const QSignalBlocker b2(ui_.btxSmoothingLightMode);
        ui_.chkSmoothingLightMode->setChecked(!sliderMode);
        ui_.btxSmoothingLightMode->setChecked(!sliderMode);
    }
    ui_.btxSmoothingLightMode->setText(sliderMode ? QStringLiteral("Lighting Effects Mode")
                                                  : QStringLiteral("Lighting Effects"));
    QFont font(QStringLiteral("Helvetica Neue"), 10);
    // Without the preferred family the system's general font is used, at 9 points instead of 10.
    if (!QFontDatabase::hasFamily(QStringLiteral("Helvetica Neue"))) {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setPointSize(9);
    }
    ui_.btxSmoothingLightMode->setFont(font);
    // The slider with its text and the five buttons trade places: one group is shown while the
    // other is hidden.
    ui_.sldEnhancerSmoothing->setEnabled(sliderMode);
    ui_.sldEnhancerSmoothing->setVisible(sliderMode);
    ui_.txtEnhancerSmoothing->setVisible(sliderMode);
    for (NYXButtonCell* b : lightingButtons_) {
        b->setEnabled(!sliderMode);
        b->setVisible(!sliderMode);
    }
}

void AdjustmentControls::setEnabled(bool enable)
{
    for (auto& [mk, params] : table_) {
        for (auto& [pk, e] : params) {
            if (e.slider)
                e.slider->setEnabled(enable);
            if (e.textField)
                e.textField->setEnabled(enable);
            if (e.checkBox)
                e.checkBox->setEnabled(enable);
        }
    }
    // The table knows only one of the lighting buttons, so they get a loop of their own.
    // Visibility is left alone, and the group hidden by the current lighting mode stays hidden.
    for (NYXButtonCell* b : lightingButtons_)
        b->setEnabled(enable);
}

} // namespace tv

// The Step 2 settings controls bound to the control table (control_table.h):
// every method's sliders and text fields, the Lighting Effects level buttons
// and mode check box, found in the window by the names the table gives, set
// to the table's ranges, defaults and text formats, and shown from stored
// values. It never writes the settings store and never renders: the
// controller turns the user's changes into store updates and renders.
//
// Main thread; the widgets belong to the window.
#pragma once

#include "screens/step2/core/setting_values.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;
class QWidget;

namespace Ui {
class ImageAdjustment;
}

namespace tv {

class NYXButtonCell;
class ZQSlider;

// One control of the table with its method and slot.
struct AdjustmentControlEntry {
    int method = 0;
    int slot = 0;
    ZQSlider* slider = nullptr;
    QLineEdit* textField = nullptr;
    QCheckBox* checkBox = nullptr;
    NYXButtonCell* lightingButton = nullptr;
    std::string settingName;
    int digits = 1;
};
// "Method%d" -> "Param%d" -> entry.
using AdjustmentControlTable = std::map<std::string, std::map<std::string, AdjustmentControlEntry>>;

class AdjustmentControls {
public:
    AdjustmentControls(Ui::ImageAdjustment& ui, QWidget& window);

    // Finds every control of the table in the window and gives the sliders
    // their ranges and double-click defaults, the text fields their formats.
    void build();
    const AdjustmentControlTable& table() const { return table_; }
    // Null when the table has no such control.
    const AdjustmentControlEntry* entryFor(int method, int slot) const;
    bool hasMethod(int method) const;
    // The five level buttons, very high to very low.
    const std::vector<NYXButtonCell*>& lightingButtons() const { return lightingButtons_; }

    // The method and slot of a slider, as a double-click change of its
    // current value; nullopt for a slider outside the table.
    std::optional<ControlChangeInfo> changeOf(const ZQSlider* slider) const;
    // Shows a stored value in the control that changed: the slider and field
    // for a typed value or a double click, the field alone while a slider
    // moves (it shows where the slider is), the check box for a click.
    void showStoredValue(float stored, const ControlChangeInfo& info);
    // Shows every stored value of a method's block.
    void showBlock(int method, const MethodParams& block);
    // Marks the level button of the Lighting Effects level.
    void showLightingLevel(int level);
    // The Lighting Effects method as a slider (smoothing) or as the five
    // level buttons.
    void showLightingMode(bool sliderMode);
    // Every control of the table and the level buttons.
    void setEnabled(bool enable);

private:
    void findControls();
    void applySliderRanges();
    void attachTextFormats();

    Ui::ImageAdjustment& ui_;
    QWidget& window_;
    AdjustmentControlTable table_;
    std::vector<NYXButtonCell*> lightingButtons_;
};

} // namespace tv

// The Step 2 control table: which control edits which settings slot of which
// method, with the slider's range, scale, text format, help key and the value
// a double click restores. One row per setting; the window builds its
// sliders, text fields and typed-value clamping from it, and the factory
// presets are checked against it (every preset value must lie in its
// slider's range).
//
// Ranges: a slider shows the values minimum..maximum; its integer position is
// value x scale (ZQSlider). Signed tone settings run from -10 to 10 in tenths,
// strengths and the Contrast Optimizer's lighting effect from 0 to 100 in
// whole steps: the engines' settings keep their meaning across this range
// and every method default lies inside it (a test checks each).
//
// Text formats: 1 = one decimal, 0 = whole numbers, kNoTextFormat = the
// shortest text of the value (the Fusion/Interior fields).
//
// Plain C++, no state.
#pragma once

#include "imageio/imageio.h"

#include <array>
#include <optional>
#include <span>
#include <string>

namespace tv {

// The method codes Step 2 offers, in tab order; the fusion methods (10, 15)
// need at least two photos.
inline constexpr std::array<int, 6> kStep2Methods = {1, 2, 3, 4, 10, 15};
bool is_step2_method(int method);
bool is_fusion_method(int method);
// Whether a method can be chosen with imageCount photos.
bool method_available(int method, int imageCount);

// The method's name as the label shows it: 2 "Tone Compressor", 3 "Contrast
// Optimizer", 4 "Daza Zuzuzeve", 10 "Fusion/Natural", 15 "Fusion/Interior",
// any other code "Details Enhancer".
const char* step2_method_name(int method);
// The preset a first opening starts from.
inline constexpr const char* kDetailedPresetName = "Detailed";

// One slider and its text field.
struct SliderRow {
    int method;
    int slot;                 // MethodParams slot ("Param%d")
    const char* slider;       // outlet names
    const char* textField;
    const char* settingName;  // help key
    int digits;               // 1, 0 or kNoTextFormat
    float minimum;
    float maximum;
    int scale;                // slider positions per unit
    float defaultValue;       // what a double click restores
};

// All 31 rows in table order (method by method).
std::span<const SliderRow> step2_slider_rows();
// The row of a method and slot, or nullptr.
const SliderRow* slider_row(int method, int slot);

// The range a setting is held to when a preset file or a stored settings
// block is read (one range per setting): the slider's for a setting with a
// slider, else the range its method's engine renders (method_setting_range:
// the clips and the settings without a slider).
// nullopt for a slot with neither (any finite value).
struct SettingBounds {
    float minimum;
    float maximum;
};
std::optional<SettingBounds> setting_bounds(int method, int slot);
// The block with every slot held to its bounds. A value outside is set to
// the nearer end: a preset's Smoothing of 60 reads as the slider's 10, never
// as a value the engines refuse or that runs the solver for hours. Values
// that are not finite are left to the callers, who refuse them.
MethodParams clamped_to_setting_bounds(int method, MethodParams params);

// The Details Enhancer's two further controls.
inline constexpr int kLightingLevelSlot = 5;   // lighting buttons, level 0..4
inline constexpr int kLightingModeSlot = 16;   // check box; stored 1 - state
inline constexpr int kLightingMethod = 1;
inline constexpr const char* kLightingModeCheckBox = "chkSmoothingLightMode";
inline constexpr const char* kLightingModeTitle = "btxSmoothingLightMode";
inline constexpr const char* kLightingModeSettingName = "LightingEffectsMode";
// The lighting buttons in level order 0 (very high) to 4 (very low).
inline constexpr std::array<const char*, 5> kLightingButtons = {
    "btnSmoothingVH", "btnSmoothingH", "btnSmoothingM", "btnSmoothingL", "btnSmoothingVL"};
// The button of slot 5 in the control table.
inline constexpr const char* kLightingTableButton = "btnSmoothingH";

// The store's and the table's key of a method ("Method%d") and of a slot
// ("Param%d"), and their parsers: the number after the prefix, or nullopt
// when the text is not the prefix followed by a decimal number.
std::string method_key(int method);
std::string param_key(int slot);
std::optional<int> method_from_key(const std::string& key);
std::optional<int> slot_from_key(const std::string& key);

} // namespace tv

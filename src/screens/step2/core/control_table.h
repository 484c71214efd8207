// The Step 2 control table: which control edits which settings slot of which
// method, with the slider's range, scale, text format, help key and the value
// a double click restores, all taken from the method schema
// (imageio/metadata/method_schema.h); this table adds the controls' outlet
// names. One row per slider; the window builds its sliders, text fields and
// typed-value clamping from it, and presets read from files are held to it.
//
// Ranges: a slider shows the values minimum..maximum; its integer position is
// value x scale (ZQSlider). Text formats: 1 = one decimal, 0 = whole numbers,
// kNoTextFormat = the shortest text of the value (the Fusion/Interior fields).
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
inline constexpr std::array<int, 6> kStep2Methods = {
    method_code(Method::DetailsEnhancer), method_code(Method::ToneCompressor), method_code(Method::ContrastOptimizer),
    method_code(Method::DazaZuzuzeve),    method_code(Method::FusionNatural),  method_code(Method::FusionInterior)};
bool is_step2_method(int method);
bool is_fusion_method(int method);
// Whether a method can be chosen with imageCount photos.
bool method_available(int method, int imageCount);

// The method's name as the label shows it (the schema's name of a Step 2
// method); any other code shows "Details Enhancer".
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

// The range a setting of a block is held to when a preset file or a stored
// settings block is read, and whenever Step 2 stores a block: the range the
// method's engine renders (method_setting_range, in the mode the block
// selects) where it is measured narrower than what a file may carry, for a
// tone-mapping method (codes 1 to 4) even beyond its slider, so that a
// preset keeps the values it was written with (a Daza Zuzuzeve Strength of
// -50, a Tone Compressor Compression of 12) and only what the engine cannot
// render is held; else the slider's range for a setting with a slider (the
// settings whose engine limits are not measured, and the fusion methods'),
// else the render range.
// nullopt for a slot with neither (any finite value). Without a block: the
// bounds in a block of the method's defaults.
struct SettingBounds {
    float minimum;
    float maximum;
};
std::optional<SettingBounds> setting_bounds(int method, int slot, const MethodParams& block);
std::optional<SettingBounds> setting_bounds(int method, int slot);
// The block with every slot held to its bounds, the mode words first and
// then the settings by the mode they select (a ToneCompression of -20 stays
// in Slider mode and reads as -15 in Light mode). A value outside is set to
// the nearer end: a preset's Smoothing of 60 reads as 10, never as a value
// the engines refuse or that runs the solver for hours. Values that are not
// finite are left to the callers, who refuse them.
MethodParams clamped_to_setting_bounds(int method, MethodParams params);

// The Details Enhancer's two further controls.
inline constexpr int kLightingMethod = method_code(Method::DetailsEnhancer);
inline constexpr int kLightingLevelSlot = setting_slot(Method::DetailsEnhancer, "Smoothing"); // buttons, level 0..4
inline constexpr int kLightingModeSlot = setting_slot(Method::DetailsEnhancer, "SmoothingMode"); // stored 1 - state
inline constexpr const char* kLightingModeCheckBox = "chkSmoothingLightMode";
inline constexpr const char* kLightingModeTitle = "btxSmoothingLightMode";
inline constexpr const char* kLightingModeSettingName = find_setting(Method::DetailsEnhancer, "SmoothingMode")->help_key;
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

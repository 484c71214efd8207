// The Step 2 settings: the store of one settings block per method, how
// blocks are kept in the user defaults and checked on the way back, one
// change of a setting control (ControlChangeInfo) and the conversions
// between what a control shows and what the block stores, and the text a
// field shows for a value.
//
// Stored blocks are 240 bytes (60 floats). A block read back from the user
// defaults is used only when it is exactly 240 bytes of finite floats: a
// short or damaged value (a hand-edited file, an older version) counts as
// missing, so the engines never read past it or take inf/NaN settings; the
// store and the initial choice hold its values to the settings' bounds
// (clamped_to_setting_bounds), as a preset file's.
//
// Plain C++, no state beyond the store object.
#pragma once

#include "app/common/user_defaults.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tv {

// --- blocks in the user defaults ---------------------------------------------
// "LastSettingsParamForMethod" + code, written by the workflow when Step 2
// ends with Process, read at the next opening.
inline constexpr const char* kLastSettingsMethod = "LastSettingsMethod";
inline constexpr const char* kLastSettingsPresetName = "LastSettingsPresetName";
inline constexpr const char* kNoPresetName = "NoPreset";
std::string last_settings_param_key(int method);
// Read only (nothing writes them): the initial store's choice.
inline constexpr const char* kToneMappingInitSettings = "ToneMappingInitSettings";
inline constexpr const char* kLastUsedMethod = "LastUsedMethod";
std::string last_settings_method_key(int method); // "LastSettingsMethod%d"

// The block in 240 bytes (machine order floats), and back: nullopt unless
// exactly 240 bytes of finite values.
std::vector<uint8_t> method_params_bytes(const MethodParams& params);
std::optional<MethodParams> method_params_from_bytes(std::span<const uint8_t> bytes);
// The user defaults keep data as text: the 240 bytes in base64.
void set_method_params_default(UserDefaults& defaults, const std::string& key, const MethodParams& params);
std::optional<MethodParams> method_params_default(const UserDefaults& defaults, const std::string& key);
// Base64 (standard alphabet, padded) and its strict reader (nullopt for any
// other character, a bad length or bad padding).
std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode(const std::string& text);

// --- the settings store --------------------------------------------------------
// "Method%d" -> block. A block is replaced as a whole on every update, never
// edited in place: a render job keeps the copy it was given.
using SettingValuesDico = std::map<std::string, MethodParams>;

// The method's factory block (default_method_params).
MethodParams default_params(int method);
// The initial store (buildInitialSettingValuesDico): every Step 2 method's
// defaults, except that the method named by LastUsedMethod takes its valid
// "LastSettingsMethod%d" block when ToneMappingInitSettings is 1 (missing
// counts as 1).
SettingValuesDico build_initial_setting_values(const UserDefaults& defaults);

// What a window opening starts from (steps 7 to 9 of the window loading).
struct InitialChoice {
    int method = 1;
    MethodParams params{};
    std::optional<std::string> presetName;
};
InitialChoice initial_choice(const UserDefaults& defaults, int imageCount);

// The base photo index limited to the photos there are: 0 for a negative
// index or a single photo, count - 1 above it.
int32_t clamp_base_index(int32_t index, int32_t imageCount);

// --- one change of a control ---------------------------------------------------
enum class ControlType { SliderMoving, SliderStopped, DisplayedText, CheckBox, SliderDoubleClicked };
const char* control_type_name(ControlType type);

// ControlChangeInfo: the method of the control's tab, the slot, the kind of
// change and the sender (the control, or null when the value is carried as a
// number); value is the sender's float value at the change.
struct ControlChangeInfo {
    int tmMethod = 0;
    int ParamIndex = 0;
    ControlType controlType = ControlType::SliderMoving;
    const void* sender = nullptr;
    float value = 0.0f;
    // Records with the same method, slot, type and sender are equal (a newer
    // movement replaces a queued release).
    bool sameControl(const ControlChangeInfo& o) const {
        return tmMethod == o.tmMethod && ParamIndex == o.ParamIndex && controlType == o.controlType &&
               sender == o.sender;
    }
};

inline constexpr int kLastStoredSlot = 59;  // slots 0..59 exist
inline constexpr int kLastMethodCode = 19;  // codes the conversions accept
inline constexpr int kLastConvertedSlot = 60;

// The stored value of a change; nullopt for a method outside 1..19 or a
// slot outside 0..60.
std::optional<float> settingValueFromControl(const ControlChangeInfo& info);
// {slider value, text value} of a stored value.
std::pair<double, double> controlValuesFromInternalSettingValue(double stored, int method, int slot);

// The stored value of a typed value for a slider with the range
// [minimum, maximum]: the slider value of the typed value is clamped to the
// range, and a clamped value is stored as the slider at that bound.
float clamp_typed_setting(int method, int slot, float typedStored, float minimum, float maximum);

// --- text of a value -------------------------------------------------------------
// digits 1: "0.0;0;-0.0"; 0: "0;0;-0"; kNoTextFormat (-1): the shortest text.
// Zero (also a value that rounds to zero, and -0) shows "0"; negatives
// "-x.x". Rounding is half-to-even on the value's exact binary digits (as the
// system number formatter rounds): 0.25 -> "0.2", 0.35f (0.3499999) -> "0.3",
// 2.5 -> "2" with digits 0. Always C-locale.
std::string format_setting_value(double value, int digits);
// The number a field's text holds (C locale or with a comma decimal), or
// nullopt for text that is not a number.
std::optional<double> parse_setting_text(const std::string& text);

} // namespace tv

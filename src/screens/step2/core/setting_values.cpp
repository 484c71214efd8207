/*
 * Converts Step 2 settings between the forms they take: a block of floats per method, its base64
 * text in the user defaults, the numbers a slider and a text field show, and the text of a number.
 * Reading back runs from text to bytes to block; a failed stage gives nullopt, and the initial
 * store and initial choice then fall back to factory defaults. A control change enters through
 * settingValueFromControl and is shown through controlValuesFromInternalSettingValue, so the two
 * must stay inverse for the clip slots. The functions keep no state between calls.
 */
#include "screens/step2/core/setting_values.h"

#include "screens/step2/core/control_table.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>

namespace tv {

// --- blocks in the user defaults ---------------------------------------------

std::string last_settings_param_key(int method) { return "LastSettingsParamForMethod" + std::to_string(method); }
std::string last_settings_method_key(int method) { return "LastSettingsMethod" + std::to_string(method); }

// Copies sizeof(MethodParams) bytes starting at slot, so slot has to fill the whole struct. A
// member added beside it would change the size, and blocks already saved would then count as
// missing.
std::vector<uint8_t> method_params_bytes(const MethodParams& params) {
    std::vector<uint8_t> out(sizeof(MethodParams));
    std::memcpy(out.data(), params.slot, sizeof(MethodParams));
    return out;
}

// One inf or NaN slot rejects the whole block; slots are not repaired one by one.
std::optional<MethodParams> method_params_from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != sizeof(MethodParams))
        return std::nullopt;
    MethodParams p{};
    std::memcpy(p.slot, bytes.data(), sizeof(MethodParams));
    for (float v : p.slot)
        if (!std::isfinite(v))
            return std::nullopt;
    return p;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The ranges must follow the order of kBase64. '=' also gives -1, which is how base64_decode
// rejects padding in the wrong place.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        // The bytes fill v from the top and absent ones stay zero. A lone byte 0x4D gives v =
        // 0x4D0000, the six-bit values 19 and 16, and the text TQ==.
        uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) v |= bytes[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += n > 1 ? kBase64[(v >> 6) & 63] : '=';
        out += n > 2 ? kBase64[v & 63] : '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64_decode(const std::string& text) {
    // Empty text passes here and yields an empty vector, which the size check in
    // method_params_from_bytes then rejects.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is accepted only in the last two places of the final group; any other '='
            // goes on to the checks below and fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0)
                return std::nullopt; // data after padding
            v[k] = base64_value(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        const uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out.push_back(static_cast<uint8_t>(w >> 16));
        // The padding count tells how many of the three bytes are real: TQ== has pad 2 and gives
        // 0x4D alone.
        if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

void set_method_params_default(UserDefaults& defaults, const std::string& key, const MethodParams& params) {
    defaults.setString(key, base64_encode(method_params_bytes(params)));
}

// A missing key, broken base64 and a block of the wrong size or with non-finite values all give
// nullopt, so a caller cannot tell them apart.
std::optional<MethodParams> method_params_default(const UserDefaults& defaults, const std::string& key) {
    const std::optional<std::string> text = defaults.stringForKey(key);
    if (!text)
        return std::nullopt;
    const std::optional<std::vector<uint8_t>> bytes = base64_decode(*text);
    if (!bytes)
        return std::nullopt;
    return method_params_from_bytes(*bytes);
}

// --- the settings store --------------------------------------------------------

MethodParams default_params(int method) {
    MethodParams p{};
    default_method_params(method, &p);
    return p;
}

SettingValuesDico build_initial_setting_values(const UserDefaults& defaults) {
    const int init = defaults.integerForKey(kToneMappingInitSettings).value_or(1);
    const std::optional<int> lastUsed = defaults.integerForKey(kLastUsedMethod);
    SettingValuesDico store;
    for (int code : kStep2Methods) {
        std::optional<MethodParams> p;
        // At most one method gets here. If its saved block cannot be read, p stays empty and the
        // method takes its defaults below like the others.
        if (lastUsed && *lastUsed == code && init == 1)
            p = method_params_default(defaults, last_settings_method_key(code));
        store[method_key(code)] = p ? clamped_to_setting_bounds(code, *p) : default_params(code);
    }
    return store;
}

InitialChoice initial_choice(const UserDefaults& defaults, int imageCount) {
    InitialChoice c;
    if (const std::optional<std::string> name = defaults.stringForKey(kLastSettingsPresetName);
        name && *name != kNoPresetName)
        c.presetName = *name;
    // A missing or unavailable method leaves c.method at 1, and the block looked up next is then
    // method 1's.
    if (const std::optional<int> m = defaults.integerForKey(kLastSettingsMethod); m && method_available(*m, imageCount))
        c.method = *m;
    if (const std::optional<MethodParams> p = method_params_default(defaults, last_settings_param_key(c.method))) {
        c.params = clamped_to_setting_bounds(c.method, *p);
    } else {
        // Without a readable block the saved method and preset name are replaced too, so neither
        // is paired with parameters it does not belong to.
        c.method = 1;
        c.params = default_params(1);
        c.presetName = kDetailedPresetName;
    }
    return c;
}

int32_t clamp_base_index(int32_t index, int32_t imageCount) {
    // The early return also covers a count of 0, where count - 1 would give -1.
    if (index < 0 || imageCount <= 1)
        return 0;
    return std::min(index, imageCount - 1);
}

// --- one change of a control ---------------------------------------------------

const char* control_type_name(ControlType type) {
    switch (type) {
    case ControlType::SliderMoving: return "SliderMoving";
    case ControlType::SliderStopped: return "SliderStopped";
    case ControlType::DisplayedText: return "DisplayedText";
    case ControlType::CheckBox: return "CheckBox";
    case ControlType::SliderDoubleClicked: return "SliderDoubleClicked";
    }
    return "";
}

namespace {
// The clip slots' power mapping and its inverse.
constexpr double kClipPower = 3.063922574380088;
// The reciprocal of kClipPower: raising to one and then the other gives the value back up to
// rounding, so change them together.
constexpr double kClipRoot = 0.3263790046007694;
bool is_clip_slot(int method, int slot) { return method >= 1 && method <= 4 && (slot == 3 || slot == 4); }
} // namespace

std::optional<float> settingValueFromControl(const ControlChangeInfo& info) {
    const int m = info.tmMethod;
    const int s = info.ParamIndex;
    if (m < 1 || m > kLastMethodCode || s < 0 || s > kLastConvertedSlot)
        return std::nullopt;
    const double v = info.value;
    if (is_clip_slot(m, s)) {
        const double k = m == 2 ? 1.0 : kClipPower;
        switch (info.controlType) {
        case ControlType::SliderMoving:
        case ControlType::SliderStopped:
            // Maps slider 0..100 to stored 0..10. For method 1 the slider at 50 stores 0.5^3.0639
            // * 10, about 1.196; for method 2 the exponent is 1 and it stores 5.
            return static_cast<float>(std::pow(v * 0.01, k) * 10.0);
        case ControlType::DisplayedText:
            // Methods 3 and 4 show text on a 0..10 scale before the power, so a typed 5 stores
            // about 1.196. Methods 1 and 2 show the stored value itself.
            return static_cast<float>(m >= 3 ? std::pow(v * 0.1, k) * 10.0 : v);
        default:
            // The remaining kinds carry a value already in stored units, so a double-clicked
            // slider's default skips the power.
            return static_cast<float>(v);
        }
    }
    // This slot stores the opposite of its check box: checked (1) stores 0, unchecked (0) stores
    // 1.
    if (m == kLightingMethod && s == kLightingModeSlot)
        return static_cast<float>(1.0 - v);
    return static_cast<float>(v);
}

std::pair<double, double> controlValuesFromInternalSettingValue(double stored, int method, int slot) {
    if (!is_clip_slot(method, slot))
        return {stored, stored};
    const double k = method == method_code(Method::ToneCompressor) ? 1.0 : kClipRoot;
    const double e = std::pow(stored * 0.1, k);
    // A stored 1.196 gives e of about 0.5: slider 50 with text 5 for method 3, slider 50 with text
    // 1.196 for method 1.
    return {e * 100.0, method >= 3 ? e * 10.0 : stored};
}

float clamp_typed_setting(int method, int slot, float typedStored, float minimum, float maximum) {
    // The range is in slider units, so the stored value is converted before the test. For method 3
    // a typed 12 stores about 17.48, which is slider 120; with a maximum of 100 the result is the
    // stored value of slider 100, which is 10.
    const double sliderValue = controlValuesFromInternalSettingValue(typedStored, method, slot).first;
    if (sliderValue >= minimum && sliderValue <= maximum)
        return typedStored;
    ControlChangeInfo bound{method, slot, ControlType::SliderMoving, nullptr,
                            sliderValue < minimum ? minimum : maximum};
    return settingValueFromControl(bound).value_or(typedStored);
}

// --- text of a value -------------------------------------------------------------

std::string format_setting_value(double value, int digits) {
    if (!std::isfinite(value))
        return "0";
    std::string s;
    if (digits < 0) {
        // The shortest fixed text that reads back as the same float.
        char buf[64];
        // The cast to float drops digits that only the double has: 0.1f held as a double prints as
        // 0.1. The longest fixed text of a float is about 50 characters, so buf is large enough.
        const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::fixed);
        s.assign(buf, res.ptr);
    } else {
        // Correctly rounded from the exact binary value, ties to even, as
        // printf in the C locale.
        s = format_c_fixed(value, digits);
    }
    // Zero and values that round to it: "0", never "-0" or "0.0".
    if (s.find_first_of("123456789") == std::string::npos)
        return "0";
    return s;
}

std::optional<double> parse_setting_text(const std::string& text) {
    std::string t = text;
    // A comma is a decimal mark, not a thousands separator: 1,234 reads as 1.234, and 1,234.5
    // fails because text is left after the number.
    std::replace(t.begin(), t.end(), ',', '.');
    const char* first = t.c_str();
    const char* last = first + t.size();
    float v = 0.0f;
    const char* end = nullptr;
    if (!parse_c_float(first, last, &v, &end) || !std::isfinite(v))
        return std::nullopt;
    while (end < last && (*end == ' ' || *end == '\t'))
        ++end;
    if (end != last)
        return std::nullopt;
    return v;
}

} // namespace tv

#include "imageio/metadata/method_params.h"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>

namespace tv {

namespace {

constexpr float L = kSettingAcceptLimit;
using F = SettingForm;
using C = LegacyConversion;

// Row helpers keep the tables readable: a plain key, a key with an older name
// read before it, and one with a fallback name read after it.
constexpr SettingKey key(int slot, const char* name, SettingForm form = F::Fixed1) {
    return {slot, name, form, nullptr, false, C::None, -L, L};
}
constexpr SettingKey key_or_older(int slot, const char* name, SettingForm form, const char* older,
                                  LegacyConversion conv = C::None) {
    return {slot, name, form, older, false, conv, -L, L};
}
constexpr SettingKey key_then(int slot, const char* name, const char* fallback) {
    return {slot, name, F::Fixed1, fallback, true, C::None, -L, L};
}
// Text-valued keys can only produce the values their texts name.
constexpr SettingKey yes_no(int slot) { return {slot, "zqtm:IsPano360", F::YesNo, nullptr, false, C::None, 0, 1}; }

// Details Enhancer (1).
constexpr SettingKey kKeys1[] = {
    key(1, "zqtm:Strength"),
    key_or_older(0, "zqtm:ToneCompression", F::Fixed1, "zqtm:Luminosity"),
    key_or_older(6, "zqtm:DetailContrast", F::Fixed1, "zqtm:Microcontrast", C::MicrocontrastText),
    key(3, "zqtm:WhiteClip", F::Fixed6),
    key(4, "zqtm:BlackClip", F::Fixed6),
    {16, "zqtm:SmoothingMode", F::SmoothingMode, nullptr, false, C::None, 0, 1},
    key(5, "zqtm:Smoothing", F::Smoothing), // slot 17 in Slider mode
    key_or_older(7, "zqtm:Microsmoothing", F::Fixed1, "zqtm:NoiseSmoothing"),
    key(9, "zqtm:HighlightsSmoothing"),
    key(10, "zqtm:ShadowsSmoothing"),
    key(11, "zqtm:ShadowsClipping"),
    key(13, "zqtm:SaturationHighlights"),
    key(14, "zqtm:SaturationShadows"),
    yes_no(15),
    key_or_older(2, "zqtm:Saturation", F::Fixed1, "zqtm:ColorSaturation", C::ColorSaturation),
    key(12, "zqtm:ColorTemperature"),
    key_or_older(8, "zqtm:Brightness", F::Fixed1, "zqtm:Gamma", C::Gamma),
};
constexpr SlotDefault kDefaults1[] = {{1, 70.0f}, {3, 0.25f}, {5, 1.0f}, {7, 2.0f}, {16, 1.0f}};
constexpr int kCore1[] = {0, 3, 4, 5, 6, 7, 16, 15, 17};

// Tone Compressor (2).
constexpr SettingKey kKeys2[] = {
    key(1, "zqtm:Compression"),  key(2, "zqtm:Contrast"),         key(3, "zqtm:WhiteClip", F::Fixed6),
    key(4, "zqtm:BlackClip", F::Fixed6), key(13, "zqtm:Saturation"), key(12, "zqtm:ColorTemperature"),
    key(0, "zqtm:Brightness"),
};
constexpr int kCore2[] = {1, 2, 3, 4};

// Contrast Optimizer (3).
constexpr SettingKey kKeys3[] = {
    key(0, "zqtm:Strength"),
    key(1, "zqtm:ToneCompression"),
    key(2, "zqtm:LightingEffect"),
    key(3, "zqtm:WhiteClip", F::PowerClip),
    key(4, "zqtm:BlackClip", F::PowerClip),
    key(9, "zqtm:Luminance"),
    yes_no(15),
    key(13, "zqtm:Saturation"),
    key(12, "zqtm:ColorTemperature"),
    key_or_older(8, "zqtm:Brightness", F::Fixed1, "zqtm:Midtone"),
};
constexpr SlotDefault kDefaults3[] = {{0, 50.0f}, {2, 20.0f}, {3, 0.6f}, {4, 0.25f}};
constexpr int kCore3[] = {0, 1, 2, 3, 4, 15};

// Daza Zuzuzeve (4).
constexpr SettingKey kKeys4[] = {
    key(0, "zqtm:Strength"),
    key(1, "zqtm:Lighting"),
    key(2, "zqtm:Boost"),
    key(5, "zqtm:Microcontrast"),
    key(3, "zqtm:WhiteClip", F::PowerClip),
    key(4, "zqtm:BlackClip", F::PowerClip),
    yes_no(15),
    key(13, "zqtm:Saturation"),
    key(12, "zqtm:ColorTemperature"),
    key(8, "zqtm:Brightness"),
};
// The white clip whose power form prints as exactly 4.000.
constexpr SlotDefault kDefaults4[] = {{0, 50.0f}, {3, 0.60359085f}};
constexpr int kCore4[] = {0, 1, 2, 3, 4, 5, 15};

// Fusion/Natural (10).
constexpr SettingKey kKeys10[] = {
    key_or_older(0, "zqtm:Strength", F::Fixed1, "zqtm:Accentuation"),
    key_or_older(1, "zqtm:ExposureBalance", F::Fixed1, "zqtm:BlendingPoint"),
    key_then(2, "zqtm:ShadowsContrast", "zqtm:Shadows"),
    key(4, "zqtm:WhiteClip", F::Fixed6),
    key(5, "zqtm:BlackClip", F::Fixed6),
    yes_no(7),
    key(8, "zqtm:Sharpness"),
    key(3, "zqtm:Saturation"),
    key(12, "zqtm:ColorTemperature"),
    key_or_older(6, "zqtm:Brightness", F::Fixed1, "zqtm:MidtonesAdjustment"),
};
constexpr SlotDefault kDefaults10[] = {{8, 2.0f}};
constexpr int kCore10And15[] = {0, 1, 2, 7, 8};

// Fusion/Intensive (11).
constexpr SettingKey kKeys11[] = {
    key(0, "zqtm:Strength"), key(2, "zqtm:Radius"), key(1, "zqtm:Saturation"),
    key(12, "zqtm:ColorTemperature"), key(6, "zqtm:Brightness"),
};
constexpr SlotDefault kDefaults11[] = {{2, 70.0f}};
constexpr int kCore11[] = {0, 2};

// Code 12: defaults only.
constexpr SlotDefault kDefaults12[] = {{8, 2.0f}, {9, 1.0f}};

// Fusion/2 images (13) and Average (14).
constexpr SettingKey kKeys13And14[] = {
    key(13, "zqtm:Saturation"), key(12, "zqtm:ColorTemperature"), key(6, "zqtm:Brightness"),
};

// Fusion/Interior (15). Slot 9 = 1 selects the interior variant in the fusion
// engine, so it has a default but no key.
constexpr SettingKey kKeys15[] = {
    key(1, "zqtm:Highlights"),  key(2, "zqtm:Shadows"),    key(8, "zqtm:LocalContrast"),
    key(0, "zqtm:DepthHighlights"), yes_no(7),             key(3, "zqtm:Saturation"),
    key(12, "zqtm:ColorTemperature"), key(6, "zqtm:Brightness"),
};
constexpr SlotDefault kDefaults15[] = {{8, 2.0f}, {9, 1.0f}};

constexpr SettingKey kCommonKeys[] = {
    key(21, "zqtm:SaturationIndividualColors", F::ColourList),
    key(31, "zqtm:TemperatureIndividualColors", F::ColourList),
    key(41, "zqtm:BrightnessIndividualColors", F::ColourList),
    key(51, "zqtm:BlendingOpacity"),
    key(52, "zqtm:BlendWithEV"),
};

const MethodTable kTables[] = {
    {1, "Details Enhancer", kKeys1, kDefaults1, kCore1, true},
    {2, "Tone Compressor", kKeys2, {}, kCore2, true},
    {3, "Contrast Optimizer", kKeys3, kDefaults3, kCore3, true},
    {4, "Daza Zuzuzeve", kKeys4, kDefaults4, kCore4, true},
    {10, "Fusion/Natural", kKeys10, kDefaults10, kCore10And15, true},
    {11, "Fusion/Intensive", kKeys11, kDefaults11, kCore11, true},
    {12, nullptr, {}, kDefaults12, {}, false},
    {13, "Fusion/2 images", kKeys13And14, {}, {}, false},
    {14, "Average", kKeys13And14, {}, {}, false},
    {15, "Fusion/Interior", kKeys15, kDefaults15, kCore10And15, true},
};
const MethodTable kEmptyTable = {0, nullptr, {}, {}, {}, false};

// ---- Render ranges
// Narrower than what a preset file can carry: the Details Enhancer's slider
// smoothing sets the conjugate-gradient solver's iteration cap, 50 x
// 2^(0.1585 x value) (150 at the slider's end, the int maximum near 174);
// the clips of the tone-mapping methods are 0..10 as stored (beyond, the
// Contrast Optimizer's black clip left a black image, reported as a
// success); the Contrast Optimizer's Luminance gave a black image at -300.
constexpr SettingRange clip(int slot) { return {slot, 0.0f, 10.0f}; }
constexpr SettingRange kNarrow1[] = {clip(3), clip(4), {17, -10.0f, 10.0f}};
constexpr SettingRange kNarrow2And4[] = {clip(3), clip(4)};
constexpr SettingRange kNarrow3[] = {clip(3), clip(4), {9, -100.0f, 100.0f}};

std::span<const SettingRange> narrow_ranges(int method) {
    switch (method) {
    case 1: return kNarrow1;
    case 2:
    case 4: return kNarrow2And4;
    case 3: return kNarrow3;
    default: return {};
    }
}

// Whether a key of the table (or a common key) writes the slot.
bool has_key_for(std::span<const SettingKey> keys, int slot) {
    for (const SettingKey& k : keys) {
        const int last = k.form == SettingForm::ColourList ? k.slot + 7 : k.slot;
        if (slot >= k.slot && slot <= last)
            return true;
        if (k.form == SettingForm::Smoothing && slot == 17)
            return true;
    }
    return false;
}

struct NamedMethod {
    const char* name;
    int code;
};
// Current names and the names earlier versions wrote; none is the beginning
// of another, so the order does not matter for prefix matching.
constexpr NamedMethod kMethodNames[] = {
    {"Contrast Enhancer", 1},  {"Details Enhancer", 1},   {"Smooth Adaptation", 2},
    {"Tone Compressor", 2},    {"Contrast Optimizer", 3}, {"Daza Zuzuzeve", 4},
    {"Fusion/Adjust", 10},     {"Fusion/Natural", 10},    {"Fusion/Intensive", 11},
    {"Fusion/Realistic", 15},  {"Fusion/Real-Estate", 15}, {"Fusion/Interior", 15},
    {"Average", 14},           {"Fusion/2 images", 13},
};

} // namespace

const MethodTable& method_table(int method) {
    for (const MethodTable& t : kTables)
        if (t.code == method)
            return t;
    return kEmptyTable;
}

std::span<const SettingKey> common_setting_keys() { return kCommonKeys; }

int method_code_from_name(const char* first, const char* last) {
    if (first == nullptr || last == nullptr || last < first)
        return 0;
    const size_t avail = static_cast<size_t>(last - first);
    for (const NamedMethod& m : kMethodNames) {
        const size_t n = std::strlen(m.name);
        if (n <= avail && std::memcmp(first, m.name, n) == 0)
            return m.code;
    }
    return 0;
}

int default_method_params(int method, MethodParams* params) {
    if (params == nullptr)
        return -1;
    *params = MethodParams{};
    for (const SlotDefault& d : method_table(method).defaults)
        params->slot[d.slot] = d.value;
    return 0;
}

int same_core_params(int method, const MethodParams* a, const MethodParams* b) {
    const MethodTable& t = method_table(method);
    if (!t.has_core_list || a == nullptr || b == nullptr)
        return -1;
    for (int s : t.core_slots) {
        const float x = a->slot[s];
        const float y = b->slot[s];
        if (x < y || x > y)
            return 0;
    }
    return 1;
}

bool is_color_stage_slot(int method, int slot) {
    if (slot >= 21 && slot <= 49)
        return true;
    std::array<int, 3> own{};
    switch (method) {
    case 1: own = {2, 8, 12}; break;
    case 2: own = {0, 12, 13}; break;
    case 3:
    case 4: own = {8, 12, 13}; break;
    case 10:
    case 15: own = {3, 6, 12}; break;
    case 11: own = {1, 6, 12}; break;
    case 12:
    case 13:
    case 14: own = {6, 12, 13}; break;
    default: return false;
    }
    for (int s : own)
        if (s == slot)
            return true;
    return false;
}

std::optional<SettingRange> method_setting_range(int method, int slot) {
    for (const SettingRange& r : narrow_ranges(method))
        if (r.slot == slot)
            return r;
    const MethodTable& t = method_table(method);
    if (t.code != 0 && (has_key_for(t.keys, slot) || has_key_for(kCommonKeys, slot)))
        return SettingRange{slot, -kSettingAcceptLimit, kSettingAcceptLimit};
    return std::nullopt;
}

int check_render_settings(int method, const MethodParams* params) {
    if (params == nullptr)
        return -1;
    for (int slot = 0; slot < kMethodParamSlots; ++slot) {
        const float v = params->slot[slot];
        if (!std::isfinite(v))
            return kSettingsNotRenderable;
        if (const std::optional<SettingRange> r = method_setting_range(method, slot);
            r && (v < r->minimum || v > r->maximum))
            return kSettingsNotRenderable;
    }
    return 1;
}

} // namespace tv

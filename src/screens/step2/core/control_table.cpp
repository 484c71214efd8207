#include "screens/step2/core/control_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tv {

namespace {

// Signed tone settings: -10..10 in tenths; strengths: 0..100 in whole steps.
constexpr float kSignedMin = -10.0f, kSignedMax = 10.0f;
constexpr int kTenths = 10;

constexpr SliderRow tone(int method, int slot, const char* sld, const char* txt, const char* name, int digits,
                         float def = 0.0f) {
    return {method, slot, sld, txt, name, digits, kSignedMin, kSignedMax, digits == 0 ? 1 : kTenths, def};
}
constexpr SliderRow percent(int method, int slot, const char* sld, const char* txt, const char* name, float def) {
    return {method, slot, sld, txt, name, 0, 0.0f, 100.0f, 1, def};
}

constexpr SliderRow kRows[] = {
    // Details Enhancer
    tone(1, 0, "sldEnhancerLuminosity", "txtEnhancerLuminosity", "Luminosity", 1),
    percent(1, 1, "sldEnhancerStrength", "txtEnhancerStrength", "Strength", 70.0f),
    tone(1, 2, "sldEnhancerSaturation", "txtEnhancerSaturation", "Saturation", 0),
    tone(1, 6, "sldEnhancerMC", "txtEnhancerMC", "Microcontrast", 1),
    tone(1, 8, "sldEnhancerBrightness", "txtEnhancerBrightness", "Brightness", 1),
    tone(1, 17, "sldEnhancerSmoothing", "txtEnhancerSmoothing", "LightingSlider", 1),
    // Tone Compressor
    tone(2, 0, "sldCompressorBrightness", "txtCompressorBrightness", "Brightness2", 1),
    tone(2, 1, "sldCompressorCompression", "txtCompressorCompression", "Compression", 1),
    tone(2, 2, "sldCompressorContrast", "txtCompressorContrast", "Contrast", 1),
    tone(2, 12, "sldCompressorTemperature", "txtCompressorTemperature", "ColorTemperature", 1),
    tone(2, 13, "sldCompressorSaturation", "txtCompressorSaturation", "Saturation", 1),
    // Contrast Optimizer
    percent(3, 0, "sldTM3Param0", "txtTM3Param0", "Strength3", 50.0f),
    tone(3, 1, "sldTM3Param1", "txtTM3Param1", "ToneCompression", 1),
    percent(3, 2, "sldTM3Param2", "txtTM3Param2", "LightingEffect", 20.0f),
    tone(3, 8, "sldTM3Gamma", "txtTM3Gamma", "Brightness", 1),
    tone(3, 13, "sldTM3Saturation", "txtTM3Saturation", "Saturation", 1),
    // Daza Zuzuzeve
    percent(4, 0, "sldTM4Param0", "txtTM4Param0", "Strength4", 50.0f),
    tone(4, 1, "sldTM4Param1", "txtTM4Param1", "Lighting", 1),
    percent(4, 2, "sldTM4Param2", "txtTM4Param2", "Brightness Boost", 0.0f),
    tone(4, 8, "sldTM4Brightness", "txtTM4Brightness", "Brightness", 1),
    tone(4, 13, "sldTM4Saturation", "txtTM4Saturation", "Saturation", 1),
    // Fusion/Natural
    tone(10, 0, "sldAdjustAccentuation", "txtAdjustAccentuation", "AdjustAccentuation", 1),
    tone(10, 1, "sldAdjustBlending", "txtAdjustBlending", "ExposureBalance", 1),
    tone(10, 3, "sldAdjustSaturation", "txtAdjustSaturation", "Saturation", 1),
    tone(10, 6, "sldAdjustMidtone", "txtAdjustMidtone", "Brightness", 1),
    tone(10, 8, "sldAdjustSharpness", "txtAdjustSharpness", "FusionLocalContrast", 1, 2.0f),
    // Fusion/Interior: no text format, double clicks restore 0.
    tone(15, 1, "sldRealisticHL", "txtRealisticHL", "RealisticHL", kNoTextFormat),
    tone(15, 2, "sldRealisticSH", "txtRealisticSH", "RealisticSH", kNoTextFormat),
    tone(15, 3, "sldRealisticSaturation", "txtRealisticSaturation", "Saturation", kNoTextFormat),
    tone(15, 6, "sldRealisticMidtones", "txtRealisticMidtones", "Brightness", kNoTextFormat),
    tone(15, 8, "sldRealisticSharpness", "txtRealisticSharpness", "FusionLocalContrast", kNoTextFormat),
};

std::optional<int> number_after(const std::string& key, const char* prefix) {
    const std::string p(prefix);
    if (key.size() <= p.size() || key.compare(0, p.size(), p) != 0)
        return std::nullopt;
    int value = 0;
    const char* first = key.data() + p.size();
    const char* last = key.data() + key.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last)
        return std::nullopt;
    return value;
}

} // namespace

bool is_step2_method(int method) {
    return std::find(kStep2Methods.begin(), kStep2Methods.end(), method) != kStep2Methods.end();
}

bool is_fusion_method(int method) { return method == 10 || method == 15; }

bool method_available(int method, int imageCount) {
    return is_step2_method(method) && (!is_fusion_method(method) || imageCount > 1);
}

const char* step2_method_name(int method) {
    switch (method) {
    case 2: return "Tone Compressor";
    case 3: return "Contrast Optimizer";
    case 4: return "Daza Zuzuzeve";
    case 10: return "Fusion/Natural";
    case 15: return "Fusion/Interior";
    default: return "Details Enhancer";
    }
}

std::span<const SliderRow> step2_slider_rows() { return kRows; }

const SliderRow* slider_row(int method, int slot) {
    for (const SliderRow& r : kRows)
        if (r.method == method && r.slot == slot)
            return &r;
    return nullptr;
}

std::optional<SettingBounds> setting_bounds(int method, int slot) {
    if (const SliderRow* r = slider_row(method, slot))
        return SettingBounds{r->minimum, r->maximum};
    if (const std::optional<SettingRange> r = method_setting_range(method, slot))
        return SettingBounds{r->minimum, r->maximum};
    return std::nullopt;
}

MethodParams clamped_to_setting_bounds(int method, MethodParams params) {
    for (int slot = 0; slot < kMethodParamSlots; ++slot) {
        float& v = params.slot[slot];
        if (const std::optional<SettingBounds> b = setting_bounds(method, slot); b && std::isfinite(v))
            v = std::clamp(v, b->minimum, b->maximum);
    }
    return params;
}

std::string method_key(int method) { return "Method" + std::to_string(method); }
std::string param_key(int slot) { return "Param" + std::to_string(slot); }
std::optional<int> method_from_key(const std::string& key) { return number_after(key, "Method"); }
std::optional<int> slot_from_key(const std::string& key) { return number_after(key, "Param"); }

} // namespace tv

/*
 * Builds the slider table at compile time from the method schema and answers lookups on it: which
 * methods can be chosen, which row belongs to a slot, and which range a setting is held to.
 * setting_bounds weighs the slider's range against the engine's, and clamped_to_setting_bounds
 * applies the outcome to a whole block, slot by slot. The key functions turn method and slot
 * numbers into text and back. The table is constant, so the functions can be called in any order.
 */
#include "screens/step2/core/control_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tv {

namespace {

// A slider row: the control's outlets beside its setting's row of the
// schema, which gives the slot, range, steps, text format, help key and the
// value a double click restores. A name the schema does not hold, or a
// setting without a slider, does not build.
constexpr SliderRow row(Method m, const char* name, const char* sld, const char* txt) {
    const Setting& s = named_setting(m, name);
    // kRows is constexpr, so this runs in the compiler: reaching the throw is not a constant
    // expression and stops the build instead of raising anything at run time.
    if (!s.has_slider)
        throw "no slider setting of this name";
    return {method_code(m), s.slot, sld, txt, s.help_key, s.digits, s.minimum, s.maximum, s.scale, s.reset};
}

using M = Method;

constexpr SliderRow kRows[] = {
    row(M::DetailsEnhancer, "ToneCompression", "sldEnhancerLuminosity", "txtEnhancerLuminosity"),
    row(M::DetailsEnhancer, "Strength", "sldEnhancerStrength", "txtEnhancerStrength"),
    row(M::DetailsEnhancer, "Saturation", "sldEnhancerSaturation", "txtEnhancerSaturation"),
    row(M::DetailsEnhancer, "DetailContrast", "sldEnhancerMC", "txtEnhancerMC"),
    row(M::DetailsEnhancer, "Brightness", "sldEnhancerBrightness", "txtEnhancerBrightness"),
    row(M::DetailsEnhancer, "SliderSmoothing", "sldEnhancerSmoothing", "txtEnhancerSmoothing"),
    row(M::ToneCompressor, "Brightness", "sldCompressorBrightness", "txtCompressorBrightness"),
    row(M::ToneCompressor, "Compression", "sldCompressorCompression", "txtCompressorCompression"),
    row(M::ToneCompressor, "Contrast", "sldCompressorContrast", "txtCompressorContrast"),
    row(M::ToneCompressor, "ColorTemperature", "sldCompressorTemperature", "txtCompressorTemperature"),
    row(M::ToneCompressor, "Saturation", "sldCompressorSaturation", "txtCompressorSaturation"),
    row(M::ContrastOptimizer, "Strength", "sldTM3Param0", "txtTM3Param0"),
    row(M::ContrastOptimizer, "ToneCompression", "sldTM3Param1", "txtTM3Param1"),
    row(M::ContrastOptimizer, "LightingEffect", "sldTM3Param2", "txtTM3Param2"),
    row(M::ContrastOptimizer, "Brightness", "sldTM3Gamma", "txtTM3Gamma"),
    row(M::ContrastOptimizer, "Saturation", "sldTM3Saturation", "txtTM3Saturation"),
    row(M::DazaZuzuzeve, "Strength", "sldTM4Param0", "txtTM4Param0"),
    row(M::DazaZuzuzeve, "Lighting", "sldTM4Param1", "txtTM4Param1"),
    row(M::DazaZuzuzeve, "Boost", "sldTM4Param2", "txtTM4Param2"),
    row(M::DazaZuzuzeve, "Brightness", "sldTM4Brightness", "txtTM4Brightness"),
    row(M::DazaZuzuzeve, "Saturation", "sldTM4Saturation", "txtTM4Saturation"),
    row(M::FusionNatural, "Strength", "sldAdjustAccentuation", "txtAdjustAccentuation"),
    row(M::FusionNatural, "ExposureBalance", "sldAdjustBlending", "txtAdjustBlending"),
    row(M::FusionNatural, "Saturation", "sldAdjustSaturation", "txtAdjustSaturation"),
    row(M::FusionNatural, "Brightness", "sldAdjustMidtone", "txtAdjustMidtone"),
    row(M::FusionNatural, "Sharpness", "sldAdjustSharpness", "txtAdjustSharpness"),
    row(M::FusionInterior, "Highlights", "sldRealisticHL", "txtRealisticHL"),
    row(M::FusionInterior, "Shadows", "sldRealisticSH", "txtRealisticSH"),
    row(M::FusionInterior, "Saturation", "sldRealisticSaturation", "txtRealisticSaturation"),
    row(M::FusionInterior, "Brightness", "sldRealisticMidtones", "txtRealisticMidtones"),
    row(M::FusionInterior, "LocalContrast", "sldRealisticSharpness", "txtRealisticSharpness"),
};

// Accepts the prefix followed by an int and nothing else: "Param12" gives 12, while "Param",
// "Param1x" and a number too large for int give nullopt. A minus sign counts as part of the
// number, so "Method-3" gives -3: a parsed key is not yet a known method or slot.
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

bool is_fusion_method(int method) {
    return method == method_code(Method::FusionNatural) || method == method_code(Method::FusionInterior);
}

bool method_available(int method, int imageCount) {
    // With one photo the two fusion codes are refused and the four tone-mapping codes stay; a code
    // outside kStep2Methods is refused whatever the count.
    return is_step2_method(method) && (!is_fusion_method(method) || imageCount > 1);
}

const char* step2_method_name(int method) {
    const char* name = is_step2_method(method) ? method_schema(method).name : nullptr;
    return name != nullptr ? name : method_schema(Method::DetailsEnhancer).name;
}

std::span<const SliderRow> step2_slider_rows() { return kRows; }

// The pointer leads into the constant table, so it stays valid and must not be freed.
const SliderRow* slider_row(int method, int slot) {
    for (const SliderRow& r : kRows)
        if (r.method == method && r.slot == slot)
            return &r;
    return nullptr;
}

std::optional<SettingBounds> setting_bounds(int method, int slot, const MethodParams& block) {
    const std::optional<SettingRange> rendered = method_setting_range(method, slot, block);
    const bool toneMapping = method >= method_code(Method::DetailsEnhancer) && method <= method_code(Method::DazaZuzuzeve);
    // One end inside the accept limit is enough to count as measured.
    const bool measured = rendered && (rendered->minimum > -kSettingAcceptLimit || rendered->maximum < kSettingAcceptLimit);
    // A slot with a slider takes the slider's range unless a tone-mapping method has a measured
    // engine range. With a slider of 0..10 and a measured range of -15..15, a tone-mapping setting
    // is held to -15..15 and a fusion setting to 0..10.
    if (const SliderRow* r = slider_row(method, slot); r && !(toneMapping && measured))
        return SettingBounds{r->minimum, r->maximum};
    if (const std::optional<SettingRange> r = rendered)
        return SettingBounds{r->minimum, r->maximum};
    return std::nullopt;
}

std::optional<SettingBounds> setting_bounds(int method, int slot) {
    // The range can depend on the mode a block selects, so the defaults are filled in first to
    // supply one.
    MethodParams defaults{};
    default_method_params(method, &defaults);
    return setting_bounds(method, slot, defaults);
}

MethodParams clamped_to_setting_bounds(int method, MethodParams params) {
    const auto hold = [&](int slot) {
        float& v = params.slot[slot];
        // The bounds are looked up with params as it stands at this moment, so a mode word held
        // earlier already counts. An infinity would clamp to one end and pass for a valid value;
        // the isfinite test leaves it visible to the caller.
        if (const std::optional<SettingBounds> b = setting_bounds(method, slot, params); b && std::isfinite(v))
            v = std::clamp(v, b->minimum, b->maximum);
    };
    // The mode words first: the others are held by the mode they select.
    for (int slot = 0; slot < kMethodParamSlots; ++slot)
        if (is_mode_slot(method, slot))
            hold(slot);
    for (int slot = 0; slot < kMethodParamSlots; ++slot)
        if (!is_mode_slot(method, slot))
            hold(slot);
    return params;
}

std::string method_key(int method) { return "Method" + std::to_string(method); }
std::string param_key(int slot) { return "Param" + std::to_string(slot); }
std::optional<int> method_from_key(const std::string& key) { return number_after(key, "Method"); }
std::optional<int> slot_from_key(const std::string& key) { return number_after(key, "Param"); }

} // namespace tv

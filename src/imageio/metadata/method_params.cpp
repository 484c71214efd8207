#include "imageio/metadata/method_params.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace tv {

namespace {

// Whether the slot is one of the settings (rows with a key or a slider) the
// rows write: a colour list covers its eight slots, the Details Enhancer's
// Smoothing key also the slider slot it is stored from in Slider mode.
const Setting* setting_covering(std::span<const Setting> rows, int slot) {
    for (const Setting& s : rows) {
        if (s.key == nullptr && !s.has_slider && !s.checked_word)
            continue;
        const int last = s.form == SettingForm::ColourList ? s.slot + 7 : s.slot;
        if (slot >= s.slot && slot <= last)
            return &s;
    }
    return nullptr;
}

} // namespace

int method_code_from_name(const char* first, const char* last) {
    if (first == nullptr || last == nullptr || last < first)
        return 0;
    const std::string_view text(first, static_cast<size_t>(last - first));
    // No name is the beginning of another, so the order does not matter.
    for (const MethodSchema& m : method_schemas()) {
        if (m.name != nullptr && text.starts_with(m.name))
            return m.code;
        for (const char* older : m.older_names)
            if (text.starts_with(older))
                return m.code;
    }
    return 0;
}

int default_method_params(int method, MethodParams* params) {
    if (params == nullptr)
        return -1;
    *params = MethodParams{};
    for (const Setting& s : method_schema(method).settings)
        params->slot[s.slot] = s.default_value;
    return 0;
}

int same_core_params(int method, const MethodParams* a, const MethodParams* b) {
    const MethodSchema& m = method_schema(method);
    if (!m.has_core_list || a == nullptr || b == nullptr)
        return -1;
    for (const Setting& s : m.settings) {
        if (!s.core)
            continue;
        const float x = a->slot[s.slot];
        const float y = b->slot[s.slot];
        if (x < y || x > y)
            return 0;
    }
    return 1;
}

bool is_color_stage_slot(int method, int slot) {
    // The colour stage's own words (the individual-colour lists and what
    // follows them) belong to it whatever the method.
    if (slot >= 21 && slot <= 49)
        return true;
    for (const Setting& s : method_schema(method).settings)
        if (s.colour && s.slot == slot)
            return true;
    return false;
}

std::optional<SettingRange> method_setting_range(int method, int slot, const MethodParams& block) {
    const MethodSchema& m = method_schema(method);
    if (m.code == 0)
        return std::nullopt;
    const Setting* s = setting_covering(m.settings, slot);
    if (s == nullptr)
        s = setting_covering(common_settings(), slot);
    if (s == nullptr)
        return std::nullopt;
    if (s->mode_slot >= 0 && s->mode_slot < kMethodParamSlots) {
        // Not a number reads as mode 0 too, as the engine reads it.
        const float mode = block.slot[s->mode_slot];
        if (!(mode <= -1.0f || mode >= 1.0f))
            return SettingRange{slot, s->mode_min, s->mode_max};
    }
    return SettingRange{slot, s->render_min, s->render_max};
}

std::optional<SettingRange> method_setting_range(int method, int slot) {
    MethodParams defaults{};
    default_method_params(method, &defaults);
    return method_setting_range(method, slot, defaults);
}

bool is_mode_slot(int method, int slot) {
    const std::span<const Setting> rows = method_schema(method).settings;
    return slot >= 0 && std::any_of(rows.begin(), rows.end(), [slot](const Setting& s) { return s.mode_slot == slot; });
}

int check_finite_words(const float* words) {
    if (words == nullptr)
        return -1;
    return std::all_of(words, words + kMethodParamSlots, [](float v) { return std::isfinite(v); })
               ? 1
               : kSettingsNotRenderable;
}

int check_render_settings(int method, const MethodParams* params) {
    if (params == nullptr)
        return -1;
    if (check_finite_words(params->slot) != 1)
        return kSettingsNotRenderable;
    for (int slot = 0; slot < kMethodParamSlots; ++slot) {
        const float v = params->slot[slot];
        if (const std::optional<SettingRange> r = method_setting_range(method, slot, *params);
            r && (v < r->minimum || v > r->maximum))
            return kSettingsNotRenderable;
    }
    return 1;
}

} // namespace tv

// The settings block of every tone-mapping and fusion method, and what the
// schema of each method (method_schema.h) gives it: defaults, the "core"
// comparison, the ranges the engines render.
#pragma once

#include "imageio/metadata/method_schema.h"

#include <optional>
#include <span>
#include <string_view>

namespace tv {

inline constexpr int kMethodParamSlots = 60;

// 60 floats addressed by slot number ("Param%d"); what a slot means depends on
// the method code. The layout is stored as 240 raw bytes in the user settings
// and handed to the engines as float[60]: never add members.
struct MethodParams {
    float slot[kMethodParamSlots];
};
static_assert(sizeof(MethodParams) == 240, "MethodParams is 60 floats, 240 bytes");

// A setting of a block by its name in the method schema, for code outside the
// engines that sets one setting:
//     setting(p, {Method::DetailsEnhancer, "SmoothingMode"}) = 0.0f;
// The slot is looked up at compile time; a name the method does not have
// does not build.
struct SettingName {
    int slot;
    consteval SettingName(Method m, std::string_view name) : slot(setting_slot(m, name)) {}
};
inline float& setting(MethodParams& p, SettingName s) { return p.slot[s.slot]; }
inline float setting(const MethodParams& p, SettingName s) { return p.slot[s.slot]; }

// The method code of a method name at [first, last), matched on the beginning
// of the text, older names included ("Contrast Enhancer" -> 1,
// "Fusion/Real-Estate" -> 15); 0 for a name not listed.
int method_code_from_name(const char* first, const char* last);

// Clears the block and sets the method's defaults; other codes leave all 0.
// Returns 0 (-1 for a null block).
int default_method_params(int method, MethodParams* params);

// 1 when a and b agree on every core slot of the method, 0 at the first core
// slot that differs, -1 for a method without a core list or a null block.
// Values differ only when one compares below or above the other, so two
// not-a-number values (or NaN against anything) count as equal.
int same_core_params(int method, const MethodParams* a, const MethodParams* b);

// ---- What the engines render ----------------------------------------------
// The slot values each method's engine can render. A preset file carries
// values up to kSettingAcceptLimit, a settings block stored by an older
// version (or damaged) anything at all. The engines refuse, with
// kSettingsNotRenderable and before they write anything:
//  - a word that is not finite, in any slot;
//  - a setting of the method (a slot its keys, its sliders or the common
//    keys write, and the Daza Zuzuzeve's colour-brightness word 7) beyond
//    +-kSettingAcceptLimit, what no preset file can carry (a Sharpness of
//    1e20 made the fusion collapse gain not a number; a colour-brightness
//    word of 3e38 a near-white image);
//  - the settings whose formulas break inside that limit (no image, a white
//    or black one, a solve of hours): the Details Enhancer's
//    ToneCompression -30..15 in Slider mode and -15..10 in Light mode,
//    slider smoothing -10..10, detail contrast up
//    to 200, shadows clipping up to 100; the Tone Compressor's Compression
//    -10..20, Contrast -10..10, white clip 0..30, black clip 0..45,
//    brightness -30..110; the Contrast Optimizer's clips 0..95 and 0..90,
//    Luminance -100..100; the Daza Zuzuzeve's Strength -100..300, Lighting
//    below 80/3, Microcontrast below 150/7, clips 0..100, colour brightness
//    -10..10 (method_schema.h says why).
// The Step 2 sliders lie inside these ranges (a test checks it); the
// application holds what it reads of a tone-mapping method to these ranges
// where they are narrower than a file's, else to the sliders' (control_table.h).
struct SettingRange {
    int slot;
    float minimum;
    float maximum;
};

// The range of a slot of a method in a block, or nothing when the slot is
// none of the method's settings (internal words such as the run mode or the
// levels: only finite). The block matters where a setting renders less far
// in one of the engine's modes (the Details Enhancer's ToneCompression in
// Light mode); without one, the range in a block of the method's defaults.
std::optional<SettingRange> method_setting_range(int method, int slot, const MethodParams& block);
std::optional<SettingRange> method_setting_range(int method, int slot);
// Whether the slot is a mode word of the method: a word whose value picks
// the range of another setting (method_setting_range).
bool is_mode_slot(int method, int slot);

// What an engine entry answers for settings it cannot render.
inline constexpr int kSettingsNotRenderable = -9;

// 1 when every word of the block is finite and every setting of the method
// lies in its range; kSettingsNotRenderable otherwise (-1 for a null block).
int check_render_settings(int method, const MethodParams* params);
// The engine entries' own check, for callers that bypass the fronts: 1 when
// every word of a block (kMethodParamSlots floats) is finite,
// kSettingsNotRenderable otherwise (-1 for null). Ranges stay the fronts'
// and the dispatcher's: the engines' own tests pin what they make of values
// beyond them.
int check_finite_words(const float* words);

// Whether a slot belongs to the method's colour stage (which the preview can
// redo without the method's core): slots 21 to 49 for every method, plus the
// global colour slots of each method.
bool is_color_stage_slot(int method, int slot);

} // namespace tv

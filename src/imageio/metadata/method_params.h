// The settings block of every tone-mapping and fusion method, and the tables
// that give its slots a meaning per method code: default values, the XMP keys
// a settings packet uses for them (with the older names still read), the range
// the reader accepts, and the "core" slots whose change makes a method redo
// its expensive part.
//
// Method codes: 1 "Details Enhancer", 2 "Tone Compressor", 3 "Contrast
// Optimizer", 4 "Daza Zuzuzeve", 10 "Fusion/Natural", 11 "Fusion/Intensive",
// 13 "Fusion/2 images", 14 "Average", 15 "Fusion/Interior"; code 12 has
// defaults but no name.
#pragma once

#include <optional>
#include <span>

namespace tv {

inline constexpr int kMethodParamSlots = 60;

// 60 floats addressed by slot number ("Param%d"); what a slot means depends on
// the method code. The layout is stored as 240 raw bytes in the user settings
// and handed to the engines as float[60]: never add members.
struct MethodParams {
    float slot[kMethodParamSlots];
};
static_assert(sizeof(MethodParams) == 240, "MethodParams is 60 floats, 240 bytes");

// How one key's value is written and read.
enum class SettingForm : unsigned char {
    Fixed1,        // "%1.1f"
    Fixed6,        // "%f"
    PowerClip,     // clip of codes 3 and 4: (v * 0.1)^0.32638 * 10 with "%1.3f"
    YesNo,         // "Yes" when above 0, else "No " (trailing space kept)
    SmoothingMode, // "Light" (0) or "Slider" (1)
    Smoothing,     // Details Enhancer: level text of slot 5 in Light mode,
                   // "%1.1f" of slot 17 in Slider mode
    ColourList,    // eight "%1.1f" values for slot .. slot + 7, comma separated
};

// What an older key name needs on its way into the slot.
enum class LegacyConversion : unsigned char {
    None,
    ColorSaturation,   // c -> c * 0.2 - 10
    Gamma,             // g -> -10 log2 g above 1, else -(20/3) log2 g
    MicrocontrastText, // old Details Enhancer texts ("Medium High" ...) -> numbers
};

// The reader keeps values outside this range out of the block: no slider goes
// near it, and absurd values from a damaged or hostile preset (1e38, inf) would
// otherwise reach engines that turn slots into integers or loop counts.
inline constexpr float kSettingAcceptLimit = 1000.0f;

struct SettingKey {
    int slot;
    const char* key;              // "zqtm:Strength"; the writer's name
    SettingForm form;
    const char* legacy;           // another accepted name, or nullptr
    bool legacy_after;            // false: the legacy name is read first and wins;
                                  // true: it is only a fallback after the key
    LegacyConversion conversion;  // applied to values read under the legacy name
    float accept_min;             // slot values the reader accepts
    float accept_max;
};

struct SlotDefault {
    int slot;
    float value;
};

struct MethodTable {
    int code;
    const char* name;                       // XMP method name; nullptr: none written
    std::span<const SettingKey> keys;       // in the writer's order
    std::span<const SlotDefault> defaults;  // slots that are not 0 by default
    std::span<const int> core_slots;        // in comparison order
    bool has_core_list;                     // false: same_core_params answers -1
};

// The table of a method code. Codes without settings of their own (0, 5 to 9,
// anything outside 0 to 15) get an empty table with code 0 and no name.
const MethodTable& method_table(int method);

// Keys every method writes after its own: the three individual-colour lists
// (slots 21, 31, 41) and slots 51, 52.
std::span<const SettingKey> common_setting_keys();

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
//  - a setting of the method (a slot its keys or the common keys write)
//    beyond +-kSettingAcceptLimit, what no preset file can carry (a
//    Sharpness of 1e20 made the fusion collapse gain not a number);
//  - the few settings whose formulas break inside that limit: the Details
//    Enhancer's slider smoothing -10..10 (the solver's iteration cap grows
//    as 2^(0.16 x value): a preview of minutes, then hours), the clips of the
//    tone-mapping methods 0..10 (a larger black clip gave a black image as a
//    success), the Contrast Optimizer's Luminance -100..100.
// The Step 2 sliders lie inside these ranges (a test checks it); the
// application holds what it reads to the sliders' ranges.
struct SettingRange {
    int slot;
    float minimum;
    float maximum;
};

// The range of a slot of a method, or nothing when the slot is none of the
// method's settings (internal words such as the run mode or the levels:
// only finite).
std::optional<SettingRange> method_setting_range(int method, int slot);

// What an engine entry answers for settings it cannot render.
inline constexpr int kSettingsNotRenderable = -9;

// 1 when every word of the block is finite and every setting of the method
// lies in its range; kSettingsNotRenderable otherwise (-1 for a null block).
int check_render_settings(int method, const MethodParams* params);

// Whether a slot belongs to the method's colour stage (which the preview can
// redo without the method's core): slots 21 to 49 for every method, plus the
// global colour slots of each method.
bool is_color_stage_slot(int method, int slot);

} // namespace tv

// What each slot of a method's settings block means, in one place: one row
// per setting with its slot, its name in code, the XMP key that stores it
// (with the older spelling still read), the values a preset may carry, its
// default, its Step 2 slider (range, steps, text format, what a double click
// restores) and its help key. The XMP reader and writer, the Step 2 control
// table, the presets' bounds and the engines' named slots all read these
// rows, so a setting is added or renamed here and nowhere else.
//
// The tables are constexpr and header-only: the engines look their slots up
// by name at compile time (setting_slot), which fails to build on a name
// that is not in the table, and the application builds its slider rows from
// them the same way. Nothing here has state.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tv {

// Method codes as the settings block, the XMP packet's method and the stored
// settings ("Method%d") carry them; the numbers are stored and never change.
enum class Method : int {
    None = 0,
    DetailsEnhancer = 1,
    ToneCompressor = 2,
    ContrastOptimizer = 3,
    DazaZuzuzeve = 4,
    FusionNatural = 10,
    FusionIntensive = 11,
    MeanWithAlpha = 12, // the fusion engine's mean blend: no setting selects it, no name
    FusionTwoImages = 13,
    Average = 14,
    FusionInterior = 15,
};

constexpr int method_code(Method m) { return static_cast<int>(m); }

// How one key's value is written and read.
enum class SettingForm : unsigned char {
    Fixed1,        // "%1.1f"
    Fixed6,        // "%f"
    PowerClip,     // clip of codes 3 and 4: (v * 0.1)^0.32638 * 10 with "%1.3f"
    YesNo,         // "Yes" when above 0, else "No " (trailing space kept)
    SmoothingMode, // "Light" (0) or "Slider" (1)
    Smoothing,     // Details Enhancer: level text of the level slot in Light
                   // mode, "%1.1f" of the slider slot in Slider mode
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

// Slider text formats: 1 one decimal, 0 whole numbers, kNoTextFormat the
// shortest text of the value.
inline constexpr int kNoTextFormat = -1;

// One setting of one method.
struct Setting {
    int slot;                    // MethodParams slot ("Param%d")
    const char* name;            // the name code looks it up by
    // XMP. key nullptr: the setting has no key of its own.
    const char* key;             // "zqtm:Strength"; the writer's name
    SettingForm form;
    const char* legacy;          // another accepted name, or nullptr
    bool legacy_after;           // false: the legacy name is read first and wins;
                                 // true: it is only a fallback after the key
    LegacyConversion conversion; // applied to values read under the legacy name
    float accept_min;            // slot values the reader accepts
    float accept_max;
    // What the method's engine renders (check_render_settings): the accept
    // range but for the few settings whose formulas break inside it.
    float render_min;
    float render_max;
    // A narrower render range in one mode of the engine: while the block's
    // word at mode_slot lies strictly between -1 and 1 (truncated toward
    // zero it is 0, as the engine reads a mode word), the setting renders
    // mode_min..mode_max instead. mode_slot -1: the same range in every mode.
    int mode_slot;
    float mode_min;
    float mode_max;
    float default_value;         // in a method's fresh block
    // The Step 2 slider; has_slider false: none.
    bool has_slider;
    float minimum;
    float maximum;
    int scale;                   // slider positions per unit
    int digits;                  // text format: 1, 0 or kNoTextFormat
    float reset;                 // what a double click restores
    const char* help_key;        // nullptr: no help text
    // A change of a core setting makes the method redo its expensive part;
    // a colour setting is redone by the colour stage alone.
    bool core;
    bool colour;
    // A word without key or slider whose render range is still checked (an
    // engine word a damaged stored block can carry).
    bool checked_word;
};

namespace schema_rows {

constexpr float L = kSettingAcceptLimit;
using F = SettingForm;
using C = LegacyConversion;

// Row builders keep the tables readable. A setting stored under its key:
constexpr Setting key(int slot, const char* name, const char* key, F form = F::Fixed1, float def = 0.0f) {
    return {slot, name, key, form, nullptr, false, C::None, -L, L, -L, L, -1, -L, L, def, false, 0, 0, 0, 0, 0,
            nullptr, false, false, false};
}
// ... with an older name read before it (and winning):
constexpr Setting older(Setting s, const char* legacy, C conversion = C::None) {
    s.legacy = legacy;
    s.conversion = conversion;
    return s;
}
// ... with a fallback name read only when the key is missing:
constexpr Setting then(Setting s, const char* fallback) {
    s.legacy = fallback;
    s.legacy_after = true;
    return s;
}
// Text-valued keys can only produce the values their texts name.
constexpr Setting texts(Setting s) {
    s.accept_min = 0.0f;
    s.accept_max = 1.0f;
    return s;
}
constexpr Setting yes_no(int slot) { return texts(key(slot, "IsPano360", "zqtm:IsPano360", F::YesNo)); }
// A word with a default and no key (not a setting anyone edits).
constexpr Setting word(int slot, const char* name, float def) {
    Setting s = key(slot, name, nullptr, F::Fixed1, def);
    return s;
}
// Sliders. Signed tone settings run from -10 to 10 in tenths (whole steps
// with whole-number text), strengths and the lighting effect from 0 to 100 in
// whole steps: the engines' settings keep their meaning across this range and
// every method default lies inside it.
constexpr Setting tone(Setting s, const char* help, int digits) {
    s.has_slider = true;
    s.minimum = -10.0f;
    s.maximum = 10.0f;
    s.scale = digits == 0 ? 1 : 10;
    s.digits = digits;
    s.reset = s.default_value;
    s.help_key = help;
    return s;
}
constexpr Setting percent(Setting s, const char* help) {
    s.has_slider = true;
    s.minimum = 0.0f;
    s.maximum = 100.0f;
    s.scale = 1;
    s.digits = 0;
    s.reset = s.default_value;
    s.help_key = help;
    return s;
}
// Narrower render ranges: where, inside what a file may carry, the engine
// gives no image, or a white or black one, or works for minutes. A preset
// keeps its values up to them, beyond a slider too (control_table.h).
// Measured on two of the kit's scenes, an 8-bit photo and an HDR (an image
// with detail: 32 levels or more, mean between 5 and 250):
//  - Details Enhancer: ToneCompression t sets the gradients' attenuation
//    exponent p = -(0.6 t + 7) / 100; below -11.7 it turns positive and
//    strengthens the large gradients instead of compressing them, until the
//    solved luminance outgrows the final pass's histogram and no image comes
//    (-5). Long before that the image is unusable, and how soon depends on
//    the mode and the size. Measured on the phone brackets of the building
//    and the library (five photos merged) and the kit's scene as three
//    JPEG photos of 3000 x 2000, at every Step 2 preview level, the drafts,
//    the thumbnails and the full size (bench/tone_compression_bench.cpp;
//    white: all three samples at 250 or more):
//    Slider mode: -30 renders everywhere with at most 5 % white and
//    preview means within 10 levels of the full size's; -40 makes 20 %
//    of the building's full size white, -50 over half (a posterised
//    image, the same at every size), and -78 gives it no full-size image.
//    Light mode (multigrid, with a reduced first pass at full size only):
//    -15 renders everywhere within 6 levels of the full size, -25 still
//    within 17; at -30 the kit's scene's largest previews are 74 and 78
//    levels brighter than its full size, at -40 the building's largest
//    preview is 60 % white and its full size dark (mean 71), at -60 most
//    previews are white or none while the full size gives none. Held at
//    -30 and -15, a margin of 15 to the first values that break on any of
//    them. Upwards the image flattens towards a washed-out grey (full-size
//    mean 210 to 225 at 1000, a few preview sizes without any image), and
//    first the previews part from the saved image (the preview levels'
//    means against the full size's; the drafts and thumbnails, smaller
//    still, are 17 to 23 levels off on the kit's scene at 0 already): in
//    Slider mode the kit's scene's level 0 is 13.7 levels off at 32 and
//    16.4 at 33 (34 at 40, 51 at 100); in Light mode the library's level
//    -2 is 14.6 off at 20 and 15.4 at 21 (24 at 30), the building's 16.5
//    at 30. Held at 15 in Slider mode, 18 short of the first break (where
//    a preset's 15 has always read as 15), and at 10 in Light mode: 15
//    short would be 6 and cut into the slider's own +10, which renders
//    within 9 levels of the full size on all three.
//    The slider smoothing sets the conjugate-gradient
//    solver's iteration cap, 50 x 2^(0.1585 x value) (150 at the slider's
//    end, the int maximum near 174): -10..10. Detail contrast above 200
//    gave no image (-5). Shadows clipping moves the black point that
//    percentage of the way to the balance (150 made a near-black image, 300
//    a black one). Its clips the engine itself takes as 0..10.
//  - Tone Compressor: its contrast K = 0.05 c + 0.5 leaves 0..1 beyond
//    -10..10 (above 10 no curve at all), and so does its exponent below a
//    Compression of -10; above 20 the image whitens (mean 251 on the HDR at
//    30, white at 75). A white clip above 30, a black clip above 45 or a
//    brightness outside -30..110 gave no image; negative clips a nearly
//    flat one.
//  - Contrast Optimizer: a white clip above 95 made a white image, a black
//    clip above 90 a black one; its Luminance gave a black image at -300.
//    The clips of both methods stored in the power form cannot go below 0.
//  - Daza Zuzuzeve: Strength s gives the renderer's contrast 0.26 s + 47, or
//    0.4 s + 40 below 0, which -100 brings to 0; past 300 the image darkens
//    to black (mean 20 at 400, 0 at 1000). Lighting and Microcontrast set the
//    bilateral grid's cell sizes, sigmaR = 0.32 - 0.012 Lighting and sigmaS
//    proportional to 150 - 7 Microcontrast (above 0), which reach zero at 80/3
//    and 150/7: the holds are the last floats below them, where the
//    renderer's single-precision sigmas are still above zero (sigmaR 3e-8,
//    sigmaS 1e-9 x the long side). The renderer holds the grid those
//    sigmas ask for as a whole (a coarser one where it would take more than
//    128 MiB), so every value up to there renders. Clips up to 100 render.
constexpr Setting renders(Setting s, float lo, float hi) {
    s.render_min = lo;
    s.render_max = hi;
    return s;
}
// ... and narrower still while the word at modeSlot selects the engine's
// mode 0 (see Setting::mode_slot).
constexpr Setting renders_in_mode_0(Setting s, int modeSlot, float lo, float hi) {
    s.mode_slot = modeSlot;
    s.mode_min = lo;
    s.mode_max = hi;
    return s;
}
// The power form of the clips of codes 3 and 4 carries no negative value.
constexpr Setting power_clip(Setting s, float hi) { return renders(s, 0.0f, hi); }
// An engine word a damaged stored block can carry, checked like a setting.
constexpr Setting checked(Setting s, float lo, float hi) {
    s.checked_word = true;
    return renders(s, lo, hi);
}
constexpr Setting help(Setting s, const char* help) {
    s.help_key = help;
    return s;
}
constexpr Setting core(Setting s) {
    s.core = true;
    return s;
}
constexpr Setting colour(Setting s) {
    s.colour = true;
    return s;
}
constexpr Setting reset_to(Setting s, float value) {
    s.reset = value;
    return s;
}

// Rows with a key come first, in the XMP writer's order (the order of the
// keys in a packet); keyless rows follow.

inline constexpr Setting kDetailsEnhancer[] = {
    percent(key(1, "Strength", "zqtm:Strength", F::Fixed1, 70.0f), "Strength"),
    // Slot 16 is SmoothingMode (checked below the table): 0 is Light mode.
    core(renders_in_mode_0(renders(tone(older(key(0, "ToneCompression", "zqtm:ToneCompression"), "zqtm:Luminosity"),
                                        "Luminosity", 1),
                                   -30.0f, 15.0f),
                           16, -15.0f, 10.0f)),
    core(renders(tone(older(key(6, "DetailContrast", "zqtm:DetailContrast"), "zqtm:Microcontrast",
                            C::MicrocontrastText),
                      "Microcontrast", 1),
                 -L, 200.0f)),
    core(key(3, "WhiteClip", "zqtm:WhiteClip", F::Fixed6, 0.25f)),
    core(key(4, "BlackClip", "zqtm:BlackClip", F::Fixed6)),
    // 0 Light: the lighting buttons' level (slot 5); 1 Slider: the slider (slot 17).
    core(help(texts(key(16, "SmoothingMode", "zqtm:SmoothingMode", F::SmoothingMode, 1.0f)), "LightingEffectsMode")),
    core(key(5, "Smoothing", "zqtm:Smoothing", F::Smoothing, 1.0f)), // level 0 (very high) .. 4 (very low)
    core(older(key(7, "Microsmoothing", "zqtm:Microsmoothing", F::Fixed1, 2.0f), "zqtm:NoiseSmoothing")),
    key(9, "HighlightsSmoothing", "zqtm:HighlightsSmoothing"),
    key(10, "ShadowsSmoothing", "zqtm:ShadowsSmoothing"),
    renders(key(11, "ShadowsClipping", "zqtm:ShadowsClipping"), -L, 100.0f),
    key(13, "SaturationHighlights", "zqtm:SaturationHighlights"),
    key(14, "SaturationShadows", "zqtm:SaturationShadows"),
    core(yes_no(15)),
    colour(tone(older(key(2, "Saturation", "zqtm:Saturation"), "zqtm:ColorSaturation", C::ColorSaturation),
                "Saturation", 0)),
    colour(key(12, "ColorTemperature", "zqtm:ColorTemperature")),
    colour(tone(older(key(8, "Brightness", "zqtm:Brightness"), "zqtm:Gamma", C::Gamma), "Brightness", 1)),
    // Stored under zqtm:Smoothing in Slider mode.
    core(renders(tone(word(17, "SliderSmoothing", 0.0f), "LightingSlider", 1), -10.0f, 10.0f)),
};

static_assert(kDetailsEnhancer[1].mode_slot == kDetailsEnhancer[5].slot &&
                  std::string_view(kDetailsEnhancer[5].name) == "SmoothingMode",
              "ToneCompression's Light-mode range is read from the SmoothingMode word");

inline constexpr Setting kToneCompressor[] = {
    core(renders(tone(key(1, "Compression", "zqtm:Compression"), "Compression", 1), -10.0f, 20.0f)),
    core(renders(tone(key(2, "Contrast", "zqtm:Contrast"), "Contrast", 1), -10.0f, 10.0f)),
    core(renders(key(3, "WhiteClip", "zqtm:WhiteClip", F::Fixed6), 0.0f, 30.0f)),
    core(renders(key(4, "BlackClip", "zqtm:BlackClip", F::Fixed6), 0.0f, 45.0f)),
    colour(tone(key(13, "Saturation", "zqtm:Saturation"), "Saturation", 1)),
    colour(tone(key(12, "ColorTemperature", "zqtm:ColorTemperature"), "ColorTemperature", 1)),
    colour(renders(tone(key(0, "Brightness", "zqtm:Brightness"), "Brightness2", 1), -30.0f, 110.0f)),
};

inline constexpr Setting kContrastOptimizer[] = {
    core(percent(key(0, "Strength", "zqtm:Strength", F::Fixed1, 50.0f), "Strength3")),
    core(tone(key(1, "ToneCompression", "zqtm:ToneCompression"), "ToneCompression", 1)),
    core(percent(key(2, "LightingEffect", "zqtm:LightingEffect", F::Fixed1, 20.0f), "LightingEffect")),
    core(power_clip(key(3, "WhiteClip", "zqtm:WhiteClip", F::PowerClip, 0.6f), 95.0f)),
    core(power_clip(key(4, "BlackClip", "zqtm:BlackClip", F::PowerClip, 0.25f), 90.0f)),
    renders(key(9, "Luminance", "zqtm:Luminance"), -100.0f, 100.0f),
    core(yes_no(15)),
    colour(tone(key(13, "Saturation", "zqtm:Saturation"), "Saturation", 1)),
    colour(key(12, "ColorTemperature", "zqtm:ColorTemperature")),
    colour(tone(older(key(8, "Brightness", "zqtm:Brightness"), "zqtm:Midtone"), "Brightness", 1)),
};

inline constexpr Setting kDazaZuzuzeve[] = {
    core(renders(percent(key(0, "Strength", "zqtm:Strength", F::Fixed1, 50.0f), "Strength4"), -100.0f, 300.0f)),
    core(renders(tone(key(1, "Lighting", "zqtm:Lighting"), "Lighting", 1), -L, 26.6666641f)),
    core(percent(key(2, "Boost", "zqtm:Boost"), "Brightness Boost")),
    core(renders(key(5, "Microcontrast", "zqtm:Microcontrast"), -L, 21.4285698f)),
    // The white clip whose power form prints as exactly 4.000.
    core(power_clip(key(3, "WhiteClip", "zqtm:WhiteClip", F::PowerClip, 0.60359085f), 100.0f)),
    core(power_clip(key(4, "BlackClip", "zqtm:BlackClip", F::PowerClip), 100.0f)),
    core(yes_no(15)),
    colour(tone(key(13, "Saturation", "zqtm:Saturation"), "Saturation", 1)),
    colour(key(12, "ColorTemperature", "zqtm:ColorTemperature")),
    colour(tone(key(8, "Brightness", "zqtm:Brightness"), "Brightness", 1)),
    // The colour stage's colour-brightness factor (x 0.1); no preset or
    // control sets it, but a stored block may carry anything there.
    checked(word(7, "ColourBrightness", 0.0f), -10.0f, 10.0f),
};

inline constexpr Setting kFusionNatural[] = {
    core(tone(older(key(0, "Strength", "zqtm:Strength"), "zqtm:Accentuation"), "AdjustAccentuation", 1)),
    core(tone(older(key(1, "ExposureBalance", "zqtm:ExposureBalance"), "zqtm:BlendingPoint"), "ExposureBalance", 1)),
    core(then(key(2, "ShadowsContrast", "zqtm:ShadowsContrast"), "zqtm:Shadows")),
    key(4, "WhiteClip", "zqtm:WhiteClip", F::Fixed6),
    key(5, "BlackClip", "zqtm:BlackClip", F::Fixed6),
    core(yes_no(7)),
    core(tone(key(8, "Sharpness", "zqtm:Sharpness", F::Fixed1, 2.0f), "FusionLocalContrast", 1)),
    colour(tone(key(3, "Saturation", "zqtm:Saturation"), "Saturation", 1)),
    colour(key(12, "ColorTemperature", "zqtm:ColorTemperature")),
    colour(tone(older(key(6, "Brightness", "zqtm:Brightness"), "zqtm:MidtonesAdjustment"), "Brightness", 1)),
};

inline constexpr Setting kFusionIntensive[] = {
    core(key(0, "Strength", "zqtm:Strength")),
    core(key(2, "Radius", "zqtm:Radius", F::Fixed1, 70.0f)),
    colour(key(1, "Saturation", "zqtm:Saturation")),
    colour(key(12, "ColorTemperature", "zqtm:ColorTemperature")),
    colour(key(6, "Brightness", "zqtm:Brightness")),
};

// No key, no slider: a block of code 12 carries the fusion defaults and the
// colour slots of codes 13 and 14.
inline constexpr Setting kMeanWithAlpha[] = {
    word(8, "Sharpness", 2.0f),           word(9, "Interior", 1.0f),
    colour(word(13, "Saturation", 0.0f)), colour(word(12, "ColorTemperature", 0.0f)),
    colour(word(6, "Brightness", 0.0f)),
};

// Fusion/2 images and Average.
inline constexpr Setting kTwoImagesAndAverage[] = {
    colour(key(13, "Saturation", "zqtm:Saturation")),
    colour(key(12, "ColorTemperature", "zqtm:ColorTemperature")),
    colour(key(6, "Brightness", "zqtm:Brightness")),
};

// The Interior fields show the shortest text of their value; a double click
// on Local Contrast restores 0, not the method's 2.
inline constexpr Setting kFusionInterior[] = {
    core(tone(key(1, "Highlights", "zqtm:Highlights"), "RealisticHL", kNoTextFormat)),
    core(tone(key(2, "Shadows", "zqtm:Shadows"), "RealisticSH", kNoTextFormat)),
    core(reset_to(tone(key(8, "LocalContrast", "zqtm:LocalContrast", F::Fixed1, 2.0f), "FusionLocalContrast",
                       kNoTextFormat),
                  0.0f)),
    core(key(0, "DepthHighlights", "zqtm:DepthHighlights")),
    core(yes_no(7)),
    colour(tone(key(3, "Saturation", "zqtm:Saturation"), "Saturation", kNoTextFormat)),
    colour(key(12, "ColorTemperature", "zqtm:ColorTemperature")),
    colour(tone(key(6, "Brightness", "zqtm:Brightness"), "Brightness", kNoTextFormat)),
    // 1 selects the interior variant of the fusion engine; never stored.
    word(9, "Interior", 1.0f),
};

// Keys every method writes after its own.
inline constexpr Setting kCommon[] = {
    key(21, "SaturationIndividualColors", "zqtm:SaturationIndividualColors", F::ColourList),
    key(31, "TemperatureIndividualColors", "zqtm:TemperatureIndividualColors", F::ColourList),
    key(41, "BrightnessIndividualColors", "zqtm:BrightnessIndividualColors", F::ColourList),
    key(51, "BlendingOpacity", "zqtm:BlendingOpacity"),
    key(52, "BlendWithEV", "zqtm:BlendWithEV"),
};

inline constexpr const char* kDetailsEnhancerOlder[] = {"Contrast Enhancer"};
inline constexpr const char* kToneCompressorOlder[] = {"Smooth Adaptation"};
inline constexpr const char* kFusionNaturalOlder[] = {"Fusion/Adjust"};
inline constexpr const char* kFusionInteriorOlder[] = {"Fusion/Realistic", "Fusion/Real-Estate"};

constexpr size_t keyed_count(std::span<const Setting> rows) {
    size_t n = 0;
    while (n < rows.size() && rows[n].key != nullptr)
        ++n;
    return n;
}

} // namespace schema_rows

// One method: its name, the names older versions wrote, its settings.
struct MethodSchema {
    int code;                                // method_code(method); 0 for no method
    Method method;
    const char* name;                        // XMP method name and Step 2 label; nullptr: none
    std::span<const char* const> older_names; // still read as this method
    std::span<const Setting> settings;       // every row
    std::span<const Setting> keys;           // the rows with a key, in the writer's order
    bool has_core_list;                      // false: same_core_params answers -1
};

namespace schema_rows {

constexpr MethodSchema method(Method m, const char* name, std::span<const Setting> rows, bool hasCore,
                              std::span<const char* const> older = {}) {
    return {method_code(m), m, name, older, rows, rows.first(keyed_count(rows)), hasCore};
}

inline constexpr MethodSchema kMethods[] = {
    method(Method::DetailsEnhancer, "Details Enhancer", kDetailsEnhancer, true, kDetailsEnhancerOlder),
    method(Method::ToneCompressor, "Tone Compressor", kToneCompressor, true, kToneCompressorOlder),
    method(Method::ContrastOptimizer, "Contrast Optimizer", kContrastOptimizer, true),
    method(Method::DazaZuzuzeve, "Daza Zuzuzeve", kDazaZuzuzeve, true),
    method(Method::FusionNatural, "Fusion/Natural", kFusionNatural, true, kFusionNaturalOlder),
    method(Method::FusionIntensive, "Fusion/Intensive", kFusionIntensive, true),
    method(Method::MeanWithAlpha, nullptr, kMeanWithAlpha, false),
    method(Method::FusionTwoImages, "Fusion/2 images", kTwoImagesAndAverage, false),
    method(Method::Average, "Average", kTwoImagesAndAverage, false),
    method(Method::FusionInterior, "Fusion/Interior", kFusionInterior, true, kFusionInteriorOlder),
};
inline constexpr MethodSchema kNoMethod = {0, Method::None, nullptr, {}, {}, {}, false};

} // namespace schema_rows

// Every method with settings, by code.
constexpr std::span<const MethodSchema> method_schemas() { return schema_rows::kMethods; }

// The schema of a method code. Codes without settings of their own (0, 5 to
// 9, anything outside 0 to 15) get an empty one with code 0 and no name.
constexpr const MethodSchema& method_schema(int code) {
    for (const MethodSchema& m : schema_rows::kMethods)
        if (m.code == code)
            return m;
    return schema_rows::kNoMethod;
}
constexpr const MethodSchema& method_schema(Method m) { return method_schema(method_code(m)); }

// Keys every method writes after its own: the three individual-colour lists
// (slots 21, 31, 41) and slots 51, 52.
constexpr std::span<const Setting> common_settings() { return schema_rows::kCommon; }

// A method's setting by its name in code, or nullptr.
constexpr const Setting* find_setting(Method m, std::string_view name) {
    for (const Setting& s : method_schema(m).settings)
        if (std::string_view(s.name) == name)
            return &s;
    for (const Setting& s : common_settings())
        if (std::string_view(s.name) == name)
            return &s;
    return nullptr;
}

// A method's setting in a slot (its own rows, then the common ones), or nullptr.
constexpr const Setting* setting_at(int code, int slot) {
    for (const Setting& s : method_schema(code).settings)
        if (s.slot == slot)
            return &s;
    for (const Setting& s : common_settings())
        if (s.slot == slot)
            return &s;
    return nullptr;
}

// A method's setting by its name in code; a name it does not hold throws,
// which in a constant expression stops the build. Constant tables use it
// rather than find_setting: GCC's undefined-behaviour sanitizer makes the
// comparison of a pointer into these tables with nullptr no longer a
// constant expression.
constexpr const Setting& named_setting(Method m, std::string_view name) {
    for (const Setting& s : method_schema(m).settings)
        if (std::string_view(s.name) == name)
            return s;
    for (const Setting& s : common_settings())
        if (std::string_view(s.name) == name)
            return s;
    throw "no such setting of this method";
}

// The slot of a method's setting, for the named constants of engines and
// controls: a name not in the table does not build.
consteval int setting_slot(Method m, std::string_view name) { return named_setting(m, name).slot; }

} // namespace tv

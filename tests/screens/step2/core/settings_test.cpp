// The Step 2 control table, the settings blocks kept in the user defaults,
// the initial choice of method and settings, the control <-> stored value
// conversions and the field texts.
#include "screens/step2/core/control_table.h"
#include "screens/step2/core/setting_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

using namespace tv;

namespace {

MethodParams block_with(int method, std::initializer_list<std::pair<int, float>> slots)
{
    MethodParams p = default_params(method);
    for (const auto& [s, v] : slots)
        p.slot[s] = v;
    return p;
}

bool same_block(const MethodParams& a, const MethodParams& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

// --- the control table -------------------------------------------------------------

TEST(ControlTable, EverySliderHoldsItsDefaultsAndFactoryValue)
{
    // 31 slider and field pairs, outlets named once each.
    ASSERT_EQ(step2_slider_rows().size(), 31u);
    std::set<std::string> names;
    for (const SliderRow& r : step2_slider_rows()) {
        SCOPED_TRACE(r.slider);
        EXPECT_TRUE(names.insert(r.slider).second);
        EXPECT_TRUE(names.insert(r.textField).second);
        EXPECT_TRUE(is_step2_method(r.method));
        EXPECT_LT(r.minimum, r.maximum);
        EXPECT_GE(r.scale, 1);
        // The double-click value and the method's factory value both lie in
        // the slider's range and on one of its positions.
        const float factory = default_params(r.method).slot[r.slot];
        for (float v : {r.defaultValue, factory}) {
            EXPECT_GE(v, r.minimum);
            EXPECT_LE(v, r.maximum);
            const float pos = v * static_cast<float>(r.scale);
            EXPECT_FLOAT_EQ(pos, std::round(pos));
        }
        // Methods 1 to 4 and 10 restore the factory value; Fusion/Interior 0.
        EXPECT_FLOAT_EQ(r.defaultValue, r.method == 15 ? 0.0f : factory);
        EXPECT_EQ(slider_row(r.method, r.slot), &r);
    }
    EXPECT_EQ(slider_row(1, 5), nullptr); // the lighting buttons, not a slider
    EXPECT_EQ(slider_row(7, 0), nullptr);
    EXPECT_FLOAT_EQ(slider_row(1, 1)->defaultValue, 70.0f);
    EXPECT_EQ(slider_row(1, 1)->digits, 0);
    EXPECT_EQ(slider_row(15, 8)->digits, kNoTextFormat);
}

TEST(ControlTable, MethodNamesKeysAndAvailability)
{
    EXPECT_STREQ(step2_method_name(1), "Details Enhancer");
    EXPECT_STREQ(step2_method_name(2), "Tone Compressor");
    EXPECT_STREQ(step2_method_name(3), "Contrast Optimizer");
    EXPECT_STREQ(step2_method_name(4), "Daza Zuzuzeve");
    EXPECT_STREQ(step2_method_name(10), "Fusion/Natural");
    EXPECT_STREQ(step2_method_name(15), "Fusion/Interior");
    EXPECT_STREQ(step2_method_name(11), "Details Enhancer");

    EXPECT_EQ(method_key(10), "Method10");
    EXPECT_EQ(method_from_key("Method15"), 15);
    EXPECT_EQ(slot_from_key("Param60"), 60);
    for (const char* bad : {"Method", "Method1x", "method1", "Param", "Param 3", "Method1.5"})
        EXPECT_FALSE(method_from_key(bad) || slot_from_key(bad)) << bad;

    EXPECT_TRUE(method_available(10, 2));
    EXPECT_FALSE(method_available(10, 1));
    EXPECT_FALSE(method_available(15, 1));
    EXPECT_TRUE(method_available(4, 1));
    EXPECT_FALSE(method_available(11, 5));
}

// --- blocks in the user defaults ---------------------------------------------------------

TEST(SettingsBlocks, OnlyExactly240BytesOfFiniteValuesAreUsed)
{
    const MethodParams p = block_with(3, {{8, -2.5f}, {13, 1.0f}});
    const std::vector<uint8_t> bytes = method_params_bytes(p);
    ASSERT_EQ(bytes.size(), 240u);
    ASSERT_TRUE(method_params_from_bytes(bytes));
    EXPECT_TRUE(same_block(*method_params_from_bytes(bytes), p));

    std::vector<uint8_t> shortBlock(bytes.begin(), bytes.begin() + 10);
    std::vector<uint8_t> longBlock = bytes;
    longBlock.push_back(0);
    EXPECT_FALSE(method_params_from_bytes(shortBlock));
    EXPECT_FALSE(method_params_from_bytes(longBlock));
    EXPECT_FALSE(method_params_from_bytes({}));
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        MethodParams q = p;
        q.slot[59] = bad;
        EXPECT_FALSE(method_params_from_bytes(method_params_bytes(q)));
    }
}

TEST(SettingsBlocks, UserDefaultRoundTripAndDamagedText)
{
    MemoryUserDefaults d;
    const MethodParams p = block_with(10, {{0, 3.5f}, {6, -1.0f}});
    set_method_params_default(d, "LastSettingsParamForMethod10", p);
    ASSERT_TRUE(method_params_default(d, "LastSettingsParamForMethod10"));
    EXPECT_TRUE(same_block(*method_params_default(d, "LastSettingsParamForMethod10"), p));

    EXPECT_FALSE(method_params_default(d, "missing"));
    d.setString("k", "not base64!");
    EXPECT_FALSE(method_params_default(d, "k"));
    d.setString("k", base64_encode(std::vector<uint8_t>(10, 1))); // a 10-byte block
    EXPECT_FALSE(method_params_default(d, "k"));
    d.setInteger("k", 5); // another kind of value
    EXPECT_FALSE(method_params_default(d, "k"));

    // Base64 itself: the standard vectors and malformed text.
    const auto enc = [](const char* s) {
        return base64_encode(std::vector<uint8_t>(s, s + std::strlen(s)));
    };
    EXPECT_EQ(enc("Man"), "TWFu");
    EXPECT_EQ(enc("Ma"), "TWE=");
    EXPECT_EQ(enc("M"), "TQ==");
    EXPECT_EQ(enc(""), "");
    for (const char* bad : {"TWE", "T===", "TW=u", "TWFu=", "TQ==TWFu", "TW u"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
    EXPECT_EQ(base64_decode("TWE=")->size(), 2u);
}

TEST(SettingsBlocks, InitialStoreTakesOnlyTheLastUsedMethodsValidBlock)
{
    MemoryUserDefaults d;
    SettingValuesDico store = build_initial_setting_values(d);
    ASSERT_EQ(store.size(), 6u);
    for (int m : kStep2Methods)
        EXPECT_TRUE(same_block(store.at(method_key(m)), default_params(m))) << m;

    const MethodParams mine = block_with(3, {{0, 80.0f}});
    set_method_params_default(d, last_settings_method_key(3), mine);
    set_method_params_default(d, last_settings_method_key(4), block_with(4, {{0, 90.0f}}));
    d.setInteger(kLastUsedMethod, 3);
    store = build_initial_setting_values(d);
    EXPECT_TRUE(same_block(store.at("Method3"), mine));
    EXPECT_TRUE(same_block(store.at("Method4"), default_params(4)));

    d.setInteger(kToneMappingInitSettings, 0);
    EXPECT_TRUE(same_block(build_initial_setting_values(d).at("Method3"), default_params(3)));
    d.setInteger(kToneMappingInitSettings, 1);
    d.setString(last_settings_method_key(3), "AAAA");
    EXPECT_TRUE(same_block(build_initial_setting_values(d).at("Method3"), default_params(3)));
}

TEST(SettingsBlocks, InitialChoice)
{
    MemoryUserDefaults d;
    // First opening: Details Enhancer, its defaults, "Detailed".
    InitialChoice c = initial_choice(d, 3);
    EXPECT_EQ(c.method, 1);
    EXPECT_TRUE(same_block(c.params, default_params(1)));
    EXPECT_EQ(c.presetName, std::optional<std::string>("Detailed"));

    // A fusion method with one photo is ignored; the Details Enhancer's own
    // last settings are used.
    const MethodParams de = block_with(1, {{1, 40.0f}});
    set_method_params_default(d, last_settings_param_key(1), de);
    set_method_params_default(d, last_settings_param_key(10), block_with(10, {{0, 4.0f}}));
    d.setInteger(kLastSettingsMethod, 10);
    d.setString(kLastSettingsPresetName, "Natural");
    c = initial_choice(d, 1);
    EXPECT_EQ(c.method, 1);
    EXPECT_TRUE(same_block(c.params, de));
    EXPECT_EQ(c.presetName, std::optional<std::string>("Natural"));
    // With two photos the fusion method and its block come back.
    c = initial_choice(d, 2);
    EXPECT_EQ(c.method, 10);
    EXPECT_FLOAT_EQ(c.params.slot[0], 4.0f);

    // A damaged block counts as missing: back to the Details Enhancer defaults.
    d.setString(last_settings_param_key(10), base64_encode(std::vector<uint8_t>(10, 0)));
    d.setString(kLastSettingsPresetName, kNoPresetName);
    c = initial_choice(d, 2);
    EXPECT_EQ(c.method, 1);
    EXPECT_TRUE(same_block(c.params, default_params(1)));
    EXPECT_EQ(c.presetName, std::optional<std::string>("Detailed"));
    // An unknown method is ignored.
    d.setInteger(kLastSettingsMethod, 7);
    EXPECT_EQ(initial_choice(d, 2).method, 1);
}

// A stored block written by another version, or damaged into finite but
// absurd values (a Fusion/Natural Sharpness of 1e20 made the collapse gain
// not a number), is held to the settings' bounds on the way back, in the
// initial choice and in the initial store alike.
TEST(SettingsBlocks, StoredValuesAreHeldToTheSettingsBounds)
{
    MemoryUserDefaults d;
    set_method_params_default(d, last_settings_param_key(10), block_with(10, {{8, 1e20f}, {1, -50.0f}, {4, -2e6f}}));
    set_method_params_default(d, last_settings_method_key(1), block_with(1, {{15, 1.0f}, {17, 60.0f}}));
    d.setInteger(kLastSettingsMethod, 10);
    d.setInteger(kLastUsedMethod, 1);
    const InitialChoice c = initial_choice(d, 2);
    ASSERT_EQ(c.method, 10);
    EXPECT_EQ(c.params.slot[8], 10.0f);
    EXPECT_EQ(c.params.slot[1], -10.0f);
    EXPECT_EQ(c.params.slot[4], -kSettingAcceptLimit); // no slider: what the engine renders
    EXPECT_EQ(check_render_settings(10, &c.params), 1);
    const MethodParams de = build_initial_setting_values(d).at("Method1");
    EXPECT_EQ(de.slot[17], 10.0f);
    EXPECT_EQ(de.slot[15], 1.0f);
    EXPECT_EQ(check_render_settings(1, &de), 1);
}

// A Daza Zuzuzeve block stored with 3e38 in its colour-brightness word (no
// key or control writes it) rendered near-white as a success: the engines
// refuse it, and Step 2 holds it like every other setting. Its tone values
// beyond the sliders stay as stored.
TEST(SettingsBlocks, AStoredEngineWordIsHeldAndToneValuesKept)
{
    MemoryUserDefaults d;
    const MethodParams stored = block_with(4, {{7, 3e38f}, {0, -50.0f}, {5, 15.0f}});
    EXPECT_EQ(check_render_settings(4, &stored), kSettingsNotRenderable);
    set_method_params_default(d, last_settings_param_key(4), stored);
    d.setInteger(kLastSettingsMethod, 4);
    const InitialChoice c = initial_choice(d, 2);
    ASSERT_EQ(c.method, 4);
    EXPECT_EQ(c.params.slot[7], 10.0f);
    EXPECT_EQ(c.params.slot[0], -50.0f);
    EXPECT_EQ(c.params.slot[5], 15.0f);
    EXPECT_EQ(check_render_settings(4, &c.params), 1);
}

TEST(SettingsBlocks, BaseIndexIsClampedToThePhotos)
{
    struct Case { int32_t index, count, expected; };
    for (const Case& c : {Case{-1, 3, 0}, Case{5, 3, 2}, Case{3, 3, 2}, Case{2, 3, 2}, Case{1, 1, 0}, Case{0, 0, 0}})
        EXPECT_EQ(clamp_base_index(c.index, c.count), c.expected) << c.index << " of " << c.count;
}

// --- conversions ---------------------------------------------------------------------------

TEST(SettingConversions, ControlToStoredValues)
{
    const double K = 3.063922574380088;
    struct Case { int method, slot; ControlType type; float value; double stored; };
    const Case cases[] = {
        {1, 16, ControlType::CheckBox, 1.0f, 0.0},           // a checked lighting-mode box stores 0
        {1, 16, ControlType::CheckBox, 0.0f, 1.0},
        {1, 3, ControlType::SliderMoving, 50.0f, std::pow(0.5, K) * 10.0},
        {1, 3, ControlType::SliderStopped, 50.0f, std::pow(0.5, K) * 10.0},
        {2, 4, ControlType::SliderMoving, 50.0f, 5.0},       // method 2: linear
        {3, 3, ControlType::DisplayedText, 5.0f, std::pow(0.5, K) * 10.0},
        {1, 3, ControlType::DisplayedText, 0.7f, 0.7},        // methods 1, 2 store typed clips as typed
        {3, 4, ControlType::CheckBox, 2.0f, 2.0},
        {10, 3, ControlType::SliderMoving, -2.5f, -2.5},     // other slots: as shown
        {1, 60, ControlType::SliderMoving, 1.0f, 1.0},
    };
    for (const Case& c : cases) {
        const std::optional<float> v = settingValueFromControl({c.method, c.slot, c.type, nullptr, c.value});
        ASSERT_TRUE(v) << c.method << "/" << c.slot;
        EXPECT_NEAR(*v, c.stored, 1e-5) << c.method << "/" << c.slot << " " << control_type_name(c.type);
    }
    EXPECT_FALSE(settingValueFromControl({20, 0, ControlType::SliderMoving, nullptr, 1.0f}));
    EXPECT_FALSE(settingValueFromControl({0, 0, ControlType::SliderMoving, nullptr, 1.0f}));
    EXPECT_FALSE(settingValueFromControl({1, 61, ControlType::SliderMoving, nullptr, 1.0f}));
    EXPECT_FALSE(settingValueFromControl({1, -1, ControlType::SliderMoving, nullptr, 1.0f}));
}

TEST(SettingConversions, StoredValuesComeBackToTheControls)
{
    // The slider position of a stored clip is the one it came from.
    for (int method : {1, 3, 4}) {
        for (float slider : {0.0f, 12.0f, 50.0f, 100.0f}) {
            const float stored = *settingValueFromControl({method, 3, ControlType::SliderStopped, nullptr, slider});
            EXPECT_NEAR(controlValuesFromInternalSettingValue(stored, method, 3).first, slider, 1e-3);
        }
    }
    // Methods 3, 4 show the typed form (e x 10); methods 1, 2 the stored value.
    const float typed = *settingValueFromControl({4, 4, ControlType::DisplayedText, nullptr, 6.0f});
    EXPECT_NEAR(controlValuesFromInternalSettingValue(typed, 4, 4).second, 6.0, 1e-4);
    EXPECT_DOUBLE_EQ(controlValuesFromInternalSettingValue(0.25, 1, 3).second, 0.25);
    EXPECT_DOUBLE_EQ(controlValuesFromInternalSettingValue(7.0, 2, 4).first, 70.0);
    const auto plain = controlValuesFromInternalSettingValue(-3.5, 10, 8);
    EXPECT_DOUBLE_EQ(plain.first, -3.5);
    EXPECT_DOUBLE_EQ(plain.second, -3.5);
}

TEST(SettingConversions, TypedValuesAreClampedToTheSlider)
{
    EXPECT_FLOAT_EQ(clamp_typed_setting(1, 1, 500.0f, 0.0f, 100.0f), 100.0f);
    EXPECT_FLOAT_EQ(clamp_typed_setting(1, 1, -3.0f, 0.0f, 100.0f), 0.0f);
    EXPECT_FLOAT_EQ(clamp_typed_setting(1, 1, 55.0f, 0.0f, 100.0f), 55.0f);
    EXPECT_FLOAT_EQ(clamp_typed_setting(1, 1, 100.0f, 0.0f, 100.0f), 100.0f);
    // A clip slot is clamped as its slider: at 100 the stored value is 10.
    EXPECT_NEAR(clamp_typed_setting(3, 3, 40.0f, 0.0f, 100.0f), 10.0f, 1e-5);
}

// --- texts ---------------------------------------------------------------------------------

TEST(SettingTexts, FormatsAndParses)
{
    struct Case { double value; int digits; const char* text; };
    const Case cases[] = {
        {0.0, 1, "0"},   {-0.0, 1, "0"},  {0.04, 1, "0"},   {-0.04, 1, "0"},  {1.0, 1, "1.0"},
        {-1.5, 1, "-1.5"}, {0.25, 1, "0.2"}, {0.75, 1, "0.8"}, {static_cast<double>(0.35f), 1, "0.3"},
        {2.5, 0, "2"},   {3.5, 0, "4"},   {70.0, 0, "70"},  {-7.0, 0, "-7"},  {0.0, 0, "0"},
        {static_cast<double>(0.1f), kNoTextFormat, "0.1"}, {2.0, kNoTextFormat, "2"},
        {-3.25, kNoTextFormat, "-3.25"}, {0.0, kNoTextFormat, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_setting_value(c.value, c.digits), c.text) << c.value << " digits " << c.digits;

    EXPECT_EQ(parse_setting_text("1,5"), 1.5);
    EXPECT_EQ(parse_setting_text(" 70 "), 70.0);
    EXPECT_EQ(parse_setting_text("-2.5"), -2.5);
    for (const char* bad : {"", " ", "abc", "1.5x", "nan", "inf", "1e60"})
        EXPECT_FALSE(parse_setting_text(bad)) << bad;
}

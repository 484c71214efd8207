// The Step 2 control table, built from the method schema, against the slider
// table it replaced, and the bounds presets and stored settings are held to.
// The expected rows were taken once from that table, so that a change to
// the schema that moves a slider, its text or its help shows here.
#include "screens/step2/core/control_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

using namespace tv;

namespace {

// One expected row of the slider table. The rows below are brace-initialised by position, so
// swapping two fields of like type, such as minimum and maximum, would still compile and quietly
// change what every row claims.
struct PinnedSlider {
    int method;
    int slot;
    const char* slider;
    const char* textField;
    const char* settingName;
    // In the rows below, 0 goes with a scale of 1 and 1 with a scale of 10; the method 15 rows
    // hold -1, also with a scale of 10.
    int digits;
    float minimum;
    float maximum;
    int scale;
    float defaultValue;
};

// Rows ascend by method, then by slot, and are compared index by index. A new slider therefore has
// to be inserted at its place in that order: one put in too early or too late makes every row
// between the two places fail as well.
constexpr PinnedSlider kPinnedSliders[] = {
    {1, 0, "sldEnhancerLuminosity", "txtEnhancerLuminosity", "Luminosity", 1, -10.0f, 10.0f, 10, 0.0f},
    {1, 1, "sldEnhancerStrength", "txtEnhancerStrength", "Strength", 0, 0.0f, 100.0f, 1, 70.0f},
    {1, 2, "sldEnhancerSaturation", "txtEnhancerSaturation", "Saturation", 0, -10.0f, 10.0f, 1, 0.0f},
    {1, 6, "sldEnhancerMC", "txtEnhancerMC", "Microcontrast", 1, -10.0f, 10.0f, 10, 0.0f},
    {1, 8, "sldEnhancerBrightness", "txtEnhancerBrightness", "Brightness", 1, -10.0f, 10.0f, 10, 0.0f},
    {1, 17, "sldEnhancerSmoothing", "txtEnhancerSmoothing", "LightingSlider", 1, -10.0f, 10.0f, 10, 0.0f},
    {2, 0, "sldCompressorBrightness", "txtCompressorBrightness", "Brightness2", 1, -10.0f, 10.0f, 10, 0.0f},
    {2, 1, "sldCompressorCompression", "txtCompressorCompression", "Compression", 1, -10.0f, 10.0f, 10, 0.0f},
    {2, 2, "sldCompressorContrast", "txtCompressorContrast", "Contrast", 1, -10.0f, 10.0f, 10, 0.0f},
    {2, 12, "sldCompressorTemperature", "txtCompressorTemperature", "ColorTemperature", 1, -10.0f, 10.0f, 10, 0.0f},
    {2, 13, "sldCompressorSaturation", "txtCompressorSaturation", "Saturation", 1, -10.0f, 10.0f, 10, 0.0f},
    {3, 0, "sldTM3Param0", "txtTM3Param0", "Strength3", 0, 0.0f, 100.0f, 1, 50.0f},
    {3, 1, "sldTM3Param1", "txtTM3Param1", "ToneCompression", 1, -10.0f, 10.0f, 10, 0.0f},
    {3, 2, "sldTM3Param2", "txtTM3Param2", "LightingEffect", 0, 0.0f, 100.0f, 1, 20.0f},
    {3, 8, "sldTM3Gamma", "txtTM3Gamma", "Brightness", 1, -10.0f, 10.0f, 10, 0.0f},
    {3, 13, "sldTM3Saturation", "txtTM3Saturation", "Saturation", 1, -10.0f, 10.0f, 10, 0.0f},
    {4, 0, "sldTM4Param0", "txtTM4Param0", "Strength4", 0, 0.0f, 100.0f, 1, 50.0f},
    {4, 1, "sldTM4Param1", "txtTM4Param1", "Lighting", 1, -10.0f, 10.0f, 10, 0.0f},
    {4, 2, "sldTM4Param2", "txtTM4Param2", "Brightness Boost", 0, 0.0f, 100.0f, 1, 0.0f},
    {4, 8, "sldTM4Brightness", "txtTM4Brightness", "Brightness", 1, -10.0f, 10.0f, 10, 0.0f},
    {4, 13, "sldTM4Saturation", "txtTM4Saturation", "Saturation", 1, -10.0f, 10.0f, 10, 0.0f},
    {10, 0, "sldAdjustAccentuation", "txtAdjustAccentuation", "AdjustAccentuation", 1, -10.0f, 10.0f, 10, 0.0f},
    {10, 1, "sldAdjustBlending", "txtAdjustBlending", "ExposureBalance", 1, -10.0f, 10.0f, 10, 0.0f},
    {10, 3, "sldAdjustSaturation", "txtAdjustSaturation", "Saturation", 1, -10.0f, 10.0f, 10, 0.0f},
    {10, 6, "sldAdjustMidtone", "txtAdjustMidtone", "Brightness", 1, -10.0f, 10.0f, 10, 0.0f},
    {10, 8, "sldAdjustSharpness", "txtAdjustSharpness", "FusionLocalContrast", 1, -10.0f, 10.0f, 10, 2.0f},
    {15, 1, "sldRealisticHL", "txtRealisticHL", "RealisticHL", -1, -10.0f, 10.0f, 10, 0.0f},
    {15, 2, "sldRealisticSH", "txtRealisticSH", "RealisticSH", -1, -10.0f, 10.0f, 10, 0.0f},
    {15, 3, "sldRealisticSaturation", "txtRealisticSaturation", "Saturation", -1, -10.0f, 10.0f, 10, 0.0f},
    {15, 6, "sldRealisticMidtones", "txtRealisticMidtones", "Brightness", -1, -10.0f, 10.0f, 10, 0.0f},
    {15, 8, "sldRealisticSharpness", "txtRealisticSharpness", "FusionLocalContrast", -1, -10.0f, 10.0f, 10, 0.0f},
};

// An expected range for one slot of one method. The rows are searched by method and slot, so their
// order does not matter; if a pair were listed twice, the later row would win.
struct PinnedBounds {
    int method;
    int slot;
    float minimum;
    float maximum;
};

// Bounds other than +-1000 (the limit of what a file may carry).
constexpr PinnedBounds kPinnedBounds[] = {
    // Tone-mapping methods: what the engine renders where that is measured
    // narrower than a file's (beyond the slider too), else the slider's.
    {1, 0, -30.0f, 15.0f}, // Slider mode, the default
    {1, 1, 0.0f, 100.0f},
    {1, 2, -10.0f, 10.0f},
    {1, 6, -1000.0f, 200.0f},
    {1, 8, -10.0f, 10.0f},
    {1, 11, -1000.0f, 100.0f}, // no slider: what the engine renders
    {1, 17, -10.0f, 10.0f},
    {2, 0, -30.0f, 110.0f},
    {2, 1, -10.0f, 20.0f},
    {2, 2, -10.0f, 10.0f},
    {2, 3, 0.0f, 30.0f},
    {2, 4, 0.0f, 45.0f},
    {2, 12, -10.0f, 10.0f},
    {2, 13, -10.0f, 10.0f},
    {3, 0, 0.0f, 100.0f},
    {3, 1, -10.0f, 10.0f},
    {3, 2, 0.0f, 100.0f},
    {3, 3, 0.0f, 95.0f},
    {3, 4, 0.0f, 90.0f},
    {3, 8, -10.0f, 10.0f},
    {3, 9, -100.0f, 100.0f},
    {3, 13, -10.0f, 10.0f},
    {4, 0, -100.0f, 300.0f},
    {4, 1, -1000.0f, 26.6666641f},
    {4, 2, 0.0f, 100.0f},
    {4, 3, 0.0f, 100.0f},
    {4, 4, 0.0f, 100.0f},
    {4, 5, -1000.0f, 21.4285698f}, // no slider: what the engine renders
    {4, 7, -10.0f, 10.0f},
    {4, 8, -10.0f, 10.0f},
    {4, 13, -10.0f, 10.0f},
    // Fusion methods: the sliders'.
    {10, 0, -10.0f, 10.0f},
    {10, 1, -10.0f, 10.0f},
    {10, 3, -10.0f, 10.0f},
    {10, 6, -10.0f, 10.0f},
    {10, 8, -10.0f, 10.0f},
    {15, 1, -10.0f, 10.0f},
    {15, 2, -10.0f, 10.0f},
    {15, 3, -10.0f, 10.0f},
    {15, 6, -10.0f, 10.0f},
    {15, 8, -10.0f, 10.0f},
};

// Walks both tables in step, so a moved, added or dropped slider fails as surely as a changed
// limit or text.
TEST(ControlTable, SliderRowsAreTheOldOnesInTableOrder)
{
    const auto rows = step2_slider_rows();
    // Fatal on purpose: with more rows than expected, the loop would read past the end of
    // kPinnedSliders.
    ASSERT_EQ(rows.size(), std::size(kPinnedSliders));
    for (size_t i = 0; i < rows.size(); ++i) {
        const PinnedSlider& p = kPinnedSliders[i];
        const SliderRow& r = rows[i];
        SCOPED_TRACE(p.slider);
        EXPECT_EQ(r.method, p.method);
        EXPECT_EQ(r.slot, p.slot);
        EXPECT_STREQ(r.slider, p.slider);
        EXPECT_STREQ(r.textField, p.textField);
        EXPECT_STREQ(r.settingName, p.settingName);
        EXPECT_EQ(r.digits, p.digits);
        // Exact float comparison is sound here, since the pinned limits and defaults are whole
        // numbers that a float holds exactly.
        EXPECT_EQ(r.minimum, p.minimum);
        EXPECT_EQ(r.maximum, p.maximum);
        EXPECT_EQ(r.scale, p.scale);
        EXPECT_EQ(r.defaultValue, p.defaultValue);
        // Compares addresses, not contents: the lookup must return the very element the row list
        // exposes. A row list that returned copies would fail here even with equal values.
        EXPECT_EQ(slider_row(p.method, p.slot), &r);
    }
}

// Builds the expected bounds of each slot in two steps, the wide default first and then any pinned
// exception, and compares both limits and whether bounds exist at all.
TEST(ControlTable, BoundsAreTheOldOnes)
{
    // The range also runs over numbers that are not Step 2 methods, such as 0, 5 to 9 and 16, so
    // bounds appearing for one of them without a setting range would fail.
    for (int method = 0; method <= 16; ++method) {
        for (int slot = 0; slot < kMethodParamSlots; ++slot) {
            // Stays empty when the slot has neither a setting range nor a pinned row, and
            // setting_bounds must then return nothing too.
            std::optional<SettingBounds> want;
            if (method_setting_range(method, slot))
                want = SettingBounds{-kSettingAcceptLimit, kSettingAcceptLimit};
            // A pinned row replaces the wide default. For method 1, slot 0 starts at plus or minus
            // kSettingAcceptLimit and ends at -30 to 15, while slot 16 has no row and keeps the
            // default.
            for (const PinnedBounds& p : kPinnedBounds)
                if (p.method == method && p.slot == slot)
                    want = SettingBounds{p.minimum, p.maximum};
            const std::optional<SettingBounds> got = setting_bounds(method, slot);
            // Being fatal, this also guards the reads below: once got has a value, want is known
            // to have one.
            ASSERT_EQ(got.has_value(), want.has_value()) << method << " " << slot;
            if (got) {
                EXPECT_EQ(got->minimum, want->minimum) << method << " " << slot;
                EXPECT_EQ(got->maximum, want->maximum) << method << " " << slot;
            }
        }
    }
}

// A block is held by the mode it renders in: the SmoothingMode word is held
// first (to +-1000, still Slider mode), then ToneCompression to that mode's
// range, -15..10 in Light mode and -30..15 in Slider mode; the slider's own
// +-10 stays in both, and every held block renders.
TEST(ControlTable, ToneCompressionIsHeldByTheModeTheBlockSelects)
{
    // mode is written to slot 16 and written to slot 0; heldMode and held are what those slots
    // must contain after clamping.
    struct Case {
        float mode, written;
        float heldMode, held;
    };
    // Modes 0 and 0.5 select the Light range, 1 and beyond the Slider range. In the case of 1500
    // and -60, the mode is held to 1000, which is still Slider mode, so -60 becomes -30 rather
    // than -15.
    for (const Case c : {Case{0.0f, -60.0f, 0.0f, -15.0f}, Case{0.5f, -20.0f, 0.5f, -15.0f},
                         Case{0.0f, -10.0f, 0.0f, -10.0f}, Case{0.0f, 10.0f, 0.0f, 10.0f},
                         Case{0.5f, 15.0f, 0.5f, 10.0f}, Case{0.0f, 1000.0f, 0.0f, 10.0f},
                         Case{1.0f, -20.0f, 1.0f, -20.0f}, Case{1.0f, 15.0f, 1.0f, 15.0f},
                         Case{1.0f, -60.0f, 1.0f, -30.0f}, Case{1.0f, 60.0f, 1.0f, 15.0f},
                         Case{1500.0f, -60.0f, 1000.0f, -30.0f}, Case{-1500.0f, 1000.0f, -1000.0f, 15.0f}}) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.written);
        MethodParams p{};
        // Fills the other slots with defaults, so the render check below depends only on the two
        // values set here.
        default_method_params(1, &p);
        p.slot[16] = c.mode;
        p.slot[0] = c.written;
        const MethodParams held = clamped_to_setting_bounds(1, p);
        EXPECT_EQ(held.slot[16], c.heldMode);
        EXPECT_EQ(held.slot[0], c.held);
        EXPECT_EQ(check_render_settings(1, &held), 1);
        // Both ends are open: exactly -1 or 1 already counts as Slider mode. Testing the unclamped
        // mode gives the same answer, because holding it to plus or minus 1000 cannot move it into
        // or out of this interval.
        const bool light = c.mode > -1.0f && c.mode < 1.0f;
        // This overload takes the block and follows its mode, unlike the two-argument call in the
        // previous test, which expects the Slider range for this slot.
        const std::optional<SettingBounds> b = setting_bounds(1, 0, held);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->minimum, light ? -15.0f : -30.0f);
        EXPECT_EQ(b->maximum, light ? 10.0f : 15.0f);
    }
}

// Pins the constants by value. Slot 16 is the same one the previous test writes the mode to by
// number, so the two have to change together.
TEST(ControlTable, LightingControlsAndMethodNames)
{
    EXPECT_EQ(kLightingMethod, 1);
    EXPECT_EQ(kLightingLevelSlot, 5);
    EXPECT_EQ(kLightingModeSlot, 16);
    EXPECT_STREQ(kLightingModeSettingName, "LightingEffectsMode");
    // The parentheses around the array keep the commas inside its braces from being read as extra
    // macro arguments.
    EXPECT_EQ(kStep2Methods, (std::array<int, 6>{1, 2, 3, 4, 10, 15}));
    // Includes 11 to 14, which lie between the two fusion methods, so a test by range (10 to 15)
    // would fail.
    for (int m : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 0, 99})
        EXPECT_EQ(is_fusion_method(m), m == 10 || m == 15) << m;
}

} // namespace

// The method schema against the tables it replaced. The expected values were
// taken once from the separate tables the settings code used to keep (XMP
// keys, defaults, core slots, render ranges, colour slots), so that a change
// to the schema that would change a stored file or a render shows here; and
// every method's packet, written and read back, is pinned by one hash taken
// from that code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "imageio/imageio.h"

using namespace tv;

namespace {

using F = SettingForm;
using C = LegacyConversion;

// One expected row, compared field by field with a Setting. The position of a row in kPinnedKeys
// counts as well, since the key test pairs the two lists by index.
struct PinnedKey {
    int method; // 0: the common keys
    // Index into MethodParams::slot. The same key may sit in different slots: zqtm:Saturation is
    // slot 2 for method 1, 13 for method 2 and 1 for method 11.
    int slot;
    const char* key;
    SettingForm form;
    // A second key for the same slot, or null where the row has none. same_text tells the two
    // cases apart, so a key that appears or disappears fails the test.
    const char* legacy;
    // True in a single row, zqtm:ShadowsContrast of method 10. A change to this flag in the schema
    // fails there even if both key texts stay the same.
    bool legacyAfter;
    LegacyConversion conversion;
    // The accepted interval. The flag rows (YesNo and SmoothingMode) use 0 to 1 and the others
    // -1000 to 1000. These numbers are exact in a float, so the test can compare them with plain
    // equality.
    float acceptMin;
    float acceptMax;
};

// In the writer's order, method by method, then the common keys.
constexpr PinnedKey kPinnedKeys[] = {
    {1, 1, "zqtm:Strength", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 0, "zqtm:ToneCompression", F::Fixed1, "zqtm:Luminosity", false, C::None, -1000.0f, 1000.0f},
    {1, 6, "zqtm:DetailContrast", F::Fixed1, "zqtm:Microcontrast", false, C::MicrocontrastText, -1000.0f, 1000.0f},
    {1, 3, "zqtm:WhiteClip", F::Fixed6, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 4, "zqtm:BlackClip", F::Fixed6, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 16, "zqtm:SmoothingMode", F::SmoothingMode, nullptr, false, C::None, 0.0f, 1.0f},
    {1, 5, "zqtm:Smoothing", F::Smoothing, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 7, "zqtm:Microsmoothing", F::Fixed1, "zqtm:NoiseSmoothing", false, C::None, -1000.0f, 1000.0f},
    {1, 9, "zqtm:HighlightsSmoothing", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 10, "zqtm:ShadowsSmoothing", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 11, "zqtm:ShadowsClipping", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 13, "zqtm:SaturationHighlights", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 14, "zqtm:SaturationShadows", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 15, "zqtm:IsPano360", F::YesNo, nullptr, false, C::None, 0.0f, 1.0f},
    {1, 2, "zqtm:Saturation", F::Fixed1, "zqtm:ColorSaturation", false, C::ColorSaturation, -1000.0f, 1000.0f},
    {1, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {1, 8, "zqtm:Brightness", F::Fixed1, "zqtm:Gamma", false, C::Gamma, -1000.0f, 1000.0f},
    {2, 1, "zqtm:Compression", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {2, 2, "zqtm:Contrast", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {2, 3, "zqtm:WhiteClip", F::Fixed6, nullptr, false, C::None, -1000.0f, 1000.0f},
    {2, 4, "zqtm:BlackClip", F::Fixed6, nullptr, false, C::None, -1000.0f, 1000.0f},
    {2, 13, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {2, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {2, 0, "zqtm:Brightness", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 0, "zqtm:Strength", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 1, "zqtm:ToneCompression", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 2, "zqtm:LightingEffect", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 3, "zqtm:WhiteClip", F::PowerClip, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 4, "zqtm:BlackClip", F::PowerClip, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 9, "zqtm:Luminance", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 15, "zqtm:IsPano360", F::YesNo, nullptr, false, C::None, 0.0f, 1.0f},
    {3, 13, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {3, 8, "zqtm:Brightness", F::Fixed1, "zqtm:Midtone", false, C::None, -1000.0f, 1000.0f},
    {4, 0, "zqtm:Strength", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 1, "zqtm:Lighting", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 2, "zqtm:Boost", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 5, "zqtm:Microcontrast", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 3, "zqtm:WhiteClip", F::PowerClip, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 4, "zqtm:BlackClip", F::PowerClip, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 15, "zqtm:IsPano360", F::YesNo, nullptr, false, C::None, 0.0f, 1.0f},
    {4, 13, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {4, 8, "zqtm:Brightness", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {10, 0, "zqtm:Strength", F::Fixed1, "zqtm:Accentuation", false, C::None, -1000.0f, 1000.0f},
    {10, 1, "zqtm:ExposureBalance", F::Fixed1, "zqtm:BlendingPoint", false, C::None, -1000.0f, 1000.0f},
    {10, 2, "zqtm:ShadowsContrast", F::Fixed1, "zqtm:Shadows", true, C::None, -1000.0f, 1000.0f},
    {10, 4, "zqtm:WhiteClip", F::Fixed6, nullptr, false, C::None, -1000.0f, 1000.0f},
    {10, 5, "zqtm:BlackClip", F::Fixed6, nullptr, false, C::None, -1000.0f, 1000.0f},
    {10, 7, "zqtm:IsPano360", F::YesNo, nullptr, false, C::None, 0.0f, 1.0f},
    {10, 8, "zqtm:Sharpness", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {10, 3, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {10, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {10, 6, "zqtm:Brightness", F::Fixed1, "zqtm:MidtonesAdjustment", false, C::None, -1000.0f, 1000.0f},
    {11, 0, "zqtm:Strength", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {11, 2, "zqtm:Radius", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {11, 1, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {11, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {11, 6, "zqtm:Brightness", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {13, 13, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {13, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {13, 6, "zqtm:Brightness", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {14, 13, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {14, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {14, 6, "zqtm:Brightness", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {15, 1, "zqtm:Highlights", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {15, 2, "zqtm:Shadows", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {15, 8, "zqtm:LocalContrast", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {15, 0, "zqtm:DepthHighlights", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {15, 7, "zqtm:IsPano360", F::YesNo, nullptr, false, C::None, 0.0f, 1.0f},
    {15, 3, "zqtm:Saturation", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {15, 12, "zqtm:ColorTemperature", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {15, 6, "zqtm:Brightness", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {0, 21, "zqtm:SaturationIndividualColors", F::ColourList, nullptr, false, C::None, -1000.0f, 1000.0f},
    {0, 31, "zqtm:TemperatureIndividualColors", F::ColourList, nullptr, false, C::None, -1000.0f, 1000.0f},
    {0, 41, "zqtm:BrightnessIndividualColors", F::ColourList, nullptr, false, C::None, -1000.0f, 1000.0f},
    {0, 51, "zqtm:BlendingOpacity", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
    {0, 52, "zqtm:BlendWithEV", F::Fixed1, nullptr, false, C::None, -1000.0f, 1000.0f},
};

// Expected identity of a method. A null name is a real expectation: method 12 must have no name at
// all, not an empty one.
struct PinnedMethod {
    int method;
    const char* name;
    // Keeps a method without a core list apart from one whose list is merely empty. Methods 12, 13
    // and 14 have false here and an empty set in kPinnedCore.
    bool hasCoreList;
};
constexpr PinnedMethod kPinnedMethods[] = {
    {1, "Details Enhancer", true},
    {2, "Tone Compressor", true},
    {3, "Contrast Optimizer", true},
    {4, "Daza Zuzuzeve", true},
    {10, "Fusion/Natural", true},
    {11, "Fusion/Intensive", true},
    {12, nullptr, false},
    {13, "Fusion/2 images", false},
    {14, "Average", false},
    {15, "Fusion/Interior", true},
};

// One slot whose default isn't zero. A slot without a row here is expected to be zero, so a new
// default in the schema fails until it gets a row.
struct PinnedDefault {
    int method;
    int slot;
    float value;
};
constexpr PinnedDefault kPinnedDefaults[] = {
    {1, 1, 70.0f},
    {1, 3, 0.25f},
    {1, 5, 1.0f},
    {1, 7, 2.0f},
    {1, 16, 1.0f},
    {3, 0, 50.0f},
    {3, 2, 20.0f},
    {3, 3, 0.600000024f},
    {3, 4, 0.25f},
    {4, 0, 50.0f},
    {4, 3, 0.603590846f},
    {10, 8, 2.0f},
    {11, 2, 70.0f},
    {12, 8, 2.0f},
    {12, 9, 1.0f},
    {15, 8, 2.0f},
    {15, 9, 1.0f},
};

// Slots flagged as core, by method code. They are compared as sets, so the order inside a list,
// such as 16, 15, 17 for method 1, has no meaning. Codes that are absent, such as 5, count as
// having no core slots.
const std::map<int, std::vector<int>> kPinnedCore = {
    {0, {}},
    {1, {0, 3, 4, 5, 6, 7, 16, 15, 17}},
    {2, {1, 2, 3, 4}},
    {3, {0, 1, 2, 3, 4, 15}},
    {4, {0, 1, 2, 3, 4, 5, 15}},
    {10, {0, 1, 2, 7, 8}},
    {11, {0, 2}},
    {12, {}},
    {13, {}},
    {14, {}},
    {15, {0, 1, 2, 7, 8}},
};

// A range that differs from the general one. It replaces both ends, so a row that narrows one side
// still has to spell out the other, as {1, 6, -1000, 200} does.
struct PinnedRange {
    int method;
    int slot;
    float minimum;
    float maximum;
};
// Render ranges other than +-1000: where an engine made a white or black
// image as a success, or none, inside +-1000 (method_schema.h measures them).
constexpr PinnedRange kPinnedNarrowRanges[] = {
    {1, 0, -30.0f, 15.0f}, // Slider mode, the default
    {1, 6, -1000.0f, 200.0f},
    {1, 11, -1000.0f, 100.0f},
    {1, 17, -10.0f, 10.0f},
    {2, 0, -30.0f, 110.0f},
    {2, 1, -10.0f, 20.0f},
    {2, 2, -10.0f, 10.0f},
    {2, 3, 0.0f, 30.0f},
    {2, 4, 0.0f, 45.0f},
    {3, 3, 0.0f, 95.0f},
    {3, 4, 0.0f, 90.0f},
    {3, 9, -100.0f, 100.0f},
    {4, 0, -100.0f, 300.0f},
    {4, 1, -1000.0f, 26.6666641f},
    {4, 3, 0.0f, 100.0f},
    {4, 4, 0.0f, 100.0f},
    {4, 5, -1000.0f, 21.4285698f},
    {4, 7, -10.0f, 10.0f},
};
// The slots that are settings of each method (bit n: slot n has a range).
const std::map<int, uint64_t> kPinnedRanged = {
    {1, 0x19fe7f9fe3ffffull},
    {2, 0x19fe7f9fe0301full},
    {3, 0x19fe7f9fe0b31full},
    {4, 0x19fe7f9fe0b1bfull},
    {10, 0x19fe7f9fe011ffull},
    {11, 0x19fe7f9fe01047ull},
    {12, 0x19fe7f9fe00000ull},
    {13, 0x19fe7f9fe03040ull},
    {14, 0x19fe7f9fe03040ull},
    {15, 0x19fe7f9fe011cfull},
};

// Colour-stage slots outside 21..49.
const std::map<int, std::set<int>> kPinnedColour = {
    {0, {}},
    {1, {2, 8, 12}},
    {2, {0, 12, 13}},
    {3, {8, 12, 13}},
    {4, {8, 12, 13}},
    {5, {}},
    {6, {}},
    {7, {}},
    {8, {}},
    {9, {}},
    {10, {3, 6, 12}},
    {11, {1, 6, 12}},
    {12, {6, 12, 13}},
    {13, {6, 12, 13}},
    {14, {6, 12, 13}},
    {15, {3, 6, 12}},
    {16, {}},
};

// A schema row together with the method code it was found under; code 0 marks a common row. The
// pointer is borrowed from the schema's own tables, so a Key owns nothing and must not outlive
// them.
struct Key {
    int method;
    const Setting* s;
};

// Flattens the schema into the order of kPinnedKeys: method codes rising, each method's keys in
// schema order, then the common settings. A code is skipped when the schema that method_schema
// returns carries a different code; otherwise its keys would be listed under a number that isn't
// theirs.
std::vector<Key> schema_keys() {
    std::vector<Key> out;
    for (int code = 0; code <= 16; ++code)
        if (method_schema(code).code == code)
            for (const Setting& s : method_schema(code).keys)
                out.push_back({code, &s});
    // The common rows have to come last, because the pinned table ends with them and the
    // comparison goes by position.
    for (const Setting& s : common_settings())
        out.push_back({0, &s});
    return out;
}

// Text equality that accepts null. If either side is null, the pointers are compared, which holds
// just when both are null; strcmp must not be given a null pointer.
bool same_text(const char* a, const char* b) {
    return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

TEST(MethodSchema, XmpKeysAreTheOnesFilesHoldInTheWritersOrder) {
    const std::vector<Key> keys = schema_keys();
    // A fatal check, because the loop below indexes kPinnedKeys with the schema's count and would
    // run past the table if the schema had more rows.
    ASSERT_EQ(keys.size(), std::size(kPinnedKeys));
    for (size_t i = 0; i < keys.size(); ++i) {
        const PinnedKey& p = kPinnedKeys[i];
        const Setting& s = *keys[i].s;
        // Key names repeat between methods, so the trace needs the method number too:
        // zqtm:Brightness alone would fit ten rows.
        SCOPED_TRACE(std::string(p.key) + " of method " + std::to_string(p.method));
        EXPECT_EQ(keys[i].method, p.method);
        EXPECT_EQ(s.slot, p.slot);
        EXPECT_STREQ(s.key, p.key);
        EXPECT_EQ(s.form, p.form);
        EXPECT_TRUE(same_text(s.legacy, p.legacy));
        EXPECT_EQ(s.legacy_after, p.legacyAfter);
        EXPECT_EQ(s.conversion, p.conversion);
        EXPECT_EQ(s.accept_min, p.acceptMin);
        EXPECT_EQ(s.accept_max, p.acceptMax);
    }
}

// Checks the methods by name first, then sweeps the codes 0 to 16. The sweep also takes in the
// codes without a pinned method (0, 5 to 9 and 16), which must give a zero block and no core
// slots.
TEST(MethodSchema, NamesDefaultsCoreAndColourSlotsAreTheOldOnes) {
    for (const PinnedMethod& p : kPinnedMethods) {
        SCOPED_TRACE(p.method);
        const MethodSchema& m = method_schema(p.method);
        EXPECT_EQ(m.code, p.method);
        EXPECT_TRUE(same_text(m.name, p.name));
        EXPECT_EQ(m.has_core_list, p.hasCoreList);
        // The round trip from code to schema to enum value and back must end at the same code, so
        // the enum and the stored numbers can't drift apart.
        EXPECT_EQ(method_code(m.method), p.method);
    }
    // The loop above proves that the pinned methods exist; the equal count proves that the schema
    // holds no further one.
    EXPECT_EQ(method_schemas().size(), std::size(kPinnedMethods));
    for (int code = 0; code <= 16; ++code) {
        SCOPED_TRACE(code);
        // Starts from a value-initialized block and overlays the pinned defaults. For method 2,
        // which has no row in kPinnedDefaults, it stays as it is.
        MethodParams expected{};
        for (const PinnedDefault& d : kPinnedDefaults)
            if (d.method == code)
                expected.slot[d.slot] = d.value;
        MethodParams block;
        default_method_params(code, &block);
        // Compares bytes, not numbers, so -0.0f in place of 0.0f would fail, and so would a
        // default that differs from the pinned one in the last bit, as with 0.603590846f.
        EXPECT_EQ(std::memcmp(&block, &expected, sizeof block), 0);

        std::set<int> core;
        for (const Setting& s : method_schema(code).settings)
            if (s.core)
                core.insert(s.slot);
        const auto pinned = kPinnedCore.find(code);
        // Gives the reference below something to bind to for codes that kPinnedCore leaves out.
        const std::vector<int> none;
        const std::vector<int>& want = pinned != kPinnedCore.end() ? pinned->second : none;
        EXPECT_EQ(core, std::set<int>(want.begin(), want.end()));

        std::set<int> colour;
        for (int s = 0; s < kMethodParamSlots; ++s)
            if ((s < 21 || s > 49) && is_color_stage_slot(code, s))
                colour.insert(s);
        // at() throws for a code without an entry, so kPinnedColour has to list each code of the
        // sweep, the empty ones included.
        EXPECT_EQ(colour, kPinnedColour.at(code));
    }
}

// Rebuilds two things from method_setting_range: the limits of each slot, and a bit mask of the
// slots that have limits. The mask also catches a narrow range whose slot lost its range
// altogether, since the loop over slots would pass that slot by.
TEST(MethodSchema, RenderRangesAreTheOldOnes) {
    for (int code = 0; code <= 16; ++code) {
        SCOPED_TRACE(code);
        uint64_t ranged = 0;
        for (int s = 0; s < kMethodParamSlots; ++s) {
            const std::optional<SettingRange> r = method_setting_range(code, s);
            if (!r)
                continue;
            // The 64-bit one is needed because slots reach 52. Method 12's mask 0x19fe7f9fe00000
            // has bits 21 to 28, 31 to 38, 41 to 48, 51 and 52 set: the three colour lists and the
            // two blending slots. Method 13 adds 0x3040, which is slots 6, 12 and 13.
            ranged |= uint64_t{1} << s;
            // The general range holds unless a narrow row matches both method and slot. Method 2,
            // slot 3 ends up with 0 to 30, while its slot 12 has no row and keeps the limit on
            // both sides.
            float lo = -kSettingAcceptLimit, hi = kSettingAcceptLimit;
            for (const PinnedRange& p : kPinnedNarrowRanges)
                if (p.method == code && p.slot == s) {
                    lo = p.minimum;
                    hi = p.maximum;
                }
            EXPECT_EQ(r->minimum, lo) << "slot " << s;
            EXPECT_EQ(r->maximum, hi) << "slot " << s;
        }
        const auto pinned = kPinnedRanged.find(code);
        // A code that kPinnedRanged leaves out must have no ranges at all, not even for the common
        // slots from 21 up.
        EXPECT_EQ(ranged, pinned != kPinnedRanged.end() ? pinned->second : 0u);
    }
}

// FNV-1a 64 of bytes.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ull) {
    // Bytes are read as unsigned char, so a value of 0x80 or more isn't sign-extended into the
    // upper bits of the hash.
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        // XOR comes before the multiplication; the other order is FNV-1 and gives other hashes.
        // The product wraps modulo 2^64, which is defined for unsigned types.
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Blocks every method's writer and reader are pinned on: the defaults, and a
// block with a different value in every slot (clips and flags included), for
// the Details Enhancer in both smoothing modes and in neither.
std::vector<std::pair<int, MethodParams>> probe_blocks() {
    std::vector<std::pair<int, MethodParams>> out;
    // The order of codes and blocks is part of the pinned hash, as the blocks are chained one
    // after another. Method 1 gives four blocks and the other nine give two each, 22 in all.
    for (int code : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15}) {
        MethodParams d;
        default_method_params(code, &d);
        out.emplace_back(code, d);
        MethodParams busy;
        // Since 37 and 41 share no factor, any 41 slots in a row get different values, between
        // -9.75 and 10.25. Slot 1 gets 37 * 0.5 - 9.75 = 8.75 and slot 2 gets 33 * 0.5 - 9.75 =
        // 6.75. The steps of a quarter are exact in a float.
        for (int s = 0; s < kMethodParamSlots; ++s)
            busy.slot[s] = static_cast<float>((s * 37) % 41) * 0.5f - 9.75f;
        // Replaces the formula's 4.75 here and 2.75 in slot 4 by small clip values. These are the
        // white and black clip slots of methods 1 to 4.
        busy.slot[3] = 1.25f;
        busy.slot[4] = 0.5f;
        for (float mode : {0.0f, 1.0f, 0.5f}) {
            // Slot 16 is the SmoothingMode key of method 1 and no other method's keys use it, so
            // the others are probed once, with mode 1.
            if (code != 1 && mode != 1.0f)
                continue;
            busy.slot[16] = mode;
            busy.slot[5] = 2.0f;
            out.emplace_back(code, busy);
        }
    }
    return out;
}

// One hash over every probe block's packet, the parser's answer and the
// block it reads back.
uint64_t probe_hash() {
    // The pinned hash depends on this start value. Each call below passes h on, so a difference in
    // an early block carries through to the result.
    uint64_t h = 1469598103934665603ull;
    for (const auto& [code, block] : probe_blocks()) {
        const std::string packet = settings_xmp_packet(1, code, block);
        h = fnv1a(packet.data(), packet.size(), h);
        MethodParams back;
        // Slots that the parser leaves alone must have a known value, or the hash would change
        // from run to run.
        std::memset(&back, 0, sizeof back);
        // The length counts the terminating zero, which c_str() guarantees to be there.
        const int rc = parse_xmp_settings(code, packet.size() + 1, packet.c_str(), nullptr, 0, &back);
        h = fnv1a(&rc, sizeof rc, h);
        // Hashes the memory of the block, as the line for rc does with the int. The pinned number
        // therefore also depends on the byte order of the machine and on the size of MethodParams.
        h = fnv1a(&back, sizeof back, h);
    }
    return h;
}

// Every method's packet for its defaults and for a block with a different
// value in every slot, the parser's answer and the block it reads back, as
// the code before the schema wrote and read them.
TEST(MethodSchema, PacketsAndBlocksAreBitForBitTheOldOnes) {
    // One number covers all probes, so a failure doesn't tell which method changed. To find it,
    // compare the packets of the single blocks from probe_blocks.
    EXPECT_EQ(probe_hash(), 0xbd08480ffdc5341dull);
}

// The engines' and the controls' named slots come from the rows; a name the
// schema does not hold does not build.
TEST(MethodSchema, NamedSlotsLookUpTheirRows) {
    // Checked at compile time, so a wrong slot stops the build. Names are given without the zqtm:
    // prefix of the keys.
    static_assert(setting_slot(Method::DetailsEnhancer, "ToneCompression") == 0);
    // A named slot needs no XMP key: slot 17 has no row in kPinnedKeys, and neither has slot 9 of
    // method 15 below.
    static_assert(setting_slot(Method::DetailsEnhancer, "SliderSmoothing") == 17);
    static_assert(setting_slot(Method::FusionInterior, "Interior") == 9);
    // A common setting is found through a method as well, though its row belongs to no single
    // method.
    static_assert(setting_slot(Method::ContrastOptimizer, "BrightnessIndividualColors") == 41);
    // The name exists in the schema, but for another method, so the run-time lookup must give null
    // and not the other method's row.
    EXPECT_EQ(find_setting(Method::ToneCompressor, "Smoothing"), nullptr);
    EXPECT_EQ(setting_at(1, 17)->name, std::string("SliderSmoothing"));
    // Code 7 is no pinned method, yet the common row is found. This differs from
    // method_setting_range, which must give nothing for that code. Wrapping the expected name in
    // std::string compares text, not pointers.
    EXPECT_EQ(setting_at(7, 21)->name, std::string("SaturationIndividualColors"));
    EXPECT_EQ(setting_at(2, 19), nullptr);
}

} // namespace

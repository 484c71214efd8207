// Method settings tables, defaults, core comparison and the C-locale number
// helpers they are written with.
#include <gtest/gtest.h>

#include <clocale>
#include <locale.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "imageio/imageio.h"

using namespace tv;

namespace {

constexpr int kAllCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 99, -1};

struct DefaultsCase {
    int method;
    std::map<int, float> nonzero;
};

TEST(MethodParams, DefaultsClearTheBlockAndSetEachMethodsValues) {
    // The per-method defaults as the engines and the Step 2 sliders expect them.
    const DefaultsCase cases[] = {
        {1, {{1, 70.0f}, {3, 0.25f}, {5, 1.0f}, {7, 2.0f}, {16, 1.0f}}},
        {2, {}},
        {3, {{0, 50.0f}, {2, 20.0f}, {3, 0.6f}, {4, 0.25f}}},
        {4, {{0, 50.0f}, {3, 0.60359085f}}}, // the white clip whose power form is 4.000
        {10, {{8, 2.0f}}},
        {11, {{2, 70.0f}}},
        {12, {{8, 2.0f}, {9, 1.0f}}},
        {13, {}},
        {14, {}},
        {15, {{8, 2.0f}, {9, 1.0f}}},
        {0, {}},
        {5, {}},
        {99, {}},
        {-3, {}},
    };
    for (const DefaultsCase& c : cases) {
        MethodParams p;
        std::memset(&p, 0x5A, sizeof p); // sentinel: every slot must be rewritten
        EXPECT_EQ(default_method_params(c.method, &p), 0);
        for (int s = 0; s < kMethodParamSlots; ++s) {
            const auto it = c.nonzero.find(s);
            EXPECT_EQ(p.slot[s], it == c.nonzero.end() ? 0.0f : it->second) << "method " << c.method << " slot " << s;
        }
    }
    EXPECT_EQ(default_method_params(1, nullptr), -1);
}

TEST(MethodParams, TablesAreConsistent) {
    for (int code : kAllCodes) {
        const MethodSchema& t = method_schema(code);
        std::set<std::string> names;
        std::set<int> slots;
        for (const Setting& k : t.keys) {
            ASSERT_GE(k.slot, 0);
            ASSERT_LT(k.slot, kMethodParamSlots);
            EXPECT_TRUE(names.insert(k.key).second) << "duplicate key " << k.key << " in method " << code;
            EXPECT_TRUE(slots.insert(k.slot).second) << "two keys for slot " << k.slot << " in method " << code;
            EXPECT_EQ(std::strncmp(k.key, "zqtm:", 5), 0);
            EXPECT_LE(k.accept_min, k.accept_max);
        }
        std::set<std::string> codeNames;
        std::set<int> rowSlots;
        for (const Setting& s : t.settings) {
            ASSERT_GE(s.slot, 0);
            ASSERT_LT(s.slot, kMethodParamSlots);
            EXPECT_TRUE(codeNames.insert(s.name).second) << "duplicate name " << s.name << " in method " << code;
            EXPECT_TRUE(rowSlots.insert(s.slot).second) << "two rows for slot " << s.slot << " in method " << code;
            // A default must lie where the reader would accept it again, and
            // where the engine renders it.
            EXPECT_TRUE(s.default_value >= s.accept_min && s.default_value <= s.accept_max) << s.name;
            EXPECT_TRUE(s.default_value >= s.render_min && s.default_value <= s.render_max) << s.name;
            if (s.has_slider) {
                EXPECT_TRUE(s.reset >= s.minimum && s.reset <= s.maximum) << s.name;
                EXPECT_TRUE(s.minimum >= s.render_min && s.maximum <= s.render_max) << s.name;
            }
        }
        EXPECT_EQ(t.keys.data(), t.settings.data()) << "rows with a key come first";
        for (const Setting& s : t.settings.subspan(t.keys.size()))
            EXPECT_EQ(s.key, nullptr) << s.name;
    }
    for (const Setting& k : common_settings())
        EXPECT_LE(k.slot + (k.form == SettingForm::ColourList ? 7 : 0), kMethodParamSlots - 1);
}

TEST(MethodParams, SameCoreParamsComparesExactlyTheCoreSlots) {
    const std::map<int, std::set<int>> core = {
        {1, {0, 3, 4, 5, 6, 7, 16, 15, 17}}, {2, {1, 2, 3, 4}},        {3, {0, 1, 2, 3, 4, 15}},
        {4, {0, 1, 2, 3, 4, 5, 15}},         {10, {0, 1, 2, 7, 8}},     {11, {0, 2}},
        {15, {0, 1, 2, 7, 8}},
    };
    for (const auto& [method, slots] : core) {
        MethodParams a;
        default_method_params(method, &a);
        for (int s = 0; s < kMethodParamSlots; ++s) {
            MethodParams b = a;
            b.slot[s] += 0.5f;
            EXPECT_EQ(same_core_params(method, &a, &b), slots.count(s) ? 0 : 1) << "method " << method << " slot " << s;
        }
        EXPECT_EQ(same_core_params(method, &a, &a), 1);
    }
    // The Details Enhancer's Strength is applied after the core.
    MethodParams a, b;
    default_method_params(1, &a);
    b = a;
    b.slot[1] = 10.0f;
    EXPECT_EQ(same_core_params(1, &a, &b), 1);
    // Not-a-number never compares as different.
    a.slot[0] = std::numeric_limits<float>::quiet_NaN();
    b.slot[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(same_core_params(1, &a, &b), 1);
    b.slot[0] = 3.0f;
    EXPECT_EQ(same_core_params(1, &a, &b), 1);
    for (int method : {0, 5, 12, 13, 14, 16, -1})
        EXPECT_EQ(same_core_params(method, &a, &b), -1) << method;
    EXPECT_EQ(same_core_params(1, nullptr, &b), -1);
}

// What the engines render: every method's defaults and each range's ends
// pass; a step beyond either end, or a word that is not finite (also one
// that is none of the method's settings, such as the run word), is refused.
TEST(MethodParams, RenderRangesAdmitTheirEndsAndRefuseBeyond) {
    EXPECT_EQ(check_render_settings(1, nullptr), -1);
    for (int method : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15}) {
        SCOPED_TRACE(method);
        MethodParams p{};
        default_method_params(method, &p);
        ASSERT_EQ(check_render_settings(method, &p), 1);
        int ranged = 0;
        for (int slot = 0; slot < kMethodParamSlots; ++slot) {
            const std::optional<SettingRange> r = method_setting_range(method, slot);
            if (!r)
                continue;
            ++ranged;
            MethodParams q = p;
            for (float v : {r->minimum, r->maximum}) {
                q.slot[slot] = v;
                EXPECT_EQ(check_render_settings(method, &q), 1) << slot << " " << v;
            }
            for (float v : {std::nextafter(r->minimum, -2000.0f), std::nextafter(r->maximum, 2000.0f)}) {
                q.slot[slot] = v;
                EXPECT_EQ(check_render_settings(method, &q), kSettingsNotRenderable) << slot << " " << v;
            }
        }
        EXPECT_GE(ranged, 25); // the common colour lists at least
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            MethodParams q = p;
            q.slot[19] = bad;
            EXPECT_EQ(check_render_settings(method, &q), kSettingsNotRenderable);
        }
    }
    // The narrow ones, by hand; the run word is no setting.
    EXPECT_EQ(method_setting_range(1, 17)->maximum, 10.0f);
    EXPECT_EQ(method_setting_range(3, 4)->maximum, 90.0f);
    EXPECT_EQ(method_setting_range(4, 7)->maximum, 10.0f); // a word no key writes, still checked
    EXPECT_EQ(method_setting_range(1, 7)->maximum, kSettingAcceptLimit);
    EXPECT_FALSE(method_setting_range(1, 19).has_value());
    EXPECT_FALSE(method_setting_range(7, 0).has_value());
}

// The Details Enhancer's ToneCompression renders less far either way in
// Light mode than in Slider mode: its range follows the SmoothingMode word as
// the engine reads it, truncated toward zero (0.5 and -0.9 are Light mode, 1
// and -1 Slider mode, not a number Light mode), and the engines' check
// admits both ends and refuses the next float beyond either.
TEST(MethodParams, ToneCompressionRangeFollowsTheModeTheEngineRendersIn) {
    struct Case {
        float mode;
        float minimum, maximum;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case c : {Case{0.0f, -15.0f, 10.0f}, Case{0.5f, -15.0f, 10.0f}, Case{-0.9f, -15.0f, 10.0f},
                         Case{nan, -15.0f, 10.0f}, Case{1.0f, -30.0f, 15.0f}, Case{-1.0f, -30.0f, 15.0f},
                         Case{1.7f, -30.0f, 15.0f}, Case{1000.0f, -30.0f, 15.0f}}) {
        SCOPED_TRACE(c.mode);
        MethodParams p{};
        default_method_params(1, &p);
        p.slot[16] = c.mode;
        const std::optional<SettingRange> r = method_setting_range(1, 0, p);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->minimum, c.minimum);
        EXPECT_EQ(r->maximum, c.maximum);
        if (std::isnan(c.mode))
            continue; // refused whatever ToneCompression holds
        for (const float end : {c.minimum, c.maximum}) {
            p.slot[0] = end;
            EXPECT_EQ(check_render_settings(1, &p), 1) << end;
            p.slot[0] = std::nextafter(end, end < 0.0f ? -2000.0f : 2000.0f);
            EXPECT_EQ(check_render_settings(1, &p), kSettingsNotRenderable) << end;
        }
    }
    // Only the Details Enhancer's SmoothingMode picks a range.
    for (int method : {1, 2, 3, 4, 10, 15})
        for (int slot = 0; slot < kMethodParamSlots; ++slot)
            EXPECT_EQ(is_mode_slot(method, slot), method == 1 && slot == 16) << method << " " << slot;
}

TEST(MethodParams, MethodNamesIncludingOlderOnes) {
    const std::pair<const char*, int> cases[] = {
        {"Contrast Enhancer", 1},  {"Details Enhancer", 1},    {"Smooth Adaptation", 2},
        {"Tone Compressor", 2},    {"Contrast Optimizer", 3},  {"Daza Zuzuzeve", 4},
        {"Fusion/Adjust", 10},     {"Fusion/Natural", 10},     {"Fusion/Intensive", 11},
        {"Fusion/Realistic", 15},  {"Fusion/Real-Estate", 15}, {"Fusion/Interior", 15},
        {"Average", 14},           {"Fusion/2 images", 13},    {"Fusion/2", 0},
        {"Details Enhancer</zqtm:Method>", 1}, {"details enhancer", 0}, {"", 0},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(method_code_from_name(name, name + std::strlen(name)), code) << name;
    for (int code : {1, 2, 3, 4, 10, 11, 13, 14, 15}) {
        const char* n = method_schema(code).name;
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(method_code_from_name(n, n + std::strlen(n)), code);
    }
    EXPECT_EQ(method_schema(12).name, nullptr);
}

TEST(MethodParams, ColourStageSlots) {
    const std::map<int, std::set<int>> own = {
        {1, {2, 8, 12}},  {2, {0, 12, 13}}, {3, {8, 12, 13}},  {4, {8, 12, 13}},  {10, {3, 6, 12}},
        {15, {3, 6, 12}}, {11, {1, 6, 12}}, {12, {6, 12, 13}}, {13, {6, 12, 13}}, {14, {6, 12, 13}},
        {0, {}},          {7, {}},
    };
    for (const auto& [method, slots] : own) {
        for (int s = -1; s <= kMethodParamSlots; ++s) {
            const bool expected = (s >= 21 && s <= 49) || slots.count(s) > 0;
            EXPECT_EQ(is_color_stage_slot(method, s), expected) << "method " << method << " slot " << s;
        }
    }
}

// printf and scanf as oracles, pinned to the C locale on this thread whatever
// the process locale is (the suite is also run under a comma locale).
class CLocaleNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        ASSERT_NE(c_, static_cast<locale_t>(nullptr));
        old_ = ::uselocale(c_);
    }
    void TearDown() override {
        ::uselocale(old_);
        ::freelocale(c_);
    }
    locale_t c_{};
    locale_t old_{};
};

TEST_F(CLocaleNumbers, FormatMatchesPrintfInTheCLocale) {
    const double values[] = {0.0, -0.0, 0.05, 0.15, 0.25, 0.35, 1.0 / 3.0, 2.5, -2.5, 70.0, 0.6, 3.99249,
                             1e-7, 123456.789, -9999.95, 1e38, -3.4028234663852886e38, 1e300,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double v : values) {
        for (int precision : {0, 1, 3, 6}) {
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.*f", precision, v);
            EXPECT_EQ(format_c_fixed(v, precision), buf) << v << " precision " << precision;
        }
        // float promoted to double, as in the settings writer
        char buf[400];
        std::snprintf(buf, sizeof buf, "%1.1f", static_cast<double>(static_cast<float>(v)));
        EXPECT_EQ(format_c_fixed(static_cast<float>(v), 1), buf);
    }
}

TEST_F(CLocaleNumbers, ParseMatchesScanfInTheCLocale) {
    const char* texts[] = {"70.0", "  -2.5<", "+3", "0.250000", "1e3x", ".5", "-0", "3.992</z>", "\n 12",
                           "1.17549435e-38", "0.1", "340282346638528859811704183484516925440"};
    for (const char* t : texts) {
        float expected = 0.0f;
        ASSERT_EQ(std::sscanf(t, "%f", &expected), 1) << t;
        float got = -1.0f;
        const char* end = nullptr;
        ASSERT_TRUE(parse_c_float(t, t + std::strlen(t), &got, &end)) << t;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << t;
    }
    float v = 7.0f;
    for (const char* t : {"", "abc", "-", "+-1", "<1", "1e39", "-1e39"}) {
        EXPECT_FALSE(parse_c_float(t, t + std::strlen(t), &v)) << t;
        EXPECT_EQ(v, 7.0f);
    }
    EXPECT_TRUE(parse_c_float("nan", "nan" + 3, &v));
    EXPECT_TRUE(std::isnan(v));

    int i = 0;
    const char* end = nullptr;
    const char* t = " -12:5";
    ASSERT_TRUE(parse_c_int(t, t + 6, &i, &end));
    EXPECT_EQ(i, -12);
    EXPECT_EQ(*end, ':');
    for (const char* bad : {"", "x", "99999999999", "-99999999999", "+"})
        EXPECT_FALSE(parse_c_int(bad, bad + std::strlen(bad), &i)) << bad;
    const char* big = "2147483647";
    ASSERT_TRUE(parse_c_int(big, big + 10, &i));
    EXPECT_EQ(i, 2147483647);
}

} // namespace

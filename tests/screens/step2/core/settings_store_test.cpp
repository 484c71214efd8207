// The Step 2 settings store: what it holds before and after it is built,
// and when it lets the Contrast Optimizer reuse its work data.
#include "screens/step2/core/settings_store.h"

#include "app/common/user_defaults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

using namespace tv;

namespace {

constexpr int kContrastOptimizer = 3;

// One update of a sequence: the method, and for the Contrast Optimizer
// whether its strength (a core setting, slot 0) or its brightness (not a
// core setting, slot 8) changes from its defaults.
struct Update {
    int method;
    float strength = 0.0f;   // 0: the default
    float brightness = 0.0f; // 0: the default
};

struct ReuseCase {
    const char* name;
    std::vector<Update> updates;
    bool reuse; // after the last update
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

MethodParams block_for(const Update& u)
{
    MethodParams p = default_params(u.method);
    if (u.strength != 0.0f)
        p.slot[0] = u.strength;
    if (u.brightness != 0.0f)
        p.slot[8] = u.brightness;
    return p;
}

class StoreReuse : public ::testing::TestWithParam<ReuseCase> {};

} // namespace

TEST(SettingsStore, EmptyUntilBuiltThenEveryMethodFromTheDefaults)
{
    SettingsStore store;
    EXPECT_FALSE(store.built());
    EXPECT_FALSE(store.block(1));
    MemoryUserDefaults defaults;
    store.buildInitial(defaults);
    EXPECT_TRUE(store.built());
    const SettingValuesDico expected = build_initial_setting_values(defaults);
    ASSERT_EQ(store.values().size(), expected.size());
    for (const auto& [key, block] : expected) {
        ASSERT_EQ(store.values().count(key), 1u) << key;
        EXPECT_EQ(std::memcmp(&store.values().at(key), &block, sizeof block), 0) << key;
    }
    const std::optional<MethodParams> b = store.block(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::memcmp(&*b, &expected.at("Method1"), sizeof *b), 0);
    EXPECT_FALSE(store.block(999));
}

TEST(SettingsStore, AnUpdateReplacesTheWholeBlockAndBuildsTheStore)
{
    SettingsStore store;
    MethodParams p = default_params(1);
    p.slot[0] = 7.0f;
    store.update(1, p);
    EXPECT_TRUE(store.built());
    const std::optional<MethodParams> stored = store.block(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::memcmp(&*stored, &p, sizeof p), 0);
    EXPECT_FALSE(store.block(2)); // built by the update alone: no other method
}

TEST_P(StoreReuse, OnlyForTwoContrastOptimizerUpdatesInARowWithTheSameCore)
{
    SettingsStore store;
    MemoryUserDefaults defaults;
    store.buildInitial(defaults);
    for (const Update& u : GetParam().updates)
        store.update(u.method, block_for(u));
    EXPECT_EQ(store.sameCoreHdrParam(), GetParam().reuse);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, StoreReuse,
    ::testing::Values(
        // The first update has no previous Contrast Optimizer update.
        ReuseCase{"FirstUpdate", {{kContrastOptimizer}}, false},
        ReuseCase{"BrightnessOnly", {{kContrastOptimizer}, {kContrastOptimizer, 0.0f, 3.0f}}, true},
        ReuseCase{"StrengthChanged", {{kContrastOptimizer}, {kContrastOptimizer, 90.0f}}, false},
        // Another method's render in between may have changed the kept data.
        ReuseCase{"AnotherMethodBetween", {{kContrastOptimizer}, {1}, {kContrastOptimizer, 0.0f, 3.0f}}, false},
        ReuseCase{"AnotherMethodLast", {{kContrastOptimizer}, {kContrastOptimizer}, {1}}, false}),
    [](const ::testing::TestParamInfo<ReuseCase>& i) { return std::string(i.param.name); });

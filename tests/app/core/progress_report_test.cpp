// The progress window's update rule, without a window.
#include "app/common/progress_report.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tv;

namespace {

// Sends one notification to apply_progress_update for each case and checks the whole view state
// afterwards, including the parts that should not move. Every case starts from the same state, and
// an entry left unset in the case is left out of the notification. The band's height is checked on
// its own at the end.
struct UpdateCase {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> description;
    // A percentage: 42 sets the bar to 42 and the band to 0.42. At -1 the bar turns indeterminate,
    // and at 100 the band fills; both leave the bar's value at 30.
    std::optional<double> status;
    // expected
    const char* headline;
    // Empty when the update brings no description, since the old text is cleared; only "none"
    // keeps it.
    const char* shownDescription;
    bool indeterminate;
    double value;
    // The band appears with any status, even -1, and stays hidden without one.
    bool bandShown;
    double bandDone;
};

// Starting from headline "Old", description "Before", a determinate bar at
// 30 and no band.
const UpdateCase kCases[] = {
    {"OnlyStatus42", {}, {}, 42.0, "Old", "", false, 42.0, true, 0.42},
    {"MinusOneIsIndeterminate", {}, {}, -1.0, "Old", "", true, 30.0, true, 0.0},
    {"HundredKeepsTheValue", {}, {}, 100.0, "Old", "", false, 30.0, true, 1.0},
    {"NoneKeepsTheDescription", "Tone mapping...", "none", 55.5, "Tone mapping...", "Before", false, 55.5, true, 0.555},
    {"NoStatusLeavesBarAndBand", "Loading a.jpg...", "", {}, "Loading a.jpg...", "", false, 30.0, false, 0.0},
    {"NewDescription", {}, "Aligning", {}, "Old", "Aligning", false, 30.0, false, 0.0},
};

class ProgressUpdate : public ::testing::TestWithParam<UpdateCase> {};

} // namespace

TEST_P(ProgressUpdate, FollowsTheRules)
{
    const UpdateCase& c = GetParam();
    ProgressViewState s;
    s.headline = "Old";
    s.description = "Before";
    s.value = 30.0;
    Notification n{kProgressReportUpdated, nullptr, {}};
    if (c.text)
        n.userInfo[kProgressText] = *c.text;
    if (c.description)
        n.userInfo[kProgressDescription] = *c.description;
    if (c.status)
        n.userInfo[kProgressStatus] = *c.status;
    apply_progress_update(s, n);
    EXPECT_EQ(s.headline, c.headline);
    EXPECT_EQ(s.description, c.shownDescription);
    EXPECT_EQ(s.indeterminate, c.indeterminate);
    EXPECT_DOUBLE_EQ(s.value, c.value);
    EXPECT_EQ(s.bandShown, c.bandShown);
    EXPECT_DOUBLE_EQ(s.bandDone, c.bandDone);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressUpdate, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ProgressBand, EighteenPointsOfATile)
{
    EXPECT_EQ(progress_band_height(128), 18);
    EXPECT_EQ(progress_band_height(256), 36);
    // In proportion this would be 4 * 18 / 128 = 0.5625, yet the band must not vanish.
    EXPECT_EQ(progress_band_height(4), 1);
}

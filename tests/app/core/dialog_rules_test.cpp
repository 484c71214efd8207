// The plain rules behind the merge options and Preferences dialogs, the
// contextual help texts and the Step 1 window's corner: what is stored, what
// is shown, where a window goes.
#include "app/common/help_texts.h"
#include "app/common/list_layout.h"
#include "app/common/merge_settings.h"

#include <gtest/gtest.h>

#include <set>

using namespace tv;

namespace {

// The five Preferences defaults as they are stored.
struct Stored {
    // Optional, so that a key that is absent differs from a stored 0. The tables below fill these
    // fields by position, so a change of order here changes the meaning of every row.
    std::optional<int> skip, align, crop, ghost, strength, needNR, whereNR, refresh;
    bool operator==(const Stored&) const = default;
};
// Reads the raw keys and not through read_preferences, so an error in the reader cannot cancel out
// the same error in the writer.
Stored stored(const UserDefaults& d)
{
    return {d.integerForKey(kSkipMergeOptions),
            integerInDictionary(d, kAlignmentSettingsV3, kNeedAlignment),
            integerInDictionary(d, kAlignmentSettingsV3, kCrop),
            integerInDictionary(d, kGhostRemovalSettings, kNeedGhostRemoval),
            integerInDictionary(d, kGhostRemovalSettings, kDeghostingStrength),
            integerInDictionary(d, kNoiseReductionSettingsV3, kNeedNoiseReduction),
            integerInDictionary(d, kNoiseReductionSettingsV3, kNoiseReductionWhere),
            d.integerForKey(kRefreshContinuously)};
}

} // namespace

TEST(HelpTexts, TableLookupAndComposition)
{
    EXPECT_EQ(contextual_help_keys().size(), 82u);
    // A set drops duplicates, so an equal size proves that each key is listed once.
    EXPECT_EQ(std::set<std::string_view>(contextual_help_keys().begin(), contextual_help_keys().end()).size(), 82u);
    // Every text is there, and ours are one line each.
    for (std::string_view key : contextual_help_keys()) {
        const auto text = contextual_help_english(key);
        ASSERT_TRUE(text && !text->empty()) << key;
    }
    EXPECT_EQ(contextual_help_english("AdjustShadows"), "Adjusts the contrast of the shadows.");
    EXPECT_TRUE(contextual_help_english("Brightness Boost"));
    // Keys are matched by exact case.
    EXPECT_FALSE(contextual_help_english("brightness boost"));
    EXPECT_FALSE(contextual_help_english("NoSuchKey"));
    // The empty key is a real entry with an empty text, while an unknown key gives nothing at all.
    // contextual_help_for turns both into an empty string, so only contextual_help_english can
    // tell them apart.
    EXPECT_EQ(contextual_help_english(""), "");
    EXPECT_EQ(contextual_help_for("NoSuchKey"), "");
    EXPECT_EQ(contextual_help_for(""), "");
    EXPECT_EQ(contextual_help_english("ShowHDR"), contextual_help_english("DisplayHDR"));
    // The Step 2 preset buttons' two keys show the one preset-buttons text.
    for (const char* key : {"PresetButtonsSinglePhoto", "PresetButtonsBracketed"}) {
        ASSERT_TRUE(contextual_help_english(key)) << key;
        EXPECT_EQ(contextual_help_english(key), contextual_help_english("PresetButtons")) << key;
        EXPECT_EQ(contextual_help_for(key), contextual_help_for("PresetButtons")) << key;
    }

    // One blank after each full stop, except for DeghostingStrength2.
    EXPECT_EQ(contextual_help_for("Strength"),
              "Strength affects the amount of enhancement given to contrast and detail in the image. A value of 100 "
              "gives the greatest enhancement. Moving the slider to the left gives a more natural effect. The "
              "default value is 70.");
    // Searches for the two blanks after the full stop, which the collapsing of blanks must leave
    // alone in this one text.
    EXPECT_NE(contextual_help_for("DeghostingStrength2").find("is.  Strong"), std::string::npos);
    EXPECT_EQ(contextual_help_for("SelectiveTool1"),
              "Use the contextual menu to unmark a selection or change the preferred photo taken for the "
              "selection.\n\nThe contextual menu is accessible by control-clicking inside the selection.");

    // The translator gets the English text, collapsed, as its key; an empty
    // answer keeps the English.
    std::string asked;
    // The translator records what it was asked, which shows that the lookup passes the English
    // text and not the help key.
    const auto german = contextual_help_for("AdjustShadows", [&](std::string_view e) {
        asked = std::string(e);
        return std::string("Passt den Kontrast der Schatten an.");
    });
    EXPECT_EQ(asked, "Adjusts the contrast of the shadows.");
    EXPECT_EQ(german, "Passt den Kontrast der Schatten an.");
    EXPECT_EQ(contextual_help_for("AdjustShadows", [](std::string_view) { return std::string(); }),
              "Adjusts the contrast of the shadows.");
}

TEST(HelpTexts, SentenceAndParagraphCuts)
{
    EXPECT_EQ(remove_last_sentence_from("Ab. Cd. Efg."), "Ab. Cd. Efg."); // 12 characters: only position 11 scanned
    // A text may also come back whole: here the cut finds no last sentence to remove.
    EXPECT_EQ(remove_last_sentence_from(*contextual_help_english("ColorTemperature")),
              *contextual_help_english("ColorTemperature"));
    const std::string luminosity = remove_last_sentence_from(*contextual_help_english("Luminosity"));
    // The expected ending is 29 characters long, so this compares the tail of the text: the cut
    // stops right after the full stop that precedes the bracketed sentence.
    EXPECT_EQ(luminosity.substr(luminosity.size() - 29), "giving a more 'natural' look.");
    EXPECT_EQ(luminosity.find("(This setting"), std::string::npos);
    EXPECT_EQ(first_paragraph(*contextual_help_english("Deghost")),
              "Check this option only if your scene includes objects that moved between the bracketed shots. "
              "Otherwise, leave it unchecked, as removing elements from the scene lowers the quality of the merged "
              "image.");
    // An empty first paragraph gives a single blank, not an empty string.
    EXPECT_EQ(first_paragraph("\n\nrest"), " ");
    // The region is dropped and the case lowered, so "FR-ca" matches as "fr". With English ahead
    // of German the answer is nothing, not "de".
    EXPECT_EQ(preferred_language_supported({"FR-ca", "en"}), "fr");
    EXPECT_EQ(preferred_language_supported({"en", "de"}), std::nullopt);
}

TEST(MergeOptions, StoredAlignmentOpensTheDialogAndOkStoresIt)
{
    // The shown state lists align, crop, crop enabled, ghost and strength index. In "align off"
    // the stored crop is 0, yet the dialog shows crop ticked and disabled, and OK then stores 1
    // over that 0. Strength index 2 is stored as 50.
    const struct {
        const char* name;
        std::optional<int> align, crop; // stored; nothing: absent
        bool ghostFromUi;
        MergeOptionsState shown;        // after opening
        Stored afterOk;
    } cases[] = {
        {"none stored", {}, {}, false, {true, true, true, false, 2}, {{}, 1, 1, 0, 50, {}, {}, {}}},
        {"align off", 0, 0, true, {false, true, false, true, 2}, {{}, 0, 1, 1, 50, {}, {}, {}}},
        {"align without crop", 1, 0, false, {true, false, true, false, 2}, {{}, 1, 0, 0, 50, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryUserDefaults d;
        if (c.align)
            d.setInteger("AlignmentSettingsV3/NeedAlignment", *c.align);
        if (c.crop)
            d.setInteger("AlignmentSettingsV3/Crop", *c.crop);
        MergeOptionsState s;
        // Ghost removal comes from the caller and not from the defaults. It is set before the
        // read, which must leave it as it is: "align off" still stores 1 for it afterwards.
        s.ghost = c.ghostFromUi;
        read_alignment_choices(d, s);
        EXPECT_EQ(s.align, c.shown.align);
        EXPECT_EQ(s.crop, c.shown.crop);
        EXPECT_EQ(s.cropEnabled, c.shown.cropEnabled);
        write_merge_options(d, s);
        // Skip, noise reduction and refresh stay absent in each expected row: OK writes only the
        // alignment and ghost removal dictionaries, followed by a single sync.
        EXPECT_EQ(stored(d), c.afterOk);
        EXPECT_EQ(d.syncCount, 1);
    }
    // The menu index maps to 20 + 15 x index, so index 2 gives 50, the value stored in the cases
    // above.
    const int strengths[] = {20, 35, 50, 65, 80};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(deghosting_strength_for_index(i), strengths[i]);
}

// Only a stored 1 asks for deghosting. An absent key, a 0 and also a 2 all mean no, so this is not
// a test for non-zero.
TEST(MergeOptions, NeedDeghostingOnlyForAStoredOne)
{
    MemoryUserDefaults d;
    EXPECT_FALSE(need_deghosting(d));
    d.setInteger("GhostRemovalSettings/NeedGhostRemoval", 2);
    EXPECT_FALSE(need_deghosting(d));
    d.setInteger("GhostRemovalSettings/NeedGhostRemoval", 1);
    EXPECT_TRUE(need_deghosting(d));
    // Writing a dictionary replaces the whole of it.
    d.setInteger("GhostRemovalSettings/Other", 7);
    // The new dictionary holds one key, so Other has to disappear and not survive beside it.
    set_dictionary(d, kGhostRemovalSettings, {{kNeedGhostRemoval, 0}});
    EXPECT_FALSE(d.integerForKey("GhostRemovalSettings/Other"));
    EXPECT_FALSE(need_deghosting(d));
}

// Points are top-left corners with y growing upwards. Step 1 at x 100 and 860 wide ends at 960; 80
// more is 1040, less the dialog's 400 gives x 640. Its top is 200 + 560 = 760, and 20 more gives y
// 780. In the second case the right edge would reach 1520, so it is held at 1430, which gives x
// 1030.
TEST(MergeOptions, PlacementOverStepOne)
{
    // Bottom-up: a 1440 x 900 visible frame from y 0; the dialog is 400 wide.
    const Rect visible{0, 0, 1440, 900};
    // Step 1 in the middle: the dialog's right edge 0.2 x 400 past Step 1's,
    // its top 20 above Step 1's.
    EXPECT_EQ(merge_options_top_left({100, 200, 860, 560}, 400, visible), (Point{640, 780}));
    // At the right edge of the screen: 10 inside it instead.
    EXPECT_EQ(merge_options_top_left({580, 200, 860, 560}, 400, visible), (Point{1030, 780}));
    // Near the top: 10 below the top.
    EXPECT_EQ(merge_options_top_left({100, 330, 860, 560}, 400, visible), (Point{640, 890}));
    // A Step 1 frame without width gives no position, and the caller has to place the dialog some
    // other way.
    EXPECT_EQ(merge_options_top_left({100, 330, 0, 560}, 400, visible), std::nullopt);
}

TEST(Preferences, EveryChangeWritesAllFive)
{
    // The states list skip, behaviour, noise reduction, its place and refresh. With skip on,
    // behaviour 1 stores align 1 and crop 0, and behaviour 2 stores align 0 and crop 1. With skip
    // off the behaviour is ignored and both are stored as 1.
    const struct {
        const char* name;
        PrefsState state;
        Stored expected;
    } cases[] = {
        {"skip off ignores the behaviour", {false, 2, 0, 1, true}, {0, 1, 1, 0, 50, 0, 1, 1}},
        {"skip with index 1", {true, 1, 2, 0, false}, {1, 1, 0, 0, 50, 2, 0, 0}},
        {"skip with index 2", {true, 2, 1, 2, false}, {1, 0, 1, 0, 50, 1, 2, 0}},
        {"reset", PrefsState{}, {0, 1, 1, 0, 50, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryUserDefaults d;
        // What the merge options dialog stored before is overwritten.
        d.setInteger("GhostRemovalSettings/NeedGhostRemoval", 1);
        // Saving always resets ghost removal: each expected row has 0 and strength 50, whatever
        // was stored here.
        d.setInteger("GhostRemovalSettings/DeghostingStrength", 80);
        save_preferences(d, c.state);
        EXPECT_EQ(stored(d), c.expected);
        EXPECT_EQ(d.syncCount, 1);
        // What the window shows when opened again.
        EXPECT_EQ(read_preferences(d).skipMergeOptions, c.state.skipMergeOptions);
    }
}

TEST(Preferences, StoredValuesShownWithinTheirMenus)
{
    MemoryUserDefaults d;
    // With nothing stored, the window shows exactly the default state.
    EXPECT_EQ(read_preferences(d), PrefsState{});
    d.setInteger("NoiseReductionSettingsV3/NeedNoiseReduction", 5);
    d.setInteger("NoiseReductionSettingsV3/NoiseReductionWhere", 1);
    d.setInteger("AlignmentSettingsV3/NeedAlignment", 1);
    d.setInteger("AlignmentSettingsV3/Crop", 0);
    d.setInteger(kSkipMergeOptions, 1);
    // Any value other than 0 should read as on, so a 3 is used and not a 1.
    d.setInteger(kRefreshContinuously, 3);
    const PrefsState s = read_preferences(d);
    EXPECT_EQ(s.needNoiseReduction, 2); // 5 is beyond the menu
    EXPECT_EQ(s.noiseReductionWhere, 1);
    // The behaviour is not stored itself but worked out from the two alignment values: align 1
    // with crop 0 is index 1.
    EXPECT_EQ(s.behaviour, 1);
    EXPECT_TRUE(s.skipMergeOptions);
    EXPECT_TRUE(s.refreshContinuously);
    d.setInteger("AlignmentSettingsV3/NeedAlignment", 0);
    // With alignment off the crop value no longer matters: it is still 0 here, and the index is 2.
    EXPECT_EQ(read_preferences(d).behaviour, 2);
    d.removeKey("AlignmentSettingsV3/Crop");
    d.setInteger("AlignmentSettingsV3/NeedAlignment", 1);
    // A missing crop counts as cropping, so align 1 alone gives index 0.
    EXPECT_EQ(read_preferences(d).behaviour, 0);
    // The third field decides: the choice of place is open at noise reduction 2 and closed at 1.
    EXPECT_FALSE(noise_where_enabled({false, 0, 1, 0, false}));
    EXPECT_TRUE(noise_where_enabled({false, 0, 2, 0, false}));
}

TEST(ListLayout, StoredCornerIsBroughtOntoAScreen)
{
    // Bottom-up frames: a 1920 x 1050 screen and a second one to its right.
    const std::vector<Rect> screens{{0, 30, 1920, 1050}, {1920, 0, 1280, 1024}};
    const double w = 860, h = 560;
    // The whole window has to fit, not just its corner. Off to the right, the limit is the second
    // screen's right edge, 1920 + 1280 = 3200, less the width of 860. Below, the bottom edge rests
    // on the first screen's y of 30, so the top is 30 + 560 = 590. Above, the top stops at 30 +
    // 1050 = 1080.
    const struct {
        const char* name;
        Point stored, expected;
    } cases[] = {
        {"inside stays", {100, 900}, {100, 900}},
        {"on the second screen stays", {2000, 1000}, {2000, 1000}},
        {"off to the right", {5000, 900}, {3200 - 860, 900}},
        {"below every screen", {100, -400}, {100, 30 + 560}},
        {"above the top", {100, 3000}, {100, 1080}},
        {"off to the left", {-3000, 600}, {0, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clamp_window_top_left(c.stored, w, h, screens), c.expected);
    }
    // Without any screen there is nothing to clamp to, so the corner comes back unchanged, even
    // when negative.
    EXPECT_EQ(clamp_window_top_left({-5, -5}, w, h, {}), (Point{-5, -5}));
}

TEST(ListLayout, NewWindowsCascadeInsideTheScreen)
{
    // Bottom-up: a 1366 x 740 free area above a 28-point panel; Step 1 is
    // 860 x 560 (its frame), the step 30.
    const Rect visible{0, 28, 1366, 740};
    const double w = 860, h = 560, step = 30;
    // The top of the free area is 28 + 740 = 768, as y grows upwards.
    const Point topLeft{0, 768};
    // A step adds 30 to x and takes 30 from y. From {476, 618} it gives {506, 588}: the right edge
    // is 506 + 860 = 1366 and the bottom 588 - 560 = 28, both exactly on the border and still
    // inside. One point further either way does not fit. The taken corner {92, 676} is 12 away
    // from {80, 688}, less than half a step, so that place counts as occupied.
    const struct {
        const char* name;
        Point from;
        std::vector<Point> taken;
        Point expected;
    } cases[] = {
        {"a step right of and below its window", {50, 718}, {{50, 718}}, {80, 688}},
        {"a second one from the same window: one step further", {50, 718}, {{50, 718}, {80, 688}}, {110, 658}},
        {"a corner half a step off is that window's", {50, 718}, {{50, 718}, {92, 676}}, {110, 658}},
        {"the last step that keeps it inside", {476, 618}, {}, {506, 588}},
        {"would leave on the right: the free area's top-left", {477, 700}, {}, topLeft},
        {"would leave at the bottom: the free area's top-left", {100, 617}, {}, topLeft},
        {"from a window off the screen: the top-left", {-400, 900}, {}, topLeft},
        {"that corner taken: a step from it", {480, 700}, {topLeft}, {30, 738}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cascaded_window_top_left(c.from, w, h, step, visible, c.taken), c.expected);
    }
    // From a window's own place: there when free, else cascaded on.
    EXPECT_EQ(free_window_top_left({50, 718}, w, h, step, visible, {}), (Point{50, 718}));
    // Only the wanted place itself has to be free; a window one step further on does not matter.
    // This is the difference from cascaded_window_top_left, which moves on by at least a step.
    EXPECT_EQ(free_window_top_left({50, 718}, w, h, step, visible, {{80, 688}}), (Point{50, 718}));
    EXPECT_EQ(free_window_top_left({50, 718}, w, h, step, visible, {{50, 718}, {80, 688}}), (Point{110, 658}));
    // Every place taken: it still answers, within the free area.
    std::vector<Point> all;
    // Twelve corners down the diagonal from the top-left. A window fits only down to y 588, which
    // is reached at i = 6, so every step that fits is taken and the search has to end without a
    // free one.
    for (int i = 0; i < 12; ++i)
        all.push_back({30.0 * i, 768 - 30.0 * i});
    // No exact place is required here, only that the call returns and that all four edges lie
    // inside the free area.
    const Point p = cascaded_window_top_left({0, 768}, w, h, step, visible, all);
    EXPECT_GE(p.x, visible.x);
    EXPECT_LE(p.x + w, visible.x + visible.width);
    EXPECT_LE(p.y, visible.top());
    EXPECT_GE(p.y - h, visible.y);
}

// The merge settings the dialogs write and the merges read, over the user
// defaults: `AlignmentSettingsV3` {NeedAlignment, Crop},
// `GhostRemovalSettings` {NeedGhostRemoval, DeghostingStrength},
// `NoiseReductionSettingsV3` {NeedNoiseReduction, NoiseReductionWhere},
// `SkipMergeOptions` and `RefreshContinuously`. A dictionary's entries are
// stored as "Key/Entry" integers (a group of the settings file); a missing
// entry means the reader's default. Also the plain rules of the merge
// options dialog (its state, its placement over Step 1) and of the
// Preferences window (what it shows, what every change writes).
#pragma once

#include "app/common/list_layout.h"
#include "app/common/user_defaults.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace tv {

inline constexpr const char* kSkipMergeOptions = "SkipMergeOptions";
inline constexpr const char* kAlignmentSettingsV3 = "AlignmentSettingsV3";
inline constexpr const char* kNeedAlignment = "NeedAlignment";
inline constexpr const char* kCrop = "Crop";
inline constexpr const char* kGhostRemovalSettings = "GhostRemovalSettings";
inline constexpr const char* kNeedGhostRemoval = "NeedGhostRemoval";
inline constexpr const char* kDeghostingStrength = "DeghostingStrength";
inline constexpr const char* kNoiseReductionSettingsV3 = "NoiseReductionSettingsV3";
inline constexpr const char* kNeedNoiseReduction = "NeedNoiseReduction";
inline constexpr const char* kNoiseReductionWhere = "NoiseReductionWhere";
inline constexpr const char* kRefreshContinuously = "RefreshContinuously";

// One integer entry of a dictionary default; nothing when absent.
std::optional<int> dictionary_entry(const UserDefaults& d, const char* key, const char* entry);
// Replaces a dictionary default by the entries given.
void set_dictionary(UserDefaults& d, const char* key, std::initializer_list<std::pair<const char*, int>> entries);
// True exactly when `GhostRemovalSettings` holds NeedGhostRemoval 1.
bool need_deghosting(const UserDefaults& d);

// --- the merge options dialog -----------------------------------------------
// The strength menu's titles (translated when shown), stored as 20 + 15 x index.
inline constexpr std::array<const char*, 5> kDeghostingStrengthTitles = {"Very Mild", "Mild", "Medium", "Strong",
                                                                          "Very Strong"};
inline constexpr int kMediumStrengthIndex = 2;
int deghosting_strength_for_index(int index);

struct MergeOptionsState {
    bool align = true;
    bool crop = true;
    bool cropEnabled = true;
    bool ghost = false;
    int strengthIndex = kMediumStrengthIndex;
};
// The stored alignment choices over the state the dialog opens with (an
// absent entry keeps it), then the crop rule.
void read_alignment_choices(const UserDefaults& d, MergeOptionsState& s);
// Crop can be chosen only with alignment; without alignment it is on.
void apply_align_rule(MergeOptionsState& s);
// OK: both dictionaries written, then synchronized.
void write_merge_options(UserDefaults& d, const MergeOptionsState& s);

// Top-left corner of the dialog, bottom-up coordinates: over the right part
// of Step 1 (its right edge 0.2 of its width past Step 1's), its top 20
// points above Step 1's, kept 10 points inside the visible frame's right and
// top edges (single-precision minima). Nothing when Step 1's frame is empty.
std::optional<Point> merge_options_top_left(const Rect& step1, double dialogWidth, const Rect& visible);

// --- the Preferences window -------------------------------------------------
// The menus' titles, in index order (translated when shown).
inline constexpr std::array<const char*, 3> kBehaviourTitles = {"Align and crop", "Align without cropping",
                                                                "Do not align"};
inline constexpr std::array<const char*, 3> kNeedNoiseReductionTitles = {"Always reduce noise", "Never reduce noise",
                                                                         "Ask each time"};
inline constexpr std::array<const char*, 3> kNoiseReductionWhereTitles = {
    "On the darkest photos", "On the darker half of the photos", "On all photos"};

struct PrefsState {
    bool skipMergeOptions = false;
    int behaviour = 0;           // 0 align and crop, 1 align only, 2 neither
    int needNoiseReduction = 2;  // 0 always, 1 never, 2 ask
    int noiseReductionWhere = 0;
    bool refreshContinuously = false;
    bool operator==(const PrefsState&) const = default;
};
// What the window shows when it opens: the defaults, then what is stored
// (an index beyond its menu keeps the default).
PrefsState read_preferences(const UserDefaults& d);
// Every change writes all five defaults, then synchronizes. Ghost removal is
// always written off (strength 50): the merge options dialog, when shown,
// writes the user's choice again on OK.
void save_preferences(UserDefaults& d, const PrefsState& s);
// The second noise menu is enabled unless noise is never reduced.
inline bool noise_where_enabled(const PrefsState& s) { return s.needNoiseReduction != 1; }

} // namespace tv

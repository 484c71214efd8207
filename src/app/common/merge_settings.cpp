#include "app/common/merge_settings.h"

#include <algorithm>

namespace tv {

namespace {
std::string entry_key(const char* key, const char* entry) { return std::string(key) + "/" + entry; }
} // namespace

std::optional<int> dictionary_entry(const UserDefaults& d, const char* key, const char* entry)
{
    return d.integerForKey(entry_key(key, entry));
}

void set_dictionary(UserDefaults& d, const char* key, std::initializer_list<std::pair<const char*, int>> entries)
{
    d.removeKey(key);
    for (const auto& [entry, value] : entries)
        d.setInteger(entry_key(key, entry), value);
}

bool need_deghosting(const UserDefaults& d)
{
    return dictionary_entry(d, kGhostRemovalSettings, kNeedGhostRemoval) == 1;
}

int deghosting_strength_for_index(int index) { return 20 + 15 * index; }

void read_alignment_choices(const UserDefaults& d, MergeOptionsState& s)
{
    if (const auto align = dictionary_entry(d, kAlignmentSettingsV3, kNeedAlignment))
        s.align = *align != 0;
    if (const auto crop = dictionary_entry(d, kAlignmentSettingsV3, kCrop))
        s.crop = *crop != 0;
    apply_align_rule(s);
}

void apply_align_rule(MergeOptionsState& s)
{
    s.cropEnabled = s.align;
    if (!s.align)
        s.crop = true;
}

void write_merge_options(UserDefaults& d, const MergeOptionsState& s)
{
    set_dictionary(d, kAlignmentSettingsV3, {{kNeedAlignment, s.align ? 1 : 0}, {kCrop, s.crop ? 1 : 0}});
    set_dictionary(d, kGhostRemovalSettings,
                   {{kNeedGhostRemoval, s.ghost ? 1 : 0},
                    {kDeghostingStrength, deghosting_strength_for_index(s.strengthIndex)}});
    d.synchronize();
}

std::optional<Point> merge_options_top_left(const Rect& step1, double dialogWidth, const Rect& visible)
{
    if (step1.width <= 0 || step1.height <= 0)
        return std::nullopt;
    const float x = std::min(static_cast<float>(step1.x + step1.width - 0.8 * dialogWidth),
                             static_cast<float>(visible.x - 10 + visible.width - dialogWidth));
    const float y = std::min(static_cast<float>(step1.y + 20 + step1.height),
                             static_cast<float>(visible.y - 10 + visible.height));
    return Point{x, y};
}

PrefsState read_preferences(const UserDefaults& d)
{
    PrefsState s;
    s.skipMergeOptions = d.integerForKey(kSkipMergeOptions) == 1;
    const auto align = dictionary_entry(d, kAlignmentSettingsV3, kNeedAlignment);
    const auto crop = dictionary_entry(d, kAlignmentSettingsV3, kCrop);
    if (align)
        s.behaviour = *align == 0 ? 2 : (crop && *crop == 0 ? 1 : 0);
    const auto inMenu = [](std::optional<int> v, int& out) {
        if (v && *v >= 0 && *v < 3)
            out = *v;
    };
    inMenu(dictionary_entry(d, kNoiseReductionSettingsV3, kNeedNoiseReduction), s.needNoiseReduction);
    inMenu(dictionary_entry(d, kNoiseReductionSettingsV3, kNoiseReductionWhere), s.noiseReductionWhere);
    if (const auto refresh = d.integerForKey(kRefreshContinuously))
        s.refreshContinuously = *refresh != 0;
    return s;
}

void save_preferences(UserDefaults& d, const PrefsState& s)
{
    d.setInteger(kSkipMergeOptions, s.skipMergeOptions ? 1 : 0);
    int align = 1, crop = 1;
    if (s.skipMergeOptions && s.behaviour == 1)
        crop = 0;
    else if (s.skipMergeOptions && s.behaviour == 2)
        align = 0;
    set_dictionary(d, kAlignmentSettingsV3, {{kNeedAlignment, align}, {kCrop, crop}});
    set_dictionary(d, kGhostRemovalSettings, {{kNeedGhostRemoval, 0}, {kDeghostingStrength, 50}});
    set_dictionary(d, kNoiseReductionSettingsV3,
                   {{kNeedNoiseReduction, s.needNoiseReduction}, {kNoiseReductionWhere, s.noiseReductionWhere}});
    d.setInteger(kRefreshContinuously, s.refreshContinuously ? 1 : 0);
    d.synchronize();
}

} // namespace tv

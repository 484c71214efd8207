/*
 * Keeps the blocks in a map and decides on each update whether the Contrast Optimizer may reuse
 * its work data. Read sameCoreHdrParam after update, since the flag describes only the latest one.
 */
#include "screens/step2/core/settings_store.h"

#include "screens/step2/core/control_table.h"
#include "screens/step2/core/live_preview.h"

namespace tv {

namespace {
constexpr int kContrastOptimizer = 3;
} // namespace

void SettingsStore::buildInitial(const UserDefaults& defaults)
{
    values_ = build_initial_setting_values(defaults);
    built_ = true;
}

void SettingsStore::update(int method, const MethodParams& params)
{
    sameCoreHdrParam_ = false;
    // Must run before values_ is written below, because block has to return the block being
    // replaced.
    if (method == kContrastOptimizer && prevSelectedMethod_ == kContrastOptimizer)
        sameCoreHdrParam_ = checkSameCoreHdrParam(kContrastOptimizer, block(kContrastOptimizer), params);
    prevSelectedMethod_ = method;
    values_[method_key(method)] = clamped_to_setting_bounds(method, params);
    built_ = true;
}

std::optional<MethodParams> SettingsStore::block(int method) const
{
    if (!built_)
        return std::nullopt;
    const auto it = values_.find(method_key(method));
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

} // namespace tv

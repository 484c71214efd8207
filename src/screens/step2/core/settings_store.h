// The Step 2 settings store: one block per method ("Method%d",
// setting_values.h), whether it has been built, and the one decision taken
// on each update, whether the Contrast Optimizer may reuse its work data for
// the next render.
//
// The reuse is allowed only when two updates in a row are for the Contrast
// Optimizer and agree on its core settings: the work data were made from the
// block being replaced, and any other method's render in between may have
// left the kept dynamic range for another image.
//
// Plain C++, main thread (the render jobs get copies of the blocks).
#pragma once

#include "screens/step2/core/setting_values.h"

#include <optional>

namespace tv {

class SettingsStore {
public:
    // Every method's block from the user defaults
    // (build_initial_setting_values).
    void buildInitial(const UserDefaults& defaults);
    // Replaces the method's block, held to the settings' bounds
    // (clamped_to_setting_bounds: a change of mode can narrow another
    // setting's), and decides the reuse (above).
    void update(int method, const MethodParams& params);
    // The method's block; nullopt before the store is built or for a method
    // without one.
    std::optional<MethodParams> block(int method) const;
    bool built() const { return built_; }
    bool sameCoreHdrParam() const { return sameCoreHdrParam_; }
    const SettingValuesDico& values() const { return values_; }

private:
    SettingValuesDico values_;
    bool built_ = false;
    int prevSelectedMethod_ = 0;
    bool sameCoreHdrParam_ = false;
};

} // namespace tv

// What the progress window shows, as plain data, and how one
// "progressReportUpdated" changes it: the headline, the description, the
// bar (percent or indeterminate) and the band painted along the bottom of
// the window's icon. The window (progress_window.h) applies the state to its
// controls; tests check the rules without a window.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <string>

namespace tv {

struct ProgressViewState {
    std::string headline;
    std::string description;
    bool indeterminate = false; // the bar's amount of work is unknown (it animates)
    double value = 1.0;         // percent done shown by a determinate bar
    bool bandShown = false;     // a status has arrived: the icon carries the band
    double bandDone = 0.0;      // 0..1: the white part of the band
};

// One update, in this order: a progressText becomes the headline; the
// description becomes progressDescription ("" when absent) unless it is
// "none"; a progressStatus s > 0 makes the bar determinate (its value s when
// below 100, else kept), s <= 0 indeterminate; the band's white part is
// s percent (0 for s <= 0, at most all). Without a status the bar and the
// band stay.
void apply_progress_update(ProgressViewState& state, const Notification& update);

// The band's height on an icon `iconHeight` high: 18 points of a 128-point
// tile, at least 1.
int progress_band_height(int iconHeight);

} // namespace tv

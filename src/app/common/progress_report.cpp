/*
 * Folds one notification into the plain state the progress window draws from, and sizes the icon's
 * band. Nothing is kept between calls except in the state passed in.
 */
#include "app/common/progress_report.h"

#include <algorithm>
#include <cmath>

namespace tv {

void apply_progress_update(ProgressViewState& state, const Notification& update)
{
    if (const std::string* text = update.text(kProgressText))
        state.headline = *text;
    const std::string* description = update.text(kProgressDescription);
    const std::string shown = description ? *description : std::string();
    if (shown != "none")
        state.description = shown;
    if (const double* status = update.number(kProgressStatus)) {
        const double s = *status;
        if (s > 0) {
            state.indeterminate = false;
            // A status of 40 followed by 100 leaves the value at 40, though the band below reaches
            // 1.0.
            if (s < 100)
                state.value = s;
        } else {
            state.indeterminate = true;
        }
        state.bandShown = true;
        state.bandDone = s > 0 ? std::min(s * 0.01, 1.0) : 0.0;
    }
}

int progress_band_height(int iconHeight)
{
    // 16 gives 2.25, rounded to 2; 2 gives 0.28, lifted to 1.
    return std::max(1, static_cast<int>(std::lround(iconHeight * 18.0 / 128.0)));
}

} // namespace tv

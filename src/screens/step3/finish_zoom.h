// The zoom rules of the Step 3 preview, as plain functions: the fit zoom
// when the window opens, a typed zoom clamped to the slider, the displayed
// size (never above 100 %) and where the scroll view goes (centred in the
// space its margins leave, or filling it). Plain C++ so that the numbers are
// tested without widgets.
#pragma once

#include "app/common/list_layout.h"

#include <cstdint>

namespace tv {

// A size in whole pixels (list_layout.h's record).
using ZoomSize = Size;

// The fit of an image of w x h into a scroll view of scrollW x scrollH whose
// preview view is viewW x viewH: the zoom (1 = 100 %) and the scroll view's
// new size (one side shrinks to the image's shape). The zoom is at most 1:
// the preview is never shown enlarged.
struct FitZoom {
    float zoom = 1.0f;
    double scrollWidth = 0.0;
    double scrollHeight = 0.0;
};
FitZoom fit_zoom(double scrollW, double scrollH, double viewW, double viewH, int32_t w, int32_t h);

// The zoom slider as the fit sets it: the double-click value (percent) and
// the minimum, 75 % of the fit.
inline double zoom_slider_default(float fitZoom) { return static_cast<double>(fitZoom) * 100.0; }
inline double zoom_slider_minimum(float fitZoom) { return static_cast<double>(fitZoom) * 75.0; }

// A typed zoom (percent) clamped to the slider: below the minimum, the
// minimum truncated; above the maximum, the maximum.
int32_t clamp_typed_zoom(int32_t typed, double minimum, double maximum);

// The size the image is shown at: the long side (width when wider than high)
// is min(side, (int)(zoom x side)), the other side follows the shape.
ZoomSize displayed_size(float zoom, int32_t w, int32_t h);

// One direction of the scroll view's placement: the space between the
// margins left over by the displayed image is split on both sides; when
// there is none, the scroll view fills the space between the margins.
struct Span {
    double offset = 0.0; // from the left, or from the top
    double length = 0.0;
    bool operator==(const Span&) const = default;
};
Span scroll_span(double content, double displayed, double marginBefore, double marginAfter);

} // namespace tv

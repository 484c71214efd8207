// The Step 2 window's placement and the zoom buttons' position as pure
// rules. Coordinates follow a bottom-left origin (y grows upwards), as
// list_layout.h's window rules do; the window converts at its edge.
#pragma once

#include "app/common/list_layout.h"

#include <vector>

namespace tv {

inline constexpr const char* kWindowTopLeftImageAdjustment = "WindowTopLeftImageAdjustment";
inline constexpr const char* kWindowSizeImageAdjustment = "WindowSizeImageAdjustment";
inline constexpr const char* kShowPresetThumbnails = "ShowPresetThumbnails";

struct WindowPlacement {
    Point topLeft;
    double width = 0;
    double height = 0;
    bool operator==(const WindowPlacement&) const = default;
};

// Where the Step 2 window opens: the stored corner [x, y] and size [w, h]
// when each holds exactly two numbers, else the defaults (the Step 1
// window's top-left corner, the window's own size); the corner is then
// brought onto the screens so the whole window shows where it can
// (clamp_window_top_left, single precision).
WindowPlacement step2_window_placement(const Point& defaultTopLeft, double defaultWidth, double defaultHeight,
                                       const std::vector<double>& storedTopLeft,
                                       const std::vector<double>& storedSize, const std::vector<Rect>& visibleFrames);

// The zoom-plus button's x after a resize: its position as laid out plus
// half the growth, growth = (window width - width as loaded) + (the column
// width when the thumbnail column is hidden): the button stays over the
// middle of the preview area as the area widens.
double zoom_plus_x(double loadedX, double loadedWindowWidth, double windowWidth, double columnWidth,
                   bool thumbnailsShown);

} // namespace tv

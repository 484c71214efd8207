// The Step 1 window's geometry rules as pure functions. Coordinates follow a
// bottom-left origin (y grows upwards, a rectangle's origin is its lower-left
// corner), as the rules are stated; the window classes convert once, at the
// widget edge, with flip_rect_y.
#pragma once

#include <cstdint>
#include <vector>

namespace tv {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double top() const { return y + height; }
    bool operator==(const Rect&) const = default;
};

// Thumbnail display box of the list.
constexpr int kThumbBoxWidth = 100;
constexpr int kThumbBoxHeight = 67;

// Row spacing: 20 points for 1 to 3 photos, 15 for 4, 7 for 5.
int list_row_spacing(int photoCount);

// Display size of a thumbnail of tw x th in a list of photoCount photos whose
// initial height is initialListHeight; a scaled side is at least one point.
Size thumbnail_display_size(int tw, int th, int photoCount, int initialListHeight);

struct ListLayout {
    int spacing = 0;
    Size display;        // `_curThumbW` x `_curThumbH`
    int rowHeight = 0;   // spacing + display height
    int contentHeight = 0;
    int scrollHeight = 0; // the scroll view's height
    int boxHeight = 0;    // the source-photos box's height
};

// `showSourceList` steps 3 and 4.
ListLayout source_list_layout(int tw, int th, int photoCount, int initialListHeight);

// The working (thumbnail) size set by the set's first thumbnail of tw x th
// pixels: a landscape at most 180 wide, an upright one 120 high (at most
// 120 when shown as it is stored; exactly 120 when it still has to be turned
// a quarter, mustTurn, which then also swaps its sides). Neither side is
// below one pixel.
Size first_thumbnail_size(int tw, int th, bool mustTurn);

// Restart button title for the number of listed photos.
const char* restart_button_title(int photoCount);

// Top-left corner of the Step 1 window: the saved [x, y] when the default
// holds at least two numbers, else 50 points in from the visible frame's left
// and 50 below its top.
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
Point step1_window_top_left(const Rect& visibleFrame, const std::vector<double>& savedTopLeft);

// A stored top-left corner brought onto the screens: the visible frame that
// holds the corner (the nearest one when none does) keeps a window of w x h
// whole where it can, left = max(x0, min(x0 + W - w, x)) and
// top = min(y0 + H, max(y0 + h, y)) in single precision. After a monitor is
// unplugged or a resolution changes, a window never opens off every screen.
// No frames: the corner unchanged.
Point clamp_window_top_left(const Point& topLeft, double w, double h, const std::vector<Rect>& visibleFrames);

// Where a new Step 1 window opens when it is asked for from another one, as
// desktops cascade new windows: `step` right of and below the top-left
// corner `from` of the window it came from, one step further while a window
// of the application's sits at that corner already (`taken`: a second New
// Window from the same window), so that the new window never hides another
// and the title bars stay in sight. A window of w x h that would leave the
// visible frame on the right or at the bottom starts again at the frame's
// top-left corner.
Point cascaded_window_top_left(const Point& from, double w, double h, double step, const Rect& visibleFrame,
                               const std::vector<Point>& taken);
// The same cascade from a window's own place: `start` when no window sits
// there, else the first corner of the cascade from it that is free (two
// sets' progress windows over their Step 2 windows, which a stored Step 2
// place puts at one spot).
Point free_window_top_left(const Point& start, double w, double h, double step, const Rect& visibleFrame,
                           const std::vector<Point>& taken);

// The help and video panels: top 30 points below the window's top, right
// edge 30 points right of the window's right edge. Returns the panel frame.
Rect help_panel_frame(const Rect& windowFrame, double panelWidth, double panelHeight);

// Bottom-left <-> top-left conversion within a space of the given height.
Rect flip_rect_y(const Rect& r, double spaceHeight);
Point flip_point_y(const Point& p, double spaceHeight);

} // namespace tv

#include "app/common/list_layout.h"

#include <algorithm>
#include <cmath>

namespace tv {

int list_row_spacing(int photoCount)
{
    if (photoCount >= 5)
        return 7;
    if (photoCount == 4)
        return 15;
    return 20;
}

Size thumbnail_display_size(int tw, int th, int photoCount, int initialListHeight)
{
    if (tw <= 0 || th <= 0)
        return {};
    if (tw <= kThumbBoxWidth && th <= kThumbBoxHeight)
        return {tw, th};
    // 64-bit products: thumbnail sizes come from decoded files.
    // A thumbnail one pixel thick is shown one pixel thick, not 0.
    const auto scaled = [](int v, int to, int from) { return std::max(1, static_cast<int>(int64_t{v} * to / from)); };
    if (tw < th) {
        if (th > kThumbBoxHeight)
            return {scaled(tw, kThumbBoxHeight, th), kThumbBoxHeight};
        return {tw, th};
    }
    const int hc = tw > kThumbBoxWidth ? scaled(th, kThumbBoxWidth, tw) : th;
    const int count = std::max(photoCount, 1);
    if (initialListHeight / count - list_row_spacing(photoCount) < hc)
        return {scaled(tw, kThumbBoxHeight, th), kThumbBoxHeight};
    return {std::min(tw, kThumbBoxWidth), hc};
}

ListLayout source_list_layout(int tw, int th, int photoCount, int initialListHeight)
{
    ListLayout l;
    l.spacing = list_row_spacing(photoCount);
    l.display = thumbnail_display_size(tw, th, photoCount, initialListHeight);
    l.rowHeight = l.spacing + l.display.height;
    l.contentHeight = photoCount >= 5 ? initialListHeight : l.rowHeight * photoCount;
    l.scrollHeight = (l.contentHeight + initialListHeight) / 2;
    l.boxHeight = l.scrollHeight - 2;
    return l;
}

const char* restart_button_title(int photoCount)
{
    return photoCount <= 1 ? "Reset & Load Other Photo" : "Reset & Load Other Photos";
}

Point step1_window_top_left(const Rect& visibleFrame, const std::vector<double>& savedTopLeft)
{
    if (savedTopLeft.size() >= 2)
        return {savedTopLeft[0], savedTopLeft[1]};
    return {visibleFrame.x + 50, visibleFrame.top() - 50};
}

Point clamp_window_top_left(const Point& topLeft, double w, double h, const std::vector<Rect>& visibleFrames)
{
    if (visibleFrames.empty())
        return topLeft;
    // Distance from the corner to a frame, 0 inside it.
    const auto distance = [&](const Rect& r) {
        const double dx = std::max({r.x - topLeft.x, 0.0, topLeft.x - (r.x + r.width)});
        const double dy = std::max({r.y - topLeft.y, 0.0, topLeft.y - r.top()});
        return dx * dx + dy * dy;
    };
    const Rect* best = &visibleFrames.front();
    for (const Rect& r : visibleFrames)
        if (distance(r) < distance(*best))
            best = &r;
    const float x0 = static_cast<float>(best->x), y0 = static_cast<float>(best->y);
    const float W = static_cast<float>(best->width), H = static_cast<float>(best->height);
    const float left = std::max(x0, std::min(x0 + W - static_cast<float>(w), static_cast<float>(topLeft.x)));
    const float top = std::min(y0 + H, std::max(y0 + static_cast<float>(h), static_cast<float>(topLeft.y)));
    return {left, top};
}

namespace {

// One step of a cascade from the corner p: right and down, or back to the
// visible frame's top-left corner where a window of w x h would leave it.
Point cascade_step_from(const Point& p, double w, double h, double step, const Rect& visibleFrame)
{
    const Point q{p.x + step, p.y - step};
    const bool inside = q.x >= visibleFrame.x && q.x + w <= visibleFrame.x + visibleFrame.width &&
                        q.y <= visibleFrame.top() && q.y - h >= visibleFrame.y;
    return inside ? q : Point{visibleFrame.x, visibleFrame.top()};
}

} // namespace

Point free_window_top_left(const Point& start, double w, double h, double step, const Rect& visibleFrame,
                           const std::vector<Point>& taken)
{
    // A corner within half a step of a window's is that window's place.
    const auto isTaken = [&](const Point& p) {
        return std::any_of(taken.begin(), taken.end(), [&](const Point& t) {
            return std::abs(t.x - p.x) < step / 2 && std::abs(t.y - p.y) < step / 2;
        });
    };
    Point corner = start;
    // Every window's corner can be passed at most once.
    for (size_t i = 0; i < taken.size() && isTaken(corner); ++i)
        corner = cascade_step_from(corner, w, h, step, visibleFrame);
    return corner;
}

Point cascaded_window_top_left(const Point& from, double w, double h, double step, const Rect& visibleFrame,
                               const std::vector<Point>& taken)
{
    return free_window_top_left(cascade_step_from(from, w, h, step, visibleFrame), w, h, step, visibleFrame, taken);
}

Rect help_panel_frame(const Rect& windowFrame, double panelWidth, double panelHeight)
{
    const double top = windowFrame.top() - 30;
    const double right = windowFrame.x + windowFrame.width + 30;
    return {right - panelWidth, top - panelHeight, panelWidth, panelHeight};
}

Rect flip_rect_y(const Rect& r, double spaceHeight)
{
    return {r.x, spaceHeight - r.y - r.height, r.width, r.height};
}

Point flip_point_y(const Point& p, double spaceHeight) { return {p.x, spaceHeight - p.y}; }

Size first_thumbnail_size(int tw, int th, bool mustTurn)
{
    int W = mustTurn ? th : tw;
    int H = mustTurn ? tw : th;
    if (W >= H) {
        if (W > 180) {
            H = static_cast<int>(int64_t{H} * 180 / W);
            W = 180;
        }
    } else if (mustTurn) {
        H = 120;
        W = static_cast<int>(int64_t{th} * 120 / tw);
    } else if (H > 120) {
        W = static_cast<int>(int64_t{W} * 120 / H);
        H = 120;
    }
    // A very elongated photo keeps a thumbnail one pixel thick (10 x 1000
    // would be 1.2 x 120, 10 x 30000 0.04 x 120).
    if (tw > 0 && th > 0)
        return {std::max(W, 1), std::max(H, 1)};
    return {W, H};
}

} // namespace tv

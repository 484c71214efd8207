/*
 * Settles where the window opens from stored or default values, and moves a zoom button with the
 * window's width; both functions depend on their arguments alone.
 */
#include "screens/step2/core/adjustment_window_rules.h"

namespace tv {

WindowPlacement step2_window_placement(const Point& defaultTopLeft, double defaultWidth, double defaultHeight,
                                       const std::vector<double>& storedTopLeft,
                                       const std::vector<double>& storedSize, const std::vector<Rect>& visibleFrames)
{
    WindowPlacement p{defaultTopLeft, defaultWidth, defaultHeight};
    if (storedTopLeft.size() == 2)
        p.topLeft = {storedTopLeft[0], storedTopLeft[1]};
    // A stored size with a zero or negative side is dropped whole. The size must be settled before
    // the clamp, which uses it.
    if (storedSize.size() == 2 && storedSize[0] > 0 && storedSize[1] > 0) {
        p.width = storedSize[0];
        p.height = storedSize[1];
    }
    p.topLeft = clamp_window_top_left(p.topLeft, p.width, p.height, visibleFrames);
    return p;
}

double zoom_plus_x(double loadedX, double loadedWindowWidth, double windowWidth, double columnWidth,
                   bool thumbnailsShown)
{
    // Loaded at 1000 and now 1100 wide with a 150 column hidden, growth is 250 and the button
    // moves 125.
    const double growth = (windowWidth - loadedWindowWidth) + (thumbnailsShown ? 0.0 : columnWidth);
    return loadedX + growth / 2;
}

} // namespace tv

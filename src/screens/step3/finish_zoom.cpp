#include "screens/step3/finish_zoom.h"

#include <algorithm>

namespace tv {

FitZoom fit_zoom(double scrollW, double scrollH, double viewW, double viewH, int32_t w, int32_t h)
{
    FitZoom f;
    f.scrollWidth = scrollW;
    f.scrollHeight = scrollH;
    if (w <= 0 || h <= 0 || scrollW <= 0.0 || scrollH <= 0.0)
        return f;
    const double a = scrollW / scrollH;
    const double r = static_cast<double>(w) / static_cast<double>(h);
    if (r > a) {
        f.zoom = static_cast<float>(viewW / w);
        f.scrollHeight = scrollW / r;
    } else {
        f.zoom = static_cast<float>(viewH / h);
        f.scrollWidth = r * scrollH;
    }
    // An image smaller than the view is shown at 100 %, never enlarged: the
    // zoom must say so, or a crop drawn on it would be divided by a scale
    // the view does not have.
    f.zoom = std::min(f.zoom, 1.0f);
    return f;
}

int32_t clamp_typed_zoom(int32_t typed, double minimum, double maximum)
{
    if (typed < minimum)
        return static_cast<int32_t>(minimum);
    if (typed > maximum)
        return static_cast<int32_t>(maximum);
    return typed;
}

ZoomSize displayed_size(float zoom, int32_t w, int32_t h)
{
    ZoomSize s;
    if (w <= 0 || h <= 0)
        return s;
    if (w > h) {
        s.width = std::min(w, static_cast<int32_t>(zoom * static_cast<float>(w)));
        s.height = static_cast<int32_t>(static_cast<int64_t>(h) * s.width / w);
    } else {
        s.height = std::min(h, static_cast<int32_t>(zoom * static_cast<float>(h)));
        s.width = static_cast<int32_t>(static_cast<int64_t>(w) * s.height / h);
    }
    return s;
}

Span scroll_span(double content, double displayed, double marginBefore, double marginAfter)
{
    const double free = content - (displayed + marginBefore + marginAfter);
    if (free >= 0.0)
        return {marginBefore + free / 2.0, displayed};
    return {marginBefore, content - marginBefore - marginAfter};
}

} // namespace tv

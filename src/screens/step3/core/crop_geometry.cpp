/*
 * Finds which part of a crop rectangle lies under the mouse, turns drags into new rectangles, and
 * converts the result to image pixels. In the view y grows upwards, so "top" is the larger y; the
 * conversion flips it to count from the image's top. A drag runs press, move, release, and the
 * area type held by the tracker decides whether a move draws, resizes or shifts the rectangle. A
 * ratio of 0 means free proportions.
 */
#include "screens/step3/core/crop_geometry.h"

#include <algorithm>
#include <cmath>

namespace tv {

CropCursor cropCursorForArea(int32_t areaType)
{
    switch (areaType) {
    // The ring value is what cropAreaTypeAt returns when the mouse is in the border but in no
    // side's band.
    case kCropAreaRing:
    case kCropAreaRight:
    case kCropAreaLeft:
        return CropCursor::SizeHor;
    case kCropAreaTopLeft:
    case kCropAreaTopRight:
    case kCropAreaBottomRight:
    case kCropAreaBottomLeft:
        return CropCursor::Cross;
    case kCropAreaTop:
    case kCropAreaBottom:
        return CropCursor::SizeVer;
    case kCropAreaInside:
        return CropCursor::OpenHand;
    default:
        return CropCursor::Arrow;
    }
}

namespace {

// A point lies in a rectangle from its lower edges up to, not including,
// its upper edges; an empty rectangle holds nothing.
bool contains(const CropRect& r, CropPoint p)
{
    return r.width > 0.0 && r.height > 0.0 && p.x >= r.x && p.x < r.x + r.width && p.y >= r.y &&
           p.y < r.y + r.height;
}

} // namespace

int32_t cropAreaTypeAt(const CropRect& rect, CropPoint mouse, double viewWidth, double viewHeight)
{
    // For x = 100 and width 200 the inner rectangle spans 105 to 297 and the outer one 96 to 304.
    // The border between them is the grab zone.
    const CropRect inner{rect.x + 5.0, rect.y + 5.0, rect.width - 8.0, rect.height - 8.0};
    if (contains(inner, mouse))
        return kCropAreaInside;
    CropRect outer{std::max(rect.x - 4.0, 0.0), std::max(rect.y - 4.0, 0.0), rect.width + 8.0, rect.height + 8.0};
    // At the view's edges the ring stops at the rectangle.
    if (outer.x + outer.width >= viewWidth) {
        // Both sides of the axis fall back to the rectangle's own edges. In a view 300 wide, 304
        // is too far, so the outer span becomes 100 to 300.
        outer.x = rect.x;
        outer.width = rect.width;
    }
    if (outer.y + outer.height >= viewHeight) {
        outer.y = rect.y;
        outer.height = rect.height;
    }
    if (!contains(outer, mouse))
        return kCropAreaOutside;
    const double mx = mouse.x, my = mouse.y;
    const bool left = outer.x < mx && mx <= inner.x;
    const bool right = inner.x + inner.width < mx && mx <= outer.x + outer.width;
    const bool top = inner.y + inner.height < my && my <= outer.y + outer.height;
    const bool bottom = outer.y < my && my <= inner.y;
    // Corners are tested before sides, because in a corner both of its side bands are true and a
    // side would win.
    if (left && top)
        return kCropAreaTopLeft;
    if (left && bottom)
        return kCropAreaBottomLeft;
    if (right && top)
        return kCropAreaTopRight;
    if (right && bottom)
        return kCropAreaBottomRight;
    if (left)
        return kCropAreaLeft;
    if (right)
        return kCropAreaRight;
    if (top)
        return kCropAreaTop;
    if (bottom)
        return kCropAreaBottom;
    // Reached on exact boundaries: with an outer x of 96, a mouse at x = 96 and mid-height is in
    // the border, but fails outer.x < mx.
    return kCropAreaRing;
}

float cropRatioFor(bool fixedRatio, int32_t wInit, int32_t hInit)
{
    if (!fixedRatio || wInit <= 0 || hInit <= 0)
        return 0.0f;
    return static_cast<float>(wInit) / static_cast<float>(hInit);
}

// Reshapes the rectangle only when going from free proportions to a ratio. Replacing one ratio by
// another just stores it; nullopt says that the rectangle did not change.
std::optional<CropRect> CropTracker::setCropRatio(float ratio)
{
    const float previous = cropRatio_;
    cropRatio_ = ratio;
    if (!rect_ || !(ratio > 0.0f) || previous != 0.0f)
        return std::nullopt;
    CropRect r = *rect_;
    // The width is kept and the height follows. In a view 400 high with ratio 1, y = 300 and width
    // 200 give a top of 500, so y becomes 399 - 200 = 199. A width of 600 would need y = -201, so
    // the rectangle becomes 399 by 399 at y = 0.
    r.height = r.width / ratio;
    if (r.y + r.height > viewHeight_) {
        r.y = viewHeight_ - 1.0 - r.height;
        if (r.y < 0.0)
            r = {r.x, 0.0, ratio * (viewHeight_ - 1.0), viewHeight_ - 1.0};
    }
    rect_ = r;
    return rect_;
}

// Drawing starts only with the first move, so a click without a drag keeps the rectangle and
// release answers nullopt.
void CropTracker::press()
{
    pressed_ = true;
    drawing_ = false;
}

std::optional<CropRect> CropTracker::move(CropPoint point)
{
    if (!pressed_)
        return rect_;
    if (!drawing_) {
        // The first drag event anchors the drag; outside the rectangle a new
        // one will be drawn.
        origPt_ = point;
        previousPt_ = point;
        if (areaType_ == kCropAreaOutside)
            rect_.reset();
        drawing_ = true;
    }
    rect_ = nextRect(point);
    previousPt_ = point;
    return rect_;
}

std::optional<CropRect> CropTracker::release()
{
    pressed_ = false;
    if (!drawing_)
        return std::nullopt;
    drawing_ = false;
    if (rect_ && rect_->width > 0.0 && rect_->height > 0.0)
        return rect_;
    return std::nullopt;
}

CropRect CropTracker::nextRect(CropPoint current)
{
    const double r = cropRatio_;
    // The rectangle before this step; the edge checks at the end fall back to it.
    const CropRect last = rect_.value_or(CropRect{origPt_.x, origPt_.y, 0.0, 0.0});
    CropRect nr;
    if (areaType_ == kCropAreaOutside || !rect_) {
        // A new rectangle from the anchor to the mouse; with a ratio the
        // side that is short for it is lengthened.
        double cx = current.x, cy = current.y;
        const double dx = cx - origPt_.x, dy = cy - origPt_.y;
        if (r > 0.0) {
            // A level drag has no quotient, so 1 + r stands in: it exceeds r and makes the height
            // follow the width. With r = 1.5, a drag of (30, -10) gives 3 and becomes 30 by 20; a
            // drag of (30, 40) gives 0.75 and becomes 60 by 40. copysign keeps the direction of
            // the drag.
            const double q = std::fabs(dy) == 0.0 ? 1.0 + r : std::fabs(dx) / std::fabs(dy);
            if (r > q)
                cx = origPt_.x + std::copysign(std::fabs(dy) * r, dx);
            else if (r < q)
                cy = origPt_.y + std::copysign(std::fabs(dx) / r, dy);
        }
        nr = {std::min(origPt_.x, cx), std::min(origPt_.y, cy), std::fabs(cx - origPt_.x), std::fabs(cy - origPt_.y)};
    } else {
        // Measured from the previous point, not the anchor, because rect_ already holds the
        // earlier steps.
        const double dx = current.x - previousPt_.x, dy = current.y - previousPt_.y;
        // With a ratio an edge pulls its corner, so both sides can follow.
        if (r > 0.0 && areaType_ >= kCropAreaTop && areaType_ <= kCropAreaLeft)
            areaType_ -= 4;
        nr = last;
        // The edges opposite the handle must stay put: left handles change x and width together,
        // bottom handles y and height, while right and top handles change only the size.
        switch (areaType_) {
        case kCropAreaTopLeft: nr.x += dx; nr.width -= dx; nr.height += dy; break;
        case kCropAreaTopRight: nr.width += dx; nr.height += dy; break;
        case kCropAreaBottomRight: nr.width += dx; nr.y += dy; nr.height -= dy; break;
        case kCropAreaBottomLeft: nr.x += dx; nr.width -= dx; nr.y += dy; nr.height -= dy; break;
        case kCropAreaTop: nr.height += dy; break;
        case kCropAreaRight: nr.width += dx; break;
        case kCropAreaBottom: nr.y += dy; nr.height -= dy; break;
        case kCropAreaLeft: nr.x += dx; nr.width -= dx; break;
        case kCropAreaInside: nr.x += dx; nr.y += dy; break;
        default: break;
        }
        if (r > 0.0) {
            const double current_ratio = nr.height > 0.0 ? nr.width / nr.height : 1.0 + r;
            if (current_ratio != r) {
                const bool shrank = nr.width < last.width;
                // Decides which side follows. With r = 2 and 200 by 100, widening to 220 gives 2.2
                // without shrinking, so the height becomes 110. Raising the height to 120 instead
                // gives about 1.67, so the width becomes 240.
                if ((current_ratio > r && !shrank) || (current_ratio < r && shrank)) {
                    const double h = nr.width / r;
                    if (areaType_ == kCropAreaBottomRight || areaType_ == kCropAreaBottomLeft)
                        nr.y += nr.height - h; // the top edge stays
                    nr.height = h;
                } else {
                    const double w = nr.height * r;
                    if (areaType_ == kCropAreaTopLeft || areaType_ == kCropAreaBottomLeft)
                        nr.x += nr.width - w; // the right edge stays
                    nr.width = w;
                }
            }
        }
    }
    // The view's edges: below 0 the origin stops at 0; a step that would
    // reach the right or top edge is not taken on that axis.
    nr.x = std::max(nr.x, 0.0);
    nr.y = std::max(nr.y, 0.0);
    bool limited = false;
    // Origin and size are restored together, so this axis returns to its last state while the
    // other may still move. A shifted rectangle thus slides along the edge.
    if (nr.x + nr.width >= viewWidth_) {
        nr.x = last.x;
        nr.width = last.width;
        limited = true;
    }
    if (nr.y + nr.height >= viewHeight_) {
        nr.y = last.y;
        nr.height = last.height;
        limited = true;
    }
    // Restoring one axis can break the ratio. The side that is too long is cut, never the other
    // lengthened, so the view's edge is not crossed again: with r = 2, 220 by 100 becomes 200 by
    // 100.
    if (r > 0.0 && limited && nr.height > 0.0 && nr.width / nr.height != r) {
        if (nr.width / nr.height > r)
            nr.width = r * nr.height;
        else
            nr.height = nr.width / r;
    }
    return nr;
}

CropRectPixels cropRectInImage(const CropRect& rect, double viewHeight, float zoom, int32_t imageWidth,
                               int32_t imageHeight)
{
    // Written as "not greater than zero" so that NaN is turned away too; the divisions below need
    // positive values.
    if (!(zoom > 0.0f) || !(rect.width > 0.0) || !(rect.height > 0.0))
        return {};
    const float pw = static_cast<float>(rect.width), ph = static_cast<float>(rect.height);
    const float x = std::max(0.0f, static_cast<float>(rect.x) / zoom);
    // Flips the axis: with a view height of 400, y = 100, height 200 and zoom 2, the image's y is
    // (400 - 300) / 2 = 50.
    const float y = std::max(0.0f, (static_cast<float>(viewHeight) - static_cast<float>(rect.y + rect.height)) / zoom);
    float w, h;
    if (pw > ph) {
        w = pw / zoom;
        h = ph * w / pw;
    } else {
        h = ph / zoom;
        w = pw * h / ph;
    }
    // Keeps the far edge one pixel short of the image's size: x = 900 and w = 100 in an image 1000
    // wide give w = 99.
    if (x + w >= static_cast<float>(imageWidth))
        w = static_cast<float>(imageWidth) - 1.0f - x;
    if (y + h >= static_cast<float>(imageHeight))
        h = static_cast<float>(imageHeight) - 1.0f - y;
    // Adding 0.5 before the cast rounds non-negative values to the nearest pixel, so 12.6 becomes
    // 13.
    return {static_cast<int32_t>(x + 0.5f), static_cast<int32_t>(y + 0.5f), static_cast<int32_t>(w + 0.5f),
            static_cast<int32_t>(h + 0.5f)};
}

} // namespace tv

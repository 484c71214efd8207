// The geometry of the Step 3 crop tool, as plain records and functions: the
// area code under the mouse, the rectangle a drag draws, moves or resizes
// (free or held to the uncropped image's ratio, stopped at the view's edges)
// and the conversion of a view rectangle into image pixels. The preview
// view (NYXImageView) keeps a CropTracker and feeds it its press, move and
// release events; the controller asks cropAreaTypeAt while the mouse moves.
//
// Coordinates: view points with the origin at the BOTTOM LEFT of the view
// (y grows upward); the widget flips y once, at its edge. Image pixels count
// from the top left. A rectangle's "top" edge is y + height.
#pragma once

#include "app/common/list_layout.h"
#include "screens/step3/core/finishing_pass.h"

#include <cstdint>
#include <optional>

namespace tv {

// The application's bottom-left geometry records (list_layout.h).
using CropPoint = Point;
using CropRect = Rect;

// Crop area codes: where the mouse is relative to the current rectangle.
enum CropAreaType : int32_t {
    kCropAreaOutside = 0,      // a drag draws a new rectangle
    kCropAreaRing = 10,        // in the grab ring, no band: no effect
    kCropAreaTopLeft = 11,
    kCropAreaTopRight = 12,
    kCropAreaBottomRight = 13,
    kCropAreaBottomLeft = 14,
    kCropAreaTop = 15,
    kCropAreaRight = 16,
    kCropAreaBottom = 17,
    kCropAreaLeft = 18,
    kCropAreaInside = 20,      // a drag moves the rectangle
};

// The cursor shown over each area.
enum class CropCursor { Arrow, SizeHor, Cross, SizeVer, OpenHand };
CropCursor cropCursorForArea(int32_t areaType);

// The area code of `mouse` for `rect` in a view of viewWidth x viewHeight
// (the hit rule of the mouse-moved handler: a grab ring from 4 points
// outside the rectangle to 5 inside, corners where two bands meet).
int32_t cropAreaTypeAt(const CropRect& rect, CropPoint mouse, double viewWidth, double viewHeight);

// The fixed ratio for the check box: wInit / hInit (floats) when on, 0 off.
float cropRatioFor(bool fixedRatio, int32_t wInit, int32_t hInit);

// The crop tool's drag state: press / move / release, no nested loop. Every
// move recomputes the rectangle (nothing is skipped), and release hands back
// the rectangle to report ("CropRectangleDrawn").
class CropTracker {
public:
    void setViewSize(double width, double height) { viewWidth_ = width; viewHeight_ = height; }
    // The area code the controller found under the mouse (from cropAreaTypeAt).
    void setAreaType(int32_t code) { areaType_ = code; }
    int32_t areaType() const { return areaType_; }
    float cropRatio() const { return cropRatio_; }

    // A new fixed ratio (0 free). When a rectangle exists and the ratio goes
    // from 0 to r > 0 the rectangle is refitted to it (height = width / r,
    // kept inside the view's height) and returned to be reported; otherwise
    // nullopt.
    std::optional<CropRect> setCropRatio(float ratio);

    // Button down: the drag starts with the first move.
    void press();
    // The mouse at `point` with the button down. Returns the rectangle now
    // drawn (nullopt when none).
    std::optional<CropRect> move(CropPoint point);
    // Button up: the rectangle to report when a drag drew one of positive
    // size; nullopt otherwise.
    std::optional<CropRect> release();

    // The current rectangle (the view's path), if any.
    const std::optional<CropRect>& rect() const { return rect_; }
    void setRect(std::optional<CropRect> r) { rect_ = r; }
    // True while a drag draws (the view strokes the rectangle and veils the rest).
    bool drawing() const { return drawing_; }

private:
    CropRect nextRect(CropPoint current);

    double viewWidth_ = 0.0;
    double viewHeight_ = 0.0;
    int32_t areaType_ = kCropAreaOutside;
    float cropRatio_ = 0.0f;
    bool pressed_ = false;
    bool drawing_ = false;
    CropPoint origPt_;
    CropPoint previousPt_;
    std::optional<CropRect> rect_;
};

// A view rectangle (bottom-left origin, view height viewHeight) at `zoom`
// into image pixels of an imageWidth x imageHeight image (top-left origin):
// the side that is longer in the view sets the scale, the other follows the
// rectangle's own ratio; a rectangle reaching the last column or row ends
// one pixel before it (width - 1 - x); each value rounded (+ 0.5, truncated).
CropRectPixels cropRectInImage(const CropRect& rect, double viewHeight, float zoom, int32_t imageWidth,
                               int32_t imageHeight);

} // namespace tv

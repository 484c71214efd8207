// The Step 3 preview view: the finished image, scaled to the view, and in
// crop mode the crop rectangle the user drags, moves and resizes.
//
// The crop geometry is the core's CropTracker, in view points with the
// origin at the bottom left (y up); the view flips y only where it meets Qt
// (mouse positions, painting). A press in crop mode starts a drag; every
// move redraws the rectangle; the release tells the window through
// cropRectangleDrawn ("CropRectangleDrawn"). Without a rectangle drawn the
// release reports nothing.
#pragma once

#include "screens/step3/core/step3_core.h"

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace tv {

class NYXImageView : public QWidget {
    Q_OBJECT
public:
    explicit NYXImageView(QWidget* parent = nullptr);

    // The picture, drawn scaled to the whole view.
    void setImage(QImage image);
    const QImage& image() const { return image_; }

    // 1 = crop mode (mouse and cursors active), 0 = off.
    void setToolType(int32_t type);
    int32_t toolType() const { return _toolType; }
    // The crop area code under the mouse (set by the window): chooses what a
    // drag does and the cursor.
    void setAreaType(int32_t type);
    int32_t areaType() const { return tracker_.areaType(); }
    // Fixed width / height ratio, 0 = free. Turning a ratio on refits a
    // rectangle already drawn and reports it.
    void setCropRatio(float ratio);
    float cropRatio() const { return tracker_.cropRatio(); }

    // The rectangle (view points, origin bottom left), if one is drawn.
    const std::optional<CropRect>& selectedCropRect() const { return tracker_.rect(); }
    // Forgets the rectangle (Cancel, Apply).
    void dropCropRect();

signals:
    // "CropRectangleDrawn": the rectangle at the end of a drag.
    void cropRectangleDrawn(tv::CropRect cropRectPath);
    // The mouse moved in crop mode without a drag, at a point with the
    // origin at the bottom left: the window finds the area code.
    void mouseMovedTo(tv::CropPoint point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    CropPoint bottomLeft(const QPointF& qtPoint) const;
    void showCursorForArea();

    QImage image_;
    int32_t _toolType = 0;
    CropTracker tracker_;
    bool dragging_ = false;
};

} // namespace tv

Q_DECLARE_METATYPE(tv::CropRect)
Q_DECLARE_METATYPE(tv::CropPoint)

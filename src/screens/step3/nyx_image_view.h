// The Step 3 preview view: the finished image, scaled to the view, and in
// crop mode the crop rectangle the user drags, moves and resizes.
//
// The crop geometry is the core's CropTracker, in view points with the
// origin at the bottom left (y up); the view flips y only where it meets Qt
// (mouse positions, painting). A press in crop mode starts a drag; every
// move redraws the rectangle; the release tells the window through
// cropRectangleDrawn ("CropRectangleDrawn"). Without a rectangle drawn the
// release reports nothing. The view is the image at the zoom: when the zoom
// changes (the window refits it as it is resized) the rectangle is scaled
// with the view and reported again.
//
// Until the window's first image is ready (the full-size image reduced to
// the zoom, seconds for 24 MP on a busy machine) the view shows that it is
// being prepared: a turning mark and a line of text over the area, moved by
// a timer of the event loop, so it also shows that nothing is frozen.
#pragma once

#include "screens/step3/core/step3_core.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>

class QPainter;

namespace tv {

class NYXImageView : public QWidget {
    Q_OBJECT
public:
    explicit NYXImageView(QWidget* parent = nullptr);

    // The picture, drawn scaled to the whole view.
    void setImage(QImage image);
    const QImage& image() const { return image_; }

    // The busy mark over the area, on or off.
    void setPreparing(bool on);
    bool preparing() const { return busy_.isActive(); }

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

    void paintBusyMark(QPainter& p);

    QImage image_;
    QTimer busy_;    // turns the busy mark
    int busyStep_ = 0;
    int32_t _toolType = 0;
    CropTracker tracker_;
    bool dragging_ = false;
};

} // namespace tv

Q_DECLARE_METATYPE(tv::CropRect)
Q_DECLARE_METATYPE(tv::CropPoint)

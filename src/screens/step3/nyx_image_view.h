// The Step 3 preview view: the finished image, scaled to the view, and in
// crop mode the crop rectangle the user drags, moves and resizes.
//
// Crop geometry is kept as the rest of the crop code keeps it: in view
// points with the origin at the bottom left (y up); the view flips y only
// where it meets Qt (mouse positions, painting). A press in crop mode starts
// a drag; every move redraws the rectangle (the rules of the crop geometry:
// a new rectangle, or an edge, corner or the whole moved by the area code
// under the mouse, kept to a fixed ratio and inside the view); the release
// tells the window through cropRectangleDrawn. Without a rectangle drawn the
// release reports nothing.
#pragma once

#include <QImage>
#include <QRectF>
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
    int32_t areaType() const { return _areaType; }
    // Fixed width / height ratio, 0 = free. Turning a ratio on refits a
    // rectangle already drawn and reports it.
    void setCropRatio(float ratio);
    float cropRatio() const { return _cropRatio; }
    void setNeedRedrawCropRectangle(bool on) { _needRedrawCropRectangle = on; }
    bool needRedrawCropRectangle() const { return _needRedrawCropRectangle; }

    // The rectangle (view points, origin bottom left), if one is drawn.
    std::optional<QRectF> selectedCropRect() const { return _curRect; }
    // Forgets the rectangle (Cancel, Apply).
    void dropCropRect();

    // The view's height in points, for flipping y.
    double viewHeight() const { return height(); }

signals:
    // "CropRectangleDrawn": the rectangle at the end of a drag.
    void cropRectangleDrawn(QRectF cropRectPath);
    // The mouse moved in crop mode (no button), at a point with the origin
    // at the bottom left: the window finds the area code.
    void mouseMovedTo(QPointF point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointF bottomLeft(const QPointF& qtPoint) const;
    // The rectangle the current drag gives; updates the area code where the
    // fixed ratio turns an edge into a corner.
    void computeDraggedRect();

    QImage image_;
    int32_t _toolType = 0;
    QPointF _origPt, _currentPt, _previousPt;
    bool _needRedrawCropRectangle = false;
    int32_t _areaType = 0;
    float _cropRatio = 0.0f;
    std::optional<QRectF> _curRect;
    uint32_t _cntMouseDown = 0;
    bool dragging_ = false;
};

} // namespace tv

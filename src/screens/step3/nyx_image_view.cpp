#include "screens/step3/nyx_image_view.h"

#include <QMouseEvent>
#include <QPainter>

namespace tv {

namespace {

Qt::CursorShape cursor_for_area(int32_t area)
{
    switch (area) {
    case 10: case 16: case 18: return Qt::SizeHorCursor;
    case 11: case 12: case 13: case 14: return Qt::CrossCursor;
    case 15: case 17: return Qt::SizeVerCursor;
    case 20: return Qt::OpenHandCursor;
    default: return Qt::ArrowCursor;
    }
}

} // namespace

NYXImageView::NYXImageView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void NYXImageView::setImage(QImage image)
{
    image_ = std::move(image);
    update();
}

void NYXImageView::setToolType(int32_t type)
{
    _toolType = type;
    setMouseTracking(type == 1);
    if (type == 1)
        setCursor(cursor_for_area(_areaType));
    else
        unsetCursor();
}

void NYXImageView::setAreaType(int32_t type)
{
    _areaType = type;
    if (_toolType == 1)
        setCursor(cursor_for_area(type));
}

void NYXImageView::dropCropRect()
{
    _curRect.reset();
    dragging_ = false;
    _needRedrawCropRectangle = false;
    update();
}

QPointF NYXImageView::bottomLeft(const QPointF& p) const { return {p.x(), height() - p.y()}; }

void NYXImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (!image_.isNull())
        p.drawImage(QRectF(rect()), image_);
    if (_toolType != 1 || !_curRect)
        return;
    const QRectF r = *_curRect;
    const double H = height(), W = width();
    const QRectF q(r.x(), H - r.y() - r.height(), r.width(), r.height()); // Qt's y down
    const QColor veil(255, 255, 255, 77);                                 // white at alpha 0.3
    p.fillRect(QRectF(0, 0, W, q.top()), veil);
    p.fillRect(QRectF(0, q.bottom(), W, H - q.bottom()), veil);
    p.fillRect(QRectF(0, q.top(), q.left(), q.height()), veil);
    p.fillRect(QRectF(q.right(), q.top(), W - q.right(), q.height()), veil);
    QPen pen(Qt::white, 2.0);
    pen.setCapStyle(Qt::SquareCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(q);
}

void NYXImageView::mousePressEvent(QMouseEvent* event)
{
    if (_toolType != 1 || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The drag begins with the first move; a click alone changes nothing.
    dragging_ = true;
    _cntMouseDown = 0;
    event->accept();
}

void NYXImageView::mouseMoveEvent(QMouseEvent* event)
{
    if (_toolType != 1) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF pt = bottomLeft(event->position());
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
        emit mouseMovedTo(pt);
        return;
    }
    _currentPt = pt;
    if (_cntMouseDown == 0) {
        _origPt = pt;
        if (_areaType == 0)
            _curRect.reset();
        _needRedrawCropRectangle = true;
    } else {
        // Every move redraws: the rectangle at release is where the mouse
        // left it.
        computeDraggedRect();
        update();
    }
    _previousPt = _currentPt;
    ++_cntMouseDown;
}

void NYXImageView::mouseReleaseEvent(QMouseEvent* event)
{
    if (_toolType != 1 || event->button() != Qt::LeftButton || !dragging_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    const QPointF pt = bottomLeft(event->position());
    if (_needRedrawCropRectangle && _cntMouseDown > 0 && pt != _previousPt) {
        _currentPt = pt;
        computeDraggedRect();
        _previousPt = pt;
    }
    update();
    if (_needRedrawCropRectangle) {
        _needRedrawCropRectangle = false;
        if (_curRect)
            emit cropRectangleDrawn(*_curRect);
    }
    event->accept();
}

} // namespace tv

#include "screens/step3/finish_core_adapter.h"

namespace tv {

void NYXImageView::computeDraggedRect()
{
    DragState s;
    s.rect = _curRect;
    s.anchor = _origPt;
    s.current = _currentPt;
    s.previous = _previousPt;
    s.areaType = _areaType;
    s.ratio = _cropRatio;
    s.viewW = width();
    s.viewH = height();
    _curRect = dragged_crop_rect(s);
    if (s.areaType != _areaType)
        setAreaType(s.areaType);
}

void NYXImageView::setCropRatio(float ratio)
{
    const float previous = _cropRatio;
    _cropRatio = ratio;
    if (_curRect && ratio > 0.0f && previous == 0.0f) {
        _curRect = refit_crop_rect(*_curRect, ratio, height());
        update();
        emit cropRectangleDrawn(*_curRect);
    }
}

} // namespace tv

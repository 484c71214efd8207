#include "screens/step3/nyx_image_view.h"

#include <QMouseEvent>
#include <QPainter>

namespace tv {

namespace {

Qt::CursorShape qt_cursor(CropCursor c)
{
    switch (c) {
    case CropCursor::SizeHor: return Qt::SizeHorCursor;
    case CropCursor::Cross: return Qt::CrossCursor;
    case CropCursor::SizeVer: return Qt::SizeVerCursor;
    case CropCursor::OpenHand: return Qt::OpenHandCursor;
    case CropCursor::Arrow: break;
    }
    return Qt::ArrowCursor;
}

} // namespace

NYXImageView::NYXImageView(QWidget* parent) : QWidget(parent) {}

void NYXImageView::setImage(QImage image)
{
    image_ = std::move(image);
    update();
}

void NYXImageView::setToolType(int32_t type)
{
    _toolType = type;
    setMouseTracking(type == 1);
    showCursorForArea();
}

void NYXImageView::setAreaType(int32_t type)
{
    tracker_.setAreaType(type);
    showCursorForArea();
}

void NYXImageView::showCursorForArea()
{
    if (_toolType == 1)
        setCursor(qt_cursor(cropCursorForArea(tracker_.areaType())));
    else
        unsetCursor();
}

void NYXImageView::setCropRatio(float ratio)
{
    tracker_.setViewSize(width(), height());
    if (const auto refitted = tracker_.setCropRatio(ratio)) {
        update();
        emit cropRectangleDrawn(*refitted);
    }
}

void NYXImageView::dropCropRect()
{
    tracker_.setRect(std::nullopt);
    dragging_ = false;
    update();
}

CropPoint NYXImageView::bottomLeft(const QPointF& p) const { return {p.x(), height() - p.y()}; }

void NYXImageView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    tracker_.setViewSize(width(), height());
}

void NYXImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (!image_.isNull())
        p.drawImage(QRectF(rect()), image_);
    const auto& r = tracker_.rect();
    if (_toolType != 1 || !r)
        return;
    const double H = height(), W = width();
    const QRectF q(r->x, H - r->y - r->height, r->width, r->height); // Qt's y down
    const QColor veil(255, 255, 255, 77);                             // white at alpha 0.3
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
    tracker_.setViewSize(width(), height());
    tracker_.press();
    dragging_ = true;
    event->accept();
}

void NYXImageView::mouseMoveEvent(QMouseEvent* event)
{
    if (_toolType != 1) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const CropPoint pt = bottomLeft(event->position());
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
        emit mouseMovedTo(pt);
        return;
    }
    // Every move redraws: the rectangle at release is where the mouse left it.
    const int32_t area = tracker_.areaType();
    tracker_.move(pt);
    if (tracker_.areaType() != area)
        showCursorForArea(); // a fixed ratio turned an edge into a corner
    update();
}

void NYXImageView::mouseReleaseEvent(QMouseEvent* event)
{
    if (_toolType != 1 || event->button() != Qt::LeftButton || !dragging_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    const auto drawn = tracker_.release();
    update();
    if (drawn)
        emit cropRectangleDrawn(*drawn);
    event->accept();
}

} // namespace tv

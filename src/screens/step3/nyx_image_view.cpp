#include "screens/step3/nyx_image_view.h"

#include "screens/step3/finish_widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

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

NYXImageView::NYXImageView(QWidget* parent) : QWidget(parent)
{
    // Twelve steps a turn, a turn a second: smooth enough for a mark that
    // shows for seconds, and a repaint of its small square only.
    busy_.setInterval(1000 / 12);
    connect(&busy_, &QTimer::timeout, this, [this] {
        busyStep_ = (busyStep_ + 1) % 12;
        const int side = std::min({width(), height(), 48});
        update(QRect(width() / 2 - side, height() / 2 - side, 2 * side, 2 * side));
    });
}

void NYXImageView::setPreparing(bool on)
{
    if (on == busy_.isActive())
        return;
    if (on)
        busy_.start();
    else
        busy_.stop();
    update();
}

void NYXImageView::paintBusyMark(QPainter& p)
{
    // Twelve strokes around the centre, the newest brightest, on the area's
    // dark grey; the text below says what is under way.
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double outer = std::min({width() / 4.0, height() / 4.0, 24.0}), inner = outer * 0.5;
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 12; ++i) {
        const int age = (busyStep_ - i + 12) % 12;
        QPen pen(QColor(210, 210, 210, 255 - age * 18), std::max(2.0, outer / 6.0));
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        const double a = i * M_PI / 6.0;
        p.drawLine(centre + QPointF(inner * std::sin(a), -inner * std::cos(a)),
                   centre + QPointF(outer * std::sin(a), -outer * std::cos(a)));
    }
    p.setPen(QColor(210, 210, 210));
    const QRectF below(0, centre.y() + outer + 8, width(), p.fontMetrics().height() + 4);
    p.drawText(below, Qt::AlignHCenter | Qt::AlignTop, loc("Preparing the image..."));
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
    // The view is the image at the zoom: a rectangle drawn on it covers the
    // same part of the image at the new zoom (the window refits the zoom as
    // it is resized in crop mode), and the window gets it as drawn anew.
    const QSize old = event->oldSize();
    const auto& r = tracker_.rect();
    if (!r || dragging_ || old.width() <= 0 || old.height() <= 0 || old == size())
        return;
    const double sx = static_cast<double>(width()) / old.width();
    const double sy = static_cast<double>(height()) / old.height();
    const CropRect scaled{r->x * sx, r->y * sy, r->width * sx, r->height * sy};
    tracker_.setRect(scaled);
    update();
    emit cropRectangleDrawn(scaled);
}

void NYXImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (!image_.isNull())
        p.drawImage(QRectF(rect()), image_);
    if (busy_.isActive())
        paintBusyMark(p);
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

/*
 * Stretches a preset's image over the whole widget, draws a sunken panel around the chosen preset,
 * and turns a left click into a signal with the preset's method, name and settings. A click
 * changes no mark here: that is left to callers of setImageFrameStyle.
 */
#include "screens/step2/preset_thumbnail_view.h"

#include <QMouseEvent>
#include <QPainter>

namespace tv {

ZQPresetThumbView::ZQPresetThumbView(const QString& label, int method, const MethodParams& params, QWidget* parent)
    : QFrame(parent), _presetMethod(method), _presetParam(params), _presetLabel(label)
{
    setObjectName(QStringLiteral("presetThumb_") + label);
    setImageFrameStyle(0);
}

void ZQPresetThumbView::setImage(const QImage& image)
{
    image_ = image;
    update();
}

void ZQPresetThumbView::setImageFrameStyle(int style)
{
    frameStyle_ = style;
    if (style == 3) {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setLineWidth(2);
    } else {
        setFrameStyle(QFrame::NoFrame);
    }
    update();
}

void ZQPresetThumbView::mousePressEvent(QMouseEvent* event)
{
    // While clicks are disabled, or for another button, QFrame gets the event and no signal is
    // emitted.
    if (_needsDisableClick || event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    emit presetThumbSelected(_presetMethod, _presetLabel, _presetParam);
}

void ZQPresetThumbView::paintEvent(QPaintEvent* event)
{
    if (!image_.isNull()) {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect(), image_);
    }
    QFrame::paintEvent(event); // the groove over the image
}

} // namespace tv

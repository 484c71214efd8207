// What the Step 3 tests share: a document holding a 16-bit RGB final image,
// and a mouse drag made as a user makes it.
#pragma once

#include "app/common/hdr_image_document.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

#include <functional>
#include <memory>

namespace tvtest {

// The document's final image: w x h RGB at 16 bits, sample (x, y, c) from
// `value`, with the image information the full-resolution pass leaves.
inline void set_final_image16(tv::ZQHdrImageDocument& doc, int w, int h,
                              const std::function<uint16_t(int x, int y, int c)>& value)
{
    auto img = std::make_shared<tv::Bytes>(static_cast<size_t>(w) * h * 3 * 2);
    auto* px = reinterpret_cast<uint16_t*>(img->data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(static_cast<size_t>(y) * w + x) * 3 + c] = value(x, y, c);
    doc.setFinalImageFullRes(std::move(img));
    doc.wFullResImage = w;
    doc.hFullResImage = h;
    doc.rowFullResImage = w * 3;
    doc.sppImage = 3;
    doc.bpsOut = 16;
}

// Press, `steps` moves, release (Qt's coordinates, y down).
inline void drag(QWidget* view, QPoint from, QPoint to, int steps = 6)
{
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(at), view->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &e);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 0; i <= steps; ++i)
        send(QEvent::MouseMove, from + (to - from) * i / steps, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

} // namespace tvtest

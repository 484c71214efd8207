/*
 * Draws the crop tool's icon and copies raw 8-bit sample rows into a QImage, so callers need not
 * keep the source bytes.
 */
#include "screens/step3/finish_widgets.h"

#include <QColorSpace>
#include <QPainter>
#include <QPixmap>

#include <cstring>

namespace tv {

QIcon crop_tool_icon(bool selected)
{
    QPixmap pm(22, 22);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(selected ? QColor(235, 235, 235) : QColor(150, 150, 150), 2.0);
    p.setPen(pen);
    p.drawLine(6, 2, 6, 16);
    p.drawLine(6, 16, 20, 16);
    p.drawLine(2, 6, 16, 6);
    p.drawLine(16, 6, 16, 20);
    return QIcon(pm);
}

QImage image_of(const Bytes& src, int32_t w, int32_t h, int32_t spp, int32_t row, const SharedBytes& profile)
{
    const size_t need = static_cast<size_t>(h) * static_cast<size_t>(row);
    if (w <= 0 || h <= 0 || need == 0 || src.size() < need || (spp != 3 && spp != 1))
        return {};
    QImage img(w, h, spp == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
    const size_t rowBytes = static_cast<size_t>(w) * static_cast<size_t>(spp);
    // Copies line by line because QImage pads its lines to four bytes: five RGB pixels are 15
    // bytes in a 16-byte line, while the source lines are row bytes apart.
    for (int y = 0; y < h; ++y)
        std::memcpy(img.scanLine(y), src.data() + static_cast<size_t>(y) * static_cast<size_t>(row), rowBytes);
    if (profile && !profile->empty()) {
        const QColorSpace cs = QColorSpace::fromIccProfile(
            QByteArray(reinterpret_cast<const char*>(profile->data()), static_cast<qsizetype>(profile->size())));
        // This tags the image without converting its samples; a profile Qt cannot read leaves it
        // untagged.
        if (cs.isValid())
            img.setColorSpace(cs);
    }
    return img;
}

} // namespace tv

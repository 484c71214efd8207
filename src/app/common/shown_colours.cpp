/*
 * Converts an image to sRGB in place with Qt's colour management, returning early when there is
 * nothing to convert.
 */
#include "app/common/shown_colours.h"

#include <QByteArray>
#include <QColorSpace>

namespace tv {

void show_through_profile(QImage& image, const uint8_t* profile, size_t length)
{
    if (image.isNull() || image.pixelFormat().colorModel() != QPixelFormat::RGB || !profile || length == 0)
        return;
    const QColorSpace space = QColorSpace::fromIccProfile(
        QByteArray(reinterpret_cast<const char*>(profile), static_cast<qsizetype>(length)));
    if (!space.isValid() || space == QColorSpace(QColorSpace::SRgb))
        return;
    // Only labels the samples; without this source space convertToColorSpace would leave the image
    // unchanged.
    image.setColorSpace(space);
    image.convertToColorSpace(QColorSpace::SRgb);
}

} // namespace tv

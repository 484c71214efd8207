#include "imageio/raw/raw_develop.h"

// The daylight locus, which the colour stage's white balance uses as well
// as the development: here, in the library the program links, not in the
// decoder, which only the reader links.
namespace tv {

float daylight_locus_x(int kelvin)
{
    const float t = float(kelvin);
    const float t2 = t * t;
    const float t3 = t2 * t;
    if (kelvin < 7001)
        return float(0.244063 + 99.11 / double(t) + 2.9678e6 / double(t2) - 4.607e9 / double(t3));
    return float(0.23704 + 247.48 / double(t) + 1.9018e6 / double(t2) - 2.0064e9 / double(t3));
}

void daylight_white_point(int kelvin, float out[3])
{
    // The locus polynomials divide by T; no temperature is not a colour.
    if (!out || kelvin <= 0)
        return;
    const double xd = daylight_locus_x(kelvin);
    const double y = -3.0 * xd * xd + 2.87 * xd - 0.275;
    if (y == 0.0)
        return;
    out[0] = float(xd / y);
    out[1] = 1.f;
    out[2] = float((1.0 - (xd + y)) / y);
}

} // namespace tv

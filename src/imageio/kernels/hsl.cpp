/*
 * Converts between RGB and HSL in two parallel sets of functions, one in float and one in double.
 * Each inverse turns saturation and lightness into a low level p and a high level q, then calls
 * its component function three times with the hue shifted by a third of a turn for red and blue.
 * The functions share no state, and inputs are not clamped.
 */
#include "imageio/kernels/hsl.h"

#include <algorithm>
#include <cmath>

namespace tv {

void rgb_to_hsl_float3(float r, float g, float b, float* hue, float* saturation, float* lightness)
{
    const float mx = std::fmax(r, std::fmax(g, b));
    const float mn = std::fmin(r, std::fmin(g, b));
    const float l = (mx + mn) / 2.0f;
    *lightness = l;
    // Returning here for greys keeps d above 0 in the divisions below.
    if (mx == mn) {
        *hue = 0.0f;
        *saturation = 0.0f;
        return;
    }
    const float d = mx - mn;
    if (l >= 0.5f)
        *saturation = static_cast<float>(static_cast<double>(d) /
                                         (2.0 - (static_cast<double>(mx) + static_cast<double>(mn))));
    else
        *saturation = d / (mx + mn);
    float h = 0.0f;
    if (r == mx)
        h = (g - b) / d;
    else if (g == mx)
        h = (b - r) / d + 2.0f;
    else
        h = (r - g) / d + 4.0f;
    h /= 6.0f;
    // Only a red maximum with g below b goes negative: (1, 0, 0.5) gives -0.5 / 6 = -0.083,
    // wrapped to 0.917.
    if (h < 0.0f)
        h += 1.0f;
    if (h > 1.0f)
        h -= 1.0f;
    *hue = h;
}

float hue_to_rgb_component(float p, float q, float t)
{
    // A hue in [0, 1] shifted by a third stays within -1/3 to 4/3, so one wrap is enough.
    if (t < 0.0f)
        t += 1.0f;
    if (t > 1.0f)
        t -= 1.0f;
    // Over one turn the channel climbs from p to q in the first sixth, holds q up to a half, falls
    // back to p at two thirds and stays there.
    if (6.0f * t < 1.0f)
        return p + (q - p) * 6.0f * t;
    if (2.0f * t < 1.0f)
        return q;
    if (3.0f * t < 2.0f)
        return p + (q - p) * (4.0f - 6.0f * t);
    return p;
}

void hsl_to_rgb_float3(float hue, float saturation, float lightness, float* r, float* g, float* b)
{
    if (saturation == 0.0f) {
        *r = *g = *b = lightness;
        return;
    }
    // q is the largest channel and p the smallest, with p + q = 2 x lightness. Lightness 0.25 and
    // saturation 0.5 give q = 0.375 and p = 0.125.
    const float q = lightness > 0.5f ? lightness + saturation - lightness * saturation
                                     : lightness * (1.0f + saturation);
    const float p = 2.0f * lightness - q;
    *r = hue_to_rgb_component(p, q, hue + 1.0f / 3.0f);
    *g = hue_to_rgb_component(p, q, hue);
    *b = hue_to_rgb_component(p, q, hue - 1.0f / 3.0f);
}

void rgb_to_hsl_double3(double r, double g, double b, double* hue, double* saturation, double* lightness)
{
    const double mx = std::max(r, std::max(g, b));
    const double mn = std::min(r, std::min(g, b));
    const double l = (mx + mn) / 2.0;
    *lightness = l;
    const double d = mx - mn;
    if (d <= 0.0) {
        *hue = 0.0;
        *saturation = 0.0;
        return;
    }
    *saturation = l > 0.5 ? d / (2.0 - mx - mn) : d / (mx + mn);
    double h;
    // Adding 6 before the division does the wrap: (1, 0, 0.5) gives 5.5 / 6 = 0.917, so no
    // correction follows.
    if (mx == r)
        h = (g - b) / d + (g < b ? 6.0 : 0.0);
    else if (mx == g)
        h = (b - r) / d + 2.0;
    else
        h = (r - g) / d + 4.0;
    *hue = h / 6.0;
}

double hue_to_rgb_component_double(double p, double q, double t)
{
    if (t < 0.0)
        t += 1.0;
    if (t > 1.0)
        t -= 1.0;
    if (t < 1.0 / 6.0)
        return p + (q - p) * 6.0 * t;
    if (t < 0.5)
        return q;
    if (t < 2.0 / 3.0)
        return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

void hsl_to_rgb_double3(double hue, double saturation, double lightness, double* r, double* g, double* b)
{
    // A negative saturation counts as grey here, whereas the float form tests for exactly 0.
    if (saturation <= 0.0) {
        *r = *g = *b = lightness;
        return;
    }
    const double q = lightness < 0.5 ? lightness * (1.0 + saturation) : lightness + saturation - lightness * saturation;
    const double p = 2.0 * lightness - q;
    *r = hue_to_rgb_component_double(p, q, hue + 1.0 / 3.0);
    *g = hue_to_rgb_component_double(p, q, hue);
    *b = hue_to_rgb_component_double(p, q, hue - 1.0 / 3.0);
}

} // namespace tv

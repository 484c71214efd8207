/*
 * Converts one pixel between linear RGB and L*a*b* in both directions. The forward path applies a
 * matrix to get X, Y, Z, divides by the white point and bends each through lab_f; the backward
 * path undoes these steps in reverse order. In table form the caller's tables replace the float
 * RGB at either end, and table_index keeps the encode lookup in range. No state is kept between
 * calls.
 */
#include "fusion/lab_conversions.h"

#include <cmath>

namespace tv {

namespace {

constexpr float kEpsilon = 0.008856f;
constexpr float kKappa = 903.3f;
constexpr float kInvXn = 1.0521111f;
constexpr float kInvZn = 0.918417f;
// The reciprocal white is already folded in (903.3 x 1.0521111 = 950.372), so the linear segment
// takes the unscaled X or Z.
constexpr float kKappaOverXn = 950.372f;
constexpr float kKappaOverZn = 829.606079f;
constexpr float kKappaEpsilon = 7.99962521f;
constexpr float kInvKappa = 0.00110705197f;
constexpr double k116OverKappa = 0.1284180245406873;
constexpr double k16OverKappa = 0.017712830971129283;
constexpr double kInv116 = 0.008620689655172414;
constexpr double k16Over116 = 0.13793103448275862;
// Slightly below 1/3 while the inverse cubes exactly, so a round trip is close but not exact.
constexpr double kCubeRoot = 0.33333;

// f of the forward transform: the cube root above the threshold, the
// linear segment (kappa-scaled value / 116 + 16/116) at or below it.
double lab_f(float scaled, float value, float kappaScale)
{
    if (scaled > kEpsilon)
        return std::pow(static_cast<double>(scaled), kCubeRoot);
    return static_cast<double>(value * kappaScale) * kInv116 + k16Over116;
}

// The inverse of lab_f for the a* and b* channels.
float lab_f_inverse(float f)
{
    const float cube = f * f * f;
    // The branch is chosen on the cube, so negative f also takes the linear segment.
    if (cube > kEpsilon)
        return cube;
    return static_cast<float>(static_cast<double>(f) * k116OverKappa - k16OverKappa);
}

// trunc(single(maxIndex x c) + 0.5) within 0..maxIndex, for any float.
int32_t table_index(float c, int32_t maxIndex)
{
    if (std::isnan(c))
        return 0;
    // Rounds to nearest: maxIndex 255 and c = 0.5 give 127.5 + 0.5 = 128.
    const double v = static_cast<double>(static_cast<float>(static_cast<double>(maxIndex) * c)) + 0.5;
    if (!(v > 0.0))
        return 0;
    // Clamping precedes the cast because converting an out-of-range double to int32_t is
    // undefined.
    if (v >= static_cast<double>(maxIndex))
        return maxIndex;
    return static_cast<int32_t>(v);
}

} // namespace

void rgb_to_lab(int32_t mode, const float* rgb, const float* linearTable, const int32_t* codes, float* lab)
{
    double r, g, b;
    if (mode != 0) {
        r = rgb[0];
        g = rgb[1];
        b = rgb[2];
    } else {
        r = linearTable[codes[0]];
        g = linearTable[codes[1]];
        b = linearTable[codes[2]];
    }
    const auto X = static_cast<float>(0.5767309 * r + 0.185554 * g + 0.1881852 * b);
    const auto Y = static_cast<float>(0.2973769 * r + 0.6273491 * g + 0.0752741 * b);
    const auto Z = static_cast<float>(0.0270343 * r + 0.0706872 * g + 0.9911085 * b);
    const auto fx = static_cast<float>(lab_f(kInvXn * X, X, kKappaOverXn));
    const auto fy = static_cast<float>(lab_f(Y, Y, kKappa));
    const auto fz = static_cast<float>(lab_f(kInvZn * Z, Z, kKappaOverZn));
    lab[0] = static_cast<float>(116.0 * static_cast<double>(fy) - 16.0);
    lab[1] = 500.0f * (fx - fy);
    lab[2] = 200.0f * (fy - fz);
}

void lab_to_rgb(int32_t mode, const float* lab, float* rgb, int32_t maxIndex, const int32_t* encodeTable,
                int32_t* codes)
{
    const float L = lab[0];
    const auto fy = static_cast<float>(static_cast<double>(L) * kInv116 + k16Over116);
    // L* = 100 gives fy = 116/116 = 1 and yr = 1.
    const float yr = L > kKappaEpsilon ? fy * fy * fy : L * kInvKappa;
    // 0.002 and 0.005 are 1/500 and 1/200, undoing the a* and b* scales.
    const float xr = lab_f_inverse(static_cast<float>(static_cast<double>(fy) + 0.002 * static_cast<double>(lab[1])));
    const float zr = lab_f_inverse(static_cast<float>(static_cast<double>(fy) - 0.005 * static_cast<double>(lab[2])));
    const double X = xr * 0.95047f;
    const double Y = yr;
    const double Z = zr * 1.08883f;
    const float out[3] = {
        static_cast<float>(2.041369 * X - 0.5649464 * Y - 0.3446944 * Z),
        static_cast<float>(-0.969266 * X + 1.8760108 * Y + 0.041556 * Z),
        static_cast<float>(0.0134474 * X - 0.1183897 * Y + 1.0154096 * Z),
    };
    for (int k = 0; k < 3; ++k) {
        if (mode != 0)
            rgb[k] = out[k];
        else
            codes[k] = encodeTable[table_index(out[k], maxIndex)];
    }
}

} // namespace tv

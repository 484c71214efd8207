// HSL colours: R, G, B in [0, 1] to hue (in turns, [0, 1)), saturation and
// lightness, and back.
//
// Two precisions, kept on purpose. The single-precision form is the one the
// image manipulation object offers, with its edges as they are: the saturation
// switches formula at a lightness of 0.5 and above, the hue wraps after the
// division by 6. The double-precision form is the one the pyramid-blending
// merge runs on its 16-bit output (a saturation boost): it works on the 16-bit
// samples / 65536 without rounding them to single precision, and it orders its
// operations its own way (hue offset before the division, the other switch at
// 0.5), which agrees with the single form in value but not always in the last
// bit. Folding either into the other would change the bytes of the images it
// writes, so both live here, side by side.
#pragma once

#include <cstdint>

namespace tv {

// Single precision: lightness (max + min) / 2; saturation (max - min) /
// (2 - (max + min)) from a lightness of 0.5 up (that sum in double), else
// (max - min) / (max + min); hue by the largest channel, / 6, wrapped into
// [0, 1). A grey gives hue and saturation 0.
void rgb_to_hsl_float3(float r, float g, float b, float* hue, float* saturation, float* lightness);
// One channel of the single-precision inverse for hue t (in turns).
float hue_to_rgb_component(float p, float q, float t);
// The single-precision inverse.
void hsl_to_rgb_float3(float hue, float saturation, float lightness, float* r, float* g, float* b);

// Double precision, as the merge's 16-bit output uses it (see above).
void rgb_to_hsl_double3(double r, double g, double b, double* hue, double* saturation, double* lightness);
double hue_to_rgb_component_double(double p, double q, double t);
void hsl_to_rgb_double3(double hue, double saturation, double lightness, double* r, double* g, double* b);

} // namespace tv

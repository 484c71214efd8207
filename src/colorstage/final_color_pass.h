// The shared last stage of the Daza Zuzuzeve and of every fusion engine: in
// place on a finished 8- or 16-bit image, it applies a block's colour words
// (hue tables with the global saturation, per-hue brightness, a brightness
// exponent, a white balance to a colour temperature in linear light) and, for
// the fusion methods 10 and 15, a white and black clip. Also the colour
// temperature to white point conversion every method's pixel pass uses.
//
// Image: interleaved unsigned samples of bpsOut bits (8 or 16), jMax rows of
// rowOut samples, iMax pixels of spp samples; red is sample 0 and blue
// sample spp - 1 (the other way round with bgrOrder), green (spp - 1)/2;
// other samples are left alone. max = 255 or 65535.
//
// Settings: one block of 60 floats, followed in memory by chainCount further
// blocks when a region map is given (word 55 of the first block, read only
// then and only when above 0). Words beyond the colour words of hue_tables.h:
// 4 WhiteClip and 5 BlackClip of methods 10 and 15 (x 0.015 of the range each),
// 7 the colour-brightness factor of method 4 (x 0.1).
//
// Region map (optional): 2 bytes a pixel, rows of iMax pixels without gaps:
// byte 0 the weight a of the other block, byte 1 its index among the further
// blocks (255 none; beyond the last means the last). A pixel with a = 0 or
// index 255 takes the first block alone; otherwise the other block's result
// is blended in as (first x (255 - a) + other x (a + 1)) >> 8, and a = 255
// takes the other block alone.
//
// Threads: the tables are built on the calling thread; the pixels run in row
// bands (at least 3 rows a band, and the engine's pixel floor) on threads
// created and joined within the call. A band whose thread cannot be created
// runs on the calling thread, so the image is always finished; the result is
// the same for every thread count.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cstdint>

namespace tv {

// Returns 1 when the settings ask for nothing (image untouched: method not 4,
// no colour word set and no clip); otherwise the rows of the last band (jMax
// with one band, 0 for an image without rows). -1 bad argument (null
// settings or image, negative sizes, spp < 1, rows shorter than iMax x spp, a
// colour space other than 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB);
// -2 bpsOut not 8 or 16; -4 out of memory. On failure the image is untouched.
int final_color_pass(int nThreads,            // 1..32 (clamped)
                     int colourSpace,         // 0, 1 or 2
                     int method,              // method code whose colour words apply
                     const float* settings,   // 60 x (1 + chainCount) floats
                     const uint8_t* regionMap,// null: none
                     void* image,             // changed in place
                     ImageDesc desc);

// Further settings blocks a region map brings: word 55 of the first block as
// an integer when a map is given and the word is above 0, else 0; at most
// 255, as far as a map's index byte (0..254) can reach.
int region_chain_count(const float* settings, const uint8_t* regionMap);

// The block (1..chain) a map pixel's index byte selects: an index past the
// last further block selects the last; without further blocks, block 0.
inline int region_other_block(int index, int chain)
{
    return (index < chain - 1 ? index : chain - 1) + 1;
}

// White point (X/Y, 1, Z/Y) of the daylight locus at kelvin. T, T^2 and T^3
// in single precision, the cubic in double, x and y stored as float. Writes
// nothing when y comes out 0 or kelvin is not above 0 (a preset temperature
// far outside the slider range would otherwise divide by 0).
void cct_white_point(int kelvin, float out[3]);

// The white-balance factors of a temperature slider value t (not 0):
// T = (int)(t x -260 + 6500) kelvin, so +10 is 3900 K and -10 9100 K;
// fx = X_w x 1.0521265581994328 and fz = Z_w x 0.9184811261313391 (which
// bring 6500 K close to 1). Returns false, factors untouched, when
// cct_white_point writes nothing.
bool white_balance_factors(float t, float* fx, float* fz);

// The white balance of the tone-mapping pixel passes, in linear sRGB on one
// pixel: X and Z of (r, g, b) are scaled by fx and fz (white_balance_factors),
// Y stays y, the luminance the pass measured before; back to RGB with
// negative channels set to 0. Single precision, with the four-decimal
// matrices the passes were tuned with.
inline void white_balance_linear_srgb(float rgb[3], float y, float fx, float fz)
{
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    const float X = (0.4124f * r + 0.3576f * g + 0.1805f * b) * fx;
    const float Z = (0.0193f * r + 0.1192f * g + 0.9505f * b) * fz;
    rgb[0] = std::max(0.0f, 3.2406f * X - 1.5372f * y - 0.4986f * Z);
    rgb[1] = std::max(0.0f, -0.9689f * X + 1.8758f * y + 0.0415f * Z);
    rgb[2] = std::max(0.0f, 0.0557f * X - 0.2040f * y + 1.0570f * Z);
}

// The white balance of the colour pass for one pixel, after the hue
// adjustment (hue_adjust_pixel): the quantised channel values r, g, b
// (0..max) go through the linearise table, the colour space's RGB-to-XYZ
// matrix with X and Z scaled by fx and fz, back through the inverse matrix,
// are clamped to 0..1 and leave through the encode table at (int)(c x max).
// For bits other than 8 and 16 the clamped values x 65535 are returned
// without the encode table. Returns 1.
int white_balance_pixel(int r, int g, int b, int bits, const float* linearise, const uint16_t* encode, float fx,
                        float fz, const float toXYZ[9], const float fromXYZ[9], int* outR, int* outG, int* outB);

// The hue adjustment of the colour pass for one pixel of floor F and value
// V at hue bin `bin`: per-hue brightness (2 x curve[bin] when curveFlag is 1) times the
// colour-brightness factor (C + 1 when C is not 0), weighted by the pixel's
// saturation 1 - F/V; the rebuild from the hue table, clamped to 0..1; the
// brightness exponent when it is not 1. Outputs (int)(channel x max).
// Returns 1.
int hue_adjust_pixel(int curveFlag, int bin, const float* curve, const float* hueTable, float F, float V,
                     float exponent, float colourBrightness, float maxValue, int* outR, int* outG, int* outB);

// Blends source photo pixels into a finished image, block by block: a block
// whose word 51 (BlendingOpacity) is above 0 blends at min(word 51 x 0.01,
// 0.99) the photo whose exposure is nearest word 52 (BlendWithEV) when more
// than one photo and exposures are given, else the first photo. Each sample
// becomes (w x photo + k x result) >> s limited to max, with w = opacity x
// (65535 for 8-bit photos, 255 for 16-bit), k = (1 - opacity) x (65535 for
// 8-bit output, 255 for 16-bit), s = 16 for 8-bit output, 8 for 16-bit. A
// region map blends a further block's result as final_color_pass does.
// desc: bpsIn and rowIn describe the photos (photo k at k x rowIn x jMax
// samples, same spp), bpsOut and rowOut the image. Returns 1 when no block
// has an opacity (nothing changed); otherwise the rows of the last band;
// -1 bad argument, -2 a bit depth other than 8 or 16, -4 out of memory.
int blend_with_source_photo(int nThreads, int photoCount, const float* settings,
                            const float* exposures,   // photoCount floats or null
                            const uint8_t* regionMap, // null: none
                            const void* photos, ImageDesc desc,
                            const void* unused,       // not read
                            void* image);

// Index of the first value equal to target, else of the value nearest to it;
// among equally near values the first when target is 0, the larger when
// target is positive, the smaller when negative. 0 when count < 2 or values
// is null.
int nearest_value_index(int count, const float* values, float target);

} // namespace tv

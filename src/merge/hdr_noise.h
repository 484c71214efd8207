// Noise reduction of a merged HDR image (RgbePlanarRows) on a-trous wavelet
// decompositions: a chrominance pass that smooths the chromaticity of dark
// pixels, then a luminance pass that shrinks the detail of the log
// luminance with a threshold that follows the local tone. A statistics step
// measures the image first and places the tone points of both passes; one
// strength setting scales everything.
//
// Decomposition: five levels L = 1..5 with hole d = 2^(L-1); each level
// smooths the previous approximation with (1, 2, 1)/4 along rows, then along
// columns, samples d apart; beyond an edge the index is mirrored without
// repeating the edge sample (-j, 2(n - 1) - j), as often as it takes, so
// images narrower than the hole are read inside. The detail of a level (old
// minus new approximation) is soft-shrunk: 0 when |d| <= T, d - T above,
// d + T below (a negative T pushes details away from 0 by |T|); the result is
// the sum of the shrunk details and the last approximation.
//
// The image is never written. The routines split rows and columns over
// threads created and joined within the call; the output does not depend on
// the thread count. Pixels are encoded with the merge's clamped rules
// (imageio's rgbe_codec): a mantissa never wraps and an exponent saturates.
#pragma once

#include <cstdint>

namespace tv {

// Six tone points measured by hdr_noise_statistics (natural logs).
struct HdrNoiseStats {
    float chromaLow;  // log of S = R + G + B below which chromaticity is smoothed fully
    float chromaHigh; // log of S from which pixels keep their colour
    float lumaShadow; // log luminance below which details are shrunk fully
    float lumaMedian;
    float lumaP99;    // 99th percentile of the log luminance
    float lumaBase;   // base threshold of the luminance pass
};

// Planes of width x height floats the two passes work in.
inline constexpr int32_t kHdrNoiseWorkPlanes = 5;

// The whole operation: strength 50..150 (others count as 100) sets
// k = 0.4 + 0.004 (s - 100) below 100, 0.4 + 0.012 (s - 100) above (0.2 ..
// 1.0); above 100 both passes also smooth between their tone points (the
// extension). The chrominance pass always runs, the luminance pass from
// strength 100 on; the result is left in the output (w x h x 4 bytes).
// rowLength and spp are not read. Returns the height; 0 for bits other than
// 32 (nothing written); -1 bad argument (negative sizes, null buffers); -3 a
// flat image (no spread of log sum or of log luminance, an empty one
// included); -4 out of memory. Only a positive result writes the output.
int32_t reduce_hdr_noise(int32_t strength, int32_t width, int32_t height,
                         int32_t rowLength, // not read
                         int32_t spp,       // not read
                         int32_t bits,      // 32: RgbePlanarRows
                         const unsigned char* image, unsigned char* output);

// reduce_hdr_noise with an explicit thread count (clamped to 1..32);
// reduce_hdr_noise passes engine_processor_count().
int32_t reduce_hdr_noise_threaded(int32_t nThreads, int32_t strength, int32_t width, int32_t height,
                                  int32_t rowLength, int32_t spp, int32_t bits, const unsigned char* image,
                                  unsigned char* output);

// Log sum ls = ln S and log luminance ly = ln Y (Y of rgb_to_ycbcr; 0 where
// S or Y is not positive) of every pixel, their ranges (minima from 1e9,
// maxima from 0), 65536-bin histograms over those ranges and the bins of the
// 1 %, 50 % and 99 % points, giving s_p and y_p:
//   chromaLow = s50 - 0.25 (s50 - s01), chromaHigh = s50 + 0.5 (s99 - s50),
//   lumaShadow = (y01 + y50)/2, lumaMedian = y50, lumaP99 = y99,
//   lumaBase = (y99 - y50) x 2 x (ly max - ly min) x x.
// Returns 1; -1 bad argument; -3 when either range is empty; -4 out of
// memory. Nothing is written on failure.
int32_t hdr_noise_statistics(int32_t width, int32_t height, float x, const unsigned char* image,
                             HdrNoiseStats* stats);

// Chrominance pass: chromaticity planes (R/S, G/S, B/S) denoised with
// T_L = k x 10.773683175608355 e^(-2.6 sqrt(L)); then S <= 0 is black,
// S < lo takes S x the denoised chromaticity, with `extend` lo <= S < hi
// mixes the two by u = (hi - S)/(hi - lo), and the rest keep their colour.
// work: kHdrNoiseWorkPlanes x w x h floats. image and output may be the same
// buffer. Returns the height; 0 for bits other than 32 (nothing written);
// -1 bad argument; -4 out of memory.
int32_t denoise_hdr_chroma(int32_t extend, int32_t width, int32_t height, int32_t bits, float k, float lo,
                           float hi, float* work, const unsigned char* image, unsigned char* output);

// Luminance pass: the log-luminance plane denoised with Q_L = base x
// 10.773683175608355 e^(-2.6 sqrt(L)) and a threshold that follows U, the new
// approximation there: without `extend` Q below the shadow point and 0
// above; with it Q below the shadow point, falling linearly to 0.1 Q at the
// median, then (U - p99) x 0.1 Q/(median - p99) (0 where median = p99). Each
// pixel then takes the denoised luminance and keeps its colour difference;
// a pixel of luminance 0 stays black. work, image and output as for the
// chrominance pass. Returns the height; -2 for bits other than 32 (nothing
// written); -1 bad argument; -4 out of memory.
int32_t denoise_hdr_luma(int32_t extend, int32_t width, int32_t height, int32_t bits, float shadow,
                         float median, float p99, float base, float* work, const unsigned char* image,
                         unsigned char* output);

// One smoothing step along a line without the final quarter:
// out[i] = 2 in[i] + in[i - hole] + in[i + hole] over n elements `stride`
// apart in the input (out is packed), with the mirror rule above.
void atrous_line_pass(float* out, const float* in, int32_t stride, int32_t n, int32_t hole);

// ITU-R BT.601 full-range luma and colour differences without offset, in
// double: Y = 0.299 R + 0.587 G + 0.114 B, Cb = -0.1687 R - 0.3313 G + 0.5 B,
// Cr = 0.5 R - 0.4187 G - 0.0813 B; back R = Y + 1.402 Cr, G = Y - 0.34414 Cb
// - 0.71414 Cr, B = Y + 1.772 Cb, each limited below at 0. Return 1.
int32_t rgb_to_ycbcr(const float rgb[3], float ycc[3]);
int32_t ycbcr_to_rgb(const float ycc[3], float rgb[3]);

} // namespace tv

// The image manipulation object: a stateless toolbox of whole-image helpers
// (sharpening, a log-luminance histogram of an HDR image, quarter turns and
// crops of bitmap representations and RgbePlanarRows data, an older merge of
// a bracket of TIFF photos into a Radiance file), plus RGBE pixel helpers
// (its HSL colour helpers are in hsl.h). Callers make an object, call one
// method and drop it; every method may run on any thread.
//
// Methods check their inputs and answer null / nullopt / a negative code
// rather than read outside a buffer.
#pragma once

#include "imageio/formats/bitmap_rep.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// A rectangle in floating point, as the interface layer draws it; truncated
// to whole pixels. y counts rows from the first row of the bitmap data.
struct ManipRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

class Manip {
public:
    // Sharpening by the 8-neighbour Laplacian: for samples 0, 1, 2 of each
    // pixel, L = sum of the eight neighbours (0 outside the image) - 8 x the
    // sample; out = sample - L x strength, rounded to nearest (halves to even)
    // for 8 bits, truncated for 16, clamped to the sample range. Border pixels
    // come out brighter (their missing neighbours count 0). The result has the
    // source's size and depth, 3 samples per pixel (4 in gives 3), packed rows.
    // Null for other than 3 or 4 samples, 8 or 16 bits, or too few bytes.
    std::unique_ptr<BitmapRep> plusNet(const BitmapRep& rep, float strength) const;

    // 65536 counts of ln(luminance) between ln(lowest) and ln(highest) over
    // the pixels of an RgbePlanarRows image with a non-zero exponent byte:
    // Y = (54 R + 183 G + 19 B) / 256 (integer), bin = trunc(65535 / (hi - lo)
    // x (ln(Y x 2^(E-128)) - lo)), bins below 1 into 0, above into 65535.
    // nullopt unless ln(highest) is above 0 and differs from ln(lowest), for
    // a lowest that is not positive (no finite logarithm), a negative size or
    // too few bytes.
    std::optional<std::vector<int32_t>> getHisto32(const std::vector<uint8_t>& rgbe,
                                                   int32_t largeur, int32_t hauteur, float lowest,
                                                   float highest) const;

    // "NSCalibratedWhiteColorSpace" for 1 sample per pixel, else
    // "NSCalibratedRGBColorSpace".
    const char* csNameFromSpp(int32_t spp) const;

    // Merges photos num x seq .. num x seq + num - 1 of paths (uncompressed,
    // single-strip, chunky TIFF files of 8 or 16 bits with at least 3 samples,
    // all alike) into a flat Radiance file at resFile. deltaT holds one
    // ExifRecord (240 bytes) per photo of the set, in order; ev > 0 ranks the
    // photos by the brightness of their first rows and spaces their factors
    // by ev stops, otherwise the factors come from the exposures.
    // Returns the image height; 0 for an image without rows (no file
    // written); -1 a bad argument, or a file cannot be opened, read or
    // written; -2 a photo's TIFF information cannot be read or its layout is
    // not one this merge reads; -3 a photo differs from the first in size or
    // format. The file is written beside resFile and moved over it only when
    // complete: a failure leaves resFile as it was.
    int32_t hdrTileProcess(const std::vector<std::string>& paths,
                           const std::vector<std::vector<uint8_t>>& deltaT, float ev,
                           int32_t courbe, int32_t seq, int32_t num,
                           const std::string& resFile) const;

    // A new representation turned by a quarter (90 clockwise, 270
    // counter-clockwise), width and height swapped. 3 or 4 samples per pixel
    // give 3 (samples 0, 1, 2 copied); 1 or 2 give 1 (sample 0). Null for
    // another angle or layout, or too few bytes.
    std::unique_ptr<BitmapRep> ldrRotate(const BitmapRep& rep, int32_t angle) const;

    // RgbePlanarRows data of largeur x hauteur turned by 90 or 270 degrees:
    // 4 x largeur x hauteur bytes, rows of 4 x hauteur bytes. nullopt for
    // another angle, a size below 1 or too few bytes.
    std::optional<std::vector<uint8_t>> hdrRotate(const std::vector<uint8_t>& data, int32_t largeur,
                                                  int32_t hauteur, int32_t angle) const;

    // The rectangle of RgbePlanarRows data largeur pixels wide (its height
    // is the data's size / (4 x largeur)), as RgbePlanarRows of 4 x w x h
    // bytes. nullopt unless the truncated rectangle is at least 1 x 1 and
    // lies inside the image.
    std::optional<std::vector<uint8_t>> hdrCrop(const std::vector<uint8_t>& data, int32_t largeur,
                                                ManipRect cropRect) const;

    // The rectangle of a representation as a new one (samples as ldrRotate).
    // Null unless the truncated rectangle is at least 1 x 1 and lies inside.
    std::unique_ptr<BitmapRep> ldrCrop(const BitmapRep& rep, ManipRect cropRect) const;
};

// The four bytes of one RGBE pixel are addressed from the R byte at pos by
// offsets, so the same code serves interleaved pixels (offsets 1, 2, 3) and
// RgbePlanarRows (offsets width, 2 x width, 3 x width).

// out = (R, G, B) x table[E], or (0, 0, 0) when E is 0. Returns E.
int32_t rgbe_pixel_to_float3(const uint8_t* bytes, const float table[256], int64_t offsetG,
                             int64_t offsetB, int64_t offsetE, int64_t pos, float out[3]);

// The encoding whose exponent byte decodes with 2^(E - 128) (not the file
// form's 2^(E - 136)): m = largest channel; m <= 1e-32 gives four 0 bytes,
// m >= 999999999 four 255 bytes; otherwise m / 256 = f x 2^e with f in
// [0.5, 1), mantissa bytes trunc(channel x f x 256 / m) and E = e + 128.
void float3_to_rgbe_pixel(const float rgb[3], int64_t offsetG, int64_t offsetB, int64_t offsetE,
                          int64_t pos, uint8_t* bytes);


} // namespace tv

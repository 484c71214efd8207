// How far a saved image's colours lie from what its pixels mean. Every
// method works on the samples in the encoding they were decoded in (a RAW
// photo's development is sRGB), so the colours the pixels stand for are
// the samples read as sRGB; a colour-managed viewer shows them through the
// profile the file embeds. Little CMS reads the samples both ways, to Lab
// (D50, relative colorimetric), and CIEDE2000 (kL = kC = kH = 1) measures
// the difference, over the image and over its saturated pixels, where a
// wrong profile shows most.
#pragma once

#include "kit/compare.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tvkit {

// A pixel counts as saturated when its sRGB reading has chroma C*ab above this.
inline constexpr double kSaturatedChroma = 50.0;

struct ColourDifference {
    bool read = false; // false when Little CMS could not use the profile
    double mean = 0.0, max = 0.0;
    int64_t pixels = 0;
    double saturatedMean = 0.0, saturatedMax = 0.0;
    int64_t saturatedPixels = 0;
};

// Every pixel of the RGB image (U8 or U16) read through `profile` against
// the same pixel read as sRGB (Little CMS's built-in sRGB).
ColourDifference difference_through_profile(const ImageView& rgb, const std::vector<uint8_t>& profile);

// n 8-bit RGB pixels converted by Little CMS from the space of `profile` to
// sRGB (relative colorimetric), as a colour-managed screen shows them;
// empty when Little CMS cannot use the profile.
std::vector<uint8_t> converted_to_srgb(const uint8_t* rgb, size_t n, const std::vector<uint8_t>& profile);

// An RGB TIFF of 8 or 16 bits a sample read with libtiff: samples into `out`
// (16-bit ones in the machine's order), bits 8 or 16; false when it is not one.
bool read_rgb_tiff(const std::filesystem::path& path, std::vector<uint8_t>& out, int& width, int& height, int& bits);

} // namespace tvkit

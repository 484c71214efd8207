// Colour profiles of the kinds a photo may embed, made by Little CMS and
// saved as it writes them, for the profile tests and the fuzz seeds: grey,
// RGB through a colour table of any size, CMYK, an RGB device link and
// Little CMS's Lab profile. Each is one whole profile (its size field is
// its length); empty when Little CMS could not make it.
#pragma once

#include <cstdint>
#include <vector>

namespace tvkit {

// Display class, grey data, XYZ connection, a gamma curve.
std::vector<uint8_t> grey_gamma_profile(double gamma);

// Input class, RGB data, Lab connection, version 2: one A2B0 table
// (lut16Type) of grid x grid x grid points, 6 bytes each, so its size is
// about 6 grid^3 bytes (grid 150: 20.25 MB). Its colours are a plain
// lightness and opponent mix of the samples, cheap to fill at any size.
std::vector<uint8_t> rgb_table_profile(int grid);

// Output class, CMYK data, Lab connection: an A2B0 table of grid^4 points.
std::vector<uint8_t> cmyk_table_profile(int grid);

// A device link from RGB to RGB (identity curves).
std::vector<uint8_t> rgb_device_link();

// Little CMS's built-in Lab profile (abstract class, Lab data).
std::vector<uint8_t> lab_profile();

} // namespace tvkit

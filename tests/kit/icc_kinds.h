// Colour profiles of the kinds a photo may embed, made by Little CMS and
// saved as it writes them, for the profile tests and the fuzz seeds: grey,
// RGB through a colour table of any size, CMYK, an RGB device link and
// Little CMS's Lab profile. Each is one whole profile (its size field is
// its length); empty when Little CMS could not make it. And two ways of
// embedding a profile as it stands, which our writers would not do (they
// leave out a profile that does not fit the image).
#pragma once

#include <array>
#include <cstdint>
#include <string>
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

// Little CMS's built-in sRGB profile, version 4: its description ("sRGB
// built-in") is a 'mluc' text.
std::vector<uint8_t> srgb_v4_profile();

// A version 4 RGB profile (Adobe RGB (1998)'s primaries, D65, gamma 2.2)
// whose description holds these records (language, country, text), in
// that order.
std::vector<uint8_t> v4_rgb_profile_described(const std::vector<std::array<const char*, 3>>& records);

// The profile's description as Little CMS reads it (English, else its
// first); empty when Little CMS cannot open the profile.
std::string profile_description(const std::vector<uint8_t>& icc);

// Embeds `icc` into the TIFF at path (its first directory, rewritten by
// libtiff) as it stands; false when libtiff could not.
bool embed_tiff_profile(const std::string& path, const std::vector<uint8_t>& icc);

// The JPEG with `icc` in APP2 "ICC_PROFILE" chunks of at most 65519 bytes
// right after its start marker, numbered from 1; each chunk's count byte is
// `countByte`, or the true count when it is 0.
std::vector<uint8_t> jpeg_with_icc_chunks(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& icc,
                                          int countByte = 0);

} // namespace tvkit

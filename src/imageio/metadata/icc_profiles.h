// ICC profile services: the display gamma of a source photo's profile, the
// three profiles that ship with the application, and the colour-space name
// from a profile's description. Profiles are byte blocks in the ICC format
// (big-endian numbers). No shared state beyond the resource folder setting;
// all functions may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// Gamma of the first single-entry red, green or blue tone curve of `profile`
// (an unsigned 8.8 number), else 2.2.
// Returns -1 when the profile's own length field differs from `length` (the
// gamma is then not written), 0 for a profile shorter than 13 bytes (gamma
// 2.2), otherwise one more than the position where the tag search stopped.
int32_t icc_display_gamma(const uint8_t* profile, int32_t length, float* gamma);

// Reads `length` bytes of the application's profile of colour-space index
// `index` (0 "sRGB Profile.icc", 1 "AdobeRGB1998.icc" (560 bytes),
// 2 "ProPhoto.icm") into `buffer`.
// Returns `length` on success; -2 for a negative index or a missing or
// unopenable resource; -3 when the first 4 bytes cannot be read; -5 when fewer
// than `length` bytes could be read; -(index + 10) for an index above 2;
// -1 for a null buffer or a negative length.
int32_t extract_profile(int32_t index, int32_t length, uint8_t* buffer);

// The whole of the application's profile of colour-space index `index` (its
// length is its own header's) into out. Returns its length, or extract_profile's
// negative code (out left empty).
int32_t application_profile(int32_t index, std::vector<uint8_t>* out);

// Names the colour space from the first text description in the profile:
// 4 "sRGB", 9 "Adobe RGB", 12 "ProPhoto RGB" (that name copied to `out`), or 32
// with the description's first 32 bytes copied; -1 for a profile of 48 bytes
// or less or without a description. A version 2 description ('desc' text)
// is found wherever it lies; without one, the 'desc' tag of a version 4
// profile ('mluc' text, its English record or else its first, characters
// beyond ASCII read as '?'). `out` is 32 bytes, zero-filled first, not
// necessarily zero-terminated.
int32_t icc_profile_description(int32_t length, const uint8_t* profile, char* out);

// The colours of the samples a profile is asked to describe.
enum class IccColour : int32_t { Rgb, Grey };

// True when `profile` is a profile a colour-managed reader can use for
// samples of `colour`: at least a 128-byte header, whose size field is
// exactly `length` (a block with a size field of 8 or 0xFFFFFFFF, or three
// copies of one profile end to end, is not one profile); the device class of
// an input, display, output or colour-space profile (not a device link, an
// abstract or a named-colour profile, nor a value no class has); data in
// `colour` (RGB or grey), connected through XYZ or Lab; a tag table every
// tag of which lies inside the profile, after the table; and Little CMS
// builds a transform from it to sRGB. The header's signatures are judged as
// numbers before Little CMS opens the profile.
bool icc_profile_is_usable(const uint8_t* profile, size_t length, IccColour colour);

// Converts `count` pixels of 8-bit RGB in place from the space of profile
// `from` to the space of profile `to` (relative colorimetric, as a display
// shows a photo). Returns 1, or -1 when either profile cannot be used for
// RGB samples (icc_profile_is_usable) or a transform cannot be made (the
// pixels are then left as they were).
int32_t convert_rgb8(const uint8_t* from, size_t fromLength, const uint8_t* to, size_t toLength, uint8_t* pixels,
                     size_t count);

// Where the profile resources are found. The folder set here wins; otherwise
// the environment variable TONALVISTA_RESOURCE_DIR (its "icc" subfolder);
// otherwise "resources/icc" in the executable's folder or in one of its four
// nearest parent folders (covers build trees inside the source tree), or
// "share/tonalvista/icc" beside the executable's folder for an installation.
// Set it once at start-up, before any profile is read.
void set_icc_resource_dir(const std::string& folder);

// Full path of the resource file for `index` (0 to 2), or an empty string when
// the index is unknown or the file is not found.
std::string icc_resource_path(int32_t index);

// The file name of the resource for `index` (0 to 2), or null.
const char* icc_resource_file_name(int32_t index);

} // namespace tv

// ICC profiles of the three predefined RGB colour spaces, computed from their
// primaries, white points and tone curves rather than copied from anywhere.
//
// Every profile is an ICC version 2.1 display-class ("mntr") RGB profile with
// an XYZ connection space and matrix/TRC tags: the colorants are the space's
// linear RGB -> XYZ matrix adapted to D50 by the Bradford method (computed in
// double precision from the single-precision chromaticities, the same way the
// colour-space classes compute their D50 matrices), the media white is the
// space's own white with Y = 1. The bytes are fully deterministic (fixed
// creation date, no profile ID), so the resource files in resources/icc can be
// regenerated and compared byte for byte.
//
//   sRGB          3144 bytes, 17 tags, description "sRGB IEC61966-2.1",
//                 one 1024-entry tone curve shared by the three channels
//   Adobe RGB     560 bytes, 10 tags, description "Adobe RGB (1998)",
//                 gamma 2.2 curves (stored as the u8.8 value 0x0233). The
//                 workflow reads exactly 560 bytes of this profile for RAW
//                 sets, so the size is part of the contract.
//   ProPhoto RGB  940 bytes, 12 tags, description "ProPhoto RGB",
//                 gamma 1.8 curves (0x01CD)
//
// Thread safety: build_icc_profile has no state; builtin_icc_profile builds
// each profile once (thread-safe static initialisation) and keeps it for the
// life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv {

// Values match eColorSpaceID and the colour-space index of the profile
// resources (0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB).
enum class IccSpace : int32_t {
    sRGB = 0,
    AdobeRGB1998 = 1,
    ProPhotoRGB = 2,
};

// The complete profile of `which`; empty for a value outside the enumeration.
std::vector<uint8_t> build_icc_profile(IccSpace which);

// The same bytes, built once and kept: for callers that need a constant block
// with a stable address (the colour-space classes' GetICCProfile). Returns null
// and a size of 0 for an unknown value.
const uint8_t* builtin_icc_profile(IccSpace which, size_t* size);

} // namespace tv

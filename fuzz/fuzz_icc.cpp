// Colour profiles: the check a photo's profile passes before it is kept (the
// header's signatures, the tag table, Little CMS opening the profile and
// building its transform to sRGB), for RGB and for grey samples; the display
// gamma the merge reads from the set's profile and the colour-space name from
// its description. The input is tried as it stands and again with its size
// field set to its length: a profile whose size field differs from its
// length goes no further than that field, and the fuzzer would otherwise
// reach the tag table and Little CMS only with mutations that keep the two
// in step.
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <algorithm>
#include <vector>

using namespace tv;

namespace {

void check(const std::vector<uint8_t>& profile)
{
    icc_profile_is_usable(profile.data(), profile.size(), IccColour::Rgb);
    icc_profile_is_usable(profile.data(), profile.size(), IccColour::Grey);
    float gamma = 0;
    icc_display_gamma(profile.data(), static_cast<int32_t>(profile.size()), &gamma);
    char name[32];
    icc_profile_description(static_cast<int32_t>(profile.size()), profile.data(), name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > tvfuzz::kMaxInput)
        return -1;
    // A copy of exactly the input's bytes: a read past the profile's end is
    // one past the block the check was given.
    std::vector<uint8_t> profile(data, data + size);
    check(profile);
    if (size < 4)
        return 0;
    const uint8_t field[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    if (!std::equal(field, field + 4, profile.begin())) {
        std::copy(field, field + 4, profile.begin());
        check(profile);
    }
    return 0;
}

// The set's pixels as the screen shows them. Every image of a set (the
// Step 1 list thumbnails and combined preview, the Step 2 preview and preset
// thumbnails) holds samples in the set's colour space, the one its profile
// (the first photo's, SetDescription::profile) describes and the saved file
// embeds. Qt paints an image without a colour space as sRGB, the space a
// display without a profile is taken to be in, so each image is converted
// through that one profile before it is shown.
#pragma once

#include <QImage>

#include <cstddef>
#include <cstdint>

namespace tv {

// `image` (RGB; a grey image is left as it is) converted from the space of
// the ICC profile of `length` bytes to sRGB, in place. Left as it is for no
// profile, sRGB, or a profile Qt cannot read. Reentrant: worker jobs call it.
void show_through_profile(QImage& image, const uint8_t* profile, size_t length);

} // namespace tv

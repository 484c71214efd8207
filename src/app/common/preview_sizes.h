// The sizes the interface works at, and what the saving step is told about
// the image it saves. Plain C++ without state.
//
// A preview size level is a zoom step of Step 2: level 0 fits the Step 2
// preview area (880 wide for a landscape photo, 685 high otherwise), each
// level up is 1.2 times larger and each level down 1.2 times smaller; a
// landscape preview is never narrower than 545, and no preview is larger
// than the photo. The scale is kept in single precision and every step is
// multiplied in double precision and rounded back, so the sizes match those
// the presets and saved settings were made with.
//
// The base preview size serves the Contrast Optimizer: its pyramid halves
// each side (rounding up) until the short side is used up, and the preview's
// coarsest two levels must be the full image's, so that settings look the
// same at every size. tm3BasePreviewSize enlarges a preview size until its
// chain of halvings ends on the full image's last two sizes.
//
// zoom_for_window is the rule both preview windows follow as the user
// resizes them.
#pragma once

#include "app/common/workflow_records.h"

#include <algorithm>
#include <cstdint>

namespace tv {

struct SizeF {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const SizeF&) const = default;
};

// The smallest side of a photo the program takes into a set: the Details
// Enhancer (kEnhancerMinSide), the method Step 2 opens with and the one the
// full-size pass runs by default, renders nothing with a side below 10
// pixels, so a thinner set could not go past Process (measured: 1 x 30000,
// 8 x 1000 and 1000 x 8 all ended in an error there, while every method
// rendered and saved 10 x 10, 10 x 1000 and 30000 x 10). Step 1 refuses
// thinner photos when they are added, with their size and this bound.
inline constexpr int32_t kMinPhotoSide = 10;

// The least memory Process holds at its peak for a set of one photo of
// width x height pixels, by the cheapest method: 10.5 bytes a pixel. Measured
// at 12 megapixels (bench/memory_need_bench), one photo, no noise reduction
// or ghost removal: Tone Compressor 10.6 bytes a pixel, Fusion/Natural 22.9,
// Details Enhancer 25.1, Daza Zuzuzeve 38.6, Contrast Optimizer 46.5,
// Fusion/Interior 57.7; below them all lies what any pass must hold at once,
// the photo decoded (3) beside its 16-bit final image (6). A photo beyond
// it cannot be processed at all: Step 1 refuses such a photo, with its
// size, before it reserves anything for it. Photos carry no pixel limit of
// their own; the machine's memory is the limit.
inline uint64_t least_bytes_to_process(int32_t width, int32_t height)
{
    return uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 21 / 2;
}

// A full size as the engines are told it (optimParam::photo): each side
// truncated, 0 x 0 (the image itself) when a side is below 1.
inline PhotoSize photo_size(SizeF full)
{
    if (!(full.width >= 1.0) || !(full.height >= 1.0))
        return {};
    return {static_cast<int32_t>(std::min(full.width, 2147483647.0)),
            static_cast<int32_t>(std::min(full.height, 2147483647.0))};
}

// The preview size at `level` of a full size, not rounded. A side of 0 or
// less gives the full size back. No side is made smaller than
// kMinPreviewSide (or the photo's side, when that is smaller), so that every
// method renders the preview of a very elongated photo: a 30000 x 10 photo
// previews at 880 x 10, shown letterboxed, rather than at 880 x 0.29.
inline constexpr double kMinPreviewSide = kMinPhotoSide;
SizeF previewDimForSizeLevel(int32_t level, SizeF origDim);

// The preview size adjusted to the full size's chain of halvings (whole
// numbers). Sizes whose short side is below 2 have no such chain: the preview
// size comes back unchanged (truncated). The adjusted short side keeps the
// photo's proportion but not below kMinPreviewSide (or the photo's side).
SizeF tm3BasePreviewSize(SizeF previewDim, SizeF origDim);

// The zoom a preview shows after its window changed size: Step 2's levels
// and Step 3's zoom alike. The user's zoom is what is remembered: shown
// while the whole photo shows at it; as the window shrinks below it, the
// largest zoom that still shows the whole photo; as the window grows, back
// up to the user's zoom and never past it. A zoom the user chose past the
// fit (the photo scrolls on purpose) stays whatever the size. `shown` is the
// zoom shown now; `fitBefore` and `fitNow` the largest zooms that show the
// whole photo in the preview area before and after the change.
template <class Zoom>
Zoom zoom_for_window(Zoom user, Zoom shown, Zoom fitBefore, Zoom fitNow)
{
    if (shown != std::min(user, fitBefore))
        return shown;
    return std::min(user, fitNow);
}

// What the saving step writes besides the pixels. The data are held by
// reference, as they were given.
class SaveTimeImageInfo {
public:
    // Entries 0 width, 1 height, 2 samples, 3 bits, 5 dots per inch, 6 ICC
    // length, 7 the 16-to-8 flag, 8 IPTC length, 10 orientation; the others
    // are not read.
    void setImageDimsFrom(const ImageDims& dims);
    void setProfileData(SharedBytes data) { profileData = std::move(data); }
    void setExifData(std::shared_ptr<const ExifRecord> data) { exifData = std::move(data); }
    void setGpsData(std::shared_ptr<const GpsRecord> data) { gpsData = std::move(data); }
    void setIptcData(SharedBytes data) { iptcData = std::move(data); }

    int32_t wImage = 0;
    int32_t hImage = 0;
    int32_t spp = 0;
    int32_t bps = 0;
    int32_t iccLength = 0;
    int32_t iptcLen = 0;
    int32_t dpi = 0;
    int32_t orientation = 0;
    int32_t is16to8 = 0;
    SharedBytes profileData;
    std::shared_ptr<const ExifRecord> exifData;
    std::shared_ptr<const GpsRecord> gpsData;
    SharedBytes iptcData;
};

} // namespace tv

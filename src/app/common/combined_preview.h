// The combined preview of the Step 1 list: the selected photos' thumbnails
// merged (bitmap alignment, no crop, no noise reduction, no ghost removal)
// and tone-mapped by the Details Enhancer, shown fitted into 180 x 120.
// Small thumbnails (r(w) + r(h) < 4, r(v) = log2(v / 32) rounded half up
// from its integer part) use the enhancer's Light mode; larger ones its
// default settings.
//
// Threads: the caller's (the main thread); the tone mapping spreads its rows
// over `threads` and returns when done.
#pragma once

#include "app/common/hdr_image_document.h"
#include "app/common/user_defaults.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <optional>

namespace tv {

struct CombinedPreview {
    int32_t width = 0;  // the thumbnails' size
    int32_t height = 0;
    int32_t samples = 0; // 3 RGB or 1 grey
    Bytes pixels;        // width x height x samples, 8-bit
    // Where it is shown: fitted into 180 x 120, never enlarged.
    double frameWidth = 0.0;
    double frameHeight = 0.0;
};

// r(v): the integer part (towards zero) of log2(v / 32), plus 1 when the
// fraction above it exceeds one half.
int32_t combined_preview_scale_term(int32_t v);

// The enhancer settings for a preview of w x h: the method-1 defaults, in
// Light mode (slot 16 = 0) when r(w) + r(h) < 4.
MethodParams combined_preview_params(int32_t w, int32_t h);

// The frame a w x h preview is shown in: width min(w, 180), height scaled
// with it; when that height exceeds 120, height 120 and the width scaled.
void combined_preview_frame(int32_t w, int32_t h, double* frameWidth, double* frameHeight);

// Tone-maps an RgbePlanarRows image of w x h into w x h x samples 8-bit
// bytes with the Details Enhancer (method 1) through the tone-mapping
// front, or nothing when it fails. The front runs on the processors this
// process may use; the result does not depend on their number.
std::optional<Bytes> enhancer_tone_map_preview(const MethodParams& params, const Bytes& hdr, int32_t w, int32_t h,
                                               int32_t samples);

// The combined preview of the document's listed photos (their thumbnails,
// the selected ones when two or more are listed), or nothing when there are
// no thumbnails or the merge or the tone mapping fails. Sets the document's
// indexBasePhoto and may turn exifFound off, as every merge does.
// Thumbnails that a camera letterboxed (a 16:9 photo in its 160 x 120
// thumbnail) keep their bars, but one plain black: aligned, merged and
// tone-mapped, the bars would show the shifted photos' edges and the JPEG
// noise of the bars made loud.
std::optional<CombinedPreview> make_combined_preview(ZQHdrImageDocument& document, const UserDefaults& defaults,
                                                     int32_t threads);

} // namespace tv

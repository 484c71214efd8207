// What a run of "Fusion/Natural" or "Fusion/Interior" keeps for the next
// run on the same photos: the Step 2 preview renders the same photos again
// and again with one setting changed, and most of a run does not depend on
// the setting that changed.
//
// A run is a chain of stages, each fed by the stage before it and by some
// settings of its own:
//  - the photos' band-pass levels: by nothing but the photos;
//  - the weight pyramids and the blended pyramid: by slots 0, 1 and 2 (as
//    the run rewrites them for Interior) and the ghost override;
//  - the collapse: by slots 8 and 13;
//  - Interior's second stage: by slots 0, 1, 14, 16 and 17 as they arrive;
//  - the colour stage: by the whole settings block (it always runs).
// exposure_fusion_reusing runs only the stages whose inputs changed since
// the kept ones were made, and gives exactly the bytes exposure_fusion
// gives for the same arguments (a test runs both over sequences of
// settings). Photos, ghost mask and ghost-fill list are compared with the
// kept copies on every run; any difference starts the chain afresh.
//
// Memory: for n photos of w x h x spp and P = pyramid_buffer_size(w, h)
// some (n + 4) x spp x P x 2 + n x P x 2 + (n + 2) x w x h x spp bytes (170
// MB for three photos at 1824 x 1216), kept until clear() or the object's
// end.
//
// Threads: the object belongs to its owner (one Step 2 window's renderer)
// and serves one run at a time; it holds no global state. Runs spread their
// passes over threads as exposure_fusion does.
#pragma once

#include "fusion/fusion_settings.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <memory>

namespace tv {

class FusionReuse {
public:
    FusionReuse();
    ~FusionReuse();
    FusionReuse(FusionReuse&&) noexcept;
    FusionReuse& operator=(FusionReuse&&) noexcept;
    FusionReuse(const FusionReuse&) = delete;
    FusionReuse& operator=(const FusionReuse&) = delete;

    // Lets everything kept go.
    void clear();

    // Which stages the last run made anew (tests and benchmarks).
    struct Stages {
        bool bands = false;       // the photos' band-pass levels
        bool blend = false;       // weights and blended pyramid
        bool collapse = false;
        bool secondStage = false; // Interior only
    };
    const Stages& lastRun() const;

    struct State;

private:
    friend int32_t exposure_fusion_reusing(FusionReuse& reuse, MethodParams* settings, int32_t n, optimParam options,
                                           const ImageDesc& desc, const unsigned char* photos,
                                           const int32_t* indexFixedExpo, const unsigned char* ghostMask,
                                           unsigned char* image);
    std::unique_ptr<State> state_;
};

// exposure_fusion (exposure_fusion.h) for the Fusion front's runs, keeping
// what `reuse` can serve again: 16-bit weights and pyramids, no progress,
// no region map, no kept buffer, no panorama wrap, and an image written
// packed (rowOut = w x spp) into `image` (w x h x spp x bpsOut / 8 bytes;
// the caller's, written only on success). Photos, mask and list are only
// read (the Interior layers go to memory of the object's own). The
// settings are rewritten as exposure_fusion rewrites them. The same codes
// as exposure_fusion; in addition -1 for rowOut other than w x spp, and
// slot 19 (reuse of a kept image) = 1 runs as exposure_fusion would without
// a kept buffer. A failure lets everything kept go.
int32_t exposure_fusion_reusing(FusionReuse& reuse, MethodParams* settings, int32_t n, optimParam options,
                                const ImageDesc& desc, const unsigned char* photos, const int32_t* indexFixedExpo,
                                const unsigned char* ghostMask, unsigned char* image);

} // namespace tv

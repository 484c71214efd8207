// HDR merging: the exposure merge into RgbePlanarRows, the automatic ghost
// mask, the pyramid-blending merge that fills ghost areas, and the merge
// object that drives them. The public header of the merge: other areas
// include this, never the headers below it.
//
// Contract (engine_records.h): buffers belong to the caller and routines
// allocate only scratch, freed before they return; they run on the calling
// thread and split rows over threads they create and join within the call,
// with results that do not depend on the thread count; progress goes
// through report_progress (and the merge object's notifications) on the
// calling thread; codes are 1, a count or the rows on success and -1 bad
// argument, -2 unsupported layout or depth, -3 read failure, -4 out of
// memory, -5 unsupported depth pair. A failure leaves the outputs untouched.
#pragma once

#include "imageio/imageio.h"
#include "merge/exposure_merge.h"
#include "merge/ghost_mask.h"
#include "merge/pyramid_blend.h"
#include "merge/merge_to_hdr.h"
#include "merge/photo_noise_model.h"
#include "merge/tile_denoiser.h"
#include "merge/photo_noise_reduction.h"
#include "merge/consistent_merge.h"
#include "merge/rgbe_conversions.h"
#include "merge/hdr_noise.h"
#include "merge/response_stats.h"
#include "merge/chromatic_aberration.h"
#include "merge/hdr_aberration_noise_pass.h"

// HDR merging: the public header of subsystem 3. Other subsystems include
// this, never the headers below it.
#pragma once

#include "imageio/imageio.h"
#include "merge/pyramid.h"
#include "merge/exposure_merge.h"
#include "merge/ghost_mask.h"
#include "merge/pyramid_blend.h"
#include "merge/merge_to_hdr.h"
#include "merge/consistent_merge.h"
#include "merge/rgbe_conversions.h"
#include "merge/hdr_noise.h"
#include "merge/response_stats.h"
#include "merge/chromatic_aberration.h"
#include "merge/hdr_aberration_noise_pass.h"

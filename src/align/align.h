// Image alignment: the public header of the align library. Other libraries
// (and the application) include this, never the headers below it.
//
// Contract for every routine of the library:
//  - Buffers belong to the caller. Photo stacks hold n photos one after
//    another, each h rows of w pixels of spp interleaved samples, 8-bit or
//    native 16-bit, rows packed; aligners rewrite them in place, and only
//    once every shift or transform is known, so a failure leaves them as
//    they were. Routines allocate only scratch memory and free it before
//    they return.
//  - Routines run on the calling thread; the feature alignment spreads its
//    tiles, and the warping its rows, over threads it creates and joins
//    within the call, with results that do not depend on the thread count.
//    Nothing is kept between calls, so calls on different data may run at
//    the same time. The
//    robust estimators draw from a random stream of their own, started
//    afresh by every call: the same arguments always give the same result.
//  - Progress: only align_photos_by_features (and warp_and_crop_photos)
//    report, through report_progress on the calling thread; a cancel ends
//    them with -1000 before the photos are touched.
//  - Return codes: a count or a size (0 or more) for success; -1 bad
//    argument, -2 unsupported bit depth, -4 out of memory (nothing written),
//    -1000 cancelled. potentialTransNum answers with a score (0 or more), -1
//    (no transform) or -4, as a float.
#pragma once

#include "align/feature_detect.h"
#include "align/reglib.h"
#include "align/bitmap_align.h"
#include "align/transform_model.h"
#include "align/homography_estimation.h"
#include "align/affine_estimation.h"
#include "align/transform_toolbox.h"
#include "align/warp_crop.h"
#include "align/feature_align.h"

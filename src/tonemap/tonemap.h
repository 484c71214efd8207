// Tone mapping: the public header of the tonemap library. Other libraries
// (and the application) include this, never the headers below it.
//
// Contract (that of the engine records, ImagingLibs/Zuzuzeve/engine_records.h;
// each header below says only where it differs):
//  - Buffers belong to the caller. Routines allocate scratch memory only, all
//    of it before they write anything (-4 when it cannot be had), and free it
//    before they return. A failure leaves the caller's outputs untouched.
//  - Routines run on the calling thread; passes split over threads create and
//    join them within the call (never more than 32), so nothing runs after a
//    routine returns. Results do not depend on the thread count unless the
//    header says so (the conjugate-gradient dot products); a band whose thread
//    cannot be created runs on the calling thread.
//  - Progress goes only through report_progress, on the calling thread; the
//    ToneMap front turns it into "progressReportUpdated" notifications
//    (engine services) on the same thread.
//  - Return codes: 1, a count or the image height on success; -1 bad argument
//    or a file that cannot be created, -2 unsupported layout or bit depth or a
//    short write, -4 out of memory, -5 statistics whose minimum is not below
//    their maximum (or settings that leave no output range); further codes
//    stand in each header (the Contrast Optimizer's normalisation gives -101
//    and -102).
//  - Temporary files exist only when the caller asks for the out-of-core
//    paths and names them: they are created exclusively with mode 0600 and
//    removed on every path, except a result file handed back on success.
//
// Two fronts sit on the four methods: the ToneMap class (tone_map_front.h;
// thumbnail, preview and full-resolution renders of an HDR image) and the
// flat tone_map_by_method (method_dispatch.h; preset thumbnails, also of the
// fusion methods, whose engines it calls from the fusion library, one
// below this one). The Daza Zuzuzeve's entry is tone_zuzuzeve.h.
//
// The colour stage the methods finish with (hue tables, final_color_pass,
// HDR statistics) lives one library below, in colorstage, and comes with
// this header.
#pragma once

#include "colorstage/colorstage.h"
#include "tonemap/tone_compressor.h"
#include "tonemap/poisson_relax.h"
#include "tonemap/poisson_multigrid.h"
#include "tonemap/poisson_cg.h"
#include "tonemap/gradient_attenuation.h"
#include "tonemap/enhancer_final_pass.h"
#include "tonemap/details_enhancer.h"
#include "tonemap/lum_pyramid.h"
#include "tonemap/contrast_optimizer_color.h"
#include "tonemap/contrast_optimizer.h"
#include "tonemap/contrast_optimizer_fixed.h"
#include "tonemap/tone_zuzuzeve.h"
#include "tonemap/method_dispatch.h"
#include "tonemap/tone_map_front.h"

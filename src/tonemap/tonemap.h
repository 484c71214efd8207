// Tone mapping: the public header of the tonemap library. Other libraries
// (and the application) include this, never the headers below it.
//
// Contract (that of the engine records, ImagingLibs/Zuzuzeve/engine_records.h):
//  - Buffers belong to the caller; routines allocate only scratch memory, all
//    of it before they write anything, and free it before returning. A
//    failure leaves the caller's outputs untouched.
//  - Routines run on the calling thread and split their rows over threads
//    created and joined within the call; results do not depend on the thread
//    count, and a band whose thread cannot be created runs on the calling
//    thread.
//  - Progress, where a routine reports it, goes through report_progress on
//    the calling thread.
//  - Return codes: a count above 0 for success; -1 bad argument, -2
//    unsupported layout or bit depth, -4 out of memory, -5 statistics whose
//    minimum is not below their maximum (or settings that leave no output
//    range); -101 and -102 from the Contrast Optimizer's normalisation.
//
// The colour stage the methods finish with (hue tables, final_color_pass,
// HDR statistics) lives one library below, in colorstage, and comes with
// this header.
#pragma once

#include "colorstage/colorstage.h"
#include "tonemap/tone_compressor.h"
#include "tonemap/lum_pyramid.h"
#include "tonemap/contrast_optimizer_color.h"
#include "tonemap/contrast_optimizer.h"
#include "tonemap/contrast_optimizer_fixed.h"

// Exposure fusion: the engines that blend aligned photos straight into a
// displayable 8- or 16-bit image, and the kernels they are made of. The
// public header of fusion: other areas include this, never the headers
// below it.
//  - exposure_fusion.h: "Fusion/Natural" and "Fusion/Interior" (method
//    codes 10 and 15), well-exposedness weights blended over Laplacian
//    pyramids;
//  - fusion_front.h: the Fusion object through which the interface runs
//    them (geometry, settings, ghost-fill photo, alerts);
//  - simple_blends.h: "Average" (14), "Fusion/2 images" (13) and the mean
//    blend of code 12;
//  - intensive.h: "Fusion/Intensive" (11), weights from an edge-preserving
//    smoothing of each photo's luminance;
//  - interior_stage.h: the second stage of "Fusion/Interior", with its
//    fast reduce (fast_reduce.h) and L*a*b* conversions (lab_conversions.h);
//  - the kernels: fusion_weights.h, laplacian_blend.h, level_difference.h.
// Fusion sits on the pyramid library (level geometry, Gaussian reduce,
// 9-tap expansion and Laplacian accumulation) and on the colour stage that
// finishes every result; never on the merge or on tone mapping (whose
// method dispatcher calls fusion).
//
// Contract (as for the whole engine, ImagingLibs/Zuzuzeve/engine_records.h):
//  - Buffers belong to the caller: photos, weight planes, pyramids and
//    output. Routines allocate only scratch, all of it before they write,
//    and free it before they return; they keep no state between calls (but
//    for the Interior flag of exposure_fusion.h).
//  - Threads: the entries run on the calling thread and split rows, tiles
//    or photos over at most 32 threads created and joined within the call
//    (engine_thread_count decides how many) with disjoint writes: the bytes
//    do not depend on the thread count.
//  - Progress: only exposure_fusion reports, through report_progress on
//    the calling thread, between its stages. The Fusion object shows its
//    failures as alerts through the engine's alert sink.
//  - Codes: a count (rows, samples, n) or 1 on success; 0 for nothing to do;
//    -1 a bad argument (null buffer, negative size, a pyramid deeper than
//    the image, no weight pyramid); -2 an unsupported depth (photos,
//    weights, output) or channel count; -4 out of memory; -16 a pyramid
//    depth other than 16 bits. A failure writes nothing, except where an
//    entry says otherwise; the colour stage's failure is the entry's.
//  - Sizes handed to the per-level and per-band kernels are trusted (checked
//    by assertions in debug builds); the whole-image entries check them.
#pragma once

#include "fusion/fusion_settings.h"
#include "fusion/fusion_weights.h"
#include "fusion/laplacian_blend.h"
#include "fusion/level_difference.h"
#include "fusion/fast_reduce.h"
#include "fusion/lab_conversions.h"
#include "fusion/interior_stage.h"
#include "fusion/exposure_fusion.h"
#include "fusion/fusion_front.h"
#include "fusion/simple_blends.h"
#include "fusion/intensive.h"
#include "fusion/fusion_reuse.h"

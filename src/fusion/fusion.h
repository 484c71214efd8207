// Exposure fusion: the well-exposedness weights of a bracket, the Laplacian
// blend of the photos by those weights with its collapse, and the bilinear
// level kernels of the second stage. The public header of fusion: other
// areas include this, never the headers below it. Fusion sits on the
// pyramid library (level geometry, Gaussian reduce, 9-tap expansion and
// Laplacian accumulation, weight planes from masks) and never on the merge.
//
// Contract (as for the whole engine, ImagingLibs/Zuzuzeve/engine_records.h):
//  - Buffers belong to the caller: photos, weight planes, pyramids and
//    output. Routines allocate only small scratch (tables, lists), freed
//    before they return; they keep no state between calls.
//  - Threads: the entries run on the calling thread. fusion_weights and the
//    _threaded forms split rows (or photos) over at most 32 threads created
//    and joined within the call (engine_thread_count decides how many) and
//    write disjoint rows: the bytes do not depend on the thread count.
//  - Progress: nothing here reports; the fusion engine reports between its
//    stages through report_progress.
//  - Codes: a count (rows, samples, n) or 1 on success; 0 for nothing to do;
//    -1 a bad argument (null buffer, negative size, a pyramid deeper than
//    the image, no weight pyramid); -2 an unsupported depth (photos,
//    weights, output) or channel count; -4 out of memory; -16 a pyramid
//    depth other than 16 bits. A failure writes nothing.
//  - Sizes handed to the per-level and per-band kernels are trusted (checked
//    by assertions in debug builds); the whole-pyramid entries check them.
#pragma once

#include "fusion/fusion_settings.h"
#include "fusion/fusion_weights.h"
#include "fusion/laplacian_blend.h"
#include "fusion/level_difference.h"

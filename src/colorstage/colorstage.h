// The colour stage shared by tone mapping and exposure fusion: the public
// header of the colorstage library. Other libraries include this, never the
// headers below it.
//
// Contract (that of the engine records, ImagingLibs/Zuzuzeve/engine_records.h):
//  - Buffers belong to the caller. Routines allocate only scratch memory,
//    all of it before they write anything, and free it before returning; a
//    failure leaves the caller's outputs untouched.
//  - Routines run on the calling thread. final_color_pass and
//    blend_with_source_photo split their rows over threads created and joined
//    within the call (a band whose thread cannot be created runs on the
//    calling thread); results do not depend on the thread count.
//  - Nothing here reports progress.
//  - Return codes: 1 or a count for success; -1 bad argument, -2 unsupported
//    bit depth, -4 out of memory.
//
// It sits below tone mapping and fusion (both call final_color_pass and the
// hue tables), so neither has to link the other.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "colorstage/pixel_layout.h"
#include "colorstage/hue_tables.h"
#include "colorstage/final_color_pass.h"
#include "colorstage/hdr_stats.h"

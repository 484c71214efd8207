// Image pyramids: the one level geometry, Gaussian reduction and expansion,
// weight planes made from masks, and the Laplacian levels of a blend. It
// sits below the merge, tone mapping and exposure fusion, which all build
// pyramids the same way; it depends on the imaging core alone.
//
// Contract (as for the whole engine, ImagingLibs/Zuzuzeve/engine_records.h):
//  - Every buffer belongs to the caller. The levels of a pyramid lie one
//    after another in one caller-owned buffer, addressed by offsets counted
//    in samples; nothing here keeps state between calls.
//  - Functions run on the calling thread. The _threaded forms split rows
//    over threads they create and join within the call (engine_thread_count
//    decides how many) and give the same bytes for every thread count.
//  - Nothing reports progress.
//  - Codes: a positive value (usually the rows written) on success; 0 for
//    work that is refused without writing anything (an unsupported depth or
//    a level too small to reduce); -1 a bad argument; -4 out of memory;
//    -16 an accumulator depth other than 16 bits.
#pragma once

#include "pyramid/levels.h"
#include "pyramid/gaussian_pyramid.h"
#include "pyramid/weights.h"
#include "pyramid/laplacian.h"

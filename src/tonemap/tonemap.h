// Tone mapping: the public header of the tone-mapping engine. Other engine
// libraries and the application include this, never the headers below it.
//
// Contract (each header below says only where it differs):
//  - Buffers belong to the caller. Routines allocate scratch memory only, all
//    of it before they write anything (-4 when it cannot be had), and free it
//    before they return.
//  - Routines run on the calling thread; passes split over threads create and
//    join them within the call (never more than 32), so nothing runs after a
//    routine returns. Results do not depend on the thread count unless the
//    header says so (the conjugate-gradient dot products).
//  - Progress goes only through report_progress, on the calling thread; the
//    answer (cancel) is not used by the solvers.
//  - Return codes: 1, a count or the image height on success; -1 bad argument
//    or a file that cannot be created, -2 unsupported layout or a short write,
//    -4 out of memory; further codes stand in each header.
//  - Temporary files exist only when the caller asks for the out-of-core
//    paths and names them: they are created exclusively with mode 0600 and
//    removed on every path, except a result file handed back on success.
#pragma once

#include "imageio/imageio.h"
#include "tonemap/poisson_relax.h"
#include "tonemap/poisson_multigrid.h"
#include "tonemap/poisson_cg.h"

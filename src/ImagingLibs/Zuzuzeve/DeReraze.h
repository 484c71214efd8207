// The DeReraze imaging class library: exceptions, memory routines, transfer
// curves and their look-up tables, Hermite spline curves, colour spaces and
// one-colour formulas, the bitmap family, the image conversions, the image
// arithmetic and statistics, and the two renderers (the Daza Zuzuzeve tone
// mapper with its filters and hue kernels, and the colour equaliser). Only
// the imaging core itself uses these classes; other areas of the engine
// reach the library through its flat entry points, which catch every
// cException and return an engine code.
//
// Conventions: classes c..., enumerations e..., structures s..., members f...,
// arguments p...; every public operation checks its arguments first and throws
// (DERERAZE_THROW) before it changes anything. Objects are created with new and
// deleted by their creator; a bitmap owns its pixels and its colour space.
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"
#include "ImagingLibs/Zuzuzeve/cBitmapBGR16.h"
#include "ImagingLibs/Zuzuzeve/cBitmapBGR8.h"
#include "ImagingLibs/Zuzuzeve/cBitmapU16T.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32T.h"
#include "ImagingLibs/Zuzuzeve/cBitmapY32.h"
#include "ImagingLibs/Zuzuzeve/cBitmapY8.h"
#include "ImagingLibs/Zuzuzeve/cColorEqRenderer.h"
#include "ImagingLibs/Zuzuzeve/cColorFormulas.h"
#include "ImagingLibs/Zuzuzeve/cColorSpace.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cHermiteSpline.h"
#include "ImagingLibs/Zuzuzeve/cHueKernels.h"
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"
#include "ImagingLibs/Zuzuzeve/cMatrix33.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"
#include "ImagingLibs/Zuzuzeve/cTmFilters.h"
#include "ImagingLibs/Zuzuzeve/cTmRenderer.h"
#include "ImagingLibs/Zuzuzeve/cTransfer.h"

// The test kit in one include: synthetic scenes and brackets, image
// comparison, engine inputs (settings blocks, the RGBE exponent table), and
// the location of the real test photos.
#pragma once

#include "kit/compare.h"
#include "kit/engine_inputs.h"
#include "kit/render.h"
#include "kit/scene.h"
#include "kit/strips.h"
#include "kit/testdata.h"

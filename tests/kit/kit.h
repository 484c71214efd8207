// The test kit in one include: synthetic scenes and brackets, image
// comparison, and the location of the real test photos.
#pragma once

#include "kit/compare.h"
#include "kit/render.h"
#include "kit/scene.h"
#include "kit/testdata.h"

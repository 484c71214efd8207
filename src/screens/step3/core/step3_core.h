// Everything the Step 3 window uses of its Qt-free half: the finishing
// kernels, the finishing pass and the controller's image state, the crop
// geometry and the save rules.
#pragma once

#include "screens/step3/core/crop_geometry.h"
#include "screens/step3/core/finishing_kernels.h"
#include "screens/step3/core/finishing_pass.h"
#include "screens/step3/core/save_options.h"

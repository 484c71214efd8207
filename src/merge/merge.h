// HDR merging: the public header of subsystem 3. Other subsystems include
// this, never the headers below it.
#pragma once

#include "imageio/imageio.h"
#include "merge/pyramid.h"

// Image files and metadata, and the whole-image kernels: the public header of
// subsystem 2. Other subsystems include this, never the headers below it.
// Same contract as the engine records (ImagingLibs/Zuzuzeve/engine_records.h):
// caller-owned buffers, calling-thread work, negative codes for failures.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/ordering.h"

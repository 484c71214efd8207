// Imaging core: the public header of subsystem 1. Other subsystems include
// this, never the individual headers below it.
#pragma once

#include "ImagingLibs/Zuzuzeve/engine_records.h"
#include "ImagingLibs/Zuzuzeve/parallel_for.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"
#include "ImagingLibs/Zuzuzeve/icc_builder.h"
#include "ImagingLibs/Zuzuzeve/engine_services.h"

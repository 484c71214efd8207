// The imaging core: the engine's records and return codes, progress, threads,
// scratch memory, the built-in ICC profiles and the engine's services
// (notifications, alerts, localised texts). The public header of the core:
// other areas include this, never the headers below it. The DeReraze class
// library (DeReraze.h) is the core's own and is not reached from here.
//
// The contract every engine routine keeps is written once, in
// engine_records.h: caller-owned buffers, work on the calling thread (threads
// created and joined within the call), progress only through
// report_progress, and the negative return codes.
#pragma once

#include "ImagingLibs/Zuzuzeve/engine_records.h"
#include "ImagingLibs/Zuzuzeve/parallel_for.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"
#include "ImagingLibs/Zuzuzeve/icc_builder.h"
#include "ImagingLibs/Zuzuzeve/engine_services.h"

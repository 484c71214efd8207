#include "ImagingLibs/Zuzuzeve/parallel_for.h"

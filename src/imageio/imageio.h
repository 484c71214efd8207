// Image files and metadata, and the whole-image kernels: the public header of
// subsystem 2. Other subsystems include this, never the headers below it.
// Same contract as the engine records (ImagingLibs/Zuzuzeve/engine_records.h):
// caller-owned buffers, calling-thread work, negative codes for failures.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/ordering.h"
#include "imageio/c_locale_numbers.h"
#include "imageio/method_params.h"
#include "imageio/xmp_settings.h"
#include "imageio/icc_profiles.h"
#include "imageio/photo_metadata.h"
#include "imageio/exposure_metadata.h"
#include "imageio/exif_writer.h"
#include "imageio/image_file_info.h"
#include "imageio/bitmap_rep.h"
#include "imageio/rgbe_codec.h"
#include "imageio/tiff_reader.h"
#include "imageio/psd_reader.h"
#include "imageio/radiance.h"
#include "imageio/ghost_mask_file.h"
#include "imageio/jpeg_io.h"
#include "imageio/tiff_writer.h"
#include "imageio/resample.h"
#include "imageio/rotate_crop.h"
#include "imageio/manip.h"
#include "imageio/grey_filters.h"
#include "imageio/raw_info.h"
#include "imageio/raw_develop.h"
#include "imageio/dng_lib.h"
#include "imageio/raw_passes.h"
#include "imageio/photo/photo.h"

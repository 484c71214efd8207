// Image files and metadata, and the whole-image kernels: the public header of
// subsystem 2. Other subsystems include this, never the headers below it.
// Same contract as the engine records (ImagingLibs/Zuzuzeve/engine_records.h):
// caller-owned buffers, calling-thread work, negative codes for failures.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/kernels/ordering.h"
#include "imageio/metadata/c_locale_numbers.h"
#include "imageio/metadata/method_params.h"
#include "imageio/metadata/xmp_settings.h"
#include "imageio/metadata/icc_profiles.h"
#include "imageio/metadata/photo_metadata.h"
#include "imageio/metadata/exposure_metadata.h"
#include "imageio/metadata/exif_writer.h"
#include "imageio/formats/image_file_info.h"
#include "imageio/formats/bitmap_rep.h"
#include "imageio/kernels/rgbe_codec.h"
#include "imageio/formats/tiff_reader.h"
#include "imageio/formats/psd_reader.h"
#include "imageio/formats/radiance.h"
#include "imageio/formats/ghost_mask_file.h"
#include "imageio/formats/jpeg_io.h"
#include "imageio/formats/tiff_writer.h"
#include "imageio/kernels/resample.h"
#include "imageio/kernels/rotate_crop.h"
#include "imageio/kernels/manip.h"
#include "imageio/kernels/grey_filters.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/raw_develop.h"
#include "imageio/raw/dng_lib.h"
#include "imageio/raw/raw_passes.h"

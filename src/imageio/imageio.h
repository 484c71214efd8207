// Image files and metadata, source photos, and the whole-image kernels. The
// public header of imageio: other areas include this, never the headers
// below it.
//
// Contract (engine_records.h): buffers belong to the caller and routines
// allocate only scratch, freed before they return; every call runs on the
// calling thread (the resampler and the RAW passes split rows over threads
// they create and join within the call, with the same bytes for any thread
// count) and keeps no state between calls, so two threads may read and write
// different files at once; nothing reports progress; codes are a positive
// value on success and -1 cannot open or bad argument, -2 unsupported layout
// or depth, -3 read or library failure, -4 out of memory. Every save writes
// beside its target and renames, so a failed save leaves the file as it was.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

// Files: JPEG, TIFF, PSD/PSB and Radiance, ghost-mask files, decoded bitmaps,
// the 13-word image description and the record of live temporary files.
#include "imageio/formats/image_dims.h"
#include "imageio/formats/bitmap_rep.h"
#include "imageio/formats/tiff_reader.h"
#include "imageio/formats/psd_reader.h"
#include "imageio/formats/radiance.h"
#include "imageio/formats/ghost_mask_file.h"
#include "imageio/formats/jpeg_io.h"
#include "imageio/formats/jpeg_markers.h"
#include "imageio/formats/tiff_writer.h"
#include "imageio/formats/saved_image.h"
#include "imageio/formats/live_temporary_files.h"

// Metadata and settings: photo and exposure metadata, Exif writing, method
// settings and their XMP packets, C-locale numbers, ICC profiles.
#include "imageio/metadata/c_locale_numbers.h"
#include "imageio/metadata/method_params.h"
#include "imageio/metadata/method_schema.h"
#include "imageio/metadata/xmp_settings.h"
#include "imageio/metadata/icc_profiles.h"
#include "imageio/metadata/photo_metadata.h"
#include "imageio/metadata/exposure_metadata.h"
#include "imageio/metadata/exif_writer.h"

// Camera RAW and DNG: reading them in the RAW reader's process (the road
// every program takes), and the in-process identification, development and
// linear DNG layer that the reader runs.
#include "imageio/raw/raw_reader.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/raw_develop.h"
#include "imageio/raw/decoder/dng_lib.h"
#include "imageio/raw/decoder/raw_passes.h"

// Whole-image kernels: resampling, rotation and cropping, grey-level
// filters, the manipulation object, ordering and histograms, the RGBE codec,
// HSL colours.
#include "imageio/kernels/ordering.h"
#include "imageio/kernels/rgbe_codec.h"
#include "imageio/kernels/resample.h"
#include "imageio/kernels/rotate_crop.h"
#include "imageio/kernels/manip.h"
#include "imageio/kernels/grey_filters.h"
#include "imageio/kernels/hsl.h"

// Source photos as the workflow meets them: one description and one decode
// call for every format, and decoding straight into a photo stack.
#include "imageio/photo/photo.h"

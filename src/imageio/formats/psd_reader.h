// Reading Photoshop documents (PSD) and large documents (PSB) as source
// photos: the description and the ICC profile from the header and image
// resources, and the merged image (raw or PackBits, 8/16/32 bits) as
// interleaved RGB or, for 32 bits, RgbePlanarRows. Only RGB documents are
// accepted; alpha and spot channels are not read.
//
// Numbers in these files are big-endian. PSD and PSB differ in the width of
// the layer-and-mask section length and of the PackBits row byte counts; the
// header's version field (1 PSD, 2 PSB) decides, whatever the file is named.
// Sizes from the header are checked against the file before any buffer is
// allocated. Plain functions without shared state.
#pragma once

#include "imageio/formats/bitmap_rep.h"
#include "imageio/formats/image_dims.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tv {

// Reads the header and image resources into info (zero-filled by the caller;
// untouched on failure): width, height, bitsIn (bits per channel: 1, 8, 16
// or 32), samplesPerPixel (the channels), resolution and
// yResolution (the integer parts of resource 1005's horizontal and vertical
// resolution), iccLength (the data size of resource 1039), and in info.psd
// the offset just past the image resources and the offset of resource 1058's
// data (Exif). Returns that first offset (above 0) on success; -1 the file
// cannot be opened or read, or its resources section runs past its end; -2
// the signature is not "8BPS"; -3 fewer than 3 channels, a colour mode other
// than RGB (3), or a width or height of 0 or beyond the format's limit.
int read_psd_info(const char* path, ImageDims* info);

// Copies resource 1039 (the ICC profile) into buffer of capacity bytes.
// Returns the profile length; 0 when there is no such resource or its size
// is 0; -1 the file cannot be opened or read, or the profile is longer than
// capacity; -2, -3 as read_psd_info.
int read_psd_icc_profile(const char* path, unsigned char* buffer, size_t capacity);

// The version field of the header: 1 PSD, 2 PSB; -1 when the file cannot be
// opened or is no "8BPS" file.
int psd_header_version(const char* path);

// Decodes the merged image. info: width, height, bitsIn, samplesPerPixel and
// info.psd's layer section offset from read_psd_info, and
// info.psd.lengthFieldBits (64 for a PSB, 32 for a PSD) set by the caller. channelOrder >= 1: R, G, B; below
// 1: B, G, R. rowLength: output row length in samples (0 or anything below
// 3 x width: packed rows; above: padding samples left untouched).
// 8 and 16 bits: 3 samples per pixel, 16-bit samples in the machine's order;
// out holds height x max(rowLength, 3 x width) samples.
// 32 bits (raw only): RgbePlanarRows, 4 x width bytes a row; channel order and
// row length are not used.
// Returns the height; -1 a depth other than 8, 16 or 32, a bad description,
// an open, positioning or read failure (the planes lie beyond the file);
// -2 a compressed 32-bit document or an unknown compression; -3 the PackBits
// data cannot be read, ends before the three planes are complete, or is too
// short to decode to them at PackBits' greatest expansion (64: a run of 128
// bytes from 2), which is found before anything is read; -4 out of memory.
int load_psd(int channelOrder, const char* path, const ImageDims* info, int32_t rowLength,
             void* out);

// Whether the file holds the planes its header declares (info from
// read_psd_info), as load_psd finds before it reads anything: 1; -1 the
// planes lie beyond the file or the description is bad; -2 an unknown
// compression; -3 PackBits data too short for the planes. Reads the header
// and the section lengths only.
int psd_planes_fit_file(const char* path, const ImageDims* info);

// The image manipulation object's PSD decoder: an RGB bitmap of 3 samples of
// dims' depth (bitsIn, 8 or 16), packed rows, calibrated RGB, or null for
// another depth or when load_psd fails. The bitmap is reserved only once
// the file is found to hold the planes its header declares. Sets
// dims->psd.lengthFieldBits from the file's version.
std::unique_ptr<BitmapRep> manip_read_psd(const char* path, ImageDims* dims);

// RgbePlanarRows to floats normalised between the smallest (lo) and largest
// (hi) luminance of rgbe_luminance_stats: floats 0..2 of each four-float cell
// become (channel x 2^(E - 128) - lo) / (hi - lo) clamped to [0, 1] (zeros for
// E = 0); the fourth float is not written. Returns rows; 0 when rows is not
// positive; -1 when hi does not exceed lo.
int rgbe_rows_to_unit_floats(int32_t width, int32_t rows, const unsigned char* rgbe, float* out);

// 16-bit samples to their high bytes, in place: with n = (bytesPerRow + 1) / 2
// samples a row, output byte j is the high byte of sample j for j below
// rows x n, the rows taken as one sequence (a last odd byte has no sample and
// is dropped). Returns rows; 0 when rows is not positive.
int high_bytes_in_place(int32_t unused1, int32_t rows, int32_t unused2, int32_t bytesPerRow,
                        unsigned char* buffer);

// width x height x spp 16-bit samples to their high bytes in out. Returns 1.
int high_bytes_copy(int32_t width, int32_t height, int32_t spp, const uint16_t* in,
                    unsigned char* out);

} // namespace tv

// Reading Photoshop documents (PSD) and large documents (PSB) as source
// photos: the description and the ICC profile from the header and image
// resources, and the merged image (raw or PackBits, 8/16/32 bits) as
// interleaved RGB or, for 32 bits, RgbePlanarRows. Only RGB documents are
// accepted; alpha and spot channels are not read.
//
// Numbers in these files are big-endian. PSD and PSB differ in the width of
// the layer-and-mask section length and of the PackBits row byte counts; the
// header's version field (1 PSD, 2 PSB) decides, whatever the file is named.
// Sizes from the header, and the row byte counts, are checked against the
// file before any buffer is allocated for the image. The merged image is
// decoded a row at a time from the three planes at once (PsdRows), each
// PackBits row from its own byte count, so that a file of junk is refused at
// its first row that does not decode: read as one stream of PackBits, a 19
// MB PSB of random rows declaring 20000 x 20000 had its photo (1.2 GB,
// zero-filled) and a plane reserved before the stream ran out, 1.2 s on the
// idle test machine, and a 75 MB one declaring 40000 x 40000 4.9 GB, 4.7 s;
// each is now refused in 2 ms at 7 MB for the whole process. Plain
// functions without shared state, and one reader of rows.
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

// The rows of an 8- or 16-bit document's merged image, top first, each
// decoded from the three colour planes at once (three places in the file,
// each read ahead a window of 256 KB at a time): nothing is held but the
// windows and a row of each plane, so a caller holds rows as they arrive.
// A PackBits row must decode exactly from its byte count: its codes fill
// the row, none runs past its end, and the data does not end before it
// (bytes left after the row is full are skipped). One reader serves one
// thread.
class PsdRows {
public:
    PsdRows();
    ~PsdRows();
    PsdRows(PsdRows&&) noexcept;
    PsdRows& operator=(PsdRows&&) noexcept;

    // Opens the merged image info describes (read_psd_info's, with
    // info.psd.lengthFieldBits set), channelOrder as load_psd's. Reads the
    // header's section lengths and the row byte counts of the three colour
    // planes. Returns 1; -1 a depth other than 8 or 16, a bad description,
    // or the file cannot be opened, or its planes lie beyond it; -2 an
    // unknown compression; -3 PackBits data too short for the planes at the
    // codec's greatest expansion (64), or a row byte count outside what a
    // row can take (fewer bytes than runs of 128, more than copies of one
    // byte: twice the row) or counts that add up past the file's end; -4
    // out of memory. Nothing is reserved for rows.
    int open(const char* path, const ImageDims& info, int channelOrder);

    // Writes the next row into row: 3 x width interleaved samples of the
    // document's depth, 16-bit ones in the machine's order (row need not be
    // aligned for them). Returns 1; -3 a PackBits row of any plane that does
    // not decode exactly (nothing of the row written); -1 no row left, the
    // reader not open, or a read failure.
    int next(void* row);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Decodes the merged image. info: width, height, bitsIn, samplesPerPixel and
// info.psd's layer section offset from read_psd_info, and
// info.psd.lengthFieldBits (64 for a PSB, 32 for a PSD) set by the caller. channelOrder >= 1: R, G, B; below
// 1: B, G, R. rowLength: output row length in samples (0 or anything below
// 3 x width: packed rows; above: padding samples left untouched).
// 8 and 16 bits: 3 samples per pixel, 16-bit samples in the machine's order;
// out holds height x max(rowLength, 3 x width) samples.
// 32 bits (raw only): RgbePlanarRows, 4 x width bytes a row; channel order and
// row length are not used.
// 8 and 16 bits go through PsdRows, a row at a time.
// Returns the height; -1 a depth other than 8, 16 or 32, a bad description,
// an open, positioning or read failure (the planes lie beyond the file);
// -2 a compressed 32-bit document or an unknown compression; -3 the PackBits
// data cannot be read or does not decode to the planes: too short to decode
// to them at PackBits' greatest expansion (64: a run of 128 bytes from 2)
// or row byte counts that lie (PsdRows::open), found before anything is
// written, or a row that does not decode exactly, found at that row (the
// rows above it are written, it and those below are not); -4 out of memory.
int load_psd(int channelOrder, const char* path, const ImageDims* info, int32_t rowLength,
             void* out);

// Whether the file holds the planes its header declares (info from
// read_psd_info), as load_psd finds before it reads the row byte counts: 1;
// -1 the planes lie beyond the file or the description is bad; -2 an
// unknown compression; -3 PackBits data too short for the planes. Reads the
// header and the section lengths only.
int psd_planes_fit_file(const char* path, const ImageDims* info);

// The image manipulation object's PSD decoder: an RGB bitmap of 3 samples of
// dims' depth (bitsIn, 8 or 16), packed rows, calibrated RGB, or null for
// another depth or when load_psd would fail. The bitmap is reserved only
// once PsdRows has opened the planes (their row byte counts found in the
// file), whole: the photo decoders hold rows as they decode instead
// (photo.h). Sets dims->psd.lengthFieldBits from the file's version.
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

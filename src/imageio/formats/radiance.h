// Radiance RGBE files: a text header, the resolution line "-Y h +X w" (rows
// top to bottom, pixels left to right; the only orientation written or
// accepted) and h scanlines of R, G, B, E bytes, either all flat or all
// run-length encoded. In memory pixels are RgbePlanarRows (per row the R
// bytes, then G, B and E); the bytes are copied unchanged both ways.
//
// Every function opens and closes its own file and keeps no state, so calls
// may run on any thread. Results: a row or line count for success, a
// negative code for failure (see each function). Diagnostics go to the
// standard error stream, except those of the writers and of the preview
// reader, which go to the standard output. Header numbers are written and
// read in the C locale whatever the process locale is.
#pragma once

#include "imageio/metadata/photo_metadata.h"

#include <cstddef>
#include <cstdint>

namespace tv {

// Header lines are read in pieces of at most 127 bytes (a 128-byte buffer),
// each tested as a line of its own. Blank: the first byte is NUL or a
// newline, or it is a tab or space and every byte after it up to the NUL or
// the end of the buffer is a tab, newline or space. A carriage return is not
// blank, so a CRLF blank line does not end a header.
bool is_blank_header_line(const char* line, size_t bufferSize);

// Reads the whole file into out (4 x width x height bytes). Returns height
// (0 when height <= 0); -1 the file does not open, or ends in the header or
// anywhere in the pixel data; -4 memory, or a run-length scanline header
// announcing another width; -200 the resolution line gives another size
// (message on stderr); -201 a scanline header whose third byte is 128 or
// more; -202 a count of 0 or a code that passes the end of its plane.
// A failed read leaves the rows already read in out.
int zq_io_read_rgbe(int width, int height, const char* path, unsigned char* out);

// Reads the file (width x height) subsampled into previewWidth x
// previewHeight pixels of RgbePlanarRows: preview column i takes file column
// trunc(i x width / previewWidth), row n file row trunc(n x height /
// previewHeight) (steps in single precision). Only reduces. Returns height
// (0 when height <= 0); -1 a bad argument, the file does not open or ends in
// the header; -2 pixel data cannot be read (a flat row, a scanline header);
// -4 memory, or another scanline width; -5 the file ends inside a
// run-length scanline; -200, -201, -202 as zq_io_read_rgbe (no message).
int zq_io_read_preview_rgbe(int width, int height, int previewWidth, int previewHeight,
                            const char* path, unsigned char* out);

// dims: width, height, file size in bytes. Returns the index of the
// resolution line (the number of lines before it); -1 the file does not open
// or cannot be positioned (or is too large for a 32-bit size); -2 the header
// never ends; -3 the resolution line gives no positive width and height.
int read_rgbe_dims(const char* path, int dims[3]);

// Reads the capture metadata keys of the header into record (CAMERA,
// CAPDATE, ICC_PROFILE into word 7: 0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB, -1
// when no recognised line; SHUTTER, APERTURE, FOCAL_LENGTH as fractions;
// ISO), leaving every other word alone. Returns the index of the resolution
// line; -1 the file does not open or its header never ends (record
// untouched).
int read_rgbe_header_info(const char* path, ExifRecord* record);

// Both writers write beside the path and move the finished file over it, so
// a failed write (full disk, a file-size limit) leaves the file that was
// there byte for byte; a path that is a folder or a device gets -1.
//
// Writes a new file from RgbePlanarRows pixels with the capture metadata
// keys of record (may be null) and profileName (may be null or empty).
// Widths below 32768 are written run-length encoded, on up to nThreads
// threads (0: engine_processor_count(); the strip writer always uses that),
// the bytes the same for any count; wider ones flat, on the calling thread.
// Returns height (0 when height <= 0, nothing written); -1 a bad argument,
// the file does not open or a write fails; -2 a flat row fails to write;
// -4 memory.
int zq_io_rgbe_write_with_exif(const char* path, int width, int height, const ExifRecord* record,
                               const char* profileName, const unsigned char* pixels, int nThreads = 0);

// Writes strip stripIndex (0 first, which creates the file and its header;
// later strips are appended) of an image of height rows cut into strips of
// rowsPerStrip rows; the last strip holds only the rows left. The strips
// gather in "<path>.partial" beside the path, which the last strip moves
// over the path; a failed strip removes it (a caller that stops before the
// last strip leaves it behind). Returns the
// rows written (0 for a strip past the end, which touches nothing); -1 also
// for a later strip without an earlier one; -2, -4 as above.
int zq_io_rgbe_write(const char* path, int stripIndex, int rowsPerStrip, int width, int height,
                     const unsigned char* stripPixels);

// Reads the file with zq_io_read_rgbe, then makes every pixel whose exponent
// byte is 0 a grey of the smallest of the first count minima and every pixel
// whose exponent byte is 255 a grey of the largest of the first count maxima
// (rgbe_encode_grey; a grey of 0 or less is black). Returns height, 0 when
// height <= 0, -1 for null arguments, or the reader's negative code.
int read_rgbe_fill_extremes(int count, const float* minima, const float* maxima, const char* path,
                            int width, int height, unsigned char* out);

// The run-length coding of one plane of width bytes into codes (room for
// 2 x width + 2 bytes): copy codes of at most 127 bytes (128 when the stretch
// reaches the plane's end just after 127), runs of 5 to 127 equal bytes as
// run codes. Returns the number of code bytes.
size_t rgbe_rle_encode_plane(const unsigned char* plane, int width, unsigned char* codes);

} // namespace tv

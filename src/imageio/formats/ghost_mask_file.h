// Ghosting-mask files: selections drawn on an image for deghosting, each an
// outline (a path of points) with one attached integer (its E value), kept as
// one line of text:
//   "TonalvistaGhostingMask W<w> H<h> N<n> T<total points>" then per selection
//   " S<k> E<e> P<points> C" and "<x>,<y> " per point.
// Numbers are plain decimal integers, which no locale changes. Readers accept
// any white space where the writer puts a space. Plain functions without
// shared state; messages go to the standard error stream.
#pragma once

#include <cstdint>

namespace tv {

// Writes count selections; the points of selection k follow those of the
// selections before it in points (x, y each). The total is the sum of the
// point counts above 0. Written beside path and moved over it when complete
// (a failed write keeps the file that was there). Returns the number of
// points written; -1 the file does not open or a write fails.
int write_mask_file(const char* path, int width, int height, int count, const int* eValues,
                    const int* pointCounts, const int* points);

// Reads the header: stores W, H and N and returns T, the total number of
// points (size the arrays of get_mask_data from N and T). -1 the file does
// not open, cannot be positioned or read; -2 a size below 60 or above
// 1000000 bytes, or a negative W, H, N or T; -4 memory. A file that is not a
// mask file gives a message and 0 with W, H and N at 0.
int get_mask_info(const char* path, int* width, int* height, int* count);

// Reads the selections: eValues and pointCounts get N entries, points 2 x T.
// Returns the number of points read; -1 the file does not open or a point
// does not parse; -2 the header or a selection header does not parse (or is
// negative); -3 the selections carry more points than T (the selections before
// the one that passes T are kept).
int get_mask_data(const char* path, int* eValues, int* pointCounts, int* points);

} // namespace tv

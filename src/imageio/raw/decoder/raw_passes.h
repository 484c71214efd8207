// Additional passes on a LibRaw working image (an opened, unpacked ZQLibRaw
// whose imgdata.image has been built): colour scaling with multipliers from
// a colour temperature, PPG and AHD demosaicing and conversion to the output
// colour space split over threads, and the mode-100 highlight blend. The
// threaded passes cut the image into disjoint parts (row bands; AHD's tile
// interiors), join all threads between the passes and sum per-band
// histograms, so their output is byte for byte that of one thread. A thread that cannot be created runs its band on the
// calling thread (parallel_for does that), after which all are joined.
#pragma once

namespace tv {

class ZQLibRaw;

// LibRaw's colour scaling; with a camera colour matrix and user_temp above 0
// the multipliers come from that daylight temperature first. diagnostics
// writes the scaling values to stderr.
void scale_colors(ZQLibRaw* kit, int user_temp, bool diagnostics = false);

// Border interpolation (3 pixels), then the three PPG passes over rows 1 to
// height - 1, each pass on n threads (n below 2: the calling thread).
void ppg_interpolate_threaded(ZQLibRaw* kit, int n, bool diagnostics = false);

// LibRaw's AHD with its tiles spread over n threads (n below 2: the calling
// thread) and one tile buffer per thread: border interpolation (5 pixels),
// then the bytes of LibRaw's ahd_interpolate, whatever n.
void ahd_interpolate_threaded(ZQLibRaw* kit, int n, bool diagnostics = false);

// One PPG pass (0 green at red and blue sites, 1 red and blue at green sites,
// 2 blue at red and red at blue sites) over rows [first, end), clipped to the
// rows the pass may touch. Returns end.
int ppg_interpolate_rows(ZQLibRaw* kit, int pass, int first, int end);

// Clears the histogram and converts the image to the output colour space on
// n threads, then the colour-count rule of LibRaw's conversion.
void convert_to_rgb_threaded(ZQLibRaw* kit, int n);

// The same on the calling thread.
void convert_to_rgb_pixels(ZQLibRaw* kit);

// The conversion of rows [first, end) with out_cam, counting into histogram
// (4 x 8192 bins, value >> 3).
void convert_to_rgb_rows(ZQLibRaw* kit, int first, int end, const float out_cam[3][4],
                         int (*histogram)[0x2000]);

// ZQLibRaw::blend_clipped_highlights on the kit's image. Returns the pixels
// blended with a weight strictly between 0 and 1.
int kit_blend_clipped_highlights(ZQLibRaw* kit);

} // namespace tv

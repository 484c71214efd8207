/*
 * Runs the colour steps of a RAW development on LibRaw's four-sample image in place: white balance
 * scaling, PPG demosaicing and conversion to the output colour space with its histogram. The
 * demosaicing and the conversion are split into bands of rows handed to parallel_for, whose thread
 * functions call back into the row methods of the ZQLibRaw object. The demosaicing passes depend
 * on each other and run strictly in order, while the bands of the conversion share nothing but the
 * image and the matrix. The free functions at the end forward to the methods and do nothing for a
 * null object.
 */
#include "imageio/raw/raw_passes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/zq_libraw.h"

namespace tv {

namespace {

// One bin for every eight sample values: 65535 >> 3 is 8191, the last bin, so no 16-bit sample can
// index past the end.
constexpr int kHistogramBins = 0x2000;

inline int lim(int x, int lo, int hi) { return std::max(lo, std::min(x, hi)); }
// Limits x to the range between y and z, whichever of them is larger: ulim(120, 100, 90) gives
// 100.
inline int ulim(int x, int y, int z) { return y < z ? lim(x, y, z) : lim(x, z, y); }
inline int clip16(int x) { return lim(x, 0, 65535); }

// parallel_for gets only the address and size of this struct, so the header stays its first
// member; the thread function finds its band of rows there.
struct PpgArgs {
    ParallelForArgs header;
    ZQLibRaw* kit;
    int pass;
};

void* ppg_thread_main(void* p)
{
    auto* a = static_cast<PpgArgs*>(p);
    a->kit->ppg_pass_rows(a->pass, a->header.start, a->header.end);
    return nullptr;
}

struct ConvertArgs {
    ParallelForArgs header;
    ZQLibRaw* kit;
    const float (*out_cam)[4];
    // Indexed by the header's threadIndex, so that bands count without locks; convert_to_rgb_loop
    // adds the sets up afterwards.
    int (*histograms)[4][kHistogramBins]; // one set per band
};

void* convert_to_rgb_thread_main(void* p)
{
    auto* a = static_cast<ConvertArgs*>(p);
    a->kit->convert_to_rgb_rows(a->header.start, a->header.end, a->out_cam,
                                a->histograms[a->header.threadIndex]);
    return nullptr;
}

} // namespace

// Keeps a histogram that exists already. A new one is not zeroed here: convert_to_rgb_loop clears
// it before counting.
void ZQLibRaw::ensure_histogram()
{
    if (!libraw_internal_data.output_data.histogram) {
        libraw_internal_data.output_data.histogram =
            static_cast<int(*)[LIBRAW_HISTOGRAM_SIZE]>(malloc(sizeof(*libraw_internal_data.output_data.histogram) * 4));
        merror(libraw_internal_data.output_data.histogram, "ZQLibRaw::ensure_histogram()");
    }
}

void ZQLibRaw::kit_scale_colors(int user_temp, bool diagnostics)
{
    auto& C = imgdata.color;
    if (diagnostics) {
        std::fprintf(stderr, "scale_colors - pre_mul  %1.2f %1.2f %1.2f    black: %d (%x)  max: %d  (%x)\n",
                     double(C.pre_mul[0]), double(C.pre_mul[1]), double(C.pre_mul[2]), int(C.black), C.black,
                     int(C.maximum), C.maximum);
        std::fprintf(stderr, "user_temp=%d \n", user_temp);
    }
    // A temperature replaces the user multipliers and turns the camera's white balance off, which
    // would otherwise take precedence in LibRaw's scaling. Both changes stay in the parameters
    // after the call. When no multipliers can be found, the parameters are left as they were.
    if (user_temp > 0 && has_color_matrix()) {
        float mul[4] = {imgdata.params.user_mul[0], imgdata.params.user_mul[1], imgdata.params.user_mul[2],
                        imgdata.params.user_mul[3]};
        if (temperature_multipliers(user_temp, mul)) {
            std::memcpy(imgdata.params.user_mul, mul, sizeof mul);
            imgdata.params.use_camera_wb = 0;
        }
    }
    // The method inherited from LibRaw, not the free function of the same name below.
    scale_colors();
    if (diagnostics) {
        std::fprintf(stderr, "Scaling with black=%d,  maximum=%d %x (from sat: %d)  - pre_mul[] =", int(C.black),
                     int(C.maximum), C.maximum, imgdata.params.user_sat);
        for (int c = 0; c < 4; ++c)
            std::fprintf(stderr, " %f", double(C.pre_mul[c]));
        std::fprintf(stderr, "\n");
        std::fprintf(stderr, "width=%d  height=%d  -  iwidth=%d  iheight=%d\n", imgdata.sizes.width,
                     imgdata.sizes.height, imgdata.sizes.iwidth, imgdata.sizes.iheight);
    }
}

// The three passes of LibRaw's ppg_interpolate, each restricted to a band of
// rows. Every pass reads only samples that no pass running at the same time
// writes (pass 0 writes green at red/blue sites and reads raw red/blue and
// native greens; pass 1 writes red/blue at green sites and reads native
// samples and pass-0 greens; pass 2 writes the opposite colour at red/blue
// sites and reads native samples and greens), so disjoint bands may run at
// once and the result is that of one thread.
void ZQLibRaw::ppg_pass_rows(int pass, int first, int end)
{
    const int width = imgdata.sizes.width, height = imgdata.sizes.height;
    ushort(*image)[4] = imgdata.image;
    // Steps to the right and down, then their negatives, which end the loops. Pass 2 adds adjacent
    // entries to get the diagonals: at width 100 these are 101 and 99, then -101 stops it.
    const int dir[5] = {1, width, -1, -width, 1};
    int diff[2], guess[2];
    if (pass == 0) {
        // Three rows and columns are left out at each edge because the gradients read up to three
        // samples away.
        for (int row = std::max(first, 3); row < std::min(end, height - 3); ++row)
            for (int col = 3 + (FC(row, 3) & 1), c = FC(row, col); col < width - 3; col += 2) {
                ushort(*pix)[4] = image + row * width + col;
                int i, d;
                for (i = 0; (d = dir[i]) > 0; i++) {
                    // Four times the estimated green. With greens 100 and 110 beside a red of 80,
                    // and reds 70 and 78 two steps away, it is 290 * 2 - 148 = 432, so 108 after
                    // the shift below.
                    guess[i] = (pix[-d][1] + pix[0][c] + pix[d][1]) * 2 - pix[-2 * d][c] - pix[2 * d][c];
                    diff[i] = (std::abs(pix[-2 * d][c] - pix[0][c]) + std::abs(pix[2 * d][c] - pix[0][c]) +
                               std::abs(pix[-d][1] - pix[d][1])) *
                                  3 +
                              (std::abs(pix[3 * d][1] - pix[d][1]) + std::abs(pix[-3 * d][1] - pix[-d][1])) * 2;
                }
                // Takes the direction with the smaller gradient, horizontal on a tie, and sets d
                // to match for the clamp. Holding the result between the two neighbouring greens
                // also keeps it within 16 bits.
                d = dir[i = diff[0] > diff[1]];
                pix[0][1] = ushort(ulim(guess[i] >> 2, pix[d][1], pix[-d][1]));
            }
    } else if (pass == 1) {
        for (int row = std::max(first, 1); row < std::min(end, height - 1); ++row)
            for (int col = 1 + (FC(row, 2) & 1), c = FC(row, col + 1); col < width - 1; col += 2) {
                ushort(*pix)[4] = image + row * width + col;
                int d;
                // c starts as the colour of the horizontal neighbours and flips between 0 and 2
                // for the vertical ones. Two steps bring it back to its first value, ready for the
                // next green site of the row.
                for (int i = 0; (d = dir[i]) > 0; c = 2 - c, i++)
                    pix[0][c] = ushort(clip16((pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1]) >> 1));
            }
    } else {
        for (int row = std::max(first, 1); row < std::min(end, height - 1); ++row)
            for (int col = 1 + (FC(row, 1) & 1), c = 2 - FC(row, col); col < width - 1; col += 2) {
                ushort(*pix)[4] = image + row * width + col;
                int d;
                for (int i = 0; (d = dir[i] + dir[i + 1]) > 0; i++) {
                    diff[i] = std::abs(pix[-d][c] - pix[d][c]) + std::abs(pix[-d][1] - pix[0][1]) +
                              std::abs(pix[d][1] - pix[0][1]);
                    // Twice the estimate, hence the shift by 1 below. On equal gradients both
                    // guesses are summed and shifted by 2: 124 and 132 give 64.
                    guess[i] = pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1];
                }
                if (diff[0] != diff[1])
                    pix[0][c] = ushort(clip16(guess[diff[0] > diff[1]] >> 1));
                else
                    pix[0][c] = ushort(clip16((guess[0] + guess[1]) >> 2));
            }
    }
}

void ZQLibRaw::ppg_interpolate_threaded(int n, bool diagnostics)
{
    if (!imgdata.image)
        return;
    // Must come first: the passes never fill green in the outer three rows and columns, yet passes
    // 1 and 2 read it there.
    border_interpolate(3);
    if (diagnostics)
        std::fprintf(stderr, "PPG interpolation...\n");
    const int height = imgdata.sizes.height;
    // A pass has to be complete over the whole image before the next starts, as it reads samples
    // the previous one wrote across band edges.
    for (int pass = 0; pass < 3; ++pass) {
        const int first = pass == 0 ? 3 : 1;
        const int end = pass == 0 ? height - 3 : height - 1;
        // Small images have no rows for a pass: at height 6, pass 0 would run from 3 to 3 and is
        // skipped, while pass 1 still covers rows 1 to 4.
        if (end <= first)
            continue;
        if (n < 2) {
            ppg_pass_rows(pass, first, end);
            continue;
        }
        PpgArgs args{};
        args.kit = this;
        args.pass = pass;
        parallel_for(first, end, n, ppg_thread_main, &args, sizeof args);
    }
}

// Overwrites the samples in place, so a row must be converted only once. Counts are added to hist,
// which the caller has to zero beforehand. With raw_color set the samples stay as they are and are
// only counted.
void ZQLibRaw::convert_to_rgb_rows(int first, int end, const float out_cam[3][4], int (*hist)[0x2000])
{
    const int width = imgdata.sizes.width;
    const int colors = imgdata.idata.colors;
    const bool raw_color = libraw_internal_data.internal_output_params.raw_color != 0;
    for (int row = first; row < end; ++row) {
        ushort* img = imgdata.image[size_t(row) * size_t(width)];
        for (int col = 0; col < width; ++col, img += 4) {
            if (!raw_color) {
                // Summed apart from the pixel, because all three outputs need the unconverted
                // samples.
                float out[3] = {0.f, 0.f, 0.f};
                for (int c = 0; c < colors; ++c) {
                    out[0] += out_cam[0][c] * img[c];
                    out[1] += out_cam[1][c] * img[c];
                    out[2] += out_cam[2][c] * img[c];
                }
                // Clamping in float first keeps the conversion defined for
                // any value and gives the integers LibRaw's clip gives.
                for (int c = 0; c < 3; ++c)
                    img[c] = ushort(std::clamp(out[c], 0.f, 65535.f));
            }
            for (int c = 0; c < colors; ++c)
                hist[c][img[c] >> 3]++;
        }
    }
}

void ZQLibRaw::convert_to_rgb_loop(float out_cam[3][4])
{
    ensure_histogram();
    int(*hist)[LIBRAW_HISTOGRAM_SIZE] = libraw_internal_data.output_data.histogram;
    std::memset(hist, 0, sizeof(int) * LIBRAW_HISTOGRAM_SIZE * 4);
    const int height = imgdata.sizes.height;
    // No more bands than rows: 8 threads on 5 rows make 5 bands.
    const int n = std::min(fThreads, std::max(height, 1));
    if (n < 2) {
        convert_to_rgb_rows(0, height, out_cam, hist);
        return;
    }
    // The trailing parentheses zero the counts. If memory is short, the conversion runs on the
    // calling thread instead of failing.
    std::unique_ptr<int[][4][kHistogramBins]> bands(new (std::nothrow) int[size_t(n)][4][kHistogramBins]());
    if (!bands) {
        convert_to_rgb_rows(0, height, out_cam, hist);
        return;
    }
    ConvertArgs args{};
    args.kit = this;
    args.out_cam = out_cam;
    args.histograms = bands.get();
    parallel_for(0, height, n, convert_to_rgb_thread_main, &args, sizeof args);
    // Integer sums do not depend on order, so the histogram equals that of a single thread.
    for (int t = 0; t < n; ++t)
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < kHistogramBins; ++i)
                hist[c][i] += bands[size_t(t)][c][i];
}

void ZQLibRaw::convert_to_rgb_threaded(int n)
{
    // convert_to_rgb has no parameter for a thread count, so the count reaches convert_to_rgb_loop
    // through this member and is put back afterwards.
    const int saved = fThreads;
    fThreads = n < 1 ? 1 : n;
    ensure_histogram();
    // LibRaw's conversion builds the output matrix, calls the (overridden)
    // loop and applies its colour-count rule.
    convert_to_rgb();
    fThreads = saved;
}

void ZQLibRaw::convert_to_rgb_pixels()
{
    convert_to_rgb_threaded(1);
}

void scale_colors(ZQLibRaw* kit, int user_temp, bool diagnostics)
{
    if (kit)
        kit->kit_scale_colors(user_temp, diagnostics);
}

void ppg_interpolate_threaded(ZQLibRaw* kit, int n, bool diagnostics)
{
    if (kit)
        kit->ppg_interpolate_threaded(n, diagnostics);
}

// Returns end even when there was no image to work on, so the result does not tell whether rows
// were processed.
int ppg_interpolate_rows(ZQLibRaw* kit, int pass, int first, int end)
{
    if (kit && kit->imgdata.image)
        kit->ppg_pass_rows(pass, first, end);
    return end;
}

void convert_to_rgb_threaded(ZQLibRaw* kit, int n)
{
    if (kit && kit->imgdata.image)
        kit->convert_to_rgb_threaded(n);
}

void convert_to_rgb_pixels(ZQLibRaw* kit)
{
    if (kit && kit->imgdata.image)
        kit->convert_to_rgb_pixels();
}

// Limits the rows to the image, unlike the method it calls; the histogram is added to, not
// cleared.
void convert_to_rgb_rows(ZQLibRaw* kit, int first, int end, const float out_cam[3][4], int (*histogram)[0x2000])
{
    if (kit && kit->imgdata.image && histogram)
        kit->convert_to_rgb_rows(std::max(first, 0), std::min(end, int(kit->imgdata.sizes.height)), out_cam,
                                 histogram);
}

int kit_blend_clipped_highlights(ZQLibRaw* kit)
{
    return kit ? kit->blend_clipped_highlights() : 0;
}

} // namespace tv

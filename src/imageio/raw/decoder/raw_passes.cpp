#include "imageio/raw/decoder/raw_passes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/decoder/zq_libraw.h"

namespace tv {

namespace {

constexpr int kHistogramBins = 0x2000;

inline int lim(int x, int lo, int hi) { return std::max(lo, std::min(x, hi)); }
inline int ulim(int x, int y, int z) { return y < z ? lim(x, y, z) : lim(x, z, y); }
inline int clip16(int x) { return lim(x, 0, 65535); }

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

// LibRaw's AHD works on square tiles whose interiors (all but 3 pixels on
// each side) abut, every value inside a tile being a function of the native
// samples around it, which no tile's writes change; so the tile size does
// not change a byte and tiles may run in any order on any thread. On the
// 8-megapixel CR2 tiles of 128, 256 and 512 took the same time within the
// noise of this machine, 1 thread or 4; 256 keeps a thread's buffer (26
// bytes a pixel) at 1.7 MB where LibRaw's 512 takes 6.8 MB, for 5% of
// pixels worked twice at the overlaps (2% at 512, 10% at 128).
constexpr int kAhdTile = 256;

struct AhdTileBuffer {
    ushort rgb[2][kAhdTile][kAhdTile][3]; // horizontal, vertical
    short lab[2][kAhdTile][kAhdTile][3];
    char homo[kAhdTile][kAhdTile][2];
};

// What the tile steps read: the working image, its filter pattern and the
// CIELab tables LibRaw's cielab(0, 0) filled.
struct AhdImage {
    ushort (*image)[4];
    int width, height;
    unsigned filters;
    const float (*xyz_cam)[4];
    const float* cbrt;

    int fc(int row, int col) const { return int(filters >> (((row << 1 & 14) | (col & 1)) << 1) & 3); }

    // LibRaw's cielab for one three-colour pixel, inlined: the same
    // single-precision operations in the same order, so the same bytes.
    void lab(const ushort rgb[3], short lab[3]) const
    {
        float xyz[3] = {0.5f, 0.5f, 0.5f};
#pragma GCC unroll 3
        for (int c = 0; c < 3; ++c) {
            const float v = float(rgb[c]);
            xyz[0] += xyz_cam[0][c] * v;
            xyz[1] += xyz_cam[1][c] * v;
            xyz[2] += xyz_cam[2][c] * v;
        }
        const float x = cbrt[clip16(int(xyz[0]))];
        const float y = cbrt[clip16(int(xyz[1]))];
        const float z = cbrt[clip16(int(xyz[2]))];
        lab[0] = short(int(64.f * (116.f * y - 16.f)));
        lab[1] = short(int(32000.f * (x - y)));
        lab[2] = short(int(12800.f * (y - z)));
    }
};

// Green at red and blue sites, once interpolated along the row and once
// along the column.
void ahd_green(const AhdImage& im, int top, int left, AhdTileBuffer& t)
{
    const int w = im.width;
    const int rowlimit = std::min(top + kAhdTile, im.height - 2);
    const int collimit = std::min(left + kAhdTile, w - 2);
    for (int row = top; row < rowlimit; ++row) {
        int col = left + (im.fc(row, left) & 1);
        const int c = im.fc(row, col);
        for (; col < collimit; col += 2) {
            const ushort(*pix)[4] = im.image + row * w + col;
            int val = ((pix[-1][1] + pix[0][c] + pix[1][1]) * 2 - pix[-2][c] - pix[2][c]) >> 2;
            t.rgb[0][row - top][col - left][1] = ushort(ulim(val, pix[-1][1], pix[1][1]));
            val = ((pix[-w][1] + pix[0][c] + pix[w][1]) * 2 - pix[-2 * w][c] - pix[2 * w][c]) >> 2;
            t.rgb[1][row - top][col - left][1] = ushort(ulim(val, pix[-w][1], pix[w][1]));
        }
    }
}

// Red and blue from each direction's greens, and both results in CIELab.
void ahd_red_blue_lab(const AhdImage& im, int top, int left, AhdTileBuffer& t)
{
    const int w = im.width;
    const int rowlimit = std::min(top + kAhdTile - 1, im.height - 3);
    const int collimit = std::min(left + kAhdTile - 1, w - 3);
    for (int d = 0; d < 2; ++d)
        for (int row = top + 1; row < rowlimit; ++row) {
            // The pattern's colours on this row and the next, by column parity.
            const int here[2] = {im.fc(row, 0), im.fc(row, 1)}, below[2] = {im.fc(row + 1, 0), im.fc(row + 1, 1)};
            for (int col = left + 1; col < collimit; ++col) {
                const ushort(*pix)[4] = im.image + row * w + col;
                ushort(*rix)[3] = &t.rgb[d][row - top][col - left];
                const int native = here[col & 1];
                int c = 2 - native, val;
                if (c == 1) {
                    c = below[col & 1];
                    val = pix[0][1] + ((pix[-1][2 - c] + pix[1][2 - c] - rix[-1][1] - rix[1][1]) >> 1);
                    rix[0][2 - c] = ushort(clip16(val));
                    val = pix[0][1] + ((pix[-w][c] + pix[w][c] - rix[-kAhdTile][1] - rix[kAhdTile][1]) >> 1);
                } else {
                    val = rix[0][1] + ((pix[-w - 1][c] + pix[-w + 1][c] + pix[w - 1][c] + pix[w + 1][c] -
                                        rix[-kAhdTile - 1][1] - rix[-kAhdTile + 1][1] - rix[kAhdTile - 1][1] -
                                        rix[kAhdTile + 1][1] + 1) >>
                                       2);
                }
                rix[0][c] = ushort(clip16(val));
                rix[0][native] = pix[0][native];
                im.lab(rix[0], t.lab[d][row - top][col - left]);
            }
        }
}

// The lightness and colour steps from a Lab pixel to its neighbour at
// offset (in samples). The squares are summed in unsigned arithmetic:
// LibRaw's int sums wrap the same way for the largest steps.
struct LabSteps {
    unsigned l, ab;
};
inline LabSteps lab_steps(const short* p, int offset)
{
    const short* q = p + offset;
    const unsigned da = unsigned(p[1] - q[1]), db = unsigned(p[2] - q[2]);
    return {unsigned(std::abs(p[0] - q[0])), da * da + db * db};
}

// For each pixel and direction, how many of its four neighbours lie within
// the smaller of the two directions' largest lightness and colour steps
// (the horizontal result's along the row, the vertical one's along the
// column). Written out by hand: as loops over small arrays the compiler kept
// them in memory, and with the combination's 3 x 3 sums taken whole the
// interpolation took 1.8 times as long.
void ahd_homogeneity(const AhdImage& im, int top, int left, AhdTileBuffer& t)
{
    constexpr int kLeft = -3, kRight = 3, kUp = -3 * kAhdTile, kDown = 3 * kAhdTile;
    const int rowlimit = std::min(top + kAhdTile - 2, im.height - 4);
    const int collimit = std::min(left + kAhdTile - 2, im.width - 4);
    std::memset(t.homo, 0, sizeof t.homo);
    auto within = [](LabSteps s, unsigned leps, unsigned abeps) { return s.l <= leps && s.ab <= abeps ? 1 : 0; };
    for (int row = top + 2; row < rowlimit; ++row) {
        const int tr = row - top;
        for (int tc = 2; tc < collimit - left; ++tc) {
            const short* h = t.lab[0][tr][tc];
            const short* v = t.lab[1][tr][tc];
            const LabSteps h0 = lab_steps(h, kLeft), h1 = lab_steps(h, kRight), h2 = lab_steps(h, kUp),
                           h3 = lab_steps(h, kDown);
            const LabSteps v0 = lab_steps(v, kLeft), v1 = lab_steps(v, kRight), v2 = lab_steps(v, kUp),
                           v3 = lab_steps(v, kDown);
            const unsigned leps = std::min(std::max(h0.l, h1.l), std::max(v2.l, v3.l));
            const unsigned abeps = std::min(std::max(h0.ab, h1.ab), std::max(v2.ab, v3.ab));
            t.homo[tr][tc][0] = char(within(h0, leps, abeps) + within(h1, leps, abeps) + within(h2, leps, abeps) +
                                     within(h3, leps, abeps));
            t.homo[tr][tc][1] = char(within(v0, leps, abeps) + within(v1, leps, abeps) + within(v2, leps, abeps) +
                                     within(v3, leps, abeps));
        }
    }
}

// Writes the tile's interior: the direction more homogeneous over the 3 x 3
// neighbourhood, or the mean of both when they tie. The 3 x 3 sums slide
// along the row from sums of three rows per column.
void ahd_combine(const AhdImage& im, int top, int left, const AhdTileBuffer& t)
{
    const int rowlimit = std::min(top + kAhdTile - 3, im.height - 5);
    const int collimit = std::min(left + kAhdTile - 3, im.width - 5);
    const int end = collimit - left;
    if (end <= 3)
        return;
    for (int row = top + 3; row < rowlimit; ++row) {
        const int tr = row - top;
        auto column = [&](int tc, int d) {
            return t.homo[tr - 1][tc][d] + t.homo[tr][tc][d] + t.homo[tr + 1][tc][d];
        };
        int before[2] = {column(2, 0), column(2, 1)}, here[2] = {column(3, 0), column(3, 1)};
        ushort(*pix)[4] = im.image + row * im.width + left;
        for (int tc = 3; tc < end; ++tc) {
            const int after[2] = {column(tc + 1, 0), column(tc + 1, 1)};
            const int hm0 = before[0] + here[0] + after[0], hm1 = before[1] + here[1] + after[1];
            const ushort* h = t.rgb[0][tr][tc];
            const ushort* v = t.rgb[1][tr][tc];
            ushort* out = pix[tc];
            if (hm0 != hm1) {
                const ushort* from = hm1 > hm0 ? v : h;
                out[0] = from[0];
                out[1] = from[1];
                out[2] = from[2];
            } else {
                out[0] = ushort((h[0] + v[0]) >> 1);
                out[1] = ushort((h[1] + v[1]) >> 1);
                out[2] = ushort((h[2] + v[2]) >> 1);
            }
            before[0] = here[0];
            before[1] = here[1];
            here[0] = after[0];
            here[1] = after[1];
        }
    }
}

// Tiles start 2 pixels in and every kAhdTile - 6 pixels, as LibRaw's do; a
// tile index counts across then down.
constexpr int kAhdStep = kAhdTile - 6;
int ahd_tile_count(int extent) { return extent - 5 > 2 ? (extent - 5 - 2 + kAhdStep - 1) / kAhdStep : 0; }

// The tiles first .. end of the image through the four steps, in one
// thread's buffer.
void ahd_tiles(const AhdImage& im, int tilesAcross, int first, int end, AhdTileBuffer& buffer)
{
    for (int i = first; i < end; ++i) {
        const int top = 2 + (i / tilesAcross) * kAhdStep, left = 2 + (i % tilesAcross) * kAhdStep;
        ahd_green(im, top, left, buffer);
        ahd_red_blue_lab(im, top, left, buffer);
        ahd_homogeneity(im, top, left, buffer);
        ahd_combine(im, top, left, buffer);
    }
}

struct ConvertArgs {
    ParallelForArgs header;
    ZQLibRaw* kit;
    const float (*out_cam)[4];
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
    if (user_temp > 0 && has_color_matrix()) {
        float mul[4] = {imgdata.params.user_mul[0], imgdata.params.user_mul[1], imgdata.params.user_mul[2],
                        imgdata.params.user_mul[3]};
        if (temperature_multipliers(user_temp, mul)) {
            std::memcpy(imgdata.params.user_mul, mul, sizeof mul);
            imgdata.params.use_camera_wb = 0;
        }
    }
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
    const int dir[5] = {1, width, -1, -width, 1};
    int diff[2], guess[2];
    if (pass == 0) {
        for (int row = std::max(first, 3); row < std::min(end, height - 3); ++row)
            for (int col = 3 + (FC(row, 3) & 1), c = FC(row, col); col < width - 3; col += 2) {
                ushort(*pix)[4] = image + row * width + col;
                int i, d;
                for (i = 0; (d = dir[i]) > 0; i++) {
                    guess[i] = (pix[-d][1] + pix[0][c] + pix[d][1]) * 2 - pix[-2 * d][c] - pix[2 * d][c];
                    diff[i] = (std::abs(pix[-2 * d][c] - pix[0][c]) + std::abs(pix[2 * d][c] - pix[0][c]) +
                               std::abs(pix[-d][1] - pix[d][1])) *
                                  3 +
                              (std::abs(pix[3 * d][1] - pix[d][1]) + std::abs(pix[-3 * d][1] - pix[-d][1])) * 2;
                }
                d = dir[i = diff[0] > diff[1]];
                pix[0][1] = ushort(ulim(guess[i] >> 2, pix[d][1], pix[-d][1]));
            }
    } else if (pass == 1) {
        for (int row = std::max(first, 1); row < std::min(end, height - 1); ++row)
            for (int col = 1 + (FC(row, 2) & 1), c = FC(row, col + 1); col < width - 1; col += 2) {
                // A green site's neighbours are red and blue (0 and 2) in
                // every Bayer pattern. A damaged file's four-colour pattern
                // gives 3 here, and 2 - 3 is no sample of the pixel:
                // LibRaw's own pass reads and writes the neighbouring
                // pixel's fourth sample then; the row is left as it is.
                if (c > 2)
                    break;
                ushort(*pix)[4] = image + row * width + col;
                int d;
                for (int i = 0; (d = dir[i]) > 0; c = 2 - c, i++)
                    pix[0][c] = ushort(clip16((pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1]) >> 1));
            }
    } else {
        for (int row = std::max(first, 1); row < std::min(end, height - 1); ++row)
            for (int col = 1 + (FC(row, 1) & 1), c = 2 - FC(row, col); col < width - 1; col += 2) {
                if (c < 0)
                    break; // a fourth colour at a red or blue site: as in pass 1

                ushort(*pix)[4] = image + row * width + col;
                int d;
                for (int i = 0; (d = dir[i] + dir[i + 1]) > 0; i++) {
                    diff[i] = std::abs(pix[-d][c] - pix[d][c]) + std::abs(pix[-d][1] - pix[0][1]) +
                              std::abs(pix[d][1] - pix[0][1]);
                    guess[i] = pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1];
                }
                if (diff[0] != diff[1])
                    pix[0][c] = ushort(clip16(guess[diff[0] > diff[1]] >> 1));
                else
                    pix[0][c] = ushort(clip16((guess[0] + guess[1]) >> 2));
            }
    }
}

namespace {

// The 2 x 2 Bayer patterns (red and blue on one diagonal, green on the
// other: RGGB, BGGR, GRBG, GBRG), for which each PPG pass reads no sample
// that the same pass writes (ZQLibRaw::ppg_pass_rows). A damaged file's
// pattern may put a site the pass writes beside another it reads, and its
// bands then read rows another band is writing: a 64 x 64 DNG of the
// pattern E2E2E2E0 (found by fuzzing, which develops each file twice)
// developed differently at every call. Such a pattern is interpolated on
// one thread, as LibRaw's own pass is.
bool bayer_pattern(unsigned filters)
{
    return filters == 0x94949494u || filters == 0x16161616u || filters == 0x61616161u || filters == 0x49494949u;
}

} // namespace

void ZQLibRaw::ppg_interpolate_threaded(int n, bool diagnostics)
{
    if (!imgdata.image)
        return;
    border_interpolate(3);
    if (diagnostics)
        std::fprintf(stderr, "PPG interpolation...\n");
    if (!bayer_pattern(imgdata.idata.filters))
        n = 1;
    const int height = imgdata.sizes.height;
    for (int pass = 0; pass < 3; ++pass) {
        const int first = pass == 0 ? 3 : 1;
        const int end = pass == 0 ? height - 3 : height - 1;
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

void ZQLibRaw::ahd_interpolate_threaded(int n, bool diagnostics)
{
    if (!imgdata.image)
        return;
    // LibRaw's development sends images of more than three colours to VNG,
    // so three is the count that matters; any other takes LibRaw's own pass.
    const int colors = imgdata.idata.colors;
    if (colors != 3) {
        ahd_interpolate();
        return;
    }
    const int width = imgdata.sizes.width, height = imgdata.sizes.height;
    const int tilesAcross = ahd_tile_count(width), tiles = tilesAcross * ahd_tile_count(height);
    n = std::clamp(n, 1, std::max(tiles, 1));
    // One buffer per thread, not per tile; without them LibRaw's own pass
    // runs, which reports the shortage its way.
    std::unique_ptr<AhdTileBuffer[]> buffers(new (std::nothrow) AhdTileBuffer[size_t(n)]);
    if (!buffers && n > 1)
        buffers.reset(new (std::nothrow) AhdTileBuffer[size_t(n = 1)]);
    if (!buffers) {
        ahd_interpolate();
        return;
    }
    if (diagnostics)
        std::fprintf(stderr, "AHD interpolation...\n");
    // Fills (once per object) the cube-root table and the camera-to-XYZ
    // matrix before any thread reads them.
    cielab(nullptr, nullptr);
    border_interpolate(5);
    const AhdImage im{imgdata.image, width, height, imgdata.idata.filters,
                      tls->ahd_data.xyz_cam, tls->ahd_data.cbrt};
    // Tiles handed out one at a time: a band of whole tile rows per thread
    // leaves threads idle when the rows do not divide evenly (9 on the CR2).
    parallel_for_queue(n, tiles, 1, [&](int slot, int32_t first, int32_t end) {
        ahd_tiles(im, tilesAcross, first, end, buffers[size_t(slot)]);
    });
}

void ZQLibRaw::convert_to_rgb_rows(int first, int end, const float out_cam[3][4], int (*hist)[0x2000])
{
    const int width = imgdata.sizes.width;
    const int colors = imgdata.idata.colors;
    const bool raw_color = libraw_internal_data.internal_output_params.raw_color != 0;
    for (int row = first; row < end; ++row) {
        ushort* img = imgdata.image[size_t(row) * size_t(width)];
        for (int col = 0; col < width; ++col, img += 4) {
            if (!raw_color) {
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
    const int n = std::min(fThreads, std::max(height, 1));
    if (n < 2) {
        convert_to_rgb_rows(0, height, out_cam, hist);
        return;
    }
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
    for (int t = 0; t < n; ++t)
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < kHistogramBins; ++i)
                hist[c][i] += bands[size_t(t)][c][i];
}

void ZQLibRaw::convert_to_rgb_threaded(int n)
{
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

void ahd_interpolate_threaded(ZQLibRaw* kit, int n, bool diagnostics)
{
    if (kit)
        kit->ahd_interpolate_threaded(n, diagnostics);
}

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

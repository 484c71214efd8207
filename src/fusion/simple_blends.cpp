/*
 * Blends a stack of equally sized photos, stored one after another, into one output image in one
 * of three ways: a plain mean, a mask-weighted mix of two chosen photos, or a mean whose tones are
 * then bent by its own blurred, inverted luminance. Each entry checks its geometry and returns
 * early on a refusal or an empty image before a sample is touched. The first two then blend in
 * bands of rows and hand the output to the colour stage, whose failure becomes their result. The
 * third runs on one thread, takes no settings and has no colour stage. A non-negative return is
 * the image height.
 */
#include "fusion/simple_blends.h"

#include "fusion/sample_positions.h"

#include "colorstage/colorstage.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tv {

namespace {

// A checked geometry of photos and output.
struct BlendGeometry {
    // rowOut counts samples, not bytes, and may exceed w x spp; the photos themselves have packed
    // rows of w x spp samples.
    int32_t w, h, spp, rowOut, bitsIn, bitsOut, channelOrder;
    // Distance in samples from one photo to the next in the stack.
    uint64_t photoSamples; // w x h x spp
};

// -1 / -2 as the header says, else 0.
int32_t check_blend(int32_t n, const void* photos, const void* output, const BlendGeometry& g)
{
    // The row length is compared in 64 bits, since w x spp may not fit in 32.
    if (n < 1 || g.w < 0 || g.h < 0 || g.spp < 1 || int64_t{g.rowOut} < int64_t{g.w} * g.spp)
        return -1;
    // Null buffers are accepted when the image is empty, because no sample is then read or
    // written.
    if (g.w > 0 && g.h > 0 && (photos == nullptr || output == nullptr))
        return -1;
    // The depths must be settled before the size product below, which uses bitsIn / 8. A bad shape
    // together with a bad depth therefore gives -1, not -2.
    if ((g.bitsIn != 8 && g.bitsIn != 16) || (g.bitsOut != 8 && g.bitsOut != 16))
        return -2;
    // The output is counted at two bytes a sample even when it is 8-bit, so one bound covers both
    // depths.
    if (!checked_size_product({n, g.w, g.h, g.spp, g.bitsIn / 8}) || !checked_size_product({g.rowOut, g.h, 2}))
        return -1;
    // 16-bit samples need an even address; 8-bit buffers may start anywhere.
    if ((g.bitsIn == 16 && reinterpret_cast<uintptr_t>(photos) % 2 != 0) ||
        (g.bitsOut == 16 && reinterpret_cast<uintptr_t>(output) % 2 != 0))
        return -1;
    return 0;
}

// Nothing to go on with the blend; otherwise what the entry returns at
// once: a refusal, or the rows of an empty image (nothing to do, no colour
// stage).
std::optional<int32_t> refusal_or_nothing_to_do(const MethodParams* settings, int32_t n, const void* photos,
                                                const void* output, const BlendGeometry& g)
{
    // Tested first because the entries later read settings->slot without another test.
    if (settings == nullptr)
        return -1;
    if (const int32_t bad = check_blend(n, photos, output, g))
        return bad;
    // Reached with sizes known to be non-negative: w = 0 with h = 5 returns 5, and h = 0 returns
    // 0.
    if (g.w == 0 || g.h == 0)
        return g.h;
    return std::nullopt;
}

// Runs before check_blend, so sizes may still be negative here. The clamps keep a negative from
// turning into a huge unsigned factor; check_blend then refuses it from the unclamped fields.
BlendGeometry geometry_of(const ImageDesc& d)
{
    return BlendGeometry{d.iMax,
                         d.jMax,
                         d.spp,
                         d.rowOut,
                         d.bpsIn,
                         d.bpsOut,
                         d.bgrOrder,
                         static_cast<uint64_t>(std::max(d.iMax, 0)) * static_cast<uint64_t>(std::max(d.jMax, 0)) *
                             static_cast<uint64_t>(std::max(d.spp, 1))};
}

// The index i counts samples, not bytes, whatever the depth.
uint32_t sample_of(const void* buffer, int32_t bits, uint64_t i)
{
    return sample_at(static_cast<const unsigned char*>(buffer), bits, static_cast<size_t>(i));
}

void store_at(void* buffer, int32_t bits, uint64_t i, uint32_t v)
{
    store_sample(static_cast<unsigned char*>(buffer), bits, static_cast<size_t>(i), v);
}

// The mean of the photos at the output depth, rows a..b-1.
void mean_rows(int32_t n, const BlendGeometry& g, const void* photos, void* output, int32_t a, int32_t b)
{
    // Three positions are handled whatever spp is: with one sample the same value is written three
    // times, and with four, samples 0, 1 and 3 are read.
    const SamplePositions pos(g.spp, g.channelOrder);
    const uint32_t maxOut = g.bitsOut == 8 ? 255u : 65535u;
    for (int32_t y = a; y < b; ++y)
        for (int32_t x = 0; x < g.w; ++x) {
            // Photo rows are packed while output rows are rowOut apart. With w = 4, spp = 3 and
            // rowOut = 16, pixel x = 1, y = 1 is read from sample 15 of a photo and written at
            // sample 19.
            const uint64_t pixel = (static_cast<uint64_t>(y) * static_cast<uint64_t>(g.w) + static_cast<uint64_t>(x)) *
                                   static_cast<uint64_t>(g.spp);
            const uint64_t at = static_cast<uint64_t>(y) * static_cast<uint64_t>(g.rowOut) +
                                static_cast<uint64_t>(x) * static_cast<uint64_t>(g.spp);
            for (int32_t i = 0; i < 3; ++i) {
                uint64_t sum = 0;
                for (int32_t k = 0; k < n; ++k)
                    sum += sample_of(photos, g.bitsIn, static_cast<uint64_t>(k) * g.photoSamples + pixel + pos.in[i]);
                // The division truncates before the depth change, so the fraction is lost even at
                // 16-bit output: 10, 10 and 12 sum to 32, give 10, and are stored as 2560.
                uint64_t a8 = sum / static_cast<uint64_t>(n);
                if (g.bitsIn == 8 && g.bitsOut == 16)
                    a8 *= 256;
                else if (g.bitsIn == 16 && g.bitsOut == 8)
                    a8 >>= 8;
                store_at(output, g.bitsOut, at + pos.out[i], static_cast<uint32_t>(std::min<uint64_t>(a8, maxOut)));
            }
        }
}

// Dereferences settings, so the null test of refusal_or_nothing_to_do must come first. A negative
// result is passed on; any other becomes the height.
int32_t colour_stage(int32_t threads, int32_t method, const MethodParams* settings, const uint8_t* regionMap,
                     void* output, const ImageDesc& desc, int32_t h)
{
    const int rc = final_color_pass(threads, 0, method, settings->slot, regionMap, output, desc);
    return rc < 0 ? rc : h;
}

// Box averages over the in-image samples of a window: along rows from
// `before` to `after` pixels around each one, or along columns. Integer
// sums and one integer division a sample, so the order of the sums is free.
void box_rows(const uint8_t* in, uint8_t* out, int32_t w, int32_t before, int32_t after, int32_t a, int32_t b)
{
    // The window slides by adding samples that enter and subtracting those that leave, so the cost
    // does not grow with its width. in and out must be different buffers, since a leaving sample
    // is read again after its neighbours have been written.
    for (int32_t y = a; y < b; ++y) {
        const uint8_t* src = in + static_cast<uint64_t>(y) * static_cast<uint64_t>(w);
        uint8_t* dst = out + static_cast<uint64_t>(y) * static_cast<uint64_t>(w);
        int64_t sum = 0;
        int32_t lo = 0, hi = -1; // the window [lo, hi] summed so far
        for (int32_t x = 0; x < w; ++x) {
            const int32_t want = std::min(x + after, w - 1);
            while (hi < want)
                sum += src[++hi];
            const int32_t from = std::max(x - before, 0);
            while (lo < from)
                sum -= src[lo++];
            // The divisor is the number of samples really in the window. With w = 5, before = 2
            // and after = 1, x = 0 averages samples 0 to 1 and divides by 2, while x = 4 averages
            // samples 2 to 4 and divides by 3.
            dst[x] = static_cast<uint8_t>(sum / (hi - lo + 1));
        }
    }
}

void box_columns(const uint8_t* in, uint8_t* out, int32_t w, int32_t h, int32_t before, int32_t after, int32_t a,
                 int32_t b)
{
    // One running sum per column, private to this band, so bands can run side by side.
    std::vector<int64_t> sums(static_cast<size_t>(w), 0);
    const auto row = [&](int32_t y) { return in + static_cast<uint64_t>(y) * static_cast<uint64_t>(w); };
    // Starts with an empty window at the first row that row a needs, so the result does not depend
    // on where the bands are cut. For a = 100 with 10 before and 10 after in a tall image, lo is
    // 90 and hi 89; the first pass adds rows 90 to 110 and divides by 21.
    int32_t lo = std::max(a - before, 0), hi = lo - 1;
    for (int32_t y = a; y < b; ++y) {
        const int32_t want = std::min(y + after, h - 1);
        while (hi < want) {
            const uint8_t* r = row(++hi);
            for (int32_t x = 0; x < w; ++x)
                sums[static_cast<size_t>(x)] += r[x];
        }
        const int32_t from = std::max(y - before, 0);
        while (lo < from) {
            const uint8_t* r = row(lo++);
            for (int32_t x = 0; x < w; ++x)
                sums[static_cast<size_t>(x)] -= r[x];
        }
        uint8_t* dst = out + static_cast<uint64_t>(y) * static_cast<uint64_t>(w);
        const int64_t count = hi - lo + 1;
        for (int32_t x = 0; x < w; ++x)
            dst[x] = static_cast<uint8_t>(sums[static_cast<size_t>(x)] / count);
    }
}

// A plane blurred in place through `spare` (w x h bytes): rows, then columns.
void box_blur(int32_t threads, uint8_t* plane, uint8_t* spare, int32_t w, int32_t h, int32_t left, int32_t right,
              int32_t up, int32_t down)
{
    const int nThreads = engine_thread_count(threads, h, w);
    // The row pass has to be complete before the column pass starts: a column window reaches into
    // spare rows written by other bands. The second pass puts the result back in plane.
    parallel_for_bands(nThreads, h, [&](int32_t a, int32_t b) { box_rows(plane, spare, w, left, right, a, b); });
    parallel_for_bands(nThreads, h, [&](int32_t a, int32_t b) { box_columns(spare, plane, w, h, up, down, a, b); });
}

// The "Fusion/2 images" windows: 10 left to 9 right, 10 above to 10 below.
constexpr int32_t kTwoImagesLeft = 10, kTwoImagesRight = 9, kTwoImagesUp = 10, kTwoImagesDown = 10;

// A brightness score for comparing photos of the same geometry, from the first, middle and last
// sample of the pixels on a sparse grid.
uint64_t grid_mean(const void* photo, const BlendGeometry& g)
{
    // The step keeps the grid to at most 50 columns and 50 rows: a width of 50 gives step 1, and a
    // width of 100 gives step 3 and 34 columns.
    const int32_t cs = g.w < 51 ? 1 : g.w / 50 + 1;
    const int32_t rs = g.h < 51 ? 1 : g.h / 50 + 1;
    const int32_t mid = (g.spp - 1) / 2, last = g.spp - 1;
    // 16-bit samples are brought to the 8-bit scale before they are summed.
    const int32_t shift = g.bitsIn == 16 ? 8 : 0;
    uint64_t sum = 0;
    for (int32_t y = 0; y < g.h; y += rs)
        for (int32_t x = 0; x < g.w; x += cs) {
            const uint64_t p = (static_cast<uint64_t>(y) * static_cast<uint64_t>(g.w) + static_cast<uint64_t>(x)) *
                               static_cast<uint64_t>(g.spp);
            sum += (sample_of(photo, g.bitsIn, p) >> shift) + (sample_of(photo, g.bitsIn, p + mid) >> shift) +
                   (sample_of(photo, g.bitsIn, p + last) >> shift);
        }
    // The divisor is fixed and does not follow the number of grid points. It is the same for both
    // photos compared, so their order is kept, though close sums can come out equal.
    return sum / (static_cast<uint64_t>(g.spp) * 2500);
}

} // namespace

// Turns a float setting into a photo index, dropping the fraction: with n = 3, 1.9 gives 1, while
// 3.0 gives whenTooLarge.
int32_t two_images_photo_index(float slot, int32_t n, int32_t whenTooLarge)
{
    // Written as a negated comparison so that NaN lands here along with the negatives. Both range
    // tests precede the cast, which is undefined for values an int32_t cannot hold.
    if (!(slot >= 0.0f))
        return 0;
    if (slot >= static_cast<float>(n))
        return whenTooLarge;
    return static_cast<int32_t>(slot);
}

int32_t average_photos(int32_t threads, const MethodParams* settings, const uint8_t* regionMap, int32_t n,
                       const void* photos, void* output, ImageDesc desc)
{
    const BlendGeometry g = geometry_of(desc);
    if (const std::optional<int32_t> early = refusal_or_nothing_to_do(settings, n, photos, output, g))
        return *early;
    // Each output row depends on the photos alone, so the split into bands does not change the
    // result. The colour stage must wait for the whole mean.
    parallel_for_bands(engine_thread_count(threads, g.h, g.w), g.h,
                       [&](int32_t a, int32_t b) { mean_rows(n, g, photos, output, a, b); });
    return colour_stage(threads, kMethodAverage, settings, regionMap, output, desc, g.h);
}

int32_t fuse_two_photos(int32_t threads, const MethodParams* settings, const uint8_t* regionMap, int32_t n,
                        const void* photos, void* output, ImageDesc desc)
{
    const BlendGeometry g = geometry_of(desc);
    if (const std::optional<int32_t> early = refusal_or_nothing_to_do(settings, n, photos, output, g))
        return *early;
    const uint64_t pixels = static_cast<uint64_t>(g.w) * static_cast<uint64_t>(g.h);
    // One allocation holds both w x h planes: the mask, then the spare plane for the blur.
    Scratch<uint8_t> planes = scratch_alloc<uint8_t>(2 * pixels);
    if (!planes)
        return -4;
    uint8_t* mask = planes.get();
    uint8_t* spare = mask + pixels;

    // An index past the stack falls back to the first photo for A and to the last for B. With n =
    // 1 both are 0 and the photo is blended with itself.
    const int32_t A = two_images_photo_index(settings->slot[kTwoImagesFirstSlot], n, 0);
    const int32_t B = two_images_photo_index(settings->slot[kTwoImagesSecondSlot], n, n - 1);
    const uint64_t photoBytes = g.photoSamples * static_cast<uint64_t>(g.bitsIn / 8);
    const auto photo = [&](int32_t k) {
        return static_cast<const unsigned char*>(photos) + static_cast<uint64_t>(k) * photoBytes;
    };
    // On equal scores A counts as the dark photo and B as the light one.
    const int32_t D = grid_mean(photo(B), g) < grid_mean(photo(A), g) ? B : A;
    const int32_t Lt = D == B ? A : B;
    const void* dark = photo(D);
    const void* light = photo(Lt);

    const int nThreads = engine_thread_count(threads, g.h, g.w);
    const int32_t mid = (g.spp - 1) / 2, last = g.spp - 1;
    const int32_t shift = g.bitsIn == 16 ? 8 : 0;
    parallel_for_bands(nThreads, g.h, [&](int32_t a, int32_t b) {
        for (uint64_t p = static_cast<uint64_t>(a) * static_cast<uint64_t>(g.w);
             p < static_cast<uint64_t>(b) * static_cast<uint64_t>(g.w); ++p) {
            const uint64_t s0 = p * static_cast<uint64_t>(g.spp);
            const int32_t s = static_cast<int32_t>((sample_of(dark, g.bitsIn, s0) >> shift) +
                                                   (sample_of(dark, g.bitsIn, s0 + mid) >> shift) +
                                                   (sample_of(dark, g.bitsIn, s0 + last) >> shift));
            // The mask grows with the brightness of the dark photo, so highlights are taken mostly
            // from it. s runs from 0 to 765: 0 gives -78.2 and mask 50, 204 gives 128, and from
            // 536 up the clamp holds it at 255.
            const float m = std::clamp(static_cast<float>(s - 204) * 0.38333333f, -128.0f, 127.0f);
            mask[p] = static_cast<uint8_t>(static_cast<int32_t>(m) + 128);
        }
    });
    // Blurring the mask softens the transitions between the photos. It needs the complete mask,
    // and the blend below needs the complete blur.
    box_blur(threads, mask, spare, g.w, g.h, kTwoImagesLeft, kTwoImagesRight, kTwoImagesUp, kTwoImagesDown);

    const SamplePositions pos(g.spp, g.channelOrder);
    parallel_for_bands(nThreads, g.h, [&](int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y)
            for (int32_t x = 0; x < g.w; ++x) {
                const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(g.w) + static_cast<uint64_t>(x);
                // Dividing by 256 keeps r below 1, so the light photo has a share of at least
                // 1/256 everywhere.
                const float r = static_cast<float>(mask[p]) / 256.0f;
                const uint64_t at = static_cast<uint64_t>(y) * static_cast<uint64_t>(g.rowOut) +
                                    static_cast<uint64_t>(x) * static_cast<uint64_t>(g.spp);
                for (int32_t i = 0; i < 3; ++i) {
                    const uint64_t s = p * static_cast<uint64_t>(g.spp) + pos.in[i];
                    const float v = static_cast<float>(sample_of(light, g.bitsIn, s)) * (1.0f - r) +
                                    static_cast<float>(sample_of(dark, g.bitsIn, s)) * r;
                    // The mix stays in floating point until here. From 8 to 16 bits it is scaled
                    // by 255 before truncation, so fractions of v survive: 100.5 becomes 25627.
                    // 16-bit input is truncated first and then shifted down for 8-bit output.
                    uint32_t q;
                    if (g.bitsIn == 8 && g.bitsOut == 8)
                        q = static_cast<uint32_t>(std::clamp(v, 0.0f, 255.0f));
                    else if (g.bitsIn == 8)
                        q = static_cast<uint32_t>(std::clamp(static_cast<double>(v) * 255.0, 0.0, 65535.0));
                    else
                        q = static_cast<uint32_t>(std::clamp(v, 0.0f, 65535.0f)) >> (g.bitsOut == 8 ? 8 : 0);
                    store_at(output, g.bitsOut, at + pos.out[i], q);
                }
            }
    });
    // Gives the planes back before the colour stage runs; mask and spare point into them and must
    // not be used afterwards.
    planes.reset();
    return colour_stage(threads, kMethodFusionTwoImages, settings, regionMap, output, desc, g.h);
}

int32_t mean_photos_with_alpha(int32_t n, int32_t w, int32_t h, int32_t rowOut, int32_t channelOrder, int32_t bpsIn,
                               int32_t bpsOut, int32_t spp, uint8_t* planeBuffer, const void* photos, void* output)
{
    const BlendGeometry g{w,
                          h,
                          spp,
                          rowOut,
                          bpsIn,
                          bpsOut,
                          channelOrder,
                          static_cast<uint64_t>(std::max(w, 0)) * static_cast<uint64_t>(std::max(h, 0)) *
                              static_cast<uint64_t>(std::max(spp, 1))};
    if (const int32_t bad = check_blend(n, photos, output, g))
        return bad;
    if (w == 0 || h == 0)
        return std::max(h, 0);
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    Scratch<uint8_t> own;
    // A caller's buffer must hold 2 x w x h bytes. Otherwise own supplies it and has to live until
    // the last read of plane.
    if (planeBuffer == nullptr) {
        own = scratch_alloc<uint8_t>(2 * pixels);
        if (!own)
            return -4;
        planeBuffer = own.get();
    }
    uint8_t* plane = planeBuffer;
    uint8_t* spare = planeBuffer + pixels;

    // The output must hold the finished mean first: the luminance, and later the tone change, are
    // read from it and not from the photos.
    mean_rows(n, g, photos, output, 0, h);

    const int32_t mid = (spp - 1) / 2, last = spp - 1;
    // The weights 19, 183 and 54 add up to 256, so a shift of 8, or 16 for 16-bit samples, brings
    // the sum to 0..255.
    const int32_t lumShift = bpsOut == 8 ? 8 : 16;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint64_t at = static_cast<uint64_t>(y) * static_cast<uint64_t>(rowOut) +
                                static_cast<uint64_t>(x) * static_cast<uint64_t>(spp);
            const uint64_t lum =
                (19 * uint64_t{sample_of(output, bpsOut, at)} + 183 * uint64_t{sample_of(output, bpsOut, at + mid)} +
                 54 * uint64_t{sample_of(output, bpsOut, at + last)}) >>
                lumShift;
            // Stored inverted, so dark areas get high values and are lifted below.
            plane[static_cast<uint64_t>(y) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x)] =
                static_cast<uint8_t>(255 - std::min<uint64_t>(lum, 255));
        }
    // Single-sample images keep the unblurred plane. Otherwise three photos, for example, give
    // radius 14, a window 29 pixels wide away from the borders.
    if (spp != 1) {
        // A window that grows with the number of photos: about 8 n + 4.
        const int32_t radius = 4 * n + 2;
        box_blur(1, plane, spare, w, h, radius, radius, radius, radius);
    }

    const SamplePositions pos(spp, channelOrder);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t p = plane[static_cast<uint64_t>(y) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x)];
            const uint64_t at = static_cast<uint64_t>(y) * static_cast<uint64_t>(rowOut) +
                                static_cast<uint64_t>(x) * static_cast<uint64_t>(spp);
            // The output is changed in place, so the distinct positions are used: with the three
            // raw ones, a single-sample pixel would be changed three times over.
            for (int32_t i = 0; i < pos.distinctCount; ++i) {
                const uint64_t s = at + pos.distinct[i];
                const int64_t c = sample_of(output, bpsOut, s);
                // Mixes a darkening product and a lightening screen of c and p, weighted by c
                // itself. At 8 bits, c = 100 stays 100 for p = 128, rises to 133 for p = 200 and
                // falls to 62 for p = 50. Black stays 0 and 255 becomes 254.
                int64_t v;
                if (bpsOut == 8)
                    v = std::min<int64_t>(
                        255, ((c * p / 256) * (255 - c) + (255 - (((255 - c) * (255 - p)) >> 8)) * c) >> 8);
                else
                    v = std::min<int64_t>(
                        65535, ((((c * p) >> 16) * (65535 - c)) + (255 - (((65535 - c) * (255 - p)) >> 16)) * c) >> 8);
                store_at(output, bpsOut, s, static_cast<uint32_t>(v));
            }
        }
    return h;
}

} // namespace tv

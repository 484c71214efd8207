/*
 * Finds the rectangle that the aligned photos of a stack have in common, warps each photo into it
 * and packs the results in place at the front of the same buffer. The crop starts from the mapped
 * frame corners and, on the perspective path, may be enlarged by a least-squares fit. Warping goes
 * backwards: each output pixel is moved by the crop origin into the reference frame, mapped into
 * its photo and sampled there, with rows shared among threads. Photos are handled in ascending
 * number because the packed output overlaps the input. A separate step later trims the packed
 * stack to the side ratio of the source photos.
 */
#include "align/warp_crop.h"

#include "align/lmmin.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tv {

namespace {

constexpr double kAreaWeight = 0.00001;  // of the last crop residual
constexpr double kOutsideLimit = 0.01;   // summed corner excess (px) from which a rectangle counts as outside
constexpr int kCropFitMaxcall = 150;
constexpr double kMinKeptShare = 0.3;    // of each side, or the crop is abandoned
constexpr float kWarpShareStart = 0.9f;  // progress when warping begins
constexpr int32_t kRunLength = 256;      // output pixels mapped at a time (positions on the stack, 2 KB)

// The comparison is exact: a transform that differs in a single value takes the interpolating path
// instead of the plain copy.
bool is_identity(const PerspectiveTransform& t)
{
    return t.a == 1.0f && t.b == 0.0f && t.c == 0.0f && t.d == 0.0f && t.e == 1.0f && t.f == 0.0f && t.g == 0.0f &&
           t.h == 0.0f;
}

// The transforms that carry a reference point into photo order[k], in the
// order they apply: its chain, or on the affine path its one entry.
class PhotoMapping {
public:
    // Table and order are borrowed and must outlive the mapping. On the perspective path the chain
    // runs over order[1] to order[k], so k = 0 is an empty chain and leaves points where they are;
    // on the affine path even k = 0 reads its table entry.
    PhotoMapping(int32_t perspective, int32_t k, const PerspectiveTransform* table, const int32_t* order)
    {
        if (perspective == 0) {
            steps_ = &table[order[k]];
            count_ = 1;
        } else {
            order_ = order;
            table_ = table;
            count_ = k;
        }
    }

    PointF map(float x, float y) const
    {
        PointF p{x, y};
        if (steps_ != nullptr)
            return map_perspective_point(*steps_, p.x, p.y);
        // Every step maps the rounded float result of the one before, so the steps cannot be
        // merged into one matrix without changing the positions slightly.
        for (int32_t j = 1; j <= count_; ++j)
            p = map_perspective_point(table_[order_[j]], p.x, p.y);
        return p;
    }

    // The positions of a run of `count` points (x0 + i, y) through the
    // mapping, into xs and ys: the same arithmetic as map(), step by step
    // over the whole run, so that the compiler can vectorise each step.
    void map_run(float x0, float y, int32_t count, float* xs, float* ys) const
    {
        for (int32_t i = 0; i < count; ++i) {
            xs[i] = x0 + static_cast<float>(i);
            ys[i] = y;
        }
        const int32_t steps = steps_ != nullptr ? 1 : count_;
        for (int32_t j = 1; j <= steps; ++j) {
            // A local copy cannot be changed by the float stores to xs and ys, so its values need
            // not be read again for each point.
            const PerspectiveTransform t = steps_ != nullptr ? *steps_ : table_[order_[j]];
            for (int32_t i = 0; i < count; ++i) {
                // Both coordinates are computed before either is stored, as the new y still
                // depends on the old x.
                const PointF p = map_perspective_point(t, xs[i], ys[i]);
                xs[i] = p.x;
                ys[i] = p.y;
            }
        }
    }

    // Each step has to be the identity. A chain whose steps merely cancel out counts as not
    // identical and is interpolated; an empty chain is identical.
    bool identity() const
    {
        if (steps_ != nullptr)
            return is_identity(*steps_);
        for (int32_t j = 1; j <= count_; ++j)
            if (!is_identity(table_[order_[j]]))
                return false;
        return true;
    }

private:
    // Set only on the affine path, and its being non-null is what the methods use to tell the two
    // paths apart.
    const PerspectiveTransform* steps_ = nullptr;
    const PerspectiveTransform* table_ = nullptr;
    const int32_t* order_ = nullptr;
    int32_t count_ = 0;
};

// The white of a sample type.
template <class T>
constexpr T white()
{
    return static_cast<T>(sizeof(T) == 1 ? 255 : 65535);
}

// Clamping comes before the conversion, so the integer cast stays in range. Eight-bit samples
// round to the nearest value, 99.5 giving 100, while 16-bit samples are cut, 99.9 giving 99.
template <class T>
T to_sample(double v)
{
    if constexpr (sizeof(T) == 1) {
        v = std::clamp(v, 0.0, 255.0);
        return static_cast<T>(static_cast<int32_t>(v + 0.5));
    } else {
        v = std::clamp(v, 0.0, 65535.0);
        return static_cast<T>(static_cast<int32_t>(v));
    }
}

template <class T>
void fill_white(T* out, size_t samples)
{
    std::fill(out, out + samples, white<T>());
}

// A photo whose mapping is the identity: output pixel (i, j) is source
// pixel (i - originX, j - originY) where that lies in the photo, white
// elsewhere; the bilinear formula gives exactly that (both weights 0).
template <class T>
void shift_rows(const WarpBand& b, int32_t first, int32_t end, const T* src, T* out)
{
    const size_t spp = static_cast<size_t>(b.spp);
    const size_t outRow = static_cast<size_t>(b.outWidth) * spp;
    // With w = 100, outWidth = 90 and originX = -4, from is 0 and to is min(96, 90) = 90, so
    // output columns 0 to 89 copy source columns 4 to 93. A positive origin of 5 would leave
    // columns 0 to 4 white.
    const int32_t from = std::clamp(b.originX, 0, b.outWidth);            // first column inside
    // The lower bound from keeps to from falling below it, so the sample counts derived from both
    // are never negative.
    const int32_t to = std::clamp(b.w + b.originX, from, b.outWidth);     // one past the last
    for (int32_t j = first; j < end; ++j, out += outRow) {
        // Widened before subtracting, so that an origin of large magnitude cannot overflow.
        const int64_t y = int64_t{j} - b.originY;
        if (y < 0 || y >= b.h) {
            fill_white(out, outRow);
            continue;
        }
        fill_white(out, static_cast<size_t>(from) * spp);
        const T* row = src + static_cast<size_t>(y) * static_cast<size_t>(b.sourceRowSamples);
        std::copy(row + static_cast<size_t>(from - b.originX) * spp, row + static_cast<size_t>(to - b.originX) * spp,
                  out + static_cast<size_t>(from) * spp);
        fill_white(out + static_cast<size_t>(to) * spp, static_cast<size_t>(b.outWidth - to) * spp);
    }
}

// Samples a pixel: a constant for the common RGB layout, so that the
// sample loop unrolls; 0 reads them from the band.
template <class T, int kSpp>
void warp_rows(const WarpBand& b, int32_t first, int32_t end, T* out)
{
    // The offset is added to a typed pointer and therefore counts samples, not bytes.
    const T* src = static_cast<const T*>(b.photos) + b.sourceOffset;
    const PhotoMapping mapping(b.perspective, b.position, b.table, b.order);
    // The crop origin is no part of the mapping, so an identity photo may still have to be
    // shifted; whole-pixel origins make that an exact copy.
    if (mapping.identity()) {
        shift_rows(b, first, end, src, out);
        return;
    }
    const size_t spp = kSpp != 0 ? static_cast<size_t>(kSpp) : static_cast<size_t>(b.spp);
    const size_t row = static_cast<size_t>(b.sourceRowSamples);
    // The last readable positions; a point exactly on them is still sampled.
    const float lastX = static_cast<float>(b.w - 1), lastY = static_cast<float>(b.h - 1);
    float xs[kRunLength], ys[kRunLength];
    for (int32_t j = first; j < end; ++j) {
        // Subtracting the origin takes an output row to reference coordinates: with originY = -3,
        // output row 0 is reference row 3.
        const float y = static_cast<float>(j - b.originY);
        for (int32_t i0 = 0; i0 < b.outWidth; i0 += kRunLength) {
            const int32_t count = std::min(kRunLength, b.outWidth - i0);
            // i - originX is exact in float for any width below 2^24.
            mapping.map_run(static_cast<float>(i0 - b.originX), y, count, xs, ys);
            // out moves on across runs and rows without gaps, so the output has no row padding and
            // every pixel must advance it, white ones included.
            for (int32_t i = 0; i < count; ++i, out += spp) {
                const float px = xs[i], py = ys[i];
                // Truncation toward zero: positions just left of or above the
                // frame (above -1) read its first column or row; beyond the
                // last column or row nothing can be read. NaN fails the tests.
                if (!(px > -1.0f && px <= lastX && py > -1.0f && py <= lastY)) {
                    fill_white(out, spp);
                    continue;
                }
                const int32_t x0 = static_cast<int32_t>(px), y0 = static_cast<int32_t>(py);
                // At x0 = w - 1 the right neighbour would lie outside the row, so the column is
                // used twice; its weight fx is 0 there. Rows work alike.
                const int32_t x1 = std::min(x0 + 1, b.w - 1), y1 = std::min(y0 + 1, b.h - 1);
                // The fractions are negative for positions between -1 and 0. At px = -0.25 the
                // first column weighs 1.25 and the second -0.25, so the sum may leave the sample
                // range and relies on the clamping in to_sample.
                const double fx = static_cast<double>(px) - x0, fy = static_cast<double>(py) - y0;
                const T* p00 = src + static_cast<size_t>(y0) * row + static_cast<size_t>(x0) * spp;
                const T* p10 = src + static_cast<size_t>(y0) * row + static_cast<size_t>(x1) * spp;
                const T* p01 = src + static_cast<size_t>(y1) * row + static_cast<size_t>(x0) * spp;
                const T* p11 = src + static_cast<size_t>(y1) * row + static_cast<size_t>(x1) * spp;
                for (size_t s = 0; s < spp; ++s) {
                    // In the names the first digit is the step in x and the second the step in y.
                    // With fx = 0.5, fy = 0.25, a left column of 100 and a right column of 200,
                    // the parts are 50 + 25 + 75 = 150.
                    const double v = (p01[s] * fy + p00[s] * (1.0 - fy)) * (1.0 - fx) + p11[s] * fx * fy +
                                     p10[s] * fx * (1.0 - fy);
                    out[s] = to_sample<T>(v);
                }
            }
        }
    }
}

template <class T>
void warp_rows_of(const WarpBand& b, int32_t first, int32_t end, T* out)
{
    if (b.spp == 3)
        warp_rows<T, 3>(b, first, end, out);
    else
        warp_rows<T, 0>(b, first, end, out);
}

// Rows [first, end) of one band into `output`, which holds row `first`.
void warp_band(const WarpBand& b, int32_t first, int32_t end, void* output)
{
    // Anything but 8 is treated as 16-bit here; both public warp entries turn away other depths
    // first.
    if (b.bps == 8)
        warp_rows_of(b, first, end, static_cast<uint8_t*>(output));
    else
        warp_rows_of(b, first, end, static_cast<uint16_t*>(output));
}

// The corners TL, TR, BL, BR of the rectangle (x0, y0) - (x1, y1) of the
// reference frame in one photo.
void mapped_corners(const PhotoMapping& m, float x0, float y0, float x1, float y1, PointF* c)
{
    // The order must match the index arithmetic of the callers, which treat 0 and 2 as left, 1 and
    // 3 as right, 0 and 1 as top, 2 and 3 as bottom.
    c[0] = m.map(x0, y0);
    c[1] = m.map(x1, y0);
    c[2] = m.map(x0, y1);
    c[3] = m.map(x1, y1);
}

} // namespace

void map_point_through_chain(int32_t k, const PerspectiveTransform* table, const int32_t* order, float x, float y,
                             float* outX, float* outY)
{
    // The chain path is fixed here, so order[0] is the reference and k = 0 returns the point
    // unchanged.
    const PointF p = PhotoMapping(1, k, table, order).map(x, y);
    *outX = p.x;
    *outY = p.y;
}

void crop_rect_residuals(const double* par, int m_dat, const void* data, double* fvec, int* /*info*/)
{
    const CropFitData& d = *static_cast<const CropFitData*>(data);
    std::fill(fvec, fvec + m_dat, 0.0);
    // The parameters are the crop's low x and y offsets, zero or negative at the start of the fit,
    // followed by the kept width and height. The values 0 and 1 are negated below to give the
    // top-left corner in the reference frame.
    const float p0 = static_cast<float>(par[0]), p1 = static_cast<float>(par[1]);
    const float p2 = static_cast<float>(par[2]), p3 = static_cast<float>(par[3]);
    const float fw = static_cast<float>(d.w), fh = static_cast<float>(d.h);
    double outside = 0.0;
    // The second condition keeps the last residual free for the area term. k = 0 is included so
    // that the rectangle must also stay inside the reference photo itself.
    for (int32_t k = 0; k < d.n && 4 * k + 3 < m_dat - 1; ++k) {
        PointF c[4];
        mapped_corners(PhotoMapping(1, k, d.table, d.order), -p0, -p1, p2 - p0, p3 - p1, c);
        // Each corner is measured only against the two frame sides it belongs to, as the pixels by
        // which it sticks out. A top-left corner mapped to (-2, 3) gives 2 + 0 = 2.
        const float r[4] = {
            std::max(0.0f, -c[0].x) + std::max(0.0f, -c[0].y),
            std::max(0.0f, c[1].x - fw) + std::max(0.0f, -c[1].y),
            std::max(0.0f, -c[2].x) + std::max(0.0f, c[2].y - fh),
            std::max(0.0f, c[3].x - fw) + std::max(0.0f, c[3].y - fh),
        };
        for (int q = 0; q < 4; ++q) {
            fvec[4 * k + q] = r[q];
            outside += r[q];
        }
    }
    // While the corners fit, the last residual is the lost area times 0.00001: keeping 900 x 700
    // of 1000 x 800 gives 1.7. From a summed excess of 0.01 it jumps to at least the full 8, so
    // growing past a photo's edge costs more than the area gained.
    const double area = static_cast<double>(d.w) * d.h;
    // A corner mapped to NaN lies nowhere inside: it counts as outside.
    fvec[m_dat - 1] = !(outside < kOutsideLimit) ? outside + area * kAreaWeight
                                                 : (area - static_cast<double>(p3) * p2) * kAreaWeight;
}

int32_t find_common_crop(int32_t perspective, int32_t n, int32_t w, int32_t h, const PerspectiveTransform* table,
                         const int32_t* order, CommonCrop* crop)
{
    if (n < 1 || w < 1 || h < 1 || table == nullptr || order == nullptr || crop == nullptr)
        return -1;
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // Starting from zero accounts for the unmoved reference photo, which is why the loop begins at
    // 1, and guarantees lo <= 0 <= hi.
    float loX = 0.0f, loY = 0.0f, hiX = 0.0f, hiY = 0.0f;
    bool finite = true;
    for (int32_t k = 1; k < n; ++k) {
        PointF c[4];
        mapped_corners(PhotoMapping(perspective, k, table, order), 0.0f, 0.0f, fw, fh, c);
        // How far each corner moves from its own place in the frame. A positive move pushes the
        // right side out of the photo and raises hiX; a negative one uncovers the left side and
        // lowers loX.
        const float xs[4] = {c[0].x, c[2].x, c[1].x - fw, c[3].x - fw};
        const float ys[4] = {c[0].y, c[1].y, c[2].y - fh, c[3].y - fh};
        for (int q = 0; q < 4; ++q) {
            // Tracked apart because std::max and std::min, called in this argument order, keep the
            // old bound when the new value is NaN and would hide it.
            finite = finite && std::isfinite(xs[q]) && std::isfinite(ys[q]);
            hiX = std::max(hiX, xs[q]);
            loX = std::min(loX, xs[q]);
            hiY = std::max(hiY, ys[q]);
            loY = std::min(loY, ys[q]);
        }
    }

    CommonCrop result{};
    auto whole = [](float extent, int32_t side) {
        // Extents beyond the side leave nothing; they need no exact ceiling.
        return extent <= static_cast<float>(side) ? static_cast<int32_t>(std::ceil(extent)) : side + 1;
    };
    // If one photo shifts by +6 and another by -4 at w = 100, the extent is 10 and 90 columns
    // remain.
    result.boundsWidth = finite ? std::max(0, w - whole(hiX - loX, w)) : 0;
    result.boundsHeight = finite ? std::max(0, h - whole(hiY - loY, h)) : 0;
    // The same bounds rectangle in the fit's parameters, width being w + loX - hiX. It is the
    // starting point of the fit and stays the reported value when no fit runs.
    result.fit[0] = loX;
    result.fit[1] = loY;
    result.fit[2] = static_cast<double>(w) + loX - hiX;
    result.fit[3] = static_cast<double>(h) + loY - hiY;

    // Only the perspective path is refined, because the residuals follow the chain mapping; the
    // affine path keeps the bounds rectangle.
    if (finite && perspective != 0) {
        const CropFitData data{w, h, n, table, order};
        lm_control_struct control = lm_control_double;
        control.maxcall = kCropFitMaxcall;
        control.printflags = 0;
        lm_status_struct status;
        double p[4] = {result.fit[0], result.fit[1], result.fit[2], result.fit[3]};
        // Four parameters against four corner residuals a photo plus the area term. The status is
        // not consulted: the outcome is judged by its area alone.
        lmmin(4, p, 4 * n + 1, &data, crop_rect_residuals, &control, &status, lm_printout_std);
        std::copy(p, p + 4, result.fit);
        const double boundsArea = static_cast<double>(result.boundsWidth) * result.boundsHeight;
        // The fit replaces the bounds only when its area is strictly larger; a NaN area fails the
        // comparison and keeps them. The fitted values are reported in either case.
        if (p[2] * p[3] > boundsArea) {
            result.fitTaken = 1;
            loX = static_cast<float>(p[0]);
            loY = static_cast<float>(p[1]);
            // Solves width = w + loX - hiX for hiX, so that the code below treats bounds and fit
            // alike.
            hiX = loX + fw - static_cast<float>(p[2]);
            hiY = loY + fh - static_cast<float>(p[3]);
        }
    }

    const float extentX = hiX - loX, extentY = hiY - loY;
    // These tests come before the integer conversions, which are undefined for NaN or values
    // outside the int range.
    const bool usable = finite && std::isfinite(extentX) && std::isfinite(extentY) && extentX <= fw && extentY <= fh;
    // Rounded up so that a partly covered column is given up: an extent of 9.2 costs 10 columns.
    const int32_t cx = usable ? static_cast<int32_t>(std::ceil(extentX)) : 0;
    const int32_t cy = usable ? static_cast<int32_t>(std::ceil(extentY)) : 0;
    const int32_t keptW = w - cx, keptH = h - cy;
    // For a side of 1000, 300 kept pixels pass and 299 do not. Negative cuts mean the fit grew
    // beyond the frame, which is given up as well.
    if (!usable || keptH < kMinKeptShare * h || keptW < kMinKeptShare * w || cx < 0 || cy < 0) {
        // An abandoned crop still fills in a consistent result, the full frame with zero offsets,
        // and the function still returns 1; callers have to look at the flag.
        result.abandoned = 1;
        loX = loY = hiX = hiY = 0.0f;
        result.width = w;
        result.height = h;
    } else {
        result.width = keptW;
        result.height = keptH;
    }
    result.loX = loX;
    result.loY = loY;
    result.hiX = hiX;
    result.hiY = hiY;
    *crop = result;
    return 1;
}

int32_t warp_photo_rows(int32_t w, int32_t h, int64_t sourceRowSamples, int32_t outWidth, int32_t firstRow,
                        int32_t endRow, int32_t spp, int32_t bps, int32_t originX, int32_t originY,
                        int32_t perspective, const int32_t* order, const PerspectiveTransform* table, int32_t k,
                        int64_t sourceOffset, const void* photos, void* output)
{
    if (bps != 8 && bps != 16)
        return 0;
    // Initialised by position, so the values must follow the field order of WarpBand. endRow
    // stands in the output height's place, and output points at firstRow rather than at row 0.
    const WarpBand b{{0, 0, 0, 0}, w, h, sourceRowSamples, outWidth, endRow, spp, bps, originX, originY,
                     perspective, k, sourceOffset, order, table, photos, output};
    warp_band(b, firstRow, endRow, output);
    return endRow;
}

void* warp_thread_main(void* band)
{
    const WarpBand& b = *static_cast<const WarpBand*>(band);
    const size_t rowBytes =
        static_cast<size_t>(b.outWidth) * static_cast<size_t>(b.spp) * static_cast<size_t>(b.bps / 8);
    // Here output is the start of the whole image, so the band skips to its own first row. Bands
    // with separate row ranges write separate memory and need no lock.
    warp_band(b, b.header.start, b.header.end,
              static_cast<unsigned char*>(b.output) + static_cast<size_t>(b.header.start) * rowBytes);
    return nullptr;
}

int32_t warp_photo_threaded(int32_t threads, int32_t w, int32_t h, int64_t sourceRowSamples, int32_t outWidth,
                            int32_t outHeight, int32_t spp, int32_t bps, int32_t originX, int32_t originY,
                            int32_t perspective, const int32_t* order, const PerspectiveTransform* table, int32_t k,
                            int64_t sourceOffset, const void* photos, void* output)
{
    // The row length is compared in 64 bits because w * spp could overflow an int. Padding beyond
    // the pixels is allowed, a shorter row is not.
    if (w < 1 || h < 1 || outWidth < 1 || outHeight < 1 || spp < 1 || sourceRowSamples < int64_t{w} * spp ||
        order == nullptr || table == nullptr || photos == nullptr || output == nullptr || k < 0 ||
        sourceOffset < 0)
        return -1;
    if (bps != 8 && bps != 16)
        return 0;
    WarpBand b{{0, 0, 0, 0}, w, h, sourceRowSamples, outWidth, outHeight, spp, bps, originX, originY,
               perspective, k, sourceOffset, order, table, photos, output};
    const int nThreads = engine_thread_count(threads, outHeight, outWidth);
    // The call takes the address of the local b, and the result is returned straight after it,
    // with b.output expected to be complete.
    parallel_for(0, outHeight, nThreads, warp_thread_main, &b, sizeof b);
    return outHeight;
}

int32_t warp_and_crop_photos(int32_t threads, const PhotoTransforms& transforms, int32_t n, int32_t w, int32_t h,
                             int32_t spp, int32_t bps, int32_t* frameSize, void* photos, progress_callback progress)
{
    const int32_t perspective = transforms.perspective;
    const PerspectiveTransform* table = transforms.table;
    const int32_t* order = transforms.order;
    if (n < 1 || w < 1 || h < 1 || spp < 1 || table == nullptr || order == nullptr || frameSize == nullptr ||
        photos == nullptr)
        return -1;
    if (bps != 8 && bps != 16)
        return -2;
    // Both products are checked before anything is allocated, as the later size and offset
    // arithmetic relies on them fitting.
    const auto photoSamples = checked_size_product({w, h, spp});
    if (!photoSamples || !checked_size_product({n, w, h, spp, bps / 8}))
        return -1;

    CommonCrop crop;
    // Its return value can be ignored: the arguments it would refuse have been refused above.
    find_common_crop(perspective, n, w, h, table, order, &crop);
    // frameSize[0] is an input first: a value of 1 asks for the original frame size. The origin
    // still applies then, and places no photo covers turn white.
    const bool keepFrame = frameSize[0] == 1;
    const int32_t outW = keepFrame ? w : crop.width, outH = keepFrame ? h : crop.height;
    // Whole-pixel origins, cut toward zero: loX = -4.7 gives -4, so output column 0 reads
    // reference column 4.
    const int32_t originX = static_cast<int32_t>(crop.loX), originY = static_cast<int32_t>(crop.loY);

    // Positions of the photos in the order, by photo number.
    Scratch<int32_t> position = scratch_alloc<int32_t>(static_cast<size_t>(n));
    const size_t outSamples = static_cast<size_t>(outW) * static_cast<size_t>(outH) * static_cast<size_t>(spp);
    const size_t bytesPerSample = static_cast<size_t>(bps / 8);
    Scratch<unsigned char> output;
    if (!crop.abandoned)
        output = scratch_alloc_zeroed<unsigned char>(outSamples * bytesPerSample);
    if (!position || (!crop.abandoned && !output))
        return -4;
    // Inverts the order, which must hold each photo number from 0 to n - 1 once. The order 2, 0, 1
    // gives the positions 1, 2, 0.
    for (int32_t k = 0; k < n; ++k)
        position[order[k]] = k;

    // The only point where the callback can cancel: photos and frameSize are still unchanged.
    // Later reports ignore the answer, since a half-packed stack could not be restored.
    if (report_progress(progress, kWarpShareStart) == 0)
        return -1000;

    if (!crop.abandoned) {
        auto* stack = static_cast<unsigned char*>(photos);
        // A photo can be left where it is only if its packed place equals its old place and no
        // pixel moves, hence the test of size and origin along with the identity.
        const bool fullFrame = outW == w && outH == h && originX == 0 && originY == 0;
        // Ascending photo number is essential, not order position: an output photo is never larger
        // than an input photo, so packing photo p cannot reach a photo still to be read.
        for (int32_t p = 0; p < n; ++p) {
            const int32_t k = position[p];
            const int64_t offset = static_cast<int64_t>(static_cast<size_t>(p) * *photoSamples);
            if (!(fullFrame && PhotoMapping(perspective, k, table, order).identity())) {
                // Warped into a separate buffer because source and destination overlap in the
                // stack. The buffer is reused for each photo, and every output pixel is rewritten,
                // white where nothing was read.
                warp_photo_threaded(threads, w, h, int64_t{w} * spp, outW, outH, spp, bps, originX, originY,
                                    perspective, order, table, k, offset, photos, output.get());
                // The packed place of photo p ends before the place of any
                // later photo begins, and earlier photos are done.
                std::memcpy(stack + static_cast<size_t>(p) * outSamples * bytesPerSample, output.get(),
                            outSamples * bytesPerSample);
            }
            report_progress(progress, kWarpShareStart + (1.0f - kWarpShareStart) * static_cast<float>(p + 1) /
                                                            static_cast<float>(n));
        }
    }
    // Also written when the crop was abandoned; the size is then the original one, the photos are
    // untouched and the return value is 0.
    frameSize[0] = outW;
    frameSize[1] = outH;
    return crop.abandoned ? 0 : 1;
}

int32_t crop_aligned_to_source_ratio(int32_t n, int32_t sourceWidth, int32_t sourceHeight, int32_t spp, int32_t bps,
                                     int32_t* frameSize, void* photos)
{
    if (n < 1 || sourceWidth < 1 || sourceHeight < 1 || spp < 1 || frameSize == nullptr || photos == nullptr ||
        (bps != 8 && bps != 16))
        return -1;
    // frameSize holds the size of the packed, aligned photos on entry, not that of the source
    // photos.
    const int32_t aw = frameSize[0], ah = frameSize[1];
    if (aw < 1 || ah < 1 || !checked_size_product({n, aw, ah, spp, bps / 8}))
        return -1;
    const float rs = static_cast<float>(sourceWidth) / static_cast<float>(sourceHeight);
    const float ra = static_cast<float>(aw) / static_cast<float>(ah);
    // Ratios are compared in rounded hundredths, so tiny differences do not cause a crop: 1.5
    // becomes 150 and 1.4937 becomes 149.
    auto key = [](float r) { return static_cast<int32_t>(100.0 * static_cast<double>(r) + 0.5); };
    const int32_t ks = key(rs), ka = key(ra);
    std::fprintf(stderr, "orig ratio: %1.4f (%d) vs aligned ratio:  %1.4f (%d)\n", static_cast<double>(rs), ks,
                 static_cast<double>(ra), ka);
    if (ks == ka)
        return 0;
    int32_t nw = aw, nh = ah;
    // Only the side that is too long is cut. For a 3:2 source and an aligned size of 5900 x 3950,
    // the keys are 150 and 149, so the height becomes 5900 / 1.5 = 3933. The minimum keeps float
    // rounding from enlarging a side.
    if (ks < ka)
        nw = std::min(aw, static_cast<int32_t>(static_cast<float>(ah) * rs));
    else
        nh = std::min(ah, static_cast<int32_t>(static_cast<float>(aw) / rs));
    std::fprintf(stderr, "---- orig %d x %d  (r: %1.4f)  -> aligned: %d x %d (r: %1.4f)   -> %d x %d\n", sourceWidth,
                 sourceHeight, static_cast<double>(rs), aw, ah, static_cast<double>(ra), nw, nh);
    if (nw < 5 || nh < 5)
        return 0; // crop_image refuses a side below 5 pixels

    const size_t bytesPerSample = static_cast<size_t>(bps / 8);
    // Photos are read at multiples of the old size and written at multiples of the new one, so the
    // stack stays packed after the crop.
    const size_t alignedBytes = static_cast<size_t>(aw) * static_cast<size_t>(ah) * static_cast<size_t>(spp) *
                                bytesPerSample;
    const size_t newBytes = static_cast<size_t>(nw) * static_cast<size_t>(nh) * static_cast<size_t>(spp) *
                            bytesPerSample;
    // One cropped photo is held at a time, which keeps the copy from reading and writing the
    // overlapping stack at once.
    Scratch<unsigned char> scratch = scratch_alloc<unsigned char>(newBytes);
    if (!scratch)
        return -4;
    auto* stack = static_cast<unsigned char*>(photos);
    for (int32_t p = 0; p < n; ++p) {
        std::fprintf(stderr, "cropping aligned image %d   %d x %d (ratio: %1.4f)  ->  %d x %d (ratio: %1.4f)\n", p, aw,
                     ah, static_cast<double>(ra), nw, nh,
                     static_cast<double>(static_cast<float>(nw) / static_cast<float>(nh)));
        // Rows taken as runs of single samples: crop_image copies only three
        // samples of a pixel, and every sample must come along.
        const int32_t rowSamples = aw * spp;
        // The width handed over is nw * spp because each sample counts as one pixel here; a width
        // in pixels would cut the rows short.
        if (crop_image(1, rowSamples, ah, 1, rowSamples, bps, nw * spp, nh, 0, 0,
                       stack + static_cast<size_t>(p) * alignedBytes, scratch.get()) <= 0)
            return 0; // cannot happen for the first photo after the checks, nor later ones
        // The packed place of photo p ends before photo p + 1's old place.
        std::memmove(stack + static_cast<size_t>(p) * newBytes, scratch.get(), newBytes);
    }
    // Updated only after the last photo has been packed, so the size changes together with the
    // complete stack.
    frameSize[0] = nw;
    frameSize[1] = nh;
    return nw;
}

} // namespace tv

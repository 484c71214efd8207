#include "align/feature_detect.h"
#include "align/luminance.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace tv {

namespace {

// The integral image is kept modulo 2^32: a box sum taken from four lookups
// with unsigned (wrapping) arithmetic is exact whenever the box's own sum
// fits in 32 bits, whatever the size of the plane. Boxes here hold at most
// 21 x 21 x 255, so planes of any size are safe, not only the tiles of up to
// 1064 x 1064 whose whole sum would fit.
using Integral = uint32_t;

// The three filter sizes of the octave and their scales relative to the
// first: Dxx Dyy grows as the fourth power of the size, (15/9)^4 = 7.72 and
// (21/9)^4 = 29.64.
constexpr int kFilterSizes[3] = {9, 15, 21};
constexpr double kLayerScale[3] = {1.0, 0.12953368, 0.033738192};
constexpr int kResponseBorder = 20;   // responses at 20 <= x < w - 20
constexpr int kScanBorder = 21;       // extrema at 21 <= x <= w - 22
constexpr float kMinResponse = 10000.0f;
constexpr int kLimitCheckEvery = 50;  // visits between adaptations of the limits

// Offsets, from a centre index, of the four integral lookups of the box of
// rows y + r0 .. y + r1 and columns x + c0 .. x + c1 (all lookups inside the
// image: the callers keep the box at least one pixel off the top and left).
struct Box {
    ptrdiff_t a, b, c, d; // sum = I[a] - I[b] - I[c] + I[d]
};

Box make_box(int r0, int r1, int c0, int c1, ptrdiff_t stride)
{
    return Box{r1 * stride + c1, r1 * stride + (c0 - 1), (r0 - 1) * stride + c1, (r0 - 1) * stride + (c0 - 1)};
}

inline int32_t box_sum(const Integral* at, const Box& box)
{
    return static_cast<int32_t>(at[box.a] - at[box.b] - at[box.c] + at[box.d]);
}

// The boxes of the box-filter second derivatives of size L (lobe l = L / 3):
// Dxx = whole - 3 middle over 2l - 1 rows (lobes +1, -2, +1), Dyy the same
// turned, Dxy = four l x l squares around the centre, +1 on the rising
// diagonal and -1 on the falling one (only Dxy^2 is used).
struct HessianBoxes {
    Box xxWhole, xxMiddle, yyWhole, yyMiddle;
    Box xyTopRight, xyBottomLeft, xyTopLeft, xyBottomRight;
};

HessianBoxes hessian_boxes(int size, ptrdiff_t stride)
{
    const int l = size / 3;
    const int b = (size - 1) / 2;
    HessianBoxes h;
    h.xxWhole = make_box(-l + 1, l - 1, -b, b, stride);
    h.xxMiddle = make_box(-l + 1, l - 1, -l / 2, -l / 2 + l - 1, stride);
    h.yyWhole = make_box(-b, b, -l + 1, l - 1, stride);
    h.yyMiddle = make_box(-l / 2, -l / 2 + l - 1, -l + 1, l - 1, stride);
    h.xyTopRight = make_box(-l, -1, 1, l, stride);
    h.xyBottomLeft = make_box(1, l, -l, -1, stride);
    h.xyTopLeft = make_box(-l, -1, -l, -1, stride);
    h.xyBottomRight = make_box(1, l, 1, l, stride);
    return h;
}

void build_integral(const uint8_t* plane, int w, int h, Integral* integral)
{
    const size_t stride = static_cast<size_t>(w);
    Integral rowSum = 0;
    for (int x = 0; x < w; ++x) {
        rowSum += plane[x];
        integral[x] = rowSum;
    }
    for (int y = 1; y < h; ++y) {
        const uint8_t* src = plane + static_cast<size_t>(y) * stride;
        const Integral* above = integral + static_cast<size_t>(y - 1) * stride;
        Integral* out = integral + static_cast<size_t>(y) * stride;
        rowSum = 0;
        for (int x = 0; x < w; ++x) {
            rowSum += src[x];
            out[x] = above[x] + rowSum;
        }
    }
}

// One row of one response layer; zero in the 20-pixel border, where no
// response is computed. The loop reads every lookup at a fixed offset from
// the centre and has no branch, so it vectorises. Dxx Dyy is exact in
// double (below 2^53) and equals the integer product; the scale of the first
// layer is 1, so multiplying by it changes nothing.
void response_row(const Integral* integral, int w, int y, const HessianBoxes& bx, double scale, float* out)
{
    const Integral* base = integral + static_cast<ptrdiff_t>(y) * w;
    for (int x = 0; x < kResponseBorder; ++x) {
        out[x] = 0.0f;
        out[w - 1 - x] = 0.0f;
    }
    for (int x = kResponseBorder; x < w - kResponseBorder; ++x) {
        const Integral* at = base + x;
        const int32_t dxx = box_sum(at, bx.xxWhole) - 3 * box_sum(at, bx.xxMiddle);
        const int32_t dyy = box_sum(at, bx.yyWhole) - 3 * box_sum(at, bx.yyMiddle);
        const int32_t dxy = box_sum(at, bx.xyTopRight) + box_sum(at, bx.xyBottomLeft) -
                            box_sum(at, bx.xyTopLeft) - box_sum(at, bx.xyBottomRight);
        const double r = static_cast<double>(dxx) * static_cast<double>(dyy) - 0.81 * dxy * dxy;
        out[x] = static_cast<float>(r * scale);
    }
}

// The three layers over three rows: the scan only ever looks one row up and
// one down, so the rows are computed as it advances (a ring of 3 per layer)
// instead of whole planes: 9 rows of floats stay in cache, and the rows
// below the point where a full scan stops are never computed.
class ResponseRows {
public:
    ResponseRows(const Integral* integral, int w, float* rows) : integral_(integral), w_(w), rows_(rows)
    {
        for (int layer = 0; layer < 3; ++layer)
            boxes_[layer] = hessian_boxes(kFilterSizes[layer], w);
    }
    void compute(int y)
    {
        for (int layer = 0; layer < 3; ++layer)
            response_row(integral_, w_, y, boxes_[layer], kLayerScale[layer], row(layer, y));
    }
    // Row y of a layer (0: size 9, 1: 15, 2: 21); valid for the last three rows computed.
    float* row(int layer, int y) const
    {
        return rows_ + (static_cast<ptrdiff_t>(layer) * 3 + y % 3) * static_cast<ptrdiff_t>(w_);
    }

private:
    const Integral* integral_;
    int w_;
    float* rows_;
    HessianBoxes boxes_[3];
};

// The 3 x 3 block of one layer around a column: rows above, at and below.
struct Block {
    const float* above;
    const float* at;
    const float* below;
};

// True when v is strictly above (maximum) or below all nine values of the
// block around column c, the centre itself left out when `skipCentre`.
inline bool beats_block(const Block& b, int c, float v, bool maximum, bool skipCentre)
{
    const float* rows[3] = {b.above, b.at, b.below};
    for (int r = 0; r < 3; ++r)
        for (int dx = -1; dx <= 1; ++dx) {
            if (skipCentre && r == 1 && dx == 0)
                continue;
            const float n = rows[r][c + dx];
            if (maximum ? !(v > n) : !(v < n))
                return false;
        }
    return true;
}

// Refinement limits: shares of a pixel (position) and of a layer step (scale).
struct Limits {
    float position = 0.6f;
    float scale = 0.5f;

    void tighten()
    {
        position = std::fmax(position - 0.001f, 0.2f);
        scale = std::fmax(scale - 0.001f, 0.2f);
    }
    void loosen()
    {
        position = std::fmin(position + 0.1f, 0.8f);
        scale = std::fmin(scale + 0.1f, 0.7f);
    }
};

// Hundredths of a pixel to whole pixels, halves up.
inline int32_t round_hundredths(int32_t v)
{
    const int32_t shifted = v + 50;
    return shifted >= 0 ? shifted / 100 : -((-shifted + 99) / 100);
}

} // namespace

int32_t extract_luminance8(int32_t width, int32_t height, int32_t spp, int32_t bps, int64_t startOffset,
                           const void* pixels, uint8_t* plane)
{
    if (pixels == nullptr || plane == nullptr || width < 0 || height < 0 || spp < 1 || startOffset < 0)
        return -1;
    if (bps != 8 && bps != 16)
        return 0;
    const size_t g = static_cast<size_t>((spp - 1) / 2);
    const size_t b = static_cast<size_t>(spp - 1);
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    const auto* photo = static_cast<const unsigned char*>(pixels);
    const auto pass = [&](auto sampleType) {
        using T = decltype(sampleType);
        size_t s = static_cast<size_t>(startOffset);
        for (size_t i = 0; i < count; ++i, s += static_cast<size_t>(spp))
            plane[i] = align_detail::luminance8<T>(photo, s, g, b);
    };
    if (bps == 8)
        pass(uint8_t{});
    else
        pass(uint16_t{});
    return height;
}

bool FeatureDetectRoom::reserve(int32_t planeWidth, int32_t planeHeight)
{
    const size_t w = static_cast<size_t>(std::max(planeWidth, 0));
    const size_t p = w * static_cast<size_t>(std::max(planeHeight, 0));
    if (p > pixels || !integral) {
        integral = scratch_alloc<int32_t>(std::max(p, pixels));
        pixels = integral ? std::max(p, pixels) : 0;
    }
    if (w > width || !responseRows) {
        responseRows = scratch_alloc<float>(9 * std::max(w, width));
        width = responseRows ? std::max(w, width) : 0;
    }
    return integral && responseRows;
}

int32_t detect_features(int32_t octaves, int32_t width, int32_t height, int32_t cap, int32_t offsetX,
                        int32_t offsetY, const uint8_t* plane, const void* /*reserved*/, int32_t* x, int32_t* y,
                        int32_t* key, float* descriptors, FeatureDetectRoom* room)
{
    if (plane == nullptr || x == nullptr || y == nullptr || key == nullptr || descriptors == nullptr ||
        width < 0 || height < 0 || cap < 0 || octaves != 1 || offsetX != 0 || offsetY != 0)
        return -1;

    FeatureDetectRoom own;
    if (room == nullptr)
        room = &own;
    if (!room->reserve(width, height))
        return -4;
    if (width < 2 * kScanBorder + 1 || height < 2 * kScanBorder + 1)
        return 0; // nothing to scan (and, at 40 or less, no responses either)

    // Reading the int32 block through its unsigned type is allowed aliasing.
    Integral* integral = reinterpret_cast<Integral*>(room->integral.get());
    build_integral(plane, width, height, integral);
    ResponseRows responses(integral, width, room->responseRows.get());
    responses.compute(kScanBorder - 1);
    responses.compute(kScanBorder);

    const float total = static_cast<float>(static_cast<int64_t>(width - 2 * kScanBorder) *
                                           static_cast<int64_t>(height - 2 * kScanBorder));
    Limits limits;
    int32_t found = 0;
    int64_t visit = 0;
    bool full = false;
    for (int row = kScanBorder; row <= height - kScanBorder - 1 && !full; ++row) {
        responses.compute(row + 1);
        const Block lower{responses.row(0, row - 1), responses.row(0, row), responses.row(0, row + 1)};
        const Block middle{responses.row(1, row - 1), responses.row(1, row), responses.row(1, row + 1)};
        const Block upper{responses.row(2, row - 1), responses.row(2, row), responses.row(2, row + 1)};
        for (int col = kScanBorder; col <= width - kScanBorder - 1; ++col) {
            ++visit;
            if (visit % kLimitCheckEvery == 0 && cap > 0) {
                const float foundShare = static_cast<float>(found) / static_cast<float>(cap);
                const float scanShare = static_cast<float>(visit) / total;
                if (foundShare > scanShare)
                    limits.tighten();
                else if (foundShare < scanShare)
                    limits.loosen();
            }

            const float v = middle.at[col];
            bool maximum;
            if (v >= kMinResponse)
                maximum = true;
            else if (v <= -kMinResponse)
                maximum = false;
            else
                continue;
            if (!beats_block(middle, col, v, maximum, true) || !beats_block(lower, col, v, maximum, false) ||
                !beats_block(upper, col, v, maximum, false))
                continue;

            // Second derivatives and gradient by central differences over the
            // 3 x 3 x 3 block (x, y, then scale towards the 21-pixel layer).
            const double c = v;
            const auto m = [&](const float* r, int dx) { return static_cast<double>(r[col + dx]); };
            const double dx = (m(middle.at, 1) - m(middle.at, -1)) / 2.0;
            const double dy = (m(middle.below, 0) - m(middle.above, 0)) / 2.0;
            const double ds = (m(upper.at, 0) - m(lower.at, 0)) / 2.0;
            const double dxx = m(middle.at, 1) + m(middle.at, -1) - 2.0 * c;
            const double dyy = m(middle.below, 0) + m(middle.above, 0) - 2.0 * c;
            const double dss = m(upper.at, 0) + m(lower.at, 0) - 2.0 * c;
            const double dxy =
                ((m(middle.below, 1) + m(middle.above, -1)) - (m(middle.below, -1) + m(middle.above, 1))) / 4.0;
            const double dxs = ((m(upper.at, 1) + m(lower.at, -1)) - (m(upper.at, -1) + m(lower.at, 1))) / 4.0;
            const double dys = ((m(upper.below, 0) + m(lower.above, 0)) - (m(upper.above, 0) + m(lower.below, 0))) / 4.0;
            double hessian[9] = {dxx, dxy, dxs, dxy, dyy, dys, dxs, dys, dss};
            double gradient[3] = {-dx, -dy, -ds};
            double o[3];
            if (solve_linear_system(3, hessian, gradient, o) != 1) {
                std::fprintf(stderr, "%d  %d rejete - resolution impossible\n", row, col);
                continue;
            }
            if (!(std::fabs(o[0]) <= limits.position && std::fabs(o[1]) <= limits.position &&
                  std::fabs(o[2]) <= limits.scale))
                continue;

            x[found] = 100 * col + static_cast<int32_t>(100.0 * o[0]);
            y[found] = 100 * row + static_cast<int32_t>(100.0 * o[1]);
            key[found] = static_cast<int32_t>(100.0 * o[2]); // + 100 x octave 0
            const bool stop = found >= cap;
            ++found;
            if (stop) {
                full = true;
                break;
            }
        }
    }

    for (int32_t i = 0; i < found; ++i) {
        x[i] = round_hundredths(x[i]);
        y[i] = round_hundredths(y[i]);
    }
    describe_features(found, width, x, y, key, room->integral.get(), descriptors);
    return found;
}

int32_t describe_features(int32_t count, int32_t width, const int32_t* x, const int32_t* y, int32_t* key,
                          const int32_t* integral, float* descriptors)
{
    if (count < 0 || (count > 0 && (x == nullptr || y == nullptr || key == nullptr || integral == nullptr ||
                                    descriptors == nullptr)))
        return -1;
    const ptrdiff_t stride = width;
    const Integral* ii = reinterpret_cast<const Integral*>(integral);
    const HessianBoxes lap = hessian_boxes(15, stride);

    // Block halves relative to a block's top-left pixel.
    const Box left = make_box(0, 3, 0, 1, stride);
    const Box right = make_box(0, 3, 2, 3, stride);
    const Box top = make_box(0, 1, 0, 3, stride);
    const Box bottom = make_box(2, 3, 0, 3, stride);

    for (int32_t f = 0; f < count; ++f) {
        const Integral* centre = ii + static_cast<ptrdiff_t>(y[f]) * stride + x[f];
        const int32_t trace = box_sum(centre, lap.xxWhole) - 3 * box_sum(centre, lap.xxMiddle) +
                              box_sum(centre, lap.yyWhole) - 3 * box_sum(centre, lap.yyMiddle);
        // In 64 bits, so that no key (not even INT32_MIN) overflows.
        const int64_t magnitude = key[f] < 0 ? -int64_t{key[f]} : int64_t{key[f]};
        key[f] = static_cast<int32_t>(trace < 0 ? -magnitude : magnitude);

        float* d = descriptors + static_cast<ptrdiff_t>(f) * kDescriptorLength;
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) {
                int32_t sdx = 0, sadx = 0, sdy = 0, sady = 0;
                for (int bj = 0; bj < 2; ++bj)
                    for (int bk = 0; bk < 2; ++bk) {
                        const Integral* at = centre + static_cast<ptrdiff_t>(-16 + 8 * j + 4 * bj) * stride +
                                             (-16 + 8 * k + 4 * bk);
                        const int32_t bdx = box_sum(at, left) - box_sum(at, right);
                        const int32_t bdy = box_sum(at, top) - box_sum(at, bottom);
                        sdx += bdx;
                        sadx += bdx < 0 ? -bdx : bdx;
                        sdy += bdy;
                        sady += bdy < 0 ? -bdy : bdy;
                    }
                float* e = d + 16 * j + 4 * k;
                e[0] = static_cast<float>(sdx);
                e[1] = static_cast<float>(sadx);
                e[2] = static_cast<float>(sdy);
                e[3] = static_cast<float>(sady);
            }
        float squares = 0.0f;
        for (int i = 0; i < kDescriptorLength; ++i)
            squares += d[i] * d[i];
        if (squares > 0.0f) {
            const float inverse = 1.0f / std::sqrt(squares);
            for (int i = 0; i < kDescriptorLength; ++i)
                d[i] *= inverse;
        }
    }
    return count;
}

int32_t solve_linear_system(int32_t n, double* a, double* b, double* solution)
{
    if (n < 1 || a == nullptr || b == nullptr || solution == nullptr)
        return -1;
    const auto at = [a, n](int32_t r, int32_t c) -> double& { return a[static_cast<size_t>(r) * n + c]; };
    for (int32_t i = 0; i < n - 1; ++i) {
        int32_t pivot = i;
        for (int32_t r = i + 1; r < n; ++r)
            if (std::fabs(at(r, i)) > std::fabs(at(pivot, i)))
                pivot = r;
        if (pivot != i) {
            for (int32_t c = i; c < n; ++c)
                std::swap(at(i, c), at(pivot, c));
            std::swap(b[i], b[pivot]);
        }
        if (at(i, i) == 0.0)
            return -1;
        for (int32_t r = i + 1; r < n; ++r) {
            const double factor = at(r, i) / at(i, i);
            for (int32_t c = i; c < n; ++c)
                at(r, c) -= factor * at(i, c);
            b[r] -= factor * b[i];
        }
    }
    if (at(n - 1, n - 1) == 0.0)
        return -1;
    for (int32_t i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int32_t c = i + 1; c < n; ++c)
            s -= at(i, c) * solution[c];
        solution[i] = s / at(i, i);
    }
    return 1;
}

int32_t integral_box_sum(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int64_t base, int32_t stride,
                         const int32_t* integral)
{
    const auto lookup = [&](int64_t col, int64_t row) -> uint32_t {
        if (col < 0 || row < 0)
            return 0;
        return static_cast<uint32_t>(integral[base + row * stride + col]);
    };
    return static_cast<int32_t>(lookup(x1, y1) - lookup(x0 - 1, y1) - lookup(x1, y0 - 1) + lookup(x0 - 1, y0 - 1));
}

} // namespace tv

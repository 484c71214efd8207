#include "app/common/preview_sizes.h"

#include "pyramid/pyramid.h"
#include "tonemap/tonemap.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tv {

static_assert(kMinPhotoSide == kEnhancerMinSide, "a set's photos and previews must be large enough for the enhancer");

namespace {

// One step of the scale: multiplied in double precision, kept in single.
float times(float s, double factor) { return static_cast<float>(static_cast<double>(s) * factor); }

// Integer part of log2(side) + 1, the log2 taken as the natural logarithm of
// the single-precision side times 1/ln 2.
int32_t chain_length(int32_t side)
{
    const double l = std::log(static_cast<double>(static_cast<float>(side))) * 1.4426950408889634;
    return static_cast<int32_t>(l + 1.0);
}

// side, then each halved rounding up, `length` entries.
std::vector<int64_t> halving_chain(int64_t side, int32_t length)
{
    std::vector<int64_t> chain{side};
    for (int32_t i = 1; i < length; ++i)
        chain.push_back(pyramid_half(chain.back()));
    return chain;
}

} // namespace

SizeF previewDimForSizeLevel(int32_t level, SizeF origDim)
{
    const double w = origDim.width, h = origDim.height;
    if (!(w > 0.0) || !(h > 0.0))
        return origDim;
    const bool landscape = w > h;
    float s = landscape ? static_cast<float>(880.0 / w) : static_cast<float>(685.0 / h);
    s = std::min(s, 1.0f);
    for (int32_t i = 0; i < level; ++i)
        s = times(s, 1.2);
    for (int32_t i = 0; i > level; --i)
        s = times(s, 0.8333333333333334);
    if (landscape)
        s = std::max(s, static_cast<float>(545.0 / w));
    s = std::min(s, 1.0f);
    // A very elongated photo (20000 x 2) would get a short side below one
    // pixel, truncated to 0, and no preview at all: its short side keeps
    // kMinPreviewSide pixels (or all it has), the long side the scale.
    const double shortest = std::min(kMinPreviewSide, std::min(w, h));
    return {std::max(w * s, shortest), std::max(h * s, shortest)};
}

SizeF tm3BasePreviewSize(SizeF previewDim, SizeF origDim)
{
    const auto pw = static_cast<int32_t>(previewDim.width), ph = static_cast<int32_t>(previewDim.height);
    const auto ow = static_cast<int32_t>(origDim.width), oh = static_cast<int32_t>(origDim.height);
    const SizeF unchanged{static_cast<double>(pw), static_cast<double>(ph)};
    const bool landscape = oh <= ow;
    const int32_t longA = landscape ? ow : oh, shortA = landscape ? oh : ow;
    const int32_t longB = landscape ? pw : ph, shortB = landscape ? ph : pw;
    // A side below 2 leaves a chain of one entry: nothing to match.
    if (shortA < 2 || shortB < 2 || longA < 2 || longB < 2)
        return unchanged;
    const int32_t nA = chain_length(shortA), nB = chain_length(shortB);
    if (nA < 2 || nB < 2)
        return unchanged;
    const std::vector<int64_t> a = halving_chain(longA, nA);
    std::vector<int64_t> b = halving_chain(longB, nB);
    const size_t la = a.size(), lb = b.size();
    if (a[la - 1] == b[lb - 1] && a[la - 2] == b[lb - 2])
        return unchanged;
    b[lb - 2] = a[la - 2];
    for (ptrdiff_t k = static_cast<ptrdiff_t>(lb) - 3; k >= 0; --k)
        b[static_cast<size_t>(k)] = 2 * b[static_cast<size_t>(k) + 1] - 1;
    const int64_t l = b[0] < longB ? 2 * b[0] - 1 : b[0];
    const float lf = static_cast<float>(l);
    // The short side at the same scale, but never below what the preview
    // keeps (10 x 30000 would otherwise come back 9 pixels wide, too thin for
    // the enhancer).
    const double shortest = std::min(kMinPreviewSide, static_cast<double>(shortA));
    if (landscape)
        return {static_cast<double>(l),
                std::max(shortest, static_cast<double>(
                                       static_cast<int32_t>(static_cast<float>(oh) * lf / static_cast<float>(ow))))};
    return {std::max(shortest, static_cast<double>(
                                   static_cast<int32_t>(static_cast<float>(ow) * lf / static_cast<float>(oh)))),
            static_cast<double>(l)};
}

void SaveTimeImageInfo::setImageDimsFrom(const ImageDims& dims)
{
    wImage = dims.width;
    hImage = dims.height;
    spp = dims.samplesPerPixel;
    bps = dims.bitsIn;
    dpi = dims.resolution;
    iccLength = dims.iccLength;
    is16to8 = dims.is16to8;
    iptcLen = dims.iptcLength;
    orientation = dims.orientation;
}

} // namespace tv

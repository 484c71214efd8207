#include "merge/ghost_fill.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/imageio.h"
#include "merge/photo_samples.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tv {

namespace {

// Codes of the 8-bit value the blend takes from a photo: from kClippedFrom
// a channel says only "at least this bright" (a few codes below 255 with
// noise and JPEG rounding), up to kBlackUpTo only "at most this dark".
constexpr uint32_t kClippedFrom = 250;
constexpr uint32_t kBlackUpTo = 4;
// Codes a photo holds well, clear of its curve's toe and shoulder: a phone's
// shoulder from about 232 up compresses what the exposure ratio measured
// in the middle tones assumes, and a lamp filled from the nearest darker
// photo where that photo nears its shoulder and from a farther one where it
// clips showed a dark core inside a bright rim.
constexpr uint32_t kWellFrom = 16;
constexpr uint32_t kWellTo = 232;

// How far another photo may fall short of the filling photo's clipping
// point in its clipped channels and still be taken for the same scene:
// exposures measured from the photos and a camera's curve near its
// shoulder put a still sky a few per cent either side of it; something
// else standing there in the other photo (a branch, a bird, a person) is
// far darker than the sky the filling photo clips.
constexpr double kClippedAgreement = 0.8;
// Codes above kBlackUpTo that another photo may reach at the filling
// photo's exposure where the filling photo is black.
constexpr uint32_t kBlackAgreement = 4;

// Mask bits are gathered in square cells of this many pixels, and the
// cells within reach of one with a set bit are the ones looked at.
constexpr int32_t kCell = 32;

// A pixel here costs a few byte reads where nothing is clipped (a mask
// byte holds eight): 16 ms a 24 MP bracket on one thread with no pixel to
// fill, and threads started for every 16384 pixels took 100-120 ms on a
// loaded machine. So a thread is started only for two million pixels: a
// 24 MP bracket's ghost areas and their reach take one, a sky's more.
constexpr int64_t kMinPixelsPerFillThread = int64_t{1} << 21;

// The blend's value of a code: code / 2^bits raised to 2.2, times 256 /
// exposure (the 8-bit form is the blend's own photo table).
double linear(uint32_t code, int32_t bits)
{
    return std::pow(static_cast<double>(code) / (bits == 16 ? 65536.0 : 256.0), 2.2000000476837158);
}

struct Pixel {
    uint32_t code[3]; // as stored
    uint32_t byte[3]; // the 8-bit value behind each
};

template <class T>
Pixel read_pixel(const unsigned char* photo, uint64_t pixel, int32_t spp)
{
    Pixel p{};
    const size_t s = static_cast<size_t>(pixel) * static_cast<size_t>(spp);
    for (size_t c = 0; c < 3; ++c) {
        p.code[c] = load_sample<T>(photo, s + c);
        p.byte[c] = eight_bit<T>(p.code[c]);
    }
    return p;
}

// Cells holding a set bit of the mask, then every cell within `reachCells`
// of one (a square neighbourhood, row then column).
std::vector<uint8_t> cells_in_reach(const unsigned char* mask, uint64_t firstBit, int32_t width, int32_t height,
                                    int32_t cellsX, int32_t cellsY, int32_t reachCells, bool& any)
{
    std::vector<uint8_t> cells(static_cast<size_t>(cellsX) * static_cast<size_t>(cellsY), 0);
    const uint64_t w = static_cast<uint64_t>(width);
    // Rows of cells on threads, each marking its own; a mask is mostly clear,
    // so whole clear words are passed over.
    std::vector<uint8_t> found(static_cast<size_t>(kMaxEngineThreads), 0);
    parallel_for_bands(
        engine_thread_count(engine_processor_count(), cellsY, int64_t{width} * kCell / 8, kMinPixelsPerFillThread),
        cellsY, [&](int band, int32_t first, int32_t end) {
            const uint64_t begin = firstBit + static_cast<uint64_t>(first) * kCell * w;
            const uint64_t stop =
                firstBit + std::min<uint64_t>(static_cast<uint64_t>(end) * kCell, static_cast<uint64_t>(height)) * w;
            for (uint64_t i = begin / 8; i < (stop + 7) / 8; ++i) {
                if (i % 8 == 0 && i + 8 <= stop / 8) {
                    uint64_t word;
                    std::memcpy(&word, mask + i, 8);
                    if (word == 0) {
                        i += 7;
                        continue;
                    }
                }
                if (mask[i] == 0)
                    continue;
                for (uint64_t b = 0; b < 8; ++b) {
                    const uint64_t bitIndex = i * 8 + b;
                    if (bitIndex < begin || bitIndex >= stop || ((mask[i] >> (7 - b)) & 1u) == 0)
                        continue;
                    const uint64_t p = bitIndex - firstBit;
                    const auto x = static_cast<size_t>(p % w);
                    const auto y = static_cast<size_t>(p / w);
                    cells[y / kCell * static_cast<size_t>(cellsX) + x / kCell] = 1;
                    found[static_cast<size_t>(band)] = 1;
                }
            }
        });
    any = std::find(found.begin(), found.end(), uint8_t{1}) != found.end();
    if (!any)
        return cells;
    // Each cell spreads to the cells within reach along rows, then along columns.
    const auto spread = [&](const std::vector<uint8_t>& from, bool alongColumns) {
        std::vector<uint8_t> to(from.size(), 0);
        for (int32_t cy = 0; cy < cellsY; ++cy)
            for (int32_t cx = 0; cx < cellsX; ++cx) {
                if (from[static_cast<size_t>(cy) * cellsX + cx] == 0)
                    continue;
                const int32_t at = alongColumns ? cy : cx, last = (alongColumns ? cellsY : cellsX) - 1;
                for (int32_t i = std::max(at - reachCells, 0); i <= std::min(at + reachCells, last); ++i)
                    to[alongColumns ? static_cast<size_t>(i) * cellsX + cx : static_cast<size_t>(cy) * cellsX + i] = 1;
            }
        return to;
    };
    cells = spread(spread(cells, false), true);
    return cells;
}

// The value of one pixel of the filling photo from the other photos, as
// fill_clipped_pixels describes it.
template <class T>
struct PixelFill {
    const unsigned char* stack = nullptr;
    uint64_t photoBytes = 0;
    int32_t width = 0;
    int32_t spp = 0;
    int32_t bits = 8;
    const float* exposures = nullptr;
    const std::vector<int32_t>* order = nullptr; // photos from the darkest
    int32_t rank = 0;                            // of the filling photo in it
    int32_t slotPhoto = 0;
    const unsigned char* hdr = nullptr;
    double slotScale = 0.0; // 256 / its exposure
    double clipped = 0.0;   // its clipping point, on the blend's scale
    double blackLimit = 0.0;
    std::vector<double> values; // code / 2^bits raised to 2.2, every code

    Pixel read(int32_t k, uint64_t p) const
    {
        return read_pixel<T>(stack + static_cast<uint64_t>(k) * photoBytes, p, spp);
    }

    // The nearest photo in the direction of `step` whose largest channel
    // lies in [lowest, highest] and that agrees with the filling photo.
    bool from_photos(const Pixel& own, bool clip, uint64_t p, uint32_t lowest, uint32_t highest, float* v) const
    {
        const int32_t step = clip ? -1 : 1;
        for (int32_t r = rank + step; r >= 0 && r < static_cast<int32_t>(order->size()); r += step) {
            const int32_t k = (*order)[static_cast<size_t>(r)];
            const Pixel other = read(k, p);
            const uint32_t otherTop = std::max({other.byte[0], other.byte[1], other.byte[2]});
            if (otherTop < lowest || otherTop > highest)
                continue;
            const double scale = 256.0 / static_cast<double>(exposures[k]);
            bool agrees = true;
            for (size_t c = 0; c < 3; ++c) {
                double value = values[other.code[c]] * scale;
                if (clip && own.byte[c] >= kClippedFrom) {
                    agrees = agrees && value >= kClippedAgreement * clipped;
                    // A clipped channel is at least as bright as its code says.
                    value = std::max(value, values[own.byte[c] << (bits - 8)] * slotScale);
                }
                if (!clip)
                    agrees = agrees && value <= blackLimit;
                v[c] = static_cast<float>(value);
            }
            if (agrees)
                return true;
        }
        return false;
    }

    // Clipped in every darker photo too (a lamp's core): the merge has it as
    // the grey of its brightest pixel, and so does the fill, rather than a
    // duller core inside what the darker photos record around it. Where the
    // merge is duller than the filling photo's clipping point, something the
    // brighter photos saw is in it, and the photo keeps its own.
    bool from_merge(const Pixel& own, int32_t x, int32_t y, float* v) const
    {
        const unsigned char* row = hdr + static_cast<uint64_t>(y) * 4 * static_cast<uint64_t>(width);
        const int32_t e = row[3 * width + x];
        bool brighter = true;
        for (size_t c = 0; c < 3; ++c) {
            v[c] = e == 0 ? 0.0f : std::ldexp(static_cast<float>(row[static_cast<int32_t>(c) * width + x]), e - 128);
            brighter = brighter && (own.byte[c] < kClippedFrom || static_cast<double>(v[c]) >= clipped);
        }
        return brighter;
    }

    // Darker photos for a clipped pixel, brighter ones for a black one,
    // nearest first: first among those that hold the pixel well away from
    // their toe and shoulder, then among any that record it.
    bool operator()(uint64_t p, int32_t x, int32_t y, float* v) const
    {
        const Pixel own = read(slotPhoto, p);
        const uint32_t top = std::max({own.byte[0], own.byte[1], own.byte[2]});
        const bool clip = top >= kClippedFrom;
        if (!clip && top > kBlackUpTo)
            return false;
        return from_photos(own, clip, p, kWellFrom, kWellTo, v) ||
               from_photos(own, clip, p, kBlackUpTo + 1, kClippedFrom - 1, v) || (clip && from_merge(own, x, y, v));
    }
};

template <class T>
void fill_cells(const PhotoStack& photos, const float* exposures, int32_t slotPhoto, const unsigned char* hdr,
                const std::vector<int32_t>& order, const std::vector<uint8_t>& cells, int32_t cellsX, ClippedFill& out)
{
    const int32_t width = photos.width, height = photos.height;
    PixelFill<T> fill;
    fill.stack = static_cast<const unsigned char*>(photos.photos);
    fill.photoBytes =
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(photos.spp) * sizeof(T);
    fill.width = width;
    fill.spp = photos.spp;
    fill.bits = photos.bits;
    fill.exposures = exposures;
    fill.order = &order;
    fill.rank = static_cast<int32_t>(std::find(order.begin(), order.end(), slotPhoto) - order.begin());
    fill.slotPhoto = slotPhoto;
    fill.hdr = hdr;
    fill.slotScale = 256.0 / static_cast<double>(exposures[slotPhoto]);
    fill.clipped = linear(kClippedFrom, 8) * fill.slotScale;
    fill.blackLimit = linear(kBlackUpTo + kBlackAgreement, 8) * fill.slotScale;
    // The values of every code, once: a sky may put millions of pixels here.
    fill.values.resize(size_t{1} << photos.bits);
    for (size_t code = 0; code < fill.values.size(); ++code)
        fill.values[code] = linear(static_cast<uint32_t>(code), photos.bits);

    // Rows of cells on threads, each band's pixels in a fill of its own,
    // joined in band order: the pixels stay ascending whatever the thread
    // count.
    std::vector<ClippedFill> bands(static_cast<size_t>(kMaxEngineThreads));
    const int32_t cellsY = (height + kCell - 1) / kCell;
    const auto zone = static_cast<int64_t>(std::count(cells.begin(), cells.end(), uint8_t{1})) * kCell * kCell;
    parallel_for_bands(engine_thread_count(engine_processor_count(), cellsY, zone / cellsY, kMinPixelsPerFillThread),
                       cellsY, [&](int band, int32_t firstCell, int32_t endCell) {
                           ClippedFill& mine = bands[static_cast<size_t>(band)];
                           for (int32_t y = firstCell * kCell; y < std::min(endCell * kCell, height); ++y)
                               for (int32_t cx = 0; cx < cellsX; ++cx) {
                                   if (cells[static_cast<size_t>(y / kCell) * cellsX + cx] == 0)
                                       continue;
                                   for (int32_t x = cx * kCell; x < std::min((cx + 1) * kCell, width); ++x) {
                                       const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(width) +
                                                          static_cast<uint64_t>(x);
                                       float v[3];
                                       if (!fill(p, x, y, v))
                                           continue;
                                       mine.pixels.push_back(static_cast<uint32_t>(p));
                                       mine.rgb.insert(mine.rgb.end(), v, v + 3);
                                   }
                               }
                       });
    for (const ClippedFill& b : bands) {
        out.pixels.insert(out.pixels.end(), b.pixels.begin(), b.pixels.end());
        out.rgb.insert(out.rgb.end(), b.rgb.begin(), b.rgb.end());
    }
}

} // namespace

ClippedFill fill_clipped_pixels(const PhotoStack& photos, const float* exposures, int32_t slotPhoto,
                                const unsigned char* hdr, const unsigned char* masks, uint64_t firstBit, int32_t reach)
{
    ClippedFill out;
    if (photos.n < 2 || photos.width < 1 || photos.height < 1 || photos.spp < 3 || slotPhoto < 0 ||
        slotPhoto >= photos.n || (photos.bits != 8 && photos.bits != 16))
        return out;
    for (int32_t k = 0; k < photos.n; ++k)
        if (!std::isfinite(exposures[k]) || !(exposures[k] > 0.0f))
            return out;
    const int32_t cellsX = (photos.width + kCell - 1) / kCell;
    const int32_t cellsY = (photos.height + kCell - 1) / kCell;
    bool any = false;
    const std::vector<uint8_t> cells = cells_in_reach(masks, firstBit, photos.width, photos.height, cellsX, cellsY,
                                                      (std::max(reach, 0) + kCell - 1) / kCell, any);
    if (!any)
        return out;
    std::vector<int32_t> order(static_cast<size_t>(photos.n));
    sort_indices_ascending(photos.n, exposures, order.data());
    if (photos.bits == 16)
        fill_cells<uint16_t>(photos, exposures, slotPhoto, hdr, order, cells, cellsX, out);
    else
        fill_cells<uint8_t>(photos, exposures, slotPhoto, hdr, order, cells, cellsX, out);
    return out;
}

} // namespace tv

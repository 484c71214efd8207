/*
 * Sharpens, rotates and crops bitmaps and RGBE images, counts a luminance histogram, and merges
 * bracketed TIFF photos into one Radiance file. The bitmap methods validate with rep_readable,
 * then fill a new representation through a RepSamples and RepWriter pair, leaving the source
 * untouched. getHisto32 and hdrCrop take RGBE rows as four runs of bytes: red, green, blue,
 * exponent. The merge checks every photo's layout first, then opens the output, works out one
 * factor per photo and streams the rows. Its photos' file positions are shared state, so
 * ranked_factors must rewind them before merge_rows reads.
 */
#include "imageio/kernels/manip.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/metadata/exposure_metadata.h"
#include "imageio/formats/file_util.h"
#include "imageio/formats/image_dims.h"
#include "imageio/kernels/rgbe_codec.h"
#include "imageio/kernels/rotate_crop.h"
#include "imageio/formats/tiff_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace tv {

namespace {

constexpr const char* kGeneratorLine = "#Generated with Tonalvista 0.1\n";

// ---- bitmap representations ---------------------------------------------

// The representation's pixels can be read as width x height pixels of spp
// samples at its row stride.
bool rep_readable(const BitmapRep& rep, int32_t minSpp, int32_t maxSpp)
{
    if (rep.width < 1 || rep.height < 1 || (rep.bitsPerSample != 8 && rep.bitsPerSample != 16) ||
        rep.samplesPerPixel < minSpp || rep.samplesPerPixel > maxSpp)
        return false;
    // Padding at the end of a row is allowed, a stride shorter than the packed row is not. A
    // product that overflows makes the representation unreadable.
    const auto row = checked_size_product({rep.width, rep.samplesPerPixel, rep.bitsPerSample / 8});
    if (!row || rep.bytesPerRow < *row)
        return false;
    // The last row must be present with its full stride, padding included.
    const auto total = checked_size_product({static_cast<int64_t>(rep.bytesPerRow), rep.height});
    return total && rep.bytes.size() >= *total;
}

// Samples of a representation, read and written through memcpy so a 16-bit
// sample at an odd row stride is never a misaligned load.
struct RepSamples {
    // Borrowed from the representation, so this view is valid only while its byte buffer is
    // neither resized nor freed. get does no bounds check; callers rely on rep_readable and keep
    // x, y and k in range.
    const unsigned char* data;
    size_t rowBytes;
    int32_t spp;
    int32_t bytesPerSample;
    int32_t get(int32_t x, int32_t y, int32_t k) const
    {
        const unsigned char* p = data + static_cast<size_t>(y) * rowBytes +
                                 (static_cast<size_t>(x) * spp + k) * bytesPerSample;
        if (bytesPerSample == 1)
            return *p;
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
};

// The writing counterpart of RepSamples, with the same borrowed pointer and unchecked indices. set
// narrows v by a cast and does not clamp, so 256 would store 0 in an 8-bit sample; callers pass
// values already in range.
struct RepWriter {
    unsigned char* data;
    size_t rowBytes;
    int32_t spp;
    int32_t bytesPerSample;
    void set(int32_t x, int32_t y, int32_t k, int32_t v) const
    {
        unsigned char* p = data + static_cast<size_t>(y) * rowBytes +
                           (static_cast<size_t>(x) * spp + k) * bytesPerSample;
        if (bytesPerSample == 1) {
            *p = static_cast<unsigned char>(v);
            return;
        }
        const auto s = static_cast<uint16_t>(v);
        std::memcpy(p, &s, 2);
    }
};

RepSamples samples_of(const BitmapRep& rep)
{
    return RepSamples{rep.bytes.data(), rep.bytesPerRow, rep.samplesPerPixel, rep.bitsPerSample / 8};
}

RepWriter writer_of(BitmapRep& rep)
{
    return RepWriter{rep.bytes.data(), rep.bytesPerRow, rep.samplesPerPixel, rep.bitsPerSample / 8};
}

// Samples per pixel of a new representation: the extra channel is dropped.
int32_t new_rep_spp(int32_t spp) { return spp >= 3 ? 3 : 1; }

// Copies the carried samples of source pixel (xs, ys) to (xd, yd).
void copy_rep_pixel(const RepSamples& in, const RepWriter& out, int32_t xs, int32_t ys, int32_t xd,
                    int32_t yd)
{
    // The output's sample count drives the loop, so it must not exceed the input's. new_rep_spp
    // ensures that: 1 and 2 samples give 1, 3 and 4 give 3.
    for (int32_t k = 0; k < out.spp; ++k)
        out.set(xd, yd, k, in.get(xs, ys, k));
}

// Truncates a floating-point rectangle to pixels and checks that it is at
// least 1 x 1 and lies inside a width x height image.
bool rect_inside(const ManipRect& r, int64_t width, int64_t height, int32_t* x, int32_t* y,
                 int32_t* w, int32_t* h)
{
    const double v[4] = {r.x, r.y, r.width, r.height};
    int64_t t[4];
    for (int i = 0; i < 4; ++i) {
        // Out-of-range or not-a-number coordinates would make the conversion
        // undefined; no image is that large anyway.
        if (!(v[i] > -2147483648.0 && v[i] < 2147483648.0))
            return false;
        // Truncation goes towards zero, so an x of -0.5 becomes 0 and is accepted, while a width
        // of 0.9 becomes 0 and is refused below.
        t[i] = static_cast<int64_t>(v[i]);
    }
    // The sums are taken in 64 bits, so a large origin plus a large size cannot wrap round and
    // pass the test.
    if (t[0] < 0 || t[1] < 0 || t[2] < 1 || t[3] < 1 || t[0] + t[2] > width ||
        t[1] + t[3] > height)
        return false;
    *x = static_cast<int32_t>(t[0]);
    *y = static_cast<int32_t>(t[1]);
    *w = static_cast<int32_t>(t[2]);
    *h = static_cast<int32_t>(t[3]);
    return true;
}

// A float to an integer code: not-a-number gives 0, the rest clamps to
// [0, top] (so no conversion ever leaves the integer range).
int32_t clamp_code(float v, int32_t top)
{
    // The negated comparison is what catches not-a-number, since every ordered comparison with it
    // is false.
    if (!(v > 0.0f))
        return 0;
    // Both limits in use, 255 and 65535, are exact as floats, so the comparison loses nothing.
    if (v >= static_cast<float>(top))
        return top;
    return static_cast<int32_t>(v);
}

// ---- the TIFF bracket merge --------------------------------------------

using fileio::FilePtr;

// Truncation of a weight x factor product, kept inside the int range
// whatever the factor (a factor of 2^(k x ev) can be enormous).
int64_t truncated_weight(int32_t w, float f)
{
    const double v = static_cast<double>(static_cast<float>(w) * f);
    // Written as a negation so that not-a-number enters this branch too; v != v then tells it
    // apart and gives it weight 0.
    if (!(v > -2147483648.0))
        return v != v ? 0 : -2147483647;
    if (v >= 2147483648.0)
        return 2147483647;
    return static_cast<int64_t>(v);
}

// One input of the merge: its open file, the byte offset of its first pixel row and its sample
// byte order. The file position is part of the state, because read_row takes whatever row comes
// next.
struct Photo {
    FilePtr file;
    int32_t dataOffset = 0;
    bool bigEndian = false;
};

// One row of samples of a photo, 16-bit samples put in the machine's order.
bool read_row(Photo& p, std::vector<unsigned char>& raw, std::vector<int32_t>& samples, int32_t bits)
{
    // Each call consumes exactly raw.size() bytes and leaves the file at the next row, so callers
    // get consecutive rows without seeking. A short read fails the whole merge.
    if (std::fread(raw.data(), 1, raw.size(), p.file.get()) != raw.size())
        return false;
    if (bits == 8) {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = raw[i];
    } else {
        for (size_t i = 0; i < samples.size(); ++i) {
            // Building the value from single bytes works on any host: bytes 0x12 0x34 give 0x1234
            // from a big-endian file and 0x3412 from a little-endian one.
            const unsigned a = raw[2 * i];
            const unsigned b = raw[2 * i + 1];
            samples[i] = static_cast<int32_t>(p.bigEndian ? (a << 8) | b : (b << 8) | a);
        }
    }
    return true;
}

bool seek_to_pixels(Photo& p) { return std::fseek(p.file.get(), p.dataOffset, SEEK_SET) == 0; }

// Exposure factors from the brightness of the first rows: brightest photo
// first, each rank k gets 2^((k - num/2) x ev). A photo whose sum equals an
// earlier-ranked one's is not ranked (the remaining ranks fall on the last
// ranked photo) and keeps its exposure as factor, as stored HDR files made
// by this merge were computed that way.
bool ranked_factors(std::vector<Photo>& photos, int32_t width, int32_t height, int32_t spp,
                    int32_t bits, float ev, std::vector<float>& factors)
{
    const auto num = static_cast<int32_t>(photos.size());
    const size_t rowSamples = static_cast<size_t>(width) * spp;
    std::vector<unsigned char> raw(rowSamples * (bits / 8));
    std::vector<int32_t> samples(rowSamples);
    std::vector<int64_t> sums(photos.size(), 0);
    // At least one row per step: with fewer than 5 rows height / 5 is 0 and
    // the loop would never end.
    const int32_t step = height / 5 > 0 ? height / 5 : 1;
    // k only counts the reads; the rows read are consecutive from the top. A height of 1000 gives
    // a step of 200 and reads rows 0 to 4 of each photo.
    for (int32_t k = 0; k < height; k += step) {
        for (size_t i = 0; i < photos.size(); ++i) {
            if (!read_row(photos[i], raw, samples, bits))
                return false;
            // The weights add up to 256, so a grey pixel contributes its own value. The test on s
            // + 2 keeps the third sample inside the row.
            for (size_t s = 0; s + 2 < rowSamples; s += static_cast<size_t>(spp))
                sums[i] += (54 * samples[s] + 183 * samples[s + 1] + 19 * samples[s + 2]) / 256;
        }
    }
    // Each rank looks for the largest sum strictly below the previous one, so the start value must
    // admit every sum. bestSum starts at -1 so that an all-black photo with sum 0 can still be
    // ranked.
    int64_t previous = INT64_MAX;
    int32_t last = -1;
    for (int32_t k = 0; k < num; ++k) {
        int32_t best = -1;
        int64_t bestSum = -1;
        for (int32_t i = 0; i < num; ++i) {
            if (sums[static_cast<size_t>(i)] < previous && sums[static_cast<size_t>(i)] > bestSum) {
                best = i;
                bestSum = sums[static_cast<size_t>(i)];
            }
        }
        if (best >= 0) {
            last = best;
            previous = bestSum;
        }
        // With three photos of different brightness and ev = 1, the brightest gets 2^-1 = 0.5, the
        // middle one 1 and the darkest 2.
        if (last >= 0)
            factors[static_cast<size_t>(last)] =
                std::exp2(static_cast<float>(k - num / 2) * ev);
    }
    // The sampling above moved every file forward; without this rewind merge_rows would start
    // several rows down and run out of data at the end.
    for (auto& p : photos)
        if (!seek_to_pixels(p))
            return false;
    return true;
}

// Turns exposures into factors by taking reciprocals, so a longer exposure counts for less, then
// scales them so that a middle photo gets 2. Exposures of 4, 1 and 0.25 become 0.25, 1 and 4; the
// middle is 1, and the result is 0.5, 2 and 8.
void exposure_factors(int32_t num, std::vector<float>& factors)
{
    // A value of 0 or below is left as it is, which avoids a division by zero.
    for (auto& f : factors)
        if (f > 0.0f)
            f = 1.0f / f;
    float t = 1.0f;
    for (int32_t i = 0; i < num; ++i) {
        int32_t below = 0, above = 0;
        for (int32_t j = 0; j < num; ++j) {
            below += factors[static_cast<size_t>(j)] < factors[static_cast<size_t>(i)];
            above += factors[static_cast<size_t>(j)] > factors[static_cast<size_t>(i)];
        }
        // The first factor with num / 2 others strictly below or strictly above it is taken as the
        // middle. For 0.25, 0.5, 1 and 2 that is 0.5, which has two above it. When none qualifies,
        // t stays 1.
        if (below == num / 2 || above == num / 2) {
            t = factors[static_cast<size_t>(i)];
            break;
        }
    }
    if (t > 0.0f)
        for (auto& f : factors)
            f *= 2.0f / t;
}

// Merges the photos row by row and writes four interleaved bytes per pixel. Each file must stand
// at its first pixel row. A pixel is the sum of weight x factor x linear value divided by the sum
// of the plain weights. Returns height, or -1 on a short read or write.
int32_t merge_rows(std::vector<Photo>& photos, FILE* out, int32_t width, int32_t height,
                   int32_t spp, int32_t bits, int32_t courbe, const std::vector<float>& factors)
{
    const int32_t n = bits == 16 ? 65536 : 256;
    // For courbe 1 or 2 the samples count as linear: lin keeps them as they are and lum applies
    // the 0.45 power used for weighting. Otherwise lin raises samples to 2.2 and lum leaves their
    // level alone.
    const bool gammaWeights = courbe == 1 || courbe == 2;
    const float g1 = gammaWeights ? 1.0f : 2.2f;
    const float g2 = gammaWeights ? 0.45f : 1.0f;
    const int32_t top = courbe == 2 ? 65535 : 64879;
    std::vector<float> lin(static_cast<size_t>(n));
    std::vector<int32_t> lum(static_cast<size_t>(n));
    std::vector<int32_t> scale(static_cast<size_t>(n));
    for (int32_t i = 1; i < n; ++i) {
        const float u = static_cast<float>(i) / static_cast<float>(n);
        lin[static_cast<size_t>(i)] = std::pow(u, g1);
        lum[static_cast<size_t>(i)] =
            static_cast<int32_t>(std::pow(u, g2) * static_cast<float>(n));
        // Used for 16-bit samples only: 45000 becomes 50000, and from about 58982 upwards the
        // result is 65535. The cap keeps it a valid index into lin and lum.
        const auto s = static_cast<int32_t>(static_cast<float>(i) * 1.1111112f);
        scale[static_cast<size_t>(i)] = s > 65535 ? 65535 : s;
    }
    // Code 0 borrows the entries of code 1, so a zero sample still contributes a small positive
    // value.
    lin[0] = lin[1];
    lum[0] = lum[1];
    scale[0] = scale[1];

    const size_t rowSamples = static_cast<size_t>(width) * spp;
    std::vector<unsigned char> raw(rowSamples * (bits / 8));
    // One row per photo is held at a time, so memory grows with the width and the number of
    // photos, not with the height.
    std::vector<std::vector<int32_t>> rows(photos.size(), std::vector<int32_t>(rowSamples));
    std::vector<unsigned char> line(static_cast<size_t>(width) * 4);
    for (int32_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < photos.size(); ++i)
            if (!read_row(photos[i], raw, rows[i], bits))
                return -1;
        for (int32_t x = 0; x < width; ++x) {
            float num[3] = {0.0f, 0.0f, 0.0f};
            int64_t den = 0;
            for (size_t i = 0; i < photos.size(); ++i) {
                const int32_t* s = rows[i].data() + static_cast<size_t>(x) * spp;
                int32_t w = 0;
                float v[3];
                if (bits == 8) {
                    const int32_t l = 54 * s[0] + 183 * s[1] + 19 * s[2];
                    // The weight peaks at mid-grey and falls to 1 at both ends: grey 0 gives 1,
                    // 127 and 128 both give 128, and 255 gives 1. It is never 0, so every 8-bit
                    // photo counts.
                    w = l < 32768 ? l / 256 + 1 : 256 - l / 256;
                    for (int k = 0; k < 3; ++k)
                        v[k] = lin[static_cast<size_t>(s[k])];
                } else {
                    int32_t c[3];
                    for (int k = 0; k < 3; ++k)
                        c[k] = scale[static_cast<size_t>(s[k])];
                    const int32_t l = lum[static_cast<size_t>((54 * c[0] + 183 * c[1] + 19 * c[2]) / 256)];
                    // The same tent shape on the 16-bit scale, rising to top / 2 and falling after
                    // it. Past top the difference turns negative, which the next test replaces by
                    // 1.
                    w = l <= top / 2 ? l + 1 : top - l;
                    // The limit applies to the samples as read, before scaling. One channel above
                    // 52000 is enough to cut the photo's weight to 1, so a nearly full channel has
                    // little say in the mean.
                    if (w < 0 || s[0] > 52000 || s[1] > 52000 || s[2] > 52000)
                        w = 1;
                    for (int k = 0; k < 3; ++k)
                        v[k] = lin[static_cast<size_t>(c[k])];
                }
                // The factor enters the numerator only, while den sums the plain w. That is how
                // the exposure scale reaches the result: a weight of 100 with factor 0.5 adds 50 x
                // v to num and 100 to den.
                const auto wf = static_cast<float>(truncated_weight(w, factors[i]));
                for (int k = 0; k < 3; ++k)
                    num[k] += wf * v[k];
                den += w;
            }
            float px[3] = {0.0f, 0.0f, 0.0f};
            if (den != 0)
                for (int k = 0; k < 3; ++k)
                    px[k] = num[k] / static_cast<float>(den);
            // The encoder gets the mean as computed, with no clamp to 1, so values brighter than a
            // single photo can hold survive.
            const RgbeBytes p = rgbe_encode_split(px[0], px[1], px[2]);
            unsigned char* o = line.data() + static_cast<size_t>(x) * 4;
            o[0] = p.r;
            o[1] = p.g;
            o[2] = p.b;
            o[3] = p.e;
        }
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size())
            return -1;
    }
    return height;
}

} // namespace

// ---- Manip ---------------------------------------------------------------

std::unique_ptr<BitmapRep> Manip::plusNet(const BitmapRep& rep, float strength) const
{
    // Sharpens by subtracting strength times the difference between the eight neighbours and the
    // centre. The result has three samples per pixel, so a fourth one is dropped.
    if (!rep_readable(rep, 3, 4))
        return nullptr;
    auto out = bitmap_rep_create(rep.width, rep.height, rep.bitsPerSample, 3);
    if (!out)
        return nullptr;
    const RepSamples in = samples_of(rep);
    const RepWriter w = writer_of(*out);
    const int32_t top = rep.bitsPerSample == 8 ? 255 : 65535;
    for (int32_t y = 0; y < rep.height; ++y) {
        for (int32_t x = 0; x < rep.width; ++x) {
            for (int32_t k = 0; k < 3; ++k) {
                const int32_t c = in.get(x, y, k);
                // With c = 100 and all neighbours at 90, l is -800 + 720 = -80, and a strength of
                // 0.1 gives 108. Neighbours outside the image add nothing to l. Reading from the
                // source and writing elsewhere keeps sharpened values out of later sums.
                int64_t l = -8 * int64_t{c};
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const int32_t nx = x + dx, ny = y + dy;
                        if ((dx != 0 || dy != 0) && nx >= 0 && ny >= 0 && nx < rep.width &&
                            ny < rep.height)
                            l += in.get(nx, ny, k);
                    }
                float v = static_cast<float>(c) - static_cast<float>(l) * strength;
                // Only 8-bit results are rounded; 16-bit ones are truncated by clamp_code.
                if (rep.bitsPerSample == 8)
                    v = std::nearbyint(v); // the default rounding: halves to even
                w.set(x, y, k, clamp_code(v, top));
            }
        }
    }
    return out;
}

std::optional<std::vector<int32_t>> Manip::getHisto32(const std::vector<uint8_t>& rgbe,
                                                      int32_t largeur, int32_t hauteur,
                                                      float lowest, float highest) const
{
    const float lo = std::log(lowest);
    const float hi = std::log(highest);
    // The upper limit must lie above 1, where its logarithm turns positive. A lower limit of 0 or
    // less gives an infinite or not-a-number logarithm and is refused, and equal limits would
    // divide by zero below.
    if (!(hi > 0.0f) || hi == lo || !std::isfinite(lo) || !std::isfinite(hi))
        return std::nullopt;
    const auto bytes = checked_size_product({4, largeur, hauteur});
    if (!bytes || rgbe.size() < *bytes)
        return std::nullopt;
    float table[256];
    fill_rgbe_exponent_table(table, 0); // 2^(e - 128)
    std::vector<int32_t> counts;
    try {
        counts.assign(65536, 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // Bins are even in the logarithm, with lowest at bin 0 and highest at bin 65535. For limits
    // 0.01 and 100, a luminance of 1 lands in the middle, near bin 32767.
    const float perUnit = 65535.0f / (hi - lo);
    const int64_t w = largeur;
    for (int64_t y = 0; y < hauteur; ++y) {
        const uint8_t* row = rgbe.data() + y * 4 * w;
        for (int64_t x = 0; x < w; ++x) {
            const unsigned e = row[3 * w + x];
            // A zero exponent marks a pixel without a value. It enters no bin, so the counts can
            // add up to less than the number of pixels.
            if (e == 0)
                continue;
            const int32_t lum = (54 * row[x] + 183 * row[w + x] + 19 * row[2 * w + x]) / 256;
            // A black pixel (ln 0 = -infinity) falls into bin 0 with the rest
            // below the range; compared as a float so it never converts.
            const float bin = perUnit * (std::log(static_cast<float>(lum) * table[e]) - lo);
            int32_t b = 0;
            // Both ends are settled while bin is still a float, so values above the range gather
            // in the last bin and the conversion only sees 1 up to 65535.
            if (bin >= 65535.0f)
                b = 65535;
            else if (bin >= 1.0f)
                b = static_cast<int32_t>(bin);
            ++counts[static_cast<size_t>(b)];
        }
    }
    return counts;
}

const char* Manip::csNameFromSpp(int32_t spp) const
{
    return spp == 1 ? kCalibratedWhiteColorSpace : kCalibratedRGBColorSpace;
}

int32_t Manip::hdrTileProcess(const std::vector<std::string>& paths,
                              const std::vector<std::vector<uint8_t>>& deltaT, float ev,
                              int32_t courbe, int32_t seq, int32_t num,
                              const std::string& resFile) const
{
    // Sequence seq uses the num paths from num x seq on: with num 3 and seq 2, paths 6 to 8. The
    // 64-bit product keeps large counts from wrapping past the size check.
    if (num < 1 || seq < 0 || int64_t{num} * seq + num > static_cast<int64_t>(paths.size()) ||
        deltaT.size() < static_cast<size_t>(num) || resFile.empty())
        return -1;
    const size_t first = static_cast<size_t>(num) * static_cast<size_t>(seq);
    // Only the first num entries of deltaT are used, whatever seq is, so all sequences share one
    // set of exposures.
    const std::vector<float> exposures =
        MetaData().getEV(std::vector<std::vector<uint8_t>>(deltaT.begin(), deltaT.begin() + num));
    if (exposures.size() < static_cast<size_t>(num))
        return -1;

    std::vector<Photo> photos(static_cast<size_t>(num));
    ImageDims ref{};
    for (int32_t i = 0; i < num; ++i) {
        ImageDims info{};
        const int order = read_tiff_info(paths[first + static_cast<size_t>(i)].c_str(), &info);
        if (order < 1)
            return -2;
        if (i == 0)
            ref = info;
        // The first photo sets the geometry for all. One row size and one set of tables serve
        // every photo, so a difference in size, depth or sample count ends the merge with -3.
        if (info.width != ref.width || info.height != ref.height || info.bitsIn != ref.bitsIn ||
            info.samplesPerPixel != ref.samplesPerPixel)
            return -3;
        // Rows are read one after another from the pixel offset: only an
        // uncompressed, chunky, single-strip layout lies there as rows.
        const TiffFileLayout& t = info.tiff;
        // A value of 0 or 1 counts as uncompressed, and likewise as chunky for planarConfig.
        const bool compressed = t.compression > 1;
        const bool planar = t.planarConfig > 1;
        const bool strips = t.rowsPerStrip > 0 && t.rowsPerStrip < info.height;
        if (compressed || planar || strips || t.stripOffsets <= 0 || (info.bitsIn != 8 && info.bitsIn != 16) ||
            info.samplesPerPixel < 3)
            return -2;
        photos[static_cast<size_t>(i)].dataOffset = t.stripOffsets;
        photos[static_cast<size_t>(i)].bigEndian = order == 1;
    }
    const int32_t width = ref.width;
    const int32_t height = ref.height;
    const int32_t bits = ref.bitsIn;
    const int32_t spp = ref.samplesPerPixel;
    if (height <= 0 || width <= 0)
        return 0;
    // Covers the row buffers sized later, both width x spp samples and the 4-byte output pixels,
    // so their sizes cannot overflow.
    if (!checked_size_product({width, spp, bits / 8, 4}))
        return -1;

    // Written beside resFile and moved over it at the end: whatever fails
    // leaves no half-written file behind and the one that was there intact.
    ReplacementFile out;
    if (!out.open(resFile.c_str()))
        return -1;
    // Once the output is open, every failure before commit must leave through here so that the
    // temporary file is given up.
    auto fail = [&](int32_t code) {
        out.abandon();
        return code;
    };
    const bool headerOk = std::fputs("#?RADIANCE\n", out.file()) >= 0 &&
                          std::fputs(kGeneratorLine, out.file()) >= 0 &&
                          std::fputs("FORMAT=32-bit_rle_rgbe\n\n", out.file()) >= 0 &&
                          std::fprintf(out.file(), "-Y %d +X %d\n", height, width) > 0;
    if (!headerOk)
        return fail(-1);
    for (int32_t i = 0; i < num; ++i) {
        Photo& p = photos[static_cast<size_t>(i)];
        p.file.reset(std::fopen(paths[first + static_cast<size_t>(i)].c_str(), "rb"));
        if (!p.file || !seek_to_pixels(p))
            return fail(-1);
    }

    // Starting from the exposures matters in both branches: exposure_factors transforms them in
    // place, and ranked_factors leaves a photo it does not rank at its exposure.
    std::vector<float> factors(exposures.begin(), exposures.begin() + num);
    if (ev > 0.0f) {
        if (!ranked_factors(photos, width, height, spp, bits, ev, factors))
            return fail(-1);
    } else {
        exposure_factors(num, factors);
    }
    const int32_t rows = merge_rows(photos, out.file(), width, height, spp, bits, courbe, factors);
    if (rows < 0)
        return fail(rows);
    // Success is reported only after the finished file has replaced the target; a failed
    // replacement gives -1.
    return out.commit() ? height : -1;
}

std::unique_ptr<BitmapRep> Manip::ldrRotate(const BitmapRep& rep, int32_t angle) const
{
    if ((angle != 90 && angle != 270) || !rep_readable(rep, 1, 4))
        return nullptr;
    auto out = bitmap_rep_create(rep.height, rep.width, rep.bitsPerSample,
                                 new_rep_spp(rep.samplesPerPixel));
    if (!out)
        return nullptr;
    const RepSamples in = samples_of(rep);
    const RepWriter w = writer_of(*out);
    for (int32_t yd = 0; yd < out->height; ++yd)
        for (int32_t xd = 0; xd < out->width; ++xd) {
            // Walks the destination and looks up its source. At 90 the top-left pixel comes from
            // the source's bottom-left corner, a clockwise turn; at 270 it comes from the
            // top-right. In a 3 x 2 source at 90, destination (1, 2) reads source (2, 0).
            const int32_t xs = angle == 90 ? yd : rep.width - 1 - yd;
            const int32_t ys = angle == 90 ? rep.height - 1 - xd : xd;
            copy_rep_pixel(in, w, xs, ys, xd, yd);
        }
    return out;
}

std::optional<std::vector<uint8_t>> Manip::hdrRotate(const std::vector<uint8_t>& data,
                                                     int32_t largeur, int32_t hauteur,
                                                     int32_t angle) const
{
    if ((angle != 90 && angle != 270) || largeur < 1 || hauteur < 1)
        return std::nullopt;
    // Swapping width and height leaves the byte count unchanged, so one size serves both the input
    // check and the output.
    const auto bytes = checked_size_product({4, largeur, hauteur});
    if (!bytes || data.size() < *bytes)
        return std::nullopt;
    std::vector<uint8_t> out;
    try {
        out.resize(*bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (rotate_image_90(angle, largeur, hauteur, 1, 32, data.data(), out.data()) < 1)
        return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> Manip::hdrCrop(const std::vector<uint8_t>& data,
                                                   int32_t largeur, ManipRect cropRect) const
{
    if (largeur < 1)
        return std::nullopt;
    const int64_t sw = largeur;
    // The height is not passed in but follows from the buffer: 40000 bytes at width 100 make 100
    // rows. Bytes beyond the last whole row are ignored.
    const auto height = static_cast<int64_t>(data.size() / (4 * static_cast<size_t>(sw)));
    int32_t x = 0, y = 0, w = 0, h = 0;
    if (!rect_inside(cropRect, sw, height, &x, &y, &w, &h))
        return std::nullopt;
    std::vector<uint8_t> out;
    try {
        out.resize(static_cast<size_t>(4) * static_cast<size_t>(w) * static_cast<size_t>(h));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    const int64_t cw = w;
    for (int64_t r = 0; r < h; ++r) {
        // x is added once, as a byte offset, because each component has its own run in the row.
        // Run k then starts k x sw further on in the source and k x cw further on in the crop.
        const uint8_t* in = data.data() + (y + r) * 4 * sw + x;
        uint8_t* o = out.data() + r * 4 * cw;
        for (int k = 0; k < 4; ++k)
            std::memcpy(o + k * cw, in + k * sw, static_cast<size_t>(cw));
    }
    return out;
}

std::unique_ptr<BitmapRep> Manip::ldrCrop(const BitmapRep& rep, ManipRect cropRect) const
{
    if (!rep_readable(rep, 1, 4))
        return nullptr;
    int32_t x = 0, y = 0, w = 0, h = 0;
    // Checked before anything is allocated, so the copy loop below needs no bounds tests of its
    // own.
    if (!rect_inside(cropRect, rep.width, rep.height, &x, &y, &w, &h))
        return nullptr;
    auto out = bitmap_rep_create(w, h, rep.bitsPerSample, new_rep_spp(rep.samplesPerPixel));
    if (!out)
        return nullptr;
    const RepSamples in = samples_of(rep);
    const RepWriter wr = writer_of(*out);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            copy_rep_pixel(in, wr, x + c, y + r, c, r);
    return out;
}

// ---- RGBE pixels ----------------------------------------------------------

int32_t rgbe_pixel_to_float3(const uint8_t* bytes, const float table[256], int64_t offsetG,
                             int64_t offsetB, int64_t offsetE, int64_t pos, float out[3])
{
    // The offsets describe the layout: 1, 2, 3 with pos at 4 x pixel for interleaved bytes, or w,
    // 2w, 3w for rows stored as four runs. Nothing is bounds-checked. The scale comes wholly from
    // the caller's table, and the exponent byte is returned, 0 meaning black.
    const uint8_t e = bytes[pos + offsetE];
    if (e == 0) {
        out[0] = out[1] = out[2] = 0.0f;
        return 0;
    }
    out[0] = static_cast<float>(bytes[pos]) * table[e];
    out[1] = static_cast<float>(bytes[pos + offsetG]) * table[e];
    out[2] = static_cast<float>(bytes[pos + offsetB]) * table[e];
    return e;
}

void float3_to_rgbe_pixel(const float rgb[3], int64_t offsetG, int64_t offsetB, int64_t offsetE,
                          int64_t pos, uint8_t* bytes)
{
    // Splitting m / 256 instead of m gives the same mantissa bytes and an
    // exponent 8 lower than the file encoding, which is what a 2^(E - 128)
    // table expects. The shared encoder gives zero for m <= 1e-32 and the
    // 255 marker at 999999999; between them its exponent byte lies in
    // 22..158, so the shift never leaves the byte.
    RgbeBytes p = rgbe_encode_pixel(rgb[0], rgb[1], rgb[2]);
    // The two marker values must stay as they are, or a reader would no longer recognise them. For
    // 1.0 the file encoding is mantissa 128 with exponent 129; stored as 121, it reads back as 128
    // x 2^-7 = 1.
    if (p.e != 0 && p.e != 255)
        p.e = static_cast<uint8_t>(p.e - 8);
    bytes[pos] = p.r;
    bytes[pos + offsetG] = p.g;
    bytes[pos + offsetB] = p.b;
    bytes[pos + offsetE] = p.e;
}

} // namespace tv

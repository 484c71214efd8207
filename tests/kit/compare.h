// Image comparison for tests: 8/16-bit and float interleaved images, with
// a gtest assertion that says where images differ and can leave the images
// behind for a look (set TV_TEST_OUTPUT_DIR to a folder).
#pragma once

#include "kit/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tvkit {

enum class SampleType { U8, U16, F32 };

// A non-owning view of interleaved samples, rows packed end to end.
struct ImageView {
    const void* data = nullptr;
    SampleType type = SampleType::U8;
    int width = 0;
    int height = 0;
    int channels = 0;

    ImageView() = default;
    ImageView(const Photo& p) // implicit, so photos pass straight to the helpers
        : data(p.bytes.data()), type(p.bits == 16 ? SampleType::U16 : SampleType::U8), width(p.width),
          height(p.height), channels(p.spp)
    {
    }
    static ImageView u8(const uint8_t* d, int w, int h, int c) { return ImageView(d, SampleType::U8, w, h, c); }
    static ImageView u16(const uint16_t* d, int w, int h, int c) { return ImageView(d, SampleType::U16, w, h, c); }
    static ImageView f32(const float* d, int w, int h, int c) { return ImageView(d, SampleType::F32, w, h, c); }
    // The scene's radiance as a float image.
    static ImageView of(const Scene& s) { return f32(s.rgb.data(), s.width, s.height, 3); }

    size_t sample_count() const
    {
        return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels);
    }
    double sample(size_t i) const; // sample i as a double
    // The largest code of an integer type; 1.0 for float (PSNR's default peak).
    double peak() const;

private:
    ImageView(const void* d, SampleType t, int w, int h, int c) : data(d), type(t), width(w), height(h), channels(c) {}
};

struct DiffStats {
    bool comparable = false; // false when the sizes, channel counts or types differ
    double max_abs = 0.0;    // largest |a - b| over all samples
    double mean_abs = 0.0;   // mean |a - b| over the compared samples
    int64_t bad_pixels = 0;  // pixels with a sample differing by more than the tolerance
    int64_t compared_pixels = 0;
    int max_x = -1, max_y = -1, max_c = -1; // where max_abs was first found
};

// `ignore`, when given, is width x height bytes: pixels where it is not 0
// are left out (a ghost mask, a border).
DiffStats diff_stats(const ImageView& a, const ImageView& b, double tolerance = 0.0,
                     const uint8_t* ignore = nullptr);
double max_abs_diff(const ImageView& a, const ImageView& b);
double mean_abs_diff(const ImageView& a, const ImageView& b);
int64_t count_pixels_beyond(const ImageView& a, const ImageView& b, double tolerance);
// 10 log10(peak^2 / MSE) in dB; +infinity for identical images. peak 0 takes
// a.peak(). NaN when the images cannot be compared.
double psnr(const ImageView& a, const ImageView& b, double peak = 0.0);

// Passes when at most max_bad_pixels pixels have a sample differing by more
// than `tolerance`. On failure the message gives the statistics and the first
// differing pixels with both values; with TV_TEST_OUTPUT_DIR set it writes the
// actual and expected images (PPM/PGM, 16-bit for 16-bit, PFM for float) and
// a difference map (PGM: 0 equal, 1..127 within tolerance, 255 beyond) named
// after the running test.
::testing::AssertionResult images_near(const ImageView& actual, const ImageView& expected, double tolerance,
                                       int64_t max_bad_pixels, const uint8_t* ignore = nullptr);

// Rec. 709 luminance (0.2126 R + 0.7152 G + 0.0722 B) of every pixel of a
// three-channel image, in the image's own units.
std::vector<double> luminance_of(const ImageView& rgb);

// Mean and standard deviation (of the whole population) of a series.
struct SeriesStats {
    double mean = 0.0;
    double sd = 0.0;
};
SeriesStats series_stats(const std::vector<double>& v);

// Pearson correlation of two series of one length (0 when either is flat).
double pearson(const std::vector<double>& a, const std::vector<double>& b);

// FNV-1a (64-bit) of n bytes, continuing from h: pins an output's exact
// bytes in a test.
inline uint64_t fnv1a(const void* data, size_t n, uint64_t h = 14695981039346656037ull)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
    return h;
}

// Writes binary PGM (1 channel) or PPM (3 channels; other counts as a PGM
// of width x channels columns), big-endian 16-bit samples for U16, or PFM
// for float. Returns false when the file cannot be written.
bool write_pnm(const std::string& path, const ImageView& image);

// RgbePlanarRows: per row the red mantissa bytes, then green, then blue, then
// the exponent bytes (exponent + 128). Encoding is the usual frexp split with
// truncated mantissas; decoding gives (m + 0.5) x 2^(E - 136), 0 where E is 0.
std::vector<uint8_t> encode_rgbe_planar(const float* rgb, int width, int height);
std::vector<float> decode_rgbe_planar(const uint8_t* planar, int width, int height);

} // namespace tvkit

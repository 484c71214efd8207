/*
 * Compares image views sample by sample, with each sample read as a double whatever its stored
 * type. diff_stats does the counting behind the small difference helpers and images_near, which
 * passes or fails on its count of bad pixels. Only a failure walks the pixels again, to list
 * examples and, when an output folder is set, to write images through write_pnm. The series
 * statistics and the planar RGBE pair work on plain arrays and do not depend on the comparison;
 * encoder and decoder must agree on one row layout.
 */
#include "kit/compare.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

namespace tvkit {

// The index counts samples, not pixels or bytes: channel c of pixel p is at p * channels + c.
// Wider samples are copied out with memcpy, so the data need not be aligned. There is no bounds
// check.
double ImageView::sample(size_t i) const
{
    switch (type) {
    case SampleType::U8:
        return static_cast<const uint8_t*>(data)[i];
    case SampleType::U16: {
        uint16_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(data) + 2 * i, 2);
        return v;
    }
    case SampleType::F32: {
        float v;
        std::memcpy(&v, static_cast<const uint8_t*>(data) + 4 * i, 4);
        return v;
    }
    }
    return 0.0;
}

double ImageView::peak() const
{
    switch (type) {
    case SampleType::U8:
        return 255.0;
    case SampleType::U16:
        return 65535.0;
    case SampleType::F32:
        return 1.0;
    }
    return 1.0;
}

namespace {

// Null data is accepted only for an image with no samples, so two empty images of one size and
// type still compare, while a missing buffer never gets read.
bool same_shape(const ImageView& a, const ImageView& b)
{
    return a.type == b.type && a.width == b.width && a.height == b.height && a.channels == b.channels &&
           a.width >= 0 && a.height >= 0 && a.channels > 0 && (a.data || a.sample_count() == 0) &&
           (b.data || b.sample_count() == 0);
}

std::string shape_text(const ImageView& v)
{
    // Indexed by the value of SampleType, so the order here must follow the enum.
    static const char* names[] = {"8-bit", "16-bit", "float"};
    std::ostringstream s;
    s << v.width << "x" << v.height << "x" << v.channels << " " << names[static_cast<int>(v.type)];
    return s.str();
}

// |a - b| of one sample; NaN against anything else counts as infinitely far.
double abs_diff(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return (std::isnan(a) && std::isnan(b)) ? 0.0 : std::numeric_limits<double>::infinity();
    // Without this, infinity minus infinity would give NaN, which no "greater than tolerance" test
    // catches.
    if (a == b)
        return 0.0; // equal infinities
    return std::abs(a - b);
}

std::string pixel_text(const ImageView& v, size_t pixel)
{
    std::ostringstream s;
    s << "(";
    for (int c = 0; c < v.channels; ++c)
        s << (c ? ", " : "") << v.sample(pixel * static_cast<size_t>(v.channels) + static_cast<size_t>(c));
    s << ")";
    return s.str();
}

// Builds a file name from the running test, or "image" outside one. Characters such as the slash
// in parameterised test names become underscores, so the name cannot point into another folder.
// The counter is shared by the whole process and keeps two failures in one test from overwriting
// each other: Sizes/Blur.Keeps/3 may give Sizes_Blur.Keeps_3.0, then a name ending in .1.
std::string output_stem()
{
    static std::atomic<int> counter{0};
    std::string name = "image";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& ch : name)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_'))
            ch = '_';
    return name + "." + std::to_string(counter.fetch_add(1));
}

} // namespace

DiffStats diff_stats(const ImageView& a, const ImageView& b, double tolerance, const uint8_t* ignore)
{
    DiffStats st;
    // Views of different shape return the defaults: comparable is false and the differences and
    // counts are 0, so a caller that needs to tell this from equal images must look at comparable.
    if (!same_shape(a, b))
        return st;
    st.comparable = true;
    const size_t pixels = static_cast<size_t>(a.width) * static_cast<size_t>(a.height);
    const size_t nc = static_cast<size_t>(a.channels);
    double sum = 0.0;
    for (size_t p = 0; p < pixels; ++p) {
        if (ignore && ignore[p])
            continue;
        ++st.compared_pixels;
        bool bad = false;
        for (size_t c = 0; c < nc; ++c) {
            const double d = abs_diff(a.sample(p * nc + c), b.sample(p * nc + c));
            sum += d;
            if (d > tolerance)
                bad = true;
            // Strictly greater keeps the first place where the maximum occurs, and leaves the
            // position at -1 when nothing differs. In an image 5 wide, pixel 13 is x = 3, y = 2.
            if (d > st.max_abs) {
                st.max_abs = d;
                st.max_x = static_cast<int>(p % static_cast<size_t>(a.width));
                st.max_y = static_cast<int>(p / static_cast<size_t>(a.width));
                st.max_c = static_cast<int>(c);
            }
        }
        if (bad)
            ++st.bad_pixels;
    }
    // The mean is per sample, over the pixels not ignored. With every pixel ignored it stays 0
    // instead of dividing by zero.
    if (st.compared_pixels > 0)
        st.mean_abs = sum / (static_cast<double>(st.compared_pixels) * static_cast<double>(nc));
    return st;
}

double max_abs_diff(const ImageView& a, const ImageView& b) { return diff_stats(a, b).max_abs; }
double mean_abs_diff(const ImageView& a, const ImageView& b) { return diff_stats(a, b).mean_abs; }
int64_t count_pixels_beyond(const ImageView& a, const ImageView& b, double tolerance)
{
    return diff_stats(a, b, tolerance).bad_pixels;
}

double psnr(const ImageView& a, const ImageView& b, double peak)
{
    if (!same_shape(a, b) || a.sample_count() == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (peak <= 0.0)
        peak = a.peak();
    double sq = 0.0;
    const size_t n = a.sample_count();
    for (size_t i = 0; i < n; ++i) {
        const double d = abs_diff(a.sample(i), b.sample(i));
        sq += d * d;
    }
    // Identical images have no error to divide by, so infinity is returned directly.
    if (sq == 0.0)
        return std::numeric_limits<double>::infinity();
    // For 8-bit images in which every sample is off by 1, the mean square is 1 and the result is
    // 10 log10(65025), about 48.1 dB.
    return 10.0 * std::log10(peak * peak / (sq / static_cast<double>(n)));
}

std::vector<double> luminance_of(const ImageView& rgb)
{
    std::vector<double> y;
    if (rgb.channels != 3)
        return y;
    y.reserve(static_cast<size_t>(rgb.width) * static_cast<size_t>(rgb.height));
    // The weights sum to 1 and apply to the samples as stored, so a grey pixel of 100 gives 100.
    for (size_t i = 0; i + 2 < rgb.sample_count(); i += 3)
        y.push_back(0.2126 * rgb.sample(i) + 0.7152 * rgb.sample(i + 1) + 0.0722 * rgb.sample(i + 2));
    return y;
}

SeriesStats series_stats(const std::vector<double>& v)
{
    SeriesStats s;
    if (v.empty())
        return s;
    const auto n = static_cast<double>(v.size());
    for (const double x : v)
        s.mean += x;
    s.mean /= n;
    double var = 0.0;
    for (const double x : v)
        var += (x - s.mean) * (x - s.mean);
    // Divides by n, not n - 1: the series 1, 3 has mean 2 and deviation 1.
    s.sd = std::sqrt(var / n);
    return s;
}

double pearson(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    const double ma = series_stats(a).mean, mb = series_stats(b).mean;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    // A flat series has a zero sum of squares, and the test keeps it out of the division. For 1,
    // 2, 3 against 2, 4, 6 the sums are 4, 2 and 8, giving 4 / sqrt(16) = 1.
    return saa > 0.0 && sbb > 0.0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

bool write_pnm(const std::string& path, const ImageView& image)
{
    if (!image.data || image.width <= 0 || image.height <= 0 || image.channels <= 0)
        return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool rgb = image.channels == 3;
    // Channel counts other than 3 are laid side by side as grey columns: 10 pixels of 2 channels
    // become a row of 20.
    const int cols = rgb ? image.width : image.width * image.channels;
    const size_t n = image.sample_count();
    bool ok = true;
    if (image.type == SampleType::F32) {
        // PFM: rows bottom to top, little-endian floats (negative scale).
        ok = std::fprintf(f, "%s\n%d %d\n-1.0\n", rgb ? "PF" : "Pf", cols, image.height) > 0;
        // Samples in a row, which equals width times channels in both cases, so y * row + i finds
        // the right sample.
        const size_t row = static_cast<size_t>(cols) * (rgb ? 3u : 1u);
        for (int y = image.height - 1; ok && y >= 0; --y)
            for (size_t i = 0; ok && i < row; ++i) {
                const float v = static_cast<float>(image.sample(static_cast<size_t>(y) * row + i));
                uint32_t bitsv;
                std::memcpy(&bitsv, &v, 4);
                // Shifting the bits out byte by byte gives little-endian output on any machine, as
                // the negative scale in the header promises.
                const unsigned char le[4] = {static_cast<unsigned char>(bitsv), static_cast<unsigned char>(bitsv >> 8),
                                             static_cast<unsigned char>(bitsv >> 16),
                                             static_cast<unsigned char>(bitsv >> 24)};
                ok = std::fwrite(le, 1, 4, f) == 4;
            }
    } else {
        const bool wide = image.type == SampleType::U16;
        ok = std::fprintf(f, "%s\n%d %d\n%d\n", rgb ? "P6" : "P5", cols, image.height, wide ? 65535 : 255) > 0;
        std::vector<unsigned char> buf;
        buf.reserve(n * (wide ? 2 : 1));
        for (size_t i = 0; i < n; ++i) {
            const auto v = static_cast<uint32_t>(image.sample(i));
            if (wide)
                buf.push_back(static_cast<unsigned char>(v >> 8)); // PNM is big-endian
            buf.push_back(static_cast<unsigned char>(v));
        }
        ok = ok && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    }
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // Its result counts too, because buffered data may only reach the disk here.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

::testing::AssertionResult images_near(const ImageView& actual, const ImageView& expected, double tolerance,
                                       int64_t max_bad_pixels, const uint8_t* ignore)
{
    if (!same_shape(actual, expected))
        return ::testing::AssertionFailure() << "images cannot be compared: actual " << shape_text(actual)
                                             << ", expected " << shape_text(expected);
    const DiffStats st = diff_stats(actual, expected, tolerance, ignore);
    if (st.bad_pixels <= max_bad_pixels)
        return ::testing::AssertionSuccess() << st.bad_pixels << " of " << st.compared_pixels
                                             << " pixels beyond tolerance " << tolerance;

    auto fail = ::testing::AssertionFailure();
    // The PSNR is taken over the whole image, while the other figures leave out the ignored
    // pixels.
    fail << st.bad_pixels << " of " << st.compared_pixels << " pixels differ by more than " << tolerance
         << " (allowed " << max_bad_pixels << "); max |diff| " << st.max_abs << " at (" << st.max_x << ", "
         << st.max_y << ") channel " << st.max_c << "; mean |diff| " << st.mean_abs << "; PSNR "
         << psnr(actual, expected) << " dB\n";
    const size_t pixels = static_cast<size_t>(actual.width) * static_cast<size_t>(actual.height);
    const size_t nc = static_cast<size_t>(actual.channels);
    int shown = 0;
    constexpr int kShown = 8; // enough to see a pattern, short enough to read
    for (size_t p = 0; p < pixels && shown < kShown; ++p) {
        if (ignore && ignore[p])
            continue;
        bool bad = false;
        for (size_t c = 0; c < nc; ++c)
            bad = bad || abs_diff(actual.sample(p * nc + c), expected.sample(p * nc + c)) > tolerance;
        if (!bad)
            continue;
        ++shown;
        fail << "  at (" << p % static_cast<size_t>(actual.width) << ", " << p / static_cast<size_t>(actual.width)
             << "): actual " << pixel_text(actual, p) << ", expected " << pixel_text(expected, p) << "\n";
    }

    const char* dir = std::getenv("TV_TEST_OUTPUT_DIR");
    if (dir && *dir) {
        std::error_code ec;
        // The error code keeps a failure from throwing; a folder that could not be made shows up
        // below as images that could not be written.
        std::filesystem::create_directories(dir, ec);
        const std::string stem = (std::filesystem::path(dir) / output_stem()).string();
        const bool rgb = actual.channels == 3;
        const char* ext = actual.type == SampleType::F32 ? ".pfm" : (rgb ? ".ppm" : ".pgm");
        std::vector<uint8_t> diff(pixels, 0);
        for (size_t p = 0; p < pixels; ++p) {
            double d = 0.0;
            for (size_t c = 0; c < nc; ++c)
                d = std::max(d, abs_diff(actual.sample(p * nc + c), expected.sample(p * nc + c)));
            // Differences within tolerance are scaled to 1..127 so that even a tiny one is not 0:
            // with tolerance 2, a difference of 1 gives 64 and one of 2 gives 127. The ignore mask
            // is not applied to the map.
            if (d > tolerance)
                diff[p] = 255;
            else if (d > 0.0)
                diff[p] = static_cast<uint8_t>(1.0 + (tolerance > 0.0 ? 126.0 * d / tolerance : 0.0));
        }
        const bool ok = write_pnm(stem + ".actual" + ext, actual) && write_pnm(stem + ".expected" + ext, expected) &&
                        write_pnm(stem + ".diff.pgm", ImageView::u8(diff.data(), actual.width, actual.height, 1));
        fail << (ok ? "  wrote " : "  could not write ") << stem << ".{actual,expected}" << ext << " and "
             << stem << ".diff.pgm\n";
    } else {
        fail << "  (set TV_TEST_OUTPUT_DIR to keep the actual, expected and difference images)\n";
    }
    return fail;
}

// Each row takes width * 4 bytes in four runs, so the parts of pixel x lie at x, w + x, 2w + x and
// 3w + x. A negative size counts as 0 and gives an empty result.
std::vector<uint8_t> encode_rgbe_planar(const float* rgb, int width, int height)
{
    const size_t w = static_cast<size_t>(std::max(width, 0));
    const size_t h = static_cast<size_t>(std::max(height, 0));
    std::vector<uint8_t> out(w * h * 4, 0);
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = out.data() + y * w * 4;
        for (size_t x = 0; x < w; ++x) {
            const float* p = rgb + (y * w + x) * 3;
            // Negative components become 0, and so does NaN, since std::max returns its first
            // argument when the comparison is false. An infinite component passes through and
            // makes the whole pixel zero below.
            const double r = std::max(0.0f, p[0]), g = std::max(0.0f, p[1]), b = std::max(0.0f, p[2]);
            const double v = std::max({r, g, b});
            if (!(v >= 1e-32) || !std::isfinite(v))
                continue; // black (and NaN) stay all zero
            int e = 0;
            // frexp splits v into a fraction in [0.5, 1) and a power of two, so the scale puts the
            // largest component in 128..255 once truncated. For v = 1.0 the fraction is 0.5 and e
            // is 1: the scale is 128, the mantissa 128 and the exponent byte 129.
            const double scale = std::frexp(v, &e) * 256.0 / v;
            if (e + 128 > 255) { // beyond RGBE's range: saturate
                row[x] = row[w + x] = row[2 * w + x] = 255;
                row[3 * w + x] = 255;
                continue;
            }
            if (e + 128 < 1)
                continue;
            row[x] = static_cast<uint8_t>(std::min(255.0, r * scale));
            row[w + x] = static_cast<uint8_t>(std::min(255.0, g * scale));
            row[2 * w + x] = static_cast<uint8_t>(std::min(255.0, b * scale));
            row[3 * w + x] = static_cast<uint8_t>(e + 128);
        }
    }
    return out;
}

std::vector<float> decode_rgbe_planar(const uint8_t* planar, int width, int height)
{
    const size_t w = static_cast<size_t>(std::max(width, 0));
    const size_t h = static_cast<size_t>(std::max(height, 0));
    std::vector<float> out(w * h * 3, 0.0f);
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = planar + y * w * 4;
        for (size_t x = 0; x < w; ++x) {
            const int e = row[3 * w + x];
            if (e == 0)
                continue;
            // The 136 is the exponent offset of 128 plus 8 for the mantissa's 256 steps. Adding
            // 0.5 lands in the middle of the interval that truncation merged: mantissa 128 with
            // exponent 129 gives 128.5 / 128, about 1.004. A zero mantissa in a pixel that is not
            // black therefore decodes to a small positive value.
            const double f = std::ldexp(1.0, e - 136);
            float* p = out.data() + (y * w + x) * 3;
            p[0] = static_cast<float>((row[x] + 0.5) * f);
            p[1] = static_cast<float>((row[w + x] + 0.5) * f);
            p[2] = static_cast<float>((row[2 * w + x] + 0.5) * f);
        }
    }
    return out;
}

} // namespace tvkit

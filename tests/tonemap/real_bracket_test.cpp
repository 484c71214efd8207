#include "tonemap/tonemap.h"

#include "kit/kit.h"
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace tv;

namespace {

// One photo decoded by the engine's JPEG reader and reduced by imageio's
// resampler to width / scale x height / scale, appended to `stack`.
bool decode_reduced(const std::filesystem::path& path, int scale, std::vector<uint8_t>& stack, int& w, int& h)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    std::vector<uint8_t> file(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size())))
        return false;
    int32_t fw = 0, fh = 0, spp = 0;
    if (zqread_jpg_thumbnail(file.data(), file.size(), 1, &fw, &fh, &spp, nullptr, nullptr, 0) <= 0 || spp != 3)
        return false;
    std::vector<uint8_t> full(static_cast<size_t>(fw) * static_cast<size_t>(fh) * 3);
    if (zqread_jpg_thumbnail(file.data(), file.size(), 0, &fw, &fh, &spp, nullptr, full.data(), full.size()) <= 0)
        return false;
    w = fw / scale;
    h = fh / scale;
    const size_t at = stack.size();
    stack.resize(at + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    return resample_area(fw, fh, 3 * fw, w, h, 3 * w, 3, 8, full.data(), stack.data() + at) > 0;
}

// Rec. 709 luma of 8-bit RGB, as a display shows it.
std::vector<int> luma_histogram(const std::vector<uint8_t>& rgb)
{
    std::vector<int> histogram(256, 0);
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        ++histogram[static_cast<size_t>((2126 * rgb[i] + 7152 * rgb[i + 1] + 722 * rgb[i + 2] + 5000) / 10000)];
    return histogram;
}

int percentile(const std::vector<int>& histogram, double fraction)
{
    int64_t total = 0;
    for (int c : histogram)
        total += c;
    int64_t running = 0;
    for (int v = 0; v < 256; ++v) {
        running += histogram[static_cast<size_t>(v)];
        if (static_cast<double>(running) >= fraction * static_cast<double>(total))
            return v;
    }
    return 255;
}

// The phone bracket of a building at dusk (4.3 stops of exposure time x
// ISO), merged and rendered by each tone-mapping method at an eighth of the
// photos' size (504 x 283), once as the preset thumbnails ask for it (the dispatcher)
// and once as the Step 2 preview does (the ToneMap front): the two give the
// same bytes, and every method spreads the merged range over the display's
// (the 1 % and 99 % points of the luma at least 120 codes apart) without
// burying it in black or white. TV_TONEMAP_LOOK=<folder> leaves the four
// images there as PPM (TV_TONEMAP_LOOK_SCALE: another reduction).
TEST(ToneMapRealBracket, EveryMethodRendersThePhoneBracket)
{
    TV_REQUIRE_TESTDATA(first, "brackets/phone-building1/20240401_175701.JPG");
    const std::filesystem::path dir = first.parent_path();
    // The brightest, the middle and the darkest photo: the whole range, at
    // three fifths of the decoding (most of the test's time under sanitizers).
    const char* names[] = {"20240401_175701.JPG", "20240401_175720.JPG", "20240401_175738.JPG"};
    std::vector<float> exposures = {40.0f, 8.0f, 2.0f}; // exposure time x ISO
    const char* look = std::getenv("TV_TONEMAP_LOOK");
    const char* lookScale = std::getenv("TV_TONEMAP_LOOK_SCALE");
    const int scale = lookScale != nullptr ? std::max(1, std::atoi(lookScale)) : 8;

    std::vector<uint8_t> stack;
    int w = 0, h = 0;
    for (const char* name : names) {
        int pw = 0, ph = 0;
        ASSERT_TRUE(decode_reduced(dir / name, scale, stack, pw, ph)) << name;
        ASSERT_TRUE(w == 0 || (pw == w && ph == h));
        w = pw;
        h = ph;
    }
    std::vector<uint8_t> hdr(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    std::vector<float> curve(256);
    float stats[3] = {};
    ASSERT_EQ(merge_exposures_rgbe(nullptr, 0, 3, w, h, 3, -1.0f, 8, 0, curve.data(), exposures.data(), stack.data(),
                                   stats, hdr.data()),
              h);

    for (int method = 1; method <= 4; ++method) {
        MethodParams settings;
        default_method_params(method, &settings);
        MethodRender r;
        r.threads = engine_processor_count();
        r.width = w;
        r.height = h;
        r.rowOut = 3 * w;
        r.bitsIn = 32;
        r.bitsOut = 8;
        r.method = method;
        // The work buffers of the preset thumbnails.
        std::vector<uint8_t> work;
        if (method == 1)
            work.assign(std::max<size_t>(static_cast<size_t>(6 * w * h) / 4 * 4, hdr.size()), 0);
        else if (method == 3)
            work.assign(4 * pyramid_buffer_size(w, h), 0);
        std::vector<uint8_t> out(static_cast<size_t>(3 * w * h), 0);
        HdrStats hdrStats{};
        MethodBuffers b;
        b.settings = std::span<MethodParams>(&settings, 1);
        b.stats = &hdrStats;
        b.work = work;
        b.source = hdr;
        b.output = out;
        ASSERT_GT(tone_map_by_method(r, b), 0) << "method " << method;

        // The Step 2 preview of the same image: the front with the method's
        // settings, 8-bit rows of width x spp.
        ToneMap front;
        default_method_params(method, &settings);
        switch (method) {
        case 1: front.setTMParam1(settings); break;
        case 2: front.setTMParam2(settings); break;
        case 3: front.setTMParam3(settings); break;
        default: front.setTMParam4(settings); break;
        }
        front.setImageDimsFrom(tvkit::rgb_dims(w, h));
        ByteVector previewWork(4 * pyramid_buffer_size(w, h), 0);
        const std::optional<ByteVector> preview =
            method == 1   ? front.enhancerToneMap(false, hdr)
            : method == 2 ? front.compressorToneMap(false, hdr)
            : method == 3 ? front.optimizerToneMap(false, false, hdr, &previewWork)
                          : front.zuzuzeveTonemapped(false, hdr);
        ASSERT_TRUE(preview.has_value()) << "method " << method;
        EXPECT_EQ(*preview, out) << "method " << method << ": the two fronts give one image";

        const std::vector<int> histogram = luma_histogram(out);
        const int low = percentile(histogram, 0.01), high = percentile(histogram, 0.99);
        EXPECT_GE(high - low, 120) << "method " << method << ": 1 % at " << low << ", 99 % at " << high;
        EXPECT_LT(histogram[0] + histogram[255], w * h / 20) << "method " << method;
        if (look != nullptr) {
            const std::string path = std::string(look) + "/tonemap_method" + std::to_string(method) + ".ppm";
            EXPECT_TRUE(tvkit::write_pnm(path, tvkit::ImageView::u8(preview->data(), w, h, 3))) << path;
        }
    }

    // To look at: the same photos through the fusion codes of the dispatcher.
    if (look == nullptr)
        return;
    for (int method : {10, 15}) {
        MethodParams settings;
        default_method_params(method, &settings);
        MethodRender r;
        r.threads = engine_processor_count();
        r.photoCount = 3;
        r.width = w;
        r.height = h;
        r.rowOut = 3 * w;
        r.bitsIn = 8;
        r.bitsOut = 8;
        r.method = method;
        std::vector<uint8_t> photos = stack;
        std::vector<uint8_t> out(method_buffer_needs(r, false).output, 0);
        const std::vector<int32_t> index(3, -1);
        MethodBuffers b;
        b.settings = std::span<MethodParams>(&settings, 1);
        b.indexFixedExpo = index;
        b.source = photos;
        b.output = out;
        ASSERT_GT(tone_map_by_method(r, b), 0) << "method " << method;
        const std::string path = std::string(look) + "/fusion_method" + std::to_string(method) + ".ppm";
        EXPECT_TRUE(tvkit::write_pnm(path, tvkit::ImageView::u8(out.data(), w, h, 3))) << path;
    }
}

} // namespace

// What the 360-degree wrap of the Details Enhancer does to panorama strips,
// measured on the real phone brackets of the test data: a 4:1 strip cut
// from the middle rows of each bracket (straight), and a seamless one (the
// left half of that strip beside its mirror image, so both seams match),
// merged at the sizes of the full-size pass and the previews (4032 x 1008,
// 1824 x 456, 880 x 220) as the preview merges them (photos reduced first),
// then rendered through the thumbnail road (the method dispatcher, 8-bit
// output) with the wrap off and on: the Details Enhancer across the
// smoothing slider and the Light mode's levels, and the Contrast Optimizer
// (whose wrap joins the columns alone) with its defaults. The Light levels
// at 4032 x 1008 also go the full-size road (the ToneMap front, 16-bit
// output, a reduced pass first), measured on the high bytes. Not a timing:
// each case renders once and reports
//   result  the engine's code (above 0 for an image)
//   mean    the mean 8-bit luminance (Rec. 709 of the output codes)
//   spread  its standard deviation
//   corr    its correlation with the HDR image's log luminance
//   top     the mean of the top third of the rows
// A wrap-on render is sound when it has an image, a spread of at least half
// of the wrap-off render's and a correlation near it. TV_STRIP_LOOK=<folder>
// leaves every render there as a PPM. Skips without the test data.
#include "tonemap/tonemap.h"

#include "imageio/imageio.h"
#include "kit/kit.h"
#include "merge/merge.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace tv;

namespace {

struct BracketFiles {
    const char* name;
    std::array<const char*, 3> files; // brightest, middle, darkest
    std::array<float, 3> exposures;   // exposure time x ISO
};

const BracketFiles kBrackets[] = {
    {"phone-library1", {"20240401_184958.JPG", "20240401_185036.JPG", "20240401_185055.JPG"}, {250.0f, 53.3f, 16.7f}},
    {"phone-building1", {"20240401_175701.JPG", "20240401_175720.JPG", "20240401_175738.JPG"}, {40.0f, 8.0f, 2.0f}},
};

// Three photos of a 4:1 strip of the bracket at full size: the middle rows,
// or (seamless) the left half of them beside its mirror image.
struct Strip {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> photos; // three 8-bit RGB photos, packed
};

std::unique_ptr<Strip> full_strip(const BracketFiles& b, bool seamless)
{
    auto strip = std::make_unique<Strip>();
    for (const char* file : b.files) {
        const auto path = tvkit::testdata_file(std::string("brackets/") + b.name + "/" + file);
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        if (!path || !tvkit::decode_jpeg_scaled(*path, 1, rgb, w, h))
            return nullptr;
        const int sh = w / 4;
        const int top = (h - sh) / 2;
        strip->width = w;
        strip->height = sh;
        for (int y = top; y < top + sh; ++y) {
            const uint8_t* row = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3;
            for (int x = 0; x < w; ++x) {
                const int from = !seamless || x < w / 2 ? x : w - 1 - x;
                strip->photos.insert(strip->photos.end(), row + 3 * from, row + 3 * from + 3);
            }
        }
    }
    return strip;
}

// The merged HDR image of a strip at one size and its log luminance.
struct StripHdr {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgbe;
    std::vector<double> logLuminance;
};

std::unique_ptr<StripHdr> strip_hdr(const BracketFiles& b, bool seamless, int width)
{
    static std::map<std::tuple<const BracketFiles*, bool>, std::unique_ptr<Strip>> strips;
    auto& full = strips[{&b, seamless}];
    if (!full)
        full = full_strip(b, seamless);
    if (!full)
        return nullptr;
    auto hdr = std::make_unique<StripHdr>();
    hdr->width = width;
    hdr->height = width / 4;
    const size_t photo = static_cast<size_t>(hdr->width) * static_cast<size_t>(hdr->height) * 3;
    const size_t fullPhoto = static_cast<size_t>(full->width) * static_cast<size_t>(full->height) * 3;
    std::vector<uint8_t> photos(3 * photo);
    for (size_t k = 0; k < 3; ++k)
        if (resample_area(full->width, full->height, 3 * full->width, hdr->width, hdr->height, 3 * hdr->width, 3, 8,
                          full->photos.data() + k * fullPhoto, photos.data() + k * photo) <= 0)
            return nullptr;
    hdr->rgbe.resize(static_cast<size_t>(hdr->width) * static_cast<size_t>(hdr->height) * 4);
    std::vector<float> curve(256);
    std::array<float, 3> exposures = b.exposures;
    float stats[3] = {};
    if (merge_exposures_rgbe(nullptr, 0, 3, hdr->width, hdr->height, 3, -1.0f, 8, 0, curve.data(), exposures.data(),
                             photos.data(), stats, hdr->rgbe.data()) != hdr->height)
        return nullptr;
    const std::vector<float> rgb = tvkit::decode_rgbe_planar(hdr->rgbe.data(), hdr->width, hdr->height);
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        hdr->logLuminance.push_back(
            std::log(std::max(0.2126 * rgb[i] + 0.7152 * rgb[i + 1] + 0.0722 * rgb[i + 2], 1e-9)));
    return hdr;
}

struct Look {
    double mean = 0.0;
    double spread = 0.0;
    double corr = 0.0;
    double top = 0.0;
};

Look look_of(const std::vector<uint8_t>& rgb, const StripHdr& hdr)
{
    std::vector<double> y;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        y.push_back(0.2126 * rgb[i] + 0.7152 * rgb[i + 1] + 0.0722 * rgb[i + 2]);
    const auto n = static_cast<double>(y.size());
    Look l;
    double ml = 0.0, top = 0.0;
    const size_t topCells = static_cast<size_t>(hdr.width) * static_cast<size_t>(hdr.height / 3);
    for (size_t i = 0; i < y.size(); ++i) {
        l.mean += y[i];
        ml += hdr.logLuminance[i];
        if (i < topCells)
            top += y[i];
    }
    l.mean /= n;
    ml /= n;
    l.top = top / static_cast<double>(topCells);
    double syy = 0.0, sll = 0.0, syl = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double dy = y[i] - l.mean, dl = hdr.logLuminance[i] - ml;
        syy += dy * dy;
        sll += dl * dl;
        syl += dy * dl;
    }
    l.spread = std::sqrt(syy / n);
    l.corr = syy > 0.0 && sll > 0.0 ? syl / std::sqrt(syy * sll) : 0.0;
    return l;
}

// Args: method code (1 or 3), bracket index, seamless (0 or 1), width, wrap
// (0 or 1), Light mode (0 slider, 1 Light), smoothing (slider value, or the
// Light level), road (0 thumbnail, 1 full size); the last three only for
// code 1.
void panorama_strip(benchmark::State& state)
{
    const auto method = static_cast<int32_t>(state.range(0));
    const BracketFiles& b = kBrackets[state.range(1)];
    const bool seamless = state.range(2) != 0;
    const auto width = static_cast<int>(state.range(3));
    static std::map<std::tuple<const BracketFiles*, bool, int>, std::unique_ptr<StripHdr>> cache;
    auto& hdr = cache[{&b, seamless, width}];
    if (!hdr)
        hdr = strip_hdr(b, seamless, width);
    if (!hdr) {
        state.SkipWithError("the phone brackets of the test data are not here");
        return;
    }
    MethodParams settings;
    default_method_params(method, &settings);
    settings.slot[15] = static_cast<float>(state.range(4)); // IsPano360 of codes 1 and 3
    if (method == 1 && state.range(5) != 0) {
        settings.slot[16] = 0.0f;
        settings.slot[5] = static_cast<float>(state.range(6));
    } else if (method == 1) {
        settings.slot[17] = static_cast<float>(state.range(6));
    }
    const bool fullSize = state.range(7) != 0;
    MethodRender r;
    r.threads = engine_processor_count();
    r.width = hdr->width;
    r.height = hdr->height;
    r.rowOut = 3 * hdr->width;
    r.bitsIn = 32;
    r.bitsOut = 8;
    r.method = method;
    std::vector<uint8_t> work(method_buffer_needs(r, true).work, 0);
    std::vector<uint8_t> out(static_cast<size_t>(r.rowOut) * static_cast<size_t>(r.height), 0);
    int32_t result = 0;
    for (auto _ : state) {
        if (fullSize) {
            ToneMap front;
            front.setTMParam1(settings);
            ImageDims dims{};
            dims.width = hdr->width;
            dims.height = hdr->height;
            dims.samplesPerPixel = 3;
            dims.bitsIn = 8;
            dims.bitsOut = 16;
            dims.rowLength = 3 * hdr->width;
            front.setImageDimsFrom(dims);
            const std::optional<ByteVector> image = front.enhancerToneMap(true, hdr->rgbe);
            result = front.lastResult();
            if (image) {
                std::vector<uint16_t> samples(out.size());
                std::memcpy(samples.data(), image->data(), samples.size() * sizeof(uint16_t));
                for (size_t i = 0; i < out.size(); ++i)
                    out[i] = static_cast<uint8_t>(samples[i] >> 8);
            }
            continue;
        }
        MethodParams copy = settings;
        HdrStats stats{};
        MethodBuffers buffers;
        buffers.settings = std::span<MethodParams>(&copy, 1);
        buffers.stats = &stats;
        buffers.work = work;
        buffers.source = hdr->rgbe;
        buffers.output = out;
        result = tone_map_by_method(r, buffers);
    }
    state.counters["result"] = result;
    if (result > 0) {
        const Look l = look_of(out, *hdr);
        state.counters["mean"] = l.mean;
        state.counters["spread"] = l.spread;
        state.counters["corr"] = l.corr;
        state.counters["top"] = l.top;
        if (const char* dir = std::getenv("TV_STRIP_LOOK")) {
            const std::string setting = method == 3          ? "_optimizer"
                                        : state.range(5) != 0 ? "_light" + std::to_string(state.range(6))
                                                              : "_slider" + std::to_string(state.range(6));
            const std::string road = fullSize ? "_fullsize" : "";
            const std::string path = std::string(dir) + "/" + b.name + (seamless ? "_seamless_" : "_straight_") +
                                     std::to_string(width) + setting + road +
                                     (state.range(4) != 0 ? "_wrap" : "_plain") + ".ppm";
            tvkit::write_pnm(path, tvkit::ImageView::u8(out.data(), hdr->width, hdr->height, 3));
        }
    }
}

void strip_cases(benchmark::internal::Benchmark* b)
{
    for (int64_t bracket : {0, 1})
        for (int64_t seamless : {0, 1})
            for (int64_t width : {880, 1824, 4032})
                for (int64_t wrap : {0, 1}) {
                    for (int64_t smoothing : {-10, -5, 0, 5, 10})
                        b->Args({1, bracket, seamless, width, wrap, 0, smoothing, 0});
                    for (int64_t level : {0, 2, 4}) {
                        b->Args({1, bracket, seamless, width, wrap, 1, level, 0});
                        if (width == 4032)
                            b->Args({1, bracket, seamless, width, wrap, 1, level, 1});
                    }
                    b->Args({3, bracket, seamless, width, wrap, 0, 0, 0});
                }
}

} // namespace

BENCHMARK(panorama_strip)
    ->Apply(strip_cases)
    ->ArgNames({"method", "bracket", "seamless", "width", "wrap", "light", "smoothing", "road"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

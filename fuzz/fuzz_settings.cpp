// The settings path: a preset file, or a stored settings block, read as Step
// 2 reads it, then rendered by the ToneMap front, the Fusion front and the
// method dispatcher at a small image size, both as the reader gives it to
// anyone (every value the reader accepts) and as Step 2 holds it to the
// settings' bounds.
//
// Input: a first byte 'B' makes the rest a stored block (the next byte picks
// the method, then up to 240 bytes of the block, zero-filled), stored in the
// user defaults and read back by the initial choice of a Step 2 opening;
// anything else is a preset file, read by read_user_preset.
//
// Findings beyond a crash or a sanitizer report: a render that runs past
// libFuzzer's time-out (a setting that makes an engine loop for minutes), and
// settings held to their bounds that an engine still refuses as settings it
// cannot render (the bounds and the engines disagree).
#include "fuzz_file.h"

#include "app/common/user_defaults.h"
#include "fusion/fusion.h"
#include "fusion/fusion_reuse.h"
#include "screens/step2/core/control_table.h"
#include "screens/step2/core/presets.h"
#include "screens/step2/core/setting_values.h"
#include "tonemap/tonemap.h"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

using namespace tv;

namespace {

// Small enough for thousands of runs a minute, large enough for every
// engine's pyramid and the Details Enhancer's minimum side (10).
constexpr int kW = 24, kH = 16, kPhotos = 3;

struct Images {
    std::vector<uint8_t> photos; // kPhotos 8-bit photos, back to back
    std::vector<uint8_t> rgbe;   // the middle photo as RgbePlanarRows
};

const Images& images()
{
    static const Images im = [] {
        Images m;
        m.photos.resize(static_cast<size_t>(kPhotos) * kW * kH * 3);
        for (int k = 0; k < kPhotos; ++k)
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const double v = (x + 1.0) * (y + 3.0) * (c + 2.0) / (kW * kH * 2.0) * std::exp2(k - 1);
                        m.photos[((static_cast<size_t>(k) * kH + y) * kW + x) * 3 + c] =
                            static_cast<uint8_t>(std::min(255.0, 20.0 + 300.0 * v + ((x * 7 + y * 3) % 11)));
                    }
        std::vector<float> linear(256);
        linearisation_table(0, 256, linear.data());
        m.rgbe.resize(4 * kW * kH);
        rgb_to_rgbe_rows(8, kW, kH, 3, 3 * kW, 0, linear.data(), m.photos.data() + kW * kH * 3, m.rgbe.data());
        return m;
    }();
    return im;
}

ImageDims dims(int bitsOut)
{
    ImageDims d{};
    d.width = kW;
    d.height = kH;
    d.samplesPerPixel = 3;
    d.bitsIn = 8;
    d.bitsOut = bitsOut;
    d.rowLength = 3 * kW;
    return d;
}

// One ToneMap front render of the block (a preview: with `keep`, as Step 2
// renders it, without as anyone else); its image, and its code.
std::optional<ByteVector> tone_map_once(ToneMap& t, int method, ToneMapPreviewKeep* keep)
{
    switch (method) {
    case 1: return t.enhancerToneMap(false, images().rgbe, keep);
    case 2: return t.compressorToneMap(false, images().rgbe, keep);
    case 3: {
        ByteVector work(4 * pyramid_buffer_size(kW, kH));
        return t.optimizerToneMap(false, false, images().rgbe, &work, keep);
    }
    default: return t.zuzuzeveTonemapped(false, images().rgbe, keep);
    }
}

// The ToneMap front's code for the block; 1 for other methods. The image is
// the same whether the preview keeps its stages or not, and whether they
// were kept by this very render (a second render reuses them).
int32_t front_tone_map(int method, const MethodParams& p)
{
    if (method < 1 || method > 4)
        return 1;
    ToneMap t;
    t.setImageDimsFrom(dims(8));
    t.setDocType(0);
    t.setTMParam1(p);
    t.setTMParam2(p);
    t.setTMParam3(p);
    t.setTMParam4(p);
    const std::optional<ByteVector> plain = tone_map_once(t, method, nullptr);
    const int32_t code = plain ? 1 : t.lastResult();
    // The Daza Zuzuzeve's renders take half a second each (see any_refused):
    // once is enough.
    if (method == 4)
        return code;
    ToneMapPreviewKeep keep;
    for (int k = 0; k < 2; ++k) {
        const std::optional<ByteVector> kept = tone_map_once(t, method, &keep);
        if (kept.has_value() != plain.has_value() || (kept && *kept != *plain))
            tvfuzz::finding("fuzz_settings: ToneMap method %d: a preview from kept stages differs from a plain render",
                            method);
    }
    return code;
}

// The Fusion front has no code: whether it gave an image. Its alerts go to
// the engine's sink (standard error, closed while fuzzing).
bool front_fusion(int method, const MethodParams& p)
{
    if (method != kMethodFusionNatural && method != kMethodFusionInterior)
        return true;
    Fusion f;
    f.setImageDimsFrom(dims(8));
    f.setImageCount(kPhotos);
    f.setParam(p);
    ByteVector photos = images().photos;
    const std::optional<ByteVector> plain = f.processFusion(photos, nullptr, method);
    // The Step 2 preview's way: the same image, also from kept stages.
    FusionReuse reuse;
    for (int k = 0; k < 2; ++k) {
        const std::optional<ByteVector> kept = f.processFusionReusing(images().photos, nullptr, method, reuse);
        if (kept.has_value() != plain.has_value() || (kept && *kept != *plain))
            tvfuzz::finding("fuzz_settings: Fusion method %d: a preview from kept stages differs from a plain render",
                            method);
    }
    return plain.has_value();
}

int32_t dispatch(int method, const MethodParams& p)
{
    MethodRender r;
    r.threads = 2;
    r.photoCount = method >= 10 ? kPhotos : 1;
    r.width = kW;
    r.height = kH;
    r.rowOut = 3 * kW;
    r.bitsIn = method >= 10 ? 8 : 32;
    r.bitsOut = 8;
    r.method = method;
    const MethodBufferNeeds needs = method_buffer_needs(r, true);
    std::vector<MethodParams> settings(1, p);
    std::vector<uint8_t> source(needs.source), output(needs.output), work(needs.work);
    const std::vector<uint8_t>& from = method >= 10 ? images().photos : images().rgbe;
    std::memcpy(source.data(), from.data(), std::min(source.size(), from.size()));
    std::vector<int32_t> fill(kPhotos, -1);
    HdrStats stats{};
    MethodBuffers b;
    b.settings = settings;
    b.stats = &stats;
    b.work = work;
    b.source = source;
    b.output = output;
    if (method == 10 || method == 15)
        b.indexFixedExpo = fill;
    return tone_map_by_method(r, b);
}

// Every entry with the block; whether any refused it as settings it cannot
// render. The Daza Zuzuzeve goes through the front only: its bilateral grid
// has about 120 cells a side whatever the image size, 0.5 s a render, and
// the dispatcher hands it the same block.
bool any_refused(int method, const MethodParams& p)
{
    bool refused = front_tone_map(method, p) == kSettingsNotRenderable;
    const bool fused = front_fusion(method, p);
    refused = refused || (!fused && check_render_settings(method, &p) != 1);
    if (method != 4)
        refused = dispatch(method, p) == kSettingsNotRenderable || refused;
    return refused;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > tvfuzz::kMaxInput)
        return -1;
    int method = 0;
    MethodParams raw{};
    MethodParams held{};
    if (size >= 2 && data[0] == 'B') {
        // A stored block, as the workflow leaves it in the user defaults.
        method = kStep2Methods[data[1] % kStep2Methods.size()];
        std::memcpy(raw.slot, data + 2, std::min(size - 2, sizeof raw));
        MemoryUserDefaults defaults;
        set_method_params_default(defaults, last_settings_param_key(method), raw);
        defaults.setInteger(kLastSettingsMethod, method);
        const InitialChoice choice = initial_choice(defaults, kPhotos);
        if (choice.method != method) {
            // Refused as damaged (the window starts from the defaults); any
            // other caller might still hand it over.
            any_refused(method, raw);
            return 0;
        }
        held = choice.params;
    } else {
        const char* path = tvfuzz::put_file(data, size);
        if (!path)
            return -1;
        // Any code the reader finds (also the fusion codes 11 to 14, which
        // Step 2 does not offer but the dispatcher renders).
        const int code = read_settings_file(path, kParseMethodCode, nullptr);
        if (code < 1 || code > 15 || read_settings_file(path, code, &raw) <= 0)
            return 0;
        method = code;
        int chosen = 0;
        if (read_user_preset(path, kPhotos, &chosen, &held) != 1) {
            any_refused(method, raw);
            return 0;
        }
    }
    // As any caller may hand it over: rendered or refused, in time.
    any_refused(method, raw);
    // As Step 2 holds it: never refused for its settings.
    if (std::memcmp(&raw, &held, sizeof raw) != 0 && any_refused(method, held))
        tvfuzz::finding("fuzz_settings: method %d: an engine refuses settings held to their bounds", method);
    if (check_render_settings(method, &held) != 1)
        tvfuzz::finding("fuzz_settings: method %d: settings held to their bounds fail their check", method);
    return 0;
}

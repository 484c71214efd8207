// Shared by the Details Enhancer tests: HDR inputs in RgbePlanarRows, the
// descriptors and options the fronts pass, and one call of the entry with
// its work buffer.
#pragma once

#include "tonemap/tonemap.h"

#include "kit/kit.h"
#include "poisson_test_util.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace enhancer_test {

using namespace tv;

inline const float* exponent_table()
{
    static const std::array<float, 256> table = tvkit::rgbe_exponent_table();
    return table.data();
}

struct Hdr {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> rgbe;
};

inline Hdr hdr_of(const tvkit::Scene& s)
{
    return {s.width, s.height, tvkit::encode_rgbe_planar(s.rgb.data(), s.width, s.height)};
}

inline Hdr scene_hdr(int w, int h)
{
    return hdr_of(tvkit::make_scene(w, h));
}

// A dark room (radiance about 0.001, with a faint texture) and a window of
// sky 1e5 times brighter, with clouds: a range a global curve cannot hold.
inline tvkit::Scene window_room(int w, int h)
{
    std::vector<float> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool window = x > w / 2 && x < w * 7 / 8 && y > h / 6 && y < h / 2;
            float r, g, b;
            if (window) {
                const float cloud = 0.5f + 0.5f * std::sin(0.21f * x) * std::sin(0.17f * y);
                r = g = 60.0f + 40.0f * cloud;
                b = 100.0f;
            } else {
                const float tex = 1.0f + 0.3f * std::sin(0.9f * x + 0.4f * y) * std::sin(0.5f * y);
                r = 0.0012f * tex;
                g = 0.0010f * tex;
                b = 0.0008f * tex;
            }
            float* p = rgb.data() + 3 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x));
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    return tvkit::make_scene_from_radiance(w, h, std::move(rgb));
}

using poisson_test::options;

// The descriptor of the fronts: RgbePlanarRows in, interleaved RGB out, row
// lengths w x 3 (bpsIn as the Step 2 preview passes it: 8).
inline ImageDesc desc_of(int w, int h, int bitsOut = 8)
{
    ImageDesc d = poisson_test::desc_of(w, h);
    d.spp = 3;
    d.bpsIn = 8;
    d.bpsOut = bitsOut;
    d.rowIn = w * 3;
    d.rowOut = w * 3;
    return d;
}

inline MethodParams defaults()
{
    MethodParams p{};
    default_method_params(1, &p);
    return p;
}

inline MethodParams light_mode()
{
    MethodParams p = defaults();
    p.slot[16] = 0.0f;
    return p;
}

struct Render {
    int32_t result = 0;
    std::vector<uint8_t> work; // the whole work buffer
    std::vector<uint8_t> image; // its first output bytes
    tv::HdrStats stats{};
    int64_t floatOffset = 0;
};

// One call of the entry on a fresh zero-filled work buffer (or the caller's,
// when given, which must have the work size).
inline Render render(const MethodParams& params, ImageDesc d, optimParam o, const unsigned char* input,
                     std::vector<uint8_t>* work = nullptr,
                     progress_callback progress = nullptr, tv::HdrStats* stats = nullptr)
{
    Render r;
    int64_t offsets[2] = {0, 0}, total = 0;
    if (tv::details_enhancer_work_size(0, &params, offsets, &total, d) < 0) {
        r.result = -1000;
        return r;
    }
    r.floatOffset = offsets[0];
    std::vector<uint8_t> own;
    std::vector<uint8_t>& w = work != nullptr ? *work : own;
    if (w.size() != static_cast<size_t>(total))
        w.assign(static_cast<size_t>(total), 0);
    tv::HdrStats local{};
    tv::HdrStats* st = stats != nullptr ? stats : &local;
    r.result = tv::details_enhancer(0, &params, nullptr, st, exponent_table(), nullptr, d, o, progress, input,
                                    w.data());
    r.stats = *st;
    const size_t out = static_cast<size_t>(d.jMax) * static_cast<size_t>(d.rowOut) * static_cast<size_t>(d.bpsOut / 8);
    if (r.result > 0)
        r.image.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(out));
    if (work == nullptr)
        r.work = std::move(own);
    return r;
}

inline Render render(const Hdr& hdr, const MethodParams& params, int threads = 2, int passMode = 0, int bitsOut = 8)
{
    return render(params, desc_of(hdr.w, hdr.h, bitsOut), options(threads, passMode), hdr.rgbe.data());
}

// The 8-bit luminance of a render's w x h image (Rec. 709 of its codes).
inline std::vector<double> luminance(const Render& r, int w, int h)
{
    return tvkit::luminance_of(tvkit::ImageView::u8(r.image.data(), w, h, 3));
}

// ln of the luminance of a scene's radiance (1e-9 for black).
inline std::vector<double> log_luminance(const tvkit::Scene& scene)
{
    std::vector<double> y = tvkit::luminance_of(tvkit::ImageView::of(scene));
    for (double& v : y)
        v = std::log(std::max(v, 1e-9));
    return y;
}

// A progress callback that keeps every fraction and notes a report from any
// thread but the one that called begin().
struct ProgressLog {
    static inline std::thread::id caller;
    static inline bool offThread = false;
    static inline std::vector<float> reports;

    static void begin()
    {
        caller = std::this_thread::get_id();
        offThread = false;
        reports.clear();
    }
    static void record(int*, float fraction)
    {
        if (std::this_thread::get_id() != caller)
            offThread = true;
        reports.push_back(fraction);
    }
};

} // namespace enhancer_test

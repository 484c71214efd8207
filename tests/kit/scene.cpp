#include "kit/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tvkit {

Rect bounding_rect(const Rect& a, const Rect& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.width, b.x + b.width);
    const int y1 = std::max(a.y + a.height, b.y + b.height);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect clip_rect(const Rect& r, int width, int height)
{
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    if (x1 <= x0 || y1 <= y0)
        return Rect{};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

namespace {

// Integer hash (a 32-bit finaliser): unsigned arithmetic only, so negative
// coordinates outside the frame hash without overflow.
uint32_t hash3(int x, int y, uint32_t salt)
{
    uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u;
    h ^= static_cast<uint32_t>(y) * 0xd8163841u;
    h ^= salt * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

double hash01(int x, int y, uint32_t salt) { return hash3(x, y, salt) / 4294967296.0; }

int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Smooth lattice noise in [0, 1) with features about `cell` pixels across:
// not periodic, so alignment tests cannot lock onto a wrong repeat.
double value_noise(int x, int y, int cell, uint32_t salt)
{
    const int cx = floor_div(x, cell), cy = floor_div(y, cell);
    double fx = ((x - cx * cell) + 0.5) / cell, fy = ((y - cy * cell) + 0.5) / cell;
    fx = fx * fx * (3.0 - 2.0 * fx);
    fy = fy * fy * (3.0 - 2.0 * fy);
    const double a = hash01(cx, cy, salt), b = hash01(cx + 1, cy, salt);
    const double c = hash01(cx, cy + 1, salt), d = hash01(cx + 1, cy + 1, salt);
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

// [round(a * n), round(b * n)) as a start and a length.
void span(double a, double b, int n, int& start, int& length)
{
    start = static_cast<int>(std::lround(a * n));
    length = std::max(0, static_cast<int>(std::lround(b * n)) - start);
}

Rect frac_rect(double x0, double y0, double x1, double y1, int w, int h)
{
    Rect r;
    span(x0, x1, w, r.x, r.width);
    span(y0, y1, h, r.y, r.height);
    return r;
}

// Lays the parts out in the scene record; generated_radiance reads them back.
void make_layout(Scene& l, int w, int h)
{
    l.sky = frac_rect(0.0, 0.0, 0.58, 0.35, w, h);
    l.window = frac_rect(0.62, 0.06, 0.88, 0.42, w, h);
    l.texture = frac_rect(0.40, 0.62, 0.96, 0.95, w, h);
    l.dark_corner = frac_rect(0.0, 0.70, 0.30, 1.0, w, h);
    for (int i = 0; i < 6; ++i)
        l.patches.push_back(frac_rect(0.04 + 0.09 * i, 0.42, 0.12 + 0.09 * i, 0.56, w, h));
}

constexpr RGB kPatchColours[6] = {
    {0.45f, 0.012f, 0.010f}, {0.020f, 0.35f, 0.015f}, {0.015f, 0.020f, 0.50f},
    {0.40f, 0.35f, 0.010f},  {0.010f, 0.30f, 0.40f},  {0.40f, 0.010f, 0.35f},
};

// Like Rect::contains, but a part touching the frame edge goes on past it,
// so the world beyond the frame looks like a continuation of the frame.
bool covers(const Rect& r, int x, int y, int w, int h)
{
    if (r.empty())
        return false;
    const bool left = r.x <= 0 || x >= r.x, right = r.x + r.width >= w || x < r.x + r.width;
    const bool top = r.y <= 0 || y >= r.y, bottom = r.y + r.height >= h || y < r.y + r.height;
    return left && right && top && bottom;
}

// The generated scene at one integer position, inside or outside the frame.
RGB generated_radiance(const Scene& l, int x, int y)
{
    const double w = l.width, h = l.height;
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;

    if (l.window.contains(x, y)) {
        // Panes brighten from 2^1.5 to 2^3.5 left to right: whole at
        // exposure 1/16 and 1/8, partly clipped at 1/4, clipped from 1/2 up.
        // A dark frame and cross bar give hard edges next to the brightest
        // values (halo and ghost-edge checks).
        const int bar = std::max(1, l.window.width / 12);
        const int lx = x - l.window.x, ly = y - l.window.y;
        const bool frame = l.window.width >= 6 && l.window.height >= 6 &&
                           (lx < bar || ly < bar || l.window.width - lx <= bar ||
                            l.window.height - ly <= bar ||
                            std::abs(2 * lx - l.window.width) < bar ||
                            std::abs(2 * ly - l.window.height) < bar);
        if (frame)
            return {0.6f / 32.0f, 0.5f / 32.0f, 0.4f / 32.0f};
        const double t = (lx + 0.5) / l.window.width;
        const double L = std::exp2(1.5 + 2.0 * t);
        return {static_cast<float>(L), static_cast<float>(0.95 * L), static_cast<float>(0.85 * L)};
    }
    for (size_t i = 0; i < l.patches.size() && i < 6; ++i)
        if (covers(l.patches[i], x, y, l.width, l.height))
            return kPatchColours[i];
    if (covers(l.texture, x, y, l.width, l.height)) {
        // Detail at one, three and eleven pixels, with its own colour noise.
        const double n = 0.4 * hash01(x, y, 11) + 0.35 * value_noise(x, y, 3, 12) +
                         0.25 * value_noise(x, y, 11, 13);
        const double L = 0.25 * (0.25 + 1.5 * n);
        return {static_cast<float>(L * (0.85 + 0.3 * hash01(x, y, 14))), static_cast<float>(L),
                static_cast<float>(L * (0.85 + 0.3 * hash01(x, y, 15)))};
    }
    if (covers(l.sky, x, y, l.width, l.height)) {
        // A smooth sky from 2^-1 down to 2^-4, its hue turning across the frame.
        const double L = std::exp2(-1.0 - 3.0 * v / 0.35);
        const double t = 0.5 + 0.5 * std::cos(3.14159265358979 * u);
        return {static_cast<float>(L * (0.45 + 0.3 * (1.0 - t))), static_cast<float>(L * 0.75),
                static_cast<float>(L * (0.7 + 0.3 * t))};
    }
    // The wall: a gentle gradient (2^-6.5 .. 2^-2) with mild texture, falling
    // off by up to 2^-8 towards the bottom-left corner.
    double logL = -5.0 + 3.0 * u - 1.5 * v;
    const double cw = std::max(1.0, 0.30 * w), ch = std::max(1.0, 0.30 * h);
    const double dxn = (x + 0.5) / cw, dyn = (h - (y + 0.5)) / ch;
    const double d = std::sqrt(dxn * dxn + dyn * dyn);
    if (d < 1.0)
        logL -= 8.0 * (1.0 - d) * (1.0 - d);
    const double L = std::exp2(logL) * (0.9 + 0.2 * value_noise(x, y, 8, 21));
    return {static_cast<float>(L), static_cast<float>(0.9 * L), static_cast<float>(0.75 * L)};
}

void check_size(int width, int height, const char* who)
{
    if (width < 1 || height < 1 || static_cast<int64_t>(width) * height > (int64_t{1} << 28))
        throw std::invalid_argument(std::string(who) + ": bad size " + std::to_string(width) + "x" +
                                    std::to_string(height));
}

float luminance(const float* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

} // namespace

RGB Scene::radiance(int x, int y) const
{
    if (x >= 0 && y >= 0 && x < width && y < height) {
        const float* p = rgb.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {p[0], p[1], p[2]};
    }
    if (generated) {
        return generated_radiance(*this, x, y);
    }
    if (width < 1 || height < 1)
        return {0.0f, 0.0f, 0.0f};
    return radiance(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1));
}

float Scene::max_luminance() const
{
    float m = 0.0f;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        m = std::max(m, luminance(&rgb[i]));
    return m;
}

float Scene::min_positive_luminance() const
{
    float m = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const float l = luminance(&rgb[i]);
        if (l > 0.0f)
            m = std::min(m, l);
    }
    return std::isinf(m) ? 0.0f : m;
}

double Scene::dynamic_range_stops() const
{
    const float lo = min_positive_luminance();
    if (lo <= 0.0f)
        return 0.0;
    return std::log2(static_cast<double>(max_luminance()) / lo);
}

Scene make_scene(int width, int height)
{
    check_size(width, height, "make_scene");
    Scene s;
    s.width = width;
    s.height = height;
    s.generated = true;
    make_layout(s, width, height);
    s.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    float* out = s.rgb.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x, out += 3) {
            const RGB c = generated_radiance(s, x, y);
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
        }
    return s;
}

Scene make_uniform_scene(int width, int height, RGB radiance)
{
    check_size(width, height, "make_uniform_scene");
    Scene s;
    s.width = width;
    s.height = height;
    s.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < s.rgb.size(); i += 3) {
        s.rgb[i] = radiance[0];
        s.rgb[i + 1] = radiance[1];
        s.rgb[i + 2] = radiance[2];
    }
    return s;
}

Scene make_scene_from_radiance(int width, int height, std::vector<float> rgb)
{
    check_size(width, height, "make_scene_from_radiance");
    if (rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        throw std::invalid_argument("make_scene_from_radiance: buffer is not width x height x 3 floats");
    Scene s;
    s.width = width;
    s.height = height;
    s.rgb = std::move(rgb);
    return s;
}

} // namespace tvkit

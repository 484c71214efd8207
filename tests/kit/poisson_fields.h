// Right-hand sides like the ones the Details Enhancer's gradient stage hands
// the solvers: the divergence of a gradient field of log luminance whose
// large gradients are shrunk more than small ones. Made by the tests, the
// benchmark and the rendered look at a solve; a stand-in, not that stage.
#pragma once

#include "kit/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace poisson_fields {

struct Grid {
    int w = 0;
    int h = 0;
    std::vector<float> v;
    float at(int x, int y) const { return v[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; }
};

// Natural log of Rec. 709 luminance (floored at 1e-6).
inline Grid log_luminance(const tvkit::Scene& s)
{
    Grid g{s.width, s.height, std::vector<float>(static_cast<size_t>(s.width) * static_cast<size_t>(s.height))};
    for (size_t i = 0; i < g.v.size(); ++i) {
        const float* p = s.rgb.data() + 3 * i;
        g.v[i] = std::log(std::max(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2], 1e-6f));
    }
    return g;
}

// 2 x 2 means onto (ceil(w/2), ceil(h/2)), the last row and column repeated.
inline Grid halve(const Grid& g)
{
    Grid o{(g.w + 1) / 2, (g.h + 1) / 2, {}};
    o.v.resize(static_cast<size_t>(o.w) * static_cast<size_t>(o.h));
    for (int y = 0; y < o.h; ++y)
        for (int x = 0; x < o.w; ++x) {
            const int x1 = std::min(2 * x + 1, g.w - 1), y1 = std::min(2 * y + 1, g.h - 1);
            o.v[static_cast<size_t>(y) * static_cast<size_t>(o.w) + static_cast<size_t>(x)] =
                0.25f * (g.at(2 * x, 2 * y) + g.at(x1, 2 * y) + g.at(2 * x, y1) + g.at(x1, y1));
        }
    return o;
}

// Divergence of the attenuated forward-difference gradients of g (zero flux
// across the borders, so the values sum to zero): factor
// ((|grad| + 0.13 mean) / (0.1 mean))^-0.15 on every gradient.
inline std::vector<float> attenuated_divergence(const Grid& g)
{
    const size_t n = g.v.size();
    std::vector<float> gx(n, 0.0f), gy(n, 0.0f);
    double total = 0.0;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(g.w) + static_cast<size_t>(x);
            gx[i] = x + 1 < g.w ? g.at(x + 1, y) - g.at(x, y) : 0.0f;
            gy[i] = y + 1 < g.h ? g.at(x, y + 1) - g.at(x, y) : 0.0f;
            total += std::sqrt(static_cast<double>(gx[i]) * gx[i] + static_cast<double>(gy[i]) * gy[i]);
        }
    const float mean = static_cast<float>(total / static_cast<double>(n));
    if (mean > 0.0f) {
        for (size_t i = 0; i < n; ++i) {
            const float m = std::sqrt(gx[i] * gx[i] + gy[i] * gy[i]);
            const float phi = std::pow((m + 0.13f * mean) / (0.1f * mean), -0.15f);
            gx[i] *= phi;
            gy[i] *= phi;
        }
    }
    std::vector<float> div(n);
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(g.w) + static_cast<size_t>(x);
            float d = gx[i] + gy[i];
            if (x > 0)
                d -= gx[i - 1];
            if (y > 0)
                d -= gy[i - static_cast<size_t>(g.w)];
            div[i] = d;
        }
    return div;
}

// The conjugate-gradient solver's input: one right-hand side per level,
// level k+1 halving level k while both sides are at least 4, end to end.
inline std::vector<float> rhs_pyramid(const tvkit::Scene& s, int levels)
{
    std::vector<float> out;
    Grid g = log_luminance(s);
    for (int k = 0; k < levels; ++k) {
        const std::vector<float> d = attenuated_divergence(g);
        out.insert(out.end(), d.begin(), d.end());
        if (g.w >= 4 && g.h >= 4)
            g = halve(g);
    }
    return out;
}

} // namespace poisson_fields

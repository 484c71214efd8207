// Synthetic scenes with a known linear radiance map, the ground truth that
// merge, ghost removal, alignment and fusion tests measure their results
// against. Radiance is relative: exposure 1 maps radiance 1.0 to white.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tvkit {

using RGB = std::array<float, 3>;

// Half-open pixel rectangle [x, x + width) x [y, y + height).
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    bool contains(int px, int py) const
    {
        return px >= x && py >= y && px - x < width && py - y < height;
    }
};

// The smallest rectangle holding both (an empty one is ignored).
Rect bounding_rect(const Rect& a, const Rect& b);
// The part of r inside a width x height frame.
Rect clip_rect(const Rect& r, int width, int height);

struct Scene {
    int width = 0;
    int height = 0;
    std::vector<float> rgb; // interleaved linear R, G, B; rows packed end to end

    // Where the generated scene puts its parts, so tests can look at them
    // (all empty for scenes made from a caller's buffer).
    Rect window;            // the bright window (2^1.5 .. 2^3.5): clips from exposure 1/4 up
    Rect dark_corner;       // the bottom-left corner, falling by up to 2^-8 (to about 2^-14.5)
    Rect sky;               // smooth gradient, no texture: banding and smoothness checks
    Rect texture;           // fine, non-periodic texture: alignment and detail checks
    std::vector<Rect> patches; // saturated colour patches: red, green, blue, yellow, cyan, magenta

    // Radiance at any integer position. Inside the frame it is the buffer;
    // outside, a generated scene continues its pattern (as if the camera had
    // seen more of the world), a buffer scene repeats its edge pixels. Shifted
    // and rotated renders read outside the frame, so their borders hold real
    // content rather than a smear.
    RGB radiance(int x, int y) const;
    const float* data() const { return rgb.data(); }

    // Rec. 709 luminance statistics over the frame.
    float max_luminance() const;
    float min_positive_luminance() const; // 0 when no pixel is above 0
    // log2(max / min positive luminance); 0 for a black scene.
    double dynamic_range_stops() const;

    bool generated = false; // true for make_scene: radiance() extends the pattern
};

// The standard test scene at any size (at least 1 x 1; its parts are laid
// out in proportion to the frame, its texture in pixels). Deterministic: the
// same size always gives the same radiance. Spans about 18 stops.
Scene make_scene(int width, int height);

// A scene of one radiance everywhere: uniform-in checks.
Scene make_uniform_scene(int width, int height, RGB radiance);

// A scene from the caller's interleaved RGB radiance (width x height x 3 floats).
Scene make_scene_from_radiance(int width, int height, std::vector<float> rgb);

} // namespace tvkit

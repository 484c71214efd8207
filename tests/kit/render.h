// Bracketed photos rendered from a Scene through a camera-like response.
//
// Each sample is code = quantise(curve(radiance x exposure) x S), clamped to
// 0 .. 2^bits - 1, with S = 2^bits by default. The default curve is
// clamp(x, 0, 1)^(1/2.2): the same curve the merge inverts ((i / 2^bits)^2.2),
// so a merged radiance can be held against the scene's. Curve::Camera is a
// camera's JPEG curve instead, with a linear toe and a highlight shoulder (see
// response_curve). Quantisation rounds to nearest by default (unbiased against
// the scene); Quantise::Truncate and CodeScale::MaxCode give the other usual
// camera conventions. The power is taken in float (powf).
//
// Geometry: photo pixel centres sit on integer coordinates. The photo sees
// the scene through scene_to_photo(): an optional 3x3 homography and a
// rotation, both about the frame centre ((w-1)/2, (h-1)/2), then the
// whole-pixel shift, so content moves by (+dx, +dy). A pure shift reads the
// radiance directly; a rotation or homography samples it bilinearly. Outside
// the frame a generated scene continues its pattern (see Scene::radiance).
//
// Noise: one standard normal per sample in row-major sample order, from a
// std::mt19937 (its sequence is fixed by the standard) through our own
// Box-Muller, because std::normal_distribution differs between standard
// libraries. Same options, same bytes, on every machine with the same libm.
#pragma once

#include "kit/scene.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace tvkit {

enum class Quantise { Round, Truncate };
enum class CodeScale {
    PowerOfTwo, // S = 2^bits: white (1.0) lands on the top code only after clamping
    MaxCode,    // S = 2^bits - 1: white lands exactly on the top code
};
enum class NoiseUnits {
    Linear, // sigma in linear radiance after exposure (1.0 = white), added before the curve
    Output, // sigma in output codes of the chosen bit depth, added before quantising
};
enum class GhostShape { Rectangle, Disc };
enum class Curve {
    Power22, // x^(1/2.2) of x clamped to [0, 1]: the merge's own curve
    // A camera's curve: linear exposure x is clamped to [0, 2.5] (the sensor
    // saturates 1.3 stops above radiance 1 at exposure 1), rolled off above
    // 0.6 by a shoulder of slope 1 there (0.6 + 0.4 (1 - e^(-(x - 0.6)/0.4))),
    // then encoded by the Rec. 709 curve, linear (4.5 x) below 0.018, that is
    // below code 21 of 255, and 1.099 x^0.45 - 0.099 above. Exposure 1 puts
    // radiance 1 at code 236 and 2.5 at 255.
    Camera,
};

// The curve as a fraction of the code scale S (0 .. 1) for linear exposure
// x (radiance x exposure), in float like the renderer.
float response_curve(Curve curve, float x);
// Its inverse: the linear exposure that gives fraction y (0 .. 1); for y = 1
// the clipping point (1 or 2.5). Tests use it to put an object at a chosen code.
float response_inverse(Curve curve, float y);

// A moving object: drawn into the scene's radiance (so it is exposed like
// the rest) at `rect`, in scene pixels. Textured: a checkerboard of colour
// and colour2 in 4-pixel squares.
struct Ghost {
    Rect rect;
    GhostShape shape = GhostShape::Rectangle;
    RGB colour = {0.03f, 0.25f, 0.04f};
    bool textured = false;
    RGB colour2 = {0.30f, 0.02f, 0.02f};
};

using Homography = std::array<double, 9>; // row-major 3x3

struct RenderOptions {
    float exposure = 1.0f; // relative, larger = brighter
    int bits = 8;          // 8 or 16
    Curve curve = Curve::Power22;
    Quantise quantise = Quantise::Round;
    CodeScale code_scale = CodeScale::PowerOfTwo;
    int dx = 0;                             // whole-pixel shift of the content
    int dy = 0;
    double rotation_deg = 0.0;              // about the centre; positive turns clockwise on screen (y down)
    std::optional<Homography> homography;   // scene -> photo, centred coordinates
    float noise_sigma = 0.0f;               // 0: no noise
    NoiseUnits noise_units = NoiseUnits::Output;
    uint32_t seed = 1;                      // seeds the noise
    std::vector<Ghost> ghosts;              // later ones are drawn over earlier ones
};

struct Photo {
    int width = 0;
    int height = 0;
    int bits = 8; // 8 or 16
    int spp = 3;
    std::vector<uint8_t> bytes; // interleaved RGB; 16-bit samples in native byte order
    float exposure = 1.0f;
    // Photo pixels the ghosts may touch, clipped to the frame; empty without
    // ghosts. Exact for a pure shift; under a rotation or homography the
    // bounding box of the mapped rectangle, one pixel out for the bilinear reach.
    Rect ghost_rect;

    int max_code() const { return (1 << bits) - 1; }
    size_t sample_count() const
    {
        return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(spp);
    }
    size_t index(int x, int y, int c) const
    {
        return (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                   static_cast<size_t>(spp) + static_cast<size_t>(c);
    }
    // Sample c of pixel (x, y). memcpy keeps 16-bit access free of aliasing
    // and alignment questions.
    uint32_t sample(int x, int y, int c) const { return sample_at(index(x, y, c)); }
    uint32_t sample_at(size_t i) const
    {
        if (bits == 8)
            return bytes[i];
        uint16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        return v;
    }
    void set_sample(int x, int y, int c, uint32_t v) { set_sample_at(index(x, y, c), v); }
    void set_sample_at(size_t i, uint32_t v)
    {
        if (bits == 8) {
            bytes[i] = static_cast<uint8_t>(v);
            return;
        }
        const uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(bytes.data() + 2 * i, &s, 2);
    }
    // Raw pointers for engine routines. The vector's storage comes from
    // operator new, so it is aligned for 16-bit samples.
    const uint8_t* data8() const { return bytes.data(); }
    uint8_t* data8() { return bytes.data(); }
    const uint16_t* data16() const { return reinterpret_cast<const uint16_t*>(bytes.data()); }
    uint16_t* data16() { return reinterpret_cast<uint16_t*>(bytes.data()); }
};

// The scene -> photo mapping of these options in pixel coordinates, row-major
// 3x3: centre -> homography -> rotation -> back -> shift. Alignment tests can
// compare an estimated transform against it.
Homography scene_to_photo(const RenderOptions& options, int width, int height);

// Renders one photo at the scene's size. Throws std::invalid_argument for
// bits other than 8/16, a non-finite or negative exposure or sigma, or a
// singular homography.
Photo render_photo(const Scene& scene, const RenderOptions& options);

struct GhostPlacement {
    int photo = 0; // index into the bracket
    Rect rect;     // where the ghost stands in that photo, scene pixels
};

// Per-photo geometry and ghosts; entries past the end of a vector mean "none".
struct BracketOptions {
    int bits = 8;
    Curve curve = Curve::Power22;
    Quantise quantise = Quantise::Round;
    CodeScale code_scale = CodeScale::PowerOfTwo;
    float noise_sigma = 0.0f;
    NoiseUnits noise_units = NoiseUnits::Output;
    uint32_t seed = 1;                           // photo i uses bracket_seed(seed, i)
    std::vector<std::array<int, 2>> shifts;      // (dx, dy) per photo
    std::vector<double> rotations_deg;           // per photo
    std::vector<std::optional<Homography>> homographies; // per photo
    Ghost ghost;                                 // the look of the moving object (its rect is ignored)
    std::vector<GhostPlacement> ghost_at;        // where it stands in which photos
};

// The noise seed of photo i in a bracket: every photo gets its own noise.
uint32_t bracket_seed(uint32_t seed, int photo);

// The RenderOptions render_bracket uses for photo i (to re-render one photo
// or read its scene_to_photo()).
RenderOptions bracket_photo_options(const BracketOptions& options, float exposure, int photo);

// One photo per exposure, in the order given; photo i is render_photo with
// bracket_photo_options(options, exposures[i], i), rendered on its own thread.
std::vector<Photo> render_bracket(const Scene& scene, const std::vector<float>& exposures,
                                  const BracketOptions& options);

// n exposures `step_ev` stops apart, centred on 1, darkest first:
// exposures_ev(5, 2) = {1/16, 1/4, 1, 4, 16}.
std::vector<float> exposures_ev(int n, float step_ev);

// The photos one after another in one buffer, the layout the merge routines
// take. Throws std::invalid_argument when sizes or bit depths differ.
std::vector<uint8_t> pack_photos(const std::vector<Photo>& photos);

// 8-bit photos enlarged `factor` times by pixel repetition and packed one
// after another into a width x height x 3 stack. Benchmarks use it for 24 MP
// inputs: a routine's cost does not depend on detail, and a 24 MP float scene
// would cost more memory than the routine measured.
std::vector<uint8_t> pack_photos_enlarged8(const std::vector<Photo>& photos, int width, int height, int factor);

// Peak resident memory of this process so far, in megabytes.
double peak_rss_mb();

// width x height bytes, 1 where any photo's ghost_rect (grown by `grow`
// pixels) lies: the pixels a comparison should leave out.
std::vector<uint8_t> ghost_mask(const std::vector<Photo>& photos, int grow = 1);

// Standard normal deviates from std::mt19937 by Box-Muller, identical on
// every standard library (std::normal_distribution is not).
class GaussianNoise {
public:
    explicit GaussianNoise(uint32_t seed) : engine_(seed) {}
    double next();

private:
    std::mt19937 engine_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

} // namespace tvkit

/*
 * Renders synthetic photos of a scene, alone or as an exposure bracket, and packs them for the
 * engine. render_photo() checks its options, works out the scene-to-photo mapping, and walks the
 * photo's pixels: each is mapped back into the scene, read through a Sampler that puts the ghosts
 * in front, and turned into a code by a Response. Noise is drawn in pixel order from a generator
 * seeded for that photo, so the same options give the same bytes. render_bracket() derives the
 * options of each photo and renders the photos on threads.
 */
#include "kit/render.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace tvkit {

// Box-Muller transform: two uniform draws give two independent normal values. The cosine one is
// returned and the sine one kept, so every second call takes nothing from the engine.
double GaussianNoise::next()
{
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // u1 in (0, 1] so the logarithm stays finite; u2 in [0, 1).
    const double u1 = (static_cast<double>(engine_()) + 1.0) / 4294967296.0;
    const double u2 = static_cast<double>(engine_()) / 4294967296.0;
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 6.283185307179586 * u2;
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
}

namespace {

using Mat = Homography;

// Matrices are row by row and act on column vectors, so the product applies b first, then a.
Mat mul(const Mat& a, const Mat& b)
{
    Mat r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[static_cast<size_t>(3 * i + j)] = a[static_cast<size_t>(3 * i)] * b[static_cast<size_t>(j)] +
                                               a[static_cast<size_t>(3 * i + 1)] * b[static_cast<size_t>(3 + j)] +
                                               a[static_cast<size_t>(3 * i + 2)] * b[static_cast<size_t>(6 + j)];
    return r;
}

Mat translation(double tx, double ty) { return {1, 0, tx, 0, 1, ty, 0, 0, 1}; }

// Cofactors divided by the determinant. The limit of 1e-12 is absolute, so the outcome also
// depends on the overall scale of the matrix, although scaling leaves a homography's mapping
// unchanged.
std::optional<Mat> inverse(const Mat& m)
{
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    // The cofactors of the first row serve twice: for the determinant and as the first column of
    // the inverse.
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    if (!std::isfinite(det) || std::abs(det) < 1e-12)
        return std::nullopt;
    const double k = 1.0 / det;
    return Mat{A * k, -(b * i - c * h) * k, (b * f - c * e) * k,
               B * k, (a * i - c * g) * k,  -(a * f - c * d) * k,
               C * k, -(a * h - b * g) * k, (a * e - b * d) * k};
}

bool in_ghost(const Ghost& g, int x, int y)
{
    if (!g.rect.contains(x, y))
        return false;
    // The disc is the ellipse inscribed in the rectangle, tested at pixel centres: in a width of
    // 10, the first column lies at (0.5 - 5) / 5 = -0.9 of the radius.
    if (g.shape == GhostShape::Disc) {
        const double rx = 0.5 * g.rect.width, ry = 0.5 * g.rect.height;
        const double ux = (x + 0.5 - g.rect.x - rx) / rx, uy = (y + 0.5 - g.rect.y - ry) / ry;
        if (ux * ux + uy * uy > 1.0)
            return false;
    }
    return true;
}

// The scene with the ghosts standing in it.
struct Sampler {
    // References only: the scene and the ghost list must outlive the sampler.
    const Scene& scene;
    const std::vector<Ghost>& ghosts;
    // Union of the ghost rectangles, a quick test that spares most pixels the loop. It must cover
    // each ghost, since a part outside it would not be drawn.
    Rect ghost_bounds;

    RGB at(int x, int y) const
    {
        // Searched from the back, so where ghosts overlap the one later in the list is in front.
        if (ghost_bounds.contains(x, y))
            for (size_t k = ghosts.size(); k-- > 0;) {
                const Ghost& g = ghosts[k];
                if (in_ghost(g, x, y)) {
                    // A checkerboard of 4 x 4 pixel squares counted from the ghost's own corner,
                    // so the pattern moves along with the ghost: offsets 0 to 3 are one square, 4
                    // to 7 the next.
                    const bool second = g.textured && ((((x - g.rect.x) >> 2) ^ ((y - g.rect.y) >> 2)) & 1);
                    return second ? g.colour2 : g.colour;
                }
            }
        return scene.radiance(x, y);
    }

    // Bilinear between the four integer neighbours of (u, v).
    RGB bilinear(double u, double v) const
    {
        // Far-off points (a steep homography) are clamped so the conversion
        // to int stays defined; they read the scene's far edge either way.
        u = std::clamp(u, -1.0e7, 1.0e7);
        v = std::clamp(v, -1.0e7, 1.0e7);
        // Floor, not a plain cast, keeps the weights within 0 to 1 left of and above the origin: u
        // = -0.25 gives x0 = -1 and tx = 0.75.
        const double fu = std::floor(u), fv = std::floor(v);
        const int x0 = static_cast<int>(fu), y0 = static_cast<int>(fv);
        const float tx = static_cast<float>(u - fu), ty = static_cast<float>(v - fv);
        const RGB a = at(x0, y0), b = at(x0 + 1, y0), c = at(x0, y0 + 1), d = at(x0 + 1, y0 + 1);
        RGB r;
        for (size_t k = 0; k < 3; ++k) {
            const float top = a[k] + (b[k] - a[k]) * tx;
            const float bottom = c[k] + (d[k] - c[k]) * tx;
            r[k] = top + (bottom - top) * ty;
        }
        return r;
    }
};

// The camera's shoulder and toe (see Curve::Camera).
constexpr float kCameraClip = 2.5f;
// Light above the knee bends towards knee + span = 1.0 without reaching it.
constexpr float kShoulderKnee = 0.6f;
constexpr float kShoulderSpan = 0.4f;
// Below this the curve is a straight line; the two pieces meet at about 4.5 * 0.018 = 0.081.
constexpr float kToeEnd = 0.018f;
constexpr float kToeSlope = 4.5f;

float camera_curve(float x)
{
    // The clip comes first, so the curve ends just short of 1: light of 2.5 or more becomes about
    // 0.9965 after the shoulder and 0.9983 after the power. The shoulder starts with slope 1, so
    // there is no kink at the knee.
    x = std::clamp(x, 0.0f, kCameraClip);
    if (x > kShoulderKnee)
        x = kShoulderKnee + kShoulderSpan * (1.0f - std::exp(-(x - kShoulderKnee) / kShoulderSpan));
    return x < kToeEnd ? kToeSlope * x : 1.099f * std::pow(x, 0.45f) - 0.099f;
}

// The camera response of one photo.
struct Response {
    float exposure;
    Curve curve;
    // Factor from the curve's output to codes: the top code or one more, for 8 bits 255 or 256.
    float scale;
    float max_code;
    bool round;
    // In units of linear light when linear_noise is set, otherwise in codes.
    float sigma;
    bool linear_noise;
    bool noisy;
    // Borrowed from the caller. Each noisy code advances it, even though code() is const, so one
    // generator must not be shared between threads.
    GaussianNoise* noise;

    // Exposure, curve, scale, rounding and clamp, in that order. Linear noise enters before the
    // curve and is bent by it; code noise enters after scaling and before rounding.
    uint32_t code(float radiance) const
    {
        float lin = radiance * exposure;
        if (noisy && linear_noise)
            lin += sigma * static_cast<float>(noise->next());
        float v = 0.0f;
        if (curve == Curve::Camera) {
            v = camera_curve(lin) * scale;
        } else {
            // Written as a negation so that a NaN becomes 0 as well.
            if (!(lin > 0.0f))
                lin = 0.0f;
            else if (lin > 1.0f)
                lin = 1.0f;
            v = std::pow(lin, 1.0f / 2.2f) * scale;
        }
        if (noisy && !linear_noise)
            v += sigma * static_cast<float>(noise->next());
        v = round ? std::floor(v + 0.5f) : std::floor(v);
        // Noise can push a value past either end, and with a scale of 256 full light gives 256,
        // which must come down to 255 to fit its byte.
        v = std::clamp(v, 0.0f, max_code);
        return static_cast<uint32_t>(v);
    }
};

// The index counts samples, not bytes: 16-bit sample 5 starts at byte 10. The two bytes are in the
// machine's own order.
template <typename T>
void store(std::vector<uint8_t>& bytes, size_t i, uint32_t v)
{
    if constexpr (sizeof(T) == 1) {
        bytes[i] = static_cast<uint8_t>(v);
    } else {
        const uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(bytes.data() + 2 * i, &s, 2);
    }
}

// Fills the photo row by row, three samples a pixel. With photo_to_scene set, each pixel is mapped
// and interpolated, and dx and dy go unused because the matrix already holds them; without it,
// pixels are copied at a whole-pixel shift and keep their exact values.
template <typename T>
void render_kernel(const Sampler& sampler, const Response& response, const std::optional<Mat>& photo_to_scene,
                   int dx, int dy, Photo& photo)
{
    const int w = photo.width, h = photo.height;
    const Scene& scene = sampler.scene;
    size_t i = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, i += 3) {
            RGB rad;
            if (photo_to_scene) {
                const Mat& m = *photo_to_scene;
                const double px = x, py = y;
                // The homogeneous divisor: the mapped position is the first two rows' results
                // divided by it. The negated test also sends a NaN to the black branch.
                const double sw = m[6] * px + m[7] * py + m[8];
                if (!(std::abs(sw) > 1e-12)) {
                    rad = {0.0f, 0.0f, 0.0f}; // behind the camera: nothing seen
                } else {
                    rad = sampler.bilinear((m[0] * px + m[1] * py + m[2]) / sw, (m[3] * px + m[4] * py + m[5]) / sw);
                }
            } else {
                // The shift moves the picture, so the lookup goes the other way: with dx = 3,
                // photo column 3 shows scene column 0.
                const int sx = x - dx, sy = y - dy;
                // Pixels inside the scene and clear of ghosts are read straight from the buffer;
                // the sampler handles the rest, including positions beyond the scene's edge.
                if (sx >= 0 && sy >= 0 && sx < scene.width && sy < scene.height &&
                    !sampler.ghost_bounds.contains(sx, sy)) {
                    const float* p = scene.rgb.data() +
                                     (static_cast<size_t>(sy) * static_cast<size_t>(scene.width) + static_cast<size_t>(sx)) * 3;
                    rad = {p[0], p[1], p[2]};
                } else {
                    rad = sampler.at(sx, sy);
                }
            }
            // The order of these three calls fixes which noise value each channel gets; changing
            // it changes the bytes of a noisy photo.
            store<T>(photo.bytes, i, response.code(rad[0]));
            store<T>(photo.bytes, i + 1, response.code(rad[1]));
            store<T>(photo.bytes, i + 2, response.code(rad[2]));
        }
    }
}

// Photo pixels a ghost standing in `r` (scene pixels) may touch: its corners,
// one pixel out for the bilinear reach, through the mapping.
Rect photo_rect_of(const Rect& r, const Mat& m, int w, int h)
{
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    // Interpolation reads a pixel and its right and lower neighbours, so positions from one before
    // the rectangle up to its far edge can pick up the ghost.
    const double xs[2] = {r.x - 1.0, static_cast<double>(r.x) + r.width};
    const double ys[2] = {r.y - 1.0, static_cast<double>(r.y) + r.height};
    // Counts the corners with a positive divisor. With mixed signs the rectangle crosses the line
    // where the divisor is 0, and its mapped corners no longer enclose it.
    int positive = 0;
    for (double sx : xs)
        for (double sy : ys)
            positive += (m[6] * sx + m[7] * sy + m[8]) > 1e-12 ? 1 : 0;
    if (positive != 0 && positive != 4)
        return Rect{0, 0, w, h}; // the object straddles the horizon: it may be anywhere
    for (double sx : xs)
        for (double sy : ys) {
            const double sw = m[6] * sx + m[7] * sy + m[8];
            if (!(std::abs(sw) > 1e-12))
                return Rect{0, 0, w, h};
            const double px = (m[0] * sx + m[1] * sy + m[2]) / sw, py = (m[3] * sx + m[4] * sy + m[5]) / sw;
            x0 = std::min(x0, px);
            y0 = std::min(y0, py);
            x1 = std::max(x1, px);
            y1 = std::max(y1, py);
        }
    // Keeps the conversions to int defined: even the widest span, 2e8 + 1, fits.
    const double lim = 1.0e8;
    x0 = std::clamp(std::floor(x0), -lim, lim);
    y0 = std::clamp(std::floor(y0), -lim, lim);
    x1 = std::clamp(std::ceil(x1), -lim, lim);
    y1 = std::clamp(std::ceil(y1), -lim, lim);
    const Rect big{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0) + 1,
                   static_cast<int>(y1 - y0) + 1};
    return clip_rect(big, w, h);
}

// Throws before anything is rendered, so the code after it can rely on finite numbers and small
// offsets.
void check_options(const RenderOptions& o)
{
    if (o.bits != 8 && o.bits != 16)
        throw std::invalid_argument("render_photo: bits must be 8 or 16, not " + std::to_string(o.bits));
    if (!std::isfinite(o.exposure) || o.exposure < 0.0f)
        throw std::invalid_argument("render_photo: exposure must be finite and not negative");
    if (!std::isfinite(o.noise_sigma) || o.noise_sigma < 0.0f)
        throw std::invalid_argument("render_photo: noise sigma must be finite and not negative");
    if (!std::isfinite(o.rotation_deg))
        throw std::invalid_argument("render_photo: rotation must be finite");
    if (o.homography)
        for (double v : *o.homography)
            if (!std::isfinite(v))
                throw std::invalid_argument("render_photo: the homography must be finite");
    // Coordinates stay far from int overflow when shifted and compared.
    constexpr int kFar = 1 << 24;
    // Checked on both sides rather than with abs(), which is undefined for the lowest int.
    const auto far = [](int v) { return v < -kFar || v > kFar; };
    if (far(o.dx) || far(o.dy))
        throw std::invalid_argument("render_photo: shift beyond 2^24 pixels");
    for (const Ghost& g : o.ghosts)
        if (far(g.rect.x) || far(g.rect.y) || far(g.rect.width) || far(g.rect.height))
            throw std::invalid_argument("render_photo: ghost rectangle beyond 2^24 pixels");
}

} // namespace

float response_curve(Curve curve, float x)
{
    if (curve == Curve::Camera)
        return camera_curve(x);
    return std::pow(std::clamp(x, 0.0f, 1.0f), 1.0f / 2.2f);
}

// Undoes camera_curve() in reverse: first the power or toe, then the shoulder.
float response_inverse(Curve curve, float y)
{
    y = std::clamp(y, 0.0f, 1.0f);
    if (curve == Curve::Power22)
        return std::pow(y, 2.2f);
    // Codes from about 0.9983 up all stand for clipped light and give 2.5. Returning here also
    // keeps the argument of the logarithm below positive.
    if (y >= camera_curve(kCameraClip))
        return kCameraClip;
    float x = y < kToeSlope * kToeEnd ? y / kToeSlope : std::pow((y + 0.099f) / 1.099f, 1.0f / 0.45f);
    if (x > kShoulderKnee)
        x = kShoulderKnee - kShoulderSpan * std::log(1.0f - (x - kShoulderKnee) / kShoulderSpan);
    return x;
}

// Read from right to left: the scene's centre moves to the origin, the homography and then the
// rotation act there, and the centre moves back with the shift added. The centre lies on pixel
// indices, so a width of 101 gives 50. A positive angle turns the x axis towards the y axis.
Homography scene_to_photo(const RenderOptions& options, int width, int height)
{
    const double cx = 0.5 * (width - 1), cy = 0.5 * (height - 1);
    const double a = options.rotation_deg * 3.141592653589793 / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const Mat rot{c, -s, 0, s, c, 0, 0, 0, 1};
    Mat centred = rot;
    if (options.homography)
        centred = mul(rot, *options.homography);
    return mul(translation(cx + options.dx, cy + options.dy), mul(centred, translation(-cx, -cy)));
}

// The photo has the scene's size. Both directions of the mapping are used: the forward one finds
// where the ghosts land in the photo, the inverse one finds what each photo pixel sees.
Photo render_photo(const Scene& scene, const RenderOptions& options)
{
    check_options(options);
    if (scene.width < 1 || scene.height < 1 ||
        scene.rgb.size() != static_cast<size_t>(scene.width) * static_cast<size_t>(scene.height) * 3)
        throw std::invalid_argument("render_photo: the scene has no pixels or a buffer of the wrong size");

    Photo photo;
    photo.width = scene.width;
    photo.height = scene.height;
    photo.bits = options.bits;
    photo.spp = 3;
    photo.exposure = options.exposure;
    photo.bytes.assign(photo.sample_count() * (options.bits == 16 ? 2u : 1u), 0);

    // A shift alone does not count as a warp, which keeps such photos free of interpolation.
    const bool warped = options.rotation_deg != 0.0 || options.homography.has_value();
    const Mat s2p = scene_to_photo(options, scene.width, scene.height);
    std::optional<Mat> p2s;
    if (warped) {
        p2s = inverse(s2p);
        if (!p2s)
            throw std::invalid_argument("render_photo: the homography cannot be inverted");
    }

    // The ghosts' union in scene pixels, for the sampler; photo.ghost_rect gathers the same ghosts
    // in photo pixels.
    Rect bounds;
    for (const Ghost& g : options.ghosts) {
        bounds = bounding_rect(bounds, g.rect);
        photo.ghost_rect = bounding_rect(photo.ghost_rect, photo_rect_of(g.rect, s2p, photo.width, photo.height));
    }
    if (!warped) {
        // A pure shift moves the ghost exactly; no bilinear reach to allow for.
        photo.ghost_rect = Rect{};
        for (const Ghost& g : options.ghosts)
            photo.ghost_rect = bounding_rect(
                photo.ghost_rect,
                clip_rect(Rect{g.rect.x + options.dx, g.rect.y + options.dy, g.rect.width, g.rect.height},
                          photo.width, photo.height));
    }

    // Response keeps a pointer to this generator, so it has to live until the kernel returns.
    GaussianNoise noise(options.seed);
    const float top = static_cast<float>(photo.max_code());
    // Filled by position: the values must follow the order in which Response declares its fields.
    Response response{options.exposure,
                      options.curve,
                      options.code_scale == CodeScale::PowerOfTwo ? top + 1.0f : top,
                      top,
                      options.quantise == Quantise::Round,
                      options.noise_sigma,
                      options.noise_units == NoiseUnits::Linear,
                      options.noise_sigma > 0.0f,
                      &noise};
    const Sampler sampler{scene, options.ghosts, bounds};
    // The sample type must match the bit depth, from which the byte buffer was sized above.
    if (options.bits == 8)
        render_kernel<uint8_t>(sampler, response, p2s, options.dx, options.dy, photo);
    else
        render_kernel<uint16_t>(sampler, response, p2s, options.dx, options.dy, photo);
    return photo;
}

uint32_t bracket_seed(uint32_t seed, int photo)
{
    // The multiplication binds before the exclusive or. Adding 1 gives photo 0 a non-zero term
    // too, so its seed is mixed with more than the bare bracket seed.
    uint32_t h = seed ^ (static_cast<uint32_t>(photo) + 1u) * 0x9e3779b9u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    return h;
}

RenderOptions bracket_photo_options(const BracketOptions& options, float exposure, int photo)
{
    RenderOptions o;
    const size_t i = static_cast<size_t>(photo);
    o.exposure = exposure;
    o.bits = options.bits;
    o.curve = options.curve;
    o.quantise = options.quantise;
    o.code_scale = options.code_scale;
    o.noise_sigma = options.noise_sigma;
    o.noise_units = options.noise_units;
    o.seed = bracket_seed(options.seed, photo);
    // The lists may be shorter than the bracket; photos past their end keep the default options.
    if (i < options.shifts.size()) {
        o.dx = options.shifts[i][0];
        o.dy = options.shifts[i][1];
    }
    if (i < options.rotations_deg.size())
        o.rotation_deg = options.rotations_deg[i];
    if (i < options.homographies.size())
        o.homography = options.homographies[i];
    // A photo may have several placements. They keep the order of ghost_at, so a later one is
    // drawn in front.
    for (const GhostPlacement& p : options.ghost_at)
        if (p.photo == photo) {
            Ghost g = options.ghost;
            g.rect = p.rect;
            o.ghosts.push_back(g);
        }
    return o;
}

std::vector<Photo> render_bracket(const Scene& scene, const std::vector<float>& exposures,
                                  const BracketOptions& options)
{
    // One thread per photo: each photo has its own options and noise seed,
    // so the bytes do not depend on the threads (5 photos at 1000 x 700 take
    // ~0.15 s one after another, ~0.5 s with noise). A thread that cannot be
    // started leaves its photo to the calling thread.
    const size_t n = exposures.size();
    // Sized before the threads start: each one writes only its own slots, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<Photo> photos(n);
    std::vector<std::exception_ptr> errors(n);
    const auto work = [&](size_t i) {
        // An exception that leaves a thread's function ends the program, so it is kept here and
        // thrown again after the join.
        try {
            photos[i] = render_photo(scene, bracket_photo_options(options, exposures[i], static_cast<int>(i)));
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<size_t> left;
    // Starts at 1 because the calling thread renders photo 0 itself.
    for (size_t i = 1; i < n; ++i) {
        try {
            threads.emplace_back(work, i);
        } catch (const std::system_error&) {
            left.push_back(i);
        }
    }
    if (n > 0)
        work(0);
    for (size_t i : left)
        work(i);
    // All threads are joined before any error is thrown: destroying a joinable std::thread would
    // terminate the program. If several photos failed, the one with the lowest index is reported.
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
    return photos;
}

// Steps are centred on an exposure of 1: n = 3 with step 2 gives 0.25, 1 and 4. An even n has no
// photo at 1: n = 2 with step 2 gives 0.5 and 2.
std::vector<float> exposures_ev(int n, float step_ev)
{
    std::vector<float> e;
    for (int i = 0; i < n; ++i)
        e.push_back(static_cast<float>(std::exp2((i - 0.5 * (n - 1)) * static_cast<double>(step_ev))));
    return e;
}

// Photos lie end to end in list order, without padding or header, which is why they must all match
// the first one.
std::vector<uint8_t> pack_photos(const std::vector<Photo>& photos)
{
    std::vector<uint8_t> out;
    if (photos.empty())
        return out;
    const Photo& first = photos.front();
    for (const Photo& p : photos)
        if (p.width != first.width || p.height != first.height || p.bits != first.bits || p.spp != first.spp ||
            p.bytes.size() != first.bytes.size())
            throw std::invalid_argument("pack_photos: the photos differ in size, samples or bit depth");
    out.reserve(first.bytes.size() * photos.size());
    for (const Photo& p : photos)
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

// Repeats each pixel factor times both ways, cutting off what passes the asked size: width 5 at
// factor 2 reads columns 0, 0, 1, 1, 2 and needs a photo at least 3 wide. Samples are narrowed to
// one byte, so the photos should be 8-bit.
std::vector<uint8_t> pack_photos_enlarged8(const std::vector<Photo>& photos, int width, int height, int factor)
{
    if (factor < 1)
        throw std::invalid_argument("pack_photos_enlarged8: factor must be at least 1");
    std::vector<uint8_t> stack(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 * photos.size());
    size_t o = 0;
    for (const Photo& p : photos) {
        if (p.width * factor < width || p.height * factor < height)
            throw std::invalid_argument("pack_photos_enlarged8: photo too small for that size");
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    stack[o++] = static_cast<uint8_t>(p.sample(x / factor, y / factor, c));
    }
    return stack;
}

// This is the highest value since the process started and does not fall when memory is freed.
double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// Marks with 1 the pixels that a ghost may touch in any of the photos, as rectangles even for
// discs. The first photo's size is used for all.
std::vector<uint8_t> ghost_mask(const std::vector<Photo>& photos, int grow)
{
    if (photos.empty())
        return {};
    const int w = photos.front().width, h = photos.front().height;
    std::vector<uint8_t> mask(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    for (const Photo& p : photos) {
        if (p.ghost_rect.empty())
            continue;
        // Widened on each side before clipping: grow = 2 turns a width of 10 into 14, less
        // whatever falls outside the photo.
        const Rect r = clip_rect(Rect{p.ghost_rect.x - grow, p.ghost_rect.y - grow, p.ghost_rect.width + 2 * grow,
                                      p.ghost_rect.height + 2 * grow},
                                 w, h);
        for (int y = r.y; y < r.y + r.height; ++y)
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * static_cast<size_t>(w) +
                                                                  static_cast<size_t>(r.x)),
                        r.width, uint8_t{1});
    }
    return mask;
}

} // namespace tvkit

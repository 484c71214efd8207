// The flat entry of the Daza Zuzuzeve renderer (zuzuzeve.h): plain buffers
// in, library objects inside, return codes out.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "ImagingLibs/Zuzuzeve/cTmRenderer.h"
#include "ImagingLibs/Zuzuzeve/row_bands.h"

namespace tv {

namespace {

using DeReraze::cBitmapLDR;
using DeReraze::cMatrix33;

// The settings words of method code 4 that the entry reads or writes.
constexpr int kStrength = 0;
constexpr int kLighting = 1;
constexpr int kBoost = 2;
constexpr int kWhiteClip = 3;
constexpr int kBlackClip = 4;
constexpr int kMicrocontrast = 5;
constexpr int kIsPano360 = 15;
constexpr int kBlackLevel = 17;
constexpr int kWhiteLevel = 18;

// Writes the one stderr line used for a failed call. Every argument goes to a %s except line, so
// callers pass an empty string, not null, for a field they have no value for.
void print_error(const char* message, const char* type, const char* description,
                 const char* function, const char* file, int line, const char* timestamp)
{
    std::fprintf(stderr,
                 "Unexpected error with cpp_tm_zuzuzeve: Message=%s  Type=%s  Description=%s  "
                 "Function=%s  File=%s  Line=%d  Timestamp=%s\n",
                 message, type, description, function, file, line, timestamp);
}

// The renderer settings of a settings block: each computed in double
// precision, then passed as float.
struct RenderSettings {
    // These are on the renderer's own scales, not the scales of the settings words; settings_of
    // does the conversion.
    float contrast, boost, microcontrast, lighting, whiteClip, blackClip;
    bool pano;
    float blackLevel = 0.0f, whiteLevel = 0.0f; // 0, 0: measured by the renderer
};

// Reads only the words named by the constants above and leaves params unchanged; run writes the
// measured levels back later.
RenderSettings settings_of(const float* params, int passMode)
{
    const double strength = params[kStrength];
    const double lighting = params[kLighting];
    const double micro = params[kMicrocontrast];
    RenderSettings s{};
    // The two signs use different slopes and offsets: strength 50 gives 50 * 0.26 + 47 = 60, and
    // strength -50 gives -50 * 0.4 + 40 = 20.
    s.contrast = static_cast<float>(strength >= 0.0 ? strength * 0.26 + 47.0 : strength * 0.4 + 40.0);
    s.boost = static_cast<float>(double{params[kBoost]} * 0.04);
    // The scale is inverted, so a higher setting gives a smaller value: 5 gives 100 - 35 = 65, and
    // -5 gives 100 + 45 = 145.
    s.microcontrast = static_cast<float>(micro >= 0.0 ? 100.0 - micro * 7.0 : 100.0 - micro * 9.0);
    // Inverted as well, and steeper below zero: 5 gives 60 - 30 = 30, and -5 gives 60 + 50 = 110.
    s.lighting = static_cast<float>(lighting > 0.0 ? 60.0 - lighting * 6.0 : 60.0 - lighting * 10.0);
    s.whiteClip = static_cast<float>(double{params[kWhiteClip]} * 0.05);
    s.blackClip = params[kBlackClip];
    s.pano = params[kIsPano360] == 1.0f;
    // Levels of an earlier run count only in pass mode 1 and only as a plausible pair. With black
    // 0.1 and white 0.9 both are taken; with white 0, or white below black, both stay 0 and the
    // renderer measures them.
    if (passMode == 1 && params[kWhiteLevel] > 0.0f && params[kWhiteLevel] >= params[kBlackLevel]) {
        s.blackLevel = params[kBlackLevel];
        s.whiteLevel = params[kWhiteLevel];
    }
    return s;
}

// The input as the renderer reads it: rows of linear RGB converted to XYZ
// (D50) with toXYZ as cImageUtils::ColorTransform would (cMatrix33::Apply on
// each pixel), made when the renderer asks for them.
struct InputRows {
    // Borrowed from the caller and read while the renderer runs, so it must stay valid until
    // Render returns. A session points it at the new buffer before it reuses the renderer.
    const unsigned char* input = nullptr;
    ImageDesc desc{};
    // Indexed directly by the raw sample value, so it needs 256 or 65536 entries; it stays empty
    // for 32-bit input.
    std::vector<float> linear; // 8- and 16-bit inputs
    float exponent[256] = {};  // RgbePlanarRows
    cMatrix33 toXYZ;

    // Converts row y into 3 * iMax floats at out. It changes no member, so the result depends only
    // on y and on what prepare set up.
    void row(int y, float* out) const
    {
        const int width = desc.iMax;
        // Position of red within a pixel: 0 for R first, 2 for B first. Blue takes the other end
        // and green is at 1 in both orders. The 32-bit branch has separate planes and does not use
        // this.
        const int red = desc.bgrOrder != 0 ? 2 : 0;
        const int blue = 2 - red;
        if (desc.bpsIn == 32) {
            // A row holds four planes of width bytes each: red, green, blue, exponent. With width
            // 100, pixel 7 is read from bytes 7, 107, 207 and 307. The 64-bit factor keeps the
            // offset of a large image from overflowing int.
            const unsigned char* in = input + int64_t{4} * width * y;
            for (int x = 0; x < width; ++x, out += 3) {
                const unsigned char e = in[3 * width + x];
                float r = 0.0f, g = 0.0f, b = 0.0f;
                if (e != 0) {
                    r = static_cast<float>(in[x]) * exponent[e];
                    g = static_cast<float>(in[width + x]) * exponent[e];
                    b = static_cast<float>(in[2 * width + x]) * exponent[e];
                }
                toXYZ.Apply(r, g, b, out[0], out[1], out[2]);
            }
        } else if (desc.bpsIn == 8) {
            const unsigned char* in = input + int64_t{desc.rowIn} * y;
            for (int x = 0; x < width; ++x, out += 3) {
                const unsigned char* p = in + 3 * x;
                toXYZ.Apply(linear[p[red]], linear[p[1]], linear[p[blue]], out[0], out[1], out[2]);
            }
        } else {
            // rowIn counts samples, so the byte offset is twice that for 16-bit input.
            const unsigned char* in = input + int64_t{2} * desc.rowIn * y;
            for (int x = 0; x < width; ++x, out += 3) {
                uint16_t p[3];
                // Copied rather than read through a uint16_t pointer, because the caller's buffer
                // may not be aligned for 16-bit access.
                std::memcpy(p, in + 6 * x, 6);
                toXYZ.Apply(linear[p[red]], linear[p[1]], linear[p[blue]], out[0], out[1], out[2]);
            }
        }
    }
};

// The bitmap's B, G, R rows into the caller's rows (R first unless bgrOrder).
template <class Sample>
void copy_rows(const cBitmapLDR* bitmap, const ImageDesc& desc, int threads, unsigned char* output)
{
    const int width = desc.iMax;
    const auto* data = static_cast<const unsigned char*>(const_cast<cBitmapLDR*>(bitmap)->GetData());
    const int bands = row_band_count(threads, desc.jMax, width);
    // Each band writes only its own rows y0 to y1 - 1, so the threads share nothing but read-only
    // data.
    for_each_row_band(bands, desc.jMax, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const auto* src = reinterpret_cast<const Sample*>(data + static_cast<int64_t>(y) * bitmap->fStride);
            // rowOut is in samples, hence the factor sizeof(Sample). Only 3 * width samples are
            // written, so padding at the end of a caller's row keeps its content.
            unsigned char* dst = output + int64_t{desc.rowOut} * static_cast<int64_t>(sizeof(Sample)) * y;
            if (desc.bgrOrder != 0) {
                std::memcpy(dst, src, sizeof(Sample) * 3 * static_cast<size_t>(width));
                continue;
            }
            for (int x = 0; x < width; ++x) {
                const Sample rgb[3] = {src[3 * x + 2], src[3 * x + 1], src[3 * x]};
                std::memcpy(dst + sizeof rgb * x, rgb, sizeof rgb); // caller rows need not be aligned
            }
        }
    });
}

// The objects of one render: the input rows, the renderer and its output
// bitmap. The renderer reads the input rows through a pointer: they live on
// the heap so the objects can move.
struct RenderObjects {
    // The renderer's row callback and output setting hold plain pointers to the input rows and the
    // bitmap, so the three must be kept and replaced together.
    std::unique_ptr<InputRows> input;
    std::unique_ptr<DeReraze::cTmRenderer> renderer;
    std::unique_ptr<cBitmapLDR> bitmap;
};

// The argument checks; returns the thread count.
int checked_threads(int32_t colourSpace, const ImageDesc& desc, const optimParam& opt)
{
    using namespace DeReraze;
    // Must come before prepare, which casts the same number to the enum and builds a colour space
    // from it.
    if (!cColorSpace::IsValidID(static_cast<eColorSpaceID>(colourSpace)))
        DERERAZE_THROW(cArgumentException, "Argument colourSpace must be 0, 1 or 2.");
    if (desc.spp != 3)
        DERERAZE_THROW(cArgumentException, "Argument desc.spp must be 3.");
    if (desc.iMax <= 0 || desc.jMax <= 0)
        DERERAZE_THROW(cArgumentException, "Arguments desc.iMax and desc.jMax must be greater than zero.");
    // 32-bit input has a fixed row length of 4 * iMax bytes, so rowIn is ignored for it.
    if (desc.bpsIn != 32 && int64_t{desc.rowIn} < int64_t{3} * desc.iMax)
        DERERAZE_THROW(cArgumentException, "Argument desc.rowIn must be at least 3 x desc.iMax.");
    // Pass mode 9 writes no pixels, so its output row length does not matter.
    if (opt.passMode != 9 && int64_t{desc.rowOut} < int64_t{3} * desc.iMax)
        DERERAZE_THROW(cArgumentException, "Argument desc.rowOut must be at least 3 x desc.iMax.");
    return clamp_engine_threads(opt.nbProc);
}

// Sets up the input rows, the renderer and its output.
RenderObjects prepare(int32_t colourSpace, const unsigned char* input, const ImageDesc& desc, int threads)
{
    using namespace DeReraze;
    const auto id = static_cast<eColorSpaceID>(colourSpace);
    // Needed only for its matrix; rows.toXYZ holds its own copy, so the space can be freed when
    // this function returns.
    std::unique_ptr<cColorSpace> space(cColorSpace::FromID(id));

    RenderObjects o;
    o.input = std::make_unique<InputRows>();
    InputRows& rows = *o.input;
    rows.input = input;
    rows.desc = desc;
    rows.toXYZ = space->GetRGBToXYZD50();
    if (desc.bpsIn != 32) {
        const int n = desc.bpsIn == 8 ? 256 : 65536;
        const double gamma = id == eColorSpaceID_ProPhotoRGB ? 1.8 : 2.2;
        rows.linear.resize(static_cast<size_t>(n));
        // Codes are divided by n, not n - 1: 8-bit code 128 becomes 0.5 ^ 2.2, about 0.218, and
        // code 255 stays just below 1.
        for (int i = 0; i < n; ++i)
            rows.linear[static_cast<size_t>(i)] =
                static_cast<float>(std::fmin(1.0, std::pow(i * (1.0 / n), gamma)));
    } else {
        // With the -8, a stored exponent E scales the mantissa by 2^(E - 136): mantissa 128 with E
        // = 129 gives 128 / 128 = 1.0.
        fill_rgbe_exponent_table(rows.exponent, -8);
    }

    o.renderer = std::make_unique<cTmRenderer>();
    // For another output depth no bitmap is made and SetOutput is not called; the renderer then
    // reports the missing output as an error.
    if (desc.bpsOut == 8)
        o.bitmap = std::make_unique<cBitmapBGR8>(desc.iMax, desc.jMax, id);
    else if (desc.bpsOut == 16)
        o.bitmap = std::make_unique<cBitmapBGR16>(desc.iMax, desc.jMax, id);
    // The callback captures the heap address, not o, because o is moved out to the caller and a
    // reference to it would dangle.
    const InputRows* from = o.input.get();
    o.renderer->SetInputRows(desc.iMax, desc.jMax, [from](int y, float* xyz) { from->row(y, xyz); });
    o.renderer->SetThreadCount(threads);
    if (o.bitmap)
        o.renderer->SetOutput(o.bitmap.get());
    return o;
}

// Runs the renderer's dirty stages with the settings (set anew, or updated
// in a kept renderer), then hands the levels and pixels back.
void run(RenderObjects& o, bool kept, float* params, unsigned char* output, const ImageDesc& desc,
         const optimParam& opt, int threads)
{
    const RenderSettings s = settings_of(params, opt.passMode);
    // The list is positional and must follow the field order of sParameters. UpdateParameters
    // takes the struct whole; SetParameters gets the same values one by one.
    const DeReraze::cTmRenderer::sParameters p{true, true, s.pano, s.contrast, s.boost, 20.0f, 0.0f, s.microcontrast,
                                     s.lighting, 0.0f, s.whiteClip, s.blackClip, opt.passMode, s.blackLevel,
                                     s.whiteLevel};
    // Set on every run, also for a kept renderer, because the photo size is not among the things
    // State::fits compares.
    o.renderer->SetPhotoSize(opt.photo.width, opt.photo.height);
    if (kept)
        o.renderer->UpdateParameters(p);
    else
        o.renderer->SetParameters(p.contrastCurveOn, p.exposureOn, p.pano, p.contrast, p.boost, p.curveBase,
                                  p.exposureOffset, p.microcontrast, p.lighting, p.detail, p.whiteClip, p.blackClip,
                                  p.passMode, p.blackLevel, p.whiteLevel);
    o.renderer->Render();

    // Comes after Render, so a render that throws leaves both words as they were. In pass mode 1
    // the words are input and stay untouched.
    if (opt.passMode != 1)
        o.renderer->GetLevels(&params[kBlackLevel], &params[kWhiteLevel]);
    if (opt.passMode == 9)
        return;
    if (desc.bpsOut == 8)
        copy_rows<uint8_t>(o.bitmap.get(), desc, threads, output);
    else
        copy_rows<uint16_t>(o.bitmap.get(), desc, threads, output);
}

// The translation of the library's exceptions into return codes, around
// everything after the depth check.
template <class F>
int32_t guarded(const float* params, const unsigned char* input, const unsigned char* output, int32_t bpsIn,
                const F& body)
{
    try {
        // The null check runs before the depth check, so a null buffer with a bad depth gives -1,
        // not -2. It sits inside the try so that its own exception becomes a return code too.
        if (params == nullptr || input == nullptr || output == nullptr)
            DERERAZE_THROW(cArgumentNullException,
                           "Arguments params, input and output cannot be null.");
        if (bpsIn != 8 && bpsIn != 16 && bpsIn != 32)
            return -2;
        body();
        return 1;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is a std::exception, so it has to be caught before that handler to give
        // -4 instead of -1.
        return -4;
    } catch (const DeReraze::cOutOfMemoryException&) {
        return -4;
    } catch (const DeReraze::cException& e) {
        print_error(e.GetMessage(), e.GetType(), e.GetDescription(), e.GetFunction(), e.GetFile(),
                    e.GetLine(), e.GetTimestamp());
        return -1;
    } catch (const std::exception& e) {
        // A standard exception carries no origin, so function, file and line name this handler,
        // not the place of the throw.
        print_error(e.what(), "std::exception", "", __func__, __FILE__, __LINE__, "");
        return -1;
    } catch (...) {
        print_error("unknown exception", "", "", __func__, __FILE__, __LINE__, "");
        return -1;
    }
}

} // namespace

int32_t cpp_tm_zuzuzeve(int32_t colourSpace, float* params, const unsigned char* input,
                        unsigned char* output, ImageDesc desc, optimParam opt)
{
    return guarded(params, input, output, desc.bpsIn, [&] {
        const int threads = checked_threads(colourSpace, desc, opt);
        RenderObjects o = prepare(colourSpace, input, desc, threads);
        run(o, false, params, output, desc, opt, threads);
    });
}

// ---- the preview session ------------------------------------------------------------

struct ZuzuzeveSession::State {
    RenderObjects objects;
    // True only between a successful render and the start of the next one.
    bool valid = false;
    // What the objects were made for.
    int32_t colourSpace = 0;
    ImageDesc desc{};
    int threads = 0;

    // rowOut is left out on purpose: copy_rows takes it from the current call's desc. rowIn and
    // bgrOrder count because the kept InputRows holds its own copy of desc.
    bool fits(int32_t space, const ImageDesc& d, int t) const
    {
        return valid && space == colourSpace && d.iMax == desc.iMax && d.jMax == desc.jMax &&
               d.bpsIn == desc.bpsIn && d.bpsOut == desc.bpsOut && d.rowIn == desc.rowIn &&
               d.bgrOrder == desc.bgrOrder && t == threads;
    }
};

ZuzuzeveSession::ZuzuzeveSession() : state_(std::make_unique<State>()) {}

ZuzuzeveSession::~ZuzuzeveSession() = default;

int32_t ZuzuzeveSession::render(int32_t colourSpace, float* params, const unsigned char* input,
                                unsigned char* output, ImageDesc desc, optimParam opt, bool sameInput)
{
    State& st = *state_;
    const int32_t rc = guarded(params, input, output, desc.bpsIn, [&] {
        const int threads = checked_threads(colourSpace, desc, opt);
        const bool kept = sameInput && st.fits(colourSpace, desc, threads);
        // Cleared before any work, so an exception halfway leaves the objects marked unusable, and
        // set again only after run has finished.
        st.valid = false;
        if (kept)
            st.objects.input->input = input; // the same bytes, perhaps elsewhere
        if (!kept) {
            // Frees the old renderer and bitmap first, so that two full sets are never held at the
            // same time.
            st.objects = RenderObjects{};
            st.objects = prepare(colourSpace, input, desc, threads);
            st.colourSpace = colourSpace;
            st.desc = desc;
            st.threads = threads;
        }
        run(st.objects, kept, params, output, desc, opt, threads);
        st.valid = true;
    });
    // Covers the failures that return before the body runs, such as a null buffer or a bad depth,
    // where valid would otherwise keep its old value.
    if (rc != 1)
        st.valid = false;
    return rc;
}

} // namespace tv

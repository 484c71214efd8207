/*
 * Measures colour error by taking the same samples to Lab twice, once through a given profile and
 * once as sRGB, and comparing the two results pixel by pixel. Two further functions convert pixels
 * to sRGB and load a TIFF into a packed buffer. Profiles and transforms are held by owning
 * pointers, so early returns release them; the TIFF handle is closed by hand before its result is
 * judged.
 */
#include "kit/colour_difference.h"

#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace tvkit {

namespace {

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformCloser {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformCloser>;

// Every pixel of the image as Lab, through `from`.
bool to_lab(const ImageView& rgb, cmsHPROFILE from, std::vector<cmsCIELab>& lab)
{
    // The Lab profile is needed only to build the transform. A null transform, as for a profile
    // that is not RGB, ends in false with lab left alone.
    const Profile labProfile(cmsCreateLab4Profile(nullptr));
    const cmsUInt32Number format = rgb.type == SampleType::U16 ? TYPE_RGB_16 : TYPE_RGB_8;
    const Transform t(cmsCreateTransform(from, format, labProfile.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_NOCACHE));
    if (!t)
        return false;
    const size_t n = size_t(rgb.width) * size_t(rgb.height);
    lab.resize(n);
    cmsDoTransform(t.get(), rgb.data, lab.data(), cmsUInt32Number(n));
    return true;
}

} // namespace

ColourDifference difference_through_profile(const ImageView& rgb, const std::vector<uint8_t>& profile)
{
    ColourDifference d;
    if (rgb.channels != 3 || rgb.type == SampleType::F32 || profile.empty())
        return d;
    const Profile embedded(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
    const Profile srgb(cmsCreate_sRGBProfile());
    std::vector<cmsCIELab> shown, meant;
    // The order matters: embedded is tested before its handle is used, and a failure on either
    // side returns d with read still false.
    if (!embedded || !to_lab(rgb, embedded.get(), shown) || !to_lab(rgb, srgb.get(), meant))
        return d;
    double sum = 0.0, saturatedSum = 0.0;
    for (size_t i = 0; i < shown.size(); ++i) {
        const double e = cmsCIE2000DeltaE(&shown[i], &meant[i], 1.0, 1.0, 1.0);
        sum += e;
        d.max = std::max(d.max, e);
        // Chroma comes from the sRGB reading, so the profile under test cannot change which pixels
        // count. The bound is strict: a = 30, b = 40 gives exactly 50 and is left out.
        if (std::hypot(meant[i].a, meant[i].b) > kSaturatedChroma) {
            saturatedSum += e;
            d.saturatedMax = std::max(d.saturatedMax, e);
            ++d.saturatedPixels;
        }
    }
    d.read = true;
    d.pixels = int64_t(shown.size());
    d.mean = d.pixels > 0 ? sum / double(d.pixels) : 0.0;
    d.saturatedMean = d.saturatedPixels > 0 ? saturatedSum / double(d.saturatedPixels) : 0.0;
    return d;
}

std::vector<uint8_t> converted_to_srgb(const uint8_t* rgb, size_t n, const std::vector<uint8_t>& profile)
{
    const Profile from(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
    const Profile srgb(cmsCreate_sRGBProfile());
    const Transform t(from ? cmsCreateTransform(from.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8,
                                                INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE)
                           : nullptr);
    if (!t)
        return {};
    std::vector<uint8_t> out(n * 3);
    cmsDoTransform(t.get(), rgb, out.data(), cmsUInt32Number(n));
    return out;
}

bool read_rgb_tiff(const std::filesystem::path& path, std::vector<uint8_t>& out, int& width, int& height, int& bits)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return false;
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bps = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    // The scanline size must match the packed row, because each read below writes one scanline
    // into a slot of that size: 100 pixels take 300 bytes at 8 bits and 600 at 16.
    bool ok = w > 0 && h > 0 && spp == 3 && (bps == 8 || bps == 16) && planar == PLANARCONFIG_CONTIG &&
              size_t(TIFFScanlineSize(t)) == size_t(w) * 3 * (bps / 8);
    std::vector<uint8_t> pixels;
    if (ok) {
        const size_t row = size_t(w) * 3 * (bps / 8);
        pixels.resize(row * h);
        for (uint32_t y = 0; ok && y < h; ++y)
            ok = TIFFReadScanline(t, pixels.data() + row * y, y, 0) == 1;
    }
    TIFFClose(t);
    if (!ok)
        return false;
    // The outputs are set only here, so a failed read leaves the caller's values as they were.
    out = std::move(pixels);
    width = int(w);
    height = int(h);
    bits = bps;
    return true;
}

} // namespace tvkit

/*
 * Makes ICC profiles in memory and puts them into TIFF and JPEG files. The makers build a Little
 * CMS profile handle and pass it to saved(), which turns it into bytes and closes it, so a handle
 * must not be used after that call. The table profiles share table_profile(), which fills a colour
 * table from a sampler callback. Failures come back as an empty result or false, without
 * exceptions for what the libraries refuse.
 */
#include "kit/icc_kinds.h"

#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tvkit {

namespace {

using Bytes = std::vector<uint8_t>;

// The profile as Little CMS saves it; closes it.
Bytes saved(cmsHPROFILE h)
{
    Bytes b;
    cmsUInt32Number n = 0;
    // The first call, without a buffer, only asks for the size; the second fills the buffer. A
    // null handle gives empty bytes, so callers may pass on a failed creation unchecked.
    if (h && cmsSaveProfileToMem(h, nullptr, &n)) {
        b.resize(n);
        if (!cmsSaveProfileToMem(h, b.data(), &n))
            b.clear();
    }
    if (h)
        cmsCloseProfile(h);
    return b;
}

cmsUInt16Number clamp16(int v) { return cmsUInt16Number(std::clamp(v, 0, 0xFFFF)); }

// Device samples to version 2 Lab (L 0..0xFF00, a and b around 0x8000): L
// the mean of the samples, a and b their opponent differences; for RGB the
// first three, for CMYK their complement less black.
int rgb_to_lab(const cmsUInt16Number in[], cmsUInt16Number out[], void*)
{
    const int mean = (int(in[0]) + in[1] + in[2]) / 3;
    // The product needs 64 bits: 0xFFFF * 0xFF00 is 4278124800, more than an int holds. A mean of
    // 0xFFFF gives exactly 0xFF00, the version 2 code of L = 100.
    out[0] = clamp16(int(int64_t{mean} * 0xFF00 / 0xFFFF));
    // A quarter of the difference is at most 16383 either way, so a and b stay within 16385 to
    // 49151.
    out[1] = clamp16(0x8000 + (int(in[0]) - in[1]) / 4);
    out[2] = clamp16(0x8000 + (int(in[1]) - in[2]) / 4);
    return 1;
}

int cmyk_to_lab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    cmsUInt16Number rgb[3];
    // The sum of an ink and black can pass 0xFFFF; the negative result is then clamped to 0, which
    // is black.
    for (int c = 0; c < 3; ++c)
        rgb[c] = clamp16(0xFFFF - in[c] - in[3]);
    return rgb_to_lab(rgb, out, cargo);
}

// A version 2 table profile of `channels` inputs (RGB or CMYK) to Lab.
Bytes table_profile(cmsProfileClassSignature cls, cmsColorSpaceSignature space, int channels, int grid,
                    cmsSAMPLER16 sampler)
{
    // The table type stores its grid size in one byte, and interpolation needs at least two points
    // along an axis.
    if (grid < 2 || grid > 255)
        return {};
    cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
    if (!h)
        return {};
    cmsSetProfileVersion(h, 2.1);
    cmsSetDeviceClass(h, cls);
    cmsSetColorSpace(h, space);
    cmsSetPCS(h, cmsSigLabData);
    cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, cmsUInt32Number(channels), 3);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, cmsUInt32Number(grid), cmsUInt32Number(channels), 3, nullptr);
    const bool made = lut && table && cmsStageSampleCLut16bit(table, sampler, nullptr, 0) &&
                      cmsPipelineInsertStage(lut, cmsAT_END, table);
    // Once inserted, the stage belongs to the pipeline and is freed with it; freeing it here as
    // well would free it twice.
    if (!made && table)
        cmsStageFree(table);
    const bool written = made && cmsWriteTag(h, cmsSigAToB0Tag, lut);
    // cmsWriteTag keeps a copy of its own, so the pipeline is freed whether or not the tag was
    // written.
    if (lut)
        cmsPipelineFree(lut);
    if (!written) {
        cmsCloseProfile(h);
        return {};
    }
    return saved(h);
}

} // namespace

Bytes grey_gamma_profile(double gamma)
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    const Bytes b = saved(curve ? cmsCreateGrayProfile(cmsD50_xyY(), curve) : nullptr);
    if (curve)
        cmsFreeToneCurve(curve);
    return b;
}

Bytes rgb_table_profile(int grid) { return table_profile(cmsSigInputClass, cmsSigRgbData, 3, grid, rgb_to_lab); }

Bytes cmyk_table_profile(int grid) { return table_profile(cmsSigOutputClass, cmsSigCmykData, 4, grid, cmyk_to_lab); }

Bytes rgb_device_link()
{
    cmsToneCurve* identity = cmsBuildGamma(nullptr, 1.0);
    // All three entries point to one curve, which is therefore freed once, after the profile has
    // been saved.
    cmsToneCurve* curves[3] = {identity, identity, identity};
    const Bytes b = saved(identity ? cmsCreateLinearizationDeviceLink(cmsSigRgbData, curves) : nullptr);
    if (identity)
        cmsFreeToneCurve(identity);
    return b;
}

Bytes lab_profile() { return saved(cmsCreateLab4Profile(nullptr)); }

Bytes srgb_v4_profile() { return saved(cmsCreate_sRGBProfile()); }

Bytes v4_rgb_profile_described(const std::vector<std::array<const char*, 3>>& records)
{
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = curve ? cmsCreateRGBProfile(&white, &primaries, curves) : nullptr;
    if (curve)
        cmsFreeToneCurve(curve);
    cmsMLU* mlu = h ? cmsMLUalloc(nullptr, cmsUInt32Number(records.size())) : nullptr;
    if (mlu) {
        for (const auto& r : records)
            cmsMLUsetASCII(mlu, r[0], r[1], r[2]);
        cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
        cmsMLUfree(mlu);
    }
    // Set after creation, because cmsCreateRGBProfile gives the profile a version of its own.
    if (h)
        cmsSetProfileVersion(h, 4.3);
    return saved(h);
}

std::string profile_description(const Bytes& icc)
{
    cmsHPROFILE h = icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (!h)
        return {};
    // Zeroed, so the result is empty when no description is found; one longer than 255 characters
    // is cut.
    char text[256] = {};
    cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text);
    cmsCloseProfile(h);
    return text;
}

bool embed_tiff_profile(const std::string& path, const Bytes& icc)
{
    TIFF* t = TIFFOpen(path.c_str(), "r+");
    if (!t)
        return false;
    const bool set = TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data()) == 1;
    // TIFFRewriteDirectory writes the changed directory at the end of the file and links to it
    // there. The file is closed on failure too.
    const bool written = set && TIFFRewriteDirectory(t) == 1;
    TIFFClose(t);
    return written;
}

Bytes jpeg_with_icc_chunks(const Bytes& jpeg, const Bytes& icc, int countByte)
{
    constexpr size_t kChunkData = 65519; // 65535 less the length field and the 14-byte chunk head
    // Rounded up: 65519 bytes take one chunk, 65520 take two. The chunk number is a single byte,
    // hence the limit of 255 chunks, or 16707345 bytes of profile.
    const size_t count = (icc.size() + kChunkData - 1) / kChunkData;
    if (jpeg.size() < 2 || count == 0 || count > 255)
        return {};
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (size_t i = 0; i < count; ++i) {
        // The length field counts itself (2 bytes) and the chunk head (14), but not the marker: a
        // full chunk gives 65519 + 16 = 65535, the largest value two bytes hold.
        const size_t at = i * kChunkData, n = std::min(kChunkData, icc.size() - at), length = n + 16;
        const uint8_t head[] = {0xFF, 0xE2, uint8_t(length >> 8), uint8_t(length)};
        out.insert(out.end(), std::begin(head), std::end(head));
        const char name[] = "ICC_PROFILE";
        // sizeof takes in the terminating zero, which is part of the 12-byte identifier.
        out.insert(out.end(), name, name + sizeof name);
        out.push_back(uint8_t(i + 1));
        out.push_back(uint8_t(countByte > 0 ? countByte : int(count)));
        out.insert(out.end(), icc.begin() + std::ptrdiff_t(at), icc.begin() + std::ptrdiff_t(at + n));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

} // namespace tvkit

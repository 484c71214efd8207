#include "ImagingLibs/Zuzuzeve/icc_builder.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace tv {

namespace {

using Bytes = std::vector<uint8_t>;
using Mat3 = std::array<double, 9>; // row-major
using Vec3 = std::array<double, 3>;

constexpr uint32_t sig(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

void put_u16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put_u32(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void set_u32(Bytes& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// s15Fixed16Number, rounded to nearest. Colorant and white values lie well
// inside its range (|v| < 32768), so the conversion cannot overflow.
uint32_t s15f16(double v)
{
    const long long fixed = std::llround(v * 65536.0);
    return uint32_t(int32_t(fixed));
}

Bytes xyz_type(const Vec3& xyz)
{
    Bytes b;
    put_u32(b, sig("XYZ "));
    put_u32(b, 0);
    for (double c : xyz)
        put_u32(b, s15f16(c));
    return b;
}

// Version 2 textType: plain ASCII with its terminating zero.
Bytes text_type(const std::string& text)
{
    Bytes b;
    put_u32(b, sig("text"));
    put_u32(b, 0);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

// Version 2 textDescriptionType: the ASCII form only; no Unicode text and an
// empty ScriptCode form (its 67-byte field is still present, all zero).
Bytes desc_type(const std::string& text)
{
    Bytes b;
    put_u32(b, sig("desc"));
    put_u32(b, 0);
    put_u32(b, uint32_t(text.size() + 1));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    put_u32(b, 0); // Unicode language code
    put_u32(b, 0); // Unicode character count
    put_u16(b, 0); // ScriptCode code
    b.push_back(0); // ScriptCode count
    b.insert(b.end(), 67, uint8_t(0));
    return b;
}

Bytes gamma_curve(uint16_t u8f8)
{
    Bytes b;
    put_u32(b, sig("curv"));
    put_u32(b, 0);
    put_u32(b, 1);
    put_u16(b, u8f8);
    return b;
}

// The IEC 61966-2.1 decoding function sampled at i / 1023, in 16 bits.
Bytes srgb_curve()
{
    constexpr int kEntries = 1024;
    Bytes b;
    put_u32(b, sig("curv"));
    put_u32(b, 0);
    put_u32(b, kEntries);
    for (int i = 0; i < kEntries; ++i) {
        const double x = double(i) / double(kEntries - 1);
        const double lin = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        put_u16(b, uint32_t(std::lround(lin * 65535.0)));
    }
    return b;
}

Bytes signature_type(uint32_t value)
{
    Bytes b;
    put_u32(b, sig("sig "));
    put_u32(b, 0);
    put_u32(b, value);
    return b;
}

// Viewing conditions of the sRGB reference environment: a D50 illuminant of
// 64 lux (luminance 64 / pi cd/m2) with a surround of a fifth of it.
Bytes view_type(const Vec3& d50)
{
    Bytes b;
    put_u32(b, sig("view"));
    put_u32(b, 0);
    const double luminance = 64.0 / 3.14159265358979323846;
    for (double c : d50)
        put_u32(b, s15f16(c * luminance));
    for (double c : d50)
        put_u32(b, s15f16(c * luminance * 0.2));
    put_u32(b, 1); // standard illuminant D50
    return b;
}

// Measurement conditions: CIE 1931 observer, no backing, unknown geometry,
// 1 % flare, illuminant D65 (the sRGB reference display).
Bytes meas_type()
{
    Bytes b;
    put_u32(b, sig("meas"));
    put_u32(b, 0);
    put_u32(b, 1);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, uint32_t(std::lround(0.01 * 65536.0)));
    put_u32(b, 2);
    return b;
}

struct Tag {
    uint32_t signature;
    Bytes data;
};

// Header, tag table and data; tags whose data are identical to the previous
// tag's (the three tone curves) share one element, as the published profiles
// of these spaces do.
Bytes assemble(const std::vector<Tag>& tags)
{
    constexpr size_t kHeader = 128;
    Bytes out(kHeader, 0);
    put_u32(out, uint32_t(tags.size()));
    const size_t table = out.size();
    out.resize(table + 12 * tags.size(), 0);
    for (size_t i = 0; i < tags.size(); ++i) {
        const size_t entry = table + 12 * i;
        set_u32(out, entry, tags[i].signature);
        size_t offset = 0;
        if (i > 0 && tags[i].data == tags[i - 1].data) {
            offset = (size_t(out[entry - 8]) << 24) | (size_t(out[entry - 7]) << 16) |
                     (size_t(out[entry - 6]) << 8) | size_t(out[entry - 5]);
        } else {
            while (out.size() % 4 != 0)
                out.push_back(0);
            offset = out.size();
            out.insert(out.end(), tags[i].data.begin(), tags[i].data.end());
        }
        set_u32(out, entry + 4, uint32_t(offset));
        set_u32(out, entry + 8, uint32_t(tags[i].data.size()));
    }
    while (out.size() % 4 != 0)
        out.push_back(0);

    set_u32(out, 0, uint32_t(out.size()));
    set_u32(out, 4, 0);            // no preferred CMM
    set_u32(out, 8, 0x02100000u);  // version 2.1
    set_u32(out, 12, sig("mntr"));
    set_u32(out, 16, sig("RGB "));
    set_u32(out, 20, sig("XYZ "));
    // Fixed creation date (2026-01-01 00:00:00) keeps regeneration byte-exact.
    const uint16_t date[6] = {2026, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        out[24 + 2 * i] = uint8_t(date[i] >> 8);
        out[25 + 2 * i] = uint8_t(date[i]);
    }
    set_u32(out, 36, sig("acsp"));
    set_u32(out, 64, 0); // perceptual intent
    // The PCS illuminant exactly as ICC profiles encode D50.
    set_u32(out, 68, 0x0000F6D6u);
    set_u32(out, 72, 0x00010000u);
    set_u32(out, 76, 0x0000D32Du);
    return out;
}

bool invert3x3(const Mat3& m, Mat3& inv)
{
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (det == 0.0 || std::isnan(det))
        return false;
    inv = {c00 / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
           c01 / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
           c02 / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
    return true;
}

Mat3 mul(const Mat3& a, const Mat3& b)
{
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return r;
}

Vec3 mul(const Mat3& a, const Vec3& v)
{
    return {a[0] * v[0] + a[1] * v[1] + a[2] * v[2], a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
            a[6] * v[0] + a[7] * v[1] + a[8] * v[2]};
}

struct SpaceData {
    float xr, yr, xg, yg, xb, yb, xw, yw;
};

// The chromaticities of the colour-space classes (single-precision floats).
constexpr SpaceData kSRGB{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.31271f, 0.32902f};
constexpr SpaceData kAdobe{0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f, 0.31271f, 0.32902f};
constexpr SpaceData kProPhoto{0.7347f, 0.2653f, 0.1596f, 0.8404f, 0.0366f, 0.0001f, 0.34567f, 0.3585f};

Vec3 white_xyz(double xw, double yw) { return {xw / yw, 1.0, (1.0 - xw - yw) / yw}; }

// Linear RGB -> XYZ relative to D50 (columns = colorants), by the same steps
// as the colour-space classes: matrix of the space's own white, then Bradford.
Mat3 rgb_to_xyz_d50(const SpaceData& s)
{
    const double xr = s.xr, yr = s.yr, xg = s.xg, yg = s.yg, xb = s.xb, yb = s.yb;
    const double xw = s.xw, yw = s.yw;
    const Mat3 p{xr, xg, xb, yr, yg, yb, 1.0 - xr - yr, 1.0 - xg - yg, 1.0 - xb - yb};
    Mat3 pinv{};
    invert3x3(p, pinv); // the predefined primaries are never collinear
    const Vec3 w = white_xyz(xw, yw);
    const Vec3 scale = mul(pinv, w);
    Mat3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[3 * r + c] = p[3 * r + c] * scale[c];
    if (s.xw == 0.34567f && s.yw == 0.3585f)
        return m;

    const Mat3 bd{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    Mat3 bdinv{};
    invert3x3(bd, bdinv);
    const Vec3 d50{0.9642120249418419, 1.0, 0.8251882243169657};
    const Vec3 cone_d50 = mul(bd, d50);
    const Vec3 cone_w = mul(bd, w);
    Mat3 rho{};
    for (int i = 0; i < 3; ++i)
        rho[4 * i] = cone_d50[i] / cone_w[i];
    return mul(mul(mul(bdinv, rho), bd), m);
}

std::vector<Tag> colorant_tags(const SpaceData& s)
{
    const Mat3 a = rgb_to_xyz_d50(s);
    return {{sig("rXYZ"), xyz_type({a[0], a[3], a[6]})},
            {sig("gXYZ"), xyz_type({a[1], a[4], a[7]})},
            {sig("bXYZ"), xyz_type({a[2], a[5], a[8]})}};
}

void append(std::vector<Tag>& to, std::vector<Tag> from)
{
    for (auto& t : from)
        to.push_back(std::move(t));
}

// The texts are sized so that each profile has exactly the length the
// workflow and the colour-space classes know it by (see the header).
Bytes build_srgb()
{
    const SpaceData& s = kSRGB;
    const Vec3 white = white_xyz(double(s.xw), double(s.yw));
    const Vec3 d50{0.9642, 1.0, 0.8249};
    const Bytes curve = srgb_curve();
    std::vector<Tag> tags{
        {sig("cprt"), text_type("Public domain. Made by Tonalvista to IEC 61966-2.1.")},
        {sig("desc"), desc_type("sRGB IEC61966-2.1")},
        {sig("wtpt"), xyz_type(white)},
        {sig("bkpt"), xyz_type({0.0, 0.0, 0.0})},
    };
    append(tags, colorant_tags(s));
    append(tags, {{sig("dmnd"), desc_type("Tonalvista")},
                  {sig("dmdd"), desc_type("IEC 61966-2.1 default RGB colour space: sRGB")},
                  {sig("vued"), desc_type("Reference viewing condition of IEC 61966-2.1")},
                  {sig("view"), view_type(d50)},
                  {sig("lumi"), xyz_type({white[0] * 80.0, 80.0, white[2] * 80.0})},
                  {sig("meas"), meas_type()},
                  {sig("tech"), signature_type(sig("CRT "))},
                  {sig("rTRC"), curve},
                  {sig("gTRC"), curve},
                  {sig("bTRC"), curve}});
    return assemble(tags);
}

Bytes build_adobe()
{
    const SpaceData& s = kAdobe;
    const Bytes curve = gamma_curve(0x0233); // 2.2 as u8.8, rounded down: 2.19921875
    std::vector<Tag> tags{
        {sig("cprt"), text_type("Public domain. Computed by Tonalvista from its primaries and white point.")},
        {sig("desc"), desc_type("Adobe RGB (1998)")},
        {sig("wtpt"), xyz_type(white_xyz(double(s.xw), double(s.yw)))},
        {sig("bkpt"), xyz_type({0.0, 0.0, 0.0})},
        {sig("rTRC"), curve},
        {sig("gTRC"), curve},
        {sig("bTRC"), curve},
    };
    append(tags, colorant_tags(s));
    return assemble(tags);
}

Bytes build_prophoto()
{
    const SpaceData& s = kProPhoto;
    const Bytes curve = gamma_curve(0x01CD); // 1.8 as u8.8: 1.80078125
    std::vector<Tag> tags{
        {sig("desc"), desc_type("ProPhoto RGB")},
        {sig("cprt"), text_type("Public domain. Computed by Tonalvista from the ProPhoto RGB (ROMM RGB) "
                                "primaries, its D50 white point and a 1.8 gamma; no data of any "
                                "published profile was copied into this file.")},
        {sig("wtpt"), xyz_type(white_xyz(double(s.xw), double(s.yw)))},
        {sig("bkpt"), xyz_type({0.0, 0.0, 0.0})},
    };
    append(tags, colorant_tags(s));
    append(tags, {{sig("rTRC"), curve},
                  {sig("gTRC"), curve},
                  {sig("bTRC"), curve},
                  {sig("dmnd"), desc_type("Tonalvista")},
                  {sig("dmdd"), desc_type("ProPhoto RGB (ROMM RGB, ISO 22028-2): D50 white, gamma 1.8")}});
    return assemble(tags);
}

} // namespace

std::vector<uint8_t> build_icc_profile(IccSpace which)
{
    switch (which) {
    case IccSpace::sRGB:
        return build_srgb();
    case IccSpace::AdobeRGB1998:
        return build_adobe();
    case IccSpace::ProPhotoRGB:
        return build_prophoto();
    }
    return {};
}

const uint8_t* builtin_icc_profile(IccSpace which, size_t* size)
{
    static const std::vector<uint8_t> profiles[3] = {build_icc_profile(IccSpace::sRGB),
                                                     build_icc_profile(IccSpace::AdobeRGB1998),
                                                     build_icc_profile(IccSpace::ProPhotoRGB)};
    const auto index = uint32_t(which);
    if (index >= 3) {
        if (size)
            *size = 0;
        return nullptr;
    }
    if (size)
        *size = profiles[index].size();
    return profiles[index].data();
}

} // namespace tv

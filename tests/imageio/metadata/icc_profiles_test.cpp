// The generated ICC profiles (checked by lcms2 as an independent reader), the
// resource files built from them, and the profile routines; which profiles
// a photo may carry on.
//
// Regenerating the resources: run this program with TV_WRITE_ICC_RESOURCES=1
// and the filter IccResources.*; the test then writes resources/icc from the
// generator before comparing.
#include "imageio/imageio.h"
#include "kit/icc_kinds.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <ostream>
#include <vector>

using namespace tv;

namespace fs = std::filesystem;

namespace {

// This file lies in tests/imageio/metadata of the source tree.
fs::path source_resource_dir()
{
    return tvkit::resources_dir() / "icc";
}

std::vector<uint8_t> read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

struct SpaceCase {
    IccSpace space;
    const char* name;
    size_t size;
    uint32_t tags;
    double xr, yr, xg, yg, xb, yb, xw, yw;
    double gamma; // 0: the sRGB curve
};

const SpaceCase kSpaces[] = {
    {IccSpace::sRGB, "sRGB IEC61966-2.1", 3144, 17, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.31271, 0.32902, 0.0},
    {IccSpace::AdobeRGB1998, "Adobe RGB (1998)", 560, 10, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06, 0.31271, 0.32902,
     563.0 / 256.0},
    {IccSpace::ProPhotoRGB, "ProPhoto RGB", 940, 12, 0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, 0.34567, 0.3585,
     461.0 / 256.0},
};

using M3 = std::array<double, 9>;

M3 mul(const M3& a, const M3& b)
{
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return r;
}

M3 inv(const M3& m)
{
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
            (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
            (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

// Textbook RGB -> XYZ (D50, Bradford) from chromaticities: the oracle the
// lcms2 transforms are compared with.
M3 rgb_to_d50(const SpaceCase& s)
{
    const M3 p{s.xr, s.xg, s.xb, s.yr, s.yg, s.yb, 1 - s.xr - s.yr, 1 - s.xg - s.yg, 1 - s.xb - s.yb};
    const double w[3] = {s.xw / s.yw, 1.0, (1 - s.xw - s.yw) / s.yw};
    const M3 pi = inv(p);
    M3 m{};
    for (int c = 0; c < 3; ++c) {
        const double k = pi[3 * c] * w[0] + pi[3 * c + 1] * w[1] + pi[3 * c + 2] * w[2];
        for (int r = 0; r < 3; ++r)
            m[3 * r + c] = p[3 * r + c] * k;
    }
    const M3 bd{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    const double d50[3] = {0.34567 / 0.3585, 1.0, (1 - 0.34567 - 0.3585) / 0.3585};
    M3 diag{};
    for (int i = 0; i < 3; ++i)
        diag[4 * i] = (bd[3 * i] * d50[0] + bd[3 * i + 1] * d50[1] + bd[3 * i + 2] * d50[2]) /
                      (bd[3 * i] * w[0] + bd[3 * i + 1] * w[1] + bd[3 * i + 2] * w[2]);
    return mul(mul(mul(inv(bd), diag), bd), m);
}

double decode(const SpaceCase& s, double v)
{
    if (s.gamma > 0)
        return std::pow(v, s.gamma);
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double encode(const SpaceCase& s, double v)
{
    if (s.gamma > 0)
        return std::pow(v, 1.0 / s.gamma);
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

struct LcmsProfile {
    cmsHPROFILE h;
    explicit LcmsProfile(const std::vector<uint8_t>& b) : h(cmsOpenProfileFromMem(b.data(), cmsUInt32Number(b.size()))) {}
    ~LcmsProfile()
    {
        if (h)
            cmsCloseProfile(h);
    }
    LcmsProfile(const LcmsProfile&) = delete;
    LcmsProfile& operator=(const LcmsProfile&) = delete;
};

} // namespace

TEST(IccResources, FilesMatchTheGenerator)
{
    const fs::path dir = source_resource_dir();
    const bool write = std::getenv("TV_WRITE_ICC_RESOURCES") != nullptr;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> built = build_icc_profile(IccSpace(i));
        const fs::path file = dir / icc_resource_file_name(i);
        if (write) {
            fs::create_directories(dir);
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(built.data()),
                                                        std::streamsize(built.size()));
        }
        EXPECT_EQ(read_all(file), built) << file << " differs from the generator's bytes";
        EXPECT_EQ(build_icc_profile(IccSpace(i)), built) << "generation is not deterministic";
        size_t size = 0;
        const uint8_t* kept = builtin_icc_profile(IccSpace(i), &size);
        ASSERT_EQ(size, built.size());
        EXPECT_EQ(0, std::memcmp(kept, built.data(), size));
    }
    EXPECT_TRUE(build_icc_profile(IccSpace(3)).empty());
    size_t size = 7;
    EXPECT_EQ(builtin_icc_profile(IccSpace(-1), &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(IccResources, LcmsReadsEachProfileAsItsSpace)
{
    for (const SpaceCase& s : kSpaces) {
        SCOPED_TRACE(s.name);
        const std::vector<uint8_t> b = build_icc_profile(s.space);
        ASSERT_EQ(b.size(), s.size);
        EXPECT_EQ(be32(b, 0), s.size);
        EXPECT_EQ(be32(b, 128), s.tags);

        LcmsProfile p(b);
        ASSERT_NE(p.h, nullptr);
        EXPECT_EQ(cmsGetColorSpace(p.h), cmsSigRgbData);
        EXPECT_EQ(cmsGetPCS(p.h), cmsSigXYZData);
        EXPECT_EQ(cmsGetDeviceClass(p.h), cmsSigDisplayClass);
        EXPECT_NEAR(cmsGetProfileVersion(p.h), 2.1, 1e-9);
        EXPECT_TRUE(cmsIsMatrixShaper(p.h));
        char desc[64] = {};
        cmsGetProfileInfoASCII(p.h, cmsInfoDescription, "en", "US", desc, sizeof desc);
        EXPECT_STREQ(desc, s.name);

        const M3 m = rgb_to_d50(s);
        const cmsTagSignature cols[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
        for (int c = 0; c < 3; ++c) {
            const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p.h, cols[c]));
            ASSERT_NE(xyz, nullptr);
            EXPECT_NEAR(xyz->X, m[c], 2e-5);
            EXPECT_NEAR(xyz->Y, m[3 + c], 2e-5);
            EXPECT_NEAR(xyz->Z, m[6 + c], 2e-5);
        }
        const auto* wt = static_cast<const cmsCIEXYZ*>(cmsReadTag(p.h, cmsSigMediaWhitePointTag));
        ASSERT_NE(wt, nullptr);
        EXPECT_NEAR(wt->X / (wt->X + wt->Y + wt->Z), s.xw, 2e-5);
        EXPECT_NEAR(wt->Y / (wt->X + wt->Y + wt->Z), s.yw, 2e-5);
        // The colorants add up to the D50 white: device white is PCS white.
        EXPECT_NEAR(m[0] + m[1] + m[2], 0.96421, 1e-4);
        EXPECT_NEAR(m[6] + m[7] + m[8], 0.82519, 1e-4);
    }
}

TEST(IccResources, LcmsTransformsAgreeWithTheMatrices)
{
    const double colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 0.5}, {0.2, 0.6, 0.9}, {0.9, 0.7, 0.1}};
    const std::pair<int, int> pairs[] = {{0, 1}, {1, 2}, {2, 0}, {1, 0}};
    for (const auto& [from, to] : pairs) {
        const SpaceCase& a = kSpaces[from];
        const SpaceCase& b = kSpaces[to];
        SCOPED_TRACE(std::string(a.name) + " -> " + b.name);
        LcmsProfile pa(build_icc_profile(a.space));
        LcmsProfile pb(build_icc_profile(b.space));
        cmsHTRANSFORM t = cmsCreateTransform(pa.h, TYPE_RGB_DBL, pb.h, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        ASSERT_NE(t, nullptr);
        const M3 conv = mul(inv(rgb_to_d50(b)), rgb_to_d50(a));
        for (const auto& c : colours) {
            double out[3];
            cmsDoTransform(t, c, out, 1);
            double lin[3];
            for (int i = 0; i < 3; ++i)
                lin[i] = decode(a, c[i]);
            for (int i = 0; i < 3; ++i) {
                const double v = conv[3 * i] * lin[0] + conv[3 * i + 1] * lin[1] + conv[3 * i + 2] * lin[2];
                // Out-of-gamut results: lcms2 clips to the encoding range.
                // Compared in linear light: near black the steep encoding
                // curve magnifies the 16.16 rounding of the colorants.
                EXPECT_NEAR(decode(b, std::clamp(out[i], 0.0, 1.0)), std::clamp(v, 0.0, 1.0), 5e-4)
                    << "channel " << i << " of " << c[0] << "," << c[1] << "," << c[2];
                EXPECT_NEAR(out[i], encode(b, std::clamp(v, 0.0, 1.0)), 0.01);
            }
        }
        cmsDeleteTransform(t);
    }

    // A value worked out independently: sRGB's pure red is Adobe RGB
    // (1998) red at about 219/255.
    LcmsProfile s(build_icc_profile(IccSpace::sRGB));
    LcmsProfile ad(build_icc_profile(IccSpace::AdobeRGB1998));
    cmsHTRANSFORM t = cmsCreateTransform(s.h, TYPE_RGB_DBL, ad.h, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_NOOPTIMIZE);
    ASSERT_NE(t, nullptr);
    const double red[3] = {1, 0, 0};
    double out[3];
    cmsDoTransform(t, red, out, 1);
    cmsDeleteTransform(t);
    EXPECT_NEAR(out[0] * 255.0, 219.0, 1.0);
    EXPECT_LT(out[1], 0.01);
    EXPECT_LT(out[2], 0.01);
}

TEST(IccProfiles, ExtractProfileFromResources)
{
    set_icc_resource_dir(source_resource_dir().string());
    std::vector<uint8_t> buf(560, 0xEE);
    EXPECT_EQ(extract_profile(1, 560, buf.data()), 560);
    EXPECT_EQ(buf, build_icc_profile(IccSpace::AdobeRGB1998));

    char name[32];
    float gamma = 0;
    EXPECT_EQ(icc_profile_description(560, buf.data(), name), 9);
    EXPECT_EQ(std::string(name, 9), "Adobe RGB");
    EXPECT_GT(icc_display_gamma(buf.data(), 560, &gamma), 0);
    EXPECT_FLOAT_EQ(gamma, 2.19921875f);

    std::vector<uint8_t> pro(940);
    EXPECT_EQ(extract_profile(2, 940, pro.data()), 940);
    EXPECT_EQ(icc_profile_description(940, pro.data(), name), 12);
    EXPECT_EQ(std::string(name, 12), "ProPhoto RGB");
    EXPECT_GT(icc_display_gamma(pro.data(), 940, &gamma), 0);
    EXPECT_FLOAT_EQ(gamma, 1.80078125f);

    std::vector<uint8_t> srgb(3144);
    EXPECT_EQ(extract_profile(0, 3144, srgb.data()), 3144);
    EXPECT_EQ(icc_profile_description(3144, srgb.data(), name), 4);
    EXPECT_EQ(std::string(name, 4), "sRGB");
    gamma = 0;
    EXPECT_GT(icc_display_gamma(srgb.data(), 3144, &gamma), 0);
    EXPECT_FLOAT_EQ(gamma, 2.2f) << "a 1024-entry curve is not a single gamma";

    // Asking for more than the file holds fails and leaves the buffer alone.
    std::vector<uint8_t> big(600, 0xAB);
    EXPECT_EQ(extract_profile(1, 600, big.data()), -5);
    EXPECT_EQ(big, std::vector<uint8_t>(600, 0xAB));
    EXPECT_EQ(extract_profile(3, 560, buf.data()), -13);
    EXPECT_EQ(extract_profile(-1, 560, buf.data()), -2);
    EXPECT_EQ(extract_profile(INT32_MAX, 560, buf.data()), INT32_MIN) << "no overflow for absurd indices";

    set_icc_resource_dir((fs::temp_directory_path() / "tv-no-such-folder").string());
    EXPECT_EQ(extract_profile(1, 560, buf.data()), -2);
    set_icc_resource_dir("");
    // Found without help from the executable's location (build trees live
    // inside the source tree).
    EXPECT_FALSE(icc_resource_path(1).empty());
}

namespace {

// A minimal profile: header, one tag table entry "rTRC" -> a curve element.
std::vector<uint8_t> profile_with_curve(const std::vector<uint8_t>& curve)
{
    std::vector<uint8_t> p(128, 0);
    auto put32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            p.push_back(uint8_t(v >> s));
    };
    put32(1);
    p.insert(p.end(), {'r', 'T', 'R', 'C'});
    put32(144);
    put32(uint32_t(curve.size()));
    p.insert(p.end(), curve.begin(), curve.end());
    const auto n = uint32_t(p.size());
    p[0] = uint8_t(n >> 24), p[1] = uint8_t(n >> 16), p[2] = uint8_t(n >> 8), p[3] = uint8_t(n);
    return p;
}

} // namespace

TEST(IccProfiles, DisplayGammaCases)
{
    float g = 0;
    auto p = profile_with_curve({'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xCD});
    EXPECT_EQ(icc_display_gamma(p.data(), int32_t(p.size()), &g), 133); // "rTRC" at 132
    EXPECT_FLOAT_EQ(g, 1.80078125f);

    std::vector<uint8_t> c256{'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 1, 0};
    c256.resize(12 + 512, 0x40);
    p = profile_with_curve(c256);
    g = 0;
    icc_display_gamma(p.data(), int32_t(p.size()), &g);
    EXPECT_FLOAT_EQ(g, 2.2f);

    p = profile_with_curve({'p', 'a', 'r', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x33, 0x33});
    g = 0;
    icc_display_gamma(p.data(), int32_t(p.size()), &g);
    EXPECT_FLOAT_EQ(g, 2.2f);

    // A tag offset beyond the end: 2.2, no read outside the block.
    p = profile_with_curve({'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xCD});
    p[136] = 0x7F;
    g = 0;
    icc_display_gamma(p.data(), int32_t(p.size()), &g);
    EXPECT_FLOAT_EQ(g, 2.2f);

    g = 5.0f;
    EXPECT_EQ(icc_display_gamma(p.data(), int32_t(p.size()) - 1, &g), -1);
    EXPECT_EQ(g, 5.0f) << "a length mismatch must leave the caller's gamma";

    const uint8_t twelve[12] = {0, 0, 0, 12};
    EXPECT_EQ(icc_display_gamma(twelve, 12, &g), 0);
    EXPECT_FLOAT_EQ(g, 2.2f);
}

TEST(IccProfiles, DescriptionCases)
{
    auto with_desc = [](const std::string& text, uint8_t count) {
        std::vector<uint8_t> p(64, 0);
        p.insert(p.end(), {'d', 'e', 's', 'c', 0, 0, 0, 0, 0, 0, 0, count});
        p.insert(p.end(), text.begin(), text.end());
        p.resize(p.size() + 40, 0);
        return p;
    };
    char out[32];
    auto p = with_desc("sRGB IEC61966-2.1", 18);
    EXPECT_EQ(icc_profile_description(int32_t(p.size()), p.data(), out), 4);
    p = with_desc("Display of Some Other Maker, calibrated 2024-05", 48);
    EXPECT_EQ(icc_profile_description(int32_t(p.size()), p.data(), out), 32);
    EXPECT_EQ(std::string(out, 32), "Display of Some Other Maker, cal");
    // A count larger than the profile: the search stops at the end.
    p = with_desc("Nothing", 255);
    EXPECT_EQ(icc_profile_description(int32_t(p.size()), p.data(), out), 32);
    p.resize(48);
    EXPECT_EQ(icc_profile_description(48, p.data(), out), -1);
    std::vector<uint8_t> none(200, 0);
    EXPECT_EQ(icc_profile_description(200, none.data(), out), -1);
}

// Version 4 profiles describe themselves in 'mluc' texts of UTF-16
// records, one for each language: Little CMS writes them so, its own sRGB
// profile ("sRGB built-in") among them.
namespace {

struct MlucCase {
    const char* name;
    std::vector<std::array<const char*, 3>> records; // language, country, text
    int32_t result;
    const char* out;
};

void PrintTo(const MlucCase& c, std::ostream* os) { *os << c.name; }

const MlucCase kMlucCases[] = {
    {"adobe_rgb", {{"en", "US", "Adobe RGB (1998)"}}, 9, "Adobe RGB"},
    {"english_record_of_several", {{"de", "DE", "Mein Profil"}, {"en", "US", "ProPhoto RGB"}}, 12, "ProPhoto RGB"},
    {"first_record_without_english", {{"de", "DE", "sRGB (Kopie)"}, {"fr", "FR", "Profil"}}, 4, "sRGB"},
    {"another_description", {{"en", "US", "Monitor 2024"}}, 32, "Monitor 2024"},
};

struct MlucDescription : ::testing::TestWithParam<MlucCase> {};

} // namespace

TEST_P(MlucDescription, NamesTheSpaceAsAVersionTwoTextDoes)
{
    const MlucCase& c = GetParam();
    const std::vector<uint8_t> p = tvkit::v4_rgb_profile_described(c.records);
    ASSERT_GT(p.size(), 128u);
    char out[32];
    EXPECT_EQ(icc_profile_description(int32_t(p.size()), p.data(), out), c.result);
    char expected[32] = {};
    std::memcpy(expected, c.out, std::strlen(c.out));
    EXPECT_EQ(std::string(out, 32), std::string(expected, 32));
}

INSTANTIATE_TEST_SUITE_P(Cases, MlucDescription, ::testing::ValuesIn(kMlucCases),
                         [](const ::testing::TestParamInfo<MlucCase>& i) { return std::string(i.param.name); });

TEST(MlucDescription, LittleCmsOwnSrgbIsSrgbAndADamagedTextIsNone)
{
    std::vector<uint8_t> p = tvkit::srgb_v4_profile();
    char out[32];
    ASSERT_EQ(icc_profile_description(int32_t(p.size()), p.data(), out), 4);
    EXPECT_EQ(std::string(out, 4), "sRGB");
    // The 'desc' tag of the table, and its one record's offset.
    size_t desc = 0;
    const uint32_t count = uint32_t(p[128]) << 24 | uint32_t(p[129]) << 16 | uint32_t(p[130]) << 8 | p[131];
    for (uint32_t i = 0; i < count; ++i)
        if (std::memcmp(&p[132 + 12 * i], "desc", 4) == 0)
            desc = size_t(p[136 + 12 * i]) << 24 | size_t(p[137 + 12 * i]) << 16 | size_t(p[138 + 12 * i]) << 8 |
                   p[139 + 12 * i];
    ASSERT_GT(desc, 0u);
    ASSERT_EQ(std::memcmp(&p[desc], "mluc", 4), 0);
    // A text that lies beyond its tag, or a record count no tag holds, is
    // no description, and nothing outside the profile is read.
    std::vector<uint8_t> far = p;
    far[desc + 24] = 0x7F;
    EXPECT_EQ(icc_profile_description(int32_t(far.size()), far.data(), out), -1);
    std::vector<uint8_t> many = p;
    many[desc + 8] = 0xFF;
    EXPECT_EQ(icc_profile_description(int32_t(many.size()), many.data(), out), -1);
}

namespace {

using Bytes = std::vector<uint8_t>;

void set_be32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Entry i of a profile's tag table: signature, offset (+4), size (+8).
constexpr size_t tag_entry(size_t i) { return 132 + 12 * i; }

// The 560-byte Adobe RGB (1998) profile, whose table is: cprt 252 + 82, desc,
// wtpt, bkpt, the three curves (one element at 484), rXYZ, gXYZ, and bXYZ
// at 540 + 20, which ends on the profile's last byte.
Bytes adobe() { return build_icc_profile(IccSpace::AdobeRGB1998); }

// The Adobe RGB (1998) profile with header field `at` (12 device class, 16
// data colour space, 20 connection space) set to `value`.
Bytes adobe_with_header(size_t at, uint32_t value)
{
    Bytes b = adobe();
    set_be32(b, at, value);
    return b;
}

// For which samples a profile is usable: none, RGB, grey.
enum class For { None, Rgb, Grey };

struct UsableCase {
    const char* name;
    Bytes (*make)();
    For usable;
};

void PrintTo(const UsableCase& c, std::ostream* os) { *os << c.name; }

const UsableCase kUsableCases[] = {
    // The shipped profiles: their last tag ends on their last byte.
    {"srgb", [] { return build_icc_profile(IccSpace::sRGB); }, For::Rgb},
    {"adobe_rgb", adobe, For::Rgb},
    {"prophoto", [] { return build_icc_profile(IccSpace::ProPhotoRGB); }, For::Rgb},
    {"grey_gamma_by_lcms", [] { return tvkit::grey_gamma_profile(2.2); }, For::Grey},
    {"rgb_table_by_lcms", [] { return tvkit::rgb_table_profile(9); }, For::Rgb},
    // Data no photo read is in, or no device colours at all.
    {"cmyk_table_by_lcms", [] { return tvkit::cmyk_table_profile(5); }, For::None},
    {"rgb_device_link_by_lcms", tvkit::rgb_device_link, For::None},
    {"lab_by_lcms", tvkit::lab_profile, For::None},
    // Header signatures are numbers from the file: values no signature has
    // (0xAEC14220 in a fuzzed PSD) in each field, and a device class of
    // zero, which Little CMS takes (and Qt's reader refuses).
    {"colour_space_0xAEC14220", [] { return adobe_with_header(16, 0xAEC14220); }, For::None},
    {"device_class_0xAEC14220", [] { return adobe_with_header(12, 0xAEC14220); }, For::None},
    {"device_class_zero", [] { return adobe_with_header(12, 0); }, For::None},
    {"connection_space_0xAEC14220", [] { return adobe_with_header(20, 0xAEC14220); }, For::None},
    // The classes a photo's profile has: input, output, colour space.
    {"input_class", [] { return adobe_with_header(12, 0x73636E72); }, For::Rgb},
    {"output_class", [] { return adobe_with_header(12, 0x70727472); }, For::Rgb},
    {"colour_space_class", [] { return adobe_with_header(12, 0x73706163); }, For::Rgb},
    // Tags that do not lie inside the profile: Little CMS opens them all.
    {"every_tag_offset_0xFFFFFFF0",
     [] {
         Bytes b = adobe();
         for (size_t i = 0; i < 10; ++i)
             set_be32(b, tag_entry(i) + 4, 0xFFFFFFF0);
         return b;
     },
     For::None},
    {"colorant_a_byte_past_the_end",
     [] {
         Bytes b = adobe();
         set_be32(b, tag_entry(9) + 8, 21);
         return b;
     },
     For::None},
    // A tag no transform reads.
    {"copyright_a_byte_past_the_end",
     [] {
         Bytes b = adobe();
         set_be32(b, tag_entry(0) + 8, 560 - 252 + 1);
         return b;
     },
     For::None},
    // Offset + size, or the table's length, as 32-bit sums wrap past 2^32
    // to a value inside the profile.
    {"offset_and_size_wrapping",
     [] {
         Bytes b = adobe();
         set_be32(b, tag_entry(0) + 4, 0xFFFFFFF0);
         set_be32(b, tag_entry(0) + 8, 0x20);
         return b;
     },
     For::None},
    {"tag_count_wrapping",
     [] {
         Bytes b = adobe();
         set_be32(b, 128, 0xFFFFFFFF);
         return b;
     },
     For::None},
    {"tag_over_the_table",
     [] {
         Bytes b = adobe();
         set_be32(b, tag_entry(0) + 4, 132);
         return b;
     },
     For::None},
    // Every tag in place, but no red colorant: no transform.
    {"red_colorant_missing",
     [] {
         Bytes b = adobe();
         std::memcpy(&b[tag_entry(7)], "zzzz", 4);
         return b;
     },
     For::None},
};

struct UsableProfile : ::testing::TestWithParam<UsableCase> {};

} // namespace

// Each profile asked for RGB samples and for grey ones: usable for its own
// data alone.
TEST_P(UsableProfile, OnlyAProfileWhoseTagsLieInsideItAndTakeItsSamplesToSrgb)
{
    const Bytes b = GetParam().make();
    ASSERT_GE(b.size(), 132u);
    ASSERT_EQ(be32(b, 0), b.size());
    EXPECT_EQ(icc_profile_is_usable(b.data(), b.size(), IccColour::Rgb), GetParam().usable == For::Rgb);
    EXPECT_EQ(icc_profile_is_usable(b.data(), b.size(), IccColour::Grey), GetParam().usable == For::Grey);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsableProfile, ::testing::ValuesIn(kUsableCases),
                         [](const ::testing::TestParamInfo<UsableCase>& i) { return std::string(i.param.name); });

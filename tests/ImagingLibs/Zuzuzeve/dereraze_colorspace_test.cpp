// Colour spaces: names, matrices, D50 adaptation, generic spaces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"

using namespace DeReraze;

namespace {

// Tests how RGB colour spaces turn chromaticities, media whites and transfer curves into matrices,
// names and clones. A parameterised suite takes each row of a table, asks FromID for the space and
// compares it with the row, with its own clone and with a generic space rebuilt from its D50
// matrix. Two helpers multiply in double so that their own rounding stays far below the
// tolerances. Separate tests cover refused input, generic spaces with a gamma or with tables, and
// the embedded ICC profiles, whose tag table is walked by hand and checked against the computed
// matrices. FromID and Clone hand ownership to the caller, so the results go into unique_ptr.
struct SpaceCase {
    eColorSpaceID id;
    const char* name;
    float white[2];
    // Published RGB -> XYZ (D50, Bradford) matrices of the three spaces.
    // They use the white 0.3127, 0.3290 where ours is 0.31271, 0.32902, which
    // moves the elements by less than 1e-4.
    float publishedD50[9];
};

const SpaceCase kSpaces[] = {
    {eColorSpaceID_sRGB, "sRGB IEC61966-2.1", {0.31271f, 0.32902f},
     {0.4360747f, 0.3850649f, 0.1430804f, 0.2225045f, 0.7168786f, 0.0606169f, 0.0139322f,
      0.0971045f, 0.7141733f}},
    {eColorSpaceID_AdobeRGB98, "Adobe RGB (1998)", {0.31271f, 0.32902f},
     {0.6097559f, 0.2052401f, 0.1492240f, 0.3111242f, 0.6256560f, 0.0632197f, 0.0194811f,
      0.0608902f, 0.7448387f}},
    {eColorSpaceID_ProPhotoRGB, "ProPhoto RGB", {0.34567f, 0.3585f},
     {0.7976749f, 0.1351917f, 0.0313534f, 0.2880402f, 0.7118741f, 0.0000857f, 0.0f, 0.0f,
      0.8252100f}},
};

// GoogleTest finds this by argument-dependent lookup and shows the name in failure output; without
// it the parameter would appear as raw bytes.
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

// Elements are row-major and v is a column vector, so v = (1, 1, 1) gives the row sums, which are
// the XYZ of the space's white.
void ExpectVector(const cMatrix33& m, const double v[3], const double expected[3], double tol) {
    for (int r = 0; r < 3; ++r) {
        const double got = m.m[3 * r] * v[0] + m.m[3 * r + 1] * v[1] + m.m[3 * r + 2] * v[2];
        EXPECT_NEAR(got, expected[r], tol) << "row " << r;
    }
}

// Only the product a x b is formed; for square matrices a right inverse is also the left one, so
// the reverse order needs no second check.
void ExpectIdentity(const cMatrix33& a, const cMatrix33& b, double tol) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += double(a.m[3 * r + k]) * double(b.m[3 * k + c]);
            EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, tol) << r << "," << c;
        }
}

class ColorSpaces : public ::testing::TestWithParam<SpaceCase> {};

} // namespace

TEST_P(ColorSpaces, NameWhiteAndMatrices) {
    const SpaceCase& c = GetParam();
    std::unique_ptr<cColorSpace> space(cColorSpace::FromID(c.id));
    EXPECT_STREQ(space->GetName(), c.name);
    // The white is an input that should be stored as given, so it is compared exactly, unlike the
    // computed matrices below.
    EXPECT_EQ(space->GetWhitePoint().x, c.white[0]);
    EXPECT_EQ(space->GetWhitePoint().y, c.white[1]);
    EXPECT_EQ(space->GetFlags(), 0);

    const double one[3] = {1, 1, 1};
    const double xw = c.white[0], yw = c.white[1];
    // XYZ of a chromaticity at Y = 1 is (x / y, 1, (1 - x - y) / y); for 0.31271, 0.32902 that is
    // about (0.95043, 1, 1.08890).
    const double ownWhite[3] = {xw / yw, 1.0, (1 - xw - yw) / yw};
    // The same formula applied to 0.34567, 0.3585 gives these numbers, so the adapted white and
    // the ProPhoto white coincide.
    const double d50[3] = {0.9642120249418419, 1.0, 0.8251882243169657};
    ExpectVector(space->GetRGBToXYZ(), one, ownWhite, 2e-6);
    ExpectVector(space->GetRGBToXYZD50(), one, d50, 2e-6);
    ExpectIdentity(space->GetRGBToXYZ(), space->GetXYZToRGB(), 2e-6);
    ExpectIdentity(space->GetRGBToXYZD50(), space->GetXYZD50ToRGB(), 2e-6);
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(space->GetRGBToXYZD50().m[k], c.publishedD50[k], 1e-4) << "element " << k;

    // The static forms give the members' values.
    const cMatrix33 again = cColorSpace::ComputeRGBToXYZD50(
        space->fRed.x, space->fRed.y, space->fGreen.x, space->fGreen.y, space->fBlue.x,
        space->fBlue.y, space->fWhite.x, space->fWhite.y);
    // The same stored chromaticities go through the computation again, so the elements must be
    // equal, not merely close.
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(again.m[k], space->fRGBToXYZD50.m[k]);
}

TEST_P(ColorSpaces, CloneIsSeparate) {
    std::unique_ptr<cColorSpace> space(cColorSpace::FromID(GetParam().id));
    std::unique_ptr<cColorSpace> copy(space->Clone());
    // typeid of a dereferenced polymorphic pointer names the dynamic type, so a clone that came
    // back as another class would fail here.
    EXPECT_EQ(typeid(*copy), typeid(*space));
    EXPECT_STREQ(copy->GetName(), space->GetName());
    // Different pointers show that the clone has curve objects of its own; sharing them would tie
    // the lifetime of one space to the other.
    EXPECT_NE(copy->GetTransferToLinear(), space->GetTransferToLinear());
    EXPECT_NE(copy->GetTransferFromLinear(), space->GetTransferFromLinear());
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(copy->fXYZD50ToRGB.m[k], space->fXYZD50ToRGB.m[k]);
}

// The colorants of an ICC profile are the D50 matrix's columns; adapting them
// back to the media white must recover the primaries.
TEST_P(ColorSpaces, GenericSpaceFromColorantsRecoversChromaticities) {
    std::unique_ptr<cColorSpace> space(cColorSpace::FromID(GetParam().id));
    const cVector2 w = space->GetWhiteXY();
    // Two entries form a straight ramp from 0 to 1, so the curve is the identity and only the
    // matrix work is under test.
    const unsigned short table[2] = {0, 65535};
    // The media white is passed as XYZ with Y = 1, which the constructor needs to undo the D50
    // adaptation of the colorants.
    cColorSpace_GenericRGB generic(space->GetRGBToXYZD50(), w.x / w.y, 1.0f,
                                   (1.0f - w.x - w.y) / w.y, table, 2, table, 2);
    EXPECT_STREQ(generic.GetName(), "Generic RGB");
    const cVector2 got[4] = {generic.fRed, generic.fGreen, generic.fBlue, generic.fWhite};
    const cVector2 want[4] = {space->fRed, space->fGreen, space->fBlue, space->fWhite};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(got[k].x, want[k].x, 1e-5) << k;
        EXPECT_NEAR(got[k].y, want[k].y, 1e-5) << k;
    }
    // 0.5 falls midway between the two table entries, so this value comes from interpolation.
    EXPECT_FLOAT_EQ(generic.GetTransferToLinear()->Evaluate(0.5f), 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Predefined, ColorSpaces, ::testing::ValuesIn(kSpaces));

TEST(DeRerazeColorSpace, ProPhotoIsNotAdapted) {
    cColorSpace_ProPhotoRGB space;
    // Exact equality holds only if the adaptation is skipped or is an exact identity; rounding
    // inside a real adaptation could already break it.
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(space.fRGBToXYZD50.m[k], space.fRGBToXYZ.m[k]);
        EXPECT_EQ(space.fXYZD50ToRGB.m[k], space.fXYZToRGB.m[k]);
    }
}

TEST(DeRerazeColorSpace, UnknownIdentifiersThrowAndCreateNothing) {
    for (int id : {3, -1, 1000}) {
        EXPECT_FALSE(cColorSpace::IsValidID(static_cast<eColorSpaceID>(id)));
        try {
            // FromID should throw before it returns; if it does return, delete frees the object
            // and the next line records the failure.
            delete cColorSpace::FromID(static_cast<eColorSpaceID>(id));
            ADD_FAILURE() << id;
        } catch (const cArgumentException& e) {
            EXPECT_STREQ(e.GetMessage(), "Argument pID refers to an unknown color space.");
        }
    }
    EXPECT_TRUE(cColorSpace::IsValidID(eColorSpaceID_ProPhotoRGB));
}

// Collinear primaries or a white with y = 0 give no invertible matrix: the
// constructor refuses them instead of leaving the inverse undefined.
TEST(DeRerazeColorSpace, SingularChromaticitiesThrow) {
    // The second case's green is the midpoint of red and blue: (0.64 + 0.15) / 2 = 0.395 and (0.33
    // + 0.06) / 2 = 0.195.
    const cVector2 red{0.64f, 0.33f}, blue{0.15f, 0.06f}, white{0.3127f, 0.329f};
    const struct {
        cVector2 r, g, b, w;
    } cases[] = {
        {red, red, blue, white},                                // two equal primaries
        {red, cVector2{0.395f, 0.195f}, blue, white},           // green on the red-blue line
        {red, cVector2{0.3f, 0.6f}, blue, cVector2{0.3f, 0.0f}}, // white with y = 0
    };
    for (const auto& c : cases)
        EXPECT_THROW(cColorSpace_GenericRGB(c.r, c.g, c.b, c.w, 2.2f), cArgumentException);
    double out[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    // Row two is twice row one, so the determinant is -6 + 6 = 0, exact in these small integers;
    // the 7 in out shows that a refusal writes nothing.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 0};
    EXPECT_FALSE(cColorSpace::Invert3x3(singular, out));
    EXPECT_EQ(out[4], 7.0);
}

TEST(DeRerazeColorSpace, GenericGammaSpaceAndItsClones) {
    cColorSpace_sRGB srgb;
    cColorSpace_GenericRGB generic(srgb.fRed, srgb.fGreen, srgb.fBlue, srgb.fWhite, 2.2f);
    EXPECT_NEAR(generic.GetTransferToLinear()->Evaluate(0.5f), std::pow(0.5, 2.2), 1e-6);
    EXPECT_NEAR(generic.GetTransferFromLinear()->Evaluate(0.25f), std::pow(0.25, 1 / 2.2), 1e-6);
    // The matrices depend on the chromaticities alone, so a gamma of 2.2 in place of the sRGB
    // curve must not change them.
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(generic.fRGBToXYZD50.m[k], srgb.fRGBToXYZD50.m[k]);

    std::unique_ptr<cColorSpace> copy(generic.Clone());
    EXPECT_NE(copy->GetTransferToLinear(), generic.GetTransferToLinear());
    EXPECT_EQ(copy->fXYZD50ToRGB.m[4], generic.fXYZD50ToRGB.m[4]);

    // A default-constructed generic space has no curves; its clone neither.
    cColorSpace_GenericRGB empty;
    // Clone has to test for missing curves before copying them, or cloning this space would
    // dereference null.
    std::unique_ptr<cColorSpace> emptyCopy(empty.Clone());
    EXPECT_EQ(emptyCopy->GetTransferToLinear(), nullptr);
    EXPECT_EQ(emptyCopy->GetTransferFromLinear(), nullptr);
}

TEST(DeRerazeColorSpace, ColorantConstructorChecksItsTables) {
    const cMatrix33 colorants = cColorSpace_sRGB().GetRGBToXYZD50();
    const unsigned short table[2] = {0, 65535};
    // A missing table and a table too short to interpolate (one entry) are reported with different
    // exception classes.
    EXPECT_THROW(cColorSpace_GenericRGB(colorants, 0.9642f, 1.0f, 0.8249f, table, 2, nullptr, 2),
                 cArgumentNullException); // LeakSanitizer: the first table is released
    EXPECT_THROW(cColorSpace_GenericRGB(colorants, 0.9642f, 1.0f, 0.8249f, table, 1, table, 2),
                 cArgumentException);
}

namespace {

// ICC numbers are stored most significant byte first. The casts come before the shifts because a
// promoted int shifted by 24 could overflow into the sign bit.
uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The conversion to int32_t brings in the sign before scaling: 0x00010000 gives 1.0 and 0xFFFF8000
// gives -0.5.
double S15Fixed16(const unsigned char* p) {
    return static_cast<int32_t>(BigEndian32(p)) / 65536.0;
}

} // namespace

// The built-in profiles have the published sizes, are RGB display profiles
// with an XYZ connection space, and carry as colorants the same D50 matrix
// the space computes (to the 1/65536 precision of the profile's numbers).
TEST(DeRerazeColorSpace, BuiltInICCProfilesMatchTheirSpaces) {
    struct Case {
        void (*get)(const unsigned char*&, int&);
        eColorSpaceID id;
        int size;
    } const cases[] = {{&cColorSpace_sRGB::GetICCProfile, eColorSpaceID_sRGB, 3144},
                       {&cColorSpace_AdobeRGB98::GetICCProfile, eColorSpaceID_AdobeRGB98, 560},
                       {&cColorSpace_ProPhotoRGB::GetICCProfile, eColorSpaceID_ProPhotoRGB, 940}};
    for (const Case& c : cases) {
        const unsigned char* data = nullptr;
        int size = 0;
        c.get(data, size);
        ASSERT_NE(data, nullptr);
        // Both checks are ASSERT because the reads below use fixed offsets into the data and would
        // run past a shorter block.
        ASSERT_EQ(size, c.size);
        EXPECT_EQ(BigEndian32(data), uint32_t(c.size));
        // Three four-byte signatures follow one another here: device class, data colour space and
        // connection space.
        EXPECT_EQ(std::memcmp(data + 12, "mntrRGB XYZ ", 12), 0);
        EXPECT_EQ(std::memcmp(data + 36, "acsp", 4), 0);
        // Byte 8 of the header holds the major version of the profile format.
        EXPECT_EQ(data[8], 2);

        std::unique_ptr<cColorSpace> space(cColorSpace::FromID(c.id));
        const cMatrix33 m = space->GetRGBToXYZD50();
        const char* const names[3] = {"rXYZ", "gXYZ", "bXYZ"};
        // The tag table follows the 128-byte header: a count, then 12-byte entries of signature,
        // offset and size starting at 132.
        const uint32_t count = BigEndian32(data + 128);
        int found = 0;
        for (uint32_t t = 0; t < count; ++t) {
            const unsigned char* entry = data + 132 + 12 * t;
            for (int col = 0; col < 3; ++col) {
                if (std::memcmp(entry, names[col], 4) != 0)
                    continue;
                ++found;
                // Tag offsets count from the start of the profile. The XYZ data has its signature,
                // four reserved bytes and then three numbers from byte 8.
                const unsigned char* xyz = data + BigEndian32(entry + 4);
                ASSERT_EQ(std::memcmp(xyz, "XYZ ", 4), 0);
                for (int r = 0; r < 3; ++r)
                    EXPECT_NEAR(S15Fixed16(xyz + 8 + 4 * r), m.m[3 * r + col], 1.0 / 65536)
                        << names[col] << " " << r;
            }
        }
        // Without this count a profile lacking the colorant tags would pass, since the comparisons
        // above would not run.
        EXPECT_EQ(found, 3);
    }
}

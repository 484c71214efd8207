/*
 * Turns the chromaticities of three primaries and a white point into the RGB and XYZ matrices of a
 * colour space, and pairs them with two transfer curves that the space owns. ComputeAll does the
 * matrix work in double precision for both the static Compute functions and SetChromaticities, and
 * results are rounded to float at the end. Constructors set the chromaticities first, which may
 * throw, and adopt the curves last. The predefined spaces pass fixed numbers, while the generic
 * one takes a gamma or derives its primaries from D50 colorants and takes its curves as tables.
 */
#include "ImagingLibs/Zuzuzeve/cColorSpace.h"

#include <cmath>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cColorFormulas.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/icc_builder.h"

namespace DeReraze {

// ---- the curves owned by the predefined spaces ----------------------------

cTransferGamma::cTransferGamma(float pGamma) : fGamma(pGamma) {}
cTransferGamma::~cTransferGamma() = default;
cTransfer* cTransferGamma::Clone() const { return new cTransferGamma(fGamma); }
// The exponent is the reciprocal of fGamma, so a gamma above 1 encodes and one below 1 decodes:
// with 2.2, 0.5 becomes about 0.730; with 0.45454544 it becomes about 0.218.
float cTransferGamma::Evaluate(float x) {
    return static_cast<float>(std::pow(static_cast<double>(x), 1.0 / static_cast<double>(fGamma)));
}

cTransferLinearTo_sRGB::~cTransferLinearTo_sRGB() = default;
cTransfer* cTransferLinearTo_sRGB::Clone() const { return new cTransferLinearTo_sRGB(); }
// The power is evaluated in double and rounded once at the end. Values at or below the limit,
// negative ones included, stay on the straight line, so the power never sees a negative base.
float cTransferLinearTo_sRGB::Evaluate(float x) {
    if (x > 0.0031308f)
        return static_cast<float>(1.055 * std::pow(static_cast<double>(x), 0.4166666666666667) -
                                  0.055);
    return x * 12.92f;
}

cTransfer_sRGBToLinear::~cTransfer_sRGBToLinear() = default;
cTransfer* cTransfer_sRGBToLinear::Clone() const { return new cTransfer_sRGBToLinear(); }
// The reverse of cTransferLinearTo_sRGB: the limit 0.04045 is that curve's 0.0031308 x 12.92, so a
// value takes the matching branch both ways, apart from rounding at the limit itself.
float cTransfer_sRGBToLinear::Evaluate(float x) {
    if (x > 0.04045f)
        // 1/1.055 and 0.055/1.055
        return static_cast<float>(
            std::pow(static_cast<double>(x) * 0.9478672985781991 + 0.05213270142180095, 2.4));
    return x * 0.07739938f; // the single-precision 1/12.92
}

// ---- matrices ----------------------------------------------------------

namespace {

// Bradford cone-response matrix and the D50 white as XYZ (the single-precision
// chromaticity 0.34567, 0.3585 turned into XYZ with Y = 1).
constexpr double kBradford[9] = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135,
                                 0.0367, 0.0389, -0.0685, 1.0296};
constexpr double kD50[3] = {0.9642120249418419, 1.0, 0.8251882243169657};

constexpr double kMinTriangleDeterminant = 1e-6;

const char* const kSingularMessage =
    "The chromaticities of the primaries and the white point do not define a color space.";

// The row-major product a . b, in which b acts first on a column vector. It is collected in a
// local array so that out may be the same array as a or b.
void Multiply(const double a[9], const double b[9], double out[9]) {
    double r[9];
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r[3 * row + col] = a[3 * row] * b[col] + a[3 * row + 1] * b[3 + col] +
                               a[3 * row + 2] * b[6 + col];
    for (int k = 0; k < 9; ++k)
        out[k] = r[k];
}

bool AllFinite(const double m[9]) {
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(m[k]))
            return false;
    return true;
}

// Computed once, on the first call; C++ makes the initialisation of a local static safe between
// threads. The result of Invert3x3 is not tested because kBradford is a fixed, invertible matrix.
const double* BradfordInverse() {
    static const struct Inv {
        double m[9];
        Inv() : m{} { cColorSpace::Invert3x3(kBradford, m); }
    } inverse;
    return inverse.m;
}

// Bd^-1 . diag(rho) . Bd with rho[i] = (Bd_i . to) / (Bd_i . from), multiplied
// left to right as the formula reads (the ICC profile generator does the
// same, so its colorants and these matrices agree to the last bit that
// matters).
void BradfordAdaptation(const double from[3], const double to[3], double out[9]) {
    // The ratio of the target white's cone response to the source white's, one for each cone type.
    // Equal whites give three ones and so, within rounding, the identity. A zero response in the
    // source white gives a non-finite ratio, which ComputeAll catches through AllFinite.
    double rho[3];
    for (int i = 0; i < 3; ++i) {
        const double* row = kBradford + 3 * i;
        rho[i] = (row[0] * to[0] + row[1] * to[1] + row[2] * to[2]) /
                 (row[0] * from[0] + row[1] * from[1] + row[2] * from[2]);
    }
    const double* inverse = BradfordInverse();
    double scaled[9]; // Bd^-1 . diag(rho): column c scaled by rho[c]
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            scaled[3 * r + c] = inverse[3 * r + c] * rho[c];
    Multiply(scaled, kBradford, out);
}

// The four row-major results of ComputeAll: RGB to XYZ relative to the space's own white, the same
// adapted to D50, and the inverse of each. They stay in double so that the inverses are not taken
// from rounded values.
struct sMatrices {
    double rgbToXYZ[9];
    double xyzToRGB[9];
    double rgbToXYZD50[9];
    double xyzD50ToRGB[9];
};

// All four matrices in double precision; throws when the chromaticities give
// no invertible matrix (collinear primaries, a white with y = 0, ...), since
// the inverses would otherwise be left undefined.
void ComputeAll(double xR, double yR, double xG, double yG, double xB, double yB, double xW,
                double yW, sMatrices& out) {
    // Each column is one primary as (x, y, z) with z = 1 - x - y. w is the white's XYZ scaled to Y
    // = 1; a yW of 0 makes it non-finite, and the test below refuses it.
    const double p[9] = {xR, xG, xB, yR, yG, yB, 1.0 - xR - yR, 1.0 - xG - yG, 1.0 - xB - yB};
    const double w[3] = {xW / yW, 1.0, (1.0 - xW - yW) / yW};
    // det(P) is twice the area of the primaries' triangle. Collinear
    // primaries rarely give exactly 0 once their coordinates are rounded to
    // float (about 1e-8 is typical), so near-zero areas are refused too; real
    // spaces lie far above the bound (sRGB: 0.22).
    const double detP = p[0] * (p[4] * p[8] - p[5] * p[7]) - p[1] * (p[3] * p[8] - p[5] * p[6]) +
                        p[2] * (p[3] * p[7] - p[4] * p[6]);
    double pInv[9];
    // The determinant test is written as a negated comparison so that a NaN fails it as well.
    // Invert3x3 comes last and fills pInv only when the other tests have passed.
    if (!AllFinite(p) || !std::isfinite(w[0]) || !std::isfinite(w[2]) ||
        !(std::fabs(detP) > kMinTriangleDeterminant) || !cColorSpace::Invert3x3(p, pInv))
        DERERAZE_THROW(cArgumentException, kSingularMessage);
    // Solves P . s = w. The chromaticities fix only the direction of each primary; s gives the
    // amounts that make RGB (1, 1, 1) come out as the white, so each column of P is scaled by its
    // own s below.
    double s[3];
    for (int i = 0; i < 3; ++i)
        s[i] = pInv[3 * i] * w[0] + pInv[3 * i + 1] * w[1] + pInv[3 * i + 2] * w[2];
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            out.rgbToXYZ[3 * row + col] = p[3 * row + col] * s[col];
    if (!AllFinite(out.rgbToXYZ) || !cColorSpace::Invert3x3(out.rgbToXYZ, out.xyzToRGB) ||
        !AllFinite(out.xyzToRGB))
        DERERAZE_THROW(cArgumentException, kSingularMessage);

    // A white equal to the float D50 chromaticity needs no adaptation, and copying keeps both
    // matrices identical to the last bit. The comparison is exact: a caller of the double form who
    // passes 0.34567 rather than 0.34567f does not match and takes the other branch, with an
    // adaptation very close to the identity.
    if (xW == static_cast<double>(0.34567f) && yW == static_cast<double>(0.3585f)) {
        for (int k = 0; k < 9; ++k)
            out.rgbToXYZD50[k] = out.rgbToXYZ[k];
    } else {
        double adapt[9];
        // The adaptation goes from the space's white to D50 and is multiplied on the left, because
        // it acts on the XYZ that the RGB matrix has produced.
        BradfordAdaptation(w, kD50, adapt);
        Multiply(adapt, out.rgbToXYZ, out.rgbToXYZD50);
    }
    if (!AllFinite(out.rgbToXYZD50) || !cColorSpace::Invert3x3(out.rgbToXYZD50, out.xyzD50ToRGB) ||
        !AllFinite(out.xyzD50ToRGB))
        DERERAZE_THROW(cArgumentException, kSingularMessage);
}

// Widens the float chromaticities and runs the same computation, so the float and double callers
// differ only in the rounding of their input and output.
void ComputeAll(float xR, float yR, float xG, float yG, float xB, float yB, float xW, float yW,
                sMatrices& out) {
    ComputeAll(static_cast<double>(xR), static_cast<double>(yR), static_cast<double>(xG),
               static_cast<double>(yG), static_cast<double>(xB), static_cast<double>(yB),
               static_cast<double>(xW), static_cast<double>(yW), out);
}

cMatrix33 ToFloat(const double m[9]) {
    cMatrix33 r;
    for (int k = 0; k < 9; ++k)
        r.m[k] = static_cast<float>(m[k]);
    return r;
}

void CopyOut(const double m[9], double pResult[9]) {
    for (int k = 0; k < 9; ++k)
        pResult[k] = m[k];
}

} // namespace

// Inverse by cofactors divided by the determinant. A determinant of 0 or NaN returns false with
// pOut untouched. Near-singular input still succeeds, with very large or even infinite elements,
// so ComputeAll checks the results with AllFinite. All inputs are read into locals first, so pIn
// and pOut may be the same array.
bool cColorSpace::Invert3x3(const double pIn[9], double pOut[9]) {
    const double a = pIn[0], b = pIn[1], c = pIn[2];
    const double d = pIn[3], e = pIn[4], f = pIn[5];
    const double g = pIn[6], h = pIn[7], i = pIn[8];
    const double c00 = e * i - f * h;
    const double c01 = f * g - d * i;
    const double c02 = d * h - e * g;
    const double det = a * c00 + b * c01 + c * c02;
    if (det == 0.0 || std::isnan(det))
        return false;
    pOut[0] = c00 / det;
    pOut[1] = (c * h - b * i) / det;
    pOut[2] = (b * f - c * e) / det;
    pOut[3] = c01 / det;
    pOut[4] = (a * i - c * g) / det;
    pOut[5] = (c * d - a * f) / det;
    pOut[6] = c02 / det;
    pOut[7] = (b * g - a * h) / det;
    pOut[8] = (a * e - b * d) / det;
    return true;
}

// Defines two overloads for each name: floats in with a cMatrix33 returned, and doubles in with
// nine row-major doubles written to pResult. Either one computes all four matrices and hands out
// one, so code that needs several is cheaper with a cColorSpace object. Chromaticities that define
// no space throw cArgumentException before pResult is touched.
#define DERERAZE_COMPUTE_FORMS(name, field)                                                     \
    cMatrix33 cColorSpace::name(float xR, float yR, float xG, float yG, float xB, float yB,     \
                                float xW, float yW) {                                           \
        sMatrices all;                                                                          \
        ComputeAll(xR, yR, xG, yG, xB, yB, xW, yW, all);                                        \
        return ToFloat(all.field);                                                              \
    }                                                                                           \
    void cColorSpace::name(double xR, double yR, double xG, double yG, double xB, double yB,    \
                           double xW, double yW, double pResult[9]) {                           \
        sMatrices all;                                                                          \
        ComputeAll(xR, yR, xG, yG, xB, yB, xW, yW, all);                                        \
        CopyOut(all.field, pResult);                                                            \
    }

DERERAZE_COMPUTE_FORMS(ComputeRGBToXYZ, rgbToXYZ)
DERERAZE_COMPUTE_FORMS(ComputeXYZToRGB, xyzToRGB)
DERERAZE_COMPUTE_FORMS(ComputeRGBToXYZD50, rgbToXYZD50)
DERERAZE_COMPUTE_FORMS(ComputeXYZD50ToRGB, xyzD50ToRGB)

#undef DERERAZE_COMPUTE_FORMS

// ---- cColorSpace ---------------------------------------------------------

cColorSpace::cColorSpace() : fTransferToLinear(nullptr), fTransferFromLinear(nullptr) {}

// The curves stay null until the derived constructor adopts them. If the chromaticities are
// refused, the exception leaves here before any curve has been allocated.
cColorSpace::cColorSpace(const cVector2& pRed, const cVector2& pGreen, const cVector2& pBlue,
                         const cVector2& pWhite)
    : fTransferToLinear(nullptr), fTransferFromLinear(nullptr) {
    SetChromaticities(pRed, pGreen, pBlue, pWhite);
}

// The space owns both curves and deletes each one separately, so they must be two distinct objects
// made with new.
cColorSpace::~cColorSpace() {
    if (fTransferToLinear != nullptr) {
        delete fTransferToLinear;
        fTransferToLinear = nullptr;
    }
    if (fTransferFromLinear != nullptr) {
        delete fTransferFromLinear;
        fTransferFromLinear = nullptr;
    }
}

void cColorSpace::SetChromaticities(const cVector2& pRed, const cVector2& pGreen,
                                    const cVector2& pBlue, const cVector2& pWhite) {
    // Computed into a local first, because this is the step that can throw: on failure the
    // chromaticities and matrices keep their old values and still belong together.
    sMatrices all;
    ComputeAll(pRed.x, pRed.y, pGreen.x, pGreen.y, pBlue.x, pBlue.y, pWhite.x, pWhite.y, all);
    fRed = pRed;
    fGreen = pGreen;
    fBlue = pBlue;
    fWhite = pWhite;
    fRGBToXYZ = ToFloat(all.rgbToXYZ);
    fXYZToRGB = ToFloat(all.xyzToRGB);
    fRGBToXYZD50 = ToFloat(all.rgbToXYZD50);
    fXYZD50ToRGB = ToFloat(all.xyzD50ToRGB);
}

// Takes ownership of both pointers and does not delete curves already held, so it is meant for an
// object whose curves are still null, as in the constructors and in Clone.
void cColorSpace::AdoptCurves(cTransfer* pToLinear, cTransfer* pFromLinear) {
    fTransferToLinear = pToLinear;
    fTransferFromLinear = pFromLinear;
}

cVector2 cColorSpace::GetWhitePoint() const { return fWhite; }
int32_t cColorSpace::GetFlags() const { return 0; }

// The cast turns a negative ID into a very large number, so one comparison accepts exactly 0, 1
// and 2.
bool cColorSpace::IsValidID(eColorSpaceID pID) { return static_cast<uint32_t>(pID) < 3u; }

// The caller owns the new object. An ID that matches no case falls out of the switch and throws.
cColorSpace* cColorSpace::FromID(eColorSpaceID pID) {
    switch (pID) {
    case eColorSpaceID_sRGB:
        return new cColorSpace_sRGB();
    case eColorSpaceID_AdobeRGB98:
        return new cColorSpace_AdobeRGB98();
    case eColorSpaceID_ProPhotoRGB:
        return new cColorSpace_ProPhotoRGB();
    }
    DERERAZE_THROW(cArgumentException, "Argument pID refers to an unknown color space.");
}

// ---- predefined spaces ---------------------------------------------------

cColorSpace_sRGB::cColorSpace_sRGB()
    : cColorSpace(cVector2{0.64f, 0.33f}, cVector2{0.30f, 0.60f}, cVector2{0.15f, 0.06f},
                  cVector2{0.31271f, 0.32902f}) {
    // Held in unique_ptr until both exist: if the second allocation throws, the first curve is
    // freed. The other constructors that adopt curves follow the same pattern.
    std::unique_ptr<cTransfer> toLinear(new cTransfer_sRGBToLinear());
    std::unique_ptr<cTransfer> fromLinear(new cTransferLinearTo_sRGB());
    AdoptCurves(toLinear.release(), fromLinear.release());
}
cColorSpace_sRGB::~cColorSpace_sRGB() = default;
// Runs the constructor again rather than copying, so the matrices are recomputed from the same
// constants. The clones of the other two predefined spaces work the same way.
cColorSpace* cColorSpace_sRGB::Clone() const { return new cColorSpace_sRGB(); }
const char* cColorSpace_sRGB::GetName() const { return "sRGB IEC61966-2.1"; }

cColorSpace_AdobeRGB98::cColorSpace_AdobeRGB98()
    : cColorSpace(cVector2{0.64f, 0.33f}, cVector2{0.21f, 0.71f}, cVector2{0.15f, 0.06f},
                  cVector2{0.31271f, 0.32902f}) {
    // The gammas look swapped because cTransferGamma raises to 1 / gamma: 0.45454544 decodes with
    // an exponent of 2.2, and 2.2 encodes with 1 / 2.2.
    std::unique_ptr<cTransfer> toLinear(new cTransferGamma(0.45454544f));
    std::unique_ptr<cTransfer> fromLinear(new cTransferGamma(2.2f));
    AdoptCurves(toLinear.release(), fromLinear.release());
}
cColorSpace_AdobeRGB98::~cColorSpace_AdobeRGB98() = default;
cColorSpace* cColorSpace_AdobeRGB98::Clone() const { return new cColorSpace_AdobeRGB98(); }
const char* cColorSpace_AdobeRGB98::GetName() const { return "Adobe RGB (1998)"; }

// The white is the very D50 chromaticity that ComputeAll tests for, so this space takes the
// copying branch, and its plain and D50 matrices are equal. Changing a digit of either constant
// would send it through the adaptation instead.
cColorSpace_ProPhotoRGB::cColorSpace_ProPhotoRGB()
    : cColorSpace(cVector2{0.7347f, 0.2653f}, cVector2{0.1596f, 0.8404f},
                  cVector2{0.0366f, 0.0001f}, cVector2{0.34567f, 0.3585f}) {
    std::unique_ptr<cTransfer> toLinear(new cTransferGamma(0.5555556f));
    std::unique_ptr<cTransfer> fromLinear(new cTransferGamma(1.8f));
    AdoptCurves(toLinear.release(), fromLinear.release());
}
cColorSpace_ProPhotoRGB::~cColorSpace_ProPhotoRGB() = default;
cColorSpace* cColorSpace_ProPhotoRGB::Clone() const { return new cColorSpace_ProPhotoRGB(); }
const char* cColorSpace_ProPhotoRGB::GetName() const { return "ProPhoto RGB"; }

// The profiles are generated, not copied: one generator serves these
// accessors and the application's profile resources.
namespace {
// Passes on the generator's pointer without copying the bytes and narrows the byte count to the
// int that the accessors return.
void BuiltinProfile(tv::IccSpace pWhich, const unsigned char*& data, int& size) {
    size_t bytes = 0;
    data = tv::builtin_icc_profile(pWhich, &bytes);
    size = static_cast<int>(bytes);
}
} // namespace

void cColorSpace_sRGB::GetICCProfile(const unsigned char*& data, int& size) {
    BuiltinProfile(tv::IccSpace::sRGB, data, size);
}
void cColorSpace_AdobeRGB98::GetICCProfile(const unsigned char*& data, int& size) {
    BuiltinProfile(tv::IccSpace::AdobeRGB1998, data, size);
}
void cColorSpace_ProPhotoRGB::GetICCProfile(const unsigned char*& data, int& size) {
    BuiltinProfile(tv::IccSpace::ProPhotoRGB, data, size);
}

// ---- generic space -----------------------------------------------------

cColorSpace_GenericRGB::cColorSpace_GenericRGB() = default;

// pGamma is the encoding gamma: 2.2 makes the decoder cTransferGamma(1 / 2.2), which raises to the
// power 2.2. The base constructor runs first and throws on unusable chromaticities.
cColorSpace_GenericRGB::cColorSpace_GenericRGB(const cVector2& pRed, const cVector2& pGreen,
                                               const cVector2& pBlue, const cVector2& pWhite,
                                               float pGamma)
    : cColorSpace(pRed, pGreen, pBlue, pWhite) {
    std::unique_ptr<cTransfer> toLinear(new cTransferGamma(1.0f / pGamma));
    std::unique_ptr<cTransfer> fromLinear(new cTransferGamma(pGamma));
    AdoptCurves(toLinear.release(), fromLinear.release());
}

// Builds a space from data in the form of an ICC matrix profile. The base starts out empty; the
// primaries are recovered from the colorants, and SetChromaticities then recomputes all matrices
// from them instead of storing pColorants.
cColorSpace_GenericRGB::cColorSpace_GenericRGB(const cMatrix33& pColorants, float pWhiteX,
                                               float pWhiteY, float pWhiteZ,
                                               const unsigned short* pToLinearTable,
                                               int pToLinearSize,
                                               const unsigned short* pFromLinearTable,
                                               int pFromLinearSize) {
    // Media white chromaticity, in single precision.
    const cVector2 white = cColorFormulas::XYZToxy(cVector3{pWhiteX, pWhiteY, pWhiteZ});

    // The colorants are relative to D50: adapt them back to the media white
    // (its XYZ as given, not normalised) to find the native primaries.
    const double mediaWhite[3] = {static_cast<double>(pWhiteX), static_cast<double>(pWhiteY),
                                  static_cast<double>(pWhiteZ)};
    double adapt[9];
    // The arguments run opposite to those in ComputeAll: from D50 to the media white. Scaling the
    // media white by a constant scales every adapted colour alike, and that cancels when only xy
    // is taken, so it needs no normalising.
    BradfordAdaptation(kD50, mediaWhite, adapt);
    cVector2 primaries[3];
    for (int c = 0; c < 3; ++c) {
        // Column c of the row-major matrix: the XYZ of red, green or blue for c = 0, 1 or 2.
        const double col[3] = {static_cast<double>(pColorants.m[c]),
                               static_cast<double>(pColorants.m[3 + c]),
                               static_cast<double>(pColorants.m[6 + c])};
        float xyz[3];
        for (int r = 0; r < 3; ++r)
            xyz[r] = static_cast<float>(adapt[3 * r] * col[0] + adapt[3 * r + 1] * col[1] +
                                        adapt[3 * r + 2] * col[2]);
        primaries[c] = cColorFormulas::XYZToxy(cVector3{xyz[0], xyz[1], xyz[2]});
    }
    // Throws if the recovered primaries or the white define no space. No curve exists yet at this
    // point, so nothing has to be released.
    SetChromaticities(primaries[0], primaries[1], primaries[2], white);

    // The tables check themselves; the first curve is released if the second
    // one throws.
    std::unique_ptr<cTransfer> toLinear(new cTransfer_Table(pToLinearTable, pToLinearSize));
    std::unique_ptr<cTransfer> fromLinear(new cTransfer_Table(pFromLinearTable, pFromLinearSize));
    AdoptCurves(toLinear.release(), fromLinear.release());
}

cColorSpace_GenericRGB::~cColorSpace_GenericRGB() = default;

// Copies the chromaticities and matrices field by field, so the clone matches to the last bit and
// ComputeAll, which can throw, is not run again. A field added to the class has to be copied here
// as well. The curves are cloned, not shared, since each space deletes its own; a null curve stays
// null.
cColorSpace* cColorSpace_GenericRGB::Clone() const {
    std::unique_ptr<cTransfer> toLinear(fTransferToLinear ? fTransferToLinear->Clone() : nullptr);
    std::unique_ptr<cTransfer> fromLinear(fTransferFromLinear ? fTransferFromLinear->Clone()
                                                              : nullptr);
    std::unique_ptr<cColorSpace_GenericRGB> copy(new cColorSpace_GenericRGB());
    copy->fRed = fRed;
    copy->fGreen = fGreen;
    copy->fBlue = fBlue;
    copy->fWhite = fWhite;
    copy->fRGBToXYZ = fRGBToXYZ;
    copy->fXYZToRGB = fXYZToRGB;
    copy->fRGBToXYZD50 = fRGBToXYZD50;
    copy->fXYZD50ToRGB = fXYZD50ToRGB;
    // The copy comes from the default constructor and holds no curves yet, so adopting these
    // replaces nothing. Until this line the unique_ptrs free everything if an allocation throws.
    copy->AdoptCurves(toLinear.release(), fromLinear.release());
    return copy.release();
}

const char* cColorSpace_GenericRGB::GetName() const { return "Generic RGB"; }

} // namespace DeReraze

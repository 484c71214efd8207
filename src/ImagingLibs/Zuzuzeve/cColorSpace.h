// RGB colour spaces of the DeReraze class library. A space is three primaries
// and a white point (xy chromaticities), the four 3 x 3 matrices derived from
// them and two owned transfer curves (decode to linear light, encode back).
//
// The library's connection space is CIE XYZ relative to D50: bitmaps decode
// through GetTransferToLinear and GetRGBToXYZD50 and encode through
// GetXYZD50ToRGB and GetTransferFromLinear, so images of different spaces meet
// in one XYZ. The D50 matrices are Bradford-adapted from the space's own white.
//
// A space is read-only after construction and may be read from any number of
// threads. Getters return copies, or curve pointers that the space keeps
// owning. Code that needs a space of its own takes a Clone().
#pragma once

#include <cstdint>

#include "ImagingLibs/Zuzuzeve/cMatrix33.h"
#include "ImagingLibs/Zuzuzeve/cTransfer.h"

namespace DeReraze {

// Fixed underlying type: any 32-bit value, unknown ones included, is a valid
// value of the enumeration and is rejected by FromID rather than being UB.
enum eColorSpaceID : int32_t {
    eColorSpaceID_sRGB = 0,
    eColorSpaceID_AdobeRGB98 = 1,
    eColorSpaceID_ProPhotoRGB = 2,
};

class cColorSpace {
public:
    cColorSpace();
    // Stores the chromaticities and computes the four matrices. Primaries that
    // are collinear, or a white that cannot be expressed in them, throw
    // cArgumentException: no usable matrices exist for them.
    cColorSpace(const cVector2& pRed, const cVector2& pGreen, const cVector2& pBlue,
                const cVector2& pWhite);
    cColorSpace(const cColorSpace&) = delete;
    cColorSpace& operator=(const cColorSpace&) = delete;
    virtual ~cColorSpace();

    virtual cColorSpace* Clone() const = 0;
    virtual cVector2 GetWhitePoint() const;
    virtual int32_t GetFlags() const;
    virtual const char* GetName() const = 0;

    // A new sRGB, Adobe RGB (1998) or ProPhoto RGB space owned by the caller;
    // any other value throws cArgumentException.
    static cColorSpace* FromID(eColorSpaceID pID);
    static bool IsValidID(eColorSpaceID pID);

    cVector2 GetRedXY() const { return fRed; }
    cVector2 GetGreenXY() const { return fGreen; }
    cVector2 GetBlueXY() const { return fBlue; }
    cVector2 GetWhiteXY() const { return fWhite; }
    // Owned by the space: the caller must not delete them.
    cTransfer* GetTransferToLinear() const { return fTransferToLinear; }
    cTransfer* GetTransferFromLinear() const { return fTransferFromLinear; }
    cMatrix33 GetRGBToXYZ() const { return fRGBToXYZ; }
    cMatrix33 GetXYZToRGB() const { return fXYZToRGB; }
    cMatrix33 GetRGBToXYZD50() const { return fRGBToXYZD50; }
    cMatrix33 GetXYZD50ToRGB() const { return fXYZD50ToRGB; }

    // The matrices from eight chromaticity coordinates. The float forms work
    // in double on the float coordinates and round each element to float; the
    // double forms keep double and write nine row-major doubles. All throw
    // cArgumentException for chromaticities that give no invertible matrix.
    static cMatrix33 ComputeRGBToXYZ(float xR, float yR, float xG, float yG, float xB, float yB,
                                     float xW, float yW);
    static cMatrix33 ComputeXYZToRGB(float xR, float yR, float xG, float yG, float xB, float yB,
                                     float xW, float yW);
    static cMatrix33 ComputeRGBToXYZD50(float xR, float yR, float xG, float yG, float xB,
                                        float yB, float xW, float yW);
    static cMatrix33 ComputeXYZD50ToRGB(float xR, float yR, float xG, float yG, float xB,
                                        float yB, float xW, float yW);
    static void ComputeRGBToXYZ(double xR, double yR, double xG, double yG, double xB, double yB,
                                double xW, double yW, double pResult[9]);
    static void ComputeXYZToRGB(double xR, double yR, double xG, double yG, double xB, double yB,
                                double xW, double yW, double pResult[9]);
    static void ComputeRGBToXYZD50(double xR, double yR, double xG, double yG, double xB,
                                   double yB, double xW, double yW, double pResult[9]);
    static void ComputeXYZD50ToRGB(double xR, double yR, double xG, double yG, double xB,
                                   double yB, double xW, double yW, double pResult[9]);

    // Inverse of a row-major 3 x 3 matrix by cofactors over the determinant.
    // False, with pOut untouched, when the determinant is 0 or not a number.
    static bool Invert3x3(const double pIn[9], double pOut[9]);

    cVector2 fRed;
    cVector2 fGreen;
    cVector2 fBlue;
    cVector2 fWhite;
    cTransfer* fTransferToLinear;
    cTransfer* fTransferFromLinear;
    cMatrix33 fRGBToXYZ;
    cMatrix33 fXYZToRGB;
    cMatrix33 fRGBToXYZD50;
    cMatrix33 fXYZD50ToRGB;

protected:
    // Stores the chromaticities and computes the four matrices (throws as the
    // four-vector constructor does, before changing anything).
    void SetChromaticities(const cVector2& pRed, const cVector2& pGreen, const cVector2& pBlue,
                           const cVector2& pWhite);
    // Takes ownership of both curves (either may be null).
    void AdoptCurves(cTransfer* pToLinear, cTransfer* pFromLinear);
};

class cColorSpace_sRGB : public cColorSpace {
public:
    cColorSpace_sRGB();
    ~cColorSpace_sRGB() override;
    cColorSpace* Clone() const override;
    const char* GetName() const override;
    // The built-in ICC profile of the space, from the same generator as the
    // application's profile resources; the block lives as long as the process.
    static void GetICCProfile(const unsigned char*& data, int& size);
};

class cColorSpace_AdobeRGB98 : public cColorSpace {
public:
    cColorSpace_AdobeRGB98();
    ~cColorSpace_AdobeRGB98() override;
    cColorSpace* Clone() const override;
    const char* GetName() const override;
    static void GetICCProfile(const unsigned char*& data, int& size);
};

class cColorSpace_ProPhotoRGB : public cColorSpace {
public:
    cColorSpace_ProPhotoRGB();
    ~cColorSpace_ProPhotoRGB() override;
    cColorSpace* Clone() const override;
    const char* GetName() const override;
    static void GetICCProfile(const unsigned char*& data, int& size);
};

class cColorSpace_GenericRGB : public cColorSpace {
public:
    // No curves: a space to be filled by Clone().
    cColorSpace_GenericRGB();
    // Decoding is x^pGamma, encoding x^(1/pGamma).
    cColorSpace_GenericRGB(const cVector2& pRed, const cVector2& pGreen, const cVector2& pBlue,
                           const cVector2& pWhite, float pGamma);
    // The data of an ICC matrix-and-curves profile: colorant columns relative
    // to D50 (red, green, blue), the media white XYZ and two 16-bit tone tables.
    cColorSpace_GenericRGB(const cMatrix33& pColorants, float pWhiteX, float pWhiteY,
                           float pWhiteZ, const unsigned short* pToLinearTable, int pToLinearSize,
                           const unsigned short* pFromLinearTable, int pFromLinearSize);
    ~cColorSpace_GenericRGB() override;
    // Same chromaticities and matrices, clones of the curves (null stays null).
    cColorSpace* Clone() const override;
    const char* GetName() const override;
};

} // namespace DeReraze

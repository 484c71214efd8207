// Transfer curves (one-dimensional functions on [0, 1]) and the look-up tables
// that image operations sample them into. Evaluating a curve per sample costs
// a power function, so conversions build a table once per call and index it
// per sample. The tables are stored inside the objects (up to 256 KiB): make
// them with new, use them for one conversion and delete them.
//
// The gamma and sRGB curves are implemented beside the colour spaces that own
// them (cColorSpace.cpp); the table curve and the look-up tables here.
#pragma once

#include <cstdint>

namespace DeReraze {

class cTransfer {
public:
    cTransfer() = default;
    cTransfer(const cTransfer&) = delete;
    cTransfer& operator=(const cTransfer&) = delete;
    virtual ~cTransfer();
    // A new, independent copy owned by the caller.
    virtual cTransfer* Clone() const = 0;
    // Not const: some curves (the Hermite splines) build their tables lazily.
    virtual float Evaluate(float x) = 0;
};

// x^(1 / fGamma), the power taken in double precision.
class cTransferGamma : public cTransfer {
public:
    explicit cTransferGamma(float pGamma);
    ~cTransferGamma() override;
    cTransfer* Clone() const override;
    float Evaluate(float x) override;

    float fGamma;
};

// IEC 61966-2-1 encoding: linear light to sRGB.
class cTransferLinearTo_sRGB : public cTransfer {
public:
    cTransferLinearTo_sRGB() = default;
    ~cTransferLinearTo_sRGB() override;
    cTransfer* Clone() const override;
    float Evaluate(float x) override;
};

// IEC 61966-2-1 decoding: sRGB to linear light.
class cTransfer_sRGBToLinear : public cTransfer {
public:
    cTransfer_sRGBToLinear() = default;
    ~cTransfer_sRGBToLinear() override;
    cTransfer* Clone() const override;
    float Evaluate(float x) override;
};

// A curve given by 16-bit samples at equal steps over [0, 1] (an ICC tone
// table), interpolated linearly. fTable has fTableSize + 1 entries; the extra
// one repeats the last so the interpolation may read one past.
class cTransfer_Table : public cTransfer {
public:
    // No curve: Evaluate gives 0 and Clone gives another empty table.
    cTransfer_Table();
    cTransfer_Table(const unsigned short* pTable, int pTableSize);
    ~cTransfer_Table() override;
    cTransfer* Clone() const override;
    float Evaluate(float x) override;

    float* fTable;
    int32_t fTableSize;
};

// Base of the four table directions. Not a cTransfer. The tables do not keep
// the curve: it may be deleted once the table is built.
class cTransferLUT {
public:
    cTransferLUT() = default;
    cTransferLUT(const cTransferLUT&) = delete;
    cTransferLUT& operator=(const cTransferLUT&) = delete;
    virtual ~cTransferLUT();
    // Refills the table from another curve; a null curve throws and leaves
    // the table unchanged.
    virtual void BuildCache(cTransfer* pTransfer) = 0;

    // Index of a float in the float-to-integer tables: 0 below 0 or for NaN,
    // 65535 above 1, else v x 65535 in single precision, truncated.
    static int Quantize(float v) {
        if (!(v >= 0.0f))
            return 0;
        if (v > 1.0f)
            return 65535;
        return static_cast<int>(v * 65535.0f);
    }
};

// The four table classes differ only in the entry type and count of fCache
// and in how BuildCache fills it (cTransfer.cpp).
#define DERERAZE_DECLARE_TRANSFER_LUT(cls, tEntry, entryCount)                                  \
    class cls : public cTransferLUT {                                                           \
    public:                                                                                     \
        explicit cls(cTransfer* pTransfer);                                                     \
        ~cls() override;                                                                        \
        void BuildCache(cTransfer* pTransfer) override;                                         \
        tEntry fCache[entryCount];                                                              \
    };

// Indexed by an 8-bit sample: entry i = curve(i / 255).
DERERAZE_DECLARE_TRANSFER_LUT(cTransferLUT_I8F32, float, 256)
// Indexed by a 16-bit sample: entry i = curve(i / 65535).
DERERAZE_DECLARE_TRANSFER_LUT(cTransferLUT_I16F32, float, 65536)
// Indexed by Quantize(v): entry i = curve(i / 65535) x 255, truncated.
DERERAZE_DECLARE_TRANSFER_LUT(cTransferLUT_F32I8, unsigned char, 65536)
// Indexed by Quantize(v): entry i = curve(i / 65535) x 65535, truncated.
DERERAZE_DECLARE_TRANSFER_LUT(cTransferLUT_F32I16, unsigned short, 65536)

#undef DERERAZE_DECLARE_TRANSFER_LUT

} // namespace DeReraze

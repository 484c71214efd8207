#include "ImagingLibs/Zuzuzeve/cTransfer.h"

#include <cmath>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cException.h"

namespace DeReraze {

namespace {

// The single-precision steps of the table grids. i * step is formed in single
// precision; for the last index it comes out exactly 1.0.
constexpr float kStep8 = 1.0f / 255.0f;     // 0.003921569
constexpr float kStep16 = 1.0f / 65535.0f;  // 1.5259022e-05

// A curve value is clamped before it is scaled to an integer: a curve may
// stray outside [0, 1] (a spline overshooting).
using detail::ClampUnit;

void CheckCurve(const detail::sThrowSite& pSite, const cTransfer* pTransfer) {
    detail::CheckNotNull(pSite, pTransfer, "Argument pTransfer cannot be null.");
}

// Entry i of a table is pEncode(curve(i x pStep)), the product formed in
// single precision.
template <class tEntry, int kCount, class tEncode>
void FillTable(tEntry (&pCache)[kCount], cTransfer* pTransfer, float pStep, tEncode pEncode) {
    for (int i = 0; i < kCount; ++i)
        pCache[i] = pEncode(pTransfer->Evaluate(static_cast<float>(i) * pStep));
}

} // namespace

cTransfer::~cTransfer() = default;
cTransferLUT::~cTransferLUT() = default;

// ---- table curve --------------------------------------------------------

cTransfer_Table::cTransfer_Table() : fTable(nullptr), fTableSize(0) {}

cTransfer_Table::cTransfer_Table(const unsigned short* pTable, int pTableSize)
    : fTable(nullptr), fTableSize(0) {
    if (pTable == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTable cannot be null.");
    if (pTableSize <= 1)
        DERERAZE_THROW(cArgumentException, "Argument pTableSize must be greater than 1.");
    fTable = new float[static_cast<size_t>(pTableSize) + 1];
    fTableSize = pTableSize;
    for (int i = 0; i < pTableSize; ++i)
        fTable[i] = static_cast<float>(pTable[i]) * kStep16;
    fTable[pTableSize] = fTable[pTableSize - 1];
}

cTransfer_Table::~cTransfer_Table() {
    delete[] fTable;
    fTable = nullptr;
}

cTransfer* cTransfer_Table::Clone() const {
    std::unique_ptr<cTransfer_Table> copy(new cTransfer_Table());
    if (fTable != nullptr) {
        copy->fTable = new float[static_cast<size_t>(fTableSize) + 1];
        copy->fTableSize = fTableSize;
        for (int i = 0; i <= fTableSize; ++i)
            copy->fTable[i] = fTable[i];
    }
    return copy.release();
}

float cTransfer_Table::Evaluate(float x) {
    if (fTable == nullptr)
        return 0.0f; // an empty table has no curve; answer something harmless
    const int n = fTableSize;
    if (!(x > 0.0f))
        return fTable[0];
    const float last = static_cast<float>(n - 1);
    const float t = x * last;
    if (t >= last)
        return fTable[n - 1];
    const int i = static_cast<int>(t);
    const float f = t - static_cast<float>(i);
    return fTable[i] + (fTable[i + 1] - fTable[i]) * f;
}

// ---- look-up tables -----------------------------------------------------

// Every table constructor refuses a null curve itself (the exception names
// the constructor), then fills the table through its own BuildCache.
#define DERERAZE_DEFINE_TRANSFER_LUT(cls, step, encode)                                         \
    cls::cls(cTransfer* pTransfer) {                                                            \
        CheckCurve(DERERAZE_SITE, pTransfer);                                                   \
        BuildCache(pTransfer);                                                                  \
    }                                                                                           \
    cls::~cls() = default;                                                                      \
    void cls::BuildCache(cTransfer* pTransfer) {                                                \
        CheckCurve(DERERAZE_SITE, pTransfer);                                                   \
        FillTable(fCache, pTransfer, (step), (encode));                                         \
    }

DERERAZE_DEFINE_TRANSFER_LUT(cTransferLUT_I8F32, kStep8, [](float v) { return v; })
DERERAZE_DEFINE_TRANSFER_LUT(cTransferLUT_I16F32, kStep16, [](float v) { return v; })
DERERAZE_DEFINE_TRANSFER_LUT(cTransferLUT_F32I8, kStep16, [](float v) {
    return static_cast<unsigned char>(ClampUnit(v) * 255.0f);
})
DERERAZE_DEFINE_TRANSFER_LUT(cTransferLUT_F32I16, kStep16, [](float v) {
    return static_cast<unsigned short>(ClampUnit(v) * 65535.0f);
})

#undef DERERAZE_DEFINE_TRANSFER_LUT

} // namespace DeReraze

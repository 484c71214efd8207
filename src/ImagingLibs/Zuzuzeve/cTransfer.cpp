#include "ImagingLibs/Zuzuzeve/cTransfer.h"

#include <cmath>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cException.h"

namespace DeReraze {

namespace {

// The single-precision steps of the table grids. i * step is formed in single
// precision; for the last index it comes out exactly 1.0.
constexpr float kStep8 = 1.0f / 255.0f;     // 0.003921569
constexpr float kStep16 = 1.0f / 65535.0f;  // 1.5259022e-05

// A curve value brought into [0, 1] before it is scaled to an integer: a
// curve may stray outside (a spline overshooting), and converting such a
// float to an 8- or 16-bit integer would be undefined.
float ClampUnit(float v) {
    if (!(v >= 0.0f))
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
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

cTransferLUT_I8F32::cTransferLUT_I8F32(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    BuildCache(pTransfer);
}
cTransferLUT_I8F32::~cTransferLUT_I8F32() = default;

void cTransferLUT_I8F32::BuildCache(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    for (int i = 0; i < 256; ++i)
        fCache[i] = pTransfer->Evaluate(static_cast<float>(i) * kStep8);
}

cTransferLUT_I16F32::cTransferLUT_I16F32(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    BuildCache(pTransfer);
}
cTransferLUT_I16F32::~cTransferLUT_I16F32() = default;

void cTransferLUT_I16F32::BuildCache(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    for (int i = 0; i < 65536; ++i)
        fCache[i] = pTransfer->Evaluate(static_cast<float>(i) * kStep16);
}

cTransferLUT_F32I8::cTransferLUT_F32I8(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    BuildCache(pTransfer);
}
cTransferLUT_F32I8::~cTransferLUT_F32I8() = default;

void cTransferLUT_F32I8::BuildCache(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    for (int i = 0; i < 65536; ++i) {
        const float v = ClampUnit(pTransfer->Evaluate(static_cast<float>(i) * kStep16));
        fCache[i] = static_cast<unsigned char>(v * 255.0f);
    }
}

cTransferLUT_F32I16::cTransferLUT_F32I16(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    BuildCache(pTransfer);
}
cTransferLUT_F32I16::~cTransferLUT_F32I16() = default;

void cTransferLUT_F32I16::BuildCache(cTransfer* pTransfer) {
    if (pTransfer == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pTransfer cannot be null.");
    for (int i = 0; i < 65536; ++i) {
        const float v = ClampUnit(pTransfer->Evaluate(static_cast<float>(i) * kStep16));
        fCache[i] = static_cast<unsigned short>(v * 65535.0f);
    }
}

} // namespace DeReraze

// Transfer curves and their look-up tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"

using namespace DeReraze;

namespace {

// A curve that leaves [0, 1] on both sides and is NaN around 0.5: what a
// badly edited spline might do.
class cWildCurve : public cTransfer {
public:
    cTransfer* Clone() const override { return new cWildCurve(); }
    float Evaluate(float x) override {
        if (x > 0.49f && x < 0.51f)
            return std::numeric_limits<float>::quiet_NaN();
        return 3.0f * x - 1.0f;
    }
};

template <class E, class F>
std::string MessageOf(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.GetMessage();
    } catch (const cException& e) {
        return std::string("wrong class: ") + e.GetType();
    }
    return "no exception";
}

} // namespace

// Worked by hand from the IEC 61966-2-1 formulas: entry 100 is
// 100/65535 x 12.92 x 255 = 5.03, entry 32768 is (1.055 x 0.500008^(1/2.4) -
// 0.055) x 255 = 187.5, both truncated.
TEST(DeRerazeTransfer, EncodingTablesOfTheSRGBCurveTruncate) {
    cTransferLinearTo_sRGB curve;
    auto t8 = std::make_unique<cTransferLUT_F32I8>(&curve);
    const struct {
        int index, value;
    } goldens8[] = {{0, 0}, {1, 0}, {100, 5}, {32768, 187}, {65534, 254}, {65535, 255}};
    for (auto g : goldens8)
        EXPECT_EQ(t8->fCache[g.index], g.value) << "entry " << g.index;

    auto t16 = std::make_unique<cTransferLUT_F32I16>(&curve);
    EXPECT_EQ(t16->fCache[0], 0);
    EXPECT_EQ(t16->fCache[1], 12); // 12.92, not rounded up to 13
    EXPECT_EQ(t16->fCache[65534], 65534);
    EXPECT_EQ(t16->fCache[65535], 65535);
}

TEST(DeRerazeTransfer, DecodingTableOfTheSRGBCurve) {
    cTransfer_sRGBToLinear curve;
    auto t = std::make_unique<cTransferLUT_I8F32>(&curve);
    EXPECT_EQ(t->fCache[0], 0.0f);
    EXPECT_EQ(t->fCache[255], 1.0f); // the grid's last point is exactly 1
    EXPECT_EQ(t->fCache[10], (10.0f * (1.0f / 255.0f)) * 0.07739938f); // linear segment
    EXPECT_NEAR(t->fCache[128], 0.2158605f, 1e-6f);                       // 0.50196^2.4 segment

    auto t16 = std::make_unique<cTransferLUT_I16F32>(&curve);
    EXPECT_EQ(t16->fCache[65535], 1.0f);
    EXPECT_NEAR(t16->fCache[32896], t->fCache[128], 1e-6f); // 128 x 257 is the same value
}

TEST(DeRerazeTransfer, GammaCurves) {
    cTransferGamma encode(2.2f), decode(0.45454544f);
    EXPECT_EQ(encode.Evaluate(0.0f), 0.0f);
    EXPECT_EQ(encode.Evaluate(1.0f), 1.0f);
    EXPECT_NEAR(decode.Evaluate(0.5f), 0.2176376f, 1e-6f);
    EXPECT_NEAR(encode.Evaluate(decode.Evaluate(0.3f)), 0.3f, 1e-6f);
    std::unique_ptr<cTransfer> copy(decode.Clone());
    EXPECT_EQ(static_cast<cTransferGamma*>(copy.get())->fGamma, 0.45454544f);
}

TEST(DeRerazeTransfer, TableCurveInterpolatesAndClampsItsEnds) {
    const unsigned short samples[2] = {0, 65535};
    cTransfer_Table table(samples, 2);
    const struct {
        float x, y;
    } cases[] = {{-1.0f, 0.0f}, {0.0f, 0.0f}, {0.25f, 0.25f}, {1.0f, 1.0f}, {2.0f, 1.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (auto c : cases)
        EXPECT_FLOAT_EQ(table.Evaluate(c.x), c.y) << "x = " << c.x;

    const unsigned short ramp[5] = {0, 10000, 20000, 40000, 65535};
    std::unique_ptr<cTransfer> copy;
    {
        cTransfer_Table original(ramp, 5);
        copy.reset(original.Clone());
    } // the clone must not share the original's array (AddressSanitizer)
    EXPECT_FLOAT_EQ(copy->Evaluate(0.375f), 15000.0f / 65535.0f); // halfway from entry 1 to 2
    EXPECT_FLOAT_EQ(copy->Evaluate(1.0f), 1.0f);

    cTransfer_Table empty;
    EXPECT_EQ(empty.Evaluate(0.5f), 0.0f);
    std::unique_ptr<cTransfer> emptyCopy(empty.Clone());
    EXPECT_EQ(static_cast<cTransfer_Table*>(emptyCopy.get())->fTable, nullptr);
}

TEST(DeRerazeTransfer, ArgumentChecks) {
    const unsigned short one[1] = {0};
    EXPECT_EQ(MessageOf<cArgumentException>([&] { cTransfer_Table t(one, 1); }),
              "Argument pTableSize must be greater than 1.");
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { cTransfer_Table t(nullptr, 1); }),
              "Argument pTable cannot be null."); // the null check comes first

    const char* const kNullCurve = "Argument pTransfer cannot be null.";
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { cTransferLUT_I8F32 t(nullptr); }), kNullCurve);
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { auto t = std::make_unique<cTransferLUT_I16F32>(nullptr); }), kNullCurve);
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { auto t = std::make_unique<cTransferLUT_F32I8>(nullptr); }), kNullCurve);
    EXPECT_EQ(MessageOf<cArgumentNullException>([] { auto t = std::make_unique<cTransferLUT_F32I16>(nullptr); }), kNullCurve);

    // BuildCache refuses a null curve and keeps its table.
    cTransferGamma curve(2.2f);
    cTransferLUT_I8F32 table(&curve);
    const float before = table.fCache[77];
    EXPECT_EQ(MessageOf<cArgumentNullException>([&] { table.BuildCache(nullptr); }), kNullCurve);
    EXPECT_EQ(table.fCache[77], before);
    cTransferGamma other(1.0f);
    table.BuildCache(&other);
    EXPECT_FLOAT_EQ(table.fCache[51], 0.2f);
}

// Curve values outside [0, 1] (or NaN) are clamped before they are scaled to
// an integer: converting them directly would be undefined behaviour.
TEST(DeRerazeTransfer, EncodingTablesClampCurvesThatLeaveTheUnitRange) {
    cWildCurve curve;
    auto t8 = std::make_unique<cTransferLUT_F32I8>(&curve);
    auto t16 = std::make_unique<cTransferLUT_F32I16>(&curve);
    EXPECT_EQ(t8->fCache[0], 0);      // -1
    EXPECT_EQ(t8->fCache[65535], 255); // 2
    EXPECT_EQ(t16->fCache[0], 0);
    EXPECT_EQ(t16->fCache[65535], 65535);
    EXPECT_EQ(t8->fCache[32768], 0); // NaN
    EXPECT_EQ(t16->fCache[32768], 0);
    // Inside the range the ordinary truncation holds: x = 0.4 gives 0.2.
    const int i = 26214; // 26214 / 65535 = 0.4000
    const float v = 3.0f * (static_cast<float>(i) * (1.0f / 65535.0f)) - 1.0f;
    EXPECT_EQ(t8->fCache[i], static_cast<int>(v * 255.0f));
}

TEST(DeRerazeTransfer, QuantizerIndexesFloatTables) {
    const struct {
        float v;
        int q;
    } cases[] = {{-0.1f, 0}, {0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
                 {0.5f, 32767}, {1.0f, 65535}, {1.0000001f, 65535}, {1e30f, 65535},
                 {-std::numeric_limits<float>::infinity(), 0}};
    for (auto c : cases)
        EXPECT_EQ(cTransferLUT::Quantize(c.v), c.q) << c.v;
}

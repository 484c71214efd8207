/*
 * Pins down the results of a few engine helpers: a progress callback wrapper, a power-of-two table
 * filler, two record initialisers and an overflow-checked size product. The progress tests pass
 * plain functions that store what they received in globals, and the test bodies read those globals
 * back after the call. Counts must therefore be reset before a test relies on them. The table and
 * record tests instead plant known junk in memory first, so an entry or field the helper failed to
 * write shows up.
 */
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

using namespace tv;

namespace {

// Callbacks are plain function pointers, so what they saw goes in globals.
int g_calls = 0;
int g_flagOnEntry = -1;
float g_fraction = -1.0f;

// Reads the flag as it stood on entry, so the callbacks below call it before they write their own
// answer. In the other order g_flagOnEntry would hold the callback's value, not the preset one.
void note_call(const int* cancel, float fraction)
{
    ++g_calls;
    g_flagOnEntry = *cancel;
    g_fraction = fraction;
}

void leave_flag(int* cancel, float fraction) { note_call(cancel, fraction); }
void write_one(int* cancel, float fraction) { note_call(cancel, fraction); *cancel = 1; }
void write_minus_seven(int* cancel, float fraction) { note_call(cancel, fraction); *cancel = -7; }
void write_zero(int* cancel, float fraction) { note_call(cancel, fraction); *cancel = 0; }
// Relies on g_calls being 0 beforehand: note_call raises it to 1 on the first call, and later
// calls leave the flag alone.
void cancel_first_time_only(int* cancel, float fraction)
{
    note_call(cancel, fraction);
    if (g_calls == 1)
        *cancel = 1;
}

TEST(ReportProgress, NullCallbackMeansGoOn)
{
    EXPECT_EQ(report_progress(nullptr, 0.5f), 1);
}

TEST(ReportProgress, ResultFollowsTheFlagTheCallbackLeaves)
{
    struct Case {
        const char* name;
        progress_callback cb;
        int expected;
    };
    // A result of 1 means go on and 0 means stop. Any nonzero flag stops, negative ones included,
    // so a test for exactly 1 would fail the -7 case.
    const Case cases[] = {
        {"untouched", leave_flag, 1},
        {"writes 1", write_one, 0},
        {"writes -7", write_minus_seven, 0},
        {"writes 0", write_zero, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls = 0;
        // -1 differs from the expected 0, so a callback that never ran cannot pass for a preset
        // flag.
        g_flagOnEntry = -1;
        EXPECT_EQ(report_progress(c.cb, 0.25f), c.expected);
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(g_flagOnEntry, 0); // the flag is preset to 0
        EXPECT_EQ(g_fraction, 0.25f);
    }
}

TEST(ReportProgress, CancelIsSeenOnlyByTheCallThatAskedIt)
{
    g_calls = 0;
    EXPECT_EQ(report_progress(cancel_first_time_only, 0.1f), 0);
    EXPECT_EQ(report_progress(cancel_first_time_only, 0.2f), 1);
    EXPECT_EQ(g_flagOnEntry, 0); // a fresh flag, not the one set before
    EXPECT_EQ(g_calls, 2);
}

TEST(RgbeExponentTable, PowersOfTwoIncludingTheDenormal)
{
    struct Case {
        int offset;
        int index;
        float expected;
    };
    // Entry i holds 2^(i + offset - 128). With offset -8, entry 136 is 2^0 = 1; with offset 0 it
    // is 2^8 = 256.
    const Case cases[] = {
        {-8, 0, 0x1p-136f}, {-8, 128, 0.00390625f}, {-8, 136, 1.0f}, {-8, 255, 0x1p119f},
        {0, 0, 0x1p-128f},  {0, 128, 1.0f},         {0, 136, 256.0f}, {0, 255, 0x1p127f},
    };
    for (const int offset : {-8, 0}) {
        SCOPED_TRACE(offset);
        float table[257];
        table[256] = 12345.0f; // sentinel: exactly 256 entries are written
        EXPECT_EQ(fill_rgbe_exponent_table(table, offset), 256);
        EXPECT_EQ(table[256], 12345.0f);
        for (const Case& c : cases) {
            if (c.offset == offset) {
                EXPECT_EQ(table[c.index], c.expected) << "entry " << c.index;
            }
        }
        // Exact powers of two all the way down: each entry doubles the one before.
        for (int i = 1; i < 256; ++i)
            ASSERT_EQ(table[i], 2.0f * table[i - 1]) << "entry " << i;
        // Entry 0 must survive as a denormal, not be flushed to zero.
        EXPECT_EQ(std::fpclassify(table[0]), FP_SUBNORMAL);
        // fpclassify ignores the sign, so this also rules out a negative denormal.
        EXPECT_GT(table[0], 0.0f);
    }
}

TEST(RgbeExponentTable, PowersBeyondTheFloatRangeBecomeInfinity)
{
    // Offsets derived from an image's largest exponent can reach 136.
    float table[256];
    EXPECT_EQ(fill_rgbe_exponent_table(table, 136), 256);
    // Here entry i is 2^(i + 8): entry 119 gives 2^127, the last power a float can hold, and entry
    // 120 would need 2^128.
    EXPECT_EQ(table[119], 0x1p127f);
    EXPECT_TRUE(std::isinf(table[120]));
    EXPECT_TRUE(std::isinf(table[255]));
}

TEST(EngineRecordInit, ImageDescDefaults)
{
    ImageDesc d;
    // Fills the record with nonzero bytes, so the zeros expected below must come from the
    // initialiser.
    std::memset(&d, 0x5A, sizeof d);
    init_image_desc(&d);
    const int32_t expected[10] = {0, 0, 3, 8, 8, 0, 0, 0, 0, 0};
    const int32_t actual[10] = {d.iMax,   d.jMax,   d.spp,      d.bpsIn,     d.bpsOut,
                                d.rowIn, d.rowOut, d.bgrOrder, d.outLayout, d.srcFormat};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(actual[i], expected[i]) << "word " << i;
}

TEST(EngineRecordInit, OptimParamAllZero)
{
    optimParam p;
    std::memset(static_cast<void*>(&p), 0x5A, sizeof p);
    init_optim_param(&p);
    EXPECT_EQ(p.nbProc, 0);
    EXPECT_EQ(p.useTempFiles, 0);
    EXPECT_EQ(p.passMode, 0);
    EXPECT_EQ(p.photo, PhotoSize{});
    for (const char* path : {p.sourceFile, p.tempPath0, p.tempPath1, p.tempPath2, p.tempPath3,
                             p.tempPath4, p.tempPath5})
        EXPECT_EQ(path, nullptr);
}

TEST(CheckedSizeProduct, FitsOrRefuses)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // 60 MP (9504 x 6336), 3 samples, 2 bytes, 5 photos: 1.8 GB, just under
    // 2^31, so one size step more would wrap a 32-bit product.
    EXPECT_EQ(checked_size_product({9504, 6336, 3, 2, 5}), std::optional<size_t>(1806520320u));
    // The same stack as floats passes 2^31 and must still be exact.
    EXPECT_EQ(checked_size_product({9504, 6336, 3, 4, 5}), std::optional<size_t>(3613040640u));
    EXPECT_EQ(checked_size_product({0, kMax}), std::optional<size_t>(0));
    EXPECT_EQ(checked_size_product({kMax, 1}), std::optional<size_t>(static_cast<size_t>(kMax)));

    EXPECT_EQ(checked_size_product({kMax, 3}), std::nullopt);
    // The product is 2^64, which would wrap to 0 in 64 bits and look like a valid empty size.
    EXPECT_EQ(checked_size_product({int64_t{1} << 32, int64_t{1} << 32}), std::nullopt);
    EXPECT_EQ(checked_size_product({-1, 5}), std::nullopt);
    EXPECT_EQ(checked_size_product({100, 100, -3}), std::nullopt);
    // A negative factor is refused even beside a zero, so returning 0 early at the first zero
    // would break this case.
    EXPECT_EQ(checked_size_product({0, -1}), std::nullopt);
}

} // namespace

/*
 * Checks how reduceCAorNoise runs an aberration pass and then a noise pass over an RGBE image, and
 * what it reports meanwhile. The fixture hands it fake routines, which reach the current test's
 * FakeLog through one global pointer, take their return values from it and record what they were
 * asked. Fill values tell the stages apart: 0x33 is the input, 0xCA the aberration output, 0x0E
 * the noise output, so the bytes left show which results were kept. The last test drops the fakes
 * and sends a merged bracket through a MergeToHDR object.
 */
#include "merge/merge.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tv;

namespace {

// Fake passes: what each returns and what each was asked, so the pass
// around them can be checked alone.
struct FakeLog {
    int aberrationCalls = 0;
    int noiseCalls = 0;
    int allocations = 0;
    int32_t aberrationResult = 1;
    int32_t noiseResult = 1;
    int32_t strength = 0;
    int32_t rowBytes = 0;
    int32_t bits = 0;
    bool refuseMemory = false;
};
// The routines are plain functions with no context argument, so they find their log here. It is
// set only while an HdrPass test runs; a fake called outside one would dereference null.
FakeLog* fake = nullptr;

// Fills the whole output even when it is set to report failure, so a caller that kept a refused
// result would show 0xCA in the image.
int32_t fake_aberration(int32_t width, int32_t height, int32_t rowBytes, int32_t bits, int32_t* work,
                        const unsigned char*, int32_t mode, void* out)
{
    ++fake->aberrationCalls;
    fake->rowBytes = rowBytes;
    fake->bits = bits;
    EXPECT_EQ(work, nullptr);
    EXPECT_EQ(mode, 0);
    std::memset(out, 0xCA, static_cast<size_t>(width * height * 4));
    return fake->aberrationResult;
}

int32_t fake_noise(int32_t strength, int32_t width, int32_t height, int32_t, int32_t spp, int32_t bits,
                   const unsigned char* image, unsigned char* output)
{
    ++fake->noiseCalls;
    fake->strength = strength;
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(bits, 32);
    // Marks the first byte it saw, so the order of the passes shows.
    std::memset(output, 0x0E, static_cast<size_t>(width * height * 4));
    // Has to follow the memset, which would overwrite it. The byte is 0xCA if the aberration
    // result was kept and 0x33 if the noise pass got the original image.
    output[0] = image[0];
    return fake->noiseResult;
}

// Counts the request before deciding, so a refused allocation is counted too.
void* fake_allocate(size_t bytes)
{
    ++fake->allocations;
    return fake->refuseMemory ? nullptr : std::calloc(bytes, 1);
}

const tv::HdrPassRoutines kFakes{fake_aberration, fake_noise, fake_allocate};

class HdrPass : public ::testing::Test {
protected:
    void SetUp() override { fake = &log; }
    void TearDown() override { fake = nullptr; }
    FakeLog log;
    RecordingAlertSink alerts;
    NotificationRecorder progress{kProgressReportUpdated};
    // Only its address matters: the notifications must carry this same pointer.
    int dummyObject = 0;
};

TEST_F(HdrPass, WrongLengthOnlyLogs)
{
    // One byte short of the 4 x 6 x 5 = 120 that a 6 x 5 image needs.
    ByteVector data(4 * 6 * 5 - 1, 0x33);
    const ByteVector before = data;
    testing::internal::CaptureStderr();
    tv::reduceCAorNoise(6, 5, &dummyObject, data, 0, 1, 100, kFakes);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "rgbeData len is 119  while 120 expected\n");
    EXPECT_EQ(data, before);
    // The counters only go up, so a sum of 0 means that each is 0.
    EXPECT_EQ(log.allocations + log.aberrationCalls + log.noiseCalls, 0);
    EXPECT_TRUE(progress.notifications().empty());
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(HdrPass, NothingAskedChangesNothing)
{
    ByteVector data(4 * 6 * 5, 0x33);
    tv::reduceCAorNoise(6, 5, &dummyObject, data, 0, 0, 0, kFakes);
    EXPECT_EQ(data, ByteVector(4 * 6 * 5, 0x33));
    // The buffer is requested even when neither pass is asked for.
    EXPECT_EQ(log.allocations, 1);
    EXPECT_EQ(log.aberrationCalls + log.noiseCalls, 0);
    EXPECT_TRUE(progress.notifications().empty());
}

// Each pass's result is kept only when it returns above 0; the other pass
// runs either way, the noise pass on what the aberration pass left.
struct PassCase {
    const char* name;
    int32_t aberrationResult;
    int32_t noiseResult;
    uint8_t firstByte; // of the image afterwards
    uint8_t restByte;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class HdrPassResults : public HdrPass, public ::testing::WithParamInterface<PassCase> {};

TEST_P(HdrPassResults, KeptOnlyWhenAboveZero)
{
    const PassCase& c = GetParam();
    log.aberrationResult = c.aberrationResult;
    log.noiseResult = c.noiseResult;
    ByteVector data(4 * 6 * 5, 0x33);
    tv::reduceCAorNoise(6, 5, &dummyObject, data, 0, 1, 120, kFakes);
    EXPECT_EQ(log.aberrationCalls, 1);
    EXPECT_EQ(log.noiseCalls, 1);
    EXPECT_EQ(log.strength, 120);
    // Four bytes for each of the 6 pixels in a row.
    EXPECT_EQ(log.rowBytes, 24);
    EXPECT_EQ(log.bits, 32);
    EXPECT_EQ(data[0], c.firstByte);
    EXPECT_EQ(data[1], c.restByte);
    const auto notes = progress.notifications();
    // Stops the test here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(*notes[0].text(kProgressText), "Reducing chromatic aberrations on HDR image...");
    EXPECT_EQ(*notes[1].text(kProgressText), "Reducing noise on HDR image...");
    for (const auto& n : notes) {
        EXPECT_EQ(n.object, &dummyObject);
        EXPECT_EQ(*n.number(kProgressStatus), -1.0);
        EXPECT_EQ(n.text(kProgressDescription), nullptr);
    }
}

// With AberrationRefused the noise pass reads the untouched 0x33, copies it to byte 0 and fills
// the rest with 0x0E. With NoiseFailed its output is dropped and 0xCA stays throughout. Both 0 and
// negative results count as failure.
INSTANTIATE_TEST_SUITE_P(Results, HdrPassResults,
                         ::testing::Values(PassCase{"BothKept", 1, 1, 0xCA, 0x0E},
                                           PassCase{"AberrationRefused", 0, 1, 0x33, 0x0E},
                                           PassCase{"NoiseFailed", 1, -3, 0xCA, 0xCA},
                                           PassCase{"BothFailed", -4, 0, 0x33, 0x33}),
                         [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

TEST_F(HdrPass, BatchModeIsSilent)
{
    ByteVector data(4 * 6 * 5, 0x33);
    tv::reduceCAorNoise(6, 5, &dummyObject, data, 1, 1, 100, kFakes);
    EXPECT_EQ(log.aberrationCalls + log.noiseCalls, 2);
    EXPECT_TRUE(progress.notifications().empty());

    // Running out of memory in batch mode must also leave the image alone and raise no alert.
    log.refuseMemory = true;
    ByteVector again(4 * 6 * 5, 0x33);
    tv::reduceCAorNoise(6, 5, &dummyObject, again, 1, 1, 100, kFakes);
    EXPECT_EQ(again, ByteVector(4 * 6 * 5, 0x33));
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(HdrPass, NoMemoryRaisesTheAlertOfThePassAsked)
{
    log.refuseMemory = true;
    ByteVector data(4 * 6 * 5, 0x33);
    // With both passes asked for, the single alert names the aberration pass; the next call asks
    // for noise alone and gets the noise wording.
    tv::reduceCAorNoise(6, 5, &dummyObject, data, 0, 1, 100, kFakes);
    tv::reduceCAorNoise(6, 5, &dummyObject, data, 0, 0, 100, kFakes);
    EXPECT_EQ(data, ByteVector(4 * 6 * 5, 0x33));
    EXPECT_EQ(log.aberrationCalls + log.noiseCalls, 0);
    const auto shown = alerts.alerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_EQ(shown[0].message, "Insufficient memory for chromatic aberrations reduction");
    EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(shown[1].message, "Insufficient memory for noise reduction");
}

// The real passes on a small merged bracket: the image changes, stays a
// valid image, and nothing is shown in batch mode.
TEST(HdrPassReal, MergedBracketGoesThroughBothPasses)
{
    const int w = 96, h = 64;
    tvkit::BracketOptions options;
    options.noise_sigma = 3.0f;
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    const auto photos = tvkit::render_bracket(tvkit::make_scene(w, h), exposures, options);
    const auto stack = tvkit::pack_photos(photos);
    ByteVector hdr(static_cast<size_t>(w * h * 4));
    std::vector<float> curve(256), given = exposures;
    float stats[3];
    // The merge returns the row count on success; without a merged image the checks below would
    // mean nothing.
    ASSERT_EQ(merge_exposures_rgbe(nullptr, 0, 3, w, h, 3, -1.0f, 8, 0, curve.data(), given.data(), stack.data(),
                                   stats, hdr.data()),
              h);
    const ByteVector before = hdr;
    RecordingAlertSink alerts;
    NotificationRecorder progress(kProgressReportUpdated);
    // Through the merge object, which hands in the size it was given.
    MergeToHDR merger;
    ImageDims dims;
    dims.width = w;
    dims.height = h;
    dims.samplesPerPixel = 3;
    dims.bitsIn = 8;
    merger.setImageDims(dims);
    merger.reduceCAorNoise(hdr, 1, 1, 120);
    EXPECT_NE(hdr, before);
    EXPECT_TRUE(progress.notifications().empty());
    EXPECT_TRUE(alerts.alerts().empty());
    int zeros = 0;
    for (int i = 0; i < w * h; ++i) {
        // Each row holds four planes of w bytes, the exponents last. For i = 100 and w = 96 that
        // is row 1, column 4: 384 + 288 + 4 = 676. An exponent of 0 marks a black pixel.
        const uint8_t e = hdr[static_cast<size_t>((i / w) * 4 * w + 3 * w + i % w)];
        zeros += e == 0 ? 1 : 0;
    }
    EXPECT_EQ(zeros, 0); // the merge left no black pixel, and neither pass makes one
}

} // namespace

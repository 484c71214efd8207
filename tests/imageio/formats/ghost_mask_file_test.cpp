// Ghosting-mask files: the exact text the writer produces, the two-call
// reader, its size limits and its handling of damaged files.
#include "imageio/imageio.h"

#include "imageio/reader_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tv;

namespace {

// Writes ghosting-mask text files into a temporary folder and checks what the writer stores and
// what the two readers return. A caller first asks get_mask_info for the image size, the number of
// selections and the total of points, allocates its arrays from these, and then lets get_mask_data
// fill them. The readers report failures by return value and by a message on stderr, so the tests
// capture stderr and compare the text where it matters. Damaged input has to end in a return code,
// with the arrays still within the sizes announced.
class MaskFileTest : public readertest::TempDirTest {};

// N is the number of selections and T the total of points, here 3 + 2 = 5. Each selection starts
// with a space and each point ends with one, which gives the double space before S1 and the single
// one at the end.
const char* kSample = "TonalvistaGhostingMask W640 H480 N2 T5 S0 E1 P3 C10,20 30,40 50,60  S1 E0 P2 C5,5 6,6 ";

TEST_F(MaskFileTest, WriterProducesTheDocumentedLineAndReadsBack)
{
    const std::string p = path("mask.txt");
    const int e[2] = {1, 0};
    const int counts[2] = {3, 2};
    // Points lie as x, y pairs, selection after selection, so 5 points take 10 ints. The counts
    // alone tell where a selection starts: the second one begins at pts[6].
    const int pts[10] = {10, 20, 30, 40, 50, 60, 5, 5, 6, 6};
    ASSERT_EQ(write_mask_file(p.c_str(), 640, 480, 2, e, counts, pts), 5);
    const auto bytes = readertest::read_file(p);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kSample);

    int w = -1;
    int h = -1;
    int n = -1;
    ASSERT_EQ(get_mask_info(p.c_str(), &w, &h, &n), 5);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(n, 2);
    std::vector<int> eBack(2);
    std::vector<int> cBack(2);
    std::vector<int> pBack(10);
    ASSERT_EQ(get_mask_data(p.c_str(), eBack.data(), cBack.data(), pBack.data()), 5);
    EXPECT_EQ(eBack, (std::vector<int>{1, 0}));
    EXPECT_EQ(cBack, (std::vector<int>{3, 2}));
    EXPECT_EQ(pBack, (std::vector<int>(pts, pts + 10)));
}

TEST_F(MaskFileTest, ReadersAcceptNewlinesAndOutOfOrderSelections)
{
    const std::string p = path("mask.txt");
    // The second selection carries on over a line break, so its points are 3,4 and 5,6.
    readertest::write_text_file(p, "TonalvistaGhostingMask\nW10\n H20 N2\nT3\nS1 E7 P1 C1,2\n S0 E8 P2 C3,4\n5,6\n");
    int w = 0;
    int h = 0;
    int n = 0;
    ASSERT_EQ(get_mask_info(p.c_str(), &w, &h, &n), 3);
    int e[2];
    int c[2];
    int pts[6];
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(get_mask_data(p.c_str(), e, c, pts), 3);
    // A wrong selection number is only reported, and reading goes on. The messages have no line
    // end, so the two run together.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "get_mask_data - selection read is 1 but expected 0get_mask_data - selection read is 0 but expected 1");
    // Results are stored in file order, not by the S number: the selection marked S1 comes first
    // and fills e[0].
    EXPECT_EQ(e[0], 7);
    EXPECT_EQ(e[1], 8);
    EXPECT_EQ((std::vector<int>(pts, pts + 6)), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(MaskFileTest, SizeLimits)
{
    const std::string p = path("mask.txt");
    // 59 bytes: refused, the message giving 59 against 59.
    std::string text = "TonalvistaGhostingMask W1 H1 N1 T1 S0 E0 P1 C1,1 ";
    // The text has 49 characters, so 10 spaces are added. The spaces matter only for the length.
    text += std::string(59 - text.size(), ' ');
    readertest::write_text_file(p, text);
    int w = 0;
    int h = 0;
    int n = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_mask_info(p.c_str(), &w, &h, &n), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "get_mask_info - " + p + " is too short to be a valid Tonalvista Ghosting Mask file (59 vs 59)\n");
    // With 60 bytes the file is accepted, and the result is the total of points from T.
    readertest::write_text_file(p, text + " ");
    EXPECT_EQ(get_mask_info(p.c_str(), &w, &h, &n), 1);

    readertest::write_text_file(p, text + std::string(1000000, ' '));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_mask_info(p.c_str(), &w, &h, &n), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "get_mask_info - " + p + " size 1000059 more than 1000 Kb\n");

    // Zero selections: a valid but short file that the info reader refuses.
    ASSERT_EQ(write_mask_file(p.c_str(), 8, 9, 0, nullptr, nullptr, nullptr), 0);
    const auto bytes = readertest::read_file(p);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "TonalvistaGhostingMask W8 H9 N0 T0");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_mask_info(p.c_str(), &w, &h, &n), -2);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(MaskFileTest, DamagedContents)
{
    const std::string p = path("mask.txt");
    // Start values other than zero, so the checks below prove that the reader itself cleared them.
    int w = 9;
    int h = 9;
    int n = 9;
    int e[4] = {};
    int c[4] = {};
    int pts[16] = {};

    // Not a mask file: info says so and returns 0 with zero sizes.
    readertest::write_text_file(p, std::string(80, 'x'));
    ::testing::internal::CaptureStderr();
    // The 80 characters pass the size limit, so it is the missing header that is noticed. The same
    // file gives 0 here but -2 from get_mask_data.
    EXPECT_EQ(get_mask_info(p.c_str(), &w, &h, &n), 0);
    EXPECT_EQ(get_mask_data(p.c_str(), e, c, pts), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "get_mask_info - " + p + " isn't a Tonalvista Ghosting Mask file" + "get_mask_data - " + p +
                  " isn't a Tonalvista Ghosting Mask file");
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(n, 0);

    // More points than the total: the selections before keep their values.
    readertest::write_text_file(p, "TonalvistaGhostingMask W1 H1 N2 T2 S0 E4 P1 C7,8  S1 E5 P2 C1,1 2,2 ");
    ::testing::internal::CaptureStderr();
    // One point is already read and the second selection announces 2 more, 3 against a total of 2.
    // The caller sizes its point array from that total, so going on would write past its end.
    EXPECT_EQ(get_mask_data(p.c_str(), e, c, pts), -3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "get_mask_data path 1 - nbPoints is 2  but total is 2 (read already 1)");
    EXPECT_EQ(e[0], 4);
    EXPECT_EQ(pts[0], 7);
    EXPECT_EQ(pts[1], 8);

    struct Case {
        const char* text;
        int info;
        int data;
    };
    // Spaces pad each text beyond 59 bytes, so that the contents decide and not the length.
    // get_mask_info looks no further than the header numbers: a bad selection behind them still
    // gives the T value, and only get_mask_data finds it. T99999999999 is more than a 32-bit int
    // can hold.
    const Case cases[] = {
        // Negative sizes would make callers allocate nonsense.
        {"TonalvistaGhostingMask W1 H1 N-1 T0                                       ", -2, -2},
        {"TonalvistaGhostingMask W1 H1 N1 T-5                                       ", -2, -2},
        {"TonalvistaGhostingMask W1 H1 N1 T1 S0 E0 P-1 C                             ", 1, -2},
        {"TonalvistaGhostingMask W1 H1 N1 T1 S0 E0 X1 C1,1                           ", 1, -2},
        {"TonalvistaGhostingMask W1 H1 N1 T2 S0 E0 P2 C1,1 zz                        ", 2, -1},
        {"TonalvistaGhostingMask W1 H1 N1 T99999999999 S0                             ", 0, -2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        readertest::write_text_file(p, k.text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(get_mask_info(p.c_str(), &w, &h, &n), k.info);
        EXPECT_EQ(get_mask_data(p.c_str(), e, c, pts), k.data);
        ::testing::internal::GetCapturedStderr();
    }

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_mask_info(path("missing").c_str(), &w, &h, &n), -1);
    EXPECT_EQ(get_mask_data(path("missing").c_str(), e, c, pts), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "get_mask_info - could not open input file\nget_mask_data - could not open input file\n");
}

TEST_F(MaskFileTest, DamagedFilesNeverCrash)
{
    const std::string good = path("good.txt");
    const int e[3] = {1, 2, 3};
    // The middle selection has no points, so damage also falls around an empty one. 4 + 0 + 3 = 7
    // points make the 14 ints below.
    const int counts[3] = {4, 0, 3};
    const int pts[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ASSERT_EQ(write_mask_file(good.c_str(), 64, 48, 3, e, counts, pts), 7);
    const std::string p = path("bad.txt");
    readertest::for_each_damaged_copy(readertest::read_file(good), [&](const readertest::Bytes& bad) {
        readertest::write_file(p, bad);
        int w = 0;
        int h = 0;
        int n = 0;
        ::testing::internal::CaptureStderr();
        const int t = get_mask_info(p.c_str(), &w, &h, &n);
        // Damage to a digit can turn a count into a huge but well-formed number; the bounds keep
        // the allocations small.
        if (t >= 0 && n < 100 && t < 1000) {
            // The extra element keeps data() pointing at real storage even when a count is 0.
            std::vector<int> ev(static_cast<size_t>(n) + 1);
            std::vector<int> cv(static_cast<size_t>(n) + 1);
            std::vector<int> pv(2 * static_cast<size_t>(t) + 2);
            const int r = get_mask_data(p.c_str(), ev.data(), cv.data(), pv.data());
            // Negative codes pass as well; what must not happen is more points than get_mask_info
            // announced.
            EXPECT_LE(r, t);
        }
        ::testing::internal::GetCapturedStderr();
    });
}

} // namespace

// Radiance RGBE files: write-then-read round trips (run-length and flat),
// the encoder's exact codes, the readers' error table, the capture metadata
// header keys, the preview reader, strip writing and damaged files.
#include "imageio/imageio.h"
#include "imageio/comma_locale.h"

#include "imageio/reader_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace tv;

namespace {

using readertest::Bytes;

// RgbePlanarRows with runs of many lengths, so both code kinds appear.
Bytes test_image(int w, int h)
{
    // RgbePlanarRows layout: each row holds its R, G, B and E planes one after another, w bytes
    // each, so column x of plane p in row y is at (y * 4 + p) * w + x. The checks in the
    // round-trip test use the same formula.
    Bytes img(4 * static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int p = 0; p < 4; ++p)
            for (int x = 0; x < w; ++x) {
                // The run length goes from 1 to 9 and changes every 7 columns. In row 0, plane 0,
                // columns 0 to 6 have run 1 and differ from byte to byte, while columns 7 to 13
                // have run 2 and take x / run = 3, 4, 4, 5, 5, 6, 6.
                const int run = 1 + (x / 7 + y + p) % 9; // stretches of equal values
                // The exponent plane stays between 120 and 135, so no pixel is an empty one with
                // exponent 0. The colour planes are allowed to wrap modulo 256.
                img[(static_cast<size_t>(y) * 4 + p) * w + x] =
                    static_cast<uint8_t>(p == 3 ? 120 + (x / run) % 16 : (x / run) * 31 + y * 17 + p);
            }
    return img;
}

std::string header_of(const Bytes& file)
{
    // Up to and including the resolution line.
    const std::string s(file.begin(), file.end());
    // The text must hold a blank line. The resolution line starts two characters after the match,
    // and the search for its newline begins there.
    const size_t blank = s.find("\n\n");
    return s.substr(0, s.find('\n', blank + 2) + 1);
}

// The base fixture supplies path() for file names and dir_, the directory that the short-write
// test expects to find empty.
class RadianceTest : public readertest::TempDirTest {};

struct RoundTrip {
    int width;
    int height;
};
// GoogleTest finds this by name lookup and shows a parameter as "300x7" instead of as raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class RadianceRoundTrip : public RadianceTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RadianceRoundTrip, WriteThenReadGivesIdenticalPlanes)
{
    const int w = GetParam().width;
    const int h = GetParam().height;
    const Bytes img = test_image(w, h);
    const std::string p = path("img.hdr");
    // On success the writer returns the number of rows, as the full-size reader does below. The
    // two null arguments leave out the capture record and the profile name, so the header has no
    // metadata keys.
    ASSERT_EQ(zq_io_rgbe_write_with_exif(p.c_str(), w, h, nullptr, nullptr, img.data()), h);

    const Bytes file = readertest::read_file(p);
    const std::string head = header_of(file);
    EXPECT_EQ(head, "#?RADIANCE\nGenerated with Tonalvista 0.1 for Linux\nFORMAT=32-bit_rle_rgbe\n\n-Y " +
                        std::to_string(h) + " +X " + std::to_string(w) + "\n");
    // A scanline header has 15 bits for the width, since its third byte must stay below 128. 32767
    // is 127 * 256 + 255 and still fits; 32768 would need 128 there, so such rows are stored as
    // plain pixels.
    const bool flat = w >= 32768;
    if (flat) {
        // A flat file is exactly four bytes a pixel after the header, with no marker before a row.
        EXPECT_EQ(file.size(), head.size() + img.size());
    } else {
        // A coded row starts with 2, 2 and the width, high byte first: 300 gives 1, 44. Width 1 is
        // run-length coded here too.
        EXPECT_EQ(file[head.size()], 2);
        EXPECT_EQ(file[head.size() + 1], 2);
        EXPECT_EQ(file[head.size() + 2], w / 256);
        EXPECT_EQ(file[head.size() + 3], w % 256);
    }

    // The 0xCD fill makes a byte that the reader fails to write show up as a difference, where a
    // zero fill could hide it.
    Bytes back(img.size(), 0xCD);
    ASSERT_EQ(zq_io_read_rgbe(w, h, p.c_str(), back.data()), h);
    EXPECT_TRUE(back == img);

    int dims[3] = {0, 0, 0};
    EXPECT_EQ(read_rgbe_dims(p.c_str(), dims), 4);
    EXPECT_EQ(dims[0], w);
    EXPECT_EQ(dims[1], h);
    // The third value is the size of the whole file in bytes, header included.
    EXPECT_EQ(dims[2], static_cast<int>(file.size()));

    // The preview picks columns trunc(i x w / pw) and rows trunc(n x h / ph).
    const int pw = std::max(1, w / 3);
    // Half the height, but at least one row: 7 rows give 3. The width of 1 likewise needs the max,
    // because 1 / 3 is 0.
    const int ph = std::max(1, h / 2);
    Bytes preview(4 * static_cast<size_t>(pw) * ph, 0xCD);
    // The preview reader returns the full height h, not the preview height: for 300 x 7 it gives 7
    // although three rows come out.
    ASSERT_EQ(zq_io_read_preview_rgbe(w, h, pw, ph, p.c_str(), preview.data()), h);
    // Single precision is part of the rule being checked, since the truncated products decide
    // which column is picked. With 7 rows and ph = 3 the step is 2.333, so rows 0, 2 and 4 are
    // taken.
    const float cs = static_cast<float>(w) / static_cast<float>(pw);
    const float rs = static_cast<float>(h) / static_cast<float>(ph);
    for (int n = 0; n < ph; ++n)
        for (int i = 0; i < pw; ++i)
            for (int c = 0; c < 4; ++c) {
                // The clamp covers a product that rounds up to w, which would index past the end
                // of the plane.
                const int x = std::min(static_cast<int>(static_cast<float>(i) * cs), w - 1);
                const int y = static_cast<int>(static_cast<float>(n) * rs);
                // ASSERT stops at the first wrong byte; EXPECT could print a failure for each of
                // many thousands of bytes.
                ASSERT_EQ(preview[(static_cast<size_t>(n) * 4 + c) * pw + i], img[(static_cast<size_t>(y) * 4 + c) * w + x]);
            }
}

// 300 needs both width bytes, 1 is the smallest width, 128 is the longest possible copy, and 32767
// and 32768 lie on either side of the switch to flat rows.
INSTANTIATE_TEST_SUITE_P(Sizes, RadianceRoundTrip,
                         ::testing::Values(RoundTrip{300, 7}, RoundTrip{1, 3}, RoundTrip{128, 2},
                                           RoundTrip{32767, 2}, RoundTrip{32768, 2}));

// A code byte from 1 to 128 means that many literal bytes follow; a byte above 128 means the next
// byte repeats (code - 128) times. Runs stop at 127, so 300 equal bytes become 127 + 127 + 46,
// with codes 255, 255 and 174.
TEST(RadianceEncoder, WorkedCases)
{
    struct Case {
        const char* what;
        Bytes plane;
        Bytes codes;
    };
    Bytes distinct128(128);
    for (int i = 0; i < 128; ++i)
        distinct128[i] = static_cast<uint8_t>(i);
    // A copy reaches 128 just when its 128th byte is the last of the plane: the scan stops at 127,
    // and the lone last byte is then added before the copy is written.
    Bytes copy128 = {128};
    copy128.insert(copy128.end(), distinct128.begin(), distinct128.end());
    Bytes distinct130(130);
    for (int i = 0; i < 130; ++i)
        distinct130[i] = static_cast<uint8_t>(i);
    // Here the 128th byte is not the last one, so the first copy is written at 127 and the other
    // three bytes start a new one.
    Bytes codes130 = {127};
    codes130.insert(codes130.end(), distinct130.begin(), distinct130.begin() + 127);
    codes130.insert(codes130.end(), {3, 127, 128, 129});
    const Case cases[] = {
        {"4 equal: one copy", Bytes(4, 9), {4, 9, 9, 9, 9}},
        {"5 equal: one run", Bytes(5, 9), {133, 9}},
        {"300 equal", Bytes(300, 7), {255, 7, 255, 7, 174, 7}},
        {"one byte", {42}, {1, 42}},
        {"copy then run", {1, 2, 5, 5, 5, 5, 5, 5}, {2, 1, 2, 134, 5}},
        {"short run joins the copy", {1, 2, 2, 3}, {4, 1, 2, 2, 3}},
        {"run then last byte", {4, 4, 4, 4, 4, 4, 8}, {134, 4, 1, 8}},
        {"128 distinct: one copy of 128", distinct128, copy128},
        {"130 distinct: 127 then 3", distinct130, codes130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result can be longer than the plane: a single byte becomes two, its count and its
        // value. The returned length then trims the buffer.
        Bytes codes(2 * c.plane.size() + 2);
        const size_t n = rgbe_rle_encode_plane(c.plane.data(), static_cast<int>(c.plane.size()), codes.data());
        codes.resize(n);
        EXPECT_EQ(codes, c.codes);
    }
}

// The coding one byte at a time, as first written: the word-at-a-time
// scans of the writer must give the same bytes for every plane.
size_t reference_rle(const uint8_t* plane, int width, uint8_t* codes)
{
    size_t o = 0;
    int start = 0;
    int len = 0;
    // Writing the copy also moves start past it, so start + len, the next byte to look at, is the
    // same before and after. With nothing pending it does nothing, so no count of 0 is ever
    // written.
    auto flush = [&] {
        if (len > 0) {
            codes[o++] = static_cast<uint8_t>(len);
            std::memcpy(codes + o, plane + start, static_cast<size_t>(len));
            o += static_cast<size_t>(len);
            start += len;
            len = 0;
        }
    };
    while (start + len < width) {
        int p = start + len;
        if (p == width - 1) {
            ++len;
        } else {
            if (plane[p] != plane[p + 1]) {
                // Stops on the first byte of an equal pair, so that this byte can begin a run
                // instead of joining the copy.
                while (len < 127 && p + 1 < width && plane[p] != plane[p + 1]) {
                    ++len;
                    ++p;
                }
                // The last byte has no neighbour to compare with. Going round again lets the
                // branch above add it, which is how a copy of 127 becomes 128.
                if (p == width - 1)
                    continue;
                if (len >= 127) {
                    flush();
                    continue;
                }
            }
            // The cap of 127 keeps 128 + run within a byte: the longest run has code 255. A longer
            // stretch goes on as a new run in the next pass.
            int run = 1;
            while (run < 127 && p + run < width && plane[p + run] == plane[p])
                ++run;
            // Shorter runs join the copy: {1, 2, 2, 3} is written as 4, 1, 2, 2, 3. The pending
            // copy has to go out first, since its bytes come before the run.
            if (run >= 5) {
                flush();
                codes[o++] = static_cast<uint8_t>(128 + run);
                codes[o++] = plane[p];
                start = p + run;
                continue;
            }
            // A short run may be split at the limit: with 125 bytes pending and a run of 4, len
            // becomes 127 and the other two bytes are looked at afresh after the flush.
            len = std::min(len + run, 127);
        }
        if (len >= 127 || start + len == width)
            flush();
    }
    return o;
}

TEST(RadianceRle, SameCodesAsTheByteAtATimeCoding)
{
    // Planes of every width up to 300 and a few long ones, with runs from
    // none (noise) to most (a few values): every boundary of the eight-byte
    // steps meets stretches and runs of every length.
    std::mt19937 rng(7);
    for (int width : [] {
             std::vector<int> v;
             for (int w = 1; w <= 300; ++w)
                 v.push_back(w);
             v.insert(v.end(), {1000, 4099, 6000});
             return v;
         }()) {
        // With 256 values, about one new value in four is held for up to 199 further bytes, which
        // passes the run limit of 127. With 3 or 2 values, runs come from chance repeats and are
        // mostly short, close to the threshold of five.
        for (int values : {256, 3, 2}) {
            Bytes plane(static_cast<size_t>(width));
            int runLeft = 0;
            uint8_t v = 0;
            for (auto& b : plane) {
                if (runLeft-- <= 0) {
                    v = static_cast<uint8_t>(rng() % static_cast<unsigned>(values));
                    runLeft = values == 256 ? static_cast<int>(rng() % 4 == 0 ? rng() % 200 : 0) : 0;
                }
                b = v;
            }
            Bytes want(2 * plane.size() + 2);
            Bytes got(2 * plane.size() + 2);
            want.resize(reference_rle(plane.data(), width, want.data()));
            got.resize(rgbe_rle_encode_plane(plane.data(), width, got.data()));
            // The first difference ends the test, and the message gives the width and the number
            // of values that led to it.
            ASSERT_EQ(got, want) << "width " << width << ", " << values << " values";
        }
    }
}

// A file from a header text and pixel bytes.
std::string write_raw(const std::string& p, const std::string& header, const Bytes& pixels)
{
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    readertest::write_file(p, b);
    return p;
}

// Ends with the blank line, so a resolution line can be appended directly. Cases that need another
// header spell it out themselves.
const std::string kHead = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";

TEST_F(RadianceTest, ReaderErrorTable)
{
    // 2 x 1 images. An RLE row: header 2 2 0 2, then 4 planes of 2 bytes.
    const Bytes rleRow = {2, 2, 0, 2, 2, 10, 11, 130, 20, 2, 30, 31, 130, 128};
    const Bytes flatRow = {10, 20, 30, 128, 11, 20, 31, 128};
    struct Case {
        const char* what;
        std::string header;
        Bytes pixels;
        int height;
        int code;
    };
    auto rows = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // A positive code is the number of rows read. Once the first row is run-length coded, a later
    // row need not start with 2 2, but its third byte must be below 128 (-201) and its width must
    // match (-4). Bad counts give -202, and data that ends early gives -1.
    const Case cases[] = {
        {"flat", kHead + "-Y 1 +X 2\n", flatRow, 1, 1},
        {"flat, extra data ignored", kHead + "-Y 1 +X 2\n", rows({flatRow, Bytes(9, 1)}), 1, 1},
        {"any first line", "hello there\n\n-Y 1 +X 2\n", flatRow, 1, 1},
        {"rle", kHead + "-Y 1 +X 2\n", rleRow, 1, 1},
        {"rle, second row not starting 2 2", kHead + "-Y 2 +X 2\n",
         rows({rleRow, {0, 0, 0, 2, 2, 10, 11, 130, 20, 2, 30, 31, 130, 128}}), 2, 2},
        {"+Y", kHead + "+Y 1 +X 2\n", flatRow, 1, -200},
        {"-X", kHead + "-Y 1 -X 2\n", flatRow, 1, -200},
        {"127-character line ends the header", "#?RADIANCE\n" + std::string(127, 'A') + "\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n",
         flatRow, 1, -200},
        {"header never ends", "#?RADIANCE\nFORMAT=x\n", {}, 1, -1},
        {"flat one row short", kHead + "-Y 2 +X 2\n", flatRow, 2, -1},
        {"count 0", kHead + "-Y 1 +X 2\n", {2, 2, 0, 2, 0}, 1, -202},
        {"copy past the plane", kHead + "-Y 1 +X 2\n", {2, 2, 0, 2, 3, 1, 2, 3}, 1, -202},
        {"run past the plane", kHead + "-Y 1 +X 2\n", {2, 2, 0, 2, 131, 1}, 1, -202},
        {"second header third byte 128", kHead + "-Y 2 +X 2\n", rows({rleRow, {2, 2, 128, 2}}), 2, -201},
        {"scanline width differs", kHead + "-Y 2 +X 2\n", rows({rleRow, {2, 2, 0, 3}}), 2, -4},
        {"ends inside a copy", kHead + "-Y 1 +X 2\n", {2, 2, 0, 2, 2, 10}, 1, -1},
        {"ends before a run byte", kHead + "-Y 1 +X 2\n", {2, 2, 0, 2, 130}, 1, -1},
        {"ends at a count", kHead + "-Y 1 +X 2\n", {2, 2, 0, 2, 2, 10, 11}, 1, -1},
        {"ends at a scanline header", kHead + "-Y 2 +X 2\n", rleRow, 2, -1},
    };
    const std::string p = path("t.hdr");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_raw(p, c.header, c.pixels);
        Bytes out(4 * 2 * static_cast<size_t>(c.height), 0xCD);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(zq_io_read_rgbe(2, c.height, p.c_str(), out.data()), c.code);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Among these cases, only a resolution mismatch prints a message; the other failures are
        // told by the code alone.
        if (c.code == -200) {
            EXPECT_NE(err.find("zq_io_read_rgbe - dim found in Radiance file is"), std::string::npos);
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.code > 0) {
            // Eight bytes are the four planes of the first row, two columns each. Every accepted
            // case has this same first row, whichever way it is stored.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{10, 11, 20, 20, 30, 31, 128, 128}));
        }
    }

    // The messages name the sizes found and expected.
    write_raw(p, kHead + "+Y 1 +X 2\n", flatRow);
    Bytes out(8);
    ::testing::internal::CaptureStderr();
    zq_io_read_rgbe(2, 1, p.c_str(), out.data());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zq_io_read_rgbe - dim found in Radiance file is 0 x 0  while should be 2 x 1\n");
    write_raw(p, kHead + "-Y 1 -X 2\n", flatRow);
    ::testing::internal::CaptureStderr();
    zq_io_read_rgbe(2, 1, p.c_str(), out.data());
    // Sizes are printed as width x height. "-Y 1" was read before "-X" failed to match, so the
    // height is 1 and the width is still 0; with "+Y" above, neither was read.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zq_io_read_rgbe - dim found in Radiance file is 0 x 1  while should be 2 x 1\n");

    // A CRLF "blank" line does not end the header.
    write_raw(p, "#?RADIANCE\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n-Y 1 +X 2\r\n", flatRow);
    ::testing::internal::CaptureStderr();
    EXPECT_LT(zq_io_read_rgbe(2, 1, p.c_str(), out.data()), 0);
    ::testing::internal::GetCapturedStderr();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zq_io_read_rgbe(2, 1, path("missing.hdr").c_str(), out.data()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zq_io_read_rgbe - could not open input Radiance file\n");
    // The path still holds the CRLF file that was just refused, so 0 shows that a request for no
    // rows succeeds whatever the header says.
    EXPECT_EQ(zq_io_read_rgbe(2, 0, p.c_str(), out.data()), 0);
}

// This reader differs from the full-size one: its messages go to standard output, and data that
// ends early gives -5 within a coded row or -2 on a failed read, where the other returns -1.
TEST_F(RadianceTest, PreviewReaderCodesAndStandardOutput)
{
    const std::string p = path("t.hdr");
    struct Case {
        const char* what;
        Bytes pixels;
        int code;
        const char* out;
    };
    const Case cases[] = {
        {"count 0", {2, 2, 0, 2, 0}, -202, ""},
        {"ends at a count", {2, 2, 0, 2, 2, 10, 11}, -5, "zq_io_read_preview_rgbe - EOF for row: 0\n"},
        {"ends inside a copy", {2, 2, 0, 2, 2, 10}, -5, "zq_io_read_preview_rgbe - EOF for row: 0\n"},
        {"no pixels", {2, 2}, -2, "zq_io_read_preview_rgbe - fread failed\n"},
        {"flat row short", {10, 20, 30, 128, 11}, -2, "zq_io_read_preview_rgbe - fread failed for row: 0\n"},
        {"scanline width", {2, 2, 0, 3}, -4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_raw(p, kHead + "-Y 1 +X 2\n", c.pixels);
        Bytes out(4);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(zq_io_read_preview_rgbe(2, 1, 1, 1, p.c_str(), out.data()), c.code);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    }
    Bytes out(4);
    // The file left by the last case is 2 x 1, so asking for height 2 fails on the header, before
    // the scanline width that gave -4 is looked at.
    EXPECT_EQ(zq_io_read_preview_rgbe(2, 2, 1, 1, p.c_str(), out.data()), -200);
    EXPECT_EQ(zq_io_read_preview_rgbe(2, 1, 3, 1, p.c_str(), out.data()), -1); // enlarging
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zq_io_read_preview_rgbe(2, 1, 1, 1, path("missing.hdr").c_str(), out.data()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "zq_io_read_preview_rgbe - could not open input Radiance file\n");
}

// Several words form ratios, as the expected header shows: 1 / 250 is the shutter time 0.004, 28 /
// 10 the aperture 2.8, 50 / 1 the focal length and 3000 / 1 the focal plane resolution.
ExifRecord sample_record()
{
    ExifRecord r{};
    r.words[0] = 1;
    r.words[1] = 250;
    r.words[2] = 28;
    r.words[3] = 10;
    r.words[5] = 640;
    r.words[10] = 50;
    r.words[11] = 1;
    r.words[12] = 80;
    r.words[13] = 3000;
    r.words[14] = 1;
    r.words[15] = 2;
    std::strcpy(r.model(), "Canon EOS 30D");
    // Copies the 19 characters without a terminating zero, so the check after reading passes the
    // length too.
    std::memcpy(r.capture_time(), "2009:07:21 12:00:00", 19);
    return r;
}

const char* kExifHeader = "#?RADIANCE\nCAMERA=Canon EOS 30D\nCAPDATE=2009:07:21 12:00:00\n"
                          "ICC_PROFILE=Adobe RGB (1998)\nSHUTTER=0.004000\nAPERTURE=2.80\nISO=640\n"
                          "FOCAL_LENGTH=50.00\n35MM_EQUIV=80\nFOCAL_PLANE_XRESOLUTION=3000.00\n"
                          "FOCAL_PLANE_RESOLUTIONUNIT=2\nGenerated with Tonalvista 0.1 for Linux\n"
                          "FORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n";

// Shared by the tests under the default and the comma-decimal locale, so both must give the same
// header text and the same values.
void check_header_keys(const std::string& p)
{
    const ExifRecord r = sample_record();
    const Bytes img = test_image(3, 2);
    ASSERT_EQ(zq_io_rgbe_write_with_exif(p.c_str(), 3, 2, &r, "Adobe RGB (1998)", img.data()), 2);
    EXPECT_EQ(header_of(readertest::read_file(p)), kExifHeader);

    ExifRecord back{};
    // The value 77 marks words that the reader leaves alone, which zeros could not tell from a
    // stored 0.
    for (int32_t& v : back.words)
        v = 77;
    // 14 is the number of header lines up to and including the blank one; the resolution line is
    // not counted.
    ASSERT_EQ(read_rgbe_header_info(p.c_str(), &back), 14);
    EXPECT_EQ(back.words[0], 100000); // 0.004 as 100000 / 24999998
    // The float nearest 0.004 lies slightly above it, so its reciprocal falls just short of 250;
    // times 100000 and truncated, that is 24999998 and not 25000000.
    EXPECT_EQ(back.words[1], 24999998);
    EXPECT_EQ(back.words[2], 279999); // the float nearest 2.8 lies just below it
    EXPECT_EQ(back.words[3], 100000);
    EXPECT_EQ(back.words[5], 640);
    // 1 stands for the Adobe RGB profile name; HeaderInfoRules checks the numbers for other names.
    EXPECT_EQ(back.words[7], 1);
    EXPECT_EQ(back.words[10], 5000000);
    EXPECT_EQ(back.words[11], 100000);
    EXPECT_EQ(back.words[12], 77); // not read back
    EXPECT_EQ(back.words[15], 77);
    EXPECT_EQ(std::string(back.model()), "Canon EOS 30D");
    EXPECT_EQ(std::string(back.capture_time(), 19), "2009:07:21 12:00:00");
    Bytes px(img.size());
    EXPECT_EQ(zq_io_read_rgbe(3, 2, p.c_str(), px.data()), 2);
    EXPECT_EQ(px, img);
}

TEST_F(RadianceTest, CaptureMetadataHeaderKeys) { check_header_keys(path("meta.hdr")); }

// Under a comma-decimal locale the header keys are written and read back
// with a decimal point.
TEST_F(RadianceTest, CaptureMetadataUnderCommaDecimalLocale)
{
    // Has to stay in scope until check_header_keys has run, so that both writing and reading
    // happen under the comma locale.
    const tvtest::ScopedCommaLocale comma;
    std::ostringstream probe;
    probe << 2.5;
    EXPECT_EQ(probe.str(), "2,5"); // the locale really is in force
    // C++ streams and the C library keep separate locales, so each gets its own probe. The C one
    // runs only when the helper reports a C locale name.
    if (!comma.cLocale().empty()) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 2.5);
        EXPECT_STREQ(text, "2,5");
    }
    check_header_keys(path("meta.hdr"));
}

TEST_F(RadianceTest, HeaderInfoRules)
{
    const std::string p = path("h.hdr");
    struct Case {
        const char* lines;
        int word;
        int32_t expect;
    };
    // Every word starts at 5, so an expected 5 means the line was ignored, as with a zero shutter
    // time or an ISO that is not a number. Word 7 is different: it becomes -1 for an unknown
    // profile and also when no profile line is present.
    const Case cases[] = {
        {"APERTURE=2.8\n", 2, 279999},  {"APERTURE=2.8\n", 3, 100000},
        {"SHUTTER=0\n", 0, 5},          {"SHUTTER=30\n", 0, 3000000},
        {"ICC_PROFILE=sRGB IEC61966-2.1\n", 7, 0}, {"ICC_PROFILE=ProPhoto RGB\n", 7, 2},
        {"ICC_PROFILE=Display P3\n", 7, -1},       {"CAMERA=x\n", 7, -1},
        {"ISO=abc\n", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        write_raw(p, std::string("#?RADIANCE\n") + c.lines + "\n-Y 1 +X 1\n", {1, 1, 1, 128});
        ExifRecord r{};
        for (int32_t& v : r.words)
            v = 5;
        // Three lines: the signature, the line under test and the blank one.
        ASSERT_EQ(read_rgbe_header_info(p.c_str(), &r), 3);
        EXPECT_EQ(r.words[c.word], c.expect);
    }
    write_raw(p, "#?RADIANCE\nISO=100\n", {});
    ExifRecord r{};
    EXPECT_EQ(read_rgbe_header_info(p.c_str(), &r), -1);
    // The ISO line was complete, yet nothing is stored unless the end of the header is found. Word
    // 7 is not set to -1 either.
    EXPECT_EQ(r.words[5], 0); // untouched when the header never ends
    EXPECT_EQ(r.words[7], 0);
    int dims[3] = {};
    EXPECT_EQ(read_rgbe_dims(p.c_str(), dims), -2);
    write_raw(p, "#?RADIANCE\n\n-Y 0 +X 1\n", {});
    // A height of 0 is refused with its own code, apart from -2 for a header without an end and -1
    // for a file that cannot be opened.
    EXPECT_EQ(read_rgbe_dims(p.c_str(), dims), -3);
    EXPECT_EQ(read_rgbe_dims(path("missing").c_str(), dims), -1);
}

TEST_F(RadianceTest, StripWriterAppendsStrips)
{
    const int w = 300;
    const int h = 8;
    const Bytes img = test_image(w, h);
    const std::string p = path("strips.hdr");
    const size_t rowBytes = 4 * static_cast<size_t>(w);
    // The arguments after the path are the strip index, the rows per strip and the full image
    // size. The data pointer is to the strip's own first row, and the result is the rows written:
    // 3, 3 and 2 for 8 rows.
    EXPECT_EQ(zq_io_rgbe_write(p.c_str(), 0, 3, w, h, img.data()), 3);
    EXPECT_EQ(zq_io_rgbe_write(p.c_str(), 1, 3, w, h, img.data() + 3 * rowBytes), 3);
    EXPECT_EQ(zq_io_rgbe_write(p.c_str(), 2, 3, w, h, img.data() + 6 * rowBytes), 2);
    const auto size = std::filesystem::file_size(p);
    // Strip 3 would start at row 9 of 8, so there is nothing to write, and the finished file must
    // keep its size.
    EXPECT_EQ(zq_io_rgbe_write(p.c_str(), 3, 3, w, h, img.data()), 0);
    EXPECT_EQ(std::filesystem::file_size(p), size);
    EXPECT_EQ(header_of(readertest::read_file(p)),
              "#?RADIANCE\n# Generated by Tonalvista 0.1 for Linux\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 300\n");
    Bytes back(img.size());
    ASSERT_EQ(zq_io_read_rgbe(w, h, p.c_str(), back.data()), h);
    EXPECT_TRUE(back == img);
    EXPECT_EQ(zq_io_rgbe_write(p.c_str(), 0, 3, 0, h, img.data()), -1);
}

TEST_F(RadianceTest, FillExtremesGreysEmptyAndSaturatedPixels)
{
    // Three pixels: empty, ordinary, saturated.
    const Bytes img = {0, 100, 255, 0, 50, 255, 0, 25, 255, 0, 130, 255};
    const std::string p = path("x.hdr");
    ASSERT_EQ(zq_io_rgbe_write_with_exif(p.c_str(), 3, 1, nullptr, nullptr, img.data()), 1);
    // The smallest of the minima, 2, fills the empty pixel and the largest of the maxima, 300, the
    // saturated one, each as a grey.
    const float minima[2] = {4.0f, 2.0f};
    const float maxima[2] = {100.0f, 300.0f};
    Bytes out(12);
    ASSERT_EQ(read_rgbe_fill_extremes(2, minima, maxima, p.c_str(), 3, 1, out.data()), 1);
    // 2 = 0.5 x 2^2 and 300 = 0.5859375 x 2^9.
    EXPECT_EQ(out, (Bytes{128, 100, 150, 128, 50, 150, 128, 25, 150, 130, 130, 137}));
    // Only the first values count when count is below 2.
    ASSERT_EQ(read_rgbe_fill_extremes(1, minima, maxima, p.c_str(), 3, 1, out.data()), 1);
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[9], 131); // 4 = 0.5 x 2^3
    EXPECT_EQ(read_rgbe_fill_extremes(1, minima, maxima, p.c_str(), 4, 1, out.data()), -200);
}

// Runs f with the file size limited to limit bytes (a disk that fills up),
// SIGXFSZ ignored so that the writes fail with EFBIG.
template <typename F>
int with_file_size_limit(rlim_t limit, F f)
{
    rlimit saved{};
    // INT32_MIN is none of the codes the tests expect, so a limit that could not be set fails the
    // test instead of passing for a write error.
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0)
        return INT32_MIN;
    // Must come before the limit is lowered, because the default action of SIGXFSZ ends the
    // process.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit changes; an unprivileged process could not raise a lowered hard limit
    // again. The limit covers the whole process, so f should do no more than the write under test.
    limited.rlim_cur = limit;
    int rc = INT32_MIN;
    if (setrlimit(RLIMIT_FSIZE, &limited) == 0)
        rc = f();
    // The limit is lifted before the signal handler comes back, so no write meets the low limit
    // with the default action in force.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    return rc;
}

TEST_F(RadianceTest, ShortWritesAreReported)
{
    // A file system that takes only 64 bytes: a flat row fails as it is
    // written, run-length rows when the buffered bytes reach the disk.
    const std::string p = path("short.hdr");
    // 40000 columns is beyond the run-length limit, so the row is written flat: 160000 bytes.
    const Bytes wide(4 * 40000, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(with_file_size_limit(64, [&] {
                  return zq_io_rgbe_write_with_exif(p.c_str(), 40000, 1, nullptr, nullptr, wide.data());
              }),
              -2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "zq_io_rgbe_write uncompressed failed on line 0\n");
    // The header lines alone take 11 + 40 + 23 = 74 bytes, so even this small image cannot fit in
    // 64.
    const Bytes small = test_image(10, 2);
    EXPECT_EQ(with_file_size_limit(
                  64, [&] { return zq_io_rgbe_write_with_exif(p.c_str(), 10, 2, nullptr, nullptr, small.data()); }),
              -1);
    EXPECT_EQ(with_file_size_limit(64, [&] { return zq_io_rgbe_write(p.c_str(), 0, 2, 10, 2, small.data()); }), -1);
    // Looks at the whole directory and not just the path, so a leftover staged file would be
    // caught as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a failed save leaves nothing behind";
}

TEST_F(RadianceTest, SameBytesForEveryThreadCount)
{
    // 512 x 170: eleven chunks of rows (the last short), work for up to five
    // threads; the file of one thread is the reference.
    const int w = 512;
    const int h = 170;
    const Bytes img = test_image(w, h);
    const std::string one = path("1.hdr");
    ASSERT_EQ(zq_io_rgbe_write_with_exif(one.c_str(), w, h, nullptr, "sRGB", img.data(), 1), h);
    const Bytes reference = readertest::read_file(one);
    // None of these counts divides eleven chunks evenly, and 8 asks for more threads than there is
    // work for.
    for (int threads : {2, 3, 5, 8}) {
        const std::string p = path(std::to_string(threads) + ".hdr");
        ASSERT_EQ(zq_io_rgbe_write_with_exif(p.c_str(), w, h, nullptr, "sRGB", img.data(), threads), h);
        EXPECT_TRUE(readertest::read_file(p) == reference) << threads << " threads";
    }
    // The other files equal this one byte for byte, so reading it back vouches for all of them.
    Bytes back(img.size());
    ASSERT_EQ(zq_io_read_rgbe(w, h, one.c_str(), back.data()), h);
    EXPECT_TRUE(back == img);
}

TEST_F(RadianceTest, StripWriterReplacesTheFileOnlyWithTheLastStrip)
{
    const int w = 200;
    const int h = 9;
    const Bytes img = test_image(w, h);
    const size_t rowBytes = 4 * static_cast<size_t>(w);
    const std::string p = path("strips.hdr");
    const Bytes old = {'o', 'l', 'd'};
    readertest::write_file(p, old);
    // Must match the name the strip writer uses for its unfinished file.
    const std::string staged = p + ".partial";

    // Until the last strip the path keeps the old file.
    ASSERT_EQ(zq_io_rgbe_write(p.c_str(), 0, 4, w, h, img.data()), 4);
    EXPECT_EQ(readertest::read_file(p), old);
    EXPECT_TRUE(std::filesystem::exists(staged));
    // A strip that fails on the way removes the staged file, and the old
    // file stays.
    EXPECT_EQ(with_file_size_limit(
                  64, [&] { return zq_io_rgbe_write(p.c_str(), 1, 4, w, h, img.data() + 4 * rowBytes); }),
              -1);
    EXPECT_EQ(readertest::read_file(p), old);
    EXPECT_FALSE(std::filesystem::exists(staged));
    // A later strip without the first one has nowhere to go.
    EXPECT_EQ(zq_io_rgbe_write(p.c_str(), 1, 4, w, h, img.data() + 4 * rowBytes), -1);
    EXPECT_EQ(readertest::read_file(p), old);

    // Written again in full, the last strip moves the image over the path.
    for (int s = 0; s < 3; ++s)
        ASSERT_EQ(zq_io_rgbe_write(p.c_str(), s, 4, w, h, img.data() + size_t(s) * 4 * rowBytes), s < 2 ? 4 : 1);
    EXPECT_FALSE(std::filesystem::exists(staged));
    Bytes back(img.size());
    ASSERT_EQ(zq_io_read_rgbe(w, h, p.c_str(), back.data()), h);
    EXPECT_TRUE(back == img);
}

TEST_F(RadianceTest, DamagedFilesNeverCrash)
{
    const Bytes img = test_image(40, 5);
    const std::string rle = path("rle.hdr");
    ASSERT_EQ(zq_io_rgbe_write_with_exif(rle.c_str(), 40, 5, nullptr, "sRGB", img.data()), 5);
    // Built by hand because the writer makes flat files only from 32768 columns on, far too many
    // for a test that tries many damaged copies.
    Bytes flat(kHead.begin(), kHead.end());
    const std::string res = "-Y 5 +X 40\n";
    flat.insert(flat.end(), res.begin(), res.end());
    // Pixel bytes of 9 cannot be taken for the 2 2 that starts a coded row.
    flat.resize(flat.size() + 4 * 40 * 5, 9);
    const std::string p = path("bad.hdr");
    for (const Bytes& good : {readertest::read_file(rle), flat}) {
        readertest::for_each_damaged_copy(good, [&](const Bytes& bad) {
            readertest::write_file(p, bad);
            Bytes out(img.size());
            ::testing::internal::CaptureStderr();
            ::testing::internal::CaptureStdout();
            // The size asked for stays 40 x 5 whatever the damaged header says, so the buffers
            // always fit the request and a changed resolution has to come back as an error.
            const int a = zq_io_read_rgbe(40, 5, p.c_str(), out.data());
            Bytes preview(4 * 13 * 2);
            const int b = zq_io_read_preview_rgbe(40, 5, 13, 2, p.c_str(), preview.data());
            int dims[3];
            const int c = read_rgbe_dims(p.c_str(), dims);
            ExifRecord r{};
            const int d = read_rgbe_header_info(p.c_str(), &r);
            ::testing::internal::GetCapturedStdout();
            ::testing::internal::GetCapturedStderr();
            // Damage may go unnoticed, as in a changed pixel value, so a full read of 5 rows is
            // allowed too. Any other result must be one of the reader's known error codes; a
            // partial row count is not accepted.
            EXPECT_TRUE(a == 5 || a == -1 || a == -4 || a <= -200) << a;
            EXPECT_TRUE(b == 5 || (b < 0 && b >= -5) || b <= -200) << b;
            EXPECT_GE(c, -3);
            EXPECT_GE(d, -1);
        });
    }
}

} // namespace

// The windowed RAW file stream against LibRaw's own file stream: the same
// answers to a long scripted mix of reads, seeks (before the start, past the
// end, from the end), lines, numbers and single bytes on one file; and the
// same identification, raw data and thumbnail for the real camera files
// (and, when TV_RAW_STREAM_FILES names a folder, for every file in it: the
// 3,402 files of the RAW fuzz corpora were checked this way). LibRaw leaves
// parts of its raw buffer unwritten for a damaged file, so two readings of
// one damaged file differ even through LibRaw's own stream: run such a folder
// with MALLOC_PERTURB_=165, which gives that memory one value.
#include "imageio/raw/decoder/raw_file_stream.h"
#include "imageio/raw/decoder/zq_libraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit/scratch_dir.h"
#include "kit/testdata.h"

using namespace tv;

namespace fs = std::filesystem;

namespace {

// Text lines with numbers, binary runs and a long line without a newline, so
// that lines and numbers cross window edges; cut to `size` bytes.
std::vector<uint8_t> mixed_file_bytes(size_t size)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes;
    while (bytes.size() < size) {
        const int kind = int(rng() % 4);
        if (kind == 0) {
            const std::string line = std::to_string(int(rng() % 200001) - 100000) + " " +
                                     std::to_string(double(rng() % 100000) / 37.0) + " -1.5e3 x\n";
            bytes.insert(bytes.end(), line.begin(), line.end());
        } else if (kind == 1) {
            for (int i = int(rng() % 3000); i > 0; --i)
                bytes.push_back(uint8_t(rng()));
        } else if (kind == 2) {
            bytes.insert(bytes.end(), size_t(rng() % 9000), uint8_t('7'));
        } else {
            bytes.insert(bytes.end(), size_t(rng() % 40), uint8_t(' '));
            bytes.push_back('\n');
        }
    }
    bytes.resize(size);
    return bytes;
}

// A file of several windows, and one smaller than a window, where reads past
// its end keep the window.
class RawFileStreamScript : public ::testing::TestWithParam<size_t> {};

TEST_P(RawFileStreamScript, AnswersAsLibRawsFileStream)
{
    tvkit::ScratchDir scratch("tv_raw_stream");
    const std::vector<uint8_t> bytes = mixed_file_bytes(GetParam());
    const std::string path = scratch.write("mixed.bin", bytes);
    const int64_t size = int64_t(bytes.size());

    LibRaw_file_datastream theirs(path.c_str());
    WindowedFileStream ours(path.c_str(), size);
    ASSERT_TRUE(theirs.valid());
    ASSERT_TRUE(ours.valid());
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_STREQ(ours.fname(), theirs.fname());

    std::mt19937 rng(11);
    const int64_t offsets[] = {-70000, -5, -1, 0, 1, 10, 4095, 4096, 65535, 65536, 70000, size - 1, size, size + 10};
    const size_t reads[] = {0, 1, 3, 17, 4096, 65535, 65536, 70000, 200000};
    const size_t room = std::max(size_t(size), *std::max_element(std::begin(reads), std::end(reads))) + 16;
    std::vector<char> a(room), b(room);
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        switch (rng() % 8) {
        case 0: {
            const size_t n = reads[rng() % std::size(reads)];
            const size_t unit = rng() % 4 == 0 ? 4 : 1;
            ASSERT_EQ(ours.read(a.data(), unit, n / unit), theirs.read(b.data(), unit, n / unit));
            ASSERT_EQ(std::memcmp(a.data(), b.data(), (n / unit) * unit), 0);
            break;
        }
        case 1:
        case 2: {
            const int whence = int(rng() % 3); // SEEK_SET, SEEK_CUR, SEEK_END
            const int64_t off = rng() % 3 == 0 ? offsets[rng() % std::size(offsets)] : int64_t(rng() % uint64_t(size));
            ASSERT_EQ(ours.seek(whence == 2 ? -off : off, whence), theirs.seek(whence == 2 ? -off : off, whence));
            break;
        }
        case 3: ASSERT_EQ(ours.get_char(), theirs.get_char()); break;
        case 4: {
            const int sz = std::array<int, 4>{1, 2, 10, 300}[rng() % 4];
            std::memset(a.data(), 1, size_t(sz));
            std::memset(b.data(), 1, size_t(sz));
            const char* x = ours.gets(a.data(), sz);
            const char* y = theirs.gets(b.data(), sz);
            ASSERT_EQ(x == nullptr, y == nullptr);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), size_t(sz)), 0);
            break;
        }
        case 5: {
            if (rng() % 2) {
                int x = 0, y = 0;
                ASSERT_EQ(ours.scanf_one("%d", &x), theirs.scanf_one("%d", &y));
                ASSERT_EQ(x, y);
            } else {
                float x = 0, y = 0;
                ASSERT_EQ(ours.scanf_one("%f", &x), theirs.scanf_one("%f", &y));
                ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0);
            }
            break;
        }
        case 6: ASSERT_EQ(ours.eof(), theirs.eof()); break;
        default: break;
        }
        ASSERT_EQ(ours.tell(), theirs.tell());
    }
}

INSTANTIATE_TEST_SUITE_P(RawFileStream, RawFileStreamScript, ::testing::Values(size_t{300000}, size_t{5000}));

TEST(RawFileStream, MissingFileIsNotValid)
{
    tvkit::ScratchDir scratch("tv_raw_stream");
    const std::string path = (scratch.dir() / "absent.cr2").string();
    EXPECT_FALSE(WindowedFileStream(path.c_str(), 0).valid());
    EXPECT_FALSE(LibRaw_file_datastream(path.c_str()).valid());
}

// The seek bound: seeks and tells count alike, the one past the bound throws
// LibRaw's I/O exception (which LibRaw's open catches), and lifting the bound
// lets the stream go on where it was.
TEST(RawFileStream, SeekLimitThrowsLibRawsIoException)
{
    tvkit::ScratchDir scratch("tv_raw_stream");
    const fs::path path = scratch.dir() / "ten.bin";
    std::ofstream(path, std::ios::binary) << "0123456789";
    WindowedFileStream s(path.c_str(), 10);
    ASSERT_TRUE(s.valid());
    s.set_seek_limit(2);
    EXPECT_EQ(s.seek(4, SEEK_SET), 0);
    EXPECT_EQ(s.tell(), 4);
    EXPECT_FALSE(s.seek_limit_reached());
    bool thrown = false;
    try {
        s.seek(8, SEEK_SET);
    } catch (LibRaw_exceptions e) {
        thrown = e == LIBRAW_EXCEPTION_IO_CORRUPT;
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(s.seek_limit_reached());
    s.set_seek_limit(-1);
    EXPECT_EQ(s.tell(), 4);
    EXPECT_EQ(s.get_char(), '4');
    EXPECT_EQ(s.seeks(), 4);
}

template <typename T>
bool same_bytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Everything an identification leaves in imgdata that is not a pointer, and
// what the pointers point at.
void expect_same_identification(const ZQLibRaw& ours, const ZQLibRaw& theirs)
{
    const libraw_data_t& x = ours.imgdata;
    const libraw_data_t& y = theirs.imgdata;
    EXPECT_TRUE(same_bytes(x.sizes, y.sizes));
    EXPECT_TRUE(same_bytes(x.lens, y.lens));
    EXPECT_TRUE(same_bytes(x.makernotes, y.makernotes));
    EXPECT_TRUE(same_bytes(x.shootinginfo, y.shootinginfo));
    EXPECT_TRUE(same_bytes(x.other, y.other));
    libraw_iparams_t ix = x.idata, iy = y.idata;
    ix.xmpdata = iy.xmpdata = nullptr;
    EXPECT_TRUE(same_bytes(ix, iy));
    ASSERT_EQ(x.idata.xmplen, y.idata.xmplen);
    if (x.idata.xmplen > 0 && x.idata.xmpdata && y.idata.xmpdata) {
        EXPECT_EQ(std::memcmp(x.idata.xmpdata, y.idata.xmpdata, x.idata.xmplen), 0);
    }
    auto cx = std::make_unique<libraw_colordata_t>(x.color);
    auto cy = std::make_unique<libraw_colordata_t>(y.color);
    cx->profile = cy->profile = nullptr;
    EXPECT_TRUE(same_bytes(*cx, *cy));
    libraw_thumbnail_t tx = x.thumbnail, ty = y.thumbnail;
    tx.thumb = ty.thumb = nullptr;
    EXPECT_TRUE(same_bytes(tx, ty));
    EXPECT_EQ(ours.thumbnail_offset(), theirs.thumbnail_offset());
}

void expect_same_raw_data(const ZQLibRaw& ours, const ZQLibRaw& theirs)
{
    const libraw_rawdata_t& x = ours.imgdata.rawdata;
    const libraw_rawdata_t& y = theirs.imgdata.rawdata;
    const size_t bytes = size_t(x.sizes.raw_pitch) * x.sizes.raw_height;
    ASSERT_EQ(bytes, size_t(y.sizes.raw_pitch) * y.sizes.raw_height);
    const void* px[] = {x.raw_image, x.color4_image, x.color3_image, x.float_image, x.float3_image, x.float4_image};
    const void* py[] = {y.raw_image, y.color4_image, y.color3_image, y.float_image, y.float3_image, y.float4_image};
    for (size_t i = 0; i < std::size(px); ++i) {
        ASSERT_EQ(px[i] == nullptr, py[i] == nullptr) << "buffer " << i;
        if (px[i]) {
            EXPECT_EQ(std::memcmp(px[i], py[i], bytes), 0) << "buffer " << i;
        }
    }
    const libraw_data_t& ix = ours.imgdata;
    const libraw_data_t& iy = theirs.imgdata;
    ASSERT_EQ(ix.image == nullptr, iy.image == nullptr);
    if (ix.image) {
        EXPECT_EQ(std::memcmp(ix.image, iy.image, size_t(ix.sizes.iwidth) * ix.sizes.iheight * 8), 0);
    }
}

// Identification, unpacking and the thumbnail of one file, once through
// LibRaw's open_file and once through open_path.
void expect_same_reading(const fs::path& file)
{
    SCOPED_TRACE(file.string());
    auto ours = std::make_unique<ZQLibRaw>();
    auto theirs = std::make_unique<ZQLibRaw>();
    const int r = ours->open_path(file.c_str());
    ASSERT_EQ(r, theirs->open_file(file.c_str()));
    if (r != LIBRAW_SUCCESS)
        return;
    expect_same_identification(*ours, *theirs);
    const int u = ours->unpack();
    ASSERT_EQ(u, theirs->unpack());
    EXPECT_EQ(ours->error_count(), theirs->error_count());
    if (u == LIBRAW_SUCCESS) {
        expect_same_raw_data(*ours, *theirs);
    }
    const int t = ours->unpack_thumb();
    ASSERT_EQ(t, theirs->unpack_thumb());
    if (t == LIBRAW_SUCCESS && ours->imgdata.thumbnail.thumb) {
        ASSERT_EQ(ours->imgdata.thumbnail.tlength, theirs->imgdata.thumbnail.tlength);
        EXPECT_EQ(std::memcmp(ours->imgdata.thumbnail.thumb, theirs->imgdata.thumbnail.thumb,
                              ours->imgdata.thumbnail.tlength),
                  0);
    }
}

TEST(RawFileStream, ReadsRealFilesAsLibRawsFileStream)
{
    const auto root = tvkit::testdata_dir();
    if (!root)
        GTEST_SKIP() << "no test data under " << tvkit::tv_testdata_dir();
    int files = 0;
    for (const char* folder : {"raw", "odd-files"})
        for (const auto& entry : fs::directory_iterator(*root / folder))
            if (entry.is_regular_file()) {
                expect_same_reading(entry.path());
                ++files;
            }
    EXPECT_GE(files, 7);
}

TEST(RawFileStream, ReadsAFolderAsLibRawsFileStream)
{
    const char* folder = std::getenv("TV_RAW_STREAM_FILES");
    if (!folder || !*folder)
        GTEST_SKIP() << "set TV_RAW_STREAM_FILES to a folder of files to compare";
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            expect_same_reading(entry.path());
}

} // namespace

// The fuzz targets' seeds made by our own writers (fuzz/make_seeds.cpp)
// reach the RAW roads they are made for, read as the program reads them: a
// DNG's embedded preview, a JPEG or a bitmap, is extracted, and colour
// filter DNGs 256 and 512 sites wide are described and developed at that
// width.
// Each fits the targets' 64 KiB and is named and sized as the targets read
// a RAW file (tvfuzz::raw_extension).
#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "kit/scratch_dir.h"
#include "kit/testdata.h"

using namespace tv;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> file_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The seeds, written once for the suite.
class FuzzSeeds : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new tvkit::ScratchDir("tv_fuzz_seeds");
        const std::string command = std::string("'") + TV_FUZZ_SEEDS + "' '" + scratch_->dir().string() + "' '" +
                                    (tvkit::resources_dir() / "icc").string() + "'";
        written_ = std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(written_) << "tv_fuzz_seeds failed"; }

    // A seed of the RAW targets: in each of their folders, the same bytes,
    // within the targets' 64 KiB, of odd size and last byte 0 mod 4 (read
    // as a RAW file named .dng by fuzz_photo and the others).
    static std::string raw_seed(const std::string& name)
    {
        const fs::path first = scratch_->dir() / "fuzz_raw_identify" / name;
        const std::vector<uint8_t> bytes = file_bytes(first);
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_LE(bytes.size(), size_t{64} << 10) << name;
        EXPECT_EQ(bytes.size() % 2, 1u) << name;
        if (!bytes.empty()) {
            EXPECT_EQ(bytes.back() % 4, 0) << name;
        }
        for (const char* other : {"fuzz_dng", "fuzz_photo"})
            EXPECT_EQ(file_bytes(scratch_->dir() / other / name), bytes) << other << "/" << name;
        return first.string();
    }

    static tvkit::ScratchDir* scratch_;
    static bool written_;
};

tvkit::ScratchDir* FuzzSeeds::scratch_ = nullptr;
bool FuzzSeeds::written_ = false;

struct PreviewSeed {
    const char* name;
    bool jpeg;
    int width, height; // the raw image's, which the preview covers
};

void PrintTo(const PreviewSeed& s, std::ostream* os) { *os << s.name; }

struct PreviewSeeds : FuzzSeeds, ::testing::WithParamInterface<PreviewSeed> {};

const PreviewSeed kPreviews[] = {
    {"preview_jpeg.dng", true, 256, 64},
    {"preview_bitmap.dng", false, 128, 48},
};

} // namespace

// The description extracts the preview (a JPEG's bytes as they lie in the
// file), and so does the preview call; the raw image beside it is the
// photo described.
TEST_P(PreviewSeeds, ReachPreviewExtraction)
{
    const PreviewSeed& s = GetParam();
    const std::string path = raw_seed(s.name);
    const std::vector<uint8_t> file = file_bytes(path);

    RawInfo info{};
    RawColorInfo color{};
    RawFileFacts facts;
    ASSERT_GT(read_raw_description(path, &color, &info, &facts), 0);
    EXPECT_EQ(info.words[RawInfo::kWidth], s.width);
    EXPECT_EQ(info.words[RawInfo::kHeight], s.height);
    ASSERT_TRUE(facts.hasPreview());
    EXPECT_EQ(facts.preview.jpeg, s.jpeg);

    RawPreviewImage preview;
    ASSERT_EQ(read_raw_preview(path, &preview), 1);
    EXPECT_EQ(preview.jpeg, s.jpeg);
    if (s.jpeg) {
        // The JPEG the file holds, behind an Exif block of LibRaw's own.
        ASSERT_GT(facts.preview.data.size(), 1024u);
        EXPECT_EQ(facts.preview.data[0], 0xFF);
        EXPECT_EQ(facts.preview.data[1], 0xD8);
        EXPECT_NE(std::search(file.begin(), file.end(), facts.preview.data.end() - 1024, facts.preview.data.end()),
                  file.end())
            << "the preview's bytes are not the JPEG the file holds";
        EXPECT_EQ(preview.data, facts.preview.data);
    } else {
        EXPECT_EQ(preview.width, s.width);
        EXPECT_EQ(preview.height, s.height);
        EXPECT_EQ(preview.colors, 3);
        EXPECT_EQ(preview.bits, 8);
        EXPECT_EQ(preview.data.size(), size_t(s.width) * s.height * 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PreviewSeeds, ::testing::ValuesIn(kPreviews),
                         [](const ::testing::TestParamInfo<PreviewSeed>& i) {
                             std::string name = i.param.name;
                             return name.substr(0, name.find('.'));
                         });

namespace {

struct WideSeed {
    const char* name;
    int width;
};

void PrintTo(const WideSeed& s, std::ostream* os) { *os << s.name; }

struct WideSeeds : FuzzSeeds, ::testing::WithParamInterface<WideSeed> {};

const WideSeed kWide[] = {
    {"cfa256_ljpeg_tiles.dng", 256}, {"cfa256_16bit.dng", 256}, {"cfa256_8bit_linearised.dng", 256},
    {"cfa512_ljpeg_tiles.dng", 512}, {"preview_jpeg.dng", 256},
};

} // namespace

// Described and developed at their width, 64 rows: the rows LibRaw's image
// holds (8 bytes a site) are at least twice the 1,024 bytes it pads each
// block with (the 512-wide one's in a half-size development too), so a
// development that overruns a row leaves the block. The scene's edges and
// ramps come through: the developed rows are not one flat colour.
TEST_P(WideSeeds, AreDevelopedAtTheirWidth)
{
    const WideSeed& s = GetParam();
    const std::string path = raw_seed(s.name);
    RawInfo info{};
    RawColorInfo color{};
    ASSERT_GT(read_raw_description(path, &color, &info, nullptr), 0);
    EXPECT_EQ(info.words[RawInfo::kWidth], s.width);
    EXPECT_EQ(info.words[RawInfo::kHeight], 64);

    RawConversionOptions options{};
    RawRows rows;
    ASSERT_GT(read_raw_development(path, options, &info, 0, &rows), 0);
    EXPECT_EQ(info.words[RawInfo::kWidth], s.width);
    ASSERT_EQ(rows.size(), size_t(s.width) * 64 * 3 * 2);
    const auto* samples = reinterpret_cast<const uint16_t*>(rows.data());
    const auto [low, high] = std::minmax_element(samples, samples + rows.size() / 2);
    EXPECT_GT(int(*high) - int(*low), 10000) << "a flat development";
}

INSTANTIATE_TEST_SUITE_P(Seeds, WideSeeds, ::testing::ValuesIn(kWide),
                         [](const ::testing::TestParamInfo<WideSeed>& i) {
                             std::string name = i.param.name;
                             return name.substr(0, name.find('.'));
                         });

namespace {

// A lossy DNG seed and what its description answers: 1 with its size, or
// the refusal it is made to meet.
struct LossySeed {
    const char* name;
    int described; // read_raw_description's answer when negative
    int width, height;
};

void PrintTo(const LossySeed& s, std::ostream* os) { *os << s.name; }

struct LossySeeds : FuzzSeeds, ::testing::WithParamInterface<LossySeed> {};

const LossySeed kLossy[] = {
    {"lossy_strips.dng", 1, 64, 64},        {"lossy_active_area.dng", 1, 56, 58},
    {"lossy_all_planes_map.dng", 1, 64, 64}, {"lossy_map_table.dng", kRawCorrectionNotApplied, 0, 0},
    {"lossy_optional_warp.dng", 1, 64, 64},  {"lossy_required_warp.dng", kRawCorrectionNotApplied, 0, 0},
    {"lossy_grey_tile.dng", -3, 0, 0},       {"lossy_small_tile.dng", -3, 0, 0},
    {"lossy_3x5.dng", 1, 3, 5},
};

} // namespace

// The lossy layouts' seeds reach the road each is made for.
TEST_P(LossySeeds, ReachTheirRoad)
{
    const LossySeed& s = GetParam();
    const std::string path = (scratch_->dir() / "fuzz_dng" / s.name).string();
    const std::vector<uint8_t> bytes = file_bytes(path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_LE(bytes.size(), size_t{64} << 10);
    RawInfo info{};
    RawColorInfo color{};
    const int described = read_raw_description(path, &color, &info, nullptr);
    if (s.described < 0) {
        EXPECT_EQ(described, s.described);
        return;
    }
    ASSERT_GT(described, 0);
    EXPECT_EQ(info.words[RawInfo::kWidth], s.width);
    EXPECT_EQ(info.words[RawInfo::kHeight], s.height);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossySeeds, ::testing::ValuesIn(kLossy),
                         [](const ::testing::TestParamInfo<LossySeed>& i) {
                             std::string name = i.param.name;
                             return name.substr(0, name.find('.'));
                         });

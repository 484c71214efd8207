// Colour filter DNGs whose colour tags LibRaw 0.20 turns into a layout or a
// camera matrix from tables it never filled (libraw_colour_tags.cpp) are
// refused wherever they are opened; those whose tags it reads whole are
// described and developed, the same in two readers as in one.
#include "imageio/imageio.h"
#include "imageio/raw/raw_develop.h"
#include "imageio/raw/raw_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "imageio/metadata_test_util.h"
#include "kit/scratch_dir.h"

using namespace tv;

namespace {

struct ColourCase {
    const char* name;
    int width, height;
    std::vector<uint8_t> repeat;  // CFARepeatPatternDim, rows and columns; empty: none
    std::vector<uint8_t> pattern; // CFAPattern; empty: none
    std::vector<uint8_t> planes;  // CFAPlaneColor; empty: none
    int matrixValues;             // ColorMatrix1's count; 0: none
    bool developed;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

// A colour filter DNG of 16-bit samples in one strip, its tags in order.
metatest::Bytes colour_filter_dng(const ColourCase& c)
{
    metatest::TiffComposer t(false);
    const auto bytes_entry = [&t](uint16_t tag, uint16_t type, const std::vector<uint8_t>& v) {
        if (v.size() <= 4) {
            metatest::TiffComposer::Entry e = t.raw_entry(tag, type, uint32_t(v.size()), {});
            std::copy(v.begin(), v.end(), e.field);
            return e;
        }
        return t.entry(tag, type, uint32_t(v.size()), t.add_data(v));
    };
    metatest::Bytes samples(size_t(c.width) * size_t(c.height) * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const uint32_t v = uint32_t(i * 2654435761u) >> 20; // 12 bits, scattered
        samples[2 * i] = uint8_t(v);
        samples[2 * i + 1] = uint8_t(v >> 8);
    }
    const uint32_t data = t.add_data(samples);
    std::vector<metatest::TiffComposer::Entry> entries = {
        t.long_entry(254, 0),
        t.long_entry(256, uint32_t(c.width)),
        t.long_entry(257, uint32_t(c.height)),
        t.short_entry(258, 16),
        t.short_entry(259, 1),
        t.short_entry(262, 32803),
        t.ascii_entry(271, "Kit"),
        t.ascii_entry(272, "Kit"),
        t.long_entry(273, data),
        t.short_entry(277, 1),
        t.long_entry(278, uint32_t(c.height)),
        t.long_entry(279, uint32_t(samples.size())),
    };
    if (!c.repeat.empty())
        entries.push_back(t.raw_entry(33421, 3, 2, {c.repeat[0], 0, c.repeat[1], 0}));
    if (!c.pattern.empty())
        entries.push_back(bytes_entry(33422, 1, c.pattern));
    entries.push_back(t.raw_entry(50706, 1, 4, {1, 4, 0, 0}));
    entries.push_back(t.ascii_entry(50708, "Kit"));
    if (!c.planes.empty())
        entries.push_back(bytes_entry(50710, 1, c.planes));
    if (c.matrixValues > 0) {
        metatest::Bytes matrix;
        for (int i = 0; i < c.matrixValues; ++i)
            for (uint32_t v : {i % 4 == 0 ? 10000u : 1000u, 10000u})
                matrix.insert(matrix.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        entries.push_back(t.entry(50721, 10, uint32_t(c.matrixValues), t.add_data(matrix)));
    }
    t.set_first_ifd(t.add_ifd(entries));
    return t.bytes;
}

std::vector<uint8_t> fuzz_finding(const char* name)
{
    std::ifstream in(std::string(TV_FUZZ_FINDINGS_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Odd sizes, above LibRaw's least of 22 x 22.
const ColourCase kColourCases[] = {
    {"rggb", 23, 25, {2, 2}, {0, 1, 1, 2}, {}, 0, true},
    {"gbrg_with_plane_colours", 37, 29, {2, 2}, {1, 2, 0, 1}, {0, 1, 2}, 9, true},
    {"four_colours_named_by_plane_colours", 23, 25, {2, 2}, {0, 1, 3, 2}, {0, 1, 2, 1}, 12, true},
    {"cyan_magenta_yellow_green", 33, 27, {2, 2}, {5, 3, 4, 1}, {}, 0, true},
    {"pattern_of_three", 23, 25, {1, 3}, {0, 1, 2}, {}, 0, true},
    // Colours 9 and 157, of two counted, as the fuzzing seed names them.
    {"colours_past_the_count", 23, 25, {2, 2}, {0, 0, 9, 157}, {}, 0, false},
    {"colour_the_plane_colours_lack", 23, 25, {2, 2}, {0, 1, 1, 3}, {0, 1, 2}, 0, false},
    {"plane_colours_without_pattern", 23, 25, {2, 2}, {}, {0, 1, 2}, 0, false},
    {"three_matrix_rows_for_four_colours", 23, 25, {2, 2}, {0, 1, 3, 2}, {}, 9, false},
    // LibRaw fills none of a matrix's rows from 6 values, yet makes its
    // camera matrix of them.
    {"matrix_of_six_values", 23, 25, {2, 2}, {0, 1, 1, 2}, {}, 6, false},
};

class ColourTags : public ::testing::TestWithParam<ColourCase> {
protected:
    tvkit::ScratchDir dir_{"tv_colour_tags"};
};

} // namespace

// In this process (as the reader identifies and develops) and through the
// program's readers, each started afresh with addresses of its own: what
// LibRaw makes of a file never depends on what its stack held before.
TEST_P(ColourTags, AreReadWholeOrTheFileIsRefused)
{
    const ColourCase& c = GetParam();
    const std::string path = dir_.write(std::string(c.name) + ".dng", colour_filter_dng(c));

    RawInfo info{};
    RawColorInfo color{};
    const int described = getRawInfo(path.c_str(), &color, &info);
    std::vector<uint8_t> rows;
    const RawConversionOptions options{};
    const int developed = develop_raw_rows(path.c_str(), &options, &info, 0, &rows);
    release_identified();
    if (!c.developed) {
        EXPECT_EQ(described, -2);
        EXPECT_LT(developed, 0);
        RawInfo readerInfo{};
        EXPECT_LT(read_raw_description(path, nullptr, &readerInfo, nullptr), 0);
        return;
    }
    ASSERT_EQ(described, 16);
    EXPECT_EQ(info.words[RawInfo::kWidth], c.width);
    EXPECT_EQ(info.words[RawInfo::kHeight], c.height);
    ASSERT_EQ(developed, c.height);
    ASSERT_EQ(rows.size(), size_t(c.width) * size_t(c.height) * 6);

    RawRows twice[2];
    for (RawRows& r : twice) {
        RawInfo readerInfo{};
        ASSERT_EQ(read_raw_description(path, nullptr, &readerInfo, nullptr), 16);
        ASSERT_EQ(read_raw_development(path, options, &readerInfo, 0, &r), c.height);
        ASSERT_EQ(r.size(), rows.size());
    }
    EXPECT_EQ(std::memcmp(twice[0].data(), rows.data(), rows.size()), 0);
    EXPECT_EQ(std::memcmp(twice[1].data(), rows.data(), rows.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Dng, ColourTags, ::testing::ValuesIn(kColourCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The fuzzing seed whose development differed from start to start (two
// pictures in six, a Thumbnail of 32 or of 64 pixels), named as fuzz_dng
// names it.
TEST(ColourTagsSeed, FourthColourSeedIsRefusedOnEveryRoad)
{
    tvkit::ScratchDir dir("tv_colour_tags");
    const std::vector<uint8_t> seed = fuzz_finding("fuzz_dng/ppg-fourth-colour.bin");
    ASSERT_EQ(seed.size(), 950u);
    const std::string path = dir.write("seed.dng", seed);
    RawInfo info{};
    EXPECT_EQ(getRawInfo(path.c_str(), nullptr, &info), -2);
    std::vector<uint8_t> rows;
    RawConversionOptions options{};
    for (int type : {0, 2}) {
        options.conversion_type = type;
        info.words[RawInfo::kSamplesPerPixel] = info.words[RawInfo::kBitsPerSample] = 64;
        EXPECT_LT(develop_raw_rows(path.c_str(), &options, &info, 0, &rows), 0) << type;
        EXPECT_TRUE(rows.empty()) << type;
    }
    release_identified();
    RawInfo readerInfo{};
    EXPECT_LT(read_raw_description(path, nullptr, &readerInfo, nullptr), 0);
}

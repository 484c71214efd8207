/*
 * Turns photographs and rendered scenes into the feature lists and match columns that alignment
 * tests work on. JPEG files are decoded, cropped to their centre and appended to one packed 8-bit
 * RGB stack. A photo, or a rectangle of one image in a stack, becomes a luminance plane whose
 * features are detected, and two such lists are matched into parallel columns. No state is kept
 * between calls. Several helpers report failures through GoogleTest expectations, so they belong
 * inside a running test.
 */
#include "align_test_support.h"

#include "align/align.h"
#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>

using namespace tv;

namespace aligntest {

namespace {

// The columns keep their full capacity after detection, so only the first count entries are valid.
// Adding dx and dy turns positions within the plane into positions within the image it was cut
// from.
FeatureList detect_plane(const std::vector<uint8_t>& plane, int w, int h, int dx, int dy)
{
    FeatureList f;
    f.x.resize(tv::kFeatureSetCapacity);
    f.y.resize(tv::kFeatureSetCapacity);
    f.key.resize(tv::kFeatureSetCapacity);
    f.d.resize(static_cast<size_t>(tv::kFeatureSetCapacity) * tv::kDescriptorLength);
    f.count = tv::detect_features(1, w, h, tv::kFeatureCap, 0, 0, plane.data(), nullptr, f.x.data(), f.y.data(),
                                  f.key.data(), f.d.data());
    for (int32_t k = 0; k < f.count; ++k) {
        f.x[static_cast<size_t>(k)] += dx;
        f.y[static_cast<size_t>(k)] += dy;
    }
    return f;
}

} // namespace

void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.name; }

std::string phone_case_name(const ::testing::TestParamInfo<PhoneCase>& c) { return c.param.name; }

// Appends to out but overwrites full, which is only scratch space. Every check comes before the
// first append, so a failed call leaves out as it was.
bool decode_centre(const std::filesystem::path& path, std::vector<uint8_t>& full, std::vector<uint8_t>& out)
{
    // Opened at the end, so that tellg gives the file size; the seek back to the start must
    // precede the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    std::vector<uint8_t> file(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size())))
        return false;
    int32_t w = 0, h = 0, spp = 0;
    // The first call passes no output buffer and only obtains the dimensions, which are needed to
    // size full before the second call decodes into it.
    if (zqread_jpg_thumbnail(file.data(), file.size(), 1, &w, &h, &spp, nullptr, nullptr, 0) <= 0 || spp != 3 ||
        w < kCropW || h < kCropH)
        return false;
    full.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    if (zqread_jpg_thumbnail(file.data(), file.size(), 0, &w, &h, &spp, nullptr, full.data(), full.size()) <= 0)
        return false;
    const int x0 = (w - kCropW) / 2, y0 = (h - kCropH) / 2;
    for (int y = 0; y < kCropH; ++y) {
        const auto row = full.begin() + static_cast<std::ptrdiff_t>(
                                            (static_cast<size_t>(y0 + y) * static_cast<size_t>(w) + static_cast<size_t>(x0)) * 3);
        out.insert(out.end(), row, row + kCropW * 3);
    }
    return true;
}

// Images land in the order of c.files. After a failure the stack still holds those decoded before
// it.
bool decode_bracket_centres(const std::filesystem::path& folder, const PhoneCase& c, std::vector<uint8_t>& stack)
{
    std::vector<uint8_t> full;
    for (const char* name : c.files)
        if (!decode_centre(folder / name, full, stack)) {
            ADD_FAILURE() << "cannot decode " << name;
            return false;
        }
    return true;
}

FeatureList detect_photo(const tvkit::Photo& photo)
{
    std::vector<uint8_t> plane(static_cast<size_t>(photo.width) * static_cast<size_t>(photo.height));
    EXPECT_EQ(tv::extract_luminance8(photo.width, photo.height, 3, photo.bits, 0, photo.bytes.data(), plane.data()),
              photo.height);
    return detect_plane(plane, photo.width, photo.height, 0, 0);
}

// Works row by row because the rectangle's rows are not adjacent in the stack. With w = 100, h =
// 50, p = 1, x0 = 10 and y0 = 5 the first row starts at pixel (50 + 5) * 100 + 10 = 5510, which is
// sample 16530.
FeatureList detect_stack_rect(const std::vector<uint8_t>& stack, int w, int h, int p, int x0, int y0, int tw, int th)
{
    std::vector<uint8_t> plane(static_cast<size_t>(tw) * static_cast<size_t>(th));
    for (int y = 0; y < th; ++y) {
        const size_t pixel = (static_cast<size_t>(p) * static_cast<size_t>(h) + static_cast<size_t>(y0 + y)) *
                                 static_cast<size_t>(w) + static_cast<size_t>(x0);
        EXPECT_EQ(tv::extract_luminance8(tw, 1, 3, 8, static_cast<int64_t>(pixel * 3), stack.data(),
                                         plane.data() + static_cast<size_t>(y) * static_cast<size_t>(tw)),
                  1);
    }
    return detect_plane(plane, tw, th, x0, y0);
}

void MatchColumns::append(const MatchColumns& more)
{
    x1.insert(x1.end(), more.x1.begin(), more.x1.end());
    y1.insert(y1.end(), more.y1.begin(), more.y1.end());
    x2.insert(x2.end(), more.x2.begin(), more.x2.end());
    y2.insert(y2.end(), more.y2.begin(), more.y2.end());
    dist.insert(dist.end(), more.dist.begin(), more.dist.end());
}

MatchColumns match_lists(const FeatureList& a, const FeatureList& b, int32_t limit, int32_t maxShiftX,
                         int32_t maxShiftY)
{
    MatchColumns m;
    const size_t room = static_cast<size_t>(limit);
    m.x1.resize(room);
    m.y1.resize(room);
    m.x2.resize(room);
    m.y2.resize(room);
    m.dist.resize(room);
    const int32_t n = tv::match_features(limit, maxShiftX, maxShiftY, a.count, a.x.data(), a.y.data(), a.key.data(),
                                         a.d.data(), b.count, b.x.data(), b.y.data(), b.key.data(), b.d.data(),
                                         m.x1.data(), m.y1.data(), m.x2.data(), m.y2.data(), m.dist.data());
    EXPECT_GE(n, 0);
    // A negative result counts as no matches; cast directly to size_t it would become an enormous
    // size.
    const size_t kept = static_cast<size_t>(std::max(n, 0));
    m.x1.resize(kept);
    m.y1.resize(kept);
    m.x2.resize(kept);
    m.y2.resize(kept);
    m.dist.resize(kept);
    return m;
}

} // namespace aligntest

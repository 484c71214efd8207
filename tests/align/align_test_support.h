// What the alignment tests share: the real phone brackets' central crop,
// feature lists found by the detector in rendered photos or in a photo
// stack, and match lists between two of them.
#pragma once

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace aligntest {

inline constexpr int kCropW = 2048, kCropH = 1152;

// The hand-held phone brackets of the test data, brightest photo first.
struct PhoneCase {
    const char* name;
    const char* folder; // below brackets/
    const char* files[5];
};
void PrintTo(const PhoneCase& c, std::ostream* os);
inline constexpr PhoneCase kPhoneCases[] = {
    {"Library",
     "phone-library1",
     {"20240401_184958.JPG", "20240401_185017.JPG", "20240401_185036.JPG", "20240401_185047.JPG",
      "20240401_185055.JPG"}},
    {"Building",
     "phone-building1",
     {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG", "20240401_175728.JPG",
      "20240401_175738.JPG"}},
};
std::string phone_case_name(const ::testing::TestParamInfo<PhoneCase>& c);

// Appends the photo's central kCropW x kCropH pixels (8-bit RGB, rows
// packed) to `out`, decoding the whole photo with the engine's JPEG layer
// into `full`, which callers keep between photos (fresh pages cost more than
// the decoding). False when the file cannot be read or decoded or is smaller
// than the crop.
bool decode_centre(const std::filesystem::path& path, std::vector<uint8_t>& full, std::vector<uint8_t>& out);

// The central crops of a phone bracket's five photos, one after another,
// appended to `stack`; false when one cannot be read.
bool decode_bracket_centres(const std::filesystem::path& folder, const PhoneCase& c, std::vector<uint8_t>& stack);

// A FeatureSet with room for the detector's cap plus one.
struct FeatureList {
    std::vector<int32_t> x, y, key;
    std::vector<float> d;
    int32_t count = 0;
};

// The features of a rendered photo (8 or 16 bits), in its coordinates.
FeatureList detect_photo(const tvkit::Photo& photo);

// The features of the tw x th rectangle at (x0, y0) of photo p of a stack of
// w x h 8-bit RGB photos, in the photo's coordinates.
FeatureList detect_stack_rect(const std::vector<uint8_t>& stack, int w, int h, int p, int x0, int y0, int tw, int th);

// A MatchList as columns, count entries each.
struct MatchColumns {
    std::vector<int32_t> x1, y1, x2, y2;
    std::vector<float> dist;
    int32_t count() const { return static_cast<int32_t>(x1.size()); }
    void append(const MatchColumns& more);
};

// match_features of a (first list) against b with the given limit and
// windows.
MatchColumns match_lists(const FeatureList& a, const FeatureList& b, int32_t limit, int32_t maxShiftX,
                         int32_t maxShiftY);

} // namespace aligntest

// A bracket of the kit's scene written as JPEG files with exposure times, for
// tests that go through the application's own photo decoding. A portrait
// bracket can be stored as a phone stores it: turned a quarter anticlockwise
// (wide) and tagged with Exif orientation 6.
#pragma once

#include "imageio/imageio.h"
#include "kit/kit.h"
#include "kit/scratch_dir.h"

#include <cstring>
#include <string>
#include <vector>

namespace tvtest {

struct BracketFiles {
    std::vector<std::string> paths;
    std::vector<tvkit::Photo> photos; // as shown (upright)
};

// `icc`, when given, is embedded in every file as it is.
inline BracketFiles write_bracket_jpegs(const tvkit::ScratchDir& dir, const std::string& prefix, int width, int height,
                                        int count, bool storedTurned = false,
                                        const std::vector<uint8_t>* icc = nullptr)
{
    BracketFiles out;
    const tvkit::Scene scene = tvkit::make_scene(width, height);
    out.photos = tvkit::render_bracket(scene, tvkit::exposures_ev(count, 2.0f), {});
    for (int i = 0; i < count; ++i) {
        const tvkit::Photo& p = out.photos[static_cast<size_t>(i)];
        std::vector<uint8_t> stored = p.bytes;
        tv::ImageDims info{};
        info.width = width;
        info.height = height;
        info.samplesPerPixel = 3;
        info.bitsOut = 8;
        info.resolution = info.yResolution = 72;
        info.orientation = 1;
        info.iccLength = icc ? static_cast<int32_t>(icc->size()) : 0;
        if (storedTurned) {
            tv::copy_oriented_rgb8(5, width, height, 3, p.bytes.data(), stored.data());
            info.width = height;
            info.height = width;
            info.orientation = 6;
        }
        tv::ExifRecord exif{};
        // Exposure times a factor 4 apart, as the bracket's 2 EV steps.
        exif.words[tv::ExifRecord::kExposureNum] = 1 << (2 * i);
        exif.words[tv::ExifRecord::kExposureDen] = 256;
        exif.words[tv::ExifRecord::kFNumberNum] = 8;
        exif.words[tv::ExifRecord::kFNumberDen] = 1;
        exif.words[tv::ExifRecord::kIso] = 100;
        std::strcpy(exif.model(), "Test camera");
        const std::string path = dir.path(prefix + "_" + std::to_string(i) + ".jpg").string();
        tv::ZQwritejpg(path.c_str(), 95, &info, info.width * 3, icc ? icc->data() : nullptr, &exif, nullptr, 0, nullptr, 0, nullptr,
                       stored.data());
        out.paths.push_back(path);
    }
    return out;
}

} // namespace tvtest

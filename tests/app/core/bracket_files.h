// A bracket of the kit's scene written as JPEG files with exposure times, for
// tests that go through the application's own photo decoding. A portrait
// bracket can be stored as a phone stores it: turned a quarter anticlockwise
// (wide) and tagged with Exif orientation 6.
#pragma once

#include "imageio/imageio.h"
#include "kit/kit.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <cstring>
#include <string>
#include <vector>

namespace tvtest {

struct BracketFiles {
    std::vector<std::string> paths;
    std::vector<tvkit::Photo> photos; // as shown (upright)
};

// The Exif record of photo i of a bracket: exposure times a factor 4 apart,
// as the bracket's 2 EV steps, at f/8 and ISO 100.
inline tv::ExifRecord bracket_exif(int i)
{
    tv::ExifRecord exif{};
    exif.words[tv::ExifRecord::kExposureNum] = 1 << (2 * i);
    exif.words[tv::ExifRecord::kExposureDen] = 256;
    exif.words[tv::ExifRecord::kFNumberNum] = 8;
    exif.words[tv::ExifRecord::kFNumberDen] = 1;
    exif.words[tv::ExifRecord::kIso] = 100;
    std::strcpy(exif.model(), "Test camera");
    return exif;
}

// How a bracket's JPEG is written: 8 bits, 72 dpi, upright.
inline tv::ImageDims bracket_jpeg_dims(int width, int height, int samples)
{
    tv::ImageDims info{};
    info.width = width;
    info.height = height;
    info.samplesPerPixel = samples;
    info.bitsOut = 8;
    info.resolution = info.yResolution = 72;
    info.orientation = 1;
    return info;
}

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
        tv::ImageDims info = bracket_jpeg_dims(width, height, 3);
        info.iccLength = icc ? static_cast<int32_t>(icc->size()) : 0;
        if (storedTurned) {
            tv::copy_oriented_rgb8(5, width, height, 3, p.bytes.data(), stored.data());
            info.width = height;
            info.height = width;
            info.orientation = 6;
        }
        const tv::ExifRecord exif = bracket_exif(i);
        const std::string path = dir.path(prefix + "_" + std::to_string(i) + ".jpg").string();
        tv::ZQwritejpg(path.c_str(), 95, &info, info.width * 3, icc ? icc->data() : nullptr, &exif, nullptr, 0, nullptr, 0, nullptr,
                       stored.data());
        out.paths.push_back(path);
    }
    return out;
}

// The same bracket written as grey photos, one sample a pixel (the green of
// each pixel): JPEGs with the exposure times as above, or TIFFs of 8 or 16
// bits (16-bit samples are the 8-bit ones x 257) without exposure data, as a
// monochrome workflow writes them.
enum class GreyFile { Jpeg, Tiff8, Tiff16 };

inline std::vector<std::string> write_grey_bracket(const tvkit::ScratchDir& dir, const std::string& prefix, int width,
                                                   int height, int count, GreyFile kind)
{
    std::vector<std::string> paths;
    const tvkit::Scene scene = tvkit::make_scene(width, height);
    const std::vector<tvkit::Photo> photos = tvkit::render_bracket(scene, tvkit::exposures_ev(count, 2.0f), {});
    for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t>& rgb = photos[static_cast<size_t>(i)].bytes;
        std::vector<uint8_t> grey;
        for (size_t p = 1; p < rgb.size(); p += 3) {
            if (kind == GreyFile::Tiff16) {
                const uint16_t v = static_cast<uint16_t>(rgb[p] * 257);
                const auto* b = reinterpret_cast<const uint8_t*>(&v);
                grey.insert(grey.end(), b, b + 2);
            } else {
                grey.push_back(rgb[p]);
            }
        }
        const std::string name = prefix + "_" + std::to_string(i);
        if (kind != GreyFile::Jpeg) {
            paths.push_back(tvkit::write_tiff_photo(dir, name + ".tif",
                                                    {width, height, 1, kind == GreyFile::Tiff16 ? 16 : 8, 0, false, 1},
                                                    grey));
            continue;
        }
        const tv::ImageDims info = bracket_jpeg_dims(width, height, 1);
        const tv::ExifRecord exif = bracket_exif(i);
        const std::string path = dir.path(name + ".jpg").string();
        tv::ZQwritejpg(path.c_str(), 95, &info, width, nullptr, &exif, nullptr, 0, nullptr, 0, nullptr, grey.data());
        paths.push_back(path);
    }
    return paths;
}

} // namespace tvtest

// A bracket of the kit's scene written as JPEG files (no embedded
// thumbnail, 300 dpi) into a temporary folder of the benchmark's own,
// removed with the object: what the Step 1 benchmarks add to a set.
#pragma once

#include "imageio/imageio.h"
#include "kit/render.h"
#include "kit/scene.h"

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace tvbench {

struct JpegBracket {
    std::filesystem::path dir;
    std::vector<std::string> paths;

    JpegBracket(const std::string& name, int width, int height, const std::vector<float>& exposures)
    {
        dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const tvkit::Scene scene = tvkit::make_scene(width, height);
        for (size_t i = 0; i < exposures.size(); ++i) {
            tvkit::RenderOptions options;
            options.exposure = exposures[i];
            const tvkit::Photo photo = tvkit::render_photo(scene, options);
            tv::ImageDims info{};
            info.width = width;
            info.height = height;
            info.samplesPerPixel = 3;
            info.resolution = info.yResolution = 300;
            const std::string path = (dir / ("photo" + std::to_string(i) + ".jpg")).string();
            tv::write_jpeg_with_blocks(path.c_str(), 92, &info, width * 3, {}, photo.data8());
            paths.push_back(path);
        }
    }
    ~JpegBracket() { std::filesystem::remove_all(dir); }
    JpegBracket(const JpegBracket&) = delete;
    JpegBracket& operator=(const JpegBracket&) = delete;
};

} // namespace tvbench

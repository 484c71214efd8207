/*
 * Reads a JPEG file whole, asks the decoder for its dimensions, decodes it into a reusable buffer
 * and copies the centred crop row by row to the caller's output.
 */
#include "phone_bracket.h"

#include "imageio/imageio.h"

#include <cstddef>
#include <fstream>

namespace aligntest {

bool decode_centre(const std::filesystem::path& path, std::vector<uint8_t>& full, std::vector<uint8_t>& out)
{
    // Opened at the end so that tellg gives the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    std::vector<uint8_t> file(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size())))
        return false;
    int32_t w = 0, h = 0, spp = 0;
    if (zqread_jpg_thumbnail(file.data(), file.size(), 1, &w, &h, &spp, nullptr, nullptr, 0) <= 0 || spp != 3 ||
        w < kCropW || h < kCropH)
        return false;
    // The buffer can only be sized after the first call has reported the dimensions.
    full.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    if (zqread_jpg_thumbnail(file.data(), file.size(), 0, &w, &h, &spp, nullptr, full.data(), full.size()) <= 0)
        return false;
    const int x0 = (w - kCropW) / 2, y0 = (h - kCropH) / 2;
    for (int y = 0; y < kCropH; ++y) {
        // Three bytes per pixel; a photo 4000 wide gives x0 = 976.
        const auto row = full.begin() + static_cast<std::ptrdiff_t>(
                                            (static_cast<size_t>(y0 + y) * static_cast<size_t>(w) + static_cast<size_t>(x0)) * 3);
        out.insert(out.end(), row, row + kCropW * 3);
    }
    return true;
}

} // namespace aligntest

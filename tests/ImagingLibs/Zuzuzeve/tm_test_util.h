// Shared by the renderer tests: the test kit's scene as a renderer input and
// the pixels of an output bitmap without its padding.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "kit/kit.h"

// The scene's linear RGB radiance (taken as linear sRGB) in XYZ (D50).
inline std::unique_ptr<DeReraze::cBitmapXYZ32> SceneToXYZ(const tvkit::Scene& pScene) {
    auto image = std::make_unique<DeReraze::cBitmapXYZ32>(pScene.width, pScene.height);
    const DeReraze::cMatrix33 m = DeReraze::cColorSpace_sRGB().GetRGBToXYZD50();
    for (int y = 0; y < pScene.height; ++y) {
        float* row = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(image->fData) +
                                              static_cast<int64_t>(y) * image->fStride);
        for (int x = 0; x < pScene.width; ++x) {
            const float* c = pScene.data() + 3 * (static_cast<int64_t>(y) * pScene.width + x);
            m.Apply(c[0], c[1], c[2], row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        }
    }
    return image;
}

// The width x 3 samples of every row, rows packed, B, G, R as stored.
inline std::vector<uint8_t> PixelBytes(DeReraze::cBitmapLDR& pBitmap) {
    const size_t rowBytes =
        static_cast<size_t>(pBitmap.fWidth) * 3 * (pBitmap.GetBitsPerChannel() / 8);
    std::vector<uint8_t> bytes(rowBytes * static_cast<size_t>(pBitmap.fHeight));
    const auto* data = static_cast<const uint8_t*>(pBitmap.GetData());
    for (int y = 0; y < pBitmap.fHeight; ++y)
        std::memcpy(bytes.data() + rowBytes * y, data + static_cast<int64_t>(y) * pBitmap.fStride,
                    rowBytes);
    return bytes;
}

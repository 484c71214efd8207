// A decoded bitmap image representation: what every Step 1 decoder (TIFF,
// JPEG, PSD, RAW) hands to the workflow, which then reduces it to 8-bit RGB
// or grey. It owns its pixels and its embedded ICC profile.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tv {

// Where an extra (alpha or padding) channel sits in a pixel, as the decoders
// report it. The workflow skips the channel when it comes first.
enum class BitmapAlpha : int32_t {
    None = 0,
    PremultipliedLast,
    PremultipliedFirst,
    Last,
    First,
    SkipLast,
    SkipFirst,
};

// Colour-space names the workflow understands.
inline constexpr const char* kCalibratedRGBColorSpace = "NSCalibratedRGBColorSpace";
inline constexpr const char* kCalibratedWhiteColorSpace = "NSCalibratedWhiteColorSpace";

struct BitmapRep {
    int32_t width = 0;            // pixels
    int32_t height = 0;           // rows
    int32_t bitsPerSample = 0;    // 8 or 16
    int32_t samplesPerPixel = 0;  // colour samples plus an extra channel, if any
    int32_t bitsPerPixel = 0;     // may exceed samplesPerPixel x bitsPerSample (padded pixels)
    BitmapAlpha alpha = BitmapAlpha::None;
    size_t bytesPerRow = 0;       // row stride in bytes
    // height x bytesPerRow bytes, rows from the top; 16-bit samples in the
    // machine's byte order.
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> iccProfile; // empty when the source carries none
    std::string colorSpaceName = kCalibratedRGBColorSpace;
};

// A representation of packed rows with no pixels yet, or null when a size
// is not positive, the byte count does not fit, or memory cannot be had;
// *total is the bytes its pixels take.
inline std::unique_ptr<BitmapRep> bitmap_rep_shaped(int32_t width, int32_t height, int32_t bitsPerSample,
                                                    int32_t samplesPerPixel, size_t* total)
{
    if (width <= 0 || height <= 0 || (bitsPerSample != 8 && bitsPerSample != 16) ||
        samplesPerPixel <= 0)
        return nullptr;
    const auto rowBytes = checked_size_product({width, samplesPerPixel, bitsPerSample / 8});
    if (!rowBytes)
        return nullptr;
    const auto bytes = checked_size_product({static_cast<int64_t>(*rowBytes), height});
    if (!bytes)
        return nullptr;
    try {
        auto rep = std::make_unique<BitmapRep>();
        rep->width = width;
        rep->height = height;
        rep->bitsPerSample = bitsPerSample;
        rep->samplesPerPixel = samplesPerPixel;
        rep->bitsPerPixel = bitsPerSample * samplesPerPixel;
        rep->bytesPerRow = *rowBytes;
        rep->colorSpaceName = samplesPerPixel == 1 ? kCalibratedWhiteColorSpace
                                                   : kCalibratedRGBColorSpace;
        *total = *bytes;
        return rep;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A zero-filled representation with packed rows, or null when a size is not
// positive, the byte count does not fit, or memory cannot be had. Decoders
// turn null into their own failure code.
inline std::unique_ptr<BitmapRep> bitmap_rep_create(int32_t width, int32_t height,
                                                    int32_t bitsPerSample, int32_t samplesPerPixel)
{
    size_t total = 0;
    auto rep = bitmap_rep_shaped(width, height, bitsPerSample, samplesPerPixel, &total);
    if (!rep)
        return nullptr;
    try {
        rep->bytes.assign(total, 0);
        return rep;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

// A representation of packed rows whose pixels are `pixels`, taken rather
// than copied (bytes beyond its rows cut off), or null as
// bitmap_rep_create, and when they are fewer than its rows take: `pixels`
// is then left as it was.
inline std::unique_ptr<BitmapRep> bitmap_rep_adopt(int32_t width, int32_t height, int32_t bitsPerSample,
                                                   int32_t samplesPerPixel, std::vector<unsigned char>&& pixels)
{
    size_t total = 0;
    auto rep = bitmap_rep_shaped(width, height, bitsPerSample, samplesPerPixel, &total);
    if (!rep || pixels.size() < total)
        return nullptr;
    rep->bytes = std::move(pixels);
    rep->bytes.resize(total);
    return rep;
}

} // namespace tv

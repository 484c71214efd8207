// Our bitmap decoder: TIFF (libtiff), JPEG (libjpeg) and the previews that
// RAW files embed (LibRaw), each into a BitmapRep that states its layout
// (samples, bits, bits per pixel, row stride, where an alpha channel sits)
// the way the workflow reads it. Layouts the workflow cannot turn into RGB
// or grey (CMYK, palettes, 1/2/4/32-bit samples, more than one extra channel)
// are refused with null rather than misread. Thread-safe: no shared state.
#pragma once

#include "imageio/imageio.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tv {

std::unique_ptr<BitmapRep> decode_jpeg_bitmap(const uint8_t* data, size_t size);
std::unique_ptr<BitmapRep> decode_jpeg_file_bitmap(const std::string& path);
std::unique_ptr<BitmapRep> decode_tiff_bitmap(const std::string& path);
// The largest preview a RAW file embeds (JPEG or bitmap), or null.
std::unique_ptr<BitmapRep> decode_raw_preview(const std::string& path);

// The whole file, or false.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* out);

} // namespace tv

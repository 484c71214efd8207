/*
 * Decodes one strip, tile or row per call through libtiff into the caller's buffer. Both entry
 * points send the buffer through the same zeroing helper first, so the fill has to stay ahead of
 * the libtiff call.
 */
#include "imageio/formats/tiff_decoded.h"

#include <cstring>

#include <tiffio.h>

namespace tv {

namespace {

void zero_unless_copied_whole(uint16_t compression, void* into, size_t bytes)
{
    if (compression != COMPRESSION_NONE)
        std::memset(into, 0, bytes);
}

} // namespace

bool tiff_decode_block(TIFF* tif, uint16_t compression, TiffBlock kind, uint32_t index, void* into, size_t bytes)
{
    zero_unless_copied_whole(compression, into, bytes);
    const auto asked = static_cast<tmsize_t>(bytes);
    const tmsize_t answered = kind == TiffBlock::Tile ? TIFFReadEncodedTile(tif, index, into, asked)
                                                      : TIFFReadEncodedStrip(tif, index, into, asked);
    // libtiff answers -1 on failure, so this signed comparison turns down errors and short answers
    // alike.
    return answered >= asked;
}

bool tiff_decode_row(TIFF* tif, uint16_t compression, uint32_t row, uint16_t plane, void* into, size_t bytes)
{
    zero_unless_copied_whole(compression, into, bytes);
    return TIFFReadScanline(tif, into, row, plane) == 1;
}

} // namespace tv

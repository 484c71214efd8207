#include "imageio/formats/tiff_data_bound.h"

#include "imageio/formats/file_util.h"
#include "imageio/formats/jpeg_markers.h"

#include <algorithm>
#include <new>

#include <tiffio.h>

namespace tv {

uint64_t tiff_codec_expansion(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return 1024;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_LZW: return 3641;
    case COMPRESSION_LZMA: return 16384;
    case COMPRESSION_ZSTD: return 65536;
    default: return 0;
    }
}

// Every strip of a 20 KB file may point at the same bytes, or claim up to
// the end of the file with a byte count of 0xFFFFFFFF: counted once for each
// strip, they had 12.7 GB reserved for 65000 x 65000 pixels. The blocks are
// cut at the end of the file, sorted and merged (in file order already in
// nearly every file).
uint64_t bytes_held(std::vector<FileBlock>& blocks, uint64_t fileSize)
{
    std::sort(blocks.begin(), blocks.end(), [](const FileBlock& a, const FileBlock& b) { return a.offset < b.offset; });
    uint64_t held = 0, reached = 0; // reached: the end of the bytes counted so far
    for (const FileBlock& b : blocks) {
        if (b.offset >= fileSize)
            break;
        const uint64_t end = b.offset + std::min(b.bytes, fileSize - b.offset);
        if (end > reached) {
            held += end - std::max(b.offset, reached);
            reached = end;
        }
    }
    return held;
}

int tiff_data_fits(uint64_t declared, uint64_t held, uint16_t compression)
{
    const uint64_t expansion = tiff_codec_expansion(compression);
    if (fileio::bytes_to_hold(declared, expansion ? expansion : fileio::kUnboundedCodecExpansion) <= held)
        return 1;
    return expansion ? -3 : -2;
}

int dng_raw_data_fits(uint64_t declared, uint64_t samples, uint64_t held, uint16_t compression)
{
    if (compression == COMPRESSION_JPEG)
        return fileio::bytes_to_hold(samples, 8) <= held ? 1 : -3;
    return tiff_data_fits(declared, held, compression);
}

int tiff_data_fits_file(TIFF* tif, uint16_t compression, int64_t fileSize)
{
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t declared = 0;
    bool overflow = false;
    if (tiled) {
        overflow = __builtin_mul_overflow(TIFFTileSize64(tif), uint64_t{count}, &declared); // edge tiles decode whole
    } else {
        uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
        uint32_t height = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
        overflow = __builtin_mul_overflow(TIFFScanlineSize64(tif), uint64_t{height} * planes, &declared);
    }
    if (overflow || count == 0 || declared == 0 || fileSize <= 0)
        return -3;
    std::vector<FileBlock> blocks;
    try {
        blocks.reserve(count);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (uint32_t i = 0; i < count; ++i)
        blocks.push_back({TIFFGetStrileOffset(tif, i), TIFFGetStrileByteCount(tif, i)});
    return tiff_data_fits(declared, bytes_held(blocks, static_cast<uint64_t>(fileSize)), compression);
}

int tiff_jpeg_strips_hold(TIFF* tif, uint16_t compression, const char* path)
{
    if (compression != COMPRESSION_JPEG)
        return 1;
    const fileio::FilePtr file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    const bool tiled = TIFFIsTiled(tif) != 0;
    uint32_t width = 0, height = 0, blockWidth = 0, blockHeight = 0;
    uint16_t planar = PLANARCONFIG_CONTIG, spp = 1, photometric = 0, hSampling = 1, vSampling = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_YCBCR)
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &hSampling, &vSampling);
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &blockWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &blockHeight);
    } else {
        blockWidth = width;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &blockHeight);
        blockHeight = std::min(blockHeight, height);
    }
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (blockWidth == 0 || blockHeight == 0 || hSampling == 0 || vSampling == 0 || (separate && spp == 0))
        return -3;
    const uint32_t across = (width + blockWidth - 1) / blockWidth;
    const uint32_t perPlane = separate ? count / spp : count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bytes = TIFFGetStrileByteCount(tif, i);
        JpegBytes strip;
        strip.file = file.get();
        strip.offset = TIFFGetStrileOffset(tif, i);
        strip.size = static_cast<size_t>(bytes);
        // The frame of a strip or tile covers the part of the image it
        // stands for, at most its own sides: a smaller one libtiff decodes
        // with a mere warning, leaving the rest of the block unwritten. A
        // plane of subsampled chroma is as much smaller as libtiff expects.
        const uint32_t within = perPlane > 0 ? i % perPlane : i;
        const uint64_t left = uint64_t{within % across} * blockWidth, top = uint64_t{within / across} * blockHeight;
        const bool chroma = separate && i >= perPlane;
        const uint64_t h = chroma ? hSampling : 1, v = chroma ? vSampling : 1;
        const auto part = [](uint64_t side, uint64_t block, uint64_t from, uint64_t sampling) {
            return static_cast<uint32_t>((std::min(block, side - std::min(from, side)) + sampling - 1) / sampling);
        };
        JpegFrameBounds frame;
        frame.components = separate ? 1 : spp;
        frame.minWidth = part(width, blockWidth, left, h);
        frame.minHeight = part(height, blockHeight, top, v);
        frame.maxWidth = part(blockWidth, blockWidth, 0, h);
        frame.maxHeight = part(blockHeight, blockHeight, 0, v);
        if (const int32_t holds = jpeg_declared_size_fits(strip, frame); holds < 0)
            return holds == -1 ? -3 : holds; // a strip beyond the file's end
    }
    return 1;
}

} // namespace tv

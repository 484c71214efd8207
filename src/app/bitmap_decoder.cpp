/*
 * Turns JPEG data, TIFF files and the previews inside RAW files into a BitmapRep, or null when the
 * input cannot be read or has a refused layout. JPEG data reaches jpeg_decode_into by three ways:
 * from memory, from a file loaded by read_whole_file, and from a RAW preview that is itself a
 * JPEG. TIFF rows come straight from the file through libtiff. Each route sizes the picture with
 * bitmap_rep_create first and then fills its bytes; the JPEG and TIFF routes also copy an ICC
 * profile if there is one.
 */
#include "app/bitmap_decoder.h"
#include "app/raw_preview.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

namespace tv {

// Opens at the end of the file so that tellg gives the size, then rewinds and reads it in one go.
// An empty file counts as a failure. After a failed read, out may already have been resized.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    if (size <= 0)
        return false;
    try {
        out->resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        return false;
    }
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), size));
}

namespace {

// mgr has to stay the first member: libjpeg hands back only a pointer to it, and jpeg_error_exit
// casts that pointer to the whole struct to reach jump.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this jumps back to the setjmp in
// jpeg_decode_into.
void jpeg_error_exit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    longjmp(err->jump, 1);
}

void jpeg_silent(j_common_ptr, int) {}

// Decodes into rep (allocated here through the out pointer); all objects with
// destructors live in the caller, because a library error jumps back here.
int jpeg_decode_into(const uint8_t* data, size_t size, BitmapRep** out)
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.emit_message = jpeg_silent;
    // The pointer itself is volatile because it changes between setjmp and longjmp; a plain local
    // would have an indeterminate value in the error branch that deletes it.
    BitmapRep* volatile rep = nullptr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        delete rep;
        return -3;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    // Must come before jpeg_read_header, since libjpeg discards APP2 markers it was not told to
    // keep.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&cinfo);
        return -2; // CMYK: refused rather than read as RGB
    }
    // Anything but a single component is converted to RGB by the library, so output_components
    // below is 1 or 3.
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const int spp = cinfo.output_components;
    auto made = bitmap_rep_create(static_cast<int32_t>(cinfo.output_width),
                                  static_cast<int32_t>(cinfo.output_height), 8, spp);
    if (!made) {
        jpeg_destroy_decompress(&cinfo);
        return -4;
    }
    // From here the raw pointer owns the picture, and the error branch above frees it if a later
    // row fails.
    rep = made.release();
    while (cinfo.output_scanline < cinfo.output_height) {
        // jpeg_read_scanlines advances output_scanline, which both picks the next row and ends the
        // loop.
        JSAMPROW row = rep->bytes.data() + static_cast<size_t>(cinfo.output_scanline) * rep->bytesPerRow;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // ICC profile: the APP2 "ICC_PROFILE" chunks in sequence order.
    std::vector<std::pair<int, std::vector<uint8_t>>> chunks;
    // A chunk starts with the 12 bytes of the name and its closing zero, then the sequence number
    // in byte 12 and the chunk count in byte 13; the profile data begins at byte 14.
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 2 && m->data_length > 14 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0)
            chunks.emplace_back(m->data[12], std::vector<uint8_t>(m->data + 14, m->data + m->data_length));
    }
    std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& c : chunks)
        rep->iccProfile.insert(rep->iccProfile.end(), c.second.begin(), c.second.end());
    // Every row is in: destroying without finishing skips the trailing
    // markers, which nothing here needs.
    jpeg_destroy_decompress(&cinfo);
    *out = rep;
    return 1;
}

} // namespace

std::unique_ptr<BitmapRep> decode_jpeg_bitmap(const uint8_t* data, size_t size)
{
    if (!data || size < 4)
        return nullptr;
    BitmapRep* rep = nullptr;
    if (jpeg_decode_into(data, size, &rep) < 0)
        return nullptr;
    return std::unique_ptr<BitmapRep>(rep);
}

std::unique_ptr<BitmapRep> decode_jpeg_file_bitmap(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes))
        return nullptr;
    return decode_jpeg_bitmap(bytes.data(), bytes.size());
}

namespace {

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

void tiff_quiet(const char*, const char*, va_list) {}

} // namespace

std::unique_ptr<BitmapRep> decode_tiff_bitmap(const std::string& path)
{
    // Warnings about private tags are common and harmless; errors still fail
    // the decode below, silently as the workflow wants.
    TIFFSetWarningHandler(tiff_quiet);
    TIFFSetErrorHandler(tiff_quiet);
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "r"));
    if (!tif)
        return nullptr;
    uint32_t w = 0, h = 0;
    uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    // Photometric has no library default, so a file without the tag is refused.
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        return nullptr;
    // Lets libtiff convert to RGB while decoding. It has to be set before TIFFScanlineSize is
    // asked, because the row size depends on it.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    // The number of samples without alpha; 0 marks a refused layout. RGB may thus have 3 or 4
    // samples, grey 1 or 2.
    const int colour = photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
    if (colour == 0 || (bps != 8 && bps != 16) || format != SAMPLEFORMAT_UINT)
        return nullptr; // CMYK, palette, inverted grey, 1/2/4/32-bit, floats
    if (spp != colour && spp != colour + 1)
        return nullptr;
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        return nullptr;
    auto rep = bitmap_rep_create(static_cast<int32_t>(w), static_cast<int32_t>(h), bps, spp);
    if (!rep)
        return nullptr;
    // The one extra sample is taken as straight alpha unless the file marks it as associated, that
    // is, premultiplied.
    if (spp == colour + 1) {
        uint16_t extraCount = 0;
        uint16_t* extra = nullptr;
        rep->alpha = BitmapAlpha::Last;
        if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0 && extra) {
            if (extra[0] == EXTRASAMPLE_ASSOCALPHA)
                rep->alpha = BitmapAlpha::PremultipliedLast;
        }
    }
    rep->colorSpaceName = colour == 1 ? kCalibratedWhiteColorSpace : kCalibratedRGBColorSpace;
    const tmsize_t scanline = TIFFScanlineSize(tif.get());
    const size_t bytesPerSample = bps / 8u;
    if (planar == PLANARCONFIG_CONTIG) {
        // Rows are decoded directly into the picture, so a longer scanline would write past its
        // row.
        if (scanline <= 0 || static_cast<size_t>(scanline) > rep->bytesPerRow)
            return nullptr;
        for (uint32_t y = 0; y < h; ++y)
            if (TIFFReadScanline(tif.get(), rep->bytes.data() + y * rep->bytesPerRow, y, 0) < 0)
                return nullptr;
    } else {
        if (scanline <= 0 || static_cast<size_t>(scanline) > w * bytesPerSample)
            return nullptr;
        std::vector<uint8_t> plane(static_cast<size_t>(scanline));
        // Reads one plane after another, rows ascending, and spreads each over the interleaved
        // pixels. With 3 samples of 16 bits, sample 1 of pixel 2 lands at byte (2 x 3 + 1) x 2 =
        // 14 of its row.
        for (uint16_t s = 0; s < spp; ++s)
            for (uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif.get(), plane.data(), y, s) < 0)
                    return nullptr;
                uint8_t* row = rep->bytes.data() + y * rep->bytesPerRow;
                for (uint32_t x = 0; x < w; ++x)
                    std::memcpy(row + (static_cast<size_t>(x) * spp + s) * bytesPerSample,
                                plane.data() + x * bytesPerSample, bytesPerSample);
            }
    }
    uint32_t iccLength = 0;
    void* icc = nullptr;
    // The profile memory belongs to libtiff, so it is copied before the file closes.
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccLength, &icc) && icc && iccLength > 0) {
        const auto* p = static_cast<const uint8_t*>(icc);
        rep->iccProfile.assign(p, p + iccLength);
    }
    return rep;
}

std::unique_ptr<BitmapRep> decode_raw_preview(const std::string& path)
{
    RawPreviewImage img;
    if (!read_largest_raw_preview(path, &img))
        return nullptr;
    if (img.jpeg)
        return decode_jpeg_bitmap(img.data.data(), img.data.size());
    if ((img.bits != 8 && img.bits != 16) || (img.colors != 1 && img.colors != 3))
        return nullptr;
    auto rep = bitmap_rep_create(img.width, img.height, img.bits, img.colors);
    // The copy below takes the full size of the picture, so a preview with fewer bytes is refused;
    // surplus bytes are ignored.
    if (!rep || rep->bytes.size() > img.data.size())
        return nullptr;
    std::memcpy(rep->bytes.data(), img.data.data(), rep->bytes.size());
    return rep;
}

} // namespace tv

/*
 * Connects the PhotoServices interface to the engine's readers and decoders. Most methods only
 * convert the path to a C string and return the engine's result unchanged. File sizes and raw
 * bytes are read here with the standard library, and failures come back as -1 or false. The class
 * keeps no state between calls.
 */
#include "app/photo_services.h"

#include "app/bitmap_decoder.h"
#include "app/file_types.h"
#include "imageio/imageio.h"

#include <filesystem>
#include <fstream>

namespace tv {

int EnginePhotoServices::getRawInfo(const std::string& path, RawColorInfo* color, RawInfo* info)
{
    // Without tv:: the name would find this method itself, since a C string converts back to
    // std::string, and the call would recurse without end. The same holds for infojpg.
    return tv::getRawInfo(path.c_str(), color, info);
}

int EnginePhotoServices::readPhotoMetadata(const std::string& path, int kind, PhotoMetadata* md)
{
    return read_photo_metadata(path.c_str(), kind, md);
}

int EnginePhotoServices::readTiffInfo(const std::string& path, ImageFileInfo* info)
{
    return read_tiff_info(path.c_str(), info);
}

int EnginePhotoServices::readPsdInfo(const std::string& path, ImageFileInfo* info)
{
    return read_psd_info(path.c_str(), info);
}

int EnginePhotoServices::infojpg(const std::string& path, ImageFileInfo* info)
{
    return tv::infojpg(path.c_str(), info);
}

int EnginePhotoServices::readIccProfile(int typeCode, const std::string& path, uint8_t* buffer, size_t capacity)
{
    switch (typeCode) {
    case kTypeTiff:
        return read_tiff_icc_profile(path.c_str(), buffer, capacity);
    case kTypeJpeg:
        return jpg_profile(path.c_str(), buffer, capacity);
    case kTypePsd:
        return read_psd_icc_profile(path.c_str(), buffer, capacity);
    default:
        // An unknown code reports no profile, as 0 or less means none.
        return -1;
    }
}

int EnginePhotoServices::extractProfile(int index, int length, uint8_t* buffer)
{
    return extract_profile(index, length, buffer);
}

int EnginePhotoServices::readIptcBlock(const std::string& path, int32_t length, int32_t offset, uint8_t* buffer)
{
    return read_iptc_block(path.c_str(), length, offset, buffer);
}

int64_t EnginePhotoServices::fileSize(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

bool EnginePhotoServices::readBytes(const std::string& path, int64_t offset, size_t length, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in || offset < 0)
        return false;
    in.seekg(offset);
    try {
        out->resize(length);
    } catch (const std::exception&) {
        return false;
    }
    // A short read is a failure: 20 bytes asked at offset 90 of a 100-byte file give false, though
    // out already has 20 elements. Use its contents only after true.
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(length)));
}

std::unique_ptr<BitmapRep> EnginePhotoServices::decodeBitmap(int typeCode, const std::string& path)
{
    // Every code but JPEG goes to the TIFF decoder, so a PSD must go through bmpFromPSD instead.
    if (typeCode == kTypeJpeg)
        return decode_jpeg_file_bitmap(path);
    return decode_tiff_bitmap(path);
}

std::unique_ptr<BitmapRep> EnginePhotoServices::bmpFromPSD(const std::string& path)
{
    ImageFileInfo info{};
    if (read_psd_info(path.c_str(), &info) < 1)
        return nullptr;
    return manip_read_psd(path.c_str(), &info);
}

std::unique_ptr<BitmapRep> EnginePhotoServices::largestRawPreview(const std::string& path)
{
    return decode_raw_preview(path);
}

int EnginePhotoServices::developRaw(int threads, const std::string& path, const int32_t options[4], RawInfo* info,
                                    uint8_t* buffer)
{
    // The options are passed by position, so their order must match the fields of
    // RawConversionOptions. The compiler does not check that the caller's array holds four values.
    const RawConversionOptions conv{options[0], options[1], options[2], options[3]};
    return develop_raw(threads, path.c_str(), &conv, info, 0, 0, buffer);
}

int EnginePhotoServices::rotateImage90(int angle, int width, int height, const void* src, void* dst)
{
    return rotate_image_90(angle, width, height, 3, 16, src, dst);
}

} // namespace tv

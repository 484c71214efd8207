// What the Step 1 workflow asks of the image-file layer, behind one small
// interface: the tests replace the readers with fakes that describe photos
// of any size without writing 24-megapixel files, and the RAW readers are
// reached through it wherever they are built.
#pragma once

#include "imageio/imageio.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tv {

class PhotoServices {
public:
    virtual ~PhotoServices() = default;

    // Descriptions and metadata (the engine's readers, same codes).
    virtual int getRawInfo(const std::string& path, RawColorInfo* color, RawInfo* info) = 0;
    virtual int readPhotoMetadata(const std::string& path, int kind, PhotoMetadata* md) = 0;
    virtual int readTiffInfo(const std::string& path, ImageFileInfo* info) = 0;
    virtual int readPsdInfo(const std::string& path, ImageFileInfo* info) = 0;
    virtual int infojpg(const std::string& path, ImageFileInfo* info) = 0;
    // The embedded ICC profile of a TIFF (1), JPEG (2) or PSD (3): its length
    // in buffer, 0 or less when none.
    virtual int readIccProfile(int typeCode, const std::string& path, uint8_t* buffer, size_t capacity) = 0;
    // The application's profile of a colour-space index (1: Adobe RGB (1998)).
    virtual int extractProfile(int index, int length, uint8_t* buffer) = 0;
    virtual int readIptcBlock(const std::string& path, int32_t length, int32_t offset, uint8_t* buffer) = 0;
    // Bytes in the file, -1 when it cannot be examined.
    virtual int64_t fileSize(const std::string& path) = 0;
    // length bytes at offset; false when they cannot be read.
    virtual bool readBytes(const std::string& path, int64_t offset, size_t length, std::vector<uint8_t>* out) = 0;

    // Pixels.
    // TIFF and JPEG: the bitmap representation made from the file's contents.
    virtual std::unique_ptr<BitmapRep> decodeBitmap(int typeCode, const std::string& path) = 0;
    // `bmpFromPSD:`.
    virtual std::unique_ptr<BitmapRep> bmpFromPSD(const std::string& path) = 0;
    // The largest preview a RAW file embeds (the first of equals), decoded.
    virtual std::unique_ptr<BitmapRep> largestRawPreview(const std::string& path) = 0;
    // `develop_raw` into buffer (max(w x h, raw w x raw h) x 8 bytes);
    // positive on success.
    virtual int developRaw(int threads, const std::string& path, const int32_t options[4], RawInfo* info,
                           uint8_t* buffer) = 0;
    // `rotate_image_90` of a developed image (16-bit, 3 samples).
    virtual int rotateImage90(int angle, int width, int height, const void* src, void* dst) = 0;
};

// The engine's readers and our libtiff/libjpeg decoders.
class EnginePhotoServices : public PhotoServices {
public:
    int getRawInfo(const std::string& path, RawColorInfo* color, RawInfo* info) override;
    int readPhotoMetadata(const std::string& path, int kind, PhotoMetadata* md) override;
    int readTiffInfo(const std::string& path, ImageFileInfo* info) override;
    int readPsdInfo(const std::string& path, ImageFileInfo* info) override;
    int infojpg(const std::string& path, ImageFileInfo* info) override;
    int readIccProfile(int typeCode, const std::string& path, uint8_t* buffer, size_t capacity) override;
    int extractProfile(int index, int length, uint8_t* buffer) override;
    int readIptcBlock(const std::string& path, int32_t length, int32_t offset, uint8_t* buffer) override;
    int64_t fileSize(const std::string& path) override;
    bool readBytes(const std::string& path, int64_t offset, size_t length, std::vector<uint8_t>* out) override;
    std::unique_ptr<BitmapRep> decodeBitmap(int typeCode, const std::string& path) override;
    std::unique_ptr<BitmapRep> bmpFromPSD(const std::string& path) override;
    std::unique_ptr<BitmapRep> largestRawPreview(const std::string& path) override;
    int developRaw(int threads, const std::string& path, const int32_t options[4], RawInfo* info,
                   uint8_t* buffer) override;
    int rotateImage90(int angle, int width, int height, const void* src, void* dst) override;
};

} // namespace tv

// What the workflow asks of the image-file layer, behind one small seam:
// describe a photo, get its list thumbnail, decode it, develop a RAW file.
// The tests replace it with a double that describes photos of any size
// without writing 24-megapixel files. Calls may come from any thread at once
// (the Step 1 worker describes and decodes off the main thread), so an
// implementation keeps no state that calls share.
#pragma once

#include "imageio/imageio.h"

#include <string>

namespace tv {

class PhotoServices {
public:
    virtual ~PhotoServices() = default;
    // describe_photo: 1, or the reader's negative code.
    virtual int describe(const std::string& path, PhotoFormat format, PhotoDescription* out) = 0;
    // decode_photo for the Thumbnail purpose: the embedded thumbnail as
    // stored (with its pending turn) or the decoded photo, upright.
    virtual int thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation,
                          PhotoImage* out) = 0;
    // decode_photo for the Preview or FullResolution purpose: 8-bit, upright.
    virtual int decode(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose,
                       int32_t orientation, PhotoImage* out) = 0;
    // develop_photo: 16-bit RGB.
    virtual int develop(const std::string& path, const RawInfo& info, const RawDevelopment& settings,
                        PhotoImage* out) = 0;
};

// The engine's photo calls. Stateless: one object serves every window and
// every thread for the life of the process.
class EnginePhotoServices : public PhotoServices {
public:
    int describe(const std::string& path, PhotoFormat format, PhotoDescription* out) override;
    int thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation, PhotoImage* out) override;
    int decode(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose, int32_t orientation,
               PhotoImage* out) override;
    int develop(const std::string& path, const RawInfo& info, const RawDevelopment& settings,
                PhotoImage* out) override;
};

// The process's one EnginePhotoServices. Never destroyed, so a worker that
// is still decoding when a window goes away (or the process ends) never
// reaches a destroyed object.
PhotoServices& engine_photo_services();

} // namespace tv

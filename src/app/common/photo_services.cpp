#include "app/common/photo_services.h"

namespace tv {

int EnginePhotoServices::describe(const std::string& path, PhotoFormat format, PhotoDescription* out)
{
    return describe_photo(path, format, out);
}

int EnginePhotoServices::thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation,
                                   PhotoImage* out)
{
    return decode_photo(path, d, PhotoPurpose::Thumbnail, orientation, out);
}

int EnginePhotoServices::decode(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose,
                                int32_t orientation, PhotoImage* out)
{
    return decode_photo(path, d, purpose, orientation, out);
}

int EnginePhotoServices::develop(const std::string& path, const RawInfo& info, const RawDevelopment& settings,
                                 PhotoImage* out)
{
    return develop_photo(path, info, settings, out);
}

PhotoServices& engine_photo_services()
{
    static PhotoServices* const services = new EnginePhotoServices();
    return *services;
}

} // namespace tv

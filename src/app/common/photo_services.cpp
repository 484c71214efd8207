#include "app/common/photo_services.h"

#include "app/common/file_types.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace tv {

PhotoProblem photo_file_problem(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return PhotoProblem::Unknown;
    }
    switch (errno) {
    case ENOENT:
    case ENOTDIR: return PhotoProblem::Missing;
    case EACCES:
    case EPERM: return PhotoProblem::NoPermission;
    default: return PhotoProblem::Unknown;
    }
}

PhotoProblem photo_code_problem(int code)
{
    switch (code) {
    case -4: return PhotoProblem::NoMemory;
    case -2:
    case -5: return PhotoProblem::Unsupported;
    default: return PhotoProblem::Damaged;
    }
}

PhotoProblem photo_decode_problem(const std::string& path, int code)
{
    const PhotoProblem p = photo_file_problem(path);
    return p != PhotoProblem::Unknown ? p : photo_code_problem(code);
}

std::string photo_problem_text(PhotoProblem problem)
{
    switch (problem) {
    case PhotoProblem::Missing: return localized_string("The file is no longer there: it was moved, renamed or deleted.");
    case PhotoProblem::NoPermission: return localized_string("You do not have permission to read the file.");
    case PhotoProblem::Damaged: return localized_string("The file is damaged: its image data ends early or is corrupt.");
    case PhotoProblem::Unsupported:
        return localized_string("The file holds a kind of image that cannot be read, such as CMYK or indexed colours.");
    case PhotoProblem::NoMemory: return localized_string("There is not enough memory to read the file.");
    case PhotoProblem::Unknown: break;
    }
    return std::string();
}

Alert photo_failure_alert(const PhotoFailure& failure)
{
    std::string message = localized_string("Could not read %s\r\n");
    const size_t at = message.find("%s");
    if (at != std::string::npos)
        message.replace(at, 2, path_file_name(failure.path));
    return {localized_string("Error"), message + photo_problem_text(failure.problem), {localized_string("OK")}};
}

void show_photo_failure(const char* caller, const PhotoFailure& failure)
{
    const char* why = "";
    switch (failure.problem) {
    case PhotoProblem::Missing: why = ": missing"; break;
    case PhotoProblem::NoPermission: why = ": no permission"; break;
    case PhotoProblem::Damaged: why = ": damaged"; break;
    case PhotoProblem::Unsupported: why = ": unsupported"; break;
    case PhotoProblem::NoMemory: why = ": no memory"; break;
    case PhotoProblem::Unknown: break;
    }
    std::fprintf(stderr, "%s - could not read %s%s\n", caller, failure.path.c_str(), why);
    show_alert(photo_failure_alert(failure));
}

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

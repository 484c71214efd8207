#include "app/common/photo_services.h"

#include "app/common/file_types.h"
#include "app/common/localized_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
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
    case -5:
    case kRawLayoutNotRead: return PhotoProblem::Unsupported;
    case kRawCorrectionNotApplied: return PhotoProblem::RawCorrectionNotApplied;
    // Found only when the photo is decoded: described, listed by its size,
    // and honest.
    case kRawTooSmallToDevelop: return PhotoProblem::RawTooSmall;
    case kMemoryRoomExceeded: return PhotoProblem::TooLarge;
    case kJpegTooManyScans: return PhotoProblem::TooManyScans;
    case kRawReaderFailed: return PhotoProblem::RawReaderFailed;
    case kRawReaderOutOfTime: return PhotoProblem::RawReaderOutOfTime;
    case kRawReaderOutOfMemory: return PhotoProblem::RawReaderOutOfMemory;
    case kRawReaderStopped: return PhotoProblem::RawReaderStopped;
    case kRawReaderBusy: return PhotoProblem::RawReaderBusy;
    case kRawReaderFiltered: return PhotoProblem::RawReaderFiltered;
    case kRawReaderMissing: return PhotoProblem::RawReaderMissing;
    case kRawReaderOtherBuild: return PhotoProblem::RawReaderOtherBuild;
    case kRawReaderNoResources: return PhotoProblem::RawReaderNoResources;
    case kRawReaderNotConfined: return PhotoProblem::RawReaderNotConfined;
    case kRawReaderNotReader: return PhotoProblem::RawReaderNotReader;
    default: return PhotoProblem::Damaged;
    }
}

bool is_raw_reader_start_problem(PhotoProblem problem)
{
    switch (problem) {
    case PhotoProblem::RawReaderMissing:
    case PhotoProblem::RawReaderOtherBuild:
    case PhotoProblem::RawReaderNoResources:
    case PhotoProblem::RawReaderNotConfined:
    case PhotoProblem::RawReaderNotReader: return true;
    default: return false;
    }
}

PhotoProblem photo_decode_problem(const std::string& path, int code)
{
    const PhotoProblem p = photo_file_problem(path);
    return p != PhotoProblem::Unknown ? p : photo_code_problem(code);
}

PhotoProblem photo_describe_problem(const std::string& path, PhotoFormat format, int code)
{
    if (const PhotoProblem p = photo_file_problem(path); p != PhotoProblem::Unknown)
        return p;
    // The reader's own words on why it gave no answer come before what the
    // file's bytes look like.
    if (format == PhotoFormat::Raw && is_raw_reader_code(code))
        return photo_code_problem(code);
    switch (photo_refusal(path, format, code)) {
    case PhotoRefusal::Empty: return PhotoProblem::Empty;
    case PhotoRefusal::NotItsFormat: return PhotoProblem::NotItsFormat;
    case PhotoRefusal::RawNotRecognised: return PhotoProblem::RawNotRecognised;
    case PhotoRefusal::Unsupported: return PhotoProblem::Unsupported;
    case PhotoRefusal::NoMemory: return PhotoProblem::NoMemory;
    case PhotoRefusal::TooManyScans: return PhotoProblem::TooManyScans;
    case PhotoRefusal::RawReaderFailed: return PhotoProblem::RawReaderFailed;
    case PhotoRefusal::RawCorrectionNotApplied: return PhotoProblem::RawCorrectionNotApplied;
    case PhotoRefusal::RawTooSmall: return PhotoProblem::RawTooSmall;
    // Gone or locked between the two looks: the reader's code decides.
    case PhotoRefusal::Unreadable: return photo_decode_problem(path, code);
    case PhotoRefusal::Damaged: break;
    }
    return PhotoProblem::Damaged;
}

namespace {

// The localised template with its named fields filled.
std::string localized_fields(const char* englishTemplate,
                             std::initializer_list<std::pair<const char*, std::string>> fields)
{
    return fill_named_fields(localized_string(englishTemplate), fields);
}

// The smallest side the RAW decoder reads, as its texts name it.
std::string raw_smallest_side() { return std::to_string(kRawDecoderSmallestSide); }

} // namespace

std::string photo_problem_text(PhotoProblem problem)
{
    switch (problem) {
    case PhotoProblem::Missing: return localized_string("The file is no longer there: it was moved, renamed or deleted.");
    case PhotoProblem::NoPermission: return localized_string("You do not have permission to read the file.");
    case PhotoProblem::Damaged: return localized_string("The file is damaged: its image data ends early or is corrupt.");
    case PhotoProblem::Unsupported:
        return localized_string("The file holds a kind of image that cannot be read, such as CMYK or indexed colours.");
    case PhotoProblem::NoMemory: return localized_string("There is not enough memory to read the file.");
    case PhotoProblem::Empty: return localized_string("The file is empty.");
    case PhotoProblem::NotItsFormat:
        return localized_string("The file is not the kind of photo its name says: its contents are of another kind.");
    case PhotoProblem::RawNotRecognised:
        return localized_string("The file is not a camera RAW photo that can be read: its contents are of another "
                                "kind, or come from a camera that is not supported.");
    case PhotoProblem::TooLarge: return localized_string("The photo has more pixels than this computer's memory can hold.");
    case PhotoProblem::TooManyScans:
        return localized_string("The photo is stored in more scans than can be read (at most 100); it is not damaged. "
                                "Saved again as a standard JPEG, it can be added.");
    case PhotoProblem::Changed:
        return localized_string("The file has changed since it was added: it now holds a photo of another size. "
                                "Reset the list and add the photos again.");
    case PhotoProblem::RawCorrectionNotApplied:
        return localized_string("The file asks for a correction of its pixels that Tonalvista does not apply, such "
                                "as a tone table or a lens distortion correction. Saved as a TIFF by the program "
                                "that made it, it can be added.");
    case PhotoProblem::RawTooSmall:
        return localized_fields("The photo is too small for the RAW decoder, which reads photos of at least %n "
                                "pixels on each side. Saved as a TIFF, it can be added.",
                                {{"%n", raw_smallest_side()}});
    case PhotoProblem::RawReadAnotherWay:
        return localized_string("The file has not changed, but it was read another way than at Next (from its "
                                "embedded preview rather than developed, or the other way round), which gives a "
                                "photo of another size. This happens when memory runs short while it is read. Close "
                                "other applications to free memory, then press Next and Process again.");
    case PhotoProblem::RawReaderFailed:
        return localized_string("The RAW reader stopped with an error on this file, or gave an answer that makes no "
                                "sense. The file may be damaged. Tonalvista itself was not affected.");
    case PhotoProblem::RawReaderOutOfTime:
        return localized_string("Reading this RAW file took longer than a photo of its size should, so it was "
                                "stopped. The file may be damaged, or it is on a disk or network that stopped "
                                "answering: try again when it answers.");
    case PhotoProblem::RawReaderOutOfMemory:
        return localized_string("Reading this RAW file needed more memory than a photo of its size should, or more "
                                "than this computer had free, so it was stopped. The file may be damaged; if other "
                                "programs are using much memory, close them and try again.");
    case PhotoProblem::RawReaderStopped:
        return localized_string("Reading this RAW file was stopped from outside Tonalvista (the system may have run "
                                "short of memory). The file is not known to be damaged: try again.");
    case PhotoProblem::RawReaderBusy:
        return localized_string("The computer was too busy to start Tonalvista's RAW reader in time, so this RAW "
                                "file was not read. Nothing is known to be wrong with the file or with Tonalvista: "
                                "try again in a moment, or when fewer programs are running.");
    case PhotoProblem::RawReaderFiltered:
        return localized_string("The RAW reader was stopped by its safety filter while reading this file: it tried "
                                "to do something reading a photo never needs. The file may be damaged or made to "
                                "attack the reader; or an update of the system's libraries made the reader need "
                                "something its filter does not allow yet. If other RAW photos are read, leave this "
                                "file out; if every RAW photo is stopped this way, update Tonalvista. Tonalvista "
                                "itself was not affected.");
    case PhotoProblem::RawReaderMissing:
        return localized_string("Tonalvista could not start its RAW reader: the program tonalvista-raw-reader, which "
                                "belongs beside Tonalvista, is missing or cannot be run. Reinstall Tonalvista. The "
                                "photos themselves are not at fault.");
    case PhotoProblem::RawReaderOtherBuild:
        return localized_string("Tonalvista could not use its RAW reader: it is from another version of Tonalvista, "
                                "as happens when Tonalvista is started while it is being updated. Quit Tonalvista "
                                "and start it again; if this persists, reinstall Tonalvista. The photos themselves "
                                "are not at fault.");
    case PhotoProblem::RawReaderNoResources:
        return localized_string("Tonalvista could not start its RAW reader: the system is short of resources (open "
                                "files, memory or processes). Close some programs and try again. The photos "
                                "themselves are not at fault.");
    case PhotoProblem::RawReaderNotConfined:
        return localized_string("Tonalvista could not start its RAW reader safely: this system refused the filter "
                                "that keeps the reader to the one photo it reads, and RAW photos are not read "
                                "without it. The photos themselves are not at fault.");
    case PhotoProblem::RawReaderNotReader:
        return localized_string("Tonalvista could not use its RAW reader: the program tonalvista-raw-reader, which "
                                "belongs beside Tonalvista, does not answer as the RAW reader of this version. It is "
                                "of another version of Tonalvista, or it is not a RAW reader at all. Reinstall "
                                "Tonalvista. The photos themselves are not at fault.");
    case PhotoProblem::Unknown: break;
    }
    return std::string();
}

namespace {

// The localised template with its one "%s" filled.
std::string localized_with(const char* englishTemplate, const std::string& text)
{
    std::string out = localized_string(englishTemplate);
    if (const size_t at = out.find("%s"); at != std::string::npos)
        out.replace(at, 2, text);
    return out;
}

} // namespace

std::string photo_too_large_text(int32_t width, int32_t height)
{
    const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
    // Megapixels to the nearest, where there is one at least.
    const uint64_t megapixels = (pixels + 500000) / 1000000;
    return localized_fields(
        megapixels > 0 ? "The photo is %w x %h pixels (%m megapixels): more than this computer's memory can hold."
                       : "The photo is %w x %h pixels: more than this computer's memory can hold.",
        {{"%w", std::to_string(width)}, {"%h", std::to_string(height)}, {"%m", std::to_string(megapixels)}});
}

std::string photo_too_small_for_raw_text(int32_t width, int32_t height)
{
    return localized_fields("The photo is %w x %h pixels: too small for the RAW decoder, which reads photos of at "
                            "least %n pixels on each side. Saved as a TIFF, it can be added.",
                            {{"%w", std::to_string(width)},
                             {"%h", std::to_string(height)},
                             {"%n", raw_smallest_side()}});
}

std::string photo_failure_reason(const PhotoFailure& failure)
{
    const bool sized = failure.width > 0 && failure.height > 0;
    if (failure.problem == PhotoProblem::TooLarge && sized)
        return photo_too_large_text(failure.width, failure.height);
    if (failure.problem == PhotoProblem::RawTooSmall && sized)
        return photo_too_small_for_raw_text(failure.width, failure.height);
    return photo_problem_text(failure.problem);
}

std::string photos_not_added_text(const std::vector<std::string>& notAdded, LeftOut how)
{
    if (notAdded.empty())
        return std::string();
    std::string names;
    for (const std::string& path : notAdded)
        names += (names.empty() ? "" : ", ") + path_file_name(path);
    const bool one = notAdded.size() == 1;
    if (how == LeftOut::All)
        return localized_with(one ? "The photo was not added: %s." : "The photos were not added: %s.", names);
    if (how == LeftOut::After)
        return localized_with(one ? "The photo after it was not added: %s." : "The photos after it were not added: %s.",
                              names);
    return localized_with(one ? "The photo with it was not added: %s." : "The photos with it were not added: %s.",
                          names);
}

Alert photo_failure_alert(const PhotoFailure& failure, const std::vector<std::string>& notAdded, FailedPhoto where)
{
    // The program's own reader could not be started: said once, and no
    // photo is named as the one that could not be read. A listed photo
    // stays listed, and is not said to be left out.
    if (is_raw_reader_start_problem(failure.problem)) {
        std::vector<std::string> all;
        if (where == FailedPhoto::BeingAdded)
            all.push_back(failure.path);
        all.insert(all.end(), notAdded.begin(), notAdded.end());
        return {localized_string("Error"), raw_reader_start_message(failure.problem, all), {localized_string("OK")}};
    }
    std::string message = localized_with("Could not read %s\r\n", path_file_name(failure.path));
    message += photo_failure_reason(failure);
    if (!notAdded.empty())
        message += "\r\n\r\n" + photos_not_added_text(notAdded, LeftOut::After);
    return {localized_string("Error"), message, {localized_string("OK")}};
}

std::string raw_reader_start_message(PhotoProblem problem, const std::vector<std::string>& photos)
{
    std::string message = localized_string("Could not read the RAW photos\r\n") + photo_problem_text(problem);
    if (!photos.empty())
        message += "\r\n\r\n" + photos_not_added_text(photos, LeftOut::All);
    return message;
}

void show_photo_failure(const char* caller, const PhotoFailure& failure, const std::vector<std::string>& notAdded,
                        FailedPhoto where)
{
    const char* why = "";
    switch (failure.problem) {
    case PhotoProblem::Missing: why = ": missing"; break;
    case PhotoProblem::NoPermission: why = ": no permission"; break;
    case PhotoProblem::Damaged: why = ": damaged"; break;
    case PhotoProblem::Unsupported: why = ": unsupported"; break;
    case PhotoProblem::NoMemory: why = ": no memory"; break;
    case PhotoProblem::Empty: why = ": empty"; break;
    case PhotoProblem::NotItsFormat: why = ": not the format its name says"; break;
    case PhotoProblem::RawNotRecognised: why = ": not a RAW file that can be read"; break;
    case PhotoProblem::TooLarge: why = ": too large for the memory"; break;
    case PhotoProblem::TooManyScans: why = ": more scans than are read"; break;
    case PhotoProblem::Changed: why = ": changed since it was added"; break;
    case PhotoProblem::RawCorrectionNotApplied: why = ": asks for a correction that is not applied"; break;
    case PhotoProblem::RawTooSmall: why = ": too small for the RAW decoder"; break;
    case PhotoProblem::RawReadAnotherWay:
        why = ": read another way than at Next (preview or development)";
        break;
    case PhotoProblem::RawReaderFailed: why = ": the RAW reader failed on it"; break;
    case PhotoProblem::RawReaderOutOfTime: why = ": the RAW reader ran out of time"; break;
    case PhotoProblem::RawReaderOutOfMemory: why = ": the RAW reader ran out of memory"; break;
    case PhotoProblem::RawReaderStopped: why = ": the RAW reader was stopped from outside"; break;
    case PhotoProblem::RawReaderBusy: why = ": the RAW reader did not start in time (the machine is busy)"; break;
    case PhotoProblem::RawReaderFiltered: why = ": the RAW reader was stopped by its system-call filter"; break;
    case PhotoProblem::RawReaderMissing: why = ": the RAW reader is missing or cannot be run"; break;
    case PhotoProblem::RawReaderOtherBuild: why = ": the RAW reader is of another build"; break;
    case PhotoProblem::RawReaderNoResources: why = ": the RAW reader could not be started"; break;
    case PhotoProblem::RawReaderNotConfined: why = ": the RAW reader could not be confined"; break;
    case PhotoProblem::RawReaderNotReader: why = ": the RAW reader does not answer as one of this version"; break;
    case PhotoProblem::Unknown: break;
    }
    std::fprintf(stderr, "%s - could not read %s%s\n", caller, failure.path.c_str(), why);
    for (const std::string& path : notAdded)
        std::fprintf(stderr, "%s - not added after it: %s\n", caller, path.c_str());
    show_alert(photo_failure_alert(failure, notAdded, where));
}

std::optional<FileIdentity> file_identity(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size)};
}

std::optional<PhotoFailure> listed_photo_changed(PhotoServices& services, const std::string& path,
                                                 const PhotoDescription& listed,
                                                 const std::optional<FileIdentity>& listedFile, int32_t orientation)
{
    const std::optional<FileIdentity> file = services.identity(path);
    PhotoDescription now;
    if (const int r = services.describe(path, listed.format, &now); r < 0) {
        if (file && file == listedFile)
            return std::nullopt;
        return PhotoFailure{path, services.describeProblem(path, listed.format, r), 0, 0};
    }
    const PhotoSize was = photo_shown_size(listed, orientation);
    const PhotoSize is = photo_shown_size(now, orientation);
    if (file != listedFile || is.width != was.width || is.height != was.height)
        return PhotoFailure{path, PhotoProblem::Changed, is.width, is.height};
    return std::nullopt;
}

int EnginePhotoServices::describe(const std::string& path, PhotoFormat format, PhotoDescription* out)
{
    return describe_photo(path, format, out);
}

int EnginePhotoServices::thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation,
                                   PhotoGrey grey, PhotoImage* out)
{
    return decode_photo(path, d, PhotoPurpose::Thumbnail, orientation, out, grey);
}

int EnginePhotoServices::decode(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose,
                                int32_t orientation, PhotoGrey grey, PhotoImage* out)
{
    return decode_photo(path, d, purpose, orientation, out, grey);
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

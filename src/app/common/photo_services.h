// What the workflow asks of the image-file layer, behind one small seam:
// describe a photo, get its list thumbnail, decode it, develop a RAW file.
// The tests replace it with a double that describes photos of any size
// without writing 24-megapixel files. Calls may come from any thread at once
// (the Step 1 worker describes and decodes off the main thread), so an
// implementation keeps no state that calls share.
#pragma once

#include "imageio/imageio.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// Why a photo could not be read, in the words its alert gives.
enum class PhotoProblem : int32_t {
    Unknown = 0,  // nothing more to say: the alert names the file only
    Missing,      // no longer where it was added from (moved, renamed, deleted)
    NoPermission, // the user may not read it
    Damaged,      // its data ends early or is corrupt
    Unsupported,  // a kind of image the readers do not take (CMYK, palettes, odd depths)
    NoMemory,
    Empty,            // the file holds no bytes
    NotItsFormat,     // its contents are not the kind of photo its name says (random data, a JPEG named .tif)
    RawNotRecognised, // named as camera RAW, but not a RAW file that can be read
    TooLarge,         // more pixels than this computer's memory can hold (found before reserving it)
    TooManyScans,     // a JPEG stored in more scans than the program reads
    Changed,          // it decodes to another size than it had when it was added (the file was replaced)
    RawCorrectionNotApplied, // a DNG asking for a correction of its pixels the program does not apply
    RawTooSmall,             // a RAW photo with a side too short for the RAW decoder (kRawDecoderSmallestSide)
    // The RAW reader (imageio/raw/raw_reader.h), by whose fault: the file's
    // or the moment's,
    RawReaderFailed,      // it died of a fault or answered nonsense: the file may be damaged
    RawReaderOutOfTime,   // stopped at its time limit
    RawReaderOutOfMemory, // stopped at its memory limit
    RawReaderStopped,     // killed from outside (the system short of memory, a user): may be tried again
    RawReaderBusy,        // no reader started in time (a loaded or swapping machine): may be tried again
    RawReaderFiltered,    // ended by its safety filter while reading: a damaged or hostile file, or a system update
    // or the program's own, the same for every RAW photo: it could not be
    // started or used, and no photo is to blame.
    RawReaderMissing,     // the reader program is missing or cannot be run
    RawReaderOtherBuild,  // the reader is of another version (updated while the program runs)
    RawReaderNoResources, // the system would not give what starting it takes
    RawReaderNotConfined, // the system refused the filter that confines it
    RawReaderNotReader,   // the reader program does not answer as this version's RAW reader
    // A RAW file that has not changed, read the other way than the set has
    // it (its embedded preview where it was developed, or the other way
    // round, as the memory of the moment allows): another size than the
    // set's.
    RawReadAnotherWay,
};

// Whether a problem is the program's own RAW reader's, not the photo's: it
// is said once for all the photos it keeps out, none of them blamed.
bool is_raw_reader_start_problem(PhotoProblem problem);

// A photo that could not be read: the file and why, and its size in pixels
// as listed (0 when not known), which a TooLarge reason names.
struct PhotoFailure {
    std::string path;
    PhotoProblem problem = PhotoProblem::Unknown;
    int32_t width = 0;
    int32_t height = 0;
};

// What the file system says of path: Missing or NoPermission when it cannot
// be opened for reading for that reason; Unknown when it opens (or fails for
// another reason).
PhotoProblem photo_file_problem(const std::string& path);
// A decode code of photo.h (negative) as a problem of a file that opens: -4
// no memory, -2, -5 and kRawLayoutNotRead unsupported, kMemoryRoomExceeded
// too large, kJpegTooManyScans too many scans, kRawCorrectionNotApplied
// and kRawTooSmallToDevelop (raw_info.h) theirs, the RAW reader's codes
// (raw_reader.h) its problems, any other (the reader could not make sense
// of the file, its data ended or was corrupt) damaged.
PhotoProblem photo_code_problem(int code);
// The file's own problem first, else the code's.
PhotoProblem photo_decode_problem(const std::string& path, int code);
// Why describing path as `format` gave `code`: the file's own problem first,
// else what its bytes show (photo_refusal). Never Unknown: every refused
// description says why.
PhotoProblem photo_describe_problem(const std::string& path, PhotoFormat format, int code);

// The reason as the alert's second line (localised); empty for Unknown.
std::string photo_problem_text(PhotoProblem problem);
// A photo too large for the memory, in words that name its size: "The photo
// is W x H pixels (N megapixels): more than this computer's memory can
// hold." (the megapixels left out below one).
std::string photo_too_large_text(int32_t width, int32_t height);
// A RAW photo too small for the RAW decoder, in words that name its size
// and the decoder's smallest side (kRawDecoderSmallestSide): "The photo is
// W x H pixels: too small for the RAW decoder, ...".
std::string photo_too_small_for_raw_text(int32_t width, int32_t height);
// The reason of a failure: photo_problem_text, or the text that names the
// photo's size (photo_too_large_text, photo_too_small_for_raw_text) when
// its problem is its size and the size is known.
std::string photo_failure_reason(const PhotoFailure& failure);
// The paragraph that names the other photos of an addition left out with a
// refused one (paths; their file names are shown), so that none goes
// missing unsaid: "The photos after it were not added: c.tif, d.tif." when
// the photos before it were listed (LeftOut::After), "The photos with it
// were not added: ..." when the whole addition was refused (LeftOut::With),
// "The photos were not added: ..." when none of them is to blame and all are
// named (LeftOut::All). Empty when there is none.
enum class LeftOut { After, With, All };
std::string photos_not_added_text(const std::vector<std::string>& notAdded, LeftOut how);
// Where the photo that could not be read was: being added (it is not
// listed), or in the list (at Next and at processing, where it stays).
enum class FailedPhoto { BeingAdded, Listed };
// The alert for a photo that could not be read: "Error", "Could not read
// <file name>" and the reason, "OK". `notAdded`: the photos of the same
// addition left out because they came after it (paths), named after the
// reason.
// When the problem is the program's own RAW reader's
// (is_raw_reader_start_problem), raw_reader_start_message instead: naming
// the failed photo among those not added when it was being added, and no
// photo when it is listed (it stays there).
Alert photo_failure_alert(const PhotoFailure& failure, const std::vector<std::string>& notAdded = {},
                          FailedPhoto where = FailedPhoto::Listed);
// "Could not read the RAW photos", the reason, and the photos not added
// (paths; their file names are shown; none when empty): none of them is
// blamed.
std::string raw_reader_start_message(PhotoProblem problem, const std::vector<std::string>& photos);
// Shows that alert, after the trace line "<caller> - could not read <path>"
// with the reason on the standard error stream, so the refusal is in the
// log too.
void show_photo_failure(const char* caller, const PhotoFailure& failure,
                        const std::vector<std::string>& notAdded = {}, FailedPhoto where = FailedPhoto::Listed);

// Which file a path names, and its size on disk: a file replaced (written
// anew, renamed over, overwritten with other bytes of another length) is
// another one, whatever it describes as.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t bytes = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path; none when it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

class PhotoServices;

// Why a listed photo no longer decodes as it did when it was listed (it came
// back at another size, or its decode refused the size it was given, -2),
// told by its file alone: another file now (listedFile, the identity taken
// as it was listed, differs) or one that describes at another shown size in
// the listed orientation: Changed, with the size it now has; a file that no
// longer describes: that reason, unless it is still the file listed, whose
// description refused now is the moment's (a RAW reader short of memory)
// and whose decode answers for it. Nothing when the file is the one listed
// and shows the listed size. How a RAW file is read (its embedded preview or
// a development) is not asked: a reader short of memory answers "no
// preview" for a file that has one.
std::optional<PhotoFailure> listed_photo_changed(PhotoServices& services, const std::string& path,
                                                 const PhotoDescription& listed,
                                                 const std::optional<FileIdentity>& listedFile, int32_t orientation);

class PhotoServices {
public:
    virtual ~PhotoServices() = default;
    // describe_photo: 1, or the reader's negative code.
    virtual int describe(const std::string& path, PhotoFormat format, PhotoDescription* out) = 0;
    // decode_photo for the Thumbnail purpose: the embedded thumbnail as
    // stored (with its pending turn) or the decoded photo, upright; a grey
    // one as `grey` says.
    virtual int thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation, PhotoGrey grey,
                          PhotoImage* out) = 0;
    // decode_photo for the Preview or FullResolution purpose: 8-bit, upright;
    // a grey photo as `grey` says.
    virtual int decode(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose,
                       int32_t orientation, PhotoGrey grey, PhotoImage* out) = 0;
    // develop_photo: 16-bit RGB.
    virtual int develop(const std::string& path, const RawInfo& info, const RawDevelopment& settings,
                        PhotoImage* out) = 0;
    // Why describing or decoding path gave `code` (photo_decode_problem; a
    // double answers from its tables, so the reasons a test process cannot
    // bring about, such as a file its user may not read when it runs as
    // root, are told all the same).
    virtual PhotoProblem problem(const std::string& path, int code) { return photo_decode_problem(path, code); }
    // photo_declared_size_holds: whether a described photo's data can hold
    // its declared size (a double's described photos do).
    virtual int declaredSizeHolds(const std::string& path, const PhotoDescription& d)
    {
        return photo_declared_size_holds(path, d);
    }
    // Why describing path as `format` gave `code` (photo_describe_problem).
    virtual PhotoProblem describeProblem(const std::string& path, PhotoFormat format, int code)
    {
        return photo_describe_problem(path, format, code);
    }
    // file_identity (a double answers from its tables).
    virtual std::optional<FileIdentity> identity(const std::string& path) { return file_identity(path); }
};

// The engine's photo calls. Stateless: one object serves every window and
// every thread for the life of the process.
class EnginePhotoServices : public PhotoServices {
public:
    int describe(const std::string& path, PhotoFormat format, PhotoDescription* out) override;
    int thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation, PhotoGrey grey,
                  PhotoImage* out) override;
    int decode(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose, int32_t orientation,
               PhotoGrey grey, PhotoImage* out) override;
    int develop(const std::string& path, const RawInfo& info, const RawDevelopment& settings,
                PhotoImage* out) override;
};

// The process's one EnginePhotoServices. Never destroyed, so a worker that
// is still decoding when a window goes away (or the process ends) never
// reaches a destroyed object.
PhotoServices& engine_photo_services();

} // namespace tv

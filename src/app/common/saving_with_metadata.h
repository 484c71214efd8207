// Saving the finished image with its metadata: MivoMiscUtils writes a JPEG
// (8 bits a sample) or a 16-bit TIFF that carries the source photo's ICC
// profile, Exif, GPS and IPTC data and the tone-mapping settings (XMP), then
// has exiftool copy the base photo's Exif (all but orientation and
// resolution) and GPS tags into the saved file, remembers the folder and the
// format for the next save and opens the file in the application the user
// chose.
//
// Plain C++. The outside world is reached through small seams that tests
// replace: the user defaults, a ProgramRunner (exiftool), an opener (the
// workspace of the interface) and the engine's alert sink.
//
// Never losing a file:
//  - The writers (imageio) write beside the target under a temporary name
//    and rename over it only once complete: a failed save leaves an older
//    file of that name as it was.
//  - exiftool is found on PATH (Debian's libimage-exiftool-perl) and run with
//    an argument list, never through a shell, so any character in a file name
//    stays part of the name. Paths are made absolute (none can start with
//    "-") and must name regular files (given a folder, exiftool rewrites the
//    files in it). exiftool reads "%d", "%f" and similar in the path after
//    -tagsfromfile as a file-name pattern with no way to escape it; such a
//    source path is passed as a neutrally named link in a private temporary
//    folder instead.
//  - Without exiftool the image is saved all the same, without the copied
//    tags, and an information alert says why.
//
// Threads: the main thread. The save waits for exiftool, which takes a
// fraction of a second.
#pragma once

#include "app/common/preview_sizes.h"
#include "app/common/user_defaults.h"
#include "app/common/workflow_records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// User defaults of saving.
inline constexpr const char* kGeneralQuality = "GeneralQuality";
inline constexpr const char* kLastSaveDirectory = "LastSaveDirectory";
inline constexpr const char* kLastSaveFormat = "LastSaveFormat"; // 0 TIFF, 1 JPEG
inline constexpr const char* kAppForOpeningSavedImage = "appForOpeningSavedImage";
inline constexpr const char* kCheckOpenSavedImage = "checkOpenSavedImage"; // "YES" / "NO"

// Codes of saveProcessedImage and copyMetadataFrom.
inline constexpr int32_t kSaveDone = 1;
inline constexpr int32_t kSaveFailed = -1;        // no image or path; a failed write (after the alert)
inline constexpr int32_t kSaveLengthMismatch = -2; // the data do not match the description
inline constexpr int32_t kSaveNoMemory = -4;
inline constexpr int32_t kMetadataToolMissing = -5; // exiftool is not installed

// The settings dictionary of a save; every entry optional.
struct SaveSettingsDico {
    std::optional<int32_t> settingsMethod; // the method code (0 when absent)
    SharedBytes settingsData;              // the 240-byte MethodParams of that method (zeros when absent)
    std::string SourcePhotoPath;           // the base photo whose tags exiftool copies ("" none)
};

enum class SaveFormat { Unknown, Jpeg, Tiff };
// By the exact extension: "jpg" a JPEG, "tif" a TIFF, anything else (also
// "JPG" and "tiff", which the save panel never gives) unknown.
SaveFormat save_format_for_path(const std::string& path);
// GeneralQuality when present and within 20..100, else 100.
int32_t saving_quality(const UserDefaults& defaults);
// The resolution written: 300 dots per inch for 71 or fewer.
int32_t saving_resolution(int32_t dpi);

// "<name> <version>" for the Software tag; "Tonalvista Simplexa 4" when the
// version is not known.
std::string saving_software_text();

// True when exiftool would read `path`, given after -tagsfromfile, as a file-
// name pattern: it contains %[-+]?\d*[.:]?\d*[lu]?[dDfFeEtgso] or is "@".
bool exiftool_reads_as_pattern(const std::string& path);

// The argument list (program not included) that copies the tags of source
// into dest, rewriting dest in place:
// -overwrite_original -tagsfromfile <source> -exif:all --exif:orientation
// --exif:XResolution --exif:YResolution -GPS:all -Software=<software> <dest>
std::vector<std::string> exiftool_copy_arguments(const std::string& source, const std::string& dest,
                                                 const std::string& software);

// The absolute path of the executable regular file `name` in a folder of
// `searchPath` (colon-separated, as PATH), or "" when there is none.
std::string find_program_on_path(const std::string& name, const std::string& searchPath);

// Runs a program with an argument list and waits for it.
class ProgramRunner {
public:
    virtual ~ProgramRunner() = default;
    // program: an absolute path. Returns the exit status; -1 when the program
    // could not be started or did not exit normally.
    virtual int run(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// posix_spawn, no shell; the program's standard output is discarded.
class SpawnProgramRunner : public ProgramRunner {
public:
    int run(const std::string& program, const std::vector<std::string>& arguments) override;
};
ProgramRunner& spawn_program_runner();

// What a save reaches outside the image.
struct SavingServices {
    UserDefaults* defaults = nullptr;     // required
    ProgramRunner* runner = nullptr;      // null: spawn_program_runner()
    // exiftool's path; empty: "exiftool" looked for on PATH when needed.
    std::string exiftoolPath;
    // Opens a saved file with an application (its path), with an argument
    // list; true when the application was started. Empty: nothing is opened.
    std::function<bool(const std::string& file, const std::string& application)> openWith;
    std::string software = saving_software_text();
};

// The utilities object of saving, created per save. The description and the
// metadata come through the setters of SaveTimeImageInfo.
class MivoMiscUtils : public SaveTimeImageInfo {
public:
    explicit MivoMiscUtils(SavingServices services);

    // data: width x height x samples x bits/8 bytes, interleaved, 16-bit
    // samples in machine order. savePath: the file to write ("" none);
    // openIn: the application to open it with ("" none).
    // Returns 1 done; -1 no data or path (no alert), or the write failed or
    // the extension is neither "jpg" nor "tif" (after the alert "Could not
    // save file <path> \r\nError code: <code>"); -2 the data's length does
    // not match the description; -4 out of memory.
    int32_t saveProcessedImage(const Bytes* data, const std::string& savePath, const std::string& openIn,
                               const SaveSettingsDico* settingsDico);

    // exiftool copies the tags of the photo at sourcePhotoPath into the file
    // at destPath. Returns exiftool's exit status; -1 a missing argument, a
    // path that is not a regular file or a link that cannot be made;
    // -5 exiftool is not installed.
    int32_t copyMetadataFrom(const std::string& sourcePhotoPath, const std::string& destPath);

private:
    SavingServices services_;
};

} // namespace tv

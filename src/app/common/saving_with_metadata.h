// Saving the finished image with its metadata: MivoMiscUtils writes a JPEG
// (8 bits a sample) or a 16-bit TIFF that carries the ICC profile, IPTC data
// and the tone-mapping settings (XMP) and the Exif and GPS tags of the base
// photo, remembers the folder and the format for the next save and opens the
// file in the application the user chose.
//
// The base photo's tags (all its Exif but orientation and resolution, and its
// GPS tags) are copied by exiftool. It does not rewrite the saved file, which
// cost a full read and write of it (0.4 s for a 24-megapixel 16-bit TIFF):
// it rewrites a small stand-in, the Exif block the writers would embed,
// before the image is written, and the writers embed the block it made (a
// JPEG in its APP1 marker, a TIFF whole at the start of the file). What the
// copy changes against the source (so that the file never contradicts its
// image): the source's thumbnail is replaced by one made from the result
// (JPEG) or dropped (TIFF); ExifImageWidth/Height give the result's size;
// ColorSpace follows the embedded profile; capture
// values the source holds as zero (exposure time, f-number, ISO, focal
// lengths) and empty or zero dates are not copied. Tags the source does not
// have are never written (nor those exiftool adds to an Exif directory it
// creates).
//
// exiftool is found on PATH (Debian's libimage-exiftool-perl) and kept
// running (-stay_open) by ResidentExiftool, so the save does not pay for its
// start-up and module loading (about 1 s before the first copy, 0.06 s a copy
// after); prepareMetadataCopy starts it and lets it load what a copy from the
// base photo needs while the user is in Step 3. Its arguments never pass
// through a shell: one to a line of its argument stream, or, for an argument
// a line cannot carry, an argument list of a process of its own. Paths are
// absolute (none can start with "-") and must name regular files. exiftool
// reads "%d", "%f" and similar in the path after -tagsfromfile as a file-name
// pattern with no way to escape it; such a source path is passed as a
// neutrally named link in a private temporary folder instead.
//
// Never losing a file: the writers (imageio) write beside the target under a
// temporary name and rename over it only once complete; a failed save leaves
// an older file of that name as it was and no temporary file.
//
// Threads: a save touches no widget and shows no alert: it returns a
// SaveResult that says, in words, what became of the file (the caller shows
// save_result_alert), so it may run on a worker thread. Saves are not run
// two at a time on one MivoMiscUtils; ResidentExiftool serialises its
// commands.
#pragma once

#include "app/common/preview_sizes.h"
#include "app/common/user_defaults.h"
#include "app/common/workflow_records.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Codes of saveProcessedImage (SaveResult::code).
inline constexpr int32_t kSaveDone = 1;
inline constexpr int32_t kSaveFailed = -1;        // no image or path, an unknown extension, a failed write
inline constexpr int32_t kSaveLengthMismatch = -2; // the data do not match the description
inline constexpr int32_t kSaveNoMemory = -4;
// Codes of copyMetadataFrom besides exiftool's exit status.
inline constexpr int32_t kMetadataBadArgument = -1; // a missing path, or one that is not a regular file
inline constexpr int32_t kMetadataToolMissing = -5; // exiftool is not installed
inline constexpr int32_t kMetadataNoBlock = -6;     // the copy made no usable Exif block

// The settings dictionary of a save; every entry optional.
struct SaveSettingsDico {
    std::optional<int32_t> settingsMethod; // the method code (0 when absent)
    SharedBytes settingsData;              // the 240-byte MethodParams of that method (zeros when absent)
    std::string SourcePhotoPath;           // the base photo whose tags exiftool copies ("" none)
};

// What became of a save: the code, the file and, in words, why it failed or
// why the image was saved without the base photo's tags.
struct SaveResult {
    int32_t code = kSaveDone;    // kSaveDone or a negative code
    std::string file;            // the file saved or meant to be saved
    std::string reason;          // why it was not saved ("" when it was)
    bool metadataCopied = true;  // false: saved, without the base photo's tags
    std::string metadataReason;  // why they are not in it
    bool saved() const { return code > 0; }
};

// The one alert a save result calls for: none for a file saved with its tags;
// "Error" naming the file and the reason when it was not saved; "Information"
// when it was saved without the base photo's tags, and why.
std::optional<Alert> save_result_alert(const SaveResult& result);

// The reason, in words, that writing `path` failed with the system error
// `error` (an errno value; 0 when the failure had no system cause, `code`
// then says which: -4 no memory, others a failed encoding).
std::string write_failure_reason(int error, int32_t code, const std::string& path);

// Ignores SIGXFSZ, so that a write past the file-size limit fails with EFBIG
// and the save reports it like a full disk (its temporary file removed)
// instead of the process ending on the signal. begin_application (the
// application's start) calls it.
void ignore_file_size_limit_signal();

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

// The colour space an embedded ICC profile declares, as the Exif ColorSpace
// must say it: no profile (the copied value stays), sRGB (1), or Adobe RGB
// (1998) and any other (65535, Uncalibrated, as cameras write it for Adobe
// RGB).
enum class ProfileColorSpace { None, Srgb, AdobeRgb, Other };
ProfileColorSpace profile_color_space(const uint8_t* icc, size_t length);

// One tag copy: the base photo's tags into the stand-in Exif block file.
struct TagCopyRequest {
    std::string source;  // the base photo, absolute, read by exiftool as a plain name
    std::string standIn; // the Exif block file, rewritten in place
    std::string software;
    int32_t width = 0;   // the saved image's size
    int32_t height = 0;
    ProfileColorSpace colorSpace = ProfileColorSpace::None;
    std::string thumbnail; // a JPEG file embedded as the thumbnail ("" none)
};

// The argument list (program not included). The arguments the copy always had
// -overwrite_original -tagsfromfile <source> -exif:all --exif:orientation
// --exif:XResolution --exif:YResolution -GPS:all -Software=<software> stay;
// beside them: before the copy, the Exif tags exiftool adds to a directory it
// creates set to nothing; --IFD1:all (the source's thumbnail), the gated
// capture values
// (excluded, then copied only when not zero or empty), ExifImageWidth/Height
// copied with the result's size and ColorSpace set from the profile where
// the source has them, the thumbnail, then the stand-in.
std::vector<std::string> exiftool_copy_arguments(const TagCopyRequest& request);

// The absolute path of the executable regular file `name` in a folder of
// `searchPath` (colon-separated, as PATH), or "" when there is none.
std::string find_program_on_path(const std::string& name, const std::string& searchPath);

// What a program run gave: its exit status (-1 when it could not be started,
// did not exit normally or did not answer) and what it wrote to its standard
// output and error, or the runner's own words for -1.
struct ProgramResult {
    int status = -1;
    std::string output;
};

// Runs a program with an argument list and waits for it.
class ProgramRunner {
public:
    virtual ~ProgramRunner() = default;
    // program: an absolute path.
    virtual ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) = 0;
    // Lets the program do this run ahead of time, without waiting for it or
    // for a run in progress, so that a later run finds it ready
    // (ResidentExiftool); `keep` lives until the run has ended. Runners that
    // keep nothing running do nothing.
    virtual void prepare(const std::string& program, const std::vector<std::string>& arguments,
                         std::shared_ptr<void> keep);
};

// posix_spawn, no shell, one process a run.
class SpawnProgramRunner : public ProgramRunner {
public:
    ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) override;
};
ProgramRunner& spawn_program_runner();

// exiftool kept running with -stay_open, commands one at a time from any
// thread. It is started on first use (or by prepare) and restarted after it
// ended or when another program is asked for; a command that gets no answer
// within a minute ends it (-1). Its process gets SIGTERM when the thread that
// started it ends (it lives until the process does), and is asked to quit
// when the program exits, so it never outlives the application. An argument
// that a line of its argument stream cannot carry (a line break, leading
// blanks, a leading "#") runs through spawn_program_runner() instead.
class ResidentExiftool : public ProgramRunner {
public:
    ResidentExiftool();
    ~ResidentExiftool() override;
    ResidentExiftool(const ResidentExiftool&) = delete;
    ResidentExiftool& operator=(const ResidentExiftool&) = delete;

    ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) override;
    void prepare(const std::string& program, const std::vector<std::string>& arguments,
                 std::shared_ptr<void> keep) override;
    // Ends exiftool (waiting for it, at most two seconds) and lets go of
    // what prepared runs kept.
    void stop();
    // At the program's end: asks exiftool to quit, without waiting.
    void quitAtExit();
    // The process id, 0 when none runs (tests).
    int processId() const;

private:
    struct Process;
    bool ensureRunning(const std::string& program);
    bool send(const std::vector<std::string>& arguments, uint64_t number);

    mutable std::mutex mutex_;
    std::unique_ptr<Process> process_;
    uint64_t lastNumber_ = 0;
    std::vector<std::pair<uint64_t, std::shared_ptr<void>>> kept_;
    std::string preparedSource_; // the source of the last prepared copy
};
// The application's: lives for the whole process, asked to quit at its end.
ResidentExiftool& resident_exiftool();

// What a save reaches outside the image.
struct SavingServices {
    UserDefaults* defaults = nullptr;     // required
    ProgramRunner* runner = nullptr;      // null: resident_exiftool()
    // exiftool's path; empty: "exiftool" looked for on PATH when needed.
    std::string exiftoolPath;
    // Opens a saved file with an application (its path), with an argument
    // list; true when the application was started. Empty: nothing is opened.
    std::function<bool(const std::string& file, const std::string& application)> openWith;
    std::string software = saving_software_text();
};

// What the tag copy of a save gave: 0 copied; exiftool's non-zero exit
// status or a negative code, with the reason in words.
struct TagCopyResult {
    int32_t status = 0;
    std::string reason;
};

// The saved image as the tag copy sees it.
struct TagCopyTarget {
    int32_t width = 0;
    int32_t height = 0;
    ProfileColorSpace colorSpace = ProfileColorSpace::None;
    // For a JPEG: the pixels a thumbnail is made from (null: none), 8- or
    // 16-bit (machine order) interleaved, rows packed.
    const uint8_t* pixels = nullptr;
    int32_t samplesPerPixel = 0;
    int32_t bitsPerSample = 0;
};

// The utilities object of saving, created per save. The description and the
// metadata come through the setters of SaveTimeImageInfo.
class MivoMiscUtils : public SaveTimeImageInfo {
public:
    explicit MivoMiscUtils(SavingServices services);

    // data: width x height x samples x bits/8 bytes, interleaved, 16-bit
    // samples in machine order. savePath: the file to write ("" none);
    // openIn: the application to open it with ("" none). The base photo's
    // tags are copied when the settings name it. Shows nothing.
    SaveResult saveProcessedImage(const Bytes* data, const std::string& savePath, const std::string& openIn,
                                  const SaveSettingsDico* settingsDico);

    // exiftool copies the tags of the photo at sourcePhotoPath into
    // *exifBlock (in: the Exif block the writer would embed, may be empty;
    // out: the block with the copied tags, left as it was unless status is
    // 0). tiff: the block goes into a TIFF (no thumbnail).
    TagCopyResult copyMetadataFrom(const std::string& sourcePhotoPath, const TagCopyTarget& target, bool tiff,
                                   std::vector<uint8_t>* exifBlock);

    // Starts exiftool and lets it copy once from the photo at
    // sourcePhotoPath into a scratch block, so that it has loaded everything
    // a save's copy needs. Returns at once; does nothing without exiftool.
    void prepareMetadataCopy(const std::string& sourcePhotoPath);

private:
    std::string exiftoolProgram() const;
    SavingServices services_;
};

} // namespace tv

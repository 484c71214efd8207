// The Step 1 logic of one bracketed set: adding photos (the five-photo rule,
// the photo checks, the thumbnails), decoding photos, and the list rules. It
// fills the set's document. Plain C++: the window (ImageSelectionController)
// is thin glue around it, and tests drive it without widgets.
//
// Threads: everything here runs on the main thread except the two steps it
// hands to a BackgroundRunner while photos are added: describing the batch
// and making its thumbnails. Those steps work on copies (paths,
// descriptions, the working size) and on the process-wide photo services,
// never on the document, which only the main thread changes. While they run
// the set is busy and refuses further additions and selection changes. The
// preview photos are loaded by the workflow's preview-merge job with
// load_preview_photos, on a scratch copy of the document.
#pragma once

#include "app/common/background_work.h"
#include "app/common/hdr_image_document.h"
#include "app/common/list_layout.h"
#include "app/common/photo_services.h"
#include "app/common/preview_merge.h"
#include "app/common/user_defaults.h"
#include "app/common/workflow_records.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// What the list asks of its window while photos are added.
class Step1View {
public:
    virtual ~Step1View() = default;
    virtual void selectLastTab() {}
    virtual void showStatusText(const std::string& text) { (void)text; }
    virtual void hideStatusText() {}
    virtual void refreshCombinedThumbnail() {}
    virtual void showResultAndNext(bool show) { (void)show; }
    // Work on a batch started (the Step 1 buttons and the list are to be
    // disabled) or ended (enabled again).
    virtual void step1Busy(bool busy) { (void)busy; }
    // An addition that got past the five-photo rule ended with `listed`
    // photos listed (0 when the checks refused the batch).
    virtual void photosAdded(int listed) { (void)listed; }
};

// One photo of a batch as describing it left it.
struct DescribedPhoto {
    std::string path;
    int typeCode = 0;
    int result = -1; // the description's code
    PhotoDescription description;
    std::optional<FileIdentity> file; // looked at just before it was described
};

class ImageSelectionModel {
public:
    ImageSelectionModel(PhotoServices& services, UserDefaults& defaults);

    // The set's name in its windows' titles: its first listed photo's file
    // name ("" while none is listed).
    std::string setName() const;
    ZQHdrImageDocument& document() { return document_; }
    const ZQHdrImageDocument& document() const { return document_; }

    // Adds photos: the five-photo rule, then the batch is described on the
    // runner, checked (with the "Error" alert on failure), given thumbnails
    // on the runner and listed. A photo whose thumbnail cannot be decoded
    // (gone, not readable, damaged) ends the list there, with an "Error"
    // alert naming it and why. Refused (with a trace line) while the set is
    // busy or the Step 1 buttons are disabled: a set being processed must not
    // change under its worker.
    void addPhotosWithPath(const std::vector<std::string>& paths, Step1View* view, BackgroundRunner& runner);
    // The same, all of it on the calling thread; returns the photos listed.
    int addPhotosWithPath(const std::vector<std::string>& paths, Step1View* view);

    // The photo checks on their own, describing on the calling thread: 0
    // accepted (the set's description updated, the photos listed without
    // thumbnails), -1 after an "Error" alert.
    int checkSourceAndGetInfo(const std::vector<std::string>& paths);

    // The decoded photo, 8-bit and upright (decoding purpose: retrieval type
    // 0 full resolution, 1 preview; 2 decodes a RAW file as a TIFF). code,
    // when given, receives the decode's result (photo.h's codes).
    std::optional<DecodedPhoto> getImageData(const SourcePhoto& photo, int retrievalType, int* code = nullptr) const;
    // The listed photo at path, or the file described afresh.
    std::optional<DecodedPhoto> getImageData(const std::string& path, int retrievalType) const;
    // The RAW file developed with the conversion settings given: 16-bit RGB,
    // or nothing without a conversion type or when the development fails.
    std::optional<PhotoImage> bmpFromRAW(const std::string& path, const RawInfo& info,
                                         const RawConversion& conversion) const;

    // The selected photos decoded for the preview merge, in list order, each
    // upright in its own orientation (a portrait phone photo stored wide
    // comes out high, as the checks sized it) and reduced to `preview` when
    // the full width is larger; the document's working size becomes the
    // size they have. A RAW photo may decode at another size than described
    // (its embedded preview): the set's full size follows it. Nothing when a
    // photo cannot be decoded or another photo's size differs from the
    // checks' (traced; PhotoProblem::Changed); the caller cancels. `profile`
    // receives the set's ICC profile (SetDescription::profile; empty for
    // none); `failed`, when given, the photo that could not be loaded and why
    // (left as it was when the load failed otherwise), for the caller's
    // alert.
    std::optional<std::vector<MergePhoto>> loadPreviewPhotos(Size preview, Bytes* profile,
                                                             PhotoFailure* failed = nullptr);

    PhotoServices& services() const { return services_; }

    void handleChangedStateAtIndex(int index, Step1View* view);
    void resetImageSelection(Step1View* view);
    // The exposure report of the listed photos (their histograms and Exif
    // records), the selected ones analysed.
    ExposureReport analyseSourcePhotos() const;
    int imageCount() const { return document_.selectedCount(); }
    ImageDims getImageDimsData() const { return document_.imageDimsData(); }

    // Browse, Restart and Next enabled; while not, the list is frozen.
    bool step1ButtonsEnabled() const { return buttonsEnabled_; }
    void handleStateStep1Buttons(bool enabled) { buttonsEnabled_ = enabled; }
    // A batch is being described or given thumbnails.
    bool busy() const { return busy_; }

    int32_t processorCount = 0;

private:
    // The checks on a described batch: 0 accepted with the batch's rows (no
    // thumbnails yet) and the set's description updated; -1 after the alert.
    int checkBatch(const std::vector<DescribedPhoto>& batch, std::vector<SourcePhoto>* rows);
    void finishAdding(Step1View* view, int listed);

    PhotoServices& services_;
    UserDefaults& defaults_;
    ZQHdrImageDocument document_;
    bool buttonsEnabled_ = true;
    bool busy_ = false;
    // `MaxNumberOfCores` for RAW development.
    int32_t rawDevelopThreads_ = 0;
};

// getImageData on its own: safe on a worker with services that live for
// the process.
// `code`, when given, receives the decode's code (-1 for an unknown format);
// a grey photo comes as `grey` says (RGB, or one sample as stored).
std::optional<DecodedPhoto> decode_source_photo(PhotoServices& services, const SourcePhoto& photo, int retrievalType,
                                                int* code = nullptr, PhotoGrey grey = PhotoGrey::AsRgb);
// loadPreviewPhotos on its own, into `doc` (the workflow's scratch copy of
// the set's document, on a worker). A photo that cannot be decoded, or
// decodes to another size than it was added at, ends the load with nothing
// (the caller cancels the set's processing); `failed`, when given, then
// names it and says why. `loading`, when given, is told of each selected
// photo as its load starts, on the calling thread.
std::optional<std::vector<MergePhoto>> load_preview_photos(PhotoServices& services, ZQHdrImageDocument& doc,
                                                           Size preview, Bytes* profile, PhotoFailure* failed = nullptr,
                                                           const std::function<void(const SourcePhoto&)>& loading = {});

// Formats an English template with printf rules after localising it.
std::string localized_format(const char* englishTemplate, ...);
// "Error" or "Information" alert with "OK"; returns the button index.
int show_step1_alert(const char* title, const std::string& message);

} // namespace tv

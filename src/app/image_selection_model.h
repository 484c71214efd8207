// The state of one bracketed set in the Step 1 window and the operations
// that fill it: the photo checks, the decoding of photos, the thumbnails and
// the list rules. Plain C++: the window (ImageSelectionController) is thin
// glue around it, and tests drive it without widgets. Main thread only,
// except the per-photo decoding that getThumbnail spreads over threads.
#pragma once

#include "app/list_layout.h"
#include "app/photo_services.h"
#include "app/user_defaults.h"
#include "app/workflow_records.h"

#include <functional>
#include <memory>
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
};

class ImageSelectionModel {
public:
    ImageSelectionModel(PhotoServices& services, UserDefaults& defaults);

    // --- the set (names as the window controller keeps them) -------------
    std::vector<std::string> _sourcePath;
    std::vector<int> _sourceCheckbox;         // 1 selected
    std::vector<Bytes> _sourceThumbnail;
    std::vector<Bytes> _sourceHisto;          // never filled by the thumbnail pass
    std::vector<Bytes> _sourceMetadata;       // one 240-byte ExifRecord per listed photo
    std::vector<Bytes> _selectedMetadata;
    std::vector<std::string> _excludedPhotos; // always empty
    // The turn each listed photo is decoded with. The set-wide `_flip` can
    // be changed by a later batch; the photos keep their own.
    std::vector<int> _sourceFlip;
    // The Exif orientation (2 to 8) in which the program shows each listed
    // 8-bit JPEG itself, 0 for a photo shown as stored or turned by its flip
    // alone. It is kept beside the flip, which holds only the quarter turns
    // (6 for orientation 6, 5 for orientation 8) that other code reads.
    std::vector<int> _sourceOrientation;
    int32_t _wCurImage = 0, _hCurImage = 0, _sppCurImage = 0, _bpsCurImage = 0;
    int32_t _wOrigImage = 0, _hOrigImage = 0, _sppOrigImage = 0, _bpsOrigImage = 0;
    int32_t _wOrigInit = 0, _hOrigInit = 0, _bpsOrigInit = 0;
    int32_t _wThumbImage = 0, _hThumbImage = 0, _sppThumbImage = 0;
    int32_t _curThumbW = 0, _curThumbH = 0;
    int32_t _iccLength = 0, _iptcLen = 0, _dpi = 0, _orientation = 0, _is16to8 = 0, _bpsOut = 8;
    int32_t _flip = 0, _exifFound = 0;
    Bytes _profileData, _exifData, _gpsData, _iptcData;
    int32_t _initTbvHeight = 0;
    int32_t _cntSelectedPhotos = 0;
    uint8_t _hasPreviewInputFromFullRes = 0;
    int32_t _indexBasePhoto = 0;
    int32_t _duringProcessAndSave = 0;
    int32_t _curMethod = 0;
    Bytes _curParam;
    std::string _openInAppPath;
    int32_t _isRealtorEdition = 0;
    int32_t processorCount = 0;

    // --- operations ------------------------------------------------------
    // Adds photos with the five-photo rule, the checks and the thumbnails.
    // Refused (with a trace line) while the Step 1 buttons are disabled: a
    // set being processed must not change under the worker. Returns the
    // number of photos listed.
    int addPhotosWithPath(const std::vector<std::string>& paths, Step1View* view);
    // 0 accepted, -1 after an "Error" alert.
    int checkSourceAndGetInfo(const std::vector<std::string>& paths);
    // The decoded photo (retrieval type 2 decodes a RAW file like a TIFF),
    // upright: a JPEG is shown in its Exif orientation (2 to 8, from
    // `_sourceOrientation`; without one, flip 6 or 5 turns it a quarter), a
    // RAW photo is turned by flip 5 or 6 when it comes out wider than high.
    std::optional<DecodedPhoto> getImageData(const std::string& path, int retrievalType, int flip,
                                             int orientation = 0) const;
    // Thumbnails of the batch whose records are the last paths.size()
    // entries of `_sourceMetadata`, with their turns `flips` and JPEG
    // orientations `orientations` (missing entries count as 0).
    std::optional<ThumbnailResult> getThumbnail(const std::vector<std::string>& paths,
                                                const std::vector<int>& flips,
                                                const std::vector<int>& orientations = {});
    // `bmpFromRAW:rawInfoData:rawConversionDico:`.
    std::unique_ptr<BitmapRep> bmpFromRAW(const std::string& path, const RawInfo& info, const RawConversion& conv) const;

    void handleChangedStateAtIndex(int index, Step1View* view);
    void resetImageSelection(Step1View* view);
    int imageCount() const;
    ListLayout sourceListLayout() const;
    ImageDimsData getImageDimsData() const;

    // Browse, Restart and Next enabled; while not, the list is frozen.
    bool step1ButtonsEnabled() const { return buttonsEnabled_; }
    void handleStateStep1Buttons(bool enabled) { buttonsEnabled_ = enabled; }

    // Upper bound of an ICC profile or IPTC block read from a file, besides
    // the file's own size.
    static constexpr int64_t kMaxMetadataBlock = 16 << 20;

private:
    PhotoServices& services_;
    UserDefaults& defaults_;
    bool buttonsEnabled_ = true;
    // `MaxNumberOfCores` for RAW development, read on the main thread before
    // the per-photo decoding runs on other threads (the defaults are not
    // shared across threads).
    int32_t rawDevelopThreads_ = 0;
    void recomputeExifFound();
};

// Formats an English template with printf rules after localising it.
std::string localized_format(const char* englishTemplate, ...);
// "Error" or "Information" alert with "OK"; returns the button index.
int show_step1_alert(const char* title, const std::string& message);

} // namespace tv

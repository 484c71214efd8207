// The preview merge of the workflow: a list of decoded 8-bit photos of the
// set's working size becomes one HDR image in RgbePlanarRows. In order: the
// photos are put end to end (each must hold exactly working width x height x
// samples bytes, or nothing is merged), the darkest are cleaned of noise
// when asked, the photos are aligned (and cut to the area all cover, then to
// the source's aspect ratio), exposures are estimated from brightness when
// two neighbouring photos were taken with the same settings, MergeToHDR
// merges them with the camera curve of the source profile, and the document
// receives what the later steps need. Three callers, three sizes: the
// combined preview of the Step 1 list (thumbnails, no document), the preview
// for Step 2 and the full-resolution pass.
//
// Also here: the preference readers (ghost-removal strength, alignment,
// which photos noise reduction cleans) and the preview size levels of a
// photo.
//
// Threads: the caller's (the main thread for thumbnails; a worker job for
// the preview, on the workflow's scratch copy of the document, and for the
// full resolution); the engine routines spread their own
// work and return when done. The document is changed only by this call.
// Progress: at full resolution the stages post "progressReportUpdated"
// (status -1) on the default notification centre; the merge posts its own.
#pragma once

#include "app/common/hdr_image_document.h"
#include "app/common/user_defaults.h"
#include "app/common/workflow_records.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tv {

// Align type: -1 none, 0 translation by median-threshold bitmaps, 1 features
// with perspective.
inline constexpr int32_t kAlignNone = -1;
inline constexpr int32_t kAlignByBitmaps = 0;
inline constexpr int32_t kAlignByFeatures = 1;

// One photo handed to the merge.
struct MergePhoto {
    SharedBytes pixels;  // 8-bit interleaved, the working size
    ExifRecord exif{};   // its record
    bool selected = true; // read by a thumbnail merge of two or more photos
};

// The alert's message when the preview merge after Next gives nothing: what
// failed and what the user can try.
std::string preview_merge_failure_message();

// The alert's message when Step 2's window has no memory to draw into and
// closes again.
std::string step2_without_memory_message();

// Ghost-removal strength from GhostRemovalSettings.DeghostingStrength d (50
// when missing): 0 for d < 1, then 160 - 2.4 d below 25, 130 - 1.2 d below
// 50, else 95 - 0.5 d, truncated.
int32_t getDeghostingStrength(const UserDefaults& defaults);

// -1 when AlignmentSettingsV3.NeedAlignment is present and 0; else 1.
int32_t getAlignType(const UserDefaults& defaults);

// Crop to the common area after alignment: AlignmentSettingsV3.Crop, on when
// missing.
bool alignment_crop(const UserDefaults& defaults);

// How many of n photos noise reduction cleans, the darkest first, for
// NoiseReductionSettingsV3.NoiseReductionWhere: one photo: it; odd n:
// n/2 for 0, n/2 + 1 for 1, all otherwise; even n: n/2 for 0 and 1, all
// otherwise.
int32_t noise_reduction_photo_count(int32_t n, int32_t where);

// The preview size levels of a full size: the largest (0..4), the smallest
// (0..-3) and the default (PreviewDefaultSize, 0 when missing, within them).
struct PreviewSizeLevels {
    int32_t minSize = 0;
    int32_t maxSize = 0;
    int32_t defaultSize = 0;
    bool operator==(const PreviewSizeLevels&) const = default;
};
PreviewSizeLevels getBasePreviewSizes(int32_t wOrig, int32_t hOrig, const UserDefaults& defaults);

class PreviewMerge {
public:
    // processorCount: threads for noise reduction and feature alignment.
    PreviewMerge(ZQHdrImageDocument& document, const UserDefaults& defaults, int32_t processorCount);

    // The HDR (working width x height x 4 bytes), or null when nothing could
    // be merged: no photos, a photo of the wrong length (traced), no memory
    // or a failed merge. The photos are of the document's `working` size
    // (thumbnails: of its `thumbnail` size); the alignment crop may change
    // the working size (thumbnails are never cropped). Sets the document's indexBasePhoto and may turn exifFound
    // off. A thumbnail merge leaves the rest of the document alone; a preview
    // merge stores the preview information, the aligned photos and the HDR;
    // a full-resolution merge the temporary file of aligned photos and the HDR.
    SharedBytes mergedHDRimageFrom(const std::vector<MergePhoto>& photos, int32_t alignType, bool needNR,
                                   bool needDeghost, bool isThumb, bool isPreview);

    // The full-resolution merge of photos already end to end in `stack`
    // (decoded straight into it, or read back from the temporary file): one
    // record per photo, each photo of the document's working size. As
    // mergedHDRimageFrom at full resolution, without a copy of the photos,
    // which are let go when it returns.
    SharedBytes mergedHDRimageFromStack(Bytes stack, std::vector<ExifRecord> records, int32_t alignType, bool needNR,
                                        bool needDeghost);

    // Aligns `count` photos of the size of the last merge (the document's
    // working size for a stack merge) in place, as every merge does; with
    // crop, cuts them to the area all cover and to the source's shape
    // ratio and packs them at the new size (the merge's size follows; the
    // document's working size is the caller's). postStage posts "Aligning
    // source images...". Returns 1 when cropped, 0 aligned without a crop,
    // the aligner's negative code when it could not (traced).
    int32_t alignPhotoStack(Bytes& stack, int32_t count, int32_t alignType, bool crop, bool postStage);
    // The size of the last merge or alignment.
    const ImageShape& mergeShape() const { return shape_; }
    // Readies a stack merge or alignment at the document's working size.
    void useWorkingSize() { shape_ = doc_.working; }

    // The merge itself over `count` photos end to end at the working size
    // (the size of the last mergedHDRimageFrom).
    // exif > 0: exposures from the records; otherwise estimated from the
    // photos' brightness, the base photo the middle of that order. The camera
    // curve is the gamma of the profile when its length is iccLength (else
    // 2.2). The exposure step `ev` is not used.
    SharedBytes processGenerateHDR(int32_t count, const Bytes& photos, bool isFullRes,
                                   const std::vector<ExifRecord>& records, int32_t exif, float ev, bool needDeghost,
                                   int32_t iccLength, const Bytes& profile);

    // Cleans the darkest photos in place (how many: the user's choice); a
    // photo whose cleaning fails stays as it was.
    void applyNoiseReductionTo(Bytes& photos, const std::vector<ExifRecord>& records);

private:
    void postProgress(const char* headline, const char* description) const;
    SharedBytes mergeStack(Bytes stack, std::vector<ExifRecord> records, int32_t alignType, bool needNR,
                           bool needDeghost, bool isThumb, bool isPreview);

    ZQHdrImageDocument& doc_;
    const UserDefaults& defaults_;
    int32_t processorCount_;
    ImageShape shape_; // the size merged at: the working size, the thumbnails' for thumbnails
};

} // namespace tv

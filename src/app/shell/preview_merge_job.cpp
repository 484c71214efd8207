/*
 * Loads the photos of a set, merges them and, if asked, makes a ghost mask, leaving the results in
 * the job's own fields and document. The steps run strictly in order, as each needs what the one
 * before produced. A failed load or merge returns early with `merged` still false, whereas a mask
 * that cannot be made leaves the merge a success.
 */
#include "app/shell/preview_merge_job.h"

#include "app/common/file_types.h"
#include "app/common/full_resolution.h"
#include "app/common/localized_text.h"
#include "app/shell/image_selection_model.h"

#include <cstdio>

namespace tv {

std::string preview_loading_status(const SourcePhoto& photo)
{
    if (photo.description.format != PhotoFormat::Raw)
        return localized_string(kLoadingImages);
    return fill_placeholders(localized_string("Loading RAW file %@..."),
                             {preview_short_name(path_file_name(photo.path))});
}

void PreviewMergeJob::run()
{
    // Its progress window follows this job's posts alone.
    SenderScope scope(this);
    // Starts as the text already on screen, so repeats are dropped: for two JPEGs followed by a
    // RAW file, the first status sent is the RAW file's.
    std::string shown = localized_string(kLoadingImages);
    const auto show = [&](std::string text) {
        if (text == shown)
            return;
        shown = text;
        if (status)
            status(std::move(text));
    };
    auto photos = load_preview_photos(*services, doc, preview, &profile, &failed,
                                      [&](const SourcePhoto& photo) { show(preview_loading_status(photo)); });
    if (!photos)
        return; // a photo that cannot be decoded: the set's processing is cancelled
    show(localized_string("Preparing preview image..."));
    PreviewMerge merge(doc, settings, processorCount);
    const SharedBytes hdr =
        mergeSeam ? mergeSeam(*photos)
                  : merge.mergedHDRimageFrom(*photos, alignType, noiseReduction, needDeghost, false, true);
    if (!hdr) {
        std::fprintf(stderr, "clickNext - could not merge into HDR image\n");
        return;
    }
    // Set before the mask is attempted, so the early returns below still count as a finished
    // merge.
    merged = true;
    photoCount = static_cast<int>(photos->size());
    // Each record is a byte-for-byte copy of the photo's EXIF structure, sizeof p.exif bytes long.
    for (const MergePhoto& p : *photos)
        records.emplace_back(reinterpret_cast<const uint8_t*>(&p.exif),
                             reinterpret_cast<const uint8_t*>(&p.exif) + sizeof p.exif);
    if (!needDeghost)
        return;
    // The preview ghost mask from the aligned preview photos.
    const SharedBytes& aligned = doc.getAlignedPhotosForPreview();
    const ImageShape s = doc.working;
    const auto photoBytes = photo_stack_bytes(1, s.width, s.height, s.samples, 8);
    // Without at least one whole photo in the buffer there is nothing to compare, and the division
    // below would have no use.
    if (!aligned || !photoBytes || aligned->size() < *photoBytes)
        return;
    // Whole photos only: 18,000,000 bytes at 6,000,000 a photo give 3.
    const auto count = static_cast<int32_t>(aligned->size() / *photoBytes);
    std::vector<ExifRecord> exif;
    for (const SourcePhoto& p : doc.photos)
        if (p.selected)
            exif.push_back(p.description.exif);
    Bytes mask = ghost_mask_for_photos(aligned->data(), count, s, exif, doc.exifFound, settings);
    if (!mask.empty())
        doc.setGhostMasksForPreview(std::make_shared<const Bytes>(std::move(mask)));
}

} // namespace tv

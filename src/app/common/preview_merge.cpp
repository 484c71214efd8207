/*
 * Merges a stack of 8-bit photos into one HDR image, and reads the preferences that steer the
 * merge. Photos arrive as a list or already end to end. Both ways check the byte count and then
 * meet in one routine that cleans noise, aligns, merges and hands the result to the document. The
 * size in shape_ ties the stages together: an entry copies it from the document, a crop shrinks
 * it, and each stage measures the stack by it. A stage called on its own therefore needs shape_ to
 * match its photos first.
 */
#include "app/common/preview_merge.h"

#include "app/common/background_work.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "align/align.h"
#include "imageio/imageio.h"
#include "merge/merge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tv {

namespace {

// These texts stay untranslated here; postProgress passes them through localized_string at each
// post.
const char* kReducingNoise = "Reducing noise...";
const char* kReducingNoiseDescription =
    "To reveal the highlight and shadow details in an HDR scene, local contrast and detail are enhanced, but "
    "this enhancement can also make noise more prominent. Noise reduction lessens the noise in the images before "
    "the details are enhanced, and is therefore recommended for HDR processing.";
const char* kAligning = "Aligning source images...";
const char* kAligningDescription =
    "Bracketed photos must be of exactly the same scene for good results with HDR, but any movement of the camera "
    "when taking the photos makes them slightly different from each other. The image alignment step subtly "
    "transforms each photo to compensate for the movement, so that features match up when the photos are merged "
    "to HDR.";

// Two photos taken with the same exposure time, f-number and ISO.
bool same_settings(const ExifRecord& a, const ExifRecord& b)
{
    // Numerator and denominator are compared as stored, without reducing the fraction: 1/100 s and
    // 10/1000 s count as different settings.
    for (int w : {ExifRecord::kExposureNum, ExifRecord::kExposureDen, ExifRecord::kFNumberNum,
                  ExifRecord::kFNumberDen, ExifRecord::kIso})
        if (a.words[w] != b.words[w])
            return false;
    return true;
}

} // namespace

std::string preview_merge_failure_message()
{
    return localized_string("Could not merge the photos into an HDR image for Step 2.\r\n\r\nPress Next to try "
                            "again. If it fails again, select fewer photos, or turn off alignment and ghost removal "
                            "in the merge options, and press Next.");
}

std::string step2_without_memory_message()
{
    return localized_string("There is not enough memory to show Step 2.") + " " +
           localized_string("Close other applications to free memory, then try again.");
}

int32_t getDeghostingStrength(const UserDefaults& defaults)
{
    // The three pieces meet at their borders (100 at d = 25, 70 at d = 50), so the strength falls
    // steadily as d rises: 10 gives 136, 30 gives 94, 100 gives 45. From 189 up the result
    // truncates to 0 or less, which processGenerateHDR takes as ghost removal off, just as it does
    // the 0 for d below 1.
    const double d = integerInDictionary(defaults, kGhostRemovalSettings, kDeghostingStrength).value_or(50);
    if (d < 1.0)
        return 0;
    if (d < 25.0)
        return static_cast<int32_t>(160.0 - 2.4 * d);
    if (d < 50.0)
        return static_cast<int32_t>(130.0 - 1.2 * d);
    return static_cast<int32_t>(95.0 - 0.5 * d);
}

int32_t getAlignType(const UserDefaults& defaults)
{
    // Only a stored 0 turns alignment off. The bitmap aligner is not a result of this function; it
    // runs when a caller passes kAlignByBitmaps itself.
    const auto need = integerInDictionary(defaults, kAlignmentSettingsV3, kNeedAlignment);
    return need && *need == 0 ? kAlignNone : kAlignByFeatures;
}

bool alignment_crop(const UserDefaults& defaults)
{
    return integerInDictionary(defaults, kAlignmentSettingsV3, kCrop).value_or(1) != 0;
}

int32_t noise_reduction_photo_count(int32_t n, int32_t where)
{
    if (n <= 0)
        return 0;
    // A single photo needs its own case: n / 2 would be 0 and leave it uncleaned.
    if (n == 1)
        return 1;
    // Five photos give 2, 3 or 5 for where = 0, 1 or anything else; four photos give 2, 2 or 4.
    if (n % 2 == 1)
        return where == 0 ? n / 2 : where == 1 ? n / 2 + 1 : n;
    return where == 0 || where == 1 ? n / 2 : n;
}

PreviewSizeLevels getBasePreviewSizes(int32_t wOrig, int32_t hOrig, const UserDefaults& defaults)
{
    // A square photo counts as portrait here and gets the limit 685, while the smallest level
    // below treats it as landscape.
    const bool landscape = wOrig > hOrig;
    const int32_t fit = landscape ? 880 : 685;
    const int32_t longSide = landscape ? wOrig : hOrig;
    PreviewSizeLevels l;
    // Each level allows a long side 1.2 times that of the level before. A 1200 x 800 photo has the
    // limit 880: 1200 is above 880 x 1.2 = 1056 but within 880 x 1.44 = 1267, so its largest level
    // is 2.
    if (longSide <= fit)
        l.maxSize = 0;
    else if (longSide <= static_cast<int32_t>(fit * 1.2))
        l.maxSize = 1;
    else if (longSide <= static_cast<int32_t>(fit * 1.44))
        l.maxSize = 2;
    else if (longSide <= static_cast<int32_t>(fit * 1.728))
        l.maxSize = 3;
    else
        l.maxSize = 4;
    if (longSide < 256)
        l.minSize = 0;
    else if (longSide < 512)
        l.minSize = -1;
    else if (longSide < 1024)
        l.minSize = -2;
    else
        l.minSize = wOrig >= hOrig ? -3 : -2;
    // minSize is at most 0 and maxSize at least 0, so the bounds are in the order std::clamp
    // requires. A stored 4 becomes 2 for a photo whose largest level is 2.
    l.defaultSize = std::clamp(defaults.integerForKey(kPreviewDefaultSize).value_or(0), l.minSize, l.maxSize);
    return l;
}

// The document and the defaults are held by reference and must outlive this object. shape_ is a
// copy: a later change of the document's working size reaches it only through a merge entry or
// useWorkingSize.
PreviewMerge::PreviewMerge(ZQHdrImageDocument& document, const UserDefaults& defaults, int32_t processorCount)
    : doc_(document), defaults_(defaults), processorCount_(clamp_engine_threads(processorCount)),
      shape_(document.working)
{
}

void PreviewMerge::postProgress(const char* headline, const char* description) const
{
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, this,
                                             {{kProgressText, localized_string(headline)},
                                              {kProgressDescription, localized_string(description)},
                                              {kProgressStatus, -1.0}});
}

SharedBytes PreviewMerge::mergedHDRimageFrom(const std::vector<MergePhoto>& photos, int32_t alignType, bool needNR,
                                             bool needDeghost, bool isThumb, bool isPreview)
{
    if (photos.empty())
        return nullptr;
    std::vector<const MergePhoto*> taken;
    // The selection counts only for a thumbnail merge of two or more photos. A lone thumbnail is
    // merged even when unselected, and the other merges take each photo given.
    for (const MergePhoto& p : photos)
        if (!(isThumb && photos.size() >= 2) || p.selected)
            taken.push_back(&p);
    const auto count = static_cast<int32_t>(taken.size());
    // Thumbnails are of the list's size, whatever size a preview merge of
    // the set has set to work at.
    shape_ = isThumb ? doc_.thumbnail : doc_.working;
    ImageShape& shape = shape_;
    // Sizes are in bytes at 8 bits a sample: a 6000 x 4000 photo with 3 samples takes 72,000,000,
    // and three of them 216,000,000. Where no size can be given, nothing is merged.
    const auto photoBytes = photo_stack_bytes(1, shape.width, shape.height, shape.samples, 8);
    const auto stackBytes = photo_stack_bytes(count, shape.width, shape.height, shape.samples, 8);
    if (!photoBytes || !stackBytes)
        return nullptr;
    // Every photo must be of the working size: a photo of another size (a
    // RAW photo decoded at another size, a failed decode) would be read past
    // its end or merged misaligned.
    for (int32_t i = 0; i < count; ++i) {
        const SharedBytes& px = taken[static_cast<size_t>(i)]->pixels;
        const size_t have = px ? px->size() : 0;
        if (have != *photoBytes) {
            std::fprintf(stderr, "mergedHDRimageFrom - photo %d holds %zu bytes, not %d x %d x %d: not merged\n", i,
                         have, shape.width, shape.height, shape.samples);
            return nullptr;
        }
    }
    Bytes stack;
    std::vector<ExifRecord> records;
    // The stack can take hundreds of megabytes, so running out of memory is answered with null
    // like the other failures instead of an exception.
    try {
        stack.resize(*stackBytes);
        records.reserve(taken.size());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Photo i starts at i x photoBytes and its record has the same index i. The later stages pair
    // photos and records by this position alone, so both must be filled in the same order.
    for (int32_t i = 0; i < count; ++i) {
        const MergePhoto& p = *taken[static_cast<size_t>(i)];
        std::memcpy(stack.data() + static_cast<size_t>(i) * *photoBytes, p.pixels->data(), *photoBytes);
        records.push_back(p.exif);
    }
    return mergeStack(std::move(stack), std::move(records), alignType, needNR, needDeghost, isThumb, isPreview);
}

SharedBytes PreviewMerge::mergedHDRimageFromStack(Bytes stack, std::vector<ExifRecord> records, int32_t alignType,
                                                  bool needNR, bool needDeghost)
{
    // Must come before the check, which measures the stack by this size.
    shape_ = doc_.working;
    const auto count = static_cast<int32_t>(records.size());
    const auto stackBytes = photo_stack_bytes(count, shape_.width, shape_.height, shape_.samples, 8);
    // Only the total is compared. That each photo has the working width and height, and not just
    // the same number of bytes, is up to the caller.
    if (count < 1 || !stackBytes || stack.size() != *stackBytes) {
        std::fprintf(stderr, "mergedHDRimageFromStack - %zu bytes are not %d photos of %d x %d x %d: not merged\n",
                     stack.size(), count, shape_.width, shape_.height, shape_.samples);
        return nullptr;
    }
    return mergeStack(std::move(stack), std::move(records), alignType, needNR, needDeghost, false, false);
}

int32_t PreviewMerge::alignPhotoStack(Bytes& stack, int32_t count, int32_t alignType, bool crop, bool postStage)
{
    ImageShape& shape = shape_;
    if (postStage)
        postProgress(kAligning, kAligningDescription);
    // The array carries values both ways: going in, its first element is 0 to ask for the common
    // area and 1 for none; coming back, it holds the width and height of that area.
    int32_t frame[2] = {crop ? 0 : 1, 0};
    int32_t r;
    // Any type other than kAlignByBitmaps lands in the feature aligner, kAlignNone included, so
    // callers must test for "none" beforehand, as mergeStack does.
    if (alignType == kAlignByBitmaps)
        r = align_photos_by_bitmaps(count, shape.width, shape.height, shape.samples, 8, frame, 0.08f, stack.data());
    else
        r = align_photos_by_features(processorCount_, static_cast<int32_t>(shape.width * 0.1),
                                     static_cast<int32_t>(shape.height * 0.1), 1, count, shape.width, shape.height,
                                     shape.samples, 8, frame, stack.data(), nullptr);
    // A failed alignment does not stop a merge: mergeStack acts only on a positive result and goes
    // on with the stack as it is.
    if (r < 0) {
        std::fprintf(stderr, "alignment could not proceed - returned code is:  %d\n", r);
    } else if (crop && (frame[0] != shape.width || frame[1] != shape.height) && frame[1] > 0) {
        // The crop needs the old size to find the photos, so shape changes only after it.
        crop_aligned_to_source_ratio(count, shape.width, shape.height, shape.samples, 8, frame, stack.data());
        // The photos now lie packed at the reported size.
        shape.width = frame[0];
        shape.height = frame[1];
        // Drops the tail left by packing, so that the length fits the new shape again: three
        // photos of 1000 x 800 x 3 cut to 960 x 768 shrink from 7,200,000 to 6,635,520 bytes.
        stack.resize(*photo_stack_bytes(count, shape.width, shape.height, shape.samples, 8));
        return 1;
    }
    return r < 0 ? r : 0;
}

SharedBytes PreviewMerge::mergeStack(Bytes stack, std::vector<ExifRecord> records, int32_t alignType, bool needNR,
                                     bool needDeghost, bool isThumb, bool isPreview)
{
    const bool fullRes = !isThumb && !isPreview;
    const auto count = static_cast<int32_t>(records.size());
    ImageShape& shape = shape_;

    // A preview is cleaned too, but without the progress report.
    if (needNR && !isThumb) {
        if (fullRes)
            postProgress(kReducingNoise, kReducingNoiseDescription);
        applyNoiseReductionTo(stack, records);
    }

    if (alignType >= 0 && count >= 2) {
        // Thumbnails are never cropped, so the assignment below cannot put a thumbnail's size into
        // the document's working size.
        const bool crop = !isThumb && alignment_crop(defaults_);
        if (alignPhotoStack(stack, count, alignType, crop, fullRes) > 0)
            doc_.working = shape;
    }

    // Equal settings leave no exposure step between two neighbours, so the records cannot tell
    // them apart and the merge estimates from brightness instead. Only neighbours are compared:
    // settings A, A, B turn the records off, A, B, A do not. The flag stays off in the document
    // after this merge.
    if (doc_.exifFound && records.size() == static_cast<size_t>(count))
        for (size_t i = 1; i < records.size(); ++i)
            if (same_settings(records[i - 1], records[i]))
                doc_.exifFound = false;

    SharedBytes hdr;
    const auto merge = [&] {
        hdr = processGenerateHDR(count, stack, fullRes, records, doc_.exifFound ? 1 : 0, 0.0f, needDeghost,
                                 doc_.description.iccLength, doc_.description.profile);
    };
    // At full resolution the temporary file of the aligned photos is written
    // while they are merged (both only read them), and the photos go when
    // this returns: kept for a write beside the tone map, the 216 MB of three
    // 24 MP photos were held together with the HDR and the tone map's whole
    // output and work (Tone Compressor job: 459 MiB at its peak, 333 without
    // them; measured). The merge writes no member of the document the write
    // reads.
    bool dumped = true;
    if (fullRes)
        run_side_by_side([&] { dumped = doc_.writeSourcePhotosDump(stack.data(), stack.size()); }, merge);
    else
        merge();
    if (isThumb)
        return hdr;
    if (isPreview) {
        // The size recorded is the one after a crop, matching the photos stored next.
        doc_.setZQImageInfosFrom({{kWidthPreview, shape.width},
                                  {kHeightPreview, shape.height},
                                  {kSamplesPerPixel, shape.samples},
                                  {kBitsPerSampleOrig, 8},
                                  {kCountSourcePhotos, count}});
        // The stack is moved, not copied, so this has to follow the merge that reads it.
        doc_.setAlignedPhotosForPreview(std::make_shared<const Bytes>(std::move(stack)));
        doc_.setMergedHdrForPreview(hdr);
    } else {
        // A failed dump is only traced; the HDR is still stored and returned.
        if (!dumped)
            std::fprintf(stderr, "after merged to HDR - dumping %d source photos to disk failed\n", count);
        doc_.setMergedHdrFullRes(hdr);
    }
    return hdr;
}

SharedBytes PreviewMerge::processGenerateHDR(int32_t count, const Bytes& photos, bool isFullRes,
                                             const std::vector<ExifRecord>& records, int32_t exif, float /*ev*/,
                                             bool needDeghost, int32_t iccLength, const Bytes& profile)
{
    const ImageShape& s = shape_;
    MergeToHDR merger;
    ImageDims dims{};
    dims.width = s.width;
    dims.height = s.height;
    dims.samplesPerPixel = s.samples;
    dims.bitsIn = 8;
    merger.setImageDims(dims);
    merger.setImageCount(count);
    if (exif > 0) {
        merger.setDeltaT(MetaData().getEV(records.data(), records.size()));
    } else if (count > 0) {
        std::vector<int32_t> keys(static_cast<size_t>(count));
        std::vector<float> exposures(static_cast<size_t>(count));
        mean_luminance_per_photo(count, s.width, s.height, s.width * s.samples, s.samples, 8, photos.data(),
                                 keys.data());
        estimate_exposures(0, count, keys.data(), exposures.data(), 0.0f);
        // After the estimate, keys is read as photo numbers in brightness order: with three photos
        // and keys 2, 0, 1 the middle entry makes photo 0 the base. A number out of range falls
        // back to photo 0.
        const int32_t base = keys[static_cast<size_t>(count / 2)];
        merger.setIndexBasePhoto(base >= 0 && base < count ? base : 0);
    }
    float gamma = 2.2f;
    // The length must match exactly before the profile is parsed, so that the parser is not told
    // of more bytes than there are.
    if (iccLength > 0 && static_cast<size_t>(iccLength) == profile.size())
        icc_display_gamma(profile.data(), iccLength, &gamma);
    merger.setCamCurve(merger.makeCurve(gamma, 1));
    int32_t ghost[2] = {needDeghost ? 2 : 0, getDeghostingStrength(defaults_)};
    // A strength of 0 or less overrides needDeghost.
    if (ghost[1] <= 0)
        ghost[0] = 0;
    auto hdr = merger.mergeImagesToHDR(isFullRes ? 0 : 1, photos, exif, 0.0f, ghost);
    // Stored before the result is tested, so a failed merge changes the document's base photo too.
    doc_.indexBasePhoto = merger.indexBasePhoto();
    if (!hdr)
        return nullptr;
    return std::make_shared<const Bytes>(std::move(*hdr));
}

void PreviewMerge::applyNoiseReductionTo(Bytes& photos, const std::vector<ExifRecord>& records)
{
    const auto n = static_cast<int32_t>(records.size());
    const ImageShape& s = shape_;
    const auto photoBytes = photo_stack_bytes(1, s.width, s.height, s.samples, 8);
    // A stack too short for its records is left uncleaned, and the merge goes on with it.
    if (n <= 0 || !photoBytes || photos.size() < *photoBytes * static_cast<size_t>(n))
        return;
    // One buffer of a single photo serves the photos in turn. Without memory for it, cleaning is
    // skipped and the merge still runs.
    Bytes cleaned;
    try {
        cleaned.resize(*photoBytes);
    } catch (const std::bad_alloc&) {
        return;
    }
    const std::vector<float> exposures = MetaData().getEV(records.data(), records.size());
    std::vector<int32_t> order(static_cast<size_t>(n));
    // order lists photo numbers from the lowest exposure up. Exposures 0, -2, 2 give 1, 0, 2; with
    // three photos and where = 0, k is 1 and only photo 1 is cleaned.
    sort_indices_ascending(n, exposures.data(), order.data());
    const int32_t where = integerInDictionary(defaults_, kNoiseReductionSettingsV3, kNoiseReductionWhere).value_or(0);
    const int32_t k = noise_reduction_photo_count(n, where);
    const int32_t tile = processorCount_ < 5 ? 1024 : 512;
    for (int32_t i = 0; i < k; ++i) {
        uint8_t* photo = photos.data() + static_cast<size_t>(order[static_cast<size_t>(i)]) * *photoBytes;
        // A fresh model for each photo keeps the noise found in one from carrying over to the
        // next.
        noise_model model;
        init_noise_model(&model);
        // The result goes to the buffer and is copied back only on success, so a failure cannot
        // leave a photo half cleaned.
        if (reduce_photo_noise(s.width, s.height, s.samples, s.width * s.samples, 8, tile, processorCount_, &model,
                               nullptr, photo, cleaned.data()) >= 0)
            std::memcpy(photo, cleaned.data(), *photoBytes);
    }
}

} // namespace tv

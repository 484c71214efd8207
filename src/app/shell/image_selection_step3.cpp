/*
 * Takes a finished full-resolution image from the Save button to a file, and reduces images and
 * HDR data to smaller sizes. Step3SaveFlow asks for a path, runs the finishing pass, reduces the
 * image if a size was chosen and hands it to the saving seam, each step starting from the callback
 * of the one before. The document is the shared state: finishing and reduction change its final
 * image and sizes, and later steps read them from there. A failed reduction or save returns to the
 * panel without finishing again, while a failed finishing returns to the Step 3 window. The
 * reduction helpers allocate first and touch the document only on success.
 */
#include "app/shell/image_selection_step3.h"

#include "app/common/saving_with_metadata.h"
#include "app/shell/image_selection_model.h"
#include "imageio/imageio.h"
#include "screens/step2/core/setting_values.h"

#include <cstdio>
#include <new>

namespace tv {

std::string base_photo_path(const std::vector<SourcePhoto>& photos, int32_t indexBasePhoto)
{
    int32_t k = 0;
    std::string first;
    for (const SourcePhoto& p : photos) {
        if (!p.selected)
            continue;
        if (first.empty())
            first = p.path;
        // k counts selected photos only. With A unselected and B and C selected, index 1 gives C;
        // an index of 5 or -1 matches nothing and falls through to B.
        if (k++ == indexBasePhoto)
            return p.path;
    }
    return first;
}

std::string first_selected_photo_path(const std::vector<SourcePhoto>& photos) { return base_photo_path(photos, 0); }

SaveSettingsDico save_settings_for(const ProcessSettings& processed, std::string sourcePhotoPath)
{
    SaveSettingsDico s;
    s.settingsMethod = processed.method;
    // Without settings of its own the record names just the method, and settingsData keeps its
    // initial value.
    if (processed.params)
        s.settingsData = std::make_shared<const Bytes>(method_params_bytes(*processed.params));
    s.SourcePhotoPath = std::move(sourcePhotoPath);
    return s;
}

bool final_image_reduction_due(int32_t w, int32_t h, int32_t W, int32_t H)
{
    // One smaller side is enough: 4000 x 3000 to 2000 x 1500 is due, 4000 x 3000 to itself is not.
    return saveSizeCanBeMade(w, h, W, H) && (W < w || H < h);
}

SharedBytes reduced_final_image(const SharedBytes& src, const ImageShape& shape, int32_t row, int32_t W, int32_t H)
{
    const int32_t w = shape.width, h = shape.height, spp = shape.samples, bits = shape.bits;
    // Null stands for "nothing to do" as well as for failure, so a caller that must tell them
    // apart compares the sizes first, as resize_final_image does.
    if (!src || !final_image_reduction_due(w, h, W, H) || (bits != 8 && bits != 16))
        return {};
    const size_t bytesPerSample = bits == 16 ? 2 : 1;
    std::shared_ptr<Bytes> dst;
    try {
        // The cast comes first so that the whole product is computed in size_t. 30000 x 20000 with
        // 3 samples of 2 bytes is 3,600,000,000 bytes, more than a 32-bit int holds.
        dst = std::make_shared<Bytes>(static_cast<size_t>(W) * H * spp * bytesPerSample);
    } catch (const std::bad_alloc&) {
        return {};
    }
    // Row lengths are counted in samples, not bytes: 2000 pixels of 3 samples give 6000 at either
    // depth. A source row of 0 or less is taken as rows without padding.
    const int32_t r = resample_area(w, h, row > 0 ? row : w * spp, W, H, W * spp, spp,
                                    bits == 16 ? kResampleU16 : kResampleU8, src->data(), dst->data());
    if (r <= 0)
        return {};
    return dst;
}

void adopt_reduced_final_image(ZQHdrImageDocument& doc, SharedBytes reduced, int32_t W, int32_t H)
{
    if (!reduced)
        return;
    const int32_t spp = doc.sppImage;
    doc.setFinalImageFullRes(std::move(reduced));
    doc.wFullResImage = W;
    doc.hFullResImage = H;
    // The reduced rows are packed, so the old row length, which may have included padding, must be
    // replaced together with the image. The sample count and depth do not change.
    doc.rowFullResImage = W * spp;
    doc.working.width = W;
    doc.working.height = H;
}

bool resize_final_image(ZQHdrImageDocument& doc, int32_t W, int32_t H)
{
    // The size alone is not enough: with no final image this falls through, the reduction returns
    // null and the result is false.
    if (doc.wFullResImage == W && doc.hFullResImage == H && doc.getFinalImageFullRes())
        return true;
    SharedBytes reduced = reduced_final_image(doc.getFinalImageFullRes(),
                                              {doc.wFullResImage, doc.hFullResImage, doc.sppImage, doc.bpsOut},
                                              doc.rowFullResImage, W, H);
    if (!reduced)
        return false;
    adopt_reduced_final_image(doc, std::move(reduced), W, H);
    return true;
}

namespace {

// The finishing pass failed: the one alert, in words.
void report_finishing_failure(const std::string& path, int32_t code)
{
    SaveResult r;
    r.code = code;
    r.file = path;
    // Only -4 is reported as lack of memory; another code is quoted, for example "(code -7)".
    r.reason = code == -4 ? localized_string("there is not enough memory to apply the contrast and sharpening")
                          : localized_string("the contrast and sharpening could not be applied (code ") +
                                std::to_string(code) + ")";
    if (const auto alert = save_result_alert(r))
        show_alert(*alert);
}

// The finished image could not be reduced to W x H: why, in words.
SaveResult reduction_failure(const ZQHdrImageDocument& doc, const std::string& path, int32_t W, int32_t H)
{
    SaveResult r;
    r.file = path;
    const int32_t w = doc.wFullResImage, h = doc.hFullResImage;
    // The same size rule that the reduction applies first. If the size was possible, the failure
    // is put down to memory; asking for 4000 x 2667 from 3000 x 2000 is reported as impossible
    // instead.
    if (saveSizeCanBeMade(w, h, W, H)) {
        // The reduction allocates the smaller image: memory is what it lacks.
        r.code = kSaveNoMemory;
        r.reason = localized_format("there is not enough memory to reduce the image to %d x %d", W, H);
    } else {
        r.code = kSaveFailed;
        r.reason = localized_format("an image of %d x %d pixels cannot be reduced to %d x %d", w, h, W, H);
    }
    return r;
}

} // namespace

// The document is held by reference and must outlive the flow.
Step3SaveFlow::Step3SaveFlow(ZQHdrImageDocument& doc, std::string firstSelectedPhoto, Step3SaveSeams seams)
    : doc_(doc), firstSelected_(std::move(firstSelectedPhoto)), seams_(std::move(seams))
{
}

void Step3SaveFlow::save(std::function<void()> again, std::function<void(Step3Outcome)> ended)
{
    // Kept as members because the end may come long after save() has returned, from a callback of
    // one of the seams.
    again_ = std::move(again);
    ended_ = std::move(ended);
    ZQHdrImageDocument& doc = doc_;
    // The working size is the full-resolution result's (after a crop: the
    // crop's, which Save applied), at the result's depth: what the saving
    // is told it writes.
    if (doc.wFullResImage > 0 && doc.hFullResImage > 0)
        doc.working = {doc.wFullResImage, doc.hFullResImage, doc.sppImage, doc.bpsOut};
    const std::optional<SaveSizeInfo> size = seams_.sizeForSaving();
    // A missing size, or one with a side of 0 or less, means full size. The proposed name then
    // takes its numbers from the fullSize seam or, without one, from the working size set above.
    const bool sized = size && size->WidthForSaving > 0 && size->HeightForSaving > 0;
    const std::pair<int32_t, int32_t> full =
        seams_.fullSize ? seams_.fullSize() : std::make_pair(doc.working.width, doc.working.height);
    const int32_t W = sized ? size->WidthForSaving : full.first;
    const int32_t H = sized ? size->HeightForSaving : full.second;
    proposed_ = proposedSavePath(firstSelected_, W, H);
    std::optional<std::string> path = seams_.pathToSave(proposed_);
    if (!path) {
        again_(); // cancelled or not replaced: Step 3 again
        return;
    }
    std::string app = seams_.openInAppPath();
    // alive_ dies with the flow, so the weak pointer tells a late callback that this is gone. The
    // test must stay ahead of any use of a member.
    std::weak_ptr<int> alive = alive_;
    // Left empty for full size, so that the finishing pass may change the dimensions, as a crop
    // does, without causing a reduction afterwards.
    size_ = sized ? std::optional<std::pair<int32_t, int32_t>>(std::make_pair(W, H)) : std::nullopt;
    seams_.finishFullResolution([this, alive, path = *path, app](int32_t finished) {
        if (alive.expired())
            return;
        if (finished < 0) {
            // The unfinished image stays; Step 3 is shown again with it.
            report_finishing_failure(path, finished);
            again_();
            return;
        }
        if (!doc_.getFinalImageFullRes()) {
            ended_(Step3Outcome::NoImage);
            return;
        }
        // The size the finishing pass left (after a crop: the crop's).
        if (doc_.wFullResImage > 0 && doc_.hFullResImage > 0)
            doc_.working = {doc_.wFullResImage, doc_.hFullResImage, doc_.sppImage, doc_.bpsOut};
        reduceAndSave(path, app);
    });
}

void Step3SaveFlow::reduceAndSave(std::string path, std::string app)
{
    // Also true on a retry after the image was already reduced, so a second attempt at saving does
    // not resample it again.
    if (!size_ || (doc_.wFullResImage == size_->first && doc_.hFullResImage == size_->second)) {
        saveTo(std::move(path), std::move(app));
        return;
    }
    const auto [W, H] = *size_;
    std::weak_ptr<int> alive = alive_;
    // Both ways of reducing end here, at once or through the seam's callback, so success and
    // failure are treated alike. The path and application are copied because the callback may run
    // after this method has returned.
    auto reduced = [this, alive, path, app, W, H](bool made) {
        if (alive.expired())
            return;
        if (made) {
            saveTo(path, app);
            return;
        }
        // Never the full-size image under the smaller size's name: the
        // failure is a failed save, and the finished image is offered the
        // panel again (a reduction that ran out of memory may fit then).
        failed(reduction_failure(doc_, path, W, H));
    };
    if (!seams_.resizeFinalImage) {
        reduced(resize_final_image(doc_, W, H));
        return;
    }
    seams_.resizeFinalImage(W, H, reduced);
}

void Step3SaveFlow::failed(const SaveResult& result)
{
    if (const auto alert = save_result_alert(result))
        show_alert(*alert);
    // The same finished image, another place: the panel again.
    const std::optional<std::string> again = seams_.pathToSave(proposed_);
    if (!again) {
        ended_(Step3Outcome::Abandoned);
        return;
    }
    // Joins the flow after the finishing pass, so contrast and sharpening are not applied twice.
    // The application is asked for again because it may have changed along with the path.
    reduceAndSave(*again, seams_.openInAppPath());
}

void Step3SaveFlow::saveTo(std::string path, std::string app)
{
    std::weak_ptr<int> alive = alive_;
    seams_.saveFinalImage(path, app, [this, alive](const SaveResult& saved) {
        if (alive.expired())
            return;
        if (!saved.saved()) {
            failed(saved);
            return;
        }
        // A successful save can still have something to report, such as tags that were not
        // written; it is shown before the set ends.
        if (const auto alert = save_result_alert(saved))
            show_alert(*alert);
        ended_(Step3Outcome::Saved);
    });
}

Step3Outcome run_step3_save_loop(ZQHdrImageDocument& doc, const std::string& firstSelectedPhoto,
                                 const Step3Session& s)
{
    Step3SaveSeams seams;
    seams.sizeForSaving = s.sizeForSaving;
    seams.pathToSave = s.pathToSave;
    seams.openInAppPath = s.openInAppPath;
    // Turns a seam that returns its result into one that calls back: done runs before the seam
    // returns, so save() has finished all its work when it comes back. fullSize and
    // resizeFinalImage stay null, which selects the document's size and the immediate reduction.
    seams.finishFullResolution = [&s](std::function<void(int32_t)> done) { done(s.finishFullResolution()); };
    seams.saveFinalImage = [&s](const std::string& path, const std::string& app,
                                std::function<void(const SaveResult&)> done) { done(s.saveFinalImage(path, app)); };
    Step3SaveFlow flow(doc, firstSelectedPhoto, std::move(seams));
    for (;;) {
        if (s.runWindow() != 1)
            return Step3Outcome::Back;
        std::optional<Step3Outcome> outcome;
        // The again callback does nothing: outcome then stays empty and the loop shows the window
        // once more. Only ended fills it.
        flow.save([] {}, [&](Step3Outcome o) { outcome = o; });
        if (outcome)
            return *outcome;
    }
}

bool reduce_full_res_hdr_for_preview(ZQHdrImageDocument& doc)
{
    const SharedBytes& hdr = doc.getMergedHdrFullRes();
    const int32_t w = doc.wFullResImage, h = doc.hFullResImage, pw = doc.wPreview, ph = doc.hPreview;
    const int32_t spp = doc.sppImage;
    if (!hdr || w <= 0 || h <= 0 || pw <= 0 || ph <= 0 || spp <= 0)
        return false;
    // RGBE data takes 4 bytes a pixel whatever the sample count, so a 4000 x 3000 image needs
    // 48,000,000 bytes. A shorter buffer is refused before the resampling could read past its end.
    if (hdr->size() < static_cast<size_t>(w) * h * 4)
        return false;
    std::shared_ptr<Bytes> preview;
    try {
        preview = std::make_shared<Bytes>(static_cast<size_t>(pw) * ph * 4);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (resample_area(w, h, 0, pw, ph, pw * spp, spp, kResampleRgbe, hdr->data(), preview->data()) <= 0)
        return false;
    // Replaced only after the resampling has succeeded; each earlier return leaves the old preview
    // HDR in place.
    doc.setMergedHdrForPreview(std::move(preview));
    return true;
}

} // namespace tv

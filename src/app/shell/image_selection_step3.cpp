#include "app/shell/image_selection_step3.h"

#include "imageio/imageio.h"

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
        if (k++ == indexBasePhoto)
            return p.path;
    }
    return first;
}

std::string first_selected_photo_path(const std::vector<SourcePhoto>& photos) { return base_photo_path(photos, 0); }

bool resize_final_image(ZQHdrImageDocument& doc, int32_t W, int32_t H)
{
    const int32_t w = doc.wFullResImage, h = doc.hFullResImage, spp = doc.sppImage, bits = doc.bpsOut;
    const SharedBytes& src = doc.getFinalImageFullRes();
    if (!src || W <= 0 || H <= 0 || W >= w || H >= h || (bits != 8 && bits != 16))
        return false;
    const size_t bytesPerSample = bits == 16 ? 2 : 1;
    std::shared_ptr<Bytes> dst;
    try {
        dst = std::make_shared<Bytes>(static_cast<size_t>(W) * H * spp * bytesPerSample);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int32_t r = resample_area(w, h, doc.rowFullResImage > 0 ? doc.rowFullResImage : w * spp, W, H, W * spp,
                                    spp, bits == 16 ? kResampleU16 : kResampleU8, src->data(), dst->data());
    if (r <= 0)
        return false;
    doc.setFinalImageFullRes(std::move(dst));
    doc.wFullResImage = W;
    doc.hFullResImage = H;
    doc.rowFullResImage = W * spp;
    doc.working.width = W;
    doc.working.height = H;
    return true;
}

namespace {

void report_save_failure(const std::string& path, int32_t code)
{
    char text[64];
    std::snprintf(text, sizeof text, "%d", code);
    std::string message = localized_string("Could not save image file: %@\r\nError code is: %d");
    const auto at = message.find("%@");
    if (at != std::string::npos)
        message.replace(at, 2, path);
    const auto d = message.find("%d");
    if (d != std::string::npos)
        message.replace(d, 2, text);
    show_alert({localized_string("Error"), message, {localized_string("OK")}});
}

} // namespace

Step3Outcome run_step3_save_loop(ZQHdrImageDocument& doc, const std::string& firstSelectedPhoto,
                                 const Step3Session& s)
{
    for (;;) {
        if (s.runWindow() != 1)
            return Step3Outcome::Back;
        // The working size is the full-resolution result's (after a crop:
        // the crop's, which Save applied).
        if (doc.wFullResImage > 0 && doc.hFullResImage > 0) {
            doc.working.width = doc.wFullResImage;
            doc.working.height = doc.hFullResImage;
        }
        const std::optional<SaveSizeInfo> size = s.sizeForSaving();
        const bool sized = size && size->WidthForSaving > 0 && size->HeightForSaving > 0;
        const int32_t W = sized ? size->WidthForSaving : doc.working.width;
        const int32_t H = sized ? size->HeightForSaving : doc.working.height;
        const std::string proposed = proposedSavePath(firstSelectedPhoto, W, H);
        std::optional<std::string> path = s.pathToSave(proposed);
        if (!path)
            continue; // cancelled or not replaced: Step 3 again
        std::string app = s.openInAppPath();

        const int32_t finished = s.finishFullResolution();
        if (finished < 0) {
            // The unfinished image stays; Step 3 is shown again with it.
            report_save_failure(*path, finished);
            continue;
        }
        if (!doc.getFinalImageFullRes())
            return Step3Outcome::NoImage;
        if (sized)
            resize_final_image(doc, W, H);

        for (;;) {
            const int32_t saved = s.saveFinalImage(*path, app);
            if (saved >= 0)
                return Step3Outcome::Saved;
            report_save_failure(*path, saved);
            // The same finished image, another place: the panel again.
            path = s.pathToSave(proposed);
            if (!path)
                return Step3Outcome::Abandoned;
            app = s.openInAppPath();
        }
    }
}

} // namespace tv

#include "app/shell/image_selection_step3.h"

#include "app/common/saving_with_metadata.h"
#include "app/shell/image_selection_controller.h"
#include "imageio/imageio.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step3/finish_controller.h"
#include "ui_ImageSelection.h"

#include <QGuiApplication>
#include <QScreen>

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

// The finishing pass failed: the one alert, in words.
void report_finishing_failure(const std::string& path, int32_t code)
{
    SaveResult r;
    r.code = code;
    r.file = path;
    r.reason = code == -4 ? localized_string("there is not enough memory to apply the contrast and sharpening")
                          : localized_string("the contrast and sharpening could not be applied (code ") +
                                std::to_string(code) + ")";
    if (const auto alert = save_result_alert(r))
        show_alert(*alert);
}

} // namespace

Step3Outcome run_step3_save_loop(ZQHdrImageDocument& doc, const std::string& firstSelectedPhoto,
                                 const Step3Session& s)
{
    for (;;) {
        if (s.runWindow() != 1)
            return Step3Outcome::Back;
        // The working size is the full-resolution result's (after a crop:
        // the crop's, which Save applied), at the result's depth: what the
        // saving is told it writes.
        if (doc.wFullResImage > 0 && doc.hFullResImage > 0)
            doc.working = {doc.wFullResImage, doc.hFullResImage, doc.sppImage, doc.bpsOut};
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
            report_finishing_failure(*path, finished);
            continue;
        }
        if (!doc.getFinalImageFullRes())
            return Step3Outcome::NoImage;
        if (sized)
            resize_final_image(doc, W, H);

        for (;;) {
            const SaveResult saved = s.saveFinalImage(*path, app);
            if (const auto alert = save_result_alert(saved))
                show_alert(*alert);
            if (saved.saved())
                return Step3Outcome::Saved;
            // The same finished image, another place: the panel again.
            path = s.pathToSave(proposed);
            if (!path)
                return Step3Outcome::Abandoned;
            app = s.openInAppPath();
        }
    }
}

bool reduce_full_res_hdr_for_preview(ZQHdrImageDocument& doc)
{
    const SharedBytes& hdr = doc.getMergedHdrFullRes();
    const int32_t w = doc.wFullResImage, h = doc.hFullResImage, pw = doc.wPreview, ph = doc.hPreview;
    const int32_t spp = doc.sppImage;
    if (!hdr || w <= 0 || h <= 0 || pw <= 0 || ph <= 0 || spp <= 0)
        return false;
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
    doc.setMergedHdrForPreview(std::move(preview));
    return true;
}

void ImageSelectionController::showStep3Finish(const Step3Handoff& handoff)
{
    if (handoff.closeProgressWindow)
        handoff.closeProgressWindow();
    ZQHdrImageDocument& doc = model_->document();

    FinishController finish(this);
    finish.setPointerToZQDoc(&doc);
    if (handoff.step2TopLeft) {
        // At Step 2's corner, kept where the window can still be grabbed.
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        const int x = std::clamp(handoff.step2TopLeft->first, visible.x(), visible.x() + visible.width() - 200);
        const int top = std::clamp(handoff.step2TopLeft->second, visible.y(), visible.y() + visible.height() - 200);
        finish.window()->move(x, top);
    }

    // exiftool loads what a copy from the base photo needs while the user
    // is in Step 3, so that the save does not wait for it.
    MivoMiscUtils(saving_services()).prepareMetadataCopy(base_photo_path(doc.photos, doc.indexBasePhoto));

    Step3Session s;
    s.runWindow = [&] { return finish.runModal(); };
    s.sizeForSaving = [&] { return finish.sizeForSaving(); };
    s.pathToSave = [&](const std::string& proposed) { return finish.pathToSave(proposed); };
    s.openInAppPath = [&] { return finish.openInAppPath(); };
    s.finishFullResolution = [&] { return finish.refreshImage(true); };
    s.saveFinalImage = [&](const std::string& path, const std::string& app) {
        MivoMiscUtils utils(saving_services());
        utils.setImageDimsFrom(doc.imageDimsData());
        utils.setProfileData(doc.description.profile.empty()
                                 ? SharedBytes{}
                                 : std::make_shared<const Bytes>(doc.description.profile));
        if (!doc.photos.empty())
            utils.setExifData(std::make_shared<const ExifRecord>(doc.photos.front().description.exif));
        utils.setGpsData(std::make_shared<const GpsRecord>(doc.description.gps));
        if (!doc.description.iptc.empty())
            utils.setIptcData(std::make_shared<const Bytes>(doc.description.iptc));
        SaveSettingsDico settings;
        settings.settingsMethod = handoff.method;
        settings.settingsData = handoff.methodParams;
        settings.SourcePhotoPath = base_photo_path(doc.photos, doc.indexBasePhoto);
        const SharedBytes image = doc.getFinalImageFullRes();
        return utils.saveProcessedImage(image.get(), path, app, &settings);
    };
    const Step3Outcome outcome = run_step3_save_loop(doc, first_selected_photo_path(doc.photos), s);
    finish.window()->hide();
    lastStep3Outcome_ = static_cast<int>(outcome);

    switch (outcome) {
    case Step3Outcome::Saved:
    case Step3Outcome::Abandoned:
        // The set is finished: Step 2 and the document's images go, the
        // list empties.
        cancelAdjustmentController();
        resetImageSelection();
        ui_->tabRightSide->setCurrentIndex(0);
        raise();
        activateWindow();
        break;
    case Step3Outcome::Back:
        if (handoff.runStep2Again) {
            cancelStep3(handoff);
            return;
        }
        cancelAdjustmentController();
        break;
    case Step3Outcome::NoImage:
        handleStateStep1Buttons(true);
        break;
    }
    emit step3Ended();
}

void ImageSelectionController::cancelStep3(const Step3Handoff& handoff)
{
    // Once per full-resolution HDR: Step 2 then previews what the full-
    // resolution pass renders, and Process reuses that HDR.
    ZQHdrImageDocument& doc = model_->document();
    const SharedBytes& full = doc.getMergedHdrFullRes();
    if (full && full != previewFromFullResHdr_ && reduce_full_res_hdr_for_preview(doc))
        previewFromFullResHdr_ = full;
    if (handoff.runStep2Again)
        handoff.runStep2Again();
}

void ImageSelectionController::runStep3ForSet()
{
    Step3Handoff h;
    h.closeProgressWindow = [this] { closeProgressWindow(); };
    if (ImageAdjustmentController* step2 = step2_.get()) {
        h.runStep2Again = [this] {
            if (step2_)
                showStep2AdjustFor(step2_.get());
        };
        if (QWidget* w = step2->window())
            h.step2TopLeft = std::make_pair(w->frameGeometry().x(), w->frameGeometry().y());
    }
    // What the result was made with, as Process stored it.
    const UserDefaults& defaults = *platform().defaults;
    h.method = defaults.integerForKey(kLastSettingsMethod).value_or(0);
    if (const auto params = method_params_default(defaults, last_settings_param_key(h.method)))
        h.methodParams = std::make_shared<const Bytes>(method_params_bytes(*params));
    showStep3Finish(h);
}

void install_step3_finish()
{
    ImageSelectionController::step3Hook() = [](ImageSelectionController& c) { c.runStep3ForSet(); };
}

} // namespace tv

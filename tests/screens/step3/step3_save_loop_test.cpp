// The workflow's Step 3 loop with fake seams: what Save does in order, and
// the failures that must not lose the finished image.
#include "app/shell/image_selection_step3.h"

#include "step3_test_support.h"

#include <gtest/gtest.h>

using namespace tv;

namespace {

// A uniform image makes resampling checkable by hand: whatever weights the filter uses, an average
// of equal samples is the same value, so any other result points to a conversion or an indexing
// error.
void fill16(ZQHdrImageDocument& doc, int w, int h, uint16_t value)
{
    tvtest::set_final_image16(doc, w, h, [value](int, int, int) { return value; });
}

// A scripted Step 3: answers in order, and a log of what was asked.
struct Script {
    std::vector<int> windowResults;
    std::vector<std::optional<std::string>> paths;
    std::vector<int32_t> finishResults;
    std::vector<SaveResult> saveResults;
    std::optional<SaveSizeInfo> size;
    std::vector<std::string> log;
    std::vector<std::string> proposed;

    // Takes the front answer off the list. An empty list yields the fallback instead of failing,
    // so a script names only the answers that matter. The fallbacks used below are window 0
    // (back), a cancelled panel, finishing code 1 (success) and a save that succeeds.
    template <class T>
    static T next(std::vector<T>& v, T fallback)
    {
        if (v.empty())
            return fallback;
        T t = v.front();
        v.erase(v.begin());
        return t;
    }
    // The callbacks hold this script and the document by reference, so both must outlive the
    // session. The answers are used up as they are given, so a second run needs a new Script.
    Step3Session session(ZQHdrImageDocument& doc)
    {
        Step3Session s;
        s.runWindow = [this] { log.push_back("window"); return next(windowResults, 0); };
        // Not logged, so the logs say nothing about when the size is asked for. An empty size
        // means saving at the working size.
        s.sizeForSaving = [this] { return size; };
        s.pathToSave = [this](const std::string& p) {
            log.push_back("panel");
            proposed.push_back(p);
            return next(paths, std::optional<std::string>{});
        };
        s.openInAppPath = [] { return std::string("/apps/viewer.desktop"); };
        s.finishFullResolution = [this] { log.push_back("finish"); return next(finishResults, 1); };
        s.saveFinalImage = [this, &doc](const std::string& path, const std::string& app) {
            // The document's dimensions are read at the moment of the call, so a log entry of
            // 600x400 proves that the reduction was done before the write.
            log.push_back("save " + path + " " + app + " " + std::to_string(doc.wFullResImage) + "x" +
                          std::to_string(doc.hFullResImage));
            SaveResult done;
            done.file = path;
            SaveResult r = next(saveResults, done);
            // The path asked for replaces whatever the scripted result holds, which lets tests
            // list a plain SaveResult{} for a success.
            r.file = path;
            return r;
        };
        return s;
    }
};

// Every test starts from a 1200 x 800 image. The sink is never handed to the loop; the tests only
// read from it what was reported.
struct SaveLoop : ::testing::Test {
    void SetUp() override { fill16(doc, 1200, 800, 40000); }
    ZQHdrImageDocument doc;
    Script script;
    RecordingAlertSink alerts;
};

} // namespace

TEST_F(SaveLoop, SaveFinishesOnceResizesAndWrites)
{
    // One answer only: were the window shown a second time, it would get the fallback 0 and the
    // outcome would be Back.
    script.windowResults = {1};
    script.size = SaveSizeInfo{600, 400};
    script.paths = {std::string("/out/IMG_1_600x400.jpg")};
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/IMG_1.CR2", script.session(doc)), Step3Outcome::Saved);
    // The proposal keeps the source's folder and extension and puts the size before the extension.
    // The panel answers with a different name, and that one is written.
    EXPECT_EQ(script.proposed, (std::vector<std::string>{"/photos/IMG_1_600x400.CR2"}));
    EXPECT_EQ(script.log, (std::vector<std::string>{"window", "panel", "finish",
                                                    "save /out/IMG_1_600x400.jpg /apps/viewer.desktop 600x400"}));
    // Half size resampled the 16-bit image: a uniform 40000 stays 40000
    // (not a multiple of 257: no trip through 8 bits).
    ASSERT_EQ(doc.getFinalImageFullRes()->size(), 600u * 400 * 3 * 2);
    const auto* px = reinterpret_cast<const uint16_t*>(doc.getFinalImageFullRes()->data());
    EXPECT_EQ(px[0], 40000);
    EXPECT_EQ(px[600 * 400 * 3 - 1], 40000);
    // The row length counts samples, not bytes: 600 pixels x 3 channels = 1800, although each
    // sample takes two bytes.
    EXPECT_EQ(doc.rowFullResImage, 600 * 3);
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(SaveLoop, FullSizeProposesTheWorkingSizeAndKeepsTheImage)
{
    script.windowResults = {1};
    script.paths = {std::string("/out/a.tif")};
    // Kept to compare with the document's image after the save: with no size chosen, the loop must
    // leave the same image in place.
    const SharedBytes before = doc.getFinalImageFullRes();
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/noext", script.session(doc)), Step3Outcome::Saved);
    // Without an extension the size goes at the very end of the name.
    EXPECT_EQ(script.proposed, (std::vector<std::string>{"/photos/noext_1200x800"}));
    EXPECT_EQ(doc.getFinalImageFullRes(), before);
}

TEST_F(SaveLoop, CancelledPanelShowsStepThreeAgainAndBackEndsIt)
{
    // The first answer goes on to the panel, the second goes back. The log has no "finish",
    // because the path is asked for before the finishing pass runs.
    script.windowResults = {1, 0};
    script.paths = {std::nullopt};
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/IMG_1.CR2", script.session(doc)), Step3Outcome::Back);
    EXPECT_EQ(script.log, (std::vector<std::string>{"window", "panel", "window"}));
}

TEST_F(SaveLoop, FailedFinishingKeepsTheImageReportsAndReturnsToStepThree)
{
    script.windowResults = {1, 1};
    script.paths = {std::string("/out/a.jpg"), std::string("/out/a.jpg")};
    // The first pass fails with -2 and the second succeeds. Unlike a failed save, this failure
    // returns to the window, so the window and the panel both need two answers.
    script.finishResults = {-2, 1};
    const SharedBytes before = doc.getFinalImageFullRes();
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/IMG_1.CR2", script.session(doc)), Step3Outcome::Saved);
    EXPECT_EQ(script.log, (std::vector<std::string>{"window", "panel", "finish", "window", "panel", "finish",
                                                    "save /out/a.jpg /apps/viewer.desktop 1200x800"}));
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message,
              "Could not save the image as /out/a.jpg: the contrast and sharpening could not be applied (code -2).");
    EXPECT_EQ(doc.getFinalImageFullRes(), before);
}

TEST_F(SaveLoop, FailedSaveOffersThePanelAgainForTheSameFinishedImage)
{
    // A single window answer shows that a failed save does not go back to Step 3: a second showing
    // would get 0 and end in Back.
    script.windowResults = {1};
    script.size = SaveSizeInfo{600, 400};
    script.paths = {std::string("/readonly/a.jpg"), std::string("/home/a.jpg")};
    SaveResult denied;
    denied.code = kSaveFailed;
    // The reason is a bare clause without a full stop; the loop puts the path before it and the
    // full stop after it.
    denied.reason = "you do not have permission to write in the folder /readonly";
    script.saveResults = {denied, SaveResult{}};
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/IMG_1.CR2", script.session(doc)), Step3Outcome::Saved);
    // Finished and resized once; the second save writes the same image.
    EXPECT_EQ(script.log, (std::vector<std::string>{"window", "panel", "finish",
                                                    "save /readonly/a.jpg /apps/viewer.desktop 600x400", "panel",
                                                    "save /home/a.jpg /apps/viewer.desktop 600x400"}));
    // One alert, naming the file and the reason in words.
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message, "Could not save the image as /readonly/a.jpg: you do not have permission "
                                          "to write in the folder /readonly.");

    // Cancelling the panel offered again ends the set.
    Script again;
    // The document is still 600 x 400 from the run above, and this script asks for no other size.
    again.windowResults = {1};
    again.paths = {std::string("/readonly/a.jpg"), std::nullopt};
    again.saveResults = {denied};
    // Cancelling after a failed save gives Abandoned, whereas cancelling the first panel shows
    // Step 3 again.
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/IMG_1.CR2", again.session(doc)), Step3Outcome::Abandoned);
}

TEST_F(SaveLoop, RefusedReductionWritesNothingSaysWhyAndOffersThePanelAgain)
{
    // Half of 3 x 3 is 1 x 1, which the resampler cannot make: the 3 x 3
    // image must not be written under the 1 x 1 name.
    fill16(doc, 3, 3, 40000);
    script.windowResults = {1};
    script.size = SaveSizeInfo{1, 1};
    script.paths = {std::string("/out/a_1x1.jpg"), std::nullopt};
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/a.jpg", script.session(doc)), Step3Outcome::Abandoned);
    // No "save" entry follows "finish": the refusal leads straight to the second panel, whose
    // empty answer ends the run.
    EXPECT_EQ(script.log, (std::vector<std::string>{"window", "panel", "finish", "panel"}));
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message,
              "Could not save the image as /out/a_1x1.jpg: an image of 3 x 3 pixels cannot be reduced to 1 x 1.");
    EXPECT_EQ(doc.wFullResImage, 3);
}

TEST_F(SaveLoop, SavedWithoutTheTagsSaysWhyAndEndsTheSet)
{
    script.windowResults = {1};
    script.paths = {std::string("/out/a.jpg")};
    // Only the metadata fields are changed, so the result still counts as a written file. That is
    // why the alert is titled Information and no second panel is offered; its empty answer would
    // have ended in Abandoned.
    SaveResult untagged;
    untagged.metadataCopied = false;
    untagged.metadataReason = "exiftool: Error writing file";
    script.saveResults = {untagged};
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/IMG_1.CR2", script.session(doc)), Step3Outcome::Saved);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Information");
    EXPECT_EQ(alerts.alerts()[0].message, "The image was saved as /out/a.jpg, but the camera settings and the "
                                          "location of the source photo could not be copied into it: exiftool: "
                                          "Error writing file.");
}

TEST_F(SaveLoop, NoFinalImageSavesNothing)
{
    // The missing image is noticed only after the finishing pass, which here reports success, and
    // before anything is written.
    doc.setFinalImageFullRes(nullptr);
    script.windowResults = {1};
    script.paths = {std::string("/out/a.jpg")};
    EXPECT_EQ(run_step3_save_loop(doc, "/photos/IMG_1.CR2", script.session(doc)), Step3Outcome::NoImage);
    EXPECT_EQ(script.log, (std::vector<std::string>{"window", "panel", "finish"}));
}

TEST(Step3Rules, BasePhotoIsTheKthSelectedPhoto)
{
    std::vector<SourcePhoto> photos(4);
    for (int i = 0; i < 4; ++i)
        photos[static_cast<size_t>(i)].path = "/p/" + std::to_string(i) + ".jpg";
    photos[0].selected = false; // merged: 1, 2, 3
    // The index counts selected photos only, from 0: with photo 0 deselected, index 0 is photo 1
    // and index 2 is photo 3.
    EXPECT_EQ(base_photo_path(photos, 0), "/p/1.jpg");
    EXPECT_EQ(base_photo_path(photos, 1), "/p/2.jpg");
    EXPECT_EQ(base_photo_path(photos, 2), "/p/3.jpg");
    // An index outside the selection, below or above, falls back to the first selected photo.
    EXPECT_EQ(base_photo_path(photos, -1), "/p/1.jpg");
    EXPECT_EQ(base_photo_path(photos, 3), "/p/1.jpg");
    EXPECT_EQ(first_selected_photo_path(photos), "/p/1.jpg");
    for (auto& p : photos)
        p.selected = false;
    // With nothing selected there is no photo to fall back on, and the path is empty.
    EXPECT_EQ(base_photo_path(photos, 0), "");
}

TEST(Step3Rules, ResizeMakesEverySizeTheImageCanBeSavedAtAndRefusesTheRest)
{
    ZQHdrImageDocument doc;
    fill16(doc, 1200, 800, 1234);
    const SharedBytes before = doc.getFinalImageFullRes();
    // Larger in a direction, or a side below 2: refused, nothing changed.
    for (auto [W, H] : {std::pair{0, 400}, std::pair{1300, 900}, std::pair{1300, 400}, std::pair{600, 1},
                        std::pair{1, 1}}) {
        EXPECT_FALSE(resize_final_image(doc, W, H)) << W << "x" << H;
        EXPECT_EQ(doc.getFinalImageFullRes(), before);
    }
    // Its own size: nothing to do.
    EXPECT_TRUE(resize_final_image(doc, 1200, 800));
    EXPECT_EQ(doc.getFinalImageFullRes(), before);
    // Smaller in one direction only (a low-res size whose truncated short
    // side falls one below the image's): reduced to it.
    EXPECT_TRUE(resize_final_image(doc, 1200, 799));
    EXPECT_EQ(doc.wFullResImage, 1200);
    EXPECT_EQ(doc.hFullResImage, 799);
    // This starts from the 1200 x 799 result above, not from the first image, so reductions can
    // follow one another.
    EXPECT_TRUE(resize_final_image(doc, 800, 533));
    EXPECT_EQ(doc.wFullResImage, 800);
    // Six bytes a pixel, three channels of two bytes: 800 x 533 x 6 = 2,558,400.
    EXPECT_EQ(doc.getFinalImageFullRes()->size(), 800u * 533 * 6);
}

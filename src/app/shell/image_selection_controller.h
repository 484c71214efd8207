// The Step 1 window ("ImageSelection"): the photo list with its check boxes
// and thumbnails, the combined preview, the exposure report, Browse, Restart
// and Next (which asks for the merge options), the help topics with their
// pages and the upgrade offer. The set itself lives in ImageSelectionModel;
// this class is the glue between it and the widgets. Photos are described
// and given thumbnails on the window's Worker; meanwhile Browse, Restart,
// Next and the list are disabled and the window keeps answering.
#pragma once

#include "app/common/full_resolution.h"
#include "app/common/platform_services.h"
#include "app/common/worker.h"
#include "app/shell/image_selection_model.h"

#include <QAbstractTableModel>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QShortcut;
class QTextBrowser;

namespace Ui {
class ImageSelection;
}

namespace tv {

class ImageAdjustmentController;
class ProgressNYX;

// The page of a Step 1 help button ("btnHelpEquipment", "btnLinkEquipment"
// -> "equipment", a page of resources/help), or "" for none.
std::string help_page_for(const QString& button);

class ImageSelectionController;
class UpgradeOfferController;
struct Step3Handoff;

// Rows are photos: column 0 "sourcePhotoSelectionState", column 1
// "sourcePhotoThumbnail".
class SourcePhotoTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit SourcePhotoTableModel(ImageSelectionController& owner);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void reload();

private:
    ImageSelectionController& owner_;
};

class ImageSelectionController : public QMainWindow, public Step1View {
    Q_OBJECT
public:
    // `init` + `awakeFromNib`. services: the image-file layer (tests pass a
    // fake that outlives the window); the engine's by default. The platform
    // services must be installed already.
    explicit ImageSelectionController(PhotoServices* services = nullptr, QWidget* parent = nullptr);
    ~ImageSelectionController() override;

    ImageSelectionModel& model() { return *model_; }
    Ui::ImageSelection& ui() { return *ui_; }

    // Starts adding photos; the list is laid out again when they are listed.
    void addPhotosWithPath(const std::vector<std::string>& paths);
    // A batch is being described or given thumbnails.
    bool busy() const { return model_->busy(); }
    void showSourceList();
    void showResultAndNext(bool show) override;
    void handleStateStep1Buttons(bool enabled);
    int imageCount() const { return model_->imageCount(); }
    void resetImageSelection();
    // Saving never runs while the window waits: always 0.
    int isDuringProcessAndSave() const { return 0; }
    void showOpenPanel();
    // Shows (or hides) the exposure report area and runs the analysis.
    void showRecommendations(bool show);
    // The report of the selected photos into the report area, when one can
    // be made.
    void analyseSourcePhotos();
    // Abandons the set's processing: the Step 2 controller goes, the
    // document lets go of its images and temporary file, the working size
    // goes back to the thumbnails' and the Step 1 buttons work again.
    void cancelAdjustmentController();

    // --- Step 2 and the full-resolution pass (image_selection_step2.cpp) -----
    // Runs Step 2 modally; Process stores the last settings, may ask about
    // noise reduction, opens the progress window and starts the full-
    // resolution pass; back cancels the set's processing. Also the way back
    // from Step 3 (with the kept Step 2 controller).
    void showStep2AdjustFor(ImageAdjustmentController* step2);
    // The Step 2 controller of the set, kept from Next until the set is saved
    // or abandoned (null otherwise).
    ImageAdjustmentController* step2Controller() const { return step2_.get(); }
    // Lets go of the Step 2 controller (closing its window).
    void releaseStep2Controller();
    // The progress window while a full-resolution pass runs (null otherwise).
    ProgressNYX* progressWindow() const { return progress_.get(); }
    // A full-resolution pass is running.
    bool processingFullResolution() const { return fullResRunning_; }

    // The Step 3 hand-off: called on the main thread when the full-
    // resolution pass has stored the final image in the document, after the
    // progress window has closed. The Step 3 side installs it once at start-
    // up. Without one, the finished image stays in the document and the
    // Step 1 buttons work again.
    using Step3Hook = std::function<void(ImageSelectionController&)>;
    static Step3Hook& step3Hook();

    // Tests: replaces the full-resolution pass's photo decoding (an injected
    // failure).
    std::function<int(const FullResPhoto&, const PhotoSlot&)> fullResDecodeForTests;
    // Step 3 of the set, once the full-resolution pass stored the final
    // image (image_selection_step3.cpp): closes the set's progress window,
    // runs the Step 3 window and saves, or goes back to Step 2.
    void showStep3Finish(const Step3Handoff& handoff);
    // Back from Step 3: the preview HDR rebuilt once from the full-
    // resolution HDR, then Step 2 again.
    void cancelStep3(const Step3Handoff& handoff);
    // The set's own Step 3: its Step 2, its settings (install_step3_finish).
    void runStep3ForSet();
    // How the last Step 3 ended (Step3Outcome as int; -1 none yet).
    int lastStep3Outcome() const { return lastStep3Outcome_; }

    // The list cell of a row's thumbnail, or nothing (also for a thumbnail
    // whose byte count is not width x height x samples).
    std::optional<QImage> thumbnailImage(int row) const;
    bool nextVisible() const;
    QWidget* helpPanel() const;

    // Step1View
    void selectLastTab() override;
    void showStatusText(const std::string& text) override;
    void hideStatusText() override;
    void refreshCombinedThumbnail() override;
    void step1Busy(bool busy) override;
    void photosAdded(int listed) override;

signals:
    // An addition of photos ended with `listed` photos listed.
    void photosListed(int listed);
    // Next went past the merge options: the preview merge and Step 2 are due.
    void step2Requested();
    // The Step 2 controller is filled and about to run modally.
    void step2Opening(ImageAdjustmentController* step2);
    // A full-resolution pass ended with `code` (1 done, else its error).
    void fullResolutionFinished(int code);
    // Step 3 ended (saved, abandoned, back or nothing to save).
    void step3Ended();

public slots:
    void clickBrowse();
    void clickRestart();
    void clickNext();
    void clickRecommendations();
    void setPreferences();
    void clickUpgradeOffer();
    void clickHelp();
    // The help panel with the help pages' index, titled as the manual.
    void showHelpIndex();
    void clickVideo();
    void clickNewWindow();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void awakeFromNib();
    void buildMenus();
    void receiveDraggedFilesToIconNotif(const Notification& n);
    void thumbnailCheckboxClicked(int thumbIndex, int checkboxState);
    void enableStep1Controls(bool enabled);
    // Where Next goes on once the merge options are settled.
    void goOnToPreviewMerge();
    // The help panel with page `page` (a name in the help folder, without
    // ".html") and the title; a missing page does nothing.
    void showHelpPage(const QString& page, const QString& title);
    // Toggles the selection of the photo in list row `row` (its box or its
    // thumbnail's box clicked).
    void toggleSelectionAtIndex(int row);
    // The report area shown (with the report box) or with its hint, the
    // help box placed to match.
    void placeReportArea(bool show);
    // The report speaks of the photos selected when it ran: any change of
    // the list or of the selection takes it away, and the hint shows again.
    void forgetExposureReport();

    std::unique_ptr<Ui::ImageSelection> ui_;
    std::unique_ptr<ImageSelectionModel> model_;
    // Declared after the model: destroyed first, so no job's last step can
    // reach a model that is gone.
    std::unique_ptr<Worker> worker_;
    int _cntSelectedPhotos = 0;      // photos the last exposure report looked at
    int _initTbvHeight = 0;          // the list's height as laid out in the interface file
    int _curThumbW = 0, _curThumbH = 0; // display size of a thumbnail in the list
    QPoint initImgCombinedCenter_;      // the combined preview is centred here
    SourcePhotoTableModel* table_ = nullptr;
    QShortcut* returnKey_ = nullptr;
    QWidget* panelHelp_ = nullptr;
    QTextBrowser* htmlView_ = nullptr;
    std::vector<std::unique_ptr<UpgradeOfferController>> upgradeWindows_;
    // Step 2 and the full-resolution pass.
    void startFullResolutionPass(int32_t method, std::optional<MethodParams> params, const FullResPlan& plan);
    void fullResolutionDone(const std::shared_ptr<FullResJob>& job);
    void closeProgressWindow();
    void makePreviewGhostMask();
    std::unique_ptr<ImageAdjustmentController> step2_;
    std::unique_ptr<ProgressNYX> progress_;
    std::unique_ptr<Worker> fullResWorker_;
    bool fullResRunning_ = false;
    NotificationCenter::Token draggedToken_ = 0;
    int lastStep3Outcome_ = -1;
    // The full-resolution HDR the preview HDR was last reduced from.
    SharedBytes previewFromFullResHdr_;

    friend class SourcePhotoTableModel;
};

} // namespace tv

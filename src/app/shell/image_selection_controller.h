// The Step 1 window ("ImageSelection"): the photo list with its check boxes
// and thumbnails, the combined preview, the exposure report, Browse, Restart
// and Next (which asks for the merge options), the help topics with their
// pages and the upgrade offer. The set itself lives in ImageSelectionModel;
// this class is the glue between it and the widgets. Photos are described
// and given thumbnails on the window's Worker; meanwhile Browse, Restart,
// Next and the list are disabled and the window keeps answering. From Next
// on, the set's Workflow (workflow.h) takes over; closing this window ends
// the set (Workflow::abandon).
#pragma once

#include "app/common/full_resolution.h"
#include "app/common/platform_services.h"
#include "app/common/worker.h"
#include "app/shell/image_selection_model.h"
#include "app/shell/workflow.h"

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


// The page of a Step 1 help button ("btnHelpEquipment", "btnLinkEquipment"
// -> "equipment", a page of resources/help), or "" for none.
std::string help_page_for(const QString& button);

class ImageSelectionController;
class UpgradeOfferController;
struct CombinedPreview;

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
    // seams: the workflow's (tests).
    explicit ImageSelectionController(PhotoServices* services = nullptr, QWidget* parent = nullptr,
                                      Workflow::Seams seams = {});
    ~ImageSelectionController() override;

    ImageSelectionModel& model() { return *model_; }
    Workflow& workflow() { return *workflow_; }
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
    // Abandons the set's processing (Workflow::cancelAdjustmentController).
    void cancelAdjustmentController();

    // The list cell of a row's thumbnail, or nothing (also for a thumbnail
    // whose byte count is not width x height x samples).
    std::optional<QImage> thumbnailImage(int row) const;
    bool nextVisible() const;
    QWidget* helpPanel() const;
    // A combined preview is being made for the list as it is now (it shows
    // when done; see refreshCombinedThumbnail).
    bool combinedPreviewPending() const { return combinedShown_ != combinedRequested_; }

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
    // The window closed (its set ended with it).
    void closed();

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
    void showCombinedPreview(const CombinedPreview& preview);
    // The window's title names the set once photos are listed.
    void showSetName();

    std::unique_ptr<Ui::ImageSelection> ui_;
    std::unique_ptr<ImageSelectionModel> model_;
    // Declared after the model: destroyed first, so no job's last step can
    // reach a model that is gone.
    std::unique_ptr<Worker> worker_;
    int _cntSelectedPhotos = 0;      // photos the last exposure report looked at
    int _initTbvHeight = 0;          // the list's height as laid out in the interface file
    QString step1Title_;             // the window's title without the set's name
    int _curThumbW = 0, _curThumbH = 0; // display size of a thumbnail in the list
    QPoint initImgCombinedCenter_;      // the combined preview is centred here
    // Combined previews asked for and the last one that came back: only the
    // newest list's is shown.
    uint64_t combinedRequested_ = 0, combinedShown_ = 0;
    SourcePhotoTableModel* table_ = nullptr;
    QShortcut* returnKey_ = nullptr;
    QWidget* panelHelp_ = nullptr;
    QTextBrowser* htmlView_ = nullptr;
    std::vector<std::unique_ptr<UpgradeOfferController>> upgradeWindows_;
    std::unique_ptr<Workflow> workflow_;
    NotificationCenter::Token draggedToken_ = 0;

    friend class SourcePhotoTableModel;
};

} // namespace tv

// The Step 1 window ("ImageSelection"): the photo list with its check boxes
// and thumbnails, the combined preview, Browse, Restart and Next, the help
// topics and the upgrade offer. The set itself lives in ImageSelectionModel;
// this class is the glue between it and the widgets.
#pragma once

#include "app/image_selection_model.h"
#include "app/platform_services.h"

#include <QAbstractTableModel>
#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>

class QShortcut;
class QTextBrowser;

namespace Ui {
class ImageSelection;
}

namespace tv {

class ImageSelectionController;
class UpgradeOfferController;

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
    // fake).
    explicit ImageSelectionController(PhotoServices* services = nullptr, QWidget* parent = nullptr);
    ~ImageSelectionController() override;

    ImageSelectionModel& model() { return *model_; }
    Ui::ImageSelection& ui() { return *ui_; }

    void addPhotosWithPath(const std::vector<std::string>& paths);
    void showSourceList();
    void showResultAndNext(bool show) override;
    void handleStateStep1Buttons(bool enabled);
    int imageCount() const { return model_->imageCount(); }
    void resetImageSelection();
    int isDuringProcessAndSave() const { return model_->_duringProcessAndSave; }
    void showOpenPanel();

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

public slots:
    void clickBrowse();
    void clickRestart();
    void clickNext();
    void clickRecommendations();
    void setPreferences();
    void clickUpgradeOffer();
    void clickHelp();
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
    void thumbnailCheckboxClickedNotif(const Notification& n);

    std::unique_ptr<PhotoServices> ownedServices_;
    std::unique_ptr<Ui::ImageSelection> ui_;
    std::unique_ptr<ImageSelectionModel> model_;
    SourcePhotoTableModel* table_ = nullptr;
    QShortcut* returnKey_ = nullptr;
    QWidget* panelHelp_ = nullptr;
    QTextBrowser* htmlView_ = nullptr;
    std::vector<std::unique_ptr<UpgradeOfferController>> upgradeWindows_;
    NotificationCenter::Token draggedToken_ = 0;
    NotificationCenter::Token checkboxToken_ = 0;

    friend class SourcePhotoTableModel;
};

} // namespace tv

#include "app/shell/image_selection_controller.h"

#include "app/common/combined_preview.h"
#include "app/common/custom_controls.h"
#include "app/common/file_types.h"
#include "app/common/merge_settings.h"
#include "app/common/modal_turns.h"
#include "app/common/progress_window.h"
#include "app/common/shown_colours.h"
#include "app/common/window_behaviour.h"
#include "app/common/window_keys.h"
#include "app/common/window_style.h"
#include "app/shell/app_delegate.h"
#include "app/shell/merge_options_controller.h"
#include "app/shell/upgrade_offer_controller.h"
#include "ui_ImageSelection.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QTabBar>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>

#include <cstdio>

namespace tv {

namespace {

// The Step 1 greys, in Adobe RGB (1998); adobe_grey converts them.
constexpr double g1 = 0.2421875, g2 = 0.171875, g3 = 0.92578125, g4 = 0.6875, g5 = 0.90234375;

QColor grey(double g) { return adobe_grey(g); }

void paint_area(QWidget* w, double back, double front)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, grey(back));
    p.setColor(QPalette::WindowText, grey(front));
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

} // namespace

std::string help_page_for(const QString& button)
{
    static const std::pair<const char*, const char*> table[] = {
        {"BracketedPhotos", "bracketed-photos"}, {"SinglePhoto", "single-photo"},
        {"RawOrJpeg", "raw-or-jpeg"},            {"Equipment", "equipment"},
        {"TakingExposures", "taking-exposures"}, {"CheckList", "photo-session-checklist"},
    };
    for (const auto& [topic, page] : table)
        if (button.endsWith(QLatin1String(topic)))
            return page;
    return {};
}

namespace {

// Screen rectangles in the rules' bottom-up coordinates, within a space of
// the given height.
Rect bottom_up(const QRect& r, double spaceHeight)
{
    return flip_rect_y({double(r.x()), double(r.y()), double(r.width()), double(r.height())}, spaceHeight);
}

} // namespace

// --- table model -------------------------------------------------------------

SourcePhotoTableModel::SourcePhotoTableModel(ImageSelectionController& owner) : owner_(owner) {}

int SourcePhotoTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(owner_.model_->document().photos.size());
}

int SourcePhotoTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant SourcePhotoTableModel::data(const QModelIndex& index, int role) const
{
    const auto& photos = owner_.model_->document().photos;
    const int row = index.row();
    if (row < 0 || static_cast<size_t>(row) >= photos.size())
        return {};
    const SourcePhoto& photo = photos[static_cast<size_t>(row)];
    if (index.column() == 0 && role == Qt::CheckStateRole)
        return photo.selected ? Qt::Checked : Qt::Unchecked;
    if (index.column() == 1 && role == Qt::DecorationRole) {
        const auto image = owner_.thumbnailImage(row);
        if (!image)
            return {};
        return QPixmap::fromImage(image->scaled(owner_._curThumbW, owner_._curThumbH, Qt::IgnoreAspectRatio,
                                                Qt::SmoothTransformation));
    }
    if (index.column() == 1 && role == Qt::ToolTipRole)
        return QString::fromStdString(path_file_name(photo.path));
    return {};
}

bool SourcePhotoTableModel::setData(const QModelIndex& index, const QVariant&, int role)
{
    // Clicking a row's check box toggles that photo's selection.
    if (index.column() != 0 || role != Qt::CheckStateRole)
        return false;
    owner_.toggleSelectionAtIndex(index.row());
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags SourcePhotoTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | (index.column() == 0 ? Qt::ItemIsUserCheckable : Qt::NoItemFlags);
}

void SourcePhotoTableModel::reload()
{
    beginResetModel();
    endResetModel();
}

// --- controller --------------------------------------------------------------

ImageSelectionController::ImageSelectionController(PhotoServices* services, QWidget* parent, Workflow::Seams seams)
    : QMainWindow(parent), ui_(std::make_unique<Ui::ImageSelection>())
{
    model_ = std::make_unique<ImageSelectionModel>(services ? *services : engine_photo_services(),
                                                   *platform().defaults);
    worker_ = std::make_unique<Worker>();
    workflow_ = std::make_unique<Workflow>(*this, std::move(seams));
    ui_->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose, false); // controllers live until the application ends
    draggedToken_ = NotificationCenter::defaultCenter().addObserver(
        kDraggedFilesToIcon, nullptr, [this](const Notification& n) { receiveDraggedFilesToIconNotif(n); });
    awakeFromNib();
}

ImageSelectionController::~ImageSelectionController()
{
    workflow_.reset();
    NotificationCenter::defaultCenter().removeObserver(draggedToken_);
}

void ImageSelectionController::awakeFromNib()
{
    // Title (the set's name joins it once photos are listed).
    const QString name = QCoreApplication::applicationName();
    const QString version = QCoreApplication::applicationVersion();
    if (!name.isEmpty())
        step1Title_ = QStringLiteral("%1 %2 - %3")
                          .arg(name, version, QString::fromStdString(localized_string("Step 1: Load Bracketed Photos")));
    else
        step1Title_ = QString::fromStdString(localized_string("Tonalvista Simplexa"));
    showSetName();

    // Colours.
    paint_area(ui_->centralwidget, g2, g3);
    paint_area(ui_->boxLeftSide, g1, g3);
    for (QWidget* w : ui_->boxLeftSide->findChildren<QLabel*>())
        paint_area(w, g1, g3);
    {
        QPalette p = ui_->lblInternet->palette();
        p.setColor(QPalette::WindowText, grey(g4));
        ui_->lblInternet->setPalette(p);
    }
    for (int i = 0; i < ui_->tabRightSide->count(); ++i)
        paint_area(ui_->tabRightSide->widget(i), g2, g5);
    paint_area(ui_->boxSourcePhotos, g2, g5);
    // The tab titles sit on the light tab bar of the application's look.
    ui_->tabRightSide->tabBar()->setPalette(QApplication::palette());

    // The list: no selection highlight, clear background.
    QTableView* list = ui_->tbvSourcePhotos;
    table_ = new SourcePhotoTableModel(*this);
    table_->setParent(this);
    list->setModel(table_);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setFocusPolicy(Qt::NoFocus);
    list->setShowGrid(false);
    list->horizontalHeader()->hide();
    list->verticalHeader()->hide();
    list->setFrameShape(QFrame::NoFrame);
    list->setStyleSheet(QStringLiteral("QTableView { background: transparent; }"));
    list->viewport()->setAutoFillBackground(false);
    auto* checkbox = new NYXThumbnailCheckbox(list);
    connect(checkbox, &NYXThumbnailCheckbox::thumbnailCheckboxClicked, this,
            &ImageSelectionController::thumbnailCheckboxClicked);
    list->setItemDelegateForColumn(0, checkbox);
    list->setItemDelegateForColumn(1, new ThumbnailCell(list));
    list->setColumnWidth(0, 60);
    list->setColumnWidth(1, 220);

    // Layout memory.
    _initTbvHeight = ui_->scrollSourcePhotos->height();
    initImgCombinedCenter_ = ui_->imgCombined->geometry().center();

    // Window position: the rule works bottom-up; Qt's screen is top-down. A
    // stored corner is brought onto the screens there are now.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) {
        const double screenHeight = screen->geometry().height();
        const Rect visible = bottom_up(screen->availableGeometry(), screenHeight);
        const std::vector<double> stored = platform().defaults->numbersForKey(kWindowTopLeftImageSelection);
        Point corner = step1_window_top_left(visible, stored);
        if (stored.size() >= 2) {
            std::vector<Rect> frames;
            for (const QScreen* s : QGuiApplication::screens())
                frames.push_back(bottom_up(s->availableGeometry(), screenHeight));
            corner = clamp_window_top_left(corner, width(), height(), frames);
        }
        const Point topLeft = flip_point_y(corner, screenHeight);
        move(static_cast<int>(topLeft.x), static_cast<int>(topLeft.y));
    }

    // Help panel (placed beside the window when shown).
    panelHelp_ = new QWidget(this, Qt::Tool);
    panelHelp_->resize(520, 600);
    htmlView_ = new QTextBrowser(panelHelp_);
    htmlView_->setOpenLinks(false);
    close_on_escape(panelHelp_);
    htmlView_->resize(520, 600);
    connect(htmlView_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // Web links go to the desktop's browser; links between our pages stay here.
        if (url.scheme().startsWith(QLatin1String("http")) || url.scheme() == QLatin1String("mailto"))
            open_web_page(url.toString().toStdString());
        else
            htmlView_->setSource(url);
    });

    // Actions.
    connect(ui_->btnBrowse, &QPushButton::clicked, this, &ImageSelectionController::clickBrowse);
    connect(ui_->btnRestart, &QPushButton::clicked, this, &ImageSelectionController::clickRestart);
    connect(ui_->btnNext, &QPushButton::clicked, this, &ImageSelectionController::clickNext);
    connect(ui_->btnRecommendations, &QPushButton::clicked, this, &ImageSelectionController::clickRecommendations);
    connect(ui_->btnPreferences, &QPushButton::clicked, this, &ImageSelectionController::setPreferences);
    connect(ui_->btnUpgradeOffer, &QPushButton::clicked, this, &ImageSelectionController::clickUpgradeOffer);
    for (QPushButton* b : ui_->boxLeftSide->findChildren<QPushButton*>()) {
        const QString n = b->objectName();
        if (n.startsWith(QLatin1String("btnLink")) || (n.startsWith(QLatin1String("btnHelp")) && n.size() > 9))
            connect(b, &QPushButton::clicked, this, &ImageSelectionController::clickHelp);
    }

    // Tab view, drops (the modern branch: the window takes them), status.
    ui_->tabRightSide->setTypes4OpenPanel(types_for_open_panel());
    setAcceptDrops(true);
    ui_->tabRightSide->setCurrentIndex(0);
    {
        QPalette p = ui_->txtRefresh->palette();
        p.setColor(QPalette::WindowText, color_for_refresh(QStringLiteral("ColorSchemeDark")));
        ui_->txtRefresh->setPalette(p);
    }
    // The report area opens with its hint; the report replaces it on request.
    // Its list items are indented by their own margin only: the text view's
    // further 40-pixel indent of a list took a sixth of the narrow box.
    ui_->wbvReport->document()->setIndentWidth(0);
    ui_->boxRecommendations->hide();
    ui_->lblHelpExposureCheck->show();
    ui_->txtRefresh->hide();
    returnKey_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(returnKey_, &QShortcut::activated, this, [this] {
        if (ui_->btnNext->isVisible() && ui_->btnNext->isEnabled())
            clickNext();
        else if (ui_->btnBrowse->isEnabled())
            clickBrowse();
    });
    buildMenus();
    showResultAndNext(false);
    showSourceList();
}

void ImageSelectionController::buildMenus()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    // Every menu lives in a window here, so the window whose menu is open is
    // always key: the item stays enabled.
    QAction* newWindow = file->addAction(tr("New Window"), QKeySequence::New, this,
                                         &ImageSelectionController::clickNewWindow);
    newWindow->setObjectName(QStringLiteral("actionNewWindow"));
    file->addAction(tr("Open Photos..."), QKeySequence::Open, this, &ImageSelectionController::clickBrowse);
    file->addAction(tr("Preferences..."), QKeySequence::Preferences, this, &ImageSelectionController::setPreferences);
    file->addSeparator();
    file->addAction(tr("Close Window"), QKeySequence::Close, this, &QWidget::close);
    QAction* quit = file->addAction(tr("Quit"), quit_key_sequence(), this, [] {
        if (AppDelegate* app = AppDelegate::instance())
            app->quit();
        else
            quit_application();
    });
    quit->setObjectName(QStringLiteral("actionQuit"));
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    // No manual ships as a document: the item opens the help pages' index.
    QAction* manual = help->addAction(tr("Tonalvista Manual"), this, [this] {
        const AppDelegate* d = AppDelegate::instance();
        if (!d || !d->showManual())
            showHelpIndex();
    });
    manual->setObjectName(QStringLiteral("actionManual"));
    help->addAction(tr("Online Help"), this, [] {
        if (AppDelegate* d = AppDelegate::instance())
            d->onlineHelp();
    });
}

void ImageSelectionController::clickNewWindow()
{
    if (AppDelegate* d = AppDelegate::instance())
        d->showImageSelectionWindow(this);
}

void ImageSelectionController::addPhotosWithPath(const std::vector<std::string>& paths)
{
    model_->addPhotosWithPath(paths, this, *worker_);
}

void ImageSelectionController::showOpenPanel()
{
    OpenPanelRequest request;
    request.title = localized_string("Select bracketed photos");
    request.prompt = localized_string("Select");
    request.startPath = platform().defaults->stringForKey(kImageSelectionDefaultFolder).value_or("");
    request.extensions = types_for_open_panel();
    const auto files = platform().openPanel->run(this, request);
    if (files.empty())
        return;
    addPhotosWithPath(files);
}

void ImageSelectionController::clickBrowse() { showOpenPanel(); }

void ImageSelectionController::clickRestart()
{
    resetImageSelection();
    showOpenPanel();
}

void ImageSelectionController::clickNext()
{
    if (model_->busy())
        return;
    if (imageCount() < 1) {
        show_step1_alert("Error", localized_string("Please select at least one of the photos to proceed further"));
        return;
    }
    handleStateStep1Buttons(false);
    UserDefaults& defaults = *platform().defaults;
    if (model_->document().photos.size() < 2 || defaults.integerForKey(kSkipMergeOptions) == 1) {
        goOnToPreviewMerge();
        return;
    }
    // The dialog is the set's modal window: it waits while another set's
    // Step 2 or Step 3 shows, and no other set's window opens over it.
    modal_turns().request(workflow_.get(), [this] {
        MergeOptionsController options(*platform().defaults, frameGeometry(), this);
        options.setWindowTitle(set_window_title(options.windowTitle(), model_->setName()));
        if (options.exec() != 1) {
            cancelAdjustmentController();
            return;
        }
        modal_turns().release(workflow_.get());
        goOnToPreviewMerge();
    });
}

void ImageSelectionController::goOnToPreviewMerge()
{
    emit step2Requested();
    workflow_->next();
}

void ImageSelectionController::cancelAdjustmentController() { workflow_->cancelAdjustmentController(); }

void ImageSelectionController::clickRecommendations()
{
    // With two photos or more the report always runs: a visible box that
    // has not reported yet (showing the prompt) must not swallow the click.
    if (imageCount() >= 2) {
        showRecommendations(true);
        return;
    }
    // The prompt must be seen: the box is shown with it.
    ui_->wbvReport->setHtml(QString::fromStdString(report_prompt_page()));
    ui_->boxRecommendations->show();
    ui_->lblHelpExposureCheck->hide();
}

void ImageSelectionController::showRecommendations(bool show)
{
    placeReportArea(show);
    analyseSourcePhotos();
}

void ImageSelectionController::placeReportArea(bool show)
{
    // The help box goes to the bottom of its area while the report shows,
    // and back to the report's place when it hides (bottom-up rule).
    QWidget* helpBox = ui_->boxHelpExcludeFromMerge;
    QWidget* box = ui_->boxRecommendations;
    const double areaHeight = helpBox->parentWidget()->height();
    const double yBottomUp = show ? 0.0 : bottom_up(box->geometry(), areaHeight).y;
    const Rect help = flip_rect_y({double(helpBox->x()), yBottomUp, double(helpBox->width()), double(helpBox->height())},
                                  areaHeight);
    helpBox->move(helpBox->x(), static_cast<int>(help.y));
    box->setVisible(show);
    ui_->lblHelpExposureCheck->setVisible(!show);
}

void ImageSelectionController::forgetExposureReport()
{
    if (ui_->boxRecommendations->isHidden())
        return;
    placeReportArea(false);
    ui_->wbvReport->clear();
    _cntSelectedPhotos = 0;
}

void ImageSelectionController::analyseSourcePhotos()
{
    const ExposureReport report = model_->analyseSourcePhotos();
    _cntSelectedPhotos = report.selectedCount;
    if (report.made)
        ui_->wbvReport->setHtml(QString::fromStdString(report_page(report)));
}

void ImageSelectionController::setPreferences()
{
    if (AppDelegate* d = AppDelegate::instance())
        d->showPreferences();
}

void ImageSelectionController::clickUpgradeOffer()
{
    upgradeWindows_.push_back(std::make_unique<UpgradeOfferController>());
    upgradeWindows_.back()->show();
    upgradeWindows_.back()->raise();
}

void ImageSelectionController::clickHelp()
{
    auto* button = qobject_cast<QPushButton*>(sender());
    if (!button)
        return;
    const QString name = button->objectName();
    if (name.endsWith(QLatin1String("VideoTutorials"))) {
        open_web_page(kVideoTutorialPage);
        return;
    }
    const std::string page = help_page_for(name);
    if (page.empty())
        return;
    // A "?" button's title says nothing of its topic: the panel takes the
    // title of the link beside it.
    QString title = button->text();
    const QLatin1String helpPrefix("btnHelp");
    if (name.startsWith(helpPrefix))
        if (const auto* link = findChild<QPushButton*>(QStringLiteral("btnLink") + name.mid(helpPrefix.size())))
            title = link->text();
    showHelpPage(QString::fromStdString(page), title);
}

void ImageSelectionController::showHelpIndex()
{
    showHelpPage(QStringLiteral("index"), tr("Tonalvista Manual"));
}

void ImageSelectionController::showHelpPage(const QString& page, const QString& title)
{
    const QString file = QStringLiteral(":/help/") + page + QStringLiteral(".html");
    if (!QFile::exists(file))
        return;
    htmlView_->setSource(QUrl(QStringLiteral("qrc") + file));
    panelHelp_->setWindowTitle(title);
    const Rect frame = help_panel_frame({double(x()), 0.0, double(width()), double(height())},
                                        panelHelp_->width(), panelHelp_->height());
    panelHelp_->move(static_cast<int>(frame.x), y() + 30);
    // Placed by Step 1's corner, the panel would reach below a laptop's
    // screen (600 high, 30 below a window that may sit low): it is moved
    // up, and made shorter where even that does not do.
    keep_window_on_screen(panelHelp_);
    panelHelp_->show();
    panelHelp_->raise();
}

void ImageSelectionController::clickVideo() { std::fprintf(stderr, "QT not enabled\n"); }

void ImageSelectionController::showSourceList()
{
    QTableView* list = ui_->tbvSourcePhotos;
    list->clearSelection();
    const int count = static_cast<int>(model_->document().photos.size());
    // "&" would be taken for a mnemonic marker.
    ui_->btnRestart->setText(
        QString::fromStdString(localized_string(restart_button_title(count))).replace('&', QStringLiteral("&&")));
    if (count > 0) {
        const ImageShape& thumb = model_->document().thumbnail;
        const ListLayout l = source_list_layout(thumb.width, thumb.height, count, _initTbvHeight);
        _curThumbW = l.display.width;
        _curThumbH = l.display.height;
        list->verticalHeader()->setDefaultSectionSize(l.rowHeight);
        list->verticalHeader()->setMinimumSectionSize(1);
        // Heights are bottom-up in the rule; the frames keep their tops here.
        ui_->scrollSourcePhotos->resize(ui_->scrollSourcePhotos->width(), l.scrollHeight);
        list->resize(list->width(), l.scrollHeight);
        ui_->boxSourcePhotos->resize(ui_->boxSourcePhotos->width(), l.boxHeight + 4);
    }
    table_->reload();
    showResultAndNext(model_->imageCount() > 0);
}

void ImageSelectionController::showResultAndNext(bool show)
{
    ui_->btnNext->setVisible(show);
    ui_->imgCombined->setVisible(show);
    ui_->btnNext->setDefault(show);
    ui_->btnBrowse->setDefault(!show);
}

void ImageSelectionController::handleStateStep1Buttons(bool enabled)
{
    model_->handleStateStep1Buttons(enabled);
    enableStep1Controls(enabled && !model_->busy());
}

void ImageSelectionController::enableStep1Controls(bool enabled)
{
    ui_->btnBrowse->setEnabled(enabled);
    ui_->btnRestart->setEnabled(enabled);
    ui_->btnNext->setEnabled(enabled);
    // While a set is processed its list and its additions are frozen.
    ui_->tbvSourcePhotos->setEnabled(enabled);
}

void ImageSelectionController::step1Busy(bool busy)
{
    enableStep1Controls(!busy && model_->step1ButtonsEnabled());
}

void ImageSelectionController::photosAdded(int listed)
{
    forgetExposureReport();
    showSetName();
    showSourceList();
    emit photosListed(listed);
}

void ImageSelectionController::resetImageSelection()
{
    forgetExposureReport();
    model_->resetImageSelection(this);
    table_->reload();
    showSetName();
}

void ImageSelectionController::showSetName()
{
    setWindowTitle(set_window_title(step1Title_, model_->setName()));
}

std::optional<QImage> ImageSelectionController::thumbnailImage(int row) const
{
    const ZQHdrImageDocument& doc = model_->document();
    if (row < 0 || static_cast<size_t>(row) >= doc.photos.size())
        return std::nullopt;
    const Bytes& bytes = doc.photos[static_cast<size_t>(row)].thumbnail;
    const int w = doc.thumbnail.width, h = doc.thumbnail.height, s = doc.thumbnail.samples;
    // Any other length than width x height x samples would be read past its
    // end or misdrawn.
    if (w <= 0 || h <= 0 || (s != 1 && s != 3) || bytes.size() != static_cast<size_t>(w) * h * s) {
        std::fprintf(stderr, "thumbData len too big: %d  vs %d x %d x %d\n", static_cast<int>(bytes.size()), w, h, s);
        return std::nullopt;
    }
    QImage image =
        QImage(bytes.data(), w, h, w * s, s == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8).copy();
    // Shown through the set's profile, as the combined preview and the
    // later steps show the set.
    show_through_profile(image, doc.description.profile.data(), doc.description.profile.size());
    return image;
}

bool ImageSelectionController::nextVisible() const { return !ui_->btnNext->isHidden(); }

QWidget* ImageSelectionController::helpPanel() const { return panelHelp_; }

void ImageSelectionController::selectLastTab()
{
    ui_->tabRightSide->setCurrentIndex(ui_->tabRightSide->count() - 1);
}

void ImageSelectionController::showStatusText(const std::string& text)
{
    // Drawn by the event loop, which keeps running while the worker makes
    // the thumbnails.
    ui_->txtRefresh->setText(QString::fromStdString(text));
    ui_->txtRefresh->show();
}

void ImageSelectionController::hideStatusText() { ui_->txtRefresh->hide(); }

void ImageSelectionController::refreshCombinedThumbnail()
{
    // Merging and tone-mapping five thumbnails takes a few hundred ms: the
    // window's worker does it, from a copy of what it reads, and only the
    // newest list's preview is shown.
    const ZQHdrImageDocument& doc = model_->document();
    auto scratch = std::make_shared<ZQHdrImageDocument>();
    scratch->description = doc.description;
    scratch->thumbnail = doc.thumbnail;
    scratch->working = doc.working;
    scratch->exifFound = doc.exifFound;
    scratch->indexBasePhoto = doc.indexBasePhoto;
    scratch->photos = doc.photos;
    auto preview = std::make_shared<std::optional<CombinedPreview>>();
    const uint64_t request = ++combinedRequested_;
    const int32_t threads = model_->processorCount;
    worker_->run(
        [scratch, preview, threads] {
            // A thumbnail merge reads no setting (no crop, noise reduction
            // or ghost removal), so the worker never reads the defaults the
            // main thread writes.
            const MemoryUserDefaults none;
            *preview = make_combined_preview(*scratch, none, threads);
        },
        [this, scratch, preview, request] {
            if (request != combinedRequested_)
                return; // a newer list's preview is on its way
            combinedShown_ = request;
            if (!*preview) {
                // No preview for this list (a thumbnail thinner than the
                // enhancer renders, 180 x 6 of a panorama): nothing shows,
                // rather than the preview of the set before a Restart.
                ui_->imgCombined->clear();
                return;
            }
            // The merge names the base photo and may find the Exif lacking,
            // as every merge does; a set already on its way to Step 2 has
            // its own merge's word on that.
            if (model_->step1ButtonsEnabled()) {
                ZQHdrImageDocument& d = model_->document();
                d.indexBasePhoto = scratch->indexBasePhoto;
                d.exifFound = scratch->exifFound;
            }
            showCombinedPreview(**preview);
        });
}

void ImageSelectionController::showCombinedPreview(const CombinedPreview& preview)
{
    const ZQHdrImageDocument& doc = model_->document();
    const int w = preview.width, h = preview.height, s = preview.samples;
    QImage image = QImage(preview.pixels.data(), w, h, w * s, s == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8)
                       .copy();
    show_through_profile(image, doc.description.profile.data(), doc.description.profile.size());
    const QSize frame(static_cast<int>(preview.frameWidth), static_cast<int>(preview.frameHeight));
    QRect geometry(QPoint(0, 0), frame);
    geometry.moveCenter(initImgCombinedCenter_);
    ui_->imgCombined->setGeometry(geometry);
    ui_->imgCombined->setPixmap(
        QPixmap::fromImage(image.scaled(frame, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

void ImageSelectionController::receiveDraggedFilesToIconNotif(const Notification& n)
{
    // Files from the desktop go to every Step 1 window; a drop on a tab view
    // only to that tab view's window.
    if (n.object != desktop_open_sender() && n.object != ui_->tabRightSide)
        return;
    auto it = n.userInfo.find(kDraggedFiles);
    if (it == n.userInfo.end())
        return;
    const auto* files = std::get_if<std::vector<std::string>>(&it->second);
    if (!files)
        return;
    addPhotosWithPath(*files);
}

void ImageSelectionController::thumbnailCheckboxClicked(int thumbIndex, int)
{
    // The state at the click is not needed: the photo's own state toggles.
    if (thumbIndex < 0 || thumbIndex > 4)
        return;
    toggleSelectionAtIndex(thumbIndex);
    table_->reload();
}

void ImageSelectionController::toggleSelectionAtIndex(int row)
{
    forgetExposureReport();
    model_->handleChangedStateAtIndex(row, this);
}

void ImageSelectionController::dragEnterEvent(QDragEnterEvent* event)
{
    const auto paths = local_file_paths(event->mimeData());
    if (!model_->step1ButtonsEnabled() || model_->busy() || !accepts_dropped_files(paths, types_for_open_panel())) {
        event->ignore();
        return;
    }
    event->setDropAction(event->possibleActions() & Qt::LinkAction ? Qt::LinkAction : Qt::CopyAction);
    event->accept();
}

void ImageSelectionController::dropEvent(QDropEvent* event)
{
    const auto paths = local_file_paths(event->mimeData());
    event->acceptProposedAction();
    if (paths.empty())
        return;
    addPhotosWithPath(paths);
}

void ImageSelectionController::closeEvent(QCloseEvent* event)
{
    // The window's top-left corner, bottom-up, for the next start.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const Point p = flip_point_y({double(x()), double(y())}, screen->geometry().height());
        platform().defaults->setNumbers(kWindowTopLeftImageSelection, {p.x, p.y});
    }
    event->accept();
    // The set ends with its window: Step 2, the progress window and Step 3
    // close, its jobs are dropped (a save under way still writes its file).
    workflow_->abandon();
    emit closed();
}

} // namespace tv

#include "screens/step2/step2_presets.h"

#include "app/common/worker.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/core/adjustment_window_rules.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step2/preset_thumbnail_view.h"
#include "ui_ImageAdjustment.h"

#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>

#include <filesystem>

namespace tv {

namespace {

QImage thumbnail_image(const ThumbnailImage& t)
{
    const QImage::Format format = t.spp == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    if (t.spp != 1 && t.spp != 3)
        return {};
    return QImage(t.pixels.data(), t.width, t.height, t.width * t.spp, format).copy();
}

} // namespace

PresetResourceLoader& Step2Presets::resourceLoader()
{
    static PresetResourceLoader loader = [](const std::string& name) -> std::optional<std::string> {
        QFile f(QStringLiteral(":/presets/") + QString::fromStdString(name) + QStringLiteral(".xmp"));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll().toStdString();
    };
    return loader;
}

Step2Presets::SavePanel& Step2Presets::savePanel()
{
    static SavePanel panel = [](QWidget* parent, const std::string& folder, const std::string& proposed) {
        const QString path = QFileDialog::getSaveFileName(
            parent, QString(), QString::fromStdString((std::filesystem::path(folder) / proposed).string()),
            QStringLiteral("*.xmp *.XMP"), nullptr, QFileDialog::DontUseNativeDialog);
        return path.toStdString();
    };
    return panel;
}

std::string& Step2Presets::presetFolderOverride()
{
    static std::string folder;
    return folder;
}

std::string Step2Presets::presetFolder() const
{
    return presetFolderOverride().empty() ? preset_folder() : presetFolderOverride();
}

Step2Presets::Step2Presets(ImageAdjustmentController& controller)
    : QObject(&controller), c_(controller), state_(std::make_shared<ThumbnailRunState>()),
      worker_(std::make_unique<Worker>())
{
    setObjectName(QStringLiteral("step2Presets"));
}

Step2Presets::~Step2Presets()
{
    // The job owns what it reads and reaches this object and its views only
    // through calls queued to the main thread that check they still exist:
    // it is told to skip what it has not begun, and not waited for.
    stopThumbnails();
}

Step2Presets* Step2Presets::of(ImageAdjustmentController& controller)
{
    return controller.findChild<Step2Presets*>(QStringLiteral("step2Presets"), Qt::FindDirectChildrenOnly);
}

// --- thumbnails ---------------------------------------------------------------------

void Step2Presets::generatePresetViewsArr()
{
    if (thumbnailsRunning())
        return;
    Ui::ImageAdjustment& u = c_.ui();
    records_ = shown_factory_presets(c_.imageCount(), resourceLoader());
    for (const PresetThumbRecord& r : records_) {
        const QString name = QString::fromStdString(r.name);
        auto* view = new ZQPresetThumbView(name, r.method, r.params, u.boxThumbnails);
        connect(view, &ZQPresetThumbView::presetThumbSelected, this, &Step2Presets::thumbSelected);
        auto* label = new QLabel(name, u.boxThumbnails);
        label->setFont(u.lblTmDef->font());
        label->setPalette(u.lblTmDef->palette());
        label->setAlignment(u.lblTmDef->alignment());
        label->setFrameStyle(QFrame::NoFrame);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setAutoFillBackground(false);
        view->show();
        label->show();
        views_.push_back(view);
        labels_.push_back(label);
    }
    u.boxThumbnails->installEventFilter(this);
    u.boxThumbnails->setFocusPolicy(Qt::StrongFocus);
    showPresetList();
}

bool Step2Presets::startThumbnails()
{
    const PreviewSources& p = c_.previewSources();
    if (!p.hdr || p.width <= 0 || p.height <= 0 || views_.empty())
        return false;
    ThumbnailSource src;
    src.width = p.width;
    src.height = p.height;
    src.spp = p.spp;
    src.photoCount = c_.imageCount();
    src.hdr = p.hdr;
    src.photos = p.photos;
    src.threads = c_.nbProc() > 0 ? c_.nbProc() : 1;
    if (src.photoCount >= 2 && !src.photos)
        src.photoCount = 1; // no photos to fuse: the tone-mapping thumbnails only
    // The views are looked at only on the main thread, where they are
    // destroyed: the sink queues each image to the application object.
    std::vector<QPointer<ZQPresetThumbView>> targets(views_.begin(), views_.end());
    auto sink = [targets](size_t index, ThumbnailImage&& image) {
        QImage shown = thumbnail_image(image);
        if (index >= targets.size())
            return;
        QPointer<ZQPresetThumbView> view = targets[index];
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [view, shown] {
                if (view)
                    view->setImage(shown);
            },
            Qt::QueuedConnection);
    };
    // The job's done comes on the main thread after every image queued by
    // the sink; the worker drops it when this object is gone.
    auto onEnd = [this] {
        QMetaObject::invokeMethod(this, [this] { endCalculateThumbs(); }, Qt::QueuedConnection);
    };
    state_->stop = false;
    if (!start_preset_thumbnails(*worker_, std::move(src), records_, state_, std::move(sink), std::move(onEnd)))
        return false;
    c_.setThumbRefreshingInProgress(c_.isThumbRefreshingInProgress() + kThumbRunCounterStep);
    return true;
}

void Step2Presets::stopThumbnails() { state_->stop = true; }

void Step2Presets::waitForThumbnails()
{
    state_->stop = true;
    state_->waitIdle();
}

ZQPresetThumbView* Step2Presets::viewNamed(const QString& name) const
{
    for (ZQPresetThumbView* v : views_)
        if (v->presetLabel() == name)
            return v;
    return nullptr;
}

int Step2Presets::renderedCount() const
{
    int n = 0;
    for (const ZQPresetThumbView* v : views_)
        n += v->hasImage() ? 1 : 0;
    return n;
}

void Step2Presets::endCalculateThumbs()
{
    c_.setThumbRefreshingInProgress(std::max(0, c_.isThumbRefreshingInProgress() - kThumbRunCounterStep));
    AdjustmentWindow* w = c_.window();
    if (c_.needToClose() && c_.isThumbRefreshingInProgress() == 0) {
        // A close request came while the thumbnails were rendering: carry it
        // out now (after Process the window is already gone).
        if (static_cast<QWidget*>(w)->isVisible())
            static_cast<QWidget*>(w)->close();
    } else {
        showPresetList();
        if (const auto& name = c_.curPresetName())
            highlightPresetMatrixAndThumbFor(QString::fromStdString(*name));
    }
    emit thumbnailsEnded();
}

void Step2Presets::showPresetList()
{
    Ui::ImageAdjustment& u = c_.ui();
    const ImageDims& d = c_.imageDimsData();
    const double spacing = d.width > 0 && d.width < d.height ? kThumbSpacingPortrait : kThumbSpacing;
    const ThumbColumnLayout l =
        thumb_column_layout(d.width > 0 ? d.width : 3, d.height > 0 ? d.height : 2, static_cast<int>(views_.size()),
                            spacing, u.scrollThumbnails->viewport()->height(),
                            u.scrollThumbnails->viewport()->height(), u.lblTmDef->height());
    u.boxThumbnails->resize(u.boxThumbnails->width(), static_cast<int>(l.boxHeight));
    for (size_t k = 0; k < views_.size(); ++k) {
        const ThumbFrame& t = l.thumbs[k];
        const ThumbFrame& lb = l.labels[k];
        views_[k]->setGeometry(static_cast<int>(t.x), static_cast<int>(t.y), static_cast<int>(t.width),
                               static_cast<int>(t.height));
        labels_[k]->setGeometry(static_cast<int>(lb.x), static_cast<int>(lb.y),
                                std::max(static_cast<int>(lb.width), static_cast<int>(kThumbDim)),
                                static_cast<int>(lb.height));
    }
    u.scrollThumbnails->setVerticalScrollBarPolicy(l.verticalScroller ? Qt::ScrollBarAlwaysOn
                                                                      : Qt::ScrollBarAlwaysOff);
    u.scrollThumbnails->verticalScrollBar()->setValue(0);
}

void Step2Presets::showThumbnails(bool on)
{
    Ui::ImageAdjustment& u = c_.ui();
    QWidget* w = static_cast<QWidget*>(c_.window());
    const bool shown = !u.scrollThumbnails->isHidden();
    {
        // First: the preview area's layout reads the check box on every resize.
        const QSignalBlocker b1(u.chkShowThumbnails), b2(u.btxShowThumbnails);
        u.chkShowThumbnails->setChecked(on);
        u.btxShowThumbnails->setChecked(on);
    }
    if (shown != on) {
        // The column sits at the window's left: everything else moves by its
        // width, and the window grows or shrinks by as much.
        const int width = u.scrollThumbnails->width();
        columnWidth_ = width;
        const int dx = on ? width : -width;
        for (QObject* o : w->children()) {
            auto* child = qobject_cast<QWidget*>(o);
            if (!child || child->isWindow() || child == u.scrollThumbnails || child == u.vertLineThumbs1 ||
                child == u.vertLineThumbs2 || child == u.horizLineThumbs)
                continue;
            child->move(child->x() + dx, child->y());
        }
        u.scrollThumbnails->setVisible(on);
        u.vertLineThumbs1->setVisible(on);
        u.vertLineThumbs2->setVisible(on);
        u.horizLineThumbs->setVisible(on);
        const int target = w->width() + dx; // before the minimum grows the window
        w->setMinimumWidth(std::max(0, w->minimumWidth() + dx));
        w->resize(target, w->height());
    }
    c_.adjustScrollPreview();
    c_.defaults().setInteger(kShowPresetThumbnails, on ? 1 : 0);
    c_.defaults().synchronize();
}

void Step2Presets::setShowThumbnails(QAbstractButton* sender)
{
    Ui::ImageAdjustment& u = c_.ui();
    const bool on = sender ? sender->isChecked() : u.chkShowThumbnails->isChecked();
    showThumbnails(on);
}

// --- choosing and marking -----------------------------------------------------------

void Step2Presets::thumbSelected(int method, const QString& label, const MethodParams&)
{
    if (!c_.ui().chkPreview->isChecked())
        return;
    if (!is_step2_method(method))
        return;
    if (!label.isEmpty())
        c_.setCurPresetName(label.toStdString());
    refreshFromPresetChange();
    if (!label.isEmpty())
        highlightPresetMatrixAndThumbFor(label);
}

void Step2Presets::clickPreset(QAbstractButton* cell)
{
    if (!cell)
        return;
    c_.setCurPresetName(cell->text().toStdString());
    refreshFromPresetChange();
}

void Step2Presets::refreshFromPresetChange()
{
    if (const auto& name = c_.curPresetName(); name && !name->empty())
        updatePresetNamed(QString::fromStdString(*name));
    if (!c_.curPresetName()) {
        // No name, or a name without a thumbnail ("Natural" with one photo).
        c_.setCurMethod(1);
        c_.setCurPresetName(std::string(kDetailedPresetName));
        updatePresetNamed(QString::fromLatin1(kDetailedPresetName));
        if (!c_.curPresetName()) { // not even "Detailed" is shown: its defaults
            c_.setCurPresetName(std::string(kDetailedPresetName));
            c_.updateSettingValuesDicoMethod(1, default_params(1));
            c_.handleBulkSettingsUpdateForMethod(1);
        }
    }
    if (const auto& name = c_.curPresetName())
        highlightPresetMatrixAndThumbFor(QString::fromStdString(*name));
    c_.setTabSwitching(true);
    c_.selectSettingsTab(c_.curMethod());
    c_.setTabSwitching(false);
    c_.adjustMethodName();
}

void Step2Presets::updatePresetNamed(const QString& name)
{
    const ZQPresetThumbView* found = nullptr;
    for (ZQPresetThumbView* v : views_) {
        const bool match = v->presetLabel() == name;
        v->setImageFrameStyle(match ? 3 : 0);
        if (match)
            found = v; // the last match wins
    }
    c_.setPresetType(1);
    c_.setPresetsDeselected(false);
    if (found) {
        c_.setCurMethod(found->presetMethod());
        c_.updateSettingValuesDicoMethod(found->presetMethod(), found->presetParam());
        c_.handleBulkSettingsUpdateForMethod(found->presetMethod());
    } else {
        c_.setCurPresetName(std::nullopt);
    }
}

void Step2Presets::highlightPresetMatrixAndThumbFor(const QString& name)
{
    for (ZQPresetThumbView* v : views_)
        v->setImageFrameStyle(v->presetLabel() == name ? 3 : 0);
    for (NYXButtonCell* cell : matrixCells()) {
        const bool on = cell->text() == name;
        const QSignalBlocker block(cell);
        cell->setIsSelectedPreset(on);
        cell->setChecked(on);
    }
}

void Step2Presets::deselectPreset()
{
    {
        const QSignalBlocker block(c_.ui().cmbPreset);
        c_.ui().cmbPreset->setCurrentIndex(0);
    }
    for (ZQPresetThumbView* v : views_)
        v->setImageFrameStyle(0);
    for (NYXButtonCell* cell : matrixCells())
        cell->setIsSelectedPreset(false);
    c_.setPresetsDeselected(true);
}

void Step2Presets::refreshPresetSelections()
{
    QComboBox* menu = c_.ui().cmbPreset;
    int index = -1;
    if (const auto& name = c_.curPresetName(); name && !name->empty())
        index = menu->findText(QString::fromStdString(*name));
    if (index < 0)
        index = menu->findText(QString::fromLatin1(kPresetMenuNone));
    const QSignalBlocker block(menu);
    menu->setCurrentIndex(std::max(index, 0));
}

std::vector<NYXButtonCell*> Step2Presets::matrixCells() const
{
    // The cells lie in two rows of four; titles go column by column
    // (index = column x 2 + row).
    Ui::ImageAdjustment& u = c_.ui();
    NYXButtonCell* byPosition[8] = {u.mtrPresetCell0, u.mtrPresetCell1, u.mtrPresetCell2, u.mtrPresetCell3,
                                    u.mtrPresetCell4, u.mtrPresetCell5, u.mtrPresetCell6, u.mtrPresetCell7};
    std::vector<NYXButtonCell*> cells(8);
    for (int k = 0; k < 8; ++k)
        cells[(k % 4) * 2 + k / 4] = byPosition[k];
    return cells;
}

bool Step2Presets::stepThumbnail(int key)
{
    if (key != Qt::Key_Up && key != Qt::Key_Down)
        return false; // the column is vertical: left and right do nothing here
    if (views_.empty())
        return true;
    // The current one is the first marked (the first when none is).
    size_t current = 0;
    for (size_t i = 0; i < views_.size(); ++i)
        if (views_[i]->imageFrameStyle() == 3) {
            current = i;
            break;
        }
    const size_t next = key == Qt::Key_Down ? (current + 1) % views_.size()
                                            : (current == 0 ? views_.size() - 1 : current - 1);
    const ZQPresetThumbView* v = views_[next];
    thumbSelected(v->presetMethod(), v->presetLabel(), v->presetParam());
    return true;
}

bool Step2Presets::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (stepThumbnail(key->key()))
            return true;
    }
    return QObject::eventFilter(watched, event);
}

// --- the menu --------------------------------------------------------------------------

void Step2Presets::buildPresetList()
{
    if (!menu_) {
        menu_ = std::make_unique<PresetMenuModel>(presetFolder(), c_.imageCount());
        connect(c_.ui().cmbPreset, qOverload<int>(&QComboBox::activated), this, &Step2Presets::setPresetFromMenu);
    } else {
        menu_->rebuild();
    }
    fillMenu();
}

void Step2Presets::fillMenu()
{
    QComboBox* menu = c_.ui().cmbPreset;
    const QSignalBlocker block(menu);
    menu->clear();
    for (const PresetMenuItem& item : menu_->items()) {
        if (item.kind == PresetMenuItem::Kind::Separator)
            menu->insertSeparator(menu->count());
        else
            menu->addItem(QString::fromStdString(item.title), QString::fromStdString(item.path));
    }
    menu->setCurrentIndex(0);
}

void Step2Presets::setPresetFromMenu(int index)
{
    if (!menu_ || index < 0 || index >= static_cast<int>(menu_->items().size()))
        return;
    const PresetMenuItem item = menu_->items()[static_cast<size_t>(index)];
    switch (item.kind) {
    case PresetMenuItem::Kind::None:
    case PresetMenuItem::Kind::Separator: return;
    case PresetMenuItem::Kind::Load: setLoadSettings(); return;
    case PresetMenuItem::Kind::Save: setSaveSettings(); return;
    case PresetMenuItem::Kind::UserPreset: break;
    }
    // The item's own file, wherever it was loaded from.
    int method = 0;
    MethodParams params{};
    if (read_user_preset(item.path, c_.imageCount(), &method, &params) == 1) {
        c_.setPresetType(2);
        applyUserPreset(method, params);
    }
    const QSignalBlocker block(c_.ui().cmbPreset);
    c_.ui().cmbPreset->setCurrentIndex(index);
}

void Step2Presets::applyUserPreset(int method, const MethodParams& params)
{
    c_.setCurMethod(method);
    c_.setPresetsDeselected(false);
    c_.updateSettingValuesDicoMethod(method, params);
    c_.handleBulkSettingsUpdateForMethod(method);
    c_.setTabSwitching(true);
    c_.selectSettingsTab(method);
    c_.setTabSwitching(false);
    c_.adjustMethodName();
    deselectPreset();
}

void Step2Presets::setSaveSettings()
{
    const std::string folder = presetFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string chosen = savePanel()(static_cast<QWidget*>(c_.window()), folder, kProposedPresetName);
    if (!chosen.empty()) {
        const PresetSaveTarget target = preset_save_target(chosen, folder);
        if (target.reserved) {
            show_alert({"Error", reserved_name_message(std::filesystem::path(target.path).filename().string()), {"OK"}});
        } else if (const std::optional<MethodParams> params = c_.getParamData()) {
            const int written = save_user_preset(target, c_.curMethod(), *params);
            if (written != 1)
                qWarning("Preset not saved to %s: %d", target.path.c_str(), written); // not reported, logged
            else if (target.inPresetFolder)
                buildPresetList();
        }
    }
    refreshPresetSelections();
}

void Step2Presets::setLoadSettings()
{
    OpenPanelRequest request;
    request.title = "Load Tone Mapping Settings from XMP file";
    request.prompt = "Load";
    request.extensions = {"xmp", "XMP"};
    request.multipleSelection = false;
    const std::vector<std::string> chosen =
        platform().openPanel->run(static_cast<QWidget*>(c_.window()), request);
    if (chosen.empty()) {
        refreshPresetSelections();
        return;
    }
    int method = 0;
    MethodParams params{};
    if (read_user_preset(chosen.front(), c_.imageCount(), &method, &params) != 1) {
        show_alert({"Error", kPresetReadErrorMessage, {"OK"}});
        refreshPresetSelections();
        return;
    }
    applyUserPreset(method, params);
    const int index = menu_->addLoaded(chosen.front());
    QComboBox* menu = c_.ui().cmbPreset;
    const QSignalBlocker block(menu);
    menu->addItem(QString::fromStdString(menu_->items()[static_cast<size_t>(index)].title),
                  QString::fromStdString(chosen.front()));
    menu->setCurrentIndex(menu->count() - 1);
}

} // namespace tv

// Step2Presets' seams and lifetime, and the choosing and marking of a
// preset; the thumbnail column is in step2_preset_thumbnails.cpp, the menu
// in step2_preset_menu.cpp.
#include "screens/step2/step2_presets.h"

#include "app/common/worker.h"

#include "app/common/custom_controls.h"
#include "screens/step2/core/adjustment_window_rules.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step2/preset_thumbnail_view.h"
#include "ui_ImageAdjustment.h"

#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>

#include <filesystem>

namespace tv {

// Returns a reference to one static loader, so assigning to the result replaces it for every
// caller. The default answers nullopt when the resource cannot be opened.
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
        // Joining the folder and the proposed name opens the dialog in that folder with the name
        // filled in.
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
    // An empty override means that none is set.
    return presetFolderOverride().empty() ? preset_folder() : presetFolderOverride();
}

Step2Presets::Step2Presets(ImageAdjustmentController& controller)
    : QObject(&controller), c_(controller), state_(std::make_shared<ThumbnailRunState>()),
      worker_(std::make_unique<Worker>())
{
    // of() finds this object by this name among the controller's direct children, so the two
    // strings must stay equal.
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
    // Null when the controller has no such child.
    return controller.findChild<Step2Presets*>(QStringLiteral("step2Presets"), Qt::FindDirectChildrenOnly);
}

// --- choosing and marking -----------------------------------------------------------

void Step2Presets::thumbSelected(int method, const QString& label, const MethodParams&)
{
    // With the preview check box off a thumbnail chooses nothing. Arrow keys obey this too, as
    // stepThumbnail comes through here.
    if (!c_.ui().chkPreview->isChecked())
        return;
    if (!is_step2_method(method))
        return;
    // The name alone carries the choice: refreshFromPresetChange looks the settings up in the
    // views, and the settings passed to this slot are not used.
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
    // The button's text is the lookup key, so it has to equal a thumbnail's label for that preset
    // to be found.
    c_.setCurPresetName(cell->text().toStdString());
    refreshFromPresetChange();
}

// Applies the preset whose name the controller holds. updatePresetNamed clears that name when no
// thumbnail carries it, and the cleared name is what starts the fallback to the detailed preset
// and then to the default settings of method 1.
void Step2Presets::refreshFromPresetChange()
{
    if (const auto& name = c_.curPresetName(); name && !name->empty())
        updatePresetNamed(QString::fromStdString(*name));
    // The name is read again here because updatePresetNamed may just have cleared it.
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
    // The flag is up only while the tab is changed from code, and must be lowered again right
    // after.
    c_.setTabSwitching(true);
    c_.selectSettingsTab(c_.curMethod());
    c_.setTabSwitching(false);
    c_.adjustMethodName();
}

// Marks the views and copies the matching view's method and settings to the controller. The method
// is made current before its settings are stored and spread.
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
        // Tells refreshFromPresetChange that no preset was applied.
        c_.setCurPresetName(std::nullopt);
    }
}

void Step2Presets::highlightPresetMatrixAndThumbFor(const QString& name)
{
    for (ZQPresetThumbView* v : views_)
        v->setImageFrameStyle(v->presetLabel() == name ? 3 : 0);
    for (NYXButtonCell* cell : matrixCells()) {
        const bool on = cell->text() == name;
        // setChecked would otherwise emit toggled, and marking a cell must not act like the user
        // pressing it.
        const QSignalBlocker block(cell);
        cell->setIsSelectedPreset(on);
        cell->setChecked(on);
    }
}

// Clears the marks and sets the deselected flag, but leaves the controller's current preset name
// as it is.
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

// Moves only the menu's row: to the current preset name if the menu lists it, else to the "none"
// item, else to row 0.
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
    // For k = 5, the second button of the lower row, the index is (5 % 4) * 2 + 5 / 4 = 3. The
    // result therefore holds buttons 0, 4, 1, 5, 2, 6, 3, 7 in that order.
    for (int k = 0; k < 8; ++k)
        cells[(k % 4) * 2 + k / 4] = byPosition[k];
    return cells;
}

// True means the key is used up, which holds for Up and Down even when there are no thumbnails.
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
    // Wraps at both ends: with five views, Down from 4 gives 0 and Up from 0 gives 4. Index 0
    // needs its own case because size_t cannot go below zero.
    const size_t next = key == Qt::Key_Down ? (current + 1) % views_.size()
                                            : (current == 0 ? views_.size() - 1 : current - 1);
    const ZQPresetThumbView* v = views_[next];
    // Takes the same path as a click, so the marks, settings and tab follow.
    thumbSelected(v->presetMethod(), v->presetLabel(), v->presetParam());
    return true;
}

bool Step2Presets::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A key that was used stops here; other keys go on to the watched widget.
        if (stepThumbnail(key->key()))
            return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tv

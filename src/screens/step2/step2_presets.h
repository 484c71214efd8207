// The presets of the Step 2 window: the column of rendered preset
// thumbnails with their background thread, the preset matrix (eight
// buttons), the preset menu with Save Preset and Load Preset, and the marks
// that show the chosen preset. One object per controller, its child, made
// by the window's hooks (adjustment_window_setup.h); the rules live in
// core/presets.h and core/preset_thumbnails.h.
//
// The thumbnails render as one job on this object's own Worker, from the
// preview buffers the job co-owns; it hands each image to the main thread
// with a queued call that carries a QPointer to its view, so a view that is
// gone is skipped and the job never waits for the main thread. Its end is
// the job's done (endCalculateThumbs), which the Worker drops when this
// object goes. The controller's thumbnail counter mirrors the job's atomic
// counter on the main thread: 10 from the start until endCalculateThumbs. A
// close request while the job runs is refused and remembered (the
// controller's needToClose); stopThumbnails (a close request, Process or
// this object going) makes the job skip what it has not begun.
#pragma once

#include "screens/step2/core/preset_thumbnails.h"
#include "screens/step2/core/presets.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;

namespace tv {

class ImageAdjustmentController;
class Worker;
class NYXButtonCell;
class ZQPresetThumbView;

class Step2Presets : public QObject {
    Q_OBJECT
public:
    explicit Step2Presets(ImageAdjustmentController& controller);
    ~Step2Presets() override;
    static Step2Presets* of(ImageAdjustmentController& controller);

    // Seams. The factory settings files (default: the application's
    // resources ":/presets/<name>.xmp"); the save panel (default: a non-native
    // file dialog) answering the chosen path or "" when cancelled; the
    // preset folder (default: preset_folder()).
    static PresetResourceLoader& resourceLoader();
    using SavePanel = std::function<std::string(QWidget* parent, const std::string& folder, const std::string& proposed)>;
    static SavePanel& savePanel();
    static std::string& presetFolderOverride();
    std::string presetFolder() const;

    // --- thumbnails ------------------------------------------------------------
    // Makes a view and a label per shown factory preset (generatePresetViewsArr).
    void generatePresetViewsArr();
    // Starts the thread on the controller's preview buffers; false when a run
    // is on or there is nothing to render from.
    bool startThumbnails();
    void stopThumbnails();
    void waitForThumbnails();
    bool thumbnailsRunning() const { return state_->counter.load() > 0; }
    const std::vector<ZQPresetThumbView*>& views() const { return views_; }
    ZQPresetThumbView* viewNamed(const QString& name) const;
    int renderedCount() const;
    // Column layout (showPresetList / repositionThumbnails).
    void showPresetList();
    // Shows or hides the column, resizing the window by its width, and
    // stores ShowPresetThumbnails.
    void showThumbnails(bool on);
    void setShowThumbnails(QAbstractButton* sender);

    // --- choosing and marking ---------------------------------------------------
    void thumbSelected(int method, const QString& label, const MethodParams& params);
    void clickPreset(QAbstractButton* cell);
    void refreshFromPresetChange();
    void updatePresetNamed(const QString& name);
    void highlightPresetMatrixAndThumbFor(const QString& name);
    void deselectPreset();
    void refreshPresetSelections();
    // The eight matrix buttons in title order (column by column).
    std::vector<NYXButtonCell*> matrixCells() const;
    // Arrow keys on the thumbnail box: steps through the thumbnails.
    bool stepThumbnail(int key);

    // --- the menu -------------------------------------------------------------------
    void buildPresetList();
    void setPresetFromMenu(int index);
    void setSaveSettings();
    void setLoadSettings();
    const PresetMenuModel& menuModel() const { return *menu_; }

signals:
    // The thread has ended and the column is laid out.
    void thumbnailsEnded();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void endCalculateThumbs();
    void applyUserPreset(int method, const MethodParams& params);
    void fillMenu();

    ImageAdjustmentController& c_;
    std::vector<PresetThumbRecord> records_;
    std::vector<ZQPresetThumbView*> views_;
    std::vector<QLabel*> labels_;
    std::shared_ptr<ThumbnailRunState> state_;
    std::unique_ptr<Worker> worker_;
    std::unique_ptr<PresetMenuModel> menu_;
    bool menuFilling_ = false;
    double columnWidth_ = 0;
};

} // namespace tv

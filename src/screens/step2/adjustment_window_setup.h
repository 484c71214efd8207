// The Step 2 window's set-up around ImageAdjustmentController, attached
// through its AdjustmentHooks: the styling (fonts and colours through
// window_style), the preset button titles ("Enhanced" in place of
// "Natural" with one photo), the thumbnail column's default
// (ShowPresetThumbnails), placement and size restored with a screen clamp
// and stored when the window closes (WindowTopLeftImageAdjustment,
// WindowSizeImageAdjustment), the zoom buttons following a resize, the
// contextual help of every control and the presets (step2_presets.h).
//
// step2_window_hooks() gives the hooks; the workflow hands them to every
// Step 2 controller it makes, tests set them on one controller. Main thread
// only.
#pragma once

#include "app/common/contextual_help.h"
#include "screens/step2/image_adjustment_controller.h"

#include <QPoint>
#include <QRect>

namespace tv {

AdjustmentHooks step2_window_hooks();

// The help of the Step 2 controls: as ContextualHelpTracker, with the last
// sentence of "Luminosity" and "ColorTemperature" left out (it names an
// older version of the setting).
class Step2HelpTracker : public ContextualHelpTracker {
    Q_OBJECT
public:
    explicit Step2HelpTracker(QLabel* field, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QLabel> field_;
};

// What the set-up keeps per window: the geometry as loaded and the help.
class Step2WindowSetup : public QObject {
    Q_OBJECT
public:
    explicit Step2WindowSetup(ImageAdjustmentController& controller);
    static Step2WindowSetup* of(ImageAdjustmentController& controller);

    // awakeFromNib: styling, titles, scroll views, the column default, placement.
    void awakeFromNib();
    // After loading: help tracking and the preset controls' actions.
    void windowDidLoad();
    // userResizedWindow: scroller, preview area, zoom buttons.
    void userResizedWindow();
    // The window may close: store its place and size.
    void storePlacement();
    Step2HelpTracker* helpTracker() const { return help_; }

private:
    void placeWindow();

    ImageAdjustmentController& c_;
    QRect loadedWindow_;
    int loadedZoomPlusX_ = 0;
    int loadedZoomGap_ = 0;
    int columnWidth_ = 0;
    Step2HelpTracker* help_ = nullptr;
};

} // namespace tv

// The merge options dialog ("MergeOptions"): align?, crop?, remove ghosts?,
// how strongly. Run modally by Next; OK stores `AlignmentSettingsV3` and
// `GhostRemovalSettings` and ends with 1, Cancel writes nothing and ends
// with 0. It opens over the right part of the Step 1 window and shows the
// help of the control under the pointer.
//
// Each choice is one QCheckBox carrying its own label (rather than a box
// and a label button kept in step): clicking the label toggles the box, and
// the dialogs of Steps 2 and 3 follow the same choice.
#pragma once

#include "app/common/merge_settings.h"

#include <QDialog>
#include <QRect>

#include <memory>

namespace Ui {
class MergeOptions;
}

namespace tv {

class ContextualHelpTracker;

class MergeOptionsController : public QDialog {
    Q_OBJECT
public:
    // step1Frame: the Step 1 window's frame (screen coordinates), where the
    // dialog is placed; an empty one leaves the placement to the system.
    MergeOptionsController(UserDefaults& defaults, const QRect& step1Frame, QWidget* parent = nullptr);
    ~MergeOptionsController() override;

    Ui::MergeOptions& ui() { return *ui_; }
    ContextualHelpTracker& helpTracker() { return *help_; }
    // What the controls show.
    MergeOptionsState state() const;
    int getDeghostingValue() const;

    void clickOK();
    void clickCancel();

private:
    void changeAlign();
    void changeDeghost();
    void place(const QRect& step1Frame);

    std::unique_ptr<Ui::MergeOptions> ui_;
    UserDefaults& defaults_;
    ContextualHelpTracker* help_ = nullptr;
};

} // namespace tv

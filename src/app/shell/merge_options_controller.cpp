/*
 * Lets the user choose how the photos are aligned and whether ghosts are removed, and stores the
 * answer for the merge that follows. The constructor fills the controls and then connects them, so
 * the two rules for dependent controls are first applied by direct calls and afterwards by the
 * check boxes' signals. The controls are the only place the choices live: state() reads them
 * afresh, and OK passes that reading to the defaults.
 */
#include "app/shell/merge_options_controller.h"

#include "app/common/contextual_help.h"
#include "app/common/custom_controls.h"
#include "app/common/window_behaviour.h"
#include "app/common/window_style.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "ui_MergeOptions.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace tv {

MergeOptionsController::MergeOptionsController(UserDefaults& defaults, const QRect& step1Frame, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::MergeOptions>()), defaults_(defaults)
{
    ui_->setupUi(this);
    enter_commits_text_fields(this);
    setWindowTitle(tr("Merge Options"));

    // The dark look, the help field's font and text colour, the menu's bezel.
    adjust_style_for_window(this, {adobe_grey(kDialogBackGrey), adobe_grey(kDialogTextGrey), std::nullopt});
    ui_->txtHelp->setFont(dark_ui_font(12, 11));
    ui_->cmbDeghosting->setNYXPopupType(132);
    changeDeghost();
    place(step1Frame);

    // Only align and crop are taken from this state. The ghost box keeps the form's setting, and
    // the strength is set to medium below, whatever the state holds.
    MergeOptionsState s = state();
    read_alignment_choices(defaults_, s);
    ui_->chkAlign->setChecked(s.align);
    ui_->chkCrop->setChecked(s.crop);
    // Called directly because the toggled signal is not connected yet; without it the crop box
    // could open out of step with the align box.
    changeAlign();

    ui_->cmbDeghosting->clear();
    for (const char* title : kDeghostingStrengthTitles)
        ui_->cmbDeghosting->addItem(QString::fromStdString(localized_string(title)));
    ui_->cmbDeghosting->setCurrentIndex(kMediumStrengthIndex);

    help_ = new ContextualHelpTracker(ui_->txtHelp, this);
    help_->track(ui_->chkAlign, QStringLiteral("AlignImages"));
    help_->track(ui_->chkCrop, QStringLiteral("AlignCrop"));
    help_->track(ui_->chkGhost, QStringLiteral("Deghost"));
    help_->track(ui_->cmbDeghosting, QStringLiteral("DeghostingStrength2"));
    help_->track(ui_->lblDeghostingLabel, QStringLiteral("DeghostingStrength2"));

    connect(ui_->chkAlign, &QCheckBox::toggled, this, [this] { changeAlign(); });
    connect(ui_->chkGhost, &QCheckBox::toggled, this, [this] { changeDeghost(); });
    connect(ui_->btnOK, &QPushButton::clicked, this, &MergeOptionsController::clickOK);
    connect(ui_->btnCancel, &QPushButton::clicked, this, &MergeOptionsController::clickCancel);
}

// Defined here because the unique_ptr's deleter needs the complete Ui::MergeOptions, which the
// header only declares.
MergeOptionsController::~MergeOptionsController() = default;

void MergeOptionsController::place(const QRect& step1Frame)
{
    if (step1Frame.isEmpty())
        return;
    // The screen under the centre of Step 1 decides; if the centre is off every screen, the
    // primary one serves.
    const QScreen* screen = QGuiApplication::screenAt(step1Frame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The rule is bottom-up; Qt's screen is top-down.
    const double h = screen->geometry().y() + screen->geometry().height();
    // The available area leaves out system bars, while h comes from the full geometry. Both
    // rectangles and the resulting corner must be flipped with the same h: a screen at y 0 and
    // 1080 high gives 1080, one below it and 900 high gives 1980.
    const QRect avail = screen->availableGeometry();
    const auto corner = merge_options_top_left(
        flip_rect_y({double(step1Frame.x()), double(step1Frame.y()), double(step1Frame.width()),
                     double(step1Frame.height())},
                    h),
        width(), flip_rect_y({double(avail.x()), double(avail.y()), double(avail.width()), double(avail.height())}, h));
    if (!corner)
        return;
    const Point topLeft = flip_point_y(*corner, h);
    move(static_cast<int>(topLeft.x), static_cast<int>(topLeft.y));
}

MergeOptionsState MergeOptionsController::state() const
{
    MergeOptionsState s;
    s.align = ui_->chkAlign->isChecked();
    s.crop = ui_->chkCrop->isChecked();
    s.cropEnabled = ui_->chkCrop->isEnabled();
    s.ghost = ui_->chkGhost->isChecked();
    // currentIndex() is -1 when nothing is selected, which becomes 0 here.
    s.strengthIndex = std::max(0, ui_->cmbDeghosting->currentIndex());
    return s;
}

int MergeOptionsController::getDeghostingValue() const
{
    return deghosting_strength_for_index(ui_->cmbDeghosting->currentIndex());
}

// Runs the current choices through the shared rule and copies back only the crop box. Changing
// that box cannot call this again, since only the align box is connected to it.
void MergeOptionsController::changeAlign()
{
    MergeOptionsState s = state();
    apply_align_rule(s);
    ui_->chkCrop->setEnabled(s.cropEnabled);
    ui_->chkCrop->setChecked(s.crop);
}

void MergeOptionsController::changeDeghost()
{
    const bool on = ui_->chkGhost->isChecked();
    ui_->cmbDeghosting->setEnabled(on);
    adjust_text_color_for_state(ui_->lblDeghostingLabel, on);
}

void MergeOptionsController::clickOK()
{
    // Both buttons go dead first, so a second click cannot store or end the dialog again.
    ui_->btnOK->setEnabled(false);
    ui_->btnCancel->setEnabled(false);
    write_merge_options(defaults_, state());
    done(1);
}

void MergeOptionsController::clickCancel() { done(0); }

} // namespace tv

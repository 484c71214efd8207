/*
 * Shows the stored preferences and saves them again as the user changes them. Values travel in one
 * PrefsState: show_state() puts it into the controls, state() collects it from them, and saving
 * hands the whole of it to the defaults. Two controls depend on others, and their enabled state is
 * recomputed both when a state is shown and when the user changes the control they depend on.
 */
#include "app/shell/pref_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/window_behaviour.h"
#include "app/common/window_style.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "ui_Preferences.h"

namespace tv {

namespace {
// N is deduced from the title array, so one function serves all three menus. A title's position
// becomes its menu index, and that index is what PrefsState carries, so reordering titles changes
// what a stored number means.
template <size_t N>
void fill(QComboBox* menu, const std::array<const char*, N>& titles)
{
    menu->clear();
    for (const char* t : titles)
        menu->addItem(QString::fromStdString(localized_string(t)));
}
} // namespace

PrefController::PrefController(UserDefaults& defaults, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::Preferences>()), defaults_(defaults)
{
    ui_->setupUi(this);
    enter_commits_text_fields(this);
    setModal(false);
    adjust_style_for_window(this, {adobe_grey(kDialogBackGrey), adobe_grey(kDialogTextGrey), 14});
    for (NYXPopUpButtonCell* menu : {ui_->cmbBehaviourMergeOptions, ui_->cmbPrefNeedNR, ui_->cmbPrefWhereNR})
        menu->setNYXPopupType(240);
    fill(ui_->cmbBehaviourMergeOptions, kBehaviourTitles);
    fill(ui_->cmbPrefNeedNR, kNeedNoiseReductionTitles);
    fill(ui_->cmbPrefWhereNR, kNoiseReductionWhereTitles);
    // Must follow the filling of the menus: an index cannot be selected before its item exists.
    show_state(read_preferences(defaults_));

    // Only the user's own changes save: `activated` and `clicked` are not
    // sent when the window sets its controls itself.
    connect(ui_->chkSkipMergeOptionsDialog, &QCheckBox::clicked, this, [this] {
        changeSkipMergeOptionsDialog();
        savePreferences();
    });
    connect(ui_->cmbBehaviourMergeOptions, &QComboBox::activated, this, [this] { savePreferences(); });
    connect(ui_->cmbPrefNeedNR, &QComboBox::activated, this, [this] {
        savePreferences();
        changeNR();
    });
    connect(ui_->cmbPrefWhereNR, &QComboBox::activated, this, [this] { savePreferences(); });
    connect(ui_->chkRefreshContinuously, &QCheckBox::clicked, this, [this] { savePreferences(); });
    // Setting the controls from code sends neither `activated` nor `clicked`, so the reset has to
    // save explicitly.
    connect(ui_->btnReset, &QPushButton::clicked, this, [this] {
        resetPrefsToDefaults();
        savePreferences();
    });
    // Hiding keeps the object and its controls, so the window can be shown again as it was left.
    connect(ui_->btnOK, &QPushButton::clicked, this, &QWidget::hide);
}

PrefController::~PrefController() = default;

PrefsState PrefController::state() const
{
    PrefsState s;
    s.skipMergeOptions = ui_->chkSkipMergeOptionsDialog->isChecked();
    s.behaviour = ui_->cmbBehaviourMergeOptions->currentIndex();
    s.needNoiseReduction = ui_->cmbPrefNeedNR->currentIndex();
    s.noiseReductionWhere = ui_->cmbPrefWhereNR->currentIndex();
    s.refreshContinuously = ui_->chkRefreshContinuously->isChecked();
    return s;
}

void PrefController::show_state(const PrefsState& s)
{
    ui_->chkSkipMergeOptionsDialog->setChecked(s.skipMergeOptions);
    ui_->cmbBehaviourMergeOptions->setCurrentIndex(s.behaviour);
    ui_->cmbPrefNeedNR->setCurrentIndex(s.needNoiseReduction);
    ui_->cmbPrefWhereNR->setCurrentIndex(s.noiseReductionWhere);
    ui_->chkRefreshContinuously->setChecked(s.refreshContinuously);
    // The check box's `clicked` is not sent by setChecked(), so the dependent controls are brought
    // into line by hand here.
    changeSkipMergeOptionsDialog();
    changeNR();
}

// The defaults are the member initialisers of PrefsState; this changes the controls only and
// leaves writing to the caller.
void PrefController::resetPrefsToDefaults() { show_state(PrefsState{}); }

void PrefController::savePreferences() { save_preferences(defaults_, state()); }

void PrefController::changeSkipMergeOptionsDialog()
{
    const bool on = ui_->chkSkipMergeOptionsDialog->isChecked();
    ui_->cmbBehaviourMergeOptions->setEnabled(on);
    adjust_text_color_for_state(ui_->lblBehaviour, on);
}

void PrefController::changeNR() { ui_->cmbPrefWhereNR->setEnabled(noise_where_enabled(state())); }

} // namespace tv

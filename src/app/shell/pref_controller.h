// The Preferences window ("Preferences"): skip the merge options dialog and
// what to do instead, noise reduction (when, on which photos), refreshing the
// Step 2 preview while a slider moves. Every change writes all five defaults
// at once (merge_settings.h); there is nothing to confirm, and closing
// writes nothing. The application keeps one for its whole life and shows it
// without blocking the other windows; what it shows is read when it is made
// and then follows the user's changes.
#pragma once

#include "app/common/merge_settings.h"

#include <QDialog>

#include <memory>

namespace Ui {
class Preferences;
}

namespace tv {

class PrefController : public QDialog {
    Q_OBJECT
public:
    explicit PrefController(UserDefaults& defaults, QWidget* parent = nullptr);
    ~PrefController() override;

    Ui::Preferences& ui() { return *ui_; }
    // What the controls show.
    PrefsState state() const;

    void resetPrefsToDefaults();
    void savePreferences();

private:
    void show_state(const PrefsState& s);
    void changeSkipMergeOptionsDialog();
    void changeNR();

    std::unique_ptr<Ui::Preferences> ui_;
    UserDefaults& defaults_;
};

} // namespace tv

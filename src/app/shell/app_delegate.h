// Start-up and the application's delegate: the light look, the application
// icon, the Step 1 windows (each with its own set), files opened from the
// desktop (the command line) posted as "draggedFilesToIcon" once the first
// window listens, the manual and the support page. The application ends
// when its last Step 1 window closes, without asking (a set's other windows
// close with its Step 1 window).
//
// The quit path, one for every way of ending (the last Step 1 window
// closed; a signal handler may post quit() to the event loop): every set is
// abandoned (its windows close, its jobs are dropped), a save under way is
// let finish, and then the event loop ends; main then writes the defaults,
// removes the temporary files and ends the process (end_application).
#pragma once

#include "app/shell/image_selection_controller.h"
#include "app/shell/pref_controller.h"

#include <QObject>
#include <QPixmap>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace tv {

class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;
    static AppDelegate* instance();

    // Light Fusion look, icon, first Step 1 window, then the files.
    void applicationDidFinishLaunching(const QStringList& files);
    // Files opened from the desktop: made absolute and posted to every Step 1
    // window.
    void openFiles(const QStringList& files);

    // A new Step 1 window, in front. Asked for from another Step 1 window
    // (New Window), it opens cascaded from that one (list_layout.h), on
    // the screen's free area.
    ImageSelectionController* showImageSelectionWindow(const QWidget* from = nullptr);
    // The quit path (above).
    void quit();
    // Test seam: what ends the event loop (QCoreApplication::exit(0) by
    // default).
    void setEndForTests(std::function<void()> end) { end_ = std::move(end); }
    // The one Preferences window, made on first use, shown without blocking.
    void showPreferences();
    PrefController* preferences() const { return prefs_.get(); }
    // Opens the manual document beside the program with the desktop's
    // viewer; false when there is none (none ships) or it cannot be opened.
    bool showManual() const;
    void onlineHelp();
    // The new-window command is kept enabled: see the menu in the window.
    bool newWindowEnabled() const { return true; }
    const QPixmap& zqAppIconImageView() const { return _zqAppIconImageView; }
    const std::vector<std::unique_ptr<ImageSelectionController>>& windows() const { return windows_; }

private:
    QPixmap _zqAppIconImageView;
    std::vector<std::unique_ptr<ImageSelectionController>> windows_;
    std::unique_ptr<PrefController> prefs_;
    std::function<void()> end_;
    bool quitting_ = false;
};

// The fixed light palette of the Fusion style.
QPalette light_palette();

} // namespace tv

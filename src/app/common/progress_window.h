// The progress window ("ProgressNYX") shown while the full-resolution pass
// runs between Step 2 and Step 3 (and, retitled, while the preview merge
// runs after Next): the headline of the current stage, a fixed
// explanation, the stage's description and a bar.
//
// It learns of progress only through "progressReportUpdated" on the engine's
// notification centre, posted from whatever thread a stage runs on (the
// full-resolution worker, the merge and tone-mapping engines under it), and
// only from the job it was told to follow. Each update is applied on the
// main thread before the post returns (run_on_main_thread), so what the
// window shows is never behind the worker; the main thread therefore never
// waits for the worker.
//
// Linux has no Dock tile to carry the progress band: the band (white for the
// part done, grey for the rest, along the bottom) is painted into a copy of
// the application's icon and shown as the icon of this window and of the
// application, which task bars display; the plain icon comes back when the
// window goes.
#pragma once

#include "app/common/progress_report.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace Ui {
class ProgressNYX;
}

class QLabel;

namespace tv {

// The icon with the band of `done` (0..1) along its bottom.
QImage image_with_progress_band(const QImage& icon, double done);

// Where the busy bar's block is after `ms` milliseconds: its left edge as a
// share (0..1) of the track it slides on, there and back every 1.6 s.
double busy_block_position(qint64 ms);

// The progress window's bar. While a stage cannot measure itself (range
// 0..0) it shows a block sliding to and fro: the style's own busy look is a
// full bar, which reads as "done" for the whole of a long stage.
class BusyProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit BusyProgressBar(QWidget* parent = nullptr);
    bool busy() const { return minimum() == 0 && maximum() == 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer tick_;
    QElapsedTimer clock_;
};

class ProgressNYX : public QWidget {
    Q_OBJECT
public:
    // `init` + `windowDidLoad`: styled dark, titled, the explanation set, the
    // bar determinate at 1.
    explicit ProgressNYX(QWidget* parent = nullptr);
    // Stops observing and gives the application its plain icon back.
    ~ProgressNYX() override;

    // Observes "progressReportUpdated" from `sender` (its posts and those
    // made in its sender scope; null: from any sender) until stopObserving
    // or the window goes. A set's window observes its own job: two sets'
    // passes may run at once, and the engine's posts name no set.
    void startObserving(const void* sender = nullptr);
    void stopObserving();
    // The set's work is done and its next window waits for another set's
    // window to end: the headline says so, the bar is full, no further
    // progress is taken, and the desktop is asked to mark the window
    // (QApplication::alert), which stays where it stands in the stack and
    // never takes the keys.
    void showReady(const QString& headline);
    // The notification handler: the update runs on the main thread, and the
    // poster waits for it.
    void receiveProgressUpdateNotif(const Notification& n);

    const ProgressViewState& state() const { return state_; }
    QProgressBar* progressBar() const;
    QLabel* txtProgress() const;
    QLabel* txtDescr1() const;
    QLabel* txtDescr2() const;

private:
    void apply(const Notification& n);
    // Each text takes the height its words need at the window's width (at
    // least its height in the interface file), what follows it moves down
    // and the window grows to hold it: no stage's text is cut off.
    void fitTexts();

    std::unique_ptr<Ui::ProgressNYX> ui_;
    ProgressViewState state_;
    QIcon plainIcon_;
    bool bandPainted_ = false;
    int loadedDescr2Height_ = 0, loadedDescr1Height_ = 0, loadedHeight_ = 0;
    // Shared with the observer: cleared (on the main thread) when the window
    // goes, so an update still on its way is dropped.
    std::shared_ptr<ProgressNYX*> self_;
    NotificationCenter::Token token_ = 0;
};

} // namespace tv

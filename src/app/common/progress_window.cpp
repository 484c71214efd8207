/*
 * Shows a job's progress as texts, a bar and a band on the application's icon. Notifications
 * arrive on the poster's thread, cross to the main thread and end in apply, which updates state_
 * through apply_progress_update and copies it to the controls. A range of 0..0 on the bar is the
 * signal that switches BusyProgressBar to its sliding block, timed by busy_block_position. The
 * window shares a pointer to itself with its observer, so the destructor must clear it before the
 * widgets go.
 */
#include "app/common/progress_window.h"

#include "app/common/platform_services.h"
#include "app/common/window_style.h"

#include "ui_ProgressNYX.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>

#include <algorithm>
#include <cmath>

namespace tv {

QImage image_with_progress_band(const QImage& icon, double done)
{
    // The painting below goes into this converted copy, so the caller's icon keeps its pixels. A
    // null icon yields a null copy, which a painter could not draw on.
    QImage out = icon.convertToFormat(QImage::Format_ARGB32);
    if (out.isNull())
        return out;
    const int band = progress_band_height(out.height());
    // For a 128 x 128 icon at 0.25, d is 32: white covers x 0 to 31 and grey the other 96 columns,
    // both 18 high.
    const int d = static_cast<int>(out.width() * std::clamp(done, 0.0, 1.0));
    QPainter p(&out);
    p.fillRect(QRect(d, out.height() - band, out.width() - d, band), QColor(128, 128, 128));
    p.fillRect(QRect(0, out.height() - band, d, band), Qt::white);
    return out;
}

double busy_block_position(qint64 ms)
{
    constexpr qint64 kPeriodMs = 1600;
    // The second remainder brings a negative ms into the period too. At 400 ms t is 0.25 and the
    // result 0.5 going out; at 1200 ms t is 0.75 and the result 0.5 coming back.
    const double t = static_cast<double>(((ms % kPeriodMs) + kPeriodMs) % kPeriodMs) / kPeriodMs;
    return t < 0.5 ? 2.0 * t : 2.0 - 2.0 * t;
}

BusyProgressBar::BusyProgressBar(QWidget* parent) : QProgressBar(parent)
{
    tick_.setInterval(40); // 25 steps a second: smooth, and no load to speak of
    connect(&tick_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void BusyProgressBar::paintEvent(QPaintEvent* event)
{
    // Painting also governs the timer: the first paint after the range becomes determinate stops
    // it, and the style draws the bar as usual.
    if (!busy()) {
        tick_.stop();
        QProgressBar::paintEvent(event);
        return;
    }
    // The clock starts only together with the timer; restarting it at each paint would hold the
    // block at the left edge.
    if (!tick_.isActive()) {
        clock_.start();
        tick_.start();
    }
    QPainter p(this);
    QStyleOptionProgressBar opt;
    initStyleOption(&opt);
    style()->drawControl(QStyle::CE_ProgressBarGroove, &opt, &p, this);
    const QRect track = style()->subElementRect(QStyle::SE_ProgressBarContents, &opt, this).adjusted(1, 1, -1, -1);
    const int block = std::max(8, track.width() / 4);
    // On a track 200 wide the block is 50 and its travel 150, so position 0.5 puts it 75 from the
    // track's left. The max keeps the travel at 0 when the track is narrower than the block.
    const int x = track.x() + static_cast<int>(std::lround(busy_block_position(clock_.elapsed()) *
                                                           std::max(0, track.width() - block)));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette().color(QPalette::Highlight));
    p.drawRoundedRect(QRectF(x, track.y(), block, track.height()), 2, 2);
}

void BusyProgressBar::hideEvent(QHideEvent* event)
{
    // A hidden bar gets no paint event that could stop the timer. When shown busy again, the next
    // paint restarts both timer and clock.
    tick_.stop();
    QProgressBar::hideEvent(event);
}

ProgressNYX::ProgressNYX(QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(std::make_unique<Ui::ProgressNYX>()),
      plainIcon_(QGuiApplication::windowIcon()), self_(std::make_shared<ProgressNYX*>(this))
{
    ui_->setupUi(this);
    adjust_style_for_window(this, {adobe_grey(kDialogBackGrey), adobe_grey(kDialogTextGrey), std::nullopt});
    setWindowTitle(QString::fromStdString(localized_string("Proceeding to Step 3")));
    ui_->txtDescr1->setText(QString::fromStdString(
        localized_string("Tonalvista Simplexa") + " " +
        localized_string("is now making the full-size image so that you can add a finishing touch and save it.") +
        " " + localized_string("This may take a while as the tasks are performed at full resolution.")));
    ui_->txtDescr2->setText(QString());
    ui_->progressBar->setRange(0, 100);
    ui_->progressBar->setValue(1);
    ui_->txtProgress->setWordWrap(true);
    // Read before fitTexts first changes the geometry, since these heights serve as its minimums
    // from then on.
    loadedDescr2Height_ = ui_->txtDescr2->height();
    loadedDescr1Height_ = ui_->txtDescr1->height();
    loadedHeight_ = height();
    fitTexts();
}

void ProgressNYX::fitTexts()
{
    // The interface file's spacing: 16 above the headline, 6 below it, 8
    // around the bar and between the texts, 14 at the bottom.
    const auto fit = [](QLabel* label, int y, int minimum) {
        // The height follows from the label's current width, so fitting changes only heights and
        // vertical positions. The returned bottom edge is where the next item starts: a 24-high
        // headline at 16 ends at 40, and the bar goes to 46.
        const int h = std::max(minimum, label->heightForWidth(label->width()));
        label->setGeometry(label->x(), y, label->width(), h);
        return y + h;
    };
    int y = fit(ui_->txtProgress, 16, 24) + 6;
    ui_->progressBar->move(ui_->progressBar->x(), y);
    y += ui_->progressBar->height() + 8;
    y = fit(ui_->txtDescr2, y, loadedDescr2Height_) + 8;
    y = fit(ui_->txtDescr1, y, loadedDescr1Height_) + 14;
    // Grown, never shrunk: the window does not jump from stage to stage.
    if (y > height())
        resize(width(), std::max(y, loadedHeight_));
}

ProgressNYX::~ProgressNYX()
{
    // Unsubscribed first, so that later posts find no observer; clearing the shared pointer then
    // covers an update already under way.
    stopObserving();
    *self_ = nullptr;
    if (bandPainted_)
        QGuiApplication::setWindowIcon(plainIcon_);
}

void ProgressNYX::startObserving(const void* sender)
{
    // A second call while observing changes nothing, even with another sender: stopObserving must
    // come first, which sets the token back to 0.
    if (token_)
        return;
    // The handler holds its own share of the pointer instead of this, so it can still test it
    // after the window is destroyed.
    std::shared_ptr<ProgressNYX*> self = self_;
    token_ = NotificationCenter::defaultCenter().addObserver(kProgressReportUpdated, sender,
                                                             [self](const Notification& n) {
                                                                 // Capturing by reference works because the call
                                                                 // returns only after the update ran. The pointer is
                                                                 // tested inside, on the main thread, where the
                                                                 // destructor clears it.
                                                                 run_on_main_thread([&] {
                                                                     if (*self)
                                                                         (*self)->apply(n);
                                                                 });
                                                             });
}

void ProgressNYX::stopObserving()
{
    if (token_)
        NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = 0;
}

void ProgressNYX::showReady(const QString& headline)
{
    // Comes first so that a later post from the job cannot overwrite the ready headline and the
    // full bar.
    stopObserving();
    state_.headline = headline.toStdString();
    state_.description.clear();
    state_.indeterminate = false;
    state_.value = 100.0;
    ui_->txtProgress->setText(headline);
    ui_->txtDescr2->clear();
    ui_->progressBar->setRange(0, 100);
    ui_->progressBar->setValue(100);
    fitTexts();
    // Not raised: the window the user works in is the other set's, and a
    // window of this set brought over it hid its controls (Step 2's presets
    // at 1366 x 768). The desktop is asked to mark it instead, as it marks
    // any window whose work is done in the background.
    QApplication::alert(this);
}

void ProgressNYX::receiveProgressUpdateNotif(const Notification& n)
{
    run_on_main_thread([&] { apply(n); });
}

void ProgressNYX::apply(const Notification& n)
{
    // An update with text alone leaves the bar's range and the icons untouched.
    const bool hadStatus = n.number(kProgressStatus) != nullptr;
    apply_progress_update(state_, n);
    ui_->txtProgress->setText(QString::fromStdString(state_.headline));
    ui_->txtDescr2->setText(QString::fromStdString(state_.description));
    fitTexts();
    if (hadStatus) {
        if (state_.indeterminate) {
            ui_->progressBar->setRange(0, 0);
        } else {
            ui_->progressBar->setRange(0, 100);
            // The cast drops the fraction: 42.9 shows as 42.
            ui_->progressBar->setValue(static_cast<int>(state_.value));
        }
        // Each band is painted on the plain icon, which itself stays unchanged for the destructor
        // to restore.
        const QImage icon = plainIcon_.pixmap(128, 128).toImage();
        if (!icon.isNull()) {
            const QIcon banded(QPixmap::fromImage(image_with_progress_band(icon, state_.bandDone)));
            setWindowIcon(banded);
            QGuiApplication::setWindowIcon(banded);
            bandPainted_ = true;
        }
    }
    // repaint draws at once, whereas update would wait for the event loop, which cannot run while
    // a stage posts from the main thread itself.
    ui_->txtProgress->repaint();
    ui_->txtDescr2->repaint();
    ui_->progressBar->repaint();
}

QProgressBar* ProgressNYX::progressBar() const { return ui_->progressBar; }
QLabel* ProgressNYX::txtProgress() const { return ui_->txtProgress; }
QLabel* ProgressNYX::txtDescr1() const { return ui_->txtDescr1; }
QLabel* ProgressNYX::txtDescr2() const { return ui_->txtDescr2; }

} // namespace tv

#include "app/shell/app_delegate.h"

#include "app/common/contextual_help.h"
#include "app/common/platform_services.h"
#include "app/common/window_behaviour.h"
#include "app/common/window_keys.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPalette>
#include <QStyleFactory>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace tv {

namespace {
AppDelegate* g_delegate = nullptr;
}

QPalette light_palette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(239, 239, 239));
    p.setColor(QPalette::WindowText, QColor(0, 0, 0));
    p.setColor(QPalette::Base, QColor(255, 255, 255));
    p.setColor(QPalette::AlternateBase, QColor(247, 247, 247));
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 220));
    p.setColor(QPalette::ToolTipText, QColor(0, 0, 0));
    p.setColor(QPalette::Text, QColor(0, 0, 0));
    p.setColor(QPalette::Button, QColor(239, 239, 239));
    p.setColor(QPalette::ButtonText, QColor(0, 0, 0));
    p.setColor(QPalette::BrightText, QColor(255, 255, 255));
    p.setColor(QPalette::Highlight, QColor(48, 140, 198));
    p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    p.setColor(QPalette::Link, QColor(0, 0, 255));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(190, 190, 190));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(190, 190, 190));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(190, 190, 190));
    return p;
}

AppDelegate::AppDelegate() { g_delegate = this; }

AppDelegate::~AppDelegate()
{
    if (g_delegate == this)
        g_delegate = nullptr;
}

AppDelegate* AppDelegate::instance() { return g_delegate; }

void AppDelegate::applicationDidFinishLaunching(const QStringList& files)
{
    // The light look is fixed so the desktop theme cannot leak in.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(light_palette());
    _zqAppIconImageView = QPixmap(QStringLiteral(":/images/tonalvista.png"));
    QApplication::setWindowIcon(_zqAppIconImageView);
    // The application ends through quit() when its last Step 1 window
    // closes, not when some last window does: a set's progress window may
    // still show, and a save under way must end first.
    QApplication::setQuitOnLastWindowClosed(false);
    // The platform services, once, before any window uses them.
    install_qt_platform();
    // Texts are translated with English as the key.
    install_qt_localizer();
    // Ctrl+Q quits from every window, Steps 2 and 3 included, through the
    // one quit path (sets abandoned, a running save finished, temporary
    // files removed).
    install_quit_key([this] { quit(); });
    showImageSelectionWindow();
    // The save panel is built while the user chooses photos, a moment after
    // the first window has painted. Building it reads Qt's dialog settings
    // and the icon theme on this thread: on a busy disk that held Step 3
    // for 0.4 s as it opened (and the panel's first frame as long, before
    // it was built ahead).
    QTimer::singleShot(std::chrono::seconds(1), this, [] { platform().savePanel->build(); });
    // Only now does a Step 1 window listen: files given at launch are posted
    // after it, so none is lost.
    if (!files.isEmpty())
        openFiles(files);
}

void AppDelegate::openFiles(const QStringList& files)
{
    std::vector<std::string> paths;
    for (const QString& f : files)
        paths.push_back(QDir::cleanPath(QFileInfo(f).absoluteFilePath()).toStdString());
    NotificationCenter::defaultCenter().post(kDraggedFilesToIcon, desktop_open_sender(), {{kDraggedFiles, paths}});
}

ImageSelectionController* AppDelegate::showImageSelectionWindow(const QWidget* from)
{
    std::vector<const QWidget*> shown;
    for (const auto& window : windows_)
        if (window->isVisible())
            shown.push_back(window.get());
    windows_.push_back(std::make_unique<ImageSelectionController>());
    ImageSelectionController* w = windows_.back().get();
    if (from)
        w->move(cascaded_position(from, shown));
    connect(w, &ImageSelectionController::closed, this, [this, w] {
        for (const auto& window : windows_)
            if (window.get() != w && window->isVisible())
                return;
        quit();
    });
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void AppDelegate::quit()
{
    if (quitting_)
        return;
    quitting_ = true;
    for (const auto& window : windows_) {
        window->workflow().abandon();
        window->hide();
    }
    if (prefs_)
        prefs_->hide();
    // A save under way writes its file to the end; then the loop ends.
    when_kept_jobs_end([this] {
        if (end_)
            end_();
        else
            QCoreApplication::exit(0);
    });
}

void AppDelegate::showPreferences()
{
    if (!prefs_)
        prefs_ = std::make_unique<PrefController>(*platform().defaults);
    prefs_->show();
    prefs_->raise();
    prefs_->activateWindow();
}

bool AppDelegate::showManual() const
{
    const QString manual = QCoreApplication::applicationDirPath() + QStringLiteral("/") +
                           QString::fromStdString(localized_string("TonalvistaSimplexaManual")) +
                           QStringLiteral(".pdf");
    if (!QFileInfo::exists(manual))
        return false;
    return platform().workspace->openFile(manual.toStdString());
}

void AppDelegate::onlineHelp() { open_web_page(localized_string(kSupportPage)); }

} // namespace tv

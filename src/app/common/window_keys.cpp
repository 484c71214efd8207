#include "app/common/window_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace tv {

namespace {

// Sees key presses before the focused control of any window, modal or not:
// shortcuts of a window blocked by a modal one never fire.
class QuitKeyFilter : public QObject {
public:
    std::function<void()> quit;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && is_quit_key(*static_cast<QKeyEvent*>(event))) {
            if (quit)
                quit();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

QKeySequence quit_key_sequence()
{
    // The platform's Quit binding, Ctrl+Q on the Linux desktops; Ctrl+Q too
    // where a platform (as the offscreen one) binds none.
    const QKeySequence platform(QKeySequence::Quit);
    return platform.isEmpty() ? QKeySequence(Qt::CTRL | Qt::Key_Q) : platform;
}

bool is_quit_key(const QKeyEvent& event)
{
    return QKeySequence(event.keyCombination()) == quit_key_sequence() || event.matches(QKeySequence::Quit);
}

void quit_application() { QCoreApplication::exit(0); }

void install_quit_key(std::function<void()> quit)
{
    static QuitKeyFilter* filter = nullptr;
    if (!filter) {
        filter = new QuitKeyFilter;
        filter->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(filter);
    }
    filter->quit = quit ? std::move(quit) : std::function<void()>(quit_application);
}

void close_on_escape(QWidget* window)
{
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);
}

} // namespace tv

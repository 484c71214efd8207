#include "app/common/window_behaviour.h"

#include "app/common/list_layout.h"

#include <QAbstractSpinBox>
#include <QBackingStore>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tv {

namespace {

// Installed on a window: a Return or Enter key that reaches the window
// while a text field of it has the focus was left over by the field, which
// has already committed its value (editingFinished); the window would press
// its default button with it.
class EnterCommitsTextFields : public QObject {
public:
    explicit EnterCommitsTextFields(QWidget* window) : QObject(window), window_(window)
    {
        setObjectName(QString::fromLatin1(kName));
    }
    static constexpr const char* kName = "enterCommitsTextFields";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != window_ || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // The window's focus widget: the field typed in, also while another
        // window of the application is the active one.
        QWidget* focus = window_->focusWidget();
        if (!focus)
            return false;
        if (!qobject_cast<QLineEdit*>(focus) && !qobject_cast<QAbstractSpinBox*>(focus))
            return false;
        event->accept();
        return true;
    }

private:
    QWidget* window_;
};

QSize frame_extra(const QWidget* window)
{
    const QSize extra = window->frameGeometry().size() - window->geometry().size();
    return extra.isEmpty() || !window->isVisible() ? kWindowFrameAllowance : extra;
}

constexpr int kMinimumCascadeStep = 30;

int cascade_step(const QWidget* window)
{
    return std::max(kMinimumCascadeStep, window->geometry().y() - window->frameGeometry().y());
}

// The cascade rules work bottom-up, as the Step 1 window's placement does;
// Qt's screens are top-down, within the primary screen's height.
struct BottomUp {
    double height = 0;
    Point operator()(QPoint p) const { return flip_point_y({double(p.x()), double(p.y())}, height); }
    QPoint operator()(Point p) const
    {
        const Point q = flip_point_y(p, height);
        return {static_cast<int>(q.x), static_cast<int>(q.y)};
    }
    Rect operator()(const QRect& r) const
    {
        return flip_rect_y({double(r.x()), double(r.y()), double(r.width()), double(r.height())}, height);
    }
};

const QScreen* screen_at(QPoint p)
{
    const QScreen* screen = QGuiApplication::screenAt(p);
    return screen ? screen : QGuiApplication::primaryScreen();
}

std::vector<Point> corners_of(const std::vector<const QWidget*>& windows, const BottomUp& flip)
{
    std::vector<Point> corners;
    for (const QWidget* w : windows)
        corners.push_back(flip(w->pos()));
    return corners;
}

} // namespace

QPoint cascaded_position(const QWidget* from, const std::vector<const QWidget*>& others)
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QScreen* screen = screen_at(from->frameGeometry().center());
    if (!primary || !screen)
        return from->pos();
    const BottomUp flip{double(primary->geometry().height())};
    const QSize frame = from->frameGeometry().size();
    return flip(cascaded_window_top_left(flip(from->pos()), frame.width(), frame.height(), cascade_step(from),
                                         flip(screen->availableGeometry()), corners_of(others, flip)));
}

QPoint free_position(QPoint at, QSize frame, const std::vector<const QWidget*>& others)
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QScreen* screen = screen_at(at);
    if (!primary || !screen)
        return at;
    const BottomUp flip{double(primary->geometry().height())};
    return flip(free_window_top_left(flip(at), frame.width(), frame.height(), kMinimumCascadeStep,
                                     flip(screen->availableGeometry()), corners_of(others, flip)));
}

QString set_window_title(const QString& title, const std::string& setName)
{
    if (setName.empty())
        return title;
    return title + QStringLiteral(" \u2014 ") + QString::fromStdString(setName);
}

void enter_commits_text_fields(QWidget* window)
{
    if (!window ||
        window->findChild<QObject*>(QString::fromLatin1(EnterCommitsTextFields::kName), Qt::FindDirectChildrenOnly))
        return; // installed already
    window->installEventFilter(new EnterCommitsTextFields(window));
}

QSize size_fitting(const QWidget* window, const QRect& available)
{
    const QSize room = available.size() - frame_extra(window);
    return window->size().boundedTo(room).expandedTo(window->minimumSize());
}

bool keep_window_on_screen(QWidget* window, const QRect& available)
{
    if (!window || available.isEmpty())
        return false;
    const QSize size = size_fitting(window, available);
    const bool resized = size != window->size();
    if (resized)
        window->resize(size);
    // The frame's top-left corner is the window's position.
    const QSize frame = size + frame_extra(window);
    const QPoint at = window->pos();
    const int right = std::max(available.left(), available.x() + available.width() - frame.width());
    const int bottom = std::max(available.top(), available.y() + available.height() - frame.height());
    const int x = std::clamp(at.x(), available.left(), right);
    const int y = std::clamp(at.y(), available.top(), bottom);
    if (x != at.x() || y != at.y())
        window->move(x, y);
    return resized;
}

bool keep_window_on_screen(QWidget* window)
{
    if (!window)
        return false;
    const QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
    if (!screen)
        screen = window->screen();
    if (!screen)
        return false;
    return keep_window_on_screen(window, screen->availableGeometry());
}

bool window_can_draw(const QWidget* window)
{
    QBackingStore* store = window ? window->backingStore() : nullptr;
    const QPaintDevice* device = store ? store->paintDevice() : nullptr;
    // The store is given its size as the window first paints. Until then it
    // hands out a null image although nothing failed: a window hidden again
    // before it painted (Process pressed at once), or one not yet exposed,
    // still gets its update event.
    if (device == nullptr || store->size().isEmpty())
        return true;
    // A store whose image could not be made at its size hands out a null
    // image, which has no paint engine.
    return device->paintEngine() != nullptr;
}

} // namespace tv

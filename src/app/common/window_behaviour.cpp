#include "app/common/window_behaviour.h"

#include <QAbstractSpinBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>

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

} // namespace

void enter_commits_text_fields(QWidget* window)
{
    if (!window ||
        window->findChild<QObject*>(QString::fromLatin1(EnterCommitsTextFields::kName), Qt::FindDirectChildrenOnly))
        return; // installed already
    window->installEventFilter(new EnterCommitsTextFields(window));
}

} // namespace tv

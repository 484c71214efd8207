#include "screens/step2/adjustment_window.h"

#include "app/common/window_behaviour.h"

#include <QCloseEvent>
#include <QResizeEvent>

namespace tv {

AdjustmentWindow::AdjustmentWindow(QWidget* parent) : QDialog(parent)
{
    setSizeGripEnabled(true);
    enter_commits_text_fields(this);
}

void AdjustmentWindow::closeEvent(QCloseEvent* event)
{
    // The close box goes the way of Escape: one place decides.
    event->ignore();
    reject();
}

void AdjustmentWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (resized)
        resized();
}

void AdjustmentWindow::reject()
{
    if (shouldClose && !shouldClose())
        return;
    done(0);
}

} // namespace tv

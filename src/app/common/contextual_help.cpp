/*
 * Shows a help text in a label while the pointer is over a tracked control. track makes the
 * tracker an event filter of the control and records its key; eventFilter finds that key again
 * when the pointer enters or leaves, then fills or clears the label. Events are only observed and
 * go on to the control. The translation function used for the help texts also serves as the
 * engine's localizer.
 */
#include "app/common/contextual_help.h"

#include "app/common/help_texts.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>

namespace tv {

namespace {
std::string translate_localizable(std::string_view english)
{
    // A string_view need not end in a null character, which translate needs.
    const std::string key(english);
    return QCoreApplication::translate("Localizable", key.c_str()).toStdString();
}
} // namespace

QString contextual_help(const QString& key)
{
    return QString::fromStdString(contextual_help_for(key.toStdString(), translate_localizable));
}

void install_qt_localizer() { set_localizer(translate_localizable); }

ContextualHelpTracker::ContextualHelpTracker(QLabel* field, QObject* parent) : QObject(parent), field_(field) {}

void ContextualHelpTracker::track(QWidget* control, const QString& key)
{
    if (!control)
        return;
    // Without this attribute Qt sends the control no hover events.
    control->setAttribute(Qt::WA_Hover, true);
    control->installEventFilter(this);
    tracked_.push_back({control, key});
}

QString ContextualHelpTracker::keyOf(const QWidget* control) const
{
    // The first match wins, so a control tracked twice keeps its first key.
    for (const Tracked& t : tracked_)
        if (t.control == control)
            return t.key;
    return {};
}

bool ContextualHelpTracker::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (!field_ || (type != QEvent::Enter && type != QEvent::Leave && type != QEvent::HoverEnter &&
                    type != QEvent::HoverLeave))
        return QObject::eventFilter(watched, event);
    const QString key = keyOf(qobject_cast<QWidget*>(watched));
    if (key.isEmpty())
        return QObject::eventFilter(watched, event);
    if (type == QEvent::Leave || type == QEvent::HoverLeave) {
        field_->clear();
    } else {
        QString text = contextual_help(key);
        // A key without a text leaves the label as it was.
        if (!text.isEmpty()) {
            if (key == QLatin1String("Deghost") || key == QLatin1String("DeghostingStrength"))
                text = QString::fromStdString(first_paragraph(text.toStdString()));
            field_->setText(text);
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tv

// Contextual help on screen: the help text of a key translated with
// QCoreApplication::translate("Localizable", English) (English is the key,
// so an untranslated text shows as written), and a tracker that shows a
// control's text in a help field while the pointer is over it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

class QLabel;
class QWidget;

namespace tv {

// The text for a help key ("" for an unknown key).
QString contextual_help(const QString& key);

// Installs the application's translator for the engine's and the help's
// texts: QCoreApplication::translate("Localizable", English).
void install_qt_localizer();

// Watches controls for the pointer entering and leaving: entering shows the
// help of the control's key in the field (only the first paragraph for
// "Deghost" and "DeghostingStrength"; a key without text changes nothing),
// leaving empties it. Disabled controls are watched too: their help says
// why they matter.
class ContextualHelpTracker : public QObject {
    Q_OBJECT
public:
    ContextualHelpTracker(QLabel* field, QObject* parent = nullptr);
    void track(QWidget* control, const QString& key);
    // The key a control was given, or "".
    QString keyOf(const QWidget* control) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Tracked {
        QPointer<QWidget> control;
        QString key;
    };
    QPointer<QLabel> field_;
    std::vector<Tracked> tracked_;
};

} // namespace tv

/*
 * Gives windows a dark or light look by rewriting the palettes and fonts of widgets that already
 * exist. adjust_style_for_window colours the window itself, then hands its content to the
 * colouring and font passes, which sort the children into text widgets, buttons and boxes. Both
 * passes look only at direct children and one box level below, so controls added later or nested
 * deeper keep their old look until a pass is run on their own parent.
 */
#include "app/common/window_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColorSpace>
#include <QColorTransform>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include <vector>

namespace tv {

QColor adobe_grey(double grey)
{
    // Built once, on the first call, and reused for every grey.
    static const QColorTransform toSrgb =
        QColorSpace(QColorSpace::AdobeRgb).transformationToColorSpace(QColorSpace(QColorSpace::SRgb));
    const float g = static_cast<float>(grey);
    return toSrgb.map(QColor::fromRgbF(g, g, g, 1.0f));
}

DarkPalette dark_palette()
{
    // The values fill the fields by position, so their order must follow the declaration of
    // DarkPalette.
    static const DarkPalette p{adobe_grey(0.3),  adobe_grey(0.957), adobe_grey(0.91), adobe_grey(0.85),
                               adobe_grey(0.9),  adobe_grey(0.7),   adobe_grey(0.1)};
    return p;
}

bool helvetica_neue_installed() { return QFontDatabase::hasFamily(QStringLiteral("Helvetica Neue")); }

QFont dark_ui_font(int pixelSize, int fallbackPixelSize)
{
    QFont f = helvetica_neue_installed() ? QFont(QStringLiteral("Helvetica Neue")) : QApplication::font();
    // The size goes with the family: asked for 13 with a fallback of 11, the text is 13 pixels in
    // Helvetica Neue but 11 in the application's font.
    f.setPixelSize(helvetica_neue_installed() ? pixelSize : fallbackPixelSize);
    return f;
}

namespace {

void colour_text_widget(QWidget* w, const QColor& back, const QColor& text, bool removeBorder)
{
    QPalette p = w->palette();
    // Labels draw with Window and WindowText, edit fields with Base and Text; setting both pairs
    // lets one function serve them all.
    p.setColor(QPalette::Window, back);
    p.setColor(QPalette::Base, back);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    w->setPalette(p);
    if (removeBorder) {
        // QLabel and QTextEdit are QFrames, but QLineEdit is not and has a frame switch of its
        // own.
        if (auto* f = qobject_cast<QFrame*>(w))
            f->setFrameShape(QFrame::NoFrame);
        if (auto* e = qobject_cast<QLineEdit*>(w))
            e->setFrame(false);
    }
}

void colour_title(QWidget* w, const QColor& text)
{
    QPalette p = w->palette();
    // Push buttons draw their title with ButtonText; check boxes, radio buttons and group box
    // titles usually take WindowText.
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::WindowText, text);
    w->setPalette(p);
}

bool is_text_widget(QWidget* w)
{
    return qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w);
}

// Labels and text edits derive from QFrame too, so they must be ruled out here.
bool is_box(QWidget* w) { return qobject_cast<QGroupBox*>(w) || (qobject_cast<QFrame*>(w) && !is_text_widget(w)); }

std::vector<QWidget*> direct_children(QWidget* w)
{
    const QList<QWidget*> kids = w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    return {kids.begin(), kids.end()};
}

// A box's own controls: its children, or those of its only child.
std::vector<QWidget*> box_content(QWidget* box)
{
    std::vector<QWidget*> kids = direct_children(box);
    // A lone child is taken for a wrapper: for box > panel > two labels this returns the labels,
    // while a box holding two panels returns the panels themselves.
    if (kids.size() == 1)
        return direct_children(kids.front());
    return kids;
}

// A widget without the property yields an invalid QVariant, which reads as false.
bool keeps_look(const QWidget* w) { return w->property("keepLook").toBool(); }

} // namespace

void set_back_and_font_colors_for(QWidget* view, bool includeButtons, bool removeTextBorder, const QString& scheme,
                                  const DarkPalette& palette)
{
    if (!view)
        return;
    // The dark pair also stands for any scheme name not matched below, "DarkBackground" among
    // them.
    QColor back = palette.backDark, text = palette.frontLight;
    if (scheme == QLatin1String("LightBoxBackground")) {
        back = palette.backLightBox;
        text = palette.frontDark;
    } else if (scheme == QLatin1String("LightWindowBackground")) {
        back = palette.backLightWindow;
        text = palette.frontDark;
    } else if (scheme == QLatin1String("DarkBoxBackgroundMediumLightFront")) {
        text = palette.frontMediumLight;
    }
    for (QWidget* w : direct_children(view)) {
        if (is_text_widget(w)) {
            colour_text_widget(w, back, text, removeTextBorder);
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            // A push button with its own bezel keeps its dark-on-light title;
            // flat buttons, check boxes and radio buttons sit on the dark
            // background and take its text colour.
            const auto* push = qobject_cast<QPushButton*>(b);
            // A check box or a flat push button passes the last test; a push button with a bezel
            // fails it.
            if (includeButtons && !keeps_look(w) && !(push && !push->isFlat()))
                colour_title(w, text);
        } else if (is_box(w)) {
            colour_title(w, text); // a group box's title
            for (QWidget* inner : box_content(w))
                if (is_text_widget(inner))
                    colour_text_widget(inner, back, text, removeTextBorder);
        }
    }
}

void adjust_font_with(const QFont& font, QWidget* view)
{
    if (!view)
        return;
    const auto shows_text = [](QWidget* w) { return is_text_widget(w) || qobject_cast<QAbstractButton*>(w); };
    for (QWidget* w : direct_children(view)) {
        if (shows_text(w) && !keeps_look(w))
            w->setFont(font);
        else if (is_box(w))
            for (QWidget* inner : box_content(w))
                if (shows_text(inner))
                    inner->setFont(font);
    }
}

void adjust_style_for_window(QWidget* window, const StyleDico& style)
{
    // Both colours are needed, as both are dereferenced below; with either missing the window
    // stays untouched.
    if (!window || !style.ColorBack || !style.ColorText)
        return;
    QPalette p = window->palette();
    p.setColor(QPalette::Window, *style.ColorBack);
    window->setPalette(p);
    window->setAutoFillBackground(true);
    DarkPalette palette = dark_palette();
    // Only this local copy takes the window's colours; the other palette entries keep their
    // defaults.
    palette.backDark = *style.ColorBack;
    palette.frontLight = *style.ColorText;
    std::vector<QWidget*> kids = direct_children(window);
    // A single child is treated as the content holder, otherwise the controls sit directly in the
    // window.
    QWidget* container = kids.size() == 1 ? kids.front() : window;
    // The buttons that keep their look: left as they are, and put in front.
    std::vector<QWidget*> kept;
    for (QWidget* w : direct_children(container))
        if (qobject_cast<QPushButton*>(w) && keeps_look(w))
            kept.push_back(w);
    set_back_and_font_colors_for(container, true, true, QStringLiteral("DarkBackground"), palette);
    if (style.FontSize)
        adjust_font_with(dark_ui_font(*style.FontSize, 11), container);
    // Raised in child order, so where two overlap the later one ends on top.
    for (QWidget* w : kept)
        w->raise();
}

QColor color_for_refresh(const QString& scheme)
{
    if (scheme == QLatin1String("ColorSchemeDark"))
        return QColor::fromRgbF(0.8f, 1.0f, 0.9f, 1.0f);
    return QColor::fromRgbF(0.2f, 0.6f, 0.3f, 1.0f);
}

void adjust_text_color_for_state(QWidget* label, bool on)
{
    if (!label)
        return;
    QPalette p = label->palette();
    const QColor c = adobe_grey(on ? kDialogTextGrey : kDialogDimmedTextGrey);
    // Both text roles are set, so the state shows on a label as well as on an edit field.
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    label->setPalette(p);
}

} // namespace tv

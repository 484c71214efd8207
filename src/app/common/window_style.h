// The dark look of the windows: the palette of greys, the colour schemes
// that recolour a window's controls after its .ui file is loaded, the
// dialogs' style (back colour, text colour, optional font size), the fonts
// and the status-text colour.
//
// The greys are given in Adobe RGB (1998), as the look was designed; they are
// converted once, when a colour is made, to sRGB, the space Qt paints in
// (a display without a profile is taken to be sRGB). Grey 0.2421875 becomes
// about 0.233 in sRGB. Font sizes are pixels: a point of the design is a
// pixel on screen.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>

class QWidget;

namespace tv {

// A grey of the design (Adobe RGB (1998), red = green = blue, alpha 1) as
// Qt paints it.
QColor adobe_grey(double grey);

// The greys every window shares, converted once.
struct DarkPalette {
    QColor backDark;          // 0.3   dark background (a style's ColorBack replaces it)
    QColor backLightWindow;   // 0.957 light window background
    QColor backLightBox;      // 0.91  light box background
    QColor backMediumBox;     // 0.85  medium box background
    QColor frontLight;        // 0.9   light text (a style's ColorText replaces it)
    QColor frontMediumLight;  // 0.7   medium-light text
    QColor frontDark;         // 0.1   dark text
};
DarkPalette dark_palette();

// The dialogs' back and text greys, and the grey of a label whose control
// is off.
inline constexpr double kDialogBackGrey = 0.2421875;
inline constexpr double kDialogTextGrey = 0.8203125;
inline constexpr double kDialogDimmedTextGrey = 0.5859375;

// "Helvetica Neue" of pixelSize where it is installed, else the
// application's font of fallbackPixelSize.
QFont dark_ui_font(int pixelSize, int fallbackPixelSize);
bool helvetica_neue_installed();

// Recolours the direct children of view with a scheme ("LightBoxBackground",
// "LightWindowBackground", "DarkBoxBackgroundMediumLightFront", anything else
// dark with light text): labels and text fields (their frame taken off with
// removeTextBorder), check boxes and flat buttons when includeButtons (their
// title only; a push button with its bezel keeps its look), and the labels of each box (its children, or those of its
// only child). Children of what is coloured inherit the colours.
void set_back_and_font_colors_for(QWidget* view, bool includeButtons, bool removeTextBorder, const QString& scheme,
                                  const DarkPalette& palette = dark_palette());

struct StyleDico {
    std::optional<QColor> ColorBack;
    std::optional<QColor> ColorText;
    std::optional<int> FontSize;
};

// Styles a dialog: nothing without both colours; otherwise the window's
// background, its controls in the dark scheme and, with a font size, its
// font. Buttons marked with the property keepLook (the OK and Cancel
// buttons of the dialogs) keep their own look and end up above the others.
void adjust_style_for_window(QWidget* window, const StyleDico& style);

// Sets the font on the direct children that show text, and on those of each
// box (its children, or those of its only child).
void adjust_font_with(const QFont& font, QWidget* view);

// The status text's colour: a light green on "ColorSchemeDark", a dark green
// otherwise.
QColor color_for_refresh(const QString& scheme);

// A label coloured as its control's state: text grey when on, dimmed when off.
void adjust_text_color_for_state(QWidget* label, bool on);

} // namespace tv

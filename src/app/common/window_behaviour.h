// What the windows do alike beyond their look (window_style.h): the Enter
// key in their text fields, and their size and place on a screen that is
// smaller than the window as laid out (a laptop's 1366 x 768 with a panel
// leaves about 1366 x 700).
//
// Main thread only.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>

#include <string>
#include <vector>

class QWidget;

namespace tv {

// The title of a window that shows one set: its own title, a dash and the
// set's name, its first photo's file name ("Step 3: Finish — IMG_0001.JPG");
// the title alone while the set has no photo. Every window of a set (Step 1,
// the progress window, Steps 2 and 3, the save panel) takes this one form,
// so that two sets side by side are told apart at a glance.
QString set_window_title(const QString& title, const std::string& setName);

// Where a new window opens as desktops cascade windows (list_layout.h), on
// the free area of the screen of `from` or of `at`, in frame positions (a
// top-level widget's pos()). The step is the height of the window manager's
// title bar, so that the title of the window behind shows in full, and at
// least 30 pixels (a frame not known yet, or a thin one: openbox's is 20),
// so that the new window is seen to open.
// - cascaded_position: a step from the window `from`, for a window of the
//   same size, further on while a window of `others` sits there.
// - free_position: `at` for a window of `frame` size, or the first place of
//   the cascade from it where no window of `others` sits.
QPoint cascaded_position(const QWidget* from, const std::vector<const QWidget*>& others);
QPoint free_position(QPoint at, QSize frame, const std::vector<const QWidget*>& others);

// Enter (or Return) in a text field of the window (a line edit or a spin
// box, however deep, also one added later) commits the field's value, as
// Tab does, and does nothing more: the window's default button is not
// pressed, so typing a value and pressing Enter neither starts Process nor
// opens the save panel. Enter anywhere else still presses the default
// button. One event filter on the window, which sees the key only after
// the field has handled it and passed it on.
void enter_commits_text_fields(QWidget* window);

// Room for the window manager's title bar and borders while a window's
// frame is not known yet (before it is first shown): the decorations of
// the common desktops stay within it.
inline constexpr QSize kWindowFrameAllowance{8, 40};

// The size of the window (its contents) that lets its frame fit in
// `available` (a screen's available area): its own size, smaller where it
// does not fit, never below its minimum size.
QSize size_fitting(const QWidget* window, const QRect& available);

// Makes a top-level window fit the available area of its screen: resized
// to size_fitting, then moved so that its frame lies inside that area
// (where the window is not larger than the area). A window that already
// fits is left where it is. Returns true when the size changed.
bool keep_window_on_screen(QWidget* window);
bool keep_window_on_screen(QWidget* window, const QRect& available);

// Whether the top-level window has an image to paint into: false once its
// backing store could make none. Such a store is width x height x 4 bytes
// (3.9 MB for a 1358 x 728 window) on top of whatever else is open; under an
// address-space limit it is the first thing to fail, and Qt then paints
// nothing, leaving the window black, and says so only in warnings. True
// before the window is first painted.
bool window_can_draw(const QWidget* window);

} // namespace tv

// Keys every window answers beside the ones its controls give: the desktop's
// Quit key (Ctrl+Q) anywhere in the application, also while Step 2 or
// Step 3 runs modally and blocks the Step 1 window whose File menu carries
// the Quit item; and Escape in the small windows that have no Cancel button
// (the help panel, the upgrade offer), which closes them.
#pragma once

#include <QKeySequence>

#include <functional>

class QKeyEvent;
class QWidget;

namespace tv {

// The desktop's Quit key (Ctrl+Q), and whether a key press is it.
QKeySequence quit_key_sequence();
bool is_quit_key(const QKeyEvent& event);

// Watches every key press of the application: the Quit key runs `quit`
// (by default it ends the application's event loops at once, as the File
// menu's Quit does). Installed once; a second call replaces `quit`.
void install_quit_key(std::function<void()> quit = {});

// The application's Quit: leaves every event loop, the modal ones of Steps
// 2 and 3 included, without closing the windows one by one (a closing Step 3
// would go back to Step 2 first).
void quit_application();

// Escape closes `window` while it is the active window.
void close_on_escape(QWidget* window);

} // namespace tv
